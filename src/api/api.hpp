// The REST routes: the client group, then the server group.
#pragma once

#include <string>
#include <string_view>

#include "auth/access.hpp"
#include "core/service.hpp"
#include "device/device.hpp"
#include "device/http_stats.hpp"
#include "platform/result.hpp"
#include "platform/web/web.hpp"

namespace corvane::api {

// Registers the routes; their handlers call `service`, which must outlive the engine. Every
// route but the version's and the API description's passes through the guard, when one is
// given.
void ApplyRoutes(platform::web::Engine& engine, core::Service& service,
                 const auth::Guard& guard = {});

// Which answers a route gives for its failures.
enum class FailureAnswers {
  kOperation,  // a body that cannot be decoded is 422, every other failure 500
  kDownload,   // the interface-file download: every failure is 422
};
// The status a failure of this kind is answered with.
int StatusOf(ErrorKind kind, FailureAnswers answers = FailureAnswers::kOperation);

// A failure's reason as the value of the X-Corvane-Error header: anything that looks like a
// WireGuard key and every occurrence of `password` hidden, cut to a few hundred bytes, and
// every byte outside printable ASCII (and "%") percent-encoded.
std::string ErrorHeaderValue(std::string_view reason, std::string_view password);

// The running device's status (/api/v1.0/status) and the Prometheus metrics (/metrics).
// Both only read: with access control on, a read-only token is enough.
void ApplyDeviceRoutes(platform::web::Engine& engine, device::Device& device,
                       const device::HttpStats& http_stats, const auth::Guard& guard = {});

}  // namespace corvane::api
