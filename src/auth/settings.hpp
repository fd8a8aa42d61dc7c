// The access-control settings, read once at start-up and validated there.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/net/net.hpp"
#include "platform/result.hpp"

namespace corvane::auth {

struct Settings {
  // CORVANE_ADMIN_PASSWORD_HASH: an Argon2id PHC string; empty means access control is off.
  std::string password_hash;
  // CORVANE_TOKEN_FILE: the API tokens (only their digests).
  std::string token_file;
  // CORVANE_SESSION_IDLE_TIMEOUT, CORVANE_SESSION_LIFETIME.
  std::chrono::seconds idle_timeout{30 * 60};
  std::chrono::seconds lifetime{8 * 60 * 60};
  // CORVANE_BEHIND_HTTPS: browsers reach the service over HTTPS (a TLS proxy in front), so the
  // session cookie may be marked Secure.
  bool behind_https = false;
  // CORVANE_ALLOWED_ORIGINS and CORVANE_ALLOWED_HOSTS; nullopt when unset.
  std::optional<std::vector<std::string>> allowed_origins = std::nullopt;
  std::optional<std::vector<std::string>> allowed_hosts = std::nullopt;
  // CORVANE_TRUSTED_PROXIES: the proxies whose X-Forwarded-For names the client; empty when
  // unset (the connection's peer is the client).
  std::vector<platform::net::Prefix> trusted_proxies;

  bool enabled() const { return !password_hash.empty(); }
};

// Where the token file is when CORVANE_TOKEN_FILE is unset: beside the records, under a name
// that is no record's.
inline constexpr std::string_view kDefaultTokenFileName = "corvane-tokens.json";

// CORVANE_TOKEN_FILE, or the default file in WG_CONF_DIR.
std::string TokenFilePath(const std::function<std::string(const char* name)>& env);

// Reads the settings through `env` (a variable's value, empty when unset). An unset or empty
// variable takes its default. The error names the variable and never repeats the hash.
// A password hash is tried once with libargon2, so that one it cannot verify fails here.
Result<Settings> ReadSettings(const std::function<std::string(const char* name)>& env);

// "192.0.2.1, 10.0.0.0/8, ::1": addresses and CIDR ranges, comma-separated.
Result<std::vector<platform::net::Prefix>> ParseProxies(std::string_view text);
// Whether the address lies in the range (an IPv4 range never holds an IPv6 address).
bool InRange(const platform::net::Prefix& range, const platform::net::Address& address);

// "90", "90s", "15m", "8h": a whole number of seconds, minutes or hours, at least one second.
Result<std::chrono::seconds> ParseDuration(std::string_view text);

}  // namespace corvane::auth
