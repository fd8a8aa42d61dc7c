// Corvane's entry: configuration, the configuration directory, stored records brought up to
// date, the interface file rendered once, then the HTTP service until the process is ended.
#include <malloc.h>
#include <sys/stat.h>

#include <cerrno>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "api/api.hpp"
#include "config/config.hpp"
#include "core/service.hpp"
#include "import_command.hpp"
#include "pipeline.hpp"
#include "platform/dotenv/dotenv.hpp"
#include "platform/fs/fs.hpp"
#include "platform/log/log.hpp"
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

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "import") {
    return corvane::RunImport({argv + 2, argv + argc}, std::cout, std::cerr);
  }
  // From the process environment alone, before anything else runs.
  if (auto problem = config::CheckEarly(config::ProcessEnvironment())) Fatal(*problem);
  // Few arenas and large blocks mapped on their own: memory freed after a large listing goes
  // back to the system instead of staying with the thread that used it.
  ::mallopt(M_ARENA_MAX, 2);
  ::mallopt(M_MMAP_THRESHOLD, 256 << 10);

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
    const std::string_view message = failure->step == Step::kMigrateInitialStructChange
                                         ? util::kLogMigrateInitial
                                     : failure->step == Step::kMigratePresharedKey
                                         ? util::kLogMigratePresharedKey
                                         : util::kLogDumpWgConfigFile;
    log::Fatal(message, {{"err", failure->err.message()}});
  }

  // Start-up read every record; serve with what an idle service needs.
  ::malloc_trim(0);

  web::Engine engine(mode);
  corvane::BuildPipeline(engine);
  corvane::api::ApplyRoutes(engine, service);

  corvane::Error err = engine.Run(service.config().ListenAddress());
  log::Fatal(util::kLogStartServer, {{"err", err.message()}});
}
