// The real routes through ApplyRoutes and the engine's socket-free entry: one table of
// request -> (status, error lines logged, files touched), each case on a directory of its own.
#include "api/api.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "auth/access.hpp"
#include "core/service.hpp"
#include "model/model.hpp"
#include "support/service.hpp"
#include "support/temp_dir.hpp"

namespace corvane::api {
namespace {

namespace stdfs = std::filesystem;
namespace web = platform::web;
using testing_support::TempDir;

// The one client each case starts with.
constexpr const char* kSeed = "6ba7b810-9dad-41d1-80b4-00c04fd430c8";
// A well-formed id with no record, unless a case's prepare step puts something under that name.
constexpr const char* kMissing = "00000000-0000-4000-8000-000000000000";
// Stands in for the id of a created client, which a case cannot know beforehand.
constexpr const char* kNewClient = "(new client)";

const std::string kClientBody =
    R"({"name":"phone","email":"phone@example.org","enable":true,)"
    R"("allowedIPs":["0.0.0.0/0"],"address":["10.6.6.0/24"]})";

// The id is a parameter so that a case can send a body whose id differs from the one in the path,
// which the update must refuse.
std::string SeedBody(const std::string& name, const std::string& id = kSeed) {
  return R"({"id":")" + id + R"(","name":")" + name +
         R"(","email":"a@example.org","enable":true,"allowedIPs":["0.0.0.0/0"],)"
         R"("address":["10.6.6.2/32"]})";
}

// The stored record behind kSeed. Keys and times are fixed; the key cases send this PublicKey back
// as the client's own, so the two texts must stay equal.
model::Client SeedClient() {
  model::Client c;
  c.Id = kSeed;
  c.Name = "laptop";
  c.Email = "laptop@example.org";
  c.Enable = true;
  c.PresharedKey = "5u2k7B2E/iS54zv6mfPRKd57Vf9jPPc7n/ESwxA/qSw=";
  c.AllowedIPs = std::vector<std::string>{"0.0.0.0/0"};
  c.Address = std::vector<std::string>{"10.6.6.2/32"};
  c.PrivateKey = "MJ+voF1mcmhdttYE7LGaLCWmEtXQBwkdyWDidlGYkFV=";
  c.PublicKey = "IruAHZXR6CRvHQWM+nN+jyX39Lakq7TCAtmvXvki0Vo=";
  c.Created = testing_support::FixedTime();
  c.Updated = c.Created;
  return c;
}

// What each entry of the directory is: its inode and its content. An atomic rewrite shows
// as a new inode even when the bytes are the same.
using Snapshot = std::map<std::string, std::pair<ino_t, std::string>>;

// Uses lstat and reads regular files only: some cases put a FIFO or a directory in place, and
// opening a FIFO for reading would block until a writer came. For such entries the inode alone is
// compared.
Snapshot Take(const TempDir& dir) {
  Snapshot snapshot;
  for (const std::string& name : dir.Entries()) {
    struct stat st {};
    ::lstat((dir / name).c_str(), &st);
    snapshot[name] = {st.st_ino, S_ISREG(st.st_mode) ? dir.Read(name) : std::string()};
  }
  return snapshot;
}

// The names added, removed or rewritten; a client record other than the seed shows as
// kNewClient.
std::set<std::string> Touched(const Snapshot& before, const Snapshot& after) {
  // A set, so a name shows once however often it was written. The comparison sees only the state
  // before and after, not the writes in between.
  std::set<std::string> touched;
  // Any client record but the seed is folded into kNewClient, one stored under kMissing included.
  // Other files, such as wg0.conf, keep their names.
  auto name_of = [](const std::string& name) {
    return name != kSeed && storage::IsClientRecordName(name) ? std::string(kNewClient) : name;
  };
  for (const auto& [name, entry] : after) {
    auto old = before.find(name);
    // Either a new inode or new content counts, so a rewrite in place is noticed as well as an
    // atomic one.
    if (old == before.end() || old->second != entry) touched.insert(name_of(name));
  }
  // The first loop walks the later snapshot and cannot see what is gone; this one finds the
  // removed names, such as the seed after a DELETE.
  for (const auto& [name, entry] : before) {
    if (!after.contains(name)) touched.insert(name_of(name));
  }
  return touched;
}

// One row of the table: the request, the answer expected, and its traces in the log and the
// directory. Leaving kind out means only that the kind is not compared by name.
struct Case {
  const char* method;
  std::string target;
  std::string body;
  int status;
  std::vector<std::string> errors;  // msg of every error line, in order
  std::set<std::string> touched;
  // Runs after the seed client and the server record are stored but before the first snapshot, so
  // what it breaks or adds does not count as touched.
  std::function<void(const TempDir&)> prepare = nullptr;
  // The failure's kind as its answer names it; every failure names one, a success none.
  const char* kind = nullptr;
};

// GoogleTest finds this by its name and argument type and uses it to show a failing row as its
// method and target instead of raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.method << " " << c.target; }

class RoutesTest : public ::testing::TestWithParam<Case> {};

// Set-up, the case's own damage, snapshot, one request, then the comparison of answer, log and
// directory. Nothing that writes to the directory may come between the first snapshot and the
// request, or it would be blamed on the route.
TEST_P(RoutesTest, Answers) {
  const Case& c = GetParam();
  TempDir dir("corvane-routes");
  auto service = testing_support::MakeService(dir.path());
  // Written through the store and not through a route, so that no case depends on client creation
  // working.
  ASSERT_FALSE(service->store().Write(kSeed, SeedClient()));
  // Reading the server creates its record when there is none. Done here, it keeps that first write
  // out of the snapshots; the case that removes server.json shows what it would add.
  ASSERT_FALSE(service->ReadServer().err);  // the default record, as at start-up
  if (c.prepare) c.prepare(dir);
  web::Engine engine(web::Mode::kRelease);
  ApplyRoutes(engine, *service);

  // Started only now, so that error lines from the set-up are not taken for the request's.
  testing_support::LogCapture log;
  const Snapshot before = Take(dir);
  web::Request request;
  request.method = c.method;
  request.target = c.target;
  request.body = c.body;
  request.headers = {{"Host", "corvane.test"}};
  const web::Response response = engine.ServeForTest(std::move(request));

  EXPECT_EQ(response.status, c.status);
  // Each failure answers with an empty body and puts its kind and reason in headers; a success
  // must carry neither header.
  if (response.status != 200) {
    EXPECT_EQ(response.body, "");
    EXPECT_NE(response.GetHeader("X-Corvane-Error-Kind"), "");
    EXPECT_NE(response.GetHeader("X-Corvane-Error"), "");
  } else {
    EXPECT_EQ(response.GetHeader("X-Corvane-Error-Kind"), "");
    EXPECT_EQ(response.GetHeader("X-Corvane-Error"), "");
  }
  if (c.kind != nullptr) {
    EXPECT_EQ(response.GetHeader("X-Corvane-Error-Kind"), c.kind);
  }
  std::vector<std::string> errors;
  // Takes the text between msg=" and the next quote; 5 is the length of msg=" itself. A line with
  // msg="failed to bind" yields failed to bind. Lines of other levels are passed over.
  for (const std::string& line : log.lines()) {
    if (line.find("level=error") == std::string::npos) continue;
    const size_t msg = line.find("msg=\"");
    errors.push_back(line.substr(msg + 5, line.find('"', msg + 5) - msg - 5));
  }
  // Order and repeats count: the update with an empty address list and port 65536 must log three
  // validation errors and then the failed update.
  EXPECT_EQ(errors, c.errors);
  EXPECT_EQ(Touched(before, Take(dir)), c.touched);
}

const std::string kClient = "/api/v1.0/client";
const std::string kServer = "/api/v1.0/server";

// Valid JSON but not an object, so the server record cannot be read. The same damage gives 500 on
// the server route and 422 on its config route.
void WriteServerText(const TempDir& dir) { dir.Write("server.json", "[]"); }

// Some rows are easy to misread. A GET can write: a missing server.json is made again together
// with wg0.conf, and the server's config route renders wg0.conf each time. A FIFO among the client
// records costs the list only that entry, with 200 and a logged error, while asking for it by id
// is a 500. An update that fails its checks touches nothing, but one that fails at rendering has
// already stored the client.
INSTANTIATE_TEST_SUITE_P(
    Table, RoutesTest,
    ::testing::Values(
        // Server group.
        Case{"GET", kServer + "/version", "", 200, {}, {}},
        Case{"GET", kServer, "", 200, {}, {}},
        Case{"GET", kServer, "", 500, {"failed to read server"}, {}, WriteServerText},
        Case{"GET", kServer, "", 200, {}, {"server.json", "wg0.conf"},
             [](const TempDir& dir) { stdfs::remove(dir / "server.json"); }},
        Case{"PATCH", kServer, "not json", 422, {"failed to bind"}, {}},
        Case{"PATCH", kServer, R"({"address":[],"listenPort":65536})", 500,
             {"server validation error", "server validation error", "server validation error",
              "failed to update server"},
             {}},
        Case{"PATCH", kServer,
             R"({"address":["10.6.6.1/24"],"listenPort":51820,"endpoint":"vpn.example.org:1"})",
             200, {}, {"server.json", "wg0.conf"}},
        Case{"GET", kServer + "/config", "", 200, {}, {"wg0.conf"}},
        Case{"GET", kServer + "/config", "", 422, {"failed to read server"}, {}, WriteServerText},
        Case{"GET", kServer + "/config", "", 422, {"failed to dump wg config"}, {},
             [](const TempDir& dir) {
               // The file must go first, as a directory cannot be created over it.
               stdfs::remove(dir / "wg0.conf");
               // A directory under this name cannot be replaced by a file, which makes the
               // rendering fail without relying on permissions, which root would bypass.
               stdfs::create_directory(dir / "wg0.conf");
             }},
        // Client group.
        Case{"GET", kClient, "", 200, {}, {}},
        Case{"GET", kClient, "", 200, {"failed to deserialize client"}, {},
             [](const TempDir& dir) { ::mkfifo((dir / kMissing).c_str(), 0600); }},
        Case{"GET", kClient + "/" + kSeed, "", 200, {}, {}},
        Case{"GET", kClient + "/" + kMissing, "", 500, {"failed to read client"}, {}},
        Case{"GET", kClient + "/" + kMissing, "", 500, {"failed to read client"}, {},
             [](const TempDir& dir) { ::mkfifo((dir / kMissing).c_str(), 0600); }},
        Case{"GET", kClient + "/not-a-uuid", "", 500, {"failed to read client"}, {}},
        Case{"POST", kClient, kClientBody, 200, {}, {kNewClient, "wg0.conf"}},
        Case{"POST", kClient, "{", 422, {"failed to bind"}, {}},
        Case{"POST", kClient, R"({"name":"x","allowedIPs":["0.0.0.0/0"],"address":[]})", 500,
             {"client validation error", "client validation error", "failed to create client"},
             {}},
        Case{"PATCH", kClient + "/" + kSeed, SeedBody("renamed"), 200, {}, {kSeed, "wg0.conf"}},
        Case{"PATCH", kClient + "/" + kSeed, "[", 422, {"failed to bind"}, {}},
        Case{"PATCH", kClient + "/" + kSeed, SeedBody("renamed", kMissing), 500,
             {"failed to update client"}, {}},
        Case{"PATCH", kClient + "/" + kSeed, SeedBody("renamed"), 500,
             {"failed to update client"}, {kSeed},
             [](const TempDir& dir) {
               // Same obstacle as for the server's config, but here the client's record is saved
               // before the rendering fails: the answer is 500 and kSeed is still among the
               // touched files.
               stdfs::remove(dir / "wg0.conf");
               stdfs::create_directory(dir / "wg0.conf");
             }},
        Case{"DELETE", kClient + "/" + kSeed, "", 200, {}, {kSeed, "wg0.conf"}},
        Case{"DELETE", kClient + "/" + kMissing, "", 500, {"failed to remove client"}, {}},
        Case{"GET", kClient + "/" + kSeed + "/config", "", 200, {}, {}},
        Case{"GET", kClient + "/" + kSeed + "/config?qrcode=true", "", 200, {}, {}},
        Case{"GET", kClient + "/" + kMissing + "/config", "", 500,
             {"failed to read client config"}, {}},
        // No SMTP_PORT: refused before any connection.
        Case{"GET", kClient + "/" + kSeed + "/email", "", 500,
             {"failed to send email to client"}, {}},
        // New keys: made by the service (no body, or one without a key), or the owner's.
        Case{"POST", kClient + "/" + kSeed + "/keys", "", 200, {}, {kSeed, "wg0.conf"}},
        Case{"POST", kClient + "/" + kSeed + "/keys", "{}", 200, {}, {kSeed, "wg0.conf"}},
        Case{"POST", kClient + "/" + kSeed + "/keys",
             R"({"publicKey":"HIgo9xNzJMWLKASShiTqIybxZ0U3wGLiUeJ1PKf8ykw="})", 200, {},
             {kSeed, "wg0.conf"}},
        Case{"POST", kClient + "/" + kSeed + "/keys", R"({"publicKey":"not a key"})", 500,
             {"client validation error", "failed to replace client keys"}, {}, nullptr,
             "invalid-input"},
        // Its own current key is fine; another client's is not.
        Case{"POST", kClient + "/" + kSeed + "/keys",
             R"({"publicKey":"IruAHZXR6CRvHQWM+nN+jyX39Lakq7TCAtmvXvki0Vo="})", 200, {},
             {kSeed, "wg0.conf"}},
        Case{"POST", kClient + "/" + kSeed + "/keys",
             R"({"publicKey":"HIgo9xNzJMWLKASShiTqIybxZ0U3wGLiUeJ1PKf8ykw="})", 500,
             {"client validation error", "failed to replace client keys"}, {},
             [](const TempDir& dir) {
               // A second client that holds the very key the request sends. The same request
               // succeeds in an earlier row, where no other client has that key, so the refusal
               // comes from this record alone.
               model::Client other = SeedClient();
               other.Id = kMissing;
               other.PublicKey = "HIgo9xNzJMWLKASShiTqIybxZ0U3wGLiUeJ1PKf8ykw=";
               // Written straight to the directory in the stored layout, past the service and its
               // checks, and before the snapshot, so it does not show as a new client.
               dir.Write(kMissing, model::ToJson(other, model::JsonLayout::kStored).value);
             },
             "invalid-input"},
        Case{"POST", kClient + "/" + kSeed + "/keys", R"({"publicKey":5})", 422,
             {"failed to bind"}, {}, nullptr, "undecodable"},
        Case{"POST", kClient + "/" + kMissing + "/keys", "", 500,
             {"failed to replace client keys"}, {}, nullptr, "not-found"},
        Case{"POST", kClient + "/" + kSeed + "/keys", "", 500, {"failed to replace client keys"},
             {kSeed},
             [](const TempDir& dir) {
               // New keys are stored before wg0.conf is rendered, so the record changes although
               // the request fails. The kind "not-rendered" tells this apart from a refusal that
               // changed nothing.
               stdfs::remove(dir / "wg0.conf");
               stdfs::create_directory(dir / "wg0.conf");
             },
             "not-rendered"},
        Case{"GET", kServer + "/features", "", 200, {}, {}}));

// The reason header carries what a person needs and nothing that may be secret, in a form
// that cannot break the header apart.
TEST(ErrorHeaderValue, HidesSecretsAndEncodes) {
  const std::string key = "IruAHZXR6CRvHQWM+nN+jyX39Lakq7TCAtmvXvki0Vo=";
  // The reason as it arises, the password to hide in it, and the header expected. Bytes outside
  // printable ASCII become %XX, so ü, two bytes in UTF-8, turns into %C3%BC; the percent sign is
  // encoded too, or a reader could not tell it from an escape. Hiding goes by length for keys, 43
  // characters but not 39, by value for the password, and by its place in wg's message for the
  // short `abc'.
  struct Row {
    std::string reason;
    std::string password;
    std::string header;
  } rows[] = {
      {"name field must be between 2-40 chars", "", "name field must be between 2-40 chars"},
      {"email a\r\nX-Injected: 1 is invalid", "", "email a%0D%0AX-Injected: 1 is invalid"},
      {"name Müller 100% ok", "", "name M%C3%BCller 100%25 ok"},
      {"bad key " + key + " here", "", "bad key [hidden] here"},
      {"535 auth failed for s3cret!", "s3cret!", "535 auth failed for [hidden]"},
      // Key-length runs are hidden with or without their padding, as in the log.
      {"a 43-character run AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", "",
       "a 43-character run [hidden]"},
      {"a 39-character run AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", "",
       "a 39-character run AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"},
      {"wg said: Key is not the correct length or format: `abc'", "",
       "wg said: Key is not the correct length or format: `[hidden]'"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(ErrorHeaderValue(row.reason, row.password), row.header) << row.reason;
  }
  // Long reasons are cut at a character boundary, never inside an encoded character.
  // (Dashes: a run of letters that long would be hidden as key-like.)
  const std::string long_reason = std::string(299, '-') + "é and more";
  // The é after the 299 dashes is two bytes, %C3%A9 once encoded. It is dropped whole and "..."
  // marks the cut, so no lone %C3 is left at the end.
  const std::string cut = ErrorHeaderValue(long_reason, "");
  EXPECT_EQ(cut, std::string(299, '-') + "...");
  // Newlines alone, enough to be cut as well: each character of the result, escapes and ending
  // included, must be printable ASCII.
  for (const char ch : ErrorHeaderValue(std::string(500, '\n'), "")) {
    EXPECT_TRUE(ch >= 0x20 && ch < 0x7F);
  }
}


// With a guard, each route declares what it asks of the caller; the version and the API
// description stay public.
TEST(RouteAccessTest, EveryRouteButTheVersionDeclaresReadOrChange) {
  // No client is stored here: a guarded route answers from the guard, so it makes no difference
  // that kSeed has no record.
  TempDir dir("corvane-routes");
  auto service = testing_support::MakeService(dir.path());
  web::Engine engine(web::Mode::kRelease);
  std::vector<std::string> seen;
  // ApplyRoutes calls this while it registers a route, and the handler returned takes the real
  // one's place. It holds access by value, because the parameter is gone by the time a request
  // comes, and seen by reference, so that the test can read what was noted.
  const auth::Guard guard = [&seen](auth::Access access, web::Handler) -> web::Handler {
    return [&seen, access](web::Context& c) {
      seen.push_back(access == auth::Access::kRead ? "read" : "change");
      c.Status(401);  // the real handler never runs
    };
  };
  ApplyRoutes(engine, *service, guard);
  // Taken after registration, so the comparison at the end covers the requests alone.
  const Snapshot before = Take(dir);
  // A null access marks a public route: it must answer 200 from its real handler without the guard
  // being run.
  struct Route {
    const char* method;
    std::string target;
    const char* access;
  } routes[] = {
      {"POST", kClient, "change"},
      {"GET", kClient + "/" + kSeed, "read"},
      {"PATCH", kClient + "/" + kSeed, "change"},
      {"DELETE", kClient + "/" + kSeed, "change"},
      {"GET", kClient, "read"},
      {"GET", kClient + "/" + kSeed + "/config", "read"},
      // It sends mail: a change although it is a GET.
      {"GET", kClient + "/" + kSeed + "/email", "change"},
      {"POST", kClient + "/" + kSeed + "/keys", "change"},
      {"GET", kServer, "read"},
      {"PATCH", kServer, "change"},
      {"GET", kServer + "/config", "read"},
      {"GET", kServer + "/features", "read"},
      {"GET", kServer + "/version", nullptr},
      {"GET", "/api/v1.0/openapi.json", nullptr},
  };
  for (const Route& r : routes) {
    // Emptied for each route, so that what is found afterwards comes from this request only.
    seen.clear();
    web::Request request;
    request.method = r.method;
    request.target = r.target;
    // A body that creates a client when it reaches the real handler. Sent with every request, it
    // would leave a record behind if the guard were skipped on the POST.
    request.body = kClientBody;
    request.headers = {{"Host", "corvane.test"}};
    const web::Response response = engine.ServeForTest(std::move(request));
    if (r.access == nullptr) {
      EXPECT_EQ(response.status, 200) << r.method << " " << r.target;
      EXPECT_TRUE(seen.empty()) << r.method << " " << r.target;
    } else {
      EXPECT_EQ(response.status, 401) << r.method << " " << r.target;
      // Exactly one entry: the guard ran once, and with the access this route should declare.
      EXPECT_EQ(seen, std::vector<std::string>{r.access}) << r.method << " " << r.target;
    }
  }
  // Neither the guarded requests nor the two public ones may have written anything.
  EXPECT_EQ(Touched(before, Take(dir)), std::set<std::string>{});
}

}  // namespace
}  // namespace corvane::api
