/*
 * Carries out the import command, from its arguments to the stored records. RunImport reads the
 * inputs, has the importer build a plan, prints it, then checks the configuration and the target
 * directory; a dry run ends there. StoreImport moves the old records into a backup directory and
 * passes the new ones to the service, while a Changes object notes each rename and each new record
 * so that a later failure can be undone. The exit code is 0 for success, help and a dry run, 2 for
 * bad arguments and 1 for any other failure.
 */
#include "import_command.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>

#include "config/config.hpp"
#include "core/keys.hpp"
#include "core/service.hpp"
#include "importer/importer.hpp"
#include "platform/dotenv/dotenv.hpp"
#include "platform/fs/fs.hpp"
#include "platform/time/time.hpp"
#include "storage/file.hpp"
#include "util/util.hpp"

namespace corvane {
namespace {

namespace fs = platform::fs;
namespace ptime = platform::time;

constexpr std::string_view kUsage =
    "usage: corvane import [--dry-run] [--replace] [--endpoint HOST:PORT] [--env FILE] "
    "SERVER.conf [CLIENT.conf ...]\n"
    "  Takes over an existing WireGuard server: its interface file SERVER.conf and the\n"
    "  clients' own files become Corvane's records in WG_CONF_DIR, keeping every key.\n"
    "  --dry-run    check everything and print what would be stored; store nothing\n"
    "  --endpoint   where clients reach the server, when no client file names it\n"
    "  --env FILE   the settings file to read in place of ./.env\n"
    "  --replace    move the records already in WG_CONF_DIR to a backup directory first\n";

// Far more than a server with thousands of peers needs; a bigger input is no configuration.
constexpr size_t kMaxInputBytes = 16 << 20;

// The first file named is the server's and the rest are clients'; an empty endpoint means that
// none was given.
struct Arguments {
  bool dry_run = false;
  bool replace = false;
  std::string endpoint;
  std::string server_file;
  std::vector<std::string> client_files;
};

// The arguments, or the text of the mistake.
Result<Arguments> ParseArguments(const std::vector<std::string_view>& args) {
  Arguments parsed;
  std::vector<std::string> files;
  bool options_done = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    // After "--" every argument is a file name, so a file whose name starts with a dash can be
    // given too. A lone "-" also counts as a file name.
    if (options_done || arg.empty() || arg[0] != '-' || arg == "-") {
      files.emplace_back(arg);
    } else if (arg == "--") {
      options_done = true;
    } else if (arg == "--dry-run") {
      parsed.dry_run = true;
    } else if (arg == "--replace") {
      parsed.replace = true;
    } else if (arg == "--endpoint") {
      if (i + 1 == args.size()) return {{}, Error("--endpoint needs a value, HOST:PORT")};
      // The index moves past the value, so that the next round does not take it for a file.
      parsed.endpoint = std::string(args[++i]);
    } else if (arg.starts_with("--endpoint=")) {
      // 11 is the length of "--endpoint=".
      parsed.endpoint = std::string(arg.substr(11));
    } else {
      return {{}, Error("unknown option " + std::string(arg))};
    }
  }
  if (files.empty()) return {{}, Error("the server's interface file is missing")};
  parsed.server_file = std::move(files.front());
  // The first element was moved from just above, so the copy starts at the second.
  parsed.client_files.assign(files.begin() + 1, files.end());
  return {std::move(parsed), {}};
}

// The whole text of an input file, which may also be a pipe (`<(wg showconf wg0)`).
Result<std::string> ReadInput(const std::string& path) {
  // The descriptor is held by the Fd, so none of the returns below has to close it.
  fs::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return {{}, Error(fs::ErrnoText("open", path, errno))};
  std::string text;
  char buffer[65536];
  while (true) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    // A signal can interrupt the read before any data has arrived; that is no failure and the read
    // is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {{}, Error(fs::ErrnoText("read", path, errno))};
    // Zero bytes mark the end. The size is never asked for beforehand, since a pipe has none to
    // give.
    if (n == 0) return {std::move(text), {}};
    text.append(buffer, static_cast<size_t>(n));
    // Checked after each piece, so an endless input is given up at most 64 KiB past the limit.
    if (text.size() > kMaxInputBytes) {
      return {{}, Error("read " + path + ": larger than 16 MiB, not a WireGuard configuration")};
    }
  }
}

std::string List(const model::TextList& list) {
  // An unset list and an empty one print alike.
  if (!list || list->empty()) return "none";
  std::string out;
  for (const std::string& entry : *list) out += (out.empty() ? "" : ", ") + entry;
  return out;
}

std::string NumberOrNone(int64_t value) { return value != 0 ? std::to_string(value) : "none"; }

std::string Clients(size_t n) { return std::to_string(n) + (n == 1 ? " client" : " clients"); }

// What will be stored, without the private and preshared keys: the report may well end up in
// a terminal's scroll-back or a ticket.
void PrintPlan(const importer::Plan& plan, const std::string& server_file, std::ostream& out) {
  // Values start in one column: "MTU" is followed by its colon and 12 spaces, "allowed ranges" by
  // its colon and one. A label of 15 characters or more would still get one space.
  const auto row = [&out](std::string_view indent, std::string_view label, std::string_view value) {
    out << indent << label << ":" << std::string(label.size() < 15 ? 15 - label.size() : 1, ' ')
        << value << "\n";
  };
  const model::Server& server = plan.server;
  out << "Server, from " << server_file << ":\n";
  row("  ", "public key", server.PublicKey);
  row("  ", "addresses", List(server.Address));
  row("  ", "listen port", std::to_string(server.ListenPort));
  row("  ", "endpoint", server.Endpoint + " (from " + plan.endpoint_from + ")");
  row("  ", "MTU", NumberOrNone(server.Mtu));
  row("  ", "DNS", List(server.Dns));
  row("  ", "keepalive", NumberOrNone(server.PersistentKeepalive));
  // The list holds pointers, so the commands are not copied; the first element spells out
  // std::pair to fix the type for the braces after it.
  for (auto [name, command] : {std::pair{"PreUp", &server.PreUp},
                               {"PostUp", &server.PostUp},
                               {"PreDown", &server.PreDown},
                               {"PostDown", &server.PostDown}}) {
    if (!command->empty()) row("  ", name, *command);
  }
  out << Clients(plan.clients.size()) << ":\n";
  for (const importer::ImportedClient& imported : plan.clients) {
    const model::Client& client = imported.record;
    out << "  " << client.Name;
    if (!client.Email.empty()) out << " <" << client.Email << ">";
    out << " (" << server_file << ":" << imported.peer_line << ")\n";
    row("    ", "public key", client.PublicKey);
    row("    ", "addresses", List(client.Address));
    row("    ", "allowed ranges", List(client.AllowedIPs));
    row("    ", "preshared key", client.PresharedKey.empty() ? "none" : "yes");
    row("    ", "private key",
        imported.client_file.empty() ? "none (no client file)" : "from " + imported.client_file);
  }
  if (!plan.notes.empty()) {
    out << "Notes:\n";
    for (const importer::Finding& note : plan.notes) out << "  " << note.Text() << "\n";
  }
}

std::string JoinPath(std::string_view a, std::string_view b) { return fs::JoinPath({a, b}); }

// What the configuration directory holds now.
struct Directory {
  std::string path;
  bool exists = false;
  storage::Store store;                     // open when the directory exists
  std::vector<std::string> client_records;  // every entry named as a client record
  bool has_server = false;
  bool default_server = false;  // the record a first start creates, never changed
  bool has_interface_file = false;

  // Records that an import must not silently replace.
  bool Occupied() const { return !client_records.empty() || (has_server && !default_server); }
  // Anything an import replaces, which it keeps in a backup directory.
  bool HasAnything() const { return !client_records.empty() || has_server || has_interface_file; }
};

Result<Directory> Inspect(const std::string& path, const std::string& interface_name) {
  Directory dir;
  dir.path = path;
  // A directory that does not exist is a normal answer, not an error: the result then has exists
  // false and no open store, and StoreImport creates both.
  auto [exists, exists_err] = util::DirectoryExists(path);
  if (exists_err) return {{}, exists_err};
  dir.exists = exists;
  if (!exists) return {std::move(dir), {}};
  auto [store, open_err] = storage::Store::Open(path);
  if (open_err) return {{}, open_err};
  dir.store = std::move(store);
  auto [names, list_err] = fs::ListDirectory(path);
  if (list_err) return {{}, list_err};
  for (const std::string& name : names) {
    if (storage::IsClientRecordName(name)) dir.client_records.push_back(name);
    if (name == storage::kServerRecordName) dir.has_server = true;
  }
  // Only a regular file is copied into the backup (a FIFO there would block the read); the
  // render refuses anything else at that name anyway.
  struct stat st;
  const std::string interface_path = JoinPath(path, interface_name);
  // stat follows symbolic links, so a link to a regular file counts as one. Only ENOENT means that
  // the file is absent; any other failure stops the import, as the directory's state is then
  // unknown.
  if (::stat(interface_path.c_str(), &st) == 0) {
    dir.has_interface_file = S_ISREG(st.st_mode);
  } else if (errno != ENOENT) {
    return {{}, Error(fs::ErrnoText("stat", interface_path, errno))};
  }
  if (dir.has_server) {
    // A server record that cannot be read does not count as the default one, so it is replaced
    // only when --replace is given.
    auto [server, err] = dir.store.ReadServer();
    dir.default_server = !err && core::IsUntouchedDefault(server);
  }
  return {std::move(dir), {}};
}

Error SyncDirectory(const std::string& path) {
  fs::Fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // Renames and new names live in the directory itself, so it has to be synced for them to survive
  // a power loss; syncing the files would not cover that.
  if (fd.get() < 0 || ::fsync(fd.get()) != 0) return Error(fs::ErrnoText("sync", path, errno));
  return {};
}

// "import-backup-20240302T100005Z", with "-2", "-3", ... when an import ran in the same second.
Result<std::string> MakeBackupDirectory(const std::string& dir, const ptime::Timestamp& now) {
  const ptime::Civil c = ptime::ToCivil(now);
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%04lld%02d%02dT%02d%02d%02dZ", static_cast<long long>(c.year),
                c.month, c.day, c.hour, c.minute, c.second);
  const std::string base = JoinPath(dir, std::string("import-backup-") + stamp);
  for (int n = 1; n < 100; ++n) {
    const std::string path = n == 1 ? base : base + "-" + std::to_string(n);
    struct stat st;
    // lstat does not follow links, so even a dangling link at that name counts as taken and the
    // next number is tried.
    if (::lstat(path.c_str(), &st) == 0) continue;
    // Owner only: the records hold private keys.
    if (Error err = fs::MakeDirectory(path, 0700)) {
      if (::lstat(path.c_str(), &st) == 0) continue;  // another import's, of the same second
      return {{}, err};
    }
    return {path, {}};
  }
  return {{}, Error("mkdir " + base + ": too many backup directories of the same second")};
}

ptime::Timestamp MicrosecondsBefore(const ptime::Timestamp& t, int64_t micros) {
  constexpr int64_t kNanosPerSecond = 1'000'000'000;
  // Works in whole nanoseconds so that the borrow from the seconds needs no special case: one
  // microsecond before 100 s is 99,999,999,000 ns, which splits into 99 s and 999,999,000 ns. The
  // 64-bit count reaches to the year 2262, and the result must not fall before 1970, where the
  // remainder would turn negative.
  const int64_t nanos = ptime::ToUnixSeconds(t) * kNanosPerSecond + t.nanos - micros * 1000;
  return ptime::FromUnix(nanos / kNanosPerSecond, static_cast<int32_t>(nanos % kNanosPerSecond));
}

// The changes made to the directory so far, to undo them all when a later step fails.
class Changes {
 public:
  // Expected order of use: MadeBackup once the backup directory exists, Move for each old record,
  // Wrote for each new one, and Undo only on failure.
  explicit Changes(std::string dir) : dir_(std::move(dir)) {}

  void MadeBackup(std::string path) { backup_ = std::move(path); }

  Error Move(const std::string& name, const std::string& backup) {
    const std::string from = JoinPath(dir_, name), to = JoinPath(backup, name);
    if (::rename(from.c_str(), to.c_str()) != 0) {
      return Error(fs::ErrnoText("rename", from, errno));
    }
    // Noted only after the rename succeeded, so Undo never tries to move back a file that stayed
    // where it was.
    moved_.emplace_back(from, to);
    return {};
  }
  // Called before the record is written, so that a write that fails halfway is covered too; Undo
  // accepts that the file may not exist.
  void Wrote(const std::string& name) { written_.push_back(JoinPath(dir_, name)); }

  // Puts the directory back as it was; returns what could not be put back.
  std::vector<std::string> Undo() {
    std::vector<std::string> left;
    // The new records have to go before the old ones return: both server records have the same
    // name, and removing afterwards would delete the one just restored.
    for (const std::string& path : written_) {
      if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        left.push_back(fs::ErrnoText("remove", path, errno));
      }
    }
    for (const auto& [from, to] : moved_) {
      if (::rename(to.c_str(), from.c_str()) != 0) {
        left.push_back(fs::ErrnoText("rename", to, errno));
      }
    }
    // Only the copy of the interface file can remain in it once the moves are undone.
    if (!backup_.empty() && left.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(backup_, ignored);
    }
    // Emptied so that a second call cannot remove the records that were just restored.
    written_.clear();
    moved_.clear();
    return left;
  }

 private:
  std::string dir_;
  std::string backup_;
  std::vector<std::pair<std::string, std::string>> moved_;
  std::vector<std::string> written_;
};

// Moves what the directory holds aside, stores the records through the store and has the
// service render the interface file, as it renders it itself. Returns the backup directory
// ("" when nothing needed keeping).
Result<std::string> StoreImport(importer::Plan plan, Directory dir, config::Config config) {
  // Copied here because the configuration is moved into the service below, while the backup still
  // needs the name.
  const std::string interface_name = config.interface_name;
  if (!dir.exists) {
    // Made as the service makes it at start-up.
    if (Error err = fs::MakeDirectory(dir.path, 0755)) {
      return {{}, Error(err.message() + "; nothing was stored")};
    }
    auto [store, open_err] = storage::Store::Open(dir.path);
    if (open_err) return {{}, Error(open_err.message() + "; nothing was stored")};
    dir.store = std::move(store);
  }
  const core::WallClock clock = core::SystemClock();
  // A single reading of the clock names the backup directory and dates all records, so they belong
  // together.
  const ptime::Timestamp now = clock();
  core::Service service(std::move(config), dir.store, clock);
  Changes changes(dir.path);
  // Every failure after the backup directory was made goes through here. The message tells the
  // user which of two states the directory is in: as it was before, or with the listed files still
  // to be put back by hand. The original error is kept at the front.
  const auto fail = [&changes](Error err) -> Result<std::string> {
    std::string text = err.message();
    const std::vector<std::string> left = changes.Undo();
    if (left.empty()) return {{}, Error(text + "; the directory is as it was")};
    for (const std::string& step : left) text += "; could not put back: " + step;
    return {{}, Error(text)};
  };

  std::string backup;
  // A missing or empty directory skips this block and leaves the backup name empty, which
  // RunImport takes to mean that there is nothing to mention.
  if (dir.HasAnything()) {
    auto [made, err] = MakeBackupDirectory(dir.path, now);
    if (err) return {{}, Error(err.message() + "; nothing was stored")};
    backup = made;
    // Registered before the first move, so that a failing move also gets the new directory
    // removed.
    changes.MadeBackup(backup);
    for (const std::string& name : dir.client_records) {
      if (Error move_err = changes.Move(name, backup)) return fail(move_err);
    }
    if (dir.has_server) {
      if (Error move_err = changes.Move(std::string(storage::kServerRecordName), backup)) {
        return fail(move_err);
      }
    }
    // The interface file stays in place for the running interface until the new one is
    // renamed over it; the backup gets a copy.
    if (dir.has_interface_file) {
      auto [text, read_err] = fs::ReadFile(JoinPath(dir.path, interface_name));
      if (read_err) return fail(read_err);
      if (Error err = fs::WriteFileAtomic(JoinPath(backup, interface_name), text, 0600)) {
        return fail(err);
      }
    }
    // The old records must be durably listed in the backup before new ones are written under the
    // server record's name.
    if (Error err = SyncDirectory(backup)) return fail(err);
  }

  plan.server.Created = now;
  plan.server.Updated = now;
  // Registered before the import below, as are the client records in the loop, because the service
  // may fail after writing only some of them.
  changes.Wrote(std::string(storage::kServerRecordName));
  // The client list is newest first, so the first peer of the file is made the newest, one
  // microsecond apart: the rendered interface file keeps the peers in their original order.
  std::vector<model::Client> clients;
  clients.reserve(plan.clients.size());
  for (size_t i = 0; i < plan.clients.size(); ++i) {
    model::Client& client = plan.clients[i].record;
    auto [id, id_err] = core::NewClientId();
    if (id_err) return fail(id_err);
    client.Id = std::move(id);
    // The first peer gets the time now itself, the second one microsecond less, the third two, and
    // so on.
    client.Created = MicrosecondsBefore(now, static_cast<int64_t>(i));
    client.Updated = client.Created;
    // The Id has to be noted before the record is moved into the list on the next line.
    changes.Wrote(client.Id);
    clients.push_back(std::move(client));
  }
  if (Error err = service.Import(std::move(plan.server), std::move(clients))) return fail(err);
  return {backup, {}};
}

}  // namespace

int RunImport(const std::vector<std::string_view>& args, std::string_view dotenv_path,
              std::ostream& out, std::ostream& err) {
  constexpr std::string_view kPrefix = "corvane import: ";
  // Help is looked for before anything is parsed, so it works beside wrong arguments too and goes
  // to the normal output.
  for (std::string_view arg : args) {
    if (arg == "--help" || arg == "-h") {
      out << kUsage;
      return 0;
    }
  }
  auto [arguments, args_err] = ParseArguments(args);
  if (args_err) {
    err << kPrefix << args_err.message() << "\n" << kUsage;
    return 2;
  }

  // The same rules as the service: the settings file must exist, and never overrides the
  // environment.
  if (Error load_err = platform::dotenv::Load(dotenv_path)) {
    err << kPrefix << "failed to load .env file: " << load_err.message() << "\n";
    return 1;
  }

  const auto read = [&](const std::string& path) -> Result<importer::Source> {
    auto [text, read_err] = ReadInput(path);
    if (read_err) return {{}, read_err};
    return {{path, std::move(text)}, {}};
  };
  auto [server_source, server_err] = read(arguments.server_file);
  if (server_err) {
    err << kPrefix << "cannot read " << arguments.server_file << ": " << server_err.message()
        << "\n";
    return 1;
  }
  std::vector<importer::Source> client_sources;
  for (const std::string& path : arguments.client_files) {
    auto [source, read_err] = read(path);
    if (read_err) {
      err << kPrefix << "cannot read " << path << ": " << read_err.message() << "\n";
      return 1;
    }
    client_sources.push_back(std::move(source));
  }

  // The importer hands back a list of errors, and all of them are printed, so a user can mend
  // several mistakes in one go.
  importer::Outcome outcome =
      importer::Build(server_source, client_sources, {.endpoint = arguments.endpoint});
  if (!outcome.errors.empty()) {
    for (const importer::Finding& finding : outcome.errors)
      err << kPrefix << finding.Text() << "\n";
    err << kPrefix << "nothing was stored\n";
    return 1;
  }
  // Printed before the configuration is looked at, so the report appears even when one of the
  // checks below fails.
  PrintPlan(outcome.plan, arguments.server_file, out);

  // The configuration comes from the process environment, so the settings file has to be loaded
  // before this point.
  config::Loaded loaded = config::Load(config::ProcessEnvironment());
  if (loaded.problem) {
    err << kPrefix << loaded.problem->message << " (" << loaded.problem->field << " "
        << loaded.problem->value << "); nothing was stored\n";
    return 1;
  }
  // Copies, because the configuration is moved into StoreImport while both names are still needed
  // for the closing message.
  const std::string dir_path = loaded.config.conf_dir;
  const std::string interface_name = loaded.config.interface_name;
  if (dir_path.empty() || interface_name.empty()) {
    // When both are empty, the directory is the one reported.
    err << kPrefix << (dir_path.empty() ? "WG_CONF_DIR" : "WG_INTERFACE_NAME")
        << " is not set (in the environment or .env); nothing was stored\n";
    return 1;
  }
  auto [dir, dir_err] = Inspect(dir_path, interface_name);
  if (dir_err) {
    err << kPrefix << "cannot read " << dir_path << ": " << dir_err.message()
        << "; nothing was stored\n";
    return 1;
  }
  // A directory with only an untouched default server record and its interface file is not
  // Occupied, so the import goes ahead without --replace; HasAnything still holds, so both end up
  // in the backup.
  if (dir.Occupied() && !arguments.replace) {
    err << kPrefix << dir_path << " already holds ";
    if (!dir.client_records.empty()) {
      err << Clients(dir.client_records.size())
          << (dir.has_server && !dir.default_server ? " and " : "");
    }
    if (dir.has_server && !dir.default_server) err << "a server record of its own";
    err << "; give --replace to move them to a backup directory first. Nothing was stored\n";
    return 1;
  }

  // This comes after all the checks, so a dry run fails on an occupied directory just as a real
  // import would.
  if (arguments.dry_run) {
    out << "Dry run: nothing was stored";
    if (dir.HasAnything())
      out << " (what " << dir_path << " holds would be kept in a backup directory)";
    out << ".\n";
    return 0;
  }

  // Counted now, because the plan is moved away in the next statement.
  const size_t clients = outcome.plan.clients.size();
  auto [backup, store_err] =
      StoreImport(std::move(outcome.plan), std::move(dir), std::move(loaded.config));
  if (store_err) {
    err << kPrefix << store_err.message() << "\n";
    return 1;
  }
  out << "Stored the server record and " << Clients(clients) << " in " << dir_path << "; rendered "
      << JoinPath(dir_path, interface_name) << ".\n";
  if (!backup.empty()) out << "What was there before is kept in " << backup << ".\n";
  return 0;
}

}  // namespace corvane
