#include <algorithm>
#include <utility>

#include "core/keys.hpp"
#include "core/service.hpp"
#include "platform/log/log.hpp"
#include "templates/wg.hpp"
#include "util/address.hpp"
#include "util/messages.hpp"
#include "util/util.hpp"

namespace corvane::core {
namespace {

namespace log = platform::log;

// Clients reach a fresh server here until an administrator sets the real endpoint.
constexpr const char* kDefaultEndpoint = "vpn.example.com:123";

void SetStage(RenderStage* out, RenderStage stage) {
  if (out != nullptr) *out = stage;
}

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

}  // namespace

Clock SystemClock() { return [] { return platform::time::Now(); }; }

bool IsUntouchedDefault(const model::Server& server) {
  const model::Server d = DefaultSettings();
  return server.Address == d.Address && server.ListenPort == d.ListenPort && server.Mtu == d.Mtu &&
         server.Endpoint == d.Endpoint && server.PersistentKeepalive == d.PersistentKeepalive &&
         server.Dns == d.Dns && server.PreUp == d.PreUp && server.PostUp == d.PostUp &&
         server.PreDown == d.PreDown && server.PostDown == d.PostDown &&
         server.Updated == server.Created;
}

Service::Service(config::Config config, storage::Store store, Clock clock)
    : config_(std::move(config)),
      store_(std::move(store)),
      clock_(std::move(clock)),
      budget_(config_.heavy_memory_bytes) {}

// Creates, stores and renders the default record.
Error Service::CreateDefaultServer(const ChangeLock& lock) {
  auto [keys, key_err] = GenerateKeyPair();
  if (key_err) return key_err;
  model::Server server = DefaultSettings();
  server.PrivateKey = std::move(keys.private_key);
  server.PublicKey = std::move(keys.public_key);
  server.Created = clock_();
  server.Updated = server.Created;
  if (Error err = store_.Serialize(storage::kServerRecordName, server)) return err;
  return WriteServerConfig(lock, nullptr, nullptr).err;
}

// The stored record, the default one first created when none is stored.
Result<model::Server> Service::ServerRecord(const ChangeLock& lock) {
  auto [exists, err] = store_.ServerRecordExists();
  if (err) return {{}, err};
  if (!exists) {
    if (Error create_err = CreateDefaultServer(lock)) return {{}, create_err};
  }
  return store_.DeserializeServer();
}

Result<model::Server> Service::ReadServer() {
  auto [exists, err] = store_.ServerRecordExists();
  if (err) return {{}, err};
  // Only a missing record needs the lock; another request may create it meanwhile.
  if (!exists) return ServerRecord(LockChanges());
  return store_.DeserializeServer();
}

Result<model::Server> Service::UpdateServer(model::Server incoming) {
  auto lock = LockChanges();
  auto [stored, read_err] = store_.DeserializeServer();
  if (read_err) return {{}, read_err};
  const std::vector<Error> violations = model::IsValid(incoming);
  if (!violations.empty()) {
    for (const Error& violation : violations) {
      log::Error(util::kLogServerValidation, {{"err", violation.message()}});
    }
    return {{}, Error(ErrorKind::kInvalidInput, std::string(util::kErrValidateServer))
                    .WithDetail(util::JoinMessages(violations))};
  }
  incoming.PrivateKey = std::move(stored.PrivateKey);
  incoming.PublicKey = std::move(stored.PublicKey);
  incoming.Updated = clock_();
  if (Error err = store_.Serialize(storage::kServerRecordName, incoming)) return {{}, err};
  auto [read_back, back_err] = store_.DeserializeServer();
  if (back_err) return {{}, back_err};
  if (Error err = WriteServerConfig(lock, nullptr, nullptr).err) {
    return {{}, err.WithKind(ErrorKind::kNotRendered)};
  }
  return {std::move(read_back), {}};
}

Result<std::string> Service::UpdateServerConfigWg(RenderStage* failed_stage) {
  return WriteServerConfig(LockChanges(), nullptr, failed_stage);
}

Result<std::string> Service::WriteServerConfig(const ChangeLock& lock,
                                               const std::vector<model::Client>* listed,
                                               RenderStage* failed_stage) {
  std::vector<model::Client> read;
  Hold hold(&budget_);
  if (listed == nullptr) {
    auto [clients, list_err] = ReadClientsHeld(hold);
    if (list_err) {
      SetStage(failed_stage, RenderStage::kListClients);
      return {{}, list_err};
    }
    read = std::move(clients);
    listed = &read;
  }
  auto [server, server_err] = ServerRecord(lock);
  if (server_err) {
    SetStage(failed_stage, RenderStage::kReadServer);
    return {{}, server_err};
  }
  SetStage(failed_stage, RenderStage::kRenderAndWrite);
  auto [text, render_err] = templates::DumpServerWg(*listed, server);
  if (render_err) return {{}, render_err};
  if (Error err = WriteInterfaceFile(lock, text)) return {{}, err};
  return {std::move(text), {}};
}

Error Service::WriteInterfaceFile(const ChangeLock&, const std::string& text) {
  // Without a name the path is the directory itself, or a file of that name if it is missing.
  if (config_.interface_name.empty()) {
    return Error(ErrorKind::kIo,
                 "open " + store_.RecordPath("") + ": WG_INTERFACE_NAME is empty");
  }
  if (Error err = store_.WriteFile(config_.interface_name, text)) return err;
  if (interface_written_) interface_written_(text);
  return {};
}

Result<std::vector<std::string>> Service::GetAllReservedIps(
    const ChangeLock& lock, const std::vector<model::Client>& clients) {
  auto [server, server_err] = ServerRecord(lock);
  if (server_err) return {{}, server_err};

  std::vector<std::string> reserved;
  auto reserve = [&reserved](const model::TextList& addresses) {
    if (!addresses) return;
    for (const std::string& cidr : *addresses) {
      auto [ip, err] = util::GetIpFromCidr(cidr);
      if (err) {
        log::Error(util::kLogIpFromCidr, {{"cidr", cidr}, {"err", err.message()}});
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
