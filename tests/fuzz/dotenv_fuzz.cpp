// The dotenv reader over untrusted text: no crash, and every entry it returns can be set as
// an environment variable unchanged (a name setenv accepts, no NUL that would cut a value).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "platform/dotenv/dotenv.hpp"

namespace {

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "dotenv: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto [entries, err] = corvane::platform::dotenv::Parse(text);
  if (err) {
    if (err.message().empty()) Fail("error without a text");
    return 0;
  }
  for (const auto& entry : entries) {
    if (entry.name.empty()) Fail("empty name");
    if (entry.name.find_first_of(std::string_view("=\0 \t\r\n", 6)) != std::string::npos) {
      Fail("name setenv would refuse or misread");
    }
    if (entry.value.find('\0') != std::string::npos) Fail("value holding a NUL");
  }
  return 0;
}
