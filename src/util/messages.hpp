// The log and error texts that Corvane's behaviour fixes. They are part of the contract
// (operators and tests match them): keep every one byte for byte, French words, odd grammar
// and typos included ("est requis", "doesnt not", "mus be"). New texts may be added; none of
// these may change.
#pragma once

#include <string_view>

namespace corvane::util {

// Start-up (fatal unless noted).
inline constexpr std::string_view kLogStarting = "Starting Corvane version: ";  // info
inline constexpr std::string_view kLogLoadDotenv = "failed to load .env file";
inline constexpr std::string_view kLogCreateDirectory = "failed to create directory";
inline constexpr std::string_view kLogServerRecordMissing =
    "server.json doesnt not exists and can not read it";
inline constexpr std::string_view kLogMigrateInitial = "failed to migrate initial struct changes";
inline constexpr std::string_view kLogMigratePresharedKey =
    "failed to migrate preshared key struct changes";
inline constexpr std::string_view kLogDumpWgConfigFile = "failed to dump wg config file";
inline constexpr std::string_view kLogStartServer = "failed to start server";

// Request handlers (error).
inline constexpr std::string_view kLogBind = "failed to bind";
inline constexpr std::string_view kLogCreateClient = "failed to create client";
inline constexpr std::string_view kLogReadClient = "failed to read client";
inline constexpr std::string_view kLogUpdateClient = "failed to update client";
inline constexpr std::string_view kLogRemoveClient = "failed to remove client";
inline constexpr std::string_view kLogBulkClients = "failed to change clients in bulk";
inline constexpr std::string_view kLogListClients = "failed to list clients";
inline constexpr std::string_view kLogReadClientConfig = "failed to read client config";
inline constexpr std::string_view kLogCreateQrcode = "failed to create qrcode";
inline constexpr std::string_view kLogEmailClient = "failed to send email to client";
inline constexpr std::string_view kLogReplaceClientKeys = "failed to replace client keys";
inline constexpr std::string_view kLogReadServer = "failed to read server";
inline constexpr std::string_view kLogUpdateServer = "failed to update server";
inline constexpr std::string_view kLogReadClients = "failed to read clients";
inline constexpr std::string_view kLogDumpWgConfig = "failed to dump wg config";

// Operations (error), and the summary errors they return.
inline constexpr std::string_view kLogClientValidation = "client validation error";
inline constexpr std::string_view kErrValidateClient = "failed to validate client";
inline constexpr std::string_view kLogServerValidation = "server validation error";
inline constexpr std::string_view kErrValidateServer = "failed to validate server";
inline constexpr std::string_view kErrIdMismatch = "records Id mismatch";
inline constexpr std::string_view kErrPublicKeyInvalid = "publicKey is invalid";
inline constexpr std::string_view kErrPublicKeyUsed = "publicKey is already used";
inline constexpr std::string_view kLogIpFromCidr = "failed to ip from cidr";

// The store's walk over client records and the migrations.
inline constexpr std::string_view kLogDeserializeClient = "failed to deserialize client";
inline constexpr std::string_view kLogMigrateClient = "failed to migrate client";
inline constexpr std::string_view kLogMigrateServer = "failed to migrate server";
inline constexpr std::string_view kLogParseTime = "failed to parse time";
inline constexpr std::string_view kLogSerializeClient = "failed to Serialize client";
inline constexpr std::string_view kLogSerializeServer = "failed to Serialize server";
// Info lines: "client <id>" + kLogAlreadyMigrated[ForPresharedKey]; "unexpected type " +
// <kind> + kLogMustBeMigrated; kLogServerAlreadyMigrated.
inline constexpr std::string_view kLogAlreadyMigrated = " has been already migrated";
inline constexpr std::string_view kLogAlreadyMigratedForPresharedKey =
    " has been already migrated for preshared key";
inline constexpr std::string_view kLogServerAlreadyMigrated = "server has been already migrated";
inline constexpr std::string_view kLogUnexpectedType = "unexpected type ";
inline constexpr std::string_view kLogMustBeMigrated = ", mus be migrated";

// Start-up, without a password and without CORVANE_ALLOWED_ORIGINS.
inline constexpr std::string_view kLogEveryOriginAdministers =
    "access control is off and every origin is allowed: any web page the administrator opens "
    "can administer this service; set CORVANE_ALLOWED_ORIGINS or CORVANE_ADMIN_PASSWORD_HASH";

}  // namespace corvane::util
