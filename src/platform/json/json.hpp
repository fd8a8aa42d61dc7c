// JSON text written in two exact layouts with HTML-safe escapes, and strict readers over
// Boost.JSON whose strings are always valid UTF-8.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "platform/result.hpp"

namespace corvane::platform::json {

enum class Layout {
  // "{" / "[" end their line, each member or entry on its own line indented two spaces per
  // level, ": " after a key, empty containers "{}" / "[]", no final line feed.
  kIndented,
  // No white space at all.
  kCompact,
};

// Appends `text` as a JSON string literal: \" \\ \b \f \n \r \t, \u00xx (lower-case hex) for
// other control characters, \u003c \u003e \u0026 for < > &, \u2028 \u2029, and \ufffd for each
// byte of an invalid UTF-8 sequence; everything else as itself.
void AppendString(std::string& out, std::string_view text);
std::string Quote(std::string_view text);

// Builds one JSON text. Calls must nest properly (a Key before each value inside an object);
// misuse is a programming fault and is not diagnosed.
class Writer {
 public:
  explicit Writer(Layout layout) : layout_(layout) {}

  Writer& BeginObject();
  Writer& EndObject();
  Writer& BeginArray();
  Writer& EndArray();
  Writer& Key(std::string_view key);
  Writer& String(std::string_view text);
  Writer& Int(int64_t value);
  Writer& Bool(bool value);
  Writer& Null();

  const std::string& text() const { return out_; }
  std::string Take() && { return std::move(out_); }

 private:
  void BeforeValue();
  void Close(char bracket);
  void NewLine(size_t depth);

  Layout layout_;
  std::string out_;
  std::vector<size_t> counts_;  // members or entries written in each open container
  bool after_key_ = false;
};

// Reading: nesting deeper than 32 levels is an error, and every string (object keys
// included) has each byte of an invalid UTF-8 sequence replaced by U+FFFD, escapes decoded;
// a \u escape naming a lone UTF-16 surrogate also decodes to U+FFFD.

// Exactly one JSON value, with white space allowed around it and nothing else.
Result<boost::json::value> Parse(std::string_view text);
// The first JSON value of the text; whatever follows it is not looked at.
Result<boost::json::value> ParseFirst(std::string_view text);

// Each byte of an invalid UTF-8 sequence (overlong forms, surrogates and code points above
// U+10FFFF included) replaced by U+FFFD.
bool IsValidUtf8(std::string_view text);
std::string ToValidUtf8(std::string_view text);

// "a string", "an array", ...: the kind of a value, for error texts.
std::string_view KindName(const boost::json::value& value);

}  // namespace corvane::platform::json
