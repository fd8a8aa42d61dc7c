/*
 * Pins down the text that WireGuard client configurations and the server's interface file are
 * rendered to, blank lines included. Small builders make one server and three client records; a
 * test adjusts its own copy, renders it and compares the result with literal text. Client
 * configurations come straight from DumpClientWg, while the interface file goes through the
 * fixture's Render, which also checks the error. Expected interface files are mostly built from
 * one shared head plus the part that depends on the clients, so a change to the example server
 * must be matched in that head. Two further tests cover the list joining and the template runner
 * by themselves.
 */
#include "templates/wg.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "model/model.hpp"
#include "platform/time/time.hpp"
#include "templates/templates.hpp"

namespace corvane::templates {
namespace {

using model::Client;
using model::Server;
using platform::time::Timestamp;

// A text that doesn't parse is reported with its cause, but the test goes on with whatever value
// came back, because a fatal assertion can't be used in a function that returns a value.
Timestamp Time(const char* rfc3339) {
  auto [t, err] = platform::time::ParseRfc3339(rfc3339);
  EXPECT_FALSE(err) << rfc3339 << ": " << err.message();
  return t;
}

std::vector<std::string> List(std::initializer_list<const char*> entries) {
  // The braces pick the vector's iterator-range constructor, since a pointer to const char* can't
  // turn into a string. List({}) gives a list that is present but empty, which the tests keep
  // apart from std::nullopt.
  return {entries.begin(), entries.end()};
}

// The server of the worked examples.
Server ExampleServer() {
  Server s;
  s.Address = List({"fd9f:6666::10:6:6:1/64", "10.6.6.1/24"});
  s.ListenPort = 51820;
  // Zero means no MTU: the rendered texts show an empty line in that place.
  s.Mtu = 0;
  s.PrivateKey = "server-private";
  s.PublicKey = "server-public";
  s.Endpoint = "198.51.100.7:51820";
  s.PersistentKeepalive = 16;
  s.Dns = List({"fd9f::10:0:0:2", "10.0.0.2"});
  s.PreUp = "echo WireGuard PreUp";
  s.PostUp = "echo WireGuard PostUp";
  s.PreDown = "echo WireGuard PreDown";
  s.PostDown = "echo WireGuard PostDown";
  // The two fractions differ on purpose in length: .5 must print as one digit and .123456789 with
  // all nine.
  s.Updated = Time("2024-03-02T10:00:05.5Z");
  s.Created = Time("2024-03-01T09:15:42.123456789Z");
  return s;
}

// The base record that the other two clients copy, so a change here reaches them wherever they
// don't set the field themselves.
Client Laptop() {
  Client c;
  c.Id = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
  c.Name = "laptop";
  c.Email = "laptop@example.org";
  c.Enable = true;
  c.IgnorePersistentKeepalive = false;
  c.PresharedKey = "laptop-psk";
  c.AllowedIPs = List({"0.0.0.0/0", "::/0"});
  c.Address = List({"fd9f:6666::10:6:6:2/128", "10.6.6.2/32"});
  c.PrivateKey = "laptop-private";
  c.PublicKey = "laptop-public";
  c.Created = Time("2024-03-03T08:00:00Z");
  c.Updated = c.Created;
  return c;
}

// Enabled like the laptop, but with no email, which leaves two spaces between the slashes of its
// comment line ("# tablet /  / Updated"). It keeps the laptop's Id and AllowedIPs; neither shows
// in the interface file.
Client Tablet() {
  Client c = Laptop();
  c.Name = "tablet";
  c.Email = "";
  c.PresharedKey = "tablet-psk";
  c.Address = List({"10.6.6.4/32"});
  c.PrivateKey = "tablet-private";
  c.PublicKey = "tablet-public";
  c.Created = Time("2024-03-06T18:20:00Z");
  c.Updated = c.Created;
  return c;
}

// The disabled client: its peer block must be missing from the interface file, though it still
// adds two line breaks there.
Client Phone() {
  Client c = Laptop();
  c.Name = "phone";
  c.Enable = false;
  c.PublicKey = "phone-public";
  c.PresharedKey = "phone-psk";
  c.Address = List({"10.6.6.3/32"});
  return c;
}

// The last line gets its line break too, so the expected client configuration ends with one.
std::string Lines(std::initializer_list<std::string_view> lines) {
  std::string text;
  for (std::string_view line : lines) {
    text.append(line);
    text.push_back('\n');
  }
  return text;
}

// Ends right after the PostDown value without a line break, because that is where the file stops
// when there are no clients; tests add the breaks themselves. The server's addresses take one line
// each, unlike the client's comma-joined line, and the empty line before PreUp is the place of the
// unset MTU.
const std::string kExampleHead =
    "# Updated: 2024-03-02 10:00:05.5 +0000 UTC / Created: 2024-03-01 09:15:42.123456789 +0000 "
    "UTC\n"
    "[Interface]\n"
    "Address = fd9f:6666::10:6:6:1/64\n"
    "Address = 10.6.6.1/24\n"
    "ListenPort = 51820\n"
    "PrivateKey = server-private\n"
    "\n"
    "PreUp = echo WireGuard PreUp\n"
    "PostUp = echo WireGuard PostUp\n"
    "PreDown = echo WireGuard PreDown\n"
    "PostDown = echo WireGuard PostDown";

// Renders the interface file, which must succeed.
class WgTest : public ::testing::Test {
 protected:
  // Uses EXPECT because ASSERT needs a function returning void. After an error the text is still
  // returned, so the caller's comparison runs as well.
  std::string Render(const std::vector<Client>& clients, const Server& server) {
    auto [text, err] = DumpServerWg(clients, server);
    EXPECT_FALSE(err) << err.message();
    return text;
  }
};

TEST(StringsJoinTest, Joins) {
  struct Case {
    model::TextList list;
    std::string joined;
  };
  // An absent list and an empty one both join to nothing. Empty entries still count: two of them
  // give one separator.
  const Case cases[] = {
      {std::nullopt, ""},
      {List({}), ""},
      {List({"10.0.0.2"}), "10.0.0.2"},
      {List({"a", "b", "c"}), "a, b, c"},
      {List({"", ""}), ", "},
  };
  for (const Case& c : cases) EXPECT_EQ(StringsJoin(c.list, ", "), c.joined);
  EXPECT_EQ(StringsJoin(List({"x", "y"}), "-"), "x-y");
}

TEST(DumpTest, FailingTemplateGivesNoText) {
  Template<int> failing = [](const int& n, std::string& out) -> Error {
    // Writes "partial 7" before failing, so the empty text expected below proves that Dump drops
    // what a template wrote before its error.
    out = "partial " + std::to_string(n);
    return Error("boom");
  };
  auto [text, err] = Dump(failing, 7);
  EXPECT_EQ(err, Error("boom"));
  EXPECT_EQ(text, "");
  Template<int> fine = [](const int& n, std::string& out) -> Error {
    // Appending gives exactly "7" only if Dump hands the template an empty string to start with.
    out += std::to_string(n);
    return {};
  };
  EXPECT_EQ(Dump(fine, 7).value, "7");
}

TEST_F(WgTest, ClientConfigWorkedExample) {
  // The result mixes both records: the client gives Address, PrivateKey, PresharedKey and
  // AllowedIPs, the server gives DNS, PublicKey, Endpoint and the keepalive.
  auto [text, err] = DumpClientWg(Laptop(), ExampleServer());
  ASSERT_FALSE(err) << err.message();
  // clang-format off
  EXPECT_EQ(text, Lines({"[Interface]",
                         "Address = fd9f:6666::10:6:6:2/128, 10.6.6.2/32",
                         "PrivateKey = laptop-private",
                         "DNS = fd9f::10:0:0:2, 10.0.0.2",
                         "",
                         "[Peer]",
                         "PublicKey = server-public",
                         "PresharedKey = laptop-psk",
                         "AllowedIPs = 0.0.0.0/0, ::/0",
                         "Endpoint = 198.51.100.7:51820",
                         "PersistentKeepalive = 16"}));
  // clang-format on
}

TEST_F(WgTest, ClientConfigLinesStayInPlace) {
  struct Case {
    const char* what;
    std::function<void(Client&, Server&)> change;
    // The size is fixed at 11 because an omitted setting leaves an empty line instead of moving
    // the later ones up. MTU, for example, is always the fifth line, so [Peer] stays the sixth.
    std::array<std::string_view, 11> lines;
  };
  const Case cases[] = {
      {"mtu set",
       [](Client&, Server& s) { s.Mtu = 1280; },
       {"[Interface]", "Address = fd9f:6666::10:6:6:2/128, 10.6.6.2/32",
        "PrivateKey = laptop-private", "DNS = fd9f::10:0:0:2, 10.0.0.2", "MTU = 1280", "[Peer]",
        "PublicKey = server-public", "PresharedKey = laptop-psk", "AllowedIPs = 0.0.0.0/0, ::/0",
        "Endpoint = 198.51.100.7:51820", "PersistentKeepalive = 16"}},
      {"no dns, keepalive ignored",
       [](Client& c, Server& s) {
         s.Dns = List({});
         // The client's flag wins over the server's keepalive of 16, and the last line becomes
         // empty.
         c.IgnorePersistentKeepalive = true;
       },
       {"[Interface]", "Address = fd9f:6666::10:6:6:2/128, 10.6.6.2/32",
        "PrivateKey = laptop-private", "", "", "[Peer]", "PublicKey = server-public",
        "PresharedKey = laptop-psk", "AllowedIPs = 0.0.0.0/0, ::/0",
        "Endpoint = 198.51.100.7:51820", ""}},
      {"absent dns, no keepalive on the server",
       [](Client&, Server& s) {
         s.Dns = std::nullopt;
         // Here the client doesn't ignore the keepalive, so the zero alone must empty the line.
         s.PersistentKeepalive = 0;
       },
       {"[Interface]", "Address = fd9f:6666::10:6:6:2/128, 10.6.6.2/32",
        "PrivateKey = laptop-private", "", "", "[Peer]", "PublicKey = server-public",
        "PresharedKey = laptop-psk", "AllowedIPs = 0.0.0.0/0, ::/0",
        "Endpoint = 198.51.100.7:51820", ""}},
      {"negative numbers print as they are",
       [](Client&, Server& s) {
         // Only zero counts as unset. A condition of "greater than zero" would turn both of these
         // lines empty and fail this case.
         s.Mtu = -1;
         s.PersistentKeepalive = -25;
       },
       {"[Interface]", "Address = fd9f:6666::10:6:6:2/128, 10.6.6.2/32",
        "PrivateKey = laptop-private", "DNS = fd9f::10:0:0:2, 10.0.0.2", "MTU = -1", "[Peer]",
        "PublicKey = server-public", "PresharedKey = laptop-psk", "AllowedIPs = 0.0.0.0/0, ::/0",
        "Endpoint = 198.51.100.7:51820", "PersistentKeepalive = -25"}},
      {"empty preshared key leaves its line empty",
       [](Client& c, Server&) { c.PresharedKey = ""; },
       {"[Interface]", "Address = fd9f:6666::10:6:6:2/128, 10.6.6.2/32",
        "PrivateKey = laptop-private", "DNS = fd9f::10:0:0:2, 10.0.0.2", "", "[Peer]",
        "PublicKey = server-public", "", "AllowedIPs = 0.0.0.0/0, ::/0",
        "Endpoint = 198.51.100.7:51820", "PersistentKeepalive = 16"}},
      {"empty values keep their keys, but for the lines wg refuses empty",
       [](Client& c, Server& s) {
         // An absent address still prints "Address = " with its trailing space, whereas the empty
         // AllowedIPs on the next line loses its key and leaves an empty line.
         c.Address = std::nullopt;
         c.AllowedIPs = List({});
         c.PrivateKey = "";
         s.PublicKey = "";
         s.Endpoint = "";
       },
       {"[Interface]", "Address = ", "PrivateKey = ", "DNS = fd9f::10:0:0:2, 10.0.0.2", "",
        "[Peer]", "PublicKey = ", "PresharedKey = laptop-psk",
        "", "Endpoint = ", "PersistentKeepalive = 16"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Fresh records for each case keep one case's change from leaking into the next.
    Client client = Laptop();
    Server server = ExampleServer();
    c.change(client, server);
    std::string want;
    for (std::string_view line : c.lines) want.append(line).push_back('\n');
    auto [text, err] = DumpClientWg(client, server);
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(text, want);
  }
}

TEST_F(WgTest, ServerFileWorkedExample) {
  // The disabled phone sits between two enabled clients to show what it leaves behind: its two
  // line breaks plus the one that opens the laptop's block make the three in a row below. A peer's
  // AllowedIPs here are the client's own addresses, not the client's AllowedIPs setting.
  const std::string text = Render({Tablet(), Phone(), Laptop()}, ExampleServer());
  EXPECT_EQ(text, kExampleHead +
                      "\n"
                      "# tablet /  / Updated: 2024-03-06 18:20:00 +0000 UTC / Created: "
                      "2024-03-06 18:20:00 +0000 UTC\n"
                      "[Peer]\n"
                      "PublicKey = tablet-public\n"
                      "PresharedKey = tablet-psk\n"
                      "AllowedIPs = 10.6.6.4/32\n"
                      "\n"
                      "\n"
                      "\n"
                      "# laptop / laptop@example.org / Updated: 2024-03-03 08:00:00 +0000 UTC / "
                      "Created: 2024-03-03 08:00:00 +0000 UTC\n"
                      "[Peer]\n"
                      "PublicKey = laptop-public\n"
                      "PresharedKey = laptop-psk\n"
                      "AllowedIPs = fd9f:6666::10:6:6:2/128, 10.6.6.2/32\n");
  // What belongs to the clients' side never reaches the interface file.
  for (const char* absent : {"server-public", "198.51.100.7", "10.0.0.2", "Keepalive", "DNS",
                             "phone", "0.0.0.0/0", "laptop-private", "tablet-private"}) {
    EXPECT_EQ(text.find(absent), std::string::npos) << absent;
  }
}

TEST_F(WgTest, ServerFileBlankLines) {
  // Neither peer text starts or ends with a line break, so the breaks spelled out in the cases are
  // exactly the ones under test.
  const std::string peer_laptop =
      "# laptop / laptop@example.org / Updated: 2024-03-03 08:00:00 +0000 UTC / Created: "
      "2024-03-03 08:00:00 +0000 UTC\n[Peer]\nPublicKey = laptop-public\nPresharedKey = "
      "laptop-psk\nAllowedIPs = fd9f:6666::10:6:6:2/128, 10.6.6.2/32";
  const std::string peer_tablet =
      "# tablet /  / Updated: 2024-03-06 18:20:00 +0000 UTC / Created: 2024-03-06 18:20:00 "
      "+0000 UTC\n[Peer]\nPublicKey = tablet-public\nPresharedKey = tablet-psk\nAllowedIPs = "
      "10.6.6.4/32";
  struct Case {
    const char* what;
    std::vector<Client> clients;
    std::string tail;  // everything after the PostDown value
  };
  // One rule explains these tails: each client adds a line break, its block if enabled, and
  // another line break. Two disabled clients before the laptop thus give 2 + 2 + 1 = 5 breaks,
  // then the block and a final one.
  const Case cases[] = {
      {"no clients", {}, ""},
      {"one disabled client", {Phone()}, "\n\n"},
      {"one enabled client", {Laptop()}, "\n" + peer_laptop + "\n"},
      {"two enabled clients",
       {Tablet(), Laptop()},
       "\n" + peer_tablet + "\n\n" + peer_laptop + "\n"},
      {"disabled client last", {Laptop(), Phone()}, "\n" + peer_laptop + "\n\n\n"},
      {"disabled client first", {Phone(), Phone(), Laptop()}, "\n\n\n\n\n" + peer_laptop + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Render(c.clients, ExampleServer()), kExampleHead + c.tail);
  }
}

TEST_F(WgTest, ServerFileInterfaceSection) {
  struct Case {
    const char* what;
    std::function<void(Server&)> change;
    // Ends with "PreUp = " so that the case also fixes what stands between PrivateKey and the
    // hooks: the MTU or one empty line. Missing addresses, by contrast, leave no empty line.
    std::string head;  // the text up to the PreUp line
  };
  const Case cases[] = {
      {"mtu set", [](Server& s) { s.Mtu = 1420; },
       "[Interface]\nAddress = fd9f:6666::10:6:6:1/64\nAddress = 10.6.6.1/24\nListenPort = "
       "51820\nPrivateKey = server-private\nMTU = 1420\nPreUp = "},
      {"no address", [](Server& s) { s.Address = List({}); },
       "[Interface]\nListenPort = 51820\nPrivateKey = server-private\n\nPreUp = "},
      {"absent address, empty values",
       [](Server& s) {
         s.Address = std::nullopt;
         // Unlike an MTU of zero, a port of zero is printed.
         s.ListenPort = 0;
         s.PrivateKey = "";
       },
       "[Interface]\nListenPort = 0\nPrivateKey = \n\nPreUp = "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Server server = ExampleServer();
    c.change(server);
    const std::string text = Render({}, server);
    const size_t start = text.find("[Interface]");
    // Must be fatal, since substr throws when its start is npos.
    ASSERT_NE(start, std::string::npos);
    EXPECT_EQ(text.substr(start, c.head.size()), c.head);
  }
}

TEST_F(WgTest, ServerFileTextsPrintUnchanged) {
  Server server = ExampleServer();
  server.PreUp = "";
  server.PostUp = "iptables -A FORWARD -i %i -j ACCEPT; ip6tables -A FORWARD -i %i -j ACCEPT";
  server.PreDown = "echo one\necho two";
  server.PostDown = "";
  Client laptop = Laptop();
  // Quotes, angle brackets and the ampersand would come out changed if the template escaped its
  // values as HTML does.
  laptop.Name = "Zoé's \"laptop\" <a&b>";
  // Cutting the shared head at the first "PreUp" keeps the timestamps, the interface settings and
  // the empty MTU line, then the four changed hooks follow. Empty hooks keep their keys.
  EXPECT_EQ(Render({laptop}, server),
            kExampleHead.substr(0, kExampleHead.find("PreUp")) +
                "PreUp = \n"
                "PostUp = iptables -A FORWARD -i %i -j ACCEPT; ip6tables -A FORWARD -i %i -j "
                "ACCEPT\n"
                "PreDown = echo one\necho two\n"
                "PostDown = \n"
                "# Zoé's \"laptop\" <a&b> / laptop@example.org / Updated: 2024-03-03 08:00:00 "
                "+0000 UTC / Created: 2024-03-03 08:00:00 +0000 UTC\n"
                "[Peer]\n"
                "PublicKey = laptop-public\n"
                "PresharedKey = laptop-psk\n"
                "AllowedIPs = fd9f:6666::10:6:6:2/128, 10.6.6.2/32\n");
}

TEST_F(WgTest, ServerFilePeerWithoutPresharedKeyOrAddress) {
  Client laptop = Laptop();
  // In the interface file an empty preshared key and an absent address remove their lines
  // entirely, so the block ends after PublicKey. The client configuration would leave an empty
  // line for the key instead.
  laptop.PresharedKey = "";
  laptop.Address = std::nullopt;
  const std::string text = Render({laptop}, ExampleServer());
  EXPECT_EQ(text.substr(kExampleHead.size()),
            "\n# laptop / laptop@example.org / Updated: 2024-03-03 08:00:00 +0000 UTC / Created: "
            "2024-03-03 08:00:00 +0000 UTC\n"
            "[Peer]\n"
            "PublicKey = laptop-public\n");
  EXPECT_EQ(text.find("PresharedKey"), std::string::npos);
}

TEST_F(WgTest, TimestampsInTheServerFile) {
  // Fixes the process-wide zone so the expected texts don't depend on the machine; tzset makes the
  // C library read the new value.
  setenv("TZ", "UTC", 1);
  tzset();
  Server server = ExampleServer();
  // A default timestamp prints as the first day of year 1, not as 1970.
  server.Updated = Timestamp{};
  // Keeps its own offset rather than being converted to UTC: 10:00:05.5 stays as it is, and the
  // offset is printed a second time where UTC times show a zone name.
  server.Created = Time("2024-03-02T10:00:05.5+02:00");
  Client laptop = Laptop();
  // Trailing zeros of the fraction are dropped but leading ones stay: .000000010 prints as
  // .00000001, and .120 below as .12.
  laptop.Updated = Time("2024-03-02T10:00:05.000000010Z");
  laptop.Created = Time("2024-03-02T10:00:05.120Z");
  const std::string text = Render({laptop}, server);
  EXPECT_EQ(text.substr(0, text.find('\n')),
            "# Updated: 0001-01-01 00:00:00 +0000 UTC / Created: 2024-03-02 10:00:05.5 +0200 "
            "+0200");
  EXPECT_NE(text.find(" / Updated: 2024-03-02 10:00:05.00000001 +0000 UTC / Created: "
                      "2024-03-02 10:00:05.12 +0000 UTC\n[Peer]"),
            std::string::npos)
      << text;
  // The checks above are non-fatal, so this clean-up is reached even when one of them fails.
  unsetenv("TZ");
  tzset();
}

TEST_F(WgTest, SameRecordsSameBytes) {
  const std::vector<Client> clients = {Tablet(), Phone(), Laptop()};
  const std::string first = Render(clients, ExampleServer());
  EXPECT_EQ(Render(clients, ExampleServer()), first);
  // The order given is the order of the peers.
  const std::string reversed = Render({Laptop(), Phone(), Tablet()}, ExampleServer());
  // The laptop was created before the tablet, yet the worked example expects the tablet first when
  // it is given first. Together the two tests rule out sorting by creation time or by name.
  EXPECT_LT(reversed.find("# laptop"), reversed.find("# tablet"));
  EXPECT_EQ(DumpClientWg(Laptop(), ExampleServer()).value,
            DumpClientWg(Laptop(), ExampleServer()).value);
}

}  // namespace
}  // namespace corvane::templates
