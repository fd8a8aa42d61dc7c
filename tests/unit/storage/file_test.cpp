/*
 * Pins how the store names, writes and reads back client and server records, kept as JSON files in
 * one directory. Each fixture test gets a fresh scratch root with a conf directory inside and a
 * store opened over it. Tests write through the store and check the raw text, mode and directory
 * listing, or plant raw files and check what the store makes of them. A recurring rule is that a
 * refused or failed operation leaves existing files as they were and adds none. Some tests change
 * process-wide state such as the umask, working directory or file-size limit, and put it back.
 */
#include "storage/file.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "model/model.hpp"
#include "support/temp_dir.hpp"
#include "platform/time/time.hpp"

namespace corvane::storage {
namespace {

namespace stdfs = std::filesystem;
using model::Client;
using model::Server;
using platform::time::Timestamp;

// Serves both as the client's Id and as the name of its file, which must be a UUID for the store
// to accept it.
constexpr const char* kId = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";

// A mistyped literal is reported with its text but does not end the test, because a function that
// returns a value cannot use the fatal ASSERT macros.
Timestamp Time(const char* rfc3339) {
  auto [t, err] = platform::time::ParseRfc3339(rfc3339);
  EXPECT_FALSE(err) << rfc3339 << ": " << err.message();
  return t;
}

Client SampleClient() {
  Client c;
  c.Id = kId;
  c.Name = "laptop";
  c.Email = "admin@example.org";
  c.Enable = true;
  c.IgnorePersistentKeepalive = true;
  c.PresharedKey = "psk-text";
  c.AllowedIPs = std::vector<std::string>{"0.0.0.0/0", "::/0"};
  c.Address = std::vector<std::string>{"fd9f:6666::10:6:6:2/128", "10.6.6.2/32"};
  c.PrivateKey = "client-private";
  c.PublicKey = "client-public";
  // The two times differ on purpose: one has an offset and a short fraction, the other UTC and
  // full nanoseconds, so a loss of either in storage would show.
  c.Created = Time("2024-03-03T08:00:00.25+02:00");
  c.Updated = Time("2024-03-04T09:10:11.123456789Z");
  return c;
}

Server SampleServer() {
  Server s;
  s.Address = std::vector<std::string>{"10.6.6.1/24", "fd9f:6666::10:6:6:1/64"};
  s.ListenPort = 51820;
  // Zero, like the empty list below and the keys left unset, is there to show that such values are
  // still written out and not dropped.
  s.Mtu = 0;
  s.Endpoint = "192.0.2.1:51820";
  s.Dns = std::vector<std::string>{};
  s.Created = Time("2020-05-04T10:11:12.5Z");
  s.Updated = s.Created;
  return s;
}

// Compares field by field, so a failure names the field that was lost. A field added to Client
// needs a line here, or a loss of it in storage goes unnoticed.
void ExpectSameClient(const Client& want, const Client& got) {
  EXPECT_EQ(want.Id, got.Id);
  EXPECT_EQ(want.Name, got.Name);
  EXPECT_EQ(want.Email, got.Email);
  EXPECT_EQ(want.Enable, got.Enable);
  EXPECT_EQ(want.IgnorePersistentKeepalive, got.IgnorePersistentKeepalive);
  EXPECT_EQ(want.PresharedKey, got.PresharedKey);
  EXPECT_EQ(want.AllowedIPs, got.AllowedIPs);
  EXPECT_EQ(want.Address, got.Address);
  EXPECT_EQ(want.PrivateKey, got.PrivateKey);
  EXPECT_EQ(want.PublicKey, got.PublicKey);
  EXPECT_TRUE(want.Created.Identical(got.Created));
  EXPECT_TRUE(want.Updated.Identical(got.Updated));
}

// A fresh configuration directory per test (inside a scratch root, so that stray writes
// beside it show) and the store over it.
class StoreTest : public ::testing::Test {
 protected:
  // The umask belongs to the whole process, and tests below change it, so the old one is kept and
  // restored for whatever runs next.
  void SetUp() override { old_umask_ = umask(022); }
  void TearDown() override { umask(old_umask_); }

  std::string PathOf(const std::string& name) const { return (dir_ / name).string(); }
  void WriteRaw(const std::string& name, const std::string& content) const {
    // The stream is a temporary, closed at the end of the statement, so the content is in the file
    // when the helper returns.
    std::ofstream(PathOf(name), std::ios::binary) << content;
  }
  std::string ReadRaw(const std::string& name) const {
    std::ifstream in(PathOf(name), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }
  mode_t ModeOf(const std::string& name) const {
    struct stat st {};
    EXPECT_EQ(stat(PathOf(name).c_str(), &st), 0) << name;
    // The mask strips the file type from st_mode and keeps the permission bits together with
    // setuid, setgid and sticky.
    return st.st_mode & 07777;
  }
  // Every entry below the temporary root, so stray writes outside the directory show too.
  std::vector<std::string> Tree() const { return scratch_.Tree(); }

  static stdfs::path MakeConf(const testing_support::TempDir& scratch) {
    stdfs::create_directory(scratch / "conf");
    return scratch / "conf";
  }
  static Store OpenOrFail(const stdfs::path& dir) {
    auto [store, err] = Store::Open(dir.string());
    EXPECT_FALSE(err) << err.message();
    return store;
  }

  // Members are built in the order they are declared, and each needs the one before: the scratch
  // directory, its path, conf inside it, then the store, which opens only over an existing
  // directory. Reordering them breaks the fixture.
  testing_support::TempDir scratch_{"corvane-store"};
  const stdfs::path root_ = scratch_.path();
  const stdfs::path dir_ = MakeConf(scratch_);
  const Store store_ = OpenOrFail(dir_);
  mode_t old_umask_ = 0;
};

// Accepted are 32 hex digits bare, the hyphenated form of 36 characters, that form in braces, and
// either unbraced form after a lower-case "urn:uuid:". Many rejected names have an accepted length
// but a wrong character, such as a leading blank plus 35 characters, or nine digits in place of
// the prefix. Checking the length alone would let them in.
TEST(RecordNameTest, ClientRecordNames) {
  struct Case {
    std::string name;
    bool is_client;
  };
  const Case cases[] = {
      {"6ba7b810-9dad-11d1-80b4-00c04fd430c8", true},
      {"6BA7B810-9DAD-11D1-80B4-00C04FD430C8", true},
      {"6ba7B810-9Dad-11d1-80b4-00C04fd430c8", true},
      {"00000000-0000-0000-0000-000000000000", true},  // version and variant are not checked
      {"6ba7b8109dad11d180b400c04fd430c8", true},
      {"{6ba7b810-9dad-11d1-80b4-00c04fd430c8}", true},
      {"urn:uuid:6ba7b810-9dad-11d1-80b4-00c04fd430c8", true},
      {"urn:uuid:6BA7B810-9DAD-11D1-80B4-00C04FD430C8", true},
      {"urn:uuid:6ba7b8109dad11d180b400c04fd430c8", true},
      {"", false},
      {".", false},
      {"..", false},
      {"wg0", false},
      {"x.json", false},
      {"6ba7b810-9dad-11d1-80b4-00c04fd430c8.json", false},
      {"6ba7b810-9dad-11d1-80b4-00c04fd430c", false},
      {"6ba7b810-9dad-11d1-80b4-00c04fd430c8a", false},
      {"6ba7b810-9dad-11d1-80b4-00c04fd430c8\n", false},
      {" 6ba7b810-9dad-11d1-80b4-00c04fd430c", false},
      {"6ba7b8109-dad-11d1-80b4-00c04fd430c8", false},
      {"6ba7b810_9dad-11d1-80b4-00c04fd430c8", false},
      {"6ba7b810/9dad-11d1-80b4-00c04fd430c8", false},
      {"6ga7b810-9dad-11d1-80b4-00c04fd430c8", false},
      {"------------------------------------", false},
      {"6ba7b8109dad11d180b400c04fd430cg", false},
      {"6ba7b8109dad-11d180b400c04fd430c8", false},
      {"(6ba7b810-9dad-11d1-80b4-00c04fd430c8)", false},
      {"{6ba7b810-9dad-11d1-80b4-00c04fd430c8)", false},
      {"x6ba7b810-9dad-11d1-80b4-00c04fd430c8}", false},
      {"{6ba7b8109dad11d180b400c04fd430c8}", false},
      {"URN:UUID:6ba7b810-9dad-11d1-80b4-00c04fd430c8", false},
      {"urn:uuid-6ba7b810-9dad-11d1-80b4-00c04fd430c8", false},
      {"urn:uuid:6ba7b8109dad11d180b400c04fd430cx", false},
      {"URN:UUID:6ba7b8109dad11d180b400c04fd430c8", false},
      {"urn:uuid-6ba7b8109dad11d180b400c04fd430c8", false},
      {"0123456786ba7b8109dad11d180b400c04fd430c8", false},
      {"urn:uuid:6ba7b810-9dad-11d1-80b4-00c04fd430", false},
      {"urn:uuid:{6ba7b810-9dad-11d1-80b4-00c04fd430c8}", false},
      {"../6ba7b810-9dad-11d1-80b4-00c04fd4", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsClientRecordName(c.name), c.is_client) << '"' << c.name << '"';
    // Both predicates must agree on each of these names. They part only on "server.json", which is
    // a record but not a client, and which has to match exactly.
    EXPECT_EQ(IsRecordName(c.name), c.is_client) << '"' << c.name << '"';
  }
  EXPECT_FALSE(IsClientRecordName("server.json"));
  EXPECT_TRUE(IsRecordName("server.json"));
  EXPECT_FALSE(IsRecordName("Server.json"));
  EXPECT_FALSE(IsRecordName("server.json "));
  EXPECT_FALSE(IsRecordName("./server.json"));
}

TEST(RecordPathTest, JoinsTheDirectoryAndCleans) {
  testing_support::TempDir scratch("corvane-store-path");
  stdfs::create_directories(scratch / "etc" / "wireguard");
  // Needed for the case with "x/..": the system can resolve that path only if x exists.
  stdfs::create_directories(scratch / "etc" / "x");
  stdfs::create_directories(scratch / "data");
  const std::string root = scratch.path().string();
  struct Case {
    std::string dir;
    std::string name;
    std::string path;
  };
  const Case cases[] = {
      {root + "/etc/wireguard", "server.json", root + "/etc/wireguard/server.json"},
      {root + "/etc//wireguard/./", kId, root + "/etc/wireguard/" + kId},
      {root + "/etc/x/../wireguard/", "server.json", root + "/etc/wireguard/server.json"},
      {"data", "server.json", "data/server.json"},
      {"./data/", "server.json", "data/server.json"},
      {"", "server.json", "server.json"},
  };
  // The relative directories are taken from the working directory.
  const stdfs::path cwd = stdfs::current_path();
  // The relative cases, "" among them, need a known working directory that contains data. It is
  // process-wide, so the old one is put back after the loop.
  stdfs::current_path(scratch.path());
  for (const Case& c : cases) {
    auto [store, err] = Store::Open(c.dir);
    ASSERT_FALSE(err) << c.dir << ": " << err.message();
    // The path is cleaned of doubled slashes, "." and "..", but it stays relative if the directory
    // was: "./data/" gives "data/server.json", and "" gives just the name.
    EXPECT_EQ(store.RecordPath(c.name), c.path) << c.dir;
  }
  stdfs::current_path(cwd);
}

TEST_F(StoreTest, ClientRoundTrip) {
  struct Case {
    const char* what;
    Client client;
  };
  Client plain = SampleClient();
  Client lists = SampleClient();
  // An absent list and an empty one are different values, and each must come back as it was: the
  // first is stored as null, the second as [].
  lists.AllowedIPs = std::nullopt;
  lists.Address = std::vector<std::string>{};
  Client texts = SampleClient();
  // Gathers what a JSON encoder has to treat specially: quotes, backslash, control characters,
  // HTML characters, the U+2028 and U+2029 separators, and ordinary non-ASCII text.
  texts.Name = "a\"b\\c\n\r\t\b\f\x01<>&\u2028\u2029 é ✓";
  texts.Email = "";
  Client zero = SampleClient();
  zero.Created = Timestamp{};
  // A single nanosecond and a negative offset with a half hour, for which rounding or conversion
  // to UTC would show.
  zero.Updated = Time("1999-12-31T23:59:59.000000001-05:30");
  const Case cases[] = {
      {"all fields", plain},
      {"absent and empty lists", lists},
      {"escaped texts", texts},
      {"zero and offset times", zero},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Write returns an Error that tests true on failure, so ASSERT_FALSE here means the record was
    // stored.
    ASSERT_FALSE(store_.Write(kId, c.client));
    const std::string text = ReadRaw(kId);
    EXPECT_EQ(text, model::ToJson(c.client, model::JsonLayout::kStored).value);
    ASSERT_FALSE(text.empty());
    // The file ends with the closing brace, without a newline.
    EXPECT_EQ(text.back(), '}');
    auto [read, err] = store_.ReadClient(kId);
    ASSERT_FALSE(err) << err.message();
    ExpectSameClient(c.client, read);
  }
  // Only the record itself: no temporary file is left behind.
  EXPECT_EQ(Tree(), (std::vector<std::string>{"conf", std::string("conf/") + kId}));
}

TEST_F(StoreTest, ServerFileText) {
  // Compares the whole text, so a change in key order, indentation or the writing of empty values
  // fails here. Files already on disk have this form.
  ASSERT_FALSE(store_.Write("server.json", SampleServer()));
  EXPECT_EQ(ReadRaw("server.json"),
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

TEST_F(StoreTest, ServerRoundTripKeepsListsAndHooks) {
  Server server = SampleServer();
  server.Dns = std::nullopt;
  server.PostUp = "iptables -A FORWARD -i wg0 -j ACCEPT && echo up > /tmp/state";
  ASSERT_FALSE(store_.Write("server.json", server));
  const std::string text = ReadRaw("server.json");
  EXPECT_NE(text.find("\"dns\": null,\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\\u0026\\u0026 echo up \\u003e /tmp/state"), std::string::npos) << text;

  auto [read, err] = store_.ReadServer();
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(read.Dns, std::nullopt);
  EXPECT_EQ(read.PostUp, server.PostUp);
  EXPECT_EQ(read.Address, server.Address);

  // The same field again as an empty list, to show that a read tells it apart from the null above.
  server.Dns = std::vector<std::string>{};
  ASSERT_FALSE(store_.Write("server.json", server));
  auto [again, again_err] = store_.ReadServer();
  ASSERT_FALSE(again_err) << again_err.message();
  ASSERT_TRUE(again.Dns.has_value());
  EXPECT_TRUE(again.Dns->empty());
}

TEST_F(StoreTest, ServerFileIsAlwaysReadAsServer) {
  // Most of these keys belong to a client. The file's name decides the kind, not its content, and
  // keys a server does not have are passed over without an error.
  WriteRaw("server.json",
           R"({"id": "x", "name": "laptop", "enable": true, "presharedKey": "old",
               "listenPort": 51821, "endpoint": "vpn:1"})");
  auto [server, err] = store_.ReadServer();
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(server.ListenPort, 51821);
  EXPECT_EQ(server.Endpoint, "vpn:1");
}

TEST_F(StoreTest, EveryReadSeesTheFileAsItIsNow) {
  ASSERT_FALSE(store_.Write(kId, SampleClient()));
  Client changed = SampleClient();
  changed.Name = "phone";
  ASSERT_FALSE(store_.Write(kId, changed));
  EXPECT_EQ(store_.ReadClient(kId).value.Name, "phone");
  // Changes the file behind the store's back. A store that kept a copy in memory would still
  // answer "phone".
  WriteRaw(kId, R"({"name": "edited by hand"})");
  EXPECT_EQ(store_.ReadClient(kId).value.Name, "edited by hand");
}

TEST_F(StoreTest, UndecodableFilesAreErrorsAndStayUntouched) {
  // Ranges from empty and cut-off text to an array, trailing data after a complete object, and
  // well-formed objects whose fields have the wrong kind or an unreadable date.
  const std::string cases[] = {
      "",
      "   ",
      "not json",
      "{\"name\": \"cut",
      "[{\"name\": \"laptop\"}]",
      "{} {}",
      "{\"name\": \"a\"}x",
      "\"text\"",
      "{\"address\": \"10.6.6.2/32\"}",
      "{\"created\": \"yesterday\"}",
  };
  for (const std::string& content : cases) {
    SCOPED_TRACE(content);
    WriteRaw(kId, content);
    WriteRaw("server.json", content);
    // A mode the store would not give a new file, so if a failed read put a fresh file in place of
    // this one, the mode would tell.
    ASSERT_EQ(chmod(PathOf(kId).c_str(), 0640), 0);
    auto [client, client_err] = store_.ReadClient(kId);
    EXPECT_TRUE(client_err);
    // On error the value stays empty. A caller that ignores the error does not get a half-decoded
    // client.
    EXPECT_TRUE(client.Name.empty());
    auto [server, server_err] = store_.ReadServer();
    EXPECT_TRUE(server_err);
    EXPECT_EQ(ReadRaw(kId), content);
    EXPECT_EQ(ReadRaw("server.json"), content);
    EXPECT_EQ(ModeOf(kId), 0640u);
  }
  // Kinds of value each record's fields cannot take.
  WriteRaw(kId, R"({"enable": "yes"})");
  // Values are not converted: a string is no boolean or number, and a fraction is no integer.
  EXPECT_TRUE(store_.ReadClient(kId).err);
  WriteRaw("server.json", R"({"listenPort": "51820"})");
  EXPECT_TRUE(store_.ReadServer().err);
  WriteRaw("server.json", R"({"mtu": 1.5})");
  EXPECT_TRUE(store_.ReadServer().err);
}

TEST_F(StoreTest, ReadFailures) {
  EXPECT_TRUE(store_.ReadClient(kId).err);  // no such file
  EXPECT_TRUE(store_.ReadServer().err);
  stdfs::create_directory(dir_ / kId);
  EXPECT_TRUE(store_.ReadClient(kId).err);  // a directory
}

TEST_F(StoreTest, RefusedNamesTouchNothing) {
  // Several of these would lead to a real place if they were simply joined to the directory, such
  // as "../server.json", or a valid name with a trailing slash.
  const std::string names[] = {"",
                               ".",
                               "..",
                               "../server.json",
                               std::string("../") + kId,
                               "sub/server.json",
                               "x.json",
                               "wg0",
                               "/",
                               std::string(kId) + ".json",
                               std::string(kId) + "/"};
  WriteRaw("server.json", "{}");
  // The listing starts at the scratch root, above conf, so a write that escaped through ".." would
  // change it.
  const std::vector<std::string> before = Tree();
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(store_.Write(name, SampleClient()));
    EXPECT_TRUE(store_.Write(name, SampleServer()));
    EXPECT_TRUE(store_.ReadClient(name).err);
  }
  EXPECT_EQ(Tree(), before);
  EXPECT_EQ(ReadRaw("server.json"), "{}");
}

TEST_F(StoreTest, EachKindOnlyUnderItsOwnNames) {
  // A client written over server.json would be read back as a server: refused.
  WriteRaw("server.json", "{}");
  // A valid name is not enough: it must also suit the type of record. The reverse is tried below,
  // where a server under a client's name leaves no file at all.
  EXPECT_TRUE(store_.Write("server.json", SampleClient()));
  EXPECT_EQ(ReadRaw("server.json"), "{}");
  EXPECT_TRUE(store_.ReadClient("server.json").err);
  EXPECT_TRUE(store_.Write(kId, SampleServer()));
  EXPECT_FALSE(stdfs::exists(dir_ / kId));
}

TEST_F(StoreTest, UnencodableRecordWritesNothing) {
  ASSERT_FALSE(store_.Write(kId, SampleClient()));
  const std::string before = ReadRaw(kId);
  Client far = SampleClient();
  // The number fits a count of seconds from 0001-01-01: 9999 years are 3652059 days, times 86400.
  // It is the first instant whose year needs five digits, which RFC 3339 cannot write.
  far.Updated = Timestamp{.seconds = 315537897600};  // 10000-01-01T00:00:00Z
  EXPECT_TRUE(store_.Write(kId, far));
  // Encoding has to succeed before the file is touched, so the old record survives, and in the
  // server case below no file appears.
  EXPECT_EQ(ReadRaw(kId), before);
  Server server = SampleServer();
  server.Created = far.Updated;
  EXPECT_TRUE(store_.Write("server.json", server));
  EXPECT_FALSE(stdfs::exists(dir_ / "server.json"));
  EXPECT_EQ(Tree(), (std::vector<std::string>{"conf", std::string("conf/") + kId}));
}

TEST_F(StoreTest, NewFilesAreOwnerOnlyLessTheUmask) {
  struct Case {
    mode_t umask;
    mode_t mode;
  };
  // The mode is 0600 with the umask bits taken away. 022 and 077 hold no owner bits and change
  // nothing; 0277 holds the owner's write bit, so 0600 becomes 0400.
  for (const Case& c : {Case{0, 0600}, Case{022, 0600}, Case{077, 0600}, Case{0277, 0400}}) {
    SCOPED_TRACE(c.umask);
    // The file must be gone first, since a rewrite keeps the existing mode and the new umask would
    // have no effect.
    stdfs::remove(dir_ / "server.json");
    umask(c.umask);
    ASSERT_FALSE(store_.Write("server.json", SampleServer()));
    EXPECT_EQ(ModeOf("server.json"), c.mode);
  }
}

TEST_F(StoreTest, RewriteKeepsTheModeSetByHand) {
  umask(0);
  ASSERT_FALSE(store_.Write(kId, SampleClient()));
  // A new file would get 0600, so the read bits for group and others can survive the next write
  // only if the store carries them over.
  ASSERT_EQ(chmod(PathOf(kId).c_str(), 0644), 0);
  Client changed = SampleClient();
  changed.Name = "renamed";
  ASSERT_FALSE(store_.Write(kId, changed));
  EXPECT_EQ(ModeOf(kId), 0644u);
  EXPECT_EQ(store_.ReadClient(kId).value.Name, "renamed");
}

TEST_F(StoreTest, SymlinkedRecordIsWrittenThrough) {
  stdfs::create_directory(root_ / "real");
  // PathOf joins names to conf, so the "../" leads to the directory beside it. The link below
  // resolves its target from conf as well, and both reach the same file.
  WriteRaw("../real/server.json", "{}");
  stdfs::create_symlink("../real/server.json", dir_ / "server.json");
  ASSERT_FALSE(store_.Write("server.json", SampleServer()));
  // The write has to reach the file behind the link. Putting a new file at the link's own path
  // would break the link and leave the real record out of date.
  EXPECT_TRUE(stdfs::is_symlink(dir_ / "server.json"));
  EXPECT_EQ(ReadRaw("../real/server.json"),
            model::ToJson(SampleServer(), model::JsonLayout::kStored).value);
  EXPECT_EQ(store_.ReadServer().value.Endpoint, "192.0.2.1:51820");
}

TEST_F(StoreTest, MissingDirectoryIsNotCreated) {
  auto [store, err] = Store::Open((root_ / "missing").string());
  EXPECT_TRUE(err);
  EXPECT_FALSE(stdfs::exists(root_ / "missing"));
}

// Root ignores permission bits, so the failure comes from a file-size limit: every write
// past a few bytes fails with EFBIG, as on a full disk.
TEST_F(StoreTest, FailedWriteLeavesTheOldRecordWhole) {
  ASSERT_FALSE(store_.Write(kId, SampleClient()));
  const std::string before = ReadRaw(kId);

  Client changed = SampleClient();
  changed.Name = "never stored";
  struct rlimit old_limit {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  // The default action of SIGXFSZ ends the process. With the signal ignored, the write fails with
  // an error the store can report.
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old_limit;
  // Sixteen bytes are less than any encoded client, so the write fails part way. Only the soft
  // limit is lowered, which lets the process raise it again.
  small.rlim_cur = 16;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  const Error err = store_.Write(kId, changed);
  // Restored straight after the one write and before the checks, because the limit also covers
  // other files this process writes, such as redirected test output.
  setrlimit(RLIMIT_FSIZE, &old_limit);
  std::signal(SIGXFSZ, old_handler);

  EXPECT_TRUE(err);
  EXPECT_EQ(ReadRaw(kId), before);
  EXPECT_EQ(store_.ReadClient(kId).value.Name, "laptop");
  // The unfinished output must be cleaned up too, not just kept away from the record.
  EXPECT_EQ(Tree(), (std::vector<std::string>{"conf", std::string("conf/") + kId}));
}


// Only regular files up to the size limit are records, and no read may block on what it
// opens: a FIFO without a writer would hang a plain open for ever.
TEST_F(StoreTest, OnlyRegularFilesUpToTheLimitAreRead) {
  const std::string record = model::ToJson(SampleClient(), model::JsonLayout::kStored).value;
  struct Case {
    const char* what;
    std::function<void(const std::string& path)> make;
    ErrorKind kind;  // kInternal: readable
    std::string error_end;
  };
  const Case cases[] = {
      {"missing", [](const std::string&) {}, ErrorKind::kNotFound, ": no such file or directory"},
      {"directory", [](const std::string& p) { stdfs::create_directory(p); }, ErrorKind::kIo,
       ": is a directory"},
      {"FIFO", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); },
       ErrorKind::kIo, ": not a regular file"},
      {"one byte over the limit",
       [&](const std::string& p) {
         // JSON allows trailing blanks, so the padded text is still a valid record and only its
         // size can cause the refusal. This case is 1048577 bytes long, the next readable one
         // 1048576.
         std::ofstream(p, std::ios::binary) << record << std::string(kMaxRecordBytes + 1 - record.size(), ' ');
       },
       ErrorKind::kIo, ": larger than 1048576 bytes"},
      {"exactly at the limit",
       [&](const std::string& p) {
         std::ofstream(p, std::ios::binary) << record << std::string(kMaxRecordBytes - record.size(), ' ');
       },
       ErrorKind::kInternal, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The case before may have left a directory or a FIFO under this name, which the next one
    // could not create its file over.
    stdfs::remove_all(PathOf(kId));
    c.make(PathOf(kId));
    auto [client, err] = store_.ReadClient(kId);
    if (c.kind == ErrorKind::kInternal) {
      EXPECT_FALSE(err) << err.message();
      EXPECT_EQ(client.Name, "laptop");
      continue;
    }
    ASSERT_TRUE(err);
    EXPECT_EQ(err.kind(), c.kind);
    // The first word tells which step failed: a missing file cannot be opened, while the others
    // are opened and then turned down.
    EXPECT_EQ(err.message(), (c.kind == ErrorKind::kNotFound ? "open " : "read ") +
                                 PathOf(kId) + c.error_end);
  }
  // Nor is a FIFO replaced by a write.
  stdfs::remove_all(PathOf(kId));
  ASSERT_EQ(mkfifo(PathOf(kId).c_str(), 0600), 0);
  // A write meets the same test for a regular file, but reports it under "open". It must return
  // without waiting for a reader on the FIFO.
  EXPECT_EQ(store_.Write(kId, SampleClient()).message(),
            "open " + PathOf(kId) + ": not a regular file");
  EXPECT_TRUE(stdfs::is_fifo(PathOf(kId)));
}

}  // namespace
}  // namespace corvane::storage
