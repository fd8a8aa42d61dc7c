// One change of the stored records: it holds the change lock, reads the state once, takes the
// records that operations decided on, and commits them: the records written, the interface
// file rendered from the state in memory and written, then the observers told what changed.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "core/lock.hpp"
#include "core/operations.hpp"
#include "core/state.hpp"
#include "model/model.hpp"
#include "platform/budget/budget.hpp"
#include "storage/file.hpp"

namespace corvane::core {

// Called after every successful write of the interface file, with the text written, while
// the change lock is still held (so calls come in the order of the writes).
using InterfaceWritten = std::function<void(const std::string& text)>;

// What a commit changed, the records before and after.
struct ClientChange {
  std::string name;  // the record's file
  std::optional<model::Client> before;
  std::optional<model::Client> after;  // absent: removed
};
struct Committed {
  std::vector<ClientChange> clients;
  std::optional<model::Server> server_before;
  std::optional<model::Server> server_after;  // set when the server record was written
  // The interface file written; empty when it could not be rendered or written.
  const std::string* interface_text = nullptr;
};

// Told after each commit that wrote a record, while the change lock is still held.
class ChangeObserver {
 public:
  virtual ~ChangeObserver() = default;
  virtual void AfterCommit(const Committed& committed) = 0;
};

// The stage of a re-render that failed; the interface-file download names it in its log.
enum class RenderStage { kListClients, kReadServer, kRenderAndWrite };

// What every change of one service shares.
struct ChangeSite {
  const config::Config& config;
  const storage::Store& store;
  const Sources& sources;
  platform::budget::MemoryBudget& budget;
  RecordSize& record_size;
  const InterfaceWritten& interface_written;
  const std::vector<ChangeObserver*>& observers;
};

class Change {
 public:
  // Reads the state under `lock`; `err()` tells whether it could be read.
  Change(const ChangeSite& site, ChangeLock lock);
  // Starts from a state read already (start-up, where nothing else runs).
  Change(const ChangeSite& site, ChangeLock lock, State state);
  Change(const Change&) = delete;
  Change& operator=(const Change&) = delete;

  const Error& err() const { return read_err_; }
  const State& state() const { return state_; }

  // The server record; the default one is made and put when no file is there (and is
  // written by the next commit even when nothing else is put).
  Result<const model::Server*> Server();

  // Records to write and remove at the commit; each has its own outcome.
  size_t PutClient(std::string name, model::Client client);
  size_t RemoveClient(std::string name);
  void PutServer(model::Server server);

  enum class Render { kWhenWritten, kAlways };
  struct Outcome {
    // Per put or removal, in their order: its failure, and the record as stored.
    std::vector<Error> errs;
    std::vector<model::Client> stored;
    // A failed write of the server record, which fails every other write too.
    Error server_err;
    std::optional<model::Server> server;  // as stored
    // The re-render's failure, when anything was written (or with Render::kAlways).
    Error render_err;
    RenderStage stage = RenderStage::kRenderAndWrite;
    std::string text;  // the interface file written
  };
  // Writes what was put, then renders and writes the interface file from the state in memory
  // (when anything was written, or always), then tells the observers.
  Outcome Commit(Render render = Render::kWhenWritten);

 private:
  struct Write {
    std::string name;
    std::optional<model::Client> client;  // absent: a removal
  };
  Error WriteInterfaceFile(const std::string& text);

  const ChangeSite& site_;
  ChangeLock lock_;
  platform::budget::MemoryBudget::Hold hold_;
  Error read_err_;
  State state_;
  std::vector<Write> writes_;
  std::optional<model::Server> server_put_;
};

}  // namespace corvane::core
