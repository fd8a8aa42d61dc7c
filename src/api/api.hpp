// The REST routes: the client group, then the server group.
#pragma once

#include "platform/web/web.hpp"

namespace corvane::api {

void ApplyRoutes(platform::web::Engine& engine);

}  // namespace corvane::api
