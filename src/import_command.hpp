// `corvane import SERVER.conf [CLIENT.conf ...]`: takes over an existing WireGuard server,
// keeping every key, into the configuration directory of the .env and environment.
#pragma once

#include <ostream>
#include <string_view>
#include <vector>

namespace corvane {

// Runs the command with the arguments that follow "import". The report goes to `out`,
// problems to `err`. Returns the exit status: 0 done (or a dry run that would succeed), 1
// refused or failed with nothing stored, 2 wrong arguments.
// `dotenv_path` is the settings file to read, as the service reads its `.env`.
int RunImport(const std::vector<std::string_view>& args, std::string_view dotenv_path,
              std::ostream& out, std::ostream& err);

}  // namespace corvane
