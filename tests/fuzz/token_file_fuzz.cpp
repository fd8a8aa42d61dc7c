// The API token file from untrusted text: nothing may crash; an error never repeats a digest;
// every entry read is well formed (a valid name, used once; 64 lower-case hex digits); and
// what reads writes back to a text that reads to the same entries and writes the same again.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "auth/tokens.hpp"

namespace {

namespace auth = corvane::auth;

[[noreturn]] void Fail(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "token_file: %s ", what);
  std::fwrite(detail.data(), 1, detail.size(), stderr);
  std::fputc('\n', stderr);
  std::abort();
}

bool IsHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

bool Equal(const std::vector<auth::TokenEntry>& a, const std::vector<auth::TokenEntry>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].name != b[i].name || a[i].scope != b[i].scope || a[i].sha256 != b[i].sha256 ||
        a[i].created != b[i].created) {
      return false;
    }
  }
  return true;
}

// Every run of 64 hex digits in the text, which an error must not repeat unless the same run
// is also given as a name (a name may well look like a digest).
void CheckErrorRepeatsNoDigest(std::string_view text, const std::string& message) {
  for (size_t i = 0; i + 64 <= message.size(); ++i) {
    size_t n = 0;
    while (i + n < message.size() && IsHexDigit(message[i + n])) ++n;
    if (n >= 64 && text.find(message.substr(i, 64)) != std::string_view::npos) {
      if (text.find("\"name\"") == std::string_view::npos ||
          message.find("is used twice") == std::string::npos) {
        Fail("an error repeats a digest", message);
      }
    }
    i += n;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto [entries, err] = auth::ParseTokenFile(text);
  if (err) {
    CheckErrorRepeatsNoDigest(text, err.message());
    return 0;
  }
  std::set<std::string> names;
  for (const auth::TokenEntry& entry : entries) {
    if (!auth::IsValidTokenName(entry.name)) Fail("an entry with an invalid name", entry.name);
    if (!names.insert(entry.name).second) Fail("a name used twice", entry.name);
    if (entry.sha256.size() != 64) Fail("a digest that is not 64 digits", entry.sha256);
    for (char c : entry.sha256) {
      if (!IsHexDigit(c)) Fail("a digest that is not lower-case hex", entry.sha256);
    }
  }
  const std::string written = auth::FormatTokenFile(entries);
  auto [again, again_err] = auth::ParseTokenFile(written);
  if (again_err) Fail("a written token file does not read", again_err.message());
  if (!Equal(again, entries)) Fail("entries change when written and read", written);
  if (auth::FormatTokenFile(again) != written)
    Fail("a token file writes otherwise the second time");
  return 0;
}
