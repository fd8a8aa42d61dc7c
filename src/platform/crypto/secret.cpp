/*
 * Building blocks for handling secrets on top of OpenSSL. They share no state; RandomToken is the
 * one that chains others, drawing bytes with RandomBytes and passing them through Base64UrlEncode.
 * A failing random source comes back as an error in the Result, while a failing digest throws.
 */
#include "platform/crypto/secret.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <stdexcept>

#include "platform/crypto/crypto.hpp"

namespace corvane::platform::crypto {

bool ConstantTimeEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // An empty view may carry a null data pointer, so it is settled before CRYPTO_memcmp.
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string Sha256(std::string_view data) {
  std::string digest(32, '\0');
  unsigned int size = 0;
  if (EVP_Digest(data.data(), data.size(), reinterpret_cast<unsigned char*>(digest.data()), &size,
                 EVP_sha256(), nullptr) != 1 ||
      size != digest.size()) {
    // Only an OpenSSL without SHA-256 fails here: a broken installation, not bad input.
    throw std::runtime_error("SHA-256 is not available");
  }
  return digest;
}

std::string Base64UrlEncode(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  out.reserve((bytes.size() * 4 + 2) / 3);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const unsigned v = static_cast<unsigned char>(bytes[i]) << 16 |
                       static_cast<unsigned char>(bytes[i + 1]) << 8 |
                       static_cast<unsigned char>(bytes[i + 2]);
    out.push_back(kAlphabet[v >> 18]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  const size_t rest = bytes.size() - i;
  if (rest > 0) {
    // One or two bytes remain, and the missing low bits stay zero: the single byte 0xFF gives
    // indexes 63 and 48, so "_w". Two bytes give three characters.
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out.push_back(kAlphabet[v >> 18]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    if (rest == 2) out.push_back(kAlphabet[(v >> 6) & 63]);
  }
  return out;
}

Result<std::string> RandomToken(size_t nbytes) {
  auto [bytes, err] = RandomBytes(nbytes);
  if (err) return {{}, err};
  std::string token = Base64UrlEncode(bytes);
  // The token can be decoded back to these bytes, so they are wiped too; a plain fill just before
  // destruction could be optimised away.
  OPENSSL_cleanse(bytes.data(), bytes.size());
  return {std::move(token), {}};
}

}  // namespace corvane::platform::crypto
