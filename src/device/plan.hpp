// An apply worked out peer by peer: only what differs between the file and the running
// device is sent, so a peer that did not change is never touched. (`wg syncconf` sets every
// peer's allowed addresses and the listen port again; wireguard-go drops the packets that
// arrive meanwhile, and with them the pings of tunnels that did not change at all.)
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "device/dump.hpp"

namespace corvane::device {

struct WantedPeer {
  std::string public_key;
  std::string preshared_key;  // empty for none
  std::vector<std::string> allowed_ips;
};

// What a stripped interface file asks of the device.
struct Wanted {
  std::string private_key;
  std::optional<int64_t> listen_port;  // nullopt: left as it is
  std::vector<WantedPeer> peers;
};

// The file read as wg reads it, for the settings an apply by steps knows: the interface's
// PrivateKey and ListenPort, each peer's PublicKey, PresharedKey and AllowedIPs. Anything
// else (another setting, a peer twice, a value wg would refuse) gives nullopt, and the apply
// is left to `wg syncconf`, which knows it all.
std::optional<Wanted> ReadWanted(std::string_view stripped);

struct Plan {
  // Arguments after `wg set DEVICE`: the listen port, peers removed, allowed addresses
  // replaced, preshared keys cleared. Nothing secret.
  std::vector<std::string> set_args;
  // Text for `wg addconf DEVICE /dev/stdin`: a new private key, peers added, preshared keys
  // changed. Secret; sent only through the pipe.
  std::string addconf;

  bool empty() const { return set_args.empty() && addconf.empty(); }
};

// The steps that bring `running` (a dump with its secrets kept) to `wanted`.
Plan MakePlan(const Wanted& wanted, const Dump& running);

}  // namespace corvane::device
