// Conditional and range requests on a static file, which has a modification time but no
// entity tag.
#pragma once

#include <ctime>
#include <string_view>

#include "platform/web/web.hpp"

namespace corvane::platform::web {

enum class Precondition { kProceed, kNotModified, kFailed };

// What If-Match, If-Unmodified-Since, If-None-Match and If-Modified-Since decide, in that
// order, for a file last modified at `modified` (0 when unknown): 412, 304 or go on.
Precondition CheckPreconditions(const Request& request, std::time_t modified);

// The Range header that applies: empty unless the method is GET or HEAD and no If-Range
// names another version of the file.
std::string_view ApplicableRange(const Request& request, std::time_t modified);

}  // namespace corvane::platform::web
