// Small helpers shared by the records, the store and the operations.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"

namespace corvane::util {

// The program's version, fixed by the build; empty when the build supplies none.
extern const std::string Version;

// True when the path names an existing directory (links followed); false when nothing exists
// there; another failure of the status query is returned as the error.
Result<bool> DirectoryExists(std::string_view path);
// True when the path names an existing entry that is not a directory (links followed).
Result<bool> FileExists(std::string_view path);

// The whole content of a file, or the read error.
Result<std::string> ReadFile(std::string_view path);

// The texts of the errors joined by "; ", for a person to read them all at once.
std::string JoinMessages(const std::vector<Error>& errors);

}  // namespace corvane::util
