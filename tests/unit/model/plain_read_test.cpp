// The one-pass reading of record files must give exactly what the general reading gives: the
// same record, or the same error text. BindClient and BindServer read the general way and,
// for a text that is one object and nothing else, decide the same as ParseClient and
// ParseServer must.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "model/model.hpp"

namespace corvane::model {
namespace {

// The text must stay byte for byte what ToJson writes for JsonLayout::kStored, because a later
// test parses it and expects the same bytes back. Two-space indentation, member order, the form of
// the times and the absence of a final line break are therefore all part of the test data.
const std::string kStoredClient = R"({
  "id": "0067dba8-5898-4008-aa17-b9af5b569643",
  "name": "client-00007",
  "email": "client7@example.org",
  "enable": true,
  "ignorePersistentKeepalive": false,
  "presharedKey": "Ar/Zib6eRIopAZ2fQ2tUyU6vyZyabMVUwxtJdQQckJk=",
  "allowedIPs": [
    "0.0.0.0/0",
    "::/0"
  ],
  "address": [
    "10.6.0.8/32",
    "fd9f:6666::8/128"
  ],
  "privateKey": "QF5hZlAE+Z6aOfp1B09pfmf3CD2RZB3WQUhqgN9hR46=",
  "publicKey": "qxNr3IwwcxeXfmbM0z4Qje6VDszjF+3ZFQoC0ba9Uu4=",
  "created": "2024-01-01T00:01:07.433Z",
  "updated": "2024-01-01T00:01:07.433Z"
})";

// Texts the one pass reads itself and texts it must leave to the general way; each must come
// out as the general way has it.
const std::vector<std::pair<const char*, std::string>> kClientTexts = {
    {"as stored", kStoredClient},
    {"members in another order", R"({"name":"ab","id":"x","created":"2024-01-01T00:00:00Z"})"},
    {"empty object", "{}"},
    {"white space around", " \n\t{\"name\":\"ab\"}\r\n "},
    {"escapes", R"({"name":"a\"b\\c\/d\u00e9\n<&>","email":"\ud83d\ude00"})"},
    {"U+2028 in a name", "{\"name\":\"a\xE2\x80\xA8" "b\"}"},
    {"invalid UTF-8 in a value", "{\"name\":\"a\xFF\xC3\" , \"address\":[\"\xED\xA0\x80\"]}"},
    {"invalid UTF-8 in a key", "{\"na\xFFme\":\"ab\",\"name\":\"cd\"}"},
    {"lone surrogate escape", R"({"name":"a\ud800b"})"},
    {"null members are missing", R"({"name":null,"allowedIPs":null,"created":null})"},
    {"null list entry", R"({"allowedIPs":["0.0.0.0/0",null]})"},
    {"empty lists", R"({"allowedIPs":[],"address":[]})"},
    {"repeated key, last wins", R"({"name":"first","name":"second"})"},
    {"repeated key, first wrong kind", R"({"name":1,"name":"second"})"},
    {"key of another case", R"({"Name":"other","name":"exact"})"},
    {"only a key of another case", R"({"NAME":"other"})"},
    {"unknown member with nesting", R"({"extra":{"a":[1,{"b":null}]},"name":"ab"})"},
    {"wrong kind: number for a text", R"({"name":5})"},
    {"wrong kind: text for a flag", R"({"enable":"true"})"},
    {"wrong kind: text for a list", R"({"address":"10.0.0.1/32"})"},
    {"wrong kind: number in a list", R"({"address":["10.0.0.1/32",7]})"},
    {"wrong kind: nested list", R"({"address":[["10.0.0.1/32"]]})"},
    {"time that does not parse", R"({"created":"yesterday"})"},
    {"time with an offset", R"({"created":"2024-03-03T10:00:00.120+02:00"})"},
    {"time with ten fraction digits", R"({"created":"2024-03-03T10:00:00.1234567891Z"})"},
    {"top level array", R"([{"name":"ab"}])"},
    {"top level string", R"("name")"},
    {"top level null", "null"},
    {"malformed", R"({"name":"ab",})"},
    {"cut short", R"({"name":"ab")"},
    {"empty text", ""},
    {"deep nesting in an unknown member",
     "{\"x\":" + std::string(40, '[') + std::string(40, ']') + "}"},
};

// Presence of an error is compared first, then either the two messages or the two records.
// ASSERT_EQ returns only from this helper, so after a mismatch the calling loop still goes on to
// its next text.
void ExpectSameClient(const Result<Client>& got, const Result<Client>& want, const char* name) {
  SCOPED_TRACE(name);
  ASSERT_EQ(static_cast<bool>(got.err), static_cast<bool>(want.err))
      << "got: " << got.err.message() << " want: " << want.err.message();
  // Both sides are known to agree on failing here, so testing one is enough. After a shared
  // failure only the message counts and the values are not looked at.
  if (want.err) {
    EXPECT_EQ(got.err.message(), want.err.message());
    return;
  }
  // The stored and the compact texts cover every field.
  for (JsonLayout layout : {JsonLayout::kStored, JsonLayout::kCompact}) {
    auto [got_text, got_err] = ToJson(got.value, layout);
    auto [want_text, want_err] = ToJson(want.value, layout);
    EXPECT_EQ(got_err.message(), want_err.message());
    EXPECT_EQ(got_text, want_text);
  }
  // The offset is compared on its own, so that a time such as 10:00:00.120+02:00 must come out
  // with the same offset from both readings, whatever the written texts show of it.
  EXPECT_EQ(got.value.Created.offset_seconds, want.value.Created.offset_seconds);
}

TEST(PlainReadTest, ClientReadsAsTheGeneralWay) {
  for (const auto& [name, text] : kClientTexts) {
    // The general way takes a body of null as the empty record; a record file must not.
    if (text == "null") {
      EXPECT_TRUE(ParseClient(text).err) << name;
      continue;
    }
    Result<Client> general = BindClient(text);
    // Binding reads the first value and ignores what follows; only compare whole texts.
    if (std::string(name) == "cut short" || std::string(name) == "malformed") {
      EXPECT_TRUE(ParseClient(text).err) << name;
      continue;
    }
    ExpectSameClient(ParseClient(text), general, name);
  }
}

TEST(PlainReadTest, ServerReadsAsTheGeneralWay) {
  const std::vector<std::pair<const char*, std::string>> texts = {
      {"as stored", R"({
  "address": [
    "fd9f:6666::10:6:6:1/64",
    "10.6.6.1/24"
  ],
  "listenPort": 51820,
  "mtu": 0,
  "privateKey": "QF5hZlAE+Z6aOfp1B09pfmf3CD2RZB3WQUhqgN9hR46=",
  "publicKey": "qxNr3IwwcxeXfmbM0z4Qje6VDszjF+3ZFQoC0ba9Uu4=",
  "endpoint": "vpn.example.com:123",
  "persistentKeepalive": 16,
  "dns": null,
  "preUp": "echo WireGuard PreUp",
  "postUp": "",
  "preDown": "",
  "postDown": "",
  "created": "2024-01-01T00:00:00.5Z",
  "updated": "2024-01-01T00:00:00.5Z"
})"},
      {"negative number", R"({"listenPort":-5})"},
      {"number beyond int64", R"({"listenPort":18446744073709551615})"},
      {"fraction", R"({"mtu":1420.0})"},
      {"exponent", R"({"mtu":1e3})"},
      {"number for a text", R"({"endpoint":1})"},
      {"repeated number", R"({"mtu":1,"mtu":2})"},
  };
  for (const auto& [name, text] : texts) {
    SCOPED_TRACE(name);
    auto got = ParseServer(text);
    auto want = BindServer(text);
    // This assertion stands in the test body itself, so a disagreement about failing ends the
    // whole test and the texts after it are not run.
    ASSERT_EQ(static_cast<bool>(got.err), static_cast<bool>(want.err)) << got.err.message();
    EXPECT_EQ(got.err.message(), want.err.message());
    // With both sides failing and the messages compared, there is no record to write out, so the
    // loop moves on to the next text.
    if (want.err) continue;
    EXPECT_EQ(ToJson(got.value, JsonLayout::kStored).value,
              ToJson(want.value, JsonLayout::kStored).value);
  }
}

TEST(PlainReadTest, PlainClientOnlyForTextsOfThePlainForm) {
  auto plain = PlainClient::Parse(kStoredClient);
  ASSERT_TRUE(plain);
  EXPECT_TRUE(plain->Holds("id"));
  EXPECT_TRUE(plain->Holds("allowedIPs"));
  EXPECT_EQ(ToJson(plain->client, JsonLayout::kStored).value, kStoredClient);

  // A null member keeps the text within the plain form, but Holds answers false for it, just as it
  // does for allowedIPs, which the text does not mention.
  auto with_null = PlainClient::Parse(R"({"id":"x","presharedKey":null})");
  ASSERT_TRUE(with_null);
  EXPECT_TRUE(with_null->Holds("id"));
  EXPECT_FALSE(with_null->Holds("presharedKey"));
  EXPECT_FALSE(with_null->Holds("allowedIPs"));

  // In turn: a repeated key, a key in another case, an unknown member, a text where a list
  // belongs, and a top level that is no object. An empty result means only that the text is not of
  // the plain form; a repeated key, for one, is also in kClientTexts, where ParseClient must
  // follow the general reading.
  for (const char* text : {R"({"id":"x","id":"y"})", R"({"ID":"x"})", R"({"extra":1})",
                           R"({"allowedIPs":"0.0.0.0/0"})", "[]"}) {
    EXPECT_FALSE(PlainClient::Parse(text)) << text;
  }
}

// A listing must be the compact texts of the decoded records in list order (newest first, then
// by file name), ties and failures included.
TEST(ClientListWriterTest, SameTextAsEncodingTheSortedRecords) {
  const auto record = [](const std::string& name, const std::string& created) {
    return R"({"id":"i-)" + name + R"(","name":")" + name + R"(","created":")" + created +
           R"(","allowedIPs":["0.0.0.0/0"]})";
  };
  struct Case {
    const char* name;
    std::vector<std::string> texts;
  };
  // Every third record, 14 of the 40, gets the older day and the other 26 the newer one. That
  // makes two large groups of equal times, within which only the file name can decide.
  std::vector<std::string> many_ties;
  for (int i = 0; i < 40; ++i) {
    many_ties.push_back(record("t" + std::to_string(i), i % 3 == 0 ? "2024-01-01T00:00:00Z"
                                                                   : "2024-01-02T00:00:00Z"));
  }
  // In the offset case a is 01:00Z, b is 02:00Z and c is half a second past 00:00Z, so the order
  // must be b, a, c. Sorting by the written hour would put a first.
  const std::vector<Case> cases = {
      {"none", {}},
      {"one", {record("a", "2024-01-01T00:00:00Z")}},
      {"newest first whatever the offset",
       {record("a", "2024-01-01T10:00:00+09:00"), record("b", "2024-01-01T02:00:00Z"),
        record("c", "2024-01-01T00:00:00.5Z")}},
      {"ties in file name order", many_ties},
      {"an undecodable record is left out",
       {record("a", "2024-01-01T00:00:00Z"), "not json", record("b", "2024-01-03T00:00:00Z")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClientListWriter writer;
    writer.Reserve(100, c.texts.size());
    std::vector<std::pair<std::string, Client>> decoded;
    // File names in reverse of the order the records come in, so the tie-break shows.
    for (size_t i = 0; i < c.texts.size(); ++i) {
      // Names run f1000, f999, f998 and so on, one per record and without repeats. Compared as
      // text, f1000 comes before f999, because 1 is below 9.
      const std::string name = "f" + std::to_string(1000 - i);
      auto [client, err] = ParseClient(c.texts[i]);
      // The writer must report the same error as ParseClient. A text that fails is left out of
      // decoded too, so one bad record must not disturb the listing of the others.
      EXPECT_EQ(writer.Add(name, c.texts[i]).message(), err.message());
      if (!err) decoded.emplace_back(name, client);
    }
    // std::sort does not keep the order of equal elements, but the file names are distinct, so the
    // tie-break leaves just one possible order.
    std::sort(decoded.begin(), decoded.end(), [](const auto& a, const auto& b) {
      return ListedBefore(a.second.Created, a.first, b.second.Created, b.first);
    });
    std::string want = "[";
    for (const auto& [name, client] : decoded) {
      // A size of 1 means that only the opening bracket is there, so the first record gets no
      // comma before it. With no records the expected text is [].
      if (want.size() > 1) want += ",";
      want += ToJson(client, JsonLayout::kCompact).value;
    }
    want += "]";
    auto got = writer.Finish();
    EXPECT_FALSE(got.err) << got.err.message();
    EXPECT_EQ(got.value, want);
  }
}

}  // namespace
}  // namespace corvane::model
