// The router, the default chain (request log, recovery) and the engine without its socket.
#include <cxxabi.h>
#include <execinfo.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <stdexcept>

#include "platform/log/log.hpp"
#include "platform/web/engine_impl.hpp"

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

std::string RequestLogTime() {
  const std::time_t now = std::time(nullptr);
  thread_local std::time_t cached_second = -1;
  thread_local char cached[32];
  if (now != cached_second) {
    std::tm tm{};
    localtime_r(&now, &tm);
    std::strftime(cached, sizeof cached, "%Y/%m/%d - %H:%M:%S", &tm);
    cached_second = now;
  }
  return cached;
}

void WriteStdoutLine(std::string line) {
  line.push_back('\n');
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    const ssize_t n = ::write(STDOUT_FILENO, p, left);
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

namespace {

std::string StackTrace() {
  void* frames[64];
  const int n = ::backtrace(frames, 64);
  std::unique_ptr<char*, decltype(&std::free)> symbols(::backtrace_symbols(frames, n), &std::free);
  std::string trace;
  for (int i = 0; i < n; ++i) {
    if (i > 0) trace.push_back('\n');
    trace += symbols ? symbols.get()[i] : "?";
  }
  return trace;
}

std::string CurrentExceptionType() {
  const std::type_info* type = abi::__cxa_current_exception_type();
  if (type == nullptr) return "unknown";
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> name(
      abi::__cxa_demangle(type->name(), nullptr, nullptr, &status), &std::free);
  return status == 0 && name ? name.get() : type->name();
}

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

std::string JoinRoutePath(std::string_view prefix, std::string_view relative) {
  if (relative.empty()) return std::string(prefix);
  std::string path(prefix);
  if (!path.empty() && path.back() == '/' && relative.front() == '/') path.pop_back();
  if ((path.empty() || path.back() != '/') && relative.front() != '/') path.push_back('/');
  path.append(relative);
  return path;
}

}  // namespace

bool SplitTarget(std::string_view target, std::string_view* raw_path, std::string_view* query) {
  if (target == "*") {
    *raw_path = target;
    *query = {};
    return true;
  }
  if (target.substr(0, 7) == "http://" || target.substr(0, 8) == "https://") {
    const size_t authority = target.find("//") + 2;
    const size_t path_start = target.find_first_of("/?", authority);
    target = path_start == std::string_view::npos ? "/" : target.substr(path_start);
    if (target.front() == '?') {
      *raw_path = "/";
      *query = target.substr(1);
      return true;
    }
  }
  if (target.empty() || target.front() != '/') return false;
  const size_t q = target.find('?');
  *raw_path = target.substr(0, q);
  *query = q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
  return true;
}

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

std::optional<std::string> Engine::Impl::SlashRedirectTarget(const Request& request) const {
  const std::string& path = request.path;
  if (path.size() <= 1 || path.front() != '/') return std::nullopt;
  std::string other = path;
  if (other.back() == '/') {
    other.pop_back();
  } else {
    other.push_back('/');
  }
  if (router.Find(request.method, other, nullptr) == nullptr) return std::nullopt;
  return other;
}

Engine::Impl::Selection Engine::Impl::Select(const Request& request, Params* params) const {
  if (const Route* route = router.Find(request.method, request.path, params)) {
    return {route->chain, route->execution, route->index};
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
    response.headers.clear();
  }
}

void Engine::Impl::Rebuild() {
  // Requests that match no route: the chain, then the no-route handler (or a plain 404).
  static const Handler kNotFound = [](Context& c) {
    c.Data(404, "text/plain; charset=utf-8", "404 page not found");
  };
  no_route_chain = middleware;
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
    if (!request.query.empty()) {
      location.push_back('?');
      location += request.query;
    }
    c.Redirect(request.method == "GET" ? 301 : 307, location);
  };
  redirect_chain = middleware;
  redirect_chain.push_back(&kRedirect);
}

Engine::Engine(Mode mode, Limits limits) : impl_(std::make_unique<Impl>()) {
  impl_->mode = mode;
  impl_->limits = limits;
  impl_->colour = mode == Mode::kDebug && ::isatty(STDOUT_FILENO) == 1;
  const bool colour = impl_->colour;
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

void Engine::Use(Handler middleware) {
  impl_->handlers.push_back(std::move(middleware));
  impl_->middleware.push_back(&impl_->handlers.back());
  impl_->Rebuild();
}

void Engine::NoRoute(Handler handler) {
  impl_->handlers.push_back(std::move(handler));
  impl_->no_route = &impl_->handlers.back();
  impl_->Rebuild();
}

RouterGroup Engine::Group(std::string prefix) { return RouterGroup(*this, std::move(prefix)); }

void Engine::OnRequestDone(std::function<void(const RequestDone&)> observer) {
  impl_->observer = std::move(observer);
}

std::vector<RouteInfo> Engine::Routes() const {
  std::vector<RouteInfo> routes;
  for (const Route& route : impl_->router.routes()) {
    routes.push_back({route.method, route.path, route.name});
  }
  return routes;
}

void Engine::Handle(std::string_view method, std::string path, std::string name, Handler handler,
                    Execution execution) {
  Route& route = impl_->router.Add(std::string(method), path);
  impl_->handlers.push_back(std::move(handler));
  route.name = std::move(name);
  route.execution = execution;
  route.chain = impl_->middleware;
  route.chain.push_back(&impl_->handlers.back());
  if (impl_->mode == Mode::kDebug) {
    char line[512];
    std::snprintf(line, sizeof line, "[corvane-debug] %-7s %-25s --> %s (%zu handlers)",
                  route.method.c_str(), route.path.c_str(), route.name.c_str(), route.chain.size());
    WriteStdoutLine(line);
  }
}

Response Engine::ServeForTest(Request request) {
  if (request.path.empty() && !request.target.empty()) {
    std::string_view raw_path, query;
    if (SplitTarget(request.target, &raw_path, &query)) {
      request.path = DecodePath(raw_path).value_or(std::string(raw_path));
      request.query = std::string(query);
    }
  }
  if (request.target.empty()) request.target = request.path;
  Response response;
  Context context(request, response);
  const Impl::Selection selection = impl_->Select(request, &context.params());
  context.SetChain(selection.chain);
  context.SetRoute(selection.route);
  Impl::Run(context);
  return response;
}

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
