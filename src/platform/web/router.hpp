// The route table: routes by method, exact paths in a hash map, parameter routes in a list.
#pragma once

#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/web/web.hpp"

namespace corvane::platform::web {

using Params = std::vector<std::pair<std::string, std::string>>;

struct Route {
  std::string method;
  std::string path;
  std::string name;
  Execution execution = Execution::kInline;
  const Handler* handler = nullptr;
  int index = -1;                     // registration order
  std::vector<const Handler*> chain;  // the middleware, then the handler
  // Queued routes only: their queue, and the chain that answers when it is full.
  WorkQueue* queue = nullptr;
  const Handler* refusal = nullptr;
  std::vector<const Handler*> refusal_chain;
  struct Segment {
    std::string text;
    bool param = false;
  };
  std::vector<Segment> segments;  // only for routes with parameters
};

// Where a path matches more than one parameter route, the one with literal segments earliest
// wins.
class Router {
 public:
  // Throws std::logic_error for a duplicate or malformed route (a programming error).
  Route& Add(std::string method, std::string path);
  // The route of the method whose pattern matches the path, its parameters in `params`.
  const Route* Find(std::string_view method, std::string_view path, Params* params) const;
  // Every route, in the order added.
  std::deque<Route>& routes() { return routes_; }
  const std::deque<Route>& routes() const { return routes_; }

 private:
  struct StringHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  struct Table {
    std::string method;
    std::unordered_map<std::string, const Route*, StringHash, std::equal_to<>> exact;
    std::vector<const Route*> patterns;
  };
  const Table* TableFor(std::string_view method) const;

  std::deque<Route> routes_;
  std::deque<Table> tables_;
};

}  // namespace corvane::platform::web
