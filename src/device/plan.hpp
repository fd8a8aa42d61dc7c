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

// One command of an apply. The steps run one after the other and each on its own, so that
// one the device refuses (a listen port another process holds) keeps none of the others from
// it: the removal of peers above all, which is how a client is cut off.
enum class StepKind {
  kPeers,       // `wg set`: peers removed, allowed addresses replaced, preshared keys cleared
  kAddPeers,    // `wg addconf`: peers added, preshared keys changed
  kPrivateKey,  // a new private key (`wg addconf`) or none (`wg set`)
  kListenPort,  // `wg set DEVICE listen-port N`
};

// The name the status gives the step ("peers", "addPeers", "privateKey", "listenPort").
std::string_view StepName(StepKind kind);

struct Step {
  StepKind kind;
  // Arguments after `wg set DEVICE`; nothing secret. Empty when the step is an addconf.
  std::vector<std::string> set_args;
  // Text for `wg addconf DEVICE /dev/stdin`. Secret; sent only through the pipe.
  std::string addconf;
};

struct Plan {
  std::vector<Step> steps;  // in the order they run: revocations first, the port last

  bool empty() const { return steps.empty(); }
};

// The steps that bring `running` (a dump with its secrets kept) to `wanted`. A listen port of
// 0 asks for a random port when the interface starts: a device that already listens keeps
// its port, since each `listen-port 0` would move it and every client's endpoint with it.
Plan MakePlan(const Wanted& wanted, const Dump& running);

// Whether the device's listen port is what the file asks for (0: any port it listens on).
bool ListenPortHolds(int64_t wanted, int64_t running);

// The stripped text without its ListenPort lines, for `wg syncconf`: the port is then set by
// a step of its own, and a port that cannot be had does not keep the peers from changing.
std::string WithoutListenPort(std::string_view stripped);

}  // namespace corvane::device
