// What a route asks of the caller once access control is on, so that each route declares it
// in its row of the route table.
#pragma once

#include <functional>
#include <string_view>

#include "platform/web/web.hpp"

namespace corvane::auth {

enum class Access {
  // Anyone: the version, and the session routes through which one signs in.
  kPublic,
  // Reads only: a read-only API token is enough.
  kRead,
  // Changes something, or acts outside (sends e-mail): a session or an admin token.
  kAdmin,
};

// "public", "read", "admin".
std::string_view AccessName(Access access);

// Why a request is refused before its handler runs: the status, and the kind that the
// answer names in X-Corvane-Error-Kind.
struct Refusal {
  int status = 0;
  std::string_view kind;
  std::string_view reason;
  // Whole seconds for Retry-After; 0 for none.
  long retry_after = 0;
};

// Answers a refusal: the bare status with its kind and reason in the error headers (and
// WWW-Authenticate on 401, Retry-After when given). Every refusal of access control ends here.
void Refuse(platform::web::Context& c, const Refusal& refusal);

// Wraps a route's handler so that it runs only for callers the access asks for. An empty
// guard (access control off) leaves every handler as it is.
using Guard = std::function<platform::web::Handler(Access, platform::web::Handler)>;

}  // namespace corvane::auth
