// Test helper: run a check without root's permission bypass.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <functional>

namespace corvane::testing_support {

// Runs `check` with the permissions of an ordinary user: directly when the tests already
// run as one, otherwise in a child process that drops root (which passes every permission
// check). Returns what `check` returned, or -1 when the child could not be run.
inline int AsOrdinaryUser(const std::function<int()>& check) {
  if (::geteuid() != 0) return check();
  const pid_t child = ::fork();
  if (child < 0) return -1;
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(99);
    ::_exit(check());
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace corvane::testing_support
