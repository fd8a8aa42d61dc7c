// The decisions of the changing operations over a state in memory: no files, no real time.
// One table per operation: the input and the state, then the record decided or the failure
// and its lines.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/operations.hpp"
#include "core/state.hpp"
#include "support/records.hpp"
#include "util/messages.hpp"

namespace corvane::core {
namespace {

using testing_support::At;
using testing_support::CountingSources;
using testing_support::NewClientInput;
using testing_support::StoredClient;
using testing_support::StoredServer;

// As names, kA sorts before kB, which matters only where two records share a creation time.
constexpr const char* kA = "aaaaaaaa-0000-4000-8000-000000000001";
constexpr const char* kB = "bbbbbbbb-0000-4000-8000-000000000002";

// Builds the state a case starts from, with each record filed under its own id. Two clients with
// the same id would leave one record, since Put replaces the record of a known name.
State StateOf(std::vector<model::Client> clients) {
  State state;
  for (model::Client& c : clients) {
    // The id is copied out before the client is moved. Reading c.Id inside the Put call could find
    // it already emptied, since the order in which arguments are evaluated is not fixed.
    std::string name = c.Id;
    state.Put(std::move(name), std::move(c));
  }
  // Callers dereference state.server without a check, so it has to be set here.
  state.server = StoredServer();
  return state;
}

// Flattens each line to "message: err", with " [cidr]" added only when the line carries one, so
// that a table can compare text and order in one go.
std::vector<std::string> Messages(const std::vector<Line>& lines) {
  std::vector<std::string> out;
  for (const Line& line : lines) {
    out.push_back(std::string(line.message) + ": " + line.err +
                  (line.cidr.empty() ? "" : " [" + line.cidr + "]"));
  }
  return out;
}

TEST(StateTest, OneOrderNewestFirstThenFileName) {
  State state;
  // The records go in as c, b, a, so insertion order cannot pass for the expected one. Put has to
  // place each record as it arrives.
  state.Put("c", StoredClient("c", "cc", "10.6.6.4/32", "2024-03-01T00:00:00Z"));
  state.Put("b", StoredClient("b", "bb", "10.6.6.3/32", "2024-03-02T00:00:00Z"));
  state.Put("a", StoredClient("a", "aa", "10.6.6.2/32", "2024-03-01T00:00:00Z"));
  // The same instant with another offset ties, and the name decides.
  state.Put("0", StoredClient("0", "00", "10.6.6.5/32", "2024-03-01T02:00:00+02:00"));
  EXPECT_EQ(state.names, (std::vector<std::string>{"b", "0", "a", "c"}));
  // Putting a known name replaces its record instead of adding a second one, and the newer time
  // moves it from third place to first.
  state.Put("a", StoredClient("a", "aa", "10.6.6.2/32", "2024-03-03T00:00:00Z"));
  EXPECT_EQ(state.names, (std::vector<std::string>{"a", "b", "0", "c"}));
  state.Remove("b");
  EXPECT_EQ(state.names, (std::vector<std::string>{"a", "0", "c"}));
  // Find returns a position in the current order, so removing "b" has moved "c" from 3 to 2.
  EXPECT_EQ(state.Find("c"), 2u);
  EXPECT_EQ(state.Find("b"), State::npos);

  std::vector<model::Client> clients = state.clients;
  std::vector<std::string> names = {"z", "y", "x"};
  std::reverse(clients.begin(), clients.end());
  // With every time equal, only the names can decide the order. They come from the separate list,
  // not from the clients' ids, and SortListed has to reorder that list too.
  for (size_t i = 0; i < 3; ++i) clients[i].Created = At("2024-01-01T00:00:00Z");
  SortListed(clients, names);
  EXPECT_EQ(names, (std::vector<std::string>{"x", "y", "z"}));
}

// The input's Address holds the ranges to draw from, while the decided record's Address holds one
// single-host address per range, in the same order.
TEST(CreateClientTest, Table) {
  struct Case {
    const char* what;
    std::vector<model::Client> stored;
    model::Client input;
    std::vector<std::string> addresses;  // decided, or empty for a failure
    std::string err;
    std::vector<std::string> lines;
  };
  model::Client bad_address = StoredClient(kB, "broken", "not a cidr");
  const Case cases[] = {
      {"first free past the server's address",
       {},
       NewClientInput("new", {"10.6.6.1/24"}),
       {"10.6.6.2/32"},
       "",
       {}},
      {"past the stored clients' addresses",
       {StoredClient(kA, "one", "10.6.6.2/32")},
       NewClientInput("new", {"10.6.6.0/24", "fd9f:6666::10:6:6:1/64"}),
       {"10.6.6.3/32", "fd9f:6666::1/128"},
       "",
       {}},
      {"the same range twice gives the same address",
       {},
       NewClientInput("new", {"10.6.6.0/24", "10.6.6.0/24"}),
       {"10.6.6.2/32", "10.6.6.2/32"},
       "",
       {}},
      {"an unparsable stored address is passed over with a line",
       {bad_address},
       NewClientInput("new", {"10.6.6.0/24"}),
       {"10.6.6.2/32"},
       "",
       {"failed to ip from cidr: invalid CIDR address: not a cidr [not a cidr]"}},
      {"a full range",
       {StoredClient(kA, "one", "10.9.9.1/32")},
       NewClientInput("new", {"10.6.6.0/24", "10.9.9.0/31"}),
       {},
       "no more available address from cidr",
       {}},
      {"a drawn address inside another client's range",
       {StoredClient(kA, "wide", "10.6.6.0/25")},
       NewClientInput("new", {"10.6.6.0/24"}),
       {},
       "failed to validate client",
       {"client validation error: address 10.6.6.2/32 overlaps 10.6.6.0/25 of client " +
        std::string(kA) + " (wide)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // New sources for each case restart the counters, which is why the ids and keys below can be
    // fixed text.
    CountingSources counting;
    const State state = StateOf(c.stored);
    Decision<model::Client> d = CreateClient(state, *state.server, c.input, counting.sources());
    EXPECT_EQ(d.err.message(), c.err);
    EXPECT_EQ(Messages(d.lines), c.lines);
    // A failed decision is held only to its message and lines; its record is not looked at.
    if (!c.err.empty()) continue;
    EXPECT_EQ(d.record.Address, c.addresses);
    EXPECT_EQ(d.record.Id, "00000000-0000-4000-8000-000000000001");
    EXPECT_EQ(d.record.PrivateKey, "key-1-private");
    EXPECT_EQ(d.record.PublicKey, "key-1-public");
    // The key pair took 1 and the preshared key 2 from a shared count, so this also pins the order
    // of the two draws.
    EXPECT_EQ(d.record.PresharedKey, "psk-2");
    EXPECT_EQ(d.record.Created, counting.now);
    EXPECT_EQ(d.record.Updated, counting.now);
    EXPECT_EQ(d.record.Name, c.input.Name);
  }
}

// The state is const and never learns of the new clients. The book alone remembers what was drawn,
// so creations that belong to one change must share it or they would get the same address.
TEST(CreateClientTest, CreationsOfOneChangeDrawInTurn) {
  CountingSources counting;
  const State state = StateOf({StoredClient(kA, "one", "10.6.6.2/32")});
  std::vector<Line> lines;
  AddressBook book(state, *state.server, lines);
  std::vector<std::string> drawn;
  for (int i = 0; i < 3; ++i) {
    Decision<model::Client> d = CreateClient(
        book, NewClientInput("n" + std::to_string(i), {"10.6.6.0/24"}), counting.sources());
    ASSERT_FALSE(d.err) << d.err.message();
    drawn.push_back(d.record.Address->front());
  }
  EXPECT_EQ(drawn, (std::vector<std::string>{"10.6.6.3/32", "10.6.6.4/32", "10.6.6.5/32"}));
  // A range the book holds no more room in fails that creation only.
  Decision<model::Client> full =
      CreateClient(book, NewClientInput("later", {"10.6.6.0/30"}), counting.sources());
  EXPECT_EQ(full.err.message(), "no more available address from cidr");
  EXPECT_EQ(full.err.kind(), ErrorKind::kRangeFull);
  Decision<model::Client> next =
      CreateClient(book, NewClientInput("next", {"10.6.6.0/24"}), counting.sources());
  // The next address is .6, directly after .5, so the failed creation used up none.
  EXPECT_EQ(next.record.Address, (std::vector<std::string>{"10.6.6.6/32"}));
  EXPECT_TRUE(lines.empty());
}

TEST(CheckNewClientTest, RulesBeforeAnythingIsRead) {
  model::Client input = NewClientInput("", {"10.6.6.0/24"});
  // Reset makes the list absent, which is a different input from an empty list.
  input.AllowedIPs.reset();
  Decision<model::Client> d = CheckNewClient(input);
  EXPECT_EQ(d.err.message(), "failed to validate client");
  // An empty name breaks two rules and gets a line for each, since checking goes on after the
  // first violation.
  EXPECT_EQ(Messages(d.lines), (std::vector<std::string>{
                                   "client validation error: name est requis",
                                   "client validation error: name field must be between 2-40 chars",
                                   "client validation error: allowedIPs field est requis"}));
  EXPECT_FALSE(CheckNewClient(NewClientInput("ok", {"10.6.6.0/24"})).err);
}

TEST(UpdateClientTest, Table) {
  struct Case {
    const char* what;
    model::Client input;
    std::string err;
    std::vector<std::string> lines;
  };
  const model::Client stored = StoredClient(kA, "one", "10.6.6.2/32");
  model::Client renamed = stored;
  renamed.Name = "renamed";
  renamed.PrivateKey = "forged";
  renamed.PublicKey = "forged";
  // An empty preshared key keeps the stored one, whereas text that is given gets checked, as the
  // "bad" record shows.
  renamed.PresharedKey = "";
  model::Client other_id = stored;
  // The id is compared before validation, so this case fails without any line.
  other_id.Id = kB;
  model::Client bad = stored;
  bad.Name = "x";
  bad.PresharedKey = "not key text";
  bad.Address = std::vector<std::string>{"10.6.6.3/32"};
  const Case cases[] = {
      {"keeps the stored keys and preshared key", renamed, "", {}},
      {"another id", other_id, "records Id mismatch", {}},
      {"every violation in order",
       bad,
       "failed to validate client",
       {"client validation error: name field must be between 2-40 chars",
        "client validation error: presharedKey is invalid",
        "client validation error: address 10.6.6.3/32 overlaps 10.6.6.3/32 of client " +
            std::string(kB) + " (two)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CountingSources counting;
    counting.now = At("2024-04-01T00:00:00Z");
    const State state = StateOf({stored, StoredClient(kB, "two", "10.6.6.3/32")});
    Decision<model::Client> d = UpdateClient(state, stored, c.input, counting.sources());
    EXPECT_EQ(d.err.message(), c.err);
    EXPECT_EQ(Messages(d.lines), c.lines);
    if (!c.err.empty()) continue;
    EXPECT_EQ(d.record.Name, "renamed");
    EXPECT_EQ(d.record.PrivateKey, stored.PrivateKey);
    EXPECT_EQ(d.record.PublicKey, stored.PublicKey);
    EXPECT_EQ(d.record.PresharedKey, stored.PresharedKey);
    EXPECT_EQ(d.record.Created, stored.Created);
    // Updated takes the time set above, while Created stays as stored.
    EXPECT_EQ(d.record.Updated, counting.now);
  }
}

TEST(ReplaceClientKeysTest, Table) {
  const std::string own = "b3duLWtleS1vZi10aGUtb3duZXItMDAwMDAwMDAwMDA=";
  model::Client holder = StoredClient(kB, "two", "10.6.6.3/32");
  holder.PublicKey = own;
  struct Case {
    const char* what;
    std::vector<model::Client> others;
    std::string own_key;
    std::string err;
    std::string public_key;
    std::string private_key;
  };
  // An empty own key asks for a generated pair. A key the owner supplies is stored with an empty
  // private key, because only the public half is given.
  const Case cases[] = {
      {"a new pair", {}, "", "", "key-1-public", "key-1-private"},
      {"the owner's own key", {}, own, "", own, ""},
      {"not key text", {}, "short", "failed to validate client", "", ""},
      {"held by another client", std::vector<model::Client>{holder}, own,
       "failed to validate client", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CountingSources counting;
    std::vector<model::Client> clients = c.others;
    clients.push_back(StoredClient(kA, "one"));
    const State state = StateOf(clients);
    // Guards the table itself: a holder with the same id as the client would be replaced in the
    // state, and the duplicate-key case would test nothing.
    ASSERT_EQ(state.clients.size(), c.others.size() + 1);
    // The server is passed only when NeedsServerForKey asks for it, and is null otherwise.
    Decision<model::Client> d =
        ReplaceClientKeys(state, NeedsServerForKey(c.own_key) ? &*state.server : nullptr,
                          StoredClient(kA, "one"), c.own_key, counting.sources());
    EXPECT_EQ(d.err.message(), c.err);
    EXPECT_EQ(d.lines.size(), c.err.empty() ? 0u : 1u);
    if (!c.err.empty()) continue;
    EXPECT_EQ(d.record.PublicKey, c.public_key);
    EXPECT_EQ(d.record.PrivateKey, c.private_key);
    // Only the prefix is compared, since the number depends on whether a key pair was drawn first.
    EXPECT_EQ(d.record.PresharedKey.substr(0, 4), "psk-");
  }
  // The server's own key is never a client's.
  CountingSources counting;
  State state = StateOf({StoredClient(kA, "one")});
  state.server->PublicKey = own;
  EXPECT_EQ(Messages(ReplaceClientKeys(state, &*state.server, StoredClient(kA, "one"), own,
                                       counting.sources())
                         .lines),
            (std::vector<std::string>{"client validation error: publicKey is already used"}));
}

TEST(UpdateServerTest, Table) {
  model::Server edited = StoredServer();
  edited.Endpoint = "vpn.example.org:51820";
  edited.PrivateKey = "forged";
  // Created is cleared to show that it follows the incoming record, unlike a client update, which
  // keeps the stored time.
  edited.Created = {};
  model::Server bad = StoredServer();
  bad.Address.reset();
  bad.Endpoint = "";
  bad.Mtu = -5;
  struct Case {
    const char* what;
    model::Server incoming;
    std::string err;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"the stored keys, the incoming rest", edited, "", {}},
      {"every violation in order",
       bad,
       "failed to validate server",
       {"server validation error: address est requis",
        "server validation error: endpoint est requis",
        "server validation error: MTU -5 is invalid"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CountingSources counting;
    counting.now = At("2024-05-05T05:05:05Z");
    // The first argument is the stored record, the source of the keys; the "forged" private key in
    // the input must not get through.
    Decision<model::Server> d = UpdateServer(StoredServer(), c.incoming, counting.sources());
    EXPECT_EQ(d.err.message(), c.err);
    EXPECT_EQ(Messages(d.lines), c.lines);
    if (!c.err.empty()) continue;
    EXPECT_EQ(d.record.PrivateKey, "server-private");
    EXPECT_EQ(d.record.Endpoint, "vpn.example.org:51820");
    EXPECT_EQ(d.record.Created, model::Timestamp{});
    EXPECT_EQ(d.record.Updated, counting.now);
  }
}

TEST(DefaultServerTest, DefaultsWithNewKeysCreatedNow) {
  CountingSources counting;
  auto [server, err] = DefaultServer(counting.sources());
  ASSERT_FALSE(err);
  EXPECT_EQ(server.Address, (std::vector<std::string>{"fd9f:6666::10:6:6:1/64", "10.6.6.1/24"}));
  EXPECT_EQ(server.PublicKey, "key-1-public");
  EXPECT_EQ(server.Created, counting.now);
  // The freshly drawn keys do not make a default count as touched, but a single changed setting,
  // such as the port below, does.
  EXPECT_TRUE(IsUntouchedDefault(server));
  server.ListenPort = 1;
  EXPECT_FALSE(IsUntouchedDefault(server));
}

}  // namespace
}  // namespace corvane::core
