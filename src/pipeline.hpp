// The middleware chain in front of the routes: CORS, security headers, web-interface hosting
// and the no-route handler.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/web/web.hpp"

namespace corvane {

struct PipelineOptions {
  std::string ui_root = "./ui/dist";
  // Unset: every origin may use the API. Set: a request whose Origin is neither its own nor
  // listed is answered 403 before anything else, preflights included; a listed origin gets
  // its own value back in Access-Control-Allow-Origin, with "Vary: Origin". An API request
  // without an Origin that the browser marks as made by another site's page (Sec-Fetch-Site
  // same-site or cross-site: an image, a link) is answered 403 too.
  std::optional<std::vector<std::string>> allowed_origins = std::nullopt;
  // Set: a request whose Host is not listed is answered 421 (against DNS rebinding).
  std::optional<std::vector<std::string>> allowed_hosts = std::nullopt;
  // Preflights also allow the Authorization header (API tokens).
  bool allow_authorization = false;
};

// Adds the chain to a default engine (which already logs requests and recovers from faults).
void BuildPipeline(platform::web::Engine& engine, const PipelineOptions& options = {});

}  // namespace corvane
