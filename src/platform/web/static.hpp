// A static file server over one directory: content types, Last-Modified, conditional and
// range requests, HEAD, index files and the relative redirects; never a listing and never a
// file outside the directory.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/text/mime_types.hpp"
#include "platform/web/web.hpp"

namespace corvane::platform::web {

// True when `relative_path` names, under `root`, something that ServeStatic answers with a
// file: a non-directory, or a directory holding an "index.html" that is not a directory.
// The path is cleaned as a rooted path first, so ".." never leaves the root, and a symbolic
// link counts only when what it leads to lies inside the root too.
bool StaticPresent(std::string_view root, std::string_view relative_path);

// Answers with the file at `relative_path` under `root` and ends the chain. The request's
// decoded path decides the redirects ("/x/index.html" -> "./", a directory without a slash
// -> with one, a file with a slash -> without). A file that cannot be opened is answered
// 404, 403 or 500 with a short plain-text body.
void ServeStatic(Context& c, std::string_view root, std::string_view relative_path);

// The content type for a file name's extension ("" when unknown): a built-in table for web
// types, then the host's table once loaded; text types get "; charset=utf-8".
std::string ContentTypeByExtension(std::string_view name);
// Adds the host's table of media types (mime.types format) to the built-in one. Call it once
// at start-up, before serving: the table is read without a lock.
void LoadHostContentTypes(std::string_view path = text::kSystemMimeTypes);
// A content type guessed from the first bytes of a file.
std::string SniffContentType(std::string_view head);

struct ByteRange {
  uint64_t start = 0;
  uint64_t length = 0;
};
enum class RangeStatus { kOk, kInvalid, kNoOverlap };
// Parses a "bytes=" Range header against a size: an empty header gives no ranges; ranges
// that start past the end are dropped, and if nothing is left the result is kNoOverlap.
RangeStatus ParseRange(std::string_view header, uint64_t size, std::vector<ByteRange>* ranges);

}  // namespace corvane::platform::web
