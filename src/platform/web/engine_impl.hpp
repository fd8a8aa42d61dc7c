// The engine's internals shared by the router, the chain and the socket server.
#pragma once

#include <deque>
#include <span>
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
  int index = -1;  // registration order
  std::vector<const Handler*> chain;  // the middleware at registration, then the handler
  struct Segment {
    std::string text;
    bool param = false;
  };
  std::vector<Segment> segments;  // only for routes with parameters
};

// Routes by method: exact paths in a hash map, parameter routes in a list where the one with
// literal segments earliest wins.
class Router {
 public:
  const std::deque<Route>& routes() const { return routes_; }
  // Throws std::logic_error for a duplicate or malformed route (a programming error).
  Route& Add(std::string method, std::string path);
  // The route of the method whose pattern matches the path, its parameters in `params`.
  const Route* Find(std::string_view method, std::string_view path, Params* params) const;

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

struct Engine::Impl {
  Mode mode;
  Limits limits;
  bool colour = false;
  std::deque<Handler> handlers;  // owned; chains point into it
  std::vector<const Handler*> middleware;
  const Handler* no_route = nullptr;
  std::vector<const Handler*> no_route_chain;
  std::vector<const Handler*> redirect_chain;
  Router router;
  std::function<void(const RequestDone&)> observer;

  struct Selection {
    std::span<const Handler* const> chain;
    Execution execution = Execution::kInline;
    int route = -1;
  };
  // Chooses the chain for a request: its route's, the trailing-slash redirect's or the
  // no-route one.
  Selection Select(const Request& request, Params* params) const;
  // Runs the chain; a fault that escapes every step still ends as a bare 500.
  static void Run(Context& context);
  void Rebuild();
  // The alternative path that differs only by a trailing slash and has a route, if any.
  std::optional<std::string> SlashRedirectTarget(const Request& request) const;
};

// The request log's clock text (local time, cached per second), and one line written to
// standard output with a single write so that threads never mix lines.
std::string RequestLogTime();
void WriteStdoutLine(std::string line);

// Splits a request target into the raw path and the query; false for a target that is not
// a path (nor an absolute URL or "*").
bool SplitTarget(std::string_view target, std::string_view* raw_path, std::string_view* query);

}  // namespace corvane::platform::web
