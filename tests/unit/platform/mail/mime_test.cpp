/*
 * Checks the message writer against small strict decoders defined here. Split, HexValue and
 * IsValidUtf8 serve DecodeWords and DecodeQp, which undo header and body encoding while failing
 * the test on any broken line rule. Tests with short input compare exact text; those with long
 * input check limits and decode back, so they don't depend on where a line happens to break.
 * WriteMessage gets a counting boundary source where the whole message is compared and its default
 * source where the boundaries themselves are examined.
 */
#include "platform/mail/mime.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "platform/crypto/crypto.hpp"

namespace corvane::platform::mail {
namespace {

// Empty pieces are kept: "a\r\n" split at CR LF gives "a" and "", and empty text gives one empty
// piece. Callers rely on this to see a line break at the end.
std::vector<std::string> Split(std::string_view text, std::string_view sep) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    const size_t at = text.find(sep, start);
    // When no separator is left, at is npos and at - start is a huge count, which substr cuts down
    // to the rest of the text.
    out.emplace_back(text.substr(start, at - start));
    if (at == std::string_view::npos) return out;
    start = at + sep.size();
  }
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;  // lower-case hex is not what the writer emits
}

// Checks the structure of the sequences, which is enough to notice a character cut in two.
bool IsValidUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = s[i];
    // The top bits of the lead byte give the sequence length: 0xe2 >> 4 is 14, so three bytes. A
    // stray continuation byte such as 0xa9 matches no case and gives 0.
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    // A sequence that runs past the end is what remains when a word stops in the middle of a
    // character.
    if (n == 0 || i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xc0) != 0x80) return false;
    }
    i += n;
  }
  return true;
}

// Decodes a run of encoded words separated by single spaces; fails the test on anything that
// a strict reader would refuse (a word over 75 characters, a split UTF-8 sequence, a byte a
// phrase may not hold literally).
std::string DecodeWords(std::string_view words) {
  std::string decoded;
  for (const std::string& word : Split(words, " ")) {
    EXPECT_LE(word.size(), 75u) << word;
    const std::string b_prefix = "=?UTF-8?B?", q_prefix = "=?UTF-8?Q?";
    EXPECT_TRUE(word.ends_with("?=")) << word;
    // Either prefix has 10 characters and the closing "?=" has 2. For "=?UTF-8?Q?Ren=C3=A9?=" with
    // 21 characters this takes 9 from position 10: "Ren=C3=A9".
    const std::string payload = word.substr(10, word.size() - 12);
    std::string bytes;
    if (word.starts_with(b_prefix)) {
      auto [b, err] = crypto::Base64Decode(payload);
      EXPECT_FALSE(err) << word;
      bytes = b;
    } else if (word.starts_with(q_prefix)) {
      for (size_t i = 0; i < payload.size(); ++i) {
        const char c = payload[i];
        // In the Q form an underscore stands for a space, since a literal space would end the
        // word.
        if (c == '_') {
          bytes += ' ';
        } else if (c == '=') {
          EXPECT_LE(i + 2, payload.size() - 1) << word;
          const int hi = HexValue(payload[i + 1]), lo = HexValue(payload[i + 2]);
          EXPECT_TRUE(hi >= 0 && lo >= 0) << word;
          // For =C3 the digits are 12 and 3, so the byte is 12 * 16 + 3 = 195.
          bytes += static_cast<char>(hi * 16 + lo);
          i += 2;
        } else {
          EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) ||
                      std::string_view("!*+-/").find(c) != std::string_view::npos)
              << "literal '" << c << "' in " << word;
          bytes += c;
        }
      }
    } else {
      ADD_FAILURE() << "not an encoded word: " << word;
    }
    // Each word is checked by itself, before joining, because a reader may decode words one at a
    // time.
    EXPECT_TRUE(IsValidUtf8(bytes)) << "split character in " << word;
    // White space between neighbouring encoded words is not part of the text, so nothing is put
    // between them; a real space must be encoded inside a word.
    decoded += bytes;
  }
  return decoded;
}

// Quoted-printable back to bytes, checking the line rules on the way.
std::string DecodeQp(std::string_view qp) {
  // Hard line breaks come back as "\n", so input with LF breaks compares equal after the round
  // trip, while input with CR LF would not.
  std::string out;
  const std::vector<std::string> lines = Split(qp, "\r\n");
  for (size_t n = 0; n < lines.size(); ++n) {
    const std::string& line = lines[n];
    EXPECT_LE(line.size(), 76u) << line;
    // Split has used up the CR LF pairs, so a CR or LF found here stands alone.
    EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos);
    // A final "=" marks a soft break, which exists to shorten the line and adds nothing to the
    // decoded text.
    const bool soft = !line.empty() && line.back() == '=';
    const std::string body = soft ? line.substr(0, line.size() - 1) : line;
    // White space at the end of a hard line can be lost in transport, so it must be escaped.
    // Before a soft break the "=" protects it.
    if (!soft && !body.empty()) {
      EXPECT_NE(body.back(), ' ') << "trailing space: " << line;
      EXPECT_NE(body.back(), '\t') << "trailing tab: " << line;
    }
    for (size_t i = 0; i < body.size(); ++i) {
      if (body[i] == '=') {
        EXPECT_LE(i + 2, body.size() - 1) << "escape split over a line: " << line;
        const int hi = HexValue(body[i + 1]), lo = HexValue(body[i + 2]);
        EXPECT_TRUE(hi >= 0 && lo >= 0) << line;
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
      } else {
        const unsigned char c = body[i];
        EXPECT_TRUE((c >= 33 && c <= 126) || c == ' ' || c == '\t') << line;
        out += body[i];
      }
    }
    // The last piece has no break after it: "a\r\n" splits into "a" and "" and yields a single
    // "\n".
    if (!soft && n + 1 < lines.size()) out += "\n";
  }
  return out;
}

// Removes just the CR LF of each fold and keeps the space after it, because folding inserts a
// break before a space that was already there.
std::string Unfold(std::string text) {
  for (size_t at = text.find("\r\n "); at != std::string::npos; at = text.find("\r\n ")) {
    text.erase(at, 2);
  }
  return text;
}

// ASCII names are quoted, with quotes and backslashes escaped, and an empty name leaves the bare
// address. Non-ASCII names become encoded words: B when they also hold a character with a meaning
// in address syntax, such as a comma, dot or parenthesis, and Q otherwise. A control character
// also leads to Q.
TEST(FormatMailbox, ChoosesTheFormOfTheDisplayName) {
  struct Case {
    std::string name;
    std::string want;  // empty: encoded words, checked by decoding
    char encoding = 0;
  };
  const std::string b = "\xc3\xa9";  // é
  const Case cases[] = {
      {"", "jean@example.org"},
      {"Jean Dupont", "\"Jean Dupont\" <jean@example.org>"},
      {"Jean \"JD\" Dupont", "\"Jean \\\"JD\\\" Dupont\" <jean@example.org>"},
      {"back\\slash", "\"back\\\\slash\" <jean@example.org>"},
      {"tab\tname", "\"tab\tname\" <jean@example.org>"},
      {"Dupont, Jean", "\"Dupont, Jean\" <jean@example.org>"},
      {"Ren" + b, "=?UTF-8?Q?Ren=C3=A9?= <jean@example.org>"},
      {"Ren" + b + " Dupont", "=?UTF-8?Q?Ren=C3=A9_Dupont?= <jean@example.org>"},
      {"Ren" + b + ", Dupont", "=?UTF-8?B?UmVuw6ksIER1cG9udA==?= <jean@example.org>"},
      {"Ren" + b + " \"RD\"", "", 'B'},
      {"Ren" + b + " (home)", "", 'B'},
      {"Ren" + b + " J.", "", 'B'},
      {"Ren" + b + " a@b", "", 'B'},
      {"Ren" + b + " [x]", "", 'B'},
      {"Ren" + b + " back\\", "", 'B'},
      {"Ren" + b + " a:b;c<d>", "", 'B'},
      {"Ren" + b + " 100% =?_", "", 'Q'},
      {"ctl\x01char", "", 'Q'},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = FormatMailbox(c.name, "jean@example.org");
    // Rows without a fixed text check the chosen encoding and the decoded name, leaving the split
    // into words open.
    if (!c.want.empty()) {
      EXPECT_EQ(got, c.want);
      continue;
    }
    const std::string suffix = " <jean@example.org>";
    ASSERT_TRUE(got.ends_with(suffix)) << got;
    const std::string words = got.substr(0, got.size() - suffix.size());
    EXPECT_TRUE(words.starts_with(std::string("=?UTF-8?") + c.encoding + "?")) << got;
    EXPECT_EQ(DecodeWords(words), c.name);
  }
}

TEST(EncodeWords, LongTextSplitsIntoWordsBetweenCharacters) {
  // Two-, three- and four-byte characters, so a naive split would land inside one.
  std::string text;
  // One round is 2 + 3 + 4 + 2 = 11 bytes, so the text has 132.
  for (int i = 0; i < 12; ++i) text += "\xc3\xa9\xe2\x82\xac\xf0\x9f\x94\x91 a";
  for (auto encode : {EncodeWordsQ, EncodeWordsB}) {
    const std::string words = encode(text);
    // A word has 75 - 12 = 63 characters for its payload. B turns 132 bytes into 176 characters,
    // which cannot fit in two words; Q needs even more.
    EXPECT_GT(Split(words, " ").size(), 2u) << words;
    EXPECT_EQ(DecodeWords(words), text);
  }
}

TEST(EncodeHeaderText, NonAsciiValueIsEncodedWhole) {
  EXPECT_EQ(EncodeHeaderText("Corvane <corvane@example.org>"), "Corvane <corvane@example.org>");
  const std::string from = "Corvan\xc3\xa9 VPN <corvane@example.org>";
  const std::string encoded = EncodeHeaderText(from);
  EXPECT_TRUE(IsPrintableAscii(encoded));
  // The address is encoded along with the name, so none of the characters that delimit a mailbox
  // remain.
  EXPECT_EQ(encoded.find_first_of("<>@\""), std::string::npos) << encoded;
  EXPECT_EQ(DecodeWords(encoded), from);
  // A line break in the value can never reach the header as one.
  EXPECT_EQ(DecodeWords(EncodeHeaderText("a\r\nBcc: x@y")), "a\r\nBcc: x@y");
}

TEST(HeaderLine, FoldsLongLinesAtSpaces) {
  // The name encodes to more than one word can hold, which gives spaces between words where the
  // line can fold.
  const std::string long_words =
      FormatMailbox(std::string(40, 'x') + "\xc3\xa9 " + std::string(30, 'y') + "\xc3\xa9",
                    "someone.with.a.long.address@example.org");
  const std::string cases[] = {
      "short",
      std::string(70, 'a'),  // "Subject: " + 70 > 76 but without a space to fold at
      "one two three four five six seven eight nine ten eleven twelve thirteen fourteen",
      "\"Jean-Baptiste Emmanuel Zorg de la Fontaine\" <jean-baptiste.zorg@example.org>",
      long_words,
  };
  for (const std::string& value : cases) {
    SCOPED_TRACE(value);
    const std::string line = HeaderLine("Subject", value);
    ASSERT_TRUE(line.ends_with("\r\n"));
    // Folding may add line breaks but must not change, add or drop any other character.
    EXPECT_EQ(Unfold(line), "Subject: " + value + "\r\n");
    // The final CR LF is cut off first, or Split would add an empty last line.
    const std::vector<std::string> lines = Split(line.substr(0, line.size() - 2), "\r\n");
    // Without a space in the value there is nowhere inside it to fold, so the length limit is not
    // applied.
    const bool has_room = value.find(' ') != std::string::npos;
    for (size_t i = 0; i < lines.size(); ++i) {
      if (has_room) {
        EXPECT_LE(lines[i].size(), 76u) << lines[i];
      }
      if (i > 0) {
        // A continuation line must begin with white space, or a reader would take it for a new
        // header.
        EXPECT_EQ(lines[i][0], ' ');
      }
      // A line of white space alone can be mistaken for the blank line that ends the headers.
      EXPECT_NE(lines[i].find_first_not_of(" \t"), std::string::npos);
    }
  }
  EXPECT_EQ(HeaderLine("Subject", "WireGuard VPN Configuration"),
            "Subject: WireGuard VPN Configuration\r\n");
}

TEST(HeaderLine, LongFirstWordFoldsAfterTheColon) {
  // Each 0xff byte becomes "=FF", so 21 of them give 63 characters, plus 12 for the wrapping.
  // After "From: " the line would have 81; on its own line, with the leading space, it has exactly
  // 76.
  const std::string word = EncodeWordsQ(std::string(21, '\xff'));  // one 75-character word
  ASSERT_EQ(word.size(), 75u);
  EXPECT_EQ(HeaderLine("From", word), "From:\r\n " + word + "\r\n");
}

// LF and CR LF both come out as CR LF, but a lone CR is data and is escaped. Spaces and tabs are
// escaped just at the end of a line or of the text. 76 characters fit on one line; with 77 the
// first line holds 75 and the soft break "=".
TEST(QuotedPrintable, EncodesBytesAndLineBreaks) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"plain text", "plain text"},
      {"a=b", "a=3Db"},
      {"caf\xc3\xa9", "caf=C3=A9"},
      {"one\ntwo\n", "one\r\ntwo\r\n"},
      {"one\r\ntwo", "one\r\ntwo"},
      {"lone\rcr", "lone=0Dcr"},
      {"space \nend ", "space=20\r\nend=20"},
      {"tab\t\r\n", "tab=09\r\n"},
      {"in side", "in side"},
      {std::string(76, 'a'), std::string(76, 'a')},
      {std::string(77, 'a'), std::string(75, 'a') + "=\r\naa"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(QuotedPrintable(c.in), c.want) << c.in;
  }
}

TEST(QuotedPrintable, LongLinesStayWithinTheLimitAndDecodeBack) {
  std::string html = "<p style=\"margin: 0;\">";
  for (int i = 0; i < 40; ++i) html += "Cr\xc3\xa9\xc3\xa9 = \"s\xc3\xbbr\" ";
  // The 300 equals signs grow to 900 characters of escapes with no space between them, so soft
  // breaks must fall between whole escapes.
  html += "</p>\n\n<td>" + std::string(300, '=') + "</td>\n";
  const std::string qp = QuotedPrintable(html);
  EXPECT_EQ(DecodeQp(qp), html);
  EXPECT_TRUE(qp.ends_with("\r\n"));
  // A correct blank line reads CR LF CR LF, so two adjacent LFs would mean a bare one slipped
  // through.
  EXPECT_EQ(qp.find("\n\n"), std::string::npos);
}

TEST(Base64Lines, BreaksInto76CharacterLines) {
  // 57 bytes make exactly 76 characters. 56 also pad to 76, 58 need a second line, and 114 fill
  // two lines exactly, where a surplus break at the end would show.
  for (size_t n : {0u, 1u, 56u, 57u, 58u, 114u, 1000u}) {
    SCOPED_TRACE(n);
    std::string bytes;
    for (size_t i = 0; i < n; ++i) bytes += static_cast<char>(i * 7 + 3);
    const std::string text = Base64Lines(bytes);
    const std::vector<std::string> lines = Split(text, "\r\n");
    std::string joined;
    for (size_t i = 0; i < lines.size(); ++i) {
      if (i + 1 < lines.size()) {
        EXPECT_EQ(lines[i].size(), 76u);
      } else {
        EXPECT_LE(lines[i].size(), 76u);
        // Split returns an empty last piece when the text ends in CR LF. For n = 0 the one empty
        // piece is expected.
        EXPECT_FALSE(n > 0 && lines[i].empty()) << "line break after the last line";
      }
      joined += lines[i];
    }
    EXPECT_EQ(crypto::Base64Decode(joined).value, bytes);
  }
}

// Boundaries "b1", "b2", ... so a whole message can be compared byte for byte.
BoundarySource Counter() {
  // The count lives on the heap, so it outlives this function and copies of the lambda continue
  // the same sequence.
  auto n = std::make_shared<int>(0);
  return [n] { return Result<std::string>{"b" + std::to_string(++*n), {}}; };
}

// The outer multipart takes its boundary before the inner one, hence b1 and b2. Headers of a part
// come out sorted by name, and the parts that set no encoding are written as base64.
TEST(WriteMessage, LaysOutNestedMultiparts) {
  Entity html{.headers = {{"Content-Type", "text/html; charset=UTF-8"}},
              .encoding = TransferEncoding::kQuotedPrintable,
              .content = "<p>\xc3\xa9</p>\n"};
  Entity image{.headers = {{"Content-Type", "image/png; name=\"q.png\""},
                           {"Content-ID", "<q.png>"},
                           {"Content-Disposition", "inline; filename=\"q.png\""}},
               .content = "PNG"};
  Entity file{.headers = {{"Content-Type", "application/octet-stream; name=\"w.conf\""},
                          {"Content-Disposition", "attachment; filename=\"w.conf\""}},
              .content = "[Interface]\n"};
  Entity body{.multipart = "mixed",
              .parts = {Entity{.multipart = "related", .parts = {html, image}}, file}};
  auto [message, err] = WriteMessage({{"Mime-Version", "1.0"}, {"Subject", "Hi"}}, body, Counter());
  ASSERT_FALSE(err) << err.message();
  // The CR LF before a later delimiter belongs to the delimiter, not to the content. That is why
  // the HTML part, which ends in its own line break, is followed by an empty line before --b2,
  // while the base64 text is not.
  EXPECT_EQ(message,
            "Mime-Version: 1.0\r\n"
            "Subject: Hi\r\n"
            "Content-Type: multipart/mixed;\r\n boundary=b1\r\n"
            "\r\n"
            "--b1\r\n"
            "Content-Type: multipart/related;\r\n boundary=b2\r\n"
            "\r\n"
            "--b2\r\n"
            "Content-Transfer-Encoding: quoted-printable\r\n"
            "Content-Type: text/html; charset=UTF-8\r\n"
            "\r\n"
            "<p>=C3=A9</p>\r\n"
            "\r\n--b2\r\n"
            "Content-Disposition: inline; filename=\"q.png\"\r\n"
            "Content-ID: <q.png>\r\n"
            "Content-Transfer-Encoding: base64\r\n"
            "Content-Type: image/png; name=\"q.png\"\r\n"
            "\r\n"
            "UE5H"
            "\r\n--b2--\r\n"
            "\r\n--b1\r\n"
            "Content-Disposition: attachment; filename=\"w.conf\"\r\n"
            "Content-Transfer-Encoding: base64\r\n"
            "Content-Type: application/octet-stream; name=\"w.conf\"\r\n"
            "\r\n"
            "W0ludGVyZmFjZV0K"
            "\r\n--b1--\r\n");
}

TEST(WriteMessage, DrawsAFreshBoundaryForEachMultipart) {
  Entity body{.multipart = "mixed",
              .parts = {Entity{.multipart = "related", .parts = {Entity{.content = "x"}}},
                        Entity{.content = "y"}}};
  std::set<std::string> seen;
  for (int round = 0; round < 2; ++round) {
    auto [message, err] = WriteMessage({}, body);
    ASSERT_FALSE(err);
    size_t at = 0;
    int found = 0;
    while ((at = message.find("boundary=", at)) != std::string::npos) {
      // Skips the 9 characters of "boundary=", which also moves the next search past this match.
      at += 9;
      const std::string boundary = message.substr(at, message.find("\r\n", at) - at);
      EXPECT_EQ(boundary.size(), 60u);
      EXPECT_EQ(boundary.find_first_not_of("0123456789abcdef"), std::string::npos) << boundary;
      // The declared boundary must also close its multipart, or a reader would never find the end.
      EXPECT_NE(message.find("\r\n--" + boundary + "--\r\n"), std::string::npos);
      seen.insert(boundary);
      ++found;
    }
    EXPECT_EQ(found, 2);
  }
  // Two messages with two multiparts each: a value reused within a message or between messages
  // would make the set smaller.
  EXPECT_EQ(seen.size(), 4u);
}

TEST(WriteMessage, RefusesHeaderValuesThatWouldAddLines) {
  // The explicit length 3 keeps the NUL and the character after it in the last string.
  for (const std::string& bad :
       std::vector<std::string>{"a\r\nBcc: x@y", "a\nb", "a\rb", std::string("a\0b", 3)}) {
    EXPECT_TRUE(WriteMessage({{"To", bad}}, Entity{.content = "x"}).err);
    // The same value is tried in a part inside a multipart, because nested headers end up in the
    // message text as well.
    Entity part{.headers = {{"Content-ID", bad}}, .content = "x"};
    EXPECT_TRUE(WriteMessage({}, Entity{.multipart = "mixed", .parts = {part}}).err);
  }
  EXPECT_TRUE(WriteMessage({{"Bad Name", "x"}}, Entity{.content = "x"}).err);
}

TEST(MediaTypeByExtension, ReadsTheTable) {
  // A writable array, because mkstemp replaces the X characters with the name it chose.
  char path[] = "/tmp/corvane-mime-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  // The temporary stream is destroyed at the end of this statement, which flushes the file before
  // the first lookup.
  std::ofstream(path) << "# type extensions\n"
                         "text/plain\t\ttxt conf\n"
                         "\n"
                         "application/x-wg-conf   CONF cfg # conf-ish\n"
                         "image/png png\n"
                         "application/x-comment  # conf\n";
  // The later of two rows for conf wins, and case does not matter. Text after "#" must be ignored,
  // otherwise the last row would claim conf.
  EXPECT_EQ(MediaTypeByExtension("conf", path), "application/x-wg-conf");
  EXPECT_EQ(MediaTypeByExtension("TXT", path), "text/plain");
  EXPECT_EQ(MediaTypeByExtension("png", path), "image/png");
  EXPECT_EQ(MediaTypeByExtension("comment", path), "application/octet-stream");
  EXPECT_EQ(MediaTypeByExtension("zip", path), "application/octet-stream");
  unlink(path);
  // The same path gave another type a moment ago, so this shows that the file is read again and
  // that a missing one falls back to the default type.
  EXPECT_EQ(MediaTypeByExtension("conf", path), "application/octet-stream");
}

}  // namespace
}  // namespace corvane::platform::mail
