// A small HTTP/1.1 engine: a router with groups and one-segment ":name" parameters, a
// middleware chain in which any step can end the request, a no-route chain, trailing-slash
// redirects, and a server over plain TCP. Handlers see plain request and response values,
// never a socket.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/result.hpp"

namespace corvane::platform::web {

struct Header {
  std::string name;
  std::string value;
};

struct Request {
  std::string method;           // "GET", ...
  std::string target;           // as received: raw path and query
  std::string path;             // the path, percent-decoded
  std::string query;            // raw query text without "?"
  std::vector<Header> headers;  // in the order received
  std::string body;
  std::string remote_address;  // client address without port

  // The first value of a header (case-insensitive name); empty when absent.
  std::string_view GetHeader(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
  // The first value of a query parameter, decoded; nullopt when absent.
  std::optional<std::string> Query(std::string_view key) const;
};

struct Response {
  int status = 200;
  std::vector<Header> headers;
  std::string body;
  // Set when the client's connection is known to be gone: nothing is written and the
  // connection is closed.
  bool abandon = false;
  // Kept until the answer has been written or its connection cut, then dropped: what an
  // answer holds of a shared budget stays counted for as long as it takes memory.
  std::shared_ptr<void> retain;

  // Replaces every value of the header.
  void SetHeader(std::string_view name, std::string_view value);
  void AddHeader(std::string_view name, std::string_view value);
  std::string_view GetHeader(std::string_view name) const;
  void RemoveHeader(std::string_view name);
};

// Thrown by a handler that finds its client's connection broken or reset; the recovery step
// logs it and writes no status.
struct ConnectionLost : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class Context;
using Handler = std::function<void(Context&)>;

class Context {
 public:
  Context(Request& request, Response& response);

  Request& request() { return request_; }
  const Request& request() const { return request_; }
  Response& response() { return response_; }

  // A path parameter of the matched route (":id" -> Param("id")); empty when absent.
  std::string_view Param(std::string_view name) const;

  // Runs the rest of the chain, then returns to the caller (for middleware that acts after).
  void Next();
  // Stops the chain: no later handler runs.
  void Abort();
  bool IsAborted() const;

  // Answers and stops the chain.
  void Status(int code);  // bare status, empty body
  void Data(int code, std::string_view content_type, std::string body);
  void Json(int code, std::string body);  // "application/json; charset=utf-8"
  void Redirect(int code, std::string_view location);

  // The index of the matched route in Engine::Routes(), or -1 when none matched.
  int route() const { return route_; }

  // Used by the engine. The span form borrows a chain that outlives the request.
  void SetChain(std::vector<const Handler*> chain);
  void SetChain(std::span<const Handler* const> chain);
  void SetRoute(int route) { route_ = route; }
  std::vector<std::pair<std::string, std::string>>& params() { return params_; }

 private:
  Request& request_;
  Response& response_;
  std::vector<const Handler*> owned_chain_;
  std::span<const Handler* const> chain_;
  size_t index_ = 0;
  bool aborted_ = false;
  int route_ = -1;
  std::vector<std::pair<std::string, std::string>> params_;
};

enum class Mode { kDebug, kRelease };

// How a route's handler runs, so that none of them stalls other connections:
// - inline handlers run on the I/O threads and must be quick;
// - heavy ones (reading every record, waiting for a lock) run on a pool of one thread per
//   core; the handlers bound the memory they hold together themselves;
// - blocking ones (waiting on another host) run on a large pool of their own.
// - queued ones run on a work queue of the route's own (a few threads, a bounded wait), so
//   that however many of them come, they hold no thread of the pools while they wait; one
//   that finds the queue full is answered by the route's refusal instead, on the I/O thread.
// Both pools start their threads when work comes and end them when it stops.
enum class Execution { kInline, kHeavy, kBlocking, kQueued };

class WorkQueue;

// Where a queued route's work waits, and what answers when there is no room.
struct Queued {
  WorkQueue* queue = nullptr;  // outlives the engine
  Handler refusal;
};

class Engine;

class RouterGroup {
 public:
  RouterGroup(Engine& engine, std::string prefix);
  // An empty relative path is the group path itself.
  void Handle(std::string_view method, std::string_view relative_path, std::string name,
              Handler handler, Execution execution = Execution::kInline);
  void GET(std::string_view path, std::string name, Handler h, Execution e = Execution::kInline);
  void POST(std::string_view path, std::string name, Handler h, Execution e = Execution::kInline);
  void PATCH(std::string_view path, std::string name, Handler h, Execution e = Execution::kInline);
  void DELETE(std::string_view path, std::string name, Handler h, Execution e = Execution::kInline);

 private:
  Engine& engine_;
  std::string prefix_;
};

// What one connection, and all of them together, may take of the service. A connection that
// overruns a deadline is closed without an answer.
struct Limits {
  size_t max_body_bytes = 1 << 20;    // larger bodies are answered 413
  size_t max_header_bytes = 8 << 10;  // larger header sections are answered 431
  // For a request's header section to arrive (counted from the connection's start for its
  // first request), and again for its body.
  std::chrono::milliseconds request_timeout = std::chrono::seconds(60);
  // For a kept-alive connection to begin its next request.
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(120);
  // For each mebibyte of an answer to be taken by the client.
  std::chrono::milliseconds write_timeout = std::chrono::seconds(60);
  // Connections served at once; further ones are answered 503 and closed. 0 chooses a cap
  // below the process' descriptor limit, which also bounds any value given.
  size_t max_connections = 0;
  // Bytes that the bodies of requests in flight may hold together; a body that would pass it
  // is answered 503 and its connection closed.
  size_t body_budget = 64 << 20;
};

// What the engine does with a request that carries a body, decided from its head alone
// (method, target, decoded path, headers, client address) before any of the body is read or
// counted against the body budget.
struct HeadVerdict {
  // Set: runs the middleware chain with this step in place of the route's handler, leaves the
  // body unread and closes the connection after the answer.
  Handler answer;
  // Set: a body larger than this is answered 413.
  std::optional<size_t> max_body_bytes;
};
using HeadCheck = std::function<HeadVerdict(const Request& head)>;

struct RouteInfo {
  std::string method;
  std::string path;  // the pattern, e.g. "/api/v1.0/client/:id"
  std::string name;
  Execution execution = Execution::kInline;
};

// What an observer learns of each request that passed the chain, and of each request that
// the connection layer refused before any chain ran (route -1; method "-" when unread).
struct RequestDone {
  std::string_view method;
  int route = -1;  // index into Engine::Routes(), -1 when no route matched
  int status = 0;
  std::chrono::nanoseconds latency{0};
};

class Engine {
 public:
  // The default engine: the request logger (standard output, one line per request) and the
  // panic recovery are the first two steps of every chain.
  explicit Engine(Mode mode, Limits limits = {});
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  Mode mode() const;

  // Appends a step to the chain that every request passes, matched or not, routes registered
  // earlier included. Everything is registered before Run.
  void Use(Handler middleware);
  // The handler for requests that match no route (after the middleware chain).
  void NoRoute(Handler handler);
  RouterGroup Group(std::string prefix);
  // Called on the request's thread once each request has passed the chain, right after its
  // request-log line. Set it before serving.
  void OnRequestDone(std::function<void(const RequestDone&)> observer);
  // Called on an I/O thread for each request that carries a body, once its header section
  // has been read; must be quick. Set it before serving.
  void OnHead(HeadCheck check);
  // Called on a pool thread once heavy handlers have ended and none has run for a moment
  // (to hand the memory they freed back to the system). Set it before serving.
  void OnHeavyIdle(std::function<void()> callback);
  // Every registered route, in registration order.
  std::vector<RouteInfo> Routes() const;
  void Handle(std::string_view method, std::string path, std::string name, Handler handler,
              Execution execution = Execution::kInline);
  // A route whose handler runs on its own work queue (Execution::kQueued).
  void Handle(std::string_view method, std::string path, std::string name, Handler handler,
              Queued queued);
  // The index in Routes() of the route that a request of this method and decoded path would
  // take; -1 when none (a trailing-slash redirect and the no-route answer included).
  int Match(std::string_view method, std::string_view path) const;

  // Serves plain HTTP on "host:port" (empty host: every interface; empty port: one the
  // system chooses). Returns only on failure. `on_listening`, when given, is called with the
  // bound port once connections are accepted (tests).
  Error Run(std::string_view address,
            std::function<void(unsigned short port)> on_listening = nullptr);
  // Ends Run from any thread: no connection is accepted any more, idle ones close, requests
  // being read or handled are answered (with "Connection: close") and Run returns, without
  // error, once every connection has ended. What is still open after `grace` is cut, but a
  // handler that runs is always let finish. Before Run has started, Run returns at once.
  void Stop(std::chrono::milliseconds grace);
  // While serving, calls `callback` on an I/O thread each time `fd` becomes readable (a
  // signalfd, say); the callback reads what is there. Set it before serving.
  void OnReadable(int fd, std::function<void()> callback);

  // Passes one request through the whole chain without a socket (tests).
  Response ServeForTest(Request request);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Percent-decoding of a URL path ("+" stays "+"); nullopt when an escape is malformed.
std::optional<std::string> DecodePath(std::string_view raw);
// Percent-encoding of a decoded path for a Location header: "/" and the characters that are
// safe in a path segment stay as they are.
std::string EncodePath(std::string_view path);

// One request-log line without the line feed, e.g.
// [corvane] 2026/12/21 - 08:00:00 | 200 |    12.345µs |       127.0.0.1 | GET      "/x"
// The path is quoted with escapes so that no request can forge a line.
std::string FormatRequestLog(std::string_view time, int status, std::chrono::nanoseconds latency,
                             std::string_view client, std::string_view method,
                             std::string_view path, bool colour);

}  // namespace corvane::platform::web
