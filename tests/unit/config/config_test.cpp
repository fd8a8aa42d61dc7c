/*
 * Checks how Load turns a variable lookup into a Config plus at most one problem, and how
 * CheckEarly judges the mode by a stricter rule. Env supplies the lookup from a map, so the real
 * process environment plays no part. A problem carries a message, a field and a value, and the
 * tests pin these texts exactly. Some bad values do not show up as a load problem: an unusable
 * SMTP port is reported only when Port() is asked for it.
 */
#include "config/config.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

namespace corvane::config {
namespace {

// An environment of exactly these variables.
Lookup Env(std::map<std::string, std::string> vars) {
  // The map is moved into the lambda, so the lookup stays valid after Env returns. An absent name
  // gives nullopt while a variable set to "" gives an empty string, which lets the tests tell the
  // two apart.
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    // This map's find takes a std::string key, so the view has to be copied into one.
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(ConfigTest, NothingSet) {
  const Loaded loaded = Load(Env({}));
  EXPECT_FALSE(loaded.problem);
  const Config& c = loaded.config;
  EXPECT_EQ(c.conf_dir, "");
  EXPECT_EQ(c.interface_name, "");
  // Host and port are joined by a colon even when both are empty.
  EXPECT_EQ(c.ListenAddress(), ":");
  EXPECT_EQ(c.mode, Mode::kRelease);
  EXPECT_EQ(c.temp_dir, "/tmp");
  // A missing port does not stop the load; the error waits in Port() and quotes the text as it was
  // given, here nothing.
  EXPECT_EQ(c.smtp.Port().err.message(), "invalid SMTP_PORT \"\"");
  EXPECT_EQ(c.wg_device, "");
}

TEST(ConfigTest, EverySetting) {
  // Doubled slashes, the "." part and the trailing slash are cleaned away, leaving
  // "/etc/wireguard". The interface file name below is kept as given.
  const Loaded loaded = Load(Env({{"WG_CONF_DIR", "/etc//wireguard/./"},
                                  {"WG_INTERFACE_NAME", "wg0.conf"},
                                  {"SERVER", "127.0.0.1"},
                                  {"PORT", "5000"},
                                  {"CORVANE_MODE", "debug"},
                                  {"SMTP_HOST", "smtp.example.org"},
                                  {"SMTP_PORT", "+465"},
                                  {"SMTP_USERNAME", "vpn"},
                                  {"SMTP_PASSWORD", "secret"},
                                  {"SMTP_FROM", "Corvane <vpn@example.org>"},
                                  {"TMPDIR", "/var/tmp"},
                                  {"CORVANE_WG_DEVICE", "wg0"}}));
  EXPECT_FALSE(loaded.problem);
  const Config& c = loaded.config;
  EXPECT_EQ(c.conf_dir, "/etc/wireguard");
  EXPECT_EQ(c.interface_name, "wg0.conf");
  EXPECT_EQ(c.ListenAddress(), "127.0.0.1:5000");
  EXPECT_EQ(c.mode, Mode::kDebug);
  EXPECT_EQ(c.smtp.host, "smtp.example.org");
  // SMTP_PORT accepts a leading plus sign, which the connection limits refuse.
  EXPECT_EQ(c.smtp.Port().value, 465);
  EXPECT_EQ(c.smtp.username, "vpn");
  EXPECT_EQ(c.smtp.password, "secret");
  EXPECT_EQ(c.smtp.from, "Corvane <vpn@example.org>");
  EXPECT_EQ(c.temp_dir, "/var/tmp");
  EXPECT_EQ(c.wg_device, "wg0");
}

// The device name reaches wg's command line and a /sys path: only interface names pass.
TEST(ConfigTest, DeviceNames) {
  // Empty counts as unset and passes. "123456789012345" has 15 characters, the longest length
  // allowed; the first bad case has 16.
  for (const char* good : {"", "wg0", "wg-office.1", "a", "A_b=c+d", "123456789012345"}) {
    const Loaded loaded = Load(Env({{"CORVANE_WG_DEVICE", good}}));
    EXPECT_FALSE(loaded.problem) << good;
    EXPECT_EQ(loaded.config.wg_device, good);
  }
  // Each value breaks one rule and has to get that rule's message. "." and ".." consist of allowed
  // characters but are directory references in a path, and "-x" would look like an option on a
  // command line, so they need a rule beyond the character set. "wg0\n" shows that a trailing
  // newline is not trimmed.
  struct Bad {
    const char* value;
    const char* message;
  } bad[] = {
      {"1234567890123456", "CORVANE_WG_DEVICE must be 1 to 15 characters long"},
      {".", "CORVANE_WG_DEVICE is not an interface name"},
      {"..", "CORVANE_WG_DEVICE is not an interface name"},
      {"-x", "CORVANE_WG_DEVICE is not an interface name"},
      {"wg 0", "CORVANE_WG_DEVICE may only hold letters, digits and _=+.-"},
      {"wg/0", "CORVANE_WG_DEVICE may only hold letters, digits and _=+.-"},
      {"wg0\n", "CORVANE_WG_DEVICE may only hold letters, digits and _=+.-"},
  };
  for (const Bad& b : bad) {
    const Loaded loaded = Load(Env({{"CORVANE_WG_DEVICE", b.value}}));
    ASSERT_TRUE(loaded.problem) << b.value;
    EXPECT_EQ(loaded.problem->message, b.message);
    EXPECT_EQ(loaded.problem->field, "value");
    EXPECT_EQ(loaded.problem->value, b.value);
  }
}

TEST(ConfigTest, ModeAndPortTexts) {
  // The same text goes through both readers, which may disagree: for "Debug", Load falls back to
  // release while CheckEarly reports a problem. Case matters in both.
  struct Case {
    const char* value;
    std::optional<Mode> mode;  // after .env: only "debug" is debug
    bool early_problem;        // in the process environment before .env
  };
  const Case cases[] = {
      {"debug", Mode::kDebug, false}, {"release", Mode::kRelease, false},
      {"test", Mode::kRelease, false}, {"", Mode::kRelease, false},
      {"Debug", Mode::kRelease, true}, {"verbose", Mode::kRelease, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(Load(Env({{"CORVANE_MODE", c.value}})).config.mode, c.mode);
    const auto problem = CheckEarly(Env({{"CORVANE_MODE", c.value}}));
    ASSERT_EQ(problem.has_value(), c.early_problem);
    if (problem) {
      EXPECT_EQ(problem->message, "CORVANE_MODE must be debug, release, test or unset");
      EXPECT_EQ(problem->field, "value");
      EXPECT_EQ(problem->value, c.value);
    }
  }
  EXPECT_FALSE(CheckEarly(Env({})));

  // The port is read as a signed 64-bit decimal without a check against real port numbers, so -1
  // is kept. INT64_MAX parses and the next number up gives nullopt instead of wrapping. A lone
  // sign, a leading blank and hex are refused.
  struct Port {
    const char* text;
    std::optional<int64_t> port;
  };
  const Port ports[] = {{"25", 25},
                        {"-1", -1},
                        {"9223372036854775807", INT64_MAX},
                        {"-9223372036854775808", INT64_MIN},
                        {"9223372036854775808", std::nullopt},
                        {"", std::nullopt},
                        {"+", std::nullopt},
                        {" 25", std::nullopt},
                        {"0x19", std::nullopt}};
  for (const Port& p : ports) {
    SCOPED_TRACE(p.text);
    const Smtp smtp = Load(Env({{"SMTP_PORT", p.text}})).config.smtp;
    EXPECT_EQ(smtp.port, p.port);
    if (!p.port) {
      // The original text has to survive a failed parse, because the message quotes it.
      EXPECT_EQ(smtp.Port().err.message(), "invalid SMTP_PORT \"" + std::string(p.text) + "\"");
    }
  }
}

TEST(ConfigTest, ConnectionLimits) {
  // Values at the edges of their ranges: 1 and 86400 seconds, 1048576 = 2^20 connections,
  // 1099511627776 = 2^40 bytes. "007" is decimal 7, so leading zeros neither fail nor mean octal.
  const Loaded set = Load(Env({{"CORVANE_REQUEST_TIMEOUT", "1"},
                               {"CORVANE_IDLE_TIMEOUT", "86400"},
                               {"CORVANE_WRITE_TIMEOUT", "007"},
                               {"CORVANE_MAX_CONNECTIONS", "1048576"},
                               {"CORVANE_BODY_BUDGET", "1099511627776"}}));
  // The streamed message is evaluated only if the assertion fails, so the optional is dereferenced
  // only when it holds a problem.
  ASSERT_FALSE(set.problem) << set.problem->message;
  const Connections& n = set.config.connections;
  EXPECT_EQ(n.request_timeout, 1u);
  EXPECT_EQ(n.idle_timeout, 86400u);
  EXPECT_EQ(n.write_timeout, 7u);
  EXPECT_EQ(n.max_connections, 1u << 20);
  EXPECT_EQ(n.body_budget, uint64_t{1} << 40);
  // Empty is unset: the engine's defaults apply.
  const Loaded empty = Load(Env({{"CORVANE_REQUEST_TIMEOUT", ""}}));
  EXPECT_FALSE(empty.problem);
  EXPECT_EQ(empty.config.connections.request_timeout, std::nullopt);
  EXPECT_EQ(Load(Env({})).config.connections.body_budget, std::nullopt);

  // 0 and 86401 lie just outside the range for seconds. The rest are not plain digits (a fraction,
  // a blank, a sign, a unit) or, like the long run of nines, too large for 64 bits; overflow has
  // to be reported, not wrapped into range.
  struct Case {
    const char* name;
    const char* value;
    const char* message;
  } cases[] = {
      {"CORVANE_REQUEST_TIMEOUT", "0", "seconds from 1 to 86400"},
      {"CORVANE_REQUEST_TIMEOUT", "86401", "seconds from 1 to 86400"},
      {"CORVANE_IDLE_TIMEOUT", "1.5", "seconds from 1 to 86400"},
      {"CORVANE_WRITE_TIMEOUT", " 5", "seconds from 1 to 86400"},
      {"CORVANE_WRITE_TIMEOUT", "+5", "seconds from 1 to 86400"},
      {"CORVANE_MAX_CONNECTIONS", "-3", "connections from 1 to 1048576"},
      {"CORVANE_MAX_CONNECTIONS", "99999999999999999999999", "connections from 1 to 1048576"},
      {"CORVANE_BODY_BUDGET", "64MiB", "bytes from 1 to 1099511627776"},
  };
  for (const Case& c : cases) {
    const Loaded loaded = Load(Env({{c.name, c.value}}));
    ASSERT_TRUE(loaded.problem) << c.name << "=" << c.value;
    // The expected message is built from the variable's name and the unit with its range, so each
    // setting must name its own unit: seconds, connections or bytes.
    EXPECT_EQ(loaded.problem->message,
              std::string(c.name) + " must be a whole number of " + c.message);
    EXPECT_EQ(loaded.problem->field, "value");
    EXPECT_EQ(loaded.problem->value, c.value);
  }
}

// The setting is given in MiB but stored in bytes, a shift by 20: "256" becomes 268435456. Unset
// and empty both give 64 MiB, and the largest accepted value, 1048576 MiB, is 2^40 bytes.
TEST(ConfigTest, HeavyMemoryBudget) {
  EXPECT_EQ(Load(Env({})).config.heavy_memory_bytes, size_t{64} << 20);
  struct Case {
    const char* text;
    // Zero is free to serve as the marker because "0" itself is refused, so no accepted text
    // yields it.
    size_t bytes;  // 0: refused
  };
  const Case cases[] = {
      {"", size_t{64} << 20}, {"1", size_t{1} << 20}, {"256", size_t{256} << 20},
      {"1048576", size_t{1} << 40},
      {"0", 0}, {"-1", 0}, {"+8", 0}, {"1048577", 0}, {"64MiB", 0}, {"6.5", 0}, {" 8", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const Loaded loaded = Load(Env({{"CORVANE_HEAVY_MEMORY_MIB", c.text}}));
    if (c.bytes == 0) {
      ASSERT_TRUE(loaded.problem);
      EXPECT_EQ(loaded.problem->message,
                "CORVANE_HEAVY_MEMORY_MIB must be a whole number of MiB from 1 to 1048576");
      EXPECT_EQ(loaded.problem->field, "value");
      EXPECT_EQ(loaded.problem->value, c.text);
    } else {
      EXPECT_FALSE(loaded.problem);
      EXPECT_EQ(loaded.config.heavy_memory_bytes, c.bytes);
    }
  }
}

}  // namespace
}  // namespace corvane::config

namespace corvane::config {
namespace {

// The reader meets the settings in one order and keeps the first problem it finds.
TEST(ConfigTest, TheFirstProblemFoundIsReported) {
  // All three values are bad, yet only the device is reported. The order comes from Load, not from
  // the map, which would sort CORVANE_IDLE_TIMEOUT first.
  const Loaded loaded = Load(Env({{"CORVANE_WG_DEVICE", "-x"},
                                  {"CORVANE_SESSION_LIFETIME", "soon"},
                                  {"CORVANE_IDLE_TIMEOUT", "0"}}));
  ASSERT_TRUE(loaded.problem);
  EXPECT_EQ(loaded.problem->message, "CORVANE_WG_DEVICE is not an interface name");
  // With the device gone, the session lifetime is reported ahead of the idle timeout.
  const Loaded second = Load(Env({{"CORVANE_SESSION_LIFETIME", "soon"},
                                  {"CORVANE_IDLE_TIMEOUT", "0"}}));
  ASSERT_TRUE(second.problem);
  EXPECT_EQ(second.problem->message, "invalid setting");
  // This kind of problem has a general message and names the variable at the start of its value,
  // while the device and limit problems name it in the message.
  EXPECT_TRUE(second.problem->value.starts_with("CORVANE_SESSION_LIFETIME: ")) << second.problem->value;
}

// The access-control settings come through the same reader; the token file's default lies in
// the configuration directory as cleaned.
TEST(ConfigTest, AccessSettingsAndTheTokenFile) {
  // ".//data/./" is cleaned to "data" before the default file name is appended; joining the raw
  // text would give a different path.
  EXPECT_EQ(Load(Env({{"WG_CONF_DIR", ".//data/./"}})).config.access.token_file,
            "data/corvane-tokens.json");
  // An explicit token file is taken as it is and does not depend on the configuration directory.
  EXPECT_EQ(Load(Env({{"WG_CONF_DIR", "/srv/wg"}, {"CORVANE_TOKEN_FILE", "/etc/t.json"}}))
                .config.access.token_file,
            "/etc/t.json");
  const Loaded proxies =
      Load(Env({{"CORVANE_TRUSTED_PROXIES", "127.0.0.1, 10.0.0.0/8,fd00::/8"}}));
  ASSERT_FALSE(proxies.problem);
  ASSERT_EQ(proxies.config.access.trusted_proxies.size(), 3u);
  EXPECT_EQ(proxies.config.access.trusted_proxies[1].bits, 8);
  EXPECT_TRUE(Load(Env({})).config.access.trusted_proxies.empty());
  // An IPv4 prefix has at most 32 bits, host names are not accepted, and a trailing comma leaves
  // an empty entry that fails the whole list. A single blank is not the same as unset.
  for (const char* bad : {"10.0.0.0/33", "proxy.example.org", "127.0.0.1,", " "}) {
    const Loaded loaded = Load(Env({{"CORVANE_TRUSTED_PROXIES", bad}}));
    ASSERT_TRUE(loaded.problem) << bad;
    EXPECT_EQ(loaded.problem->message, "invalid setting") << bad;
    EXPECT_TRUE(loaded.problem->value.starts_with("CORVANE_TRUSTED_PROXIES: ")) << bad;
  }
}

// ParseMode itself does not fall back: unknown text gives nullopt and the caller decides. Empty
// text is known and means release, as does "test".
TEST(ConfigTest, ModeIsParsedOnce) {
  struct Case {
    const char* text;
    std::optional<Mode> mode;
  } cases[] = {{"debug", Mode::kDebug}, {"release", Mode::kRelease}, {"test", Mode::kRelease},
               {"", Mode::kRelease},    {"Debug", std::nullopt},    {"prod", std::nullopt}};
  for (const Case& c : cases) EXPECT_EQ(ParseMode(c.text), c.mode) << c.text;
}

}  // namespace
}  // namespace corvane::config
