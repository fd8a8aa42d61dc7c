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
// `token_file` reads the settings (.env, then the environment) as the service does and gives
// the token file's path, or the reason the settings cannot be used (the message as shown).
using TokenFileSetting = std::function<Result<std::string>()>;
int RunCommand(std::span<char* const> args, const TokenFileSetting& token_file);

}  // namespace corvane::auth
