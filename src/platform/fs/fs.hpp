// File-system helpers: lexical path cleaning, status queries, whole-file reads and atomic
// whole-file writes.
#pragma once

#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"

namespace corvane::platform::fs {

// Owns a file descriptor and closes it when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { Reset(-1); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes the one held (ignoring the result) and takes another.
  void Reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  // Gives the descriptor up without closing it.
  int Release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes now and reports the result of close itself.
  int Close() {
    const int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

// Lexical cleaning: repeated separators collapse, "." elements vanish, ".." removes the
// element before it (at the root it vanishes; in a relative path with nothing before it, it
// stays), no separator is left at the end except for "/" itself. "" stays "" (not ".").
std::string CleanPath(std::string_view path);
// Joins the parts with "/", dropping empty ones, and cleans the result.
std::string JoinPath(std::initializer_list<std::string_view> parts);

// Status queries that follow symbolic links. Absence is {false, no error}; a query that
// fails for another reason (no permission, a path component that is not a directory) is
// reported as that error.
Result<bool> FileExists(std::string_view path);       // exists and is not a directory
Result<bool> DirectoryExists(std::string_view path);  // exists and is a directory

Result<std::string> ReadFile(std::string_view path);

// Who owns the files and directories this process makes.
enum class Ownership {
  // The process's own user and group (an existing file keeps its owner where allowed).
  kProcess,
  // A process running as root gives every file it writes and every directory it makes the
  // owner and group of the directory that holds it, so that a command run as root leaves
  // files the directory's user can still read and replace; and ReadFile and WriteFileAtomic
  // follow only the symbolic links root owns (that user's could point root at any file).
  // Without root, as kProcess.
  kDirectoryOwner,
};
// Process-wide; kProcess until set.
void SetOwnership(Ownership ownership);

// Writes the whole content so that readers and a crash only ever see the old or the new
// file: a temporary file in the same directory, flushed, then renamed over the target. A
// new file gets `new_file_mode` less the umask; an existing one keeps its mode. A target that
// is a symbolic link is written through to the file it points at. Owners as SetOwnership says.
// With DirectorySync::kLeft the rename is not yet durable: the caller syncs the directory
// once after several writes (SyncDirectory).
enum class DirectorySync { kNow, kLeft };
Error WriteFileAtomic(std::string_view path, std::string_view content,
                      unsigned new_file_mode = 0600, DirectorySync sync = DirectorySync::kNow);
// Makes the renames done in the directory durable.
Error SyncDirectory(std::string_view path);
// Several files written as WriteFileAtomic writes each, their data made durable together
// (one flush of the file system) before any is renamed; the renames are left for the caller
// to make durable (SyncDirectory). One error per file, in their order.
struct FileWrite {
  std::string path;
  std::string content;
  unsigned new_file_mode = 0600;
};
std::vector<Error> WriteFilesAtomic(const std::vector<FileWrite>& writes);

// Makes one directory (its parent must exist) with `mode` less the umask, owned as
// SetOwnership says. An existing entry at the path is an error ("file exists").
Error MakeDirectory(std::string_view path, unsigned mode);

// Writes every byte to the descriptor, retrying short and interrupted writes. Returns 0, or
// the errno of the write that failed.
int WriteAll(int fd, std::string_view bytes);

// True for the name of a temporary file that WriteFileAtomic makes (".<name>.tmp-XXXXXX").
bool IsAtomicWriteTemporary(std::string_view name);
// Removes the temporary files that writes cut short by a crash left in the directory.
Error RemoveStaleTemporaries(std::string_view dir);

// The names of every entry of a directory, in ascending byte order.
Result<std::vector<std::string>> ListDirectory(std::string_view path);

// Reads a regular file relative to an open directory without ever blocking: the name is
// opened non-blocking (links followed) and anything but a regular file (a FIFO, a device, a
// directory) is refused, so is a file larger than `max_bytes`. `shown` is the path the error
// texts name. A missing file is ErrorKind::kNotFound, every other failure kIo.
Result<std::string> ReadRegularFileAt(int dir_fd, std::string_view name, size_t max_bytes,
                                      std::string_view shown);
// The same read into `out`, whose capacity is kept from one call to the next; the error texts
// name `shown_dir` joined with the name, built only when a read fails.
// `listed_regular`: the directory listed the name as a regular file (DirectoryEntry), so the
// check of its type is left out.
Error ReadRegularFileAt(int dir_fd, std::string_view name, size_t max_bytes,
                        std::string_view shown_dir, std::string& out, bool listed_regular = false);
// False only when the name (links followed) is something other than a regular file or a
// directory (a FIFO, a device, a socket), which a record write must not replace. Whatever
// else is wrong with the name is left for the write itself to report.
bool WritableAt(int dir_fd, std::string_view name);
// Every entry of a directory opened with OpenDirectory, in ascending byte order of names,
// with whether the directory itself says each is a regular file (a link, or a file system
// that does not say, counts as not); a directory removed since is missing ("no such file or
// directory").
struct DirectoryEntry {
  std::string name;
  bool regular = false;
};
Result<std::vector<DirectoryEntry>> ListEntriesAt(int dir_fd, std::string_view shown);
// A descriptor for the directory at `path` that needs no read permission (O_PATH), for the
// *At functions above.
Result<int> OpenDirectory(std::string_view path);

// errno as text, e.g. "open /x/y: no such file or directory".
std::string ErrnoText(std::string_view op, std::string_view path, int err);

}  // namespace corvane::platform::fs
