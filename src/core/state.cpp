/*
 * Keeps the stored clients as two parallel vectors, records and file names, where one index means
 * the same client in both. ReadState fills them in the order the store's walk gives, sorts them
 * once and then reads the server record; Put and Remove later change both vectors at the same
 * position. A failed walk ends the read with its error, while a server record that cannot be read
 * is noted in the state.
 */
#include "core/state.hpp"

#include <algorithm>
#include <numeric>

#include "platform/log/log.hpp"
#include "util/messages.hpp"

namespace corvane::core {
namespace {

// A decoded client holds about this much beside twice its text: the record and its strings,
// its file name and its block of the interface file.
constexpr size_t kDecodedExtra = 768;

bool Before(const model::Client& a, std::string_view a_name, const model::Client& b,
            std::string_view b_name) {
  return model::ListedBefore(a.Created, a_name, b.Created, b_name);
}

}  // namespace

size_t State::Find(std::string_view name) const {
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return i;
  }
  return npos;
}

void State::Put(std::string name, model::Client client) {
  // Dropping the old entry first keeps one entry per name and lets a changed creation time move
  // the record to a new place.
  Remove(name);
  // The scan stops at the first entry not listed before the new one, or at the end, so the list
  // must already be sorted.
  size_t at = 0;
  while (at < clients.size() && Before(clients[at], names[at], client, name)) ++at;
  clients.insert(clients.begin() + static_cast<std::ptrdiff_t>(at), std::move(client));
  names.insert(names.begin() + static_cast<std::ptrdiff_t>(at), std::move(name));
}

void State::Remove(std::string_view name) {
  const size_t at = Find(name);
  // Put relies on this for a name that is not in the list yet.
  if (at == npos) return;
  clients.erase(clients.begin() + static_cast<std::ptrdiff_t>(at));
  names.erase(names.begin() + static_cast<std::ptrdiff_t>(at));
}

void SortListed(std::vector<model::Client>& clients, std::vector<std::string>& names) {
  // Sorting indexes lets one order move both vectors: with {2, 0, 1} the third record and the
  // third name both come first.
  std::vector<size_t> order(clients.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::sort(order.begin(), order.end(),
            [&](size_t a, size_t b) { return Before(clients[a], names[a], clients[b], names[b]); });
  std::vector<model::Client> sorted_clients;
  std::vector<std::string> sorted_names;
  sorted_clients.reserve(clients.size());
  sorted_names.reserve(names.size());
  for (size_t i : order) {
    sorted_clients.push_back(std::move(clients[i]));
    sorted_names.push_back(std::move(names[i]));
  }
  clients = std::move(sorted_clients);
  names = std::move(sorted_names);
}

Result<State> ReadState(const storage::Store& store, platform::budget::MemoryBudget::Hold& hold,
                        RecordSize& size) {
  State state;
  size_t bytes = 0;
  Error err = store.ForEachClientRecord(
      [&state, &bytes](const std::string& name, std::string_view text) {
        bytes += text.size();
        auto [client, parse_err] = model::ParseClient(text);
        if (parse_err) return parse_err;
        state.clients.push_back(std::move(client));
        state.names.push_back(name);
        return Error();
      },
      [&state, &hold, &size](size_t records) {
        // Room is taken before the vectors grow: 100 records at the assumed 640 bytes ask for 100
        // * (2 * 640 + 768) = 204800 bytes.
        size.Admit(hold, records, kDecodedExtra);
        state.clients.reserve(records + 1);
        state.names.reserve(records + 1);
      },
      [&state](const std::string& name, const Error& err) {
        platform::log::Error(util::kLogDeserializeClient, {{"err", err.message()}, {"path", name}});
        // As reading the one record would report it.
        state.unreadable.emplace_back(
            name, err.kind() == ErrorKind::kInternal ? err.WithKind(ErrorKind::kIo) : err);
      });
  if (err) return {{}, err};
  size.Learn(state.clients.size(), bytes);
  SortListed(state.clients, state.names);

  ReadServerRecord(store, state);
  return {std::move(state), {}};
}

void ReadServerRecord(const storage::Store& store, State& state) {
  auto [server, server_err] = store.ReadServer();
  if (!server_err) {
    state.server = std::move(server);
    return;
  }
  state.server_err = server_err;
  // A failed read does not prove the file absent, so that is asked separately; if the question
  // fails too, server_missing stays false.
  auto [exists, exists_err] = store.ServerRecordExists();
  state.server_exists_err = exists_err;
  state.server_missing = !exists_err && !exists;
}

}  // namespace corvane::core
