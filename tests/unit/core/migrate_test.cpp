/*
 * Runs the two migrations that bring older records to the current form and checks the files and
 * log lines they leave. MigrateInitialStructChange turns comma-separated texts into arrays and
 * cuts numbers to integers; MigratePresharedKey moves the server's shared key into the client
 * records. The builders give a record at each stage, later ones made from earlier ones, and With
 * changes single members. A bad member in a record is logged and the call still succeeds, while a
 * server record that cannot be read at all, or a directory that cannot be listed, is returned as
 * an error.
 */
#include "core/service.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/json.hpp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/service.hpp"
#include "support/temp_dir.hpp"

namespace corvane::core {
namespace {

namespace json = boost::json;
namespace stdfs = std::filesystem;

constexpr char kServer[] = "server.json";
constexpr char kId[] = "6ba7b810-9dad-41d1-80b4-00c04fd430c8";

// A UUID-shaped name that sorts by n from 0 up, as the number is padded with zeros to twelve
// digits: Id(1) ends in 000000000001. The 36 characters and the end byte fit the buffer.
std::string Id(int n) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "00000000-0000-4000-8000-%012d", n);
  return buf;
}

// A client as the oldest releases stored it: lists as comma-separated texts.
json::object TextListClient(const std::string& id) {
  return {{"id", id},
          {"name", "laptop"},
          {"email", "a@example.org"},
          {"enable", true},
          {"allowedIPs", "0.0.0.0/0"},
          {"address", "10.6.6.2/32"},
          {"privateKey", "client-private"},
          {"publicKey", "client-public"},
          {"created", "2021-01-02T03:04:05Z"},
          {"updated", "2021-01-02T03:04:05Z"}};
}

// A client of the releases that shared one preshared key: lists as arrays, no key member.
json::object SharedKeyClient(const std::string& id) {
  json::object c = TextListClient(id);
  c["allowedIPs"] = json::array{"0.0.0.0/0"};
  c["address"] = json::array{"10.6.6.2/32"};
  c["ignorePersistentKeepalive"] = true;
  return c;
}

json::object TextListServer() {
  return {{"address", "10.6.6.1/24"},
          {"listenPort", 51820},
          {"privateKey", "server-private"},
          {"publicKey", "server-public"},
          {"endpoint", "vpn.example.org:51820"},
          {"persistentKeepalive", 25},
          {"dns", "1.1.1.1"},
          {"created", "2021-01-01T00:00:00Z"},
          {"updated", "2021-01-01T00:00:00Z"}};
}

json::object SharedKeyServer() {
  json::object s = TextListServer();
  s["address"] = json::array{"10.6.6.1/24"};
  s["dns"] = json::array{"1.1.1.1"};
  s["presharedKey"] = "shared-key";
  return s;
}

// A server already in the current form: both migrations pass over it.
json::object CurrentServer() {
  json::object s = SharedKeyServer();
  s.erase("presharedKey");
  s["mtu"] = 0;
  return s;
}

// One member changed; no value removes it.
struct Edit {
  std::string key;
  // A missing member and a null one are separate cases: std::nullopt erases the key, a JSON null
  // is stored as null.
  std::optional<json::value> value;
};
json::object With(json::object record, const std::vector<Edit>& edits) {
  for (const Edit& e : edits) {
    if (e.value) {
      record[e.key] = *e.value;
    } else {
      record.erase(e.key);
    }
  }
  return record;
}

// A fresh configuration directory with a service over it, and the log lines written
// meanwhile (without their time).
class MigrateTest : public ::testing::Test {
 protected:
  // Empties the directory (the service keeps it open) and the captured lines.
  void Reset() {
    for (const auto& entry : stdfs::directory_iterator(conf_)) stdfs::remove_all(entry.path());
    lines_.clear();
  }
  void Put(const std::string& name, const std::string& text) {
    // Takes any bytes, so malformed JSON can be stored too. The temporary stream closes at the end
    // of the statement, which puts the text on disk before a migration reads it.
    std::ofstream(conf_ / name, std::ios::binary) << text;
  }
  void Put(const std::string& name, const json::object& record) {
    Put(name, json::serialize(record));
  }
  std::string Text(const std::string& name) {
    std::ifstream in(conf_ / name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Malformed text makes parse throw and ends the test; JSON that is no object comes back as an
  // empty one, on which at() throws.
  json::object Record(const std::string& name) {
    json::value v = json::parse(Text(name));
    return v.is_object() ? v.get_object() : json::object();
  }
  static std::vector<std::string> Strings(const json::value& list) {
    std::vector<std::string> out;
    for (const json::value& v : list.as_array()) out.emplace_back(v.as_string());
    return out;
  }

  testing_support::TempDir dir_{"corvane-migrate"};
  // Without their time the lines are the same on each run and can be compared whole.
  testing_support::LogCapture log_{testing_support::LogCapture::Time::kDrop};
  std::vector<std::string>& lines_ = log_.lines();
  stdfs::path conf_ = dir_.path();
  // Last, because members are built in order: the directory must exist and the capture be running
  // when the service starts.
  std::unique_ptr<Service> service_ = testing_support::MakeService(conf_);
};

using Migration = Error (Service::*)();

TEST_F(MigrateTest, TextListPiecesAreTrimmedAndKeptWhenCidr) {
  struct Case {
    const char* text;
    std::vector<std::string> want;
  };
  // In the first row "bad" is no CIDR and falls out. In the row with four pieces a leading zero,
  // /33 for IPv4 and /129 for IPv6 rule out three, and fd00::6/128 remains.
  const std::vector<Case> cases = {
      {"10.0.0.0/8, 192.168.1.0/24,bad", {"10.0.0.0/8", "192.168.1.0/24"}},
      {"", {}},
      {" , ,", {}},
      {"\t10.6.6.2/32\n,\r\nfd00::2/128 ", {"10.6.6.2/32", "fd00::2/128"}},
      // No-break, ideographic and em spaces are white space too.
      {"\u00a010.6.6.3/32\u3000,\u2003fd00::3/128", {"10.6.6.3/32", "fd00::3/128"}},
      // A zero-width space is not white space, so the piece is no CIDR.
      {"10.6.6.4/32\u200b", {}},
      {"10.6.6.5", {}},
      {"010.6.6.6/32,10.6.6.6/33,fd00::6/129,fd00::6/128", {"fd00::6/128"}},
      {"10.6.6.7/24,10.6.6.7/24", {"10.6.6.7/24", "10.6.6.7/24"}},
  };
  // The migration stops at once without a readable server record; a current one satisfies it and
  // needs no change.
  Put(kServer, CurrentServer());
  for (size_t i = 0; i < cases.size(); ++i) {
    Put(Id(int(i)), With(TextListClient(Id(int(i))), {{"allowedIPs", json::string(cases[i].text)},
                                                      {"address", json::string(cases[i].text)}}));
  }
  ASSERT_FALSE(service_->MigrateInitialStructChange());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].text);
    const json::object got = Record(Id(int(i)));
    // A text without a valid piece must leave an empty array, not drop the member.
    ASSERT_TRUE(got.contains("allowedIPs"));
    EXPECT_EQ(Strings(got.at("allowedIPs")), cases[i].want);
    EXPECT_EQ(Strings(got.at("address")), cases[i].want);
  }
}

// Fractions are cut toward zero: 51820.9 gives 51820, -1.9 gives -1 and -0.5 gives 0. An mtu that
// is absent, null or a text becomes 0, not an error.
TEST_F(MigrateTest, TextListServerListsAndNumbers) {
  struct Case {
    std::string dns;
    std::string listen_port;  // JSON number texts, so their exact form is read
    std::string keepalive;
    std::string mtu_member;  // empty: none
    std::vector<std::string> want_dns;
    int64_t want_port, want_keepalive, want_mtu;
  };
  const std::vector<Case> cases = {
      {"1.1.1.1, 8.8.8.8,1.1.1.1/32", "51820.9", "25.99", "", {"1.1.1.1", "8.8.8.8"}, 51820, 25, 0},
      {"", "-1.9", "0", R"("mtu": 1420.7,)", {}, -1, 0, 1420},
      {"fd00::53 ,::ffff:1.2.3.4,010.0.0.1",
       "1e3",
       "-0.5",
       R"("mtu": "1420",)",
       {"fd00::53", "::ffff:1.2.3.4"},
       1000,
       0,
       0},
      // Numbers are doubles: 2^53 + 1 reads as 2^53.
      {" ", "9007199254740993", "1", R"("mtu": null,)", {}, 9007199254740992, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dns + " / " + c.listen_port);
    Reset();
    // Joined as text because a json::object would hold numbers already parsed, and 1e3 or
    // 9007199254740993 would not reach the reader in that form.
    Put(kServer, R"({"address": "10.6.6.1/24, fd00::1/64", "listenPort": )" + c.listen_port +
                     R"(, "persistentKeepalive": )" + c.keepalive + "," + c.mtu_member +
                     R"( "dns": ")" + c.dns + R"(", "privateKey": "k", "publicKey": "p",)" +
                     R"( "endpoint": "e:1", "created": "2021-01-01T00:00:00Z",)" +
                     R"( "updated": "2021-01-01T00:00:00Z"})");
    ASSERT_FALSE(service_->MigrateInitialStructChange());
    const json::object got = Record(kServer);
    ASSERT_TRUE(got.contains("dns"));
    EXPECT_EQ(Strings(got.at("address")), (std::vector<std::string>{"10.6.6.1/24", "fd00::1/64"}));
    EXPECT_EQ(Strings(got.at("dns")), c.want_dns);
    EXPECT_EQ(got.at("listenPort").to_number<int64_t>(), c.want_port);
    EXPECT_EQ(got.at("persistentKeepalive").to_number<int64_t>(), c.want_keepalive);
    EXPECT_EQ(got.at("mtu").to_number<int64_t>(), c.want_mtu);
  }
}

// Records the migrations cannot read are logged with their file's name and left as they are.
TEST_F(MigrateTest, UnreadableRecordsAreLoggedAndLeftAsTheyAre) {
  const std::string kClientPath = " path=" + std::string(kId);
  const std::string kMustMigrate = "level=info msg=\"unexpected type string, mus be migrated\"";
  const std::string kServerDone = "level=info msg=\"server has been already migrated\"";
  // want_lines is the complete log of the run, in order. Without a client no client record is put.
  struct Case {
    const char* name;
    Migration migrate;
    json::object server;
    std::optional<json::object> client;
    std::vector<std::string> want_lines;
  };
  const auto client_error = [&](const std::string& err) {
    return "level=error msg=\"failed to migrate client\" err=\"" + err + "\"" + kClientPath;
  };
  const auto server_error = [&](const std::string& err) {
    return "level=error msg=\"failed to migrate server\" err=\"" + err + "\" path=server.json";
  };
  // Clients are handled before the server, so their lines come first. In the first migration the
  // info line on the type of allowedIPs precedes the error, even when the faulty member is another
  // one; a missing allowedIPs counts as null there. The second migration writes no such line. 1e19
  // is out of range because int64_t ends near 9.22e18.
  const std::vector<Case> cases = {
      {"text-list enable as text",
       &Service::MigrateInitialStructChange,
       CurrentServer(),
       With(TextListClient(kId), {{"enable", json::string("yes")}}),
       {kMustMigrate, client_error("member enable is string, want bool"), kServerDone}},
      {"text-list name missing",
       &Service::MigrateInitialStructChange,
       CurrentServer(),
       With(TextListClient(kId), {{"name", std::nullopt}}),
       {kMustMigrate, client_error("member name is missing"), kServerDone}},
      {"allowedIPs a number",
       &Service::MigrateInitialStructChange,
       CurrentServer(),
       With(TextListClient(kId), {{"allowedIPs", json::value(5)}}),
       {"level=info msg=\"unexpected type number, mus be migrated\"",
        client_error("member allowedIPs is number, want string"), kServerDone}},
      {"allowedIPs missing",
       &Service::MigrateInitialStructChange,
       CurrentServer(),
       With(TextListClient(kId), {{"allowedIPs", std::nullopt}}),
       {"level=info msg=\"unexpected type null, mus be migrated\"",
        client_error("member allowedIPs is missing"), kServerDone}},
      {"allowedIPs an object",
       &Service::MigrateInitialStructChange,
       CurrentServer(),
       With(TextListClient(kId), {{"allowedIPs", json::object{}}}),
       {"level=info msg=\"unexpected type object, mus be migrated\"",
        client_error("member allowedIPs is object, want string"), kServerDone}},
      {"created a number",
       &Service::MigrateInitialStructChange,
       CurrentServer(),
       With(TextListClient(kId), {{"created", json::value(20210102)}}),
       {kMustMigrate, client_error("member created is number, want string"), kServerDone}},
      {"ignorePersistentKeepalive as text",
       &Service::MigratePresharedKey,
       SharedKeyServer(),
       With(SharedKeyClient(kId), {{"ignorePersistentKeepalive", json::string("true")}}),
       {client_error("member ignorePersistentKeepalive is string, want bool")}},
      {"address entry a number",
       &Service::MigratePresharedKey,
       SharedKeyServer(),
       With(SharedKeyClient(kId), {{"address", json::array{"10.6.6.2/32", 7}}}),
       {client_error("member address holds number, want strings")}},
      {"text-list client met by the second migration",
       &Service::MigratePresharedKey,
       CurrentServer(),
       TextListClient(kId),
       {client_error("member allowedIPs is string, want array")}},
      {"no key to give",
       &Service::MigratePresharedKey,
       CurrentServer(),
       SharedKeyClient(kId),
       {client_error("no preshared key to give: server.json has no presharedKey member")}},
      {"server key a number",
       &Service::MigratePresharedKey,
       With(CurrentServer(), {{"presharedKey", 42}}),
       SharedKeyClient(kId),
       {client_error("member presharedKey of server.json is number, want string")}},
      {"listenPort as text",
       &Service::MigrateInitialStructChange,
       With(TextListServer(), {{"listenPort", json::string("51820")}}),
       std::nullopt,
       {kMustMigrate, server_error("member listenPort is string, want number")}},
      {"listenPort out of range",
       &Service::MigrateInitialStructChange,
       With(TextListServer(), {{"listenPort", 1e19}}),
       std::nullopt,
       {kMustMigrate, server_error("member listenPort is out of range")}},
      {"hook a number",
       &Service::MigrateInitialStructChange,
       With(TextListServer(), {{"preUp", 5}}),
       std::nullopt,
       {kMustMigrate, server_error("member preUp is number, want string")}},
      {"dns missing",
       &Service::MigrateInitialStructChange,
       With(TextListServer(), {{"dns", std::nullopt}}),
       std::nullopt,
       {kMustMigrate, server_error("member dns is missing")}},
      {"shared-key server without created",
       &Service::MigratePresharedKey,
       With(SharedKeyServer(), {{"created", std::nullopt}}),
       std::nullopt,
       {server_error("member created is missing")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    const std::string server_text = json::serialize(c.server);
    Put(kServer, server_text);
    std::string client_text;
    if (c.client) {
      client_text = json::serialize(*c.client);
      Put(kId, client_text);
    }
    // No error is returned although a record failed. The get() is needed because unique_ptr has no
    // ->* operator.
    EXPECT_FALSE((service_.get()->*c.migrate)());
    EXPECT_EQ(lines_, c.want_lines);
    if (c.client) {
      EXPECT_EQ(Text(kId), client_text);
    }
    // A server that could be read may have been rewritten; one that could not is untouched.
    if (c.want_lines.back().find("failed to migrate server") != std::string::npos) {
      EXPECT_EQ(Text(kServer), server_text);
    }
  }
}

// Null counts as unset: false for a flag, an empty text for a hook. A value of a wrong type, by
// contrast, is refused in the test above.
TEST_F(MigrateTest, OptionalMembersMayBeNull) {
  Put(kServer, With(SharedKeyServer(), {{"preUp", nullptr}, {"postDown", "iptables -D x"}}));
  Put(kId, With(SharedKeyClient(kId), {{"ignorePersistentKeepalive", nullptr}}));
  ASSERT_FALSE(service_->MigratePresharedKey());
  EXPECT_EQ(lines_, std::vector<std::string>{});
  const json::object client = Record(kId);
  EXPECT_EQ(client.at("ignorePersistentKeepalive"), json::value(false));
  // The key moves: it appears in the client and is gone from the server.
  EXPECT_EQ(client.at("presharedKey"), json::value("shared-key"));
  const json::object server = Record(kServer);
  EXPECT_EQ(server.at("preUp"), json::value(""));
  EXPECT_EQ(server.at("postDown"), json::value("iptables -D x"));
  EXPECT_FALSE(server.contains("presharedKey"));
}

// Nothing is written when the server record cannot be read: both migrations stop at once.
TEST_F(MigrateTest, UnreadableServerRecordStopsTheMigrations) {
  // nullopt leaves the file out, while "" stores an empty one. The rest are JSON of the wrong
  // kind, two values in a row, a text cut short, and a number beyond the range of a double.
  const std::vector<std::optional<std::string>> texts = {
      std::nullopt,
      "",
      "null",
      "[]",
      R"("text")",
      "{} {}",
      R"({"address": )",
      R"({"listenPort": 1e400})",
  };
  for (Migration migrate : {&Service::MigrateInitialStructChange, &Service::MigratePresharedKey}) {
    for (const auto& text : texts) {
      SCOPED_TRACE(text.value_or("(no file)"));
      Reset();
      if (text) Put(kServer, *text);
      // The first migration would rewrite this client and the second would log an error for it, so
      // an unchanged file and an empty log prove that neither got as far as the clients.
      const std::string client = json::serialize(TextListClient(kId));
      Put(kId, client);
      const Error err = (service_.get()->*migrate)();
      EXPECT_TRUE(err);
      EXPECT_FALSE(err.message().empty());
      EXPECT_EQ(Text(kId), client);
      EXPECT_EQ(lines_, std::vector<std::string>{});
    }
  }
}

TEST_F(MigrateTest, ListingFailureIsReturned) {
  // remove deletes only an empty directory, which it is here as nothing has been put into it.
  stdfs::remove(conf_);
  EXPECT_TRUE(service_->MigrateInitialStructChange());
  EXPECT_TRUE(service_->MigratePresharedKey());
}

// A record that cannot be read is logged and skipped, and the run goes on: Id(4) is still
// converted. notes.txt holds broken JSON but has no record name, so it gives no line.
TEST_F(MigrateTest, UnreadableClientFilesArePassedOver) {
  Put(kServer, CurrentServer());
  stdfs::create_directory(conf_ / Id(1));  // a directory with a client record name
  Put(Id(2), "[]");
  Put(Id(3), "null");
  Put(Id(4), TextListClient(Id(4)));
  Put("notes.txt", "{");
  ASSERT_FALSE(service_->MigrateInitialStructChange());
  // Three errors for Id(1) to Id(3), one info line for Id(4) and one for the server.
  ASSERT_EQ(lines_.size(), 5u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(lines_[i].rfind("level=error msg=\"failed to deserialize client\" err=", 0), 0u);
    EXPECT_NE(lines_[i].find(" path=" + Id(i + 1)), std::string::npos) << lines_[i];
  }
  EXPECT_EQ(lines_[3], "level=info msg=\"unexpected type string, mus be migrated\"");
  EXPECT_EQ(lines_[4], "level=info msg=\"server has been already migrated\"");
  EXPECT_EQ(Text(Id(2)), "[]");
  EXPECT_TRUE(Record(Id(4)).at("allowedIPs").is_array());
}

// Invalid UTF-8 read from an older record is stored as U+FFFD, one per stray byte.
TEST_F(MigrateTest, InvalidUtf8BecomesReplacementCharacters) {
  Put(kServer, SharedKeyServer());
  std::string client = json::serialize(SharedKeyClient(kId));
  // serialize writes no spaces, so this finds the member; if it did not, replace would throw.
  const std::string name = "\"name\":\"laptop\"";
  // 0xFF is never valid, and 0xE2 0x82 begins a three-byte sequence that "c" cuts off, so three
  // bytes are stray. The literal is split because "c" is a hex digit and would be read as part of
  // \x82.
  client.replace(client.find(name), name.size(),
                 "\"name\":\"ab\xff\xe2\x82"
                 "c\"");
  Put(kId, client);
  ASSERT_FALSE(service_->MigratePresharedKey());
  EXPECT_NE(Text(kId).find("\"ab\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"
                           "c\""),
            std::string::npos)
      << Text(kId);
}

// The record is written under its id; an id that names no record file writes nothing.
TEST_F(MigrateTest, IdThatIsNoRecordNameWritesNothing) {
  Put(kServer, CurrentServer());
  // The file has a valid name but the id inside it does not, so the target is refused and the
  // source stays as it was.
  const std::string client = json::serialize(With(TextListClient(kId), {{"id", "../outside"}}));
  Put(kId, client);
  ASSERT_FALSE(service_->MigrateInitialStructChange());
  ASSERT_EQ(lines_.size(), 3u);
  EXPECT_EQ(lines_[1].rfind("level=error msg=\"failed to Serialize client\" err=", 0), 0u);
  EXPECT_EQ(Text(kId), client);
  EXPECT_FALSE(stdfs::exists(dir_ / "outside"));
}

}  // namespace
}  // namespace corvane::core
