/*
 * Checks how ParseDump turns tab-separated device text into a dump and an error. Line builds each
 * row from its fields; in well-formed text the first row describes the interface in four fields
 * and each further row a peer in eight. Two tests read well-formed text, with and without peers,
 * and the last feeds text that must be refused.
 */
#include "device/dump.hpp"

#include <string>

#include <gtest/gtest.h>

namespace corvane::device {
namespace {

constexpr const char* kPrivate = "qLV/OwiOFx7S1GeCHFCzgKHoJ+5xHWG57aZwepvFZ0k=";
constexpr const char* kPublic = "VE+CU8KCxJtHAhj/R/UyGNGDzMNb9F3YNI5ZMlnGOWw=";
constexpr const char* kPeer = "wQ5nL0p9QdtodZxPZ5jeU241AKRJZjx0vcse1NPhcXI=";
constexpr const char* kPreshared = "f1njGMqZ7U/kHFis1KZAOMfySXBs2HU7pu9ttEMaxlA=";

// The tab is added only once the line holds something, so an empty first field would lose its
// separator; an absent value is written "(none)" instead.
std::string Line(std::initializer_list<std::string> fields) {
  std::string line;
  for (const std::string& field : fields) line += (line.empty() ? "" : "\t") + field;
  return line + "\n";
}

TEST(ParseDumpTest, InterfaceAndPeers) {
  const std::string text =
      Line({kPrivate, kPublic, "51820", "off"}) +
      Line({kPeer, kPreshared, "198.18.7.2:40001", "10.6.6.2/32,fd9f:6666::2/128", "1766325600",
            "18446744073709551615", "92", "25"}) +
      Line({"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=", "(none)", "(none)", "(none)", "0", "0",
            "0", "off"}) +
      Line({"BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBA=", "(none)", "[fd00::1]:51820",
            "0.0.0.0/0", "5", "1", "2", "off"});
  auto [dump, err] = ParseDump(text);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(dump.public_key, kPublic);
  EXPECT_EQ(dump.listen_port, 51820);
  // Fatal on a mismatch, because the checks below index peers 0 to 2.
  ASSERT_EQ(dump.peers.size(), 3u);
  EXPECT_EQ(dump.peers[0].public_key, kPeer);
  EXPECT_EQ(dump.peers[0].endpoint, "198.18.7.2:40001");
  EXPECT_EQ(dump.peers[0].allowed_ips,
            (std::vector<std::string>{"10.6.6.2/32", "fd9f:6666::2/128"}));
  EXPECT_EQ(dump.peers[0].latest_handshake, 1766325600);
  // 2^64 - 1, the largest unsigned 64-bit value: a signed counter could not hold it.
  EXPECT_EQ(dump.peers[0].receive_bytes, 18446744073709551615u);
  EXPECT_EQ(dump.peers[0].transmit_bytes, 92u);
  // "(none)" comes back as an empty string, and for the allowed addresses as an empty list.
  EXPECT_EQ(dump.peers[1].endpoint, "");
  EXPECT_TRUE(dump.peers[1].allowed_ips.empty());
  EXPECT_EQ(dump.peers[1].latest_handshake, 0);
  EXPECT_EQ(dump.peers[2].endpoint, "[fd00::1]:51820");
}

TEST(ParseDumpTest, DeviceWithoutKeyOrPeers) {
  auto [dump, err] = ParseDump(Line({"(none)", "(none)", "0", "off"}));
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(dump.public_key, "");
  EXPECT_EQ(dump.listen_port, 0);
  EXPECT_TRUE(dump.peers.empty());
}

// Malformed output is refused, and the error never quotes a line: it may hold a private key.
TEST(ParseDumpTest, MalformedOutput) {
  // A valid first line, so the cases that add to it can fail only on their peer line.
  const std::string interface = Line({kPrivate, kPublic, "51820", "off"});
  // Empty text, a missing field, or a value that is no plain unsigned number: "1x" must fail
  // although it starts with a digit.
  const std::string cases[] = {
      "",
      Line({kPrivate, kPublic, "51820"}),
      Line({kPrivate, kPublic, "port", "off"}),
      interface + Line({kPeer, kPreshared, "(none)", "(none)", "0", "0", "0"}),
      interface + Line({kPeer, kPreshared, "(none)", "(none)", "-", "0", "0", "off"}),
      interface + Line({kPeer, kPreshared, "(none)", "(none)", "0", "1x", "0", "off"}),
      interface + Line({kPeer, kPreshared, "(none)", "(none)", "0", "0", "-1", "off"}),
  };
  for (const std::string& text : cases) {
    auto [dump, err] = ParseDump(text);
    ASSERT_TRUE(err) << text;
    EXPECT_EQ(err.message().find(kPrivate), std::string::npos) << err.message();
    EXPECT_EQ(err.message().find(kPreshared), std::string::npos) << err.message();
  }
}

}  // namespace
}  // namespace corvane::device
