/*
 * Runs IsValid on Client and Server records built in memory and compares the texts of the
 * violations with an expected list, so both the wording and the order of the messages are fixed
 * here. Most cases start from a fresh record that breaks no rule and change only what they are
 * about, which ties the messages to that change. The tests go from single fields to records that
 * break many rules at once, and also cover very long inputs and bytes that a JSON request body
 * cannot carry.
 */
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "model/model.hpp"

namespace corvane::model {
namespace {

// Keeps the order of the violations, since callers compare whole lists. The check inside is an
// EXPECT because a fatal ASSERT cannot be used in a function that returns a value.
std::vector<std::string> Messages(const std::vector<Error>& errors) {
  std::vector<std::string> out;
  for (const Error& e : errors) {
    EXPECT_TRUE(e) << "a violation must be a failure";
    out.push_back(e.message());
  }
  return out;
}

// This record must break no rule, or its own messages would turn up in each case built on it. The
// empty email is allowed, and fields not set here have no rule that their defaults break.
Client ValidClient() {
  Client c;
  c.Name = "laptop";
  c.Email = "";
  c.AllowedIPs = std::vector<std::string>{"0.0.0.0/0"};
  c.Address = std::vector<std::string>{"10.6.6.2/32"};
  return c;
}

// Only the address and the endpoint have to be given; the other rules accept the defaults. The
// case named valid checks this record unchanged.
Server ValidServer() {
  Server s;
  s.Address = std::vector<std::string>{"10.6.6.1/24"};
  s.ListenPort = 51820;
  s.Endpoint = "vpn.example.com:51820";
  return s;
}

// Repeats a whole piece of text. The fill constructor of std::string takes a single char, which
// cannot hold the two bytes of é.
std::string Repeat(std::string_view part, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += part;
  return out;
}

using Messages_t = std::vector<std::string>;

TEST(ClientValidationTest, NameLengthCountsBytes) {
  const std::string kLength = "name field must be between 2-40 chars";
  struct Case {
    std::string name;
    Messages_t expected;
  };
  // Twenty é are 40 bytes and pass, 21 are 42 bytes and fail. An empty name breaks two rules and
  // gets both messages, and a lone line break is both too short and a control character, with the
  // length reported first. Tab is the control character that is let through. The nul case gives
  // its length, 5, because a plain C string would end at the nul.
  const Case cases[] = {
      {"ab", {}},
      {std::string(40, 'x'), {}},
      {"a", {kLength}},
      {std::string(41, 'x'), {kLength}},
      {Repeat("é", 20), {}},  // 40 bytes
      {Repeat("é", 21), {kLength}},
      {"é", {}},  // one character, two bytes
      {"", {"name est requis", kLength}},
      {"tab\tinside", {}},
      {"line\nbreak", {"name field must not contain control characters"}},
      {"cr\r", {"name field must not contain control characters"}},
      {std::string("nul\0x", 5), {"name field must not contain control characters"}},
      {"del\x7f", {"name field must not contain control characters"}},
      {"\n", {kLength, "name field must not contain control characters"}},
  };
  for (const Case& c : cases) {
    Client client = ValidClient();
    client.Name = c.name;
    EXPECT_EQ(Messages(IsValid(client)), c.expected) << "name \"" << c.name << "\"";
  }
}

TEST(ClientValidationTest, EmailMustMatchThePattern) {
  struct Case {
    std::string email;
    bool valid;
  };
  // A domain label may have 63 characters but not 64, and may neither be empty nor begin or end
  // with a hyphen. White space is refused also at the very end, so the line break in the last
  // position must count as part of the address.
  const Case cases[] = {
      {"", true},
      {"user@example.com", true},
      {"user@localhost", true},  // one label, no dot
      {"a.b!#$%&'*+/=?^_`{|}~-c@x-y.z0", true},
      {"u@" + std::string(63, 'a') + ".com", true},
      {"u@a.b.c.d.e", true},
      {"USER@EXAMPLE.COM", true},
      {"u@" + std::string(64, 'a') + ".com", false},
      {"user@example.com.", false},
      {"user@-example.com", false},
      {"user@example-.com", false},
      {"user@example..com", false},
      {"user@.example.com", false},
      {"user@", false},
      {"@example.com", false},
      {"user", false},
      {"us er@example.com", false},
      {" user@example.com", false},
      {"user@example.com ", false},
      {"user@example.com\n", false},
      {"user\n@example.com", false},
      {"user@ex\tample.com", false},
      {"a@b@c", false},
      {"user@exa_mple.com", false},
      {"(user)@example.com", false},
      {"usér@example.com", false},
      {"user@exämple.com", false},
  };
  for (const Case& c : cases) {
    Client client = ValidClient();
    client.Email = c.email;
    // The message carries the address just as it was given, without quoting or escaping, so a
    // refused line break or tab appears in the expected text as well.
    const Messages_t expected =
        c.valid ? Messages_t{} : Messages_t{"email " + c.email + " is invalid"};
    EXPECT_EQ(Messages(IsValid(client)), expected) << "email \"" << c.email << "\"";
  }
}

TEST(ClientValidationTest, RangesAreRequiredAndCheckedInOrder) {
  struct Case {
    const char* what;
    TextList allowed;
    TextList address;
    Messages_t expected;
  };
  using L = std::vector<std::string>;
  // An absent list and an empty one give the same message. In the last case /33 is beyond the 32
  // bits of IPv4, 010 has a leading zero and /129 is beyond the 128 bits of IPv6. The empty entry
  // leaves two spaces in its message. The valid entries between them add nothing, and violations
  // of allowedIPs come before those of address.
  const Case cases[] = {
      {"absent allowed", std::nullopt, L{"10.6.6.2/32"}, {"allowedIPs field est requis"}},
      {"empty allowed", L{}, L{"10.6.6.2/32"}, {"allowedIPs field est requis"}},
      {"absent address", L{"0.0.0.0/0"}, std::nullopt, {"address field est requis"}},
      {"empty address", L{"0.0.0.0/0"}, L{}, {"address field est requis"}},
      {"entry without prefix", L{"10.0.0.1"}, L{"10.6.6.2/32"}, {"allowedIP 10.0.0.1 is invalid"}},
      {"host bits allowed, IPv6", L{"10.6.6.1/24", "::/0", "fd9f::1/64"}, L{"fd9f::2/128"}, {}},
      {"each bad entry in order",
       L{"0.0.0.0/33", "0.0.0.0/0", "010.0.0.0/8", ""},
       L{"10.6.6.2/32", "::/129", "x"},
       {"allowedIP 0.0.0.0/33 is invalid", "allowedIP 010.0.0.0/8 is invalid",
        "allowedIP  is invalid", "address ::/129 is invalid", "address x is invalid"}},
  };
  for (const Case& c : cases) {
    Client client = ValidClient();
    client.AllowedIPs = c.allowed;
    client.Address = c.address;
    EXPECT_EQ(Messages(IsValid(client)), c.expected) << c.what;
  }
}

TEST(ClientValidationTest, EveryRuleInRuleOrder) {
  Client client;
  // An empty email would pass, so it needs a bad value for its rule to show; the other rules are
  // broken by the defaults alone.
  client.Email = "nope";
  EXPECT_EQ(Messages(IsValid(client)),
            (Messages_t{"name est requis", "name field must be between 2-40 chars",
                        "email nope is invalid", "allowedIPs field est requis",
                        "address field est requis"}));
  // Fields without rules are accepted as they are.
  Client odd = ValidClient();
  odd.Id = "not a uuid";
  odd.PresharedKey = "short";
  odd.Created = platform::time::FromUnix(-1'000'000'000'000, 0);
  EXPECT_TRUE(IsValid(odd).empty());
}

TEST(ClientValidationTest, MegabyteInputsAreRefusedCleanly) {
  // This is 1,048,576 bytes. As a domain it is a single label far over 63 characters, which is why
  // the email below fails; the same text before the @ is accepted further down.
  const std::string huge(1 << 20, 'a');
  Client client = ValidClient();
  client.Name = huge;
  client.Email = huge + "@" + huge;
  const auto messages = Messages(IsValid(client));
  // This has to be an ASSERT, because the lines after it index the list and would read past its
  // end if a message were missing.
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0], "name field must be between 2-40 chars");
  EXPECT_EQ(messages[1], "email " + client.Email + " is invalid");

  // A long address that does match is still accepted.
  std::string labels;
  while (labels.size() < (1u << 20)) labels += "ab.";
  client.Name = "ok";
  // The labels end in a dot, and a domain may not, so the z closes the last one. Adding a line
  // break afterwards must turn this matching address into exactly one violation.
  client.Email = huge + "@" + labels + "z";
  EXPECT_TRUE(IsValid(client).empty());
  client.Email += "\n";
  EXPECT_EQ(IsValid(client).size(), 1u);
}

TEST(ServerValidationTest, EachRule) {
  struct Case {
    const char* what;
    std::function<void(Server&)> change;
    Messages_t expected;
  };
  using L = std::vector<std::string>;
  // The port is bounded on both sides, 0 to 65535, while keepalive and MTU have only the lower
  // bound 0. The endpoint must not be empty but need not look like a host, and dns may be empty
  // though its entries must be bare addresses without a prefix.
  const Case cases[] = {
      {"valid", [](Server&) {}, {}},
      {"address with host bits",
       [](Server& s) {
         s.Address = L{"10.6.6.1/24", "fd9f::1/64"};
       },
       {}},
      {"address without prefix",
       [](Server& s) { s.Address = L{"10.6.6.1"}; },
       {"address 10.6.6.1 is invalid"}},
      {"absent address", [](Server& s) { s.Address.reset(); }, {"address est requis"}},
      {"empty address", [](Server& s) { s.Address = L{}; }, {"address est requis"}},
      {"port 0", [](Server& s) { s.ListenPort = 0; }, {}},
      {"port 65535", [](Server& s) { s.ListenPort = 65535; }, {}},
      {"port 65536", [](Server& s) { s.ListenPort = 65536; }, {"listenPort 65536 is invalid"}},
      {"port -1", [](Server& s) { s.ListenPort = -1; }, {"listenPort -1 is invalid"}},
      {"empty endpoint", [](Server& s) { s.Endpoint = ""; }, {"endpoint est requis"}},
      {"any endpoint text", [](Server& s) { s.Endpoint = "?"; }, {}},
      {"keepalive -1",
       [](Server& s) { s.PersistentKeepalive = -1; },
       {"persistentKeepalive -1 is invalid"}},
      {"keepalive large", [](Server& s) { s.PersistentKeepalive = INT64_MAX; }, {}},
      {"mtu -1", [](Server& s) { s.Mtu = -1; }, {"MTU -1 is invalid"}},
      {"mtu 0", [](Server& s) { s.Mtu = 0; }, {}},
      {"mtu large", [](Server& s) { s.Mtu = 1 << 30; }, {}},
      {"dns ok",
       [](Server& s) {
         s.Dns = L{"1.1.1.1", "2606:4700:4700::1111", "::ffff:1.2.3.4"};
       },
       {}},
      {"dns empty", [](Server& s) { s.Dns = L{}; }, {}},
      {"dns with prefix",
       [](Server& s) { s.Dns = L{"1.1.1.1/32"}; },
       {"dns 1.1.1.1/32 is invalid"}},
      {"dns each bad entry",
       [](Server& s) {
         // Only the second entry is a plain address. The leading space of the third is kept in its
         // message, which therefore shows two spaces after dns.
         s.Dns = L{"010.0.0.2", "1.1.1.1", " 8.8.8.8", ""};
       },
       {"dns 010.0.0.2 is invalid", "dns  8.8.8.8 is invalid", "dns  is invalid"}},
      {"three errors in order",
       [](Server& s) {
         s.Address.reset();
         s.Endpoint = "";
         s.Mtu = -5;
       },
       {"address est requis", "endpoint est requis", "MTU -5 is invalid"}},
      {"every rule",
       [](Server& s) {
         // The order of these assignments has no effect; the expected list follows the order in
         // which IsValid reports. A new rule with its own message needs a line here at its place
         // in that order.
         s.Address = L{"bad"};
         s.ListenPort = 70000;
         s.Endpoint = "";
         s.PersistentKeepalive = -2;
         s.Mtu = -3;
         s.Dns = L{"x"};
       },
       {"address bad is invalid", "listenPort 70000 is invalid", "endpoint est requis",
        "persistentKeepalive -2 is invalid", "MTU -3 is invalid", "dns x is invalid"}},
  };
  for (const Case& c : cases) {
    // Each case gets its own record, so what one change does cannot carry over into the next case.
    Server server = ValidServer();
    c.change(server);
    EXPECT_EQ(Messages(IsValid(server)), c.expected) << c.what;
  }
}

// The endpoint and the hook commands are written into the WireGuard files as they are; the
// cases of each character are in the shared rule table, these are what a body cannot carry.
TEST(ServerValidationTest, TextsOfTheFilesHoldNoControlCharacter) {
  Server cut = ValidServer();
  cut.PostUp = "echo \xE2\x80";  // the first two bytes of U+2028 alone are no separator
  EXPECT_EQ(Messages(IsValid(cut)), Messages_t{});
  // This byte completes E2 80 A8, the UTF-8 form of U+2028. The rule has to recognise the three
  // bytes together, as the first two alone passed just above.
  cut.PostUp += "\xA8";
  EXPECT_EQ(Messages(IsValid(cut)), Messages_t{"postUp field must not contain control characters"});

  // Each field has its line, in field order, among the others.
  Server server = ValidServer();
  // A lone line break is not empty, so the endpoint gets the control character message and not the
  // one for a missing value. The dns entry has no such message of its own: the line break makes it
  // an invalid address.
  server.Endpoint = "\n";
  server.Dns = std::vector<std::string>{"10.0.0.2\n"};
  server.PreUp = server.PostUp = server.PreDown = server.PostDown = "x\n";
  EXPECT_EQ(
      Messages(IsValid(server)),
      (Messages_t{"endpoint field must not contain control characters", "dns 10.0.0.2\n is invalid",
                  "preUp field must not contain control characters",
                  "postUp field must not contain control characters",
                  "preDown field must not contain control characters",
                  "postDown field must not contain control characters"}));
}

}  // namespace
}  // namespace corvane::model
