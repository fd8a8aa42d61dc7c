// Content types of static files: by the name's extension, else by the first bytes.
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/ascii.hpp"
#include "platform/text/mime_types.hpp"
#include "platform/web/static.hpp"

namespace corvane::platform::web {
namespace {

// Cuts at the last slash first, so the dot in "a.d/README" does not count. The dot is kept because
// the table's keys have it: "x.tar.gz" gives ".gz".
std::string_view Extension(std::string_view name) {
  const size_t slash = name.rfind('/');
  if (slash != std::string_view::npos) name = name.substr(slash + 1);
  const size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : name.substr(dot);
}

using TypeTable = std::unordered_map<std::string, std::string>;

// Web types first, so that an old or odd host table cannot change what browsers get; the
// host's table joins them at start-up, before serving, and is never read while serving.
TypeTable& Types() {
  // Keys are in lower case because ContentTypeByExtension lowers the extension before looking it
  // up; an entry with capitals would never be found.
  static TypeTable table = {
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
  return table;
}

bool IsTagTerminator(char c) { return c == ' ' || c == '>'; }

}  // namespace

void LoadHostContentTypes(std::string_view path) {
  TypeTable& types = Types();
  // The first line that names an extension counts, and no host line replaces a web type.
  for (auto& [ext, type] : text::ReadMimeTypes(path, text::Precedence::kFirstLine)) {
    // emplace leaves an existing key alone, which is what keeps the built-in types. A host entry
    // "csv" of type "text/csv" is stored as ".csv" with "text/csv; charset=utf-8".
    types.emplace("." + ext, type.starts_with("text/") ? type + "; charset=utf-8" : type);
  }
}

// An empty result means the extension is missing or unknown, and leaves the choice to the caller;
// "A.PNG" is found as ".png".
std::string ContentTypeByExtension(std::string_view name) {
  const std::string_view ext = Extension(name);
  if (ext.empty()) return "";
  const TypeTable& types = Types();
  auto it = types.find(LowerAscii(ext));
  return it == types.end() ? "" : it->second;
}

// Tries the tests from most to least specific: fixed signatures, WebP, HTML tags, the XML
// declaration, and last a search for control bytes. Only the first 512 bytes count, so a binary
// byte after them goes unnoticed. Empty data ends as plain text.
std::string SniffContentType(std::string_view data) {
  if (data.size() > 512) data = data.substr(0, 512);
  struct Signature {
    std::string_view magic;
    const char* type;
  };
  // Signatures containing a zero byte need an explicit length, since a view made from a plain
  // literal ends at the first zero. The WebAssembly literal is split because "a" is a hex digit
  // and would otherwise be read as part of the escape.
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
  // substr shortens to what is there, so data shorter than a signature just fails to match.
  for (const Signature& s : kExact) {
    if (data.substr(0, s.magic.size()) == s.magic) return s.type;
  }
  // Bytes 4 to 7 hold the RIFF size, which varies and is not compared. The length test also keeps
  // substr(8, 6) from throwing on short data.
  if (data.size() >= 14 && data.substr(0, 4) == "RIFF" && data.substr(8, 6) == "WEBPVP") {
    return "image/webp";
  }
  // A second view, so that leading blanks are skipped for the tag and XML tests while the byte
  // scan below still covers all of `data`.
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
    // The character after the tag must end it, or "<B" would also accept "<base>". The size test
    // comes first so that the index stays in range.
    if (StartsWithIgnoringAsciiCase(text, tag) && text.size() > tag.size() &&
        IsTagTerminator(text[tag.size()])) {
      return "text/html; charset=utf-8";
    }
  }
  // Unlike the HTML tags, this is matched in exact case and needs no terminator.
  if (text.substr(0, 5) == "<?xml") return "text/xml; charset=utf-8";
  // Tab, line feed, form feed, carriage return and escape (0x1B) are allowed in text, as are bytes
  // from 0x80 up, so UTF-8 passes. The unsigned type matters: as negative chars those high bytes
  // would satisfy `<= 0x08`.
  for (unsigned char ch : data) {
    if (ch <= 0x08 || ch == 0x0B || (ch >= 0x0E && ch <= 0x1A) || (ch >= 0x1C && ch <= 0x1F)) {
      return "application/octet-stream";
    }
  }
  return "text/plain; charset=utf-8";
}

}  // namespace corvane::platform::web
