#include "util/redact.hpp"

namespace corvane::util {
namespace {

// A WireGuard key is 43 Base64 characters and "="; runs of 40 are hidden too, so that a key
// cut short in a message is no easier to read.
constexpr size_t kKeyRun = 40;

bool IsBase64Char(char ch) {
  return (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') ||
         ch == '+' || ch == '/' || ch == '=';
}

}  // namespace

std::string HideKeys(std::string_view text, std::string_view marker,
                     std::initializer_list<std::string_view> secrets) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    bool secret = false;
    for (std::string_view s : secrets) {
      if (!s.empty() && text.compare(i, s.size(), s) == 0) {
        out += marker;
        i += s.size();
        secret = true;
        break;
      }
    }
    if (secret) continue;
    // wg quotes what it could not read between ` and ': it may be a key.
    if (text[i] == '`') {
      const size_t close = text.find('\'', i + 1);
      if (close != std::string_view::npos) {
        out += '`';
        out += marker;
        out += '\'';
        i = close + 1;
        continue;
      }
    }
    if (IsBase64Char(text[i])) {
      size_t end = i;
      while (end < text.size() && IsBase64Char(text[end])) ++end;
      if (end - i >= kKeyRun) {
        out += marker;
      } else {
        out.append(text.substr(i, end - i));
      }
      i = end;
      continue;
    }
    out.push_back(text[i++]);
  }
  return out;
}

}  // namespace corvane::util
