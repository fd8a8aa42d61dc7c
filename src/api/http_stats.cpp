/*
 * Counts answered requests and their latencies in atomics and writes them out as two Prometheus
 * families. Bind lays out one entry per route, followed by one per method for unmatched requests,
 * and unmatched_ marks where the second group starts. Record picks an entry by index and adds to
 * it without a lock, while Write reads the same entries. Bind rebuilds the vector unguarded, so it
 * must finish before either of them runs.
 */
#include "api/http_stats.hpp"

#include <algorithm>

namespace corvane::api {
namespace {

namespace prometheus = platform::prometheus;

constexpr prometheus::FamilySpec kRequests{"corvane_http_requests_total",
                                           prometheus::Type::kCounter,
                                           "HTTP requests answered, by method, route and status."};
constexpr prometheus::FamilySpec kDuration{
    "corvane_http_request_duration_seconds", prometheus::Type::kHistogram,
    "Time from a request's arrival to its answer, by method and route."};

constexpr std::array<std::string_view, 8> kUnmatchedMethods = {
    "GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "OPTIONS", "other"};
constexpr std::string_view kUnmatchedRoute = "(none)";

}  // namespace

void HttpStats::Bind(std::vector<Route> routes) {
  entries_.clear();
  for (Route& route : routes) {
    // Entries live on the heap because their atomics cannot be moved when the vector grows.
    auto entry = std::make_unique<Entry>();
    entry->method = std::move(route.method);
    entry->route = std::move(route.path);
    entries_.push_back(std::move(entry));
  }
  unmatched_ = entries_.size();
  for (std::string_view method : kUnmatchedMethods) {
    auto entry = std::make_unique<Entry>();
    entry->method = std::string(method);
    entry->route = std::string(kUnmatchedRoute);
    entries_.push_back(std::move(entry));
  }
}

void HttpStats::Record(int route, std::string_view method, int status,
                       std::chrono::nanoseconds latency) {
  // Before Bind there is not even an "other" entry to fall back on.
  if (entries_.empty()) return;
  size_t index;
  if (route >= 0 && static_cast<size_t>(route) < unmatched_) {
    index = static_cast<size_t>(route);
  } else {
    // The search stops short of "other", so an unknown method yields that last position: GET gives
    // unmatched_ + 0, TRACE gives unmatched_ + 7.
    const auto* known = std::find(kUnmatchedMethods.begin(), kUnmatchedMethods.end() - 1, method);
    index = unmatched_ + static_cast<size_t>(known - kUnmatchedMethods.begin());
  }
  Entry& entry = *entries_[index];

  size_t slot = kStatusSlots - 1;
  for (size_t i = 0; i < kStatusSlots; ++i) {
    int seen = entry.statuses[i].load(std::memory_order_relaxed);
    // If another thread claims the slot first, the failed exchange loads its code into seen; the
    // same status then shares the slot, and a different one moves on.
    if (seen == 0 && entry.statuses[i].compare_exchange_strong(seen, status)) seen = status;
    if (seen == status) {
      slot = i;
      break;
    }
  }
  entry.counts[slot].fetch_add(1, std::memory_order_relaxed);

  const double seconds = std::chrono::duration<double>(latency).count();
  // Finds the first bound not below the latency: 3 ms goes to index 3 (0.005), and 12 s to index
  // 14, the extra bucket past the last bound.
  const size_t bucket = static_cast<size_t>(
      std::lower_bound(kBounds.begin(), kBounds.end(), seconds) - kBounds.begin());
  entry.buckets[bucket].fetch_add(1, std::memory_order_relaxed);
  // A negative latency adds 0, since the unsigned cast would turn it into a huge sum.
  entry.nanoseconds.fetch_add(static_cast<uint64_t>(std::max<int64_t>(latency.count(), 0)),
                              std::memory_order_relaxed);
}

void HttpStats::Write(prometheus::Writer& writer) const {
  writer.Family(kRequests);
  for (const auto& entry : entries_) {
    for (size_t i = 0; i < kStatusSlots; ++i) {
      const int status = entry->statuses[i].load(std::memory_order_relaxed);
      const uint64_t count = entry->counts[i].load(std::memory_order_relaxed);
      // A slot can be claimed a moment before its first count arrives.
      if (status == 0 || count == 0) continue;
      const std::string code = std::to_string(status);
      const prometheus::Label labels[] = {
          {"method", entry->method}, {"route", entry->route}, {"status", code}};
      writer.Sample(kRequests, labels, count);
    }
  }
  writer.Family(kDuration);
  for (const auto& entry : entries_) {
    std::array<uint64_t, kBounds.size() + 1> counts;
    uint64_t total = 0;
    for (size_t i = 0; i < counts.size(); ++i) {
      counts[i] = entry->buckets[i].load(std::memory_order_relaxed);
      total += counts[i];
    }
    if (total == 0) continue;
    const prometheus::Label labels[] = {{"method", entry->method}, {"route", entry->route}};
    const double sum =
        static_cast<double>(entry->nanoseconds.load(std::memory_order_relaxed)) / 1e9;
    writer.Histogram(kDuration, labels, kBounds, counts, sum);
  }
}

}  // namespace corvane::api
