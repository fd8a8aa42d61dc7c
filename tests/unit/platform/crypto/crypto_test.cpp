/*
 * Checks the key and encoding functions against published test vectors, against OpenSSL and, where
 * it is installed, against the wg tool. KeyFromHex and KeyHex translate between the readable hex
 * of the vectors and the raw Key. Functions with a fixed answer are compared with known values,
 * while the random generators are judged by form and by the absence of repeats. The text decoders
 * are also given near-valid input, because only one spelling of each value may be accepted.
 */
#include "platform/crypto/crypto.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

namespace corvane::platform::crypto {
namespace {

// Expects 64 hex digits, two for each byte with the first pair going to byte 0: "7707..." gives
// key[0] = 0x77 and key[1] = 0x07.
Key KeyFromHex(std::string_view hex) {
  Key key{};
  for (size_t i = 0; i < key.size(); ++i) {
    key[i] = static_cast<uint8_t>(std::stoi(std::string(hex.substr(2 * i, 2)), nullptr, 16));
  }
  return key;
}

std::string KeyHex(const Key& key) {
  return HexEncode(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
}

// The private keys are not clamped: Alice's begins with 0x77, whose low three bits are set. The
// expected public keys come out only if the derivation clamps the scalar itself.
TEST(PublicKeyTest, Rfc7748Vectors) {
  struct Case {
    const char* name;
    const char* private_key;
    const char* public_key;
  };
  const std::vector<Case> cases = {
      {"Alice", "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a",
       "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"},
      {"Bob", "5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb",
       "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f"},
      // The first step of the iterated test: scalar 9 times the base point 9.
      {"one iteration", "0900000000000000000000000000000000000000000000000000000000000000",
       "422c8e7a6227d7bca1350b3e2bb7279f7897b87bb6854b783c60e80311ae3079"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [public_key, err] = PublicKey(KeyFromHex(c.private_key));
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(KeyHex(public_key), c.public_key);
  }
}

// Whether X25519 of a fresh private key and the point gives a secret at all: OpenSSL refuses
// the all-zero one, which is what every point of small order gives.
bool AgreesOnASecret(const Key& point) {
  // Any private key will do. A clamped scalar is a multiple of 8 and the order of a small-order
  // point divides 8, so the result is zero whatever the key.
  auto [private_key, err] = GeneratePrivateKey();
  if (err) return false;
  EVP_PKEY* own = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(),
                                               private_key.size());
  EVP_PKEY* peer =
      EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, point.data(), point.size());
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(own, nullptr);
  uint8_t secret[32];
  size_t length = sizeof secret;
  // The order is the one OpenSSL requires: init, set the peer, derive. The null checks come first
  // and && stops at the first failure, so no later call runs on a missing object.
  const bool agreed = ctx != nullptr && peer != nullptr && EVP_PKEY_derive_init(ctx) == 1 &&
                      EVP_PKEY_derive_set_peer(ctx, peer) == 1 &&
                      EVP_PKEY_derive(ctx, secret, &length) == 1;
  // OpenSSL's free functions accept null, so this clean-up also serves the case where a point was
  // refused at construction.
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(peer);
  EVP_PKEY_free(own);
  return agreed;
}

// The hex is little endian, so "edff...7f" is the field prime p = 2^255 - 19, and its neighbours
// are p - 1 and p + 1. X25519 reduces coordinates modulo p, which makes p and p + 1 second
// spellings of 0 and 1; a check that compared only the reduced forms would miss them.
TEST(IsLowOrderPointTest, EveryFormOfThePointsOfSmallOrder) {
  const char* low_order[] = {
      "0000000000000000000000000000000000000000000000000000000000000000",
      "0100000000000000000000000000000000000000000000000000000000000000",
      "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",
      "5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157",
      "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
  };
  for (const char* hex : low_order) {
    Key point = KeyFromHex(hex);
    EXPECT_TRUE(IsLowOrderPoint(point)) << hex;
    EXPECT_FALSE(AgreesOnASecret(point)) << hex;
    // X25519 ignores bit 255, the top bit of the last byte. Setting it gives other bytes but the
    // same point, which must be recognised as well.
    point[31] |= 0x80;
    EXPECT_TRUE(IsLowOrderPoint(point)) << hex << " with bit 255";
    EXPECT_FALSE(AgreesOnASecret(point)) << hex << " with bit 255";
  }
  // Points that do give a secret, among them neighbours of the low-order ones.
  const char* usable[] = {
      "0900000000000000000000000000000000000000000000000000000000000000",
      "0200000000000000000000000000000000000000000000000000000000000000",
      "e1eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",
      "efffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a",
  };
  // "efff...7f" is p + 2, another spelling of 2, and shows that a large unreduced value alone is
  // no ground for refusal. Checking against OpenSSL as well keeps the list itself honest.
  for (const char* hex : usable) {
    EXPECT_FALSE(IsLowOrderPoint(KeyFromHex(hex))) << hex;
    EXPECT_TRUE(AgreesOnASecret(KeyFromHex(hex))) << hex;
  }
  for (int i = 0; i < 8; ++i) {
    auto [private_key, err] = GeneratePrivateKey();
    ASSERT_FALSE(err);
    auto [public_key, pub_err] = PublicKey(private_key);
    ASSERT_FALSE(pub_err);
    EXPECT_FALSE(IsLowOrderPoint(public_key));
  }
}

// Only bit 255 may be ignored, and in either argument. Byte 31 is 0x6a: setting bit 255 makes it
// 0xea, still the same point, while flipping bit 254 makes it 0x2a, a different one.
TEST(SamePointTest, BitTwoHundredFiftyFiveIsIgnored) {
  const Key a = KeyFromHex("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  Key high = a;
  high[31] |= 0x80;
  Key other = a;
  other[0] ^= 1;
  EXPECT_TRUE(SamePoint(a, a));
  EXPECT_TRUE(SamePoint(a, high));
  EXPECT_TRUE(SamePoint(high, a));
  EXPECT_FALSE(SamePoint(a, other));
  Key top = a;
  top[31] ^= 0x40;
  EXPECT_FALSE(SamePoint(a, top));
}

// Clamping clears the low three bits of the first byte and the top bit of the last, and sets bit 6
// of the last. Keys that came out already clamped have the same text wherever they are shown or
// compared.
TEST(GeneratePrivateKeyTest, ClampedAndFresh) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    auto [key, err] = GeneratePrivateKey();
    ASSERT_FALSE(err);
    EXPECT_EQ(key[0] & 0x07, 0) << KeyHex(key);
    EXPECT_EQ(key[31] & 0x80, 0) << KeyHex(key);
    EXPECT_EQ(key[31] & 0x40, 0x40) << KeyHex(key);
    seen.insert(KeyHex(key));
  }
  EXPECT_EQ(seen.size(), 64u);
}

TEST(GeneratePresharedKeyTest, NotClamped) {
  // Clamping fixes five bits; over 64 keys some of them must differ from the clamped values.
  bool low_bits_set = false;
  // A random bit keeps one value over 64 keys with a chance of 2^-64, so a flag that stays false
  // points to clamping and not to bad luck.
  bool top_bit_set = false;
  bool bit6_clear = false;
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    auto [key, err] = GeneratePresharedKey();
    ASSERT_FALSE(err);
    low_bits_set |= (key[0] & 0x07) != 0;
    top_bit_set |= (key[31] & 0x80) != 0;
    bit6_clear |= (key[31] & 0x40) == 0;
    seen.insert(KeyHex(key));
  }
  EXPECT_TRUE(low_bits_set && top_bit_set && bit6_clear);
  EXPECT_EQ(seen.size(), 64u);
}

// The host's WireGuard tool must derive the same public key from our key text.
TEST(PublicKeyTest, AgreesWithWgPubkey) {
  // The shell's "command -v" exits with 0 only if it finds the tool; without it the test is
  // skipped, not failed.
  if (std::system("command -v wg >/dev/null 2>&1") != 0) GTEST_SKIP() << "wg not installed";
  for (int i = 0; i < 3; ++i) {
    auto [private_key, err] = GeneratePrivateKey();
    ASSERT_FALSE(err);
    auto [public_key, pub_err] = PublicKey(private_key);
    ASSERT_FALSE(pub_err);
    // Base64 text has no characters that are special to the shell here, so the key needs no
    // quoting.
    const std::string command = "echo " + KeyText(private_key) + " | wg pubkey";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char line[128] = {};
    // The result is kept and asserted only after pclose, so that the pipe is closed and the exit
    // status collected even when nothing was read.
    const bool read = std::fgets(line, sizeof line, pipe) != nullptr;
    ASSERT_EQ(pclose(pipe), 0);
    ASSERT_TRUE(read);
    // fgets keeps the line end that wg prints.
    EXPECT_EQ(std::string(line), KeyText(public_key) + "\n");
  }
}

// Each vector is checked in both directions. Beyond the RFC's words there are bytes that need "+"
// and "/", and a string with NUL bytes, which needs its explicit length of 3 because a literal
// would otherwise end at the first one.
TEST(Base64Test, Rfc4648Vectors) {
  struct Case {
    std::string bytes;
    const char* text;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\xff\xfe\xfd", "//79"},
      {std::string("\0\0\x01", 3), "AAAB"},
      {"\xfb\xff", "+/8="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Base64Encode(c.bytes), c.text);
    auto [bytes, err] = Base64Decode(c.text);
    ASSERT_FALSE(err);
    EXPECT_EQ(bytes, c.bytes);
  }
}

// Leftover bits must be zero. "Zg==" is the one spelling of "f"; "Zh==" carries the same byte with
// a leftover bit set, as "Zm9=" does for "fo". Missing, misplaced or extra padding, white space
// and the URL alphabet are refused too.
TEST(Base64Test, DecodeRefusesNonCanonicalText) {
  for (const char* text : {"Zg=", "Zg", "Z", "Zh==", "Zm9=", "Z===", "====", "=Zg=", "Zg==Zg==",
                           "Zm 9v", "Zm9v\n", "Zm9v====", "-_8=", "Zm9v*A=="}) {
    SCOPED_TRACE(text);
    EXPECT_TRUE(Base64Decode(text).err);
  }
}

// 32 bytes make 44 characters: ten full groups of three bytes, then two bytes that need a single
// "=".
TEST(KeyTextTest, FormAndRoundTrip) {
  const Key key = KeyFromHex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  const std::string text = KeyText(key);
  EXPECT_EQ(text, "dwdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25LCo=");
  EXPECT_TRUE(IsWireGuardKey(text));
  auto [back, err] = KeyFromText(text);
  ASSERT_FALSE(err);
  EXPECT_EQ(back, key);
}

// Length alone does not decide, since 31 and 33 bytes also encode to 44 characters. In the last
// group "o" is 40 and ends in two zero bits, while "p" is 41 and sets an unused one.
// IsWireGuardKey and KeyFromText must agree on every text.
TEST(KeyTextTest, RefusesWhatWireGuardRefuses) {
  const std::string good = "dwdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25LCo=";
  const std::vector<std::string> cases = {
      "",
      good.substr(0, 43),
      good + "=",
      " " + good.substr(1),
      good.substr(0, 43) + "A",                    // 44 characters without "="
      Base64Encode(std::string(31, 'x')),          // 44 characters, 31 bytes
      Base64Encode(std::string(33, 'x')),          // 44 characters, 33 bytes
      good.substr(0, 42) + "p=",                   // unused bits set
      good.substr(0, 10) + "*" + good.substr(11),  // not in the alphabet
      good.substr(0, 10) + "-" + good.substr(11),  // URL-safe alphabet
      good.substr(0, 43) + "\n",
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE("\"" + text + "\"");
    EXPECT_FALSE(IsWireGuardKey(text));
    auto [key, err] = KeyFromText(text);
    ASSERT_TRUE(err);
    // The refusal never repeats the text, which may be a secret.
    if (text.size() > 4) {
      // The empty text is left out, because find reports it at position 0 of any message.
      EXPECT_EQ(err.message().find(text), std::string::npos);
    }
  }
}

TEST(NewUuidV4Test, CanonicalLowerCaseVersion4) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    auto [id, err] = NewUuidV4();
    ASSERT_FALSE(err);
    SCOPED_TRACE(id);
    // Fatal, so that the fixed positions read below are known to exist.
    ASSERT_EQ(id.size(), 36u);
    for (size_t j = 0; j < id.size(); ++j) {
      if (j == 8 || j == 13 || j == 18 || j == 23) {
        EXPECT_EQ(id[j], '-');
      } else {
        EXPECT_TRUE((id[j] >= '0' && id[j] <= '9') || (id[j] >= 'a' && id[j] <= 'f'));
      }
    }
    // Character 14 is the version digit. Character 19 holds the variant, whose top two bits are 1
    // and 0, which leaves 8, 9, a and b.
    EXPECT_EQ(id[14], '4');
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 100u);
}

TEST(RandomTest, SizesAndForms) {
  // Zero is a valid size and gives an empty result without an error. RandomHex counts bytes, not
  // characters, hence twice the length.
  for (size_t n : {0, 1, 16, 1000}) {
    auto [bytes, err] = RandomBytes(n);
    ASSERT_FALSE(err);
    EXPECT_EQ(bytes.size(), n);
    auto [hex, hex_err] = RandomHex(n);
    ASSERT_FALSE(hex_err);
    EXPECT_EQ(hex.size(), 2 * n);
    EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos);
  }
  std::set<uint32_t> values;
  // Only a generator stuck on one value fails here; 16 equal draws are otherwise practically
  // impossible.
  for (int i = 0; i < 16; ++i) values.insert(RandomUint32().value);
  EXPECT_GT(values.size(), 1u);
}

TEST(HmacMd5Test, KnownDigests) {
  struct Case {
    const char* name;
    std::string key;
    std::string data;
    const char* digest;
  };
  // The 80-byte key is longer than MD5's 64-byte block, so HMAC hashes it first, a path the short
  // keys do not take. HmacMd5 returns raw bytes, which is why the digest goes through HexEncode.
  const std::vector<Case> cases = {
      {"RFC 2202 case 1", std::string(16, '\x0b'), "Hi There", "9294727a3638bb1c13f48ef8158bfc9d"},
      {"RFC 2202 case 2", "Jefe", "what do ya want for nothing?",
       "750c783e6ab0b503eaa86e310a5db738"},
      {"RFC 2202 key longer than a block", std::string(80, '\xaa'),
       "Test Using Larger Than Block-Size Key - Hash Key First",
       "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd"},
      {"RFC 2195 CRAM-MD5", "tanstaaftanstaaf", "<1896.697170952@postoffice.reston.mci.net>",
       "b913a602c7eda7a495b4e6e7334d3890"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [digest, err] = HmacMd5(c.key, c.data);
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(HexEncode(digest), c.digest);
  }
}

}  // namespace
}  // namespace corvane::platform::crypto
