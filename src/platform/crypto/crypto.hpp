// Secure randomness, Curve25519 keys in WireGuard's text form, Base64, UUIDs and HMAC-MD5,
// all on OpenSSL.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/result.hpp"
#include "platform/text/text.hpp"

namespace corvane::platform::crypto {

inline constexpr size_t kKeySize = 32;
using Key = std::array<uint8_t, kKeySize>;

// n bytes from the operating system's secure random source; an error when it fails.
Result<std::string> RandomBytes(size_t n);
// n random bytes as 2n lower-case hexadecimal digits.
Result<std::string> RandomHex(size_t nbytes);
Result<uint32_t> RandomUint32();

// 32 random bytes clamped for X25519: low three bits of byte 0 cleared, bit 7 of byte 31
// cleared and bit 6 set.
Result<Key> GeneratePrivateKey();
// The X25519 product of the private key and the base point u = 9.
Result<Key> PublicKey(const Key& private_key);
// 32 random bytes, not clamped.
Result<Key> GeneratePresharedKey();

// Standard-alphabet Base64 with "=" padding.
std::string Base64Encode(std::string_view bytes);
// The inverse of Base64Encode: padded, no white space, unused trailing bits zero.
Result<std::string> Base64Decode(std::string_view text);

// A key as WireGuard writes it: 44 characters of Base64, the last one "=".
std::string KeyText(const Key& key);
// The key written as KeyText, or an error that does not repeat the text (it may be secret).
Result<Key> KeyFromText(std::string_view text);
// True when the text is KeyText of some key.
bool IsWireGuardKey(std::string_view text);

// True when X25519 with the point as the peer's public key gives the all-zero secret whatever
// the private key: the points of small order on Curve25519 and its twist, in every byte form
// X25519 reads as one of them (bit 255 set; 0 and 1 also written as p and p + 1).
bool IsLowOrderPoint(const Key& u);
// True when X25519 reads both as the same point: bit 255 is ignored.
bool SamePoint(const Key& a, const Key& b);

// A random (version 4, RFC 4122 variant) UUID in its 36-character lower-case form.
Result<std::string> NewUuidV4();

// Lower-case hexadecimal digits of the bytes.
using text::HexEncode;
// The 16-byte HMAC-MD5 digest of the data under the key.
Result<std::string> HmacMd5(std::string_view key, std::string_view data);

}  // namespace corvane::platform::crypto
