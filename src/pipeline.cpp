#include "pipeline.hpp"

#include <string_view>

#include "auth/access.hpp"
#include "auth/origin.hpp"
#include "platform/web/static.hpp"

namespace corvane {
namespace {

using platform::web::Context;

struct CorsPolicy {
  std::optional<std::vector<std::string>> allowed_origins;
  std::string allow_headers;
};

// What the browser says of a request's source: another site's page (a port of this host
// included) made it. Such requests without an Origin (images, links, plain forms of old)
// are no request of a listed origin either.
bool FromAnotherSite(const platform::web::Request& request) {
  const std::string_view site = request.GetHeader("Sec-Fetch-Site");
  return site == "same-site" || site == "cross-site";
}

void Cors(Context& c, const CorsPolicy& policy) {
  const auto& request = c.request();
  const std::string_view origin = request.GetHeader("Origin");
  // With a list, an API request that another site's page made is answered only for a listed
  // origin, whether or not the browser sent the Origin. A page cannot add a token to such a
  // request, so one that carries a token is the script's own.
  if (policy.allowed_origins && origin.empty() && FromAnotherSite(request) &&
      !request.HasHeader("Authorization") &&
      std::string_view(request.path).starts_with("/api/")) {
    return auth::Refuse(c, {403, "forbidden-site", "a page of another site sent this request"});
  }
  // A browser sends an Origin of its own site on some same-site requests; those need no CORS.
  if (origin.empty() || auth::IsSameOrigin(origin, request.GetHeader("Host"))) return;
  // With a list, only listed origins are answered at all, each with its own value.
  const bool restricted = policy.allowed_origins.has_value();
  if (restricted &&
      !auth::OriginTrusted(origin, request.GetHeader("Host"), *policy.allowed_origins)) {
    return auth::Refuse(c, {403, "forbidden-origin", "this origin may not use the service"});
  }
  auto& response = c.response();
  const std::string_view allow_origin = restricted ? origin : std::string_view("*");
  if (request.method == "OPTIONS") {
    response.SetHeader("Access-Control-Allow-Methods", "GET,POST,PUT,PATCH,DELETE,HEAD");
    response.SetHeader("Access-Control-Allow-Headers", policy.allow_headers);
    response.SetHeader("Access-Control-Max-Age", "43200");
    response.SetHeader("Access-Control-Allow-Origin", allow_origin);
    if (restricted) response.SetHeader("Vary", "Origin");
    c.Status(204);
    return;
  }
  response.SetHeader("Access-Control-Allow-Origin", allow_origin);
  if (restricted) response.SetHeader("Vary", "Origin");
}

struct SecurityHeader {
  const char* name;
  const char* value;
};

constexpr SecurityHeader kSecurityHeaders[] = {
    {"X-Content-Type-Options", "nosniff"},
    {"X-DNS-Prefetch-Control", "off"},
    {"X-Frame-Options", "DENY"},
    {"Strict-Transport-Security", "max-age=5184000; includeSubDomains"},
    {"X-Download-Options", "noopen"},
    {"X-XSS-Protection", "1; mode=block"},
};

}  // namespace

void BuildPipeline(platform::web::Engine& engine, const PipelineOptions& options) {
  if (options.allowed_hosts) {
    engine.Use([hosts = *options.allowed_hosts](Context& c) {
      if (!auth::HostAllowed(hosts, c.request().GetHeader("Host"))) c.Status(421);
    });
  }
  CorsPolicy policy{.allowed_origins = options.allowed_origins,
                    .allow_headers = "Origin,Content-Length,Content-Type"};
  if (options.allow_authorization) policy.allow_headers += ",Authorization";
  engine.Use([policy = std::move(policy)](Context& c) { Cors(c, policy); });
  for (const SecurityHeader& header : kSecurityHeaders) {
    engine.Use([header](Context& c) { c.response().SetHeader(header.name, header.value); });
  }
  engine.NoRoute([](Context& c) { c.Redirect(301, "/index.html"); });
  // Files of the web interface come before the routes: a file shadows a route of its path.
  engine.Use([root = options.ui_root](Context& c) {
    const std::string& path = c.request().path;
    if (path.empty() || path.front() != '/') return;
    const std::string_view relative = std::string_view(path).substr(1);
    if (!platform::web::StaticPresent(root, relative)) return;
    platform::web::ServeStatic(c, root, relative);
    c.Abort();
  });
}

}  // namespace corvane
