/*
 * Spawns a program with three pipes and serves them all from one poll loop in the calling thread,
 * so neither side can block the other on a full pipe. The loop ends when both output pipes are
 * closed, or early on the deadline, an oversized output or a failed poll, which also ask for a
 * kill. After it, the remaining pipe ends are closed, the kill is sent if wanted, and the child is
 * reaped. That order matters, because the wait relies on the closed pipes and the kill relies on
 * the child not being reaped yet.
 */
#include "platform/process/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace corvane::platform::process {
namespace {

// Owns one descriptor, with -1 for none. Close may be called repeatedly, and copying is ruled out
// because two owners would close the same number twice.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Close(); }
  int get() const { return fd_; }
  bool open() const { return fd_ >= 0; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Writing through this pointer does not close a descriptor already held, so it is for an empty
  // Fd.
  int* out() { return &fd_; }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read;
  Fd write;
};

Error MakePipe(Pipe& pipe) {
  int fds[2];
  // Close-on-exec keeps these ends out of programs started by other threads, which would otherwise
  // hold a pipe open and delay its end of file. The copies that dup2 makes in the child do not
  // carry the flag.
  if (::pipe2(fds, O_CLOEXEC) != 0) return Error(std::string("pipe: ") + std::strerror(errno));
  *pipe.read.out() = fds[0];
  *pipe.write.out() = fds[1];
  return {};
}

void SetNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Writing to a program that stopped reading raises SIGPIPE; this thread takes it as EPIPE
// instead, and a SIGPIPE raised meanwhile is consumed before the mask is restored.
class SigpipeBlocked {
 public:
  SigpipeBlocked() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~SigpipeBlocked() {
    // If the caller already had SIGPIPE blocked, a pending one may be the caller's own and is left
    // alone.
    if (!sigismember(&old_, SIGPIPE)) {
      sigset_t pending;
      sigpending(&pending);
      if (sigismember(&pending, SIGPIPE)) {
        const timespec zero{0, 0};
        // The zero timeout makes this take the pending signal without ever waiting.
        sigtimedwait(&pipe_, nullptr, &zero);
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }

 private:
  sigset_t pipe_;
  sigset_t old_;
};

// Reads what is there; false at end of file or on an error.
bool Drain(int fd, std::string& into) {
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      into.append(buffer, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    return false;
  }
}

}  // namespace

Result<Outcome> Run(const std::vector<std::string>& argv, const Options& options) {
  if (argv.empty() || argv[0].empty()) return {{}, Error("no program to run")};
  Pipe in, out, err;
  for (Pipe* pipe : {&in, &out, &err}) {
    if (Error e = MakePipe(*pipe)) return {{}, e};
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in.read.get(), STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out.write.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err.write.get(), STDERR_FILENO);
  // Sockets and files this process opened without O_CLOEXEC stay here.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // An exec keeps the signal mask and ignored signals, so without these settings the program would
  // inherit this process' choices.
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  // The pointers refer to the strings in argv, which outlive the spawn; the cast only satisfies
  // the signature.
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);

  pid_t pid = -1;
  const int spawned = ::posix_spawnp(&pid, args[0], &actions, &attributes, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // The child has its own copies now. Were the write ends kept open here, its outputs would never
  // reach end of file and the loop would run until the deadline.
  in.read.Close();
  out.write.Close();
  err.write.Close();
  // posix_spawnp returns the error number instead of setting errno, and on failure there is no
  // child to wait for.
  if (spawned != 0) {
    return {{}, Error("failed to run " + argv[0] + ": " + std::strerror(spawned))};
  }

  Outcome outcome;
  const SigpipeBlocked sigpipe_blocked;
  size_t written = 0;
  // With nothing to write, closing at once gives the program end of file on its first read.
  if (options.input.empty()) in.write.Close();
  for (Fd* fd : {&in.write, &out.read, &err.read}) {
    if (fd->open()) SetNonBlocking(fd->get());
  }

  const auto deadline = std::chrono::steady_clock::now() + options.timeout;
  bool kill = false;
  // Unwritten input does not keep the loop going, but a descendant that inherited an output does,
  // even after the program itself has exited.
  while (out.read.open() || err.read.open()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      outcome.timed_out = true;
      kill = true;
      break;
    }
    pollfd fds[3];
    nfds_t n = 0;
    Fd* owners[3];
    for (auto [fd, events] : {std::pair{&in.write, POLLOUT}, std::pair{&out.read, POLLIN},
                              std::pair{&err.read, POLLIN}}) {
      if (!fd->open()) continue;
      fds[n] = {fd->get(), static_cast<short>(events), 0};
      // Closed pipes are skipped, so owners maps each position in fds back to its Fd.
      owners[n++] = fd;
    }
    // Rounded up, so that a deadline less than a millisecond away is not a busy loop.
    const int wait_ms = static_cast<int>(std::min<int64_t>(left.count() + 1, 60'000));
    // A wait that runs out returns 0 with no events set, so the pass does nothing and the time
    // left is computed afresh. That is why the wait may be capped at a minute.
    const int ready = ::poll(fds, n, wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      kill = true;
      break;
    }
    for (nfds_t i = 0; i < n; ++i) {
      // Tested against zero and not against the requested events, so that hang-ups and errors also
      // reach the read or write that closes the pipe.
      if (fds[i].revents == 0) continue;
      Fd* fd = owners[i];
      if (fd == &in.write) {
        const ssize_t w =
            ::write(fd->get(), options.input.data() + written, options.input.size() - written);
        if (w > 0) written += static_cast<size_t>(w);
        // A program that stops reading early just does not get the rest.
        if ((w < 0 && errno != EAGAIN && errno != EINTR) || written == options.input.size()) {
          fd->Close();
        }
        continue;
      }
      std::string& into = fd == &out.read ? outcome.out : outcome.err;
      if (!Drain(fd->get(), into)) fd->Close();
      // Tested after the drain even when the pipe has just closed, so a last burst of output
      // counts too.
      if (into.size() > options.max_output_bytes) {
        outcome.output_too_large = true;
        kill = true;
      }
    }
    if (kill) break;
  }
  // A program that closed its outputs may still be reading its input; this gives it end of file,
  // so that the wait below can return.
  in.write.Close();
  out.read.Close();
  err.read.Close();
  // The child is not reaped yet, so its pid cannot have passed to another process even if it has
  // already exited.
  if (kill) ::kill(pid, SIGKILL);

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return {{}, Error(std::string("waitpid: ") + std::strerror(errno))};
  }
  // Only one of the two applies; after a SIGKILL exit_code stays -1. A program that exits just
  // before the kill still reports its code, with timed_out or output_too_large telling that the
  // run was cut short.
  if (WIFEXITED(status)) outcome.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) outcome.signal = WTERMSIG(status);
  return {std::move(outcome), {}};
}

}  // namespace corvane::platform::process
