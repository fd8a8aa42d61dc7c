/*
 * Checks record names, then reads and writes whole record files through the platform's file
 * helpers. Open keeps a directory descriptor that copies of the store share; reads, listing,
 * removal and the regular-file check go through it, while writes, the directory sync and the
 * server existence test use the directory's path. The typed writes check the name, encode the
 * record and end in WriteFile; the typed reads take their text from ReadRecord and then parse it.
 * A default-constructed store holds no descriptor, so calls that use one need a store from Open.
 */
#include "storage/file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "platform/fs/fs.hpp"
#include "platform/log/log.hpp"
#include "platform/text/text.hpp"
#include "util/messages.hpp"

namespace corvane::storage {
namespace {

namespace fs = platform::fs;

constexpr std::string_view kUrnPrefix = "urn:uuid:";

using platform::text::IsHexDigit;

// Empty text passes, so the caller checks the length as well.
bool IsHexRun(std::string_view text) {
  for (char c : text) {
    if (!IsHexDigit(c)) return false;
  }
  return true;
}

// 8-4-4-4-12 hex digits with hyphens in between.
bool IsCanonicalUuid(std::string_view text) {
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    // Eight digits fill indexes 0 to 7, so the first hyphen is at 8; four more fill 9 to 12, so
    // the next is at 13.
    const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen_place ? text[i] != '-' : !IsHexDigit(text[i])) return false;
  }
  return true;
}

bool IsBareUuid(std::string_view text) { return text.size() == 32 && IsHexRun(text); }

// Shown in errors for refused names; the logger quotes it when it needs to.
Error RefusedName(std::string_view name, std::string_view wanted) {
  return Error(ErrorKind::kInvalidInput,
               "invalid record name \"" + std::string(name) + "\": not " + std::string(wanted));
}

// A client stored as "server.json" (or a server under a client's name) would be read back as
// the other kind, so each kind goes only under its own names.
Error CheckClientName(std::string_view name) {
  if (!IsClientRecordName(name)) return RefusedName(name, "a client record name");
  return {};
}

Error CheckServerName(std::string_view name) {
  if (name != kServerRecordName) return RefusedName(name, kServerRecordName);
  return {};
}

}  // namespace

// Held through a shared pointer: copies of a store use one descriptor, and the last copy to go
// destroys it.
struct Store::Directory {
  explicit Directory(int fd) : fd(fd) {}
  fs::Fd fd;
};

bool IsClientRecordName(std::string_view name) {
  // The five forms differ in length, so the size alone picks the test: braces add 2 to 36, and the
  // nine-character prefix turns 36 into 45 and 32 into 41.
  switch (name.size()) {
    case 36:
      return IsCanonicalUuid(name);
    case 32:
      return IsBareUuid(name);
    case 38:
      return name.front() == '{' && name.back() == '}' && IsCanonicalUuid(name.substr(1, 36));
    case 45:
      return name.starts_with(kUrnPrefix) && IsCanonicalUuid(name.substr(kUrnPrefix.size()));
    case 41:
      return name.starts_with(kUrnPrefix) && IsBareUuid(name.substr(kUrnPrefix.size()));
    default:
      return false;
  }
}

bool IsRecordName(std::string_view name) {
  return name == kServerRecordName || IsClientRecordName(name);
}

Result<Store> Store::Open(std::string_view dir) {
  Store store;
  store.dir_ = fs::CleanPath(dir);
  auto [fd, err] = fs::OpenDirectory(store.dir_);
  if (err) return {{}, err};
  store.directory_ = std::make_shared<const Directory>(fd);
  return {std::move(store), {}};
}

std::string Store::RecordPath(std::string_view name) const { return fs::JoinPath({dir_, name}); }

Error Store::WriteFile(std::string_view name, std::string_view text, fs::DirectorySync sync) const {
  const std::string path = RecordPath(name);
  // A FIFO or a device must not be replaced by, or receive, a record.
  if (!fs::WritableAt(directory_->fd.get(), name))
    return Error(ErrorKind::kIo, "open " + path + ": not a regular file");
  // A directory at the path is refused by the write: nothing is renamed over a directory.
  return fs::WriteFileAtomic(path, text, 0600, sync).WithKind(ErrorKind::kIo);
}

Error Store::SyncDirectory() const { return fs::SyncDirectory(dir_).WithKind(ErrorKind::kIo); }

std::vector<Error> Store::WriteRecords(
    const std::vector<std::pair<std::string, std::string>>& named_texts) const {
  std::vector<Error> errs(named_texts.size());
  std::vector<fs::FileWrite> writes;
  std::vector<size_t> written;
  for (size_t i = 0; i < named_texts.size(); ++i) {
    const auto& [name, text] = named_texts[i];
    // A refused record only fills its own slot; the others are still written.
    if (Error err = name == kServerRecordName ? Error() : CheckClientName(name)) {
      errs[i] = err;
    } else if (!fs::WritableAt(directory_->fd.get(), name)) {
      errs[i] = Error(ErrorKind::kIo, "open " + RecordPath(name) + ": not a regular file");
    } else {
      writes.push_back({RecordPath(name), text, 0600});
      written.push_back(i);
    }
  }
  // Results are matched by position, one for each accepted write. If input 1 of three is refused,
  // written is {0, 2} and results[1] goes to errs[2].
  std::vector<Error> results = fs::WriteFilesAtomic(writes);
  for (size_t k = 0; k < written.size(); ++k)
    errs[written[k]] = results[k].WithKind(ErrorKind::kIo);
  return errs;
}

Error Store::WriteRecord(std::string_view name, std::string_view stored_text,
                         fs::DirectorySync sync) const {
  // Only the name is checked; the text is passed on as given, so the caller must pair it with the
  // right kind of name.
  if (Error err = name == kServerRecordName ? Error() : CheckClientName(name)) return err;
  return WriteFile(name, stored_text, sync);
}

namespace {

// Does not check the name; both Write overloads do that first.
template <typename Record>
Error EncodeAndWrite(const Store& store, std::string_view name, const Record& record) {
  // Encode before touching the file so that an unencodable record leaves the old one intact.
  auto [text, encode_err] = model::ToJson(record, model::JsonLayout::kStored);
  if (encode_err) return encode_err;
  return store.WriteFile(name, text);
}

}  // namespace

Error Store::Write(std::string_view name, const model::Client& client) const {
  if (Error err = CheckClientName(name)) return err;
  return EncodeAndWrite(*this, name, client);
}

Error Store::Write(std::string_view name, const model::Server& server) const {
  if (Error err = CheckServerName(name)) return err;
  return EncodeAndWrite(*this, name, server);
}

Result<std::string> Store::ReadRecord(std::string_view name) const {
  return fs::ReadRegularFileAt(directory_->fd.get(), name, kMaxRecordBytes, RecordPath(name));
}

Result<model::Client> Store::ReadClient(std::string_view name) const {
  if (Error err = CheckClientName(name)) return {{}, err};
  auto [text, read_err] = ReadRecord(name);
  if (read_err) return {{}, read_err};
  auto [client, parse_err] = model::ParseClient(text);
  // A record that does not parse becomes kIo, which keeps it distinct from a missing one,
  // kNotFound.
  if (parse_err) return {{}, parse_err.WithKind(ErrorKind::kIo)};
  return {std::move(client), {}};
}

Result<model::Server> Store::ReadServer() const {
  auto [text, read_err] = ReadRecord(kServerRecordName);
  if (read_err) return {{}, read_err};
  auto [server, parse_err] = model::ParseServer(text);
  if (parse_err) return {{}, parse_err.WithKind(ErrorKind::kIo)};
  return {std::move(server), {}};
}

Result<bool> Store::ServerRecordExists() const {
  auto [exists, err] = fs::FileExists(RecordPath(kServerRecordName));
  return {exists, err.WithKind(ErrorKind::kIo)};
}

Error Store::Remove(std::string_view name) const {
  const std::string path = RecordPath(name);
  if (::unlinkat(directory_->fd.get(), std::string(name).c_str(), 0) != 0) {
    // Copied at once, since building the error text may change errno.
    const int err = errno;
    return Error(err == ENOENT ? ErrorKind::kNotFound : ErrorKind::kIo,
                 fs::ErrnoText("remove", path, err));
  }
  return {};
}

Error Store::ForEachClientRecord(const RecordDecoder& decode, const ListedHook& listed,
                                 const UnreadableHook& unreadable) const {
  auto [entries, list_err] = fs::ListEntriesAt(directory_->fd.get(), dir_);
  if (list_err) return list_err;
  // Filtered before the count is reported, so server.json and stray files are neither counted nor
  // read.
  std::erase_if(entries,
                [](const fs::DirectoryEntry& entry) { return !IsClientRecordName(entry.name); });
  if (listed) listed(entries.size());
  // Reused for each record, so a decoder that keeps any of the text must copy it.
  std::string text;
  for (const auto& [name, regular] : entries) {
    Error err =
        fs::ReadRegularFileAt(directory_->fd.get(), name, kMaxRecordBytes, dir_, text, regular);
    // Removed between the listing and the open (a deletion that ran meanwhile): no longer a
    // record, and nothing is wrong with it.
    if (err && err.kind() == ErrorKind::kNotFound) continue;
    // Decode errors share the reporting below with read errors. One of kind kNotFound is reported
    // too, because the test that skips removed records has already run.
    if (!err) err = decode(name, text);
    if (!err) continue;
    // One unreadable record must not hide the others.
    if (unreadable) {
      unreadable(name, err);
    } else {
      platform::log::Error(util::kLogDeserializeClient, {{"err", err.message()}, {"path", name}});
    }
  }
  // Records that failed do not show in the result; a caller that must know of them passes
  // unreadable.
  return {};
}

}  // namespace corvane::storage
