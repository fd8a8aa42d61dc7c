#include "platform/fs/fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>

#include "platform/ascii.hpp"

namespace corvane::platform::fs {
namespace {

// The temporary file of an atomic write is "." + the target's name + this + six characters.
constexpr std::string_view kTemporarySuffix = ".tmp-";

std::string Dir(std::string_view path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

std::string Base(std::string_view path) {
  const size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::atomic<Ownership> g_ownership{Ownership::kProcess};

// The owner that what this process makes in `dir` should have when it is not the process's own:
// only for root in kDirectoryOwner mode, and only when the directory belongs to someone else.
Result<std::optional<struct stat>> ForeignDirectoryOwner(const std::string& dir) {
  if (g_ownership.load(std::memory_order_relaxed) != Ownership::kDirectoryOwner ||
      ::geteuid() != 0) {
    return {std::nullopt, {}};
  }
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) return {std::nullopt, Error(ErrnoText("stat", dir, errno))};
  if (st.st_uid == ::geteuid() && st.st_gid == ::getegid()) return {std::nullopt, {}};
  return {st, {}};
}

// The process's file-creation mask, read without changing it where the kernel allows.
mode_t CurrentUmask() {
  if (FILE* status = std::fopen("/proc/self/status", "re")) {
    char line[256];
    unsigned mask = 0;
    bool found = false;
    while (std::fgets(line, sizeof line, status)) {
      if (std::sscanf(line, "Umask: %o", &mask) == 1) {
        found = true;
        break;
      }
    }
    std::fclose(status);
    if (found) return static_cast<mode_t>(mask);
  }
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  const mode_t mask = ::umask(077);
  ::umask(mask);
  return mask;
}

// Root in kDirectoryOwner mode follows only the symbolic links that root owns: one that the
// owner of a directory put there could otherwise point root at any file of the system, to read
// it into a file that owner can read, or to overwrite it.
bool GuardLinks() {
  return g_ownership.load(std::memory_order_relaxed) == Ownership::kDirectoryOwner &&
         ::geteuid() == 0;
}

// What the symbolic link at `path` points at, as a path; nullopt when no link is there any
// more. Guarded, the link is held by a descriptor, so its owner and its target are those of
// one and the same link.
Result<std::optional<std::string>> ReadLink(const std::string& path) {
  char buf[PATH_MAX];
  ssize_t n = 0;
  if (GuardLinks()) {
    Fd link(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (link.get() < 0 || ::fstat(link.get(), &st) != 0) {
      return {std::nullopt, Error(ErrnoText("open", path, errno))};
    }
    if (!S_ISLNK(st.st_mode)) return {std::nullopt, {}};
    if (st.st_uid != 0) {
      return {std::nullopt, Error("open " + path + ": a symbolic link of user " +
                                  std::to_string(st.st_uid) + ", which root does not follow")};
    }
    n = ::readlinkat(link.get(), "", buf, sizeof buf - 1);
  } else {
    n = ::readlink(path.c_str(), buf, sizeof buf - 1);
  }
  if (n < 0) return {std::nullopt, Error(ErrnoText("readlink", path, errno))};
  std::string link(buf, static_cast<size_t>(n));
  if (link.empty()) return {std::nullopt, Error(ErrnoText("readlink", path, ENOENT))};
  return {link[0] == '/' ? link : Dir(path) + "/" + link, {}};
}

// Follows a chain of symbolic links at `path` (the final element only; a dangling link
// resolves to the name it points at, so the write creates it). Directory components are
// left as they are: the temporary file only has to share the target's directory.
Result<std::string> ResolveLinks(std::string path) {
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) return {std::move(path), {}};
      return {{}, Error(ErrnoText("lstat", path, errno))};
    }
    if (!S_ISLNK(st.st_mode)) return {std::move(path), {}};
    auto [target, err] = ReadLink(path);
    if (err) return {{}, err};
    if (target) path = std::move(*target);
  }
  return {{}, Error(ErrnoText("open", path, ELOOP))};
}

// Appends the rest of what the descriptor gives. 0, the errno of the read that failed, or
// EFBIG once the content would pass `max_bytes`.
int ReadToEnd(int fd, std::string& content, size_t max_bytes) {
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return 0;
    if (static_cast<size_t>(n) > max_bytes - content.size()) return EFBIG;
    content.append(buf, static_cast<size_t>(n));
  }
}

Error WriteContent(int fd, std::string_view content, const std::string& path) {
  if (const int err = WriteAll(fd, content); err != 0) {
    return Error(ErrnoText("write", path, err));
  }
  return {};
}

Result<bool> StatIs(std::string_view path, bool want_directory) {
  struct stat st;
  const std::string p(path);
  if (::stat(p.c_str(), &st) != 0) {
    if (errno == ENOENT) return {false, {}};
    return {false, Error(ErrnoText("stat", p, errno))};
  }
  return {S_ISDIR(st.st_mode) == want_directory, {}};
}

}  // namespace

std::string CleanPath(std::string_view path) {
  if (path.empty()) return "";
  const bool rooted = path[0] == '/';
  std::vector<std::string_view> parts;
  size_t leading_dotdots = 0;  // ".." kept at the front of a relative path
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (parts.size() > leading_dotdots) {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
        ++leading_dotdots;
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out;
  out.reserve(path.size());
  if (rooted) out.push_back('/');
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out.push_back('/');
    out.append(parts[k]);
  }
  if (out.empty()) return ".";
  return out;
}

std::string JoinPath(std::initializer_list<std::string_view> parts) {
  std::string joined;
  for (std::string_view part : parts) {
    if (part.empty()) continue;
    if (!joined.empty()) joined.push_back('/');
    joined.append(part);
  }
  if (joined.empty()) return "";
  return CleanPath(joined);
}

Result<bool> FileExists(std::string_view path) { return StatIs(path, false); }
Result<bool> DirectoryExists(std::string_view path) { return StatIs(path, true); }

Result<std::string> ReadFile(std::string_view path) {
  const std::string p(path);
  Fd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC | (GuardLinks() ? O_NOFOLLOW : 0)));
  // Guarded, each link is followed by hand, once its owner is known.
  std::string at = p;
  for (int hops = 0; fd.get() < 0 && errno == ELOOP && GuardLinks() && hops < 40; ++hops) {
    auto [target, err] = ReadLink(at);
    if (err) return {{}, err};
    if (target) at = std::move(*target);
    fd.Reset(::open(at.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  }
  if (fd.get() < 0) return {{}, Error(ErrnoText("open", p, errno))};
  std::string content;
  struct stat st;
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    content.reserve(static_cast<size_t>(st.st_size));
  }
  if (const int err = ReadToEnd(fd.get(), content, SIZE_MAX); err != 0) {
    return {{}, Error(ErrnoText("read", p, err))};
  }
  return {std::move(content), {}};
}

Error SyncDirectory(std::string_view path) {
  const std::string p(path.empty() ? "." : path);
  Fd dir(::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0 || ::fsync(dir.get()) != 0) return Error(ErrnoText("sync", path, errno));
  return {};
}

namespace {

// A temporary file written beside its target, its data not yet made durable; removed unless
// renamed over the target.
struct Prepared {
  std::string given;
  std::string target;
  std::string temp;
  Fd fd{-1};
};

Result<std::unique_ptr<Prepared>> Prepare(std::string_view path, std::string_view content,
                                          unsigned new_file_mode) {
  auto prepared = std::make_unique<Prepared>();
  prepared->given = std::string(path);
  const std::string& given = prepared->given;
  auto [target, resolve_err] = ResolveLinks(given);
  if (resolve_err) return {nullptr, resolve_err};
  prepared->target = target;

  mode_t mode = static_cast<mode_t>(new_file_mode & 07777) & ~CurrentUmask();
  bool existed = false;
  struct stat st;
  if (::stat(target.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {nullptr, Error(ErrnoText("open", given, EISDIR))};
    mode = st.st_mode & 07777;
    existed = true;
  } else if (errno != ENOENT) {
    return {nullptr, Error(ErrnoText("open", given, errno))};
  }

  std::string temp = Dir(target) + "/." + Base(target);
  temp.append(kTemporarySuffix).append("XXXXXX");
  // mkostemp creates the file with O_EXCL and mode 0600.
  Fd fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (fd.get() < 0) return {nullptr, Error(ErrnoText("open", given, errno))};

  auto fail = [&temp](Error err) -> Result<std::unique_ptr<Prepared>> {
    ::unlink(temp.c_str());
    return {nullptr, err};
  };
  if (Error err = WriteContent(fd.get(), content, given)) return fail(err);
  auto [dir_owner, owner_err] = ForeignDirectoryOwner(Dir(target));
  if (owner_err) return fail(owner_err);
  if (dir_owner) {
    // Through the descriptor: the name in a directory someone else owns may change meanwhile.
    if (::fchown(fd.get(), dir_owner->st_uid, dir_owner->st_gid) != 0) {
      return fail(Error(ErrnoText("chown", given, errno)));
    }
  } else if (existed && (st.st_uid != ::geteuid() || st.st_gid != ::getegid())) {
    // Keep the owner of a file someone else owns where we are allowed to.
    if (::fchown(fd.get(), st.st_uid, st.st_gid) != 0 && errno != EPERM) {
      return fail(Error(ErrnoText("chown", given, errno)));
    }
  }
  if (::fchmod(fd.get(), mode) != 0) return fail(Error(ErrnoText("chmod", given, errno)));
  prepared->temp = std::move(temp);
  prepared->fd.Reset(fd.get());
  fd.Release();
  return {std::move(prepared), {}};
}

// Renames a prepared file, whose data is durable, over its target.
Error Finish(Prepared& prepared) {
  auto fail = [&prepared](Error err) {
    ::unlink(prepared.temp.c_str());
    return err;
  };
  if (prepared.fd.Close() != 0) return fail(Error(ErrnoText("close", prepared.given, errno)));
  if (::rename(prepared.temp.c_str(), prepared.target.c_str()) != 0) {
    return fail(Error(ErrnoText("rename", prepared.given, errno)));
  }
  return {};
}

void SyncDirectoryOf(const std::string& target) {
  // Make the rename itself durable; the content is already on disk either way.
  Fd dir(::open(Dir(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) ::fsync(dir.get());
}

}  // namespace

Error WriteFileAtomic(std::string_view path, std::string_view content, unsigned new_file_mode,
                      DirectorySync sync) {
  auto [prepared, err] = Prepare(path, content, new_file_mode);
  if (err) return err;
  if (::fsync(prepared->fd.get()) != 0) {
    const int sync_errno = errno;
    ::unlink(prepared->temp.c_str());
    return Error(ErrnoText("sync", prepared->given, sync_errno));
  }
  if (Error finish_err = Finish(*prepared)) return finish_err;
  if (sync == DirectorySync::kNow) SyncDirectoryOf(prepared->target);
  return {};
}

std::vector<Error> WriteFilesAtomic(const std::vector<FileWrite>& writes) {
  std::vector<Error> errs(writes.size());
  std::vector<std::unique_ptr<Prepared>> prepared(writes.size());
  int sync_fd = -1;
  for (size_t i = 0; i < writes.size(); ++i) {
    auto [p, err] = Prepare(writes[i].path, writes[i].content, writes[i].new_file_mode);
    errs[i] = err;
    if (!err) {
      if (sync_fd < 0) sync_fd = p->fd.get();
      prepared[i] = std::move(p);
    }
  }
  if (sync_fd < 0) return errs;
  // One flush of the file system makes every file's data durable at once, where a sync per
  // file would wait for the disk once per file.
  if (::syncfs(sync_fd) != 0) {
    const int sync_errno = errno;
    for (size_t i = 0; i < writes.size(); ++i) {
      if (!prepared[i]) continue;
      ::unlink(prepared[i]->temp.c_str());
      errs[i] = Error(ErrnoText("sync", prepared[i]->given, sync_errno));
    }
    return errs;
  }
  for (size_t i = 0; i < writes.size(); ++i) {
    if (prepared[i]) errs[i] = Finish(*prepared[i]);
  }
  return errs;
}

void SetOwnership(Ownership ownership) { g_ownership.store(ownership, std::memory_order_relaxed); }

Error MakeDirectory(std::string_view path, unsigned mode) {
  const std::string p(path);
  auto [parent_owner, owner_err] = ForeignDirectoryOwner(Dir(CleanPath(p)));
  if (owner_err) return owner_err;
  if (::mkdir(p.c_str(), static_cast<mode_t>(mode & 07777)) != 0) {
    return Error(ErrnoText("mkdir", p, errno));
  }
  if (!parent_owner) return {};
  // O_NOFOLLOW: only the directory just made, never what a link put in its place points at.
  Fd fd(::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0 || ::fchown(fd.get(), parent_owner->st_uid, parent_owner->st_gid) != 0) {
    const int err = errno;
    ::rmdir(p.c_str());
    return Error(ErrnoText("chown", p, err));
  }
  return {};
}

namespace {

Result<std::vector<DirectoryEntry>> ReadDirectory(DIR* dir, const std::string& p) {
  std::vector<DirectoryEntry> entries;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      const int err = errno;
      ::closedir(dir);
      if (err != 0) return {{}, Error(ErrnoText("readdirent", p, err))};
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    entries.push_back({std::string(name), entry->d_type == DT_REG});
  }
  std::sort(entries.begin(), entries.end(),
            [](const DirectoryEntry& a, const DirectoryEntry& b) { return a.name < b.name; });
  return {std::move(entries), {}};
}

std::vector<std::string> NamesOf(std::vector<DirectoryEntry> entries) {
  std::vector<std::string> names;
  names.reserve(entries.size());
  for (DirectoryEntry& entry : entries) names.push_back(std::move(entry.name));
  return names;
}

}  // namespace

Result<std::vector<std::string>> ListDirectory(std::string_view path) {
  const std::string p(path);
  DIR* dir = ::opendir(p.c_str());
  if (dir == nullptr) return {{}, Error(ErrnoText("open", p, errno))};
  auto [entries, err] = ReadDirectory(dir, p);
  if (err) return {{}, err};
  return {NamesOf(std::move(entries)), {}};
}

Result<std::vector<DirectoryEntry>> ListEntriesAt(int dir_fd, std::string_view shown) {
  const std::string p(shown);
  // A description of its own: listings on several threads must not share one offset.
  const int fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return {{}, Error(ErrorKind::kIo, ErrnoText("open", p, errno))};
  // A directory removed since it was opened is gone, as it would be for a path.
  struct stat st;
  if (::fstat(fd, &st) == 0 && st.st_nlink == 0) {
    ::close(fd);
    return {{}, Error(ErrorKind::kIo, ErrnoText("open", p, ENOENT))};
  }
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    const int err = errno;
    ::close(fd);
    return {{}, Error(ErrorKind::kIo, ErrnoText("open", p, err))};
  }
  auto listed = ReadDirectory(dir, p);
  if (listed.err) return {{}, listed.err.WithKind(ErrorKind::kIo)};
  return listed;
}

Result<int> OpenDirectory(std::string_view path) {
  const std::string p(path.empty() ? "." : path);
  const int fd = ::open(p.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return {-1, Error(ErrorKind::kIo, ErrnoText("open", path, errno))};
  return {fd, {}};
}

namespace {

// The read behind both forms of ReadRegularFileAt; `shown` makes the path the error texts
// name, so the common case never builds it.
template <typename Shown>
Error ReadRegularInto(int dir_fd, std::string_view name, size_t max_bytes, const Shown& shown,
                      std::string& out, bool listed_regular = false) {
  out.clear();
  char stack_name[256];
  const char* n = ".";
  std::string long_name;
  if (!name.empty()) {
    if (name.size() < sizeof stack_name) {
      std::memcpy(stack_name, name.data(), name.size());
      stack_name[name.size()] = '\0';
      n = stack_name;
    } else {
      long_name.assign(name);
      n = long_name.c_str();
    }
  }
  // Non-blocking, so that opening a FIFO does not wait for a writer.
  Fd fd(::openat(dir_fd, n, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) {
    const int err = errno;
    return Error(err == ENOENT ? ErrorKind::kNotFound : ErrorKind::kIo,
                 ErrnoText("open", shown(), err));
  }
  const auto too_large = [&] {
    return Error(ErrorKind::kIo,
                 "read " + shown() + ": larger than " + std::to_string(max_bytes) + " bytes");
  };
  // A name its directory lists as a regular file is read without asking again: a record is
  // a few hundred bytes, and the stat would cost as much as its read. Whatever replaced it
  // since cannot block (the open is non-blocking) nor pass the size bound; it reads as a
  // record that does not decode.
  size_t size = 0;
  if (!listed_regular) {
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return Error(ErrorKind::kIo, ErrnoText("stat", shown(), errno));
    if (S_ISDIR(st.st_mode)) return Error(ErrorKind::kIo, ErrnoText("read", shown(), EISDIR));
    if (!S_ISREG(st.st_mode)) return Error(ErrorKind::kIo, "read " + shown() + ": not a regular file");
    if (static_cast<uint64_t>(st.st_size) > max_bytes) return too_large();
    size = static_cast<size_t>(st.st_size);
  }
  // One byte more than the file holds (or a page when its size is not known): a read that
  // does not fill the buffer has reached the end, which spares the read that returns nothing.
  size_t got = 0;
  out.resize(listed_regular ? std::min<size_t>(4096, max_bytes + 1) : size + 1);
  for (;;) {
    const ssize_t n_read = ::read(fd.get(), out.data() + got, out.size() - got);
    if (n_read < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      out.clear();
      return Error(ErrorKind::kIo, ErrnoText("read", shown(), err));
    }
    got += static_cast<size_t>(n_read);
    if (n_read == 0 || (got < out.size() && got >= size)) break;
    if (got == out.size()) {
      // The file grew after the check.
      if (got > max_bytes) {
        out.clear();
        return too_large();
      }
      out.resize(std::min(max_bytes + 1, out.size() * 2));
    }
  }
  out.resize(got);
  return {};
}

}  // namespace

Result<std::string> ReadRegularFileAt(int dir_fd, std::string_view name, size_t max_bytes,
                                      std::string_view shown) {
  std::string content;
  Error err = ReadRegularInto(dir_fd, name, max_bytes, [shown] { return std::string(shown); },
                              content);
  if (err) return {{}, err};
  return {std::move(content), {}};
}

Error ReadRegularFileAt(int dir_fd, std::string_view name, size_t max_bytes,
                        std::string_view shown_dir, std::string& out, bool listed_regular) {
  return ReadRegularInto(dir_fd, name, max_bytes,
                         [shown_dir, name] { return JoinPath({shown_dir, name}); }, out,
                         listed_regular);
}

bool WritableAt(int dir_fd, std::string_view name) {
  const std::string n(name.empty() ? "." : name);
  struct stat st;
  if (::fstatat(dir_fd, n.c_str(), &st, 0) != 0) return true;
  return S_ISREG(st.st_mode) || S_ISDIR(st.st_mode);
}

bool IsAtomicWriteTemporary(std::string_view name) {
  const size_t suffix = name.rfind(kTemporarySuffix);
  if (name.size() < 2 || name[0] != '.' || suffix == std::string_view::npos || suffix < 2) {
    return false;
  }
  const std::string_view random = name.substr(suffix + kTemporarySuffix.size());
  return random.size() == 6 && std::all_of(random.begin(), random.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
         });
}

Error RemoveStaleTemporaries(std::string_view dir) {
  auto [names, err] = ListDirectory(dir);
  if (err) return err;
  const std::string base(dir);
  for (const std::string& name : names) {
    if (!IsAtomicWriteTemporary(name)) continue;
    const std::string path = base + "/" + name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return Error(ErrnoText("remove", path, errno));
    }
  }
  return {};
}

int WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // A write that takes nothing would never end; it only happens on odd devices.
    if (n == 0) return EIO;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

std::string ErrnoText(std::string_view op, std::string_view path, int err) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  const char* reason = ::strerror_r(err, buf, sizeof buf);
  std::string text;
  text.reserve(op.size() + path.size() + 40);
  text.append(op);
  text.push_back(' ');
  text.append(path);
  text.append(": ");
  const size_t start = text.size();
  text.append(reason);
  LowerInitial(text, start);
  return text;
}

}  // namespace corvane::platform::fs
