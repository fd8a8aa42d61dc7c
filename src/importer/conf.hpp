// Reading WireGuard configuration files (a server's interface file, a client device's file)
// the way wg-quick reads them: "#" starts a comment anywhere on a line, keys and section
// heads match without regard to letter case, white space around keys and values is dropped.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace corvane::importer {

// A problem or a remark about the input, located in a file and, where it has one, a line.
struct Finding {
  std::string file;
  int line = 0;  // 1-based; 0 for the file as a whole
  std::string message;

  // "file:line: message", or "file: message" without a line.
  std::string Text() const;
};

// One "Key = value" line, its key in the spelling of wg(8) and wg-quick(8) whatever the case
// it was written in, its value without surrounding white space or comment.
struct Entry {
  int line = 0;
  std::string key;
  std::string value;
};

enum class SectionKind { kInterface, kPeer };

struct Section {
  SectionKind kind = SectionKind::kInterface;
  int line = 0;  // the line of its head
  std::vector<Entry> entries;
  // The texts after "#" of the comment lines that stand right above the head, with no blank
  // or other line between, top first; and the comment on the head's own line, if any.
  std::vector<std::string> comments_above;
  std::string head_comment;

  // The entries with this key, in file order.
  std::vector<const Entry*> All(std::string_view key) const;
};

struct Conf {
  std::vector<Section> sections;
};

// Reads the text of the file named `file` (the name only labels findings). Unknown section
// heads and keys, lines that are no "Key = value", and keys before any section are appended
// to `errors`; what could be read is returned all the same.
Conf ReadConf(std::string_view file, std::string_view text, std::vector<Finding>& errors);

// True when a comment's text is a configuration line put out of use ("#[Peer]",
// "# PublicKey = ..."), as when a peer is disabled by commenting it out.
bool IsCommentedOutLine(std::string_view comment);

// The spelling of wg(8)/wg-quick(8) of a key of the given section, or "" for an unknown key.
std::string_view CanonicalKey(SectionKind kind, std::string_view key);

}  // namespace corvane::importer
