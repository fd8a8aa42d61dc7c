#include "core/operations.hpp"

#include <algorithm>
#include <utility>

#include "core/keys.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/log/log.hpp"
#include "util/messages.hpp"
#include "util/util.hpp"

namespace corvane::core {
namespace {

namespace net = platform::net;

// Clients reach a fresh server here until an administrator sets the real endpoint.
constexpr const char* kDefaultEndpoint = "vpn.example.com:123";

// The default record but for its key pair and times.
model::Server DefaultSettings() {
  model::Server server;
  server.Address = std::vector<std::string>{"fd9f:6666::10:6:6:1/64", "10.6.6.1/24"};
  server.ListenPort = 51820;
  server.Mtu = 0;
  server.Endpoint = kDefaultEndpoint;
  server.PersistentKeepalive = 16;
  server.Dns = std::vector<std::string>{"fd9f::10:0:0:2", "10.0.0.2"};
  server.PreUp = "echo WireGuard PreUp";
  server.PostUp = "echo WireGuard PostUp";
  server.PreDown = "echo WireGuard PreDown";
  server.PostDown = "echo WireGuard PostDown";
  return server;
}

// Every violation on a line of its own, then the one summary error.
template <typename Record>
Decision<Record> Refuse(std::string_view line, std::string_view summary,
                        const std::vector<Error>& violations) {
  Decision<Record> refused;
  for (const Error& violation : violations)
    refused.lines.push_back({line, violation.message(), {}});
  refused.err = Error(ErrorKind::kInvalidInput, std::string(summary))
                    .WithDetail(util::JoinMessages(violations));
  return refused;
}

Decision<model::Client> RefuseClient(const std::vector<Error>& violations) {
  return Refuse<model::Client>(util::kLogClientValidation, util::kErrValidateClient, violations);
}

template <typename Record>
Decision<Record> Failed(Error err) {
  Decision<Record> failed;
  failed.err = std::move(err);
  return failed;
}

}  // namespace

WallClock SystemClock() {
  return [] { return platform::time::Now(); };
}

void Log(const std::vector<Line>& lines) {
  for (const Line& line : lines) {
    if (line.cidr.empty()) {
      platform::log::Error(line.message, {{"err", line.err}});
    } else {
      platform::log::Error(line.message, {{"cidr", line.cidr}, {"err", line.err}});
    }
  }
}

Decision<model::Client> CheckNewClient(model::Client input) {
  const std::vector<Error> violations = model::IsValid(input);
  if (!violations.empty()) return RefuseClient(violations);
  return {std::move(input), {}, {}};
}

AddressBook::Holder AddressBook::HolderOf(const model::Client& client, std::string file) {
  Holder holder{std::move(file), client.Id, client.Name, client.Created, {}};
  if (!client.Address) return holder;
  for (const std::string& text : *client.Address) {
    auto [prefix, err] = net::ParseCidr(text);
    if (!err) holder.ranges.emplace_back(prefix, text);
  }
  return holder;
}

AddressBook::AddressBook(const State& state, const model::Server& server,
                         std::vector<Line>& lines) {
  const auto reserve = [this, &lines](const model::TextList& addresses) {
    if (!addresses) return;
    for (const std::string& cidr : *addresses) {
      auto [ip, err] = util::GetIpFromCidr(cidr);
      if (err) {
        lines.push_back({util::kLogIpFromCidr, err.message(), cidr});
        continue;
      }
      reserved_.insert(std::move(ip));
    }
  };
  holders_.reserve(state.clients.size());
  for (size_t i = 0; i < state.clients.size(); ++i) {
    reserve(state.clients[i].Address);
    holders_.push_back(HolderOf(state.clients[i], state.names[i]));
  }
  reserve(server.Address);
}

void AddressBook::Add(const model::Client& client) {
  if (client.Address) {
    for (const std::string& cidr : *client.Address) {
      auto [ip, err] = util::GetIpFromCidr(cidr);
      if (!err) reserved_.insert(std::move(ip));
    }
  }
  Holder holder = HolderOf(client, client.Id);
  auto at = std::find_if(holders_.begin(), holders_.end(), [&holder](const Holder& other) {
    return model::ListedBefore(holder.created, holder.file, other.created, other.file);
  });
  holders_.insert(at, std::move(holder));
}

// WireGuard routes an address to one peer only, so a client's addresses may not share one
// with another client's (enabled or not: either may be enabled later). A client alone may
// hold a whole range, and its own entries may repeat each other. One violation per entry,
// naming the first client it meets in list order, keeps the log bounded by the request.
std::vector<Error> AddressBook::Overlaps(const model::Client& client) const {
  std::vector<Error> violations;
  if (!client.Address) return violations;
  for (const std::string& entry : *client.Address) {
    auto [prefix, err] = net::ParseCidr(entry);
    if (err) continue;  // refused by its own rule already
    bool found = false;
    for (const Holder& holder : holders_) {
      if (holder.id == client.Id) continue;
      for (const auto& [held, text] : holder.ranges) {
        if (!util::Overlaps(prefix, held)) continue;
        violations.emplace_back("address " + entry + " overlaps " + text + " of client " +
                                holder.id + " (" + holder.name + ")");
        found = true;
        break;
      }
      if (found) break;
    }
  }
  return violations;
}

Decision<model::Client> CreateClient(AddressBook& book, model::Client client,
                                     const Sources& sources) {
  auto [id, id_err] = sources.new_id();
  if (id_err) return Failed<model::Client>(id_err);
  client.Id = std::move(id);
  auto [keys, key_err] = sources.new_key_pair();
  if (key_err) return Failed<model::Client>(key_err);
  client.PrivateKey = std::move(keys.private_key);
  client.PublicKey = std::move(keys.public_key);
  auto [preshared, psk_err] = sources.new_preshared_key();
  if (psk_err) return Failed<model::Client>(psk_err);
  client.PresharedKey = std::move(preshared);

  // Every range draws from the same reserved set, so two equal ranges get the same address.
  std::vector<std::string> addresses;
  for (const std::string& range : client.Address.value_or(std::vector<std::string>{})) {
    auto [ip, err] = util::GetAvailableIp(range, book.reserved());
    if (err) return Failed<model::Client>(err);
    addresses.push_back(ip + (util::IsIPv6(ip) ? "/128" : "/32"));
  }
  client.Address = std::move(addresses);
  // A drawn address is never one held already, but it can lie inside a range that another
  // client holds.
  if (std::vector<Error> overlaps = book.Overlaps(client); !overlaps.empty()) {
    return RefuseClient(overlaps);
  }
  client.Created = sources.now();
  client.Updated = client.Created;
  book.Add(client);
  return {std::move(client), {}, {}};
}

Decision<model::Client> CreateClient(const State& state, const model::Server& server,
                                     model::Client checked_input, const Sources& sources) {
  std::vector<Line> lines;
  AddressBook book(state, server, lines);
  Decision<model::Client> decided = CreateClient(book, std::move(checked_input), sources);
  lines.insert(lines.end(), decided.lines.begin(), decided.lines.end());
  decided.lines = std::move(lines);
  return decided;
}

Decision<model::Client> UpdateClient(const State& state, const model::Client& stored,
                                     model::Client client, const Sources& sources) {
  // The state was read under the change lock, so of two updates racing for one address only
  // the first wins.
  std::vector<Line> unused;
  const AddressBook book(state, model::Server{}, unused);
  return UpdateClient(book, stored, std::move(client), sources);
}

Decision<model::Client> UpdateClient(const AddressBook& book, const model::Client& stored,
                                     model::Client client, const Sources& sources) {
  if (client.Id != stored.Id) {
    return Failed<model::Client>(
        Error(ErrorKind::kInvalidInput, std::string(util::kErrIdMismatch)));
  }
  // An empty line in the rendered files would make the WireGuard tools refuse them, so an
  // update without a preshared key keeps the stored one, and one that is not key text is
  // refused (the value itself is never logged).
  std::vector<Error> violations = model::IsValid(client);
  if (client.PresharedKey.empty()) {
    client.PresharedKey = stored.PresharedKey;
  } else if (!platform::crypto::IsWireGuardKey(client.PresharedKey)) {
    violations.emplace_back("presharedKey is invalid");
  }
  for (Error& e : book.Overlaps(client)) violations.push_back(std::move(e));
  if (!violations.empty()) return RefuseClient(violations);

  client.PrivateKey = stored.PrivateKey;
  client.PublicKey = stored.PublicKey;
  client.Updated = sources.now();
  return {std::move(client), {}, {}};
}

bool NeedsServerForKey(std::string_view own_public_key) {
  return !own_public_key.empty() && platform::crypto::IsWireGuardKey(own_public_key);
}

Decision<model::Client> ReplaceClientKeys(const State& state, const model::Server* server,
                                          model::Client client, std::string own_public_key,
                                          const Sources& sources) {
  if (!own_public_key.empty()) {
    // Two peers with one public key would make the interface file ambiguous: WireGuard keeps
    // only one of them.
    std::vector<Error> violations;
    if (!NeedsServerForKey(own_public_key)) {
      violations.emplace_back(std::string(util::kErrPublicKeyInvalid));
    } else if (auto violation = OwnPublicKeyViolation(
                   own_public_key, server != nullptr ? server->PublicKey : std::string_view(),
                   state.clients, client.Id)) {
      // A point of small order, or the server's or another client's key (bit 255 ignored).
      violations.emplace_back(std::string(*violation));
    }
    if (!violations.empty()) return RefuseClient(violations);
    client.PrivateKey.clear();
    client.PublicKey = std::move(own_public_key);
  } else {
    auto [keys, key_err] = sources.new_key_pair();
    if (key_err) return Failed<model::Client>(key_err);
    client.PrivateKey = std::move(keys.private_key);
    client.PublicKey = std::move(keys.public_key);
  }
  auto [preshared, psk_err] = sources.new_preshared_key();
  if (psk_err) return Failed<model::Client>(psk_err);
  client.PresharedKey = std::move(preshared);
  client.Updated = sources.now();
  return {std::move(client), {}, {}};
}

Decision<model::Server> UpdateServer(const model::Server& stored, model::Server incoming,
                                     const Sources& sources) {
  const std::vector<Error> violations = model::IsValid(incoming);
  if (!violations.empty()) {
    return Refuse<model::Server>(util::kLogServerValidation, util::kErrValidateServer, violations);
  }
  incoming.PrivateKey = stored.PrivateKey;
  incoming.PublicKey = stored.PublicKey;
  incoming.Updated = sources.now();
  return {std::move(incoming), {}, {}};
}

Result<model::Server> DefaultServer(const Sources& sources) {
  auto [keys, key_err] = sources.new_key_pair();
  if (key_err) return {{}, key_err};
  model::Server server = DefaultSettings();
  server.PrivateKey = std::move(keys.private_key);
  server.PublicKey = std::move(keys.public_key);
  server.Created = sources.now();
  server.Updated = server.Created;
  return {std::move(server), {}};
}

bool IsUntouchedDefault(const model::Server& server) {
  const model::Server d = DefaultSettings();
  return server.Address == d.Address && server.ListenPort == d.ListenPort && server.Mtu == d.Mtu &&
         server.Endpoint == d.Endpoint && server.PersistentKeepalive == d.PersistentKeepalive &&
         server.Dns == d.Dns && server.PreUp == d.PreUp && server.PostUp == d.PostUp &&
         server.PreDown == d.PreDown && server.PostDown == d.PostDown &&
         server.Updated == server.Created;
}

}  // namespace corvane::core
