// What a change decides on: the server record and every client record, read once.
#pragma once

#include <atomic>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "model/model.hpp"
#include "platform/budget/budget.hpp"
#include "platform/result.hpp"
#include "storage/file.hpp"

namespace corvane::core {

struct State {
  // The readable client records in list order (model::ListedBefore), and beside each the
  // name of its file.
  std::vector<model::Client> clients;
  std::vector<std::string> names;
  // Client record files that could not be read or decoded, with why; logged when read.
  std::vector<std::pair<std::string, Error>> unreadable;

  // The server record; when absent, `server_err` is why it could not be read, and
  // `server_missing` says that no file is there (so the default record may be made), unless
  // even that could not be told (`server_exists_err`).
  std::optional<model::Server> server;
  Error server_err;
  bool server_missing = false;
  Error server_exists_err;

  static constexpr size_t npos = static_cast<size_t>(-1);
  // Where the client record of the file `name` stands in the list, or npos.
  size_t Find(std::string_view name) const;
  // The record under `name`, in its list place, replacing the one of that name.
  void Put(std::string name, model::Client client);
  void Remove(std::string_view name);
};

// Sorts parallel records and names into list order.
void SortListed(std::vector<model::Client>& clients, std::vector<std::string>& names);

// What reading every client record costs in memory, learnt from the walks: the heavy reads
// take room for it in the heavy-memory budget before they start.
class RecordSize {
 public:
  // A record as this program writes it, with a little to spare, until a walk has measured.
  static constexpr size_t kAssumedBytes = 640;

  size_t bytes() const { return bytes_.load(std::memory_order_relaxed); }
  void Learn(size_t records, size_t bytes) {
    if (records > 0) bytes_.store(bytes / records, std::memory_order_relaxed);
  }
  // Takes room in the budget for a walk over `records` records that keeps `extra` bytes per
  // record beside twice its text; waits while other heavy work holds the rest.
  void Admit(platform::budget::MemoryBudget::Hold& hold, size_t records, size_t extra) const {
    hold.Take(records * (2 * bytes() + extra));
  }

 private:
  std::atomic<size_t> bytes_{kAssumedBytes};
};

// Reads the state: every client record by name (an unreadable one logged, as the listing logs
// it), then the server record. Only a directory that cannot be listed fails.
Result<State> ReadState(const storage::Store& store, platform::budget::MemoryBudget::Hold& hold,
                        RecordSize& size);
// Reads the server record into the state.
void ReadServerRecord(const storage::Store& store, State& state);

}  // namespace corvane::core
