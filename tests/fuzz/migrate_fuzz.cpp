// The migrations of older stored forms over untrusted files. The input is split at NUL
// bytes: the first part is server.json, the next ones are client files. Neither migration
// may crash; a file they rewrite must read as a current record; running them a second time
// changes nothing; no temporary file is left behind.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "core/service.hpp"
#include "storage/file.hpp"
#include "model/model.hpp"
#include "platform/log/log.hpp"

namespace {

// Three spellings of a UUID: plain, upper case without hyphens, and with the urn prefix. The last
// digits differ (8, 9, a), so the files stay distinct clients even if the spellings are
// normalized.
constexpr std::array<std::string_view, 3> kClientNames = {
    "6ba7b810-9dad-41d1-80b4-00c04fd430c8",
    "6BA7B8109DAD41D180B400C04FD430C9",
    "urn:uuid:6ba7b810-9dad-41d1-80b4-00c04fd430ca",
};

std::string dir;

[[noreturn]] void Fail(const char* what, std::string_view detail = {}) {
  // The precision bounds the print, because a string_view need not end in NUL.
  std::fprintf(stderr, "migrate: %s %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

// Replaces the whole file. write may take only part of the text, so the loop goes on from what is
// done; an empty text still leaves an empty file.
void WriteWhole(const std::string& name, std::string_view text) {
  const std::string path = dir + "/" + name;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) Fail("cannot create", path);
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) Fail("cannot write", path);
    done += static_cast<size_t>(n);
  }
  ::close(fd);
}

// Every entry of the directory with its content.
std::map<std::string, std::string> Snapshot() {
  // Sorted by name, so two snapshots compare equal whatever order readdir gives.
  std::map<std::string, std::string> files;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) Fail("cannot list", dir);
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string content;
    const int fd = ::open((dir + "/" + name).c_str(), O_RDONLY);
    // A file that does not open stays listed with empty content, so it still counts as an entry.
    if (fd >= 0) {
      char buffer[4096];
      ssize_t n;
      while ((n = ::read(fd, buffer, sizeof buffer)) > 0) content.append(buffer, n);
      ::close(fd);
    }
    files[name] = std::move(content);
  }
  ::closedir(d);
  return files;
}

// Snapshot has closed the directory before the first unlink, so nothing is removed during the
// listing.
void Clear() {
  for (const auto& [name, content] : Snapshot()) ::unlink((dir + "/" + name).c_str());
}

corvane::core::Service* service = nullptr;

// Errors are ignored, since arbitrary text may well fail to migrate; the files left behind are
// what gets judged.
void Migrate() {
  (void)service->MigrateInitialStructChange();
  (void)service->MigratePresharedKey();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char templ[] = "/dev/shm/corvane-fuzz-migrate-XXXXXX";
  char* made = ::mkdtemp(templ);
  if (made == nullptr) {
    char fallback[] = "/tmp/corvane-fuzz-migrate-XXXXXX";
    made = ::mkdtemp(fallback);
    if (made == nullptr) Fail("cannot make a directory");
  }
  dir = made;
  corvane::config::Config config;
  config.conf_dir = dir;
  auto [store, err] = corvane::storage::Store::Open(dir);
  if (err) Fail("cannot open the directory");
  // Static, so that the pointer kept in service stays valid for every later input.
  static corvane::core::Service the_service(std::move(config), std::move(store),
                                            corvane::core::SystemClock());
  service = &the_service;
  corvane::platform::log::SetSinkForTest([](std::string_view) {});
  // Files go first, as rmdir removes only an empty directory.
  std::atexit([] {
    Clear();
    ::rmdir(dir.c_str());
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> parts;
  // At most four parts: "a\0b" gives a server and one client, "a\0" a server and an empty client,
  // and anything after a fourth NUL is dropped.
  while (parts.size() < 1 + kClientNames.size()) {
    const size_t nul = text.find('\0');
    parts.push_back(text.substr(0, nul));
    if (nul == std::string_view::npos) break;
    text.remove_prefix(nul + 1);
  }

  // Files of the previous input would otherwise mix with this one's.
  Clear();
  // Without a NUL there is only a client file and no server record.
  if (parts.size() > 1) WriteWhole("server.json", parts[0]);
  // With four parts i runs 1 to 3 and c 0 to 2, which stays within kClientNames; a lone part takes
  // the first name.
  for (size_t i = parts.size() > 1 ? 1 : 0, c = 0; i < parts.size(); ++i, ++c) {
    WriteWhole(std::string(kClientNames[c]), parts[i]);
  }
  const std::map<std::string, std::string> before = Snapshot();

  Migrate();
  const std::map<std::string, std::string> after = Snapshot();
  // Equal counts, with each name found in before, mean the same set of names.
  if (after.size() != before.size()) Fail("migration added or removed a file");
  for (const auto& [name, content] : after) {
    const auto old = before.find(name);
    if (old == before.end()) Fail("unexpected file", name);
    // An untouched file may hold garbage; only a rewritten one must parse.
    if (old->second == content) continue;
    const bool readable = name == "server.json" ? corvane::model::ParseServer(content).err.ok()
                                                : corvane::model::ParseClient(content).err.ok();
    if (!readable) Fail("rewritten file does not read as a record", name);
  }

  Migrate();
  if (Snapshot() != after) Fail("a second migration changed the files");
  return 0;
}
