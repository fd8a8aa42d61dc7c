// The two WireGuard configuration texts, LF-ended: a client device's configuration and the
// server interface file. Rendering only: nothing here reads or writes a file.
#pragma once

#include <string>
#include <vector>

#include "model/model.hpp"
#include "platform/result.hpp"

namespace corvane::templates {

// The client's configuration, with the server as its one peer. Writes nothing.
Result<std::string> DumpClientWg(const model::Client& client, const model::Server& server);

// The server interface file with one peer per enabled client, in the order given.
// Renders only; core's UpdateServerConfigWg writes the text into the configuration directory.
Result<std::string> DumpServerWg(const std::vector<model::Client>& clients,
                                 const model::Server& server);

}  // namespace corvane::templates
