// The host's table of media types by file extension, in the mime.types format: one
// "type ext ext ..." line per type, "#" starting a comment.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>

namespace corvane::platform::text {

inline constexpr std::string_view kSystemMimeTypes = "/etc/mime.types";

// Which line counts for an extension that the table lists more than once.
enum class Precedence { kFirstLine, kLastLine };

// Extension (lower-cased, without the dot) -> media type as written. Empty when the file
// cannot be read.
std::unordered_map<std::string, std::string> ReadMimeTypes(std::string_view path,
                                                           Precedence precedence);

}  // namespace corvane::platform::text
