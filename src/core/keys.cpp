#include "core/keys.hpp"

#include "platform/crypto/crypto.hpp"

namespace corvane::core {

namespace crypto = platform::crypto;

Result<KeyPair> GenerateKeyPair() {
  auto [private_key, err] = crypto::GeneratePrivateKey();
  if (err) return {{}, err};
  auto [public_key, pub_err] = crypto::PublicKey(private_key);
  if (pub_err) return {{}, pub_err};
  return {{crypto::KeyText(private_key), crypto::KeyText(public_key)}, {}};
}

Result<std::string> GeneratePresharedKey() {
  auto [key, err] = crypto::GeneratePresharedKey();
  if (err) return {{}, err};
  return {crypto::KeyText(key), {}};
}

Result<std::string> NewClientId() { return crypto::NewUuidV4(); }

}  // namespace corvane::core
