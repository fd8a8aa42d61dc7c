/*
 * Checks the parsing of one mailbox into a display name and an address, in three steps: text that
 * must be accepted with its exact parts, text that must be refused, and the output of
 * FormatMailbox fed back in. The last step ties the parser to the header writer, so a change to
 * either one can fail here.
 */
#include "platform/mail/address.hpp"

#include <gtest/gtest.h>

#include <string>

#include "platform/mail/mime.hpp"

namespace corvane::platform::mail {
namespace {

TEST(ParseMailbox, ReadsNameAndAddress) {
  const struct {
    std::string text, name, address;
  } cases[] = {
      {"corvane@localhost", "", "corvane@localhost"},
      {"  corvane@localhost  ", "", "corvane@localhost"},
      {"Corvane <corvane@localhost>", "Corvane", "corvane@localhost"},
      {"<corvane@localhost>", "", "corvane@localhost"},
      {"Corvane VPN<corvane@localhost>", "Corvane VPN", "corvane@localhost"},
      {"\"Dupont, Jean\" <jean@example.org>", "Dupont, Jean", "jean@example.org"},
      {"\"a \\\"b\\\" \\\\c\" <a@b>", "a \"b\" \\c", "a@b"},
      {"J. R. Doe <j@x.example>", "J. R. Doe", "j@x.example"},
      {"a@b (the admin)", "", "a@b"},
      {"Admin (it (nested)) <a@b>", "Admin", "a@b"},
      {"=?UTF-8?B?UmVuw6ksIER1cG9udA==?= <rene@example.org>",
       "=?UTF-8?B?UmVuw6ksIER1cG9udA==?=", "rene@example.org"},
      {"Ren\xc3\xa9 <rene@example.org>", "Ren\xc3\xa9", "rene@example.org"},
      {"first.last+tag@sub.example.org", "", "first.last+tag@sub.example.org"},
      {"!#$%&'*+/=?^_`{|}~-@x", "", "!#$%&'*+/=?^_`{|}~-@x"},
      {"\"plain\"@example.org", "", "plain@example.org"},
      {"\"two words\"@example.org", "", "\"two words\"@example.org"},
      {"\"q\\\"uote\"@example.org", "", "\"q\\\"uote\"@example.org"},
      {"root@[127.0.0.1]", "", "root@[127.0.0.1]"},
      {"Name < a@b >", "Name", "a@b"},
  };
  for (const auto& c : cases) {
    auto [mailbox, err] = ParseMailbox(c.text);
    ASSERT_FALSE(err) << c.text << ": " << err.message();
    EXPECT_EQ(mailbox.name, c.name) << c.text;
    EXPECT_EQ(mailbox.address, c.address) << c.text;
  }
}

// A line break must be refused wherever it stands: SMTP commands end at CR LF, so an address that
// carried one would begin a second command.
TEST(ParseMailbox, RefusesWhatIsNotOneMailbox) {
  const std::string cases[] = {
      "",
      "   ",
      "corvane",
      "corvane@",
      "@localhost",
      "a..b@example.org",
      ".a@example.org",
      "a.@example.org",
      "a@example..org",
      "a@example.org.",
      "Name <a@b",
      "Name a@b",
      "<>",
      "Name <>",
      "a@b, c@d",
      "Name <a@b> trailing",
      "\"unclosed <a@b>",
      "a@b (unclosed",
      "a b@c",
      "a@b\r\nRCPT TO:<x@y>",
      "Name <a@b\r\n>",
      "a\x01@b",
      "\"ctl\x7f\" <a@b>",
      "a@[1.2.3.4",
  };
  for (const std::string& text : cases) {
    EXPECT_TRUE(ParseMailbox(text).err) << text;
  }
  EXPECT_NE(ParseMailbox("").err.message(), "");
}

// Every form the "To" header can take reads back as the address it was built from.
TEST(ParseMailbox, ReadsEveryFormTheMailboxWriterProduces) {
  // The names cover a bare address, quoted strings with escapes, and encoded words for non-ASCII
  // text and for a control character.
  const std::string names[] = {"",     "Jean",        "Jean \"JD\" Dupont",         "a\\b",
                               "x\ty", "Ren\xc3\xa9", "Ren\xc3\xa9, (J.) <Dupont>", "ctl\x01"};
  for (const std::string& name : names) {
    const std::string to = FormatMailbox(name, "jean.dupont@example.org");
    auto [mailbox, err] = ParseMailbox(to);
    ASSERT_FALSE(err) << to << ": " << err.message();
    // The name is not compared, because the parser leaves encoded words as they are.
    EXPECT_EQ(mailbox.address, "jean.dupont@example.org") << to;
  }
  // A display name must not make a missing address acceptable.
  EXPECT_TRUE(ParseMailbox(FormatMailbox("Jean", "")).err);
  EXPECT_TRUE(ParseMailbox(FormatMailbox("", "")).err);
}

}  // namespace
}  // namespace corvane::platform::mail
