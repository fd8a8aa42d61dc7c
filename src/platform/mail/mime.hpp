// Writes MIME messages (RFC 2045, 2046, 2047, 5322) with CR LF line ends: header values with
// encoded words and folding, quoted-printable and Base64 bodies, nested multiparts.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"
#include "platform/text/mime_types.hpp"

namespace corvane::platform::mail {

struct Header {
  std::string name;
  std::string value;
};

enum class TransferEncoding { kQuotedPrintable, kBase64 };

// One entity of a message body: a leaf holding raw content, or, when `multipart` names a
// subtype ("mixed", "related"), a multipart holding `parts`.
struct Entity {
  // Headers of the part other than Content-Transfer-Encoding (added for a leaf) and a
  // multipart's Content-Type (added for a multipart). They are written in ascending byte order
  // of their names.
  std::vector<Header> headers = {};
  std::string multipart = {};
  std::vector<Entity> parts = {};
  TransferEncoding encoding = TransferEncoding::kBase64;
  std::string content = {};
};

// A fresh boundary: 60 lower-case hexadecimal digits from 30 secure random bytes.
Result<std::string> NewBoundary();
using BoundarySource = std::function<Result<std::string>()>;

// The whole message: `headers` in the order given, then the body's own headers, an empty
// line and the body. Each multipart draws its boundary from `boundary`. A header value holding
// CR, LF or NUL is an error, so no value can add header lines of its own.
Result<std::string> WriteMessage(const std::vector<Header>& headers, const Entity& body,
                                 const BoundarySource& boundary = NewBoundary);

// True when every byte is in 0x20..0x7E.
bool IsPrintableAscii(std::string_view text);
// RFC 2047 encoded words with the charset UTF-8, each at most 75 characters, joined by single
// spaces; no UTF-8 sequence is split between two words.
std::string EncodeWordsQ(std::string_view utf8);
std::string EncodeWordsB(std::string_view utf8);
// Printable ASCII unchanged; anything else, as a whole, as Q encoded words.
std::string EncodeHeaderText(std::string_view text);
// The address alone for an empty name; otherwise the display name, " <", the address and ">".
// The name is quoted (backslash before backslash and double quote) when it holds only
// printable ASCII and tabs; otherwise it becomes encoded words, B when it holds one of
// "(),.:;<>@[\] and the double quote, else Q.
std::string FormatMailbox(std::string_view name, std::string_view address);

// "Name: value" CR LF, folded at spaces into lines of at most 76 characters where spaces
// allow it (a continuation line begins with the space it was folded at).
std::string HeaderLine(std::string_view name, std::string_view value);

// Quoted-printable text: lines of at most 76 characters, soft line breaks, every line break
// of the input (LF or CR LF) written as CR LF.
std::string QuotedPrintable(std::string_view bytes);
// Standard Base64 in lines of 76 characters joined by CR LF (no line break after the last).
std::string Base64Lines(std::string_view bytes);

inline constexpr std::string_view kSystemMimeTypes = text::kSystemMimeTypes;
// The media type that a mime.types table gives for the extension (without the dot, compared
// case-insensitively; a later line wins), or "application/octet-stream" when it gives none or
// cannot be read.
std::string MediaTypeByExtension(std::string_view extension,
                                 std::string_view table_path = kSystemMimeTypes);

}  // namespace corvane::platform::mail
