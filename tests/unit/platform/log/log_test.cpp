/*
 * Pins down the text of log lines and the calls that emit them. The first two tests call
 * QuoteValue and FormatLine directly with fixed input, so whole strings can be compared. The level
 * test instead goes through the process-wide sink and level, and the last one needs a process that
 * really exits.
 */
#include "platform/log/log.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace corvane::platform::log {
namespace {

TEST(QuoteValueTest, BareOnlyWhenSafe) {
  struct Case {
    // A std::string, because the NUL row passes an explicit length of 4 to keep its zero byte.
    std::string value;
    const char* want;
  } cases[] = {
      {"plain", "plain"},
      {"./data/wg0.conf", "./data/wg0.conf"},
      {"back\\slash", "back\\slash"},
      {"é", "é"},
      {"", "\"\""},
      {"two words", "\"two words\""},
      {"a=b", "\"a=b\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"a\\ b", "\"a\\\\ b\""},
      {"line\nbreak", "\"line\\nbreak\""},
      {"cr\rtab\t", "\"cr\\rtab\\t\""},
      {std::string("nul\0", 4), "\"nul\\u0000\""},
      {"bell\x07", "\"bell\\u0007\""},
      {"del\x7f", "\"del\\u007f\""},
  };
  for (const Case& c : cases) EXPECT_EQ(QuoteValue(c.value), c.want) << c.value;
}

TEST(FormatLineTest, TimeLevelMessageThenSortedFields) {
  EXPECT_EQ(FormatLine("2026-12-21T08:00:00Z", Level::kError, "failed to bind",
                       {{"path", "x y"}, {"err", "unexpected end of input"}, {"cidr", "a"}}),
            "time=\"2026-12-21T08:00:00Z\" level=error msg=\"failed to bind\" cidr=a "
            "err=\"unexpected end of input\" path=\"x y\"");
  EXPECT_EQ(FormatLine("t", Level::kInfo, "Starting Corvane version: ", {}),
            "time=\"t\" level=info msg=\"Starting Corvane version: \"");
  EXPECT_EQ(FormatLine("t", Level::kWarning, "serving", {}),
            "time=\"t\" level=warning msg=serving");
  EXPECT_EQ(FormatLine("t", Level::kFatal, "x", {{"dir", ""}}),
            "time=\"t\" level=fatal msg=x dir=\"\"");
  EXPECT_EQ(FormatLine("t", Level::kWarning, "x", {}), "time=\"t\" level=warning msg=x");
}

TEST(LevelTest, LinesBelowTheLevelAreDropped) {
  std::vector<std::string> lines;
  SetSinkForTest([&lines](std::string_view line) { lines.emplace_back(line); });
  SetLevel(Level::kInfo);
  Debug("hidden");
  Info("shown", {{"k", "v"}});
  Error("also shown");
  SetLevel(Level::kDebug);
  Debug("now shown");
  // The sink holds a reference to the local vector, so it is removed before the first ASSERT,
  // which could return early and leave it dangling.
  SetSinkForTest(nullptr);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("level=info msg=shown k=v"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("level=error msg=\"also shown\""), std::string::npos);
  EXPECT_NE(lines[2].find("level=debug msg=\"now shown\""), std::string::npos);
  // The time stamp is RFC 3339 in UTC.
  EXPECT_EQ(lines[0].substr(0, 6), "time=\"");
  // The prefix time=" fills indexes 0 to 5 and the stamp has 20 characters, so its last one is at
  // 6 + 19 = 25.
  EXPECT_EQ(lines[0][25], 'Z');
}

TEST(FatalTest, WritesTheLineAndExitsWithOne) {
  // EXPECT_EXIT runs the call in a child process and matches the pattern against its stderr, so
  // the test runner survives the exit.
  EXPECT_EXIT(Fatal("failed to start server", {{"err", "listen tcp :1: bind: in use"}}),
              ::testing::ExitedWithCode(1),
              "level=fatal msg=\"failed to start server\" err=\"listen tcp :1: bind: in use\"");
}

}  // namespace
}  // namespace corvane::platform::log
