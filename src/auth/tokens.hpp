// API tokens for scripts and monitoring. Only the SHA-256 digest of each token is kept, with
// its name, scope and creation time, in one JSON file written atomically with mode 0600:
//
//   {"tokens": [{"name": "backup", "scope": "read", "sha256": "<64 hex digits>",
//                "created": "2026-12-21T08:00:00Z"}]}
#pragma once

#include <sys/stat.h>

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"
#include "platform/time/time.hpp"

namespace corvane::auth {

enum class Scope {
  kAdmin,  // everything a signed-in administrator may do
  kRead,   // GET routes, but not the e-mail route
};

std::string_view ScopeName(Scope scope);  // "admin", "read"

struct TokenEntry {
  std::string name;
  Scope scope = Scope::kRead;
  std::string sha256;  // lower-case hex of the digest of the whole token text
  std::string created;
};

// Tokens start with this, so that they are recognised in a script or a leaked log.
inline constexpr std::string_view kTokenPrefix = "corvane_";

// 1 to 64 of A-Z a-z 0-9 . _ -, not starting with "-".
bool IsValidTokenName(std::string_view name);

// The entries of a token file's text; the error says what is wrong, never repeating digests.
Result<std::vector<TokenEntry>> ParseTokenFile(std::string_view text);
std::string FormatTokenFile(const std::vector<TokenEntry>& entries);

// The file's entries; a file that does not exist holds none.
Result<std::vector<TokenEntry>> ReadTokens(const std::string& path);
// Adds a token under a new name and returns its text, which is shown once and kept nowhere.
Result<std::string> CreateToken(const std::string& path, std::string_view name, Scope scope,
                                const platform::time::Timestamp& now);
// Removes the token of that name; an error when there is none.
Error RevokeToken(const std::string& path, std::string_view name);

// The token file as the running service sees it: read at start-up, and again whenever the
// file on disk has changed, so that a revocation takes effect with the next request.
class TokenFile {
 public:
  explicit TokenFile(std::string path);
  // Reads the file now; the error names the path.
  Error Load();
  // The scope of a known token, nullopt otherwise. A file that has become unreadable or
  // corrupt since start-up is logged and then holds no tokens until it is repaired.
  std::optional<Scope> Check(std::string_view token);
  const std::string& path() const { return path_; }

 private:
  struct Stamp {
    bool exists = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    struct timespec mtime {};
    bool operator==(const Stamp& o) const;
  };
  Result<Stamp> CurrentStamp() const;
  Error Reload(const Stamp& stamp);

  std::string path_;
  std::mutex mutex_;
  Stamp stamp_;
  bool loaded_ = false;
  bool failing_ = false;
  std::vector<TokenEntry> entries_;
};

}  // namespace corvane::auth
