// The subcommands that share the service's binary:
//   corvane hash-password                 a password from standard input -> Argon2id PHC hash
//   corvane token create NAME [--read-only]
//   corvane token list
//   corvane token revoke NAME
#pragma once

#include <span>
#include <string_view>

namespace corvane::auth {

// Runs the subcommand named by args[0] and returns the process's exit status: 0 on success,
// 1 on failure, 2 for a command line it does not understand. The token commands read the
// settings file `dotenv_path` first.
int RunCommand(std::span<char* const> args, std::string_view dotenv_path);

}  // namespace corvane::auth
