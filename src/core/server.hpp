// The server record and the interface file rendered from all records.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "model/model.hpp"
#include "platform/result.hpp"

namespace corvane::core {

// The stored server record; creates, stores and renders the default record when none exists.
Result<model::Server> ReadServer();
// Stores the edited record with the stored key pair and a new update time, then re-renders.
// The read-back record and a re-render error can come back together.
Result<model::Server> UpdateServer(model::Server incoming);
// Renders the interface file from the server record and every client record.
Error UpdateServerConfigWg();

// What was just written to the interface file, and the records it was rendered from.
struct InterfaceWritten {
  const std::vector<model::Client>& clients;
  const model::Server& server;
  std::string_view text;
};
// Told of every successful write of the interface file. It runs with the change lock held,
// so calls come in the order of the writes; it must be quick. Set once, before any write.
void SetInterfaceWrittenHook(std::function<void(const InterfaceWritten&)> hook);
// Renders the interface file from these records and writes it (with the change lock held by
// the caller), then tells the hook. Returns the text written.
Result<std::string> WriteInterfaceFile(const std::vector<model::Client>& clients,
                                       const model::Server& server);
// Addresses held by every client and by the server.
Result<std::vector<std::string>> GetAllReservedIps();

}  // namespace corvane::core
