/*
 * Turns headers and a tree of entities into the text of a MIME message. WriteMessage writes the
 * top headers and passes the body to a recursive writer, which appends to the same string:
 * headers, an empty line, then an encoded leaf or the delimited parts. The writer checks and folds
 * header values but does not encode them, so non-ASCII text has to go through the encoded-word
 * functions first. Errors come back as return values, and the text written up to then is dropped.
 */
#include "platform/mail/mime.hpp"

#include <algorithm>

#include "platform/ascii.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/text/mime_types.hpp"
#include "platform/text/text.hpp"

namespace corvane::platform::mail {
namespace {

constexpr std::string_view kCrLf = "\r\n";
constexpr size_t kMaxLine = 76;
constexpr std::string_view kCharset = "UTF-8";
// An encoded word is at most 75 characters, 12 of them "=?UTF-8?Q?" and "?=".
constexpr size_t kMaxWord = 75;
constexpr size_t kWordOverhead = 12;
// Shared by the Q encoding and quoted-printable. Both want upper-case digits, so the byte 0x3D
// becomes "=3D".
void AppendHexEscape(std::string& out, unsigned char c) {
  out += '=';
  text::AppendHexByte(out, c, text::HexCase::kUpper);
}

// Length of the UTF-8 sequence that starts at text[i]; 1 for a byte that starts none, so
// invalid input still moves forward byte by byte.
size_t Utf8Length(std::string_view text, size_t i) {
  const size_t n = text::Utf8SequenceLength(text, i);
  return n == 0 ? 1 : n;
}

// Q payload of one character. Only the characters that RFC 2047 allows literally inside a
// phrase stay as they are, so a word can stand anywhere a display name can.
std::string QChar(std::string_view chr) {
  // Each escaped byte takes three columns, so U+00E9 with its two bytes becomes the six columns
  // "=C3=A9". EncodeWordsQ measures this expanded length, not the input length.
  std::string out;
  for (unsigned char c : chr) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '!' ||
        c == '*' || c == '+' || c == '-' || c == '/') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '_';
    } else {
      AppendHexEscape(out, c);
    }
  }
  return out;
}

std::string Word(char encoding, std::string_view payload) {
  std::string word = "=?";
  word += kCharset;
  word += '?';
  word += encoding;
  word += '?';
  word += payload;
  word += "?=";
  return word;
}

// The space between two words is also where HeaderLine can fold, and RFC 2047 readers drop it when
// they join adjacent encoded words.
void AppendWord(std::string& out, std::string word) {
  if (!out.empty()) out += ' ';
  out += word;
}

bool IsWsp(char c) { return c == ' ' || c == '\t'; }

// An empty Error means success. Names may hold 0x21 to 0x7E without the colon, because a colon
// would end the name early.
Error CheckHeader(const Header& header) {
  if (header.name.empty()) return Error("mail: empty header name");
  for (unsigned char c : header.name) {
    if (c <= 0x20 || c >= 0x7f || c == ':') {
      return Error("mail: invalid header name \"" + header.name + "\"");
    }
  }
  // The explicit length 3 keeps the NUL in the set; built from the bare literal, the view would
  // stop before it.
  if (header.value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
    return Error("mail: header " + header.name + " holds a line break");
  }
  return {};
}

struct PartHeader {
  Header header;
  bool preformatted = false;  // the two-line multipart Content-Type, written as it is
};

// The value already holds its own fold: CR LF and the leading space of the continuation line.
// HeaderLine would count those characters as ordinary text, hence the preformatted flag.
std::string MultipartContentType(std::string_view subtype, std::string_view boundary) {
  std::string value = "multipart/";
  value += subtype;
  value += ";";
  value += kCrLf;
  value += " boundary=";
  value += boundary;
  return value;
}

// Appends one entity to out and calls itself for nested parts. After an error out holds a partial
// message, which the caller must discard.
Error WriteEntity(const Entity& entity, const BoundarySource& boundary_source, std::string& out) {
  std::string boundary;
  std::vector<PartHeader> headers;
  for (const Header& h : entity.headers) {
    if (Error err = CheckHeader(h)) return err;
    headers.push_back({h});
  }
  if (!entity.multipart.empty()) {
    auto [b, err] = boundary_source();
    if (err) return err;
    boundary = std::move(b);
    // The boundary skips CheckHeader and lands in a header and in delimiter lines, so it is
    // checked here. An empty one would make the delimiter a bare "--".
    if (boundary.empty() || boundary.find_first_of("\r\n") != std::string::npos) {
      return Error("mail: invalid boundary");
    }
    headers.push_back({{"Content-Type", MultipartContentType(entity.multipart, boundary)}, true});
  } else {
    headers.push_back(
        {{"Content-Transfer-Encoding",
          entity.encoding == TransferEncoding::kBase64 ? "base64" : "quoted-printable"}});
  }
  // The comparison is by byte, so upper-case letters sort before lower-case ones. The stable sort
  // keeps headers of the same name in the order given.
  std::stable_sort(headers.begin(), headers.end(), [](const PartHeader& a, const PartHeader& b) {
    return a.header.name < b.header.name;
  });
  for (const PartHeader& h : headers) {
    if (h.preformatted) {
      out += h.header.name + ": " + h.header.value + std::string(kCrLf);
    } else {
      out += HeaderLine(h.header.name, h.header.value);
    }
  }
  out += kCrLf;

  if (entity.multipart.empty()) {
    out += entity.encoding == TransferEncoding::kBase64 ? Base64Lines(entity.content)
                                                        : QuotedPrintable(entity.content);
    return {};
  }
  // The CR LF before a delimiter belongs to the delimiter, not to the part before it, so a leaf's
  // content gains no line break. The first delimiter needs none, as it follows the empty line
  // directly.
  for (size_t i = 0; i < entity.parts.size(); ++i) {
    if (i > 0) out += kCrLf;
    out += "--" + boundary + std::string(kCrLf);
    if (Error err = WriteEntity(entity.parts[i], boundary_source, out)) return err;
  }
  // Ends the last part's content before the closing delimiter. Without parts, the closing
  // delimiter alone follows the empty line.
  if (!entity.parts.empty()) out += kCrLf;
  out += "--" + boundary + "--" + std::string(kCrLf);
  return {};
}

}  // namespace

// Hexadecimal digits need no quotes in the Content-Type parameter, and 60 of them stay below the
// limit of 70 characters in RFC 2046.
Result<std::string> NewBoundary() { return crypto::RandomHex(30); }

// These headers pass the same check as those of the parts but are not sorted. On an error the
// returned text is empty, even if headers were already written.
Result<std::string> WriteMessage(const std::vector<Header>& headers, const Entity& body,
                                 const BoundarySource& boundary) {
  std::string out;
  for (const Header& h : headers) {
    if (Error err = CheckHeader(h)) return {{}, err};
    out += HeaderLine(h.name, h.value);
  }
  if (Error err = WriteEntity(body, boundary, out)) return {{}, err};
  return {std::move(out), {}};
}

// An empty text passes, so EncodeHeaderText returns it unchanged. A tab does not pass, although
// FormatMailbox can carry one in a quoted name.
bool IsPrintableAscii(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](unsigned char c) { return c >= 0x20 && c <= 0x7e; });
}

std::string EncodeWordsQ(std::string_view utf8) {
  std::string out;
  std::string payload;
  for (size_t i = 0; i < utf8.size();) {
    const size_t n = Utf8Length(utf8, i);
    const std::string chr = QChar(utf8.substr(i, n));
    // A word has room for 75 - 12 = 63 payload columns. Seven three-byte characters take 7 * 9 =
    // 63 and fill it; an eighth starts a new word. The test for an empty payload prevents a word
    // without content ahead of the first character.
    if (!payload.empty() && payload.size() + chr.size() > kMaxWord - kWordOverhead) {
      AppendWord(out, Word('Q', payload));
      payload.clear();
    }
    payload += chr;
    i += n;
  }
  // Empty input still yields one word with an empty payload, so the result is never an empty
  // string.
  if (!payload.empty() || out.empty()) AppendWord(out, Word('Q', payload));
  return out;
}

std::string EncodeWordsB(std::string_view utf8) {
  // 60 Base64 characters carry 45 bytes and keep the word within 75 characters.
  constexpr size_t kMaxBytes = (kMaxWord - kWordOverhead) / 4 * 3;
  std::string out;
  size_t start = 0;
  size_t end = 0;
  while (end < utf8.size()) {
    const size_t n = Utf8Length(utf8, end);
    // Only the range from start to end is tracked, and each word is encoded and padded on its own.
    // With two-byte characters a word closes at 44 bytes, since the next one would reach 46.
    if (end > start && end + n - start > kMaxBytes) {
      AppendWord(out, Word('B', crypto::Base64Encode(utf8.substr(start, end - start))));
      start = end;
    }
    end += n;
  }
  if (end > start || out.empty()) {
    AppendWord(out, Word('B', crypto::Base64Encode(utf8.substr(start, end - start))));
  }
  return out;
}

std::string EncodeHeaderText(std::string_view text) {
  if (IsPrintableAscii(text)) return std::string(text);
  return EncodeWordsQ(text);
}

std::string FormatMailbox(std::string_view name, std::string_view address) {
  if (name.empty()) return std::string(address);
  const bool quotable = std::all_of(name.begin(), name.end(), [](unsigned char c) {
    return c == '\t' || (c >= 0x20 && c <= 0x7e);
  });
  std::string out;
  // Inside quotes the specials need no encoding; only the backslash and the double quote would be
  // misread. A name of A "B" therefore becomes "A \"B\"".
  if (quotable) {
    out += '"';
    for (char c : name) {
      if (c == '\\' || c == '"') out += '\\';
      out += c;
    }
    out += '"';
  } else if (name.find_first_of("\"(),.:;<>@[\\]") != std::string_view::npos) {
    out = EncodeWordsB(name);
  } else {
    out = EncodeWordsQ(name);
  }
  out += " <";
  out += address;
  out += '>';
  return out;
}

// The name counts towards the first line's length, the closing CR LF does not. The space after the
// colon is a possible fold as well: "Subject: " before a word of 80 characters puts that word on
// its own line, which stays too long.
std::string HeaderLine(std::string_view name, std::string_view value) {
  std::string line;
  line.reserve(name.size() + 2 + value.size());
  line += name;
  line += ": ";
  line += value;

  std::string out;
  std::string_view rest = line;
  while (rest.size() > kMaxLine) {
    // Fold at the last space that keeps the line within the limit, else at the first space
    // after it; never so that a line holds white space only.
    size_t fold = std::string_view::npos;
    bool seen_text = false;
    size_t first_after = std::string_view::npos;
    for (size_t i = 0; i < rest.size(); ++i) {
      if (rest[i] == ' ' && seen_text) {
        // A fold at index i leaves i characters on the line, so index 76 still fits. With 100
        // characters and spaces at 40, 76 and 90, the fold is at 76 and the remaining 24
        // characters start with that space. That leading space cannot be chosen again before text
        // is seen, so every round shortens the rest.
        if (i <= kMaxLine) {
          fold = i;
        } else {
          first_after = i;
          break;
        }
      }
      if (!IsWsp(rest[i])) seen_text = true;
    }
    if (fold == std::string_view::npos) fold = first_after;
    // A fold with nothing but white space after it would leave an empty continuation line.
    if (fold != std::string_view::npos &&
        rest.find_first_not_of(" \t", fold) == std::string_view::npos) {
      fold = std::string_view::npos;
    }
    if (fold == std::string_view::npos) break;
    out += rest.substr(0, fold);
    out += kCrLf;
    rest.remove_prefix(fold);
  }
  out += rest;
  out += kCrLf;
  return out;
}

std::string QuotedPrintable(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 8);
  size_t line_len = 0;
  // Gives the length of the line break at i, or 0 if there is none. A CR without LF is no break
  // and is escaped as "=0D".
  auto break_at = [&](size_t i) {
    if (i >= bytes.size()) return size_t{0};
    if (bytes[i] == '\n') return size_t{1};
    if (bytes[i] == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') return size_t{2};
    return size_t{0};
  };
  for (size_t i = 0; i < bytes.size();) {
    if (size_t n = break_at(i)) {
      out += kCrLf;
      line_len = 0;
      i += n;
      continue;
    }
    const unsigned char c = bytes[i];
    // A space or tab at the end of a line is escaped, because mail transports may strip trailing
    // white space.
    const bool last_on_line = i + 1 == bytes.size() || break_at(i + 1) != 0;
    std::string token;
    if ((c >= 33 && c <= 126 && c != '=') || (IsWsp(c) && !last_on_line)) {
      token = static_cast<char>(c);
    } else {
      AppendHexEscape(token, c);
    }
    // A soft break costs one column ("="); the last token of a line may use it instead.
    if (line_len + token.size() > (last_on_line ? kMaxLine : kMaxLine - 1)) {
      out += "=";
      out += kCrLf;
      line_len = 0;
    }
    out += token;
    line_len += token.size();
    ++i;
  }
  return out;
}

std::string Base64Lines(std::string_view bytes) {
  const std::string text = crypto::Base64Encode(bytes);
  std::string out;
  out.reserve(text.size() + text.size() / kMaxLine * 2);
  // 76 characters are 19 whole Base64 groups, or 57 input bytes. 100 bytes give 136 characters, in
  // lines of 76 and 60; empty input gives no line.
  for (size_t i = 0; i < text.size(); i += kMaxLine) {
    if (i > 0) out += kCrLf;
    out.append(text, i, kMaxLine);
  }
  return out;
}

std::string MediaTypeByExtension(std::string_view extension, std::string_view table_path) {
  constexpr std::string_view kDefault = "application/octet-stream";
  // Returns before the table is read. Otherwise the extension is lowered for the lookup, which
  // relies on lower-case keys in the table.
  if (extension.empty()) return std::string(kDefault);
  const auto table = text::ReadMimeTypes(table_path, text::Precedence::kLastLine);
  const auto found = table.find(LowerAscii(extension));
  return found == table.end() ? std::string(kDefault) : found->second;
}

}  // namespace corvane::platform::mail
