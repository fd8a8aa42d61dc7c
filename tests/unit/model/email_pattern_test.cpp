#include <string>

#include <gtest/gtest.h>
#include <boost/regex.hpp>

#include "util/validate.hpp"

namespace corvane::util {
namespace {

// The matcher must accept exactly what the pattern's regular expression accepts. Boost's
// backtracking engine serves as the reference on inputs short enough for it.
class EmailPatternTest : public ::testing::Test {
 protected:
  bool Reference(const std::string& text) const { return boost::regex_match(text, reference_); }
  void ExpectAgreement(const std::string& text) {
    ASSERT_EQ(RegexpEmail.MatchString(text), Reference(text)) << "\"" << text << "\"";
  }

  const boost::regex reference_{std::string(RegexpEmail.String()), boost::regex::perl};
};

TEST_F(EmailPatternTest, PatternTextIsTheDocumentedOne) {
  EXPECT_EQ(RegexpEmail.String(),
            R"(^[a-zA-Z0-9.!#$%&'*+/=?^_`{|}~-]+@[a-zA-Z0-9](?:[a-zA-Z0-9-]{0,61}[a-zA-Z0-9])?)"
            R"((?:\.[a-zA-Z0-9](?:[a-zA-Z0-9-]{0,61}[a-zA-Z0-9])?)*$)");
}

TEST_F(EmailPatternTest, AgreesWithTheRegularExpressionOnEveryShortText) {
  // Every text up to seven characters over an alphabet that reaches each branch.
  const std::string alphabet = "a-.@\n!";
  std::string text;
  const auto walk = [&](auto&& self, size_t depth) -> void {
    ExpectAgreement(text);
    if (depth == 7 || HasFatalFailure()) return;
    for (char c : alphabet) {
      text.push_back(c);
      self(self, depth + 1);
      text.pop_back();
    }
  };
  walk(walk, 0);
}

TEST_F(EmailPatternTest, AgreesOnEveryByteAndAroundLabelLimits) {
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    ExpectAgreement(std::string(1, c) + "@a");
    ExpectAgreement("a@" + std::string(1, c));
    ExpectAgreement("a@b" + std::string(1, c) + "c");
  }
  for (size_t n : {1, 2, 61, 62, 63, 64, 65}) {
    for (const std::string& label :
         {std::string(n, 'a'), "a" + std::string(n > 2 ? n - 2 : 0, '-') + "a", std::string(n, '-'),
          std::string(n - 1, 'a') + "-"}) {
      ExpectAgreement("x@" + label);
      ExpectAgreement("x@" + label + ".b");
      ExpectAgreement("x@b." + label);
    }
  }
}

}  // namespace
}  // namespace corvane::util
