// The engine's internals, shared by its stages: the chain, request parsing, response writing
// and the listener.
#pragma once

#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/web/router.hpp"
#include "platform/web/web.hpp"

namespace corvane::platform::web {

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
  HeadCheck head_check;
  std::function<void()> on_heavy_idle;
  int watched_fd = -1;
  std::function<void()> on_readable;
  // Set by Run while it serves; Stop calls it. `stop_requested` holds a Stop that came before.
  std::mutex stop_mutex;
  std::function<void(std::chrono::milliseconds)> stop;
  std::optional<std::chrono::milliseconds> stop_requested;

  struct Selection {
    std::span<const Handler* const> chain;
    Execution execution = Execution::kInline;
    int route = -1;
    WorkQueue* queue = nullptr;                     // kQueued only
    std::span<const Handler* const> refusal_chain;  // kQueued only
  };
  // Chooses the chain for a request: its route's, the trailing-slash redirect's or the
  // no-route one.
  Selection Select(const Request& request, Params* params) const;
  // Runs the chain; a fault that escapes every step still ends as a bare 500.
  static void Run(Context& context);
  // Composes every chain anew from the middleware as it now stands, so that a step added
  // after some routes still runs for them.
  void Rebuild();
  // The alternative path that differs only by a trailing slash and has a route, if any.
  std::optional<std::string> SlashRedirectTarget(const Request& request) const;
};

// The request log (request_log.cpp): its clock text (local time, cached per second), and one
// line written to standard output with a single write so that threads never mix lines.
std::string RequestLogTime();
void WriteStdoutLine(std::string line);

// Splits a request target into the raw path and the query; false for a target that is not
// a path (nor an absolute URL or "*"). In request_parser.cpp.
bool SplitTarget(std::string_view target, std::string_view* raw_path, std::string_view* query);

}  // namespace corvane::platform::web
