// Reads one RFC 5322 mailbox ("addr@example.org", "Name <addr@example.org>") into its
// display name and the address that goes into the SMTP envelope.
#pragma once

#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace corvane::platform::mail {

struct Mailbox {
  std::string name;     // quoted strings unquoted, words joined by single spaces
  std::string address;  // local-part "@" domain, the local part quoted only when it must be
};

// The whole text must be one mailbox; comments and white space around tokens are allowed.
// UTF-8 is accepted in words and quoted strings (RFC 6532); control characters are not.
Result<Mailbox> ParseMailbox(std::string_view text);

}  // namespace corvane::platform::mail
