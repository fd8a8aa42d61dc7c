// Argon2id password hashes in the PHC string form
// ($argon2id$v=19$m=<KiB>,t=<passes>,p=<lanes>$<salt>$<hash>), over libargon2.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace corvane::platform::argon2 {

struct Params {
  uint32_t memory_kib = 0;
  uint32_t passes = 0;
  uint32_t lanes = 0;
};

// New hashes: 32 MiB, 3 passes, 1 lane. Above OWASP's baseline for Argon2id (19 MiB, 2 passes,
// 1 lane) in memory and in passes, while two verifications at once stay at 64 MiB.
inline constexpr Params kDefaultParams{.memory_kib = 32768, .passes = 3, .lanes = 1};
inline constexpr size_t kSaltBytes = 16;
inline constexpr size_t kHashBytes = 32;

// A new hash of the password with a random salt.
Result<std::string> Hash(std::string_view password, const Params& params = kDefaultParams);

// The parameters of a hash that libargon2 can verify: the argon2id type, version 19, salt of
// at least 8 bytes, a hash of at least 4, Base64 without padding. The error says what is
// wrong without repeating the text.
Result<Params> Parse(std::string_view encoded);

// Whether the password matches; an error when the hash cannot be used at all. Takes the
// time and memory the hash's parameters ask for, whether or not the password matches.
Result<bool> Verify(std::string_view encoded, std::string_view password);

}  // namespace corvane::platform::argon2
