// Runs a program from an argument list, never through a shell: its standard input fed from a
// buffer, its standard output and error captured, and killed once a deadline passes.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "platform/result.hpp"

namespace corvane::platform::process {

struct Options {
  std::string input;  // written to the program's standard input, which is then closed
  std::chrono::milliseconds timeout{10'000};
  size_t max_output_bytes = 64 << 20;  // per stream; a program that writes more is killed
};

struct Outcome {
  int exit_code = -1;  // when the program exited by itself
  int signal = 0;      // when a signal ended it (SIGKILL after a timeout)
  bool timed_out = false;
  bool output_too_large = false;
  std::string out;
  std::string err;

  bool Succeeded() const {
    return !timed_out && !output_too_large && signal == 0 && exit_code == 0;
  }
};

// argv[0] is looked up in PATH unless it holds a slash. The program inherits the environment
// and no file descriptor but the three standard ones. The error is for a program that could
// not be started at all; one that ran and failed is told by its Outcome.
Result<Outcome> Run(const std::vector<std::string>& argv, const Options& options = {});

}  // namespace corvane::platform::process
