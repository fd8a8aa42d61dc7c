/*
 * Turns text into Boost.JSON values and writes JSON text. Both parse entry points go through
 * ParseText, which first replaces lone surrogate escapes in the text, then parses with lenient
 * UTF-8 checking, and finally walks the resulting tree to replace invalid bytes. On the way out,
 * Writer keeps a stack of element counts plus a flag for a pending key, and BeforeValue turns
 * these into commas and line breaks ahead of each value. Keys and string values both go through
 * AppendString, so they are escaped alike.
 */
#include "platform/json/json.hpp"

#include <array>
#include <cstring>
#include <optional>

#include <boost/json/error.hpp>
#include <boost/json/stream_parser.hpp>

#include "platform/text/text.hpp"

namespace corvane::platform::json {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

using text::Utf8SequenceLength;

// The code unit of "\uXXXX" at text[i], or -1.
int Utf16Escape(std::string_view text, size_t i) {
  // An escape cut off by the end of the text also gives -1, so callers may pass an index at or
  // past the end.
  if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return -1;
  int unit = 0;
  for (size_t k = i + 2; k < i + 6; ++k) {
    const int digit = text::HexDigitValue(text[k]);
    if (digit < 0) return -1;
    unit = unit * 16 + digit;
  }
  return unit;
}

// Boost.JSON refuses a \u escape naming a lone surrogate; such an escape means U+FFFD here,
// so it is rewritten as \ufffd (same length, so error offsets still hold). Backslashes only
// occur inside strings in valid JSON, so scanning escapes from the start keeps their pairing.
std::optional<std::string> ReplaceLoneSurrogates(std::string_view text) {
  std::optional<std::string> fixed;
  size_t i = 0;
  while (true) {
    const void* found =
        i < text.size() ? std::memchr(text.data() + i, '\\', text.size() - i) : nullptr;
    if (found == nullptr) break;
    i = static_cast<const char*>(found) - text.data();
    const int unit = Utf16Escape(text, i);
    if (unit < 0xD800 || unit > 0xDFFF) {
      i += unit < 0 ? 2 : 6;
      continue;
    }
    if (unit <= 0xDBFF) {
      const int next = Utf16Escape(text, i + 6);
      if (next >= 0xDC00 && next <= 0xDFFF) {
        i += 12;
        continue;
      }
    }
    // The copy is made only at the first replacement, so ordinary input costs no allocation.
    // Scanning goes on in the original text; i fits both because six characters replace six.
    if (!fixed) fixed.emplace(text);
    fixed->replace(i, 6, "\\ufffd");
    i += 6;
  }
  return fixed;
}

// Repairs strings in place, depth first. The recursion is bounded because the parser has already
// refused deep nesting.
void Sanitize(boost::json::value& value) {
  switch (value.kind()) {
    case boost::json::kind::string: {
      boost::json::string& s = value.get_string();
      const std::string_view view(s.data(), s.size());
      if (!IsValidUtf8(view)) s = ToValidUtf8(view);
      break;
    }
    case boost::json::kind::array:
      for (auto& item : value.get_array()) Sanitize(item);
      break;
    case boost::json::kind::object: {
      boost::json::object& object = value.get_object();
      bool keys_valid = true;
      for (auto& member : object) {
        Sanitize(member.value());
        const auto key = member.key();
        if (!IsValidUtf8(std::string_view(key.data(), key.size()))) keys_valid = false;
      }
      if (!keys_valid) {
        // A key cannot be changed inside an object, so the members move to a new one, their values
        // already repaired. Two keys can become equal after replacement; the later member then
        // wins. Using the same storage lets the final assignment take over the contents instead of
        // copying them.
        boost::json::object rebuilt(object.storage());
        for (auto& member : object) {
          const auto key = member.key();
          rebuilt.insert_or_assign(ToValidUtf8(std::string_view(key.data(), key.size())),
                                   std::move(member.value()));
        }
        object = std::move(rebuilt);
      }
      break;
    }
    default:
      break;
  }
}

// The 32 in the depth message is the parser's default limit, which ParseText leaves as it is;
// setting max_depth there means changing this text too.
std::string Describe(const boost::system::error_code& ec) {
  if (ec == boost::json::error::incomplete) return "unexpected end of JSON input";
  if (ec == boost::json::error::extra_data) return "unexpected data after the top-level value";
  if (ec == boost::json::error::too_deep) return "nesting deeper than 32 levels";
  return ec.message();
}

Error ParseFailure(size_t offset, const boost::system::error_code& ec) {
  return Error("malformed JSON at byte " + std::to_string(offset) + ": " + Describe(ec));
}

enum class Rest { kMustBeEmpty, kIgnored };

// The view may point into the repaired copy, so that copy has to live until parsing is done.
Result<boost::json::value> ParseText(std::string_view original, Rest rest) {
  const std::optional<std::string> fixed = ReplaceLoneSurrogates(original);
  const std::string_view text = fixed ? std::string_view(*fixed) : original;

  boost::json::parse_options options;
  options.allow_invalid_utf8 = true;  // replaced below, byte by byte
  boost::json::stream_parser parser({}, options);
  boost::system::error_code ec;
  // For "1 2", write reports extra data, while write_some stops after the first value and
  // succeeds.
  size_t used = rest == Rest::kMustBeEmpty ? parser.write(text.data(), text.size(), ec)
                                           : parser.write_some(text.data(), text.size(), ec);
  if (ec) return {{}, ParseFailure(used, ec)};
  if (!parser.done()) {
    // A number at the very end is only complete once the input is known to end.
    parser.finish(ec);
    // Input that stops too early is reported at its full length: "[1," gives byte 3 and
    // "unexpected end of JSON input".
    if (ec) return {{}, ParseFailure(text.size(), ec)};
  }
  boost::json::value value = parser.release();
  Sanitize(value);
  return {std::move(value), Error()};
}

}  // namespace

// Bytes that AppendString cannot copy as they are: the ASCII ones it escapes, and every byte
// of a multi-byte sequence (which must be checked, and may be U+2028 or U+2029).
constexpr std::array<bool, 256> kNeedsCare = [] {
  std::array<bool, 256> care{};
  for (int c = 0; c < 256; ++c) {
    care[c] = c < 0x20 || c >= 0x80 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&';
  }
  return care;
}();

// Bytes that need no change are gathered as a run from start to i and copied in one append. Each
// branch that writes an escape flushes the run first and then moves start past the bytes it
// replaced.
void AppendString(std::string& out, std::string_view text) {
  out.push_back('"');
  size_t start = 0;  // first byte not yet copied
  size_t i = 0;
  const auto flush = [&] { out.append(text.data() + start, i - start); };
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (!kNeedsCare[c]) {
      ++i;
      continue;
    }
    if (c < 0x80) {
      flush();
      text::AppendEscape(out, c, text::EscapeStyle::kJson);
      start = ++i;
      continue;
    }
    const size_t length = Utf8SequenceLength(text, i);
    // Only one byte is consumed, so decoding resumes at the very next byte and a valid character
    // after a broken sequence survives.
    if (length == 0) {
      flush();
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    // U+2028 and U+2029 end lines in JavaScript source.
    if (length == 3 && c == 0xE2 && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(text[i + 2]) & 0xFE) == 0xA8) {
      flush();
      out += static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      i += 3;
      start = i;
      continue;
    }
    // A valid sequence stays in the pending run, but i must step over it whole, or its
    // continuation bytes would be judged invalid.
    i += length;
  }
  flush();
  out.push_back('"');
}

std::string Quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  AppendString(out, text);
  return out;
}

void Writer::NewLine(size_t depth) {
  out_.push_back('\n');
  out_.append(depth * 2, ' ');
}

// Decides what separates a value from what came before. A key counts as the member, so its value
// only clears the flag: in {"a":1,"b":2} the key "a" raises the count from 0 to 1 without a comma,
// and "b" finds 1 and writes one. A top-level value has no open container and gets no separator.
void Writer::BeforeValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (counts_.empty()) return;
  if (counts_.back()++ > 0) out_.push_back(',');
  if (layout_ == Layout::kIndented) NewLine(counts_.size());
}

// The count is popped before the line break, so the bracket is indented to the level of the
// enclosing container. An empty container gets no break and stays "{}" or "[]".
void Writer::Close(char bracket) {
  const size_t count = counts_.back();
  counts_.pop_back();
  if (count > 0 && layout_ == Layout::kIndented) NewLine(counts_.size());
  out_.push_back(bracket);
}

Writer& Writer::BeginObject() {
  BeforeValue();
  out_.push_back('{');
  // Pushed after BeforeValue, so that the new object is counted in its parent and not in itself.
  counts_.push_back(0);
  return *this;
}

Writer& Writer::EndObject() {
  Close('}');
  return *this;
}

Writer& Writer::BeginArray() {
  BeforeValue();
  out_.push_back('[');
  counts_.push_back(0);
  return *this;
}

Writer& Writer::EndArray() {
  Close(']');
  return *this;
}

Writer& Writer::Key(std::string_view key) {
  BeforeValue();
  AppendString(out_, key);
  out_ += layout_ == Layout::kIndented ? ": " : ":";
  // Makes the next BeforeValue skip both comma and line break, keeping the value on the key's
  // line.
  after_key_ = true;
  return *this;
}

Writer& Writer::String(std::string_view text) {
  BeforeValue();
  AppendString(out_, text);
  return *this;
}

Writer& Writer::Int(int64_t value) {
  BeforeValue();
  out_ += std::to_string(value);
  return *this;
}

Writer& Writer::Bool(bool value) {
  BeforeValue();
  out_ += value ? "true" : "false";
  return *this;
}

Writer& Writer::Null() {
  BeforeValue();
  out_ += "null";
  return *this;
}

Result<boost::json::value> Parse(std::string_view text) {
  return ParseText(text, Rest::kMustBeEmpty);
}

Result<boost::json::value> ParseFirst(std::string_view text) {
  return ParseText(text, Rest::kIgnored);
}

bool IsValidUtf8(std::string_view text) { return text::IsValidUtf8(text); }

std::string ToValidUtf8(std::string_view text) {
  std::string out;
  // Only a starting size: each replaced byte grows to three, so "a", 0xFF, "b" becomes five bytes.
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const size_t length = Utf8SequenceLength(text, i);
    if (length == 0) {
      out += kReplacement;
      ++i;
    } else {
      out.append(text.data() + i, length);
      i += length;
    }
  }
  return out;
}

std::string_view KindName(const boost::json::value& value) {
  switch (value.kind()) {
    case boost::json::kind::null:
      return "null";
    case boost::json::kind::bool_:
      return "a boolean";
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_:
      return "a number";
    case boost::json::kind::string:
      return "a string";
    case boost::json::kind::array:
      return "an array";
    case boost::json::kind::object:
      return "an object";
  }
  return "a value";
}

}  // namespace corvane::platform::json
