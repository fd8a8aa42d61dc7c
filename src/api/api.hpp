// The route table: every HTTP route of the service is one row (method, path, the access it
// needs, where it runs, its handler), registered from the rows alone.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "auth/access.hpp"
#include "core/service.hpp"
#include "device/device.hpp"
#include "device/http_stats.hpp"
#include "platform/result.hpp"
#include "platform/web/web.hpp"

namespace corvane::auth {
class AccessControl;
}

namespace corvane::api {

// What the handlers work on; each must outlive the engine. A row whose part is missing is not
// registered (tests that need only the service); without `access`, access control is off.
struct Parts {
  core::Service* service = nullptr;
  device::Device* device = nullptr;
  const device::HttpStats* http_stats = nullptr;
  auth::AccessControl* access = nullptr;
};

// Which part a row's handler needs.
enum class Needs { kNothing, kService, kDevice };

struct Route {
  std::string_view method;
  std::string_view path;  // the pattern, e.g. "/api/v1.0/client/:id"
  std::string_view name;
  auth::Access access;
  platform::web::Execution execution;
  Needs needs;
  void (*handler)(const Parts& parts, platform::web::Context& c);
};

// Every route, in the order registered.
std::span<const Route> Routes();
// The row of a method and pattern; nullptr when there is none.
const Route* FindRoute(std::string_view method, std::string_view path);

// Registers every row whose parts are given. Each row's access is applied through `guard`,
// or, without one, through `parts.access`'s own check.
void Register(platform::web::Engine& engine, const Parts& parts, const auth::Guard& guard = {});

// The access each registered route needs, by the engine's route index, so that a request's
// head can be checked before its body is read (AccessControl::Check with the result).
class HeadAccess {
 public:
  // After Register; `engine` must outlive this object.
  explicit HeadAccess(const platform::web::Engine& engine);
  // What the route that the head's method and decoded path take needs; nullopt when it takes
  // none (the no-route answer, a trailing-slash redirect).
  std::optional<auth::Access> Of(const platform::web::Request& head) const;

 private:
  const platform::web::Engine& engine_;
  std::vector<auth::Access> by_route_;
};

// The routes that need only the service (and the public ones).
void ApplyRoutes(platform::web::Engine& engine, core::Service& service,
                 const auth::Guard& guard = {});

// A failure's reason as the value of the X-Corvane-Error header: anything that looks like a
// WireGuard key and every occurrence of `password` hidden, cut to a few hundred bytes, and
// every byte outside printable ASCII (and "%") percent-encoded.
std::string ErrorHeaderValue(std::string_view reason, std::string_view password);

}  // namespace corvane::api
