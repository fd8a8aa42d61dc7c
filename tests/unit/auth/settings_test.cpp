/*
 * Hands ReadSettings a map in place of the process environment and checks the defaults, the form
 * in which valid values are stored and the errors for bad ones. The other tests call the parsers
 * and the origin and host checks directly, with tables of edge cases. No test changes the real
 * environment, so they don't depend on each other.
 */
#include "auth/settings.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "auth/origin.hpp"
#include "platform/argon2/argon2.hpp"

namespace corvane::auth {
namespace {

using namespace std::chrono_literals;

// A name missing from the map reads as an empty string, so ReadSettings can't tell an unset
// variable from an empty one.
Result<Settings> Read(const std::map<std::string, std::string>& vars) {
  return ReadSettings([&vars](const char* name) {
    auto it = vars.find(name);
    return it == vars.end() ? std::string() : it->second;
  });
}

TEST(SettingsTest, NothingSetIsAccessControlOffWithDefaults) {
  auto [s, err] = Read({{"WG_CONF_DIR", "./data/"}});
  ASSERT_FALSE(err) << err.message();
  EXPECT_FALSE(s.enabled());
  // The directory "./data/" is put in normal form: the leading "./" is gone and the slash is not
  // doubled.
  EXPECT_EQ(s.token_file, "data/corvane-tokens.json");
  EXPECT_EQ(s.idle_timeout, 30min);
  EXPECT_EQ(s.lifetime, 8h);
  EXPECT_FALSE(s.behind_https);
  // No value at all, which is kept apart from a list without entries.
  EXPECT_FALSE(s.allowed_origins.has_value());
  EXPECT_FALSE(s.allowed_hosts.has_value());
}

TEST(SettingsTest, ValuesAreTakenWhenValid) {
  auto [hash, hash_err] = platform::argon2::Hash("pw", {.memory_kib = 64, .passes = 1, .lanes = 1});
  ASSERT_FALSE(hash_err);
  auto [s, err] =
      Read({{"CORVANE_ADMIN_PASSWORD_HASH", hash},
            {"CORVANE_TOKEN_FILE", "/etc/corvane/tokens.json"},
            {"CORVANE_SESSION_IDLE_TIMEOUT", "90"},
            {"CORVANE_SESSION_LIFETIME", "2h"},
            {"CORVANE_BEHIND_HTTPS", "true"},
            {"CORVANE_ALLOWED_ORIGINS", "https://VPN.example.org:443, http://127.0.0.1:5000"},
            {"CORVANE_ALLOWED_HOSTS", "LocalHost,127.0.0.1:5000,::1"}});
  ASSERT_FALSE(err) << err.message();
  EXPECT_TRUE(s.enabled());
  EXPECT_EQ(s.token_file, "/etc/corvane/tokens.json");
  // A number without a unit means seconds.
  EXPECT_EQ(s.idle_timeout, 90s);
  EXPECT_EQ(s.lifetime, 2h);
  EXPECT_TRUE(s.behind_https);
  // Host names are lower-cased and the default port of the scheme is dropped, so :443 goes from
  // the https origin while :5000 stays.
  EXPECT_EQ(*s.allowed_origins,
            (std::vector<std::string>{"https://vpn.example.org", "http://127.0.0.1:5000"}));
  // A bare IPv6 address gets the brackets it has in a Host header.
  EXPECT_EQ(*s.allowed_hosts, (std::vector<std::string>{"localhost", "127.0.0.1:5000", "[::1]"}));
}

TEST(SettingsTest, BadValuesNameTheirVariable) {
  // Each value is set alone, so the error can only be about that variable. The second hash has
  // parameters and one field after them, where the encoded form needs both salt and hash.
  struct Case {
    const char* name;
    std::string value;
  } cases[] = {
      {"CORVANE_ADMIN_PASSWORD_HASH", "hunter2"},
      {"CORVANE_ADMIN_PASSWORD_HASH", "$argon2id$v=19$m=64,t=1,p=1$c29tZXNhbHQ"},
      {"CORVANE_SESSION_IDLE_TIMEOUT", "0"},
      {"CORVANE_SESSION_IDLE_TIMEOUT", "15 m"},
      {"CORVANE_SESSION_LIFETIME", "1d"},
      {"CORVANE_SESSION_LIFETIME", "-5"},
      {"CORVANE_BEHIND_HTTPS", "yes"},
      {"CORVANE_ALLOWED_ORIGINS", "127.0.0.1:5000"},
      {"CORVANE_ALLOWED_ORIGINS", "http://127.0.0.1:5000/"},
      {"CORVANE_ALLOWED_ORIGINS", "ftp://example.org"},
      {"CORVANE_ALLOWED_ORIGINS", "http://a.example,"},
      {"CORVANE_ALLOWED_ORIGINS", "http://a.example:99999"},
      {"CORVANE_ALLOWED_HOSTS", "http://localhost"},
      {"CORVANE_ALLOWED_HOSTS", "local host"},
      {"CORVANE_ALLOWED_HOSTS", "[::1"},
  };
  for (const Case& c : cases) {
    auto [s, err] = Read({{c.name, c.value}});
    ASSERT_TRUE(err) << c.name << "=" << c.value;
    EXPECT_TRUE(err.message().starts_with(std::string(c.name) + ": ")) << err.message();
    // The message must not repeat this value: someone may have put the password itself there
    // instead of its hash.
    if (std::string_view(c.name) == "CORVANE_ADMIN_PASSWORD_HASH") {
      EXPECT_EQ(err.message().find(c.value), std::string::npos) << err.message();
    }
  }
}

TEST(ParseDurationTest, Units) {
  // Leading zeros don't make a number octal: "007" is 7 s.
  struct Case {
    const char* text;
    std::chrono::seconds want;
  } cases[] = {{"1", 1s}, {"45s", 45s}, {"15m", 15min}, {"12h", 12h}, {"007", 7s}};
  for (const Case& c : cases) {
    auto [d, err] = ParseDuration(c.text);
    ASSERT_FALSE(err) << c.text;
    EXPECT_EQ(d, c.want) << c.text;
  }
  // One number and at most one unit are accepted, so "1h30m" fails; so do zero, a leading space
  // and a number that is too large.
  for (const char* bad : {"", "s", "m", "1.5h", "1h30m", "0s", "9999999999", " 5"}) {
    EXPECT_TRUE(ParseDuration(bad).err) << bad;
  }
}

TEST(OriginTest, TrustedOriginsAreAbsentOwnOrListed) {
  const std::vector<std::string> listed = {"https://admin.example.org", "http://127.0.0.1:5000"};
  // An empty origin stands for a request without the header. An origin is otherwise compared as a
  // whole, which is why a listed name followed by ".evil.test" fails.
  struct Case {
    const char* origin;
    const char* host;
    bool trusted;
  } cases[] = {
      {"", "127.0.0.1:5000", true},
      {"http://127.0.0.1:5000", "127.0.0.1:5000", true},
      {"https://vpn.example.org", "vpn.example.org", true},
      {"https://ADMIN.example.org", "vpn.example.org", true},
      {"http://127.0.0.1:5001", "127.0.0.1:5000", false},  // another port of the same host
      {"http://localhost:5000", "127.0.0.1:5000", false},  // another name of the same host
      {"null", "127.0.0.1:5000", false},
      {"https://admin.example.org.evil.test", "vpn.example.org", false},
      {"http://admin.example.org", "vpn.example.org", false},  // the scheme counts
  };
  for (const Case& c : cases) {
    EXPECT_EQ(OriginTrusted(c.origin, c.host, listed), c.trusted) << c.origin << " " << c.host;
  }
  // With an empty list only the request's own host is left to match, and an address is not the
  // same as a name for it.
  EXPECT_FALSE(OriginTrusted("http://127.0.0.1:5000", "localhost:5000", {}));
}

TEST(OriginTest, HostsMatchByNameOrNameAndPort) {
  const auto [hosts, err] = ParseHosts("localhost,127.0.0.1:5000,[::1]");
  ASSERT_FALSE(err);
  struct Case {
    const char* host;
    bool allowed;
  } cases[] = {
      {"localhost", true},
      {"localhost:8080", true},
      {"LOCALHOST:5000", true},
      {"127.0.0.1:5000", true},
      {"127.0.0.1", false},
      {"127.0.0.1:5001", false},
      {"[::1]:5000", true},
      {"[::1]", true},
      {"", false},
      {"evil.test", false},
      {"localhost.evil.test", false},
      {"localhost:5000:1", false},
      {"localhost@evil.test", false},
  };
  for (const Case& c : cases) EXPECT_EQ(HostAllowed(hosts, c.host), c.allowed) << c.host;
}

}  // namespace
}  // namespace corvane::auth
