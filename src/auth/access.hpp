// What a route asks of the caller once access control is on, so that each route declares it
// where it is registered.
#pragma once

#include <functional>

#include "platform/web/web.hpp"

namespace corvane::auth {

enum class Access {
  // Reads only: a read-only API token is enough.
  kRead,
  // Changes something, or acts outside (sends e-mail): a session or an admin token.
  kChange,
};

// Wraps a route's handler so that it runs only for callers the access asks for. An empty
// guard (access control off) leaves every handler as it is.
using Guard = std::function<platform::web::Handler(Access, platform::web::Handler)>;

}  // namespace corvane::auth
