/*
 * Provides the random values, X25519 keys, Base64 text and HMAC-MD5 digests, over OpenSSL except
 * for the Base64, which is coded here. The random values all come through FillRandom, and its
 * failure travels up as an Error in place of a value. A key is 32 raw bytes in memory and 44
 * characters as text; KeyText and KeyFromText convert between the two, and the reading side is
 * strict so that one key has one text. The functions keep no state between calls.
 */
#include "platform/crypto/crypto.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <climits>
#include <cstring>
#include <memory>

namespace corvane::platform::crypto {
namespace {

constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  // '=' ends here too, so padding anywhere but at the end of the last group makes Base64Decode
  // fail.
  return -1;
}

Error FillRandom(uint8_t* out, size_t n) {
  while (n > 0) {
    // RAND_bytes takes its count as an int, so a larger request is filled in pieces. A count of
    // zero succeeds without touching out.
    const int chunk = n > INT_MAX ? INT_MAX : static_cast<int>(n);
    if (RAND_bytes(out, chunk) != 1) return Error("secure random source failed");
    out += chunk;
    n -= chunk;
  }
  return {};
}

Result<Key> RandomKey() {
  Key key;
  if (Error err = FillRandom(key.data(), key.size())) return {{}, err};
  return {key, {}};
}

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};

}  // namespace

Result<std::string> RandomBytes(size_t n) {
  std::string bytes(n, '\0');
  if (Error err = FillRandom(reinterpret_cast<uint8_t*>(bytes.data()), n)) return {{}, err};
  return {std::move(bytes), {}};
}

Result<std::string> RandomHex(size_t nbytes) {
  auto [bytes, err] = RandomBytes(nbytes);
  if (err) return {{}, err};
  return {HexEncode(bytes), {}};
}

Result<uint32_t> RandomUint32() {
  uint8_t bytes[4];
  if (Error err = FillRandom(bytes, sizeof bytes)) return {0, err};
  // The first byte is the highest: 01 02 03 04 gives 0x01020304. Widening before the shift keeps a
  // first byte of 0x80 or more out of the sign bit of an int.
  return {static_cast<uint32_t>(bytes[0]) << 24 | static_cast<uint32_t>(bytes[1]) << 16 |
              static_cast<uint32_t>(bytes[2]) << 8 | bytes[3],
          {}};
}

Result<Key> GeneratePrivateKey() {
  auto [key, err] = RandomKey();
  if (err) return {{}, err};
  // The X25519 clamping: the low three bits are cleared, which makes the scalar a multiple of 8,
  // then bit 255 is cleared and bit 254 set. A first byte of 0xff becomes 0xf8, and a last byte of
  // 0x00 becomes 0x40.
  key[0] &= 248;
  key[31] &= 127;
  key[31] |= 64;
  return {key, {}};
}

Result<Key> PublicKey(const Key& private_key) {
  std::unique_ptr<EVP_PKEY, PkeyFree> pkey(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(), kKeySize));
  if (!pkey) return {{}, Error("X25519: cannot load the private key")};
  Key public_key;
  // Holds the room in the buffer on the way in and the bytes written on the way out, hence the
  // second check against kKeySize.
  size_t length = public_key.size();
  if (EVP_PKEY_get_raw_public_key(pkey.get(), public_key.data(), &length) != 1 ||
      length != kKeySize) {
    return {{}, Error("X25519: cannot derive the public key")};
  }
  return {public_key, {}};
}

// A preshared key is a symmetric secret, not a curve scalar, so it is not clamped and keeps all
// its random bits.
Result<Key> GeneratePresharedKey() { return RandomKey(); }

std::string Base64Encode(std::string_view bytes) {
  std::string text;
  text.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // The casts stop a byte of 0x80 or more from being sign-extended over the rest of the block.
    const uint32_t block = static_cast<uint8_t>(bytes[i]) << 16 |
                           static_cast<uint8_t>(bytes[i + 1]) << 8 |
                           static_cast<uint8_t>(bytes[i + 2]);
    text += kBase64Alphabet[block >> 18];
    text += kBase64Alphabet[(block >> 12) & 63];
    text += kBase64Alphabet[(block >> 6) & 63];
    text += kBase64Alphabet[block & 63];
  }
  // One or two bytes may remain, and the missing ones count as zero bits: "M" becomes "TQ==" and
  // "Ma" becomes "TWE=".
  const size_t rest = bytes.size() - i;
  if (rest > 0) {
    uint32_t block = static_cast<uint8_t>(bytes[i]) << 16;
    if (rest == 2) block |= static_cast<uint8_t>(bytes[i + 1]) << 8;
    text += kBase64Alphabet[block >> 18];
    text += kBase64Alphabet[(block >> 12) & 63];
    text += rest == 2 ? kBase64Alphabet[(block >> 6) & 63] : '=';
    text += '=';
  }
  return text;
}

Result<std::string> Base64Decode(std::string_view text) {
  const Error invalid("invalid Base64 text");
  if (text.size() % 4 != 0) return {{}, invalid};
  std::string bytes;
  bytes.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int padding = 0;
    // Padding is recognised in the last group alone. Empty text never enters the loop and decodes
    // to no bytes.
    if (last && text[i + 3] == '=') padding = text[i + 2] == '=' ? 2 : 1;
    uint32_t block = 0;
    for (int j = 0; j < 4 - padding; ++j) {
      const int value = Base64Value(text[i + j]);
      if (value < 0) return {{}, invalid};
      block |= static_cast<uint32_t>(value) << (18 - 6 * j);
    }
    // Non-zero bits beyond the last byte would let two texts stand for the same bytes.
    if ((padding == 1 && (block & 0xff) != 0) || (padding == 2 && (block & 0xffff) != 0)) {
      // "TQ==" gives the block 0x4D0000 and passes as "M"; "TR==" gives 0x4D1000, whose stray bit
      // would be lost, and is refused.
      return {{}, invalid};
    }
    bytes += static_cast<char>(block >> 16);
    if (padding < 2) bytes += static_cast<char>((block >> 8) & 0xff);
    if (padding < 1) bytes += static_cast<char>(block & 0xff);
  }
  return {std::move(bytes), {}};
}

std::string KeyText(const Key& key) {
  return Base64Encode(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
}

Result<Key> KeyFromText(std::string_view text) {
  const Error invalid("invalid WireGuard key text");
  if (text.size() != 44 || text.back() != '=') return {{}, invalid};
  auto [bytes, err] = Base64Decode(text);
  // 44 characters ending in one '=' hold 32 bytes, but ending in "==" they hold 31, which the
  // length check before decoding lets through.
  if (err || bytes.size() != kKeySize) return {{}, invalid};
  Key key;
  std::memcpy(key.data(), bytes.data(), kKeySize);
  // The decoded copy is wiped because the string's destructor would leave the key bytes in freed
  // memory.
  OPENSSL_cleanse(bytes.data(), bytes.size());
  return {key, {}};
}

// Judges the form of the text alone; whether the key is a point of small order is for
// IsLowOrderPoint to say.
bool IsWireGuardKey(std::string_view text) { return KeyFromText(text).err.ok(); }

bool IsLowOrderPoint(const Key& u) {
  // The u-coordinates of small order, with bit 255 clear (byte 31 below 0x80).
  static constexpr uint8_t kLowOrder[][kKeySize] = {
      // 0 (order 4) and 1 (order 1)
      {0x00},
      {0x01},
      // the two points of order 8
      {0xe0, 0xeb, 0x7a, 0x7c, 0x3b, 0x41, 0xb8, 0xae, 0x16, 0x56, 0xe3,
       0xfa, 0xf1, 0x9f, 0xc4, 0x6a, 0xda, 0x09, 0x8d, 0xeb, 0x9c, 0x32,
       0xb1, 0xfd, 0x86, 0x62, 0x05, 0x16, 0x5f, 0x49, 0xb8, 0x00},
      {0x5f, 0x9c, 0x95, 0xbc, 0xa3, 0x50, 0x8c, 0x24, 0xb1, 0xd0, 0xb1,
       0x55, 0x9c, 0x83, 0xef, 0x5b, 0x04, 0x44, 0x5c, 0xc4, 0x58, 0x1c,
       0x8e, 0x86, 0xd8, 0x22, 0x4e, 0xdd, 0xd0, 0x9f, 0x11, 0x57},
      // p - 1 (order 2), p (read as 0) and p + 1 (read as 1)
      {0xec, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
       0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
       0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
      {0xed, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
       0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
       0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
      {0xee, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
       0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
       0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
  };
  // SamePoint ignores bit 255, so one entry also catches the same value sent with that bit set.
  for (const auto& point : kLowOrder) {
    Key low;
    std::memcpy(low.data(), point, kKeySize);
    if (SamePoint(u, low)) return true;
  }
  return false;
}

// X25519 ignores the top bit of a u-coordinate, so keys that differ there alone are the same
// point. Nothing is reduced modulo p: 0 and p compare as different, which is why the table above
// lists both.
bool SamePoint(const Key& a, const Key& b) {
  for (size_t i = 0; i + 1 < kKeySize; ++i) {
    if (a[i] != b[i]) return false;
  }
  return (a[kKeySize - 1] & 0x7f) == (b[kKeySize - 1] & 0x7f);
}

Result<std::string> NewUuidV4() {
  uint8_t bytes[16];
  if (Error err = FillRandom(bytes, sizeof bytes)) return {{}, err};
  // The high half of byte 6 becomes the version 4 and the top two bits of byte 8 the variant 10:
  // 0xff turns into 0x4f and 0xbf. The other 122 bits stay random.
  bytes[6] = (bytes[6] & 0x0f) | 0x40;
  bytes[8] = (bytes[8] & 0x3f) | 0x80;
  const std::string hex = HexEncode(std::string_view(reinterpret_cast<char*>(bytes), 16));
  return {hex.substr(0, 8) + '-' + hex.substr(8, 4) + '-' + hex.substr(12, 4) + '-' +
              hex.substr(16, 4) + '-' + hex.substr(20),
          {}};
}

Result<std::string> HmacMd5(std::string_view key, std::string_view data) {
  // HMAC takes the key length as an int, so a longer key would be cut by the cast below; the data
  // length is a size_t and needs no such check.
  if (key.size() > INT_MAX) return {{}, Error("HMAC-MD5: key too long")};
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (HMAC(EVP_md5(), key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest,
           &length) == nullptr) {
    return {{}, Error("HMAC-MD5 failed")};
  }
  // The result is the raw 16-byte digest, not hex text, and may hold zero bytes, so it is built
  // with its length.
  return {std::string(reinterpret_cast<char*>(digest), length), {}};
}

}  // namespace corvane::platform::crypto
