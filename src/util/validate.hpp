// The e-mail address pattern, shared read only by every caller, and the characters that
// record texts must not hold.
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

// A control character other than tab: below U+0020, U+007F, or a C1 control U+0080 to U+009F
// (NEL among them, at which several readers break lines). A client's name is written into
// the interface file as a comment, which a line break would end.
bool HasControlCharacter(std::string_view text);
// Any control character, tab included, or U+2028 or U+2029: the texts copied into a line of
// the WireGuard files (the endpoint, the hooks) must stay on that one line.
bool HasLineBreakingCharacter(std::string_view text);

}  // namespace corvane::util
