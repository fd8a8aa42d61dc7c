// The socket side: one coroutine per connection over Beast's parser, responses written from
// plain values, and a pool for the handlers that may block.
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <ctime>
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
// Heavy handlers are CPU and disk bound and hold memory in proportion to the number of
// records; two at a time keep that bounded while one waits for the change lock.
constexpr size_t kHeavyThreads = 2;

// Fills a Request straight from the parser's callbacks, reusing its buffers.
class RequestParser : public http::basic_parser<true> {
 public:
  RequestParser(Request& request, const Limits& limits) : request_(request) {
    header_limit(static_cast<std::uint32_t>(limits.max_header_bytes));
    body_limit(limits.max_body_bytes);
  }
  bool expect_continue() const { return expect_continue_; }
  int host_count() const { return host_count_; }
  int http_version() const { return version_; }
  bool has_transfer_encoding() const { return has_transfer_encoding_; }

 private:
  void on_request_impl(http::verb, beast::string_view method, beast::string_view target,
                       int version, error_code&) override {
    request_.method.assign(method.data(), method.size());
    request_.target.assign(target.data(), target.size());
    version_ = version;
  }
  void on_response_impl(int, beast::string_view, int, error_code&) override {}
  void on_field_impl(http::field field, beast::string_view name, beast::string_view value,
                     error_code&) override {
    request_.headers.push_back(
        {std::string(name.data(), name.size()), std::string(value.data(), value.size())});
    if (field == http::field::host) ++host_count_;
    if (field == http::field::transfer_encoding) has_transfer_encoding_ = true;
    if (field == http::field::expect &&
        EqualsIgnoringAsciiCase(std::string_view(value.data(), value.size()), "100-continue")) {
      expect_continue_ = true;
    }
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(boost::optional<std::uint64_t> const& length, error_code&) override {
    if (length) request_.body.reserve(static_cast<size_t>(*length));
  }
  size_t on_body_impl(beast::string_view body, error_code&) override {
    request_.body.append(body.data(), body.size());
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, error_code&) override {
    request_.body.append(body.data(), body.size());
    return body.size();
  }
  void on_finish_impl(error_code&) override {}

  Request& request_;
  bool expect_continue_ = false;
  int host_count_ = 0;
  int version_ = 11;
  bool has_transfer_encoding_ = false;
};

const char* Reason(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 416:
      return "Requested Range Not Satisfiable";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
  }
  return "";
}

// The Date header value, formatted once per second per thread.
std::string_view DateText() {
  thread_local std::time_t cached_second = -1;
  thread_local char cached[40];
  const std::time_t now = std::time(nullptr);
  if (now != cached_second) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    std::strftime(cached, sizeof cached, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    cached_second = now;
  }
  return cached;
}

void AppendHeaderValue(std::string& out, std::string_view value) {
  // A line break in a value would start a header of its own.
  for (char c : value) out.push_back(c == '\r' || c == '\n' ? ' ' : c);
}

bool Framing(std::string_view name) {
  return EqualsIgnoringAsciiCase(name, "Content-Length") ||
         EqualsIgnoringAsciiCase(name, "Connection") ||
         EqualsIgnoringAsciiCase(name, "Transfer-Encoding");
}

bool HasBody(int status) { return status >= 200 && status != 204 && status != 304; }

void SerializeHead(std::string& out, const Response& response, bool keep_alive,
                   int request_version) {
  out.clear();
  out += "HTTP/1.1 ";
  out += std::to_string(response.status);
  out.push_back(' ');
  out += Reason(response.status);
  out += "\r\n";
  bool has_date = false;
  for (const Header& h : response.headers) {
    if (Framing(h.name)) continue;
    if (EqualsIgnoringAsciiCase(h.name, "Date")) has_date = true;
    out += h.name;
    out += ": ";
    AppendHeaderValue(out, h.value);
    out += "\r\n";
  }
  if (!has_date) {
    out += "Date: ";
    out += DateText();
    out += "\r\n";
  }
  if (HasBody(response.status)) {
    out += "Content-Length: ";
    out += std::to_string(response.body.size());
    out += "\r\n";
  }
  if (!keep_alive) {
    out += "Connection: close\r\n";
  } else if (request_version < 11) {
    out += "Connection: keep-alive\r\n";
  }
  out += "\r\n";
}

// The status for a request that could not be read, or 0 when the connection just ended.
int ReadFailureStatus(const error_code& ec) {
  if (ec == http::error::header_limit || ec == http::error::buffer_overflow) return 431;
  if (ec == http::error::body_limit) return 413;
  if (ec == http::error::end_of_stream || ec == http::error::partial_message) return 0;
  if (ec.category() == http::make_error_code(http::error::bad_method).category()) return 400;
  return 0;
}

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
net::awaitable<void> RunOnPool(net::thread_pool& pool, Work& work) {
  co_await net::async_initiate<decltype(net::use_awaitable), void()>(
      [&pool, &work](auto handler) {
        net::post(pool, [&work, handler = std::move(handler)]() mutable {
          work();
          auto executor = net::get_associated_executor(handler);
          net::post(executor, std::move(handler));
        });
      },
      net::use_awaitable);
}

class Server {
 public:
  // One event loop per thread, each owning the connections it was handed: no loop is shared,
  // so threads never contend for one queue or wake each other for work that is not theirs.
  Server(Engine::Impl& engine, unsigned loops)
      : engine_(engine), pool_(kBlockingThreads), heavy_pool_(kHeavyThreads) {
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

      std::string_view raw_path, query;
      bool valid = SplitTarget(request.target, &raw_path, &query);
      if (valid) {
        if (auto decoded = DecodePath(raw_path)) {
          request.path = std::move(*decoded);
          request.query.assign(query.data(), query.size());
        } else {
          valid = false;
        }
      }
      // HTTP/1.1 requires exactly one Host; two would make the origin checks ambiguous.
      if (parser.host_count() > 1 || (parser.http_version() >= 11 && parser.host_count() == 0)) {
        valid = false;
      }
      // A body framed by anything but chunked cannot be delimited.
      if (parser.has_transfer_encoding() && !parser.chunked()) valid = false;
      if (!valid) {
        co_await Refuse(socket, buffer, request, 400, started);
        co_return;
      }

      const bool keep_alive = parser.keep_alive();
      ResetResponse(response);
      {
        Context context(request, response);
        const Engine::Impl::Selection selection = engine_.Select(request, &context.params());
        context.SetChain(selection.chain);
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
    Response response;
    response.status = status;
    response.SetHeader("Content-Type", "text/plain; charset=utf-8");
    response.body = std::to_string(status) + " " + Reason(status);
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
  net::thread_pool pool_;
  net::thread_pool heavy_pool_;
  std::atomic<int> heavy_running_{0};
};

std::string LowerFirst(std::string text) {
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' &&
      !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

// "host:port" with an optional [v6] host; an empty host means every interface and an empty
// port one that the system chooses.
Error ParseAddress(std::string_view address, std::string* host, std::string* port) {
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
  for (char c : p) {
    if (c < '0' || c > '9') return Error("address " + std::string(address) + ": invalid port");
  }
  if (p.size() > 5 || (!p.empty() && std::stoul(std::string(p)) > 65535)) {
    return Error("address " + std::string(address) + ": invalid port");
  }
  *host = std::string(h);
  *port = p.empty() ? "0" : std::string(p);
  return {};
}

}  // namespace

Error Engine::Run(std::string_view address, std::function<void(unsigned short)> on_listening) {
  // A peer that has gone must show up as a write error, not end the process.
  ::signal(SIGPIPE, SIG_IGN);
  std::string host, port;
  if (Error err = ParseAddress(address, &host, &port)) return Error("listen tcp " + err.message());
  const std::string shown(address);

  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  Server server(*impl_, cores);
  net::io_context& io = server.io();
  error_code ec;
  tcp::endpoint endpoint;
  const auto port_number = static_cast<unsigned short>(std::stoul(port));
  if (host.empty()) {
    endpoint = tcp::endpoint(tcp::v6(), port_number);
  } else {
    net::ip::address literal = net::ip::make_address(host, ec);
    if (!ec) {
      endpoint = tcp::endpoint(literal, port_number);
    } else {
      tcp::resolver resolver(io);
      auto results = resolver.resolve(host, port, tcp::resolver::numeric_service, ec);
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
    line += ":" + std::to_string(bound.port()) + "\n";
    [[maybe_unused]] ssize_t n = ::write(STDOUT_FILENO, line.data(), line.size());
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
