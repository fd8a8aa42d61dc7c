/*
 * Collects puts and removals in memory and carries them out in one commit. The commit writes the
 * server record first, then the client records, then applies removals and updates the state in
 * memory, from which the interface file is rendered without reading the records again. Observers
 * are told last. The change lock is held for the object's whole life, so what was read stays the
 * basis of what is written. Pointers into the state or to the server record must not be used after
 * a commit, which replaces them.
 */
#include "core/change.hpp"

#include <utility>

#include "templates/wg.hpp"

namespace corvane::core {
namespace {

namespace fs = platform::fs;

// The record as reading its file back gives it: decoded from the text written.
template <typename Record, typename Parse>
Record AsStored(const std::string& text, Record fallback, Parse parse) {
  // If the text cannot be parsed back, the record as it was put is used instead, so the state
  // still gets an entry for a file that was written.
  auto [stored, err] = parse(text);
  return err ? std::move(fallback) : std::move(stored);
}

}  // namespace

// The lock is declared before the memory hold and the state, so it is released after both. The
// state is kept even when the read reports an error, and callers must check err() before relying
// on it being complete.
Change::Change(const ChangeSite& site, ChangeLock lock)
    : site_(site), lock_(std::move(lock)), hold_(&site.budget) {
  auto [state, err] = ReadState(site_.store, hold_, site_.record_size);
  read_err_ = err;
  state_ = std::move(state);
}

// Nothing is read here, so there is no budget to charge and err() stays empty.
Change::Change(const ChangeSite& site, ChangeLock lock, State state)
    : site_(site), lock_(std::move(lock)), hold_(nullptr), state_(std::move(state)) {}

// A record already put wins over the stored one, so a decision sees what the commit will write. A
// default is made only when the file is known to be missing; any other read failure is returned,
// which keeps an unreadable record from being overwritten. The pointer refers to a member of this
// change and is good until the next PutServer or Commit.
Result<const model::Server*> Change::Server() {
  if (server_put_) return {&*server_put_, {}};
  if (state_.server) return {&*state_.server, {}};
  if (state_.server_exists_err) return {nullptr, state_.server_exists_err};
  if (!state_.server_missing) return {nullptr, state_.server_err};
  auto [server, err] = DefaultServer(site_.sources);
  if (err) return {nullptr, err};
  server_put_ = std::move(server);
  return {&*server_put_, {}};
}

// The index returned is the slot of this write in Outcome::errs and Outcome::stored. It holds
// because writes are only appended until the commit clears them.
size_t Change::PutClient(std::string name, model::Client client) {
  writes_.push_back({std::move(name), std::move(client)});
  return writes_.size() - 1;
}

size_t Change::RemoveClient(std::string name) {
  writes_.push_back({std::move(name), std::nullopt});
  return writes_.size() - 1;
}

void Change::PutServer(model::Server server) { server_put_ = std::move(server); }

Change::Outcome Change::Commit(Render render) {
  Outcome out;
  out.errs.resize(writes_.size());
  out.stored.resize(writes_.size());
  Committed committed;
  bool wrote = false;
  // Each rename is made durable once, with the interface file's or at the end.
  const auto later = fs::DirectorySync::kLeft;

  // The server record goes first because its failure calls off everything else: each slot gets the
  // same error, no client file is touched, and neither the render nor the observers run.
  if (server_put_) {
    auto [text, err] = model::ToJson(*server_put_, model::JsonLayout::kStored);
    if (!err) err = site_.store.WriteRecord(storage::kServerRecordName, text, later);
    if (err) {
      out.server_err = err;
      for (Error& e : out.errs) e = err;
      writes_.clear();
      server_put_.reset();
      return out;
    }
    wrote = true;
    // The old record must be taken before the next line replaces it.
    committed.server_before = state_.server;
    state_.server = AsStored(text, *server_put_, model::ParseServer);
    committed.server_after = state_.server;
    out.server = state_.server;
    server_put_.reset();
  }

  // The records' texts, written together when there are several: their data is made durable
  // at once rather than one after another.
  std::vector<std::string> texts(writes_.size());
  std::vector<std::pair<std::string, std::string>> batch;
  // Maps a place in the batch back to its write, since removals and records that fail to encode
  // are left out. For a removal, a put, a failed encoding and a put, it holds {1, 3}, so the
  // batch's second error lands in errs[3].
  std::vector<size_t> batched;
  for (size_t i = 0; i < writes_.size(); ++i) {
    if (!writes_[i].client) continue;
    auto [text, err] = model::ToJson(*writes_[i].client, model::JsonLayout::kStored);
    if (err) {
      out.errs[i] = err;
      continue;
    }
    texts[i] = std::move(text);
    batch.emplace_back(writes_[i].name, texts[i]);
    batched.push_back(i);
  }
  if (batch.size() > 1) {
    std::vector<Error> errs = site_.store.WriteRecords(batch);
    for (size_t k = 0; k < batched.size(); ++k) out.errs[batched[k]] = errs[k];
  } else if (batch.size() == 1) {
    out.errs[batched[0]] = site_.store.WriteRecord(batch[0].first, batch[0].second, later);
  }

  for (size_t i = 0; i < writes_.size(); ++i) {
    Write& write = writes_[i];
    const size_t at = state_.Find(write.name);
    std::optional<model::Client> before;
    // Copied before the state changes, for the observers. It stays empty for a record that is new.
    if (at != State::npos) before = state_.clients[at];
    if (!write.client) {
      if (Error err = site_.store.Remove(write.name)) {
        // A failed removal leaves the client in the state, so the interface file is still rendered
        // with it.
        out.errs[i] = err;
        continue;
      }
      state_.Remove(write.name);
    } else {
      // The state keeps the previous record when a write failed, and the render follows what the
      // state holds.
      if (out.errs[i]) continue;
      const std::string& text = texts[i];
      out.stored[i] = AsStored(text, std::move(*write.client), model::ParseClient);
      state_.Put(write.name, out.stored[i]);
    }
    wrote = true;
    committed.clients.push_back({write.name, std::move(before),
                                 write.client ? std::optional(out.stored[i]) : std::nullopt});
  }
  writes_.clear();

  // Server() may make a default record at this point, when the change never asked for one.
  if (wrote || render == Render::kAlways) {
    auto [server, server_err] = Server();
    if (server_err) {
      out.stage = RenderStage::kReadServer;
      out.render_err = server_err;
    } else {
      // A default record made for the render is written first, as any record is.
      if (server_put_) {
        auto [text, err] = model::ToJson(*server_put_, model::JsonLayout::kStored);
        if (!err) err = site_.store.WriteRecord(storage::kServerRecordName, text, later);
        if (err) {
          out.stage = RenderStage::kReadServer;
          out.render_err = err;
        } else {
          // With kAlways this may be the first write of the commit, and it is what makes the
          // observers run.
          wrote = true;
          committed.server_before = state_.server;
          state_.server = AsStored(text, *server_put_, model::ParseServer);
          committed.server_after = state_.server;
          if (!out.server) out.server = state_.server;
        }
        server_put_.reset();
      }
      if (!out.render_err) {
        // The server is present here: Server() succeeded, so it was either in the state already or
        // has just been stored there.
        auto [text, render_err] = templates::DumpServerWg(state_.clients, *state_.server);
        if (!render_err) render_err = WriteInterfaceFile(text);
        if (render_err) {
          out.render_err = render_err;
        } else {
          out.text = std::move(text);
          // The pointer must be to out.text, after the move, as the local text is gone by the time
          // the observers are called.
          committed.interface_text = &out.text;
        }
      }
    }
  }
  // The interface file's write made the renames durable; without it, they are made so here.
  if (wrote && committed.interface_text == nullptr) (void)site_.store.SyncDirectory();
  // Observers also hear of a commit whose render failed, since the records did change. A render
  // that wrote no record is not announced.
  if (wrote) {
    for (ChangeObserver* observer : site_.observers) observer->AfterCommit(committed);
  }
  return out;
}

Error Change::WriteInterfaceFile(const std::string& text) {
  const std::string& name = site_.config.interface_name;
  // Without a name the path is the directory itself, or a file of that name if it is missing.
  if (name.empty()) {
    return Error(ErrorKind::kIo,
                 "open " + site_.store.RecordPath("") + ": WG_INTERFACE_NAME is empty");
  }
  // The callback runs only after a successful write, so it is never given text that did not reach
  // the file.
  if (Error err = site_.store.WriteFile(name, text)) return err;
  if (site_.interface_written) site_.interface_written(text);
  return {};
}

}  // namespace corvane::core
