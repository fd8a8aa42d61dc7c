// Serving files from one directory: the file or index to answer with, the redirects, the
// error pages, and the body (whole, one range or several) read from the open file.
#include "platform/web/static.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <random>

#include "platform/ascii.hpp"
#include "platform/fs/fs.hpp"
#include "platform/text/text.hpp"
#include "platform/time/time.hpp"
#include "platform/web/conditional.hpp"

namespace corvane::platform::web {
namespace {

using platform::fs::Fd;

constexpr std::string_view kIndex = "index.html";

// Maps an errno to the answer: a path that does not resolve gives 404, refused access gives 403,
// and anything else, EIO included, gives 500.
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
  // ServeContent may already have set these for the file, and they must not describe the error
  // text sent in its place.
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
  // Without this the root path would come out empty, since nothing follows its only slash. For the
  // rest, "/a/b/" becomes "/a/b" and then "b".
  if (path == "/") return path;
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// One path element for a relative Location: everything outside the plain characters is
// escaped, ":" included, so that the element can never read as a scheme.
std::string EncodeElement(std::string_view element) { return text::PercentEncode(element); }

// Appends to out rather than replacing it, so the multipart body can grow part by part. Returns
// true only when all length bytes were read. A length of 0 succeeds without touching the file.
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
  // Drops the unfilled tail after a short read, so out holds only bytes that came from the file.
  out->resize(base + done);
  return done == length;
}

// 30 random bytes become 60 hex digits, long enough that the file's content will not contain the
// boundary by chance.
std::string RandomBoundary() {
  std::random_device device;
  std::string bytes(30, '\0');
  for (char& byte : bytes) byte = static_cast<char>(device() & 0xff);
  return text::HexEncode(bytes);
}

// The last position is inclusive: start 0 and length 500 of a 1234-byte file give "bytes
// 0-499/1234". The length must be at least 1, or the subtraction steps before the start.
std::string ContentRange(const ByteRange& r, uint64_t size) {
  return "bytes " + std::to_string(r.start) + "-" + std::to_string(r.start + r.length - 1) + "/" +
         std::to_string(size);
}

// Answers from an open regular file, with st taken from the same descriptor. The caller keeps fd.
// The name only serves to find the content type.
void ServeContent(Context& c, int fd, const struct stat& st, std::string_view name) {
  const Request& request = c.request();
  Response& response = c.response();
  const std::time_t modified = st.st_mtim.tv_sec;
  const uint64_t size = static_cast<uint64_t>(st.st_size);

  // Set before the preconditions are checked, so that a 304 or 412 carries it too. A modification
  // time of 0 counts as unknown and gets no header.
  if (modified != 0) response.SetHeader("Last-Modified", time::FormatHttpDate(modified));

  switch (CheckPreconditions(request, modified)) {
    case Precondition::kFailed:
      c.Status(412);
      return;
    case Precondition::kNotModified:
      response.RemoveHeader("Content-Type");
      c.Status(304);
      return;
    case Precondition::kProceed:
      break;
  }
  const std::string_view range_header = ApplicableRange(request, modified);

  // A Content-Type already on the response wins, then the extension, then a look at no more than
  // the first 512 bytes.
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
  // For a 100-byte file, 0-99 plus 0-0 adds up to 101, so the list is cleared and the whole file
  // goes out with 200.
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
      // From the second part on, the line break before the dashes ends the data of the previous
      // part. The first part has nothing before it to end.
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
    // The file's own type has gone into each part by now, so the variable can take the type of the
    // envelope.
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

}  // namespace

// Tells whether a path names a non-directory, or a directory with an index that is not itself a
// directory. It only looks at metadata, so a file without read permission counts as present.
bool StaticPresent(std::string_view root, std::string_view relative_path) {
  const std::string name = fs::CleanPath("/" + std::string(relative_path));
  // The system call would stop at the NUL and look up a shorter path than the one asked for.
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
  // Keeps one URL per index: "/docs/index.html" goes to "/docs/". This is decided from the URL
  // alone, before the file system is consulted.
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
  // Asking the descriptor, not the path, ties the size and time to the very file that is read,
  // even if the path is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0) {
    ErrorPage(c, errno);
    return;
  }
  if (S_ISDIR(st.st_mode)) {
    // Relative links in the index resolve against the directory only when the URL ends in a slash.
    // "/docs" is sent to "docs/", which resolves to "/docs/".
    if (url.empty() || url.back() != '/') {
      LocalRedirect(c, EncodeElement(BaseName(url)) + "/");
      return;
    }
    full = fs::JoinPath({full, kIndex});
    fd.Reset(::open(full.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    // Without its index a directory is not found: it is never listed.
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || S_ISDIR(st.st_mode)) {
      // An index that cannot be opened is reported by its own errno, so a forbidden one gives 403.
      // A directory by that name gives 404.
      ErrorPage(c, fd.get() < 0 ? errno : ENOENT);
      return;
    }
    // The content type must follow the index's extension, not the directory's name.
    name = fs::JoinPath({name, kIndex});
  } else if (!url.empty() && url.back() == '/') {
    // A file takes no trailing slash: from "/a/b.txt/" the Location "../b.txt" leads to
    // "/a/b.txt".
    LocalRedirect(c, "../" + EncodeElement(BaseName(url)));
    return;
  }
  // Pipes and devices can get through the open above, but only regular files have a size and
  // offsets that ServeContent can work with.
  if (!S_ISREG(st.st_mode)) {
    ErrorPage(c, EACCES);
    return;
  }
  ServeContent(c, fd.get(), st, name);
}

}  // namespace corvane::platform::web
