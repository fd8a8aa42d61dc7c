// The listener and its pools: one event loop per thread, one coroutine per connection that
// reads with the request parser, runs the chain where its route says and writes the answer,
// and the pools for the handlers that may block.
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <thread>

// GCC 12 pairs Asio's coroutine-frame allocation (aligned_alloc) with its matching delete
// wrongly when it inlines both; the pairing is Asio's own and correct.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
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

class Server {
 public:
  // One event loop per thread, each owning the connections it was handed: no loop is shared,
  // so threads never contend for one queue or wake each other for work that is not theirs.
  Server(Engine::Impl& engine, unsigned loops)
      : engine_(engine), pool_(kBlockingThreads, kPoolIdle), heavy_pool_(kHeavyThreads, kPoolIdle) {
    for (unsigned i = 0; i < loops; ++i) loops_.push_back(std::make_unique<net::io_context>(1));
  }

  net::io_context& io() { return *loops_.front(); }
  std::vector<std::unique_ptr<net::io_context>>& loops() { return loops_; }

  net::awaitable<void> Accept(tcp::acceptor& acceptor) {
    size_t next = 0;
    for (;;) {
      net::io_context& loop = *loops_[next];
      next = (next + 1) % loops_.size();
      auto [ec, socket] = co_await acceptor.async_accept(loop, kTuple);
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
      net::co_spawn(loop, Session(std::move(socket)), net::detached);
    }
  }

 private:
  net::awaitable<void> Session(tcp::socket socket) {
    try {
      co_await Serve(socket);
    } catch (const std::exception& e) {
      log::Error("connection failed", {{"err", e.what()}});
    }
    error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
  }

  net::awaitable<void> Serve(tcp::socket& socket) {
    beast::flat_buffer buffer;
    Request request;
    Response response;
    std::string head;
    request.remote_address = ClientAddress(socket);
    const Limits& limits = engine_.limits;

    for (;;) {
      ResetRequest(request);
      RequestParser parser(request, limits);
      const auto started = std::chrono::steady_clock::now();
      auto [ec, read] = co_await http::async_read_header(socket, buffer, parser, kTuple);
      if (!ec && !parser.is_done()) {
        if (parser.expect_continue()) {
          static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
          auto [wec, written] = co_await net::async_write(
              socket, net::buffer(kContinue.data(), kContinue.size()), kTuple);
          if (wec) co_return;
        }
        std::tie(ec, read) = co_await http::async_read(socket, buffer, parser, kTuple);
      }
      if (ec) {
        const int status = ReadFailureStatus(ec);
        if (status != 0) co_await Refuse(socket, buffer, request, status, started);
        co_return;
      }

      if (!CompleteRequest(parser, request)) {
        co_await Refuse(socket, buffer, request, 400, started);
        co_return;
      }

      const bool keep_alive = parser.keep_alive();
      ResetResponse(response);
      {
        Context context(request, response);
        const Engine::Impl::Selection selection = engine_.Select(request, &context.params());
        context.SetChain(selection.chain);
        context.SetRoute(selection.route);
        if (selection.execution == Execution::kBlocking) {
          auto work = [&context] { Engine::Impl::Run(context); };
          co_await RunOnPool(pool_, work);
        } else if (selection.execution == Execution::kHeavy) {
          auto work = [this, &context] {
            heavy_running_.fetch_add(1, std::memory_order_relaxed);
            Engine::Impl::Run(context);
            // Heavy handlers free many small blocks. When the last one running ends, hand the
            // pages back to the system rather than keep a burst's high-water mark for good;
            // under steady load this seldom runs, so it costs nothing there.
            if (heavy_running_.fetch_sub(1, std::memory_order_acq_rel) == 1) ::malloc_trim(0);
          };
          co_await RunOnPool(heavy_pool_, work);
        } else {
          Engine::Impl::Run(context);
        }
      }
      if (response.abandon) co_return;

      SerializeHead(head, response, keep_alive, parser.http_version());
      const bool send_body = HasBody(response.status) && request.method != "HEAD";
      std::array<net::const_buffer, 2> buffers{
          net::buffer(head), send_body ? net::buffer(response.body) : net::const_buffer()};
      auto [wec, written] = co_await net::async_write(socket, buffers, kTuple);
      if (wec) {
        if (IsBrokenConnection(wec)) {
          log::Error("broken connection",
                     {{"err", wec.message()}, {"client", request.remote_address}});
        }
        co_return;
      }
      if (!keep_alive) co_return;
    }
  }

  // Answers a request that cannot be served, then reads what the client still sends so that
  // closing does not reset the connection before the answer arrives.
  net::awaitable<void> Refuse(tcp::socket& socket, beast::flat_buffer& buffer,
                              const Request& request, int status,
                              std::chrono::steady_clock::time_point started) {
    const Response response = RefusalResponse(status);
    std::string head;
    SerializeHead(head, response, /*keep_alive=*/false, 11);
    std::array<net::const_buffer, 2> buffers{net::buffer(head), net::buffer(response.body)};
    auto [wec, written] = co_await net::async_write(socket, buffers, kTuple);

    const auto latency = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::steady_clock::now() - started);
    const std::string_view target = request.target;
    const std::string_view method = request.method;
    WriteStdoutLine(FormatRequestLog(RequestLogTime(), status, latency, request.remote_address,
                                     method.empty() ? std::string_view("-") : method,
                                     target.substr(0, target.find('?')), engine_.colour));
    if (wec) co_return;

    error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    buffer.clear();
    size_t drained = 0;
    const size_t cap = engine_.limits.max_body_bytes * 4 + (64u << 10);
    char sink[16384];
    while (drained < cap) {
      auto [rec, got] = co_await socket.async_read_some(net::buffer(sink), kTuple);
      if (rec) break;
      drained += got;
    }
  }

  Engine::Impl& engine_;
  std::vector<std::unique_ptr<net::io_context>> loops_;
  ElasticPool pool_;
  ElasticPool heavy_pool_;
  std::atomic<int> heavy_running_{0};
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

}  // namespace

Error Engine::Run(std::string_view address, std::function<void(unsigned short)> on_listening) {
  // A peer that has gone must show up as a write error, not end the process.
  ::signal(SIGPIPE, SIG_IGN);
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
  if (on_listening) {
    const tcp::endpoint bound = acceptor.local_endpoint(ec);
    on_listening(bound.port());
  }
  std::vector<std::thread> threads;
  threads.reserve(cores - 1);
  auto& loops = server.loops();
  // A loop without connections yet must not return from run().
  std::vector<net::executor_work_guard<net::io_context::executor_type>> keep;
  for (auto& loop : loops) keep.push_back(net::make_work_guard(*loop));
  for (unsigned i = 1; i < cores; ++i) threads.emplace_back([&loops, i] { loops[i]->run(); });
  io.run();
  for (std::thread& t : threads) t.join();
  return Error("listen tcp " + shown + ": server stopped");
}

}  // namespace corvane::platform::web
