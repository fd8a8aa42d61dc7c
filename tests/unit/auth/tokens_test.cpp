/*
 * Runs the token functions against a real file in a temporary directory. CreateToken and
 * RevokeToken rewrite that file, ReadTokens parses it, and a TokenFile stands for the running
 * service that answers Check from it. The functions share nothing but the path, so what one test
 * step writes is what the next one reads. Errors come back as values that are true on failure,
 * which is why a successful call sits in an ASSERT_FALSE.
 */
#include "auth/tokens.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/time/time.hpp"
#include "support/temp_dir.hpp"

namespace corvane::auth {
namespace {

namespace stdfs = std::filesystem;

// GoogleTest builds a new fixture for each test, so tests do not see each other's token file. No
// file exists until a test writes one.
class TokensTest : public ::testing::Test {
 protected:
  std::string Content() const { return dir_.Read("tokens.json"); }
  void Put(const std::string& text) const { dir_.Write("tokens.json", text); }

  // Must stay declared before path_, whose initializer reads it; members are initialized in
  // declaration order.
  testing_support::TempDir dir_{"corvane-tokens"};
  const std::string path_ = (dir_ / "tokens.json").string();
  // A fixed clock: 1798185600 seconds is 2026-12-25T08:00:00Z, the text CreateListRevoke expects
  // in `created`.
  const platform::time::Timestamp now_ = platform::time::FromUnix(1798185600, 0);
};

TEST_F(TokensTest, CreateListRevoke) {
  auto [admin, err] = CreateToken(path_, "deploy", Scope::kAdmin, now_);
  ASSERT_FALSE(err) << err.message();
  auto [reader, reader_err] = CreateToken(path_, "grafana", Scope::kRead, now_);
  ASSERT_FALSE(reader_err) << reader_err.message();
  EXPECT_TRUE(admin.starts_with(kTokenPrefix));
  EXPECT_EQ(admin.size(), kTokenPrefix.size() + 43);
  EXPECT_NE(admin, reader);

  // Only digests are stored, in an owner-only file.
  const std::string text = Content();
  // The prefix is cut off before the search, so a secret stored without its prefix would be found
  // too.
  EXPECT_EQ(text.find(admin.substr(kTokenPrefix.size())), std::string::npos);
  EXPECT_EQ(text.find(reader.substr(kTokenPrefix.size())), std::string::npos);
  struct stat st;
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto [entries, read_err] = ReadTokens(path_);
  ASSERT_FALSE(read_err);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].name, "deploy");
  EXPECT_EQ(entries[0].scope, Scope::kAdmin);
  EXPECT_EQ(entries[0].created, "2026-12-25T08:00:00Z");
  EXPECT_EQ(entries[1].name, "grafana");
  EXPECT_EQ(entries[1].scope, Scope::kRead);

  // The name alone decides: asking for a different scope does not make a second "deploy"
  // acceptable.
  EXPECT_TRUE(CreateToken(path_, "deploy", Scope::kRead, now_).err);  // names are unique
  EXPECT_TRUE(RevokeToken(path_, "nobody"));
  ASSERT_FALSE(RevokeToken(path_, "deploy"));
  auto [after, after_err] = ReadTokens(path_);
  ASSERT_FALSE(after_err);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].name, "grafana");
}

// The first create makes the file, chmod widens it to 0644, and the second create must bring back
// 0600. Setting the mode only when the file is first made would fail here.
TEST_F(TokensTest, AFileOpenedToOthersIsNarrowedOnTheNextWrite) {
  ASSERT_FALSE(CreateToken(path_, "a", Scope::kRead, now_).err);
  ASSERT_EQ(::chmod(path_.c_str(), 0644), 0);
  ASSERT_FALSE(CreateToken(path_, "b", Scope::kRead, now_).err);
  struct stat st;
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(TokensTest, NamesAreShort) {
  for (const char* good : {"a", "ci.deploy", "grafana_1", "A-b"}) {
    EXPECT_TRUE(IsValidTokenName(good)) << good;
  }
  for (const char* bad : {"", "-x", "with space", "a/b", "é", "--read-only"}) {
    EXPECT_FALSE(IsValidTokenName(bad)) << bad;
    EXPECT_TRUE(CreateToken(path_, bad, Scope::kRead, now_).err) << bad;
  }
  // The characters are all allowed, so only the length of 65 can refuse this name.
  EXPECT_FALSE(IsValidTokenName(std::string(65, 'a')));
  // Every create above was refused before anything reached the disk, so not even an empty file is
  // left.
  EXPECT_FALSE(stdfs::exists(path_));
}

TEST_F(TokensTest, CorruptFilesAreRefused) {
  // 64 characters is the length of a SHA-256 digest in hex, so the digest is not what is wrong in
  // the cases that use it.
  const std::string digest(64, 'a');
  const std::string texts[] = {
      "",
      "[]",
      "{\"tokens\": {}}",
      "{\"tokens\": [1]}",
      "{\"tokens\": [{\"name\": \"a\", \"scope\": \"root\", \"sha256\": \"" + digest +
          "\", \"created\": \"\"}]}",
      "{\"tokens\": [{\"name\": \"a\", \"scope\": \"read\", \"sha256\": \"ABC\", \"created\": "
      "\"\"}]}",
      "{\"tokens\": [{\"name\": \"a\", \"scope\": \"read\", \"sha256\": \"" + digest +
          "\", \"created\": \"\"}, {\"name\": \"a\", \"scope\": \"admin\", \"sha256\": \"" +
          digest + "\", \"created\": \"\"}]}",
      "{\"tokens\": [{\"name\": \"a\", \"scope\": \"read\", \"sha256\": \"" + digest + "\"}]}",
  };
  for (const std::string& text : texts) {
    Put(text);
    auto [entries, err] = ReadTokens(path_);
    ASSERT_TRUE(err) << text;
    EXPECT_NE(err.message().find(path_), std::string::npos) << err.message();
    // A new object for each text, so nothing loaded from an earlier one can affect the result.
    TokenFile file(path_);
    EXPECT_TRUE(file.Load()) << text;
    // A change command never overwrites what it cannot read.
    EXPECT_TRUE(CreateToken(path_, "b", Scope::kRead, now_).err);
    EXPECT_EQ(Content(), text);
  }
  // A directory at the path is an error, unlike a missing file, which loads as an empty list.
  stdfs::create_directory(path_ + ".d");
  TokenFile directory(path_ + ".d");
  EXPECT_TRUE(directory.Load());
}

// Load is called once, before the file exists. Each later Check has to notice by itself that the
// file was created, changed, broken or removed.
TEST_F(TokensTest, TheServiceSeesChangesWithTheNextCheck) {
  TokenFile file(path_);
  ASSERT_FALSE(file.Load());  // no file yet: no tokens
  EXPECT_FALSE(file.Check("corvane_x").has_value());

  auto [admin, err] = CreateToken(path_, "deploy", Scope::kAdmin, now_);
  ASSERT_FALSE(err);
  auto [reader, reader_err] = CreateToken(path_, "grafana", Scope::kRead, now_);
  ASSERT_FALSE(reader_err);
  EXPECT_EQ(file.Check(admin), Scope::kAdmin);
  EXPECT_EQ(file.Check(reader), Scope::kRead);
  // One character too many and one too few: neither a longer text nor a mere beginning of a token
  // matches.
  EXPECT_FALSE(file.Check(admin + "x").has_value());
  EXPECT_FALSE(file.Check(admin.substr(0, admin.size() - 1)).has_value());
  EXPECT_FALSE(file.Check("").has_value());

  ASSERT_FALSE(RevokeToken(path_, "deploy"));
  EXPECT_FALSE(file.Check(admin).has_value());
  EXPECT_EQ(file.Check(reader), Scope::kRead);

  // A file broken while serving holds no tokens until it is repaired.
  const std::string good = Content();
  // The list read earlier is not kept as a fallback: a token that was valid a moment ago is
  // refused while the file cannot be parsed.
  Put("{");
  EXPECT_FALSE(file.Check(reader).has_value());
  // Trailing white space is still valid JSON, and it makes the file one byte longer than it was
  // before the damage.
  Put(good + " ");
  EXPECT_EQ(file.Check(reader), Scope::kRead);
  stdfs::remove(path_);
  EXPECT_FALSE(file.Check(reader).has_value());
}

}  // namespace
}  // namespace corvane::auth
