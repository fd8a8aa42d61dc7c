// The server record and the interface file rendered from all records.
#pragma once

#include <string>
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
// True for the record that ReadServer creates when none is stored, never updated since (its
// keys are whatever they are).
bool IsUntouchedDefault(const model::Server& server);
// Addresses held by every client and by the server.
Result<std::vector<std::string>> GetAllReservedIps();

}  // namespace corvane::core
