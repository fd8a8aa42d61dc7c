#include "device/device.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "device/plan.hpp"
#include "platform/json/json.hpp"
#include "platform/log/log.hpp"

namespace corvane::device {
namespace {

namespace stdfs = std::filesystem;
namespace log = platform::log;
using namespace std::chrono_literals;

constexpr const char* kServerPrivate = "qLV/OwiOFx7S1GeCHFCzgKHoJ+5xHWG57aZwepvFZ0k=";
constexpr const char* kServerPublic = "VE+CU8KCxJtHAhj/R/UyGNGDzMNb9F3YNI5ZMlnGOWw=";
constexpr const char* kLaptop = "wQ5nL0p9QdtodZxPZ5jeU241AKRJZjx0vcse1NPhcXI=";
constexpr const char* kStranger = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
constexpr const char* kPreshared = "f1njGMqZ7U/kHFis1KZAOMfySXBs2HU7pu9ttEMaxlA=";

// A stand-in for wg: it logs each call, keeps what syncconf or addconf was given, prints the
// dump file for `show`, and fails with the text of the file "fail" when that file exists. A
// listen port is set in the dump; one named by a file "taken-PORT" is refused the way
// wireguard-go refuses it, which leaves the device on no port at all.
constexpr const char* kFakeWg = R"(#!/bin/sh
dir=$(dirname "$0")
echo "$*" >> "$dir/calls"
if [ "$1" = syncconf ] || [ "$1" = addconf ]; then cat "$3" > "$dir/applied"; fi
if [ -f "$dir/fail" ]; then cat "$dir/fail" >&2; exit 1; fi
if [ "$1" = set ] && [ "$3" = listen-port ]; then
  if [ -f "$dir/taken-$4" ]; then
    sed -i "1s/\t[0-9]*\toff$/\t0\toff/" "$dir/dump"
    echo "Unable to modify interface: Address already in use" >&2
    exit 1
  fi
  sed -i "1s/\t[0-9]*\toff$/\t$4\toff/" "$dir/dump"
fi
if [ "$1" = show ]; then cat "$dir/dump"; fi
)";

std::string InterfaceText(int mtu, int port = 51820, const char* private_key = kServerPrivate) {
  std::string text = "# Updated: x\n[Interface]\nAddress = 10.6.6.1/24\nListenPort = ";
  text += std::to_string(port) + "\nPrivateKey = " + private_key + "\n";
  if (mtu != 0) text += "MTU = " + std::to_string(mtu) + "\n";
  text += "PostUp = echo up\n# laptop\n[Peer]\nPublicKey = " + std::string(kLaptop) +
          "\nPresharedKey = " + kPreshared + "\nAllowedIPs = 10.6.6.2/32\n";
  return text;
}

class DeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (stdfs::temp_directory_path() / "corvane-device-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    Write("wg", kFakeWg);
    ::chmod((dir_ / "wg").c_str(), 0755);
    Write("dump", std::string(kServerPrivate) + "\t" + kServerPublic + "\t51820\toff\n" + kLaptop +
                      "\t" + kPreshared + "\t198.18.7.2:40001\t10.6.6.2/32\t1766325600\t1000\t" +
                      "2000\toff\n" + kStranger + "\t(none)\t(none)\t(none)\t0\t0\t0\toff\n");
    log::SetSinkForTest([this](std::string_view line) { lines_.emplace_back(line); });

    laptop_.Id = "6f4b2a80-3f3b-4c55-9c62-1f0d7f2a1b10";
    laptop_.Name = "Anna's \"laptop\"";
    laptop_.Enable = true;
    laptop_.PublicKey = kLaptop;
    model::Client phone;
    phone.Id = "0b5e3d6c-7a41-4d2e-8f15-2c9a4b7e6d01";
    phone.Name = "phone";
    phone.PublicKey = "BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBA=";
    clients_ = {laptop_, phone};
  }
  void TearDown() override {
    log::SetSinkForTest(nullptr);
    stdfs::remove_all(dir_);
  }

  void Write(const std::string& name, const std::string& content) const {
    std::ofstream(dir_ / name, std::ios::binary) << content;
  }
  std::string Read(const std::string& name) const {
    std::ifstream in(dir_ / name, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  size_t Calls(const std::string& prefix) const {
    std::istringstream calls(Read("calls"));
    size_t n = 0;
    for (std::string line; std::getline(calls, line);) n += line.rfind(prefix, 0) == 0;
    return n;
  }
  Settings DeviceSettings(std::chrono::milliseconds max_age = 1h) const {
    return {.name = "cvtest0",
            .wg = (dir_ / "wg").string(),
            .wg_timeout = 10s,
            .min_apply_interval = 0ms,
            .status_max_age = max_age};
  }
  // The stored clients as the device sees them, read each time it asks.
  ClientReader Reader() {
    return [this] { return Result<std::vector<model::Client>>{clients_, {}}; };
  }
  // The device's part of the metrics, as the registry collects it.
  static std::string Metrics(Device& device) {
    platform::prometheus::Writer w;
    device.WriteMetrics(w);
    return std::move(w).Take();
  }
  static boost::json::object Status(Device& device) {
    auto [value, err] = platform::json::Parse(device.StatusJson());
    EXPECT_FALSE(err) << err.message();
    return value.as_object();
  }

  stdfs::path dir_;
  std::vector<std::string> lines_;
  model::Client laptop_;
  std::vector<model::Client> clients_;
};

// Only what differs reaches the device: the peer that no client owns is removed, the laptop,
// unchanged, is left alone; a new peer is added with its preshared key through the pipe.
TEST_F(DeviceTest, StartAndEveryLaterWriteApplyWhatDiffers) {
  Device device(DeviceSettings(), Reader());
  device.FileWritten(InterfaceText(0));
  ASSERT_FALSE(device.Start());
  EXPECT_EQ(Read("calls"),
            std::string("show cvtest0 dump\nset cvtest0 peer ") + kStranger + " remove\n");

  const std::string added = InterfaceText(0) +
                            "\n[Peer]\nPublicKey = BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBA=\n"
                            "PresharedKey = " +
                            kPreshared + "\nAllowedIPs = 10.6.6.3/32\n";
  device.FileWritten(added);
  device.WaitForApplies();
  EXPECT_EQ(Calls("addconf cvtest0 /dev/stdin"), 1u);
  EXPECT_EQ(Read("applied"),
            std::string("[Peer]\nPublicKey = BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBA=\n"
                        "PresharedKey = ") +
                kPreshared + "\nAllowedIPs = 10.6.6.3/32\n");
  // Keys never reach the command line.
  EXPECT_EQ(Read("calls").find(kPreshared), std::string::npos);
  EXPECT_EQ(Read("calls").find(kServerPrivate), std::string::npos);
  EXPECT_EQ(Calls("syncconf"), 0u);
}

// A setting the step-by-step apply does not know is left to wg syncconf, fed the strip; the
// listen port is still a step of its own.
TEST_F(DeviceTest, FileWithOtherSettingsIsSynced) {
  const std::string peer = std::string("[Peer]\nPublicKey = ") + kStranger +
                           "\nEndpoint = 192.0.2.1:51820\nAllowedIPs = 10.6.6.9/32\n";
  Device device(DeviceSettings(), Reader());
  device.FileWritten(InterfaceText(0) + peer);
  ASSERT_FALSE(device.Start());
  EXPECT_EQ(Read("calls"), "syncconf cvtest0 /dev/stdin\nshow cvtest0 dump\n");
  const std::string stripped = ReadInterfaceFile(InterfaceText(0) + peer).stripped;
  EXPECT_EQ(Read("applied"), WithoutListenPort(stripped));
  EXPECT_NE(stripped.find("ListenPort = 51820\n"), std::string::npos);
  EXPECT_EQ(Read("applied").find("ListenPort"), std::string::npos);
  EXPECT_EQ(Read("applied").find("PostUp"), std::string::npos);

  // A port the device cannot have leaves the peers synced all the same.
  Write("taken-51999", "");
  device.FileWritten(InterfaceText(0, 51999) + peer);
  device.WaitForApplies();
  EXPECT_EQ(Calls("syncconf cvtest0"), 2u);
  EXPECT_EQ(Calls("set cvtest0 listen-port 51999"), 1u);
  const boost::json::object status = Status(device);
  EXPECT_EQ(status.at("lastApply").at("failedSteps").at(0).at("step"), "listenPort");
  EXPECT_EQ(status.at("listenPort"), 51820);
}

// Revocation never waits on another setting: a listen port that another process holds fails
// its own step only. The peer that no client owns is removed all the same, the status names
// the step that failed, and the device keeps the port it had.
TEST_F(DeviceTest, RefusedListenPortStopsNoOtherStep) {
  Write("taken-51999", "");
  Device device(DeviceSettings(0ms), Reader());
  device.FileWritten(InterfaceText(0, 51999));
  const Error err = device.Start();
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.message().ends_with("Unable to modify interface: Address already in use"))
      << err.message();
  EXPECT_EQ(Read("calls"), std::string("show cvtest0 dump\nset cvtest0 peer ") + kStranger +
                               " remove\nset cvtest0 listen-port 51999\nshow cvtest0 dump\n"
                               "set cvtest0 listen-port 51820\n");
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_NE(lines_[0].find("msg=\"failed to apply interface file to device\""), std::string::npos);
  EXPECT_TRUE(lines_[0].ends_with(" step=listenPort")) << lines_[0];

  const boost::json::object status = Status(device);
  EXPECT_EQ(status.at("listenPort"), 51820);
  const boost::json::object& last = status.at("lastApply").as_object();
  EXPECT_EQ(last.at("success"), false);
  EXPECT_EQ(last.at("error"), boost::json::value(err.message()));
  EXPECT_EQ(last.at("failedSteps"),
            (boost::json::array{{{"step", "listenPort"}, {"error", err.message()}}}));
  EXPECT_EQ(status.at("interfaceDifferences"), boost::json::array{"listenPort"});

  // Once the port is free, the next write takes it.
  stdfs::remove(dir_ / "taken-51999");
  device.FileWritten(InterfaceText(0, 51999));
  device.WaitForApplies();
  EXPECT_EQ(Status(device).at("listenPort"), 51999);
  EXPECT_FALSE(Status(device).at("lastApply").as_object().contains("failedSteps"));
}

// A file at port 0 asks for a random port when the interface starts; a device that listens
// keeps its port through any number of applies, and holds the file.
TEST_F(DeviceTest, PortZeroKeepsThePortTheDeviceHas) {
  Device device(DeviceSettings(0ms), Reader());
  device.FileWritten(InterfaceText(0, 0));
  ASSERT_FALSE(device.Start());
  for (int i = 0; i < 3; ++i) {
    device.FileWritten(InterfaceText(0, 0));
    device.WaitForApplies();
  }
  EXPECT_EQ(Calls("show cvtest0 dump"), 4u);
  EXPECT_EQ(Calls("set cvtest0 listen-port"), 0u);
  const boost::json::object status = Status(device);
  EXPECT_EQ(status.at("listenPort"), 51820);
  EXPECT_EQ(status.at("interfaceDiffers"), false);
}

TEST_F(DeviceTest, StatusNamesTheClientOfEachPeer) {
  Device device(DeviceSettings(), Reader());
  device.FileWritten(InterfaceText(0));
  ASSERT_FALSE(device.Start());
  const boost::json::object status = Status(device);
  EXPECT_EQ(status.at("device"), "cvtest0");
  EXPECT_EQ(status.at("error"), "");
  EXPECT_EQ(status.at("publicKey"), kServerPublic);
  EXPECT_EQ(status.at("listenPort"), 51820);
  EXPECT_EQ(status.at("interfaceDiffers"), false);
  EXPECT_EQ(status.at("restartNeeded"), false);
  EXPECT_EQ(status.at("lastApply").at("success"), true);
  EXPECT_EQ(status.at("lastApply").at("error"), "");
  EXPECT_FALSE(status.at("lastApply").as_object().contains("failedSteps"));
  const boost::json::array& peers = status.at("peers").as_array();
  ASSERT_EQ(peers.size(), 2u);
  EXPECT_EQ(peers[0].at("publicKey"), kLaptop);
  EXPECT_EQ(peers[0].at("client").at("id"), boost::json::value(laptop_.Id));
  EXPECT_EQ(peers[0].at("client").at("name"), boost::json::value(laptop_.Name));
  EXPECT_EQ(peers[0].at("endpoint"), "198.18.7.2:40001");
  EXPECT_EQ(peers[0].at("latestHandshake"), "2025-12-21T14:00:00Z");
  EXPECT_EQ(peers[0].at("bytesReceived"), 1000);
  EXPECT_EQ(peers[0].at("bytesSent"), 2000);
  EXPECT_EQ(peers[0].at("allowedIPs"), boost::json::array{"10.6.6.2/32"});
  // A peer that no client owns, which never shook hands.
  EXPECT_TRUE(peers[1].at("client").is_null());
  EXPECT_TRUE(peers[1].at("endpoint").is_null());
  EXPECT_TRUE(peers[1].at("latestHandshake").is_null());
  // The private and preshared keys of the dump never leave.
  const std::string text = device.StatusJson();
  EXPECT_EQ(text.find(kServerPrivate), std::string::npos);
  EXPECT_EQ(text.find(kPreshared), std::string::npos);
}

TEST_F(DeviceTest, OneReadServesManyRequestsUntilTheDeviceChanges) {
  Device device(DeviceSettings(), Reader());
  device.FileWritten(InterfaceText(0));
  ASSERT_FALSE(device.Start());
  for (int i = 0; i < 5; ++i) (void)device.StatusJson();
  for (int i = 0; i < 5; ++i) (void)Metrics(device);
  // One read for the start-up apply, one for all those requests.
  EXPECT_EQ(Calls("show"), 2u);
  // An apply changes the device, so the next status reads it again.
  device.FileWritten(InterfaceText(0));
  device.WaitForApplies();
  (void)device.StatusJson();
  EXPECT_EQ(Calls("show"), 4u);

  // A write not yet applied changes what the same read shows, not the device.
  Device unstarted(DeviceSettings(), Reader());
  unstarted.FileWritten(InterfaceText(0));
  (void)unstarted.StatusJson();
  EXPECT_EQ(Calls("show"), 5u);
  clients_[0].Name = "renamed";
  unstarted.FileWritten(InterfaceText(0));
  EXPECT_EQ(Status(unstarted).at("peers").at(0).at("client").at("name"), "renamed");
  EXPECT_EQ(Calls("show"), 5u);

  Device uncached(DeviceSettings(0ms), Reader());
  uncached.FileWritten(InterfaceText(0));
  (void)uncached.StatusJson();
  (void)uncached.StatusJson();
  EXPECT_EQ(Calls("show"), 7u);
}

TEST_F(DeviceTest, RunningInterfaceThatDiffersFromTheFile) {
  Device device(DeviceSettings(), Reader());
  device.FileWritten(InterfaceText(0, 51999, "eHhWcmpuaXVNcklGNlNPSmJTd3VmN2trTlVtNjlhdDA="));
  const boost::json::object status = Status(device);
  EXPECT_EQ(status.at("interfaceDiffers"), true);
  EXPECT_EQ(status.at("interfaceDifferences"), (boost::json::array{"publicKey", "listenPort"}));
}

TEST_F(DeviceTest, SettingsOnlyARestartAppliesAreReported) {
  Device device(DeviceSettings(), Reader());
  device.FileWritten(InterfaceText(0));
  ASSERT_FALSE(device.Start());
  device.FileWritten(InterfaceText(1380));
  device.WaitForApplies();
  boost::json::object status = Status(device);
  EXPECT_EQ(status.at("restartNeeded"), true);
  EXPECT_EQ(status.at("restartReasons"), boost::json::array{"MTU"});
  // The live part still went to the device.
  EXPECT_EQ(Calls("set cvtest0"), 2u);
  // Back to what the device was brought up with: nothing to restart for.
  device.FileWritten(InterfaceText(0));
  device.WaitForApplies();
  status = Status(device);
  EXPECT_EQ(status.at("restartNeeded"), false);
}

TEST_F(DeviceTest, FailedApplyIsLoggedAndKeptWithoutKeys) {
  Write("fail", std::string("Line unrecognized: `PrivateKey=") + kServerPrivate +
                    "'\nConfiguration parsing error\nUnable to modify interface: "
                    "Operation not permitted\n");
  Device device(DeviceSettings(), Reader());
  device.FileWritten(InterfaceText(0));
  const Error err = device.Start();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(),
            "Line unrecognized: `(hidden)'\nConfiguration parsing error\nUnable to modify "
            "interface: Operation not permitted (the device needs Corvane to run as root or "
            "with CAP_NET_ADMIN)");
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_NE(lines_[0].find("level=error msg=\"failed to apply interface file to device\" "
                           "device=cvtest0 err=\"Line unrecognized"),
            std::string::npos)
      << lines_[0];
  const boost::json::object status = Status(device);
  EXPECT_EQ(status.at("lastApply").at("success"), false);
  EXPECT_EQ(status.at("lastApply").at("error"), boost::json::value(err.message()));
  EXPECT_EQ(status.at("error"), boost::json::value(err.message()));
  EXPECT_TRUE(status.at("publicKey").is_null());
  EXPECT_TRUE(status.at("peers").as_array().empty());
  for (const std::string& text : {device.StatusJson(), Metrics(device)}) {
    EXPECT_EQ(text.find(kServerPrivate), std::string::npos);
  }

  // The next write tries again.
  stdfs::remove(dir_ / "fail");
  device.FileWritten(InterfaceText(0));
  device.WaitForApplies();
  EXPECT_EQ(Status(device).at("lastApply").at("success"), true);
  const std::string metrics = Metrics(device);
  EXPECT_NE(metrics.find("\ncorvane_wireguard_applies_total 2\n"), std::string::npos) << metrics;
  EXPECT_NE(metrics.find("\ncorvane_wireguard_apply_failures_total 1\n"), std::string::npos);
}

TEST_F(DeviceTest, MetricsLabelPeersWithTheirClients) {
  Device device(DeviceSettings(), Reader());
  device.FileWritten(InterfaceText(0));
  ASSERT_FALSE(device.Start());
  const std::string metrics = Metrics(device);
  const std::string laptop = std::string("{public_key=\"") + kLaptop + "\",client_id=\"" +
                             laptop_.Id + "\",client_name=\"Anna's \\\"laptop\\\"\"}";
  const std::string stranger =
      std::string("{public_key=\"") + kStranger + "\",client_id=\"\",client_name=\"\"}";
  for (const std::string& line : std::vector<std::string>{
           "corvane_clients_stored 2", "corvane_clients_enabled 1",
           "corvane_wireguard_device_up{device=\"cvtest0\"} 1",
           "corvane_wireguard_restart_needed{device=\"cvtest0\"} 0",
           "corvane_wireguard_peer_receive_bytes_total" + laptop + " 1000",
           "corvane_wireguard_peer_transmit_bytes_total" + laptop + " 2000",
           "corvane_wireguard_peer_last_handshake_timestamp_seconds" + laptop + " 1766325600",
           "corvane_wireguard_peer_last_handshake_timestamp_seconds" + stranger + " 0"}) {
    EXPECT_NE(metrics.find("\n" + line + "\n"), std::string::npos) << line << "\n" << metrics;
  }
}

TEST_F(DeviceTest, WithoutADeviceNothingRunsAndTheStatusSaysSo) {
  Device device(Settings{}, Reader());
  device.FileWritten(InterfaceText(0));
  EXPECT_FALSE(device.Start());
  const boost::json::object status = Status(device);
  EXPECT_TRUE(status.at("device").is_null());
  EXPECT_EQ(status.at("error"), "no WireGuard device is set (CORVANE_WG_DEVICE)");
  EXPECT_TRUE(status.at("lastApply").is_null());
  EXPECT_TRUE(status.at("peers").as_array().empty());
  const std::string metrics = Metrics(device);
  EXPECT_NE(metrics.find("\ncorvane_clients_stored 2\n"), std::string::npos);
  EXPECT_EQ(metrics.find("corvane_wireguard_peer_"), std::string::npos);
  EXPECT_EQ(metrics.find("corvane_wireguard_device_up"), std::string::npos);
  EXPECT_FALSE(stdfs::exists(dir_ / "calls"));
  EXPECT_TRUE(lines_.empty());
}

TEST(HideKeysTest, Table) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"Unable to access interface: No such device", "Unable to access interface: No such device"},
      {"Key is not the correct length or format: `abc'",
       "Key is not the correct length or format: `(hidden)'"},
      {"bad key qLV/OwiOFx7S1GeCHFCzgKHoJ+5xHWG57aZwepvFZ0k= here", "bad key (hidden) here"},
      {"unclosed `quote", "unclosed `quote"},
  };
  for (const Case& c : cases) EXPECT_EQ(HideKeys(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace corvane::device
