#include <string>
#include <string_view>
#include <vector>

#include "model/codec.hpp"
#include "model/model.hpp"
#include "util/address.hpp"
#include "util/validate.hpp"

namespace corvane::model {
namespace {

// The members of the server record, in the order they are written.
const codec::Fields<Server, 14> kServerFields = {{
    {"address", &Server::Address},
    {"listenPort", &Server::ListenPort},
    {"mtu", &Server::Mtu},
    {"privateKey", &Server::PrivateKey},
    {"publicKey", &Server::PublicKey},
    {"endpoint", &Server::Endpoint},
    {"persistentKeepalive", &Server::PersistentKeepalive},
    {"dns", &Server::Dns},
    {"preUp", &Server::PreUp},
    {"postUp", &Server::PostUp},
    {"preDown", &Server::PreDown},
    {"postDown", &Server::PostDown},
    {"created", &Server::Created},
    {"updated", &Server::Updated},
}};

// The endpoint and the hooks are copied into lines of the WireGuard files: a line break in
// one would start a directive of its own, and wg-quick runs the hook directives as root.
void RefuseControlCharacters(std::string_view field, std::string_view text,
                             std::vector<Error>& errors) {
  if (util::HasLineBreakingCharacter(text)) {
    errors.push_back(Error(std::string(field) + " field must not contain control characters"));
  }
}

}  // namespace

std::vector<Error> IsValid(const Server& server) {
  std::vector<Error> errors;
  if (!server.Address || server.Address->empty()) {
    errors.push_back(Error("address est requis"));
  } else {
    for (const std::string& entry : *server.Address) {
      if (!util::IsValidCidr(entry)) errors.push_back(Error("address " + entry + " is invalid"));
    }
  }
  if (server.ListenPort < 0 || server.ListenPort > 65535) {
    errors.push_back(Error("listenPort " + std::to_string(server.ListenPort) + " is invalid"));
  }
  if (server.Endpoint.empty()) errors.push_back(Error("endpoint est requis"));
  RefuseControlCharacters("endpoint", server.Endpoint, errors);
  if (server.PersistentKeepalive < 0) {
    errors.push_back(
        Error("persistentKeepalive " + std::to_string(server.PersistentKeepalive) + " is invalid"));
  }
  if (server.Mtu < 0) errors.push_back(Error("MTU " + std::to_string(server.Mtu) + " is invalid"));
  if (server.Dns) {
    for (const std::string& entry : *server.Dns) {
      if (!util::IsValidIp(entry)) errors.push_back(Error("dns " + entry + " is invalid"));
    }
  }
  // A DNS entry needs no rule of its own: an IP address holds no such character.
  RefuseControlCharacters("preUp", server.PreUp, errors);
  RefuseControlCharacters("postUp", server.PostUp, errors);
  RefuseControlCharacters("preDown", server.PreDown, errors);
  RefuseControlCharacters("postDown", server.PostDown, errors);
  return errors;
}

Result<std::string> ToJson(const Server& server, JsonLayout layout) {
  if (layout == JsonLayout::kCompact) {
    std::string out;
    out.reserve(512);
    if (Error err = codec::AppendCompact(out, server, kServerFields)) return {{}, err};
    return {std::move(out), Error()};
  }
  return codec::Encode(server, kServerFields, layout);
}

Result<Server> BindServer(std::string_view body) {
  // Whatever fails here is a body that does not hold the record.
  auto [json, err] = platform::json::ParseFirst(body);
  if (err) return {{}, err.WithKind(ErrorKind::kUndecodable)};
  auto decoded = codec::DecodeValue(json, kServerFields, "server", codec::TopLevel::kNullIsEmpty);
  if (decoded.err) return {{}, decoded.err.WithKind(ErrorKind::kUndecodable)};
  return decoded;
}

Result<Server> ParseServer(std::string_view text) {
  codec::FastReader<Server, 14> reader(kServerFields);
  Server server;
  if (reader.Read(text, server)) return {std::move(server), Error()};
  auto [json, err] = platform::json::Parse(text);
  if (err) return {{}, err};
  return codec::DecodeValue(json, kServerFields, "server", codec::TopLevel::kObjectOnly);
}

}  // namespace corvane::model
