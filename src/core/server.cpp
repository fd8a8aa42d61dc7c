/*
 * Reads, edits, renders and imports the server record through a Change built while the change lock
 * is held. Each writer checks change.err() first, queues its records with the Put calls, then
 * takes results and errors from the one Commit. Record errors are returned ahead of a render
 * error. Only a read that finds the record present goes straight to the store, without the lock.
 */
#include <utility>

#include "core/service.hpp"

namespace corvane::core {

// Only the clock is given here; ids and keys come from the default members of Sources.
Service::Service(config::Config config, storage::Store store, WallClock clock)
    : Service(std::move(config), std::move(store), Sources{.now = std::move(clock)}) {}

// budget_ reads config_ rather than the parameter, which has been moved from by then. This relies
// on config_ being declared before budget_.
Service::Service(config::Config config, storage::Store store, Sources sources)
    : config_(std::move(config)),
      store_(std::move(store)),
      sources_(std::move(sources)),
      budget_(config_.heavy_memory_bytes),
      site_{config_, store_, sources_, budget_, record_size_, interface_written_, observers_} {}

Result<model::Server> Service::ReadServer() {
  auto [exists, err] = store_.ServerRecordExists();
  if (err) return {{}, err};
  if (exists) return store_.ReadServer();
  // Only a missing record needs a change; another request may create it meanwhile.
  Change change(site_, LockChanges());
  if (change.err()) return {{}, change.err()};
  auto [server, server_err] = change.Server();
  if (server_err) return {{}, server_err};
  // Copied before Commit as the fallback answer for an outcome that carries no server record.
  const model::Server made = *server;
  Change::Outcome outcome = change.Commit();
  if (outcome.server_err) return {{}, outcome.server_err};
  if (outcome.render_err) return {{}, outcome.render_err};
  return {outcome.server ? std::move(*outcome.server) : made, {}};
}

Result<model::Server> Service::UpdateServer(model::Server incoming) {
  Change change(site_, LockChanges());
  if (change.err()) {
    // The record is what this change reads first.
    Error err = store_.ReadServer().err;
    // An error reading the server record takes precedence over the one the change met.
    return {{}, err ? err : change.err()};
  }
  const State& state = change.state();
  if (!state.server) return {{}, state.server_err};
  Decision<model::Server> updated =
      core::UpdateServer(*state.server, std::move(incoming), sources_);
  // Logged before the error check, so a refused edit still leaves a line per violation.
  Log(updated.lines);
  if (updated.err) return {{}, updated.err};
  change.PutServer(std::move(updated.record));
  Change::Outcome outcome = change.Commit();
  if (outcome.server_err) return {{}, outcome.server_err};
  // By this point the record had no store error, so the kind tells the caller that only the
  // rendering failed.
  if (outcome.render_err) return {{}, outcome.render_err.WithKind(ErrorKind::kNotRendered)};
  return {std::move(*outcome.server), {}};
}

Result<std::string> Service::UpdateServerConfigWg(RenderStage* failed_stage) {
  Change change(site_, LockChanges());
  const auto failed = [failed_stage](RenderStage stage, const Error& err) -> Result<std::string> {
    if (failed_stage != nullptr) *failed_stage = stage;
    return {{}, err};
  };
  if (change.err()) return failed(RenderStage::kListClients, change.err());
  // No record is put in this change, so the render is asked for explicitly.
  Change::Outcome outcome = change.Commit(Change::Render::kAlways);
  if (outcome.render_err) return failed(outcome.stage, outcome.render_err);
  // The stage is set on success too, so callers must judge failure by the returned error.
  if (failed_stage != nullptr) *failed_stage = RenderStage::kRenderAndWrite;
  return {std::move(outcome.text), {}};
}

Error Service::Import(model::Server server, std::vector<model::Client> clients) {
  Change change(site_, LockChanges());
  if (change.err()) return change.err();
  change.PutServer(std::move(server));
  for (model::Client& client : clients) {
    // Copied out first, because the next call moves the client that holds the id.
    std::string name = client.Id;
    change.PutClient(std::move(name), std::move(client));
  }
  Change::Outcome outcome = change.Commit(Change::Render::kAlways);
  if (outcome.server_err) return outcome.server_err;
  for (const Error& err : outcome.errs) {
    if (err) return err;
  }
  return outcome.render_err;
}

}  // namespace corvane::core
