// Corvane's entry: configuration, the configuration directory, stored records brought up to
// date, the interface file rendered once, then the HTTP service until the process is ended.
#include <malloc.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "api/api.hpp"
#include "core/migrate.hpp"
#include "core/server.hpp"
#include "device/device.hpp"
#include "device/http_stats.hpp"
#include "pipeline.hpp"
#include "platform/dotenv/dotenv.hpp"
#include "platform/fs/fs.hpp"
#include "platform/log/log.hpp"
#include "platform/web/web.hpp"
#include "util/util.hpp"

namespace {

namespace fs = corvane::platform::fs;
namespace log = corvane::platform::log;
namespace web = corvane::platform::web;

constexpr const char* kModeVariable = "CORVANE_MODE";
constexpr const char* kDeviceVariable = "CORVANE_WG_DEVICE";

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// The run mode is checked from the process environment alone, before anything else runs:
// a value the service does not know is a configuration mistake, not "release".
void CheckModeVariable() {
  const char* mode = std::getenv(kModeVariable);
  if (mode == nullptr) return;
  const std::string_view value = mode;
  if (value.empty() || value == "debug" || value == "release" || value == "test") return;
  log::Fatal("CORVANE_MODE must be debug, release, test or unset", {{"value", value}});
}

void PrepareConfigurationDirectory() {
  const std::string dir = fs::CleanPath(Env("WG_CONF_DIR"));
  auto [exists, err] = corvane::util::DirectoryExists(dir);
  if (err) log::Fatal("failed to create directory", {{"err", err.message()}, {"dir", dir}});
  if (exists) return;
  if (::mkdir(dir.c_str(), 0755) != 0) {
    log::Fatal("failed to create directory",
               {{"err", fs::ErrnoText("mkdir", dir, errno)}, {"dir", dir}});
  }
}

void EnsureServerRecord() {
  constexpr const char* kMessage = "server.json doesnt not exists and can not read it";
  const std::string path = fs::JoinPath({Env("WG_CONF_DIR"), "server.json"});
  auto [exists, err] = corvane::util::FileExists(path);
  if (err) log::Fatal(kMessage, {{"err", err.message()}});
  if (exists) return;
  auto [server, read_err] = corvane::core::ReadServer();
  if (read_err) log::Fatal(kMessage, {{"err", read_err.message()}});
}

corvane::device::Settings DeviceSettings() {
  corvane::device::Settings settings;
  settings.name = Env(kDeviceVariable);
  if (settings.name.empty()) return settings;
  if (const std::string why = corvane::device::CheckDeviceName(settings.name); !why.empty()) {
    log::Fatal(std::string(kDeviceVariable) + " " + why, {{"value", settings.name}});
  }
  return settings;
}

}  // namespace

int main() {
  CheckModeVariable();
  // Few arenas and large blocks mapped on their own: memory freed after a large listing goes
  // back to the system instead of staying with the thread that used it.
  ::mallopt(M_ARENA_MAX, 2);
  ::mallopt(M_MMAP_THRESHOLD, 256 << 10);

  log::SetLevel(log::Level::kDebug);
  log::Info("Starting Corvane version: " + corvane::util::Version);

  if (corvane::Error err = corvane::platform::dotenv::Load(".env")) {
    log::Fatal("failed to load .env file", {{"err", err.message()}});
  }

  // Every write of the interface file from here on is told to the device.
  corvane::device::Device device(DeviceSettings());
  corvane::core::SetInterfaceWrittenHook([&device](const corvane::core::InterfaceWritten& w) {
    device.FileWritten(w.clients, w.server, w.text);
  });

  PrepareConfigurationDirectory();
  // A write cut short by a crash leaves its temporary file behind; the records themselves are
  // whole either way.
  if (corvane::Error err = fs::RemoveStaleTemporaries(fs::CleanPath(Env("WG_CONF_DIR")))) {
    log::Error("failed to remove temporary files", {{"err", err.message()}});
  }
  EnsureServerRecord();

  // The .env file may set the mode too; only "debug" exactly selects it.
  const web::Mode mode = Env(kModeVariable) == "debug" ? web::Mode::kDebug : web::Mode::kRelease;
  if (mode == web::Mode::kRelease) log::SetLevel(log::Level::kInfo);

  if (corvane::Error err = corvane::core::MigrateInitialStructChange()) {
    log::Fatal("failed to migrate initial struct changes", {{"err", err.message()}});
  }
  if (corvane::Error err = corvane::core::MigratePresharedKey()) {
    log::Fatal("failed to migrate preshared key struct changes", {{"err", err.message()}});
  }
  if (corvane::Error err = corvane::core::UpdateServerConfigWg()) {
    log::Fatal("failed to dump wg config file", {{"err", err.message()}});
  }

  // The device was brought up from the file (or is missing); the service runs either way.
  if (corvane::Error err = device.Start()) {
    log::Warn("the WireGuard device is not kept in step; the next change tries again",
              {{"device", Env(kDeviceVariable)}, {"err", err.message()}});
  }

  // Start-up read every record; serve with what an idle service needs.
  ::malloc_trim(0);

  web::Engine engine(mode);
  corvane::BuildPipeline(engine);
  corvane::api::ApplyRoutes(engine);
  corvane::device::HttpStats http_stats;
  corvane::api::ApplyDeviceRoutes(engine, device, http_stats);
  std::vector<corvane::device::HttpStats::Route> routes;
  for (const web::RouteInfo& route : engine.Routes()) routes.push_back({route.method, route.path});
  http_stats.Bind(std::move(routes));
  engine.OnRequestDone([&http_stats](const web::RequestDone& done) {
    http_stats.Record(done.route, done.method, done.status, done.latency);
  });

  const std::string address = Env("SERVER") + ":" + Env("PORT");
  corvane::Error err = engine.Run(address);
  log::Fatal("failed to start server", {{"err", err.message()}});
}
