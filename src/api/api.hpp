// The REST routes: the client group, then the server group.
#pragma once

#include "device/device.hpp"
#include "device/http_stats.hpp"
#include "platform/web/web.hpp"

namespace corvane::api {

void ApplyRoutes(platform::web::Engine& engine);
// The running device's status (/api/v1.0/status) and the Prometheus metrics (/metrics).
void ApplyDeviceRoutes(platform::web::Engine& engine, device::Device& device,
                       const device::HttpStats& http_stats);

}  // namespace corvane::api
