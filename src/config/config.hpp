// The service's settings: read once at start-up, after .env, validated once, then passed to
// whatever needs them. New settings go here: a member of Config, a line of Load, a README row.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "auth/settings.hpp"
#include "platform/result.hpp"

namespace corvane::config {

// Looks one variable up; nullopt when it is not set at all (set to "" is set).
using Lookup = std::function<std::optional<std::string>(std::string_view name)>;

// The process environment (with .env already applied).
Lookup ProcessEnvironment();

enum class Mode { kRelease, kDebug };

struct Smtp {
  std::string host;             // SMTP_HOST
  std::string port_text;        // SMTP_PORT as given
  std::optional<int64_t> port;  // SMTP_PORT as a number; nullopt when it is none
  std::string username;         // SMTP_USERNAME
  std::string password;         // SMTP_PASSWORD, never logged
  std::string from;             // SMTP_FROM

  // The port, or the error an e-mail reports when SMTP_PORT holds no number.
  Result<int64_t> Port() const;
};

// What HTTP connections may take of the service; unset (nullopt) keeps the engine's default.
struct Connections {
  std::optional<uint64_t> request_timeout;  // CORVANE_REQUEST_TIMEOUT, seconds
  std::optional<uint64_t> idle_timeout;     // CORVANE_IDLE_TIMEOUT, seconds
  std::optional<uint64_t> write_timeout;    // CORVANE_WRITE_TIMEOUT, seconds per MiB
  std::optional<uint64_t> max_connections;  // CORVANE_MAX_CONNECTIONS
  std::optional<uint64_t> body_budget;      // CORVANE_BODY_BUDGET, bytes
  std::optional<uint64_t> shutdown_timeout;  // CORVANE_SHUTDOWN_TIMEOUT, seconds
};

struct Config {
  std::string conf_dir;        // WG_CONF_DIR, lexically cleaned ("" stays "")
  std::string interface_name;  // WG_INTERFACE_NAME, a name inside conf_dir
  std::string server;          // SERVER
  std::string port;            // PORT
  Mode mode = Mode::kRelease;  // CORVANE_MODE: only "debug" exactly selects debug
  Smtp smtp;
  std::string temp_dir = "/tmp";  // TMPDIR, "/tmp" when unset or empty
  // CORVANE_WG_DEVICE: the running interface kept in step with the file; "" for none.
  std::string wg_device;
  // CORVANE_ADMIN_PASSWORD_HASH and the other access-control settings.
  auth::Settings access;
  Connections connections;
  // CORVANE_HEAVY_MEMORY_MIB: what the handlers that read every record may hold together.
  size_t heavy_memory_bytes = size_t{64} << 20;

  // "SERVER:PORT", both possibly empty.
  std::string ListenAddress() const { return server + ":" + port; }
};

// A setting that stops start-up: the fatal line's message and its one field.
struct Problem {
  std::string message;
  std::string field;
  std::string value;
};

// CORVANE_MODE: "debug" is debug; "release", "test" and no value are release; nullopt for
// any other value.
std::optional<Mode> ParseMode(std::string_view text);

// The checks made on the process environment alone, before anything else runs (before .env
// is read): a run mode the service does not know is a mistake, not "release".
std::optional<Problem> CheckEarly(const Lookup& env);

// Every setting, read once, for the service and every subcommand alike. A setting that
// cannot be used is a Problem; the first one found is the one kept.
struct Loaded {
  Config config;
  std::optional<Problem> problem;
};
Loaded Load(const Lookup& env);

}  // namespace corvane::config
