// Reading of dotenv files: NAME=VALUE lines that set variables the environment lacks.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"

namespace corvane::platform::dotenv {

struct Entry {
  std::string name;
  std::string value;
};

// Parses the text of a dotenv file, entries in file order. Blank lines and lines starting
// with "#" are skipped; "export " may precede a name; a value may be single-quoted (taken as
// it is), double-quoted (with \n, \r, \t, \" and \\ escapes) or bare (a " #" starts a
// comment; surrounding blanks are dropped). Any other line is an error that names its line
// number but never repeats its text, which may hold a secret.
Result<std::vector<Entry>> Parse(std::string_view text);

// Reads and parses the file, then sets each variable that was not present in the
// environment before the call (present with an empty value counts as present); within the
// file a later entry wins. Nothing is set when the file cannot be read or parsed.
Error Load(std::string_view path);

}  // namespace corvane::platform::dotenv
