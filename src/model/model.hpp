// The two records, their validation and their JSON forms.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"
#include "platform/time/time.hpp"

namespace corvane::model {

using Timestamp = platform::time::Timestamp;
// An absent list (written null) is std::nullopt; an empty one (written []) is an empty vector.
using TextList = std::optional<std::vector<std::string>>;

struct Client {
  std::string Id;
  std::string Name;
  std::string Email;
  bool Enable = false;
  bool IgnorePersistentKeepalive = false;
  std::string PresharedKey;
  TextList AllowedIPs;
  TextList Address;
  std::string PrivateKey;
  std::string PublicKey;
  Timestamp Created;
  Timestamp Updated;
};

struct Server {
  TextList Address;
  int64_t ListenPort = 0;
  int64_t Mtu = 0;
  std::string PrivateKey;
  std::string PublicKey;
  std::string Endpoint;
  int64_t PersistentKeepalive = 0;
  TextList Dns;
  std::string PreUp;
  std::string PostUp;
  std::string PreDown;
  std::string PostDown;
  Timestamp Created;
  Timestamp Updated;
};

// Every rule violation, in rule order; empty when the record is valid.
std::vector<Error> IsValid(const Client& client);
std::vector<Error> IsValid(const Server& server);

enum class JsonLayout {
  kStored,   // the record file: two-space indent, one list entry per line, no final LF
  kCompact,  // the API body: no white space at all
};

Result<std::string> ToJson(const Client& client, JsonLayout layout);
Result<std::string> ToJson(const Server& server, JsonLayout layout);

// The one order of the client list, which the listing, the interface file and the address
// allocation all follow: newest Created first (instants compared, whatever their offset), and
// among equal instants the record file's name in byte order, so equal times never come out
// in either order.
inline bool ListedBefore(const Timestamp& created_a, std::string_view name_a,
                         const Timestamp& created_b, std::string_view name_b) {
  if (created_a != created_b) return created_a > created_b;
  return name_a < name_b;
}

// Binding a request body: the first JSON value of the body is read, anything after it is
// ignored. Fails for an empty body, non-JSON, or a value its field cannot take.
Result<Client> BindClient(std::string_view body);
Result<Server> BindServer(std::string_view body);

// Reading a record file: exactly one JSON object, white space allowed around it.
Result<Client> ParseClient(std::string_view text);
Result<Server> ParseServer(std::string_view text);

// A client record file in the plain form this program writes: one object whose members are
// all fields, each once under its exact key, none of another kind. Such a text decodes the
// same however it is read, so one reading can serve several steps. Parse gives nullopt for
// any other text (ParseClient then decides, errors included).
class PlainClient {
 public:
  static std::optional<PlainClient> Parse(std::string_view text);
  // Whether the text set the field of this JSON key to a value other than null.
  bool Holds(std::string_view key) const;

  Client client;  // what ParseClient gives for the same text

 private:
  uint32_t set_ = 0;
};

// The client listing's body built record by record as the files are read: each record is
// decoded (as ParseClient does) into one reused record and its compact text kept, so a long
// listing holds no decoded records. Finish gives the JSON array of the compact texts of the
// decoded records in list order (ListedBefore).
class ClientListWriter {
 public:
  ClientListWriter();
  ~ClientListWriter();
  ClientListWriter(const ClientListWriter&) = delete;
  ClientListWriter& operator=(const ClientListWriter&) = delete;

  // Room for about this many bytes of record files, to spare the copies of a growing text.
  void Reserve(size_t record_bytes, size_t records);
  // Decodes one record file, `name` being the file's name; a record that does not decode is
  // left out and its error returned.
  Error Add(std::string_view name, std::string_view text);
  size_t size() const { return entries_.size(); }
  // The JSON array of the records added, in list order. An encoding failure is the first one
  // in that order, as when the sorted records are encoded one by one.
  Result<std::string> Finish();

 private:
  struct Entry {
    Timestamp created;
    size_t name_offset;  // into names_
    size_t name_length;
    size_t offset;
    size_t length;
    int32_t error;  // index into errors_, or -1
  };
  struct Reader;
  std::unique_ptr<Reader> reader_;
  std::string texts_;
  std::string names_;
  std::vector<Entry> entries_;
  std::vector<Error> errors_;
};

}  // namespace corvane::model
