/*
 * Checks how IPv4 and IPv6 addresses and CIDR ranges are read from text and written back. Tables
 * of literal cases drive most tests: a text goes through ParseAddress or ParseCidr, and the result
 * is compared as raw bytes or through FormatAddress. Because the formatting tables get their input
 * from ParseAddress, a parsing fault shows up there too. One test instead builds addresses byte by
 * byte, formats them, and checks the rules for "::" on the text with two small helpers that split
 * it into groups and measure runs of zeros.
 */
#include "platform/net/net.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace corvane::platform::net {
namespace {

// Copies only the first address.size bytes, so an IPv4 address gives 4 bytes and an IPv6 one 16.
// Comparing the vectors therefore checks the family as well as the value.
std::vector<uint8_t> Bytes(const Address& address) {
  return std::vector<uint8_t>(address.bytes.begin(), address.bytes.begin() + address.size);
}

TEST(ParseAddressTest, AcceptsStrictForms) {
  struct Case {
    const char* text;
    std::vector<uint8_t> bytes;
  };
  const std::vector<Case> cases = {
      {"0.0.0.0", {0, 0, 0, 0}},
      {"10.6.6.1", {10, 6, 6, 1}},
      {"255.255.255.255", {255, 255, 255, 255}},
      {"::", std::vector<uint8_t>(16, 0)},
      {"::1", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
      {"1::", {0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"fd9f:6666::10:6:6:1", {0xfd, 0x9f, 0x66, 0x66, 0, 0, 0, 0, 0, 0x10, 0, 6, 0, 6, 0, 1}},
      {"FD9F:0db8:0:0:0:0:0:0001", {0xfd, 0x9f, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
      {"1:2:3:4:5:6:7:8", {0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 0, 8}},
      // "::" may stand for a single group.
      {"1:2:3:4:5:6:7::", {0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 0, 0}},
      {"::2:3:4:5:6:7:8", {0, 0, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 0, 8}},
      {"1:2::7:8", {0, 1, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7, 0, 8}},
      {"::ffff:10.0.0.1", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 1}},
      {"::1.2.3.4", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4}},
      {"1:2:3:4:5:6:1.2.3.4", {0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 1, 2, 3, 4}},
      {"1::6:1.2.3.4", {0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 6, 1, 2, 3, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::optional<Address> address = ParseAddress(c.text);
    // The next line dereferences the optional, so a failed parse has to end the test here.
    ASSERT_TRUE(address.has_value());
    EXPECT_EQ(Bytes(*address), c.bytes);
  }
}

TEST(ParseAddressTest, RefusesEverythingElse) {
  const std::vector<std::string> cases = {
      "",
      " 10.0.0.1",
      "10.0.0.1 ",
      "10.0.0.1\n",
      "10.0.0",
      "10.0.0.1.2",
      "10..0.1",
      "010.0.0.2",
      "10.0.0.00",
      "256.0.0.1",
      "1000.0.0.1",
      "10.0.0.-1",
      "+10.0.0.1",
      "10.0.0.1/32",
      "0x0a.0.0.1",
      ":",
      ":::",
      "1:::2",
      "1::2::3",
      ":1::2",
      "1::2:",
      "1:2:3:4:5:6:7:",
      ":1:2:3:4:5:6:7",
      "1:2:3:4:5:6:7",
      "1:2:3:4:5:6:7:8:9",
      "1:2:3:4:5:6:7:8::",
      "::1:2:3:4:5:6:7:8",
      "1:2:3:4::5:6:7:8",
      "12345::",
      "g::1",
      "fe80::1%eth0",
      "[::1]",
      ":: 1",
      "::ffff:10.0.0",
      "::ffff:010.0.0.1",
      "::1.2.3.4:5",
      "1.2.3.4::",
      "1:2:3:4:5:6:7:1.2.3.4",
      "::ffff:1.2.3.4.5",
      "fd9f::10:0:0:2/128",
      std::string("10.0.0.1\0", 9),
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE("\"" + text + "\"");
    EXPECT_FALSE(ParseAddress(text).has_value());
  }
}

// The mapped form is ten zero bytes, then ff ff, then the IPv4 address, however it was spelled:
// a00:1 is the bytes 10, 0, 0, 1. The last three cases each break one part of that prefix. A
// mapped address still does not count as IPv4.
TEST(ParseAddressTest, FamilyAndMappedForm) {
  EXPECT_TRUE(ParseAddress("10.0.0.1")->IsV4());
  EXPECT_FALSE(ParseAddress("10.0.0.1")->IsV4Mapped());
  EXPECT_FALSE(ParseAddress("::ffff:10.0.0.1")->IsV4());
  EXPECT_TRUE(ParseAddress("::ffff:10.0.0.1")->IsV4Mapped());
  EXPECT_TRUE(ParseAddress("::FFFF:a00:1")->IsV4Mapped());
  EXPECT_FALSE(ParseAddress("::1.2.3.4")->IsV4Mapped());
  EXPECT_FALSE(ParseAddress("1::ffff:10.0.0.1")->IsV4Mapped());
  EXPECT_FALSE(ParseAddress("::fffe:10.0.0.1")->IsV4Mapped());
}

TEST(FormatAddressTest, CanonicalText) {
  struct Case {
    const char* in;
    const char* out;
  };
  const std::vector<Case> cases = {
      {"10.6.6.1", "10.6.6.1"},
      {"0.0.0.0", "0.0.0.0"},
      {"::", "::"},
      {"::1", "::1"},
      {"1::", "1::"},
      {"FD9F:6666:0:0:0:0:0:1", "fd9f:6666::1"},
      {"fd9f:6666::10:6:6:1", "fd9f:6666::10:6:6:1"},
      {"2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
      // A lone zero group is not shortened.
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},
      {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0"},
      {"::2:3:4:5:6:7:8", "0:2:3:4:5:6:7:8"},
      // The longest run wins; the first of two equal runs wins.
      {"1:0:0:2:0:0:0:3", "1:0:0:2::3"},
      {"1:0:0:0:2:0:0:3", "1::2:0:0:3"},
      {"1:0:0:2:0:0:3:4", "1::2:0:0:3:4"},
      {"0:0:1:0:0:1:0:0", "::1:0:0:1:0:0"},
      {"1:0:1:0:1:0:1:0", "1:0:1:0:1:0:1:0"},
      {"ABCD:EF01:0:0:0:0:0:ff00", "abcd:ef01::ff00"},
      {"fd9f:6666::ffff:ffff:ffff:ffff", "fd9f:6666::ffff:ffff:ffff:ffff"},
      // IPv4-mapped addresses are shown dotted; other embedded forms are not.
      {"::ffff:10.0.0.1", "10.0.0.1"},
      {"::ffff:a00:1", "10.0.0.1"},
      {"::ffff:0.0.0.0", "0.0.0.0"},
      {"::1.2.3.4", "::102:304"},
      {"::ffff:0:1.2.3.4", "::ffff:0:102:304"},
      {"64:ff9b::1.2.3.4", "64:ff9b::102:304"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    const std::optional<Address> address = ParseAddress(c.in);
    ASSERT_TRUE(address.has_value());
    EXPECT_EQ(FormatAddress(*address), c.out);
  }
}

// The longest run of zero groups written out in a list of group texts.
int LongestZeroRun(const std::vector<std::string>& groups) {
  int longest = 0;
  int run = 0;
  for (const std::string& g : groups) {
    // Only the exact text "0" extends a run; other text, an empty string included, resets it.
    run = g == "0" ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  return longest;
}

std::vector<std::string> SplitGroups(const std::string& text) {
  std::vector<std::string> groups;
  // Without this, empty text would yield one empty group. The part before the gap in "::1" is
  // empty and must count as no groups, or the size of the gap would come out one too small.
  if (text.empty()) return groups;
  size_t start = 0;
  while (true) {
    const size_t colon = text.find(':', start);
    // For the last group colon is npos, and substr cuts the huge count down to the end of the
    // text.
    groups.push_back(text.substr(start, colon - start));
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return groups;
}

TEST(FormatAddressTest, EveryPlacementOfZeroGroups) {
  // Each of the eight groups zero or not: every text must parse back to the same address,
  // with no leading zeros and "::" only for the first longest run of two or more zero groups.
  for (int pattern = 0; pattern < 256; ++pattern) {
    Address address;
    // The loop below writes only the nonzero groups, so the zero ones rely on a new Address
    // starting with zeroed bytes.
    address.size = 16;
    for (int g = 0; g < 8; ++g) {
      // Bit g puts 0x10 + g in the low byte of group g, so group 3 becomes 13 in hex. The values
      // differ, which exposes a group that has moved, and none is ffff, so the mapped dotted form
      // cannot occur here.
      if (pattern & (1 << g)) address.bytes[2 * g + 1] = static_cast<uint8_t>(0x10 + g);
    }
    const std::string text = FormatAddress(address);
    SCOPED_TRACE(text);
    EXPECT_EQ(ParseAddress(text), address);
    const size_t gap = text.find("::");
    if (gap == std::string::npos) {
      // With no "::" in the text, a lone zero group is allowed but two in a row should have been
      // shortened.
      EXPECT_LE(LongestZeroRun(SplitGroups(text)), 1);
      continue;
    }
    // Searching from gap + 1 rather than gap + 2 also catches ":::".
    EXPECT_EQ(text.find("::", gap + 1), std::string::npos);
    const std::vector<std::string> before = SplitGroups(text.substr(0, gap));
    const std::vector<std::string> after = SplitGroups(text.substr(gap + 2));
    // The groups not written out are those the gap stands for. With only the first and last groups
    // nonzero the text is "10::17", one group on either side, so the gap covers 6.
    const int compressed = 8 - static_cast<int>(before.size() + after.size());
    EXPECT_GE(compressed, 2);
    // Strict before the gap and not strict after it, because the first of equal runs must be the
    // shortened one. "1::2:0:0:3:4" is right: the gap covers two groups and a later run of two
    // stays written out.
    EXPECT_LT(LongestZeroRun(before), compressed);
    EXPECT_LE(LongestZeroRun(after), compressed);
  }
}

TEST(ParseCidrTest, SplitsAddressNetworkAndMask) {
  struct Case {
    const char* text;
    const char* address;
    const char* network;
    const char* mask;
    int bits;
  };
  // Lengths that end inside a byte test the partial mask: for /27 the last mask byte is 224, and
  // 77 & 224 is 64. For /71, eight full bytes are followed by seven bits, 0xfe. The mapped case
  // counts its 120 bits over the whole 16 bytes, which leaves 24 for the IPv4 part. A leading zero
  // is accepted in the length, as in /024, though not in an octet.
  const std::vector<Case> cases = {
      {"10.6.6.1/24", "10.6.6.1", "10.6.6.0", "255.255.255.0", 24},
      {"10.6.6.77/0", "10.6.6.77", "0.0.0.0", "0.0.0.0", 0},
      {"10.6.6.77/32", "10.6.6.77", "10.6.6.77", "255.255.255.255", 32},
      {"10.6.6.77/27", "10.6.6.77", "10.6.6.64", "255.255.255.224", 27},
      {"10.6.6.77/9", "10.6.6.77", "10.0.0.0", "255.128.0.0", 9},
      {"10.6.6.77/024", "10.6.6.77", "10.6.6.0", "255.255.255.0", 24},
      {"fd9f:6666::10:6:6:1/64", "fd9f:6666::10:6:6:1", "fd9f:6666::", "ffff:ffff:ffff:ffff::", 64},
      {"fd9f:6666::10:6:6:1/128", "fd9f:6666::10:6:6:1", "fd9f:6666::10:6:6:1",
       "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 128},
      {"fd9f:6666::10:6:6:1/0", "fd9f:6666::10:6:6:1", "::", "::", 0},
      {"fd9f:6666::10:6:6:1/71", "fd9f:6666::10:6:6:1",
       "fd9f:6666::", "ffff:ffff:ffff:ffff:fe00::", 71},
      {"::ffff:10.6.6.1/120", "10.6.6.1", "10.6.6.0", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ff00",
       120},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto [prefix, err] = ParseCidr(c.text);
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(FormatAddress(prefix.address), c.address);
    EXPECT_EQ(FormatAddress(prefix.network), c.network);
    EXPECT_EQ(FormatAddress(prefix.mask), c.mask);
    EXPECT_EQ(prefix.bits, c.bits);
    // The text cannot show this: a 16-byte mapped network prints dotted, just like a 4-byte one.
    EXPECT_EQ(prefix.network.size, prefix.address.size);
    EXPECT_EQ(prefix.mask.size, prefix.address.size);
  }
}

TEST(ParseCidrTest, RefusesBadRangesNamingTheText) {
  // The upper limit follows the family, 32 or 128, and a mapped address takes the IPv6 limit. The
  // twenty-digit length does not fit in 64 bits, so it must be refused rather than wrap round to a
  // valid number.
  const std::vector<std::string> cases = {
      "",
      "10.6.6.1",
      "10.6.6.1/",
      "/24",
      "10.6.6.1/33",
      "10.6.6.1/-1",
      "10.6.6.1/+24",
      "10.6.6.1/ 24",
      "10.6.6.1/24 ",
      "10.6.6.1 /24",
      "10.6.6.1/24/24",
      "10.6.6.1/0x18",
      "10.6.6.1/99999999999999999999",
      "010.6.6.1/24",
      "fd9f::1/129",
      "fd9f::1%eth0/64",
      "[fd9f::1]/64",
      "::ffff:10.6.6.1/129",
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE("\"" + text + "\"");
    auto [prefix, err] = ParseCidr(text);
    ASSERT_TRUE(err);
    // The message must quote the whole input. An empty text is found in any message, so for that
    // case the error itself is the real check.
    EXPECT_NE(err.message().find(text), std::string::npos) << err.message();
  }
}

}  // namespace
}  // namespace corvane::platform::net
