/*
 * Pins down how the address helpers treat text, ranges and allocation, mostly by running tables of
 * inputs against expected results. Validity and family checks take raw strings and answer with a
 * bool, while extraction and allocation return a value paired with an error. The broadcast and
 * overlap tests first parse their text with platform::net::ParseCidr, because those helpers work
 * on parsed ranges. Allocation is exercised as a loop: the caller passes the reserved texts,
 * receives the lowest free address, and adds it to the set before asking again.
 */
#include "util/address.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace corvane::util {
namespace {

// Expected error text when a range parses but has nothing left to give. The bad-range test
// requires a different message, so callers can tell exhaustion from malformed input.
constexpr char kNoMore[] = "no more available address from cidr";

TEST(IsValidIpTest, Cases) {
  struct Case {
    const char* text;
    bool valid;
  };
  // Only a bare address passes. A prefix length, brackets, a zone suffix, surrounding whitespace
  // or a leading zero in an octet makes the text invalid.
  const std::vector<Case> cases = {
      {"10.0.0.2", true},         {"fd9f::10:0:0:2", true},
      {"::ffff:10.0.0.2", true},  {"::", true},
      {"0.0.0.0", true},          {"10.0.0.2/32", false},
      {"010.0.0.2", false},       {"", false},
      {" 10.0.0.2", false},       {"10.0.0.2\n", false},
      {"fe80::1%eth0", false},    {"[fd9f::1]", false},
      {"dns.example.com", false}, {"10.0.0.256", false},
  };
  for (const Case& c : cases) {
    // The added quotes make the empty string, the leading space and the trailing newline visible
    // in a failure report.
    SCOPED_TRACE("\"" + std::string(c.text) + "\"");
    EXPECT_EQ(IsValidIp(c.text), c.valid);
  }
}

TEST(IsValidCidrTest, Cases) {
  struct Case {
    const char* text;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"10.6.6.1/24", true},    {"0.0.0.0/0", true},
      {"10.6.6.1/32", true},    {"fd9f:6666::10:6:6:1/64", true},
      {"::/0", true},           {"::1/128", true},
      {"10.6.6.1", false},      {"10.6.6.1/33", false},
      {"::1/129", false},       {"010.6.6.1/24", false},
      {"10.6.6.1/24\n", false}, {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("\"" + std::string(c.text) + "\"");
    EXPECT_EQ(IsValidCidr(c.text), c.valid);
  }
}

TEST(IsIPv6Test, Cases) {
  struct Case {
    const char* text;
    bool v6;
  };
  const std::vector<Case> cases = {
      {"fd9f::1", true},   {"fd9f:6666::1", true},     {"::", true},
      {"::1.2.3.4", true}, {"::ffff:10.0.0.1", false}, {"::ffff:a00:1", false},
      {"10.0.0.1", false}, {"not an address", false},  {"fd9f::1/128", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(IsIPv6(c.text), c.v6);
  }
}

TEST(GetIpFromCidrTest, KeepsTheAddressAsWritten) {
  struct Case {
    const char* cidr;
    const char* ip;
  };
  const std::vector<Case> cases = {
      {"10.6.6.1/24", "10.6.6.1"},
      {"10.6.6.2/32", "10.6.6.2"},
      {"fd9f:6666::10:6:6:1/64", "fd9f:6666::10:6:6:1"},
      {"FD9F:6666:0:0:0:0:0:1/128", "fd9f:6666::1"},
      {"::ffff:10.6.6.9/120", "10.6.6.9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cidr);
    auto [ip, err] = GetIpFromCidr(c.cidr);
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(ip, c.ip);
  }
  // On failure the error is set and the address is empty, so no partial text such as the part
  // before the slash leaks out.
  for (const char* bad : {"10.6.6.1", "10.6.6.1/40", "garbage/24", ""}) {
    SCOPED_TRACE(bad);
    auto [ip, err] = GetIpFromCidr(bad);
    EXPECT_TRUE(err);
    EXPECT_EQ(ip, "");
  }
}

TEST(BroadcastAddrTest, LastAddressOfTheNetwork) {
  struct Case {
    const char* cidr;
    const char* last;
  };
  const std::vector<Case> cases = {
      {"10.6.6.1/24", "10.6.6.255"},
      {"10.6.6.77/27", "10.6.6.95"},
      {"10.6.6.1/32", "10.6.6.1"},
      {"10.6.6.1/0", "255.255.255.255"},
      {"fd9f:6666::10:6:6:1/64", "fd9f:6666::ffff:ffff:ffff:ffff"},
      {"fd9f:6666::1/127", "fd9f:6666::1"},
      {"fd9f:6666::/71", "fd9f:6666::1ff:ffff:ffff:ffff"},
      {"::ffff:10.6.6.0/120", "10.6.6.255"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cidr);
    auto [range, err] = platform::net::ParseCidr(c.cidr);
    ASSERT_FALSE(err);
    const platform::net::Address last = BroadcastAddr(range);
    // A mapped address prints as dotted text, just like a plain IPv4 one, so the text comparison
    // alone could miss a result whose size differs from the network's.
    EXPECT_EQ(last.size, range.network.size);
    EXPECT_EQ(platform::net::FormatAddress(last), c.last);
  }
}

TEST(GetAvailableIpTest, Walks) {
  struct Case {
    const char* name;
    const char* cidr;
    ReservedSet reserved;
    const char* want;  // nullptr: the range is exhausted
  };
  const std::vector<Case> cases = {
      // The default server's two ranges, with the server's own addresses reserved.
      {"default v6", "fd9f:6666::10:6:6:1/64", {"fd9f:6666::10:6:6:1", "10.6.6.1"}, "fd9f:6666::1"},
      {"default v4", "10.6.6.1/24", {"fd9f:6666::10:6:6:1", "10.6.6.1"}, "10.6.6.2"},
      {"default v6, second client",
       "fd9f:6666::10:6:6:1/64",
       {"fd9f:6666::10:6:6:1", "10.6.6.1", "fd9f:6666::1", "10.6.6.2"},
       "fd9f:6666::2"},
      {"default v4, second client",
       "10.6.6.1/24",
       {"fd9f:6666::10:6:6:1", "10.6.6.1", "fd9f:6666::1", "10.6.6.2"},
       "10.6.6.3"},
      // Host bits in the range text do not move the start of the walk.
      {"host bits", "10.6.6.77/24", {}, "10.6.6.1"},
      {"host bits v6", "fd9f:6666::77/64", {}, "fd9f:6666::1"},
      {"reserved out of order", "10.6.6.0/24", {"10.6.6.3", "10.6.6.1", "10.6.6.2"}, "10.6.6.4"},
      {"/30 empty", "10.6.6.8/30", {}, "10.6.6.9"},
      {"/30 second reserved", "10.6.6.8/30", {"10.6.6.9"}, "10.6.6.10"},
      {"/30 both reserved", "10.6.6.8/30", {"10.6.6.9", "10.6.6.10"}, nullptr},
      {"/31", "10.6.6.8/31", {}, nullptr},
      {"/32", "10.6.6.8/32", {}, nullptr},
      {"/127", "fd9f:6666::8/127", {}, nullptr},
      {"/128", "fd9f:6666::8/128", {}, nullptr},
      {"/126 v6", "fd9f:6666::8/126", {"fd9f:6666::9"}, "fd9f:6666::a"},
      // The last address is never handed out.
      {"v4 last", "10.6.6.0/24", {}, "10.6.6.1"},
      {"top of the v4 space",
       "255.255.255.252/30",
       {"255.255.255.253", "255.255.255.254"},
       nullptr},
      {"top of the v6 space",
       "ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffc/126",
       {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffd", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe"},
       nullptr},
      // Texts are compared: a reserved text in another form of the same address does not
      // count, and a mapped address is reserved by its dotted text.
      {"non-canonical reserved",
       "fd9f:6666::/64",
       {"FD9F:6666::1", "fd9f:6666:0::2"},
       "fd9f:6666::1"},
      {"mapped range", "::ffff:10.6.6.0/120", {"10.6.6.1"}, "10.6.6.2"},
      {"whole v4 space", "0.0.0.0/0", {}, "0.0.0.1"},
      {"whole v6 space", "::/0", {"::1"}, "::2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [ip, err] = GetAvailableIp(c.cidr, c.reserved);
    if (c.want == nullptr) {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.message(), kNoMore);
      EXPECT_EQ(ip, "");
    } else {
      ASSERT_FALSE(err) << err.message();
      EXPECT_EQ(ip, c.want);
    }
  }
}

TEST(GetAvailableIpTest, FullRangeNeverYieldsNetworkOrLastAddress) {
  // Fill a /24 one address at a time: 254 distinct addresses in order, then exhaustion.
  ReservedSet reserved;
  for (int i = 1; i <= 254; ++i) {
    auto [ip, err] = GetAvailableIp("10.6.6.0/24", reserved);
    ASSERT_FALSE(err) << "step " << i << ": " << err.message();
    ASSERT_EQ(ip, "10.6.6." + std::to_string(i));
    // The reserved set is the only thing that changes between calls, so inserting each result is
    // what moves the next call forward.
    reserved.insert(ip);
  }
  auto [ip, err] = GetAvailableIp("10.6.6.0/24", reserved);
  EXPECT_EQ(err.message(), kNoMore);
}

TEST(GetAvailableIpTest, CarriesIntoThePrecedingByte) {
  ReservedSet v4;
  ReservedSet v6;
  for (int i = 1; i <= 255; ++i) {
    v4.insert("10.6.0." + std::to_string(i));
    char text[64];
    // Plain %x writes no leading zeros, which matches the canonical text that the reserved lookup
    // compares against.
    std::snprintf(text, sizeof text, "fd9f:6666::%x", i);
    v6.insert(text);
  }
  EXPECT_EQ(GetAvailableIp("10.6.0.0/23", v4).value, "10.6.1.0");
  EXPECT_EQ(GetAvailableIp("fd9f:6666::/64", v6).value, "fd9f:6666::100");
}

TEST(GetAvailableIpTest, LastIPv6AddressIsSkipped) {
  // Everything in fd9f:6666::ffff:ffff:ffff:ff00/120 below the top taken: the top address
  // (the range's last) must not be returned.
  ReservedSet reserved;
  // Stops at fe, leaving ff as the one unreserved address after the network address, so returning
  // it would be the only way to succeed.
  for (int i = 1; i < 0xff; ++i) {
    char text[64];
    // The two-digit padding matters because the digits follow a literal ff: 1 must become ff01,
    // since ff1 would name a different address.
    std::snprintf(text, sizeof text, "fd9f:6666::ffff:ffff:ffff:ff%02x", i);
    reserved.insert(text);
  }
  auto [ip, err] = GetAvailableIp("fd9f:6666::ffff:ffff:ffff:ff00/120", reserved);
  EXPECT_EQ(err.message(), kNoMore) << ip;
}

TEST(GetAvailableIpTest, BadRangeReturnsTheParserError) {
  for (const char* bad : {"10.6.6.1", "10.6.6.1/33", "fd9f::/129", "nonsense", ""}) {
    SCOPED_TRACE(bad);
    auto [ip, err] = GetAvailableIp(bad, {});
    ASSERT_TRUE(err);
    EXPECT_NE(err.message(), kNoMore);
    // The error must equal the one from parsing the same text directly, so it has to be passed on
    // without rewording.
    EXPECT_EQ(err, platform::net::ParseCidr(bad).err);
    EXPECT_EQ(ip, "");
  }
}

TEST(OverlapsTest, Cases) {
  struct Case {
    const char* a;
    const char* b;
    bool overlap;
  };
  // Two ranges overlap exactly when they agree on the bits of the shorter prefix. Against
  // fd9f:6666::/71 the ninth byte is compared on its top seven bits: 01 differs from 00 only in
  // the free lowest bit and overlaps, while 02 differs in a fixed bit and does not.
  const std::vector<Case> cases = {
      {"10.6.6.2/32", "10.6.6.2/32", true},
      {"10.6.6.2/32", "10.6.6.3/32", false},
      {"10.6.6.0/24", "10.6.6.2/32", true},
      {"10.6.6.0/24", "10.6.7.2/32", false},
      // Host bits are cleared first, as WireGuard does with an allowed range.
      {"10.6.6.77/24", "10.6.6.2/32", true},
      {"10.6.6.77/24", "10.6.6.1/24", true},
      // Neighbouring ranges touch but share nothing.
      {"10.6.6.0/25", "10.6.6.128/25", false},
      {"10.6.6.0/25", "10.6.6.127/32", true},
      {"10.6.6.0/25", "10.6.6.128/32", false},
      {"10.0.0.0/8", "10.255.0.0/16", true},
      {"0.0.0.0/0", "192.0.2.1/32", true},
      {"fd9f:6666::1/128", "fd9f:6666::1/128", true},
      {"fd9f:6666::1/128", "fd9f:6666::2/128", false},
      {"fd9f:6666::/64", "fd9f:6666::ffff:ffff:ffff:ffff/128", true},
      {"fd9f:6666::/64", "fd9f:6666:0:1::1/128", false},
      {"FD9F:6666:0::1/128", "fd9f:6666::1/128", true},
      // A boundary inside a byte.
      {"fd9f:6666::/71", "fd9f:6666:0:0:100::/72", true},
      {"fd9f:6666::/71", "fd9f:6666:0:0:200::/72", false},
      {"::/0", "fd9f::1/128", true},
      // Families never meet, not even through an IPv4-mapped range.
      {"0.0.0.0/0", "::/0", false},
      {"10.6.6.2/32", "::ffff:10.6.6.2/128", false},
      {"::ffff:10.6.6.0/120", "::ffff:10.6.6.2/128", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " ~ " + c.b);
    auto [a, a_err] = platform::net::ParseCidr(c.a);
    auto [b, b_err] = platform::net::ParseCidr(c.b);
    ASSERT_FALSE(a_err || b_err);
    // Symmetric, whichever side holds the wider range.
    EXPECT_EQ(Overlaps(a, b), c.overlap);
    EXPECT_EQ(Overlaps(b, a), c.overlap);
  }
}

}  // namespace
}  // namespace corvane::util
