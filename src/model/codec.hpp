// Internal to model: a record's fields described once (JSON key and member), and the JSON
// reader and writers that this description drives.
#pragma once

#include <array>
#include <bitset>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include <boost/json/basic_parser_impl.hpp>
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

// --- The fast paths: the same results as Encode and ParseValue + DecodeValue, for the
// record files this program writes, without a JSON value tree in between. ---

// One value of each kind appended in the compact layout.
Error AppendCompact(std::string& out, std::string_view key, const std::string& value);
Error AppendCompact(std::string& out, std::string_view key, bool value);
Error AppendCompact(std::string& out, std::string_view key, int64_t value);
Error AppendCompact(std::string& out, std::string_view key, const TextList& value);
Error AppendCompact(std::string& out, std::string_view key, const Timestamp& value);

// Appends the compact text Encode(record, fields, kCompact) gives; on failure `out` is left as
// it was.
template <typename Record, size_t N>
Error AppendCompact(std::string& out, const Record& record, const Fields<Record, N>& fields) {
  const size_t mark = out.size();
  out.push_back('{');
  for (size_t i = 0; i < N; ++i) {
    if (i > 0) out.push_back(',');
    // Keys are plain ASCII names: nothing in them needs an escape.
    out.push_back('"');
    out.append(fields[i].key);
    out.append("\":");
    const Error err = std::visit(
        [&](auto member) { return AppendCompact(out, fields[i].key, record.*member); },
        fields[i].member);
    if (err) {
      out.resize(mark);
      return err;
    }
  }
  out.push_back('}');
  return Error();
}

// A string value as the value tree holds it: invalid UTF-8 replaced byte by byte.
inline void AssignValid(std::string& out, std::string_view text) {
  if (platform::json::IsValidUtf8(text)) {
    out.assign(text);
  } else {
    out = platform::json::ToValidUtf8(text);
  }
}

// Reads a record file straight into `record` as Boost.JSON's parser reports each token. It
// takes only what it can decide alone: one object whose members are all fields, each once,
// with the exact key and the right kind (null counting as missing). Anything else (another
// key, a repeated or differently cased key, a wrong kind, a value that does not convert,
// malformed JSON) makes it give up, and the caller decodes the text the general way, which
// then decides, errors and their texts included.
template <typename Record, size_t N>
class FastReader {
 public:
  explicit FastReader(const Fields<Record, N>& fields)
      : parser_(Options(), fields) {}

  // True when `record` now holds the decoded text; false leaves `record` in no defined state.
  // Fields the text does not set are reset, so one record can be read into again and again.
  // `set`, when given, receives which fields the text set to a value other than null.
  bool Read(std::string_view text, Record& record, std::bitset<N>* set = nullptr) {
    parser_.reset();
    Handler& h = parser_.handler();
    h.Start(record);
    boost::system::error_code ec;
    const size_t used = parser_.write_some(false, text.data(), text.size(), ec);
    if (ec || used != text.size() || !parser_.done() || h.gave_up) return false;
    h.ResetUnset();
    if (set != nullptr) *set = h.set;
    return true;
  }

 private:
  static boost::json::parse_options Options() {
    boost::json::parse_options options;
    options.allow_invalid_utf8 = true;  // replaced as the value tree replaces it
    return options;
  }

  struct Handler {
    static constexpr size_t max_array_size = static_cast<size_t>(-1);
    static constexpr size_t max_object_size = static_cast<size_t>(-1);
    static constexpr size_t max_string_size = static_cast<size_t>(-1);
    static constexpr size_t max_key_size = static_cast<size_t>(-1);

    explicit Handler(const Fields<Record, N>& f) : fields(f) {}

    const Fields<Record, N>& fields;
    Record* record = nullptr;
    std::bitset<N> seen;
    std::bitset<N> set;
    size_t field = N;  // the field whose value comes next
    int depth = 0;
    size_t entries = 0;  // entries of the list being read
    std::string part;    // a string or key that arrives in pieces
    bool gave_up = false;

    void Start(Record& r) {
      record = &r;
      seen.reset();
      set.reset();
      field = N;
      depth = 0;
      gave_up = false;
      part.clear();
    }
    bool GiveUp(boost::system::error_code& ec) {
      gave_up = true;
      ec = boost::json::error::syntax;
      return false;
    }
    void ResetUnset() {
      for (size_t i = 0; i < N; ++i) {
        if (set[i]) continue;
        std::visit([this](auto member) { Reset(record->*member); }, fields[i].member);
      }
    }
    static void Reset(std::string& v) { v.clear(); }
    static void Reset(bool& v) { v = false; }
    static void Reset(int64_t& v) { v = 0; }
    static void Reset(TextList& v) { v.reset(); }
    static void Reset(Timestamp& v) { v = Timestamp{}; }

    // The whole text of a string or key that may have come in pieces.
    std::string_view Whole(boost::json::string_view last) {
      if (part.empty()) return std::string_view(last.data(), last.size());
      part.append(last.data(), last.size());
      return part;
    }

    bool on_document_begin(boost::system::error_code&) { return true; }
    bool on_document_end(boost::system::error_code&) { return true; }
    bool on_object_begin(boost::system::error_code& ec) {
      if (depth != 0) return GiveUp(ec);
      depth = 1;
      return true;
    }
    bool on_object_end(size_t, boost::system::error_code&) {
      depth = 0;
      return true;
    }
    bool on_array_begin(boost::system::error_code& ec) {
      if (depth != 1 || field == N) return GiveUp(ec);
      auto* list = std::get_if<TextList Record::*>(&fields[field].member);
      if (list == nullptr) return GiveUp(ec);
      TextList& value = record->**list;
      if (!value) value.emplace();
      entries = 0;
      depth = 2;
      return true;
    }
    bool on_array_end(size_t, boost::system::error_code&) {
      TextList& value = record->*std::get<TextList Record::*>(fields[field].member);
      value->resize(entries);
      set[field] = true;
      field = N;
      depth = 1;
      return true;
    }
    bool on_key_part(boost::json::string_view s, size_t, boost::system::error_code&) {
      part.append(s.data(), s.size());
      return true;
    }
    bool on_key(boost::json::string_view s, size_t, boost::system::error_code& ec) {
      const std::string_view key = Whole(s);
      field = N;
      for (size_t i = 0; i < N; ++i) {
        if (fields[i].key == key) {
          field = i;
          break;
        }
      }
      part.clear();
      if (depth != 1 || field == N || seen[field]) return GiveUp(ec);
      seen[field] = true;
      return true;
    }
    bool on_string_part(boost::json::string_view s, size_t, boost::system::error_code&) {
      part.append(s.data(), s.size());
      return true;
    }
    bool on_string(boost::json::string_view s, size_t, boost::system::error_code& ec) {
      const std::string_view text = Whole(s);
      bool ok = false;
      if (depth == 2) {
        std::vector<std::string>& list =
            *(record->*std::get<TextList Record::*>(fields[field].member));
        if (entries < list.size()) {
          AssignValid(list[entries], text);
        } else {
          list.emplace_back();
          AssignValid(list.back(), text);
        }
        ++entries;
        ok = true;
      } else if (depth == 1) {
        ok = std::visit([&](auto member) { return Take(record->*member, text); },
                        fields[field].member);
        if (ok) {
          set[field] = true;
          field = N;
        }
      }
      part.clear();
      return ok ? true : GiveUp(ec);
    }
    bool Take(std::string& out, std::string_view text) {
      AssignValid(out, text);
      return true;
    }
    bool Take(Timestamp& out, std::string_view text) {
      std::string valid;
      std::string_view checked = text;
      if (!platform::json::IsValidUtf8(text)) {
        valid = platform::json::ToValidUtf8(text);
        checked = valid;
      }
      auto [value, err] = platform::time::ParseRfc3339(checked);
      if (err) return false;
      out = value;
      return true;
    }
    template <typename Other>
    bool Take(Other&, std::string_view) {
      return false;
    }
    bool on_number_part(boost::json::string_view, boost::system::error_code&) { return true; }
    bool on_int64(int64_t i, boost::json::string_view, boost::system::error_code& ec) {
      if (depth != 1) return GiveUp(ec);
      auto* member = std::get_if<int64_t Record::*>(&fields[field].member);
      if (member == nullptr) return GiveUp(ec);
      record->**member = i;
      set[field] = true;
      field = N;
      return true;
    }
    bool on_uint64(uint64_t, boost::json::string_view, boost::system::error_code& ec) {
      return GiveUp(ec);
    }
    bool on_double(double, boost::json::string_view, boost::system::error_code& ec) {
      return GiveUp(ec);
    }
    bool on_bool(bool b, boost::system::error_code& ec) {
      if (depth != 1) return GiveUp(ec);
      auto* member = std::get_if<bool Record::*>(&fields[field].member);
      if (member == nullptr) return GiveUp(ec);
      record->**member = b;
      set[field] = true;
      field = N;
      return true;
    }
    bool on_null(boost::system::error_code& ec) {
      // A null member counts as missing; a null list entry is left to the general way.
      if (depth != 1) return GiveUp(ec);
      field = N;
      return true;
    }
    bool on_comment_part(boost::json::string_view, boost::system::error_code&) { return true; }
    bool on_comment(boost::json::string_view, boost::system::error_code&) { return true; }
  };

  boost::json::basic_parser<Handler> parser_;
};

}  // namespace corvane::model::codec
