// Corvane's operations on clients, the server record and the interface file, over one store,
// one configuration and the sources of times, ids and keys. Every operation that writes runs
// as one Change: the lock, one read of the state, the decision, one commit.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "core/bulk.hpp"
#include "core/change.hpp"
#include "core/lock.hpp"
#include "core/operations.hpp"
#include "core/state.hpp"
#include "model/model.hpp"
#include "platform/budget/budget.hpp"
#include "platform/result.hpp"
#include "storage/file.hpp"

namespace corvane::core {

class Service {
 public:
  Service(config::Config config, storage::Store store, WallClock clock);
  Service(config::Config config, storage::Store store, Sources sources);
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  const config::Config& config() const { return config_; }
  const storage::Store& store() const { return store_; }
  // What heavy work may hold together; other memory-hungry work (password verification)
  // takes its share from it too.
  platform::budget::MemoryBudget& memory_budget() const { return budget_; }
  // Set before serving.
  void OnInterfaceWritten(InterfaceWritten hook) { interface_written_ = std::move(hook); }
  // Set before serving; the observer outlives the service.
  void AddObserver(ChangeObserver* observer) { observers_.push_back(observer); }

  // --- clients ---
  // Every readable client record in list order; unreadable ones are logged.
  Result<std::vector<model::Client>> ReadClients() const;
  // The same list as the JSON array the API answers, written as the records are read.
  // With `keep`, the answer's share of the heavy-memory budget stays held by it until the
  // caller drops it (once the answer is written).
  Result<std::string> ListClientsJson(std::shared_ptr<void>* keep = nullptr) const;
  // Creations that wait for the change lock meanwhile are committed together with this one.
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
  // One action over many clients in one change: one write of the interface file for all.
  // Each id fails alone; the whole fails only when the state cannot be read, or with
  // ErrorKind::kNotRendered when records were written but the interface file was not.
  Result<BulkOutcome> BulkClients(const BulkRequest& request);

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

  // --- import ---
  // Stores a server record and its clients (ids and times set already) in one change and
  // renders the interface file from them. The first write that fails is the error.
  Error Import(model::Server server, std::vector<model::Client> clients);

  // --- migrations of older stored forms, at start-up ---
  Error MigrateInitialStructChange();
  Error MigratePresharedKey();

  // Start-up's two migrations and first render, as the three calls above would run them one
  // after another, the same lines logged; the client records are read once for all three
  // unless a migration rewrites one. Stops at the first step that fails.
  enum class StartupStep { kMigrateInitialStructChange, kMigratePresharedKey, kRender };
  struct StartupFailure {
    StartupStep step;
    Error err;
  };
  std::optional<StartupFailure> RunStartupSteps();

 private:
  ChangeLock LockChanges() { return ChangeLock(changes_); }
  // The stored record named by a request, from the state or, when it is not there, the
  // error reading its file gives.
  Result<const model::Client*> StoredClient(const Change& change, std::string_view id) const;
  // A creation waiting for a change; the change that takes it answers it.
  struct PendingCreation {
    model::Client input;
    bool done = false;  // under creations_mutex_
    Result<model::Client> result;
  };
  std::vector<std::shared_ptr<PendingCreation>> RunCreations();

  const config::Config config_;
  const storage::Store store_;
  const Sources sources_;
  mutable platform::budget::MemoryBudget budget_;
  mutable RecordSize record_size_;
  std::mutex changes_;
  InterfaceWritten interface_written_;
  std::vector<ChangeObserver*> observers_;
  const ChangeSite site_;
  std::mutex creations_mutex_;
  std::condition_variable creations_settled_;
  bool creations_led_ = false;  // a creation is running a change for those queued
  std::vector<std::shared_ptr<PendingCreation>> creations_;
};

}  // namespace corvane::core
