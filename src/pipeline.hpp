// The middleware chain in front of the routes: CORS, security headers, web-interface hosting
// and the no-route handler.
#pragma once

#include <string>

#include "platform/web/web.hpp"

namespace corvane {

struct PipelineOptions {
  std::string ui_root = "./ui/dist";
};

// Adds the chain to a default engine (which already logs requests and recovers from faults).
void BuildPipeline(platform::web::Engine& engine, const PipelineOptions& options = {});

}  // namespace corvane
