// Internal to model: a record's fields described once (JSON key and member), and the JSON
// reader and writers that this description drives.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include <boost/json/value.hpp>

#include "model/model.hpp"
#include "platform/ascii.hpp"
#include "platform/json/json.hpp"

namespace corvane::model::codec {

// The member pointer's type is the field's kind.
template <typename Record>
using Member = std::variant<std::string Record::*, bool Record::*, int64_t Record::*,
                            TextList Record::*, Timestamp Record::*>;

template <typename Record>
struct Field {
  std::string_view key;
  Member<Record> member;
};

template <typename Record, size_t N>
using Fields = std::array<Field<Record>, N>;

// One value of each kind.
Error Write(platform::json::Writer& writer, std::string_view key, const std::string& value);
Error Write(platform::json::Writer& writer, std::string_view key, bool value);
Error Write(platform::json::Writer& writer, std::string_view key, int64_t value);
Error Write(platform::json::Writer& writer, std::string_view key, const TextList& value);
Error Write(platform::json::Writer& writer, std::string_view key, const Timestamp& value);

// A non-null JSON value read as a field of each kind; the key names the field in errors.
Error Read(const boost::json::value& json, std::string_view key, std::string& out);
Error Read(const boost::json::value& json, std::string_view key, bool& out);
Error Read(const boost::json::value& json, std::string_view key, int64_t& out);
Error Read(const boost::json::value& json, std::string_view key, TextList& out);
Error Read(const boost::json::value& json, std::string_view key, Timestamp& out);

template <typename Record, size_t N>
Result<std::string> Encode(const Record& record, const Fields<Record, N>& fields,
                           JsonLayout layout) {
  platform::json::Writer writer(layout == JsonLayout::kStored ? platform::json::Layout::kIndented
                                                              : platform::json::Layout::kCompact);
  writer.BeginObject();
  for (const Field<Record>& field : fields) {
    writer.Key(field.key);
    const Error err = std::visit(
        [&](auto member) { return Write(writer, field.key, record.*member); }, field.member);
    if (err) return {{}, err};
  }
  writer.EndObject();
  return {std::move(writer).Take(), Error()};
}

// Fills `record` from a JSON object. A member is matched to the field whose key it equals,
// else to the field whose key it equals ignoring ASCII case. When several members match one
// field, an exactly matching one wins over the others, and among equals the one later in the
// object wins (a key repeated byte for byte reaches us once, with its last value, at the place
// of its first appearance). Every matched member must have the right kind, or the record
// fails. A null member counts as missing; members that match no field are ignored.
template <typename Record, size_t N>
Error Decode(const boost::json::object& object, const Fields<Record, N>& fields, Record& record) {
  std::array<bool, N> set_exactly{};
  for (const auto& member : object) {
    const std::string_view key(member.key().data(), member.key().size());
    size_t index = N;
    bool exact = false;
    for (size_t i = 0; i < N; ++i) {
      if (fields[i].key == key) {
        index = i;
        exact = true;
        break;
      }
    }
    if (index == N) {
      for (size_t i = 0; i < N; ++i) {
        if (platform::EqualsIgnoringAsciiCase(fields[i].key, key)) {
          index = i;
          break;
        }
      }
    }
    if (index == N || member.value().is_null()) continue;

    const Field<Record>& field = fields[index];
    const Error err = std::visit(
        [&](auto pointer) -> Error {
          std::remove_reference_t<decltype(record.*pointer)> value{};
          if (Error e = Read(member.value(), field.key, value)) return e;
          if (exact || !set_exactly[index]) record.*pointer = std::move(value);
          return Error();
        },
        field.member);
    if (err) return err;
    if (exact) set_exactly[index] = true;
  }
  return Error();
}

enum class TopLevel {
  kNullIsEmpty,  // a request body of null binds the empty record
  kObjectOnly,   // a record file must hold an object
};

template <typename Record, size_t N>
Result<Record> DecodeValue(const boost::json::value& json, const Fields<Record, N>& fields,
                           std::string_view record_name, TopLevel top_level) {
  Record record{};
  if (json.is_null() && top_level == TopLevel::kNullIsEmpty) return {record, Error()};
  if (!json.is_object()) {
    return {{},
            Error("cannot decode " + std::string(record_name) + ": expected a JSON object, found " +
                  std::string(platform::json::KindName(json)))};
  }
  if (Error err = Decode(json.get_object(), fields, record)) return {{}, err};
  return {std::move(record), Error()};
}

}  // namespace corvane::model::codec
