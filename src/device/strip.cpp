/*
 * Separates wg-quick's own settings from the rest of an interface file and compares two sets of
 * them. ReadInterfaceFile follows the section headers and sends each line either to the quick
 * settings or to the stripped text, noting the private key and the port on the way.
 * ChangedQuickSettings reduces the lines of each key with Values first, so that rewriting a file
 * without changing its meaning reports nothing.
 */
#include "device/strip.hpp"

#include <algorithm>
#include <array>
#include <charconv>

#include "platform/ascii.hpp"

namespace corvane::device {
namespace {

// The order here is the order in which ChangedQuickSettings reports keys, and the spelling is the
// one stored in QuickSetting.
constexpr std::array<std::string_view, 9> kQuickKeys = {
    "Address", "DNS", "MTU", "Table", "PreUp", "PostUp", "PreDown", "PostDown", "SaveConfig"};

// bash's `read` trims space, tab and line feed; [[:space:]] also takes CR, VT and FF.
std::string_view Trim(std::string_view text, std::string_view blanks) {
  const size_t first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  const size_t last = text.find_last_not_of(blanks);
  return text.substr(first, last - first + 1);
}
constexpr std::string_view kReadBlanks = " \t\n";
constexpr std::string_view kSpaceClass = " \t\n\r\v\f";

const std::string_view* QuickKey(std::string_view key) {
  for (const std::string_view& known : kQuickKeys) {
    if (platform::EqualsIgnoringAsciiCase(known, key)) return &known;
  }
  return nullptr;
}

// The values a key takes over the settings, in order; Address and DNS split into entries.
std::vector<std::string> Values(const std::vector<QuickSetting>& settings, std::string_view key) {
  std::vector<std::string> values;
  const bool list = key == "Address" || key == "DNS";
  for (const QuickSetting& setting : settings) {
    if (setting.key != key) continue;
    if (!list) {
      values.push_back(setting.value);
      continue;
    }
    std::string_view rest = setting.value;
    while (!rest.empty()) {
      // Any of the three characters ends an entry, so "a, b" yields "a", an empty piece that is
      // dropped, and "b".
      const size_t end = rest.find_first_of(", \t");
      const std::string_view entry = rest.substr(0, end);
      if (!entry.empty()) values.emplace_back(entry);
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
  }
  if (list) {
    // Sorted and without repeats, "b,a" and "a,b,a" compare equal, also when spread over several
    // lines.
    std::sort(values.begin(), values.end());
    values.erase(std::unique(values.begin(), values.end()), values.end());
  } else if (key == "MTU" || key == "Table" || key == "SaveConfig") {
    // A later line wins.
    if (values.size() > 1) values.erase(values.begin(), values.end() - 1);
  }
  return values;
}

}  // namespace

InterfaceFile ReadInterfaceFile(std::string_view text) {
  InterfaceFile file;
  file.stripped.reserve(text.size());
  bool in_interface = false;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    const std::string_view line = Trim(text.substr(0, end), kReadBlanks);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);

    const std::string_view uncommented = line.substr(0, line.find('#'));
    const size_t equals = uncommented.find('=');
    // Without "=" the key is the whole line, which is how a header such as "[Peer]" arrives here
    // as a key.
    const std::string_view key = Trim(uncommented.substr(0, equals), kSpaceClass);
    const std::string_view value =
        Trim(equals == std::string_view::npos ? uncommented : uncommented.substr(equals + 1),
             kSpaceClass);
    // Any other header ends the [Interface] section, so a "DNS" line below "[Peer]" stays in the
    // stripped text.
    if (key.starts_with('[')) in_interface = platform::EqualsIgnoringAsciiCase(key, "[Interface]");
    if (in_interface) {
      if (const std::string_view* quick = QuickKey(key)) {
        file.quick.push_back({std::string(*quick), std::string(value)});
        continue;
      }
      if (platform::EqualsIgnoringAsciiCase(key, "PrivateKey")) file.private_key = value;
      if (platform::EqualsIgnoringAsciiCase(key, "ListenPort")) {
        int64_t port = 0;
        const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), port);
        // A later line that is not a whole number resets the port to nullopt instead of leaving
        // the earlier one in force.
        file.listen_port = ec == std::errc() && end == value.data() + value.size()
                               ? std::optional<int64_t>(port)
                               : std::nullopt;
      }
    }
    // The line goes in with its comment, and the private key and port lines go in as well; only
    // quick settings are held back.
    file.stripped += line;
    file.stripped.push_back('\n');
  }
  // wg-quick echoes the kept lines, which adds one more line feed.
  file.stripped.push_back('\n');
  return file;
}

std::vector<std::string> ChangedQuickSettings(const std::vector<QuickSetting>& running,
                                              const std::vector<QuickSetting>& file) {
  std::vector<std::string> changed;
  for (std::string_view key : kQuickKeys) {
    if (Values(running, key) != Values(file, key)) changed.emplace_back(key);
  }
  return changed;
}

}  // namespace corvane::device
