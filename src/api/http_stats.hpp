// Counts of the HTTP requests served, by route and status, and their durations by route:
// lock-free, since every request of every thread records into it. Fed by the engine's
// request observer; its families are the HTTP layer's part of the metrics.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/prometheus/text.hpp"

namespace corvane::api {

class HttpStats {
 public:
  struct Route {
    std::string method;
    std::string path;
  };
  // The routes in the engine's order (a request names its route by that index), given once
  // every route is registered and before serving.
  void Bind(std::vector<Route> routes);

  // `route` is -1 for a request that matched no route; those are counted by method only
  // (a method of their own is counted as "other"), so that no request grows the label sets.
  void Record(int route, std::string_view method, int status, std::chrono::nanoseconds latency);

  // corvane_http_requests_total and corvane_http_request_duration_seconds.
  void Write(platform::prometheus::Writer& writer) const;

 private:
  static constexpr size_t kStatusSlots = 16;
  static constexpr std::array<double, 14> kBounds = {
      0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};
  struct Entry {
    std::string method;
    std::string route;
    // Status codes claimed on first use; a code beyond the slots is counted in the last one.
    std::array<std::atomic<int>, kStatusSlots> statuses{};
    std::array<std::atomic<uint64_t>, kStatusSlots> counts{};
    std::array<std::atomic<uint64_t>, kBounds.size() + 1> buckets{};
    std::atomic<uint64_t> nanoseconds{0};
  };

  std::vector<std::unique_ptr<Entry>> entries_;  // routes, then the unmatched ones by method
  size_t unmatched_ = 0;
};

}  // namespace corvane::api
