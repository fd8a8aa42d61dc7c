/*
 * Keeps API tokens as digests in a JSON file and checks presented tokens against it. CreateToken
 * and RevokeToken each lock the directory, read all entries, change the list and replace the file.
 * TokenFile serves the checks from a cached copy: Check compares the file's stat data with the
 * stamp of the last read and reloads on a difference. It takes no directory lock and relies on the
 * atomic replacement to see either the old or the new content. Its mutex guards the cache, the
 * stamp and the two flags.
 */
#include "auth/tokens.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <boost/json.hpp>
#include <cerrno>

#include "platform/crypto/crypto.hpp"
#include "platform/crypto/secret.hpp"
#include "platform/fs/fs.hpp"
#include "platform/json/json.hpp"
#include "platform/log/log.hpp"

namespace corvane::auth {
namespace {

namespace crypto = platform::crypto;
namespace fs = platform::fs;
namespace json = platform::json;

// 256 random bits after the prefix.
constexpr size_t kTokenBytes = 32;

bool IsLowerHex(std::string_view text) {
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::optional<Scope> ScopeFromName(std::string_view name) {
  if (name == "admin") return Scope::kAdmin;
  if (name == "read") return Scope::kRead;
  return std::nullopt;
}

// "a/t.json" gives "a" and "t.json" gives ".". For "/t.json" the slash is at 0, where substr would
// return an empty string that cannot be opened, hence the separate case.
std::string ParentDir(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Holds an exclusive lock on the token file's directory, so that two commands changing the
// file at once cannot lose each other's change (the file itself is replaced on every write,
// so it cannot carry the lock).
class DirectoryLock {
 public:
  // The lock belongs to the open descriptor in fd_, so the object must outlive both the read and
  // the write it protects. Callers must look at err() before they go on, because a failed open or
  // flock leaves them without the lock.
  explicit DirectoryLock(const std::string& path)
      : fd_(::open(ParentDir(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (fd_.get() < 0) {
      err_ = Error(fs::ErrnoText("open", ParentDir(path), errno));
      return;
    }
    while (::flock(fd_.get(), LOCK_EX) != 0) {
      // A signal can interrupt the wait for another holder. That is no failure, so the call is
      // repeated.
      if (errno != EINTR) {
        err_ = Error(fs::ErrnoText("lock", ParentDir(path), errno));
        return;
      }
    }
  }
  const Error& err() const { return err_; }

 private:
  fs::Fd fd_;
  Error err_;
};

// The caller must hold the DirectoryLock. A missing file passes the chmod step, since the first
// token creates it.
Error WriteTokens(const std::string& path, const std::vector<TokenEntry>& entries) {
  // A file made readable to others by hand is narrowed before it gets the new content.
  if (::chmod(path.c_str(), 0600) != 0 && errno != ENOENT) {
    return Error(fs::ErrnoText("chmod", path, errno));
  }
  return fs::WriteFileAtomic(path, FormatTokenFile(entries), 0600);
}

}  // namespace

std::string_view ScopeName(Scope scope) { return scope == Scope::kAdmin ? "admin" : "read"; }

// Applied to new names and again to each name read from the file, so a hand-edited file is held to
// the same rule. The length is checked in bytes, which equal characters here because only ASCII is
// accepted.
bool IsValidTokenName(std::string_view name) {
  if (name.empty() || name.size() > 64 || name.front() == '-') return false;
  for (char c : name) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// One bad entry rejects the whole file, and no partial list is returned. Unknown keys are ignored,
// and created has to be a string but is not checked as a date.
Result<std::vector<TokenEntry>> ParseTokenFile(std::string_view text) {
  auto [value, err] = json::Parse(text);
  if (err) return {{}, err};
  const auto* top = value.if_object();
  const auto* found = top != nullptr ? top->if_contains("tokens") : nullptr;
  const auto* list = found != nullptr ? found->if_array() : nullptr;
  if (list == nullptr) return {{}, Error("expected an object with a \"tokens\" array")};
  std::vector<TokenEntry> entries;
  for (size_t i = 0; i < list->size(); ++i) {
    // Positions count from 1 in the message, so the first array element is "token 1".
    const Error bad("token " + std::to_string(i + 1) +
                    ": expected name, scope (admin or read), sha256 (64 hex digits) and created");
    const auto* item = (*list)[i].if_object();
    if (item == nullptr) return {{}, bad};
    // Returns null both for a missing key and for a value that is not a string, so one test below
    // covers both.
    auto text_of = [item](const char* key) -> const boost::json::string* {
      const auto* v = item->if_contains(key);
      return v != nullptr ? v->if_string() : nullptr;
    };
    const auto* name = text_of("name");
    const auto* scope = text_of("scope");
    const auto* digest = text_of("sha256");
    const auto* created = text_of("created");
    // The null tests come first because the later conditions dereference the pointers. Upper-case
    // digits are refused since Check compares the hex text itself, not the bytes it stands for.
    if (!name || !scope || !digest || !created || !IsValidTokenName(*name) ||
        !ScopeFromName(*scope) || digest->size() != 64 || !IsLowerHex(*digest)) {
      return {{}, bad};
    }
    // Names are the handle for revoking, so each may occur only once.
    for (const TokenEntry& earlier : entries) {
      if (earlier.name == *name) {
        return {{},
                Error("token " + std::to_string(i + 1) + ": the name " +
                      std::string(name->c_str()) + " is used twice")};
      }
    }
    entries.push_back(
        {std::string(*name), *ScopeFromName(*scope), std::string(*digest), std::string(*created)});
  }
  return {std::move(entries), {}};
}

// Writes the four fields that ParseTokenFile requires, under the same keys, so the two must change
// together. Any other key added to the file by hand is lost at the next write.
std::string FormatTokenFile(const std::vector<TokenEntry>& entries) {
  json::Writer w(json::Layout::kIndented);
  w.BeginObject().Key("tokens").BeginArray();
  for (const TokenEntry& e : entries) {
    w.BeginObject()
        .Key("name")
        .String(e.name)
        .Key("scope")
        .String(ScopeName(e.scope))
        .Key("sha256")
        .String(e.sha256)
        .Key("created")
        .String(e.created)
        .EndObject();
  }
  w.EndArray().EndObject();
  std::string text = std::move(w).Take();
  text.push_back('\n');
  return text;
}

Result<std::vector<TokenEntry>> ReadTokens(const std::string& path) {
  auto [exists, stat_err] = fs::FileExists(path);
  if (stat_err) return {{}, stat_err};
  if (!exists) {
    auto [is_dir, dir_err] = fs::DirectoryExists(path);
    // A directory at this path is reported as an error instead of passing for a file without
    // tokens.
    if (is_dir) return {{}, Error(fs::ErrnoText("read", path, EISDIR))};
    return {{}, {}};
  }
  auto [text, read_err] = fs::ReadFile(path);
  if (read_err) return {{}, read_err};
  auto [entries, parse_err] = ParseTokenFile(text);
  if (parse_err) return {{}, Error(path + ": " + parse_err.message())};
  return {std::move(entries), {}};
}

Result<std::string> CreateToken(const std::string& path, std::string_view name, Scope scope,
                                const platform::time::Timestamp& now) {
  if (!IsValidTokenName(name)) {
    return {{}, Error("a token name is 1 to 64 of A-Z a-z 0-9 . _ - and does not start with -")};
  }
  DirectoryLock lock(path);
  if (lock.err()) return {{}, lock.err()};
  // Read only once the lock is held: entries read earlier could miss another command's change, and
  // the write below would undo it.
  auto [entries, err] = ReadTokens(path);
  if (err) return {{}, err};
  for (const TokenEntry& e : entries) {
    if (e.name == name) return {{}, Error("a token named " + std::string(name) + " exists")};
  }
  auto [secret, random_err] = crypto::RandomToken(kTokenBytes);
  if (random_err) return {{}, random_err};
  const std::string token = std::string(kTokenPrefix) + secret;
  auto [created, time_err] = platform::time::FormatRfc3339(now);
  if (time_err) return {{}, time_err};
  // The digest covers the prefix as well, because Check hashes the token exactly as it is
  // presented.
  entries.push_back({std::string(name), scope, crypto::HexEncode(crypto::Sha256(token)), created});
  // The write comes last, so a failure in any earlier step leaves the file as it was, and the
  // token is handed out only once its digest is stored.
  if (Error write_err = WriteTokens(path, entries)) return {{}, write_err};
  return {token, {}};
}

Error RevokeToken(const std::string& path, std::string_view name) {
  DirectoryLock lock(path);
  if (lock.err()) return lock.err();
  auto [entries, err] = ReadTokens(path);
  if (err) return err;
  const size_t before = entries.size();
  std::erase_if(entries, [name](const TokenEntry& e) { return e.name == name; });
  // An unchanged size means that nothing matched, and the file is not rewritten.
  if (entries.size() == before) return Error("no token named " + std::string(name));
  return WriteTokens(path, entries);
}

// Two stamps of a missing file are equal because their other fields keep their defaults, so an
// absent file is not read again on each request. The times are compared field by field as timespec
// has no operator==.
bool TokenFile::Stamp::operator==(const Stamp& o) const {
  return exists == o.exists && dev == o.dev && ino == o.ino && size == o.size &&
         mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec;
}

TokenFile::TokenFile(std::string path) : path_(std::move(path)) {}

Result<TokenFile::Stamp> TokenFile::CurrentStamp() const {
  struct stat st;
  Stamp stamp;
  if (::stat(path_.c_str(), &st) != 0) {
    // A missing file is a valid state with exists false, not an error. Other stat failures are
    // passed on.
    if (errno == ENOENT) return {stamp, {}};
    return {stamp, Error(fs::ErrnoText("stat", path_, errno))};
  }
  stamp.exists = true;
  stamp.dev = st.st_dev;
  stamp.ino = st.st_ino;
  stamp.size = st.st_size;
  stamp.mtime = st.st_mtim;
  return {stamp, {}};
}

// Needs mutex_ held and a stamp taken before the read. If the file changes in between, the stored
// stamp is the older one and the next Check reloads; a stamp taken afterwards could hide that
// change.
Error TokenFile::Reload(const Stamp& stamp) {
  stamp_ = stamp;
  // Set even if the read then fails, so a corrupt file is not parsed again until its stamp
  // changes. Until then the emptied list matches no token.
  loaded_ = true;
  auto [entries, err] = ReadTokens(path_);
  if (err) {
    entries_.clear();
    return err;
  }
  entries_ = std::move(entries);
  return {};
}

Error TokenFile::Load() {
  std::lock_guard lock(mutex_);
  auto [stamp, err] = CurrentStamp();
  if (err) return err;
  return Reload(stamp);
}

std::optional<Scope> TokenFile::Check(std::string_view token) {
  const std::string digest = crypto::HexEncode(crypto::Sha256(token));
  std::lock_guard lock(mutex_);
  auto [stamp, stat_err] = CurrentStamp();
  if (stat_err) {
    // failing_ limits this to one log line while the failure lasts; a later successful reload
    // resets it.
    if (!failing_) platform::log::Error("failed to read token file", {{"err", stat_err.message()}});
    failing_ = true;
    // Forces a reload as soon as stat works again, even if the stamp is the same as before,
    // because the entries are dropped here.
    loaded_ = false;
    entries_.clear();
    return std::nullopt;
  }
  if (!loaded_ || !(stamp == stamp_)) {
    // Logged once per change of the file, not once per request.
    const Error err = Reload(stamp);
    if (err) platform::log::Error("failed to read token file", {{"err", err.message()}});
    failing_ = static_cast<bool>(err);
  }
  // Every entry is compared, each in constant time, so the answer's timing says nothing
  // about which digest came close.
  std::optional<Scope> scope;
  for (const TokenEntry& e : entries_) {
    if (crypto::ConstantTimeEquals(e.sha256, digest)) scope = e.scope;
  }
  return scope;
}

}  // namespace corvane::auth
