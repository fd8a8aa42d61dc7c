#include "platform/process/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace corvane::platform {
namespace {

using namespace std::chrono_literals;

TEST(RunTest, ExitStatusAndBothStreams) {
  struct Case {
    std::vector<std::string> argv;
    std::string input;
    int exit_code;
    std::string out;
    std::string err;
  } cases[] = {
      {{"cat"}, "line one\nline two", 0, "line one\nline two", ""},
      {{"cat"}, "", 0, "", ""},
      // Arguments reach the program as they are: no shell splits or expands them.
      {{"printf", "%s|", "a b", "$HOME", "*", "'q'"}, "", 0, "a b|$HOME|*|'q'|", ""},
      {{"sh", "-c", "echo out; echo err >&2; exit 3"}, "", 3, "out\n", "err\n"},
      {{"/bin/false"}, "", 1, "", ""},
  };
  for (const Case& c : cases) {
    auto [outcome, err] = process::Run(c.argv, {.input = c.input});
    ASSERT_FALSE(err) << c.argv[0] << ": " << err.message();
    EXPECT_EQ(outcome.exit_code, c.exit_code) << c.argv.back();
    EXPECT_EQ(outcome.Succeeded(), c.exit_code == 0) << c.argv.back();
    EXPECT_EQ(outcome.out, c.out) << c.argv.back();
    EXPECT_EQ(outcome.err, c.err) << c.argv.back();
  }
}

// Input and output far beyond a pipe's buffer both go through without a deadlock.
TEST(RunTest, LargeInputAndOutputAtOnce) {
  std::string input;
  for (int i = 0; input.size() < (4 << 20); ++i) input += std::to_string(i) + "\n";
  auto [outcome, err] = process::Run({"cat"}, {.input = input});
  ASSERT_FALSE(err);
  EXPECT_TRUE(outcome.Succeeded());
  EXPECT_EQ(outcome.out, input);
}

// A program that never reads its input neither blocks the runner nor kills it with SIGPIPE.
TEST(RunTest, ProgramThatIgnoresItsInput) {
  auto [outcome, err] = process::Run({"true"}, {.input = std::string(8 << 20, 'x')});
  ASSERT_FALSE(err);
  EXPECT_TRUE(outcome.Succeeded());
}

TEST(RunTest, MissingProgramIsAnError) {
  auto [outcome, err] = process::Run({"corvane-no-such-program"});
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("corvane-no-such-program"), std::string::npos) << err.message();
  EXPECT_TRUE(process::Run({}).err);
}

TEST(RunTest, KilledAtTheDeadline) {
  auto [outcome, err] = process::Run({"sleep", "60"}, {.input = "", .timeout = 100ms});
  ASSERT_FALSE(err);
  EXPECT_TRUE(outcome.timed_out);
  EXPECT_EQ(outcome.signal, SIGKILL);
  EXPECT_FALSE(outcome.Succeeded());
}

TEST(RunTest, KilledWhenItWritesTooMuch) {
  auto [outcome, err] = process::Run({"yes"}, {.input = "", .timeout = 10s, .max_output_bytes = 1 << 20});
  ASSERT_FALSE(err);
  EXPECT_TRUE(outcome.output_too_large);
  EXPECT_FALSE(outcome.Succeeded());
}

// A descriptor opened without O_CLOEXEC (as a library might) does not reach the program.
TEST(RunTest, OnlyTheStandardDescriptorsAreInherited) {
  const int fd = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(fd, 3);
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  auto [outcome, err] =
      process::Run({"sh", "-c", "test -e " + path + " && echo open || echo closed"});
  ::close(fd);
  ASSERT_FALSE(err);
  EXPECT_EQ(outcome.out, "closed\n");
}

}  // namespace
}  // namespace corvane::platform
