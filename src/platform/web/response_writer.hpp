// Response writing: the status line and header section of a plain Response, and the answer
// to a request that cannot be served.
#pragma once

#include <string>
#include <string_view>

#include "platform/web/web.hpp"

namespace corvane::platform::web {

// The reason phrase of a status ("Not Found"); empty for a status without one.
std::string_view ReasonPhrase(int status);

// Whether a response with this status carries a body (and a Content-Length).
bool HasBody(int status);

// The head of the response into `out`: the status line, the handler's headers (line breaks
// in values blanked; framing headers are the writer's own), Date unless the handler set one,
// Content-Length, and Connection where the request's version and `keep_alive` need it.
void SerializeHead(std::string& out, const Response& response, bool keep_alive,
                   int request_version);

// The plain-text answer to a request that is refused before any handler runs.
Response RefusalResponse(int status);

}  // namespace corvane::platform::web
