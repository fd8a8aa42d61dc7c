#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "core/service.hpp"
#include "model/model.hpp"
#include "platform/json/json.hpp"
#include "platform/log/log.hpp"
#include "platform/text/text.hpp"
#include "platform/time/time.hpp"
#include "storage/file.hpp"
#include "util/address.hpp"
#include "util/messages.hpp"

namespace corvane::core {
namespace {

namespace json = boost::json;
namespace log = platform::log;

// One client file read generically, with the directory entry it came from.
struct ClientMap {
  std::string name;
  json::object fields;
};

// A short name for the kind of a generic value; a missing member reads as null.
std::string_view KindName(const json::value* value) {
  if (value == nullptr) return "null";
  switch (value->kind()) {
    case json::kind::null:
      return "null";
    case json::kind::bool_:
      return "bool";
    case json::kind::int64:
    case json::kind::uint64:
    case json::kind::double_:
      return "number";
    case json::kind::string:
      return "string";
    case json::kind::array:
      return "array";
    case json::kind::object:
      return "object";
  }
  return "unknown";
}

// The code point of the well-formed sequence at the start or at the end of `s` (0 for none).
char32_t DecodeFirst(std::string_view s, size_t* len) {
  return platform::text::DecodeUtf8(s, 0, len);
}
char32_t DecodeLast(std::string_view s, size_t* len) {
  for (size_t n = 1; n <= 4 && n <= s.size(); ++n) {
    size_t got = 0;
    const char32_t c = DecodeFirst(s.substr(s.size() - n), &got);
    if (got == n) {
      *len = n;
      return c;
    }
  }
  *len = 0;
  return 0;
}

// Unicode White_Space, which hand-edited lists may carry (a no-break space, say).
bool IsSpace(char32_t c) {
  switch (c) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view TrimSpace(std::string_view s) {
  size_t len = 0;
  while (!s.empty() && IsSpace(DecodeFirst(s, &len)) && len > 0) s.remove_prefix(len);
  while (!s.empty() && IsSpace(DecodeLast(s, &len)) && len > 0) s.remove_suffix(len);
  return s;
}

// The pieces of a comma-separated text list, trimmed, that pass `keep`, in their order. The
// list starts empty, so a text without a valid piece gives an empty (not an absent) list.
template <typename Keep>
std::vector<std::string> SplitList(std::string_view text, Keep keep) {
  std::vector<std::string> out;
  while (true) {
    const size_t comma = text.find(',');
    const std::string_view piece = TrimSpace(text.substr(0, comma));
    if (keep(piece)) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

std::vector<std::string> SplitCidrs(std::string_view text) {
  return SplitList(text, [](std::string_view p) { return util::IsValidCidr(p); });
}
std::vector<std::string> SplitIps(std::string_view text) {
  return SplitList(text, [](std::string_view p) { return util::IsValidIp(p); });
}

// The `id` value as a log line shows it: the text itself, any other value as JSON.
std::string IdText(const json::object& fields) {
  const json::value* id = fields.if_contains("id");
  if (id == nullptr) return "null";
  if (id->is_string()) return std::string(id->get_string());
  return json::serialize(*id);
}

// Reads the members of an older record by the kind each must have. The first member that is
// missing or of another kind is kept as the problem, and the record cannot be migrated.
class MemberReader {
 public:
  explicit MemberReader(const json::object& fields) : fields_(fields) {}

  std::string Text(std::string_view key) {
    const json::value* v = Find(key);
    if (v == nullptr || !v->is_string()) {
      Fail(key, "string", v);
      return {};
    }
    return std::string(v->get_string());
  }
  // Missing or null reads as empty.
  std::string OptionalText(std::string_view key) {
    return IsAbsent(Find(key)) ? std::string() : Text(key);
  }
  bool Bool(std::string_view key) {
    const json::value* v = Find(key);
    if (v == nullptr || !v->is_bool()) {
      Fail(key, "bool", v);
      return false;
    }
    return v->get_bool();
  }
  bool OptionalBool(std::string_view key) { return IsAbsent(Find(key)) ? false : Bool(key); }
  // A number with its fraction dropped (toward zero); it must fit a signed 64-bit integer.
  int64_t Integer(std::string_view key) {
    const json::value* v = Find(key);
    if (v == nullptr || !v->is_number()) {
      Fail(key, "number", v);
      return 0;
    }
    // Numbers are read as doubles, whatever their text.
    const double d = v->to_number<double>();
    if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) {
      Problem("member " + std::string(key) + " is out of range");
      return 0;
    }
    return static_cast<int64_t>(std::trunc(d));
  }
  std::vector<std::string> Strings(std::string_view key) {
    const json::value* v = Find(key);
    if (v == nullptr || !v->is_array()) {
      Fail(key, "array", v);
      return {};
    }
    std::vector<std::string> out;
    out.reserve(v->get_array().size());
    for (const json::value& entry : v->get_array()) {
      if (!entry.is_string()) {
        Problem("member " + std::string(key) + " holds " + std::string(KindName(&entry)) +
                ", want strings");
        return {};
      }
      out.emplace_back(entry.get_string());
    }
    return out;
  }

  void Problem(std::string text) {
    if (!problem_) problem_ = Error(std::move(text));
  }
  const Error& problem() const { return problem_; }

 private:
  const json::value* Find(std::string_view key) const { return fields_.if_contains(key); }
  static bool IsAbsent(const json::value* v) { return v == nullptr || v->is_null(); }
  void Fail(std::string_view key, std::string_view want, const json::value* found) {
    if (found == nullptr) {
      Problem("member " + std::string(key) + " is missing");
    } else {
      Problem("member " + std::string(key) + " is " + std::string(KindName(found)) + ", want " +
              std::string(want));
    }
  }

  const json::object& fields_;
  Error problem_;
};

// How an older form holds its lists: one comma-separated text, or an array of texts.
enum class ListForm { kText, kArray };

// Parses an RFC 3339 member; logs a failure.
std::optional<model::Timestamp> ParseTime(const std::string& text) {
  auto [t, err] = platform::time::ParseRfc3339(text);
  if (err) {
    log::Error(util::kLogParseTime, {{"err", err.message()}});
    return std::nullopt;
  }
  return t;
}

// A client rebuilt from an older form, with its time texts still to parse.
struct ClientParts {
  model::Client client;
  std::string created;
  std::string updated;
};

// The members both older client forms share; the lists are text lists or arrays by `form`.
ClientParts ReadClientParts(MemberReader& r, ListForm form) {
  ClientParts parts;
  model::Client& c = parts.client;
  c.Id = r.Text("id");
  c.Name = r.Text("name");
  c.Email = r.Text("email");
  c.Enable = r.Bool("enable");
  if (form == ListForm::kText) {
    c.AllowedIPs = SplitCidrs(r.Text("allowedIPs"));
    c.Address = SplitCidrs(r.Text("address"));
  } else {
    c.AllowedIPs = r.Strings("allowedIPs");
    c.Address = r.Strings("address");
  }
  c.PrivateKey = r.Text("privateKey");
  c.PublicKey = r.Text("publicKey");
  parts.created = r.Text("created");
  parts.updated = r.Text("updated");
  return parts;
}

// Finishes a client rewrite: a record that cannot be read or whose times do not parse is
// left as it is.
void WriteClient(const storage::Store& store, const ClientMap& map, const MemberReader& r,
                 ClientParts& parts) {
  if (r.problem()) {
    log::Error(util::kLogMigrateClient, {{"err", r.problem().message()}, {"path", map.name}});
    return;
  }
  const auto created = ParseTime(parts.created);
  if (!created) return;
  const auto updated = ParseTime(parts.updated);
  if (!updated) return;
  parts.client.Created = *created;
  parts.client.Updated = *updated;
  if (Error err = store.Write(parts.client.Id, parts.client)) {
    log::Error(util::kLogSerializeClient, {{"err", err.message()}});
  }
}

// Rebuilds the server record from an older form and writes it. Unparsable times become the
// zero timestamp; a record that cannot be read is left as it is.
void WriteServer(const storage::Store& store, const json::object& fields, ListForm form) {
  MemberReader r(fields);
  model::Server s;
  s.Address = form == ListForm::kText ? SplitCidrs(r.Text("address")) : r.Strings("address");
  s.ListenPort = r.Integer("listenPort");
  s.PrivateKey = r.Text("privateKey");
  s.PublicKey = r.Text("publicKey");
  s.Endpoint = r.Text("endpoint");
  s.PersistentKeepalive = r.Integer("persistentKeepalive");
  s.Dns = form == ListForm::kText ? SplitIps(r.Text("dns")) : r.Strings("dns");
  s.PreUp = r.OptionalText("preUp");
  s.PostUp = r.OptionalText("postUp");
  s.PreDown = r.OptionalText("preDown");
  s.PostDown = r.OptionalText("postDown");
  const std::string created = r.Text("created");
  const std::string updated = r.Text("updated");
  // Older records may already carry an MTU; it survives when it is a number.
  if (const json::value* mtu = fields.if_contains("mtu"); mtu != nullptr && mtu->is_number()) {
    s.Mtu = r.Integer("mtu");
  }
  if (r.problem()) {
    log::Error(util::kLogMigrateServer,
               {{"err", r.problem().message()}, {"path", storage::kServerRecordName}});
    return;
  }
  // Both times are tried, each failure logged; the record is written all the same.
  s.Created = ParseTime(created).value_or(model::Timestamp{});
  s.Updated = ParseTime(updated).value_or(model::Timestamp{});
  if (Error err = store.Write(storage::kServerRecordName, s)) {
    log::Error(util::kLogSerializeServer, {{"err", err.message()}});
  }
}

// Numbers are doubles, so one beyond a double's range makes the text undecodable. The parser's
// depth limit bounds the recursion.
bool HoldsOnlyFiniteNumbers(const json::value& value) {
  switch (value.kind()) {
    case json::kind::double_:
      return std::isfinite(value.get_double());
    case json::kind::array:
      for (const json::value& v : value.get_array()) {
        if (!HoldsOnlyFiniteNumbers(v)) return false;
      }
      return true;
    case json::kind::object:
      for (const auto& member : value.get_object()) {
        if (!HoldsOnlyFiniteNumbers(member.value())) return false;
      }
      return true;
    default:
      return true;
  }
}

// A record file's text as a generic JSON object. Strings come back as valid UTF-8.
Result<json::object> ParseObject(std::string_view name, std::string_view text) {
  auto [value, parse_err] = platform::json::Parse(text);
  if (parse_err) return {{}, Errorf(std::string(name) + ": " + parse_err.message())};
  if (!HoldsOnlyFiniteNumbers(value)) {
    return {{}, Errorf(std::string(name) + ": number out of range")};
  }
  if (!value.is_object()) {
    return {{},
            Errorf(std::string(name) + " holds a JSON " + std::string(KindName(&value)) +
                   ", not an object")};
  }
  return {std::move(value.get_object()), {}};
}

Result<json::object> ReadServerObject(const storage::Store& store) {
  auto [text, err] = store.ReadRecord(storage::kServerRecordName);
  if (err) return {{}, err};
  return ParseObject(storage::kServerRecordName, text);
}

// One walk's worth of client record files. A record in the plain current form is kept decoded
// (both migrations pass it by, and the render takes it as it is); any other keeps its text, to
// be read the general way by each step as it would read the file.
struct Snapshot {
  struct Entry {
    std::string name;
    Error read_err;
    std::string text;
    std::optional<model::Client> current;
  };
  Error list_err;
  std::vector<Entry> entries;
  bool taken = false;
  // Set when a migration writes a client record: the next step walks the directory afresh.
  bool stale = false;

  void Take(const storage::Store& store) {
    entries.clear();
    list_err = store.ForEachClientRecord(
        [this](const std::string& name, std::string_view text) {
          Entry entry{name, {}, {}, {}};
          auto plain = model::PlainClient::Parse(text);
          // Current: a plain record with its id, its list of allowed ranges and a preshared
          // key, the members the migrations decide on.
          if (plain && plain->Holds("id") && plain->Holds("allowedIPs") &&
              plain->Holds("presharedKey")) {
            entry.current = std::move(plain->client);
          } else {
            entry.text.assign(text);
          }
          entries.push_back(std::move(entry));
          return Error();
        },
        [this](size_t records) { entries.reserve(records); },
        // Kept, to be logged by each step in its place.
        [this](const std::string& name, const Error& err) {
          entries.push_back({name, err, {}, {}});
        });
    taken = true;
    stale = false;
  }
};

// A client that a migration may have to rewrite, or one that is current.
struct ClientRecord {
  const ClientMap* map = nullptr;          // read the general way
  const model::Client* current = nullptr;  // in the current form
};

// The client records for one migration step, logging the ones that cannot be read just as a
// walk would; `maps` owns the generic ones.
Result<std::vector<ClientRecord>> ClientRecords(const storage::Store& store, Snapshot& snapshot,
                                                std::vector<ClientMap>& maps) {
  if (!snapshot.taken || snapshot.stale) snapshot.Take(store);
  if (snapshot.list_err) return {{}, snapshot.list_err};
  std::vector<ClientRecord> records;
  // Reserved in full, so the pointers into it hold while it fills.
  maps.reserve(snapshot.entries.size());
  records.reserve(snapshot.entries.size());
  for (const Snapshot::Entry& entry : snapshot.entries) {
    Error err = entry.read_err;
    if (!err && entry.current) {
      records.push_back({nullptr, &*entry.current});
      continue;
    }
    if (!err) {
      auto [fields, parse_err] = ParseObject(entry.name, entry.text);
      if (!parse_err) {
        maps.push_back({entry.name, std::move(fields)});
        records.push_back({&maps.back(), nullptr});
        continue;
      }
      err = parse_err;
    }
    // Logged where a walk logs it, in the same order.
    log::Error(util::kLogDeserializeClient, {{"err", err.message()}, {"path", entry.name}});
  }
  return {std::move(records), {}};
}

Error MigrateInitialStructChangeFrom(const storage::Store& store, Snapshot& snapshot) {
  std::vector<ClientMap> maps;
  auto [clients, err] = ClientRecords(store, snapshot, maps);
  if (err) return err;
  auto [server, server_err] = ReadServerObject(store);
  if (server_err) return server_err;

  // A server that still holds the shared key hands it to the clients rewritten here; the
  // rewritten server no longer has it, and the next migration would find nothing to give.
  std::string shared_key;
  if (const json::value* key = server.if_contains("presharedKey"); key && key->is_string()) {
    shared_key = key->get_string();
  }

  for (const ClientRecord& record : clients) {
    if (record.current != nullptr) {
      log::Info("client " + record.current->Id + std::string(util::kLogAlreadyMigrated));
      continue;
    }
    const ClientMap& map = *record.map;
    const json::value* allowed = map.fields.if_contains("allowedIPs");
    if (allowed != nullptr && allowed->is_array()) {
      log::Info("client " + IdText(map.fields) + std::string(util::kLogAlreadyMigrated));
      continue;
    }
    snapshot.stale = true;
    log::Info(std::string(util::kLogUnexpectedType) + std::string(KindName(allowed)) +
              std::string(util::kLogMustBeMigrated));
    MemberReader r(map.fields);
    ClientParts parts = ReadClientParts(r, ListForm::kText);
    parts.client.PresharedKey = shared_key;
    WriteClient(store, map, r, parts);
  }

  const json::value* address = server.if_contains("address");
  if (address != nullptr && address->is_array()) {
    log::Info(util::kLogServerAlreadyMigrated);
    return {};
  }
  log::Info(std::string(util::kLogUnexpectedType) + std::string(KindName(address)) +
            std::string(util::kLogMustBeMigrated));
  WriteServer(store, server, ListForm::kText);
  return {};
}

Error MigratePresharedKeyFrom(const storage::Store& store, Snapshot& snapshot) {
  std::vector<ClientMap> maps;
  auto [clients, err] = ClientRecords(store, snapshot, maps);
  if (err) return err;
  auto [server, server_err] = ReadServerObject(store);
  if (server_err) return server_err;
  const json::value* key = server.if_contains("presharedKey");

  for (const ClientRecord& record : clients) {
    if (record.current != nullptr) {
      log::Info("client " + record.current->Id +
                std::string(util::kLogAlreadyMigratedForPresharedKey));
      continue;
    }
    const ClientMap& map = *record.map;
    if (map.fields.contains("presharedKey")) {
      log::Info("client " + IdText(map.fields) +
                std::string(util::kLogAlreadyMigratedForPresharedKey));
      continue;
    }
    snapshot.stale = true;
    MemberReader r(map.fields);
    ClientParts parts = ReadClientParts(r, ListForm::kArray);
    parts.client.IgnorePersistentKeepalive = r.OptionalBool("ignorePersistentKeepalive");
    // Every rewritten client takes the one key the server record holds.
    if (key == nullptr) {
      r.Problem("no preshared key to give: server.json has no presharedKey member");
    } else if (!key->is_string()) {
      r.Problem("member presharedKey of server.json is " + std::string(KindName(key)) +
                ", want string");
    } else {
      parts.client.PresharedKey = key->get_string();
    }
    WriteClient(store, map, r, parts);
  }

  // Only now, with every client holding the key, may the server record drop it.
  if (key != nullptr) WriteServer(store, server, ListForm::kArray);
  return {};
}

// The state from the snapshot, logging what a walk would log; the records move into it.
Result<State> StateFrom(const storage::Store& store, Snapshot& snapshot) {
  if (!snapshot.taken || snapshot.stale) snapshot.Take(store);
  if (snapshot.list_err) return {{}, snapshot.list_err};
  State state;
  state.clients.reserve(snapshot.entries.size());
  state.names.reserve(snapshot.entries.size());
  for (Snapshot::Entry& entry : snapshot.entries) {
    Error err = entry.read_err;
    if (!err && entry.current) {
      state.clients.push_back(std::move(*entry.current));
      state.names.push_back(std::move(entry.name));
      continue;
    }
    if (!err) {
      auto [client, parse_err] = model::ParseClient(entry.text);
      if (!parse_err) {
        state.clients.push_back(std::move(client));
        state.names.push_back(std::move(entry.name));
        continue;
      }
      err = parse_err;
    }
    log::Error(util::kLogDeserializeClient, {{"err", err.message()}, {"path", entry.name}});
    state.unreadable.emplace_back(entry.name, err);
  }
  snapshot.entries.clear();
  snapshot.taken = false;
  SortListed(state.clients, state.names);
  ReadServerRecord(store, state);
  return {std::move(state), {}};
}

}  // namespace

Error Service::MigrateInitialStructChange() {
  Snapshot snapshot;
  return MigrateInitialStructChangeFrom(store_, snapshot);
}

Error Service::MigratePresharedKey() {
  Snapshot snapshot;
  return MigratePresharedKeyFrom(store_, snapshot);
}

std::optional<Service::StartupFailure> Service::RunStartupSteps() {
  Snapshot snapshot;
  if (Error err = MigrateInitialStructChangeFrom(store_, snapshot)) {
    return StartupFailure{StartupStep::kMigrateInitialStructChange, err};
  }
  if (Error err = MigratePresharedKeyFrom(store_, snapshot)) {
    return StartupFailure{StartupStep::kMigratePresharedKey, err};
  }
  auto lock = LockChanges();
  auto [state, list_err] = StateFrom(store_, snapshot);
  if (list_err) return StartupFailure{StartupStep::kRender, list_err};
  Change change(site_, std::move(lock), std::move(state));
  if (Error err = change.Commit(Change::Render::kAlways).render_err) {
    return StartupFailure{StartupStep::kRender, err};
  }
  return std::nullopt;
}

}  // namespace corvane::core
