// The running device as `wg show DEVICE dump` prints it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"

namespace corvane::device {

struct Peer {
  std::string public_key;
  std::string endpoint;  // "host:port", empty when the peer has none yet
  std::vector<std::string> allowed_ips;
  int64_t latest_handshake = 0;  // Unix seconds; 0 when there never was one
  uint64_t receive_bytes = 0;
  uint64_t transmit_bytes = 0;
};

struct Dump {
  std::string public_key;  // empty when the device has no private key
  int64_t listen_port = 0;
  std::vector<Peer> peers;  // in the order wg printed them
};

// Reads the tab-separated lines of `wg show DEVICE dump`: the interface line first, then one
// line per peer. The private and preshared keys it holds are not kept, and no error text
// quotes a line.
Result<Dump> ParseDump(std::string_view text);

}  // namespace corvane::device
