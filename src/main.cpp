// Corvane's entry: configuration, the configuration directory, stored records brought up to
// date, the interface file rendered once, then the HTTP service until the process is ended.
#include <malloc.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "api/api.hpp"
#include "auth/cli.hpp"
#include "auth/gate.hpp"
#include "auth/settings.hpp"
#include "auth/tokens.hpp"
#include "core/migrate.hpp"
#include "core/server.hpp"
#include "pipeline.hpp"
#include "platform/dotenv/dotenv.hpp"
#include "platform/fs/fs.hpp"
#include "platform/log/log.hpp"
#include "platform/net/net.hpp"
#include "platform/web/web.hpp"
#include "util/util.hpp"

namespace {

namespace fs = corvane::platform::fs;
namespace log = corvane::platform::log;
namespace web = corvane::platform::web;

constexpr const char* kModeVariable = "CORVANE_MODE";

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
  if (argc > 1) return corvane::auth::RunCommand(std::span<char* const>(argv + 1, argc - 1));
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
  auto [access_settings, settings_err] = corvane::auth::ReadSettings(Env);
  if (settings_err) log::Fatal("invalid setting", {{"err", settings_err.message()}});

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

  // Start-up read every record; serve with what an idle service needs.
  ::malloc_trim(0);

  // Access control is on when a password hash is set; tokens only count then.
  std::unique_ptr<corvane::auth::TokenFile> tokens;
  std::unique_ptr<corvane::auth::AccessControl> access;
  if (access_settings.enabled()) {
    tokens = std::make_unique<corvane::auth::TokenFile>(access_settings.token_file);
    if (corvane::Error err = tokens->Load()) {
      log::Fatal("failed to read token file",
                 {{"err", err.message()}, {"path", access_settings.token_file}});
    }
    access = std::make_unique<corvane::auth::AccessControl>(access_settings, *tokens);
  }

  web::Engine engine(mode);
  corvane::BuildPipeline(engine, {.allowed_origins = access_settings.allowed_origins,
                                  .allowed_hosts = access_settings.allowed_hosts,
                                  .allow_authorization = access_settings.enabled()});
  corvane::api::ApplyRoutes(engine, access ? access->guard() : corvane::auth::Guard());
  corvane::auth::ApplySessionRoutes(engine, access.get());

  const std::string address = Env("SERVER") + ":" + Env("PORT");
  if (!access_settings.enabled() && !IsLoopbackHost(Env("SERVER"))) {
    log::Warning("serving without authentication on " + address +
                 ": anyone who reaches it administers the server; set "
                 "CORVANE_ADMIN_PASSWORD_HASH");
  }
  corvane::Error err = engine.Run(address);
  log::Fatal("failed to start server", {{"err", err.message()}});
}
