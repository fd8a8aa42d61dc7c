// Corvane's entry: configuration, the configuration directory, stored records brought up to
// date, the interface file rendered once, then the HTTP service until the process is ended.
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/api.hpp"
#include "auth/gate.hpp"
#include "auth/tokens.hpp"
#include "commands.hpp"
#include "config/config.hpp"
#include "core/service.hpp"
#include "device/device.hpp"
#include "device/http_stats.hpp"
#include "pipeline.hpp"
#include "platform/dotenv/dotenv.hpp"
#include "platform/fs/fs.hpp"
#include "platform/log/log.hpp"
#include "platform/net/net.hpp"
#include "platform/web/static.hpp"
#include "platform/web/web.hpp"
#include "storage/file.hpp"
#include "util/messages.hpp"
#include "util/util.hpp"

namespace {

namespace config = corvane::config;
namespace fs = corvane::platform::fs;
namespace log = corvane::platform::log;
namespace util = corvane::util;
namespace web = corvane::platform::web;

[[noreturn]] void Fatal(const config::Problem& problem) {
  log::Fatal(problem.message, {{problem.field, problem.value}});
}

// What connections may take of the service: the engine's defaults where a setting is unset.
web::Limits ConnectionLimits(const config::Connections& set) {
  web::Limits limits;
  if (set.request_timeout) limits.request_timeout = std::chrono::seconds(*set.request_timeout);
  if (set.idle_timeout) limits.idle_timeout = std::chrono::seconds(*set.idle_timeout);
  if (set.write_timeout) limits.write_timeout = std::chrono::seconds(*set.write_timeout);
  if (set.max_connections) limits.max_connections = *set.max_connections;
  if (set.body_budget) limits.body_budget = *set.body_budget;
  return limits;
}

// How long a stop waits for the requests already read to be answered.
std::chrono::milliseconds ShutdownGrace(const config::Connections& set) {
  return std::chrono::seconds(set.shutdown_timeout.value_or(10));
}

// SIGTERM and SIGINT, blocked in every thread and read from a signalfd by the engine while it
// serves: the first stops the engine, which answers what it has read and then returns; a
// second ends the process at once, as the signal would have. One that comes during start-up
// waits until serving begins, and then stops it.
class StopSignals {
 public:
  // Before any other thread starts, so that every thread inherits the mask.
  StopSignals() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGTERM);
    sigaddset(&set_, SIGINT);
    ::pthread_sigmask(SIG_BLOCK, &set_, nullptr);
    fd_ = ::signalfd(-1, &set_, SFD_CLOEXEC | SFD_NONBLOCK);
    if (fd_ < 0) log::Fatal("failed to watch signals", {{"err", std::strerror(errno)}});
  }

  void WatchFrom(web::Engine& engine, std::chrono::milliseconds grace) {
    engine.OnReadable(fd_, [this, &engine, grace] {
      signalfd_siginfo info{};
      while (::read(fd_, &info, sizeof info) == sizeof info) {
        const int signal = static_cast<int>(info.ssi_signo);
        if (received_ != 0) Die(signal);
        received_ = signal;
        engine.Stop(grace);
      }
    });
  }

  // The signal that stopped the service, 0 when none did.
  int received() const { return received_; }

 private:
  [[noreturn]] void Die(int signal) {
    ::signal(signal, SIG_DFL);
    ::pthread_sigmask(SIG_UNBLOCK, &set_, nullptr);
    ::raise(signal);
    ::_exit(128 + signal);
  }

  sigset_t set_;
  int fd_ = -1;
  int received_ = 0;  // touched on the engine's watching thread, then after it has returned
};

// With access control on, a body is read only for a caller whose headers carry valid
// credentials, so that nobody can hold the body budget before signing in. The routes that
// answer without credentials take a small body at most.
constexpr size_t kPublicBodyBytes = 4 << 10;

web::HeadCheck CredentialsBeforeBody(corvane::auth::AccessControl& access,
                                     const corvane::api::HeadAccess& routes) {
  return [&access, &routes](const web::Request& head) {
    web::HeadVerdict verdict;
    const std::optional<corvane::auth::Access> needed = routes.Of(head);
    if (!needed || *needed == corvane::auth::Access::kPublic) {
      // Sign-in takes a password, the rest no body at all: a few KiB is plenty, and nobody
      // unknown can hold more of the body budget.
      verdict.max_body_bytes = kPublicBodyBytes;
    } else if (auto refusal = access.Check(*needed, head)) {
      verdict.answer = [refusal = *refusal](web::Context& c) { corvane::auth::Refuse(c, refusal); };
    }
    return verdict;
  };
}

// Creates the configuration directory if it is missing and opens the store over it.
corvane::storage::Store OpenStore(const std::string& dir) {
  auto [exists, err] = util::DirectoryExists(dir);
  if (err) log::Fatal(util::kLogCreateDirectory, {{"err", err.message()}, {"dir", dir}});
  if (!exists && ::mkdir(dir.c_str(), 0755) != 0) {
    log::Fatal(util::kLogCreateDirectory,
               {{"err", fs::ErrnoText("mkdir", dir, errno)}, {"dir", dir}});
  }
  auto [store, open_err] = corvane::storage::Store::Open(dir);
  if (open_err) log::Fatal(util::kLogCreateDirectory, {{"err", open_err.message()}, {"dir", dir}});
  return std::move(store);
}

void EnsureServerRecord(corvane::core::Service& service) {
  auto [exists, err] = service.store().ServerRecordExists();
  if (err) log::Fatal(util::kLogServerRecordMissing, {{"err", err.message()}});
  if (exists) return;
  auto [server, read_err] = service.ReadServer();
  if (read_err) log::Fatal(util::kLogServerRecordMissing, {{"err", read_err.message()}});
}

// Whether only this host can reach the listen address: a loopback address or "localhost".
bool IsLoopbackHost(std::string_view host) {
  if (host == "localhost" || host.ends_with(".localhost")) return true;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  const auto address = corvane::platform::net::ParseAddress(host);
  if (!address) return false;
  if (address->IsV4() || address->IsV4Mapped()) {
    return address->bytes[address->IsV4() ? 0 : 12] == 127;
  }
  constexpr std::array<uint8_t, 16> kLoopback6{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return address->bytes == kLoopback6;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) return corvane::RunSubcommand(std::span<char* const>(argv + 1, argc - 1));
  // From the process environment alone, before anything else runs.
  if (auto problem = config::CheckEarly(config::ProcessEnvironment())) Fatal(*problem);
  // Process-wide, and taken here rather than by any library: a peer that has gone shows up
  // as a write error, not as a signal that ends the process.
  ::signal(SIGPIPE, SIG_IGN);
  StopSignals stop_signals;
  // Few arenas, and blocks of a mebibyte and more mapped on their own: the memory of a large
  // listing goes back to the system as soon as it is freed, and the rest once heavy work
  // pauses (the server trims then). Smaller blocks, such as the two buffers of a listing of
  // a thousand clients, stay in the heap between requests instead of being mapped and
  // faulted in again for each one.
  ::mallopt(M_ARENA_MAX, 2);
  ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 4 << 20);

  log::SetLevel(log::Level::kDebug);
  log::Info(std::string(util::kLogStarting) + util::Version);

  if (corvane::Error err = corvane::platform::dotenv::Load(".env")) {
    log::Fatal(util::kLogLoadDotenv, {{"err", err.message()}});
  }
  // Every setting is read here, once; nothing below looks at the environment.
  config::Loaded loaded = config::Load(config::ProcessEnvironment());
  if (loaded.problem) Fatal(*loaded.problem);

  corvane::storage::Store store = OpenStore(loaded.config.conf_dir);
  // A write cut short by a crash leaves its temporary file behind; the records themselves are
  // whole either way.
  if (corvane::Error err = fs::RemoveStaleTemporaries(store.dir())) {
    log::Error("failed to remove temporary files", {{"err", err.message()}});
  }
  corvane::core::Service service(std::move(loaded.config), std::move(store),
                                 corvane::core::SystemClock());
  // Every write of the interface file from here on is told to the device.
  corvane::device::Device device(corvane::device::Settings{.name = service.config().wg_device},
                                 [&service] { return service.ReadClients(); });
  service.OnInterfaceWritten([&device](const std::string& text) { device.FileWritten(text); });
  EnsureServerRecord(service);

  const web::Mode mode =
      service.config().mode == config::Mode::kDebug ? web::Mode::kDebug : web::Mode::kRelease;
  if (mode == web::Mode::kRelease) log::SetLevel(log::Level::kInfo);

  // Both migrations, then the interface file rendered once. They log a line per record.
  std::optional<corvane::core::Service::StartupFailure> failure;
  {
    log::Batch batch;
    failure = service.RunStartupSteps();
  }
  if (failure) {
    using Step = corvane::core::Service::StartupStep;
    const std::string_view message =
        failure->step == Step::kMigrateInitialStructChange ? util::kLogMigrateInitial
        : failure->step == Step::kMigratePresharedKey      ? util::kLogMigratePresharedKey
                                                           : util::kLogDumpWgConfigFile;
    log::Fatal(message, {{"err", failure->err.message()}});
  }

  // The device was brought up from the file (or is missing); the service runs either way.
  if (corvane::Error err = device.Start()) {
    log::Warn("the WireGuard device is not kept in step; the next change tries again",
              {{"device", service.config().wg_device}, {"err", err.message()}});
  }

  // Start-up read every record; serve with what an idle service needs.
  ::malloc_trim(0);

  // Access control is on when a password hash is set; tokens only count then.
  const corvane::auth::Settings& access_settings = service.config().access;
  std::unique_ptr<corvane::auth::TokenFile> tokens;
  std::unique_ptr<corvane::auth::AccessControl> access;
  if (access_settings.enabled()) {
    tokens = std::make_unique<corvane::auth::TokenFile>(access_settings.token_file);
    if (corvane::Error err = tokens->Load()) {
      log::Fatal("failed to read token file",
                 {{"err", err.message()}, {"path", access_settings.token_file}});
    }
    access = std::make_unique<corvane::auth::AccessControl>(
        access_settings, *tokens, std::chrono::steady_clock::now, &service.memory_budget());
  }

  web::Engine engine(mode, ConnectionLimits(service.config().connections));
  // Process-wide matters, settled here rather than inside the engine: the host's media types
  // are read once, and the memory that heavy work freed goes back once it pauses.
  web::LoadHostContentTypes();
  engine.OnHeavyIdle([] { ::malloc_trim(0); });
  corvane::BuildPipeline(engine, {.allowed_origins = access_settings.allowed_origins,
                                  .allowed_hosts = access_settings.allowed_hosts,
                                  .allow_authorization = access_settings.enabled()});
  corvane::device::HttpStats http_stats;
  corvane::api::Register(engine, {.service = &service,
                                  .device = &device,
                                  .http_stats = &http_stats,
                                  .access = access.get()});
  std::vector<corvane::device::HttpStats::Route> routes;
  for (const web::RouteInfo& route : engine.Routes()) routes.push_back({route.method, route.path});
  http_stats.Bind(std::move(routes));
  const corvane::api::HeadAccess head_access(engine);
  if (access) engine.OnHead(CredentialsBeforeBody(*access, head_access));
  engine.OnRequestDone([&http_stats](const web::RequestDone& done) {
    http_stats.Record(done.route, done.method, done.status, done.latency);
  });

  const std::string address = service.config().ListenAddress();
  if (!access_settings.enabled() && !IsLoopbackHost(service.config().server)) {
    log::Warn("serving without authentication on " + address +
              ": anyone who reaches it administers the server; set "
              "CORVANE_ADMIN_PASSWORD_HASH");
  }
  // A page on any site can send requests to a loopback address too: without a password and
  // with every origin allowed, whatever page the administrator's browser opens can use this
  // service.
  if (!access_settings.enabled() && !access_settings.allowed_origins) {
    log::Warn(util::kLogEveryOriginAdministers);
  }
  // Without it every page is redirected to /index.html and back, which a browser gives up on.
  const std::string ui_root = corvane::PipelineOptions().ui_root;
  if (!fs::DirectoryExists(ui_root).value) {
    log::Warn("no web interface: the directory is missing, every page is redirected",
              {{"dir", ui_root}});
  }
  stop_signals.WatchFrom(engine, ShutdownGrace(service.config().connections));
  if (corvane::Error err = engine.Run(address)) {
    log::Fatal(util::kLogStartServer, {{"err", err.message()}});
  }
  // Every handler has ended, so every change is committed; the device applies the last.
  device.WaitForApplies();
  const int signal = stop_signals.received();
  log::Info("stopped", {{"signal", signal == SIGINT ? "SIGINT" : "SIGTERM"}});
  return 0;
}
