/*
 * Feeds the texts of a WireGuard server file and its client files to Build and checks the Outcome:
 * a plan with the server record, client records and notes, or a list of errors. Import is the
 * common entry; it replaces key placeholders through Fill and passes the client files on in the
 * order given. Texts turns findings into strings that start with the file and, where one applies,
 * the line, and the tests compare these with the expected wording. Lines are counted from the
 * start of each fixture, so a line added to a fixture moves the expected numbers.
 */
#include "importer/importer.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace corvane::importer {
namespace {

using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Key pairs made by `wg genkey | wg pubkey`, so the derivation is checked against the tools.
struct KeyPair {
  // Serves both as the argument of Key and, after a "$", as the placeholder in fixtures. No name
  // may be the beginning of another, or Fill would replace part of the longer placeholder.
  const char* name;
  const char* private_key;
  // The value expected when the importer derives the public key from private_key; a pair must be
  // replaced as a whole.
  const char* public_key;
};
// The server's pair stands first and is also what Key falls back to for an unknown name.
constexpr KeyPair kKeys[] = {
    {"server", "iGndD9lABs0Qvgg+QDL8GgwwdH4yxDkjKUn19Ib5mUA=",
     "6hyxzj5LeawXDY1xIgm8vpU/Mjzqc6ldXZWS6Pzsa0Q="},
    {"laptop", "KBxZUV0wwAeOUFA2Ca51NHOtrd9tbAJLv+kx6+KRXGA=",
     "SijbNlSz80HJ8UOUdrKV8RIAx3GvBy7tMAjuCPrueXA="},
    {"phone", "WOFEHsnbTabDkNRU63WJUDaHXJrMiZyKDX2MP0j+kUk=",
     "AarOac3sA+Z3hx6WIlS09Bv7FDxc85F/8PAtsEi3T2A="},
    {"tablet", "ePg25pVVbP/nmsuPcn8WP6jlKKk84kay6SrXeIi3vHU=",
     "yJ8b2Y8zWpgJQXu7Q5B50FR82i8PxXgQxbQRpMUnXxM="},
};
constexpr const char* kPsk1 = "r0FJnCfDa83CCuE12HJ3mEFYywJ5fHHh9zeB73Vb1zQ=";
constexpr const char* kPsk2 = "kv/AuYh70PpSzmSS6q/h90wobMcLSYmF6mgsw2suqaw=";
// A public key whose private key none of the files holds.
constexpr const char* kStranger = "IsHbWAXXKtVNt3qhXIY+lE1LQ7RRPNwizYKx5NqGzws=";

// Returns a reference into the constant table, so it stays valid for the whole run. An unknown
// name marks the test as failed but still returns a pair, which lets the caller go on without a
// null check.
const KeyPair& Key(std::string_view name) {
  for (const KeyPair& key : kKeys) {
    if (name == key.name) return key;
  }
  ADD_FAILURE() << "no key " << name;
  return kKeys[0];
}

// Fixtures name keys as $laptop (private), $laptop.pub, $psk1, $psk2, $stranger.
std::string Fill(std::string text) {
  // Replaces each occurrence in place. The search resumes behind the inserted text, so one pass
  // never looks again at what it has just written.
  const auto replace = [&text](const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size())) {
      text.replace(at, from.size(), to);
    }
  };
  // The ".pub" forms must go first: "$laptop" is the beginning of "$laptop.pub", and the other
  // order would leave a private key followed by ".pub" where a public key belongs.
  for (const KeyPair& key : kKeys) replace("$" + std::string(key.name) + ".pub", key.public_key);
  for (const KeyPair& key : kKeys) replace("$" + std::string(key.name), key.private_key);
  replace("$psk1", kPsk1);
  replace("$psk2", kPsk2);
  replace("$stranger", kStranger);
  return text;
}

// The server file is named wg0.conf in each import, which is why the expected messages begin with
// that name. An empty endpoint stands for an --endpoint that was not given; the importer must then
// find one in the client files. Placeholders are replaced in the file texts, not in the file names
// or the endpoint.
Outcome Import(const std::string& server,
               const std::vector<std::pair<std::string, std::string>>& clients = {},
               std::string endpoint = "") {
  std::vector<Source> sources;
  // The order of the pairs matters: the DNS and keepalive notes, and the choice of the keepalive
  // interval, follow it.
  for (const auto& [name, text] : clients) sources.push_back({name, Fill(text)});
  return Build({"wg0.conf", Fill(server)}, sources, {.endpoint = std::move(endpoint)});
}

std::vector<std::string> Texts(const std::vector<Finding>& findings) {
  std::vector<std::string> texts;
  for (const Finding& finding : findings) texts.push_back(finding.Text());
  return texts;
}

// Returns a pointer into the plan, valid only as long as the plan is, or null when no client has
// the name. With equal names the first one wins.
const ImportedClient* ClientNamed(const Plan& plan, std::string_view name) {
  for (const ImportedClient& client : plan.clients) {
    if (client.record.Name == name) return &client;
  }
  return nullptr;
}

// A server as people write them by hand: mixed-case keys and heads, comments of every kind
// and anywhere, several Address and PostUp lines, IPv6, peers with and without preshared
// keys, a peer disabled by commenting it out, CR LF line ends on one line.
constexpr const char* kServer = R"(# wg0 on the office router
[interface]   # the server itself
Address = 10.8.0.1/24
ADDRESS = fd42:42::1/64
listenport = 51820
PrivateKey = $server
MTU = 1420
PostUp = iptables -A FORWARD -i %i -j ACCEPT
PostUp = ip6tables -A FORWARD -i %i -j ACCEPT   # v6 too
postdown = iptables -D FORWARD -i %i -j ACCEPT

### Client laptop
[Peer]
PublicKey = $laptop.pub
PresharedKey = $psk1
AllowedIPs = 10.8.0.2/32, FD42:42::2/128

# phone / anna@example.org / Updated: 2024-03-02 10:00:05.5 +0000 UTC / Created: 2024-03-01 09:15:42 +0000 UTC
[PEER]
publickey = $phone.pub
allowedips = 10.8.0.3/32
AllowedIPs = fd42:42::3/128

# old-laptop, lost in 2023
#[Peer]
#PublicKey = UmV0aXJlZCBsYXB0b3AgdGhhdCB3YXMgbG9zdCAyMDI=
#AllowedIPs = 10.8.0.9/32
### begin tablet ###
[Peer]
PublicKey = $tablet.pub
PresharedKey = $psk2
AllowedIPs = 10.8.0.4
### end tablet ###

[Peer]
PublicKey = $stranger
AllowedIPs = 10.8.0.5/32,fd42:42::5/128
)";

// Differs from its peer in the server file on purpose: its Address entries carry the network's
// prefix lengths, /24 and /64, where the server's AllowedIPs have /32 and /128. It is also the
// file that supplies the endpoint, the keepalive and a DNS search domain.
constexpr const char* kLaptop = R"([Interface]
PrivateKey = $laptop
Address = 10.8.0.2/24, fd42:42::2/64
DNS = 10.8.0.1, fd42:42::1, office.lan
[Peer]
PublicKey = $server.pub
PresharedKey = $psk1
AllowedIPs = 10.8.0.0/24, fd42:42::/64, 192.168.1.0/24
Endpoint = vpn.example.org:51820
PersistentKeepalive = 25
)";

// Written with escapes so that the carriage returns are visible and survive an editor. Key names
// and section heads are in lower case, and there is no keepalive, which the expected phone record
// depends on.
constexpr const char* kPhone =
    "[Interface]\r\n"
    "privatekey = $phone\r\n"
    "address = 10.8.0.3/32, fd42:42::3/128\r\n"
    "dns = 10.8.0.1,fd42:42::1\r\n"
    "\r\n"
    "[peer]\r\n"
    "publickey = $server.pub\r\n"
    "allowedips = 0.0.0.0/0, ::/0\r\n"
    "endpoint = vpn.example.org:51820\r\n";

// The broad case: one server file and files for two of its four peers. It follows each setting
// into the server record, then into the client records, and ends with the notes on what was
// changed or left out.
TEST(ImportTest, KeepsEveryKeyOfTheFormsPeopleWrite) {
  const Outcome out = Import(kServer, {{"laptop.conf", kLaptop}, {"phone.conf", kPhone}});
  ASSERT_THAT(Texts(out.errors), IsEmpty());
  // Refers into out, which therefore has to stay alive until the end of the test.
  const Plan& plan = out.plan;

  const model::Server& server = plan.server;
  EXPECT_EQ(server.PrivateKey, Key("server").private_key);
  EXPECT_EQ(server.PublicKey, Key("server").public_key);
  // Two Address lines under differently written keys become one list, in the order of the file.
  EXPECT_EQ(server.Address, (model::TextList{{"10.8.0.1/24", "fd42:42::1/64"}}));
  EXPECT_EQ(server.ListenPort, 51820);
  EXPECT_EQ(server.Mtu, 1420);
  // The hook lines become one string joined with "; ", and the trailing "# v6 too" is cut off:
  // left in, it would turn whatever followed it into a shell comment.
  EXPECT_EQ(server.PostUp,
            "iptables -A FORWARD -i %i -j ACCEPT; ip6tables -A FORWARD -i %i -j ACCEPT");
  EXPECT_EQ(server.PostDown, "iptables -D FORWARD -i %i -j ACCEPT");
  EXPECT_EQ(server.PreUp, "");
  EXPECT_EQ(server.Endpoint, "vpn.example.org:51820");
  // Both client files name the same endpoint; the first file in the order given is recorded as its
  // source.
  EXPECT_EQ(plan.endpoint_from, "laptop.conf");
  // Both client files name the same servers once the search domain is left out.
  EXPECT_EQ(server.Dns, (model::TextList{{"10.8.0.1", "fd42:42::1"}}));
  // The server file sets no keepalive. The 25 comes from laptop.conf, the only file here that has
  // one.
  EXPECT_EQ(server.PersistentKeepalive, 25);
  // IsValid returns the reason a record is refused, so an empty result means that the record is
  // accepted.
  EXPECT_THAT(model::IsValid(server), IsEmpty());

  // Collected as a list rather than looked up, since both the order and the exact number of
  // clients are checked.
  std::vector<std::string> names;
  for (const ImportedClient& client : plan.clients) names.push_back(client.record.Name);
  // The file's order; the commented-out peer is not there, the unnamed one is named by its key.
  EXPECT_THAT(names, ElementsAre("laptop", "phone", "tablet", std::string(kStranger).substr(0, 8)));

  // One imported client as it should come out. An empty client_file means that no file was given
  // for the peer, in which case the private key is empty too.
  struct Expected {
    const char* name;
    const char* email;
    int peer_line;
    const char* client_file;
    const char* private_key;
    const char* public_key;
    const char* preshared_key;
    std::vector<std::string> address;
    std::vector<std::string> allowed;
    // True when the client has a file without a keepalive while the server record holds an
    // interval. Tablet has no file at all, so it stays false there.
    bool ignore_keepalive;
  };
  const Expected expected[] = {
      {"laptop",
       "",
       13,
       "laptop.conf",
       Key("laptop").private_key,
       Key("laptop").public_key,
       kPsk1,
       {"10.8.0.2/32", "FD42:42::2/128"},
       {"10.8.0.0/24", "fd42:42::/64", "192.168.1.0/24"},
       false},
      // Its file has no keepalive while the server record now has one.
      {"phone",
       "anna@example.org",
       19,
       "phone.conf",
       Key("phone").private_key,
       Key("phone").public_key,
       "",
       {"10.8.0.3/32", "fd42:42::3/128"},
       {"0.0.0.0/0", "::/0"},
       true},
      {"tablet",
       "",
       29,
       "",
       "",
       Key("tablet").public_key,
       kPsk2,
       {"10.8.0.4/32"},
       {"0.0.0.0/0", "::/0"},
       false},
  };
  for (const Expected& e : expected) {
    SCOPED_TRACE(e.name);
    // Looked up by name, so the rows need not follow the plan's order. The peer with the unlisted
    // key has no row; only its name is checked, above.
    const ImportedClient* imported = ClientNamed(plan, e.name);
    ASSERT_NE(imported, nullptr);
    const model::Client& client = imported->record;
    EXPECT_EQ(client.Email, e.email);
    EXPECT_EQ(imported->peer_line, e.peer_line);
    EXPECT_EQ(imported->client_file, e.client_file);
    EXPECT_EQ(client.PrivateKey, e.private_key);
    EXPECT_EQ(client.PublicKey, e.public_key);
    EXPECT_EQ(client.PresharedKey, e.preshared_key);
    EXPECT_EQ(client.Address, model::TextList(e.address));
    EXPECT_EQ(client.AllowedIPs, model::TextList(e.allowed));
    EXPECT_EQ(client.IgnorePersistentKeepalive, e.ignore_keepalive);
    EXPECT_TRUE(client.Enable);
    // The plan leaves the id empty; a record gets none at this stage.
    EXPECT_TRUE(client.Id.empty());
    // An empty private key is a valid record: its owner fills it in.
    EXPECT_THAT(model::IsValid(client), IsEmpty());
  }

  const std::vector<std::string> notes = Texts(plan.notes);
  EXPECT_THAT(notes, Contains(AllOf(HasSubstr("wg0.conf:8: 2 PostUp lines joined with \"; \""),
                                    HasSubstr("one shell"))));
  // Located at the peer's section head in wg0.conf, as there is no client file to point into.
  EXPECT_THAT(notes, Contains(AllOf(HasSubstr("wg0.conf:29: tablet has no client file"),
                                    HasSubstr("empty \"PrivateKey =\" line"))));
  EXPECT_THAT(notes, Contains("laptop.conf:4: DNS search domain \"office.lan\" is not imported"));
  // Notes read top to bottom: the server file first, each file by line.
  EXPECT_EQ(notes.front().rfind("wg0.conf:8:", 0), 0u) << notes.front();
  // rfind with position 0 can match only at the start, so comparing with 0 tests for a prefix
  // without searching the rest of the text.
  EXPECT_EQ(notes.back().rfind("laptop.conf:4:", 0), 0u) << notes.back();
}

// Without clients there is nothing to take an endpoint from, so it must be given by hand. The rest
// of the test covers the two ways to end up with listen port 0: no ListenPort line, and one that
// says 0.
TEST(ImportTest, AServerAloneNeedsOnlyItsEndpoint) {
  const std::string server = "[Interface]\nPrivateKey = $server\nAddress = 10.9.0.1/24\n";
  // The error carries a file but no line, because the fault is something absent from all files.
  const Outcome without = Import(server);
  EXPECT_THAT(Texts(without.errors),
              ElementsAre("wg0.conf: no client file names the server's endpoint; give "
                          "--endpoint HOST:PORT"));

  // An IPv6 host needs its brackets; the table of errors below holds the same kind of address
  // without them, which is refused.
  const Outcome out = Import(server, {}, "[2001:db8::1]:51820");
  ASSERT_THAT(Texts(out.errors), IsEmpty());
  EXPECT_EQ(out.plan.server.Endpoint, "[2001:db8::1]:51820");
  // The option's own name stands in for a file name when the endpoint did not come from a client
  // file.
  EXPECT_EQ(out.plan.endpoint_from, "--endpoint");
  EXPECT_EQ(out.plan.server.ListenPort, 0);
  EXPECT_EQ(out.plan.server.Dns, model::TextList(std::vector<std::string>{}));
  // The report says what was stored, and what it means.
  EXPECT_THAT(Texts(out.plan.notes),
              ElementsAre("wg0.conf:1: no ListenPort: stored listen port 0, a random port, chosen "
                          "when the interface starts, which clients cannot know; set one in "
                          "Corvane"));
  // A server file without peers is accepted and gives an empty client list.
  EXPECT_THAT(out.plan.clients, IsEmpty());

  const Outcome zero = Import(server + "ListenPort = 0\n", {}, "vpn.example.org:1");
  ASSERT_THAT(Texts(zero.errors), IsEmpty());
  EXPECT_EQ(zero.plan.server.ListenPort, 0);
  EXPECT_THAT(Texts(zero.plan.notes),
              ElementsAre(HasSubstr("wg0.conf:4: ListenPort 0 stored: a random port, chosen when "
                                    "the interface starts")));
}

// A name that holds a control character, C1 controls such as NEL included, is not taken.
TEST(ImportTest, NamesWithControlCharactersAreNotTaken) {
  for (const char* name : {"next\u0085line", "csi\u009bx", "pad\u0080x", "bell\ax"}) {
    SCOPED_TRACE(name);
    const Outcome out =
        Import("[Interface]\nPrivateKey = $server\nAddress = 10.8.0.1/24\n# " + std::string(name) +
                   "\n[Peer]\nPublicKey = $laptop.pub\nAllowedIPs = 10.8.0.2/32\n",
               {}, "vpn.example.org:1");
    ASSERT_THAT(Texts(out.errors), IsEmpty());
    ASSERT_EQ(out.plan.clients.size(), 1u);
    // A refused name does not stop the import: the client is called by the first 8 characters of
    // its public key, as if there were no comment.
    EXPECT_EQ(out.plan.clients[0].record.Name, std::string(Key("laptop").public_key).substr(0, 8));
    EXPECT_THAT(
        Texts(out.plan.notes),
        Contains(HasSubstr("wg0.conf:5: the name in the comment holds control characters")));
  }
  // Beyond the C1 block, the same kind of text is a name like any other.
  const Outcome out = Import(
      "[Interface]\nPrivateKey = $server\nAddress = 10.8.0.1/24\n# caf\u00e9 \u00a0ok\n[Peer]\n"
      "PublicKey = $laptop.pub\nAllowedIPs = 10.8.0.2/32\n",
      {}, "vpn.example.org:1");
  ASSERT_EQ(out.plan.clients.size(), 1u);
  // U+00A0 directly follows the last C1 control, U+009F, so this checks the upper edge of the
  // refused block. The name must come through byte for byte.
  EXPECT_EQ(out.plan.clients[0].record.Name, "caf\u00e9 \u00a0ok");
}

// Covers settings that are valid for WireGuard but have no place in the records, in the server
// file and in the client files. Each must lead to a note, none to an error. The phone file also
// has neither Address nor Endpoint, and that alone gives no note.
TEST(ImportTest, SettingsCorvaneCannotKeepAreNamedNotDropped) {
  const Outcome out = Import(R"([Interface]
PrivateKey = $server
Address = 10.8.0.1/24
ListenPort = 51820
DNS = 1.1.1.1
FwMark = 0x1234
Table = off
SaveConfig = true
[Peer]
PublicKey = $laptop.pub
AllowedIPs = 10.8.0.2/32
Endpoint = 198.51.100.2:40000
PersistentKeepalive = 25
[Peer]
PublicKey = $phone.pub
AllowedIPs = 10.8.0.3/32
)",
                             {{"laptop.conf", R"([Interface]
PrivateKey = $laptop
Address = 10.8.0.2/32
DNS = 9.9.9.9
MTU = 1380
ListenPort = 40000
PostUp = echo up
[Peer]
PublicKey = $server.pub
AllowedIPs = 10.8.0.0/24
Endpoint = vpn.example.org:51820
PersistentKeepalive = 15
)"},
                              {"phone.conf", R"([Interface]
PrivateKey = $phone
DNS = 1.1.1.1
[Peer]
PublicKey = $server.pub
AllowedIPs = 10.8.0.0/24
PersistentKeepalive = 30
)"}});
  ASSERT_THAT(Texts(out.errors), IsEmpty());
  // ElementsAre fixes number and order as well as content, so one extra or missing note fails the
  // test. Notes on the server file come first, led by the one without a line, then the client
  // files in the order given.
  EXPECT_THAT(
      Texts(out.plan.notes),
      ElementsAre("wg0.conf: the client files name different DNS servers (laptop.conf: 9.9.9.9; "
                  "phone.conf: 1.1.1.1); the server record gets none, set them in Corvane",
                  HasSubstr("wg0.conf:5: DNS is not imported"),
                  HasSubstr("wg0.conf:6: FwMark is not imported"),
                  HasSubstr("wg0.conf:7: Table is not imported"),
                  HasSubstr("wg0.conf:8: SaveConfig is not imported"),
                  HasSubstr("wg0.conf:12: Endpoint is not imported"),
                  HasSubstr("wg0.conf:13: PersistentKeepalive is not imported"),
                  HasSubstr("laptop.conf:5: MTU 1380 is not imported"),
                  HasSubstr("laptop.conf:6: ListenPort is not imported"),
                  HasSubstr("laptop.conf:7: PostUp is not imported"),
                  HasSubstr("phone.conf: PersistentKeepalive 30 is not imported: Corvane gives "
                            "every client one interval, 15 as in laptop.conf")));
  EXPECT_EQ(out.plan.server.Dns, model::TextList(std::vector<std::string>{}));
  // Three intervals are in play: 25 in the server file's peer section, 15 in laptop.conf and 30 in
  // phone.conf. The first client file wins; the other two values get a note.
  EXPECT_EQ(out.plan.server.PersistentKeepalive, 15);
}

// Covers where a name is looked for and what happens when it does not fit: a comment above the
// section head, one behind the head, and the form with slashes that also carries an e-mail. The
// accepted length runs from 2 to 40 bytes.
TEST(ImportTest, NamesComeFromCommentsWithinTheRecordRules) {
  const Outcome out = Import(R"([Interface]
PrivateKey = $server
Address = 10.8.0.1/24
ListenPort = 51820
# a
[Peer]
PublicKey = $laptop.pub
AllowedIPs = 10.8.0.2/32
# an extraordinarily long name for a laptop, überlong
[Peer]
PublicKey = $phone.pub
AllowedIPs = 10.8.0.3/32
[Peer] # tablet
PublicKey = $tablet.pub
AllowedIPs = 10.8.0.4/32
# stranger / not an address / Updated: 2024-03-02 10:00:05 +0000 UTC / Created: 2024-03-02 10:00:05 +0000 UTC
[Peer]
PublicKey = $stranger
AllowedIPs = 10.8.0.5/32
)",
                             {}, "vpn.example.org:51820");
  ASSERT_THAT(Texts(out.errors), IsEmpty());
  // Name and e-mail are paired, so that a label given to the wrong client would show.
  std::vector<std::pair<std::string, std::string>> labels;
  for (const ImportedClient& client : out.plan.clients) {
    labels.emplace_back(client.record.Name, client.record.Email);
  }
  // Too short and too long are treated differently: "a" is dropped for the first 8 characters of
  // the key, while the long name is cut to its first 40 bytes, ending in "lapto".
  EXPECT_THAT(
      labels,
      ElementsAre(std::pair{std::string(Key("laptop").public_key).substr(0, 8), std::string()},
                  std::pair{std::string("an extraordinarily long name for a lapto"), std::string()},
                  std::pair{std::string("tablet"), std::string()},
                  std::pair{std::string("stranger"), std::string()}));
  const std::vector<std::string> notes = Texts(out.plan.notes);
  EXPECT_THAT(notes, Contains(HasSubstr("wg0.conf:6: the name \"a\" is shorter than 2 bytes")));
  // The note quotes the name in full, so the part that was cut can still be read there.
  EXPECT_THAT(notes, Contains(HasSubstr("wg0.conf:10: the name \"an extraordinarily long name for "
                                        "a laptop, überlong\" is longer than 40 bytes")));
  // Only the e-mail is dropped; the name "stranger" from the same comment is kept, as the labels
  // above show.
  EXPECT_THAT(notes,
              Contains(HasSubstr(
                  "wg0.conf:17: the e-mail \"not an address\" in the comment is not an address")));
}

TEST(ImportTest, NameCutsNeverSplitACharacter) {
  // 39 ASCII bytes, then a two-byte character that would end at byte 41.
  const std::string name(39, 'x');
  const Outcome out = Import("[Interface]\nPrivateKey = $server\nAddress = 10.8.0.1/24\n# " + name +
                                 "é\n[Peer]\nPublicKey = $laptop.pub\nAllowedIPs = 10.8.0.2/32\n",
                             {}, "vpn.example.org:1");
  ASSERT_THAT(Texts(out.errors), IsEmpty());
  ASSERT_EQ(out.plan.clients.size(), 1u);
  // A cut at exactly 40 bytes would keep the first half of the last character and leave invalid
  // UTF-8, so the whole character goes and 39 bytes remain.
  EXPECT_EQ(out.plan.clients[0].record.Name, name);
}

// Each mistake in the input is reported with its file and line, and spoils the whole import.
TEST(ImportTest, EachErrorIsLocated) {
  const std::string head =
      "[Interface]\nPrivateKey = $server\nAddress = 10.8.0.1/24\nListenPort = 51820\n";
  const std::string laptop_peer = "[Peer]\nPublicKey = $laptop.pub\nAllowedIPs = 10.8.0.2/32\n";
  const std::string laptop_file =
      "[Interface]\nPrivateKey = $laptop\n[Peer]\nPublicKey = $server.pub\n"
      "AllowedIPs = 0.0.0.0/0\nEndpoint = vpn.example.org:51820\n";
  struct Case {
    // Printed with a failure through SCOPED_TRACE; it has no effect on the import.
    const char* what;
    std::string server;
    std::vector<std::pair<std::string, std::string>> clients;
    // "h:1" is a short valid endpoint that keeps the error about a missing one out of rows on
    // other mistakes. It is empty where the endpoints of the client files are to be used. A
    // malformed Endpoint in a client file is an error even when this is given.
    std::string endpoint;
    // The full list in order, not a selection: a mistake must not bring further errors along with
    // it.
    std::vector<std::string> errors;
  };
  const Case cases[] = {
      {"unknown section",
       head + "[Peers]\nPublicKey = $laptop.pub\n",
       {},
       "h:1",
       {"wg0.conf:5: unknown section [Peers] (known: [Interface], [Peer])"}},
      {"unknown key",
       head + "Jc = 4\n",
       {},
       "h:1",
       {"wg0.conf:5: unknown key \"Jc\" in [Interface]"}},
      {"a key of the other section",
       head + "[Peer]\nPublicKey = $laptop.pub\nListenPort = 1\nAllowedIPs = 10.8.0.2/32\n",
       {},
       "h:1",
       {"wg0.conf:7: unknown key \"ListenPort\" in [Peer]"}},
      {"no key = value",
       head + "PostUp iptables\n",
       {},
       "h:1",
       {"wg0.conf:5: not a section head, a \"Key = value\" line or a comment"}},
      {"a key before any section",
       "ListenPort = 1\n" + head,
       {},
       "h:1",
       {"wg0.conf:1: \"ListenPort\" stands before any section"}},
      {"no [Interface]", laptop_peer, {}, "h:1", {"wg0.conf: has no [Interface] section"}},
      {"two [Interface]",
       head + head,
       {},
       "h:1",
       {"wg0.conf:5: a second [Interface] section (the first is at line 1)"}},
      {"no private key",
       "[Interface]\nAddress = 10.8.0.1/24\n",
       {},
       "h:1",
       {"wg0.conf:1: the [Interface] section has no PrivateKey"}},
      {"private key twice",
       head + "PrivateKey = $laptop\n",
       {},
       "h:1",
       {"wg0.conf:5: PrivateKey is given twice in this section (first at line 2)"}},
      {"private key not key text",
       "[Interface]\nPrivateKey = c2VjcmV0\nAddress = 10.8.0.1/24\n",
       {},
       "h:1",
       {"wg0.conf:2: PrivateKey is not a WireGuard key (44 characters of Base64 ending in \"=\")"}},
      {"no address",
       "[Interface]\nPrivateKey = $server\n",
       {},
       "h:1",
       {"wg0.conf:1: the [Interface] section has no Address"}},
      {"bad address",
       head + "Address = 10.8.0.300/24\n",
       {},
       "h:1",
       {"wg0.conf:5: Address entry \"10.8.0.300/24\" is not an address or an address range"}},
      {"a tab inside a hook, which the interface file must not carry",
       head + "PostUp = iptables\t-A x\n",
       {},
       "h:1",
       {"wg0.conf:1: postUp field must not contain control characters"}},
      {"port out of range",
       "[Interface]\nPrivateKey = $server\nAddress = 10.8.0.1/24\nListenPort = 65536\n",
       {},
       "h:1",
       {"wg0.conf:4: ListenPort must be a whole number from 0 to 65535"}},
      {"public key not key text",
       head + "[Peer]\nPublicKey = laptop\nAllowedIPs = 10.8.0.2/32\n",
       {},
       "h:1",
       {"wg0.conf:6: PublicKey is not a WireGuard key (44 characters of Base64 ending in \"=\")"}},
      {"preshared key with a bit too many",
       head + "[Peer]\nPublicKey = $laptop.pub\nPresharedKey = "
              "r0FJnCfDa83CCuE12HJ3mEFYywJ5fHHh9zeB73Vb1zR=\nAllowedIPs = 10.8.0.2/32\n",
       {},
       "h:1",
       {"wg0.conf:7: PresharedKey is not a WireGuard key (44 characters of Base64 ending in "
        "\"=\")"}},
      {"empty preshared key",
       head + "[Peer]\nPublicKey = $laptop.pub\nPresharedKey =\nAllowedIPs = 10.8.0.2/32\n",
       {},
       "h:1",
       {"wg0.conf:7: PresharedKey has no value"}},
      {"no public key",
       head + "[Peer]\nAllowedIPs = 10.8.0.2/32\n",
       {},
       "h:1",
       {"wg0.conf:5: this [Peer] has no PublicKey"}},
      {"duplicate public key",
       head + laptop_peer + "[Peer]\nPublicKey = $laptop.pub\nAllowedIPs = 10.8.0.3/32\n",
       {},
       "h:1",
       {"wg0.conf:9: the same PublicKey as the peer at line 5"}},
      // Keys compared as X25519 reads them: bit 255 ignored.
      {"duplicate public key, bit 255 set",
       head + laptop_peer +
           "[Peer]\nPublicKey = SijbNlSz80HJ8UOUdrKV8RIAx3GvBy7tMAjuCPruefA=\nAllowedIPs = "
           "10.8.0.3/32\n",
       {},
       "h:1",
       {"wg0.conf:9: the same PublicKey as the peer at line 5"}},
      {"a peer with the server's own key",
       head + "[Peer]\nPublicKey = $server.pub\nAllowedIPs = 10.8.0.2/32\n",
       {},
       "h:1",
       {"wg0.conf:6: PublicKey is this server's own public key (that of its PrivateKey)"}},
      {"a peer with the server's own key, bit 255 set",
       head + "[Peer]\nPublicKey = 6hyxzj5LeawXDY1xIgm8vpU/Mjzqc6ldXZWS6Pzsa8Q=\nAllowedIPs = "
              "10.8.0.2/32\n",
       {},
       "h:1",
       {"wg0.conf:6: PublicKey is this server's own public key (that of its PrivateKey)"}},
      {"low-order public keys",
       head + "[Peer]\nPublicKey = AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=\nAllowedIPs = "
              "10.8.0.2/32\n[Peer]\nPublicKey = 4Ot6fDtBuK4WVuP68Z/EatoJjeucMrH9hmIFFl9JuAA="
              "\nAllowedIPs = 10.8.0.3/32\n[Peer]\nPublicKey = "
              "7f////////////////////////////////////////8=\nAllowedIPs = 10.8.0.4/32\n",
       {},
       "h:1",
       {"wg0.conf:6: PublicKey is a point of small order: no handshake can ever complete with it",
        "wg0.conf:9: PublicKey is a point of small order: no handshake can ever complete with it",
        "wg0.conf:12: PublicKey is a point of small order: no handshake can ever complete with "
        "it"}},
      {"NEL inside a hook",
       head + "PostUp = echo\u0085x\n",
       {},
       "h:1",
       {"wg0.conf:1: postUp field must not contain control characters"}},
      {"a C1 control in the --endpoint",
       head,
       {},
       "vpn.example.org\u009b:51820",
       {"--endpoint: \"vpn.example.org\u009b:51820\" is not HOST:PORT"}},
      {"NEL in a client file's endpoint",
       head + laptop_peer,
       {{"laptop.conf",
         "[Interface]\nPrivateKey = $laptop\n[Peer]\nPublicKey = $server.pub\nAllowedIPs = "
         "0.0.0.0/0\nEndpoint = vpn.example.org\u0085:51820\n"}},
       "h:1",
       {"laptop.conf:6: Endpoint must be HOST:PORT"}},
      {"no allowed addresses",
       head + "[Peer]\nPublicKey = $laptop.pub\n",
       {},
       "h:1",
       {"wg0.conf:5: this [Peer] has no AllowedIPs"}},
      {"empty allowed addresses",
       head + "[Peer]\nPublicKey = $laptop.pub\nAllowedIPs =\n",
       {},
       "h:1",
       {"wg0.conf:5: this [Peer] has no AllowedIPs"}},
      {"overlapping ranges",
       head + "[Peer]\nPublicKey = $laptop.pub\nAllowedIPs = 10.8.0.0/25\n"
              "[Peer]\nPublicKey = $phone.pub\nAllowedIPs = 10.8.1.1/32, 10.8.0.77/32\n",
       {},
       "h:1",
       {"wg0.conf:10: AllowedIPs 10.8.0.77/32 overlaps 10.8.0.0/25 of the peer at line 5"}},
      {"the same address twice, IPv6 written two ways",
       head + "[Peer]\nPublicKey = $laptop.pub\nAllowedIPs = fd42::2/128\n"
              "[Peer]\nPublicKey = $phone.pub\nAllowedIPs = FD42:0::2\n",
       {},
       "h:1",
       {"wg0.conf:10: AllowedIPs FD42:0::2/128 overlaps fd42::2/128 of the peer at line 5"}},
      {"client file does not parse",
       head + laptop_peer,
       {{"laptop.conf", "[Interface]\nPrivateKey = $laptop\nPersistentKeepalive = 25\n"}},
       "h:1",
       {"laptop.conf: has no [Peer] section",
        "laptop.conf:3: unknown key \"PersistentKeepalive\" in [Interface]"}},
      {"client file of no peer",
       head + laptop_peer,
       {{"phone.conf",
         "[Interface]\nPrivateKey = $phone\n[Peer]\nPublicKey = $server.pub\nAllowedIPs = "
         "0.0.0.0/0\n"}},
       "h:1",
       {std::string("phone.conf: matches no peer of wg0.conf: the public key of its PrivateKey, ") +
        Key("phone").public_key + ", is not there"}},
      {"two files for one peer",
       head + laptop_peer,
       {{"laptop.conf", laptop_file}, {"laptop-copy.conf", laptop_file}},
       "",
       {"laptop-copy.conf: is the file of the same peer (wg0.conf:5) as laptop.conf"}},
      {"client of another server",
       head + laptop_peer,
       {{"laptop.conf",
         "[Interface]\nPrivateKey = $laptop\n[Peer]\nPublicKey = $stranger\nAllowedIPs = "
         "0.0.0.0/0\n"}},
       "h:1",
       {std::string("laptop.conf:4: PublicKey is not this server's public key (") +
        Key("server").public_key + ")"}},
      // The handshake hashes the key's bytes: the same point written otherwise does not do.
      {"client of this server, its key with bit 255 set",
       head + laptop_peer,
       {{"laptop.conf",
         "[Interface]\nPrivateKey = $laptop\n[Peer]\nPublicKey = "
         "6hyxzj5LeawXDY1xIgm8vpU/Mjzqc6ldXZWS6Pzsa8Q=\nAllowedIPs = 0.0.0.0/0\n"}},
       "h:1",
       {std::string("laptop.conf:4: PublicKey is not this server's public key (") +
        Key("server").public_key + ")"}},
      {"client with two peers",
       head + laptop_peer,
       {{"laptop.conf", laptop_file + "[Peer]\nPublicKey = $stranger\nAllowedIPs = 10.0.0.0/8\n"}},
       "h:1",
       {"laptop.conf:7: a second [Peer] section (the first is at line 3)"}},
      {"preshared keys differ",
       head + "[Peer]\nPublicKey = $laptop.pub\nPresharedKey = $psk1\nAllowedIPs = 10.8.0.2/32\n",
       {{"laptop.conf", laptop_file + "PresharedKey = $psk2\n"}},
       "h:1",
       {"laptop.conf:7: PresharedKey differs from that of its peer at wg0.conf:5"}},
      {"preshared key only in the client file",
       head + laptop_peer,
       {{"laptop.conf", laptop_file + "PresharedKey = $psk2\n"}},
       "h:1",
       {"laptop.conf:7: has a PresharedKey but its peer at wg0.conf:5 has none"}},
      {"preshared key only in the server file",
       head + "[Peer]\nPublicKey = $laptop.pub\nPresharedKey = $psk1\nAllowedIPs = 10.8.0.2/32\n",
       {{"laptop.conf", laptop_file}},
       "h:1",
       {"laptop.conf: has no PresharedKey but its peer at wg0.conf:5 has one"}},
      {"endpoints differ",
       head + laptop_peer + "[Peer]\nPublicKey = $phone.pub\nAllowedIPs = 10.8.0.3/32\n",
       {{"laptop.conf", laptop_file},
        {"phone.conf",
         "[Interface]\nPrivateKey = $phone\n[Peer]\nPublicKey = $server.pub\nAllowedIPs = "
         "0.0.0.0/0\nEndpoint = 198.51.100.1:51820\n"}},
       "",
       {"phone.conf:6: Endpoint 198.51.100.1:51820 differs from vpn.example.org:51820 in "
        "laptop.conf; choose one with --endpoint HOST:PORT"}},
      {"client endpoint without port",
       head + laptop_peer,
       {{"laptop.conf",
         "[Interface]\nPrivateKey = $laptop\n[Peer]\nPublicKey = $server.pub\nAllowedIPs = "
         "0.0.0.0/0\nEndpoint = vpn.example.org\n"}},
       "h:1",
       {"laptop.conf:6: Endpoint must be HOST:PORT"}},
      {"bad --endpoint",
       head,
       {},
       "vpn.example.org",
       {"--endpoint: \"vpn.example.org\" is not HOST:PORT"}},
      {"--endpoint with an unbracketed IPv6 address",
       head,
       {},
       "2001:db8::1:51820",
       {"--endpoint: \"2001:db8::1:51820\" is not HOST:PORT"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Outcome out = Import(c.server, c.clients, c.endpoint);
    // Not fatal, so a failing row does not hide the rows after it. Only the errors are compared;
    // the notes of these imports are not looked at.
    EXPECT_EQ(Texts(out.errors), c.errors);
  }
}

// Ranges of one peer may nest; only two peers claiming one address is a mistake.
TEST(ImportTest, RangesOfOnePeerMayNest) {
  const Outcome out = Import(R"([Interface]
PrivateKey = $server
Address = 10.8.0.1/24
[Peer]
PublicKey = $laptop.pub
AllowedIPs = 10.8.0.0/24, 10.8.0.7/32, ::ffff:10.8.0.9/128
[Peer]
PublicKey = $phone.pub
AllowedIPs = 10.9.0.0/16
AllowedIPs = 10.10.0.1/32
)",
                             {}, "vpn.example.org:51820");
  EXPECT_THAT(Texts(out.errors), IsEmpty());
}

}  // namespace
}  // namespace corvane::importer
