/*
 * Builds a map from extension to media type out of a mime.types file, line by line: the first word
 * of a line is the type, and each later word becomes a lower-cased key for it.
 */
#include "platform/text/mime_types.hpp"

#include <fstream>

#include "platform/ascii.hpp"

namespace corvane::platform::text {

std::unordered_map<std::string, std::string> ReadMimeTypes(std::string_view path,
                                                           Precedence precedence) {
  std::unordered_map<std::string, std::string> table;
  std::ifstream file{std::string(path)};
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  std::string line;
  while (std::getline(file, line)) {
    std::string_view rest(line);
    // Without a "#", find returns npos and substr keeps the whole line.
    rest = rest.substr(0, rest.find('#'));
    std::string_view type;
    while (true) {
      const size_t start = rest.find_first_not_of(kSpace);
      if (start == std::string_view::npos) break;
      rest.remove_prefix(start);
      const std::string_view word = rest.substr(0, rest.find_first_of(kSpace));
      rest.remove_prefix(word.size());
      if (type.empty()) {
        type = word;
      } else if (precedence == Precedence::kLastLine) {
        table.insert_or_assign(LowerAscii(word), std::string(type));
      } else {
        // emplace leaves an existing key alone, so the earliest line wins, while insert_or_assign
        // replaces it.
        table.emplace(LowerAscii(word), std::string(type));
      }
    }
  }
  return table;
}

}  // namespace corvane::platform::text
