#include "device/dump.hpp"

#include <charconv>

namespace corvane::device {
namespace {

// Empty fields are kept, so the count is one more than the separators: "a\t\tb" gives three parts
// and an empty line gives one.
std::vector<std::string_view> Split(std::string_view line, char separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    const size_t at = line.find(separator);
    parts.push_back(line.substr(0, at));
    if (at == std::string_view::npos) return parts;
    line.remove_prefix(at + 1);
  }
}

template <typename Number>
bool ToNumber(std::string_view text, Number* value) {
  // The whole field has to be the number: "12x" fails on the end check, although value already
  // holds 12 by then.
  if (text.empty()) return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *value);
  return ec == std::errc() && end == text.data() + text.size();
}

// wg prints "(none)" for an absent key, endpoint or allowed-address list.
std::string_view NoneAsEmpty(std::string_view field) {
  return field == "(none)" ? std::string_view() : field;
}

Error LineError(size_t number, std::string_view what) {
  return Error("unexpected output of wg show dump, line " + std::to_string(number) + ": " +
               std::string(what));
}

}  // namespace

Result<Dump> ParseDump(std::string_view text) {
  Dump dump;
  size_t number = 0;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    ++number;
    // A blank line is skipped but still counted, so the numbers in errors match the lines of the
    // input.
    if (line.empty()) continue;
    const std::vector<std::string_view> fields = Split(line, '\t');
    if (number == 1) {
      // private key, public key, listen port, firewall mark
      if (fields.size() != 4) return {{}, LineError(number, "not an interface line")};
      dump.public_key = std::string(NoneAsEmpty(fields[1]));
      if (!ToNumber(fields[2], &dump.listen_port)) {
        return {{}, LineError(number, "listen port is not a number")};
      }
      continue;
    }
    // public key, preshared key, endpoint, allowed addresses, latest handshake, bytes
    // received, bytes sent, persistent keepalive
    if (fields.size() != 8) return {{}, LineError(number, "not a peer line")};
    Peer peer;
    peer.public_key = std::string(fields[0]);
    peer.endpoint = std::string(NoneAsEmpty(fields[2]));
    if (std::string_view allowed = NoneAsEmpty(fields[3]); !allowed.empty()) {
      for (std::string_view range : Split(allowed, ',')) peer.allowed_ips.emplace_back(range);
    }
    if (!ToNumber(fields[4], &peer.latest_handshake) || !ToNumber(fields[5], &peer.receive_bytes) ||
        !ToNumber(fields[6], &peer.transmit_bytes)) {
      return {{}, LineError(number, "handshake time or transfer is not a number")};
    }
    dump.peers.push_back(std::move(peer));
  }
  if (number == 0) return {{}, Error("wg show dump printed nothing")};
  return {std::move(dump), {}};
}

}  // namespace corvane::device
