#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "core/keys.hpp"
#include "core/service.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/log/log.hpp"
#include "platform/net/net.hpp"
#include "templates/wg.hpp"
#include "util/address.hpp"
#include "util/messages.hpp"
#include "util/util.hpp"

namespace corvane::core {
namespace {

namespace log = platform::log;
namespace net = platform::net;

Error CheckId(std::string_view id) {
  if (storage::IsClientRecordName(id)) return {};
  return Error(ErrorKind::kInvalidInput, "invalid client id: not a UUID");
}

// Logs every violation on its own line and returns the one summary error.
Error Refuse(const std::vector<Error>& violations) {
  if (violations.empty()) return {};
  for (const Error& violation : violations) {
    log::Error(util::kLogClientValidation, {{"err", violation.message()}});
  }
  return Error(ErrorKind::kInvalidInput, std::string(util::kErrValidateClient))
      .WithDetail(util::JoinMessages(violations));
}

Error Validate(const model::Client& client, std::vector<Error> extra = {}) {
  std::vector<Error> violations = model::IsValid(client);
  for (Error& e : extra) violations.push_back(std::move(e));
  return Refuse(violations);
}

// WireGuard routes an address to one peer only, so a client's addresses may not share one
// with another client's (enabled or not: either may be enabled later). A client alone may
// hold a whole range, and its own entries may repeat each other. One violation per entry,
// naming the first client it meets in list order, keeps the log bounded by the request.
std::vector<Error> OverlapsWithOthers(const model::Client& client,
                                      const std::vector<model::Client>& clients) {
  struct Held {
    net::Prefix prefix;
    const std::string* text;
    const model::Client* owner;
  };
  std::vector<Held> held;
  for (const model::Client& other : clients) {
    if (other.Id == client.Id || !other.Address) continue;
    for (const std::string& text : *other.Address) {
      auto [prefix, err] = net::ParseCidr(text);
      if (!err) held.push_back({prefix, &text, &other});
    }
  }
  std::vector<Error> violations;
  if (held.empty() || !client.Address) return violations;
  for (const std::string& entry : *client.Address) {
    auto [prefix, err] = net::ParseCidr(entry);
    if (err) continue;  // refused by its own rule already
    for (const Held& h : held) {
      if (!util::Overlaps(prefix, h.prefix)) continue;
      violations.emplace_back("address " + entry + " overlaps " + *h.text + " of client " +
                              h.owner->Id + " (" + h.owner->Name + ")");
      break;
    }
  }
  return violations;
}

}  // namespace

// Instants, not their texts: a record written with another zone offset still sorts by when.
void SortNewestFirst(std::vector<model::Client>& clients) {
  std::sort(clients.begin(), clients.end(),
            [](const model::Client& a, const model::Client& b) { return a.Created > b.Created; });
}

// A decoded client holds about this much beside twice its text: the record and its strings,
// its file name and its block of the interface file.
constexpr size_t kDecodedExtra = 768;
// A listed client: its index entry and file name.
constexpr size_t kListedExtra = 128;

void Service::Admit(Hold& hold, size_t records, size_t extra) const {
  hold.Take(records * (2 * bytes_per_record_.load(std::memory_order_relaxed) + extra));
}

void Service::LearnRecordSize(size_t records, size_t bytes) const {
  if (records > 0) bytes_per_record_.store(bytes / records, std::memory_order_relaxed);
}

Result<std::vector<model::Client>> Service::ReadClients() const {
  Hold unbounded(nullptr);
  return ReadClientsHeld(unbounded);
}

Result<std::vector<model::Client>> Service::ReadClientsHeld(Hold& hold) const {
  auto [listed, err] = ReadClientsByName(hold);
  if (err) return {{}, err};
  std::vector<model::Client> clients;
  clients.reserve(listed.size());
  for (NamedClient& named : listed) clients.push_back(std::move(named.client));
  SortNewestFirst(clients);
  return {std::move(clients), {}};
}

Result<std::vector<Service::NamedClient>> Service::ReadClientsByName(Hold& hold) const {
  std::vector<NamedClient> clients;
  size_t bytes = 0;
  Error err = store_.ForEachClientRecord(
      [&clients, &bytes](const std::string& name, std::string_view text) {
        bytes += text.size();
        auto [client, parse_err] = model::ParseClient(text);
        if (parse_err) return parse_err;
        clients.push_back({name, std::move(client)});
        return Error();
      },
      [this, &clients, &hold](size_t records) {
        Admit(hold, records, kDecodedExtra);
        clients.reserve(records);
      });
  if (err) return {{}, err};
  LearnRecordSize(clients.size(), bytes);
  return {std::move(clients), {}};
}

Result<std::string> Service::ListClientsJson() const {
  Hold hold(&budget_);
  model::ClientListWriter writer;
  size_t bytes = 0;
  Error err = store_.ForEachClientRecord(
      [&writer, &bytes](const std::string&, std::string_view text) {
        bytes += text.size();
        return writer.Add(text);
      },
      [this, &writer, &hold](size_t records) {
        Admit(hold, records, kListedExtra);
        writer.Reserve(records * bytes_per_record_.load(std::memory_order_relaxed), records);
      });
  if (err) return {{}, err};
  LearnRecordSize(writer.size(), bytes);
  return writer.Finish();
}

Result<model::Client> Service::CreateClient(model::Client client) {
  if (Error err = Validate(client)) return {{}, err};

  auto lock = LockChanges();
  auto [id, id_err] = NewClientId();
  if (id_err) return {{}, id_err};
  client.Id = std::move(id);
  auto [keys, key_err] = GenerateKeyPair();
  if (key_err) return {{}, key_err};
  client.PrivateKey = std::move(keys.private_key);
  client.PublicKey = std::move(keys.public_key);
  auto [preshared, psk_err] = GeneratePresharedKey();
  if (psk_err) return {{}, psk_err};
  client.PresharedKey = std::move(preshared);

  // Read once: under the change lock the records cannot change before the re-render, which
  // takes this list with the new record added.
  Hold hold(&budget_);
  auto [listed, list_err] = ReadClientsByName(hold);
  if (list_err) return {{}, list_err};
  // The client list in its order (newest first), and where each file's record went in it.
  std::vector<size_t> order(listed.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  const std::vector<NamedClient>& records = listed;  // clang before 16 cannot capture a binding
  std::sort(order.begin(), order.end(), [&records](size_t a, size_t b) {
    return records[a].client.Created > records[b].client.Created;
  });
  std::vector<model::Client> clients;
  clients.reserve(listed.size() + 1);
  std::vector<size_t> sorted_at(listed.size());
  for (size_t k = 0; k < order.size(); ++k) {
    sorted_at[order[k]] = k;
    clients.push_back(std::move(listed[order[k]].client));
  }
  auto [reserved_list, reserved_err] = GetAllReservedIps(lock, clients);
  if (reserved_err) return {{}, reserved_err};
  const util::ReservedSet reserved(reserved_list.begin(), reserved_list.end());

  // Every range draws from the same reserved set, so two equal ranges get the same address.
  std::vector<std::string> addresses;
  for (const std::string& range : client.Address.value_or(std::vector<std::string>{})) {
    auto [ip, err] = util::GetAvailableIp(range, reserved);
    if (err) return {{}, err};
    addresses.push_back(ip + (util::IsIPv6(ip) ? "/128" : "/32"));
  }
  client.Address = std::move(addresses);
  // A drawn address is never one held already, but it can lie inside a range that another
  // client holds.
  if (Error err = Refuse(OverlapsWithOthers(client, clients))) return {{}, err};

  client.Created = clock_();
  client.Updated = client.Created;

  if (Error err = store_.Serialize(client.Id, client)) return {{}, err};
  auto [stored, read_err] = store_.DeserializeClient(client.Id);
  if (read_err) return {{}, read_err};

  // The list a second read would give: the records in file name order with the new file in
  // its name's place (replacing a file of the same name, should one have been there), sorted
  // as ReadClients sorts.
  const size_t place = static_cast<size_t>(
      std::lower_bound(listed.begin(), listed.end(), client.Id,
                       [](const NamedClient& named, const std::string& name) {
                         return named.name < name;
                       }) -
      listed.begin());
  const bool replaces = place < listed.size() && listed[place].name == client.Id;
  clients.push_back(stored);
  std::vector<model::Client*> by_name;
  by_name.reserve(listed.size() + 1);
  for (size_t i = 0; i < listed.size(); ++i) {
    if (i == place) by_name.push_back(&clients.back());
    if (i == place && replaces) continue;
    by_name.push_back(&clients[sorted_at[i]]);
  }
  if (place == listed.size()) by_name.push_back(&clients.back());
  std::sort(by_name.begin(), by_name.end(), [](const model::Client* a, const model::Client* b) {
    return a->Created > b->Created;
  });
  std::vector<model::Client> rendered;
  rendered.reserve(by_name.size());
  for (model::Client* c : by_name) rendered.push_back(std::move(*c));
  clients.clear();
  if (Error err = WriteServerConfig(lock, &rendered, nullptr).err) {
    return {{}, err.WithKind(ErrorKind::kNotRendered)};
  }
  return {std::move(stored), {}};
}

Result<model::Client> Service::ReadClient(std::string_view id) const {
  if (Error err = CheckId(id)) return {{}, err};
  return store_.DeserializeClient(id);
}

Result<model::Client> Service::UpdateClient(std::string_view id, model::Client client) {
  if (Error err = CheckId(id)) return {{}, err};

  auto lock = LockChanges();
  auto [stored, read_err] = store_.DeserializeClient(id);
  if (read_err) return {{}, read_err};
  if (client.Id != stored.Id) {
    return {{}, Error(ErrorKind::kInvalidInput, std::string(util::kErrIdMismatch))};
  }

  // An empty line in the rendered files would make the WireGuard tools refuse them, so an
  // update without a preshared key keeps the stored one, and one that is not key text is
  // refused (the value itself is never logged).
  std::vector<Error> extra;
  if (client.PresharedKey.empty()) {
    client.PresharedKey = stored.PresharedKey;
  } else if (!platform::crypto::IsWireGuardKey(client.PresharedKey)) {
    extra.emplace_back("presharedKey is invalid");
  }
  // Read under the change lock, so of two updates racing for one address only the first wins.
  auto [clients, list_err] = ReadClients();
  if (list_err) return {{}, list_err};
  for (Error& e : OverlapsWithOthers(client, clients)) extra.push_back(std::move(e));
  if (Error err = Validate(client, std::move(extra))) return {{}, err};

  client.PrivateKey = std::move(stored.PrivateKey);
  client.PublicKey = std::move(stored.PublicKey);
  client.Updated = clock_();

  if (Error err = store_.Serialize(client.Id, client)) return {{}, err};
  auto [read_back, back_err] = store_.DeserializeClient(id);
  if (back_err) return {{}, back_err};
  if (Error err = WriteServerConfig(lock, nullptr, nullptr).err) {
    return {{}, err.WithKind(ErrorKind::kNotRendered)};
  }
  return {std::move(read_back), {}};
}

Error Service::DeleteClient(std::string_view id) {
  if (Error err = CheckId(id)) return err;
  auto lock = LockChanges();
  if (Error err = store_.Remove(id)) return err;
  return WriteServerConfig(lock, nullptr, nullptr).err.WithKind(ErrorKind::kNotRendered);
}

Result<model::Client> Service::ReplaceClientKeys(std::string_view id,
                                                std::string own_public_key) {
  if (Error err = CheckId(id)) return {{}, err};

  auto lock = LockChanges();
  auto [client, read_err] = store_.DeserializeClient(id);
  if (read_err) return {{}, read_err};

  if (!own_public_key.empty()) {
    // Two peers with one public key would make the interface file ambiguous: WireGuard keeps
    // only one of them.
    std::vector<Error> violations;
    if (!platform::crypto::IsWireGuardKey(own_public_key)) {
      violations.emplace_back(std::string(util::kErrPublicKeyInvalid));
    } else {
      auto [clients, list_err] = ReadClients();
      if (list_err) return {{}, list_err};
      auto [server, server_err] = ServerRecord(lock);
      if (server_err) return {{}, server_err};
      if (auto violation =
              OwnPublicKeyViolation(own_public_key, server.PublicKey, clients, client.Id)) {
        violations.emplace_back(std::string(*violation));
      }
    }
    if (!violations.empty()) {
      for (const Error& violation : violations) {
        log::Error(util::kLogClientValidation, {{"err", violation.message()}});
      }
      return {{}, Error(ErrorKind::kInvalidInput, std::string(util::kErrValidateClient))
                      .WithDetail(util::JoinMessages(violations))};
    }
    client.PrivateKey.clear();
    client.PublicKey = std::move(own_public_key);
  } else {
    auto [keys, key_err] = GenerateKeyPair();
    if (key_err) return {{}, key_err};
    client.PrivateKey = std::move(keys.private_key);
    client.PublicKey = std::move(keys.public_key);
  }
  auto [preshared, psk_err] = GeneratePresharedKey();
  if (psk_err) return {{}, psk_err};
  client.PresharedKey = std::move(preshared);
  client.Updated = clock_();

  if (Error err = store_.Serialize(client.Id, client)) return {{}, err};
  auto [read_back, back_err] = store_.DeserializeClient(id);
  if (back_err) return {{}, back_err};
  if (Error err = WriteServerConfig(lock, nullptr, nullptr).err) {
    return {{}, err.WithKind(ErrorKind::kNotRendered)};
  }
  return {std::move(read_back), {}};
}

Result<std::string> Service::ReadClientConfig(std::string_view id) {
  auto [client, client_err] = ReadClient(id);
  if (client_err) return {{}, client_err};
  auto [server, server_err] = ReadServer();
  if (server_err) return {{}, server_err};
  return templates::DumpClientWg(client, server);
}

}  // namespace corvane::core
