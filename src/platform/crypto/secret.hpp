// Secrets: comparison in constant time, SHA-256 digests and random tokens, on OpenSSL.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace corvane::platform::crypto {

// True when both hold the same bytes. The time taken depends on the lengths only, never on
// where the contents differ.
bool ConstantTimeEquals(std::string_view a, std::string_view b);

// The 32-byte SHA-256 digest of the data.
std::string Sha256(std::string_view data);

// URL-safe Base64 (RFC 4648 section 5) without padding.
std::string Base64UrlEncode(std::string_view bytes);

// n bytes from the secure random source as URL-safe Base64 without padding.
Result<std::string> RandomToken(size_t nbytes);

}  // namespace corvane::platform::crypto
