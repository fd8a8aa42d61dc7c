// The engine without its socket: registration, the default chain (request log, recovery)
// and the choice of a chain for each request.
#include <cxxabi.h>
#include <execinfo.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <future>
#include <memory>
#include <stdexcept>

#include "platform/log/log.hpp"
#include "platform/web/engine_impl.hpp"
#include "platform/web/work_queue.hpp"

namespace corvane::platform::web {
namespace {

std::string StackTrace() {
  void* frames[64];
  const int n = ::backtrace(frames, 64);
  // backtrace_symbols returns one allocated block holding all the strings, so a single free
  // releases it. It can be null when memory runs out, and each frame is then shown as "?".
  std::unique_ptr<char*, decltype(&std::free)> symbols(::backtrace_symbols(frames, n), &std::free);
  std::string trace;
  for (int i = 0; i < n; ++i) {
    if (i > 0) trace.push_back('\n');
    trace += symbols ? symbols.get()[i] : "?";
  }
  return trace;
}

// Has an answer only while an exception is being handled, so it must be called from within a catch
// block, as Recover is.
std::string CurrentExceptionType() {
  const std::type_info* type = abi::__cxa_current_exception_type();
  if (type == nullptr) return "unknown";
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> name(
      abi::__cxa_demangle(type->name(), nullptr, nullptr, &status), &std::free);
  return status == 0 && name ? name.get() : type->name();
}

// Removes the body together with the headers that described it; other headers, such as those set
// by middleware, stay on the 500.
void Recover(Context& c, std::string_view what) {
  log::Error("panic recovered",
             {{"err", what}, {"type", CurrentExceptionType()}, {"stack", StackTrace()}});
  Response& response = c.response();
  response.status = 500;
  response.body.clear();
  response.RemoveHeader("Content-Type");
  response.RemoveHeader("Content-Disposition");
  c.Abort();
}

// Leaves exactly one slash at the seam: "/api/" with "/users" and "/api" with "users" both give
// "/api/users". An empty relative path yields the prefix unchanged, with no slash added.
std::string JoinRoutePath(std::string_view prefix, std::string_view relative) {
  if (relative.empty()) return std::string(prefix);
  std::string path(prefix);
  if (!path.empty() && path.back() == '/' && relative.front() == '/') path.pop_back();
  if ((path.empty() || path.back() != '/') && relative.front() != '/') path.push_back('/');
  path.append(relative);
  return path;
}

}  // namespace

std::optional<std::string> Engine::Impl::SlashRedirectTarget(const Request& request) const {
  const std::string& path = request.path;
  // "/" is left out because removing its slash would leave an empty path.
  if (path.size() <= 1 || path.front() != '/') return std::nullopt;
  std::string other = path;
  if (other.back() == '/') {
    other.pop_back();
  } else {
    other.push_back('/');
  }
  // The lookup uses the request's own method, so a path registered only for another method causes
  // no redirect. Null params make it a mere existence test.
  if (router.Find(request.method, other, nullptr) == nullptr) return std::nullopt;
  return other;
}

// An exact route comes first, and the redirect is tried only when there is none. The returned
// spans view vectors owned by the router and this object, which Rebuild overwrites, so a selection
// must not be kept across a registration.
Engine::Impl::Selection Engine::Impl::Select(const Request& request, Params* params) const {
  if (const Route* route = router.Find(request.method, request.path, params)) {
    return {route->chain, route->execution, route->index, route->queue, route->refusal_chain};
  }
  if (SlashRedirectTarget(request)) return {redirect_chain, Execution::kInline};
  return {no_route_chain, Execution::kInline};
}

void Engine::Impl::Run(Context& context) {
  try {
    context.Next();
  } catch (...) {
    // Only reached when a step before the recovery fails; answer as it would.
    Response& response = context.response();
    response.status = 500;
    response.body.clear();
    // Unlike Recover, this drops every header, since the chain broke off outside the recovery
    // step.
    response.headers.clear();
  }
}

// Must run after each change to `middleware` or `no_route`, because every chain holds its own copy
// of the middleware pointers.
void Engine::Impl::Rebuild() {
  // Requests that match no route: the chain, then the no-route handler (or a plain 404).
  static const Handler kNotFound = [](Context& c) {
    c.Data(404, "text/plain; charset=utf-8", "404 page not found");
  };
  no_route_chain = middleware;
  // The fallback is static because the chain stores its address beyond this call.
  no_route_chain.push_back(no_route != nullptr ? no_route : &kNotFound);

  // The trailing-slash redirect answers at the end of the chain so that it carries the
  // middleware's headers.
  static const Handler kRedirect = [](Context& c) {
    const Request& request = c.request();
    // Only selected when the path with one slash more or less has a route.
    std::string target = request.path;
    if (target.back() == '/') {
      target.pop_back();
    } else {
      target.push_back('/');
    }
    std::string location = EncodePath(target);
    // Never a scheme-relative Location that would leave this host.
    while (location.size() > 1 && location[1] == '/') location.erase(0, 1);
    // The query is still in its raw form, as Request::Query decodes it on reading, so it is
    // appended without encoding.
    if (!request.query.empty()) {
      location.push_back('?');
      location += request.query;
    }
    // 307 makes the client repeat the same method and body, which a 301 does not ensure for a
    // POST.
    c.Redirect(request.method == "GET" ? 301 : 307, location);
  };
  redirect_chain = middleware;
  redirect_chain.push_back(&kRedirect);

  // Chains are assigned afresh rather than extended, so repeated calls do not pile up middleware.
  for (Route& route : router.routes()) {
    route.chain = middleware;
    route.chain.push_back(route.handler);
    if (route.refusal != nullptr) {
      route.refusal_chain = middleware;
      route.refusal_chain.push_back(route.refusal);
    }
  }
}

// Installs the request log first and the recovery second. The log therefore wraps the recovery,
// and after a handler throws it still regains control and reports the final 500. Middleware added
// later runs inside both.
Engine::Engine(Mode mode, Limits limits) : impl_(std::make_unique<Impl>()) {
  impl_->mode = mode;
  impl_->limits = limits;
  impl_->colour = mode == Mode::kDebug && ::isatty(STDOUT_FILENO) == 1;
  const bool colour = impl_->colour;
  // The raw pointer stays good because Impl lives on the heap at a fixed address and owns the
  // handler that captures it.
  Use([colour, impl = impl_.get()](Context& c) {
    const auto start = std::chrono::steady_clock::now();
    c.Next();
    const auto latency = std::chrono::steady_clock::now() - start;
    const Request& request = c.request();
    std::string path = request.path;
    if (!request.query.empty()) {
      path.push_back('?');
      path += request.query;
    }
    const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(latency);
    WriteStdoutLine(FormatRequestLog(RequestLogTime(), c.response().status, nanoseconds,
                                     request.remote_address, request.method, path, colour));
    // Looked up on each request, so an observer set after construction is still called.
    if (impl->observer) {
      impl->observer({request.method, c.route(), c.response().status, nanoseconds});
    }
  });
  Use([](Context& c) {
    try {
      c.Next();
    } catch (const ConnectionLost& e) {
      log::Error("connection lost", {{"err", e.what()}});
      c.response().abandon = true;
      c.Abort();
    } catch (const std::exception& e) {
      Recover(c, e.what());
    } catch (...) {
      Recover(c, "unknown exception");
    }
  });
}

Engine::~Engine() = default;

Mode Engine::mode() const { return impl_->mode; }

// `handlers` is a deque because push_back there leaves existing elements where they are, so the
// pointers held by the chains stay valid; a vector could move them.
void Engine::Use(Handler middleware) {
  impl_->handlers.push_back(std::move(middleware));
  impl_->middleware.push_back(&impl_->handlers.back());
  impl_->Rebuild();
}

// A later call replaces the earlier choice; the former handler remains in `handlers` but no chain
// points to it.
void Engine::NoRoute(Handler handler) {
  impl_->handlers.push_back(std::move(handler));
  impl_->no_route = &impl_->handlers.back();
  impl_->Rebuild();
}

RouterGroup Engine::Group(std::string prefix) { return RouterGroup(*this, std::move(prefix)); }

void Engine::OnHead(HeadCheck check) { impl_->head_check = std::move(check); }

void Engine::OnHeavyIdle(std::function<void()> callback) {
  impl_->on_heavy_idle = std::move(callback);
}

void Engine::OnReadable(int fd, std::function<void()> callback) {
  impl_->watched_fd = fd;
  impl_->on_readable = std::move(callback);
}

// The lock makes the choice whole: either the serving side's callback is there and is called, or
// the grace period is stored for it to find. A later early Stop overwrites the stored one.
void Engine::Stop(std::chrono::milliseconds grace) {
  std::lock_guard lock(impl_->stop_mutex);
  if (impl_->stop) {
    impl_->stop(grace);
  } else {
    impl_->stop_requested = grace;
  }
}

void Engine::OnRequestDone(std::function<void(const RequestDone&)> observer) {
  impl_->observer = std::move(observer);
}

std::vector<RouteInfo> Engine::Routes() const {
  std::vector<RouteInfo> routes;
  for (const Route& route : impl_->router.routes()) {
    routes.push_back({route.method, route.path, route.name, route.execution});
  }
  return routes;
}

void Engine::Handle(std::string_view method, std::string path, std::string name, Handler handler,
                    Execution execution) {
  Route& route = impl_->router.Add(std::string(method), path);
  impl_->handlers.push_back(std::move(handler));
  route.name = std::move(name);
  route.execution = execution;
  route.handler = &impl_->handlers.back();
  // Uses the middleware present now, so the route works at once; a later Use recomposes it through
  // Rebuild.
  route.chain = impl_->middleware;
  route.chain.push_back(route.handler);
  if (impl_->mode == Mode::kDebug) {
    char line[512];
    // snprintf cuts the line at 511 characters, so a long path or name cannot overrun the buffer.
    std::snprintf(line, sizeof line, "[corvane-debug] %-7s %-25s --> %s (%zu handlers)",
                  route.method.c_str(), route.path.c_str(), route.name.c_str(), route.chain.size());
    WriteStdoutLine(line);
  }
}

void Engine::Handle(std::string_view method, std::string path, std::string name, Handler handler,
                    Queued queued) {
  // Checked before anything is registered, so a refused call leaves no half-made route behind.
  if (queued.queue == nullptr || !queued.refusal) {
    throw std::logic_error("a queued route needs a queue and a refusal");
  }
  Handle(method, std::move(path), std::move(name), std::move(handler), Execution::kQueued);
  // Relies on the call above having put its route last in the router's list, so nothing may be
  // registered between the two lines.
  Route& route = impl_->router.routes().back();
  impl_->handlers.push_back(std::move(queued.refusal));
  route.queue = queued.queue;
  route.refusal = &impl_->handlers.back();
  route.refusal_chain = impl_->middleware;
  route.refusal_chain.push_back(route.refusal);
}

int Engine::Match(std::string_view method, std::string_view path) const {
  const Route* route = impl_->router.Find(method, path, nullptr);
  return route != nullptr ? route->index : -1;
}

// Runs one request through the same selection and chains without a socket. A request may give only
// `target`, from which path and query are derived, or only `path`, which then also serves as the
// target.
Response Engine::ServeForTest(Request request) {
  if (request.path.empty() && !request.target.empty()) {
    std::string_view raw_path, query;
    if (SplitTarget(request.target, &raw_path, &query)) {
      // A path that does not decode is matched in its raw form.
      request.path = DecodePath(raw_path).value_or(std::string(raw_path));
      request.query = std::string(query);
    }
  }
  if (request.target.empty()) request.target = request.path;
  Response response;
  Context context(request, response);
  // Path parameters go straight into this context, so it must exist before the selection is made.
  const Impl::Selection selection = impl_->Select(request, &context.params());
  context.SetChain(selection.chain);
  context.SetRoute(selection.route);
  if (selection.execution == Execution::kQueued) {
    // As served: on the route's queue, or answered by its refusal when the queue is full.
    std::promise<void> done;
    if (selection.queue->TryPost([&context, &done] {
          Impl::Run(context);
          done.set_value();
        })) {
      done.get_future().wait();
    } else {
      // The refusal gets a context of its own with a fresh position in its chain, but writes to
      // the same response.
      Context refused(request, response);
      refused.SetChain(selection.refusal_chain);
      refused.SetRoute(selection.route);
      Impl::Run(refused);
    }
    return response;
  }
  Impl::Run(context);
  return response;
}

// Keeps a reference to the engine, so a group must not outlive it.
RouterGroup::RouterGroup(Engine& engine, std::string prefix)
    : engine_(engine), prefix_(std::move(prefix)) {}

void RouterGroup::Handle(std::string_view method, std::string_view relative_path, std::string name,
                         Handler handler, Execution execution) {
  engine_.Handle(method, JoinRoutePath(prefix_, relative_path), std::move(name), std::move(handler),
                 execution);
}
void RouterGroup::GET(std::string_view path, std::string name, Handler h, Execution e) {
  Handle("GET", path, std::move(name), std::move(h), e);
}
void RouterGroup::POST(std::string_view path, std::string name, Handler h, Execution e) {
  Handle("POST", path, std::move(name), std::move(h), e);
}
void RouterGroup::PATCH(std::string_view path, std::string name, Handler h, Execution e) {
  Handle("PATCH", path, std::move(name), std::move(h), e);
}
void RouterGroup::DELETE(std::string_view path, std::string name, Handler h, Execution e) {
  Handle("DELETE", path, std::move(name), std::move(h), e);
}

}  // namespace corvane::platform::web
