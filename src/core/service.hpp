// Corvane's operations on clients, the server record and the interface file, over one store,
// one configuration and one clock. Every change ends with a re-render of the interface file.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "core/lock.hpp"
#include "model/model.hpp"
#include "platform/result.hpp"
#include "platform/time/time.hpp"
#include "storage/file.hpp"

namespace corvane::core {

// Where the operations take every time they set from; a fixed one in tests.
using Clock = std::function<platform::time::Timestamp()>;
Clock SystemClock();

// True for the server record that a first start creates, never updated since (its keys are
// whatever they are).
bool IsUntouchedDefault(const model::Server& server);

// Called after every successful write of the interface file, with the text written, while
// the change lock is still held (so calls come in the order of the writes).
using InterfaceWritten = std::function<void(const std::string& text)>;

// The stage of a re-render that failed; the interface-file download names it in its log.
enum class RenderStage { kListClients, kReadServer, kRenderAndWrite };

class Service {
 public:
  Service(config::Config config, storage::Store store, Clock clock);
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  const config::Config& config() const { return config_; }
  const storage::Store& store() const { return store_; }
  // Set before serving.
  void OnInterfaceWritten(InterfaceWritten hook) { interface_written_ = std::move(hook); }

  // --- clients ---
  // Every readable client record, newest Created first; unreadable ones are logged.
  Result<std::vector<model::Client>> ReadClients() const;
  Result<model::Client> CreateClient(model::Client client);
  Result<model::Client> ReadClient(std::string_view id) const;
  Result<model::Client> UpdateClient(std::string_view id, model::Client client);
  Error DeleteClient(std::string_view id);
  // Also recreates a server record removed while running, as ReadServer does.
  Result<std::string> ReadClientConfig(std::string_view id);
  // Sends over SMTP; the only operation that talks to another host.
  Error EmailClient(std::string_view id);
  // New keys for a client, then a re-render: a new key pair, or with `own_public_key` that
  // key and no private key at all (its owner keeps it), and always a new preshared key.
  Result<model::Client> ReplaceClientKeys(std::string_view id, std::string own_public_key);

  // --- server ---
  // The stored server record. One removed while the service runs is first recreated with
  // defaults and rendered: the one write a read can make.
  Result<model::Server> ReadServer();
  // Stores the edited record with the stored key pair and a new update time, then re-renders.
  Result<model::Server> UpdateServer(model::Server incoming);
  // Renders the interface file from the server record and every client record and writes it
  // into the configuration directory; returns the text written. On failure `failed_stage`,
  // when given, says which stage failed.
  Result<std::string> UpdateServerConfigWg(RenderStage* failed_stage = nullptr);

  // --- migrations of older stored forms, at start-up ---
  Error MigrateInitialStructChange();
  Error MigratePresharedKey();

 private:
  ChangeLock LockChanges() { return ChangeLock(changes_); }
  Result<model::Server> ServerRecord(const ChangeLock& lock);
  Error CreateDefaultServer(const ChangeLock& lock);
  Result<std::string> WriteServerConfig(const ChangeLock& lock, RenderStage* failed_stage);
  Error WriteInterfaceFile(const ChangeLock& lock, const std::string& text);
  // Addresses held by the clients listed (every client, as ReadClients gives them) and by the
  // server.
  Result<std::vector<std::string>> GetAllReservedIps(const ChangeLock& lock,
                                                     const std::vector<model::Client>& clients);

  const config::Config config_;
  const storage::Store store_;
  const Clock clock_;
  std::mutex changes_;
  InterfaceWritten interface_written_;
};

}  // namespace corvane::core
