// The two WireGuard configuration texts, LF-ended: a client device's configuration, and the
// server interface file, which is also written into the configuration directory.
#pragma once

#include <string>
#include <vector>

#include "model/model.hpp"
#include "platform/result.hpp"

namespace corvane::templates {

// The client's configuration, with the server as its one peer. Writes nothing.
Result<std::string> DumpClientWg(const model::Client& client, const model::Server& server);

// The server interface file with one peer per enabled client, in the order given. The text is
// written atomically to WG_CONF_DIR/WG_INTERFACE_NAME (both read now; a new file gets 0600
// less the umask) and returned; on any failure the error and no text, the file as it was.
Result<std::string> DumpServerWg(const std::vector<model::Client>& clients,
                                 const model::Server& server);

}  // namespace corvane::templates
