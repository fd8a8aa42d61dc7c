// The client list: every readable client record of the configuration directory.
#include <algorithm>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "core/client.hpp"
#include "platform/fs/fs.hpp"
#include "platform/log/log.hpp"
#include "storage/file.hpp"

namespace corvane::core {

Result<std::vector<model::Client>> ReadClients() {
  const char* dir = std::getenv("WG_CONF_DIR");
  auto [names, list_err] = platform::fs::ListDirectory(platform::fs::CleanPath(dir ? dir : ""));
  if (list_err) return {{}, list_err};

  std::vector<model::Client> clients;
  clients.reserve(names.size());
  for (const std::string& name : names) {
    if (!storage::IsClientRecordName(name)) continue;
    auto [client, err] = storage::DeserializeClient(name);
    if (err) {
      // One unreadable record must not hide the others.
      platform::log::Error("failed to deserialize client",
                           {{"err", err.message()}, {"path", name}});
      continue;
    }
    clients.push_back(std::move(client));
  }
  // Instants, not their texts: a record written with another zone offset still sorts by when.
  std::sort(clients.begin(), clients.end(),
            [](const model::Client& a, const model::Client& b) { return a.Created > b.Created; });
  return {std::move(clients), {}};
}

}  // namespace corvane::core
