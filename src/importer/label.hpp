// A peer's name (and e-mail) from the comments people write above a [Peer] line.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::importer {

struct Label {
  std::string name;
  std::string email;  // only Corvane's own comment form carries one
};

// The label of one comment text (what follows the first "#"), or nothing when it names
// nothing: an empty comment, a commented-out configuration line, or the "end" line that
// closes a "begin" block. The forms:
//   "# laptop"                                         laptop
//   "### Client laptop"                                laptop
//   "### begin laptop ###"                             laptop
//   "# laptop / anna@example.org / Updated: … / Created: …"   laptop, anna@example.org
std::optional<Label> LabelOfComment(std::string_view comment);

// The label of a peer: the nearest comment line above its head that names something, after
// the last commented-out configuration line among them (a disabled peer's lines belong to
// that peer); otherwise the comment on the head's own line.
std::optional<Label> PeerLabel(const std::vector<std::string>& comments_above,
                               std::string_view head_comment);

}  // namespace corvane::importer
