/*
 * Makes and checks Argon2id password hashes, leaving the hashing itself to libargon2. Hash draws a
 * fresh salt and has the library write parameters, salt and digest into one text, which with the
 * password is what Verify needs later. Verify runs Parse first, so a malformed text is refused
 * with a reason before the library spends time or memory on it. Parse shortens one view from the
 * front as it reads, so its steps must stay in the order of the text.
 */
#include "platform/argon2/argon2.hpp"

#include <argon2.h>
#include <openssl/crypto.h>

#include <vector>

#include "platform/crypto/crypto.hpp"

namespace corvane::platform::argon2 {
namespace {

bool IsBase64Char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

// Decoded length of unpadded Base64, or -1 when the text is not such Base64.
long UnpaddedBase64Length(std::string_view text) {
  for (char c : text) {
    if (!IsBase64Char(c)) return -1;
  }
  // One left-over character carries 6 bits, too few for a byte, so no encoding has this length.
  if (text.size() % 4 == 1) return -1;
  // A tail of 2 or 3 characters adds 1 or 2 bytes: 22 characters give 5 * 3 + 1 = 16, and 43 give
  // 10 * 3 + 2 = 32.
  return static_cast<long>(text.size() / 4 * 3 + (text.size() % 4 == 0 ? 0 : text.size() % 4 - 1));
}

bool TakePrefix(std::string_view& text, std::string_view prefix) {
  if (!text.starts_with(prefix)) return false;
  text.remove_prefix(prefix.size());
  return true;
}

// A decimal number of at most 10 digits that fits 32 bits, consumed from the front.
bool TakeNumber(std::string_view& text, uint32_t* out) {
  size_t n = 0;
  uint64_t value = 0;
  while (n < text.size() && text[n] >= '0' && text[n] <= '9') {
    value = value * 10 + static_cast<uint64_t>(text[n] - '0');
    // Checked after each digit, so the 64-bit value cannot overflow. 4294967296 fails by value,
    // while a longer run of leading zeros fails by its digit count.
    if (++n > 10 || value > UINT32_MAX) return false;
  }
  if (n == 0) return false;
  text.remove_prefix(n);
  *out = static_cast<uint32_t>(value);
  return true;
}

Error ParseFailure(std::string_view what) {
  return Error("not an Argon2id hash in PHC form ($argon2id$v=19$m=...,t=...,p=...$salt$hash): " +
               std::string(what));
}

}  // namespace

Result<std::string> Hash(std::string_view password, const Params& params) {
  auto [salt, err] = crypto::RandomBytes(kSaltBytes);
  if (err) return {{}, err};
  const size_t size = argon2_encodedlen(params.passes, params.memory_kib, params.lanes, kSaltBytes,
                                        kHashBytes, Argon2_id);
  std::vector<char> encoded(size);
  const int rc = argon2id_hash_encoded(params.passes, params.memory_kib, params.lanes,
                                       password.data(), password.size(), salt.data(), salt.size(),
                                       kHashBytes, encoded.data(), encoded.size());
  OPENSSL_cleanse(salt.data(), salt.size());
  if (rc != ARGON2_OK) return {{}, Error(std::string("argon2: ") + argon2_error_message(rc))};
  // The library ends the text with a zero byte that size counts, so the string is built up to that
  // byte, not from the whole buffer.
  return {std::string(encoded.data()), {}};
}

Result<Params> Parse(std::string_view text) {
  Params params;
  if (!TakePrefix(text, "$argon2id$")) return {{}, ParseFailure("it must begin with $argon2id$")};
  uint32_t version = 0;
  if (!TakePrefix(text, "v=") || !TakeNumber(text, &version) || version != ARGON2_VERSION_13) {
    return {{}, ParseFailure("the version must be v=19")};
  }
  if (!TakePrefix(text, "$m=") || !TakeNumber(text, &params.memory_kib) ||
      !TakePrefix(text, ",t=") || !TakeNumber(text, &params.passes) || !TakePrefix(text, ",p=") ||
      !TakeNumber(text, &params.lanes) || !TakePrefix(text, "$")) {
    return {{}, ParseFailure("the parameters must read m=<KiB>,t=<passes>,p=<lanes>")};
  }
  if (params.passes < ARGON2_MIN_TIME) return {{}, ParseFailure("t must be at least 1")};
  if (params.lanes < ARGON2_MIN_LANES || params.lanes > ARGON2_MAX_LANES) {
    return {{}, ParseFailure("p is out of range")};
  }
  // Argon2 needs 8 blocks of 1 KiB for each lane: p=4 asks for m=32 or more.
  if (params.memory_kib < 8ull * params.lanes || params.memory_kib > ARGON2_MAX_MEMORY) {
    return {{}, ParseFailure("m must be at least 8 times p")};
  }
  const size_t dollar = text.find('$');
  if (dollar == std::string_view::npos) return {{}, ParseFailure("the hash part is missing")};
  const long salt = UnpaddedBase64Length(text.substr(0, dollar));
  // A further '$' would fall into this part and fail as a non-Base64 character.
  const long hash = UnpaddedBase64Length(text.substr(dollar + 1));
  if (salt < 0 || hash < 0) {
    return {{}, ParseFailure("salt and hash must be Base64 without padding")};
  }
  if (salt < static_cast<long>(ARGON2_MIN_SALT_LENGTH)) {
    return {{}, ParseFailure("the salt must be at least 8 bytes")};
  }
  if (hash < static_cast<long>(ARGON2_MIN_OUTLEN)) {
    return {{}, ParseFailure("the hash must be at least 4 bytes")};
  }
  return {params, {}};
}

Result<bool> Verify(std::string_view encoded, std::string_view password) {
  if (auto [params, err] = Parse(encoded); err) return {false, err};
  // The library reads a C string, and a view need not end in a zero byte.
  const std::string terminated(encoded);
  const int rc = argon2id_verify(terminated.c_str(), password.data(), password.size());
  if (rc == ARGON2_OK) return {true, {}};
  // A wrong password is an ordinary answer, so it is false without an error.
  if (rc == ARGON2_VERIFY_MISMATCH) return {false, {}};
  return {false, Error(std::string("argon2: ") + argon2_error_message(rc))};
}

}  // namespace corvane::platform::argon2
