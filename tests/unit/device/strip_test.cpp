#include "device/strip.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/process/process.hpp"

namespace corvane::device {
namespace {

// Interface files of the kinds Corvane writes, and the odd ones an administrator might.
const char* const kFiles[] = {
    // Corvane's layout: hooks, two addresses, an empty MTU line, peers with comments.
    "# Updated: 2024-03-02 10:00:05.5 +0000 UTC / Created: 2024-03-01 09:15:42 +0000 UTC\n"
    "[Interface]\n"
    "Address = fd9f:6666::10:6:6:1/64\n"
    "Address = 10.6.6.1/24\n"
    "ListenPort = 51820\n"
    "PrivateKey = qLV/OwiOFx7S1GeCHFCzgKHoJ+5xHWG57aZwepvFZ0k=\n"
    "\n"
    "PreUp = echo WireGuard PreUp\n"
    "PostUp = iptables -A FORWARD -i %i -j ACCEPT; echo up > /tmp/x\n"
    "PreDown = echo WireGuard PreDown\n"
    "PostDown = echo WireGuard PostDown\n"
    "# laptop / a@b.c / Updated: 2024-03-03 08:00:00 +0000 UTC / Created: x\n"
    "[Peer]\n"
    "PublicKey = wQ5nL0p9QdtodZxPZ5jeU241AKRJZjx0vcse1NPhcXI=\n"
    "PresharedKey = f1njGMqZ7U/kHFis1KZAOMfySXBs2HU7pu9ttEMaxlA=\n"
    "AllowedIPs = fd9f:6666::2/128, 10.6.6.2/32\n"
    "\n"
    "\n"
    "\n",
    // No clients: ends right after the last hook, without a line feed.
    "[Interface]\nListenPort = 51820\nPrivateKey = k\nMTU = 1380\nPostDown = echo bye",
    // Keys in any case, blanks around everything, values holding "#" and "=".
    "  [interface]  \n"
    "\taddress=10.0.0.1/24,fd00::1/64\n"
    "mtu =1400\n"
    "DNS = 1.1.1.1, example.org\n"
    "Table = off\n"
    "SaveConfig = true\n"
    "postup = echo a=b # not a comment for the shell\n"
    "ListenPort = 1 # trailing comment\n"
    "MTU\n"
    "FwMark = 0x10\n"
    "[Peer]\n"
    "Address = 10.9.9.9/32\n"
    "PublicKey = x\n"
    "[INTERFACE]\n"
    "PreDown = again\n",
    // Carriage returns stay where wg-quick keeps them.
    "[Interface]\r\nMTU = 1280\r\nPrivateKey = k\r\n",
    "",
};

TEST(ReadInterfaceFileTest, QuickSettingsAreDroppedFromTheInterfaceSectionOnly) {
  const InterfaceFile file = ReadInterfaceFile(kFiles[2]);
  EXPECT_EQ(file.stripped,
            "[interface]\n"
            "ListenPort = 1 # trailing comment\n"
            "FwMark = 0x10\n"
            "[Peer]\n"
            "Address = 10.9.9.9/32\n"
            "PublicKey = x\n"
            "[INTERFACE]\n"
            "\n");
  std::vector<std::string> keys, values;
  for (const QuickSetting& s : file.quick) {
    keys.push_back(s.key);
    values.push_back(s.value);
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"Address", "MTU", "DNS", "Table", "SaveConfig",
                                            "PostUp", "MTU", "PreDown"}));
  EXPECT_EQ(values,
            (std::vector<std::string>{"10.0.0.1/24,fd00::1/64", "1400", "1.1.1.1, example.org",
                                      "off", "true", "echo a=b", "MTU", "again"}));
}

// The strip must be exactly what `wg-quick strip` prints, since a live device and a device
// brought up by wg-quick from the same file must end up alike.
TEST(ReadInterfaceFileTest, SameAsWgQuickStrip) {
  if (::geteuid() != 0) GTEST_SKIP() << "wg-quick strip asks for root";
  if (platform::process::Run({"wg-quick", "-h"}).err) GTEST_SKIP() << "no wg-quick here";
  char dir_template[] = "/tmp/corvane-strip-XXXXXX";
  ASSERT_NE(::mkdtemp(dir_template), nullptr);
  const std::string path = std::string(dir_template) + "/cvstrip0.conf";
  for (const char* text : kFiles) {
    {
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out << text;
    }
    ::chmod(path.c_str(), 0600);
    auto [outcome, err] = platform::process::Run({"wg-quick", "strip", path});
    ASSERT_FALSE(err) << err.message();
    ASSERT_EQ(outcome.exit_code, 0) << outcome.err;
    EXPECT_EQ(ReadInterfaceFile(text).stripped, outcome.out) << text;
  }
  std::remove(path.c_str());
  ::rmdir(dir_template);
}

TEST(ChangedQuickSettingsTest, Table) {
  auto settings = [](const char* text) { return ReadInterfaceFile(text).quick; };
  const std::string base =
      "[Interface]\nAddress = 10.6.6.1/24\nAddress = fd9f::1/64\nMTU = 1420\n"
      "PostUp = echo up\nPostDown = echo down\n";
  struct Case {
    std::string file;
    std::vector<std::string> changed;
  } cases[] = {
      {base, {}},
      // Same addresses in another layout and order; keys written in another case.
      {"[Interface]\naddress = fd9f::1/64, 10.6.6.1/24\nmtu = 1420\nPostUp = echo up\n"
       "PostDown = echo down\n",
       {}},
      // Peers and the settings wg applies itself do not need a restart.
      {base + "ListenPort = 1\n[Peer]\nPublicKey = x\n", {}},
      {"[Interface]\nAddress = 10.6.6.1/24\nAddress = fd9f::1/64\nMTU = 1380\n"
       "PostUp = echo up\nPostDown = echo down\n",
       {"MTU"}},
      {"[Interface]\nAddress = 10.7.7.1/24\nMTU = 1420\nPreUp = echo pre\nPostUp = echo up\n",
       {"Address", "PreUp", "PostDown"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ChangedQuickSettings(settings(base.c_str()), settings(c.file.c_str())), c.changed)
        << c.file;
  }
}

}  // namespace
}  // namespace corvane::device
