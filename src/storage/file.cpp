#include "storage/file.hpp"

#include <cstdlib>
#include <utility>

#include "platform/fs/fs.hpp"
#include "util/util.hpp"

namespace corvane::storage {
namespace {

namespace fs = platform::fs;

constexpr std::string_view kUrnPrefix = "urn:uuid:";

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool IsHexRun(std::string_view text) {
  for (char c : text) {
    if (!IsHexDigit(c)) return false;
  }
  return true;
}

// 8-4-4-4-12 hex digits with hyphens in between.
bool IsCanonicalUuid(std::string_view text) {
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen_place ? text[i] != '-' : !IsHexDigit(text[i])) return false;
  }
  return true;
}

bool IsBareUuid(std::string_view text) { return text.size() == 32 && IsHexRun(text); }

// Shown in errors for refused names; the logger quotes it when it needs to.
Error RefusedName(std::string_view name, std::string_view wanted) {
  return Error("invalid record name \"" + std::string(name) + "\": not " + std::string(wanted));
}

std::string ConfigDir() {
  const char* dir = std::getenv("WG_CONF_DIR");
  return dir ? dir : "";
}

// A client stored as "server.json" (or a server under a client's name) would be read back as
// the other kind, so each kind goes only under its own names.
Error CheckClientName(std::string_view name) {
  if (!IsClientRecordName(name)) return RefusedName(name, "a client record name");
  return {};
}

Error CheckServerName(std::string_view name) {
  if (name != kServerRecordName) return RefusedName(name, kServerRecordName);
  return {};
}

template <typename Record>
Error Write(std::string_view name, const Record& record) {
  // Encode before touching the file so that an unencodable record leaves the old one intact.
  auto [text, encode_err] = model::ToJson(record, model::JsonLayout::kStored);
  if (encode_err) return encode_err;
  return fs::WriteFileAtomic(RecordPath(name), text, 0600);
}

}  // namespace

bool IsClientRecordName(std::string_view name) {
  switch (name.size()) {
    case 36:
      return IsCanonicalUuid(name);
    case 32:
      return IsBareUuid(name);
    case 38:
      return name.front() == '{' && name.back() == '}' && IsCanonicalUuid(name.substr(1, 36));
    case 45:
      return name.starts_with(kUrnPrefix) && IsCanonicalUuid(name.substr(kUrnPrefix.size()));
    case 41:
      return name.starts_with(kUrnPrefix) && IsBareUuid(name.substr(kUrnPrefix.size()));
    default:
      return false;
  }
}

bool IsRecordName(std::string_view name) {
  return name == kServerRecordName || IsClientRecordName(name);
}

std::string RecordPath(std::string_view name) { return fs::JoinPath({ConfigDir(), name}); }

Error Serialize(std::string_view name, const model::Client& client) {
  if (Error err = CheckClientName(name)) return err;
  return Write(name, client);
}

Error Serialize(std::string_view name, const model::Server& server) {
  if (Error err = CheckServerName(name)) return err;
  return Write(name, server);
}

Result<model::Client> DeserializeClient(std::string_view name) {
  if (Error err = CheckClientName(name)) return {{}, err};
  auto [text, read_err] = util::ReadFile(RecordPath(name));
  if (read_err) return {{}, read_err};
  auto [client, parse_err] = model::ParseClient(text);
  if (parse_err) return {{}, parse_err};
  return {std::move(client), {}};
}

Result<model::Server> DeserializeServer() {
  auto [text, read_err] = util::ReadFile(RecordPath(kServerRecordName));
  if (read_err) return {{}, read_err};
  auto [server, parse_err] = model::ParseServer(text);
  if (parse_err) return {{}, parse_err};
  return {std::move(server), {}};
}

}  // namespace corvane::storage
