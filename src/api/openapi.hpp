// The API description, as served at /api/v1.0/openapi.json: compact JSON made from
// api/openapi.yaml at build time.
#pragma once

#include <string_view>

namespace corvane::api {

extern const std::string_view kOpenApiJson;

}  // namespace corvane::api
