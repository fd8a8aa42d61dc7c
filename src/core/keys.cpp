/*
 * Makes key text and ids for new records and checks a public key proposed for a client. The
 * generators work on decoded keys and turn them into text only on return; an error comes back with
 * an empty value. The check keeps no state and compares against the server key and client list it
 * is given, so its answer is only as current as these.
 */
#include "core/keys.hpp"

#include <algorithm>

#include "platform/crypto/crypto.hpp"
#include "util/messages.hpp"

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

std::optional<std::string_view> OwnPublicKeyViolation(std::string_view public_key,
                                                      std::string_view server_public_key,
                                                      const std::vector<model::Client>& clients,
                                                      std::string_view own_id) {
  auto parsed = crypto::KeyFromText(public_key);
  if (parsed.err || crypto::IsLowOrderPoint(parsed.value)) return util::kErrPublicKeyInvalid;
  // Named, not a structured binding: clang before 16 cannot capture a binding.
  const auto& key = parsed.value;
  const auto same = [&key](std::string_view other) {
    // A stored key that does not decode matches nothing, so one damaged record does not block
    // other keys.
    auto [other_key, other_err] = crypto::KeyFromText(other);
    return !other_err && crypto::SamePoint(key, other_key);
  };
  const bool used = same(server_public_key) ||
                    std::any_of(clients.begin(), clients.end(), [&](const model::Client& other) {
                      // Skipping own_id lets a client keep its present key on an update.
                      return other.Id != own_id && same(other.PublicKey);
                    });
  if (used) return util::kErrPublicKeyUsed;
  return std::nullopt;
}

}  // namespace corvane::core
