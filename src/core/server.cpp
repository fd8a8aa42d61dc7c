#include "core/server.hpp"

#include <utility>

#include "core/client.hpp"
#include "core/keys.hpp"
#include "core/lock.hpp"
#include "platform/log/log.hpp"
#include "platform/time/time.hpp"
#include "storage/file.hpp"
#include "templates/wg.hpp"
#include "util/address.hpp"
#include "util/util.hpp"

namespace corvane::core {
namespace {

namespace log = platform::log;

std::function<void(const InterfaceWritten&)>& InterfaceWrittenHook() {
  static std::function<void(const InterfaceWritten&)> hook;
  return hook;
}

// Clients reach a fresh server here until an administrator sets the real endpoint.
constexpr const char* kDefaultEndpoint = "vpn.example.com:123";

Result<bool> ServerRecordExists() {
  return util::FileExists(storage::RecordPath(storage::kServerRecordName));
}

// Creates, stores and renders the default record. Called with the change lock held.
Error CreateDefaultServer() {
  auto [keys, key_err] = GenerateKeyPair();
  if (key_err) return key_err;
  model::Server server;
  server.Address = std::vector<std::string>{"fd9f:6666::10:6:6:1/64", "10.6.6.1/24"};
  server.ListenPort = 51820;
  server.Mtu = 0;
  server.PrivateKey = std::move(keys.private_key);
  server.PublicKey = std::move(keys.public_key);
  server.Endpoint = kDefaultEndpoint;
  server.PersistentKeepalive = 16;
  server.Dns = std::vector<std::string>{"fd9f::10:0:0:2", "10.0.0.2"};
  server.PreUp = "echo WireGuard PreUp";
  server.PostUp = "echo WireGuard PostUp";
  server.PreDown = "echo WireGuard PreDown";
  server.PostDown = "echo WireGuard PostDown";
  server.Created = platform::time::Now();
  server.Updated = server.Created;
  if (Error err = storage::Serialize(storage::kServerRecordName, server)) return err;
  return UpdateServerConfigWg();
}

}  // namespace

Result<model::Server> ReadServer() {
  auto [exists, err] = ServerRecordExists();
  if (err) return {{}, err};
  if (!exists) {
    auto lock = LockChanges();
    // Another request may have created it while this one waited for the lock.
    auto [exists_now, again_err] = ServerRecordExists();
    if (again_err) return {{}, again_err};
    if (!exists_now) {
      if (Error create_err = CreateDefaultServer()) return {{}, create_err};
    }
  }
  return storage::DeserializeServer();
}

Result<model::Server> UpdateServer(model::Server incoming) {
  auto lock = LockChanges();
  auto [stored, read_err] = storage::DeserializeServer();
  if (read_err) return {{}, read_err};
  const std::vector<Error> violations = model::IsValid(incoming);
  if (!violations.empty()) {
    for (const Error& violation : violations) {
      log::Error("server validation error", {{"err", violation.message()}});
    }
    return {{}, Error("failed to validate server")};
  }
  incoming.PrivateKey = std::move(stored.PrivateKey);
  incoming.PublicKey = std::move(stored.PublicKey);
  incoming.Updated = platform::time::Now();
  if (Error err = storage::Serialize(storage::kServerRecordName, incoming)) return {{}, err};
  auto [read_back, back_err] = storage::DeserializeServer();
  if (back_err) return {{}, back_err};
  return {std::move(read_back), UpdateServerConfigWg()};
}

Error UpdateServerConfigWg() {
  auto lock = LockChanges();
  auto [clients, list_err] = ReadClients();
  if (list_err) return list_err;
  auto [server, server_err] = ReadServer();
  if (server_err) return server_err;
  return WriteInterfaceFile(clients, server).err;
}

void SetInterfaceWrittenHook(std::function<void(const InterfaceWritten&)> hook) {
  InterfaceWrittenHook() = std::move(hook);
}

Result<std::string> WriteInterfaceFile(const std::vector<model::Client>& clients,
                                       const model::Server& server) {
  auto written = templates::DumpServerWg(clients, server);
  if (!written.err && InterfaceWrittenHook()) {
    InterfaceWrittenHook()(InterfaceWritten{clients, server, written.value});
  }
  return written;
}

Result<std::vector<std::string>> GetAllReservedIps() {
  auto [clients, list_err] = ReadClients();
  if (list_err) return {{}, list_err};
  auto [server, server_err] = ReadServer();
  if (server_err) return {{}, server_err};

  std::vector<std::string> reserved;
  auto reserve = [&reserved](const model::TextList& addresses) {
    if (!addresses) return;
    for (const std::string& cidr : *addresses) {
      auto [ip, err] = util::GetIpFromCidr(cidr);
      if (err) {
        log::Error("failed to ip from cidr", {{"cidr", cidr}, {"err", err.message()}});
        continue;
      }
      reserved.push_back(std::move(ip));
    }
  };
  for (const model::Client& client : clients) reserve(client.Address);
  reserve(server.Address);
  return {std::move(reserved), {}};
}

}  // namespace corvane::core
