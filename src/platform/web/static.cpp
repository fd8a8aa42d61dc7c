#include "platform/web/static.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <random>
#include <unordered_map>

#include "platform/ascii.hpp"
#include "platform/fs/fs.hpp"
#include "platform/text/mime_types.hpp"
#include "platform/text/text.hpp"
#include "platform/time/time.hpp"

namespace corvane::platform::web {
namespace {

using platform::fs::Fd;

constexpr std::string_view kIndex = "index.html";

std::string_view Extension(std::string_view name) {
  const size_t slash = name.rfind('/');
  if (slash != std::string_view::npos) name = name.substr(slash + 1);
  const size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : name.substr(dot);
}

using TypeTable = std::unordered_map<std::string, std::string>;

const TypeTable& Types() {
  // Web types first, so that an old or odd host table cannot change what browsers get.
  static const TypeTable table = [] {
    TypeTable t = {
        {".html", "text/html; charset=utf-8"},
        {".htm", "text/html; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".json", "application/json"},
        {".map", "application/json"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},
        {".webp", "image/webp"},
        {".ico", "image/x-icon"},
        {".woff", "font/woff"},
        {".woff2", "font/woff2"},
        {".txt", "text/plain; charset=utf-8"},
        {".webmanifest", "application/manifest+json"},
        {".wasm", "application/wasm"},
        {".xml", "text/xml; charset=utf-8"},
        {".pdf", "application/pdf"},
    };
    // The first line that names an extension counts, as the built-in entries do above it.
    for (auto& [ext, type] :
         text::ReadMimeTypes(text::kSystemMimeTypes, text::Precedence::kFirstLine)) {
      t.emplace("." + ext, type.starts_with("text/") ? type + "; charset=utf-8" : type);
    }
    return t;
  }();
  return table;
}

bool IsTagTerminator(char c) { return c == ' ' || c == '>'; }

void ErrorPage(Context& c, int err) {
  int status = 500;
  const char* text = "500 Internal Server Error";
  if (err == ENOENT || err == ENOTDIR || err == ENAMETOOLONG || err == ELOOP) {
    status = 404;
    text = "404 page not found";
  } else if (err == EACCES || err == EPERM) {
    status = 403;
    text = "403 Forbidden";
  }
  Response& r = c.response();
  r.RemoveHeader("Last-Modified");
  r.RemoveHeader("Accept-Ranges");
  r.RemoveHeader("Content-Range");
  r.SetHeader("X-Content-Type-Options", "nosniff");
  c.Data(status, "text/plain; charset=utf-8", std::string(text) + "\n");
}

// A Location relative to the request: the query goes along.
void LocalRedirect(Context& c, std::string location) {
  const std::string& query = c.request().query;
  if (!query.empty()) {
    location.push_back('?');
    location += query;
  }
  c.Redirect(301, location);
}

// The last element of a URL path, as path.Base does it (trailing slashes ignored).
std::string_view BaseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return path;
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// One path element for a relative Location: everything outside the plain characters is
// escaped, ":" included, so that the element can never read as a scheme.
std::string EncodeElement(std::string_view element) { return text::PercentEncode(element); }

bool ReadAt(int fd, uint64_t offset, uint64_t length, std::string* out) {
  const size_t base = out->size();
  out->resize(base + length);
  size_t done = 0;
  while (done < length) {
    const ssize_t n =
        ::pread(fd, out->data() + base + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) break;  // the file shrank meanwhile
    done += static_cast<size_t>(n);
  }
  out->resize(base + done);
  return done == length;
}

enum class Cond { kNone, kTrue, kFalse };

bool IsEtagList(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  return !v.empty() && (v.front() == '"' || v.substr(0, 2) == "W/");
}

// Files carry no entity tag, so only "*" can match one.
Cond CheckIfMatch(std::string_view header) {
  if (header.empty()) return Cond::kNone;
  size_t start = 0;
  while (start <= header.size()) {
    size_t end = header.find(',', start);
    if (end == std::string_view::npos) end = header.size();
    std::string_view token = header.substr(start, end - start);
    while (!token.empty() && (token.front() == ' ' || token.front() == '\t'))
      token.remove_prefix(1);
    while (!token.empty() && (token.back() == ' ' || token.back() == '\t')) token.remove_suffix(1);
    if (token == "*") return Cond::kTrue;
    start = end + 1;
  }
  return Cond::kFalse;
}

Cond CheckDate(std::string_view header, std::time_t modified, bool want_not_after) {
  if (header.empty() || modified == 0) return Cond::kNone;
  const auto when = time::ParseHttpDate(header);
  if (!when) return Cond::kNone;
  const bool not_after = modified <= *when;
  return not_after == want_not_after ? Cond::kTrue : Cond::kFalse;
}

std::string RandomBoundary() {
  std::random_device device;
  std::string bytes(30, '\0');
  for (char& byte : bytes) byte = static_cast<char>(device() & 0xff);
  return text::HexEncode(bytes);
}

std::string ContentRange(const ByteRange& r, uint64_t size) {
  return "bytes " + std::to_string(r.start) + "-" + std::to_string(r.start + r.length - 1) + "/" +
         std::to_string(size);
}

void ServeContent(Context& c, int fd, const struct stat& st, std::string_view name) {
  const Request& request = c.request();
  Response& response = c.response();
  const bool get_or_head = request.method == "GET" || request.method == "HEAD";
  const std::time_t modified = st.st_mtim.tv_sec;
  const uint64_t size = static_cast<uint64_t>(st.st_size);

  if (modified != 0) response.SetHeader("Last-Modified", time::FormatHttpDate(modified));

  Cond cond = CheckIfMatch(request.GetHeader("If-Match"));
  if (cond == Cond::kNone) {
    cond = CheckDate(request.GetHeader("If-Unmodified-Since"), modified, true);
  }
  if (cond == Cond::kFalse) {
    c.Status(412);
    return;
  }
  const std::string_view none_match = request.GetHeader("If-None-Match");
  bool not_modified = false;
  if (!none_match.empty()) {
    if (CheckIfMatch(none_match) == Cond::kTrue) {
      if (!get_or_head) {
        c.Status(412);
        return;
      }
      not_modified = true;
    }
  } else if (get_or_head &&
             CheckDate(request.GetHeader("If-Modified-Since"), modified, true) == Cond::kTrue) {
    not_modified = true;
  }
  if (not_modified) {
    response.RemoveHeader("Content-Type");
    c.Status(304);
    return;
  }

  std::string_view range_header = request.GetHeader("Range");
  if (!range_header.empty() && get_or_head) {
    const std::string_view if_range = request.GetHeader("If-Range");
    if (!if_range.empty()) {
      const auto when = IsEtagList(if_range) ? std::nullopt : time::ParseHttpDate(if_range);
      if (!when || *when != modified) range_header = {};
    }
  } else {
    range_header = {};
  }

  std::string type(response.GetHeader("Content-Type"));
  if (type.empty()) {
    type = ContentTypeByExtension(name);
    if (type.empty()) {
      std::string head;
      if (!ReadAt(fd, 0, std::min<uint64_t>(size, 512), &head)) {
        ErrorPage(c, errno ? errno : EIO);
        return;
      }
      type = SniffContentType(head);
    }
  }

  std::vector<ByteRange> ranges;
  const RangeStatus parsed = ParseRange(range_header, size, &ranges);
  if (parsed != RangeStatus::kOk) {
    if (parsed == RangeStatus::kNoOverlap) {
      response.SetHeader("Content-Range", "bytes */" + std::to_string(size));
    }
    response.SetHeader("X-Content-Type-Options", "nosniff");
    c.Data(416, "text/plain; charset=utf-8",
           parsed == RangeStatus::kNoOverlap ? "invalid range: failed to overlap\n"
                                             : "invalid range\n");
    return;
  }
  uint64_t total = 0;
  for (const ByteRange& r : ranges) total += r.length;
  // Asking for more than the whole file gets the whole file.
  if (total > size) ranges.clear();

  response.SetHeader("Accept-Ranges", "bytes");
  std::string body;
  int status = 200;
  if (ranges.size() == 1) {
    status = 206;
    response.SetHeader("Content-Range", ContentRange(ranges[0], size));
    if (!ReadAt(fd, ranges[0].start, ranges[0].length, &body)) {
      ErrorPage(c, errno ? errno : EIO);
      return;
    }
  } else if (ranges.size() > 1) {
    status = 206;
    const std::string boundary = RandomBoundary();
    for (size_t i = 0; i < ranges.size(); ++i) {
      body += i == 0 ? "--" : "\r\n--";
      body += boundary;
      body += "\r\nContent-Range: " + ContentRange(ranges[i], size) + "\r\n";
      if (!type.empty()) body += "Content-Type: " + type + "\r\n";
      body += "\r\n";
      if (!ReadAt(fd, ranges[i].start, ranges[i].length, &body)) {
        ErrorPage(c, errno ? errno : EIO);
        return;
      }
    }
    body += "\r\n--" + boundary + "--\r\n";
    type = "multipart/byteranges; boundary=" + boundary;
  } else {
    body.reserve(size);
    if (!ReadAt(fd, 0, size, &body)) {
      ErrorPage(c, errno ? errno : EIO);
      return;
    }
  }
  c.Data(status, type, std::move(body));
}

bool ParseNumber(std::string_view s, uint64_t* out) {
  // At most 19 digits, so that every accepted number fits.
  if (s.empty() || s.size() > 19) return false;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && end == s.data() + s.size();
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string ContentTypeByExtension(std::string_view name) {
  const std::string_view ext = Extension(name);
  if (ext.empty()) return "";
  const TypeTable& types = Types();
  auto it = types.find(LowerAscii(ext));
  return it == types.end() ? "" : it->second;
}

std::string SniffContentType(std::string_view data) {
  if (data.size() > 512) data = data.substr(0, 512);
  struct Signature {
    std::string_view magic;
    const char* type;
  };
  static const Signature kExact[] = {
      {"\xEF\xBB\xBF", "text/plain; charset=utf-8"},
      {"\xFE\xFF", "text/plain; charset=utf-16be"},
      {"\xFF\xFE", "text/plain; charset=utf-16le"},
      {"%PDF-", "application/pdf"},
      {"%!PS-Adobe-", "application/postscript"},
      {"GIF87a", "image/gif"},
      {"GIF89a", "image/gif"},
      {"\x89PNG\r\n\x1A\n", "image/png"},
      {"\xFF\xD8\xFF", "image/jpeg"},
      {"BM", "image/bmp"},
      {std::string_view("\x00\x00\x01\x00", 4), "image/x-icon"},
      {"wOFF", "font/woff"},
      {"wOF2", "font/woff2"},
      {"PK\x03\x04", "application/zip"},
      {"\x1F\x8B\x08", "application/x-gzip"},
      {std::string_view("\x00"
                        "asm",
                        4),
       "application/wasm"},
  };
  for (const Signature& s : kExact) {
    if (data.substr(0, s.magic.size()) == s.magic) return s.type;
  }
  if (data.size() >= 14 && data.substr(0, 4) == "RIFF" && data.substr(8, 6) == "WEBPVP") {
    return "image/webp";
  }
  std::string_view text = data;
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\n' ||
                           text.front() == '\r' || text.front() == '\f')) {
    text.remove_prefix(1);
  }
  static const std::string_view kHtmlTags[] = {"<!DOCTYPE HTML",
                                               "<HTML",
                                               "<HEAD",
                                               "<SCRIPT",
                                               "<IFRAME",
                                               "<H1",
                                               "<DIV",
                                               "<FONT",
                                               "<TABLE",
                                               "<A",
                                               "<STYLE",
                                               "<TITLE",
                                               "<B",
                                               "<BODY",
                                               "<BR",
                                               "<P",
                                               "<!--"};
  for (std::string_view tag : kHtmlTags) {
    if (StartsWithIgnoringAsciiCase(text, tag) && text.size() > tag.size() &&
        IsTagTerminator(text[tag.size()])) {
      return "text/html; charset=utf-8";
    }
  }
  if (text.substr(0, 5) == "<?xml") return "text/xml; charset=utf-8";
  for (unsigned char ch : data) {
    if (ch <= 0x08 || ch == 0x0B || (ch >= 0x0E && ch <= 0x1A) || (ch >= 0x1C && ch <= 0x1F)) {
      return "application/octet-stream";
    }
  }
  return "text/plain; charset=utf-8";
}

RangeStatus ParseRange(std::string_view header, uint64_t size, std::vector<ByteRange>* ranges) {
  ranges->clear();
  if (header.empty()) return RangeStatus::kOk;
  constexpr std::string_view kPrefix = "bytes=";
  if (header.substr(0, kPrefix.size()) != kPrefix) return RangeStatus::kInvalid;
  header.remove_prefix(kPrefix.size());
  bool dropped = false;
  while (true) {
    const size_t comma = header.find(',');
    const std::string_view spec = Trim(header.substr(0, comma));
    if (!spec.empty()) {
      const size_t dash = spec.find('-');
      if (dash == std::string_view::npos) return RangeStatus::kInvalid;
      const std::string_view first = Trim(spec.substr(0, dash));
      const std::string_view last = Trim(spec.substr(dash + 1));
      ByteRange r;
      if (first.empty()) {
        // "-N": the last N bytes.
        uint64_t n = 0;
        if (!ParseNumber(last, &n)) return RangeStatus::kInvalid;
        if (n > size) n = size;
        if (n == 0) {
          dropped = true;
        } else {
          r.start = size - n;
          r.length = n;
          ranges->push_back(r);
        }
      } else {
        uint64_t start = 0;
        if (!ParseNumber(first, &start)) return RangeStatus::kInvalid;
        uint64_t end = 0;
        const bool open = last.empty();
        if (!open && (!ParseNumber(last, &end) || end < start)) return RangeStatus::kInvalid;
        if (start >= size) {
          dropped = true;
        } else {
          if (open || end >= size) end = size - 1;
          r.start = start;
          r.length = end - start + 1;
          ranges->push_back(r);
        }
      }
    }
    if (comma == std::string_view::npos) break;
    header.remove_prefix(comma + 1);
  }
  if (dropped && ranges->empty()) return RangeStatus::kNoOverlap;
  return RangeStatus::kOk;
}

bool StaticPresent(std::string_view root, std::string_view relative_path) {
  const std::string name = fs::CleanPath("/" + std::string(relative_path));
  if (name.find('\0') != std::string::npos) return false;
  const std::string full = std::string(root) + name;
  struct stat st;
  if (::stat(full.c_str(), &st) != 0) return false;
  if (!S_ISDIR(st.st_mode)) return true;
  const std::string index = fs::JoinPath({full, kIndex});
  return ::stat(index.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

void ServeStatic(Context& c, std::string_view root, std::string_view relative_path) {
  const std::string url = c.request().path;
  if (url.size() >= kIndex.size() + 1 && url.ends_with("/index.html")) {
    LocalRedirect(c, "./");
    return;
  }
  std::string name = fs::CleanPath("/" + std::string(relative_path));
  if (name.find('\0') != std::string::npos) {
    ErrorPage(c, ENOENT);
    return;
  }
  std::string full = std::string(root) + name;
  // Non-blocking so that a named pipe cannot hold the thread.
  Fd fd(::open(full.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) {
    ErrorPage(c, errno);
    return;
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) {
    ErrorPage(c, errno);
    return;
  }
  if (S_ISDIR(st.st_mode)) {
    if (url.empty() || url.back() != '/') {
      LocalRedirect(c, EncodeElement(BaseName(url)) + "/");
      return;
    }
    full = fs::JoinPath({full, kIndex});
    fd.Reset(::open(full.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    // Without its index a directory is not found: it is never listed.
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || S_ISDIR(st.st_mode)) {
      ErrorPage(c, fd.get() < 0 ? errno : ENOENT);
      return;
    }
    name = fs::JoinPath({name, kIndex});
  } else if (!url.empty() && url.back() == '/') {
    LocalRedirect(c, "../" + EncodeElement(BaseName(url)));
    return;
  }
  if (!S_ISREG(st.st_mode)) {
    ErrorPage(c, EACCES);
    return;
  }
  ServeContent(c, fd.get(), st, name);
}

}  // namespace corvane::platform::web
