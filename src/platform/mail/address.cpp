/*
 * Parses one mailbox, either a bare address or a display name followed by an address in angle
 * brackets, and returns the name and a normalized address. Parser moves a single cursor over the
 * text, and each helper consumes what it recognizes and leaves the cursor on the next byte. Parse
 * first tries the whole text as a bare address on a second Parser, then starts again from its own
 * untouched cursor for the named form. Comments and white space between tokens are dropped, and
 * errors quote the full input.
 */
#include "platform/mail/address.hpp"

#include <cstring>

namespace corvane::platform::mail {
namespace {

bool IsAtext(unsigned char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  // Every non-ASCII byte is accepted, so UTF-8 names and addresses pass through; whether the
  // sequences are well formed is not checked here.
  if (c >= 0x80) return true;
  // strchr also finds the terminating zero of its string, so a zero byte has to be excluded first.
  return c != 0 && std::strchr("!#$%&'*+-/=?^_`{|}~", c) != nullptr;
}

bool IsDotAtomText(std::string_view s) {
  if (s.empty() || s.front() == '.' || s.back() == '.') return false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '.') {
      // Reading i - 1 is in range because a leading dot was already refused.
      if (s[i - 1] == '.') return false;
    } else if (!IsAtext(s[i])) {
      return false;
    }
  }
  return true;
}

// Holds a view, so the text must outlive the parser.
class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  Result<Mailbox> Parse() {
    if (s_.find_first_not_of(" \t") == std::string_view::npos) return Fail("no address");
    // A bare addr-spec first; anything else must be a name-addr.
    {
      Parser bare(s_);
      // An error from this attempt is dropped, and the one reported comes from the second form.
      // "a@b, c@d" parses as an address but is not at the end; the retry then reads "a" as a name
      // and reports the missing '<'.
      auto [address, err] = bare.AddrSpec();
      if (!err && bare.AtEnd()) return {{"", std::move(address)}, {}};
    }
    std::string name;
    if (Error err = Phrase(name)) return {{}, err};
    if (Error err = SkipCfws()) return {{}, err};
    if (!Consume('<')) return Fail(name.empty() ? "missing address" : "missing '<'");
    auto [address, err] = AddrSpec();
    if (err) return {{}, err};
    if (!Consume('>')) return Fail("missing '>'");
    if (Error e = SkipCfws()) return {{}, e};
    // Anything left over counts as a further address, even a stray word as in "<a@b> x".
    if (pos_ != s_.size()) return Fail("more than one address");
    return {{std::move(name), std::move(address)}, {}};
  }

 private:
  Error Invalid(std::string_view reason) const {
    return Error("mail: invalid address \"" + std::string(s_) + "\": " + std::string(reason));
  }
  Result<Mailbox> Fail(std::string_view reason) const { return {{}, Invalid(reason)}; }

  bool AtEnd() {
    // Moves past trailing white space and comments before comparing; a malformed comment counts as
    // not being at the end.
    if (SkipCfws()) return false;
    return pos_ == s_.size();
  }
  bool Peek(char c) const { return pos_ < s_.size() && s_[pos_] == c; }
  bool Consume(char c) {
    if (!Peek(c)) return false;
    ++pos_;
    return true;
  }

  // White space and (possibly nested) comments.
  Error SkipCfws() {
    while (pos_ < s_.size()) {
      const char c = s_[pos_];
      if (c == ' ' || c == '\t') {
        ++pos_;
      } else if (c == '(') {
        int depth = 0;
        // The first pass consumes the opening parenthesis, so the depth runs 1, 2, 1, 0 through
        // "(a(b)c)".
        do {
          if (pos_ >= s_.size()) return Invalid("unclosed comment");
          const unsigned char d = s_[pos_++];
          if (d == '\\') {
            if (pos_ >= s_.size()) return Invalid("unclosed comment");
            // The escaped character is skipped unseen, so "\)" does not close the comment.
            ++pos_;
          } else if (d == '(') {
            ++depth;
          } else if (d == ')') {
            --depth;
          } else if ((d < 0x20 && d != '\t') || d == 0x7f) {
            return Invalid("control character");
          }
        } while (depth > 0);
      } else {
        break;
      }
    }
    return {};
  }

  std::string Atom() {
    const size_t start = pos_;
    while (pos_ < s_.size() && IsAtext(s_[pos_])) ++pos_;
    return std::string(s_.substr(start, pos_ - start));
  }

  // The content of a quoted string, unescaped.
  Error QuotedString(std::string& content) {
    // Characters are appended to content, and the cursor ends after the closing quote. Control
    // characters other than tab are refused, escaped or not.
    if (!Consume('"')) return Invalid("missing '\"'");
    while (true) {
      if (pos_ >= s_.size()) return Invalid("unclosed quoted string");
      const unsigned char c = s_[pos_++];
      if (c == '"') return {};
      if (c == '\\') {
        if (pos_ >= s_.size()) return Invalid("unclosed quoted string");
        const unsigned char escaped = s_[pos_++];
        if ((escaped < 0x20 && escaped != '\t') || escaped == 0x7f) {
          return Invalid("control character");
        }
        content += static_cast<char>(escaped);
      } else if ((c < 0x20 && c != '\t') || c == 0x7f) {
        return Invalid("control character");
      } else {
        content += static_cast<char>(c);
      }
    }
  }

  std::string DotAtomText() {
    // Takes dots in any position, even doubled; callers that need proper placement check with
    // IsDotAtomText.
    const size_t start = pos_;
    while (pos_ < s_.size() && (IsAtext(s_[pos_]) || s_[pos_] == '.')) ++pos_;
    return std::string(s_.substr(start, pos_ - start));
  }

  // Words (atoms, quoted strings, and the dots that older mailers leave unquoted).
  Error Phrase(std::string& name) {
    while (true) {
      if (Error err = SkipCfws()) return err;
      std::string word;
      if (Peek('"')) {
        if (Error err = QuotedString(word)) return err;
      } else if (pos_ < s_.size() && (IsAtext(s_[pos_]) || s_[pos_] == '.')) {
        word = DotAtomText();
      } else {
        // A byte that cannot start a word ends the phrase without error and stays unconsumed, so
        // the caller can test it for '<'. An empty phrase is valid.
        return {};
      }
      // Words are joined by one space whatever stood between them: John (x)  "Q, Jr" becomes "John
      // Q, Jr".
      if (!name.empty()) name += ' ';
      name += word;
    }
  }

  Result<std::string> AddrSpec() {
    if (Error err = SkipCfws()) return {{}, err};
    std::string local;
    if (Peek('"')) {
      std::string content;
      if (Error err = QuotedString(content)) return {{}, err};
      // Quotes that are not needed are removed, so "ann"@b and ann@b give the same address.
      if (IsDotAtomText(content)) {
        local = content;
      } else {
        local = "\"";
        // Content that does need quotes, such as a space, is quoted again, with backslashes only
        // before quotes and backslashes; other escapes in the input disappear.
        for (char c : content) {
          if (c == '"' || c == '\\') local += '\\';
          local += c;
        }
        local += '"';
      }
    } else {
      local = DotAtomText();
      if (local.empty()) return {{}, Invalid("missing local part")};
      if (!IsDotAtomText(local)) return {{}, Invalid("misplaced '.' in local part")};
    }
    if (Error err = SkipCfws()) return {{}, err};
    if (!Consume('@')) return {{}, Invalid("missing '@'")};
    if (Error err = SkipCfws()) return {{}, err};
    std::string domain;
    if (Peek('[')) {
      // The start is the bracket itself, so the domain keeps both brackets.
      const size_t start = pos_++;
      while (pos_ < s_.size() && s_[pos_] != ']') {
        const unsigned char c = s_[pos_];
        if (c < 0x21 || c == 0x7f || c == '[' || c == '\\') {
          return {{}, Invalid("invalid domain literal")};
        }
        ++pos_;
      }
      if (!Consume(']')) return {{}, Invalid("unclosed domain literal")};
      domain = std::string(s_.substr(start, pos_ - start));
    } else {
      domain = DotAtomText();
      if (domain.empty()) return {{}, Invalid("missing domain")};
      if (!IsDotAtomText(domain)) return {{}, Invalid("misplaced '.' in domain")};
    }
    if (Error err = SkipCfws()) return {{}, err};
    // Built from the parts alone, so "a (x) @ b" comes out as "a@b".
    return {local + "@" + domain, {}};
  }

  std::string_view s_;
  size_t pos_ = 0;
};

}  // namespace

Result<Mailbox> ParseMailbox(std::string_view text) { return Parser(text).Parse(); }

}  // namespace corvane::platform::mail
