/*
 * Pins the JSON form of Server and Client records: the exact bytes ToJson writes in its stored and
 * compact layouts, what the parse and bind functions accept, and the errors they report. Records
 * are built in memory, encoded by Stored or ToJson, read back, and compared field by field in
 * ExpectSame. The parse functions demand that the text be one whole object, while the bind
 * functions take the first value and ignore what follows it. An absent list and an empty one are
 * different values, written as null and [], and must not be confused in either direction.
 */
#include <cstdint>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "model/model.hpp"
#include "platform/time/time.hpp"

namespace corvane::model {
namespace {

using namespace std::string_literals;

// Uses EXPECT because ASSERT macros return without a value and so do not compile in a function
// that returns one. A text that does not parse marks the test as failed, and the test goes on with
// the t that came back.
Timestamp Time(std::string_view text) {
  auto [t, err] = platform::time::ParseRfc3339(text);
  EXPECT_FALSE(err) << err.message();
  return t;
}

// Returns the text even after a failed encoding, so that callers can use the result directly
// inside an expression; the failure is still recorded against the running test.
std::string Stored(const Server& server) {
  auto [text, err] = ToJson(server, JsonLayout::kStored);
  EXPECT_FALSE(err) << err.message();
  return text;
}

std::string Stored(const Client& client) {
  auto [text, err] = ToJson(client, JsonLayout::kStored);
  EXPECT_FALSE(err) << err.message();
  return text;
}

// A field added to Client needs a line here too, or the round-trip tests cannot notice that it
// gets lost.
void ExpectSame(const Client& a, const Client& b) {
  EXPECT_EQ(a.Id, b.Id);
  EXPECT_EQ(a.Name, b.Name);
  EXPECT_EQ(a.Email, b.Email);
  EXPECT_EQ(a.Enable, b.Enable);
  EXPECT_EQ(a.IgnorePersistentKeepalive, b.IgnorePersistentKeepalive);
  EXPECT_EQ(a.PresharedKey, b.PresharedKey);
  EXPECT_EQ(a.AllowedIPs, b.AllowedIPs);
  EXPECT_EQ(a.Address, b.Address);
  EXPECT_EQ(a.PrivateKey, b.PrivateKey);
  EXPECT_EQ(a.PublicKey, b.PublicKey);
  EXPECT_TRUE(a.Created.Identical(b.Created));
  EXPECT_TRUE(a.Updated.Identical(b.Updated));
}

// The lists are optionals, so EXPECT_EQ tells an absent list from an empty one. The null and []
// cases below depend on that.
void ExpectSame(const Server& a, const Server& b) {
  EXPECT_EQ(a.Address, b.Address);
  EXPECT_EQ(a.ListenPort, b.ListenPort);
  EXPECT_EQ(a.Mtu, b.Mtu);
  EXPECT_EQ(a.PrivateKey, b.PrivateKey);
  EXPECT_EQ(a.PublicKey, b.PublicKey);
  EXPECT_EQ(a.Endpoint, b.Endpoint);
  EXPECT_EQ(a.PersistentKeepalive, b.PersistentKeepalive);
  EXPECT_EQ(a.Dns, b.Dns);
  EXPECT_EQ(a.PreUp, b.PreUp);
  EXPECT_EQ(a.PostUp, b.PostUp);
  EXPECT_EQ(a.PreDown, b.PreDown);
  EXPECT_EQ(a.PostDown, b.PostDown);
  EXPECT_TRUE(a.Created.Identical(b.Created));
  EXPECT_TRUE(a.Updated.Identical(b.Updated));
}

Server ExampleServer() {
  Server s;
  s.Address = std::vector<std::string>{"10.6.6.1/24", "fd9f:6666::10:6:6:1/64"};
  s.ListenPort = 51820;
  s.Endpoint = "192.0.2.1:51820";
  // An empty list that is present, written as []. Left unset it would be written as null and the
  // expected stored text would no longer match; tests that want null reset it.
  s.Dns = std::vector<std::string>{};
  s.Created = s.Updated = Time("2020-05-04T10:11:12.5Z");
  return s;
}

// The order of the members, the two-blank indentation, the empty list kept on one line and the
// missing newline after the closing brace are all part of the expected bytes. Fields that
// ExampleServer leaves unset are still written, as 0 or "".
TEST(StoredTextTest, ServerExampleByteForByte) {
  EXPECT_EQ(Stored(ExampleServer()),
            "{\n"
            "  \"address\": [\n"
            "    \"10.6.6.1/24\",\n"
            "    \"fd9f:6666::10:6:6:1/64\"\n"
            "  ],\n"
            "  \"listenPort\": 51820,\n"
            "  \"mtu\": 0,\n"
            "  \"privateKey\": \"\",\n"
            "  \"publicKey\": \"\",\n"
            "  \"endpoint\": \"192.0.2.1:51820\",\n"
            "  \"persistentKeepalive\": 0,\n"
            "  \"dns\": [],\n"
            "  \"preUp\": \"\",\n"
            "  \"postUp\": \"\",\n"
            "  \"preDown\": \"\",\n"
            "  \"postDown\": \"\",\n"
            "  \"created\": \"2020-05-04T10:11:12.5Z\",\n"
            "  \"updated\": \"2020-05-04T10:11:12.5Z\"\n"
            "}");
}

TEST(StoredTextTest, ClientWithEveryKindOfValue) {
  Client c;
  c.Id = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
  c.Name = "Al <&> \"x\"";
  c.Email = "al@example.com";
  c.Enable = true;
  c.PresharedKey = "pk=";
  c.AllowedIPs = std::vector<std::string>{"0.0.0.0/0"};
  c.Created = Time("2024-03-03T08:00:00.000001+02:00");
  // Address absent, Updated zero.
  EXPECT_EQ(Stored(c),
            "{\n"
            "  \"id\": \"6ba7b810-9dad-11d1-80b4-00c04fd430c8\",\n"
            "  \"name\": \"Al \\u003c\\u0026\\u003e \\\"x\\\"\",\n"
            "  \"email\": \"al@example.com\",\n"
            "  \"enable\": true,\n"
            "  \"ignorePersistentKeepalive\": false,\n"
            "  \"presharedKey\": \"pk=\",\n"
            "  \"allowedIPs\": [\n"
            "    \"0.0.0.0/0\"\n"
            "  ],\n"
            "  \"address\": null,\n"
            "  \"privateKey\": \"\",\n"
            "  \"publicKey\": \"\",\n"
            "  \"created\": \"2024-03-03T08:00:00.000001+02:00\",\n"
            "  \"updated\": \"0001-01-01T00:00:00Z\"\n"
            "}");
}

// Only the blanks between tokens go. Those inside the postUp command are part of the value and
// stay, and & and > are escaped just as in the stored layout.
TEST(CompactTextTest, NoWhiteSpaceAnywhere) {
  Server s = ExampleServer();
  s.Dns.reset();
  s.PostUp = "iptables -A FORWARD -i wg0 -j ACCEPT && echo ok > /tmp/x";
  auto [text, err] = ToJson(s, JsonLayout::kCompact);
  ASSERT_FALSE(err);
  EXPECT_EQ(text,
            R"({"address":["10.6.6.1/24","fd9f:6666::10:6:6:1/64"],"listenPort":51820,"mtu":0,)"
            R"("privateKey":"","publicKey":"","endpoint":"192.0.2.1:51820",)"
            R"("persistentKeepalive":0,"dns":null,"preUp":"",)"
            R"("postUp":"iptables -A FORWARD -i wg0 -j ACCEPT \u0026\u0026 echo ok \u003e /tmp/x",)"
            R"("preDown":"","postDown":"","created":"2020-05-04T10:11:12.5Z",)"
            R"("updated":"2020-05-04T10:11:12.5Z"})");
}

TEST(CompactTextTest, ClientArray) {
  // A writer that was given no client still yields a valid, empty array rather than null or empty
  // text.
  EXPECT_EQ(ClientListWriter().Finish().value, "[]");
  Client a, b;
  a.Name = "a";
  b.Name = "b";
  b.AllowedIPs = std::vector<std::string>{};
  // Equal times: the file names decide.
  ClientListWriter writer;
  // The calls run against the expected order: b goes in first under "2", then a under "1". Since a
  // comes out first, the order cannot stem from the calls. The writer is handed indented stored
  // texts, yet the array must come out compact.
  EXPECT_FALSE(writer.Add("2", ToJson(b, JsonLayout::kStored).value));
  EXPECT_FALSE(writer.Add("1", ToJson(a, JsonLayout::kStored).value));
  auto [text, err] = writer.Finish();
  ASSERT_FALSE(err);
  // The members between name and allowedIPs, equal for both clients. Beyond the name, the two
  // differ only in allowedIPs, absent in a and empty in b.
  const std::string rest =
      R"("email":"","enable":false,"ignorePersistentKeepalive":false,"presharedKey":"",)";
  EXPECT_EQ(text, R"([{"id":"","name":"a",)" + rest +
                      R"("allowedIPs":null,"address":null,"privateKey":"","publicKey":"",)"
                      R"("created":"0001-01-01T00:00:00Z","updated":"0001-01-01T00:00:00Z"},)"
                      R"({"id":"","name":"b",)" +
                      rest +
                      R"("allowedIPs":[],"address":null,"privateKey":"","publicKey":"",)"
                      R"("created":"0001-01-01T00:00:00Z","updated":"0001-01-01T00:00:00Z"}])");
}

TEST(EncodeTest, TimestampWithoutTextFormFailsTheWholeRecord) {
  Client c;
  // The first second after 9999-12-31T23:59:59Z. RFC 3339 has room for four year digits only, so
  // this time cannot be written.
  c.Updated = platform::time::FromUnix(253402300800, 0);  // year 10000
  for (JsonLayout layout : {JsonLayout::kStored, JsonLayout::kCompact}) {
    auto [text, err] = ToJson(c, layout);
    EXPECT_TRUE(err);
    // The other fields could be encoded, but no partial text may come back beside an error. The
    // message has to name the member at fault by its JSON key.
    EXPECT_TRUE(text.empty());
    EXPECT_NE(err.message().find("updated"), std::string::npos) << err.message();
  }
  Server s;
  // Year 0000 begins at -62167219200, so this is the last second before the range that can be
  // written. The round-trip test below uses 0000-01-01T00:00:00Z itself, which must pass.
  s.Created = platform::time::FromUnix(-62167219201, 0);  // year -1
  EXPECT_TRUE(ToJson(s, JsonLayout::kStored).err);
}

TEST(RoundTripTest, ClientsReadBackAsWritten) {
  // Mixes short escapes, control characters without one (0x01, 0x1f), DEL, the HTML characters,
  // the line separators U+2028 and U+2029, and characters of two and four UTF-8 bytes.
  const std::string every_escape =
      "q\" b\\ \b\f\n\r\t \x01\x1f\x7f <>& \xE2\x80\xA8\xE2\x80\xA9 é😀"s;
  std::vector<Client> cases(5);
  cases[0].Name = every_escape;
  cases[0].Email = every_escape;
  cases[0].AllowedIPs = std::vector<std::string>{every_escape, ""};
  // Here allowedIPs is empty and address absent; cases[2] has it the other way round. Swapping the
  // two fields, or merging null with [], would therefore show.
  cases[1].AllowedIPs = std::vector<std::string>{};
  cases[1].Address = std::nullopt;
  cases[2].Address = std::vector<std::string>{};
  // The times from here on probe the edges of the text form: nine fraction digits, a negative
  // offset with half an hour, the years 0000 and 9999, and an offset of +23:59.
  cases[2].Created = Time("2024-03-03T08:00:00.123456789-05:30");
  cases[2].Updated = Time("0000-01-01T00:00:00Z");
  cases[3].Enable = true;
  cases[3].IgnorePersistentKeepalive = true;
  cases[3].Created = Time("2024-03-03T08:00:00+23:59");
  cases[3].Updated = Time("9999-12-31T23:59:59.1Z");
  cases[4].Id = "x";
  cases[4].PresharedKey = "a";
  cases[4].PrivateKey = "b";
  cases[4].PublicKey = "c";
  cases[4].Address = std::vector<std::string>{"10.0.0.2/32", "fd00::2/128"};
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    // Both layouts must be readable by both the strict and the lenient reader, which makes four
    // passes for each client.
    for (JsonLayout layout : {JsonLayout::kStored, JsonLayout::kCompact}) {
      auto [text, err] = ToJson(cases[i], layout);
      ASSERT_FALSE(err);
      auto [parsed, parse_err] = ParseClient(text);
      ASSERT_FALSE(parse_err) << parse_err.message();
      ExpectSame(parsed, cases[i]);
      auto [bound, bind_err] = BindClient(text);
      ASSERT_FALSE(bind_err) << bind_err.message();
      ExpectSame(bound, cases[i]);
    }
  }
}

TEST(RoundTripTest, ServerListsAbsentAndEmptyStayApart) {
  Server empty_dns = ExampleServer();
  Server absent_dns = ExampleServer();
  absent_dns.Dns.reset();
  absent_dns.Address.reset();
  absent_dns.Mtu = -1;
  // The extremes must survive digit for digit. A reader that went through a double would fail
  // here, since INT64_MAX is rounded to 2^63 there.
  absent_dns.PersistentKeepalive = INT64_MAX;
  absent_dns.ListenPort = INT64_MIN;
  absent_dns.PreUp = "a && b > c";
  // The newline, the indentation and the comma in the search text pin the whole line, not merely
  // the presence of the key.
  EXPECT_NE(Stored(empty_dns).find("\n  \"dns\": [],\n"), std::string::npos);
  EXPECT_NE(Stored(absent_dns).find("\n  \"dns\": null,\n"), std::string::npos);
  EXPECT_NE(Stored(absent_dns).find("a \\u0026\\u0026 b \\u003e c"), std::string::npos);
  for (const Server& s : {empty_dns, absent_dns}) {
    auto [parsed, err] = ParseServer(Stored(s));
    ASSERT_FALSE(err) << err.message();
    ExpectSame(parsed, s);
  }
}

TEST(RoundTripTest, InvalidUtf8IsStoredAsReplacementCharacters) {
  Client c;
  // The literal is split because a hex escape takes in all hex digits that follow: "\xfeb" would
  // be read as one escape, not as the byte 0xfe and the letter b.
  c.Name =
      "a\xff\xfe"
      "b";
  const std::string text = Stored(c);
  EXPECT_NE(text.find(R"("name": "a\ufffd\ufffdb")"), std::string::npos);
  // Each invalid byte becomes one U+FFFD, which is EF BF BD in UTF-8, so two bad bytes give two of
  // them. The original bytes cannot be recovered from the stored text.
  EXPECT_EQ(ParseClient(text).value.Name,
            "a\xEF\xBF\xBD\xEF\xBF\xBD"
            "b");
  // Raw invalid bytes in the input text decode the same way.
  EXPECT_EQ(ParseClient("{\"name\":\"a\xff\xfe"
                        "b\"}")
                .value.Name,
            "a\xEF\xBF\xBD\xEF\xBF\xBD"
            "b");
}

TEST(DecodeTest, MembersMatchFieldsByKey) {
  struct Case {
    std::string_view name;
    std::string_view text;
    // Each case looks at the fields it cares about. Where input should have no effect, the check
    // compares the record with a fresh Server{}.
    std::function<void(const Server&)> check;
  };
  // The spelling of a key matters only when several members aim at one field. An exact key beats
  // the others wherever it stands, so ListenPort 1, listenPort 2, LISTENPORT 3 gives 2. Among
  // equals the later member wins, so MTU 1, Mtu 2 gives 2. A null writes nothing, and so cannot
  // clear a value set earlier.
  const Case cases[] = {
      {"case-insensitive key fills the field",
       R"({"ListenPort":51820,"MTU":1420,"DNS":["1.1.1.1"]})",
       [](const Server& s) {
         EXPECT_EQ(s.ListenPort, 51820);
         EXPECT_EQ(s.Mtu, 1420);
         EXPECT_EQ(s.Dns, std::vector<std::string>{"1.1.1.1"});
       }},
      {"exact key wins, before or after", R"({"ListenPort":1,"listenPort":2,"LISTENPORT":3})",
       [](const Server& s) { EXPECT_EQ(s.ListenPort, 2); }},
      {"last of the inexact keys wins", R"({"MTU":1,"Mtu":2})",
       [](const Server& s) { EXPECT_EQ(s.Mtu, 2); }},
      {"repeated exact key: last wins", R"({"mtu":1,"mtu":2})",
       [](const Server& s) { EXPECT_EQ(s.Mtu, 2); }},
      {"unknown keys ignored", R"({"presharedKey":"k","name":"n","enable":true,"x":{"y":[1]}})",
       [](const Server& s) { ExpectSame(s, Server{}); }},
      {"null keeps the empty value",
       R"({"address":null,"listenPort":null,"endpoint":null,"created":null})",
       [](const Server& s) { ExpectSame(s, Server{}); }},
      {"null does not undo an earlier member", R"({"endpoint":"e:1","Endpoint":null})",
       [](const Server& s) { EXPECT_EQ(s.Endpoint, "e:1"); }},
      {"empty object", "{}", [](const Server& s) { ExpectSame(s, Server{}); }},
      {"integer bounds", R"({"mtu":9223372036854775807,"listenPort":-9223372036854775808})",
       [](const Server& s) {
         EXPECT_EQ(s.Mtu, INT64_MAX);
         EXPECT_EQ(s.ListenPort, INT64_MIN);
       }},
      {"minus zero is zero", R"({"mtu":-0})", [](const Server& s) { EXPECT_EQ(s.Mtu, 0); }},
      {"null list entry is empty text", R"({"dns":["1.1.1.1",null]})",
       [](const Server& s) {
         // The extra parentheses keep the comma inside the braces from splitting the macro's
         // arguments; the one-element list further up has no such comma.
         EXPECT_EQ(s.Dns, (std::vector<std::string>{"1.1.1.1", ""}));
       }},
      {"offset kept", R"({"created":"2020-05-04T12:11:12+02:00"})",
       [](const Server& s) { EXPECT_EQ(s.Created.offset_seconds, 7200); }},
      {"escapes decoded", R"({"preUp":"a \u0026\u0026 b\n\"c\" \u00e9"})",
       [](const Server& s) { EXPECT_EQ(s.PreUp, "a && b\n\"c\" é"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [server, err] = ParseServer(c.text);
    // Ends the whole test at the first text that does not decode, so check does not run on a
    // failed result. The trace above tells which case it was.
    ASSERT_FALSE(err) << err.message();
    c.check(server);
  }
}

// Reading drops members without a field, so reading a record and writing it again loses them. Keys
// come back in the written spelling whatever the input used: "Name" goes in and "name" comes out.
TEST(DecodeTest, UnknownMemberIsNotWrittenBack) {
  auto [client, err] = ParseClient(R"({"Name":"bob","colour":"blue","ENABLE":true})");
  ASSERT_FALSE(err);
  EXPECT_EQ(client.Name, "bob");
  EXPECT_TRUE(client.Enable);
  const std::string text = Stored(client);
  EXPECT_EQ(text.find("colour"), std::string::npos);
  EXPECT_NE(text.find("\n  \"name\": \"bob\",\n"), std::string::npos);
}

TEST(DecodeTest, WrongKindFailsTheWholeRecord) {
  struct Case {
    std::string_view text;
    // Searched for within the message. The short entries only require that the message names the
    // member; the long ones also pin the wording.
    std::string_view error_part;
  };
  const Case server_cases[] = {
      {R"({"listenPort":"51820"})", "listenPort: expected an integer, found a string"},
      {R"({"listenPort":51820.0})", "listenPort: expected an integer"},
      {R"({"listenPort":1.5})", "listenPort"},
      {R"({"mtu":1e2})", "mtu"},
      {R"({"mtu":1E0})", "mtu"},
      {R"({"mtu":9223372036854775808})", "within the signed 64-bit range"},
      {R"({"mtu":-9223372036854775809})", "mtu"},
      {R"({"mtu":true})", "mtu: expected an integer, found a boolean"},
      {R"({"mtu":[1]})", "mtu: expected an integer, found an array"},
      {R"({"endpoint":5})", "endpoint: expected a string, found a number"},
      {R"({"endpoint":{}})", "endpoint: expected a string, found an object"},
      {R"({"dns":"1.1.1.1"})", "dns: expected an array of strings, found a string"},
      {R"({"dns":["1.1.1.1",2]})", "dns: expected an array of strings, found a number at entry 1"},
      {R"({"dns":[["1.1.1.1"]]})", "dns"},
      {R"({"created":"yesterday"})", "created: parsing time"},
      {R"({"created":"2020-05-04T10:11:12"})", "created"},
      {R"({"updated":1588587072})", "updated: expected an RFC 3339 date-time string"},
      // A wrongly typed member fails even when another member gives the field its value.
      {R"({"mtu":1,"MTU":"x"})", "mtu"},
      {R"({"Mtu":"x","mtu":1})", "mtu"},
  };
  for (const Case& c : server_cases) {
    // The lenient reader is lenient only about what follows the value, so it must report the same
    // errors. The braced list compiles only as long as both functions have the same signature.
    for (auto decode : {ParseServer, BindServer}) {
      auto [server, err] = decode(c.text);
      ASSERT_TRUE(err) << "accepted " << c.text;
      EXPECT_NE(err.message().find(c.error_part), std::string::npos)
          << c.text << " gave: " << err.message();
    }
  }
  // A number does not stand in for a boolean, so 1 for enable and 0 for ignorePersistentKeepalive
  // both fail.
  const Case client_cases[] = {
      {R"({"enable":"true"})", "enable: expected a boolean, found a string"},
      {R"({"enable":1})", "enable"},
      {R"({"ignorePersistentKeepalive":0})", "ignorePersistentKeepalive"},
      {R"({"name":["a"]})", "name"},
      {R"({"allowedIPs":"10.0.0.0/8"})", "allowedIPs"},
      {R"({"address":[true]})", "address"},
      {R"({"id":1})", "id"},
  };
  for (const Case& c : client_cases) {
    for (auto decode : {ParseClient, BindClient}) {
      auto [client, err] = decode(c.text);
      ASSERT_TRUE(err) << "accepted " << c.text;
      EXPECT_NE(err.message().find(c.error_part), std::string::npos)
          << c.text << " gave: " << err.message();
    }
  }
}

TEST(DecodeTest, RecordFileHoldsExactlyOneObject) {
  // White space around the object is allowed. The same texts serve both readers because Server has
  // no name field and ignores that member.
  for (std::string_view text : {" \n{}\n ", "{\"name\":\"x\"}\n"}) {
    EXPECT_FALSE(ParseClient(text).err) << text;
    EXPECT_FALSE(ParseServer(text).err) << text;
  }
  // Besides broken JSON this covers valid values of another kind and anything but white space
  // after the object. In "{\"a\":1}]" the object is complete, yet the stray bracket makes the
  // record fail.
  const std::string_view bad[] = {
      "",           "  ",     "null", "[]",   "[{}]", "{} {}",        "{}x",
      "{\"a\":1}]", "\"{}\"", "1",    "true", "{",    "{\"mtu\":1,}",
  };
  for (std::string_view text : bad) {
    EXPECT_TRUE(ParseClient(text).err) << "client accepted " << text;
    EXPECT_TRUE(ParseServer(text).err) << "server accepted " << text;
  }
  EXPECT_EQ(ParseServer("[]").err.message(),
            "cannot decode server: expected a JSON object, found an array");
  EXPECT_EQ(ParseClient("null").err.message(),
            "cannot decode client: expected a JSON object, found null");
}

TEST(BindTest, FirstValueOfTheBodyIsBound) {
  auto [client, err] = BindClient(R"({"name":"ann"} and then {"name":"bob"})");
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(client.Name, "ann");
  // The second object breaks off in the middle and the first still binds, so what follows the
  // first value need not even be valid JSON.
  auto [server, server_err] = BindServer("{\"mtu\":1420}{\"mtu\":");
  ASSERT_FALSE(server_err) << server_err.message();
  EXPECT_EQ(server.Mtu, 1420);
  // A body of null binds the empty record.
  auto [empty, null_err] = BindServer(" null ");
  ASSERT_FALSE(null_err);
  ExpectSame(empty, Server{});

  // Of the values that are not objects only null is let through; a body without any value fails,
  // and an array is not unwrapped even when it holds a single object.
  for (std::string_view body : {"", "   ", "{", "nope", "[]", "[{\"name\":\"a\"}]", "\"x\"", "7"}) {
    EXPECT_TRUE(BindClient(body).err) << "client bound " << body;
    EXPECT_TRUE(BindServer(body).err) << "server bound " << body;
  }
}

}  // namespace
}  // namespace corvane::model
