/*
 * Feeds hand-made requests to an Engine through ServeForTest and checks the Response that comes
 * back. A request passes the middleware in the order it was added, then reaches the matching
 * route, a trailing-slash redirect or the no-route handler; later tests look at what happens when
 * a handler throws and at what the observer is told. The remaining tests check header, query, path
 * and log-line helpers on their own. Tests that replace the log sink must put it back before they
 * end, because the sink is shared and may refer to their local variables.
 */
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/log/log.hpp"
#include "platform/web/web.hpp"

namespace corvane::platform::web {
namespace {

// The target is the raw request target, still percent-encoded and with any query attached, so
// decoding and splitting it are part of what gets tested.
Request Make(std::string method, std::string target) {
  Request request;
  request.method = std::move(method);
  request.target = std::move(target);
  request.headers.push_back({"Host", "example.test"});
  return request;
}

// Each route answers with its name and its parameters, so a table can say which one ran.
class RouterTest : public ::testing::Test {
 protected:
  RouterTest() : engine_(Mode::kRelease) {
    // Leaves a mark on the response, by which the table can tell that redirects and unmatched
    // requests went through the middleware as well.
    engine_.Use([](Context& c) { c.response().SetHeader("X-Step", "ran"); });
    auto answer = [](std::string name) {
      // The name is captured by copy because the parameter is gone once answer returns, while the
      // handler lives on in the engine.
      return [name](Context& c) {
        std::string body = name;
        for (const auto& [key, value] : c.params()) body += " " + key + "=" + value;
        c.Data(200, "text/plain", body);
      };
    };
    RouterGroup client = engine_.Group("/api/v1.0/client");
    // An empty path stands for the group's prefix itself, /api/v1.0/client without a trailing
    // slash.
    client.POST("", "create", answer("create"));
    client.GET("/:id", "read", answer("read"));
    client.PATCH("/:id", "update", answer("update"));
    client.GET("", "list", answer("list"));
    client.GET("/:id/config", "config", answer("config"));
    // Registered after /:id and still expected to win for /special: a literal segment beats a
    // parameter whatever the order of registration. The /files pair checks the same for the last
    // of several segments.
    client.GET("/special", "special", answer("special"));
    engine_.Handle("GET", "/files/:dir/:name", "file", answer("file"));
    engine_.Handle("GET", "/files/:dir/fixed", "fixed", answer("fixed"));
    engine_.Handle("GET", "/slash/", "slash", answer("slash"));
    // The fixed target sets this answer apart from a trailing-slash redirect, which can also be a
    // 301 but points to the route's own path.
    engine_.NoRoute([](Context& c) { c.Redirect(301, "/index.html"); });
  }

  Engine engine_;
};

TEST_F(RouterTest, Table) {
  // The last column is the body when the status is 200 and the Location header otherwise. The
  // slash redirect needs a route for the same method: GET /slash goes to /slash/, while DELETE
  // /slash falls through to the no-route handler. Redirect targets are encoded again, so a%20b/
  // leads to a%20b and not to a raw space, and the query is kept.
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* body_or_location;
  } cases[] = {
      {"GET", "/api/v1.0/client", 200, "list"},
      {"POST", "/api/v1.0/client", 200, "create"},
      {"GET", "/api/v1.0/client?x=1&x=2", 200, "list"},
      {"GET", "/api/v1.0/client/abc", 200, "read id=abc"},
      {"PATCH", "/api/v1.0/client/abc", 200, "update id=abc"},
      {"GET", "/api/v1.0/client/a%20b", 200, "read id=a b"},
      {"GET", "/api/v1.0/client/%7Bx%7D", 200, "read id={x}"},
      {"GET", "/api/v1.0/client/abc/config", 200, "config id=abc"},
      {"GET", "/api/v1.0/client/special", 200, "special"},
      {"GET", "/files/a/b", 200, "file dir=a name=b"},
      {"GET", "/files/a/fixed", 200, "fixed dir=a"},
      {"GET", "/slash/", 200, "slash"},
      // Trailing slashes: 301 for GET, 307 for the rest, to the route's own path.
      {"GET", "/api/v1.0/client/", 301, "/api/v1.0/client"},
      {"POST", "/api/v1.0/client/", 307, "/api/v1.0/client"},
      {"GET", "/api/v1.0/client/?q=1", 301, "/api/v1.0/client?q=1"},
      {"GET", "/api/v1.0/client/abc/", 301, "/api/v1.0/client/abc"},
      {"PATCH", "/api/v1.0/client/abc/", 307, "/api/v1.0/client/abc"},
      {"GET", "/api/v1.0/client/a%20b/", 301, "/api/v1.0/client/a%20b"},
      {"GET", "/api/v1.0/client/abc/config/", 301, "/api/v1.0/client/abc/config"},
      {"GET", "/slash", 301, "/slash/"},
      {"DELETE", "/slash", 301, "/index.html"},
      // No route for the method is no route at all: never 405.
      {"PUT", "/api/v1.0/client", 301, "/index.html"},
      {"DELETE", "/api/v1.0/client/abc", 301, "/index.html"},
      {"HEAD", "/api/v1.0/client", 301, "/index.html"},
      {"PUT", "/api/v1.0/client/", 301, "/index.html"},
      // Parameters are one non-empty decoded segment.
      {"GET", "/api/v1.0/client/a%2Fb", 301, "/index.html"},
      {"GET", "/api/v1.0/client//config", 301, "/index.html"},
      {"GET", "/api/v1.0/client/a/b/c", 301, "/index.html"},
      {"GET", "/api/v1.0/client//", 301, "/index.html"},
      {"GET", "/API/v1.0/client", 301, "/index.html"},
      {"GET", "//api/v1.0/client", 301, "/index.html"},
      {"GET", "/", 301, "/index.html"},
      {"GET", "/api/v1.0/client/..", 200, "read id=.."},
  };
  for (const Case& c : cases) {
    const Response r = engine_.ServeForTest(Make(c.method, c.target));
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    EXPECT_EQ(r.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(r.body, c.body_or_location);
    } else {
      EXPECT_EQ(r.GetHeader("Location"), c.body_or_location);
      EXPECT_EQ(r.body, "");
    }
    // Redirects and the no-route answer come at the end of the chain, with its headers.
    EXPECT_EQ(r.GetHeader("X-Step"), "ran");
  }
}

TEST_F(RouterTest, NulInAParameterIsKept) {
  const Response r = engine_.ServeForTest(Make("GET", "/api/v1.0/client/a%00b"));
  // The length 11 counts the 9 characters of "read id=a", the NUL and the b; without it the
  // expected string would end before the NUL.
  EXPECT_EQ(r.body, std::string("read id=a\0b", 11));
}

TEST(EngineTest, DuplicateOrMalformedRoutesAreRefused) {
  Engine engine(Mode::kRelease);
  engine.Handle("GET", "/x", "x", [](Context&) {});
  // Method and path together identify a route, so a new name does not help here, while POST on the
  // same path is accepted below.
  EXPECT_THROW(engine.Handle("GET", "/x", "again", [](Context&) {}), std::logic_error);
  engine.Handle("POST", "/x", "post", [](Context&) {});
  // A path has to begin with a slash, and a parameter needs a name after its colon.
  EXPECT_THROW(engine.Handle("GET", "x", "relative", [](Context&) {}), std::logic_error);
  EXPECT_THROW(engine.Handle("GET", "/a/:", "unnamed", [](Context&) {}), std::logic_error);
}

TEST(EngineTest, WithoutNoRouteHandlerUnmatchedIsPlain404) {
  Engine engine(Mode::kRelease);
  const Response r = engine.ServeForTest(Make("GET", "/nothing"));
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "404 page not found");
}

TEST(EngineTest, MiddlewareRunsInOrderAndAbortEndsTheChain) {
  Engine engine(Mode::kRelease);
  std::vector<std::string> seen;
  // Code after Next runs once the rest of the chain has returned, which is why outer-after comes
  // last in both expected lists.
  engine.Use([&seen](Context& c) {
    seen.push_back("outer-before");
    c.Next();
    seen.push_back("outer-after");
  });
  // The gate does not call Next: the engine moves on by itself when a step returns. Setting a
  // status here ends the chain instead, so the handler is not reached, but the outer step still
  // finishes.
  engine.Use([&seen](Context& c) {
    seen.push_back("gate");
    if (c.request().HasHeader("X-Stop")) c.Status(403);
  });
  engine.Handle("GET", "/x", "x", [&seen](Context& c) {
    seen.push_back("handler");
    c.Data(200, "text/plain", "ok");
  });

  Response passed = engine.ServeForTest(Make("GET", "/x"));
  EXPECT_EQ(passed.status, 200);
  EXPECT_EQ(seen, (std::vector<std::string>{"outer-before", "gate", "handler", "outer-after"}));

  // The steps hold a reference to this one list, so the first request's entries have to go before
  // the second is served.
  seen.clear();
  Request stopped = Make("GET", "/x");
  // Written in lower case on purpose, since the gate asks for X-Stop and header names match
  // without regard to case.
  stopped.headers.push_back({"x-stop", "1"});
  Response r = engine.ServeForTest(stopped);
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(seen, (std::vector<std::string>{"outer-before", "gate", "outer-after"}));
}

TEST(EngineTest, MiddlewareAddedAfterRoutesRunsForThemToo) {
  Engine engine(Mode::kRelease);
  // AddHeader keeps earlier values, so a step that ran twice or out of order would show up in the
  // collected list; SetHeader would hide it.
  engine.Use([](Context& c) { c.response().AddHeader("X-Steps", "early"); });
  engine.Handle("GET", "/x", "x", [](Context& c) { c.Data(200, "text/plain", "x"); });
  engine.NoRoute([](Context& c) { c.Status(404); });
  engine.Use([](Context& c) { c.response().AddHeader("X-Steps", "late"); });
  engine.Handle("GET", "/y/:id", "y", [](Context& c) { c.Data(200, "text/plain", "y"); });

  // A route registered before the late step, one after it, the trailing-slash redirect and
  // the no-route chain: every one passes both steps, in the order they were added.
  for (const char* target : {"/x", "/y/1", "/x/", "/nothing"}) {
    const Response r = engine.ServeForTest(Make("GET", target));
    std::vector<std::string> steps;
    for (const Header& h : r.headers) {
      if (h.name == "X-Steps") steps.push_back(h.value);
    }
    EXPECT_EQ(steps, (std::vector<std::string>{"early", "late"})) << target;
  }
}

TEST(EngineTest, RecoveryAnswers500WithEmptyBodyAndLogsAStack) {
  std::vector<std::string> lines;
  log::SetSinkForTest([&lines](std::string_view line) { lines.emplace_back(line); });
  Engine engine(Mode::kRelease);
  engine.Use([](Context& c) { c.response().SetHeader("X-Frame-Options", "DENY"); });
  // Leaves a half-built answer behind before it throws. Recovery has to discard the body and its
  // Content-Type, yet keep the header that the middleware set earlier.
  engine.Handle("GET", "/boom", "boom", [](Context& c) {
    c.response().SetHeader("Content-Type", "application/json");
    c.response().body = "partial";
    throw std::runtime_error("handler failed");
  });
  // An int carries no message and does not derive from std::exception, so recovery cannot depend
  // on catching that type alone.
  engine.Handle("GET", "/odd", "odd", [](Context&) { throw 42; });
  // A lost connection is handled apart from other faults: the response is marked as abandoned and
  // the log line says so instead of reporting a panic.
  engine.Handle("GET", "/gone", "gone", [](Context&) { throw ConnectionLost("reset by peer"); });

  const Response r = engine.ServeForTest(Make("GET", "/boom"));
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(r.GetHeader("Content-Type"), "");
  EXPECT_EQ(r.GetHeader("X-Frame-Options"), "DENY");
  EXPECT_FALSE(r.abandon);

  EXPECT_EQ(engine.ServeForTest(Make("GET", "/odd")).status, 500);

  const Response gone = engine.ServeForTest(Make("GET", "/gone"));
  EXPECT_TRUE(gone.abandon);
  // The sink refers to the local list of lines and must be removed before that list is destroyed.
  // The fatal assertions come after this point, because one that fired earlier would return with
  // the sink still installed.
  log::SetSinkForTest(nullptr);

  // One line is expected for each of the three requests, in the order served; the size is checked
  // first because the lines are then indexed.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("level=error msg=\"panic recovered\" err=\"handler failed\""),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[0].find(" stack=\""), std::string::npos);
  EXPECT_NE(lines[0].find("type=std::runtime_error"), std::string::npos);
  EXPECT_NE(lines[1].find("type=int"), std::string::npos);
  EXPECT_NE(lines[2].find("msg=\"connection lost\""), std::string::npos);
}

// The observer learns the route by its index in Routes(), and the status the whole chain set,
// a recovered fault's 500 included.
TEST(EngineTest, ObserverSeesRouteAndFinalStatus) {
  Engine engine(Mode::kRelease);
  engine.Handle("GET", "/a", "a", [](Context& c) { c.Data(200, "text/plain", "a"); });
  engine.Handle("GET", "/b/:id", "b", [](Context& c) { c.Status(404); });
  engine.Handle("POST", "/b/:id", "boom", [](Context&) { throw std::runtime_error("x"); });
  engine.NoRoute([](Context& c) { c.Redirect(301, "/index.html"); });
  // Routes are listed in the order they were registered, and the position in this list is the
  // number the observer reports.
  const std::vector<RouteInfo> routes = engine.Routes();
  ASSERT_EQ(routes.size(), 3u);
  EXPECT_EQ(routes[1].method, "GET");
  EXPECT_EQ(routes[1].path, "/b/:id");
  EXPECT_EQ(routes[2].name, "boom");

  struct Seen {
    std::string method;
    int route;
    int status;
  };
  std::vector<Seen> seen;
  engine.OnRequestDone([&seen](const RequestDone& done) {
    EXPECT_GE(done.latency.count(), 0);
    seen.push_back({std::string(done.method), done.route, done.status});
  });
  // Swallows the log output that the throwing handler causes; this test looks only at what the
  // observer receives.
  log::SetSinkForTest([](std::string_view) {});
  for (const auto& [method, target] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/a"}, {"GET", "/b/7"}, {"POST", "/b/7"}, {"GET", "/a/"}, {"PUT", "/a"}}) {
    (void)engine.ServeForTest(Make(method, target));
  }
  log::SetSinkForTest(nullptr);
  ASSERT_EQ(seen.size(), 5u);
  // A route that answers 404 itself keeps its index, 1 here, and a fault counts as 500 under the
  // route that threw. The value -1 means that no route ran, as for the slash redirect of /a/ and
  // for the PUT, which has no route.
  const Seen want[] = {
      {"GET", 0, 200}, {"GET", 1, 404}, {"POST", 2, 500}, {"GET", -1, 301}, {"PUT", -1, 301}};
  for (size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].method, want[i].method) << i;
    EXPECT_EQ(seen[i].route, want[i].route) << i;
    EXPECT_EQ(seen[i].status, want[i].status) << i;
  }
}

TEST(RequestTest, HeadersAreCaseInsensitiveFirstValue) {
  Request r;
  r.headers = {{"Origin", "a"}, {"ORIGIN", "b"}, {"Empty", ""}};
  EXPECT_EQ(r.GetHeader("origin"), "a");
  // GetHeader gives an empty string both for an empty header and for one that is absent, so only
  // HasHeader can tell the two apart.
  EXPECT_TRUE(r.HasHeader("empty"));
  EXPECT_EQ(r.GetHeader("Empty"), "");
  EXPECT_FALSE(r.HasHeader("Missing"));
}

TEST(RequestTest, QueryTakesTheFirstDecodedValue) {
  Request r;
  // A pair whose value does not decode is passed over, so bad yields ok from its second
  // occurrence. Keys are decoded as well, which lets c%20d be found as "c d", and flag without an
  // equals sign counts as present with an empty value.
  r.query = "qrcode=&a=1&a=2&b=x+y%21&bad=%zz&bad=ok&flag&c%20d=e";
  struct Case {
    const char* key;
    std::optional<std::string> want;
  } cases[] = {
      {"qrcode", ""},
      {"a", "1"},
      {"b", "x y!"},
      {"bad", "ok"},
      {"flag", ""},
      {"c d", "e"},
      {"missing", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(r.Query(c.key), c.want) << c.key;
}

TEST(ResponseTest, SetHeaderReplacesEveryValue) {
  Response r;
  r.AddHeader("X-A", "1");
  r.AddHeader("x-a", "2");
  r.AddHeader("X-B", "keep");
  r.SetHeader("X-A", "3");
  // Both earlier values go although they were added in different case, leaving one X-A and the
  // untouched X-B.
  ASSERT_EQ(r.headers.size(), 2u);
  EXPECT_EQ(r.GetHeader("x-a"), "3");
  r.RemoveHeader("X-B");
  EXPECT_EQ(r.GetHeader("X-B"), "");
}

TEST(PathCodingTest, Decode) {
  struct Case {
    const char* raw;
    std::optional<std::string> want;
  } cases[] = {
      {"/plain", "/plain"},    {"/a%20b", "/a b"},     {"/a+b", "/a+b"},
      {"/%2e%2E/x", "/../x"},  {"/a%2Fb", "/a/b"},     {"/%41%7a", "/Az"},
      {"/%", std::nullopt},    {"/%4", std::nullopt},  {"/%zz", std::nullopt},
      {"/%%41", std::nullopt}, {"/a%0", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(DecodePath(c.raw), c.want) << c.raw;
  EXPECT_EQ(DecodePath("/%00"), std::string("/\0", 2));
}

TEST(PathCodingTest, EncodeKeepsSlashesAndRoundTrips) {
  EXPECT_EQ(EncodePath("/api/v1.0/client"), "/api/v1.0/client");
  // The percent sign itself has to be encoded; otherwise a path containing the literal text %41
  // would come back from decoding as A.
  EXPECT_EQ(EncodePath("/a b/%/?#\r\n"), "/a%20b/%25/%3F%23%0D%0A");
  const std::string odd("/x\x01\xff\"<>", 7);
  EXPECT_EQ(DecodePath(EncodePath(odd)), odd);
}

TEST(RequestLogTest, LineLayoutAndQuotedPath) {
  // The latency is shown in a unit that fits its size: 12345 microseconds print as 12.345ms here,
  // and 5 nanoseconds print as 5ns below.
  const std::string line =
      FormatRequestLog("2026/12/21 - 08:00:00", 200, std::chrono::microseconds(12345), "127.0.0.1",
                       "GET", "/x", false);
  EXPECT_EQ(line,
            "[corvane] 2026/12/21 - 08:00:00 | 200 |      12.345ms |       127.0.0.1 | GET      "
            "\"/x\"");
  // A decoded path may hold anything; it must never break the line or forge another.
  const std::string forged = FormatRequestLog("t", 301, std::chrono::nanoseconds(5), "::1", "GET",
                                              "/a\n[corvane] fake \"q\"\x7f", false);
  EXPECT_EQ(forged.find('\n'), std::string::npos);
  // The line break, the quotes and the byte 0x7f appear as visible escapes, so the whole path
  // stays inside one quoted field.
  EXPECT_NE(forged.find("\"/a\\n[corvane] fake \\\"q\\\"\\x7f\""), std::string::npos) << forged;
  EXPECT_NE(forged.find("5ns"), std::string::npos);
  EXPECT_EQ(forged.find('\x1b'), std::string::npos);
  // The last argument switches on terminal escape sequences, which begin with the byte 0x1b; the
  // line before checks that none appear when it is false.
  EXPECT_NE(FormatRequestLog("t", 500, {}, "", "GET", "/", true).find('\x1b'), std::string::npos);
}

}  // namespace
}  // namespace corvane::platform::web
