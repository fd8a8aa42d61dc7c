/*
 * Works out what has to change on a running device for it to match an interface file. ReadWanted
 * turns the stripped file into a Wanted, or gives up with nullopt at the first thing it does not
 * handle. MakePlan then matches peers by public key and sorts the differences into command
 * arguments and configuration text. Secret keys go only into the text; the arguments carry public
 * keys, ranges, the port and /dev/null.
 */
#include "device/plan.hpp"

#include <algorithm>
#include <charconv>
#include <set>
#include <unordered_map>

#include "platform/ascii.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/net/net.hpp"

namespace corvane::device {
namespace {

// wg ignores every blank inside a line.
std::string WithoutBlanks(std::string_view line) {
  std::string out;
  for (char c : line) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n' && c != '\v' && c != '\f') {
      out.push_back(c);
    }
  }
  return out;
}

// An allowed range in one form for both sides: the device prints its network with the host
// bits cleared, the file may hold an address inside it.
std::optional<std::string> RangeKey(std::string_view text) {
  auto [prefix, err] = platform::net::ParseCidr(text);
  if (err) return std::nullopt;
  return (prefix.network.IsV4() ? "4 " : "6 ") + platform::net::FormatAddress(prefix.network) +
         "/" + std::to_string(prefix.bits);
}

// A set, so neither the order nor a repeat of ranges counts as a difference. One range that does
// not parse makes the whole list nullopt. ReadWanted lets no such range through, so a running list
// with one differs from what it read and is set again.
std::optional<std::set<std::string>> RangeKeys(const std::vector<std::string>& ranges) {
  std::set<std::string> keys;
  for (const std::string& range : ranges) {
    std::optional<std::string> key = RangeKey(range);
    if (!key) return std::nullopt;
    keys.insert(std::move(*key));
  }
  return keys;
}

std::string Join(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& part : parts) {
    if (!out.empty()) out.push_back(',');
    out += part;
  }
  return out;
}

}  // namespace

std::optional<Wanted> ReadWanted(std::string_view stripped) {
  Wanted wanted;
  enum class Section { kNone, kInterface, kPeer } section = Section::kNone;
  std::set<std::string> seen_keys;
  // The peer each range was first named by: a range two peers name goes to the later one,
  // which a plan made peer by peer would undo at the next apply.
  std::unordered_map<std::string, size_t> range_owner;
  while (!stripped.empty()) {
    const size_t end = stripped.find('\n');
    std::string_view raw = stripped.substr(0, end);
    stripped = end == std::string_view::npos ? std::string_view() : stripped.substr(end + 1);
    // The comment is cut off before the blanks go, so a line that holds only a comment ends up
    // empty and is skipped.
    const std::string line = WithoutBlanks(raw.substr(0, raw.find('#')));
    if (line.empty()) continue;
    if (platform::EqualsIgnoringAsciiCase(line, "[Interface]")) {
      section = Section::kInterface;
      continue;
    }
    if (platform::EqualsIgnoringAsciiCase(line, "[Peer]")) {
      section = Section::kPeer;
      wanted.peers.emplace_back();
      continue;
    }
    const size_t equals = line.find('=');
    if (equals == std::string::npos || section == Section::kNone) return std::nullopt;
    const std::string_view key = std::string_view(line).substr(0, equals);
    const std::string_view value = std::string_view(line).substr(equals + 1);
    auto is = [&key](std::string_view name) {
      return platform::EqualsIgnoringAsciiCase(key, name);
    };
    auto valid_key = [](std::string_view text) { return platform::crypto::IsWireGuardKey(text); };
    if (section == Section::kInterface) {
      // A malformed key fails this condition, matches no later branch and ends in the final else,
      // so the file is refused.
      if (is("PrivateKey") && valid_key(value)) {
        wanted.private_key = std::string(value);
      } else if (is("ListenPort")) {
        int64_t port = 0;
        const auto [at, ec] = std::from_chars(value.data(), value.data() + value.size(), port);
        // The number must fill the whole value and lie in 0 to 65535; "51820x" stops at the "x"
        // and is refused.
        if (ec != std::errc() || at != value.data() + value.size() || port < 0 || port > 65535) {
          return std::nullopt;
        }
        wanted.listen_port = port;
      } else {
        return std::nullopt;
      }
      continue;
    }
    // There is a last peer here, because the section becomes kPeer only together with the
    // emplace_back above.
    WantedPeer& peer = wanted.peers.back();
    // A second PublicKey in the same section fails the empty() test and falls through to nullopt;
    // seen_keys catches the same key in two sections.
    if (is("PublicKey") && valid_key(value) && peer.public_key.empty()) {
      peer.public_key = std::string(value);
      if (!seen_keys.insert(peer.public_key).second) return std::nullopt;
    } else if (is("PresharedKey") && valid_key(value)) {
      peer.preshared_key = std::string(value);
    } else if (is("AllowedIPs")) {
      // wg refuses an empty value or entry ("AllowedIPs =", a trailing comma) as well.
      std::string_view rest = value;
      for (;;) {
        const size_t comma = rest.find(',');
        const std::string_view range = rest.substr(0, comma);
        const std::optional<std::string> range_key = RangeKey(range);
        if (!range_key) return std::nullopt;
        // peers.size() serves as the number of the current section, counted from 1. A range
        // repeated within one section finds its own number and passes; one first named in section
        // 1 and again in section 2 is refused.
        const auto [owner, first] = range_owner.emplace(*range_key, wanted.peers.size());
        if (!first && owner->second != wanted.peers.size()) return std::nullopt;
        peer.allowed_ips.emplace_back(range);
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
      }
    } else {
      return std::nullopt;
    }
  }
  // PublicKey may come after the other settings of its section, so a missing one shows only once
  // the file has been read to its end.
  for (const WantedPeer& peer : wanted.peers) {
    if (peer.public_key.empty()) return std::nullopt;
  }
  return wanted;
}

Plan MakePlan(const Wanted& wanted, const Dump& running) {
  Plan plan;
  std::string interface;
  // A file without a ListenPort leaves the device's port alone.
  if (wanted.listen_port && *wanted.listen_port != running.listen_port) {
    plan.set_args.insert(plan.set_args.end(), {"listen-port", std::to_string(*wanted.listen_port)});
  }
  if (wanted.private_key != running.private_key) {
    if (wanted.private_key.empty()) {
      // wg takes keys from files, and an empty file clears the key.
      plan.set_args.insert(plan.set_args.end(), {"private-key", "/dev/null"});
    } else {
      interface = "[Interface]\nPrivateKey = " + wanted.private_key + "\n";
    }
  }

  // Both maps hold views and pointers into wanted and running, so neither may change while the
  // maps are in use.
  std::unordered_map<std::string_view, const WantedPeer*> wanted_by_key;
  for (const WantedPeer& peer : wanted.peers) wanted_by_key.emplace(peer.public_key, &peer);
  std::unordered_map<std::string_view, const Peer*> running_by_key;
  for (const Peer& peer : running.peers) {
    running_by_key.emplace(peer.public_key, &peer);
    if (!wanted_by_key.count(peer.public_key)) {
      plan.set_args.insert(plan.set_args.end(), {"peer", peer.public_key, "remove"});
    }
  }

  std::string peers;
  for (const WantedPeer& peer : wanted.peers) {
    const auto found = running_by_key.find(peer.public_key);
    // A new peer goes into the text as one whole section, since its preshared key must not appear
    // among the arguments.
    if (found == running_by_key.end()) {
      peers += "[Peer]\nPublicKey = " + peer.public_key + "\n";
      if (!peer.preshared_key.empty()) peers += "PresharedKey = " + peer.preshared_key + "\n";
      if (!peer.allowed_ips.empty()) peers += "AllowedIPs = " + Join(peer.allowed_ips) + "\n";
      continue;
    }
    const Peer& now = *found->second;
    std::vector<std::string> clause;
    // The normalised ranges decide whether anything is sent, but the file's own spelling is what
    // gets sent. An empty list becomes an empty argument, which tells wg to remove the peer's
    // ranges.
    if (RangeKeys(peer.allowed_ips) != RangeKeys(now.allowed_ips)) {
      clause.insert(clause.end(), {"allowed-ips", Join(peer.allowed_ips)});
    }
    if (peer.preshared_key != now.preshared_key) {
      if (peer.preshared_key.empty()) {
        clause.insert(clause.end(), {"preshared-key", "/dev/null"});
      } else {
        // The section names only the two keys: addconf adds to an existing peer, so its ranges
        // stay as they are.
        peers += "[Peer]\nPublicKey = " + peer.public_key +
                 "\nPresharedKey = " + peer.preshared_key + "\n";
      }
    }
    // "peer KEY" opens the clause that the following words belong to, and is left out when nothing
    // about the peer changed.
    if (!clause.empty()) {
      plan.set_args.insert(plan.set_args.end(), {"peer", peer.public_key});
      plan.set_args.insert(plan.set_args.end(), clause.begin(), clause.end());
    }
  }
  if (!interface.empty() || !peers.empty()) plan.addconf = interface + peers;
  return plan;
}

}  // namespace corvane::device
