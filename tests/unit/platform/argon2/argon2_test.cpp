/*
 * Checks password hashing through the text form that is stored: Hash writes algorithm, version,
 * parameters, salt and hash into one string, Parse reads the parameters back, and Verify
 * recomputes the hash from that string and a password. The tests keep two outcomes apart that
 * callers must not mix up: a wrong password is no match without an error, while unreadable text is
 * an error.
 */
#include "platform/argon2/argon2.hpp"

#include <gtest/gtest.h>

#include <string>

namespace corvane::platform::argon2 {
namespace {

// Cheap parameters keep the tests fast; the defaults are checked separately.
constexpr Params kCheap{.memory_kib = 64, .passes = 1, .lanes = 1};

// Near misses such as a trailing space or a changed capital must fail, so the password is neither
// trimmed nor case-folded. The empty password is an ordinary mismatch, not an error.
TEST(Argon2Test, HashVerifiesItsPasswordOnly) {
  auto [hash, err] = Hash("correct horse", kCheap);
  ASSERT_FALSE(err) << err.message();
  EXPECT_TRUE(hash.starts_with("$argon2id$v=19$m=64,t=1,p=1$")) << hash;
  struct Case {
    std::string password;
    bool match;
  } cases[] = {
      {"correct horse", true},
      {"correct horse ", false},
      {"Correct horse", false},
      {"", false},
  };
  for (const Case& c : cases) {
    auto [match, verify_err] = Verify(hash, c.password);
    EXPECT_FALSE(verify_err) << verify_err.message();
    EXPECT_EQ(match, c.match) << c.password;
  }
  // A fresh salt each time.
  auto [again, again_err] = Hash("correct horse", kCheap);
  ASSERT_FALSE(again_err);
  EXPECT_NE(hash, again);
}

TEST(Argon2Test, DefaultParametersAreInTheHash) {
  auto [hash, err] = Hash("pw");
  ASSERT_FALSE(err);
  // The literal numbers pin the defaults, here 32768 KiB or 32 MiB, while the comparisons below
  // tie Parse to kDefaultParams. Changing a default means changing this line too.
  EXPECT_TRUE(hash.starts_with("$argon2id$v=19$m=32768,t=3,p=1$")) << hash;
  auto [params, parse_err] = Parse(hash);
  ASSERT_FALSE(parse_err);
  EXPECT_EQ(params.memory_kib, kDefaultParams.memory_kib);
  EXPECT_EQ(params.passes, kDefaultParams.passes);
  EXPECT_EQ(params.lanes, kDefaultParams.lanes);
}

// Verification takes the parameters from the text, not from the defaults.
TEST(Argon2Test, VerifiesHashesOfOtherParameters) {
  // Every parameter differs from both kCheap and the defaults, so a Verify that used either set
  // would not match.
  auto [hash, err] = Hash("password", {.memory_kib = 256, .passes = 2, .lanes = 2});
  ASSERT_FALSE(err) << err.message();
  EXPECT_TRUE(hash.starts_with("$argon2id$v=19$m=256,t=2,p=2$")) << hash;
  auto [match, verify_err] = Verify(hash, "password");
  ASSERT_FALSE(verify_err) << verify_err.message();
  EXPECT_TRUE(match);
  // The same salt and hash text under other parameters is another hash.
  std::string altered = hash;
  // The first "t=2" is the parameter, since the parameters precede the salt and the hash. The text
  // stays well formed, hence a mismatch and no error.
  altered.replace(altered.find("t=2"), 3, "t=3");
  auto [altered_match, altered_err] = Verify(altered, "password");
  EXPECT_FALSE(altered_err);
  EXPECT_FALSE(altered_match);
}

// Each text breaks one rule, and the reason is the part of the message that names it. Argon2 needs
// at least 8 KiB per lane, so m=7 fails with one lane and m=64 fails with nine, which need 72.
// 99999999999 does not fit in 32 bits. Base64 is taken without padding, and "AAA" is well formed
// but holds just 2 bytes, too few for a hash.
TEST(Argon2Test, ParseRefusesAnythingButArgon2idPhc) {
  const std::string salt = "c29tZXNhbHQ";
  const std::string hash = "CTFhFdXPJO1aFaMaO6Mm5c8y7cJHAph8ArZWb2GRPPc";
  const std::string good_params = "m=64,t=1,p=1";
  struct Case {
    std::string text;
    const char* reason;
  } cases[] = {
      {"", "begin with"},
      {"hunter2", "begin with"},
      {"$argon2i$v=19$" + good_params + "$" + salt + "$" + hash, "begin with"},
      {"$argon2d$v=19$" + good_params + "$" + salt + "$" + hash, "begin with"},
      {"$2b$12$abcdefghijklmnopqrstuv", "begin with"},
      {"$argon2id$v=16$" + good_params + "$" + salt + "$" + hash, "v=19"},
      {"$argon2id$" + good_params + "$" + salt + "$" + hash, "v=19"},
      {"$argon2id$v=19$t=1,m=64,p=1$" + salt + "$" + hash, "m=<KiB>"},
      {"$argon2id$v=19$m=64,t=1$" + salt + "$" + hash, "m=<KiB>"},
      {"$argon2id$v=19$m=99999999999,t=1,p=1$" + salt + "$" + hash, "m=<KiB>"},
      {"$argon2id$v=19$m=64,t=0,p=1$" + salt + "$" + hash, "t must"},
      {"$argon2id$v=19$m=64,t=1,p=0$" + salt + "$" + hash, "p is"},
      {"$argon2id$v=19$m=7,t=1,p=1$" + salt + "$" + hash, "m must"},
      {"$argon2id$v=19$m=64,t=1,p=9$" + salt + "$" + hash, "m must"},
      {"$argon2id$v=19$" + good_params + "$" + salt, "hash part"},
      {"$argon2id$v=19$" + good_params + "$" + salt + "==$" + hash, "Base64"},
      {"$argon2id$v=19$" + good_params + "$" + salt + "$" + hash + "=", "Base64"},
      {"$argon2id$v=19$" + good_params + "$" + salt + "$" + hash + "$x", "Base64"},
      {"$argon2id$v=19$" + good_params + "$c2FsdA$" + hash, "salt must"},
      {"$argon2id$v=19$" + good_params + "$" + salt + "$AAA", "hash must"},
  };
  for (const Case& c : cases) {
    auto [params, err] = Parse(c.text);
    ASSERT_TRUE(err) << c.text;
    EXPECT_NE(err.message().find(c.reason), std::string::npos) << c.text << ": " << err.message();
    // The error never repeats the text: it may be pasted from a secret store.
    if (c.text.size() > 8) {
      // Very short texts are left out, as they could occur in a message by chance.
      EXPECT_EQ(err.message().find(c.text), std::string::npos);
    }
    // Verify has to pass the refusal on as an error, so that a damaged stored hash is not taken
    // for a wrong password.
    auto [match, verify_err] = Verify(c.text, "password");
    EXPECT_TRUE(verify_err) << c.text;
    EXPECT_FALSE(match);
  }
}

}  // namespace
}  // namespace corvane::platform::argon2
