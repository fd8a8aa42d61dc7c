// The JSON file store: one file per record in the configuration directory, read afresh on
// every call. The directory is opened once; records are read relative to it, only from
// regular files of at most kMaxRecordBytes, and never so that a read can block.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "model/model.hpp"
#include "platform/fs/fs.hpp"
#include "platform/result.hpp"

namespace corvane::storage {

inline constexpr std::string_view kServerRecordName = "server.json";
// A record file larger than this is not a record (and is never read into memory).
inline constexpr size_t kMaxRecordBytes = 1 << 20;

// A UUID in one of its five text forms (36 canonical, 32 bare, 38 braced, 45 "urn:uuid:" +
// canonical, 41 "urn:uuid:" + bare); hex digits of either case.
bool IsClientRecordName(std::string_view name);
// "server.json" or a client record name.
bool IsRecordName(std::string_view name);

class Store {
 public:
  // Opens the directory (which must exist) for the life of the store and its copies.
  static Result<Store> Open(std::string_view dir);
  Store() = default;

  // The directory as given, cleaned.
  const std::string& dir() const { return dir_; }
  // The directory joined with the name, cleaned; the path error texts show.
  std::string RecordPath(std::string_view name) const;

  // Writes the record's stored text atomically as the whole file. Refuses names that are not
  // record names before touching any file.
  Error Write(std::string_view name, const model::Client& client) const;
  Error Write(std::string_view name, const model::Server& server) const;
  // Writes a record's stored text (ToJson, kStored) that the caller encoded already.
  Error WriteRecord(std::string_view name, std::string_view stored_text,
                    platform::fs::DirectorySync sync = platform::fs::DirectorySync::kNow) const;

  // Reads and decodes a record file: "server.json" as a Server, any other record name as a
  // Client. A missing file is ErrorKind::kNotFound; an unreadable or undecodable one kIo.
  Result<model::Client> ReadClient(std::string_view name) const;
  Result<model::Server> ReadServer() const;
  // A record file's whole text, with the same checks.
  Result<std::string> ReadRecord(std::string_view name) const;
  // True when server.json exists and is not a directory (links followed).
  Result<bool> ServerRecordExists() const;

  // Removes a client record.
  Error Remove(std::string_view name) const;

  // Writes any file of the directory atomically (a new one gets 0600 less the umask), as long
  // as nothing but a regular file is there. With DirectorySync::kLeft the caller makes the
  // rename durable later, once for several writes (SyncDirectory).
  Error WriteFile(std::string_view name, std::string_view text,
                  platform::fs::DirectorySync sync = platform::fs::DirectorySync::kNow) const;
  Error SyncDirectory() const;
  // Several records' stored texts, each whole, their data made durable together; the renames
  // are made durable by SyncDirectory (or the next write that syncs). One error per record.
  std::vector<Error> WriteRecords(
      const std::vector<std::pair<std::string, std::string>>& named_texts) const;

  // Calls `decode` with the text of every client record, in name order; the text lives until
  // `decode` returns (one buffer serves every record). A record that cannot be read, or whose
  // text `decode` refuses, is logged and passed over; one removed since the directory was
  // listed is passed over silently; only a directory that cannot be listed is an error.
  // `listed`, when given, is called once with the number of client records found, before the
  // first is read. `unreadable`, when given, receives the records that cannot be read or
  // decoded instead of the log.
  using RecordDecoder = std::function<Error(const std::string& name, std::string_view text)>;
  using ListedHook = std::function<void(size_t records)>;
  using UnreadableHook = std::function<void(const std::string& name, const Error& err)>;
  Error ForEachClientRecord(const RecordDecoder& decode, const ListedHook& listed = nullptr,
                            const UnreadableHook& unreadable = nullptr) const;

 private:
  struct Directory;
  std::string dir_;
  std::shared_ptr<const Directory> directory_;
};

}  // namespace corvane::storage
