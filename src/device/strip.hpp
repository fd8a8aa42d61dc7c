// The interface file read the way wg-quick reads it: the part that `wg` itself takes (what
// `wg-quick strip` prints) and the [Interface] settings that only wg-quick applies.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::device {

// One of wg-quick's own [Interface] settings, its key spelt as wg-quick documents it
// ("Address", "DNS", "MTU", "Table", "PreUp", "PostUp", "PreDown", "PostDown", "SaveConfig").
struct QuickSetting {
  std::string key;
  std::string value;
};

struct InterfaceFile {
  std::string stripped;             // byte for byte what `wg-quick strip` prints
  std::vector<QuickSetting> quick;  // in file order
  // The [Interface] settings wg applies that the device reports back (the last line wins).
  std::string private_key;
  std::optional<int64_t> listen_port;
};

// Like wg-quick: lines trimmed of blanks, keys compared without case, text from "#" on ignored
// for the key, and wg-quick's own settings dropped from the [Interface] section only.
InterfaceFile ReadInterfaceFile(std::string_view text);

// The keys (in the order of the list above) whose values differ between the settings a
// device was brought up with and the file's; address lists compare as sets.
std::vector<std::string> ChangedQuickSettings(const std::vector<QuickSetting>& running,
                                              const std::vector<QuickSetting>& file);

}  // namespace corvane::device
