// Raw bytes sent to the real HTTP service (engine, middleware chain, web-interface files and
// the REST routes over a scratch configuration directory) on a loopback socket, the way a
// client would: nothing may crash, hang, or end in a handler's escaped exception, and any
// answer starts with an HTTP/1.1 status line.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "api/api.hpp"
#include "config/config.hpp"
#include "core/service.hpp"
#include "model/model.hpp"
#include "pipeline.hpp"
#include "platform/log/log.hpp"
#include "platform/web/web.hpp"
#include "storage/file.hpp"

namespace {

namespace web = corvane::platform::web;

// A client every seed can name, so the routes with an id reach a record.
constexpr const char* kSeedId = "6ba7b810-9dad-41d1-80b4-00c04fd430c8";
constexpr int kIoTimeoutMs = 10000;

std::string root;
std::string conf_dir;
uint16_t port = 0;
corvane::core::Service* service = nullptr;
std::mutex fault_mutex;
std::string fault_line;  // the first fault logged, if any
web::Engine* engine = nullptr;

[[noreturn]] void Fail(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "http_request: %s %.*s\n", what, static_cast<int>(detail.size()),
               detail.data());
  std::abort();
}

void WriteFile(const std::string& path, std::string_view text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    Fail("cannot write", path);
  }
  ::close(fd);
}

void StoreSeedClient() {
  corvane::model::Client c;
  c.Id = kSeedId;
  c.Name = "seed";
  c.Email = "seed@example.com";
  c.Enable = true;
  c.PresharedKey = "5u2k7B2E/iS54zv6mfPRKd57Vf9jPPc7n/ESwxA/qSw=";
  c.AllowedIPs = std::vector<std::string>{"0.0.0.0/0"};
  c.Address = std::vector<std::string>{"10.6.6.2/32"};
  c.PrivateKey = "MJ+mjI5fvdwkhnUF4APnLYUfElPLSqutaNSeteFAmEU=";
  c.PublicKey = "IruAHZXR6CRvHQWM+nN+jyX39Lakq7TCAtmvXvki0Vo=";
  if (corvane::Error err = service->store().Write(kSeedId, c))
    Fail("seed client", err.message());
}

// Keeps the scratch directory small: the records the inputs created go, the seed comes back.
void ResetRecords() {
  DIR* d = ::opendir(conf_dir.c_str());
  if (d == nullptr) Fail("cannot list", conf_dir);
  std::vector<std::string> doomed;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (corvane::storage::IsClientRecordName(name)) doomed.push_back(name);
  }
  ::closedir(d);
  for (const std::string& name : doomed) ::unlink((conf_dir + "/" + name).c_str());
  StoreSeedClient();
}

uint16_t FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    Fail("no free port");
  }
  ::close(fd);
  return ntohs(a.sin_port);
}

// The value of the line's msg field, unquoted. Lines start "time=... level=... msg=...":
// the message is the logger's own text, while every field after it may echo the input.
std::string MessageOf(std::string_view line) {
  for (std::string_view key : {"time=", "level=", "msg="}) {
    if (!line.starts_with(key)) return {};
    line.remove_prefix(key.size());
    std::string value;
    size_t end = 0;
    if (!line.empty() && line.front() == '"') {
      for (end = 1; end < line.size() && line[end] != '"'; ++end) {
        if (line[end] == '\\' && end + 1 < line.size()) ++end;
        value += line[end];
      }
      ++end;
    } else {
      end = std::min(line.find(' '), line.size());
      value = line.substr(0, end);
    }
    if (key == "msg=") return value;
    line.remove_prefix(std::min(end + 1, line.size()));
  }
  return {};
}

bool WaitFor(int fd, short events);

// libFuzzer's timer signal interrupts system calls: every call here is retried.
int Connect() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    // An interrupted connect goes on by itself; its outcome shows once the socket is writable.
    int err = errno;
    if (err == EINTR && WaitFor(fd, POLLOUT)) {
      socklen_t len = sizeof err;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    }
    if (err != 0) {
      ::close(fd);
      errno = err;
      return -1;
    }
  }
  return fd;
}

// Shows where every thread of the service stands, for a request that never ends.
void DumpThreads() {
  const std::string command = "gdb -p " + std::to_string(::getpid()) +
                              " -batch -nx -ex 'thread apply all bt 25' >&2 2>/dev/null";
  if (std::system(command.c_str()) != 0) std::fprintf(stderr, "http_request: no gdb\n");
}

bool WaitFor(int fd, short events) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kIoTimeoutMs);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n == 1) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char templ[] = "/dev/shm/corvane-fuzz-http-XXXXXX";
  char* made = ::mkdtemp(templ);
  if (made == nullptr) {
    char fallback[] = "/tmp/corvane-fuzz-http-XXXXXX";
    made = ::mkdtemp(fallback);
    if (made == nullptr) Fail("cannot make a directory");
  }
  root = made;
  // The service still runs at exit but has no request left in flight.
  std::atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
  });
  conf_dir = root + "/conf";
  const std::string ui = root + "/ui";
  ::mkdir(conf_dir.c_str(), 0700);
  ::mkdir(ui.c_str(), 0755);
  ::mkdir((ui + "/assets").c_str(), 0755);
  WriteFile(ui + "/index.html", "<!doctype html><title>Corvane</title>\n");
  WriteFile(ui + "/assets/app.js", std::string(3000, 'x'));
  corvane::config::Config config;
  config.conf_dir = conf_dir;
  config.interface_name = "wg0.conf";
  // E-mail attempts are refused at once instead of waiting on a real server.
  config.smtp.host = "127.0.0.1";
  config.smtp.port_text = "1";
  config.smtp.port = 1;
  auto [store, store_err] = corvane::storage::Store::Open(conf_dir);
  if (store_err) Fail("store", store_err.message());
  // Never destroyed, like the engine below: its handlers may still run during exit.
  service = new corvane::core::Service(std::move(config), std::move(store),
                                       corvane::core::SystemClock());

  corvane::platform::log::SetSinkForTest([](std::string_view line) {
    // An exception that reached the recovery step or a session is a fault: their own lines
    // say so in the message, which no input can supply (a validation line may echo any text).
    const std::string msg = MessageOf(line);
    if (msg == "panic recovered" || msg == "connection failed") {
      std::lock_guard lock(fault_mutex);
      if (fault_line.empty()) fault_line = std::string(line.substr(0, 4000));
    }
  });
  // The request log goes to standard output; the fuzzer's own lines to standard error.
  const int null = ::open("/dev/null", O_WRONLY);
  ::dup2(null, STDOUT_FILENO);
  ::close(null);

  if (auto [server, err] = service->ReadServer(); err) Fail("server record", err.message());
  StoreSeedClient();

  port = FreePort();
  std::thread([ui] {
    // Never destroyed: the service's threads still run while exit handlers do, and a
    // connection that the last input left closing must not meet a freed engine.
    engine = new web::Engine(web::Mode::kRelease);
    corvane::BuildPipeline(*engine, {.ui_root = ui});
    corvane::api::ApplyRoutes(*engine, *service);
    corvane::Error err = engine->Run("127.0.0.1:" + std::to_string(port));
    Fail("service stopped", err.message());
  }).detach();
  for (int i = 0; i < 500; ++i) {
    const int fd = Connect();
    if (fd >= 0) {
      ::close(fd);
      return 0;
    }
    ::usleep(10000);
  }
  Fail("service does not accept connections");
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static unsigned runs = 0;
  if (++runs % 256 == 0) ResetRecords();

  const int fd = Connect();
  if (fd < 0) Fail("connect", std::strerror(errno));
  size_t sent = 0;
  while (sent < size) {
    if (!WaitFor(fd, POLLOUT)) {
      DumpThreads();
      Fail("service stopped reading");
    }
    const ssize_t n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the service may close early on a bad request
    sent += static_cast<size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);

  std::string answer;
  char buffer[16384];
  for (;;) {
    if (!WaitFor(fd, POLLIN)) {
      DumpThreads();
      Fail("connection left open after the client finished");
    }
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (answer.size() < 64) answer.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);

  if (!answer.empty() && answer.rfind("HTTP/1.1 ", 0) != 0) Fail("not an HTTP answer", answer);
  std::lock_guard lock(fault_mutex);
  if (!fault_line.empty()) Fail("fault logged:", fault_line);
  return 0;
}
