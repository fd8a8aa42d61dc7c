// WireGuard key material for new records.
#pragma once

#include <string>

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

}  // namespace corvane::core
