// The route table as the service registers it: every route the engine serves is a row of
// the table, and access control answers each row from the access the row names.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "api/api.hpp"
#include "auth/gate.hpp"
#include "auth/tokens.hpp"
#include "device/device.hpp"
#include "device/http_stats.hpp"
#include "platform/argon2/argon2.hpp"
#include "platform/time/time.hpp"
#include "support/service.hpp"
#include "support/temp_dir.hpp"

namespace corvane::api {
namespace {

namespace web = platform::web;
using testing_support::TempDir;

constexpr const char* kId = "6ba7b810-9dad-41d1-80b4-00c04fd430c8";

// Fills the parameter of a route pattern, so "/api/v1.0/client/:id/email" becomes a path with kId
// in it. A pattern without ":id" comes back as it is.
std::string Target(std::string_view pattern) {
  std::string target(pattern);
  if (const size_t at = target.find(":id"); at != std::string::npos) target.replace(at, 3, kId);
  return target;
}

// Everything main registers, with access control on.
class RouteTableTest : public ::testing::Test {
 protected:
  // The order matters: the token is created before the token file is loaded, so that the load
  // finds it, and access control, the service and the device exist before Register takes pointers
  // to them.
  void SetUp() override {
    // The smallest of costs, 64 KiB and one pass, since the hash is made anew for every test of
    // the fixture.
    settings_.password_hash =
        platform::argon2::Hash("secret", {.memory_kib = 64, .passes = 1, .lanes = 1}).value;
    settings_.token_file = (dir_ / "tokens.json").string();
    // The value is the token's text as a caller sends it after "Bearer "; its scope is read, which
    // the tests below play against admin routes.
    read_token_ = auth::CreateToken(settings_.token_file, "grafana", auth::Scope::kRead,
                                    platform::time::Now())
                      .value;
    tokens_ = std::make_unique<auth::TokenFile>(settings_.token_file);
    // Load returns an error that is true when it failed, so false is the good outcome.
    ASSERT_FALSE(tokens_->Load());
    access_ = std::make_unique<auth::AccessControl>(settings_, *tokens_);
    service_ = testing_support::MakeService(dir_.path());
    // The callback reaches the service through the fixture at the time of the call, so service_
    // must be set and alive whenever the device asks for clients.
    device_ = std::make_unique<device::Device>(device::Settings{},
                                               [this] { return service_->ReadClients(); });
    Register(engine_, {.service = service_.get(),
                       .device = device_.get(),
                       .http_stats = &http_stats_,
                       .access = access_.get()});
  }

  // Sends a request to the route by its own method, with Host set and the caller's headers after
  // it. There is no body, so a route that wants one may well answer with a failure of its own.
  web::Response Send(const web::RouteInfo& route, std::vector<web::Header> headers) {
    web::Request request;
    request.method = route.method;
    request.target = Target(route.path);
    request.remote_address = "192.0.2.7";
    request.headers = {{"Host", "corvane.test"}};
    for (web::Header& h : headers) request.headers.push_back(std::move(h));
    return engine_.ServeForTest(std::move(request));
  }

  // Members are destroyed in reverse order: the engine goes first, then the device, then the
  // service, and the directory last. Keep that order, since the engine's routes hold raw pointers
  // to the objects above it.
  TempDir dir_{"corvane-route-table"};
  testing_support::LogCapture log_;
  auth::Settings settings_;
  std::string read_token_;
  std::unique_ptr<auth::TokenFile> tokens_;
  std::unique_ptr<auth::AccessControl> access_;
  std::unique_ptr<core::Service> service_;
  std::unique_ptr<device::Device> device_;
  device::HttpStats http_stats_;
  web::Engine engine_{web::Mode::kRelease};
};

// Checks both directions: every registered route is found in the table under the same name, and
// the equal counts at the end show that no row is left without a route.
TEST_F(RouteTableTest, EveryRouteIsARow) {
  std::set<std::string> registered;
  for (const web::RouteInfo& route : engine_.Routes()) {
    const Route* row = FindRoute(route.method, route.path);
    ASSERT_NE(row, nullptr) << route.method << " " << route.path << " has no row";
    EXPECT_EQ(row->name, route.name);
    registered.insert(route.method + " " + route.path);
  }
  EXPECT_EQ(registered.size(), Routes().size());
}

// Each row's access is what access control enforces on it, with the one refusal answer.
TEST_F(RouteTableTest, AccessControlAnswersFromTheRow) {
  for (const web::RouteInfo& route : engine_.Routes()) {
    const Route* row = FindRoute(route.method, route.path);
    ASSERT_NE(row, nullptr);
    const std::string what =
        route.method + " " + route.path + " (" + std::string(auth::AccessName(row->access)) + ")";
    const web::Response anonymous = Send(route, {});
    const web::Response reader = Send(route, {{"Authorization", "Bearer " + read_token_}});
    switch (row->access) {
      case auth::Access::kPublic:
        // Anything but 401 will do: the bare request may still fail for reasons that have nothing
        // to do with access.
        EXPECT_NE(anonymous.status, 401) << what;
        break;
      case auth::Access::kRead:
        EXPECT_EQ(anonymous.status, 401) << what;
        EXPECT_EQ(anonymous.GetHeader("X-Corvane-Error-Kind"), "unauthorized") << what;
        EXPECT_EQ(anonymous.GetHeader("WWW-Authenticate"), "Bearer") << what;
        // The read token must get past access control; what the handler then answers is not judged
        // here.
        EXPECT_NE(reader.status, 401) << what;
        EXPECT_NE(reader.status, 403) << what;
        break;
      case auth::Access::kAdmin:
        EXPECT_EQ(anonymous.status, 401) << what;
        EXPECT_EQ(anonymous.GetHeader("X-Corvane-Error-Kind"), "unauthorized") << what;
        // 403 and not 401: the token is recognised, but its scope does not reach this route.
        EXPECT_EQ(reader.status, 403) << what;
        EXPECT_EQ(reader.GetHeader("X-Corvane-Error-Kind"), "read-only") << what;
        break;
    }
  }
}

// The check needs only a request's head, so that it can run before any body is read.
TEST_F(RouteTableTest, TheCheckNeedsOnlyTheHead) {
  // Built by hand with path instead of target, because it goes straight to Check and not through
  // the engine.
  web::Request head;
  head.method = "POST";
  head.path = "/api/v1.0/client";
  head.headers = {{"Host", "corvane.test"}, {"Authorization", "Bearer " + read_token_}};
  const Route* row = FindRoute("POST", "/api/v1.0/client");
  ASSERT_NE(row, nullptr);
  const auto refusal = access_->Check(row->access, head);
  ASSERT_TRUE(refusal.has_value());
  EXPECT_EQ(refusal->status, 403);
  // An empty result means the request may go on; the same token that was refused for the admin row
  // passes for read.
  head.method = "GET";
  EXPECT_FALSE(access_->Check(auth::Access::kRead, head).has_value());
  // Match gives the route's index, which must equal the row's offset in Routes(). This holds only
  // while routes are registered in the order of the table.
  EXPECT_EQ(engine_.Match("GET", "/api/v1.0/client/" + std::string(kId) + "/email"),
            static_cast<int>(FindRoute("GET", "/api/v1.0/client/:id/email") - Routes().data()));
}

// The head-time check: the route's access from the request's method and path alone.
TEST_F(RouteTableTest, HeadAccessByRoute) {
  const HeadAccess heads(engine_);
  // An empty access means that no route matches: the method is not served on that path (PUT), the
  // path has a trailing slash, or it is no API route at all. The email route is admin although it
  // is a GET.
  struct Case {
    const char* method;
    std::string path;
    std::optional<auth::Access> access;
  } cases[] = {
      {"POST", "/api/v1.0/client", auth::Access::kAdmin},
      {"GET", "/api/v1.0/client", auth::Access::kRead},
      {"GET", "/api/v1.0/client/" + std::string(kId) + "/email", auth::Access::kAdmin},
      {"POST", "/api/v1.0/session", auth::Access::kPublic},
      {"GET", "/api/v1.0/server/version", auth::Access::kPublic},
      {"GET", "/metrics", auth::Access::kRead},
      {"PUT", "/api/v1.0/client", std::nullopt},
      {"GET", "/api/v1.0/client/", std::nullopt},
      {"GET", "/index.html", std::nullopt},
  };
  for (const Case& c : cases) {
    web::Request head;
    head.method = c.method;
    head.path = c.path;
    EXPECT_EQ(heads.Of(head), c.access) << c.method << " " << c.path;
  }
}

// With nothing passed to Register, the session routes still answer: 200 with enabled false, for
// sign-in and sign-out as well, and without a cookie.
TEST(SessionRoutesTest, WithoutAccessControlTheySayItIsOff) {
  web::Engine engine(web::Mode::kRelease);
  Register(engine, {});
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
}  // namespace corvane::api
