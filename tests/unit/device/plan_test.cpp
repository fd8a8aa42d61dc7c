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
  EXPECT_EQ(wanted->peers[0].allowed_ips,
            (std::vector<std::string>{"fd9f:6666::2/128", "10.6.6.2/32", "10.7.0.0/16"}));
  EXPECT_EQ(wanted->peers[1].public_key, kB);
  EXPECT_EQ(wanted->peers[1].preshared_key, "");
  EXPECT_TRUE(wanted->peers[1].allowed_ips.empty());
}

// Whatever the steps do not cover goes to wg syncconf, which knows every setting and says
// what it refuses.
TEST(ReadWantedTest, LeftToSyncconf) {
  const std::string peer = "[Peer]\nPublicKey = " + kA + "\n";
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

// The plan as one line per step, "name: wg arguments" or "name: <addconf text>".
std::vector<std::string> Steps(const Plan& plan) {
  std::vector<std::string> out;
  for (const Step& step : plan.steps) {
    std::string line = std::string(StepName(step.kind)) + ":";
    for (const std::string& arg : step.set_args) line += " " + arg;
    if (!step.addconf.empty()) line += " <" + step.addconf + ">";
    out.push_back(std::move(line));
  }
  return out;
}

TEST(MakePlanTest, Table) {
  const WantedPeer a{kA, kPsk, {"fd9f:6666::2/128", "10.6.6.2/32"}};
  const WantedPeer b{kB, "", {"10.6.6.3/32"}};
  const WantedPeer c{kC, kOtherPsk, {"10.6.6.4/32"}};
  Dump silent = Running();
  silent.listen_port = 0;
  struct Case {
    const char* what;
    Wanted wanted;
    std::vector<std::string> steps;
    Dump running = Running();
  } cases[] = {
      // The same peers written otherwise (order, host bits, a listen port left out).
      {"nothing differs",
       {kPrivate, 51820, {b, {kA, kPsk, {"10.6.6.2/32", "fd9f:6666:0::2/128"}}}},
       {}},
      {"no listen port asked", {kPrivate, std::nullopt, {a, b}}, {}},
      {"listen port", {kPrivate, 51999, {a, b}}, {"listenPort: listen-port 51999"}},
      // Port 0 is a random port chosen when the interface starts; sent again, it would move.
      {"listen port 0, device listens", {kPrivate, 0, {a, b}}, {}},
      {"listen port 0, device does not listen",
       {kPrivate, 0, {a, b}},
       {"listenPort: listen-port 0"},
       silent},
      {"listen port again, device does not listen",
       {kPrivate, 51820, {a, b}},
       {"listenPort: listen-port 51820"},
       silent},
      {"private key",
       {kOtherPrivate, 51820, {a, b}},
       {"privateKey: <[Interface]\nPrivateKey = " + kOtherPrivate + "\n>"}},
      {"no private key", {"", 51820, {a, b}}, {"privateKey: private-key /dev/null"}},
      {"peer removed", {kPrivate, 51820, {a}}, {"peers: peer " + kB + " remove"}},
      {"peer added",
       {kPrivate, 51820, {a, b, c}},
       {"addPeers: <[Peer]\nPublicKey = " + kC + "\nPresharedKey = " + kOtherPsk +
        "\nAllowedIPs = 10.6.6.4/32\n>"}},
      {"peer added bare",
       {kPrivate, 51820, {a, b, {kC, "", {}}}},
       {"addPeers: <[Peer]\nPublicKey = " + kC + "\n>"}},
      {"allowed addresses",
       {kPrivate, 51820, {a, {kB, "", {"10.6.6.9/32", "10.9.0.0/16"}}}},
       {"peers: peer " + kB + " allowed-ips 10.6.6.9/32,10.9.0.0/16"}},
      {"allowed addresses none",
       {kPrivate, 51820, {a, {kB, "", {}}}},
       {"peers: peer " + kB + " allowed-ips "}},
      {"preshared key changed",
       {kPrivate, 51820, {{kA, kOtherPsk, a.allowed_ips}, b}},
       {"addPeers: <[Peer]\nPublicKey = " + kA + "\nPresharedKey = " + kOtherPsk + "\n>"}},
      {"preshared key cleared",
       {kPrivate, 51820, {{kA, "", {"10.6.6.2/32"}}, b}},
       {"peers: peer " + kA + " allowed-ips 10.6.6.2/32 preshared-key /dev/null"}},
      {"everything gone",
       {kPrivate, 51820, {}},
       {"peers: peer " + kA + " remove peer " + kB + " remove"}},
      // Each kind of change is a step of its own, revocations first and the port last, so
      // that a port the device cannot have keeps no client on it.
      {"everything at once",
       {kOtherPrivate, 51999, {{kB, "", {"10.6.6.9/32"}}, c}},
       {"peers: peer " + kA + " remove peer " + kB + " allowed-ips 10.6.6.9/32",
        "addPeers: <[Peer]\nPublicKey = " + kC + "\nPresharedKey = " + kOtherPsk +
            "\nAllowedIPs = 10.6.6.4/32\n>",
        "privateKey: <[Interface]\nPrivateKey = " + kOtherPrivate + "\n>",
        "listenPort: listen-port 51999"}},
  };
  for (const Case& c : cases) {
    const Plan plan = MakePlan(c.wanted, c.running);
    EXPECT_EQ(Steps(plan), c.steps) << c.what;
    EXPECT_EQ(plan.empty(), c.steps.empty()) << c.what;
    for (const Step& step : plan.steps) {
      // A step is a set or an addconf, never both, never neither.
      EXPECT_NE(step.set_args.empty(), step.addconf.empty()) << c.what;
      // Nothing secret on a command line.
      for (const std::string& arg : step.set_args) {
        for (const std::string& secret : {kPrivate, kOtherPrivate, kPsk, kOtherPsk}) {
          EXPECT_NE(arg, secret) << c.what;
        }
      }
    }
  }
}

TEST(ListenPortHoldsTest, ZeroIsAnyPortTheDeviceListensOn) {
  EXPECT_TRUE(ListenPortHolds(51820, 51820));
  EXPECT_FALSE(ListenPortHolds(51820, 51999));
  EXPECT_FALSE(ListenPortHolds(51820, 0));
  EXPECT_TRUE(ListenPortHolds(0, 43117));
  EXPECT_FALSE(ListenPortHolds(0, 0));
}

TEST(WithoutListenPortTest, OnlyTheInterfacesPortLeaves) {
  const std::string peer = "[Peer]\nPublicKey = " + kA + "\nListenPort = 1\n";
  EXPECT_EQ(WithoutListenPort("[Interface]\nPrivateKey = " + kPrivate +
                              "\n listenport=51820 # here\nFwMark = 1\n\n" + peer + "\n"),
            "[Interface]\nPrivateKey = " + kPrivate + "\nFwMark = 1\n\n" + peer + "\n");
  EXPECT_EQ(WithoutListenPort("[Interface]\nListenPort = 1"), "[Interface]\n");
  EXPECT_EQ(WithoutListenPort(""), "");
}

}  // namespace
}  // namespace corvane::device
