/*
 * Carries out the service's operations on client records: listing, reading, creating, updating,
 * deleting, replacing keys, bulk changes and producing a client's configuration. An operation that
 * modifies records takes the change lock, decides against the state read under it and commits
 * through one Change. Creations arriving together are gathered so that one thread settles them in
 * a single change. A failed record write is reported as it is, whereas a failed render gets its
 * own error kind because the records are already stored.
 */
#include <string>
#include <utility>
#include <vector>

#include "core/service.hpp"
#include "templates/wg.hpp"

namespace corvane::core {
namespace {

// A listed client: its index entry and file name.
constexpr size_t kListedExtra = 128;

// Callers run this before taking the lock or opening a file, so a malformed id never becomes part
// of a path.
Error CheckId(std::string_view id) {
  if (storage::IsClientRecordName(id)) return {};
  return Error(ErrorKind::kInvalidInput, "invalid client id: not a UUID");
}

// A stored change whose interface file was not rendered keeps its records; the caller learns
// of the render's failure only.
Error NotRendered(const Error& err) { return err.WithKind(ErrorKind::kNotRendered); }

// Stores one decided record and answers with it as stored.
Result<model::Client> CommitClient(Change& change, model::Client record) {
  // The name is copied out first, because the record is moved in the call that also needs its
  // name.
  std::string name = record.Id;
  const size_t put = change.PutClient(std::move(name), std::move(record));
  Change::Outcome outcome = change.Commit();
  // The record's own failure comes first. A failed write of the server record shows up here too,
  // as the commit copies it into each slot.
  if (outcome.errs[put]) return {{}, outcome.errs[put]};
  if (outcome.render_err) return {{}, NotRendered(outcome.render_err)};
  return {std::move(outcome.stored[put]), {}};
}

}  // namespace

Result<std::vector<model::Client>> Service::ReadClients() const {
  platform::budget::MemoryBudget::Hold hold(&budget_);
  auto [state, err] = ReadState(store_, hold, record_size_);
  if (err) return {{}, err};
  return {std::move(state.clients), {}};
}

// Builds the list straight from the record texts instead of decoding a whole state. The memory it
// takes is charged to the budget; through `keep` the caller can hold that charge for as long as it
// keeps the text.
Result<std::string> Service::ListClientsJson(std::shared_ptr<void>* keep) const {
  auto hold = std::make_shared<platform::budget::MemoryBudget::Hold>(&budget_);
  model::ClientListWriter writer;
  size_t bytes = 0;
  Error err = store_.ForEachClientRecord(
      [&writer, &bytes](const std::string& name, std::string_view text) {
        bytes += text.size();
        return writer.Add(name, text);
      },
      [this, &writer, &hold](size_t records) {
        // The budget is asked before the buffer is reserved. With 200 records at an estimated 500
        // bytes each, the reservation is for 100000 bytes.
        record_size_.Admit(*hold, records, kListedExtra);
        writer.Reserve(records * record_size_.bytes(), records);
      });
  if (err) return {{}, err};
  // Feeds the sizes just seen back into the shared estimate, before Finish gives the text away.
  record_size_.Learn(writer.size(), bytes);
  Result<std::string> listed = writer.Finish();
  // Without `keep` the charge ends when this function returns. With it, the charge lasts until the
  // caller drops the pointer.
  if (keep != nullptr) {
    hold->LeaveThread();
    *keep = std::move(hold);
  }
  return listed;
}

// Finds a client in the state the change has read. The pointer leads into that state, so it must
// not be used after the commit. The state is searched even if reading it failed, which lets
// callers report the error of this one client before the general one.
Result<const model::Client*> Service::StoredClient(const Change& change,
                                                   std::string_view id) const {
  const State& state = change.state();
  if (const size_t at = state.Find(id); at != State::npos) return {&state.clients[at], {}};
  for (const auto& [name, err] : state.unreadable) {
    if (name == id) return {nullptr, err};
  }
  // Not listed: reading the file says why, in the words a read of it always used.
  auto [client, err] = store_.ReadClient(id);
  if (err) return {nullptr, err};
  // The file could be read although the state does not list it. A failed read of the state
  // explains that; otherwise the file turned up after the state was read.
  if (change.err()) return {nullptr, change.err()};
  return {nullptr,
          Error(ErrorKind::kNotFound, "client " + std::string(id) + " appeared meanwhile")};
}

Result<model::Client> Service::CreateClient(model::Client client) {
  // Input that can be refused by itself is refused before it joins the queue and needs neither the
  // lock nor a place in a batch.
  Decision<model::Client> checked = CheckNewClient(std::move(client));
  Log(checked.lines);
  if (checked.err) return {{}, checked.err};

  // Shared because both the queue or batch and this waiting call refer to it.
  auto pending = std::make_shared<PendingCreation>();
  pending->input = std::move(checked.record);
  std::unique_lock<std::mutex> queue(creations_mutex_);
  creations_.push_back(pending);
  // One creation at a time leads: it takes every creation queued so far into one change.
  // The others wait for their answer, or for their turn to lead the next change.
  while (!pending->done) {
    if (creations_led_) {
      // The wait gives up the mutex and may wake for another batch, so both `done` and the leader
      // flag are checked again.
      creations_settled_.wait(queue);
      continue;
    }
    creations_led_ = true;
    // RunCreations locks this same mutex, and new creations must be able to queue while the change
    // waits for its lock and reads the state.
    queue.unlock();
    const std::vector<std::shared_ptr<PendingCreation>> batch = RunCreations();
    queue.lock();
    creations_led_ = false;
    // Marked done under the mutex, after the results were filled in, so a waiter that sees the
    // flag also sees its result. The leader's own creation is in its batch: if A leads and B
    // queues before the batch is taken, both are settled here, while a later C wakes and leads the
    // next change.
    for (const auto& settled : batch) settled->done = true;
    creations_settled_.notify_all();
  }
  return std::move(pending->result);
}

// One change for every creation queued once the state is read (those that came while it was
// read included), in arrival order: the addresses drawn one after another, one write of the
// interface file. Returns the creations it answered.
std::vector<std::shared_ptr<Service::PendingCreation>> Service::RunCreations() {
  // The change lock is taken before the queue's mutex, and CreateClient lets go of that mutex
  // before coming here, so the two are never waited for in opposite orders.
  Change change(site_, LockChanges());
  std::vector<std::shared_ptr<PendingCreation>> batch;
  {
    std::lock_guard<std::mutex> queue(creations_mutex_);
    // Swapping with an empty vector takes the queue and leaves it empty in one step, so no
    // creation can be answered twice.
    batch.swap(creations_);
  }
  const auto fail_all = [&batch](const Error& err) {
    for (const auto& pending : batch) pending->result = {{}, err};
    return batch;
  };
  if (change.err()) return fail_all(change.err());
  auto [server, server_err] = change.Server();
  if (server_err) return fail_all(server_err);

  std::vector<Line> lines;
  AddressBook book(change.state(), *server, lines);
  Log(lines);
  // Maps a creation to its slot in the commit. If the second of three is refused, this is {0,
  // npos, 1}: the refused one keeps the error set below and the others go on.
  std::vector<size_t> put(batch.size(), State::npos);
  for (size_t i = 0; i < batch.size(); ++i) {
    Decision<model::Client> created =
        core::CreateClient(book, std::move(batch[i]->input), sources_);
    Log(created.lines);
    if (created.err) {
      batch[i]->result = {{}, created.err};
      continue;
    }
    std::string name = created.record.Id;
    put[i] = change.PutClient(std::move(name), std::move(created.record));
  }
  // Runs even if every creation was refused, which still writes a default server record made
  // above.
  Change::Outcome outcome = change.Commit();
  for (size_t i = 0; i < batch.size(); ++i) {
    if (put[i] == State::npos) continue;
    PendingCreation& pending = *batch[i];
    if (outcome.errs[put[i]]) {
      pending.result = {{}, outcome.errs[put[i]]};
    } else if (outcome.render_err) {
      pending.result = {{}, NotRendered(outcome.render_err)};
    } else {
      pending.result = {std::move(outcome.stored[put[i]]), {}};
    }
  }
  return batch;
}

Result<model::Client> Service::ReadClient(std::string_view id) const {
  if (Error err = CheckId(id)) return {{}, err};
  return store_.ReadClient(id);
}

// The lock is taken before the record is read, so no other change made under it can come between
// the decision and the write.
Result<model::Client> Service::UpdateClient(std::string_view id, model::Client client) {
  if (Error err = CheckId(id)) return {{}, err};
  Change change(site_, LockChanges());
  auto [stored, err] = StoredClient(change, id);
  if (err) return {{}, err};
  // Finding the client is not enough. The decision and the render both use the whole state, so an
  // incomplete one ends the update here.
  if (change.err()) return {{}, change.err()};
  Decision<model::Client> updated =
      core::UpdateClient(change.state(), *stored, std::move(client), sources_);
  Log(updated.lines);
  if (updated.err) return {{}, updated.err};
  return CommitClient(change, std::move(updated.record));
}

Error Service::DeleteClient(std::string_view id) {
  if (Error err = CheckId(id)) return err;
  Change change(site_, LockChanges());
  if (change.err()) return change.err();
  // The record is not looked up first, so one whose content cannot be read can still be removed.
  const size_t removed = change.RemoveClient(std::string(id));
  Change::Outcome outcome = change.Commit();
  if (outcome.errs[removed]) return outcome.errs[removed];
  return NotRendered(outcome.render_err);
}

Result<model::Client> Service::ReplaceClientKeys(std::string_view id, std::string own_public_key) {
  if (Error err = CheckId(id)) return {{}, err};
  Change change(site_, LockChanges());
  auto [stored, err] = StoredClient(change, id);
  if (err) return {{}, err};
  if (change.err()) return {{}, change.err()};
  const model::Server* server = nullptr;
  // The server record is fetched only for a key that needs it, because asking for it can create a
  // default one.
  if (NeedsServerForKey(own_public_key)) {
    auto [found, server_err] = change.Server();
    if (server_err) return {{}, server_err};
    server = found;
  }
  Decision<model::Client> replaced =
      core::ReplaceClientKeys(change.state(), server, *stored, std::move(own_public_key), sources_);
  Log(replaced.lines);
  if (replaced.err) {
    // A default server record made to decide is kept, as any read of it would keep it.
    (void)change.Commit();
    return {{}, replaced.err};
  }
  return CommitClient(change, std::move(replaced.record));
}

// Each id has its own outcome, but all writes share one commit and one render. An error for the
// whole request comes from reading the state or from the render.
Result<BulkOutcome> Service::BulkClients(const BulkRequest& request) {
  Change change(site_, LockChanges());
  if (change.err()) return {{}, change.err()};
  BulkPlan plan = PlanBulk(change.state(), request, sources_);
  Log(plan.lines);
  // Steps that failed or change nothing have no slot in the commit. Unchanged, put, failed, remove
  // gives {npos, 0, npos, 1}.
  std::vector<size_t> written(plan.steps.size(), State::npos);
  BulkOutcome outcome;
  outcome.results.reserve(plan.steps.size());
  for (size_t i = 0; i < plan.steps.size(); ++i) {
    BulkStep& step = plan.steps[i];
    if (step.kind == BulkStep::Kind::kPut) {
      // The id is copied here because it is moved into the results just below.
      written[i] = change.PutClient(step.id, std::move(step.record));
    } else if (step.kind == BulkStep::Kind::kRemove) {
      written[i] = change.RemoveClient(step.id);
    }
    outcome.results.push_back({std::move(step.id), std::move(step.err)});
  }
  Change::Outcome committed = change.Commit();
  for (size_t i = 0; i < written.size(); ++i) {
    if (written[i] == State::npos) continue;
    if (Error& err = committed.errs[written[i]]) {
      outcome.results[i].err = err;
    } else {
      // Only writes and removals that succeeded count, so a client already as asked is answered as
      // ok without adding to the number.
      ++outcome.changed;
    }
  }
  if (outcome.changed > 0 && committed.render_err) {
    // This error replaces the list of outcomes, although the records counted above remain changed.
    return {{}, NotRendered(committed.render_err)};
  }
  return {std::move(outcome), {}};
}

Result<std::string> Service::ReadClientConfig(std::string_view id) {
  // The client comes first, so a malformed or unknown id fails before the server record is asked
  // for.
  auto [client, client_err] = ReadClient(id);
  if (client_err) return {{}, client_err};
  auto [server, server_err] = ReadServer();
  if (server_err) return {{}, server_err};
  return templates::DumpClientWg(client, server);
}

}  // namespace corvane::core
