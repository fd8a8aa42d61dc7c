// Byte-level text helpers that several facilities share: UTF-8 sequences, hexadecimal digits
// and URL percent-encoding. ASCII case folding is in platform/ascii.hpp.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::platform::text {

// Length of the well-formed UTF-8 sequence that starts at text[i], or 0 when the byte there
// starts none. Surrogates, overlong forms, code points above U+10FFFF and sequences cut off by
// the end of the text are not well formed.
constexpr size_t Utf8SequenceLength(std::string_view text, size_t i = 0) {
  const auto byte = [&](size_t k) -> unsigned {
    return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0x100;
  };
  const unsigned b0 = byte(0);
  if (b0 < 0x80) return 1;
  const auto in = [](unsigned b, unsigned lo, unsigned hi) { return b >= lo && b <= hi; };
  if (in(b0, 0xC2, 0xDF)) return in(byte(1), 0x80, 0xBF) ? 2 : 0;
  if (in(b0, 0xE0, 0xEF)) {
    const unsigned lo = b0 == 0xE0 ? 0xA0 : 0x80;  // no overlong forms
    const unsigned hi = b0 == 0xED ? 0x9F : 0xBF;  // no surrogates
    return in(byte(1), lo, hi) && in(byte(2), 0x80, 0xBF) ? 3 : 0;
  }
  if (in(b0, 0xF0, 0xF4)) {
    const unsigned lo = b0 == 0xF0 ? 0x90 : 0x80;
    const unsigned hi = b0 == 0xF4 ? 0x8F : 0xBF;  // nothing above U+10FFFF
    return in(byte(1), lo, hi) && in(byte(2), 0x80, 0xBF) && in(byte(3), 0x80, 0xBF) ? 4 : 0;
  }
  return 0;
}

// The code point of the well-formed sequence at text[i] and its length in `*length`; 0 and a
// length of 0 when there is none.
char32_t DecodeUtf8(std::string_view text, size_t i, size_t* length);

// True when the whole text is well-formed UTF-8.
bool IsValidUtf8(std::string_view text);

enum class HexCase { kLower, kUpper };

// The value of one hexadecimal digit of either case, or -1.
constexpr int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
constexpr bool IsHexDigit(char c) { return HexDigitValue(c) >= 0; }

// The text without any of `blanks` at either end.
constexpr std::string_view TrimAscii(std::string_view text, std::string_view blanks = " \t") {
  const size_t first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// Two hexadecimal digits of the byte.
void AppendHexByte(std::string& out, unsigned char byte, HexCase letters = HexCase::kLower);
// Two hexadecimal digits per byte.
std::string HexEncode(std::string_view bytes, HexCase letters = HexCase::kLower);

// Which short backslash escapes a quoted text uses, and how it writes any other byte.
enum class EscapeStyle {
  kJson,    // \" \\ \b \f \n \r \t; any other byte \u00XX
  kLogfmt,  // \" \\ \n \r \t; any other byte \u00XX
  kHex,     // \" \\ \n \r \t; any other byte \xXX
};
// Appends the backslash escape of one byte that a double-quoted text does not hold as it is.
void AppendEscape(std::string& out, unsigned char byte, EscapeStyle style);
// Appends the text in double quotes, with the quote, the backslash, control characters and
// DEL escaped; every other byte as it is.
void AppendQuoted(std::string& out, std::string_view text, EscapeStyle style);

// How "+" reads in a percent-encoded text: as itself (paths) or as a space (query forms).
enum class Plus { kLiteral, kSpace };

// Decodes %XX escapes; nullopt when an escape is malformed.
std::optional<std::string> PercentDecode(std::string_view raw, Plus plus = Plus::kLiteral);
// Escapes every byte as %XX (upper-case digits) except ASCII letters, digits, "-._~" and the
// characters of `also_kept`.
std::string PercentEncode(std::string_view text, std::string_view also_kept = {});

}  // namespace corvane::platform::text
