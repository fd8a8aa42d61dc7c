/*
 * Runs the one-shot commands that hash a password or manage the token file, and turns each outcome
 * into an exit status. RunCommand picks the command by its first word, and Token loads the
 * settings before it acts on its verb. A password arrives through ReadLine, either directly from a
 * pipe or, on a terminal, through ReadHidden, which shares the saved terminal settings with the
 * signal handler. Hashes, tokens and listings go to standard output; prompts, notices and errors
 * go to standard error, so a command's result can be piped or captured alone.
 */
#include "auth/cli.hpp"

#include <openssl/crypto.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>

#include "auth/settings.hpp"
#include "auth/tokens.hpp"
#include "platform/argon2/argon2.hpp"
#include "platform/fs/fs.hpp"
#include "platform/time/time.hpp"

namespace corvane::auth {
namespace {

constexpr const char* kUsage =
    "usage: corvane                          serve (settings from the environment and .env)\n"
    "       corvane hash-password            read a password, print its Argon2id hash\n"
    "       corvane token create NAME [--read-only]\n"
    "       corvane token list\n"
    "       corvane token revoke NAME\n"
    "       corvane import ...               take over an existing server (corvane import -h)\n"
    "The token and import commands read ./.env, or FILE with --env FILE.\n";

// Longer input is refused rather than cut short silently.
constexpr size_t kMaxPasswordBytes = 4096;

void Print(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

int Fail(std::string_view message) {
  Print(stderr, "corvane: " + std::string(message) + "\n");
  return 1;
}

int Usage() {
  Print(stderr, kUsage);
  return 2;
}

// The terminal's settings while echo is off, restored on every way out.
struct termios g_saved_terminal;
// Nonzero means g_saved_terminal holds settings that must be put back. Both the signal handler and
// the normal path read and write it, hence the volatile sig_atomic_t.
volatile sig_atomic_t g_echo_off = 0;

void RestoreTerminal() {
  if (g_echo_off) {
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &g_saved_terminal);
    g_echo_off = 0;
  }
}

void OnInterrupt(int signal_number) {
  // Echo comes back first, because the signal raised again under its default action ends the
  // process. Raising it, rather than exiting, lets the parent shell see that a signal ended the
  // command.
  RestoreTerminal();
  ::signal(signal_number, SIG_DFL);
  ::raise(signal_number);
}

// One line of standard input without its line ending; false at once on end of input before
// anything was read, or when the line is too long.
bool ReadLine(std::string* line, bool* too_long) {
  line->clear();
  *too_long = false;
  char c;
  bool any = false;
  for (;;) {
    // Reading one byte at a time leaves everything after the newline unread, so a second call gets
    // the next line.
    const ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // An empty line returns true with an empty string; only input that ends before any byte
    // returns false.
    any = true;
    if (c == '\n') break;
    if (line->size() >= kMaxPasswordBytes) {
      *too_long = true;
      // The rest of an overlong line is still consumed, so it cannot be taken for the next answer.
      // The call then returns true, and the caller has to look at too_long.
      continue;
    }
    line->push_back(c);
  }
  if (!line->empty() && line->back() == '\r') line->pop_back();
  return any;
}

bool ReadHidden(const char* prompt, std::string* line, bool* too_long) {
  // Echo goes off before the prompt shows: switching it flushes pending input, which would
  // lose a line typed (or sent) as soon as the prompt appeared.
  if (::tcgetattr(STDIN_FILENO, &g_saved_terminal) == 0) {
    struct termios quiet = g_saved_terminal;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // ECHONL still shows the Enter key's newline, so the next prompt starts on its own line.
    quiet.c_lflag |= ECHONL;
    ::signal(SIGINT, OnInterrupt);
    ::signal(SIGTERM, OnInterrupt);
    // Set before echo goes off: a signal between the two steps then restores settings that have
    // not changed, which does no harm, whereas the other order could leave the terminal silent.
    g_echo_off = 1;
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  }
  Print(stderr, prompt);
  const bool read = ReadLine(line, too_long);
  // Restoring after each line also means the second prompt saves settings with echo on, not the
  // quiet ones.
  RestoreTerminal();
  return read;
}

void Cleanse(std::string& secret) {
  if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
}

int HashPassword() {
  std::string password;
  bool too_long = false;
  if (::isatty(STDIN_FILENO)) {
    std::string again;
    bool again_too_long = false;
    // End of input at the first prompt skips the second one.
    if (!ReadHidden("Password: ", &password, &too_long) ||
        !ReadHidden("Repeat the password: ", &again, &again_too_long)) {
      Cleanse(password);
      return Fail("no password given");
    }
    const bool same = password == again;
    Cleanse(again);
    if (!same) {
      Cleanse(password);
      return Fail("the two passwords differ");
    }
  } else if (!ReadLine(&password, &too_long)) {
    return Fail("no password on standard input");
  }
  if (too_long) {
    Cleanse(password);
    return Fail("the password is longer than 4096 bytes");
  }
  if (password.empty()) return Fail("the password is empty");
  auto [hash, err] = platform::argon2::Hash(password);
  Cleanse(password);
  if (err) return Fail(err.message());
  Print(stdout, hash + "\n");
  return 0;
}

// Before the service's first start the configuration directory may not exist yet; the token
// file's place in it is made as the service would make it.
Error MakeConfigurationDirectory(const std::string& token_path, const std::string& dir) {
  // The parent is found by appending "/.." and cleaning the path. It is compared with dir as text,
  // and a token file kept anywhere else creates no directory.
  const std::string parent = platform::fs::CleanPath(token_path + "/..");
  if (dir.empty() || parent != dir) return {};
  auto [exists, err] = platform::fs::DirectoryExists(dir);
  if (err || exists) return err;
  return platform::fs::MakeDirectory(dir, 0755);
}

int Token(std::span<char* const> args, const TokenSettingsReader& read_settings) {
  if (args.empty()) return Usage();
  const std::string_view verb = args[0];
  // Settings are read before the verb is checked, so with unusable settings even an unknown verb
  // exits with 1 rather than 2.
  auto [settings, settings_err] = read_settings();
  if (settings_err) return Fail(settings_err.message());
  const std::string& path = settings.token_file;

  if (verb == "create") {
    // The count includes the verb: "create NAME" is 2 and "create NAME --read-only" is 3. The flag
    // is accepted only after the name.
    if (args.size() < 2 || args.size() > 3) return Usage();
    Scope scope = Scope::kAdmin;
    if (args.size() == 3) {
      if (std::string_view(args[2]) != "--read-only") return Usage();
      scope = Scope::kRead;
    }
    // An invalid name creates no directory. CreateToken is still called, and its answer decides
    // the outcome.
    if (IsValidTokenName(args[1])) {
      if (Error err = MakeConfigurationDirectory(path, settings.conf_dir)) {
        return Fail(err.message());
      }
    }
    auto [token, err] = CreateToken(path, args[1], scope, platform::time::Now());
    if (err) return Fail(err.message());
    Print(stdout, token + "\n");
    Cleanse(token);
    Print(stderr, "corvane: token " + std::string(args[1]) + " (" + std::string(ScopeName(scope)) +
                      ") added to " + path + "; it is shown only this once\n");
    return 0;
  }
  if (verb == "list") {
    if (args.size() != 1) return Usage();
    auto [entries, err] = ReadTokens(path);
    if (err) return Fail(err.message());
    std::string out;
    for (const TokenEntry& e : entries) {
      out += e.name + "\t" + std::string(ScopeName(e.scope)) + "\t" + e.created + "\n";
    }
    Print(stdout, out);
    return 0;
  }
  if (verb == "revoke") {
    if (args.size() != 2) return Usage();
    if (Error err = RevokeToken(path, args[1])) return Fail(err.message());
    Print(stderr, "corvane: token " + std::string(args[1]) + " revoked\n");
    return 0;
  }
  return Usage();
}

}  // namespace

int RunCommand(std::span<char* const> args, const TokenSettingsReader& settings) {
  if (args.empty()) return Usage();
  const std::string_view command = args[0];
  // The settings reader is not called here, so a password can be hashed before any configuration
  // exists.
  if (command == "hash-password") return args.size() == 1 ? HashPassword() : Usage();
  if (command == "token") return Token(args.subspan(1), settings);
  return Usage();
}

}  // namespace corvane::auth
