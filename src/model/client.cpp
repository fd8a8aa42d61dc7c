/*
 * Turns client records into JSON and back, checks their fields, and joins many stored records into
 * one sorted JSON array. One table of keys and member pointers drives the encoding and decoding.
 * Stored text goes to a fast reader first; when that gives up, ParseClient and the list writer
 * decode the same text again the general way, whose result or error is final. A ClientListWriter
 * takes an optional Reserve, one Add per record, then Finish as the last call.
 */
#include <algorithm>
#include <array>
#include <string>
#include <tuple>

#include "model/codec.hpp"
#include "model/model.hpp"
#include "util/address.hpp"
#include "util/validate.hpp"

namespace corvane::model {
namespace {

// The members of a client, in the order they are written.
const auto kClientFields = std::to_array<codec::Field<Client>>({
    {"id", &Client::Id},
    {"name", &Client::Name},
    {"email", &Client::Email},
    {"enable", &Client::Enable},
    {"ignorePersistentKeepalive", &Client::IgnorePersistentKeepalive},
    {"presharedKey", &Client::PresharedKey},
    {"allowedIPs", &Client::AllowedIPs},
    {"address", &Client::Address},
    {"privateKey", &Client::PrivateKey},
    {"publicKey", &Client::PublicKey},
    {"created", &Client::Created},
    {"updated", &Client::Updated},
});
constexpr size_t kClientFieldCount = std::tuple_size_v<decltype(kClientFields)>;
using ClientReader = codec::FastReader<Client, kClientFieldCount>;

// An absent list and an empty one count the same here, though they encode differently.
bool HasEntries(const TextList& list) { return list && !list->empty(); }

// A line break in a name would end the comment it is written into in the interface file.
bool HasControlCharacter(std::string_view text) {
  // Unsigned matters: bytes of multi-byte UTF-8 characters are 0x80 and above, and a signed char
  // would make them negative and so below 0x20.
  for (unsigned char c : text) {
    if ((c < 0x20 && c != '\t') || c == 0x7F) return true;
  }
  return false;
}

}  // namespace

std::vector<Error> IsValid(const Client& client) {
  // Errors accumulate instead of stopping at the first, so an empty name yields two: the missing
  // name and the length.
  std::vector<Error> errors;
  if (client.Name.empty()) errors.push_back(Error("name est requis"));
  if (client.Name.size() < 2 || client.Name.size() > 40) {
    errors.push_back(Error("name field must be between 2-40 chars"));
  }
  if (HasControlCharacter(client.Name)) {
    errors.push_back(Error("name field must not contain control characters"));
  }
  if (!client.Email.empty() && !util::RegexpEmail.MatchString(client.Email)) {
    errors.push_back(Error("email " + client.Email + " is invalid"));
  }
  if (!HasEntries(client.AllowedIPs)) {
    errors.push_back(Error("allowedIPs field est requis"));
  } else {
    for (const std::string& entry : *client.AllowedIPs) {
      if (!util::IsValidCidr(entry)) errors.push_back(Error("allowedIP " + entry + " is invalid"));
    }
  }
  if (!HasEntries(client.Address)) {
    errors.push_back(Error("address field est requis"));
  } else {
    for (const std::string& entry : *client.Address) {
      if (!util::IsValidCidr(entry)) errors.push_back(Error("address " + entry + " is invalid"));
    }
  }
  return errors;
}

Result<std::string> ToJson(const Client& client, JsonLayout layout) {
  if (layout == JsonLayout::kCompact) {
    std::string out;
    out.reserve(512);
    if (Error err = codec::AppendCompact(out, client, kClientFields)) return {{}, err};
    return {std::move(out), Error()};
  }
  return codec::Encode(client, kClientFields, layout);
}

Result<Client> BindClient(std::string_view body) {
  // Whatever fails here is a body that does not hold the record.
  auto [json, err] = platform::json::ParseFirst(body);
  if (err) return {{}, err.WithKind(ErrorKind::kUndecodable)};
  auto decoded = codec::DecodeValue(json, kClientFields, "client", codec::TopLevel::kNullIsEmpty);
  if (decoded.err) return {{}, decoded.err.WithKind(ErrorKind::kUndecodable)};
  return decoded;
}

namespace {

Result<Client> ParseClientGenerally(std::string_view text) {
  auto [json, err] = platform::json::Parse(text);
  if (err) return {{}, err};
  // Unlike in BindClient, a text of null is an error here, not an empty record.
  return codec::DecodeValue(json, kClientFields, "client", codec::TopLevel::kObjectOnly);
}

}  // namespace

Result<Client> ParseClient(std::string_view text) {
  ClientReader reader(kClientFields);
  Client client;
  // A failed read may leave the client half filled, so it is dropped and decoding restarts from
  // the text.
  if (reader.Read(text, client)) return {std::move(client), Error()};
  return ParseClientGenerally(text);
}

std::optional<PlainClient> PlainClient::Parse(std::string_view text) {
  ClientReader reader(kClientFields);
  PlainClient plain;
  std::bitset<kClientFieldCount> set;
  // Nothing falls back here, so nullopt does not mean bad JSON: a key written "Name" or a null
  // list entry gives it too.
  if (!reader.Read(text, plain.client, &set)) return std::nullopt;
  // Bit i stands for entry i of the field table, so 32 bits limit the table to 32 fields; it has
  // 12.
  plain.set_ = static_cast<uint32_t>(set.to_ulong());
  return plain;
}

bool PlainClient::Holds(std::string_view key) const {
  for (size_t i = 0; i < kClientFields.size(); ++i) {
    // "email" is entry 2, so bit 2 answers. A missing field, a null one and an unknown key all
    // give false.
    if (kClientFields[i].key == key) return (set_ >> i) & 1;
  }
  return false;
}

struct ClientListWriter::Reader {
  Reader() : fast(kClientFields) {}
  ClientReader fast;
  Client record;  // its strings keep their capacity from one record to the next
};

ClientListWriter::ClientListWriter() : reader_(std::make_unique<Reader>()) {}
// Defaulted here because destroying the unique_ptr needs the complete Reader type.
ClientListWriter::~ClientListWriter() = default;

void ClientListWriter::Reserve(size_t record_bytes, size_t records) {
  // The compact text is shorter than the stored one, which is indented.
  texts_.reserve(record_bytes);
  names_.reserve(records * 36);
  entries_.reserve(records);
}

Error ClientListWriter::Add(std::string_view name, std::string_view text) {
  Client& record = reader_->record;
  if (!reader_->fast.Read(text, record)) {
    auto [client, err] = ParseClientGenerally(text);
    if (err) return err;
    // Overwrites whatever the failed fast read left in the shared record.
    record = std::move(client);
  }
  const size_t offset = texts_.size();
  // Offsets are kept, not pointers, because both buffers may move as they grow. The name offset is
  // taken before the append: with 4 bytes stored, "bob" gets offset 4 and length 3. An error of -1
  // means none.
  Entry entry{record.Created, names_.size(), name.size(), offset, 0, -1};
  names_.append(name);
  // An encoding failure is stored with its entry, not returned, so that Finish can choose which to
  // report. The failed append restores the buffer, leaving the entry with length 0.
  if (Error err = codec::AppendCompact(texts_, record, kClientFields)) {
    entry.error = static_cast<int32_t>(errors_.size());
    errors_.push_back(std::move(err));
  }
  entry.length = texts_.size() - offset;
  entries_.push_back(entry);
  return Error();
}

Result<std::string> ClientListWriter::Finish() {
  const std::string_view names = names_;
  // Only the entries move; the texts stay where they were appended.
  std::sort(entries_.begin(), entries_.end(), [names](const Entry& a, const Entry& b) {
    return ListedBefore(a.created, names.substr(a.name_offset, a.name_length), b.created,
                        names.substr(b.name_offset, b.name_length));
  });
  // Running after the sort makes the reported error the first in list order, whatever order the
  // records were added in.
  for (const Entry& entry : entries_) {
    if (entry.error >= 0) return {{}, errors_[static_cast<size_t>(entry.error)]};
  }
  std::string out;
  // Room for the texts, the commas and two brackets: texts of 10 and 20 bytes reserve 34 and use
  // 33. No entries give "[]".
  out.reserve(texts_.size() + entries_.size() + 2);
  out.push_back('[');
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (i > 0) out.push_back(',');
    out.append(texts_, entries_[i].offset, entries_[i].length);
  }
  out.push_back(']');
  // Swapping with a temporary frees the memory, which clear() need not do. The entries still hold
  // offsets into the old text, so nothing may be read through them afterwards.
  std::string().swap(texts_);
  std::string().swap(names_);
  return {std::move(out), Error()};
}

}  // namespace corvane::model
