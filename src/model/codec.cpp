/*
 * Converts single field values between C++ and JSON, with one overload for each of five kinds:
 * text, boolean, integer, text list and timestamp. Write feeds a JSON writer, Read takes a value
 * from a parsed tree, and AppendCompact adds text straight to a string. The record templates
 * choose the overload by member pointer type, which is why overloads that cannot fail still take a
 * key and return an Error. On output only timestamps can fail.
 */
#include "model/codec.hpp"

#include <charconv>

namespace corvane::model::codec {
namespace {

// Names the kind that was found, never the value, so the content of a field such as a private key
// stays out of the message.
Error WrongKind(std::string_view key, std::string_view expected, const boost::json::value& json) {
  return Error("cannot decode " + std::string(key) + ": expected " + std::string(expected) +
               ", found " + std::string(platform::json::KindName(json)));
}

}  // namespace

Error Write(platform::json::Writer& writer, std::string_view, const std::string& value) {
  writer.String(value);
  return Error();
}

Error Write(platform::json::Writer& writer, std::string_view, bool value) {
  writer.Bool(value);
  return Error();
}

Error Write(platform::json::Writer& writer, std::string_view, int64_t value) {
  writer.Int(value);
  return Error();
}

Error Write(platform::json::Writer& writer, std::string_view, const TextList& value) {
  // An absent list becomes null and an empty one []. The difference survives a round trip, since
  // Decode skips null members and leaves the list absent.
  if (!value) {
    writer.Null();
    return Error();
  }
  writer.BeginArray();
  for (const std::string& entry : *value) writer.String(entry);
  writer.EndArray();
  return Error();
}

Error Write(platform::json::Writer& writer, std::string_view key, const Timestamp& value) {
  auto [text, err] = platform::time::FormatRfc3339(value);
  // By now Encode has already written the key, so the writer's output is incomplete and must be
  // dropped, as Encode does by returning the error.
  if (err) return Error("cannot encode " + std::string(key) + ": " + err.message());
  writer.String(text);
  return Error();
}

Error Read(const boost::json::value& json, std::string_view key, std::string& out) {
  if (!json.is_string()) return WrongKind(key, "a string", json);
  // Passing the size keeps any NUL characters inside the string.
  out.assign(json.get_string().data(), json.get_string().size());
  return Error();
}

Error Read(const boost::json::value& json, std::string_view key, bool& out) {
  if (!json.is_bool()) return WrongKind(key, "a boolean", json);
  out = json.get_bool();
  return Error();
}

Error Read(const boost::json::value& json, std::string_view key, int64_t& out) {
  // The parser keeps integer literals within int64 as int64; a fraction, an exponent or a
  // larger magnitude makes it a uint64 or a double.
  if (json.is_int64()) {
    out = json.get_int64();
    return Error();
  }
  // So 3 is accepted, while 3.0, 3e0 and 9223372036854775808 are refused, even though the first
  // two are whole numbers.
  if (json.is_uint64() || json.is_double()) {
    return Error("cannot decode " + std::string(key) +
                 ": expected an integer within the signed 64-bit range, without fraction or "
                 "exponent");
  }
  return WrongKind(key, "an integer", json);
}

Error Read(const boost::json::value& json, std::string_view key, TextList& out) {
  if (!json.is_array()) return WrongKind(key, "an array of strings", json);
  // Entries are collected aside, so a bad one leaves the caller's list untouched.
  std::vector<std::string> entries;
  entries.reserve(json.get_array().size());
  for (const boost::json::value& item : json.get_array()) {
    if (item.is_null()) {
      // As for a field, null leaves the entry empty.
      entries.emplace_back();
    } else if (item.is_string()) {
      entries.emplace_back(item.get_string().data(), item.get_string().size());
    } else {
      // The count of entries read so far is the zero-based position of the bad one: ["a", 5]
      // reports entry 1.
      return Error("cannot decode " + std::string(key) + ": expected an array of strings, found " +
                   std::string(platform::json::KindName(item)) + " at entry " +
                   std::to_string(entries.size()));
    }
  }
  out = std::move(entries);
  return Error();
}

Error Read(const boost::json::value& json, std::string_view key, Timestamp& out) {
  if (!json.is_string()) return WrongKind(key, "an RFC 3339 date-time string", json);
  const auto& s = json.get_string();
  auto [value, err] = platform::time::ParseRfc3339(std::string_view(s.data(), s.size()));
  if (err) return Error("cannot decode " + std::string(key) + ": " + err.message());
  out = value;
  return Error();
}

}  // namespace corvane::model::codec

namespace corvane::model::codec {

Error AppendCompact(std::string& out, std::string_view, const std::string& value) {
  platform::json::AppendString(out, value);
  return Error();
}

Error AppendCompact(std::string& out, std::string_view, bool value) {
  out.append(value ? "true" : "false");
  return Error();
}

Error AppendCompact(std::string& out, std::string_view, int64_t value) {
  char digits[24];
  // The longest value, -9223372036854775808, takes 20 characters, so 24 bytes suffice and the
  // error code needs no check. No terminator is written; the end pointer bounds the text.
  const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, end);
  return Error();
}

Error AppendCompact(std::string& out, std::string_view, const TextList& value) {
  // Must produce the same text as the Write overload in the compact layout, including null for an
  // absent list.
  if (!value) {
    out.append("null");
    return Error();
  }
  out.push_back('[');
  for (size_t i = 0; i < value->size(); ++i) {
    if (i > 0) out.push_back(',');
    platform::json::AppendString(out, (*value)[i]);
  }
  out.push_back(']');
  return Error();
}

Error AppendCompact(std::string& out, std::string_view key, const Timestamp& value) {
  // The opening quote goes out before formatting can fail, so an error leaves it behind. The
  // record-level AppendCompact cuts the string back to its starting length; a direct caller would
  // have to do the same.
  out.push_back('"');
  if (Error err = platform::time::AppendRfc3339(out, value)) {
    return Error("cannot encode " + std::string(key) + ": " + err.message());
  }
  out.push_back('"');
  return Error();
}

}  // namespace corvane::model::codec
