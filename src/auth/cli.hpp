// The subcommands that share the service's binary:
//   corvane hash-password                 a password from standard input -> Argon2id PHC hash
//   corvane token create NAME [--read-only]
//   corvane token list
//   corvane token revoke NAME
#pragma once

#include <functional>
#include <span>
#include <string>

#include "platform/result.hpp"

namespace corvane::auth {

// Runs the subcommand named by args[0] and returns the process's exit status: 0 on success,
// 1 on failure, 2 for a command line it does not understand.
// `settings` reads the settings (a settings file, then the environment) as the service does
// and gives what the token commands need, or the reason the settings cannot be used (the
// message as shown).
struct TokenSettings {
  std::string token_file;
  std::string conf_dir;  // WG_CONF_DIR, cleaned
};
using TokenSettingsReader = std::function<Result<TokenSettings>()>;
int RunCommand(std::span<char* const> args, const TokenSettingsReader& settings);

}  // namespace corvane::auth
