/*
 * Sends requests through an in-process engine whose client routes are wrapped by the guard of
 * AccessControl, then checks which of them reach a handler and how the others are refused. SetUp
 * fills settings_, writes two tokens to a temporary file and calls Build, which makes the token
 * file, access control and engine from the settings of that moment, so a test that changes
 * settings_ has to call Build again. SignIn and SessionCookie go through Send. Sessions and limits
 * run on now_, which stands still until a test moves it. TearDown then searches the captured log
 * for secrets.
 */
#include "auth/gate.hpp"

#include <gtest/gtest.h>

#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "platform/argon2/argon2.hpp"
#include "platform/log/log.hpp"
#include "platform/time/time.hpp"
#include "support/temp_dir.hpp"

namespace corvane::auth {
namespace {

namespace web = platform::web;
using namespace std::chrono_literals;

constexpr const char* kPassword = "correct horse battery";
// Send puts this in every request. The origin tables below are written against it, port 5000
// included.
constexpr const char* kHost = "vpn.example.org:5000";

class GateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // 64 KiB and a single pass make a verification cheap; the hash is made anew for each test, and
    // many tests sign in repeatedly.
    settings_.password_hash =
        platform::argon2::Hash(kPassword, {.memory_kib = 64, .passes = 1, .lanes = 1}).value;
    settings_.token_file = (dir_ / "tokens.json").string();
    // SessionsExpire counts its steps against these two values, so they can't change alone.
    settings_.idle_timeout = 60s;
    settings_.lifetime = 600s;
    settings_.allowed_origins = std::vector<std::string>{"https://admin.example.org"};
    // The tokens have to be in the file before Build loads it.
    admin_token_ = CreateToken(settings_.token_file, "deploy", Scope::kAdmin, Now()).value;
    read_token_ = CreateToken(settings_.token_file, "grafana", Scope::kRead, Now()).value;
    Build();
  }
  void TearDown() override {
    // No secret ever reaches a log line.
    for (const std::string& line : log_.lines()) {
      EXPECT_EQ(line.find(kPassword), std::string::npos) << line;
      EXPECT_EQ(line.find(admin_token_), std::string::npos) << line;
      EXPECT_EQ(line.find(read_token_), std::string::npos) << line;
      for (const std::string& cookie : cookies_) {
        EXPECT_EQ(line.find(cookie), std::string::npos) << line;
      }
    }
  }

  // Wall-clock time, used for creating tokens. Moving now_ has no effect on it.
  static platform::time::Timestamp Now() { return platform::time::Now(); }

  // Each step uses the one before: the access control takes the loaded token file, and the routes
  // take the guard of the new access control. It returns void because ASSERT_FALSE can only leave
  // a void function.
  void Build() {
    tokens_ = std::make_unique<TokenFile>(settings_.token_file);
    ASSERT_FALSE(tokens_->Load());
    // The clock reads now_ at each call, so a test can move time without building again.
    access_ = std::make_unique<AccessControl>(settings_, *tokens_, [this] { return now_; });
    engine_ = std::make_unique<web::Engine>(web::Mode::kRelease);
    const Guard guard = access_->guard();
    auto group = engine_->Group("/api/v1.0/client");
    // The guarded handlers do nothing but count and answer, so handled_ shows whether a refused
    // request still got through to one.
    group.GET("", "readClients", guard(Access::kRead, [this](web::Context& c) {
                ++handled_;
                c.Json(200, "[]");
              }));
    group.POST("", "createClient", guard(Access::kAdmin, [this](web::Context& c) {
                 ++handled_;
                 c.Json(200, "{}");
               }));
    // A GET that asks for admin access. It lets the tests tell a rule that follows the access
    // level from one that follows the HTTP method.
    group.GET("/:id/email", "emailClient", guard(Access::kAdmin, [this](web::Context& c) {
                ++handled_;
                c.Json(200, "{}");
              }));
    // The session routes carry no guard: a client without credentials must be able to ask for its
    // state and to sign in.
    engine_->Handle("GET", "/api/v1.0/session", "readSession",
                    [this](web::Context& c) { access_->ReadSession(c); });
    engine_->Handle(
        "POST", "/api/v1.0/session", "signIn", [this](web::Context& c) { access_->SignIn(c); },
        access_->SignInQueue());
    engine_->Handle("DELETE", "/api/v1.0/session", "signOut",
                    [this](web::Context& c) { access_->SignOut(c); });
  }

  web::Response Send(std::string method, std::string target, std::vector<web::Header> headers = {},
                     std::string body = "", std::string from = "192.0.2.7") {
    web::Request request;
    request.method = std::move(method);
    request.target = std::move(target);
    request.remote_address = std::move(from);
    // Host comes first and the given headers are appended in their order; a Host among them would
    // be a second one, not a replacement.
    request.headers = {{"Host", kHost}};
    for (auto& h : headers) request.headers.push_back(std::move(h));
    request.body = std::move(body);
    return engine_->ServeForTest(std::move(request));
  }

  // The password goes into the JSON text unescaped. One with a quote or a backslash would change
  // or break the body instead of being checked as written.
  web::Response SignIn(const std::string& password, std::vector<web::Header> headers = {}) {
    return Send("POST", "/api/v1.0/session", std::move(headers),
                "{\"password\":\"" + password + "\"}");
  }

  // Signs in and returns the Cookie header to send.
  web::Header SessionCookie() {
    const web::Response r = SignIn(kPassword);
    // EXPECT and not ASSERT, since this function returns a value.
    EXPECT_EQ(r.status, 200);
    const std::string set = std::string(r.GetHeader("Set-Cookie"));
    // From "corvane_session=abc; Path=/; HttpOnly" pair becomes "corvane_session=abc", and
    // cookies_ gets "abc".
    const std::string pair = set.substr(0, set.find(';'));
    cookies_.push_back(pair.substr(pair.find('=') + 1));
    // The other cookie in front means that the session has to be found by its name, not by being
    // first.
    return {"Cookie", "theme=dark; " + pair};
  }

  static web::Header Bearer(const std::string& token) {
    return {"Authorization", "Bearer " + token};
  }

  // Declared first and so destroyed last, after the objects that work with the token file in it.
  testing_support::TempDir dir_{"corvane-gate"};
  testing_support::LogCapture log_;
  Settings settings_;
  std::string admin_token_, read_token_;
  // Session ids without the cookie name, kept for the log search in TearDown. A test that reads
  // Set-Cookie itself adds its id here.
  std::vector<std::string> cookies_;
  std::chrono::steady_clock::time_point now_{};
  // These three are declared in the order in which Build makes them. Destruction runs backwards:
  // the engine, whose handlers call access_, goes first, and the token file goes after the access
  // control that was given it.
  std::unique_ptr<TokenFile> tokens_;
  std::unique_ptr<AccessControl> access_;
  std::unique_ptr<web::Engine> engine_;
  int handled_ = 0;
};

TEST_F(GateTest, WithoutCredentialsNothingRuns) {
  // Each entry is a whole header list. The cookie has the length of a real id but was never
  // issued, and the last entry is a valid token with one character too many, which a comparison of
  // prefixes would accept.
  const std::vector<web::Header> no_credentials[] = {
      {},
      {{"Cookie", "corvane_session=" + std::string(43, 'A')}},
      {{"Authorization", "Bearer"}},
      {{"Authorization", "Bearer corvane_wrong"}},
      {{"Authorization", "Basic YWRtaW46YWRtaW4="}},
      {{"Authorization", "Bearer " + admin_token_ + "x"}},
  };
  for (const auto& headers : no_credentials) {
    for (auto [method, target] :
         {std::pair{"GET", "/api/v1.0/client"}, std::pair{"POST", "/api/v1.0/client"},
          std::pair{"GET", "/api/v1.0/client/x/email"}}) {
      const web::Response r = Send(method, target, headers, "{\"name\":\"x\"}");
      EXPECT_EQ(r.status, 401) << method << " " << target;
      // HTTP wants a 401 to name a scheme the client can use.
      EXPECT_EQ(r.GetHeader("WWW-Authenticate"), "Bearer");
      EXPECT_EQ(r.body, "");
    }
  }
  // 6 header lists times 3 routes make 18 requests, none of which may reach a handler.
  EXPECT_EQ(handled_, 0);
}

TEST_F(GateTest, SessionsAndTokensByScope) {
  const web::Header cookie = SessionCookie();
  // The three numbers are the expected statuses of the list, the creation and the email request.
  // The read-only token gets 403 for the email although that is a GET.
  struct Case {
    const char* who;
    web::Header header;
    int read, create, email;
  } cases[] = {
      {"session", cookie, 200, 200, 200},
      {"admin token", Bearer(admin_token_), 200, 200, 200},
      {"read-only token", Bearer(read_token_), 200, 403, 403},
      {"lower-case scheme", {"Authorization", "bearer " + admin_token_}, 200, 200, 200},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Send("GET", "/api/v1.0/client", {c.header}).status, c.read) << c.who;
    EXPECT_EQ(Send("POST", "/api/v1.0/client", {c.header}).status, c.create) << c.who;
    EXPECT_EQ(Send("GET", "/api/v1.0/client/x/email", {c.header}).status, c.email) << c.who;
  }
  // A request that offers a token stands or falls with it, whatever cookie it carries.
  EXPECT_EQ(Send("POST", "/api/v1.0/client", {cookie, Bearer("corvane_wrong")}).status, 401);

  // A token revoked while serving is refused with the next request.
  ASSERT_FALSE(RevokeToken(settings_.token_file, "deploy"));
  // RevokeToken is given only the path, and nothing calls Load or Build in between, so the running
  // gate has to pick up the changed file by itself.
  EXPECT_EQ(Send("GET", "/api/v1.0/client", {Bearer(admin_token_)}).status, 401);
}

TEST_F(GateTest, ChangesFromOtherOriginsAreRefused) {
  const web::Header cookie = SessionCookie();
  // The create status holds for the email request as well, and it decides whether signing in from
  // that origin works.
  struct Case {
    const char* origin;
    int create, read;
  } cases[] = {
      {"http://vpn.example.org:5000", 200, 200},   // its own page
      {"https://vpn.example.org:5000", 200, 200},  // behind a TLS proxy
      {"https://admin.example.org", 200, 200},     // listed
      {"http://vpn.example.org:5001", 403, 200},   // another port: the cookie is sent there too
      {"http://evil.test", 403, 200},
      {"null", 403, 200},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Send("POST", "/api/v1.0/client", {cookie, {"Origin", c.origin}}).status, c.create)
        << c.origin;
    EXPECT_EQ(Send("GET", "/api/v1.0/client/x/email", {cookie, {"Origin", c.origin}}).status,
              c.create)
        << c.origin;
    // Reading is left to CORS, which never lets another origin see a credentialed answer.
    EXPECT_EQ(Send("GET", "/api/v1.0/client", {cookie, {"Origin", c.origin}}).status, c.read)
        << c.origin;
    // Nobody signs in or out from another page.
    EXPECT_EQ(SignIn(kPassword, {{"Origin", c.origin}}).status, c.create == 200 ? 200 : 403)
        << c.origin;
    // Signing out is tried only where it must fail. A successful one would end the session that
    // the later rows still use.
    if (c.create != 200) {
      EXPECT_EQ(Send("DELETE", "/api/v1.0/session", {cookie, {"Origin", c.origin}}).status, 403);
    }
  }
  // The session has outlived the refused sign-outs.
  EXPECT_EQ(Send("GET", "/api/v1.0/client", {cookie}).status, 200);
}

TEST_F(GateTest, SignInSetsAStrictCookieAndSignOutForgetsIt) {
  EXPECT_EQ(Send("GET", "/api/v1.0/session").body, R"({"enabled":true,"signedIn":false})");
  const web::Response r = SignIn(kPassword);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{}");
  const std::string set(r.GetHeader("Set-Cookie"));
  EXPECT_TRUE(set.starts_with("corvane_session=")) << set;
  // The exact tail also shows that Secure is absent while behind_https is off.
  EXPECT_TRUE(set.ends_with("; Path=/; HttpOnly; SameSite=Strict")) << set;
  const web::Header cookie{"Cookie", set.substr(0, set.find(';'))};
  // "corvane_session=" is 16 characters long, so the id starts at 16 and ends before the first
  // semicolon.
  cookies_.push_back(set.substr(16, set.find(';') - 16));
  EXPECT_EQ(Send("GET", "/api/v1.0/session", {cookie}).body, R"({"enabled":true,"signedIn":true})");
  // A valid token counts as signed in too, even a read-only one.
  EXPECT_EQ(Send("GET", "/api/v1.0/session", {Bearer(read_token_)}).body,
            R"({"enabled":true,"signedIn":true})");

  const web::Response out = Send("DELETE", "/api/v1.0/session", {cookie});
  EXPECT_EQ(out.status, 200);
  // Max-Age=0 makes the browser drop its cookie; it applies only to a cookie of the same name and
  // path.
  EXPECT_EQ(out.GetHeader("Set-Cookie"),
            "corvane_session=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0");
  // The old cookie is sent once more, as a client that kept it could do: the server must have
  // forgotten the session too.
  EXPECT_EQ(Send("GET", "/api/v1.0/client", {cookie}).status, 401);
  EXPECT_EQ(Send("GET", "/api/v1.0/session", {cookie}).body,
            R"({"enabled":true,"signedIn":false})");

  settings_.behind_https = true;
  Build();
  EXPECT_TRUE(std::string(SignIn(kPassword).GetHeader("Set-Cookie")).ends_with("; Secure"));
}

TEST_F(GateTest, SessionsExpire) {
  const web::Header cookie = SessionCookie();
  // 59 s is within the idle time of 60 s, and this use restarts it. The next step of 60 s reaches
  // the limit exactly, which already counts as expired.
  now_ += 59s;
  EXPECT_EQ(Send("GET", "/api/v1.0/client", {cookie}).status, 200);
  now_ += 60s;  // idle for the whole idle time
  EXPECT_EQ(Send("GET", "/api/v1.0/client", {cookie}).status, 401);

  const web::Header busy = SessionCookie();
  // Uses at 50, 100 and so on up to 550 s, each within the idle time. The last step lands on 600
  // s, where the lifetime ends although the session was used 50 s ago.
  for (int i = 0; i < 11; ++i) {
    now_ += 50s;
    EXPECT_EQ(Send("GET", "/api/v1.0/client", {busy}).status, 200) << i;
  }
  now_ += 50s;  // 600 s after signing in, however busy
  EXPECT_EQ(Send("GET", "/api/v1.0/client", {busy}).status, 401);
}

TEST_F(GateTest, WrongPasswordsAreLimitedPerAddress) {
  // Failures at 0, 1, 2, 3 and 4 s, after which the clock stands at 5 s. The oldest leaves the
  // window of a minute at 60 s, hence 55 s to wait.
  for (int i = 0; i < 5; ++i) {
    const web::Response r = SignIn("wrong");
    EXPECT_EQ(r.status, 401) << i;
    EXPECT_TRUE(r.GetHeader("Set-Cookie").empty());
    now_ += 1s;
  }
  // Now even the right password is not checked.
  const web::Response limited = SignIn(kPassword);
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.GetHeader("Retry-After"), "55");
  EXPECT_TRUE(limited.GetHeader("Set-Cookie").empty());
  now_ += 55s;
  EXPECT_EQ(SignIn(kPassword).status, 200);

  int failed = 0;
  for (const std::string& line : log_.lines()) {
    if (line.find("msg=\"failed to sign in\" client=192.0.2.7 err=\"wrong password\"") !=
        std::string::npos) {
      ++failed;
    }
  }
  // Five and not six: the limited attempt was never checked and must not be logged as a wrong
  // password.
  EXPECT_EQ(failed, 5);
}

TEST_F(GateTest, BodiesThatHoldNoPasswordText) {
  // There are five bodies, as many as the failures that lock an address. If they were counted, the
  // right password below would get 429.
  for (const char* body : {"", "password", "[]", "{\"password\":1}", "{\"password\":null}"}) {
    EXPECT_EQ(Send("POST", "/api/v1.0/session", {}, body).status, 422) << body;
  }
  // They are no failed attempts.
  EXPECT_EQ(SignIn(kPassword).status, 200);
  // An object without the key is an empty password: wrong, after the same work.
  EXPECT_EQ(Send("POST", "/api/v1.0/session", {}, "{}").status, 401);
}

TEST_F(GateTest, RefusalsNameTheirKind) {
  const web::Header cookie = SessionCookie();
  struct Case {
    const char* what;
    const char* method;
    const char* target;
    std::vector<web::Header> headers;
    int status;
    const char* kind;
  } cases[] = {
      {"no credentials", "GET", "/api/v1.0/client", {}, 401, "unauthorized"},
      {"read-only token", "POST", "/api/v1.0/client", {Bearer(read_token_)}, 403, "read-only"},
      {"foreign origin",
       "POST",
       "/api/v1.0/client",
       {cookie, {"Origin", "http://evil.test"}},
       403,
       "forbidden-origin"},
  };
  for (const Case& c : cases) {
    const web::Response r = Send(c.method, c.target, c.headers);
    EXPECT_EQ(r.status, c.status) << c.what;
    // The kind is a fixed word that a client can compare; of the error text the test asks only
    // that there is one.
    EXPECT_EQ(r.GetHeader("X-Corvane-Error-Kind"), c.kind) << c.what;
    EXPECT_NE(r.GetHeader("X-Corvane-Error"), "") << c.what;
    EXPECT_EQ(r.body, "") << c.what;
  }
  EXPECT_EQ(handled_, 0);
}

// Ports of one host are one site: the browser sends the session cookie from a page on another
// port, and says so in Sec-Fetch-Site.
TEST_F(GateTest, SessionRequestsSentByAnotherSiteAreRefused) {
  const web::Header cookie = SessionCookie();
  // Each row is sent to both the plain read and the email route. Without Sec-Fetch-Site a foreign
  // origin may still read, as the origin test shows; with it, the read is refused too.
  struct Case {
    const char* site;  // nullptr: no header
    const char* origin;
    bool bearer;
    int status;
  } cases[] = {
      {nullptr, nullptr, false, 200},  // a script
      {"same-origin", nullptr, false, 200},
      {"none", nullptr, false, 200},  // typed into the address bar
      {"same-site", nullptr, false, 403},
      {"cross-site", nullptr, false, 403},
      {"Cross-Site", nullptr, false, 403},
      {"same-site", "http://vpn.example.org:5001", false, 403},
      {"cross-site", "https://admin.example.org", false, 200},  // listed
      {"cross-site", nullptr, true, 200},                       // a token is no ambient credential
  };
  for (const Case& c : cases) {
    for (const char* target : {"/api/v1.0/client", "/api/v1.0/client/x/email"}) {
      std::vector<web::Header> headers = {c.bearer ? Bearer(admin_token_) : cookie};
      // A null entry leaves the header out altogether, which is not the same as sending it empty.
      if (c.site != nullptr) headers.push_back({"Sec-Fetch-Site", c.site});
      if (c.origin != nullptr) headers.push_back({"Origin", c.origin});
      const web::Response r = Send("GET", target, headers);
      const std::string what =
          std::string(c.site ? c.site : "(none)") + " " + (c.origin ? c.origin : "") + " " + target;
      // A change from an unlisted origin is refused by the origin check first.
      const int want =
          c.status == 403 && c.origin != nullptr && std::string_view(target).ends_with("/email")
              ? 403
              : c.status;
      EXPECT_EQ(r.status, want) << what;
      // The kind is checked only for rows without an Origin, because a foreign Origin can be
      // refused by the origin check, which reports another kind.
      if (want == 403 && c.origin == nullptr) {
        EXPECT_EQ(r.GetHeader("X-Corvane-Error-Kind"), "forbidden-site") << what;
      }
    }
  }
}

TEST_F(GateTest, Ipv6SourcesAreLimitedPerSlash64) {
  // Five different addresses, 2001:db8:1:2::1 to ::5, fail once each. They share their first 64
  // bits, so the sixth attempt is limited although its own address is new.
  for (int i = 0; i < 5; ++i) {
    const web::Response r = Send("POST", "/api/v1.0/session", {}, R"({"password":"wrong"})",
                                 "2001:db8:1:2::" + std::to_string(i + 1));
    EXPECT_EQ(r.status, 401) << i;
  }
  EXPECT_EQ(
      Send("POST", "/api/v1.0/session", {}, R"({"password":"wrong"})", "2001:db8:1:2:ffff:1:2:3")
          .status,
      429);
  // Another /64, and IPv4, are counted on their own.
  EXPECT_EQ(Send("POST", "/api/v1.0/session", {},
                 std::string(R"({"password":")") + kPassword + "\"}", "2001:db8:1:3::1")
                .status,
            200);
  EXPECT_EQ(SignIn(kPassword).status, 200);

  EXPECT_EQ(SignInLimitKey("2001:db8:1:2:aaaa::1"), "2001:db8:1:2::/64");
  EXPECT_EQ(SignInLimitKey("192.0.2.7"), "192.0.2.7");
  // An IPv4 address in IPv6 form stays whole. Cut to 64 bits, all of them would share the key of
  // ::/64 and lock each other out.
  EXPECT_EQ(SignInLimitKey("::ffff:192.0.2.7"), "::ffff:192.0.2.7");
}

TEST_F(GateTest, TheClientBehindATrustedProxy) {
  settings_.trusted_proxies = ParseProxies("10.0.0.0/8, 192.0.2.7, fd00::/8").value;
  Build();
  // Each element of forwarded becomes a header line of its own, while commas inside an element
  // make several hops in one line. ClientOf is asked directly, without the engine.
  auto client = [this](std::string from, std::vector<std::string> forwarded) {
    web::Request request;
    request.remote_address = std::move(from);
    for (std::string& value : forwarded) request.headers.push_back({"X-Forwarded-For", value});
    return access_->ClientOf(request);
  };
  EXPECT_EQ(client("192.0.2.7", {"198.51.100.1"}), "198.51.100.1");
  // The rightmost hop that is no trusted proxy: whatever the client wrote itself is to its left.
  EXPECT_EQ(client("192.0.2.7", {"6.6.6.6, 198.51.100.1, 10.1.2.3"}), "198.51.100.1");
  // Two header lines read as one list, in the order in which they came.
  EXPECT_EQ(client("192.0.2.7", {"6.6.6.6", "198.51.100.1"}), "198.51.100.1");
  // The brackets and the port are not part of the client address.
  EXPECT_EQ(client("fd00::1", {"[2001:db8::5]:4711"}), "2001:db8::5");
  EXPECT_EQ(client("10.0.0.9", {"198.51.100.1:443"}), "198.51.100.1");
  // Only a trusted peer is believed.
  EXPECT_EQ(client("203.0.113.5", {"198.51.100.1"}), "203.0.113.5");
  // Nothing usable: the proxy nearest to the client.
  EXPECT_EQ(client("192.0.2.7", {}), "192.0.2.7");
  EXPECT_EQ(client("192.0.2.7", {"junk, 10.4.4.4"}), "10.4.4.4");
  // With only trusted hops the leftmost one is taken.
  EXPECT_EQ(client("192.0.2.7", {"10.4.4.4, 10.5.5.5"}), "10.4.4.4");

  // One attacker behind the proxy locks out only itself.
  for (int i = 0; i < 5; ++i) {
    Send("POST", "/api/v1.0/session", {{"X-Forwarded-For", "198.51.100.66"}},
         R"({"password":"wrong"})");
  }
  EXPECT_EQ(Send("POST", "/api/v1.0/session", {{"X-Forwarded-For", "198.51.100.66"}},
                 std::string(R"({"password":")") + kPassword + "\"}")
                .status,
            429);
  // The peer is the same as above and only the forwarded address differs; counted by peer, this
  // would be 429 as well.
  EXPECT_EQ(Send("POST", "/api/v1.0/session", {{"X-Forwarded-For", "198.51.100.1"}},
                 std::string(R"({"password":")") + kPassword + "\"}")
                .status,
            200);
}

// Beyond the verifications that run and the few that wait, a sign-in is answered at once.
TEST_F(GateTest, TooManySignInsAtOnceAreAnsweredBusy) {
  // A hash that takes a moment to verify, so that the sign-ins overlap.
  settings_.password_hash =
      platform::argon2::Hash(kPassword, {.memory_kib = 8192, .passes = 4, .lanes = 1}).value;
  Build();
  // Must be larger than kVerifyingAtOnce and kVerificationsWaiting together, or no sign-in would
  // be turned away.
  constexpr int kSignIns = 48;
  // Sized before the threads start: each writes only its own element, so no lock is needed.
  std::vector<web::Response> answers(kSignIns);
  // Holds every thread until all 48 have arrived, so that the sign-ins start together.
  std::latch start(kSignIns);
  std::vector<std::thread> threads;
  for (int i = 0; i < kSignIns; ++i) {
    // i is captured by value because the loop goes on changing it. The rest is captured by
    // reference and outlives the threads, which are joined below.
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      answers[i] = Send("POST", "/api/v1.0/session", {}, R"({"password":"wrong"})",
                        "198.51.100." + std::to_string(i + 1));
    });
  }
  for (std::thread& t : threads) t.join();
  int verified = 0, busy = 0;
  for (const web::Response& r : answers) {
    if (r.status == 401) ++verified;
    if (r.status == 429) {
      ++busy;
      // The wait of 1 s and the kind tell this 429 from the one for too many failures.
      EXPECT_EQ(r.GetHeader("Retry-After"), "1");
      EXPECT_EQ(r.GetHeader("X-Corvane-Error-Kind"), "busy");
    }
  }
  EXPECT_EQ(verified + busy, kSignIns);
  // How many get verified depends on how the threads are scheduled, so only half the capacity is
  // demanded.
  EXPECT_GE(verified, static_cast<int>(kVerifyingAtOnce + kVerificationsWaiting) / 2);
  EXPECT_GT(busy, 0);
}

}  // namespace
}  // namespace corvane::auth
