#include "config/config.hpp"

#include <charconv>
#include <cstdlib>
#include <string>

#include "platform/fs/fs.hpp"

namespace corvane::config {
namespace {

constexpr std::string_view kModeVariable = "CORVANE_MODE";
constexpr std::string_view kHeavyMemoryVariable = "CORVANE_HEAVY_MEMORY_MIB";

std::string Text(const Lookup& env, std::string_view name) { return env(name).value_or(""); }

// Keeps the first problem found: the one the reader meets first is the one reported.
void Report(Loaded& loaded, Problem problem) {
  if (!loaded.problem) loaded.problem = std::move(problem);
}

// A decimal integer: an optional sign and digits, nothing else, within 64 bits.
std::optional<int64_t> ParseInteger(std::string_view text) {
  // from_chars takes a "-" but not a "+".
  const std::string_view digits = text.starts_with('+') ? text.substr(1) : text;
  if (digits.starts_with('-') && digits.size() != text.size()) return std::nullopt;
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// Empty, or why the text cannot name a network interface: 1 to 15 of the characters that
// wg-quick allows in one, not starting with "-" (it would read as an option), not "." or "..".
std::string InterfaceNameProblem(std::string_view name) {
  if (name.size() > 15) return "must be 1 to 15 characters long";
  if (name == "." || name == ".." || name.front() == '-') return "is not an interface name";
  for (char c : name) {
    const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                         (c >= '0' && c <= '9') || c == '_' || c == '=' || c == '+' || c == '.' ||
                         c == '-';
    if (!allowed) return "may only hold letters, digits and _=+.-";
  }
  return {};
}

// A whole number from 1 to `most`; nullopt when the setting is unset or empty, a Problem
// (the first one found is kept) when it holds anything else.
std::optional<uint64_t> Count(const Lookup& env, std::string_view name, uint64_t most,
                              std::string_view unit, Loaded& loaded) {
  const std::string text = Text(env, name);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec == std::errc() && end == text.data() + text.size() && value >= 1 && value <= most) {
    return value;
  }
  Report(loaded, Problem{std::string(name) + " must be a whole number of " + std::string(unit) +
                             " from 1 to " + std::to_string(most),
                         "value", text});
  return std::nullopt;
}

}  // namespace

Lookup ProcessEnvironment() {
  return [](std::string_view name) -> std::optional<std::string> {
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
}

Result<int64_t> Smtp::Port() const {
  if (!port) return {0, Error("invalid SMTP_PORT \"" + port_text + "\"")};
  return {*port, {}};
}

std::optional<Mode> ParseMode(std::string_view text) {
  if (text == "debug") return Mode::kDebug;
  if (text.empty() || text == "release" || text == "test") return Mode::kRelease;
  return std::nullopt;
}

std::optional<Problem> CheckEarly(const Lookup& env) {
  const std::optional<std::string> mode = env(kModeVariable);
  if (!mode || ParseMode(*mode)) return std::nullopt;
  return Problem{"CORVANE_MODE must be debug, release, test or unset", "value", *mode};
}

Loaded Load(const Lookup& env) {
  Loaded loaded;
  Config& c = loaded.config;
  c.conf_dir = platform::fs::CleanPath(Text(env, "WG_CONF_DIR"));
  c.interface_name = Text(env, "WG_INTERFACE_NAME");
  c.server = Text(env, "SERVER");
  c.port = Text(env, "PORT");
  // .env may set the mode too; there, a value the early check never saw is release.
  c.mode = ParseMode(Text(env, kModeVariable)).value_or(Mode::kRelease);
  c.smtp.host = Text(env, "SMTP_HOST");
  c.smtp.port_text = Text(env, "SMTP_PORT");
  c.smtp.port = ParseInteger(c.smtp.port_text);
  c.smtp.username = Text(env, "SMTP_USERNAME");
  c.smtp.password = Text(env, "SMTP_PASSWORD");
  c.smtp.from = Text(env, "SMTP_FROM");
  if (std::string tmp = Text(env, "TMPDIR"); !tmp.empty()) c.temp_dir = std::move(tmp);
  c.wg_device = Text(env, "CORVANE_WG_DEVICE");
  if (!c.wg_device.empty()) {
    if (std::string why = InterfaceNameProblem(c.wg_device); !why.empty()) {
      Report(loaded, Problem{"CORVANE_WG_DEVICE " + why, "value", c.wg_device});
    }
  }
  // The token file's default lies in the configuration directory as cleaned above.
  auto [access, access_err] = auth::ReadSettings([&env, &c](const char* name) {
    return std::string_view(name) == "WG_CONF_DIR" ? c.conf_dir : Text(env, name);
  });
  if (access_err) {
    Report(loaded, Problem{"invalid setting", "err", access_err.message()});
  } else {
    c.access = std::move(access);
  }
  constexpr uint64_t kDay = 24 * 60 * 60;
  Connections& n = c.connections;
  n.request_timeout = Count(env, "CORVANE_REQUEST_TIMEOUT", kDay, "seconds", loaded);
  n.idle_timeout = Count(env, "CORVANE_IDLE_TIMEOUT", kDay, "seconds", loaded);
  n.write_timeout = Count(env, "CORVANE_WRITE_TIMEOUT", kDay, "seconds", loaded);
  n.shutdown_timeout = Count(env, "CORVANE_SHUTDOWN_TIMEOUT", kDay, "seconds", loaded);
  n.max_connections = Count(env, "CORVANE_MAX_CONNECTIONS", 1 << 20, "connections", loaded);
  n.body_budget = Count(env, "CORVANE_BODY_BUDGET", uint64_t{1} << 40, "bytes", loaded);
  // Up to 1 TiB: a budget is a bound, not a wish.
  if (auto mib = Count(env, kHeavyMemoryVariable, uint64_t{1} << 20, "MiB", loaded)) {
    c.heavy_memory_bytes = static_cast<size_t>(*mib) << 20;
  }
  return loaded;
}

}  // namespace corvane::config
