// The engine over a real socket: a handler that blocks holds only its own connection.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/web/web.hpp"

namespace corvane::platform::web {
namespace {

// Returns the descriptor even when a step failed, since the checks here do not end the test.
// Exchange closes it, so each descriptor goes to exactly one Exchange call.
int Connect(unsigned short port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // A stalled server fails the test instead of hanging it.
  timeval bound{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  return fd;
}

// Sends one request and reads until the server closes the connection.
std::string Exchange(int fd, const std::string& request) {
  // An empty request is allowed: send returns 0, which equals its size, and the function then just
  // waits for the close.
  EXPECT_EQ(::send(fd, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
  std::string reply;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // Zero means the server closed; a negative value is an error or the 30 second timeout. Either
    // way the bytes so far are returned, and the caller's checks judge them.
    if (n <= 0) break;
    reply.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return reply;
}

// Without "Connection: close" an HTTP/1.1 server may keep the connection open, and Exchange would
// not see the end of the reply.
std::string Get(const std::string& path) {
  return "GET " + path + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n";
}

TEST(ServerTest, BlockingHandlersDoNotStallOtherConnections) {
  // As many blocked handlers as there are I/O threads: run inline, they would hold them all.
  const unsigned blocked = std::max(2u, std::thread::hardware_concurrency());
  std::mutex mutex;
  std::condition_variable changed;
  unsigned entered = 0;
  bool released = false;

  // Lives until the process ends: the server never returns.
  auto* engine = new Engine(Mode::kRelease);
  engine->Handle(
      "GET", "/slow", "slow",
      [&](Context& c) {
        std::unique_lock lock(mutex);
        ++entered;
        changed.notify_all();
        // Waiting gives up the mutex, so the other handlers can enter and be counted while this
        // one is parked.
        changed.wait(lock, [&] { return released; });
        c.Data(200, "text/plain", "slow done");
      },
      Execution::kBlocking);
  engine->Handle("GET", "/fast", "fast", [](Context& c) { c.Data(200, "text/plain", "fast"); });
  engine->Handle(
      "GET", "/boom", "boom", [](Context&) -> void { throw std::runtime_error("boom"); },
      Execution::kBlocking);

  std::promise<unsigned short> listening;
  std::thread([engine, &listening] {
    // The address names no port, so the test learns the real one from the callback, through the
    // promise.
    Error err =
        engine->Run("127.0.0.1:", [&listening](unsigned short port) { listening.set_value(port); });
    ADD_FAILURE() << "server returned: " << err.message();
  }).detach();
  const unsigned short port = listening.get_future().get();

  std::vector<std::future<std::string>> slow;
  for (unsigned i = 0; i < blocked; ++i) {
    const int fd = Connect(port);
    slow.push_back(std::async(std::launch::async, [fd] { return Exchange(fd, Get("/slow")); }));
  }
  {
    std::unique_lock lock(mutex);
    // The fast requests prove something only once every slow handler is inside at the same moment.
    changed.wait(lock, [&] { return entered == blocked; });
  }

  for (int i = 0; i < 20; ++i) {
    const std::string reply = Exchange(Connect(port), Get("/fast"));
    ASSERT_EQ(reply.substr(0, 15), "HTTP/1.1 200 OK") << reply;
    ASSERT_EQ(reply.substr(reply.size() - 4), "fast");
  }
  // An exception that leaves a handler becomes a 500 with an empty body, even while the slow
  // handlers are still parked.
  const std::string failed = Exchange(Connect(port), Get("/boom"));
  EXPECT_EQ(failed.substr(0, 12), "HTTP/1.1 500");
  EXPECT_NE(failed.find("Content-Length: 0\r\n"), std::string::npos);

  {
    // Set under the mutex, so a handler that has just found the flag false cannot miss the
    // notification before it sleeps.
    std::lock_guard lock(mutex);
    released = true;
  }
  changed.notify_all();
  for (auto& reply : slow) {
    const std::string text = reply.get();
    EXPECT_EQ(text.substr(0, 15), "HTTP/1.1 200 OK");
    EXPECT_EQ(text.substr(text.size() - 9), "slow done");
  }
}

TEST(ServerTest, StopAnswersTheRequestBeingHandledAndThenRunReturns) {
  std::mutex mutex;
  std::condition_variable changed;
  bool entered = false;
  bool released = false;
  Engine engine(Mode::kRelease);
  engine.Handle(
      "GET", "/slow", "slow",
      [&](Context& c) {
        std::unique_lock lock(mutex);
        entered = true;
        changed.notify_all();
        changed.wait(lock, [&] { return released; });
        c.Data(200, "text/plain", "slow done");
      },
      Execution::kHeavy);

  std::promise<unsigned short> listening;
  // Run blocks until stopped, so it gets its own thread, and the future keeps its result for the
  // last check.
  std::future<Error> ran = std::async(std::launch::async, [&] {
    return engine.Run("127.0.0.1:", [&](unsigned short port) { listening.set_value(port); });
  });
  const unsigned short port = listening.get_future().get();
  // Kept alive and idle: closed by the stop, not waited for.
  const int idle = Connect(port);
  // Asks for no close, so the "Connection: close" found in the reply comes from the stop.
  const std::string keep = "GET /slow HTTP/1.1\r\nHost: t\r\n\r\n";
  const int busy = Connect(port);
  std::future<std::string> answer =
      std::async(std::launch::async, [busy, keep] { return Exchange(busy, keep); });
  {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return entered; });
  }
  // Must come back while the handler is still parked, because the release happens later on this
  // same thread.
  engine.Stop(std::chrono::seconds(30));
  // Sends nothing and reads to the end: the idle connection is closed without a byte.
  EXPECT_EQ(Exchange(idle, ""), "");
  EXPECT_EQ(ran.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  {
    std::lock_guard lock(mutex);
    released = true;
  }
  changed.notify_all();
  const std::string text = answer.get();
  EXPECT_EQ(text.substr(0, 15), "HTTP/1.1 200 OK") << text;
  EXPECT_NE(text.find("Connection: close\r\n"), std::string::npos) << text;
  EXPECT_FALSE(ran.get()) << "Run reported an error";
}

TEST(ServerTest, StopBeforeRunMakesRunReturnAtOnce) {
  Engine engine(Mode::kRelease);
  // The stop has to be remembered, since no server is running yet to receive it.
  engine.Stop(std::chrono::seconds(30));
  EXPECT_FALSE(engine.Run("127.0.0.1:"));
}

}  // namespace
}  // namespace corvane::platform::web
