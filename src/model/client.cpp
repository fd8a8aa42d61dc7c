#include <string>

#include "model/codec.hpp"
#include "model/model.hpp"
#include "util/address.hpp"
#include "util/validate.hpp"

namespace corvane::model {
namespace {

// The members of a client, in the order they are written.
const codec::Fields<Client, 12> kClientFields = {{
    {"id", &Client::Id},
    {"name", &Client::Name},
    {"email", &Client::Email},
    {"enable", &Client::Enable},
    {"ignorePersistentKeepalive", &Client::IgnorePersistentKeepalive},
    {"presharedKey", &Client::PresharedKey},
    {"allowedIPs", &Client::AllowedIPs},
    {"address", &Client::Address},
    {"privateKey", &Client::PrivateKey},
    {"publicKey", &Client::PublicKey},
    {"created", &Client::Created},
    {"updated", &Client::Updated},
}};

bool HasEntries(const TextList& list) { return list && !list->empty(); }

// A line break in a name would end the comment it is written into in the interface file.
bool HasControlCharacter(std::string_view text) {
  for (unsigned char c : text) {
    if ((c < 0x20 && c != '\t') || c == 0x7F) return true;
  }
  return false;
}

}  // namespace

std::vector<Error> IsValid(const Client& client) {
  std::vector<Error> errors;
  if (client.Name.empty()) errors.push_back(Error("name est requis"));
  if (client.Name.size() < 2 || client.Name.size() > 40) {
    errors.push_back(Error("name field must be between 2-40 chars"));
  }
  if (HasControlCharacter(client.Name)) {
    errors.push_back(Error("name field must not contain control characters"));
  }
  if (!client.Email.empty() && !util::RegexpEmail.MatchString(client.Email)) {
    errors.push_back(Error("email " + client.Email + " is invalid"));
  }
  if (!HasEntries(client.AllowedIPs)) {
    errors.push_back(Error("allowedIPs field est requis"));
  } else {
    for (const std::string& entry : *client.AllowedIPs) {
      if (!util::IsValidCidr(entry)) errors.push_back(Error("allowedIP " + entry + " is invalid"));
    }
  }
  if (!HasEntries(client.Address)) {
    errors.push_back(Error("address field est requis"));
  } else {
    for (const std::string& entry : *client.Address) {
      if (!util::IsValidCidr(entry)) errors.push_back(Error("address " + entry + " is invalid"));
    }
  }
  return errors;
}

Result<std::string> ToJson(const Client& client, JsonLayout layout) {
  return codec::Encode(client, kClientFields, layout);
}

Result<std::string> ToJsonArray(std::vector<Client> clients) {
  std::string out = "[";
  for (Client& client : clients) {
    auto [text, err] = ToJson(client, JsonLayout::kCompact);
    if (err) return {{}, err};
    // Each record is released once written, so a long list is not held twice over.
    client = Client{};
    if (out.size() == 1) {
      // Records are much alike in length: room for all of them from the first one spares the
      // copies (and the doubled peak) of growing a long text step by step.
      out.reserve(2 + (text.size() + 1) * clients.size() * 5 / 4);
    } else {
      out.push_back(',');
    }
    out += text;
  }
  out.push_back(']');
  return {std::move(out), Error()};
}

Result<Client> BindClient(std::string_view body) {
  // Whatever fails here is a body that does not hold the record.
  auto [json, err] = platform::json::ParseFirst(body);
  if (err) return {{}, err.WithKind(ErrorKind::kUndecodable)};
  auto decoded = codec::DecodeValue(json, kClientFields, "client", codec::TopLevel::kNullIsEmpty);
  if (decoded.err) return {{}, decoded.err.WithKind(ErrorKind::kUndecodable)};
  return decoded;
}

Result<Client> ParseClient(std::string_view text) {
  auto [json, err] = platform::json::Parse(text);
  if (err) return {{}, err};
  return codec::DecodeValue(json, kClientFields, "client", codec::TopLevel::kObjectOnly);
}

}  // namespace corvane::model
