// The e-mail address pattern, shared read only by every caller.
#pragma once

#include <string>
#include <string_view>

namespace corvane::util {

// The e-mail pattern's text, as a regular expression.
inline constexpr std::string_view kEmailPattern =
    "^[a-zA-Z0-9.!#$%&'*+/=?^_`{|}~-]+@[a-zA-Z0-9](?:[a-zA-Z0-9-]{0,61}[a-zA-Z0-9])?"
    "(?:\\.[a-zA-Z0-9](?:[a-zA-Z0-9-]{0,61}[a-zA-Z0-9])?)*$";

// Matches exactly the texts of kEmailPattern: one or more local-part characters (ASCII
// letters, digits and .!#$%&'*+/=?^_`{|}~-), "@", then dot-separated labels of 1 to 63 ASCII
// letters, digits and "-" that begin and end with a letter or digit. It works in one pass
// over the text, so any length is matched in linear time without deep recursion.
class EmailMatcher {
 public:
  // True when the whole text matches; a trailing line break does not.
  bool MatchString(std::string_view text) const;
  std::string_view String() const { return kEmailPattern; }
};

// Named after the regular expression it stands for; a hand-written matcher, no regex engine.
extern const EmailMatcher RegexpEmail;

}  // namespace corvane::util
