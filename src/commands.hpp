// The subcommands that share the service's binary (`corvane import ...`, `corvane token ...`,
// `corvane hash-password`): the settings file they read, who owns what they write, and the
// dispatch to each.
#pragma once

#include <span>

namespace corvane {

// Runs `corvane ARGS...` (`args` without the program's name, at least one) and returns the
// exit status: 0 done, 1 failed, 2 a command line it does not understand.
//
// `--env FILE` (or `--env=FILE`), anywhere before a `--`, names the settings file to read in
// place of `.env` of the working directory. A package build names its settings file: outside
// the service's working directory that file is the default, and the command says so.
// Run as root, the commands write files owned by the owner of the directory that holds them.
int RunSubcommand(std::span<char* const> args);

}  // namespace corvane
