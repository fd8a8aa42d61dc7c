#include <string>

#include <gtest/gtest.h>

#include "util/validate.hpp"

namespace corvane::util {
namespace {

TEST(TextRulesTest, Table) {
  struct Case {
    std::string text;
    bool control;        // HasControlCharacter
    bool line_breaking;  // HasLineBreakingCharacter
  } cases[] = {
      {"", false, false},
      {"plain text", false, false},
      {"tab\tinside", false, true},
      {"line\nbreak", true, true},
      {"cr\r", true, true},
      {std::string("nul\0x", 5), true, true},
      {"us\x1fx", true, true},
      {"del\x7f", true, true},
      // The C1 controls, U+0080 to U+009F, NEL (U+0085) among them.
      {"pad\u0080x", true, true},
      {"next\u0085line", true, true},
      {"csi\u009b", true, true},
      {"apc\u009f", true, true},
      // Their neighbours are text.
      {"no-break\u00a0space", false, false},
      {"\u00bfqu\u00e9?", false, false},
      {"Zo\u00eb\u2019s phone", false, false},
      // Bytes of a C1 control's encoding apart from it (C2 before another byte, a lone 85 in
      // invalid UTF-8) are no control character.
      {"\xc2\xa9 \x85", false, false},
      {"\xc2", false, false},
      // Line and paragraph separators break lines in the WireGuard files' other readers.
      {"a\u2028b", false, true},
      {"a\u2029b", false, true},
      {"a\u2027b\u202f", false, false},
      {"\xe2\x80", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HasControlCharacter(c.text), c.control) << c.text;
    EXPECT_EQ(HasLineBreakingCharacter(c.text), c.line_breaking) << c.text;
  }
}

}  // namespace
}  // namespace corvane::util
