/*
 * Sends complete requests through an engine wired by BuildPipeline and checks the status, headers
 * and body that come back. The fixture gives every test its own temporary directory with a small
 * web interface in it; Build wires the pipeline to that directory and then adds a few API routes,
 * and Send hands a request to ServeForTest. The case tables cover cross-origin answers, refusals
 * by origin, site and host, security headers, file hosting and the redirect for unknown paths.
 * Expected values depend on the fixture: the Host that Send sets decides which origin counts as
 * the request's own, and the files SetUp writes decide what is hosted.
 */
#include "pipeline.hpp"

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace corvane {
namespace {

namespace stdfs = std::filesystem;
using platform::web::Context;
using platform::web::Engine;
using platform::web::Header;
using platform::web::Mode;
using platform::web::Request;
using platform::web::Response;

// Both the order and the exact values count: ExpectSecurityHeadersInOrder compares this list as a
// whole with what a response carries.
const std::vector<std::pair<std::string, std::string>> kSecurity = {
    {"X-Content-Type-Options", "nosniff"},
    {"X-DNS-Prefetch-Control", "off"},
    {"X-Frame-Options", "DENY"},
    {"Strict-Transport-Security", "max-age=5184000; includeSubDomains"},
    {"X-Download-Options", "noopen"},
    {"X-XSS-Protection", "1; mode=block"},
};

// GoogleTest makes a new fixture object for each test, so the paths and files below are never
// shared between tests.
class PipelineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X characters in place, so the template has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/corvane-pipeline-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    base_ = tmpl;
    root_ = base_ + "/ui/dist";
    stdfs::create_directories(root_ + "/api/v1.0/server");
    // Left empty on purpose of the cases for "/assets" and "/assets/": a directory without an
    // index is not listed but redirected.
    stdfs::create_directories(root_ + "/assets");
    Put(root_ + "/index.html", "<p>Corvane</p>");
    // Lies at the same path as the version route that Build registers. The body tells which of the
    // two answered: "shadow" is the file, the JSON object is the route.
    Put(root_ + "/api/v1.0/server/version", "shadow");
    // Outside root_, so its content must not turn up in any response.
    Put(base_ + "/secret", "outside");
  }
  void TearDown() override { stdfs::remove_all(base_); }

  // The parent directory must exist already, because fopen creates only the file; SetUp therefore
  // makes the directories first.
  static void Put(const std::string& path, const std::string& content) {
    FILE* f = std::fopen(path.c_str(), "wb");
    std::fwrite(content.data(), 1, content.size(), f);
    std::fclose(f);
  }

  // An engine as start-up builds it, with two routes standing in for the API.
  std::unique_ptr<Engine> Build(const std::string& root, PipelineOptions options = {}) {
    auto engine = std::make_unique<Engine>(Mode::kRelease);
    // The root argument replaces any ui_root in the options, so callers only fill in the fields
    // they are testing.
    options.ui_root = root;
    BuildPipeline(*engine, options);
    auto server = engine->Group("/api/v1.0/server");
    server.GET("/version", "version", [](Context& c) { c.Json(200, "{\"version\":\"\"}"); });
    auto client = engine->Group("/api/v1.0/client");
    client.GET("", "readClients", [](Context& c) { c.Json(200, "[]"); });
    client.POST("", "createClient", [](Context& c) { c.Json(200, "{}"); });
    return engine;
  }

  static Response Send(Engine& engine, std::string method, std::string target,
                       std::vector<Header> headers = {}) {
    Request request;
    request.method = std::move(method);
    request.target = std::move(target);
    request.headers = {{"Host", "corvane.test:5000"}};
    for (auto& h : headers) request.headers.push_back(std::move(h));
    return engine.ServeForTest(std::move(request));
  }

  // Picks the known security headers out of the response in the order they were sent and ignores
  // the others. A missing, repeated, reordered or changed header makes the collected list differ
  // from kSecurity.
  static void ExpectSecurityHeadersInOrder(const Response& r) {
    std::vector<std::pair<std::string, std::string>> seen;
    for (const Header& h : r.headers) {
      for (const auto& [name, value] : kSecurity) {
        if (h.name == name) seen.emplace_back(h.name, h.value);
      }
    }
    EXPECT_EQ(seen, kSecurity);
  }

  std::string base_, root_;
};

TEST_F(PipelineTest, Cors) {
  auto engine = Build(root_);
  struct Case {
    const char* method;
    const char* origin;  // nullptr: no Origin header
    int status;
    const char* allow_origin;
    bool preflight;
  } cases[] = {
      {"OPTIONS", "http://elsewhere.test", 204, "*", true},
      {"OPTIONS", "https://corvane.test:5000", 301, "", false},
      {"OPTIONS", nullptr, 301, "", false},
      {"OPTIONS", "", 301, "", false},
      {"GET", "http://corvane.test:5000", 200, "", false},
      {"GET", "https://corvane.test:5000", 200, "", false},
      {"GET", "http://corvane.test", 200, "*", false},
      {"GET", "http://corvane.test:5000/", 200, "*", false},
      {"GET", "ftp://corvane.test:5000", 200, "*", false},
      {"GET", "http://elsewhere.test", 200, "*", false},
      {"GET", "null", 200, "*", false},
      {"POST", "http://elsewhere.test", 200, "*", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " Origin: " + (c.origin ? c.origin : "(none)"));
    std::vector<Header> headers;
    if (c.origin != nullptr) headers.push_back({"Origin", c.origin});
    // Sent with every case, also GET and POST, so the table shows that this header alone does not
    // turn a request into a preflight.
    headers.push_back({"Access-Control-Request-Method", "DELETE"});
    const Response r = Send(*engine, c.method, "/api/v1.0/client", headers);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.GetHeader("Access-Control-Allow-Origin"), c.allow_origin);
    EXPECT_EQ(r.GetHeader("Access-Control-Allow-Credentials"), "");
    EXPECT_EQ(r.GetHeader("Access-Control-Expose-Headers"), "");
    EXPECT_EQ(r.GetHeader("Vary"), "");
    if (c.preflight) {
      EXPECT_EQ(r.GetHeader("Access-Control-Allow-Methods"), "GET,POST,PUT,PATCH,DELETE,HEAD");
      EXPECT_EQ(r.GetHeader("Access-Control-Allow-Headers"), "Origin,Content-Length,Content-Type");
      // In seconds: 12 hours.
      EXPECT_EQ(r.GetHeader("Access-Control-Max-Age"), "43200");
      EXPECT_EQ(r.body, "");
      // The preflight ends the chain before the security headers.
      EXPECT_EQ(r.GetHeader("X-Frame-Options"), "");
      // Allow-Origin and the three headers checked above, and nothing else.
      EXPECT_EQ(r.headers.size(), 4u);
    } else {
      EXPECT_EQ(r.GetHeader("Access-Control-Allow-Methods"), "");
      ExpectSecurityHeadersInOrder(r);
    }
  }
}

// With a list of origins, only the request's own and the listed ones are answered at all.
TEST_F(PipelineTest, AllowedOrigins) {
  auto engine = Build(root_, {.allowed_origins = std::vector<std::string>{"https://admin.test"}});
  // The refused origins include one that differs from the own origin only in its port, 5001
  // instead of 5000, and the literal "null" that browsers send for opaque origins. The last row
  // shows that a foreign Origin is refused for the web interface's page too, not just for the API.
  struct Case {
    const char* method;
    const char* target;
    const char* origin;  // nullptr: no Origin header
    int status;
    const char* allow_origin;
  } cases[] = {
      {"GET", "/api/v1.0/client", nullptr, 200, ""},
      {"GET", "/api/v1.0/client", "http://corvane.test:5000", 200, ""},
      {"POST", "/api/v1.0/client", "http://corvane.test:5000", 200, ""},
      {"GET", "/api/v1.0/client", "https://admin.test", 200, "https://admin.test"},
      {"POST", "/api/v1.0/client", "https://admin.test", 200, "https://admin.test"},
      {"OPTIONS", "/api/v1.0/client", "https://admin.test", 204, "https://admin.test"},
      {"GET", "/api/v1.0/client", "http://elsewhere.test", 403, ""},
      {"POST", "/api/v1.0/client", "http://elsewhere.test", 403, ""},
      {"OPTIONS", "/api/v1.0/client", "http://elsewhere.test", 403, ""},
      {"POST", "/api/v1.0/client", "http://corvane.test:5001", 403, ""},
      {"POST", "/api/v1.0/client", "null", 403, ""},
      {"GET", "/", "http://elsewhere.test", 403, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target +
                 " Origin: " + (c.origin ? c.origin : "(none)"));
    std::vector<Header> headers;
    if (c.origin != nullptr) headers.push_back({"Origin", c.origin});
    const Response r = Send(*engine, c.method, c.target, headers);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.GetHeader("Access-Control-Allow-Origin"), c.allow_origin);
    // A listed origin is echoed by name, so the answer differs by origin and caches must be told
    // through Vary. The own origin and refusals get no Allow-Origin and therefore no Vary either;
    // the dereference tests for an empty expectation.
    EXPECT_EQ(r.GetHeader("Vary"), *c.allow_origin ? "Origin" : "");
    EXPECT_EQ(r.GetHeader("Access-Control-Allow-Credentials"), "");
    if (c.status == 403) {
      EXPECT_EQ(r.body, "");
    }
  }
}

// An image or a link on another site's page sends no Origin; the browser's Sec-Fetch-Site
// still says where the request comes from.
TEST_F(PipelineTest, AllowedOriginsAndRequestsOfOtherSitesWithoutAnOrigin) {
  // Sec-Fetch-Site matters only when the request has no Origin: "cross-site" together with the
  // listed origin passes, while "same-origin" together with nothing, "none" (typed or bookmarked
  // by the user) and a missing header pass as well. An Authorization header also lets a cross-site
  // request through.
  struct Case {
    bool listed;
    const char* target;
    const char* site;    // nullptr: no Sec-Fetch-Site
    const char* origin;  // nullptr: no Origin; "(token)": none, but an API token
    int status;
  } cases[] = {
      {true, "/api/v1.0/client", "same-site", nullptr, 403},
      {true, "/api/v1.0/client", "cross-site", nullptr, 403},
      {true, "/api/v1.0/client", "same-origin", nullptr, 200},
      {true, "/api/v1.0/client", "none", nullptr, 200},
      {true, "/api/v1.0/client", nullptr, nullptr, 200},
      {true, "/api/v1.0/client", "cross-site", "https://admin.test", 200},
      {true, "/api/v1.0/client", "same-site", "http://corvane.test:5001", 403},
      {true, "/api/v1.0/client", "cross-site", "(token)", 200},
      // The web interface's own files may be linked to from anywhere.
      {true, "/", "cross-site", nullptr, 200},
      // Without a list nothing changes.
      {false, "/api/v1.0/client", "cross-site", nullptr, 200},
      {false, "/api/v1.0/client", "same-site", nullptr, 200},
  };
  auto listed = Build(root_, {.allowed_origins = std::vector<std::string>{"https://admin.test"}});
  auto open = Build(root_);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.listed ? "listed " : "open ") + c.target + " " +
                 (c.site ? c.site : "(no site)") + " " + (c.origin ? c.origin : "(no origin)"));
    std::vector<Header> headers;
    if (c.site != nullptr) headers.push_back({"Sec-Fetch-Site", c.site});
    // "(token)" is a marker of this table and is never sent as an Origin; it becomes a bearer
    // header on a request without one.
    if (c.origin != nullptr && std::string_view(c.origin) == "(token)") {
      headers.push_back({"Authorization", "Bearer corvane_x"});
    } else if (c.origin != nullptr) {
      headers.push_back({"Origin", c.origin});
    }
    const Response r = Send(c.listed ? *listed : *open, "GET", c.target, headers);
    EXPECT_EQ(r.status, c.status);
    if (c.status == 403) {
      EXPECT_EQ(r.body, "");
    }
  }
}

TEST_F(PipelineTest, AllowedHostsAndTheAuthorizationHeader) {
  // The list names the host without a port while Send's Host carries :5000, so the 200 below shows
  // that the port plays no part in the match.
  auto engine = Build(root_, {.allowed_hosts = std::vector<std::string>{"corvane.test"},
                              .allow_authorization = true});
  EXPECT_EQ(Send(*engine, "GET", "/api/v1.0/client").status, 200);  // Host corvane.test:5000
  // Built by hand because Send would put the allowed Host in front.
  Request rebound;
  rebound.method = "GET";
  rebound.target = "/api/v1.0/client";
  rebound.headers = {{"Host", "attacker.test:5000"}};
  const Response r = engine->ServeForTest(rebound);
  EXPECT_EQ(r.status, 421);
  EXPECT_EQ(r.body, "");
  // allow_authorization adds one name to the end of the allowed headers; the Cors test expects the
  // same list without it. The origin stays "*", since only hosts are restricted here.
  const Response preflight =
      Send(*engine, "OPTIONS", "/api/v1.0/client", {{"Origin", "http://elsewhere.test"}});
  EXPECT_EQ(preflight.status, 204);
  EXPECT_EQ(preflight.GetHeader("Access-Control-Allow-Headers"),
            "Origin,Content-Length,Content-Type,Authorization");
  EXPECT_EQ(preflight.GetHeader("Access-Control-Allow-Origin"), "*");
}

TEST_F(PipelineTest, SecurityHeadersReplaceEarlierValues) {
  auto engine = std::make_unique<Engine>(Mode::kRelease);
  // Registered before BuildPipeline, so the header is already on the response when the pipeline
  // sets its own. Build cannot be used here, as it creates the engine and wires it in one go.
  engine->Use([](Context& c) { c.response().AddHeader("X-Frame-Options", "SAMEORIGIN"); });
  BuildPipeline(*engine, {.ui_root = root_});
  const Response r = Send(*engine, "GET", "/nothing");
  int frames = 0;
  // Counts entries, each match adding 1, because reading one value by name would not reveal a
  // second header beside it.
  for (const Header& h : r.headers) frames += h.name == "X-Frame-Options";
  EXPECT_EQ(frames, 1);
  EXPECT_EQ(r.GetHeader("X-Frame-Options"), "DENY");
}

// Files come first, then routes, then a redirect to /index.html. A known path with an unregistered
// method, such as PUT on the client route, gets that redirect and no 405. A surplus trailing slash
// leads to the route without it: 301 for GET, but 307 for POST, because 307 obliges the client to
// repeat method and body. The %00 rows decode to a NUL byte, which would cut a C string short and
// turn "/index.html%00.png" into the page itself.
TEST_F(PipelineTest, HostingRoutesAndNoRoute) {
  auto engine = Build(root_);
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* body;
    const char* location;
  } cases[] = {
      {"GET", "/", 200, "<p>Corvane</p>", ""},
      {"HEAD", "/", 200, "<p>Corvane</p>", ""},
      {"GET", "/index.html", 301, "", "./"},
      {"GET", "/clients/42", 301, "", "/index.html"},
      {"GET", "/assets", 301, "", "/index.html"},
      {"GET", "/assets/", 301, "", "/index.html"},
      {"GET", "/api", 301, "", "/index.html"},
      {"GET", "/api/v1.0/client", 200, "[]", ""},
      {"PUT", "/api/v1.0/client", 301, "", "/index.html"},
      {"GET", "/api/v1.0/client/", 301, "", "/api/v1.0/client"},
      {"POST", "/api/v1.0/client/", 307, "", "/api/v1.0/client"},
      // A file under a route's path is served instead of the route.
      {"GET", "/api/v1.0/server/version", 200, "shadow", ""},
      {"POST", "/api/v1.0/server/version", 200, "shadow", ""},
      {"GET", "/../secret", 301, "", "/index.html"},
      {"GET", "/assets/../../secret", 301, "", "/index.html"},
      {"GET", "/%2e%2e/secret", 301, "", "/index.html"},
      {"GET", "/index.html%00.png", 301, "", "/index.html"},
      {"GET", "/%00", 301, "", "/index.html"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    const Response r = Send(*engine, c.method, c.target);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.GetHeader("Location"), c.location);
    ExpectSecurityHeadersInOrder(r);
  }
}

TEST_F(PipelineTest, MissingUiDirectorySendsEverythingButTheApiToIndex) {
  auto engine = Build(base_ + "/nowhere");
  // The last target is only the prefix of a route group. No handler is registered for it, so it is
  // redirected like an unknown path.
  for (const char* target : {"/", "/index.html", "/app.js", "/api/v1.0/server"}) {
    const Response r = Send(*engine, "GET", target);
    EXPECT_EQ(r.status, 301) << target;
    EXPECT_EQ(r.GetHeader("Location"), "/index.html") << target;
  }
  // With no directory there is no file to shadow the route, so here its own JSON comes back.
  EXPECT_EQ(Send(*engine, "GET", "/api/v1.0/server/version").body, "{\"version\":\"\"}");
}

}  // namespace
}  // namespace corvane
