/*
 * Turns environment variables into a checked Settings value. ReadSettings takes the variables one
 * after another through the env callback and returns at the first bad one, so a caller gets either
 * a complete result or an error that starts with the variable's name. The parsers for durations
 * and proxy ranges report only what is wrong with the text, and ReadSettings adds the name.
 * InRange is the counterpart of ParseProxies and tests an address against one parsed range.
 */
#include "auth/settings.hpp"

#include "auth/origin.hpp"
#include "platform/argon2/argon2.hpp"
#include "platform/fs/fs.hpp"

namespace corvane::auth {
namespace {

Error Invalid(const char* name, const std::string& reason) {
  return Error(std::string(name) + ": " + reason);
}

// Strips spaces and tabs only. Text made up of nothing else comes back empty.
std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

}  // namespace

Result<std::vector<platform::net::Prefix>> ParseProxies(std::string_view text) {
  std::vector<platform::net::Prefix> ranges;
  for (;;) {
    const size_t comma = text.find(',');
    // Without a comma, substr(0, npos) takes the whole remaining text, and the loop ends after
    // this entry. An empty entry, as between two commas, is not skipped but goes to ParseAddress
    // like the others.
    const std::string_view entry = Trim(text.substr(0, comma));
    if (entry.find('/') != std::string_view::npos) {
      auto [range, err] = platform::net::ParseCidr(entry);
      if (err) return {{}, Error("\"" + std::string(entry) + "\" is not an address or CIDR range")};
      ranges.push_back(range);
    } else if (auto address = platform::net::ParseAddress(entry)) {
      platform::net::Prefix range;
      // A single address becomes a range of one: all its bits are network bits and the mask is all
      // ones, so InRange needs no special case for it.
      range.address = range.network = *address;
      range.bits = address->IsV4() ? 32 : 128;
      range.mask.size = address->size;
      for (size_t i = 0; i < address->size; ++i) range.mask.bytes[i] = 0xFF;
      ranges.push_back(range);
    } else {
      return {{}, Error("\"" + std::string(entry) + "\" is not an address or CIDR range")};
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return {std::move(ranges), {}};
}

bool InRange(const platform::net::Prefix& range, const platform::net::Address& address) {
  if (range.network.size != address.size) return false;
  for (size_t i = 0; i < address.size; ++i) {
    if ((address.bytes[i] & range.mask.bytes[i]) != range.network.bytes[i]) return false;
  }
  return true;
}

// Reads the unit from the last character, then the rest as digits: "15m" gives 15 * 60 = 900
// seconds, and "90" without a unit is 90 seconds.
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
  // The text can be empty here when it was a unit alone, such as "s". Nine digits at most keep the
  // product within int64_t: 999999999 hours are about 3.6 * 10^12 seconds.
  if (text.empty() || text.size() > 9) return {{}, bad};
  int64_t value = 0;
  for (char c : text) {
    // Signs, decimal points and inner spaces fail here too, so "-5s" and "1.5h" are refused.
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
    // Only the error matters here, not whether the empty password matches: a string that Parse
    // accepts may still be one that Verify cannot process.
    if (auto [match, err] = platform::argon2::Verify(settings.password_hash, ""); err) {
      return {{}, Invalid(name, err.message())};
    }
  }

  settings.token_file = TokenFilePath(env);

  struct DurationSetting {
    const char* name;
    std::chrono::seconds* target;
  };
  // Each row ties a variable to the field it fills. An empty value skips the row, which leaves the
  // default from Settings in place.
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
    // The match is exact, so "True" or "1" stops with an error instead of being taken as false.
    if (value != "true" && value != "false") {
      return {{}, Invalid("CORVANE_BEHIND_HTTPS", "must be true or false")};
    }
    settings.behind_https = value == "true";
  }

  // The optional is assigned only for a non-empty value, so nullopt still tells a reader of
  // Settings that no list was given.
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
  if (const std::string value = env("CORVANE_TRUSTED_PROXIES"); !value.empty()) {
    auto [ranges, err] = ParseProxies(value);
    if (err) return {{}, Invalid("CORVANE_TRUSTED_PROXIES", err.message())};
    settings.trusted_proxies = std::move(ranges);
  }
  return {std::move(settings), {}};
}

}  // namespace corvane::auth
