#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "model/model.hpp"
#include "core/service.hpp"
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
  if (Error err = store.Serialize(parts.client.Id, parts.client)) {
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
  if (Error err = store.Serialize(storage::kServerRecordName, s)) {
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

// Every readable client file, in name order; unreadable ones are logged and passed over.
Result<std::vector<ClientMap>> ReadClientObjects(const storage::Store& store) {
  std::vector<ClientMap> clients;
  Error err = store.ForEachClientRecord([&clients](const std::string& name, std::string text) {
    auto [fields, parse_err] = ParseObject(name, text);
    if (parse_err) return parse_err;
    clients.push_back({name, std::move(fields)});
    return Error();
  });
  if (err) return {{}, err};
  return {std::move(clients), {}};
}

}  // namespace

Error Service::MigrateInitialStructChange() {
  auto [clients, err] = ReadClientObjects(store_);
  if (err) return err;
  auto [server, server_err] = ReadServerObject(store_);
  if (server_err) return server_err;

  // A server that still holds the shared key hands it to the clients rewritten here; the
  // rewritten server no longer has it, and the next migration would find nothing to give.
  std::string shared_key;
  if (const json::value* key = server.if_contains("presharedKey"); key && key->is_string()) {
    shared_key = key->get_string();
  }

  for (const ClientMap& map : clients) {
    const json::value* allowed = map.fields.if_contains("allowedIPs");
    if (allowed != nullptr && allowed->is_array()) {
      log::Info("client " + IdText(map.fields) + std::string(util::kLogAlreadyMigrated));
      continue;
    }
    log::Info(std::string(util::kLogUnexpectedType) + std::string(KindName(allowed)) +
              std::string(util::kLogMustBeMigrated));
    MemberReader r(map.fields);
    ClientParts parts = ReadClientParts(r, ListForm::kText);
    parts.client.PresharedKey = shared_key;
    WriteClient(store_, map, r, parts);
  }

  const json::value* address = server.if_contains("address");
  if (address != nullptr && address->is_array()) {
    log::Info(util::kLogServerAlreadyMigrated);
    return {};
  }
  log::Info(std::string(util::kLogUnexpectedType) + std::string(KindName(address)) +
            std::string(util::kLogMustBeMigrated));
  WriteServer(store_, server, ListForm::kText);
  return {};
}

Error Service::MigratePresharedKey() {
  auto [clients, err] = ReadClientObjects(store_);
  if (err) return err;
  auto [server, server_err] = ReadServerObject(store_);
  if (server_err) return server_err;
  const json::value* key = server.if_contains("presharedKey");

  for (const ClientMap& map : clients) {
    if (map.fields.contains("presharedKey")) {
      log::Info("client " + IdText(map.fields) +
                std::string(util::kLogAlreadyMigratedForPresharedKey));
      continue;
    }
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
    WriteClient(store_, map, r, parts);
  }

  // Only now, with every client holding the key, may the server record drop it.
  if (key != nullptr) WriteServer(store_, server, ListForm::kArray);
  return {};
}

}  // namespace corvane::core
