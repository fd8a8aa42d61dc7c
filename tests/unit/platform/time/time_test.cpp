/*
 * Checks that instants survive the trip between Unix seconds, calendar fields and their text
 * forms, using the C library and fixed tables as the reference. A Timestamp carries an instant
 * plus the offset it is shown in, and much of the code here separates the two: comparison looks at
 * the instant, while the calendar fields and most text forms follow the offset. Tests whose result
 * depends on the host zone install one through ScopedZone, which changes the environment of the
 * whole process, so they must not run beside other threads that read the zone.
 */
#include "platform/time/time.hpp"

#include <time.h>

#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace corvane::platform::time {
namespace {

// Parses text that has to be valid. The check is the non-fatal EXPECT form because the fatal
// ASSERT macros can only be used in functions returning void; after a failure the caller therefore
// still receives whatever value came with the error.
Timestamp MustParse(std::string_view text) {
  auto [t, err] = ParseRfc3339(text);
  EXPECT_FALSE(err) << text << ": " << err.message();
  return t;
}

std::string MustFormat(const Timestamp& t) {
  auto [text, err] = FormatRfc3339(t);
  EXPECT_FALSE(err) << err.message();
  return text;
}

// Sets the host zone for one test and restores the previous one afterwards. POSIX zone
// strings need no zone database.
class ScopedZone {
 public:
  // The old value is copied into a string before setenv runs, since the pointer from getenv may
  // stop being valid once the variable changes. tzset then makes the C library take up the new
  // zone.
  explicit ScopedZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) saved_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  // Puts back the exact earlier state: a variable that was unset is removed again rather than left
  // empty, and tzset is repeated so that the library does not keep the test's zone.
  ~ScopedZone() {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  // Holds no value when TZ was not set at all, which is different from TZ set to an empty string.
  std::optional<std::string> saved_;
};

TEST(CivilTest, ZeroValueIsFirstInstantOfYearOne) {
  const Timestamp zero{};
  EXPECT_TRUE(zero.IsZero());
  const Civil c = ToCivil(zero);
  EXPECT_EQ(c.year, 1);
  EXPECT_EQ(c.month, 1);
  EXPECT_EQ(c.day, 1);
  EXPECT_EQ(c.hour, 0);
  EXPECT_EQ(c.weekday, 1);  // a Monday in the proleptic Gregorian calendar
  EXPECT_EQ(MustFormat(zero), "0001-01-01T00:00:00Z");
  EXPECT_TRUE(MustParse("0001-01-01T00:00:00Z").IsZero());
}

TEST(CivilTest, AgreesWithTheCLibraryFromYearOneTo9999) {
  // A deterministic walk over instants of the whole range, compared with gmtime_r.
  const int64_t first = -62135596800;  // 0001-01-01T00:00:00Z
  const int64_t last = 253402300799;   // 9999-12-31T23:59:59Z
  uint64_t state = 12345;
  for (int i = 0; i < 20000; ++i) {
    // A linear congruential step that relies on unsigned wrap-around. The fixed seed yields the
    // same instants on every run, so a failure can be repeated.
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    // The low 11 bits are shifted out because the low bits of such a generator repeat after short
    // periods. Adding 1 to the span makes the last second of 9999 reachable: the remainder runs
    // from 0 to last - first.
    const int64_t unix_seconds =
        first + static_cast<int64_t>((state >> 11) % static_cast<uint64_t>(last - first + 1));
    const time_t tt = unix_seconds;
    struct tm tm {};
    ASSERT_NE(gmtime_r(&tt, &tm), nullptr);
    const Timestamp t = FromUnix(unix_seconds, 0);
    EXPECT_EQ(ToUnixSeconds(t), unix_seconds);
    const Civil c = ToCivil(t);
    // struct tm counts years from 1900 and months from 0, so both are adjusted before the
    // comparison; its weekday already starts with Sunday as 0, as Civil's does.
    ASSERT_EQ(c.year, tm.tm_year + 1900LL) << unix_seconds;
    ASSERT_EQ(c.month, tm.tm_mon + 1) << unix_seconds;
    ASSERT_EQ(c.day, tm.tm_mday) << unix_seconds;
    ASSERT_EQ(c.hour, tm.tm_hour) << unix_seconds;
    ASSERT_EQ(c.minute, tm.tm_min) << unix_seconds;
    ASSERT_EQ(c.second, tm.tm_sec) << unix_seconds;
    ASSERT_EQ(c.weekday, tm.tm_wday) << unix_seconds;
    // And the text form reads back as the same instant.
    ASSERT_EQ(MustParse(MustFormat(t)), t) << unix_seconds;
  }
}

TEST(CivilTest, ShownInTheOffsetItCarries) {
  // 2024-03-03T00:30:00+05:30 is still 2 March in UTC.
  const Timestamp t = MustParse("2024-03-03T00:30:00+05:30");
  EXPECT_EQ(ToUnixSeconds(t), 1709406000);
  const Civil local = ToCivil(t);
  EXPECT_EQ(local.day, 3);
  EXPECT_EQ(local.hour, 0);
  EXPECT_EQ(local.minute, 30);
  Timestamp utc = t;
  // Changing the offset moves only the displayed clock, not the instant: 00:30 on the 3rd less
  // 5:30 is 19:00 on the 2nd.
  utc.offset_seconds = 0;
  EXPECT_EQ(ToCivil(utc).day, 2);
  EXPECT_EQ(ToCivil(utc).hour, 19);
}

TEST(Rfc3339Test, ReadsAndWritesBack) {
  // One row gives the input, the three values a Timestamp must hold and the text it is written
  // back as. The offset is in seconds east of UTC, so -05:30 is -(5 * 3600 + 30 * 60) = -19800,
  // and 04:41:12 at that offset is the same second as 10:11:12Z.
  struct Case {
    std::string_view text;
    int64_t unix_seconds;
    int32_t nanos;
    int32_t offset;
    std::string_view written;
  };
  const Case cases[] = {
      {"1970-01-01T00:00:00Z", 0, 0, 0, "1970-01-01T00:00:00Z"},
      {"2020-05-04T10:11:12.5Z", 1588587072, 500'000'000, 0, "2020-05-04T10:11:12.5Z"},
      // Lower-case separators are RFC 3339 too; the written form uses upper case.
      {"2020-05-04t10:11:12z", 1588587072, 0, 0, "2020-05-04T10:11:12Z"},
      // Trailing zeros of the fraction go; a zero fraction vanishes.
      {"2020-05-04T10:11:12.500Z", 1588587072, 500'000'000, 0, "2020-05-04T10:11:12.5Z"},
      {"2020-05-04T10:11:12.000000000Z", 1588587072, 0, 0, "2020-05-04T10:11:12Z"},
      {"2020-05-04T10:11:12.000000001Z", 1588587072, 1, 0, "2020-05-04T10:11:12.000000001Z"},
      // Digits below the nanosecond are dropped, not rounded.
      {"2020-05-04T10:11:12.1234567899Z", 1588587072, 123'456'789, 0,
       "2020-05-04T10:11:12.123456789Z"},
      {"2020-05-04T12:11:12+02:00", 1588587072, 0, 7200, "2020-05-04T12:11:12+02:00"},
      {"2020-05-04T04:41:12.25-05:30", 1588587072, 250'000'000, -19800,
       "2020-05-04T04:41:12.25-05:30"},
      {"2020-05-04T10:11:12+00:00", 1588587072, 0, 0, "2020-05-04T10:11:12Z"},
      {"2020-05-04T10:11:12-00:00", 1588587072, 0, 0, "2020-05-04T10:11:12Z"},
      {"2020-05-05T09:10:12+22:59", 1588587072, 0, 82740, "2020-05-05T09:10:12+22:59"},
      {"2024-02-29T23:59:59Z", 1709251199, 0, 0, "2024-02-29T23:59:59Z"},
      {"2000-02-29T00:00:00Z", 951782400, 0, 0, "2000-02-29T00:00:00Z"},
      {"0000-01-01T00:00:00Z", -62167219200, 0, 0, "0000-01-01T00:00:00Z"},
      {"9999-12-31T23:59:59.999999999Z", 253402300799, 999'999'999, 0,
       "9999-12-31T23:59:59.999999999Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto [t, err] = ParseRfc3339(c.text);
    // A refused row stops the test here, before the fields of a value that was never parsed are
    // compared.
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(ToUnixSeconds(t), c.unix_seconds);
    EXPECT_EQ(t.nanos, c.nanos);
    EXPECT_EQ(t.offset_seconds, c.offset);
    EXPECT_EQ(MustFormat(t), c.written);
  }
}

TEST(Rfc3339Test, RefusesWhatIsNotAnRfc3339DateTime) {
  const std::string_view cases[] = {
      "",
      "2020-05-04",
      "2020-05-04T10:11:12",     // no zone
      "2020-05-04 10:11:12Z",    // space for T
      "2020-05-04T10:11:12.Z",   // fraction without digits
      "2020-05-04T10:11:12,5Z",  // comma fraction
      "2020-05-04T10:11:12ZZ",
      "2020-05-04T10:11:12Z ",  // trailing space
      " 2020-05-04T10:11:12Z",
      "2020-5-04T10:11:12Z",
      "20200-05-04T10:11:12Z",
      "-001-05-04T10:11:12Z",
      "2020-00-04T10:11:12Z",
      "2020-13-04T10:11:12Z",
      "2020-05-00T10:11:12Z",
      "2020-04-31T10:11:12Z",
      "2023-02-29T10:11:12Z",  // not a leap year
      "1900-02-29T10:11:12Z",  // nor is 1900
      "2020-05-04T24:00:00Z",
      "2020-05-04T10:60:12Z",
      "2020-05-04T10:11:60Z",  // no leap seconds
      "2020-05-04T10:11:12+24:00",
      "2020-05-04T10:11:12+02:60",
      "2020-05-04T10:11:12+0200",
      "2020-05-04T10:11:12+2:00",
      "2020-05-04T10:11:12 +02:00",
      "2020-05-04T10:11:12UTC",
      "2020-05-04T1a:11:12Z",
  };
  for (std::string_view text : cases) {
    auto [t, err] = ParseRfc3339(text);
    EXPECT_TRUE(err) << "accepted \"" << text << "\"";
    // The message has to name the format as well, so that whoever supplied the text learns what
    // was expected.
    EXPECT_NE(err.message().find("RFC 3339"), std::string::npos) << err.message();
  }
}

TEST(Rfc3339Test, YearOutsideFourDigitsHasNoTextForm) {
  // Year 0 is a leap year in this calendar, so it begins 366 days, or 31622400 seconds, before
  // year 1: -62135596800 - 31622400 = -62167219200. One second less falls outside the four-digit
  // years.
  const Timestamp before_year_zero = FromUnix(-62167219200 - 1, 0);  // -0001-12-31T23:59:59Z
  const Timestamp year_10000 = FromUnix(253402300800, 0);            // 10000-01-01T00:00:00Z
  for (const Timestamp& t : {before_year_zero, year_10000}) {
    auto [text, err] = FormatRfc3339(t);
    EXPECT_TRUE(err) << text;
    EXPECT_TRUE(text.empty());
  }
  // The year is the one in the zone the value carries: the same instant, shown two hours
  // earlier, is still in 9999.
  Timestamp shifted = year_10000;
  shifted.offset_seconds = -7200;
  EXPECT_EQ(MustFormat(shifted), "9999-12-31T22:00:00-02:00");
}

TEST(TimestampTest, InstantsCompareWhateverTheirOffset) {
  const Timestamp utc = MustParse("2020-05-04T10:11:12.5Z");
  const Timestamp paris = MustParse("2020-05-04T12:11:12.5+02:00");
  EXPECT_EQ(utc, paris);
  // Identical is stricter than equality: it also tells the offsets apart, though both values
  // denote 10:11:12.5 in UTC.
  EXPECT_FALSE(utc.Identical(paris));
  EXPECT_TRUE(utc.Identical(MustParse("2020-05-04T10:11:12.500Z")));
  // The clock reading 12:11:12.4 looks later, but at +02:00 it is 10:11:12.4 in UTC, a tenth of a
  // second before the other value.
  EXPECT_LT(MustParse("2020-05-04T12:11:12.4+02:00"), utc);
  EXPECT_GT(MustParse("2020-05-04T10:11:12.500000001Z"), paris);
}

TEST(TimestampTest, FromUnixNormalisesNanoseconds) {
  // A negative count borrows a second, so 10 s less 1 ns becomes 9 s and 999999999 ns; in the last
  // check, 1500000000 ns carries one second and leaves half of one.
  const Timestamp t = FromUnix(10, -1);
  EXPECT_EQ(ToUnixSeconds(t), 9);
  EXPECT_EQ(t.nanos, 999'999'999);
  EXPECT_EQ(MustFormat(FromUnix(0, 1'500'000'000)), "1970-01-01T00:00:01.5Z");
}

TEST(TimestampTest, NowIsUtcAndCurrent) {
  // The two readings bracket the call, and equality is allowed on both sides because all three
  // usually fall within the same second.
  const time_t before = ::time(nullptr);
  const Timestamp now = Now();
  const time_t after = ::time(nullptr);
  EXPECT_EQ(now.offset_seconds, 0);
  EXPECT_GE(ToUnixSeconds(now), before);
  EXPECT_LE(ToUnixSeconds(now), after);
}

TEST(DateTimeFormTest, ZoneNamedByOffsetAndHostZone) {
  // Central European time: +01:00 "CET" in winter, +02:00 "CEST" in summer.
  const ScopedZone zone("CET-1CEST,M3.5.0,M10.5.0/3");
  struct Case {
    std::string_view rfc3339;
    std::string_view date_time;
    std::string_view long_form;
  };
  const Case cases[] = {
      {"2024-03-02T10:00:05.5Z", "2024-03-02 10:00:05.5 +0000 UTC",
       "Saturday, 02 March 24 10:00:05 UTC"},
      {"0001-01-01T00:00:00Z", "0001-01-01 00:00:00 +0000 UTC",
       "Monday, 01 January 01 00:00:00 UTC"},
      {"2024-03-03T08:00:00.000000001Z", "2024-03-03 08:00:00.000000001 +0000 UTC",
       "Sunday, 03 March 24 08:00:00 UTC"},
      // The host's offset at that instant: its abbreviation.
      {"2024-07-14T12:00:00+02:00", "2024-07-14 12:00:00 +0200 CEST",
       "Sunday, 14 July 24 12:00:00 CEST"},
      {"2024-01-14T12:00:00+01:00", "2024-01-14 12:00:00 +0100 CET",
       "Sunday, 14 January 24 12:00:00 CET"},
      // The summer offset in winter is not the host's: digits again.
      {"2024-01-14T12:00:00+02:00", "2024-01-14 12:00:00 +0200 +0200",
       "Sunday, 14 January 24 12:00:00 +0200"},
      {"2024-07-14T12:00:00.25-05:30", "2024-07-14 12:00:00.25 -0530 -0530",
       "Sunday, 14 July 24 12:00:00 -0530"},
      {"1999-12-31T23:59:59+00:00", "1999-12-31 23:59:59 +0000 UTC",
       "Friday, 31 December 99 23:59:59 UTC"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rfc3339);
    const Timestamp t = MustParse(c.rfc3339);
    EXPECT_EQ(FormatDateTime(t), c.date_time);
    // The long form drops the fraction and keeps two digits of the year, so 2024 shows as 24, 1999
    // as 99 and year 1 as 01.
    EXPECT_EQ(FormatLong(t), c.long_form);
  }
}

TEST(DateTimeFormTest, UtcNamedUtcWhateverTheHostZone) {
  // The host is three hours ahead here, so a zero offset cannot be named by matching the host's
  // abbreviation; +03:00 does match and becomes XST.
  const ScopedZone zone("XST-3");
  const Timestamp t = MustParse("2024-03-02T10:00:05Z");
  EXPECT_EQ(FormatDateTime(t), "2024-03-02 10:00:05 +0000 UTC");
  EXPECT_EQ(FormatDateTime(MustParse("2024-03-02T13:00:05+03:00")),
            "2024-03-02 13:00:05 +0300 XST");
}

TEST(Rfc5322Test, ShowsTheInstantInTheHostZone) {
  const Timestamp t = MustParse("2024-03-03T08:00:00.75+04:00");  // 04:00:00.75Z
  struct Case {
    const char* tz;
    std::string_view expected;
  };
  const Case cases[] = {
      {"UTC0", "Sun, 03 Mar 2024 04:00:00 +0000"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", "Sun, 03 Mar 2024 05:00:00 +0100"},
      {"EST5EDT,M3.2.0,M11.1.0", "Sat, 02 Mar 2024 23:00:00 -0500"},
      {"IST-5:30", "Sun, 03 Mar 2024 09:30:00 +0530"},
  };
  for (const Case& c : cases) {
    // Built inside the loop, so each zone is undone before the next row sets its own. The value's
    // own +04:00 plays no part in the output: 04:00 UTC becomes 23:00 of the day before at -0500,
    // which changes the weekday too.
    const ScopedZone zone(c.tz);
    EXPECT_EQ(FormatRfc5322Local(t), c.expected) << c.tz;
  }
  const ScopedZone summer("CET-1CEST,M3.5.0,M10.5.0/3");
  EXPECT_EQ(FormatRfc5322Local(MustParse("2024-07-01T00:00:00Z")),
            "Mon, 01 Jul 2024 02:00:00 +0200");
}

TEST(HttpDateTest, FormatAndParse) {
  constexpr int64_t kModified = 1614834367;  // 2021-03-04 05:06:07 UTC
  constexpr const char* kModifiedText = "Thu, 04 Mar 2021 05:06:07 GMT";
  EXPECT_EQ(FormatHttpDate(kModified), kModifiedText);
  EXPECT_EQ(FormatHttpDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(ParseHttpDate(kModifiedText), kModified);
  // The older two HTTP date forms are read as well: one has a two-digit year, where 21 means 2021,
  // and the other pads the day with a space and names no zone, yet is taken as GMT.
  EXPECT_EQ(ParseHttpDate("Thursday, 04-Mar-21 05:06:07 GMT"), kModified);
  EXPECT_EQ(ParseHttpDate("Thu Mar  4 05:06:07 2021"), kModified);
  // A valid date followed by more text is refused as a whole rather than read up to the point
  // where it stops matching.
  EXPECT_EQ(ParseHttpDate("Thu, 04 Mar 2021 05:06:07 GMT trailing"), std::nullopt);
  EXPECT_EQ(ParseHttpDate(""), std::nullopt);
}

}  // namespace
}  // namespace corvane::platform::time
