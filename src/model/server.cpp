#include <string>

#include "model/codec.hpp"
#include "model/model.hpp"
#include "util/address.hpp"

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
  return errors;
}

Result<std::string> ToJson(const Server& server, JsonLayout layout) {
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
  auto [json, err] = platform::json::Parse(text);
  if (err) return {{}, err};
  return codec::DecodeValue(json, kServerFields, "server", codec::TopLevel::kObjectOnly);
}

}  // namespace corvane::model
