// Test helper: a core service over a directory, with a fixed clock.
#pragma once

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "config/config.hpp"
#include "core/service.hpp"
#include "platform/time/time.hpp"
#include "storage/file.hpp"

namespace corvane::testing_support {

// 2024-03-03T08:00:00Z, the time every change made in a test carries.
inline platform::time::Timestamp FixedTime() {
  return platform::time::ParseRfc3339("2024-03-03T08:00:00Z").value;
}

struct ServiceOptions {
  std::string interface_name = "wg0.conf";
  core::WallClock clock = FixedTime;
};

inline storage::Store OpenStore(const std::string& dir) {
  auto [store, err] = storage::Store::Open(dir);
  EXPECT_FALSE(err) << err.message();
  return store;
}

// A service over an existing directory, configured as start-up would for these settings.
inline std::unique_ptr<core::Service> MakeService(const std::string& dir,
                                                  ServiceOptions options = {}) {
  config::Config config;
  config.conf_dir = dir;
  config.interface_name = options.interface_name;
  return std::make_unique<core::Service>(std::move(config), OpenStore(dir),
                                         std::move(options.clock));
}

}  // namespace corvane::testing_support
