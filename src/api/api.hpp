// The REST routes: the client group, then the server group.
#pragma once

#include "auth/access.hpp"
#include "platform/web/web.hpp"

namespace corvane::api {

// Every route but the version's passes through the guard, when one is given.
void ApplyRoutes(platform::web::Engine& engine, const auth::Guard& guard = {});

}  // namespace corvane::api
