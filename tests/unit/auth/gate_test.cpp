#include "auth/gate.hpp"

#include <gtest/gtest.h>

#include <string>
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
constexpr const char* kHost = "vpn.example.org:5000";

class GateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    settings_.password_hash =
        platform::argon2::Hash(kPassword, {.memory_kib = 64, .passes = 1, .lanes = 1}).value;
    settings_.token_file = (dir_ / "tokens.json").string();
    settings_.idle_timeout = 60s;
    settings_.lifetime = 600s;
    settings_.allowed_origins = std::vector<std::string>{"https://admin.example.org"};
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

  static platform::time::Timestamp Now() { return platform::time::Now(); }

  void Build() {
    tokens_ = std::make_unique<TokenFile>(settings_.token_file);
    ASSERT_FALSE(tokens_->Load());
    access_ = std::make_unique<AccessControl>(settings_, *tokens_, [this] { return now_; });
    engine_ = std::make_unique<web::Engine>(web::Mode::kRelease);
    const Guard guard = access_->guard();
    auto group = engine_->Group("/api/v1.0/client");
    group.GET("", "readClients", guard(Access::kRead, [this](web::Context& c) {
                ++handled_;
                c.Json(200, "[]");
              }));
    group.POST("", "createClient", guard(Access::kChange, [this](web::Context& c) {
                 ++handled_;
                 c.Json(200, "{}");
               }));
    group.GET("/:id/email", "emailClient", guard(Access::kChange, [this](web::Context& c) {
                ++handled_;
                c.Json(200, "{}");
              }));
    ApplySessionRoutes(*engine_, access_.get());
  }

  web::Response Send(std::string method, std::string target, std::vector<web::Header> headers = {},
                     std::string body = "") {
    web::Request request;
    request.method = std::move(method);
    request.target = std::move(target);
    request.remote_address = "192.0.2.7";
    request.headers = {{"Host", kHost}};
    for (auto& h : headers) request.headers.push_back(std::move(h));
    request.body = std::move(body);
    return engine_->ServeForTest(std::move(request));
  }

  web::Response SignIn(const std::string& password, std::vector<web::Header> headers = {}) {
    return Send("POST", "/api/v1.0/session", std::move(headers),
                "{\"password\":\"" + password + "\"}");
  }

  // Signs in and returns the Cookie header to send.
  web::Header SessionCookie() {
    const web::Response r = SignIn(kPassword);
    EXPECT_EQ(r.status, 200);
    const std::string set = std::string(r.GetHeader("Set-Cookie"));
    const std::string pair = set.substr(0, set.find(';'));
    cookies_.push_back(pair.substr(pair.find('=') + 1));
    return {"Cookie", "theme=dark; " + pair};
  }

  static web::Header Bearer(const std::string& token) {
    return {"Authorization", "Bearer " + token};
  }

  testing_support::TempDir dir_{"corvane-gate"};
  testing_support::LogCapture log_;
  Settings settings_;
  std::string admin_token_, read_token_;
  std::vector<std::string> cookies_;
  std::chrono::steady_clock::time_point now_{};
  std::unique_ptr<TokenFile> tokens_;
  std::unique_ptr<AccessControl> access_;
  std::unique_ptr<web::Engine> engine_;
  int handled_ = 0;
};

TEST_F(GateTest, WithoutCredentialsNothingRuns) {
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
      EXPECT_EQ(r.GetHeader("WWW-Authenticate"), "Bearer");
      EXPECT_EQ(r.body, "");
    }
  }
  EXPECT_EQ(handled_, 0);
}

TEST_F(GateTest, SessionsAndTokensByScope) {
  const web::Header cookie = SessionCookie();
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
  EXPECT_EQ(Send("GET", "/api/v1.0/client", {Bearer(admin_token_)}).status, 401);
}

TEST_F(GateTest, ChangesFromOtherOriginsAreRefused) {
  const web::Header cookie = SessionCookie();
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
    if (c.create != 200) {
      EXPECT_EQ(Send("DELETE", "/api/v1.0/session", {cookie, {"Origin", c.origin}}).status, 403);
    }
  }
  EXPECT_EQ(Send("GET", "/api/v1.0/client", {cookie}).status, 200);
}

TEST_F(GateTest, SignInSetsAStrictCookieAndSignOutForgetsIt) {
  EXPECT_EQ(Send("GET", "/api/v1.0/session").body, R"({"enabled":true,"signedIn":false})");
  const web::Response r = SignIn(kPassword);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{}");
  const std::string set(r.GetHeader("Set-Cookie"));
  EXPECT_TRUE(set.starts_with("corvane_session=")) << set;
  EXPECT_TRUE(set.ends_with("; Path=/; HttpOnly; SameSite=Strict")) << set;
  const web::Header cookie{"Cookie", set.substr(0, set.find(';'))};
  cookies_.push_back(set.substr(16, set.find(';') - 16));
  EXPECT_EQ(Send("GET", "/api/v1.0/session", {cookie}).body, R"({"enabled":true,"signedIn":true})");
  EXPECT_EQ(Send("GET", "/api/v1.0/session", {Bearer(read_token_)}).body,
            R"({"enabled":true,"signedIn":true})");

  const web::Response out = Send("DELETE", "/api/v1.0/session", {cookie});
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(out.GetHeader("Set-Cookie"),
            "corvane_session=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0");
  EXPECT_EQ(Send("GET", "/api/v1.0/client", {cookie}).status, 401);
  EXPECT_EQ(Send("GET", "/api/v1.0/session", {cookie}).body,
            R"({"enabled":true,"signedIn":false})");

  settings_.behind_https = true;
  Build();
  EXPECT_TRUE(std::string(SignIn(kPassword).GetHeader("Set-Cookie")).ends_with("; Secure"));
}

TEST_F(GateTest, SessionsExpire) {
  const web::Header cookie = SessionCookie();
  now_ += 59s;
  EXPECT_EQ(Send("GET", "/api/v1.0/client", {cookie}).status, 200);
  now_ += 60s;  // idle for the whole idle time
  EXPECT_EQ(Send("GET", "/api/v1.0/client", {cookie}).status, 401);

  const web::Header busy = SessionCookie();
  for (int i = 0; i < 11; ++i) {
    now_ += 50s;
    EXPECT_EQ(Send("GET", "/api/v1.0/client", {busy}).status, 200) << i;
  }
  now_ += 50s;  // 600 s after signing in, however busy
  EXPECT_EQ(Send("GET", "/api/v1.0/client", {busy}).status, 401);
}

TEST_F(GateTest, WrongPasswordsAreLimitedPerAddress) {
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
  EXPECT_EQ(failed, 5);
}

TEST_F(GateTest, BodiesThatHoldNoPasswordText) {
  for (const char* body : {"", "password", "[]", "{\"password\":1}", "{\"password\":null}"}) {
    EXPECT_EQ(Send("POST", "/api/v1.0/session", {}, body).status, 422) << body;
  }
  // They are no failed attempts.
  EXPECT_EQ(SignIn(kPassword).status, 200);
  // An object without the key is an empty password: wrong, after the same work.
  EXPECT_EQ(Send("POST", "/api/v1.0/session", {}, "{}").status, 401);
}

TEST(SessionRoutesTest, WithoutAccessControlTheySayItIsOff) {
  web::Engine engine(web::Mode::kRelease);
  ApplySessionRoutes(engine, nullptr);
  for (const char* method : {"GET", "POST", "DELETE"}) {
    web::Request request;
    request.method = method;
    request.target = "/api/v1.0/session";
    request.body = "{\"password\":\"x\"}";
    const web::Response r = engine.ServeForTest(request);
    EXPECT_EQ(r.status, 200) << method;
    EXPECT_EQ(r.body, R"({"enabled":false,"signedIn":false})") << method;
    EXPECT_TRUE(r.GetHeader("Set-Cookie").empty());
  }
}

}  // namespace
}  // namespace corvane::auth
