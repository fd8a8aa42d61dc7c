// The decisions of the operations that change records: pure functions of the state read under
// the change lock, the request's input and the sources of times, ids and keys. They read and
// write no file and log nothing: what they decide comes back as the record to store or as a
// failure, with the lines to log, in order, either way.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/keys.hpp"
#include "core/state.hpp"
#include "model/model.hpp"
#include "platform/net/net.hpp"
#include "platform/result.hpp"
#include "platform/time/time.hpp"
#include "util/address.hpp"

namespace corvane::core {

// Where every time, id and key an operation sets comes from; fixed ones in tests.
using WallClock = std::function<platform::time::Timestamp()>;
struct Sources {
  WallClock now;
  std::function<Result<std::string>()> new_id = NewClientId;
  std::function<Result<KeyPair>()> new_key_pair = GenerateKeyPair;
  std::function<Result<std::string>()> new_preshared_key = GeneratePresharedKey;
};
WallClock SystemClock();

// An error-level log line: its message and fields (empty ones are left out).
struct Line {
  std::string_view message;
  std::string err;
  std::string cidr;
  friend bool operator==(const Line&, const Line&) = default;
};
void Log(const std::vector<Line>& lines);

// What an operation decided: the record to store, or `err`.
template <typename Record>
struct Decision {
  Record record;
  std::vector<Line> lines;
  Error err;
};

// A creation's input checked alone (before anything is read): the record rules.
Decision<model::Client> CheckNewClient(model::Client input);

// The addresses the stored clients and the server hold, for the creations of one change: a
// creation draws from what is free and refuses a range another client holds.
class AddressBook {
 public:
  // Unparsable stored addresses are passed over with a line each, in list order.
  AddressBook(const State& state, const model::Server& server, std::vector<Line>& lines);
  // A created client's addresses, held from now on.
  void Add(const model::Client& client);

  const util::ReservedSet& reserved() const { return reserved_; }
  // One violation per entry of `client.Address` that overlaps a range another client holds,
  // naming the first such client in list order.
  std::vector<Error> Overlaps(const model::Client& client) const;

 private:
  // A client's parsable addresses.
  struct Holder {
    std::string file;
    std::string id;
    std::string name;
    model::Timestamp created;
    std::vector<std::pair<platform::net::Prefix, std::string>> ranges;
  };
  static Holder HolderOf(const model::Client& client, std::string file);

  util::ReservedSet reserved_;
  std::vector<Holder> holders_;  // in list order
};

// A new client from a checked input: new id, keys and preshared key, an address from each
// range, the times now. On success its addresses are added to `book`.
Decision<model::Client> CreateClient(AddressBook& book, model::Client input,
                                     const Sources& sources);
// Also what the table tests call: the book made from the state.
Decision<model::Client> CreateClient(const State& state, const model::Server& server,
                                     model::Client checked_input, const Sources& sources);

// The stored client with the input's fields: the stored key pair, a new update time.
Decision<model::Client> UpdateClient(const State& state, const model::Client& stored,
                                     model::Client input, const Sources& sources);
// The same over a book made from the state once (built without the server record), for the
// updates of one change that move no address.
Decision<model::Client> UpdateClient(const AddressBook& book, const model::Client& stored,
                                     model::Client input, const Sources& sources);

// New keys for a stored client: a new key pair, or with `own_public_key` that key and no
// private key; always a new preshared key. `server` is needed only with an own key that is
// key text (no two peers may share a public key).
Decision<model::Client> ReplaceClientKeys(const State& state, const model::Server* server,
                                          model::Client stored, std::string own_public_key,
                                          const Sources& sources);
// Whether ReplaceClientKeys needs the server record for this key.
bool NeedsServerForKey(std::string_view own_public_key);

// The edited server record with the stored key pair and a new update time.
Decision<model::Server> UpdateServer(const model::Server& stored, model::Server incoming,
                                     const Sources& sources);

// The record a first start makes: the defaults, a new key pair, created now.
Result<model::Server> DefaultServer(const Sources& sources);
// True for the server record that a first start creates, never updated since.
bool IsUntouchedDefault(const model::Server& server);

}  // namespace corvane::core
