#include "commands.hpp"

#include <sys/stat.h>

#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/cli.hpp"
#include "config/config.hpp"
#include "import_command.hpp"
#include "platform/dotenv/dotenv.hpp"
#include "platform/fs/fs.hpp"

namespace corvane {
namespace {

// A package build's settings file, and the service's working directory, where `.env` is a link
// to it; both empty in other builds.
#ifdef CORVANE_PACKAGED_ENV_FILE
constexpr std::string_view kPackagedEnvFile = CORVANE_PACKAGED_ENV_FILE;
constexpr const char* kServiceDir = CORVANE_SERVICE_DIR;
#else
constexpr std::string_view kPackagedEnvFile;
constexpr const char* kServiceDir = "";
#endif

bool InServiceDirectory() {
  struct stat here, service;
  return ::stat(".", &here) == 0 && ::stat(kServiceDir, &service) == 0 &&
         here.st_dev == service.st_dev && here.st_ino == service.st_ino;
}

constexpr std::string_view kDefaultEnvFile = ".env";

// The token commands read the settings as the service does: the settings file, then every
// setting once.
auth::TokenSettingsReader SettingsFrom(std::string dotenv_path) {
  return [dotenv_path = std::move(dotenv_path)]() -> Result<auth::TokenSettings> {
    if (Error err = platform::dotenv::Load(dotenv_path)) {
      return {{}, Error("failed to load .env file: " + err.message())};
    }
    config::Loaded loaded = config::Load(config::ProcessEnvironment());
    if (loaded.problem) {
      return {{}, Error(loaded.problem->message + " (" + loaded.problem->field + " " +
                        loaded.problem->value + ")")};
    }
    return {{.token_file = std::move(loaded.config.access.token_file),
             .conf_dir = std::move(loaded.config.conf_dir)},
            {}};
  };
}

int Usage(std::string_view problem) {
  std::cerr << "corvane: " << problem << "\n";
  return 2;
}

}  // namespace

int RunSubcommand(std::span<char* const> args) {
  // An administrator often runs these as root in the service's directories: what they write
  // must stay readable and replaceable by the user the service runs as.
  platform::fs::SetOwnership(platform::fs::Ownership::kDirectoryOwner);

  std::vector<char*> rest;
  std::optional<std::string> env_file;
  bool options_done = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (!options_done && arg == "--env") {
      if (i + 1 == args.size()) return Usage("--env needs a file");
      env_file = args[++i];
    } else if (!options_done && arg.starts_with("--env=")) {
      env_file = std::string(arg.substr(6));
    } else {
      // The command's own `--` stays for it to read.
      if (arg == "--") options_done = true;
      rest.push_back(args[i]);
    }
  }
  if (env_file && env_file->empty()) return Usage("--env needs a file");
  if (rest.empty()) return auth::RunCommand({}, SettingsFrom(std::string(kDefaultEnvFile)));

  const std::string_view command = rest[0];
  std::string dotenv_path = env_file.value_or(std::string(kDefaultEnvFile));
  if (!env_file && !kPackagedEnvFile.empty() && (command == "import" || command == "token") &&
      !InServiceDirectory()) {
    dotenv_path = std::string(kPackagedEnvFile);
    std::cerr << "corvane: settings from " << dotenv_path << " (--env FILE reads another)\n";
  }
  if (command == "import") {
    return RunImport({rest.begin() + 1, rest.end()}, dotenv_path, std::cout, std::cerr);
  }
  return auth::RunCommand(rest, SettingsFrom(dotenv_path));
}

}  // namespace corvane
