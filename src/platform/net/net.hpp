// IP addresses and CIDR ranges: strict parsing and one canonical text form.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace corvane::platform::net {

struct Address {
  std::array<uint8_t, 16> bytes{};
  uint8_t size = 4;  // 4 or 16 bytes are used

  bool IsV4() const { return size == 4; }
  // An IPv6 address of the form ::ffff:a.b.c.d.
  bool IsV4Mapped() const;
  friend bool operator==(const Address&, const Address&) = default;
};

// Strict text forms: dotted decimal without leading zeros, or RFC 4291 IPv6 (with "::" and a
// dotted IPv4 tail); no zone, no prefix, no white space.
std::optional<Address> ParseAddress(std::string_view text);
// Dotted decimal for IPv4 and for IPv4-mapped IPv6; RFC 5952 for other IPv6.
std::string FormatAddress(const Address& address);

struct Prefix {
  Address address;  // as written
  Address network;  // host bits cleared
  Address mask;
  int bits = 0;
};
// "address/bits" with 0..32 or 0..128 bits; the error names the text.
Result<Prefix> ParseCidr(std::string_view text);

}  // namespace corvane::platform::net
