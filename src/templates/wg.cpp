#include "templates/wg.hpp"

#include <string_view>
#include <utility>

#include "platform/time/time.hpp"
#include "templates/templates.hpp"

namespace corvane::templates {
namespace {

using platform::time::FormatDateTime;

struct ClientConfigData {
  const model::Client& client;
  const model::Server& server;
};

struct ServerConfigData {
  const std::vector<model::Client>& clients;
  const model::Server& server;
};

template <typename... Pieces>
void Append(std::string& out, const Pieces&... pieces) {
  (out.append(pieces), ...);
}

// One line of the client configuration: the pieces and LF, or only the LF when the line's
// condition does not hold, so the text always has the same number of lines.
template <typename... Pieces>
void LineIf(std::string& out, bool condition, const Pieces&... pieces) {
  if (condition) Append(out, pieces...);
  out.push_back('\n');
}

template <typename... Pieces>
void Line(std::string& out, const Pieces&... pieces) {
  LineIf(out, true, pieces...);
}

bool HasEntries(const model::TextList& list) { return list && !list->empty(); }

Error ClientTpl(const ClientConfigData& data, std::string& out) {
  const model::Client& client = data.client;
  const model::Server& server = data.server;
  Line(out, "[Interface]");
  Line(out, "Address = ", StringsJoin(client.Address, ", "));
  Line(out, "PrivateKey = ", client.PrivateKey);
  LineIf(out, HasEntries(server.Dns), "DNS = ", StringsJoin(server.Dns, ", "));
  LineIf(out, server.Mtu != 0, "MTU = ", std::to_string(server.Mtu));
  Line(out, "[Peer]");
  Line(out, "PublicKey = ", server.PublicKey);
  // wg refuses a "PresharedKey = " or "AllowedIPs = " line without a value, and so the whole
  // file; such a line stays empty instead.
  LineIf(out, !client.PresharedKey.empty(), "PresharedKey = ", client.PresharedKey);
  LineIf(out, HasEntries(client.AllowedIPs), "AllowedIPs = ", StringsJoin(client.AllowedIPs, ", "));
  Line(out, "Endpoint = ", server.Endpoint);
  LineIf(out, server.PersistentKeepalive != 0 && !client.IgnorePersistentKeepalive,
         "PersistentKeepalive = ", std::to_string(server.PersistentKeepalive));
  return {};
}

// Five lines joined by LF, no LF after the last. The peer's allowed ranges are the client's
// own tunnel addresses.
void AppendPeer(std::string& out, const model::Client& client) {
  Append(out, "# ", client.Name, " / ", client.Email,
         " / Updated: ", FormatDateTime(client.Updated),
         " / Created: ", FormatDateTime(client.Created));
  Append(out, "\n[Peer]");
  Append(out, "\nPublicKey = ", client.PublicKey);
  // Without a value wg would refuse the whole file, every other peer with it.
  if (!client.PresharedKey.empty()) Append(out, "\nPresharedKey = ", client.PresharedKey);
  if (HasEntries(client.Address)) {
    Append(out, "\nAllowedIPs = ", StringsJoin(client.Address, ", "));
  }
}

// Most lines here start with their LF rather than end with it, which is what places the
// blank lines: none before the first peer, two per disabled client, no final LF without
// clients.
Error WgTpl(const ServerConfigData& data, std::string& out) {
  const model::Server& server = data.server;
  Append(out, "# Updated: ", FormatDateTime(server.Updated),
         " / Created: ", FormatDateTime(server.Created), "\n");
  Append(out, "[Interface]");
  if (server.Address) {
    for (const std::string& address : *server.Address) Append(out, "\nAddress = ", address);
  }
  Append(out, "\nListenPort = ", std::to_string(server.ListenPort));
  Append(out, "\nPrivateKey = ", server.PrivateKey, "\n");
  if (server.Mtu != 0) Append(out, "MTU = ", std::to_string(server.Mtu));
  Append(out, "\nPreUp = ", server.PreUp);
  Append(out, "\nPostUp = ", server.PostUp);
  Append(out, "\nPreDown = ", server.PreDown);
  Append(out, "\nPostDown = ", server.PostDown);
  for (const model::Client& client : data.clients) {
    out.push_back('\n');
    if (client.Enable) AppendPeer(out, client);
    out.push_back('\n');
  }
  return {};
}

}  // namespace

Result<std::string> DumpClientWg(const model::Client& client, const model::Server& server) {
  return Dump(ClientTpl, ClientConfigData{client, server});
}

Result<std::string> DumpServerWg(const std::vector<model::Client>& clients,
                                 const model::Server& server) {
  return Dump(WgTpl, ServerConfigData{clients, server});
}

}  // namespace corvane::templates
