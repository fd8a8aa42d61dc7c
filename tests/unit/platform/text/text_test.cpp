/*
 * Checks the UTF-8, hex, percent-coding and ASCII helpers against tables of inputs and expected
 * results, and the MIME type reader against a file written for the purpose. Each UTF-8 row feeds
 * the length, decoding and validity functions together, so the three have to agree on which bytes
 * are well formed. The tests share no state.
 */
#include "platform/text/text.hpp"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/ascii.hpp"
#include "platform/text/mime_types.hpp"

namespace corvane::platform::text {
namespace {

TEST(Utf8Test, SequenceLengthAndCodePoint) {
  struct Case {
    std::string bytes;
    size_t length;
    char32_t code_point;
  } cases[] = {
      {"A", 1, U'A'},
      {"\x7f", 1, 0x7f},
      {"\xc3\xa9", 2, U'\u00e9'},
      {"\xe2\x80\xa8", 3, 0x2028},
      {"\xef\xbf\xbd", 3, 0xfffd},
      {"\xf0\x9f\x94\x91", 4, 0x1f511},
      {"\xf4\x8f\xbf\xbf", 4, 0x10ffff},
      // Not well formed: a lone continuation byte, overlong forms, surrogates, beyond
      // U+10FFFF, bytes that never start a sequence, and sequences cut off.
      {"\x80", 0, 0},
      {"\xc0\xaf", 0, 0},
      {"\xc1\xbf", 0, 0},
      {"\xe0\x9f\xbf", 0, 0},
      {"\xf0\x8f\xbf\xbf", 0, 0},
      {"\xed\xa0\x80", 0, 0},
      {"\xf4\x90\x80\x80", 0, 0},
      {"\xf5\x80\x80\x80", 0, 0},
      {"\xff", 0, 0},
      {"\xc3", 0, 0},
      {"\xe2\x80", 0, 0},
      {"\xf0\x9f\x94", 0, 0},
      {"\xe2\x28\xa1", 0, 0},
      {"", 0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Utf8SequenceLength(c.bytes), c.length) << testing::PrintToString(c.bytes);
    // The 99 shows that the decoder writes the length on failure too, where both it and the code
    // point must come out as 0.
    size_t length = 99;
    EXPECT_EQ(DecodeUtf8(c.bytes, 0, &length), c.code_point) << testing::PrintToString(c.bytes);
    EXPECT_EQ(length, c.length);
    // Validity compares the sequence length with the whole input: a lone \xc3 gives 0 against 1
    // and must be refused, while the empty string gives 0 against 0 and must be accepted.
    EXPECT_EQ(IsValidUtf8(c.bytes), c.length == c.bytes.size()) << testing::PrintToString(c.bytes);
  }
  // Positions inside a longer text; the end of the text cuts a sequence off.
  const std::string text = "a\xc3\xa9\xe2\x82";
  EXPECT_EQ(Utf8SequenceLength(text, 1), 2u);
  EXPECT_EQ(Utf8SequenceLength(text, 3), 0u);
  EXPECT_FALSE(IsValidUtf8(text));
}

TEST(HexTest, DigitsBothWays) {
  EXPECT_EQ(HexEncode(std::string("\x00\x0f\xa5\xff", 4)), "000fa5ff");
  EXPECT_EQ(HexEncode(std::string("\x00\x0f\xa5\xff", 4), HexCase::kUpper), "000FA5FF");
  EXPECT_EQ(HexEncode(""), "");
  const std::string digits = "0123456789abcdefABCDEF";
  const int values[] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10,
                        11, 12, 13, 14, 15, 10, 11, 12, 13, 14, 15};
  for (size_t i = 0; i < digits.size(); ++i) EXPECT_EQ(HexDigitValue(digits[i]), values[i]);
  // Slash, colon, at sign, backquote, G and g border the ranges 0-9, A-F and a-f, so they catch a
  // bound that is off by one.
  for (char c : std::string("gG/:@`x -\0", 10)) EXPECT_EQ(HexDigitValue(c), -1) << int(c);
}

TEST(PercentTest, DecodeEncode) {
  EXPECT_EQ(PercentDecode("a%20b+c%2B%2f"), "a b+c+/");
  EXPECT_EQ(PercentDecode("a%20b+c", Plus::kSpace), "a b c");
  // In %%41 the first percent sign is followed by %4, which is not two hex digits, so the whole
  // text is refused although %41 alone would decode.
  for (const char* bad : {"%", "%4", "%zz", "a%g0", "%%41"}) {
    EXPECT_EQ(PercentDecode(bad), std::nullopt) << bad;
  }
  EXPECT_EQ(PercentEncode("Az09-._~ /:?"), "Az09-._~%20%2F%3A%3F");
  EXPECT_EQ(PercentEncode("a/b c", "/"), "a/b%20c");
  const std::string every = [] {
    std::string s;
    for (int c = 0; c < 256; ++c) s.push_back(static_cast<char>(c));
    return s;
  }();
  EXPECT_EQ(PercentDecode(PercentEncode(every)), every);
}

TEST(MimeTypesTest, PrecedenceAndFormat) {
  char path[] = "/tmp/corvane-mime-types-XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ::close(fd);
  // The unnamed stream closes at the end of this statement, so the text is written out before the
  // reader opens the file.
  std::ofstream(path) << "# type extensions\n"
                         "text/x-sh\t\tsh bash\n"
                         "\n"
                         "application/x-sh SH # the second line for sh\n"
                         "image/png png\r\n"
                         "application/x-comment  # png\n";
  const auto first = ReadMimeTypes(path, Precedence::kFirstLine);
  const auto last = ReadMimeTypes(path, Precedence::kLastLine);
  EXPECT_EQ(first.at("sh"), "text/x-sh");
  EXPECT_EQ(last.at("sh"), "application/x-sh");
  for (const auto* table : {&first, &last}) {
    EXPECT_EQ(table->at("bash"), "text/x-sh");
    EXPECT_EQ(table->at("png"), "image/png");
    // The three entries are sh, bash and png: SH folds into sh, the carriage return is not part of
    // png, and the type followed only by a comment adds nothing.
    EXPECT_EQ(table->size(), 3u);
  }
  ::unlink(path);
  EXPECT_TRUE(ReadMimeTypes(path, Precedence::kFirstLine).empty());
}

TEST(AsciiTest, LowerInitialLeavesAcronyms) {
  struct Case {
    const char* in;
    size_t start;
    const char* out;
  } cases[] = {
      {"No such file", 0, "no such file"},
      {"EOF", 0, "EOF"},
      {"A", 0, "a"},
      {"open x: Permission denied", 8, "open x: permission denied"},
      {"x", 5, "x"},
      {"", 0, ""},
      {"\xc3\x89t\xc3\xa9", 0, "\xc3\x89t\xc3\xa9"},
  };
  // EOF keeps its capitals while a single A is lowered, and a start past the end, 5 for a
  // one-letter text, changes nothing.
  for (const Case& c : cases) {
    std::string text = c.in;
    LowerInitial(text, c.start);
    EXPECT_EQ(text, c.out) << c.in;
  }
  EXPECT_EQ(UpperAscii("8bitMime-\xc3\xa9"), "8BITMIME-\xc3\xa9");
  EXPECT_TRUE(StartsWithIgnoringAsciiCase("<html lang", "<HTML"));
  EXPECT_FALSE(StartsWithIgnoringAsciiCase("<ht", "<HTML"));
}

}  // namespace
}  // namespace corvane::platform::text
