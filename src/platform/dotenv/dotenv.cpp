/*
 * Turns dotenv text into name and value pairs and puts them into the process environment. Load
 * touches the environment only once Parse has accepted the whole text. Parse works line by line,
 * checks the name and leaves what follows the first "=" to ParseValue, which picks the quoted or
 * bare form by the first character left after trimming. The first bad line ends the parse and
 * drops the entries gathered before it.
 */
#include "platform/dotenv/dotenv.hpp"

#include <cstdlib>
#include <set>

#include "platform/fs/fs.hpp"
#include "platform/text/text.hpp"

namespace corvane::platform::dotenv {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view TrimBlanks(std::string_view s) { return text::TrimAscii(s, " \t\r"); }

bool IsNameStart(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool IsNameChar(char c) { return IsNameStart(c) || (c >= '0' && c <= '9') || c == '.'; }

Error LineError(size_t line, std::string_view what) {
  return Error("line " + std::to_string(line) + ": " + std::string(what));
}

// What may follow a closing quote: blanks, then nothing or a comment.
bool OnlyCommentLeft(std::string_view rest) {
  rest = TrimBlanks(rest);
  return rest.empty() || rest.front() == '#';
}

// The raw text must arrive untrimmed on the left: the blank before "#" is what tells an empty
// value with a comment from a value that starts with "#".
Result<std::string> ParseValue(std::string_view raw, size_t line) {
  // "A= # note" is an empty value with a comment; "A=#x" is the value "#x".
  if (!raw.empty() && IsBlank(raw.front()) && TrimBlanks(raw).substr(0, 1) == "#") return {"", {}};
  raw = TrimBlanks(raw);
  if (raw.empty()) return {"", {}};
  const char quote = raw.front();
  if (quote == '\'') {
    const size_t end = raw.find('\'', 1);
    if (end == std::string_view::npos) return {{}, LineError(line, "unterminated quoted value")};
    if (!OnlyCommentLeft(raw.substr(end + 1))) {
      return {{}, LineError(line, "unexpected text after quoted value")};
    }
    return {std::string(raw.substr(1, end - 1)), {}};
  }
  if (quote == '"') {
    std::string value;
    for (size_t i = 1; i < raw.size(); ++i) {
      const char c = raw[i];
      if (c == '"') {
        if (!OnlyCommentLeft(raw.substr(i + 1))) {
          return {{}, LineError(line, "unexpected text after quoted value")};
        }
        return {std::move(value), {}};
      }
      // An unknown escape keeps its backslash, so "\d" stays "\d". A backslash that ends the line
      // is taken as itself, and the value then fails as unterminated.
      if (c == '\\' && i + 1 < raw.size()) {
        const char e = raw[++i];
        switch (e) {
          case 'n':
            value.push_back('\n');
            break;
          case 'r':
            value.push_back('\r');
            break;
          case 't':
            value.push_back('\t');
            break;
          case '"':
            value.push_back('"');
            break;
          case '\\':
            value.push_back('\\');
            break;
          default:
            value.push_back('\\');
            value.push_back(e);
        }
        continue;
      }
      value.push_back(c);
    }
    return {{}, LineError(line, "unterminated quoted value")};
  }
  // A bare value ends where a comment begins: a "#" after a blank.
  for (size_t i = 1; i < raw.size(); ++i) {
    // In "a b#c # note" the first "#" follows a letter and stays, the second follows a blank, so
    // the value is "a b#c".
    if (raw[i] == '#' && IsBlank(raw[i - 1])) {
      raw = TrimBlanks(raw.substr(0, i));
      break;
    }
  }
  return {std::string(raw), {}};
}

}  // namespace

Result<std::vector<Entry>> Parse(std::string_view text) {
  std::vector<Entry> entries;
  // A byte order mark left in place would count as part of the first name and make it invalid.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  size_t line_no = 0;
  while (!text.empty()) {
    ++line_no;
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);

    // setenv takes C strings, so a NUL would cut a name or value short.
    if (line.find('\0') != std::string_view::npos) {
      return {{}, LineError(line_no, "NUL byte in line")};
    }
    line = TrimBlanks(line);
    if (line.empty() || line.front() == '#') continue;
    // The blank is required, so "export=1" still defines a variable named "export".
    if (line.substr(0, 7) == "export " || line.substr(0, 7) == "export\t") {
      line = TrimBlanks(line.substr(7));
    }
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) return {{}, LineError(line_no, "expected NAME=VALUE")};
    const std::string_view name = TrimBlanks(line.substr(0, eq));
    bool valid = !name.empty() && IsNameStart(name.front());
    for (char c : name) valid = valid && IsNameChar(c);
    if (!valid) return {{}, LineError(line_no, "invalid variable name")};
    auto [value, err] = ParseValue(line.substr(eq + 1), line_no);
    if (err) return {{}, err};
    entries.push_back({std::string(name), std::move(value)});
  }
  return {std::move(entries), {}};
}

Error Load(std::string_view path) {
  auto [text, read_err] = fs::ReadFile(path);
  if (read_err) return read_err;
  auto [entries, parse_err] = Parse(text);
  if (parse_err) return Error(std::string(path) + ": " + parse_err.message());
  // Presence is recorded before anything is set. Asking getenv in the second loop instead would
  // take the file's own A=1 for a preset variable and skip a later A=2.
  std::set<std::string> preset;
  for (const Entry& entry : entries) {
    if (std::getenv(entry.name.c_str()) != nullptr) preset.insert(entry.name);
  }
  for (const Entry& entry : entries) {
    if (preset.count(entry.name) != 0) continue;
    // Overwriting lets the later duplicate win. A failure here leaves the variables set so far in
    // place.
    if (::setenv(entry.name.c_str(), entry.value.c_str(), 1) != 0) {
      return Error("setenv " + entry.name + ": cannot set variable");
    }
  }
  return {};
}

}  // namespace corvane::platform::dotenv
