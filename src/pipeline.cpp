#include "pipeline.hpp"

#include <string_view>

#include "platform/web/static.hpp"

namespace corvane {
namespace {

using platform::web::Context;

// A browser sends an Origin of its own site on some same-site requests; those need no CORS.
bool IsSameOrigin(std::string_view origin, std::string_view host) {
  for (std::string_view scheme : {std::string_view("http://"), std::string_view("https://")}) {
    if (origin.size() == scheme.size() + host.size() && origin.starts_with(scheme) &&
        origin.substr(scheme.size()) == host) {
      return true;
    }
  }
  return false;
}

void Cors(Context& c) {
  const auto& request = c.request();
  const std::string_view origin = request.GetHeader("Origin");
  if (origin.empty() || IsSameOrigin(origin, request.GetHeader("Host"))) return;
  auto& response = c.response();
  if (request.method == "OPTIONS") {
    response.SetHeader("Access-Control-Allow-Methods", "GET,POST,PUT,PATCH,DELETE,HEAD");
    response.SetHeader("Access-Control-Allow-Headers", "Origin,Content-Length,Content-Type");
    response.SetHeader("Access-Control-Max-Age", "43200");
    response.SetHeader("Access-Control-Allow-Origin", "*");
    c.Status(204);
    return;
  }
  response.SetHeader("Access-Control-Allow-Origin", "*");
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
  engine.Use(Cors);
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
