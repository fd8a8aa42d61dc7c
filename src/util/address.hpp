// Address tests and the allocation of free tunnel addresses.
#pragma once

#include <string>
#include <string_view>
#include <unordered_set>

#include "platform/net/net.hpp"
#include "platform/result.hpp"

namespace corvane::util {

// An IPv4 address in dotted decimal (no leading zeros) or an IPv6 address in RFC 4291 text
// (with "::" and a dotted tail), with no prefix, zone or white space.
bool IsValidIp(std::string_view text);
// Such an address, "/", and a prefix length of 0..32 (IPv4) or 0..128 (IPv6).
bool IsValidCidr(std::string_view text);

// True when the two ranges share at least one address: the same family, and the shorter
// prefix holds the other's network address. Host bits play no part, as for WireGuard's
// allowed addresses; an IPv4-mapped IPv6 range never meets an IPv4 one.
bool Overlaps(const platform::net::Prefix& a, const platform::net::Prefix& b);

// Address texts that are taken; only membership matters.
using ReservedSet = std::unordered_set<std::string>;

// The first address of the range, walking from its network address, that is neither
// reserved, nor the network address, nor the last address; "no more available address from
// cidr" when there is none. The text carries no prefix length.
Result<std::string> GetAvailableIp(std::string_view cidr, const ReservedSet& reserved);
// The last address of the network.
platform::net::Address BroadcastAddr(const platform::net::Prefix& network);
// An IPv6 address that is not IPv4-mapped.
bool IsIPv6(std::string_view address);
// The text of the address as written in the range ("10.6.6.1/24" gives "10.6.6.1").
Result<std::string> GetIpFromCidr(std::string_view cidr);

}  // namespace corvane::util
