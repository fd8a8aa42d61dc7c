/*
 * Checks and decodes UTF-8, and writes bytes as hexadecimal, backslash-escaped or percent-encoded
 * text. The UTF-8 functions rely on Utf8SequenceLength to settle how many bytes may be read, and
 * the encoders write their digits through AppendHexByte. The functions share no mutable state, and
 * the Append ones add to the caller's string without clearing it.
 */
#include "platform/text/text.hpp"

#include <cstdint>
#include <cstring>

namespace corvane::platform::text {
namespace {

constexpr std::string_view kLowerDigits = "0123456789abcdef";
constexpr std::string_view kUpperDigits = "0123456789ABCDEF";

bool IsUnreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

}  // namespace

char32_t DecodeUtf8(std::string_view text, size_t i, size_t* length) {
  *length = Utf8SequenceLength(text, i);
  const auto b = [&](size_t k) {
    return static_cast<char32_t>(static_cast<unsigned char>(text[i + k]));
  };
  // Utf8SequenceLength has already checked that the bytes exist and are in range, so each case
  // only strips the marker bits and joins the rest: C3 A9 gives 0x03 << 6 | 0x29, which is U+00E9.
  switch (*length) {
    case 0:
      return 0;
    case 1:
      return b(0);
    case 2:
      return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3:
      return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default:
      return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

bool IsValidUtf8(std::string_view text) {
  size_t i = 0;
  // ASCII eight bytes at a time: most texts are nothing else.
  for (; i + 8 <= text.size(); i += 8) {
    uint64_t word;
    std::memcpy(&word, text.data() + i, sizeof word);
    // A set top bit in any of the eight bytes means non-ASCII. i stays at the start of this word,
    // so the loop below goes over it again byte by byte and enters no sequence midway.
    if ((word & 0x8080808080808080ULL) != 0) break;
  }
  while (i < text.size()) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const size_t length = Utf8SequenceLength(text, i);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

void AppendHexByte(std::string& out, unsigned char byte, HexCase letters) {
  const std::string_view digits = letters == HexCase::kLower ? kLowerDigits : kUpperDigits;
  out.push_back(digits[byte >> 4]);
  out.push_back(digits[byte & 15]);
}

std::string HexEncode(std::string_view bytes, HexCase letters) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) AppendHexByte(out, static_cast<unsigned char>(c), letters);
  return out;
}

void AppendEscape(std::string& out, unsigned char byte, EscapeStyle style) {
  const char* short_form = nullptr;
  switch (byte) {
    case '"':
      short_form = "\\\"";
      break;
    case '\\':
      short_form = "\\\\";
      break;
    case '\n':
      short_form = "\\n";
      break;
    case '\r':
      short_form = "\\r";
      break;
    case '\t':
      short_form = "\\t";
      break;
    case '\b':
      if (style == EscapeStyle::kJson) short_form = "\\b";
      break;
    case '\f':
      if (style == EscapeStyle::kJson) short_form = "\\f";
      break;
  }
  if (short_form != nullptr) {
    out += short_form;
    return;
  }
  out += style == EscapeStyle::kHex ? "\\x" : "\\u00";
  AppendHexByte(out, byte);
}

void AppendQuoted(std::string& out, std::string_view text, EscapeStyle style) {
  out.push_back('"');
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // Bytes from 0x80 up pass through unchanged, so UTF-8 text stays readable. The comparison
    // needs the unsigned value, because a signed char would put those bytes below 0x20.
    if (byte == '"' || byte == '\\' || byte < 0x20 || byte == 0x7f) {
      AppendEscape(out, byte, style);
    } else {
      out.push_back(c);
    }
  }
  out.push_back('"');
}

std::optional<std::string> PercentDecode(std::string_view raw, Plus plus) {
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (c == '%') {
      // A position past the end counts as a bad digit, so a text ending in "%4" is refused, while
      // "%41" gives 4 * 16 + 1 = 65, an "A".
      const int hi = i + 1 < raw.size() ? HexDigitValue(raw[i + 1]) : -1;
      const int lo = i + 2 < raw.size() ? HexDigitValue(raw[i + 2]) : -1;
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus == Plus::kSpace) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string PercentEncode(std::string_view text, std::string_view also_kept) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (IsUnreserved(byte) || also_kept.find(c) != std::string_view::npos) {
      out.push_back(c);
    } else {
      out.push_back('%');
      AppendHexByte(out, byte, HexCase::kUpper);
    }
  }
  return out;
}

}  // namespace corvane::platform::text
