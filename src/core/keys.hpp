// WireGuard key material for new records.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/model.hpp"
#include "platform/result.hpp"

namespace corvane::core {

struct KeyPair {
  std::string private_key;  // WireGuard key text
  std::string public_key;
};

// A clamped Curve25519 private key from the secure random source and its X25519 public key.
Result<KeyPair> GenerateKeyPair();
// 32 random bytes, unclamped, as key text.
Result<std::string> GeneratePresharedKey();
// A version 4 UUID in canonical lower case.
Result<std::string> NewClientId();

// The validation line that refuses `public_key` as the own key of the client `own_id`, or
// nullopt. Refused: what is not key text, a point of small order (no handshake can ever
// complete with it), and the key of the server or of another client, compared as X25519 reads
// keys (bit 255 ignored): two peers with one key make the interface file ambiguous, and
// WireGuard keeps only one of them.
std::optional<std::string_view> OwnPublicKeyViolation(std::string_view public_key,
                                                      std::string_view server_public_key,
                                                      const std::vector<model::Client>& clients,
                                                      std::string_view own_id);

}  // namespace corvane::core
