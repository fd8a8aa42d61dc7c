/*
 * Build turns a server's configuration and its clients' files into one plan: a server record, a
 * client record for each peer, and notes on what was changed or left out. The server file is read
 * first, because its private key gives the public key that peers and client files are checked
 * against. Each client file is then matched to a peer through the public key of its own private
 * key. The matched files supply DNS, keepalive and, unless an option gives it, the endpoint.
 * Checks add to shared error and note lists rather than stopping at the first problem.
 */
#include "importer/importer.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <utility>

#include "importer/label.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/json/json.hpp"
#include "platform/net/net.hpp"
#include "util/address.hpp"
#include "util/validate.hpp"

namespace corvane::importer {
namespace {

namespace crypto = platform::crypto;
namespace net = platform::net;

constexpr size_t kNameMinBytes = 2;
// Both limits count bytes, not characters: twenty letters of two bytes each already fill a name.
constexpr size_t kNameMaxBytes = 40;
// A peer without a name in its comments is named by the start of its public key.
constexpr size_t kKeyNameLength = 8;
// The same upper bound also serves for MTU and PersistentKeepalive below.
constexpr int64_t kMaxPort = 65535;

// Writes through references into the Outcome being built, so a finding is in the result at once.
// The Outcome must outlive every reader that uses this.
struct Report {
  std::vector<Finding>& errors;
  std::vector<Finding>& notes;

  void Error(const std::string& file, int line, std::string message) {
    errors.push_back({file, line, std::move(message)});
  }
  void Note(const std::string& file, int line, std::string message) {
    notes.push_back({file, line, std::move(message)});
  }
};

std::string Quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

std::string Join(const std::vector<std::string>& list, std::string_view separator) {
  std::string out;
  for (const std::string& entry : list) {
    if (!out.empty()) out += separator;
    out += entry;
  }
  return out;
}

// wg-quick splits Address and DNS at commas and blanks; wg drops every blank of a line, so
// for AllowedIPs only the commas count. Both come to the same entries.
std::vector<std::string> SplitList(std::string_view value) {
  std::vector<std::string> items;
  std::string current;
  for (char c : value) {
    if (c == ',' || c == ' ' || c == '\t') {
      if (!current.empty()) items.push_back(std::move(current));
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  if (!current.empty()) items.push_back(std::move(current));
  return items;
}

// True when some line of the key holds an entry ("AllowedIPs =" alone holds none).
bool HasItems(const std::vector<const Entry*>& entries) {
  return std::any_of(entries.begin(), entries.end(),
                     [](const Entry* entry) { return !SplitList(entry->value).empty(); });
}

std::optional<int64_t> ParseNumber(std::string_view text, int64_t max) {
  // At most ten digits, so the sum cannot exceed 9999999999 and never overflows int64_t. The range
  // check can therefore wait until after the loop.
  if (text.empty() || text.size() > 10) return std::nullopt;
  int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (value > max) return std::nullopt;
  return value;
}

// "host:port", "[IPv6]:port": what a client can dial.
bool IsHostPort(std::string_view text) {
  // The last colon splits off the port: "[2001:db8::1]:51820" gives the host "[2001:db8::1]" and
  // the port 51820.
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view host = text.substr(0, colon);
  const auto port = ParseNumber(text.substr(colon + 1), kMaxPort);
  if (!port || *port == 0 || host.empty()) return false;
  for (unsigned char c : host) {
    if (c == ' ') return false;
  }
  if (util::HasLineBreakingCharacter(host)) return false;
  if (host.front() == '[') {
    return host.size() > 2 && host.back() == ']' && util::IsIPv6(host.substr(1, host.size() - 2));
  }
  // A colon left in a host without brackets means a bare IPv6 address, where the port cannot be
  // told from the last group: "2001:db8::1:51820" is refused.
  return host.find(':') == std::string_view::npos;
}

// Reads one file's sections with their own context for findings.
class FileReader {
 public:
  FileReader(const std::string& file, Report& report) : file_(file), report_(report) {}

  const std::string& file() const { return file_; }
  void Error(int line, std::string message) { report_.Error(file_, line, std::move(message)); }
  void Note(int line, std::string message) { report_.Note(file_, line, std::move(message)); }

  // The entry of a key that is given at most once; a repeat is an error, and so is an empty
  // value, which the WireGuard tools refuse.
  const Entry* Single(const Section& section, std::string_view key) {
    const std::vector<const Entry*> all = section.All(key);
    if (all.empty()) return nullptr;
    for (size_t i = 1; i < all.size(); ++i) {
      Error(all[i]->line, std::string(key) + " is given twice in this section (first at line " +
                              std::to_string(all[0]->line) + ")");
    }
    // Absent and empty both come back as nullptr, but only empty is reported here. Callers that
    // need the key ask Section::All as well, so that a missing key gets its own message and an
    // empty one is not reported twice.
    if (all[0]->value.empty()) {
      Error(all[0]->line, std::string(key) + " has no value");
      return nullptr;
    }
    return all[0];
  }

  // Key text; the value itself is never repeated, it may be secret.
  std::optional<std::string> Key(const Entry* entry) {
    // Null is accepted without a finding, so the result of Single can be passed straight in;
    // whatever was wrong there has been reported already.
    if (entry == nullptr) return std::nullopt;
    if (!crypto::IsWireGuardKey(entry->value)) {
      Error(entry->line,
            entry->key + " is not a WireGuard key (44 characters of Base64 ending in \"=\")");
      return std::nullopt;
    }
    return entry->value;
  }

  // The entries of every line of the key, as address ranges: a bare address is its own
  // full-length range, as the WireGuard tools take it.
  std::vector<std::string> Ranges(const Section& section, std::string_view key) {
    std::vector<std::string> ranges;
    for (const Entry* entry : section.All(key)) {
      for (std::string& item : SplitList(entry->value)) {
        if (util::IsValidCidr(item)) {
          ranges.push_back(std::move(item));
        } else if (util::IsValidIp(item)) {
          ranges.push_back(item + (item.find(':') != std::string::npos ? "/128" : "/32"));
        } else {
          Error(entry->line, std::string(key) + " entry " + Quoted(item) +
                                 " is not an address or an address range");
        }
      }
    }
    return ranges;
  }

  // An empty result means either no entry, which is no error here, or a bad value, which has been
  // reported. `off_is_zero` lets the word "off" stand for 0.
  std::optional<int64_t> Number(const Entry* entry, int64_t max, bool off_is_zero = false) {
    if (entry == nullptr) return std::nullopt;
    if (off_is_zero && entry->value == "off") return 0;
    auto value = ParseNumber(entry->value, max);
    if (!value) {
      Error(entry->line, entry->key + " must be a whole number from 0 to " + std::to_string(max) +
                             (off_is_zero ? " or \"off\"" : ""));
    }
    return value;
  }

  // Keys that are read correctly but that Corvane has no place for.
  void NoteNotImported(const Section& section, std::initializer_list<std::string_view> keys,
                       std::string_view why) {
    for (std::string_view key : keys) {
      for (const Entry* entry : section.All(key)) {
        Note(entry->line, std::string(key) + " is not imported: " + std::string(why));
      }
    }
  }

  // The one section of the kind; a missing or a second one is an error.
  const Section* Only(const Conf& conf, SectionKind kind, std::string_view what) {
    const Section* first = nullptr;
    for (const Section& section : conf.sections) {
      if (section.kind != kind) continue;
      if (first == nullptr) {
        // The first section is returned even when a second one is reported, so its own problems
        // are found in the same run.
        first = &section;
      } else {
        Error(section.line, "a second " + std::string(what) + " section (the first is at line " +
                                std::to_string(first->line) + ")");
      }
    }
    if (first == nullptr) Error(0, "has no " + std::string(what) + " section");
    return first;
  }

 private:
  // Held by reference: the file name and the Report must outlive the reader.
  const std::string& file_;
  Report& report_;
};

// The key with bit 255 cleared: X25519 ignores that bit, so both texts name one peer.
std::string PointText(std::string_view key_text) {
  auto [key, err] = crypto::KeyFromText(key_text);
  if (err) return std::string(key_text);
  // The key is stored in little-endian order, so bit 255 is the top bit of the last byte. The
  // result serves for comparing peers; the records keep the text as it was written.
  key[crypto::kKeySize - 1] &= 0x7f;
  return crypto::KeyText(key);
}

bool IsLowOrderKey(std::string_view key_text) {
  auto [key, err] = crypto::KeyFromText(key_text);
  return !err && crypto::IsLowOrderPoint(key);
}

// Empty when the text does not decode or the public key cannot be computed; callers must handle
// both as "no key".
std::optional<std::string> PublicKeyOf(std::string_view private_key) {
  auto [key, err] = crypto::KeyFromText(private_key);
  if (err) return std::nullopt;
  auto [public_key, pub_err] = crypto::PublicKey(key);
  if (pub_err) return std::nullopt;
  return crypto::KeyText(public_key);
}

// What one [Peer] of the server file gave. `section` points into the Conf it was read from, which
// must stay alive and unchanged while peers are in use. Fields stay empty where the input was
// missing or bad.
struct Peer {
  const Section* section = nullptr;
  std::string public_key;
  int public_key_line = 0;
  std::string preshared_key;
  std::vector<std::string> allowed;
  int allowed_line = 0;
};

// What one client file gave. It keeps no pointer into its parsed Conf, which is gone once
// ReadClientFile returns; `source` points at the caller's Source, and its position there later
// restores the order of the files.
struct ClientFile {
  const Source* source = nullptr;
  std::string private_key;
  std::vector<std::string> addresses;
  int address_line = 0;
  std::vector<std::string> dns;  // the servers; search domains are left out
  std::optional<int64_t> mtu;
  int mtu_line = 0;
  std::string preshared_key;
  int preshared_key_line = 0;
  std::vector<std::string> allowed;
  std::string endpoint;
  int endpoint_line = 0;
  int64_t keepalive = 0;
};

// The first and last address of every peer's ranges, to find ranges that two peers share:
// WireGuard routes an address to one peer only, so an overlap silently cuts a client off.
void CheckOverlaps(const std::vector<Peer>& peers, FileReader& reader) {
  struct Span {
    net::Address first, last;
    size_t peer;
    int line;
    const std::string* text;
  };
  // Keyed by address size, so that IPv4 and IPv6 ranges are never compared with each other.
  std::map<uint8_t, std::vector<Span>> by_family;
  for (size_t i = 0; i < peers.size(); ++i) {
    for (const std::string& range : peers[i].allowed) {
      auto [prefix, err] = net::ParseCidr(range);
      if (err) continue;
      by_family[prefix.network.size].push_back(
          {prefix.network, util::BroadcastAddr(prefix), i, peers[i].allowed_line, &range});
    }
  }
  for (auto& [family, spans] : by_family) {
    // Ranges either nest or are apart; sorted by start, widest first, each one that starts
    // within the widest range seen so far lies inside it.
    std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) {
      if (a.first.bytes != b.first.bytes) return a.first.bytes < b.first.bytes;
      if (a.last.bytes != b.last.bytes) return a.last.bytes > b.last.bytes;
      return a.peer < b.peer;  // the later peer is the one reported
    });
    const Span* widest = nullptr;
    for (const Span& span : spans) {
      if (widest != nullptr && span.first.bytes <= widest->last.bytes) {
        if (widest->peer != span.peer) {
          reader.Error(span.line, "AllowedIPs " + *span.text + " overlaps " + *widest->text +
                                      " of the peer at line " +
                                      std::to_string(peers[widest->peer].section->line));
        }
        // A nested range must not replace the widest one, or a later range inside the wide one but
        // past the nested one would go unnoticed.
        if (span.last.bytes <= widest->last.bytes) continue;
      }
      widest = &span;
    }
  }
}

// The address texts of the ranges, without prefix lengths.
std::set<std::string> AddressesOf(const std::vector<std::string>& ranges) {
  std::set<std::string> addresses;
  for (const std::string& range : ranges) {
    auto [prefix, err] = net::ParseCidr(range);
    if (!err) addresses.insert(net::FormatAddress(prefix.address));
  }
  return addresses;
}

// At most `max` bytes of UTF-8 text, cut before a character, never inside one.
std::string CutUtf8(std::string_view text, size_t max) {
  if (text.size() <= max) return std::string(text);
  // If a three-byte character takes up bytes 39 to 41 and `max` is 40, byte 40 is a continuation
  // byte; the loop steps back to 39 and the whole character is dropped.
  size_t end = max;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  std::string_view cut = text.substr(0, end);
  while (!cut.empty() && (cut.back() == ' ' || cut.back() == '\t')) cut.remove_suffix(1);
  return std::string(cut);
}

// The client's name and e-mail from the peer's comments, within the record's rules.
void NameClient(const Peer& peer, FileReader& reader, model::Client& client) {
  const std::string key_name = peer.public_key.substr(0, kKeyNameLength);
  const int line = peer.section->line;
  const std::optional<Label> label =
      PeerLabel(peer.section->comments_above, peer.section->head_comment);
  // The name from the key is set first, so every branch below that rejects the comment's name can
  // simply leave it in place.
  client.Name = key_name;
  if (!label) return;

  // Made valid before the length checks, because CutUtf8 finds character starts by their lead
  // bytes.
  std::string name = platform::json::ToValidUtf8(label->name);
  if (util::HasControlCharacter(name)) {
    reader.Note(line, "the name in the comment holds control characters; named " + key_name +
                          " after its public key");
  } else if (name.size() > kNameMaxBytes) {
    client.Name = CutUtf8(name, kNameMaxBytes);
    reader.Note(line, "the name " + Quoted(name) + " is longer than 40 bytes; cut to " +
                          Quoted(client.Name));
  } else if (name.size() < kNameMinBytes) {
    reader.Note(line, "the name " + Quoted(name) + " is shorter than 2 bytes; named " + key_name +
                          " after its public key");
  } else {
    client.Name = std::move(name);
  }
  // Cutting also strips blanks at the end, which can leave fewer than two bytes of a long name.
  if (client.Name.size() < kNameMinBytes) client.Name = key_name;

  if (!label->email.empty()) {
    // A bad address costs only the e-mail: the client is still imported, with a note.
    if (util::RegexpEmail.MatchString(label->email)) {
      client.Email = label->email;
    } else {
      reader.Note(line, "the e-mail " + Quoted(platform::json::ToValidUtf8(label->email)) +
                            " in the comment is not an address; stored without e-mail");
    }
  }
}

std::vector<Peer> ReadPeers(const Conf& conf, const std::string& server_public,
                            FileReader& reader) {
  std::vector<Peer> peers;
  std::map<std::string, int> seen;  // public key (as a point) -> line of its [Peer]
  for (const Section& section : conf.sections) {
    if (section.kind != SectionKind::kPeer) continue;
    Peer peer;
    peer.section = &section;
    const Entry* public_key = reader.Single(section, "PublicKey");
    // An empty PublicKey was reported by Single already; this catches only the section without
    // such a line.
    if (public_key == nullptr && section.All("PublicKey").empty()) {
      reader.Error(section.line, "this [Peer] has no PublicKey");
    }
    if (auto key = reader.Key(public_key)) {
      peer.public_key = *key;
      peer.public_key_line = public_key->line;
      // emplace keeps the first entry, so each repeat is reported against the line of the first
      // peer with that key. Keys that differ only in bit 255 count as repeats.
      auto [it, fresh] = seen.emplace(PointText(*key), section.line);
      // One finding per key, the most basic first: a key that can never work is not also called a
      // duplicate.
      if (IsLowOrderKey(*key)) {
        reader.Error(public_key->line,
                     "PublicKey is a point of small order: no handshake can ever complete "
                     "with it");
      } else if (!server_public.empty() && PointText(*key) == PointText(server_public)) {
        // WireGuard drops a peer with the interface's own key without a word.
        reader.Error(public_key->line,
                     "PublicKey is this server's own public key (that of its PrivateKey)");
      } else if (!fresh) {
        reader.Error(public_key->line,
                     "the same PublicKey as the peer at line " + std::to_string(it->second));
      }
    }
    if (auto key = reader.Key(reader.Single(section, "PresharedKey"))) peer.preshared_key = *key;
    const std::vector<const Entry*> allowed = section.All("AllowedIPs");
    peer.allowed = reader.Ranges(section, "AllowedIPs");
    // Overlaps are reported at this line, the first AllowedIPs line even when the range stands on
    // a later one; without any such line it is the head.
    peer.allowed_line = allowed.empty() ? section.line : allowed.front()->line;
    if (!HasItems(allowed)) reader.Error(section.line, "this [Peer] has no AllowedIPs");
    reader.NoteNotImported(section, {"Endpoint"},
                           "the server learns a client's endpoint when it connects");
    reader.NoteNotImported(section, {"PersistentKeepalive"},
                           "Corvane sets the keepalive in the clients' configurations only");
    // Peers with errors are kept too, so that CheckOverlaps and the matching of client files still
    // see them and one run reports as much as possible.
    peers.push_back(std::move(peer));
  }
  return peers;
}

std::optional<ClientFile> ReadClientFile(const Source& source, const std::string& server_public,
                                         FileReader& reader, std::vector<Finding>& errors) {
  // `errors` must be the same list that `reader` reports to. Comparing its size at the end then
  // catches problems from ReadConf and from the reader alike.
  const size_t errors_before = errors.size();
  const Conf conf = ReadConf(source.name, source.text, errors);
  ClientFile client;
  client.source = &source;

  if (const Section* interface = reader.Only(conf, SectionKind::kInterface, "[Interface]")) {
    const Entry* private_key = reader.Single(*interface, "PrivateKey");
    if (private_key == nullptr && interface->All("PrivateKey").empty()) {
      reader.Error(interface->line, "the [Interface] section has no PrivateKey");
    }
    if (auto key = reader.Key(private_key)) client.private_key = *key;
    client.addresses = reader.Ranges(*interface, "Address");
    const auto address = interface->All("Address");
    client.address_line = address.empty() ? interface->line : address.front()->line;
    for (const Entry* entry : interface->All("DNS")) {
      for (std::string& item : SplitList(entry->value)) {
        if (util::IsValidIp(item)) {
          client.dns.push_back(std::move(item));
        } else {
          reader.Note(entry->line, "DNS search domain " + Quoted(item) + " is not imported");
        }
      }
    }
    if (const Entry* mtu = reader.Single(*interface, "MTU")) {
      client.mtu = reader.Number(mtu, kMaxPort);
      client.mtu_line = mtu->line;
    }
    reader.NoteNotImported(
        *interface,
        {"ListenPort", "FwMark", "Table", "PreUp", "PostUp", "PreDown", "PostDown", "SaveConfig"},
        "Corvane's client configurations have no such line");
  }

  const Section* peer = reader.Only(conf, SectionKind::kPeer, "[Peer]");
  if (peer != nullptr) {
    const Entry* public_key = reader.Single(*peer, "PublicKey");
    if (public_key == nullptr && peer->All("PublicKey").empty()) {
      reader.Error(peer->line, "this [Peer] has no PublicKey");
    }
    // Exactly: the handshake hashes the key's bytes, so a client holding the server's key
    // with bit 255 set could never connect.
    if (auto key = reader.Key(public_key); key && !server_public.empty() && *key != server_public) {
      reader.Error(public_key->line,
                   "PublicKey is not this server's public key (" + server_public + ")");
    }
    if (const Entry* preshared = reader.Single(*peer, "PresharedKey")) {
      if (auto key = reader.Key(preshared)) client.preshared_key = *key;
      // Kept so that a key that differs from the peer's can be reported at its own line.
      client.preshared_key_line = preshared->line;
    }
    client.allowed = reader.Ranges(*peer, "AllowedIPs");
    if (!HasItems(peer->All("AllowedIPs"))) {
      reader.Error(peer->line, "this [Peer] has no AllowedIPs");
    }
    if (const Entry* endpoint = reader.Single(*peer, "Endpoint")) {
      if (IsHostPort(endpoint->value)) {
        client.endpoint = endpoint->value;
        client.endpoint_line = endpoint->line;
      } else {
        reader.Error(endpoint->line, "Endpoint must be HOST:PORT");
      }
    }
    if (auto keepalive = reader.Number(reader.Single(*peer, "PersistentKeepalive"), kMaxPort,
                                       /*off_is_zero=*/true)) {
      // No line, "0" and "off" all end as 0, which the code after this reads as "no keepalive".
      client.keepalive = *keepalive;
    }
  }
  // Any error drops the whole file, so the matching below sees only files with a valid private key
  // and a readable [Peer]. Notes made on the way stay.
  if (errors.size() != errors_before) return std::nullopt;
  return client;
}

// Findings in reading order: the server file, then the client files as given, each by line.
void SortByPlace(std::vector<Finding>& findings, const Source& server_file,
                 const std::vector<Source>& client_files) {
  // The server file ranks 0 and the client files 1, 2 and so on. Findings under any other name,
  // such as "--endpoint", come after all files.
  const auto rank = [&](const Finding& finding) {
    if (finding.file == server_file.name) return size_t{0};
    for (size_t i = 0; i < client_files.size(); ++i) {
      if (finding.file == client_files[i].name) return i + 1;
    }
    return client_files.size() + 1;
  };
  std::stable_sort(findings.begin(), findings.end(), [&](const Finding& a, const Finding& b) {
    const size_t ra = rank(a), rb = rank(b);
    return ra != rb ? ra < rb : a.line < b.line;
  });
}

}  // namespace

// Stores nothing itself. The plan may be used only when `errors` is empty: with errors it can hold
// records without a key or name. The order of steps matters: server key, peers, client files,
// shared settings, then the client records that depend on those settings.
Outcome Build(const Source& server_file, const std::vector<Source>& client_files,
              const Options& options) {
  Outcome out;
  Report report{out.errors, out.plan.notes};
  model::Server& server = out.plan.server;
  FileReader reader(server_file.name, report);
  const Conf conf = ReadConf(server_file.name, server_file.text, out.errors);

  // The server's own interface.
  const Section* interface = reader.Only(conf, SectionKind::kInterface, "[Interface]");
  std::string server_public;
  if (interface != nullptr) {
    const Entry* private_key = reader.Single(*interface, "PrivateKey");
    if (private_key == nullptr && interface->All("PrivateKey").empty()) {
      reader.Error(interface->line, "the [Interface] section has no PrivateKey");
    }
    if (auto key = reader.Key(private_key)) {
      server.PrivateKey = *key;
      // An empty text means that no server key is known; the comparisons with it in ReadPeers and
      // ReadClientFile are then skipped, so one bad PrivateKey does not bring an error for every
      // peer and file.
      server_public = PublicKeyOf(*key).value_or("");
      server.PublicKey = server_public;
    }
    // Port 0 has WireGuard pick a port when the interface starts, another at every start.
    constexpr std::string_view kRandomPort =
        "a random port, chosen when the interface starts, which clients cannot know; set one "
        "in Corvane";
    if (const Entry* port = reader.Single(*interface, "ListenPort")) {
      const std::optional<int64_t> number = reader.Number(port, kMaxPort);
      server.ListenPort = number.value_or(0);
      // An empty optional is not equal to 0, so a port that failed to parse gets its error but not
      // this note as well.
      if (number == 0) {
        reader.Note(port->line, "ListenPort 0 stored: " + std::string(kRandomPort));
      }
    } else if (interface->All("ListenPort").empty()) {
      reader.Note(interface->line,
                  "no ListenPort: stored listen port 0, " + std::string(kRandomPort));
    }
    server.Address = reader.Ranges(*interface, "Address");
    if (server.Address->empty()) {
      reader.Error(interface->line, "the [Interface] section has no Address");
    }
    // 0 stands for "no MTU given". The client files' MTU values are compared with this one later.
    server.Mtu = reader.Number(reader.Single(*interface, "MTU"), kMaxPort).value_or(0);
    for (auto [key, field] :
         {std::pair{"PreUp", &model::Server::PreUp}, std::pair{"PostUp", &model::Server::PostUp},
          std::pair{"PreDown", &model::Server::PreDown},
          std::pair{"PostDown", &model::Server::PostDown}}) {
      // Several lines of one hook become one string in file order: "PostUp = a" and "PostUp = b"
      // are stored as "a; b". Empty lines are left out, so they add no stray separator and do not
      // count for the note.
      std::vector<std::string> commands;
      const std::vector<const Entry*> lines = interface->All(key);
      for (const Entry* entry : lines) {
        if (!entry->value.empty()) commands.push_back(entry->value);
      }
      server.*field = Join(commands, "; ");
      if (commands.size() > 1) {
        reader.Note(lines.front()->line,
                    std::to_string(commands.size()) + " " + key +
                        " lines joined with \"; \" into " +
                        "one command: they now run one after the other in one shell");
      }
    }
    reader.NoteNotImported(*interface, {"DNS"},
                           "the server record's DNS is for the clients and comes from their files");
    reader.NoteNotImported(*interface, {"FwMark", "Table", "SaveConfig"},
                           "Corvane's interface file has no such line");
  }

  std::vector<Peer> peers = ReadPeers(conf, server_public, reader);
  CheckOverlaps(peers, reader);

  // The clients' own files, each matched to its peer by the public key of its private key.
  std::map<std::string, size_t> peer_of_key;
  for (size_t i = 0; i < peers.size(); ++i) {
    // Keyed by the text with bit 255 cleared, and the first of two equal keys wins. Peers whose
    // key was missing or bad are left out, so no file can match them.
    if (!peers[i].public_key.empty()) peer_of_key.emplace(PointText(peers[i].public_key), i);
  }
  // One slot for each peer, sized once and never grown, so the pointers collected in `matched`
  // stay valid.
  std::vector<std::optional<ClientFile>> file_of_peer(peers.size());
  std::vector<const ClientFile*> matched;  // in the order given
  for (const Source& source : client_files) {
    FileReader client_reader(source.name, report);
    auto client = ReadClientFile(source, server_public, client_reader, out.errors);
    if (!client) continue;
    const std::optional<std::string> public_key = PublicKeyOf(client->private_key);
    // A key computed by X25519 has bit 255 clear, like the keys of the map, so it needs no
    // PointText here.
    const auto found = public_key ? peer_of_key.find(*public_key) : peer_of_key.end();
    if (found == peer_of_key.end()) {
      client_reader.Error(0, "matches no peer of " + server_file.name +
                                 ": the public key of its PrivateKey, " + public_key.value_or("") +
                                 ", is not there");
      continue;
    }
    const Peer& peer = peers[found->second];
    std::optional<ClientFile>& slot = file_of_peer[found->second];
    // The first file for a peer keeps the slot; a second one is an error, because only one private
    // key can go into the record.
    if (slot) {
      client_reader.Error(0, "is the file of the same peer (" + server_file.name + ":" +
                                 std::to_string(peer.section->line) + ") as " + slot->source->name);
      continue;
    }
    const std::string peer_place = server_file.name + ":" + std::to_string(peer.section->line);
    // The server holds one preshared key for the peer, and a handshake fails if the client's
    // differs. Two empty texts are equal, so a pair without one passes.
    if (client->preshared_key != peer.preshared_key) {
      const int line = client->preshared_key_line;
      if (peer.preshared_key.empty()) {
        client_reader.Error(line, "has a PresharedKey but its peer at " + peer_place + " has none");
      } else if (client->preshared_key.empty()) {
        client_reader.Error(0, "has no PresharedKey but its peer at " + peer_place + " has one");
      } else {
        client_reader.Error(line, "PresharedKey differs from that of its peer at " + peer_place);
      }
      continue;
    }
    if (!client->addresses.empty() && AddressesOf(client->addresses) != AddressesOf(peer.allowed)) {
      client_reader.Note(client->address_line,
                         "Address " + Join(client->addresses, ", ") +
                             " differs from the AllowedIPs " + Join(peer.allowed, ", ") +
                             " of its peer at " + peer_place +
                             "; the client's addresses are taken from the peer");
    }
    // Only a file that names an MTU is compared. With none on the server the comparison is against
    // 0, so any other value in a file brings the note.
    if (client->mtu && *client->mtu != server.Mtu) {
      client_reader.Note(client->mtu_line, "MTU " + std::to_string(*client->mtu) +
                                               " is not imported: Corvane gives "
                                               "the clients the server's MTU (" +
                                               std::to_string(server.Mtu) + ")");
    }
    // Filled only after all checks above have passed, so a file refused for its preshared key has
    // no say in endpoint, DNS or keepalive.
    slot = std::move(*client);
  }
  // The pointers are taken only now that every slot is final. This walk gives the order of the
  // peers, hence the sort that follows.
  for (const std::optional<ClientFile>& file : file_of_peer) {
    if (file) matched.push_back(&*file);
  }
  // In the order the files were given, for the agreement checks below.
  std::sort(matched.begin(), matched.end(), [&](const ClientFile* a, const ClientFile* b) {
    // Each `source` points into `client_files`, so its distance from the start is the file's
    // position in the list given.
    return a->source - client_files.data() < b->source - client_files.data();
  });

  // The endpoint: given, or named alike by every client file that names one.
  if (!options.endpoint.empty()) {
    // A given endpoint settles the matter: those in the client files are then not compared, even
    // if they differ from it or from each other.
    if (IsHostPort(options.endpoint)) {
      server.Endpoint = options.endpoint;
      out.plan.endpoint_from = "--endpoint";
    } else {
      report.Error("--endpoint", 0, Quoted(options.endpoint) + " is not HOST:PORT");
    }
  } else {
    const ClientFile* first = nullptr;
    for (const ClientFile* file : matched) {
      if (file->endpoint.empty()) continue;
      if (first == nullptr) {
        first = file;
      } else if (file->endpoint != first->endpoint) {
        report.Error(file->source->name, file->endpoint_line,
                     "Endpoint " + file->endpoint + " differs from " + first->endpoint + " in " +
                         first->source->name + "; choose one with --endpoint HOST:PORT");
      }
    }
    if (first != nullptr) {
      server.Endpoint = first->endpoint;
      out.plan.endpoint_from = first->source->name;
    } else if (interface != nullptr) {
      report.Error(server_file.name, 0,
                   "no client file names the server's endpoint; give --endpoint HOST:PORT");
    }
  }

  // DNS and keepalive are one setting for all clients in Corvane.
  server.Dns = std::vector<std::string>{};
  if (!matched.empty()) {
    const bool agree = std::all_of(matched.begin(), matched.end(), [&](const ClientFile* file) {
      // The order counts too: the same two servers listed the other way round are a disagreement.
      // Only peers with a matched file take part.
      return file->dns == matched.front()->dns;
    });
    if (agree) {
      server.Dns = matched.front()->dns;
    } else {
      std::string which;
      for (const ClientFile* file : matched) {
        which += (which.empty() ? "" : "; ") + file->source->name + ": " +
                 (file->dns.empty() ? std::string("none") : Join(file->dns, ", "));
      }
      report.Note(server_file.name, 0,
                  "the client files name different DNS servers (" + which +
                      "); the server record gets none, set them in Corvane");
    }
  }
  const ClientFile* keepalive_from = nullptr;
  for (const ClientFile* file : matched) {
    // The first file with an interval sets the one for all. With files of 25, 0 and 30, the server
    // record gets 25, the second client is marked below to ignore it, and the third gives a note.
    if (file->keepalive == 0) continue;
    if (keepalive_from == nullptr) {
      keepalive_from = file;
      server.PersistentKeepalive = file->keepalive;
    } else if (file->keepalive != keepalive_from->keepalive) {
      report.Note(file->source->name, 0,
                  "PersistentKeepalive " + std::to_string(file->keepalive) +
                      " is not imported: Corvane gives every client one interval, " +
                      std::to_string(keepalive_from->keepalive) + " as in " +
                      keepalive_from->source->name);
    }
  }

  // The records.
  for (size_t i = 0; i < peers.size(); ++i) {
    const Peer& peer = peers[i];
    ImportedClient imported;
    imported.peer_line = peer.section->line;
    model::Client& client = imported.record;
    // A peer without a valid key has nothing to be named after. Its error is already in the list,
    // so its unnamed record never counts as a result.
    if (!peer.public_key.empty()) NameClient(peer, reader, client);
    client.Enable = true;
    client.PresharedKey = peer.preshared_key;
    client.Address = peer.allowed;
    client.PublicKey = peer.public_key;
    if (const std::optional<ClientFile>& file = file_of_peer[i]) {
      imported.client_file = file->source->name;
      client.PrivateKey = file->private_key;
      client.AllowedIPs = file->allowed;
      // Set when this client had no keepalive but the shared interval is not 0, so that the import
      // does not switch one on for it. This needs the server's interval to be final, which is why
      // the records are built last.
      client.IgnorePersistentKeepalive = file->keepalive == 0 && server.PersistentKeepalive != 0;
    } else {
      client.AllowedIPs = kDefaultAllowedIPs;
      reader.Note(peer.section->line,
                  client.Name +
                      " has no client file: stored with an empty private key, so its "
                      "configuration download carries an empty \"PrivateKey =\" line for its owner "
                      "to fill in, and allows " +
                      Join(kDefaultAllowedIPs, ", "));
    }
    out.plan.clients.push_back(std::move(imported));
  }

  SortByPlace(out.plan.notes, server_file, client_files);
  // What was read is checked above in more words; the record rules are the last word.
  if (!out.errors.empty()) {
    // Sorted because the checks ran topic by topic: the overlap check, for one, reports early
    // peers after problems of later ones.
    SortByPlace(out.errors, server_file, client_files);
    return out;
  }
  // Runs only on input without errors, so a violation here is one that the checks above did not
  // cover. It is placed at the peer's head line, as a record does not know which line a field came
  // from.
  for (const ImportedClient& imported : out.plan.clients) {
    for (const Error& violation : model::IsValid(imported.record)) {
      reader.Error(imported.peer_line, violation.message());
    }
  }
  for (const Error& violation : model::IsValid(server)) {
    // `interface` cannot be null here: a missing [Interface] is an error, and with errors the
    // function has returned above.
    reader.Error(interface->line, violation.message());
  }
  return out;
}

}  // namespace corvane::importer
