/*
 * Exercises the two steps that bring a running device in line with a configuration text.
 * ReadWanted parses the text into a Wanted, or returns nothing when the text holds something it
 * does not accept. MakePlan compares a Wanted with a Dump of the device and yields set_args,
 * arguments in the form `wg set` takes, and addconf, configuration text. The table test measures
 * each wanted state against one fixed device, built by Running.
 */
#include "device/plan.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace corvane::device {
namespace {

const std::string kPrivate = "qLV/OwiOFx7S1GeCHFCzgKHoJ+5xHWG57aZwepvFZ0k=";
const std::string kOtherPrivate = "eHhWcmpuaXVNcklGNlNPSmJTd3VmN2trTlVtNjlhdDA=";
const std::string kA = "wQ5nL0p9QdtodZxPZ5jeU241AKRJZjx0vcse1NPhcXI=";
const std::string kB = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
const std::string kC = "BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBA=";
const std::string kPsk = "f1njGMqZ7U/kHFis1KZAOMfySXBs2HU7pu9ttEMaxlA=";
const std::string kOtherPsk = "CCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCA=";

TEST(ReadWantedTest, WhatWgWouldRead) {
  // Mixes the forms one file may hold: a key name in lower case, a leading blank, no blanks around
  // "=", a comment inside a section, a lower-case section head and AllowedIPs given twice for one
  // peer.
  const std::string text = "# comment\n[Interface]\n ListenPort = 51820\nprivatekey=" + kPrivate +
                           "\n\n[Peer]\n# laptop\nPublicKey = " + kA + "\nPresharedKey = " + kPsk +
                           "\nAllowedIPs = fd9f:6666::2/128, 10.6.6.2/32\nAllowedIPs=10.7.0.0/16\n"
                           "[peer]\nPublicKey = " +
                           kB + "\n\n";
  const std::optional<Wanted> wanted = ReadWanted(text);
  ASSERT_TRUE(wanted);
  EXPECT_EQ(wanted->private_key, kPrivate);
  EXPECT_EQ(wanted->listen_port, 51820);
  ASSERT_EQ(wanted->peers.size(), 2u);
  EXPECT_EQ(wanted->peers[0].public_key, kA);
  EXPECT_EQ(wanted->peers[0].preshared_key, kPsk);
  // The second AllowedIPs line adds to the first instead of replacing it, and the order of the
  // file is kept.
  EXPECT_EQ(wanted->peers[0].allowed_ips,
            (std::vector<std::string>{"fd9f:6666::2/128", "10.6.6.2/32", "10.7.0.0/16"}));
  EXPECT_EQ(wanted->peers[1].public_key, kB);
  // An absent preshared key reads as an empty string, while a "PresharedKey =" line without a
  // value is refused in the next test.
  EXPECT_EQ(wanted->peers[1].preshared_key, "");
  EXPECT_TRUE(wanted->peers[1].allowed_ips.empty());
}

// Whatever the steps do not cover goes to wg syncconf, which knows every setting and says
// what it refuses.
TEST(ReadWantedTest, LeftToSyncconf) {
  const std::string peer = "[Peer]\nPublicKey = " + kA + "\n";
  // One reason to refuse per text. For example, 70000 is above the highest port, 65535; a trailing
  // or doubled comma makes an empty entry; and peer + peer names one public key twice.
  const std::string cases[] = {
      "[Interface]\nFwMark = 1\n",
      "[Interface]\nListenPort = port\n",
      "[Interface]\nListenPort = 70000\n",
      "[Interface]\nPrivateKey = short\n",
      peer + "Endpoint = 192.0.2.1:51820\n",
      peer + "PersistentKeepalive = 25\n",
      peer + "AllowedIPs = 10.6.6.300/32\n",
      peer + "PresharedKey = \n",
      peer + "AllowedIPs = \n",
      peer + "AllowedIPs = 10.6.6.2/32,\n",
      peer + "AllowedIPs = 10.6.6.2/32,,fd9f:6666::2/128\n",
      // Two peers with one range: wg routes it to the later, a plan by steps would flip it.
      peer + "AllowedIPs = 10.6.6.2/32\n[Peer]\nPublicKey = " + kB + "\nAllowedIPs = 10.6.6.2/32\n",
      peer + peer,
      "[Peer]\nAllowedIPs = 10.6.6.2/32\n",
      "PublicKey = " + kA + "\n",
      "[Interface]\nno equals sign\n",
  };
  for (const std::string& text : cases) EXPECT_FALSE(ReadWanted(text)) << text;
}

// The device that each row of the table starts from: kA with a preshared key and two ranges, kB
// with one range and no preshared key. A change here shifts the expected plans of the table.
Dump Running() {
  auto peer = [](std::string key, std::string psk, std::vector<std::string> allowed) {
    Peer p;
    p.public_key = std::move(key);
    p.preshared_key = std::move(psk);
    p.allowed_ips = std::move(allowed);
    return p;
  };
  Dump dump;
  dump.private_key = kPrivate;
  dump.listen_port = 51820;
  dump.peers = {peer(kA, kPsk, {"10.6.6.2/32", "fd9f:6666::2/128"}), peer(kB, "", {"10.6.6.3/32"})};
  return dump;
}

TEST(MakePlanTest, Table) {
  // The ranges stand in the reverse of their order in Running, so a row that reuses this peer
  // unchanged also checks that order alone causes no step.
  const WantedPeer a{kA, kPsk, {"fd9f:6666::2/128", "10.6.6.2/32"}};
  const WantedPeer b{kB, "", {"10.6.6.3/32"}};
  struct Case {
    const char* what;
    Wanted wanted;
    std::vector<std::string> set_args;
    std::string addconf;
  } cases[] = {
      // The same peers written otherwise (order, host bits, a listen port left out).
      {"nothing differs",
       {kPrivate, 51820, {b, {kA, kPsk, {"10.6.6.2/32", "fd9f:6666:0::2/128"}}}},
       {},
       ""},
      {"no listen port asked", {kPrivate, std::nullopt, {a, b}}, {}, ""},
      {"listen port", {kPrivate, 51999, {a, b}}, {"listen-port", "51999"}, ""},
      {"private key",
       {kOtherPrivate, 51820, {a, b}},
       {},
       "[Interface]\nPrivateKey = " + kOtherPrivate + "\n"},
      {"no private key", {"", 51820, {a, b}}, {"private-key", "/dev/null"}, ""},
      {"peer removed", {kPrivate, 51820, {a}}, {"peer", kB, "remove"}, ""},
      {"peer added",
       {kPrivate, 51820, {a, b, {kC, kOtherPsk, {"10.6.6.4/32"}}}},
       {},
       "[Peer]\nPublicKey = " + kC + "\nPresharedKey = " + kOtherPsk +
           "\nAllowedIPs = 10.6.6.4/32\n"},
      {"peer added bare",
       {kPrivate, 51820, {a, b, {kC, "", {}}}},
       {},
       "[Peer]\nPublicKey = " + kC + "\n"},
      {"allowed addresses",
       {kPrivate, 51820, {a, {kB, "", {"10.6.6.9/32", "10.9.0.0/16"}}}},
       {"peer", kB, "allowed-ips", "10.6.6.9/32,10.9.0.0/16"},
       ""},
      {"allowed addresses none",
       {kPrivate, 51820, {a, {kB, "", {}}}},
       {"peer", kB, "allowed-ips", ""},
       ""},
      {"preshared key changed",
       {kPrivate, 51820, {{kA, kOtherPsk, a.allowed_ips}, b}},
       {},
       "[Peer]\nPublicKey = " + kA + "\nPresharedKey = " + kOtherPsk + "\n"},
      {"preshared key cleared",
       {kPrivate, 51820, {{kA, "", {"10.6.6.2/32"}}, b}},
       {"peer", kA, "allowed-ips", "10.6.6.2/32", "preshared-key", "/dev/null"},
       ""},
      {"everything gone", {kPrivate, 51820, {}}, {"peer", kA, "remove", "peer", kB, "remove"}, ""},
  };
  // Take the row "preshared key cleared": kA loses its key and its IPv6 range, so both changes
  // follow a single "peer" argument, the ranges as the full new list and the key as /dev/null,
  // which reads as empty.
  for (const Case& c : cases) {
    const Plan plan = MakePlan(c.wanted, Running());
    EXPECT_EQ(plan.set_args, c.set_args) << c.what;
    // New key values travel in this text. A section for a known peer names just what changed: a
    // new preshared key for kA comes without AllowedIPs, as its ranges stay.
    EXPECT_EQ(plan.addconf, c.addconf) << c.what;
    EXPECT_EQ(plan.empty(), c.set_args.empty() && c.addconf.empty()) << c.what;
    // Nothing secret on a command line.
    for (const std::string& arg : plan.set_args) {
      // Other users of the machine can often read a command line from the process list. Public
      // keys are not in this set, since set_args needs them to name peers.
      for (const std::string& secret : {kPrivate, kOtherPrivate, kPsk, kOtherPsk}) {
        EXPECT_NE(arg, secret) << c.what;
      }
    }
  }
}

}  // namespace
}  // namespace corvane::device
