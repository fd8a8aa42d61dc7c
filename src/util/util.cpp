/*
 * Forwards file queries to the platform layer and merges several errors into one text.
 */
#include "util/util.hpp"

#include "platform/fs/fs.hpp"

namespace corvane::util {

const std::string Version = CORVANE_VERSION;

Result<bool> DirectoryExists(std::string_view path) {
  return platform::fs::DirectoryExists(path);
}
Result<bool> FileExists(std::string_view path) { return platform::fs::FileExists(path); }
Result<std::string> ReadFile(std::string_view path) { return platform::fs::ReadFile(path); }

std::string JoinMessages(const std::vector<Error>& errors) {
  std::string out;
  for (const Error& error : errors) {
    // Tests the text, not a position, so leading errors with empty messages add no separator.
    if (!out.empty()) out += "; ";
    out += error.message();
  }
  return out;
}

}  // namespace corvane::util
