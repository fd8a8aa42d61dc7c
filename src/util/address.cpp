#include "util/address.hpp"

#include <optional>

namespace corvane::util {
namespace {

namespace net = platform::net;

bool InRange(const net::Address& address, const net::Prefix& range) {
  for (int i = 0; i < range.network.size; ++i) {
    if ((address.bytes[i] & range.mask.bytes[i]) != range.network.bytes[i]) return false;
  }
  return true;
}

// Adds one, carrying while a byte wraps; the all-ones address wraps to all zeros.
void Increment(net::Address& address) {
  for (int i = address.size - 1; i >= 0; --i) {
    if (++address.bytes[i] != 0) return;
  }
}

}  // namespace

bool IsValidIp(std::string_view text) { return net::ParseAddress(text).has_value(); }

bool IsValidCidr(std::string_view text) { return net::ParseCidr(text).err.ok(); }

bool Overlaps(const net::Prefix& a, const net::Prefix& b) {
  if (a.network.size != b.network.size) return false;
  return a.bits <= b.bits ? InRange(b.network, a) : InRange(a.network, b);
}

Result<std::string> GetAvailableIp(std::string_view cidr, const ReservedSet& reserved) {
  auto [range, err] = net::ParseCidr(cidr);
  if (err) return {{}, err};

  const std::string network_text = net::FormatAddress(range.network);
  const std::string last_text = net::FormatAddress(BroadcastAddr(range));

  // Each address skipped is the network, the last address or a distinct reserved entry, so
  // the walk ends within reserved.size() + 3 steps however large the range is.
  net::Address current = range.network;
  while (InRange(current, range)) {
    std::string text = net::FormatAddress(current);
    if (text != network_text && text != last_text && !reserved.contains(text)) {
      return {std::move(text), {}};
    }
    Increment(current);
    if (current == range.network) break;  // a /0 range wrapped round: every address was seen
  }
  return {{}, Error(ErrorKind::kRangeFull, "no more available address from cidr")};
}

net::Address BroadcastAddr(const net::Prefix& network) {
  net::Address last =
      *net::ParseAddress(network.network.size == 4 ? std::string_view("0.0.0.0") : "::");
  for (int i = 0; i < network.network.size; ++i) {
    last.bytes[i] = network.network.bytes[i] | static_cast<uint8_t>(~network.mask.bytes[i]);
  }
  return last;
}

bool IsIPv6(std::string_view address) {
  const std::optional<net::Address> parsed = net::ParseAddress(address);
  return parsed && !parsed->IsV4() && !parsed->IsV4Mapped();
}

Result<std::string> GetIpFromCidr(std::string_view cidr) {
  auto [range, err] = net::ParseCidr(cidr);
  if (err) return {{}, err};
  return {net::FormatAddress(range.address), {}};
}

}  // namespace corvane::util
