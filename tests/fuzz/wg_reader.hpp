// A reader of stripped interface files written for the fuzz targets alone, strict the way
// wg(8) is: it is the yardstick the targets hold Corvane's own readers and renders against,
// so it shares no code with them. Every blank of a line is dropped and "#" starts a comment;
// keys match without case; keys are canonical Base64 of 32 bytes; addresses are what
// inet_pton(3) takes, with a decimal prefix length no longer than the family's.
#pragma once

#include <arpa/inet.h>

#include <strings.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace fuzz_wg {

// An allowed range as the device holds it: family, network with the host bits cleared, length.
struct Range {
  int family = 0;  // 4 or 6
  std::array<uint8_t, 16> network{};
  int bits = 0;

  auto operator<=>(const Range&) const = default;
};

inline std::optional<Range> ParseRange(std::string_view text) {
  const size_t slash = text.find('/');
  const std::string ip(text.substr(0, slash));
  Range range;
  if (ip.find(':') != std::string::npos) {
    if (inet_pton(AF_INET6, ip.c_str(), range.network.data()) != 1) return std::nullopt;
    range.family = 6;
  } else {
    if (inet_pton(AF_INET, ip.c_str(), range.network.data()) != 1) return std::nullopt;
    range.family = 4;
  }
  const int max = range.family == 4 ? 32 : 128;
  range.bits = max;
  if (slash != std::string_view::npos) {
    const std::string_view digits = text.substr(slash + 1);
    if (digits.empty()) return std::nullopt;
    int bits = 0;  // strtoul(3): any number of leading zeros
    for (char c : digits) {
      if (c < '0' || c > '9') return std::nullopt;
      bits = std::min(bits * 10 + (c - '0'), 1000);
    }
    if (bits > max) return std::nullopt;
    range.bits = bits;
  }
  for (int bit = range.bits; bit < max; ++bit) {
    range.network[bit / 8] &= static_cast<uint8_t>(~(0x80u >> (bit % 8)));
  }
  return range;
}

inline std::string RangeText(const Range& range) {
  char buffer[INET6_ADDRSTRLEN];
  inet_ntop(range.family == 4 ? AF_INET : AF_INET6, range.network.data(), buffer, sizeof buffer);
  return std::string(buffer) + "/" + std::to_string(range.bits);
}

inline int Base64Digit(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// 43 digits and "=", the last digit's two low bits zero (the only text of those 32 bytes).
inline bool IsKey(std::string_view text) {
  if (text.size() != 44 || text[43] != '=') return false;
  for (size_t i = 0; i < 43; ++i) {
    if (Base64Digit(text[i]) < 0) return false;
  }
  return (Base64Digit(text[42]) & 3) == 0;
}

// A decimal number up to 65535, leading zeros allowed (wg reads it with strtoul(3) or
// getaddrinfo(3), which both take them).
inline std::optional<int64_t> Number(std::string_view text) {
  if (text.empty()) return std::nullopt;
  int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = std::min<int64_t>(value * 10 + (c - '0'), 1 << 20);
  }
  if (value > 65535) return std::nullopt;
  return value;
}

struct Peer {
  std::string public_key;
  std::optional<std::string> preshared_key;  // nullopt: no such line
  std::vector<Range> allowed;                // in file order, repeats kept
  std::string endpoint;
  std::optional<int64_t> keepalive;
  std::set<Range> AllowedSet() const { return {allowed.begin(), allowed.end()}; }
};

struct File {
  std::optional<std::string> private_key;
  std::optional<int64_t> listen_port;
  std::vector<Peer> peers;
};

// The file, or nullopt where wg would refuse it: an unknown key, a line outside a section, a
// value that does not parse, a peer without a public key or with one an earlier peer has.
inline std::optional<File> Read(std::string_view text) {
  File file;
  enum { kNone, kInterface, kPeer } section = kNone;
  std::set<std::string> keys;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view raw = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    raw = raw.substr(0, raw.find('#'));
    std::string line;
    for (char c : raw) {
      if (!std::isspace(static_cast<unsigned char>(c))) line.push_back(c);
    }
    if (line.empty()) continue;
    const auto same = [](std::string_view a, std::string_view b) {
      return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
    };
    if (same(line, "[Interface]")) {
      section = kInterface;
      continue;
    }
    if (same(line, "[Peer]")) {
      if (!file.peers.empty() && file.peers.back().public_key.empty()) return std::nullopt;
      section = kPeer;
      file.peers.emplace_back();
      continue;
    }
    const size_t eq = line.find('=');
    if (eq == std::string::npos || section == kNone) return std::nullopt;
    const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    if (section == kInterface) {
      if (same(key, "PrivateKey")) {
        if (!IsKey(value)) return std::nullopt;
        file.private_key = value;
      } else if (same(key, "ListenPort")) {
        file.listen_port = Number(value);
        if (!file.listen_port) return std::nullopt;
      } else {
        return std::nullopt;
      }
      continue;
    }
    Peer& peer = file.peers.back();
    if (same(key, "PublicKey")) {
      if (!IsKey(value) || !peer.public_key.empty() || !keys.insert(value).second) {
        return std::nullopt;
      }
      peer.public_key = value;
    } else if (same(key, "PresharedKey")) {
      if (!IsKey(value)) return std::nullopt;
      peer.preshared_key = value;
    } else if (same(key, "AllowedIPs")) {
      std::string_view rest = value;
      if (rest.empty()) return std::nullopt;
      for (;;) {
        const size_t comma = rest.find(',');
        const auto range = ParseRange(rest.substr(0, comma));
        if (!range) return std::nullopt;
        peer.allowed.push_back(*range);
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
      }
    } else if (same(key, "Endpoint")) {
      if (value.empty()) return std::nullopt;
      peer.endpoint = value;
    } else if (same(key, "PersistentKeepalive")) {
      if (same(value, "off")) {
        peer.keepalive = 0;
        continue;
      }
      peer.keepalive = Number(value);
      if (!peer.keepalive) return std::nullopt;
    } else {
      return std::nullopt;
    }
  }
  if (!file.peers.empty() && file.peers.back().public_key.empty()) return std::nullopt;
  return file;
}

}  // namespace fuzz_wg
