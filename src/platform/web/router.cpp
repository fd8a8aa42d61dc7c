#include "platform/web/router.hpp"

#include <cstdint>
#include <stdexcept>

namespace corvane::platform::web {
namespace {

std::vector<Route::Segment> SplitPattern(std::string_view path) {
  std::vector<Route::Segment> segments;
  std::string_view rest = path.substr(1);
  for (;;) {
    const size_t slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    Route::Segment segment;
    segment.param = !part.empty() && part.front() == ':';
    segment.text = std::string(segment.param ? part.substr(1) : part);
    if (segment.param && segment.text.empty()) {
      throw std::logic_error("route " + std::string(path) + ": parameter without a name");
    }
    segments.push_back(std::move(segment));
    if (slash == std::string_view::npos) break;
    rest = rest.substr(slash + 1);
  }
  return segments;
}

// Matches the pattern against the path; `literal_rank` gets one bit per segment, set where the
// segment is literal, most significant first, so that higher means more specific.
bool MatchPattern(const Route& route, std::string_view path, uint64_t* literal_rank,
                  Params* params) {
  std::string_view rest = path.substr(1);
  uint64_t rank = 0;
  size_t index = 0;
  for (const Route::Segment& segment : route.segments) {
    if (index > 0) {
      if (rest.empty() || rest.front() != '/') return false;
      rest.remove_prefix(1);
    }
    const size_t slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    if (segment.param) {
      if (part.empty()) return false;
    } else if (part != segment.text) {
      return false;
    }
    rank = (rank << 1) | (segment.param ? 0 : 1);
    rest.remove_prefix(part.size());
    ++index;
  }
  if (!rest.empty()) return false;
  *literal_rank = rank;
  if (params != nullptr) {
    params->clear();
    std::string_view walk = path.substr(1);
    for (const Route::Segment& segment : route.segments) {
      const size_t slash = walk.find('/');
      if (segment.param) params->emplace_back(segment.text, std::string(walk.substr(0, slash)));
      walk = slash == std::string_view::npos ? std::string_view() : walk.substr(slash + 1);
    }
  }
  return true;
}

}  // namespace

Route& Router::Add(std::string method, std::string path) {
  if (path.empty() || path.front() != '/') {
    throw std::logic_error("route " + path + ": path must begin with /");
  }
  Table* table = const_cast<Table*>(TableFor(method));
  if (table == nullptr) {
    tables_.emplace_back();
    table = &tables_.back();
    table->method = method;
  }
  Route route;
  route.method = std::move(method);
  route.path = std::move(path);
  const bool has_params = route.path.find("/:") != std::string::npos;
  if (has_params) route.segments = SplitPattern(route.path);
  for (const Route* other : table->patterns) {
    if (other->path == route.path) throw std::logic_error("route " + route.path + " twice");
  }
  if (table->exact.count(route.path) != 0) {
    throw std::logic_error("route " + route.path + " twice");
  }
  route.index = static_cast<int>(routes_.size());
  routes_.push_back(std::move(route));
  Route& stored = routes_.back();
  if (has_params) {
    table->patterns.push_back(&stored);
  } else {
    table->exact.emplace(stored.path, &stored);
  }
  return stored;
}

const Router::Table* Router::TableFor(std::string_view method) const {
  for (const Table& table : tables_) {
    if (table.method == method) return &table;
  }
  return nullptr;
}

const Route* Router::Find(std::string_view method, std::string_view path, Params* params) const {
  if (path.empty() || path.front() != '/') return nullptr;
  const Table* table = TableFor(method);
  if (table == nullptr) return nullptr;
  if (auto it = table->exact.find(path); it != table->exact.end()) return it->second;
  const Route* best = nullptr;
  uint64_t best_rank = 0;
  for (const Route* route : table->patterns) {
    uint64_t rank = 0;
    if (MatchPattern(*route, path, &rank, nullptr) && (best == nullptr || rank > best_rank)) {
      best = route;
      best_rank = rank;
    }
  }
  if (best != nullptr && params != nullptr) {
    uint64_t rank = 0;
    MatchPattern(*best, path, &rank, params);
  }
  return best;
}

}  // namespace corvane::platform::web
