/*
 * Turns WireGuard configuration text into sections of entries that keep their line numbers.
 * ReadConf walks the text once, line by line: a known head opens a section, and the entries after
 * it go to the last section opened. CanonicalKey looks each key up in the table for that section's
 * kind and gives the stored spelling, so Section::All can find entries by plain comparison.
 * Problems go to the caller's list and reading goes on, so the result may be partial when that
 * list has grown.
 */
#include "importer/conf.hpp"

#include <array>

#include "platform/ascii.hpp"

namespace corvane::importer {
namespace {

using platform::EqualsIgnoringAsciiCase;

// wg(8) keys and the wg-quick(8) additions to [Interface].
constexpr std::array<std::string_view, 12> kInterfaceKeys = {
    "PrivateKey", "ListenPort", "FwMark", "Address", "DNS",      "MTU",
    "Table",      "PreUp",      "PostUp", "PreDown", "PostDown", "SaveConfig",
};
constexpr std::array<std::string_view, 5> kPeerKeys = {
    "PublicKey", "PresharedKey", "AllowedIPs", "Endpoint", "PersistentKeepalive",
};

// The white space that wg-quick's [[:space:]] and wg's isspace() drop (CR included, so files
// with CR LF line ends read as they do for the tools).
bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && IsSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsSpace(text.back())) text.remove_suffix(1);
  return text;
}

std::string_view SectionName(SectionKind kind) {
  return kind == SectionKind::kInterface ? "[Interface]" : "[Peer]";
}

}  // namespace

std::string Finding::Text() const {
  std::string text = file;
  if (line > 0) text += ":" + std::to_string(line);
  return text + ": " + message;
}

// `key` must be in the canonical spelling, since the comparison is exact. The pointers lead into
// `entries` and hold only while this section is neither changed nor destroyed.
std::vector<const Entry*> Section::All(std::string_view key) const {
  std::vector<const Entry*> found;
  for (const Entry& entry : entries) {
    if (entry.key == key) found.push_back(&entry);
  }
  return found;
}

std::string_view CanonicalKey(SectionKind kind, std::string_view key) {
  // Generic because the two tables are arrays of different sizes. The view returned points into a
  // constant table, so it outlives the `key` passed in.
  const auto match = [key](const auto& keys) -> std::string_view {
    for (std::string_view known : keys) {
      if (EqualsIgnoringAsciiCase(known, key)) return known;
    }
    return {};
  };
  return kind == SectionKind::kInterface ? match(kInterfaceKeys) : match(kPeerKeys);
}

bool IsCommentedOutLine(std::string_view comment) {
  std::string_view text = comment;
  while (!text.empty() && (text.front() == '#' || IsSpace(text.front()))) text.remove_prefix(1);
  text = Trim(text);
  if (EqualsIgnoringAsciiCase(text, "[Interface]") || EqualsIgnoringAsciiCase(text, "[Peer]")) {
    return true;
  }
  // Only known keys count: "# publickey = x" is a disabled line, while "# Name = x" is an ordinary
  // comment, as Name is in neither table.
  const size_t eq = text.find('=');
  if (eq == std::string_view::npos) return false;
  const std::string_view key = Trim(text.substr(0, eq));
  return !CanonicalKey(SectionKind::kInterface, key).empty() ||
         !CanonicalKey(SectionKind::kPeer, key).empty();
}

Conf ReadConf(std::string_view file, std::string_view text, std::vector<Finding>& errors) {
  Conf conf;
  std::vector<std::string> pending_comments;
  // After an unknown head its lines belong to no section we know; they are not reported
  // again one by one.
  bool in_unknown_section = false;
  int number = 0;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // A last line without a line feed ends at the end of the text; `start` then passes the size
    // and the loop stops.
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    start = end + 1;
    ++number;

    const size_t hash = line.find('#');
    const std::string_view content = Trim(line.substr(0, hash));
    const bool has_comment = hash != std::string_view::npos;
    const std::string_view comment = has_comment ? line.substr(hash + 1) : std::string_view();
    const auto error = [&](std::string message) {
      errors.push_back({std::string(file), number, std::move(message)});
    };

    if (content.empty()) {
      if (has_comment) {
        // Held until the next line decides: a known head takes the comments collected so far,
        // while a blank line or any other content drops them.
        pending_comments.emplace_back(comment);
      } else {
        pending_comments.clear();
      }
      continue;
    }

    if (content.front() == '[') {
      in_unknown_section = false;
      Section section;
      if (EqualsIgnoringAsciiCase(content, "[Interface]")) {
        section.kind = SectionKind::kInterface;
      } else if (EqualsIgnoringAsciiCase(content, "[Peer]")) {
        section.kind = SectionKind::kPeer;
      } else {
        error("unknown section " + std::string(content) + " (known: [Interface], [Peer])");
        in_unknown_section = true;
        pending_comments.clear();
        continue;
      }
      section.line = number;
      section.comments_above = std::move(pending_comments);
      // A moved-from vector has no promised content, so it is cleared before it collects comments
      // for the next head.
      pending_comments.clear();
      if (has_comment) section.head_comment = std::string(comment);
      conf.sections.push_back(std::move(section));
      continue;
    }

    pending_comments.clear();
    if (in_unknown_section) continue;
    const size_t eq = content.find('=');
    if (eq == std::string_view::npos) {
      error("not a section head, a \"Key = value\" line or a comment");
      continue;
    }
    const std::string_view key = Trim(content.substr(0, eq));
    // Split at the first "=" only, so the "=" that ends a Base64 key stays in the value.
    const std::string_view value = Trim(content.substr(eq + 1));
    if (conf.sections.empty()) {
      error("\"" + std::string(key) + "\" stands before any section");
      continue;
    }
    Section& section = conf.sections.back();
    // The kind of the open section decides which keys are known: "Endpoint" under [Interface] is
    // reported, not stored.
    const std::string_view canonical = CanonicalKey(section.kind, key);
    if (canonical.empty()) {
      error("unknown key \"" + std::string(key) + "\" in " +
            std::string(SectionName(section.kind)));
      continue;
    }
    section.entries.push_back({number, std::string(canonical), std::string(value)});
  }
  return conf;
}

}  // namespace corvane::importer
