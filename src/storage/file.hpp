// The JSON file store: one file per record in the directory named by WG_CONF_DIR, read
// afresh on every call.
#pragma once

#include <string>
#include <string_view>

#include "model/model.hpp"
#include "platform/result.hpp"

namespace corvane::storage {

inline constexpr std::string_view kServerRecordName = "server.json";

// A UUID in one of its five text forms (36 canonical, 32 bare, 38 braced, 45 "urn:uuid:" +
// canonical, 41 "urn:uuid:" + bare); hex digits of either case.
bool IsClientRecordName(std::string_view name);
// "server.json" or a client record name.
bool IsRecordName(std::string_view name);

// The configuration directory (WG_CONF_DIR as it is now) joined with the name, cleaned.
std::string RecordPath(std::string_view name);

// Writes the record's stored text atomically as the whole file. Refuses names that are not
// record names before touching any file.
Error Serialize(std::string_view name, const model::Client& client);
Error Serialize(std::string_view name, const model::Server& server);

// Reads and decodes a record file: "server.json" as a Server, any other record name as a
// Client.
Result<model::Client> DeserializeClient(std::string_view name);
Result<model::Server> DeserializeServer();

}  // namespace corvane::storage
