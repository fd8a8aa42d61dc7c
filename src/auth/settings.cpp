#include "auth/settings.hpp"

#include "auth/origin.hpp"
#include "platform/argon2/argon2.hpp"
#include "platform/fs/fs.hpp"

namespace corvane::auth {
namespace {

Error Invalid(const char* name, const std::string& reason) {
  return Error(std::string(name) + ": " + reason);
}

}  // namespace

Result<std::chrono::seconds> ParseDuration(std::string_view text) {
  const Error bad("\"" + std::string(text) +
                  "\" is not a duration such as 90s, 15m or 8h (a whole number and s, m or h)");
  if (text.empty()) return {{}, bad};
  int64_t unit = 1;
  switch (text.back()) {
    case 's':
      unit = 1;
      text.remove_suffix(1);
      break;
    case 'm':
      unit = 60;
      text.remove_suffix(1);
      break;
    case 'h':
      unit = 3600;
      text.remove_suffix(1);
      break;
    default:
      break;
  }
  if (text.empty() || text.size() > 9) return {{}, bad};
  int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return {{}, bad};
    value = value * 10 + (c - '0');
  }
  if (value == 0) return {{}, Error("a duration must be at least one second")};
  return {std::chrono::seconds(value * unit), {}};
}

std::string TokenFilePath(const std::function<std::string(const char*)>& env) {
  std::string path = env("CORVANE_TOKEN_FILE");
  if (path.empty()) path = platform::fs::JoinPath({env("WG_CONF_DIR"), kDefaultTokenFileName});
  return path;
}

Result<Settings> ReadSettings(const std::function<std::string(const char*)>& env) {
  Settings settings;

  settings.password_hash = env("CORVANE_ADMIN_PASSWORD_HASH");
  if (!settings.password_hash.empty()) {
    const char* name = "CORVANE_ADMIN_PASSWORD_HASH";
    if (auto [params, err] = platform::argon2::Parse(settings.password_hash); err) {
      return {{}, Invalid(name, err.message() + "; make one with `corvane hash-password`")};
    }
    if (auto [match, err] = platform::argon2::Verify(settings.password_hash, ""); err) {
      return {{}, Invalid(name, err.message())};
    }
  }

  settings.token_file = TokenFilePath(env);

  struct DurationSetting {
    const char* name;
    std::chrono::seconds* target;
  };
  for (const DurationSetting& d :
       {DurationSetting{"CORVANE_SESSION_IDLE_TIMEOUT", &settings.idle_timeout},
        DurationSetting{"CORVANE_SESSION_LIFETIME", &settings.lifetime}}) {
    const std::string value = env(d.name);
    if (value.empty()) continue;
    auto [duration, err] = ParseDuration(value);
    if (err) return {{}, Invalid(d.name, err.message())};
    *d.target = duration;
  }

  if (const std::string value = env("CORVANE_BEHIND_HTTPS"); !value.empty()) {
    if (value != "true" && value != "false") {
      return {{}, Invalid("CORVANE_BEHIND_HTTPS", "must be true or false")};
    }
    settings.behind_https = value == "true";
  }

  if (const std::string value = env("CORVANE_ALLOWED_ORIGINS"); !value.empty()) {
    auto [origins, err] = ParseOrigins(value);
    if (err) return {{}, Invalid("CORVANE_ALLOWED_ORIGINS", err.message())};
    settings.allowed_origins = std::move(origins);
  }
  if (const std::string value = env("CORVANE_ALLOWED_HOSTS"); !value.empty()) {
    auto [hosts, err] = ParseHosts(value);
    if (err) return {{}, Invalid("CORVANE_ALLOWED_HOSTS", err.message())};
    settings.allowed_hosts = std::move(hosts);
  }
  return {std::move(settings), {}};
}

}  // namespace corvane::auth
