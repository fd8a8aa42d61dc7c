#include "util/validate.hpp"

#include <cstring>

namespace corvane::util {
namespace {

bool IsAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool IsLocalChar(char c) {
  // NUL is not in the set; strchr would find the terminator for it.
  return IsAlnum(c) || (c != '\0' && std::strchr(".!#$%&'*+/=?^_`{|}~-", c) != nullptr);
}

bool IsLabel(std::string_view label) {
  if (label.empty() || label.size() > 63) return false;
  if (!IsAlnum(label.front()) || !IsAlnum(label.back())) return false;
  for (char c : label) {
    if (!IsAlnum(c) && c != '-') return false;
  }
  return true;
}

enum class Tab { kAllowed, kRefused };

// UTF-8 text is taken as it comes: a byte that starts no valid sequence is no character here.
bool HasControl(std::string_view text, Tab tab, bool separators) {
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if ((c < 0x20 && !(c == '\t' && tab == Tab::kAllowed)) || c == 0x7F) return true;
    const unsigned char next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
    // U+0080 to U+009F: C2 80 to C2 9F.
    if (c == 0xC2 && next >= 0x80 && next <= 0x9F) return true;
    // U+2028 and U+2029: E2 80 A8 and E2 80 A9.
    if (separators && c == 0xE2 && next == 0x80 && i + 2 < text.size() &&
        (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
      return true;
    }
  }
  return false;
}

}  // namespace

bool HasControlCharacter(std::string_view text) {
  return HasControl(text, Tab::kAllowed, /*separators=*/false);
}

bool HasLineBreakingCharacter(std::string_view text) {
  return HasControl(text, Tab::kRefused, /*separators=*/true);
}

const EmailMatcher RegexpEmail;

bool EmailMatcher::MatchString(std::string_view text) const {
  // "@" belongs to neither part, so the first one splits them.
  const size_t at = text.find('@');
  if (at == std::string_view::npos || at == 0) return false;
  for (char c : text.substr(0, at)) {
    if (!IsLocalChar(c)) return false;
  }
  std::string_view domain = text.substr(at + 1);
  while (true) {
    const size_t dot = domain.find('.');
    if (!IsLabel(domain.substr(0, dot))) return false;
    if (dot == std::string_view::npos) return true;
    domain.remove_prefix(dot + 1);
  }
}

}  // namespace corvane::util
