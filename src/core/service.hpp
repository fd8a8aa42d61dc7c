// Corvane's operations on clients, the server record and the interface file, over one store,
// one configuration and one clock. Every change ends with a re-render of the interface file.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "core/lock.hpp"
#include "model/model.hpp"
#include "platform/budget/budget.hpp"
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

// The size of a record file assumed until a walk has measured it: a record as this program
// writes it, with a little to spare.
inline constexpr size_t kListedBytesPerRecord = 640;

// The order of the client list: newest Created first.
void SortNewestFirst(std::vector<model::Client>& clients);

class Service {
 public:
  Service(config::Config config, storage::Store store, Clock clock);
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  const config::Config& config() const { return config_; }
  const storage::Store& store() const { return store_; }
  // What heavy work may hold together; other memory-hungry work (password verification)
  // takes its share from it too.
  platform::budget::MemoryBudget& memory_budget() const { return budget_; }
  // Set before serving.
  void OnInterfaceWritten(InterfaceWritten hook) { interface_written_ = std::move(hook); }

  // --- clients ---
  // Every readable client record, newest Created first; unreadable ones are logged.
  Result<std::vector<model::Client>> ReadClients() const;
  // The same list as the JSON array the API answers, written as the records are read.
  // With `keep`, the answer's share of the heavy-memory budget stays held by it until the
  // caller drops it (once the answer is written).
  Result<std::string> ListClientsJson(std::shared_ptr<void>* keep = nullptr) const;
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
  using Hold = platform::budget::MemoryBudget::Hold;
  ChangeLock LockChanges() { return ChangeLock(changes_); }
  Result<model::Server> ServerRecord(const ChangeLock& lock);
  Error CreateDefaultServer(const ChangeLock& lock);
  // Renders from `listed` when given (the client list, newest first), else from a fresh read.
  Result<std::string> WriteServerConfig(const ChangeLock& lock,
                                        const std::vector<model::Client>* listed,
                                        RenderStage* failed_stage);
  Error WriteInterfaceFile(const ChangeLock& lock, const std::string& text);

  // The client record files as one walk read them (defined with the migrations).
  struct Snapshot;
  friend struct SnapshotSteps;
  Error MigrateInitialStructChangeFrom(Snapshot& snapshot);
  Error MigratePresharedKeyFrom(Snapshot& snapshot);
  // The client list from the snapshot, logging what a walk would log.
  Result<std::vector<model::Client>> ReadClientsFrom(Snapshot& snapshot) const;

  // A readable client record and the name of its file.
  struct NamedClient {
    std::string name;
    model::Client client;
  };
  // Every readable client record, in file name order.
  Result<std::vector<NamedClient>> ReadClientsByName(Hold& hold) const;
  // Addresses held by the clients listed (every client, as ReadClients gives them) and by the
  // server.
  Result<std::vector<std::string>> GetAllReservedIps(const ChangeLock& lock,
                                                     const std::vector<model::Client>& clients);

  // Takes room in the budget for a walk over `records` records that keeps `extra` bytes per
  // record beside twice its text (the decoded record or its compact text, and what is made of
  // it); waits while other heavy work holds the rest.
  void Admit(Hold& hold, size_t records, size_t extra) const;
  // Learns the size of the records from a walk, for the next estimates.
  void LearnRecordSize(size_t records, size_t bytes) const;
  Result<std::vector<model::Client>> ReadClientsHeld(Hold& hold) const;

  const config::Config config_;
  const storage::Store store_;
  const Clock clock_;
  mutable platform::budget::MemoryBudget budget_;
  mutable std::atomic<size_t> bytes_per_record_{kListedBytesPerRecord};
  std::mutex changes_;
  InterfaceWritten interface_written_;
};

}  // namespace corvane::core
