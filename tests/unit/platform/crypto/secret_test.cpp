/*
 * Checks the helpers for secrets: comparison, hashing, URL-safe encoding and random tokens. Fixed
 * inputs are compared with known outputs; tokens are judged by length, alphabet and the absence of
 * repeats.
 */
#include "platform/crypto/secret.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "platform/crypto/crypto.hpp"

namespace corvane::platform::crypto {
namespace {

// A difference in length, even with a common prefix, means unequal. The last row has a NUL inside:
// a C string comparison would stop after "a" and call the two equal.
TEST(ConstantTimeEqualsTest, ComparesWholeContent) {
  struct Case {
    std::string a, b;
    bool equal;
  } cases[] = {
      {"", "", true},
      {"secret", "secret", true},
      {"secret", "secreT", false},
      {"Secret", "secret", false},
      {"secret", "secret2", false},
      {"", "x", false},
      {std::string("a\0b", 3), std::string("a\0c", 3), false},
  };
  for (const Case& c : cases) EXPECT_EQ(ConstantTimeEquals(c.a, c.b), c.equal) << c.a << "|" << c.b;
}

// The digest comes back as 32 raw bytes, so it is hex-encoded for comparison.
TEST(Sha256Test, KnownDigests) {
  EXPECT_EQ(HexEncode(Sha256("")),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(HexEncode(Sha256("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Base64UrlEncodeTest, Rfc4648VectorsWithoutPaddingAndUrlAlphabet) {
  struct Case {
    std::string in;
    const char* out;
  } cases[] = {
      {"", ""},
      {"f", "Zg"},
      {"fo", "Zm8"},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg"},
      {"fooba", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy"},
      // 0xfb 0xff: "+/" in the standard alphabet.
      {"\xfb\xff", "-_8"},
  };
  for (const Case& c : cases) EXPECT_EQ(Base64UrlEncode(c.in), c.out) << c.in;
}

TEST(RandomTokenTest, UrlSafeAndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    auto [token, err] = RandomToken(32);
    ASSERT_FALSE(err);
    // 32 bytes are 256 bits; at 6 bits a character that takes 43, with no padding.
    EXPECT_EQ(token.size(), 43u);
    EXPECT_EQ(
        token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
        std::string::npos);
    seen.insert(token);
  }
  EXPECT_EQ(seen.size(), 50u);
}

}  // namespace
}  // namespace corvane::platform::crypto
