/*
 * Feeds a fixed series of requests to the HTTP counters and checks the Prometheus text they write.
 * Bind names the routes, Record then refers to them by position, and Write renders the totals that
 * the test searches line by line.
 */
#include "api/http_stats.hpp"

#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace corvane::api {
namespace {

using namespace std::chrono_literals;

TEST(HttpStatsTest, CountsByRouteStatusAndMethod) {
  HttpStats stats;
  // The position in this list is the first argument of Record: 0 is GET /a, 1 is POST /a. A
  // request that matched no route is recorded as -1 and written with the route "(none)".
  stats.Bind({{"GET", "/a"}, {"POST", "/a"}});
  stats.Record(0, "GET", 200, 2ms);
  stats.Record(0, "GET", 200, 20ms);
  stats.Record(1, "POST", 500, 1ms);
  stats.Record(-1, "GET", 301, 1ms);
  stats.Record(-1, "BREW", 301, 1ms);
  stats.Record(-1, "MKCOL", 301, 1ms);
  // More distinct codes than a route has room for are still counted.
  for (int code = 400; code < 420; ++code) stats.Record(1, "POST", code, 1ms);
  platform::prometheus::Writer w;
  stats.Write(w);
  const std::string& text = w.text();
  // Buckets are cumulative: le="0.025" counts both the 2 ms and the 20 ms request. BREW and MKCOL
  // share the method "other", hence its 2.
  for (const char* line : {
           "corvane_http_requests_total{method=\"GET\",route=\"/a\",status=\"200\"} 2",
           "corvane_http_requests_total{method=\"POST\",route=\"/a\",status=\"500\"} 1",
           "corvane_http_requests_total{method=\"GET\",route=\"(none)\",status=\"301\"} 1",
           "corvane_http_requests_total{method=\"other\",route=\"(none)\",status=\"301\"} 2",
           "corvane_http_request_duration_seconds_bucket{method=\"GET\",route=\"/"
           "a\",le=\"0.0025\"} 1",
           "corvane_http_request_duration_seconds_bucket{method=\"GET\",route=\"/a\",le=\"0.025\"} "
           "2",
           "corvane_http_request_duration_seconds_count{method=\"GET\",route=\"/a\"} 2",
           "corvane_http_request_duration_seconds_sum{method=\"GET\",route=\"/a\"} 0.022",
           "corvane_http_request_duration_seconds_count{method=\"POST\",route=\"/a\"} 21",
       }) {
    EXPECT_NE(text.find(std::string("\n") + line + "\n"), std::string::npos) << line << "\n"
                                                                             << text;
  }
  uint64_t post_total = 0;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("corvane_http_requests_total{method=\"POST\"", 0) == 0) {
      post_total += std::stoull(line.substr(line.rfind(' ') + 1));
    }
  }
  // One 500 and twenty codes from 400 to 419.
  EXPECT_EQ(post_total, 21u);
}

}  // namespace
}  // namespace corvane::api
