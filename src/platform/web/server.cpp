// The listener and its pools: one event loop per thread, one coroutine per connection that
// reads with the request parser, runs the chain where its route says and writes the answer,
// and the pools for the handlers that may block.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <list>
#include <thread>

// GCC 12 pairs Asio's coroutine-frame allocation (aligned_alloc) with its matching delete
// wrongly when it inlines both; the pairing is Asio's own and correct.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#if !defined(__clang__)
// With the sanitizers, GCC 12 takes the empty boost::optional that Beast's parser returns for
// a missing Content-Length for one that may be read uninitialized; it is never read.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <boost/asio.hpp>
#include <boost/asio/experimental/as_tuple.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "platform/ascii.hpp"
#include "platform/log/log.hpp"
#include "platform/web/engine_impl.hpp"
#include "platform/web/pool.hpp"
#include "platform/web/request_parser.hpp"
#include "platform/web/response_writer.hpp"
#include "platform/web/work_queue.hpp"

namespace corvane::platform::web {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using boost::system::error_code;

constexpr auto kTuple = net::as_tuple(net::use_awaitable);
// Handlers that wait on other hosts each hold one of these threads.
constexpr size_t kBlockingThreads = 64;
// Heavy handlers are CPU and disk bound: one thread per core. The memory they hold together
// is bounded by the handlers themselves (they wait for room before they read).
const size_t kHeavyThreads = std::max(1u, std::thread::hardware_concurrency());
// A pool thread that found no work for this long ends; the next burst starts it again.
constexpr std::chrono::milliseconds kPoolIdle{2000};
// How long no heavy handler must have run before the memory they freed is handed back.
constexpr std::chrono::milliseconds kTrimDelay{200};

std::string ClientAddress(const tcp::socket& socket) {
  error_code ec;
  const tcp::endpoint remote = socket.remote_endpoint(ec);
  if (ec) return "";
  net::ip::address address = remote.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = net::ip::make_address_v4(net::ip::v4_mapped, address.to_v6());
  }
  return address.to_string();
}

void ResetRequest(Request& request) {
  request.method.clear();
  request.target.clear();
  request.path.clear();
  request.query.clear();
  request.headers.clear();
  request.body.clear();
  // A large body once should not pin its memory for the life of the connection.
  if (request.body.capacity() > (64u << 10)) request.body.shrink_to_fit();
}

void ResetResponse(Response& response) {
  response.status = 200;
  response.headers.clear();
  response.body.clear();
  response.abandon = false;
  response.retain.reset();
  if (response.body.capacity() > (256u << 10)) response.body.shrink_to_fit();
}

bool IsBrokenConnection(const error_code& ec) {
  return ec == net::error::broken_pipe || ec == net::error::connection_reset ||
         ec == net::error::connection_aborted;
}

// Runs `work` on the pool and resumes the coroutine on its own executor afterwards.
template <typename Work>
net::awaitable<void> RunOnPool(ElasticPool& pool, Work& work) {
  co_await net::async_initiate<decltype(net::use_awaitable), void()>(
      [&pool, &work](auto handler) {
        // The pool holds copyable work; the completion handler moves only.
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        pool.Post([&work, shared]() mutable {
          work();
          auto executor = net::get_associated_executor(*shared);
          net::post(executor, std::move(*shared));
        });
      },
      net::use_awaitable);
}

// Runs `work` on the queue and resumes the coroutine on its own executor afterwards; false at
// once, without running it, when the queue is full.
template <typename Work>
net::awaitable<bool> RunOnQueue(WorkQueue& queue, Work& work) {
  co_return co_await net::async_initiate<decltype(net::use_awaitable), void(bool)>(
      [&queue, &work](auto handler) {
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        const bool taken = queue.TryPost([&work, shared]() mutable {
          work();
          auto executor = net::get_associated_executor(*shared);
          net::post(executor, [shared]() mutable { std::move (*shared)(true); });
        });
        if (!taken) {
          auto executor = net::get_associated_executor(*shared);
          net::post(executor, [shared]() mutable { std::move (*shared)(false); });
        }
      },
      net::use_awaitable);
}

using Clock = std::chrono::steady_clock;

// The longest a refused connection is kept open to read what its client still sends, so
// that the answer is not lost to a reset.
constexpr auto kLinger = std::chrono::seconds(5);
// Answers are written in slices of this size, each under a fresh write deadline.
constexpr size_t kWriteSlice = 1 << 20;

// One open connection as its loop's deadline sweep sees it.
struct Connection {
  tcp::socket* socket;
  Clock::time_point deadline = Clock::time_point::max();
  // Waiting for a request that has not begun, or lingering after a refusal: a stop closes it
  // at once.
  bool idle = false;

  void ExpireIn(std::chrono::milliseconds span) { deadline = Clock::now() + span; }
  void NoDeadline() { deadline = Clock::time_point::max(); }
};

// An event loop and the connections it owns; both are touched only from its own thread.
struct Loop {
  net::io_context io{1};
  std::list<Connection*> connections;
  net::steady_timer* sweep_timer = nullptr;  // the sweep's, while it runs
};

// How many connections may be served at once and how many more may be answered 503 while
// the cap is reached: both below the descriptor limit, leaving room for the descriptors that
// handlers and the loops open themselves.
struct ConnectionCaps {
  size_t served;
  size_t refused;
};

ConnectionCaps ChooseConnectionCaps(size_t wanted, unsigned loops) {
  rlimit limit{};
  size_t descriptors = 1024;
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    descriptors = static_cast<size_t>(limit.rlim_cur);
  }
  const size_t reserved = 64 + 4 * loops + 4 * (kBlockingThreads + kHeavyThreads);
  const size_t usable = descriptors > reserved + 16 ? descriptors - reserved : 16;
  size_t served = usable - usable / 8;
  if (wanted != 0) served = std::min(wanted, served);
  return {served, std::max<size_t>(usable - served, 4)};
}

class Server {
 public:
  // One event loop per thread, each owning the connections it was handed: no loop is shared,
  // so threads never contend for one queue or wake each other for work that is not theirs.
  Server(Engine::Impl& engine, unsigned loops)
      : engine_(engine),
        caps_(ChooseConnectionCaps(engine.limits.max_connections, loops)),
        // A quarter of the budget for one client address, or one largest body if that is more.
        budget_(engine.limits.body_budget,
                std::max(engine.limits.body_budget / 4, engine.limits.max_body_bytes)),
        pool_(kBlockingThreads, kPoolIdle),
        heavy_pool_(kHeavyThreads, kPoolIdle) {
    for (unsigned i = 0; i < loops; ++i) loops_.push_back(std::make_unique<Loop>());
  }

  net::io_context& io() { return loops_.front()->io; }
  std::vector<std::unique_ptr<Loop>>& loops() { return loops_; }
  bool stopped() const { return stopping_.load(std::memory_order_acquire); }

  // From any thread. Each loop's sweep then closes the idle connections, cuts every connection
  // once the grace has passed, and stops every loop once none is left.
  void Stop(tcp::acceptor& acceptor, std::chrono::milliseconds grace) {
    if (stopping_.load(std::memory_order_acquire)) return;
    stop_deadline_.store((Clock::now() + grace).time_since_epoch().count(),
                         std::memory_order_relaxed);
    stopping_.store(true, std::memory_order_release);
    net::post(io(), [&acceptor] {
      error_code ignored;
      acceptor.close(ignored);
    });
    for (auto& loop : loops_) {
      net::post(loop->io, [loop = loop.get()] {
        if (loop->sweep_timer != nullptr) loop->sweep_timer->cancel();
      });
    }
  }

  net::awaitable<void> Accept(tcp::acceptor& acceptor) {
    size_t next = 0;
    for (;;) {
      Loop& loop = *loops_[next];
      next = (next + 1) % loops_.size();
      auto [ec, socket] = co_await acceptor.async_accept(loop.io, kTuple);
      if (ec) {
        if (ec == net::error::operation_aborted) co_return;
        log::Error("failed to accept connection", {{"err", ec.message()}});
        // Out of descriptors or memory: give the system a moment instead of spinning.
        net::steady_timer pause(io(), std::chrono::milliseconds(50));
        co_await pause.async_wait(kTuple);
        continue;
      }
      error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      // Counted here, before the connection's loop gets to it, so that a burst of accepts
      // cannot pass the cap; the connection's registration takes the count back at its end.
      if (open_.load(std::memory_order_relaxed) < caps_.served) {
        open_.fetch_add(1, std::memory_order_relaxed);
        net::co_spawn(loop.io, Session(loop, std::move(socket)), net::detached);
      } else if (refusing_.load(std::memory_order_relaxed) < caps_.refused) {
        refusing_.fetch_add(1, std::memory_order_relaxed);
        net::co_spawn(loop.io, RefuseBusy(loop, std::move(socket)), net::detached);
      }
      // Beyond both caps the socket closes here, unanswered.
    }
  }

  // Cuts the connections of the loop whose deadline has passed. Runs on the loop's thread,
  // where every connection of the loop lives, so a connection is always waiting on its
  // socket (or has no deadline) when this looks at it.
  net::awaitable<void> Sweep(Loop& loop) {
    const Limits& limits = engine_.limits;
    const auto shortest = std::min({limits.request_timeout, limits.idle_timeout,
                                    limits.write_timeout, std::chrono::milliseconds(kLinger)});
    const auto tick = std::clamp<std::chrono::milliseconds>(
        shortest / 4, std::chrono::milliseconds(20), std::chrono::seconds(1));
    net::steady_timer timer(loop.io);
    loop.sweep_timer = &timer;
    for (;;) {
      const bool stopping = stopping_.load(std::memory_order_acquire);
      timer.expires_after(stopping ? std::chrono::milliseconds(20) : tick);
      co_await timer.async_wait(kTuple);
      const Clock::time_point now = Clock::now();
      if (stopping_.load(std::memory_order_acquire)) {
        if (open_.load(std::memory_order_acquire) == 0 &&
            refusing_.load(std::memory_order_acquire) == 0) {
          loop.sweep_timer = nullptr;
          for (auto& each : loops_) each->io.stop();
          co_return;
        }
        const Clock::time_point cut_all(
            Clock::duration(stop_deadline_.load(std::memory_order_relaxed)));
        for (Connection* connection : loop.connections) {
          if (connection->idle || now >= cut_all) connection->deadline = now;
        }
      }
      for (Connection* connection : loop.connections) {
        if (connection->deadline > now) continue;
        // Its pending operation ends with an error; the connection then closes as usual.
        error_code ignored;
        connection->socket->cancel(ignored);
        connection->socket->shutdown(tcp::socket::shutdown_both, ignored);
        connection->NoDeadline();
      }
    }
  }

 private:
  // Enters a connection in its loop's sweep for as long as it lives, and takes it out of the
  // count that its acceptance added it to when it ends.
  class Registration {
   public:
    Registration(Loop& loop, tcp::socket& socket, std::atomic<size_t>& count)
        : loop_(loop), count_(count) {
      connection_.socket = &socket;
      entry_ = loop_.connections.insert(loop_.connections.end(), &connection_);
    }
    ~Registration() {
      loop_.connections.erase(entry_);
      count_.fetch_sub(1, std::memory_order_relaxed);
    }
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    Connection& connection() { return connection_; }

   private:
    Loop& loop_;
    std::atomic<size_t>& count_;
    Connection connection_;
    std::list<Connection*>::iterator entry_;
  };

  net::awaitable<void> Session(Loop& loop, tcp::socket socket) {
    {
      Registration registration(loop, socket, open_);
      try {
        co_await Serve(socket, registration.connection());
      } catch (const std::exception& e) {
        log::Error("connection failed", {{"err", e.what()}});
      }
    }
    error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
  }

  // A connection past the cap: answered 503 at once, without reading its request.
  net::awaitable<void> RefuseBusy(Loop& loop, tcp::socket socket) {
    {
      Registration registration(loop, socket, refusing_);
      beast::flat_buffer buffer;
      Request request;
      request.remote_address = ClientAddress(socket);
      try {
        co_await Refuse(socket, registration.connection(), buffer, request, 503, Clock::now());
      } catch (const std::exception& e) {
        log::Error("connection failed", {{"err", e.what()}});
      }
    }
    error_code ignored;
    socket.close(ignored);
  }

  net::awaitable<void> Serve(tcp::socket& socket, Connection& connection) {
    beast::flat_buffer buffer;
    Request request;
    Response response;
    std::string head;
    request.remote_address = ClientAddress(socket);
    const Limits& limits = engine_.limits;

    // The first request's time runs from the connection's start.
    connection.ExpireIn(limits.request_timeout);
    for (bool first = true;; first = false) {
      ResetRequest(request);
      if (buffer.size() == 0) {
        // Kept alive: idle until the next request begins, then its own time runs. The first
        // request's time runs from the connection's start.
        if (!first) connection.ExpireIn(limits.idle_timeout);
        if (stopped()) co_return;
        connection.idle = true;
        auto [wait_ec] = co_await socket.async_wait(tcp::socket::wait_read, kTuple);
        connection.idle = false;
        if (wait_ec) co_return;
        if (!first) connection.ExpireIn(limits.request_timeout);
      } else if (!first) {
        connection.ExpireIn(limits.request_timeout);
      }
      RequestParser parser(request, limits, budget_);
      const auto started = Clock::now();
      auto [ec, read] = co_await http::async_read_header(socket, buffer, parser, kTuple);
      if (!ec && !CompleteRequest(parser, request)) {
        co_await Refuse(socket, connection, buffer, request, 400, started);
        co_return;
      }
      HeadVerdict verdict;
      if (!ec && !parser.is_done()) {
        // Decided before any of the body is read or counted against the budget.
        if (engine_.head_check) verdict = engine_.head_check(request);
        if (verdict.max_body_bytes) {
          const auto length = parser.content_length();
          if (length && *length > *verdict.max_body_bytes) {
            co_await Refuse(socket, connection, buffer, request, 413, started);
            co_return;
          }
          parser.body_limit(*verdict.max_body_bytes);
        }
      }
      const bool read_body = !ec && !parser.is_done() && !verdict.answer;
      if (read_body) {
        if (parser.expect_continue()) {
          static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
          connection.ExpireIn(limits.write_timeout);
          auto [wec, written] = co_await net::async_write(
              socket, net::buffer(kContinue.data(), kContinue.size()), kTuple);
          if (wec) co_return;
        }
        connection.ExpireIn(limits.request_timeout);
        std::tie(ec, read) = co_await http::async_read(socket, buffer, parser, kTuple);
      }
      if (ec) {
        const int status = ReadFailureStatus(parser, ec);
        // What a refused body took goes back at once, not after the refusal's linger.
        parser.ReleaseBody();
        if (status != 0) co_await Refuse(socket, connection, buffer, request, status, started);
        co_return;
      }

      // An HTTP/1.0 chunked body may not have ended where the parser took it to, and a body
      // left unread cannot be told from the next request: either closes after the answer.
      const bool keep_alive = parser.keep_alive() && !verdict.answer &&
                              !(parser.chunked() && parser.http_version() < 11);
      ResetResponse(response);
      // Handlers take the time they need; the deadlines are for the client's side.
      connection.NoDeadline();
      {
        Context context(request, response);
        Engine::Impl::Selection selection = engine_.Select(request, &context.params());
        if (verdict.answer) {
          // The middleware chain still runs, so the answer carries its headers.
          std::vector<const Handler*> chain = engine_.middleware;
          chain.push_back(&verdict.answer);
          context.SetChain(std::move(chain));
          selection.execution = Execution::kInline;
        } else {
          context.SetChain(selection.chain);
        }
        context.SetRoute(selection.route);
        if (selection.execution == Execution::kBlocking) {
          auto work = [&context] { Engine::Impl::Run(context); };
          co_await RunOnPool(pool_, work);
        } else if (selection.execution == Execution::kHeavy) {
          auto work = [this, &context] {
            heavy_running_.fetch_add(1, std::memory_order_relaxed);
            Engine::Impl::Run(context);
            if (heavy_running_.fetch_sub(1, std::memory_order_acq_rel) == 1) TrimWhenIdle();
          };
          co_await RunOnPool(heavy_pool_, work);
        } else if (selection.execution == Execution::kQueued) {
          auto work = [&context] { Engine::Impl::Run(context); };
          if (!co_await RunOnQueue(*selection.queue, work)) {
            Context refused(request, response);
            refused.SetChain(selection.refusal_chain);
            refused.SetRoute(selection.route);
            Engine::Impl::Run(refused);
          }
        } else {
          Engine::Impl::Run(context);
        }
      }
      parser.ReleaseBody();
      if (response.abandon) co_return;

      // Once stopping, each answer is the connection's last.
      const bool again = keep_alive && !stopped();
      SerializeHead(head, response, again, parser.http_version());
      const bool send_body = HasBody(response.status) && request.method != "HEAD";
      const std::string_view body = send_body ? std::string_view(response.body) : "";
      auto wec = co_await WriteAnswer(socket, connection, head, body);
      // Written (or cut): an answer must not stay in memory while its connection idles.
      ResetResponse(response);
      if (wec) {
        if (IsBrokenConnection(wec)) {
          log::Error("broken connection",
                     {{"err", wec.message()}, {"client", request.remote_address}});
        }
        co_return;
      }
      if (verdict.answer) {
        co_await Linger(socket, connection, buffer);
        co_return;
      }
      if (!again) co_return;
    }
  }

  // Writes the head and the body, giving each slice of the body its own deadline so that a
  // client that stops reading is cut while one that reads slowly is not.
  net::awaitable<error_code> WriteAnswer(tcp::socket& socket, Connection& connection,
                                         std::string_view head, std::string_view body) {
    const std::chrono::milliseconds timeout = engine_.limits.write_timeout;
    size_t slice = std::min(body.size(), kWriteSlice);
    connection.ExpireIn(timeout);
    std::array<net::const_buffer, 2> buffers{net::buffer(head.data(), head.size()),
                                             net::buffer(body.data(), slice)};
    auto [ec, written] = co_await net::async_write(socket, buffers, kTuple);
    for (size_t offset = slice; !ec && offset < body.size(); offset += slice) {
      slice = std::min(body.size() - offset, kWriteSlice);
      connection.ExpireIn(timeout);
      std::tie(ec, written) =
          co_await net::async_write(socket, net::buffer(body.data() + offset, slice), kTuple);
    }
    co_return ec;
  }

  // Answers a request that cannot be served and closes, after reading for a short while what
  // the client still sends, so that closing does not reset the connection before the answer
  // arrives.
  net::awaitable<void> Refuse(tcp::socket& socket, Connection& connection,
                              beast::flat_buffer& buffer, const Request& request, int status,
                              Clock::time_point started) {
    const Response response = RefusalResponse(status);
    std::string head;
    SerializeHead(head, response, /*keep_alive=*/false, 11);
    const error_code wec = co_await WriteAnswer(socket, connection, head, response.body);

    const auto latency =
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - started);
    const std::string_view target = request.target;
    const std::string_view method = request.method;
    const std::string_view shown_method = method.empty() ? std::string_view("-") : method;
    WriteStdoutLine(FormatRequestLog(RequestLogTime(), status, latency, request.remote_address,
                                     shown_method, target.substr(0, target.find('?')),
                                     engine_.colour));
    if (engine_.observer) {
      engine_.observer({.method = shown_method, .route = -1, .status = status, .latency = latency});
    }
    if (wec) co_return;
    co_await Linger(socket, connection, buffer);
  }

  // Reads for a short while what the client still sends after its last answer, then lets the
  // connection close: closing with unread bytes would reset it and could lose the answer.
  net::awaitable<void> Linger(tcp::socket& socket, Connection& connection,
                              beast::flat_buffer& buffer) {
    connection.idle = true;
    error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    buffer.clear();
    connection.ExpireIn(
        std::min(engine_.limits.request_timeout, std::chrono::milliseconds(kLinger)));
    size_t drained = 0;
    const size_t cap = engine_.limits.max_body_bytes * 4 + (64u << 10);
    char sink[16384];
    while (drained < cap) {
      auto [rec, got] = co_await socket.async_read_some(net::buffer(sink), kTuple);
      if (rec) break;
      drained += got;
    }
  }

  // Heavy handlers free many small blocks. Once none has run for a moment, the engine's owner
  // may hand the pages back to the system rather than keep a burst's high-water mark for good.
  // Not at the end of each one: one client listing again and again would fault back in, every
  // time, the very pages the trim had just handed back.
  void TrimWhenIdle() {
    if (!engine_.on_heavy_idle) return;
    const uint64_t generation = heavy_ended_.fetch_add(1, std::memory_order_acq_rel) + 1;
    auto timer = std::make_shared<net::steady_timer>(io(), kTrimDelay);
    timer->async_wait([this, timer, generation](const error_code& ec) {
      if (ec || heavy_running_.load(std::memory_order_acquire) != 0 ||
          heavy_ended_.load(std::memory_order_acquire) != generation) {
        return;
      }
      heavy_pool_.Post(engine_.on_heavy_idle);
    });
  }

  Engine::Impl& engine_;
  const ConnectionCaps caps_;
  BodyBudget budget_;
  std::vector<std::unique_ptr<Loop>> loops_;
  ElasticPool pool_;
  ElasticPool heavy_pool_;
  std::atomic<int> heavy_running_{0};
  std::atomic<uint64_t> heavy_ended_{0};  // heavy handlers that have ended
  std::atomic<size_t> open_{0};
  std::atomic<size_t> refusing_{0};
  std::atomic<bool> stopping_{false};
  std::atomic<Clock::rep> stop_deadline_{0};  // once stopping: when every connection is cut
};

std::string LowerFirst(std::string text) {
  LowerInitial(text);
  return text;
}

// "host:port" with an optional [v6] host; an empty host means every interface and an empty
// port one that the system chooses.
Error ParseAddress(std::string_view address, std::string* host, unsigned short* port) {
  const size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) {
    return Error("address " + std::string(address) + ": missing port in address");
  }
  std::string_view h = address.substr(0, colon);
  const std::string_view p = address.substr(colon + 1);
  if (!h.empty() && h.front() == '[') {
    if (h.back() != ']')
      return Error("address " + std::string(address) + ": missing ']' in address");
    h = h.substr(1, h.size() - 2);
  } else if (h.find(':') != std::string_view::npos) {
    return Error("address " + std::string(address) + ": too many colons in address");
  }
  unsigned number = 0;
  if (!p.empty()) {
    const auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), number);
    if (ec != std::errc() || end != p.data() + p.size() || p.size() > 5 || number > 65535) {
      return Error("address " + std::string(address) + ": invalid port");
    }
  }
  *host = std::string(h);
  *port = static_cast<unsigned short>(number);
  return {};
}

// Calls `callback` each time `fd` is readable, until the loop stops.
net::awaitable<void> Watch(net::io_context& io, int fd, const std::function<void()>& callback) {
  const int own = ::dup(fd);
  if (own < 0) {
    log::Error("failed to watch descriptor", {{"err", std::strerror(errno)}});
    co_return;
  }
  net::posix::stream_descriptor watched(io, own);
  for (;;) {
    auto [ec] = co_await watched.async_wait(net::posix::stream_descriptor::wait_read, kTuple);
    if (ec) co_return;
    callback();
  }
}

}  // namespace

Error Engine::Run(std::string_view address, std::function<void(unsigned short)> on_listening) {
  std::string host;
  unsigned short port_number = 0;
  if (Error err = ParseAddress(address, &host, &port_number)) {
    return Error("listen tcp " + err.message());
  }
  const std::string shown(address);

  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  Server server(*impl_, cores);
  net::io_context& io = server.io();
  error_code ec;
  tcp::endpoint endpoint;
  if (host.empty()) {
    endpoint = tcp::endpoint(tcp::v6(), port_number);
  } else {
    net::ip::address literal = net::ip::make_address(host, ec);
    if (!ec) {
      endpoint = tcp::endpoint(literal, port_number);
    } else {
      tcp::resolver resolver(io);
      auto results =
          resolver.resolve(host, std::to_string(port_number), tcp::resolver::numeric_service, ec);
      if (ec || results.empty()) {
        return Error("listen tcp " + shown + ": lookup " + host + ": " +
                     LowerFirst(ec ? ec.message() : "no such host"));
      }
      // Prefer IPv4 when a name has both, as most tools do.
      endpoint = results.begin()->endpoint();
      for (const auto& entry : results) {
        if (entry.endpoint().address().is_v4()) {
          endpoint = entry.endpoint();
          break;
        }
      }
    }
  }

  tcp::acceptor acceptor(io);
  auto open_and_bind = [&](const tcp::endpoint& at) -> Error {
    error_code e;
    acceptor.close(e);
    acceptor.open(at.protocol(), e);
    if (e) return Error("listen tcp " + shown + ": socket: " + LowerFirst(e.message()));
    acceptor.set_option(tcp::acceptor::reuse_address(true), e);
    if (at.address().is_v6() && at.address().is_unspecified()) {
      acceptor.set_option(net::ip::v6_only(false), e);
    }
    acceptor.bind(at, e);
    if (e) return Error("listen tcp " + shown + ": bind: " + LowerFirst(e.message()));
    acceptor.listen(net::socket_base::max_listen_connections, e);
    if (e) return Error("listen tcp " + shown + ": listen: " + LowerFirst(e.message()));
    return {};
  };
  Error err = open_and_bind(endpoint);
  if (err && host.empty()) {
    // No IPv6 on this host: every IPv4 interface instead.
    Error v4 = open_and_bind(tcp::endpoint(tcp::v4(), port_number));
    if (!v4) err = Error();
  }
  if (err) return err;

  if (impl_->mode == Mode::kDebug) {
    const tcp::endpoint bound = acceptor.local_endpoint(ec);
    std::string line = "[corvane-debug] Listening and serving HTTP on ";
    if (bound.address().is_v6()) {
      line += "[" + bound.address().to_string() + "]";
    } else {
      line += bound.address().to_string();
    }
    line += ":" + std::to_string(bound.port());
    WriteStdoutLine(std::move(line));
  }

  net::co_spawn(io, server.Accept(acceptor), net::detached);
  if (impl_->watched_fd >= 0) {
    net::co_spawn(io, Watch(io, impl_->watched_fd, impl_->on_readable), net::detached);
  }
  {
    std::lock_guard lock(impl_->stop_mutex);
    impl_->stop = [&server, &acceptor](std::chrono::milliseconds grace) {
      server.Stop(acceptor, grace);
    };
    if (impl_->stop_requested) server.Stop(acceptor, *impl_->stop_requested);
  }
  if (on_listening) {
    const tcp::endpoint bound = acceptor.local_endpoint(ec);
    on_listening(bound.port());
  }
  std::vector<std::thread> threads;
  threads.reserve(cores - 1);
  auto& loops = server.loops();
  // A loop without connections yet must not return from run().
  std::vector<net::executor_work_guard<net::io_context::executor_type>> keep;
  for (auto& loop : loops) {
    keep.push_back(net::make_work_guard(loop->io));
    net::co_spawn(loop->io, server.Sweep(*loop), net::detached);
  }
  for (unsigned i = 1; i < cores; ++i) threads.emplace_back([&loops, i] { loops[i]->io.run(); });
  io.run();
  for (std::thread& t : threads) t.join();
  {
    std::lock_guard lock(impl_->stop_mutex);
    impl_->stop = nullptr;
  }
  if (server.stopped()) return {};
  return Error("listen tcp " + shown + ": server stopped");
}

}  // namespace corvane::platform::web
