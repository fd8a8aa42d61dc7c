#include "importer/label.hpp"

#include "importer/conf.hpp"
#include "platform/ascii.hpp"

namespace corvane::importer {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// Drops the "#" runs and blanks that frame a comment ("### begin laptop ###").
std::string_view Unframe(std::string_view text) {
  while (!text.empty() && (text.front() == '#' || IsBlank(text.front()))) text.remove_prefix(1);
  while (!text.empty() && (text.back() == '#' || IsBlank(text.back()))) text.remove_suffix(1);
  return text;
}

// The rest of the text after a word and a blank ("Client laptop" -> "laptop"), when the text
// begins with that word in any case and something follows it.
std::optional<std::string_view> AfterWord(std::string_view text, std::string_view word) {
  if (text.size() <= word.size() + 1) return std::nullopt;
  if (!platform::EqualsIgnoringAsciiCase(text.substr(0, word.size()), word)) return std::nullopt;
  if (!IsBlank(text[word.size()])) return std::nullopt;
  std::string_view rest = text.substr(word.size() + 1);
  while (!rest.empty() && IsBlank(rest.front())) rest.remove_prefix(1);
  if (rest.empty()) return std::nullopt;
  return rest;
}

// "name / e-mail / Updated: … / Created: …", as Corvane writes above each peer. The e-mail
// cannot hold a blank, so the name is everything before the last " / " of the first part.
std::optional<Label> CorvaneForm(std::string_view text) {
  const size_t updated = text.rfind(" / Updated: ");
  if (updated == std::string_view::npos) return std::nullopt;
  if (text.find(" / Created: ", updated) == std::string_view::npos) return std::nullopt;
  const std::string_view head = text.substr(0, updated);
  const size_t slash = head.rfind(" / ");
  if (slash == std::string_view::npos) return std::nullopt;
  return Label{std::string(head.substr(0, slash)), std::string(head.substr(slash + 3))};
}

}  // namespace

std::optional<Label> LabelOfComment(std::string_view comment) {
  if (IsCommentedOutLine(comment)) return std::nullopt;
  const std::string_view text = Unframe(comment);
  if (text.empty()) return std::nullopt;
  if (AfterWord(text, "end")) return std::nullopt;
  if (auto corvane = CorvaneForm(text)) return corvane;
  if (auto rest = AfterWord(text, "begin")) return Label{std::string(*rest), ""};
  if (auto rest = AfterWord(text, "client")) return Label{std::string(*rest), ""};
  return Label{std::string(text), ""};
}

std::optional<Label> PeerLabel(const std::vector<std::string>& comments_above,
                               std::string_view head_comment) {
  std::optional<Label> label;
  for (const std::string& comment : comments_above) {
    if (IsCommentedOutLine(comment)) {
      label.reset();
      continue;
    }
    if (auto found = LabelOfComment(comment)) label = std::move(found);
  }
  if (label) return label;
  return LabelOfComment(head_comment);
}

}  // namespace corvane::importer
