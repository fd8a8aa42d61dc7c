// The two records, their validation and their JSON forms.
#pragma once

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
// A JSON array of compact client objects ("[]" for none); consumes the list as it writes.
Result<std::string> ToJsonArray(std::vector<Client> clients);

// Binding a request body: the first JSON value of the body is read, anything after it is
// ignored. Fails for an empty body, non-JSON, or a value its field cannot take.
Result<Client> BindClient(std::string_view body);
Result<Server> BindServer(std::string_view body);

// Reading a record file: exactly one JSON object, white space allowed around it.
Result<Client> ParseClient(std::string_view text);
Result<Server> ParseServer(std::string_view text);

}  // namespace corvane::model
