/*
 * Checks the JSON layer in both directions: Quote and Writer produce text, Parse and ParseFirst
 * read it into Boost.JSON values. Sample builds one value for both layouts, and ParsedString
 * reduces a parse to the decoded string for the string tests. The round-trip test joins the two
 * sides by quoting made-up bytes, parsing the result and comparing it with ToValidUtf8 of the
 * input. Bytes that are not valid UTF-8 are replaced by U+FFFD on the way out and on the way in.
 */
#include "platform/json/json.hpp"

#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>
#include <boost/json.hpp>

namespace corvane::platform::json {
namespace {

using namespace std::string_literals;

TEST(QuoteTest, EscapesExactly) {
  struct Case {
    std::string text;
    std::string quoted;
  };
  // The characters <, > and & and the code points U+2028 and U+2029 are escaped although JSON does
  // not ask for it, so that the text can stand inside HTML or a script. Bad bytes are replaced one
  // by one: in E2 28 A1 the first has no valid continuation, 28 is a plain "(" and stays, and A1
  // alone is bad. The s suffix keeps the NUL at the start of its literal.
  const Case cases[] = {
      {"", R"("")"},
      {"plain text, é and 😀", "\"plain text, é and 😀\""},
      {"quote \" backslash \\ slash /", R"("quote \" backslash \\ slash /")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {"\x00\x01\x0b\x1f"s, R"("\u0000\u0001\u000b\u001f")"},
      {"<a href=\"x\">&amp;</a>", R"("\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e")"},
      {"a && b > c", R"("a \u0026\u0026 b \u003e c")"},
      {"line\xE2\x80\xA8para\xE2\x80\xA9", R"("line\u2028para\u2029")"},
      // U+2027 and U+202A share the lead bytes but are ordinary characters.
      {"\xE2\x80\xA7\xE2\x80\xAA", "\"\xE2\x80\xA7\xE2\x80\xAA\""},
      {"\x7f", "\"\x7f\""},                  // DEL is not escaped
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},  // a real U+FFFD stays itself
      // Each byte of an invalid sequence is one U+FFFD.
      {"a\xffz", R"("a\ufffdz")"},
      {"\xE2\x82", R"("\ufffd\ufffd")"},                      // truncated
      {"\xE2\x28\xA1", R"("\ufffd(\ufffd")"},                 // bad continuation
      {"\xC0\x80", R"("\ufffd\ufffd")"},                      // overlong NUL
      {"\xE0\x80\xAF", R"("\ufffd\ufffd\ufffd")"},            // overlong slash
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},            // surrogate
      {"\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
      {"\xF0\x9F\x98", R"("\ufffd\ufffd\ufffd")"},
      {"\x80", R"("\ufffd")"},
      {"\xF4\x8F\xBF\xBF", "\"\xF4\x8F\xBF\xBF\""},  // U+10FFFF itself
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Quote(c.text), c.quoted) << c.quoted;
  }
}

// A nested value exercising every construct, in both layouts.
std::string Sample(Layout layout) {
  Writer w(layout);
  // Inside an object a Key call comes before its value; in an array values follow one another
  // directly. The writer sets the commas and line breaks itself.
  w.BeginObject();
  w.Key("text").String("a<b");
  // The smallest int64_t has no positive counterpart, so printing a minus sign and then the
  // negated value would overflow.
  w.Key("min").Int(std::numeric_limits<int64_t>::min());
  w.Key("max").Int(std::numeric_limits<int64_t>::max());
  w.Key("flags").BeginArray().Bool(true).Bool(false).Null().EndArray();
  w.Key("empty list").BeginArray().EndArray();
  w.Key("empty object").BeginObject().EndObject();
  // An object followed by an empty array puts a comma between two containers, and shows that an
  // inner container takes its place as one element of the outer one.
  w.Key("nested")
      .BeginArray()
      .BeginObject()
      .Key("k")
      .String("v")
      .EndObject()
      .BeginArray()
      .EndArray()
      .EndArray();
  w.Key("last").Null();
  w.EndObject();
  // Take is called on an rvalue: the writer gives up its text and is not used afterwards.
  return std::move(w).Take();
}

TEST(WriterTest, IndentedLayout) {
  // A level is two spaces. Empty containers stay on one line as [] and {}, and no newline follows
  // the last brace.
  EXPECT_EQ(Sample(Layout::kIndented),
            "{\n"
            "  \"text\": \"a\\u003cb\",\n"
            "  \"min\": -9223372036854775808,\n"
            "  \"max\": 9223372036854775807,\n"
            "  \"flags\": [\n"
            "    true,\n"
            "    false,\n"
            "    null\n"
            "  ],\n"
            "  \"empty list\": [],\n"
            "  \"empty object\": {},\n"
            "  \"nested\": [\n"
            "    {\n"
            "      \"k\": \"v\"\n"
            "    },\n"
            "    []\n"
            "  ],\n"
            "  \"last\": null\n"
            "}");
}

TEST(WriterTest, CompactLayout) {
  EXPECT_EQ(Sample(Layout::kCompact),
            R"({"text":"a\u003cb","min":-9223372036854775808,"max":9223372036854775807,)"
            R"("flags":[true,false,null],"empty list":[],"empty object":{},)"
            R"("nested":[{"k":"v"},[]],"last":null})");
}

TEST(WriterTest, TopLevelScalarsAndEmptyContainers) {
  // The temporary writer lives until the whole comparison is done, so the result may refer to text
  // inside it.
  EXPECT_EQ(Writer(Layout::kIndented).String("x\n").text(), R"("x\n")");
  EXPECT_EQ(Writer(Layout::kIndented).BeginObject().EndObject().text(), "{}");
  EXPECT_EQ(Writer(Layout::kIndented).BeginArray().EndArray().text(), "[]");
  EXPECT_EQ(Writer(Layout::kCompact).Int(-7).text(), "-7");
}

TEST(ParseTest, ExactlyOneValueWithWhiteSpaceAround) {
  for (std::string_view text : {"{}", " \t\r\n{\"a\":[1,2]}\n\n", "null", "  42  ", "\"s\""}) {
    auto [value, err] = Parse(text);
    EXPECT_FALSE(err) << text << ": " << err.message();
  }
  // Values are compared, not text, so white space between the tokens makes no difference.
  EXPECT_EQ(Parse(" {\"a\" : [1, \"x\", null]} ").value,
            boost::json::parse(R"({"a":[1,"x",null]})"));
}

TEST(ParseTest, RefusesAnythingElse) {
  // White space alone is no value, a second value or a stray bracket after the first is refused,
  // and so are single quotes, trailing commas and unknown escapes. A byte order mark is refused as
  // well; it does not count as white space.
  const std::string_view cases[] = {
      "",
      "   \n",
      "{",
      "{\"a\":}",
      "{} {}",
      "{}x",
      "[1] ]",
      "1 2",
      "nul",
      "{'a':1}",
      "{\"a\":1,}",
      "\xEF\xBB\xBF{}",           // byte order mark
      "{\"a\":\"line\nbreak\"}",  // raw control character in a string
      "{\"a\":\"\\x\"}",
  };
  for (std::string_view text : cases) {
    auto [value, err] = Parse(text);
    EXPECT_TRUE(err) << "accepted: " << text;
    EXPECT_NE(err.message().find("malformed JSON"), std::string::npos) << err.message();
  }
}

TEST(ParseTest, NestingLimitIsThirtyTwoLevels) {
  // The limit is inclusive: 32 open brackets pass and 33 fail, in ParseFirst as in Parse.
  const std::string ok = std::string(32, '[') + std::string(32, ']');
  const std::string deep = std::string(33, '[') + std::string(33, ']');
  EXPECT_FALSE(Parse(ok).err);
  EXPECT_TRUE(Parse(deep).err);
  EXPECT_TRUE(ParseFirst(deep).err);
  // A very deep text is refused without exhausting the stack.
  const std::string huge(1 << 20, '[');
  EXPECT_TRUE(Parse(huge).err);
}

TEST(ParseFirstTest, ReadsTheFirstValueAndIgnoresTheRest) {
  struct Case {
    std::string_view text;
    std::string_view value;  // compact serialisation expected
  };
  // The value ends where its own syntax ends, so what follows may even be invalid UTF-8. A number
  // has no closing mark: "-7 8" ends at the space, but "123" is complete only once the parser is
  // told that the input is over.
  const Case cases[] = {
      {"{\"a\":1} trailing garbage", R"({"a":1})"},
      {"{}{", "{}"},
      {"  [1,2]]]]", "[1,2]"},
      {"\"x\"\xff\xfe", "\"x\""},
      {"null,", "null"},
      {"123", "123"},  // a number that ends with the input
      {"-7 8", "-7"},
  };
  for (const Case& c : cases) {
    auto [value, err] = ParseFirst(c.text);
    ASSERT_FALSE(err) << c.text << ": " << err.message();
    EXPECT_EQ(boost::json::serialize(value), c.value);
  }
  // The text must still begin with a whole value. "x{}" is refused and not searched for the first
  // brace.
  for (std::string_view text : {"", "  ", "{", "{\"a\":", "x{}", "nul"}) {
    auto [value, err] = ParseFirst(text);
    EXPECT_TRUE(err) << "accepted: " << text;
  }
}

TEST(ParseTest, ErrorNamesWhereTheTextWentWrong) {
  EXPECT_EQ(Parse("").err.message(), "malformed JSON at byte 0: unexpected end of JSON input");
  // Offsets count from 0: the first object takes bytes 0 and 1, the space is byte 2, and the
  // second object starts at byte 3.
  EXPECT_EQ(Parse("{} {}").err.message(),
            "malformed JSON at byte 3: unexpected data after the top-level value");
}

std::string ParsedString(std::string_view text) {
  auto [value, err] = Parse(text);
  EXPECT_FALSE(err) << err.message();
  // get_string requires a string value, so another kind is turned into a marker text that makes
  // the caller's comparison fail.
  if (!value.is_string()) return "<not a string>";
  return std::string(value.get_string());
}

TEST(ParseTest, StringsComeOutAsValidUtf8) {
  struct Case {
    std::string text;
    std::string decoded;
  };
  const Case cases[] = {
      {R"("a\"b\\c\/d\b\f\n\r\t")", "a\"b\\c/d\b\f\n\r\t"},
      {R"("\u00e9\u003c\u0000")", "é<\0"s},
      {"\"raw \xff byte\"", "raw \xEF\xBF\xBD byte"},
      {"\"\xE2\x82\"", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\"\xED\xA0\x80\"", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      // Surrogate pairs decode; a lone surrogate escape is U+FFFD.
      {R"("\ud83d\ude00")", "😀"},
      {R"("\ud800")", "\xEF\xBF\xBD"},
      {R"("\udc00x")", "\xEF\xBF\xBDx"},
      {R"("\udc00\ud800")", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {R"("\ud800\ud83d\ude00")", "\xEF\xBF\xBD😀"},
      {R"("\ud800\u0041")",
       "\xEF\xBF\xBD"
       "A"},
      // An escaped backslash before "ud800" is no escape.
      {R"("\\ud800")", "\\ud800"},
      {R"("\\\ud800")", "\\\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParsedString(c.text), c.decoded) << c.text;
  }
}

TEST(ParseTest, ObjectKeysAndNestedStringsAreRepaired) {
  // The bad bytes stand in a key, in an array inside the object and in a nested object, so the
  // repair has to go through the whole tree and not just a top-level string.
  auto [value, err] = Parse("{\"k\xff\":[\"\xc0\"],\"ok\":{\"in\":\"\\ud800\"}}");
  ASSERT_FALSE(err) << err.message();
  const auto& object = value.as_object();
  ASSERT_EQ(object.size(), 2u);
  // Member order is kept when a key is rewritten.
  EXPECT_EQ(object.begin()->key(), "k\xEF\xBF\xBD");
  // The member is found under its repaired key, so the lookup works on the rewritten object as
  // well as iteration does.
  EXPECT_EQ(object.at("k\xEF\xBF\xBD").as_array().at(0).as_string(), "\xEF\xBF\xBD");
  EXPECT_EQ(object.at("ok").as_object().at("in").as_string(), "\xEF\xBF\xBD");
}

TEST(RoundTripTest, AnyBytesWrittenReadBackAsTheirValidUtf8Form) {
  // Bytes biased towards the interesting ones: escapes, HTML characters, lead and
  // continuation bytes.
  const std::string alphabet =
      "a\"\\/\b\f\n\r\t\x01\x1f\x7f<>&\xC2\xA9\xE2\x80\xA8\xA9\xED\xA0\xF0\x9F\x98\x80\xFF"s;
  // The fixed start value makes the sequence the same on each run, so a failing round can be
  // repeated.
  uint64_t state = 42;
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    // Lengths run from 0 to 39, with 75 rounds for each length.
    const int length = round % 40;
    for (int i = 0; i < length; ++i) {
      // A linear congruential step; unsigned arithmetic wraps at 2 to the 64th, which is well
      // defined. The low bits of such a generator repeat quickly, so the index below is taken from
      // the high ones.
      state = state * 6364136223846793005ULL + 1442695040888963407ULL;
      text.push_back(alphabet[(state >> 33) % alphabet.size()]);
    }
    const std::string quoted = Quote(text);
    // The written form is plain ASCII apart from valid UTF-8, with no raw control byte.
    ASSERT_TRUE(IsValidUtf8(quoted)) << quoted;
    for (unsigned char c : quoted) ASSERT_GE(c, 0x20) << quoted;
    ASSERT_EQ(quoted.find_first_of("<>&"), std::string::npos) << quoted;
    // Quoting loses nothing beyond the repair: reading the text back gives what ToValidUtf8 makes
    // of the original bytes.
    ASSERT_EQ(ParsedString(quoted), ToValidUtf8(text)) << quoted;
    // Validity and repair must agree: a text is valid exactly when the repair leaves it unchanged.
    ASSERT_EQ(IsValidUtf8(text), ToValidUtf8(text) == text);
  }
}

TEST(KindNameTest, NamesEveryKind) {
  EXPECT_EQ(KindName(boost::json::value(nullptr)), "null");
  EXPECT_EQ(KindName(boost::json::value(true)), "a boolean");
  EXPECT_EQ(KindName(boost::json::value(1.5)), "a number");
  // 2 to the 63rd is one more than int64_t can hold, so Boost.JSON stores it as an unsigned kind
  // of its own. It must get the same name as the double above.
  EXPECT_EQ(KindName(boost::json::value(uint64_t{1} << 63)), "a number");
  EXPECT_EQ(KindName(boost::json::value("s")), "a string");
  EXPECT_EQ(KindName(boost::json::value(boost::json::array())), "an array");
  EXPECT_EQ(KindName(boost::json::value(boost::json::object())), "an object");
}

}  // namespace
}  // namespace corvane::platform::json
