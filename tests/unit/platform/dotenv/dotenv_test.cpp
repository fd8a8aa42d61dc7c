/*
 * Checks the dotenv parser on text held in memory and the loader on a real file in a fresh
 * directory. The parse tests run tables of input through Parse and compare either the single entry
 * or the error message. The load tests write a .env file, call Load and then look at the process
 * environment. That environment is shared by the whole test program, so the fixture clears its
 * variable names before and after a test.
 */
#include "platform/dotenv/dotenv.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace corvane::platform::dotenv {
namespace {

struct ValueCase {
  const char* line;
  const char* name;
  const char* value;
};

TEST(DotenvParseTest, OneEntryLines) {
  const ValueCase cases[] = {
      {"A=b", "A", "b"},
      {"A=", "A", ""},
      {"A = b ", "A", "b"},
      {"\tA=b\t", "A", "b"},
      {"export A=b", "A", "b"},
      {"export  A=b", "A", "b"},
      {"exported=1", "exported", "1"},
      {"A=b # comment", "A", "b"},
      {"A=b\t# comment", "A", "b"},
      {"A=b#not-a-comment", "A", "b#not-a-comment"},
      {"A= # only a comment", "A", ""},
      {"A=#hash", "A", "#hash"},
      {"A=x=y", "A", "x=y"},
      {"A=Corvane <c@localhost>", "A", "Corvane <c@localhost>"},
      {"A='single # kept'", "A", "single # kept"},
      {"A='no \\n escapes'", "A", "no \\n escapes"},
      {"A='' # c", "A", ""},
      {"A=\"line\\nbreak\"", "A", "line\nbreak"},
      {"A=\"q\\\"uote\"", "A", "q\"uote"},
      {"A=\"back\\\\slash\"", "A", "back\\slash"},
      {"A=\"tab\\tcr\\r\"", "A", "tab\tcr\r"},
      {"A=\"unknown \\x kept\"", "A", "unknown \\x kept"},
      {"A=\"# inside\" # outside", "A", "# inside"},
      {"A=\"\"", "A", ""},
      {"A=it's", "A", "it's"},
      {"A=b\r", "A", "b"},
      {"lower_case.dotted=1", "lower_case.dotted", "1"},
  };
  for (const ValueCase& c : cases) {
    auto [entries, err] = Parse(c.line);
    // The two ASSERT checks stop the test before entries[0] is read from a list that may be empty.
    ASSERT_FALSE(err) << c.line << ": " << err.message();
    ASSERT_EQ(entries.size(), 1u) << c.line;
    EXPECT_EQ(entries[0].name, c.name) << c.line;
    EXPECT_EQ(entries[0].value, c.value) << c.line;
  }
}

TEST(DotenvParseTest, SkipsBlankAndCommentLinesAndCountsLines) {
  // The text opens with a UTF-8 byte order mark, holds an empty line and one of spaces, ends one
  // line with \r\n and has no newline after the last entry. None of these may add an entry or leak
  // into a value.
  auto [entries, err] = Parse("\xEF\xBB\xBF# header\n\n   \nA=1\r\n  # indented comment\nB=2");
  ASSERT_FALSE(err) << err.message();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].name, "A");
  EXPECT_EQ(entries[0].value, "1");
  EXPECT_EQ(entries[1].name, "B");
  EXPECT_EQ(entries[1].value, "2");

  auto [none, empty_err] = Parse("");
  EXPECT_FALSE(empty_err);
  EXPECT_TRUE(none.empty());
}

TEST(DotenvParseTest, MalformedLinesNameTheLineButNotItsText) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"A=1\nSECRET hunter2\n", "line 2: expected NAME=VALUE"},
      {"=hunter2", "line 1: invalid variable name"},
      {"1A=x", "line 1: invalid variable name"},
      {"MY VAR=x", "line 1: invalid variable name"},
      {"export =x", "line 1: invalid variable name"},
      {"export", "line 1: expected NAME=VALUE"},
      {"\n\nA='hunter2", "line 3: unterminated quoted value"},
      {"A=\"hunter2", "line 1: unterminated quoted value"},
      {"A=\"hunter2\\\"", "line 1: unterminated quoted value"},
      {"A=\"x\" hunter2", "line 1: unexpected text after quoted value"},
      {"A='x'y", "line 1: unexpected text after quoted value"},
  };
  for (const Case& c : cases) {
    auto [entries, err] = Parse(c.text);
    EXPECT_EQ(err.message(), c.error) << c.text;
    EXPECT_EQ(err.message().find("hunter2"), std::string::npos);
  }
  // The length 5 is passed because a view made from the literal alone would end at the NUL, after
  // "A=x".
  auto [entries, nul_err] = Parse(std::string_view("A=x\0y", 5));
  EXPECT_EQ(nul_err.message(), "line 1: NUL byte in line");
}

class DotenvLoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/corvane-dotenv-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // A value already set in the shell that runs the tests would win over the file, so the names
    // must start out unset.
    for (const char* name : kNames) ::unsetenv(name);
  }
  void TearDown() override {
    for (const char* name : kNames) ::unsetenv(name);
    // rmdir takes away only an empty directory, so the file has to go first.
    std::remove((dir_ + "/.env").c_str());
    ::rmdir(dir_.c_str());
  }
  std::string Write(std::string_view text) {
    const std::string path = dir_ + "/.env";
    FILE* f = std::fopen(path.c_str(), "w");
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
    return path;
  }
  static const char* Get(const char* name) { return std::getenv(name); }

  // A variable that a test sets or loads must be listed here, or it stays set for the tests that
  // follow.
  static constexpr const char* kNames[] = {"CORVANE_T_A", "CORVANE_T_B", "CORVANE_T_C",
                                           "CORVANE_T_D"};
  std::string dir_;
};

TEST_F(DotenvLoadTest, EnvironmentWinsEvenWhenEmpty) {
  ::setenv("CORVANE_T_A", "from-env", 1);
  ::setenv("CORVANE_T_B", "", 1);
  // CORVANE_T_C appears twice and the later value must win, although the first has the name set by
  // then. Load therefore has to tell names that were in the environment beforehand from names the
  // file brings.
  const std::string path =
      Write("CORVANE_T_A=file\nCORVANE_T_B=file\nCORVANE_T_C=first\nCORVANE_T_C=second\n");
  Error err = Load(path);
  ASSERT_FALSE(err) << err.message();
  EXPECT_STREQ(Get("CORVANE_T_A"), "from-env");
  EXPECT_STREQ(Get("CORVANE_T_B"), "");
  EXPECT_STREQ(Get("CORVANE_T_C"), "second");
}

TEST_F(DotenvLoadTest, MalformedFileSetsNothing) {
  // Two good entries come before the bad line, so the whole file has to be parsed before the first
  // variable is set.
  const std::string path = Write("CORVANE_T_A=1\nCORVANE_T_B=2\nnot an entry\n");
  Error err = Load(path);
  EXPECT_EQ(err.message(), path + ": line 3: expected NAME=VALUE");
  EXPECT_EQ(Get("CORVANE_T_A"), nullptr);
  EXPECT_EQ(Get("CORVANE_T_B"), nullptr);
}

TEST_F(DotenvLoadTest, MissingFileAndEmptyFile) {
  Error missing = Load(dir_ + "/.env");
  EXPECT_EQ(missing.message(), "open " + dir_ + "/.env: no such file or directory");
  EXPECT_FALSE(Load(Write("")));
  // A directory can be opened for reading, and the failure comes at the first read; hence "read"
  // here and "open" for the missing file.
  Error dir = Load(dir_);
  EXPECT_EQ(dir.message(), "read " + dir_ + ": is a directory");
}

}  // namespace
}  // namespace corvane::platform::dotenv
