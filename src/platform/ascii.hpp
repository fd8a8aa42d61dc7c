// ASCII-only text helpers for protocol names and keys (never locale dependent).
#pragma once

#include <string>
#include <string_view>

namespace corvane::platform {

constexpr char ToLowerAscii(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }
constexpr char ToUpperAscii(char c) { return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c; }

// Equal when the texts differ at most in the case of ASCII letters.
constexpr bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (ToLowerAscii(a[i]) != ToLowerAscii(b[i])) return false;
  }
  return true;
}

constexpr bool StartsWithIgnoringAsciiCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         EqualsIgnoringAsciiCase(text.substr(0, prefix.size()), prefix);
}

inline std::string LowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ToLowerAscii(c);
  return out;
}

inline std::string UpperAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ToUpperAscii(c);
  return out;
}

// Lower-cases the letter at text[start] unless the next one is a capital too, so that a
// system message reads as part of a longer error text ("No such file" -> "no such file")
// while an acronym ("EOF") stays as it is.
inline void LowerInitial(std::string& text, size_t start = 0) {
  if (text.size() > start && text[start] >= 'A' && text[start] <= 'Z' &&
      !(text.size() > start + 1 && text[start + 1] >= 'A' && text[start + 1] <= 'Z')) {
    text[start] = ToLowerAscii(text[start]);
  }
}

}  // namespace corvane::platform
