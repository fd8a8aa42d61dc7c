/*
 * Converts between instants, calendar fields and the text forms of dates. A Timestamp counts UTC
 * seconds from 0001-01-01 and carries nanoseconds and a zone offset; ToCivil applies the offset to
 * get the fields the formatters print, and ParseRfc3339 goes the other way. FromUnix and
 * ToUnixSeconds shift between that count and the Unix epoch. Zone names come from the host's C
 * library, asked anew for each timestamp that needs one. SecondText stands apart and caches the
 * formatted text of the current second.
 */
#include "platform/time/time.hpp"

#include <time.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <limits>
#include <optional>

namespace corvane::platform::time {

std::string SecondText::Now() {
  const std::time_t now = std::time(nullptr);
  // Calls within one second reuse text_, so the conversion and strftime run only when the second
  // changes. Testing for a difference rather than a later time also refreshes the text after the
  // clock is set back.
  if (now != second_) {
    std::tm tm{};
    if (zone_ == Zone::kUtc) {
      gmtime_r(&now, &tm);
    } else {
      localtime_r(&now, &tm);
    }
    std::strftime(text_, sizeof text_, format_, &tm);
    second_ = now;
  }
  return text_;
}
namespace {

constexpr int64_t kSecondsPerDay = 86'400;
// Days from 0001-01-01 to 1970-01-01 in the proleptic Gregorian calendar.
constexpr int64_t kDaysZeroToUnix = 719'162;
// 62,135,596,800, which is the value of Timestamp::seconds at the Unix epoch.
constexpr int64_t kSecondsZeroToUnix = kDaysZeroToUnix * kSecondsPerDay;

constexpr std::array<const char*, 7> kWeekdays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                  "Thursday", "Friday", "Saturday"};
constexpr std::array<const char*, 12> kMonths = {"January",   "February", "March",    "April",
                                                 "May",       "June",     "July",     "August",
                                                 "September", "October",  "November", "December"};

// Rounds down where C++ division truncates toward zero, so that instants before an epoch fall in
// the right day: -1 / 86400 is 0, but FloorDiv(-1, 86400) is -1. b must not be zero.
int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Clamps to the int64 limit on the side of the overflow. A sum overflows only when both operands
// have the same sign, so the sign of b alone tells which limit applies.
int64_t SaturatingAdd(int64_t a, int64_t b) {
  int64_t sum;
  if (__builtin_add_overflow(a, b, &sum)) {
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return sum;
}

bool IsLeap(int64_t year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

// month indexes the table, so it must already be known to lie in 1..12.
int DaysIn(int month, int64_t year) {
  static constexpr std::array<int, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && IsLeap(year)) return 29;
  return kDays[month - 1];
}

// Days since 1970-01-01 of a civil date (H. Hinnant's algorithm, valid for any int64 year
// that keeps the result in range).
int64_t DaysFromCivil(int64_t y, int m, int d) {
  // Years are counted from March here, so January and February belong to the year before and a
  // leap day comes last, where it shifts no other month.
  y -= m <= 2;
  const int64_t era = FloorDiv(y, 400);
  const int64_t yoe = y - era * 400;
  // (153 * n + 2) / 5 is the number of days before the nth month after March: for April n is 1,
  // and 155 / 5 = 31, the length of March.
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146,097 days, and 719,468 days lie between 0000-03-01 and 1970-01-01.
  // For 1970-01-01 itself, era 4 gives 584,388 and doe is 135,080, so the result is 0.
  return era * 146'097 + doe - 719'468;
}

struct Date {
  int64_t year;
  int month, day;
};

// The inverse of DaysFromCivil, working with the same eras and the same years that start in March.
Date CivilFromDays(int64_t z) {
  z += 719'468;
  const int64_t era = FloorDiv(z, 146'097);
  const int64_t doe = z - era * 146'097;
  // Takes the leap days out of doe so that dividing by 365 gives the year of the era. The last
  // term matters on the final day only: doe 146,096 would otherwise give 146,000 / 365 = 400
  // instead of 399.
  const int64_t yoe = (doe - doe / 1460 + doe / 36'524 - doe / 146'096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // January and February were counted with the year before, so they get one year back.
  return {yoe + era * 400 + (month <= 2), month, day};
}

// Decimal digits of a non-negative value, zero-padded to at least `width`; a negative value
// gets a leading "-" before the padded digits.
void AppendInt(std::string& out, int64_t value, int width) {
  // Holds the digits in reverse order; a uint64 has at most 20. Padding goes straight to out, so
  // width is not bound by this size.
  char buf[24];
  int n = 0;
  // Negating in unsigned arithmetic also works for the smallest int64, whose positive counterpart
  // an int64 cannot hold.
  uint64_t u = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  do {
    buf[n++] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u != 0);
  if (value < 0) out.push_back('-');
  for (int i = n; i < width; ++i) out.push_back('0');
  while (n > 0) out.push_back(buf[--n]);
}

// ".5", ".123456789"; nothing for a zero fraction.
void AppendFraction(std::string& out, int32_t nanos) {
  if (nanos == 0) return;
  char digits[9];
  int32_t v = nanos;
  // Fills all nine places so that leading zeros survive: 5,000,000 becomes "005000000", which is
  // then cut to ".005". nanos must lie in 0..999,999,999.
  for (int i = 8; i >= 0; --i) {
    digits[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  int len = 9;
  while (len > 0 && digits[len - 1] == '0') --len;
  out.push_back('.');
  out.append(digits, len);
}

// "+0200", "-0530": hours and minutes of the offset, any seconds dropped.
void AppendOffset(std::string& out, int32_t offset_seconds, bool colon) {
  const int32_t minutes_total = offset_seconds / 60;
  out.push_back(minutes_total < 0 ? '-' : '+');
  // The sign is taken off before splitting, because / and % would carry it into both parts:
  // -19,800 seconds are -330 minutes, written as "-", "05" and "30".
  const int32_t abs_minutes = minutes_total < 0 ? -minutes_total : minutes_total;
  AppendInt(out, abs_minutes / 60, 2);
  if (colon) out.push_back(':');
  AppendInt(out, abs_minutes % 60, 2);
}

struct LocalZone {
  int32_t offset_seconds;
  std::string abbreviation;
};

// The host's zone at the instant, as the C library sees it (TZ or /etc/localtime).
std::optional<LocalZone> LocalZoneAt(const Timestamp& t) {
  const int64_t unix_seconds = ToUnixSeconds(t);
  const time_t tt = static_cast<time_t>(unix_seconds);
  // Where time_t is narrower than 64 bits the cast can change the value; such an instant gets no
  // zone rather than that of another time.
  if (static_cast<int64_t>(tt) != unix_seconds) return std::nullopt;
  // localtime_r is not required to pick up a changed TZ by itself.
  tzset();
  struct tm tm {};
  if (localtime_r(&tt, &tm) == nullptr) return std::nullopt;
  return LocalZone{static_cast<int32_t>(tm.tm_gmtoff), tm.tm_zone ? tm.tm_zone : ""};
}

// The name a timestamp's zone is shown with, or "" when it has none.
std::string ZoneAbbreviation(const Timestamp& t) {
  // Decided before the host is asked, so a host zone that happens to be at offset zero is shown as
  // UTC too.
  if (t.offset_seconds == 0) return "UTC";
  const auto local = LocalZoneAt(t);
  // The host's name fits only if its offset at that very instant matches. A +0200 timestamp in
  // winter, on a host then at +0100, gets no name, and AppendZoneName writes the number instead.
  if (local && local->offset_seconds == t.offset_seconds) return local->abbreviation;
  return "";
}

void AppendZoneName(std::string& out, const Timestamp& t) {
  const std::string abbreviation = ZoneAbbreviation(t);
  if (abbreviation.empty()) {
    AppendOffset(out, t.offset_seconds, /*colon=*/false);
  } else {
    out += abbreviation;
  }
}

// Three numbers joined by the separator, the last two in two digits: "2006-01-02", "15:04:05".
void AppendJoined(std::string& out, int64_t first, int first_width, char separator, int second,
                  int third) {
  AppendInt(out, first, first_width);
  out.push_back(separator);
  AppendInt(out, second, 2);
  out.push_back(separator);
  AppendInt(out, third, 2);
}
void AppendDate(std::string& out, const Civil& c) {
  AppendJoined(out, c.year, 4, '-', c.month, c.day);
}
void AppendClock(std::string& out, const Civil& c) {
  AppendJoined(out, c.hour, 2, ':', c.minute, c.second);
}

// "Mon, 02 Jan 2006 15:04:05 " (the zone follows), as RFC 5322 and HTTP write dates.
std::string ShortDateTime(const Civil& c) {
  std::string out(kWeekdays[c.weekday], 3);
  out += ", ";
  AppendInt(out, c.day, 2);
  out.push_back(' ');
  out.append(kMonths[c.month - 1], 3);
  out.push_back(' ');
  AppendInt(out, c.year, 4);
  out.push_back(' ');
  AppendClock(out, c);
  out.push_back(' ');
  return out;
}

std::string ParseError(std::string_view text, std::string_view reason) {
  constexpr size_t kShown = 64;
  // Quotes at most 64 bytes of the input, so that a huge text does not make a huge message.
  std::string shown(text.substr(0, kShown));
  if (text.size() > kShown) shown += "...";
  return "parsing time \"" + shown + "\" as an RFC 3339 date-time: " + std::string(reason);
}

// Exactly `count` decimal digits at text[pos].
bool Digits(std::string_view text, size_t pos, size_t count, int& value) {
  // The pointers are not checked against the text, so the caller must make sure that pos + count
  // does not pass its end.
  const char* first = text.data() + pos;
  const char* last = first + count;
  unsigned digits = 0;  // unsigned, so that no sign is taken
  const auto [end, ec] = std::from_chars(first, last, digits);
  value = static_cast<int>(digits);
  // from_chars stops at the first character that is no digit, so end reaches last only when all
  // count characters are digits.
  return ec == std::errc() && end == last;
}

}  // namespace

Timestamp Now() {
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  return FromUnix(ts.tv_sec, static_cast<int32_t>(ts.tv_nsec));
}

Timestamp FromUnix(int64_t unix_seconds, int32_t nanos, int32_t offset_seconds) {
  if (nanos < 0 || nanos >= 1'000'000'000) {
    // Moves whole seconds out of nanos, rounding down so that the remainder is never negative:
    // nanos of -1 takes one second off and leaves 999,999,999.
    unix_seconds = SaturatingAdd(unix_seconds, FloorDiv(nanos, 1'000'000'000));
    nanos = static_cast<int32_t>(nanos - FloorDiv(nanos, 1'000'000'000) * 1'000'000'000);
  }
  return {SaturatingAdd(unix_seconds, kSecondsZeroToUnix), nanos, offset_seconds};
}

// Undoes the shift made by FromUnix, except for values that were clamped at an int64 limit.
int64_t ToUnixSeconds(const Timestamp& t) { return SaturatingAdd(t.seconds, -kSecondsZeroToUnix); }

Civil ToCivil(const Timestamp& t) {
  // Split first and add the offset to the time of day, so no sum can overflow.
  int64_t days = FloorDiv(t.seconds, kSecondsPerDay);
  int64_t second_of_day = t.seconds % kSecondsPerDay;
  if (second_of_day < 0) second_of_day += kSecondsPerDay;
  // The sum can leave the day on either side, which carry then repairs: 01:00 UTC at offset -7200
  // gives -3600, so carry is -1 and the time becomes 82,800 seconds, 23:00 on the day before.
  second_of_day += t.offset_seconds;
  const int64_t carry = FloorDiv(second_of_day, kSecondsPerDay);
  days += carry;
  second_of_day -= carry * kSecondsPerDay;

  const int64_t unix_days = days - kDaysZeroToUnix;
  const Date date = CivilFromDays(unix_days);
  Civil civil{};
  civil.year = date.year;
  civil.month = date.month;
  civil.day = date.day;
  civil.hour = static_cast<int>(second_of_day / 3600);
  civil.minute = static_cast<int>(second_of_day / 60 % 60);
  civil.second = static_cast<int>(second_of_day % 60);
  // 1970-01-01 was a Thursday.
  civil.weekday = static_cast<int>(unix_days - FloorDiv(unix_days + 4, 7) * 7 + 4);
  civil.nanos = t.nanos;
  return civil;
}

Result<Timestamp> ParseRfc3339(std::string_view text) {
  // 2006-01-02T15:04:05 then an optional fraction, then Z or ±hh:mm.
  constexpr size_t kDateTimeLength = 19;
  // The one character beyond the date and time is the shortest zone, "Z". This check also makes
  // the fixed positions below and text[pos] after them readable.
  if (text.size() < kDateTimeLength + 1) return {{}, Error(ParseError(text, "too short"))};
  int year, month, day, hour, minute, second;
  if (!Digits(text, 0, 4, year) || text[4] != '-' || !Digits(text, 5, 2, month) || text[7] != '-' ||
      !Digits(text, 8, 2, day) || (text[10] != 'T' && text[10] != 't') ||
      !Digits(text, 11, 2, hour) || text[13] != ':' || !Digits(text, 14, 2, minute) ||
      text[16] != ':' || !Digits(text, 17, 2, second)) {
    return {{}, Error(ParseError(text, "not of the form YYYY-MM-DDTHH:MM:SS"))};
  }
  if (month < 1 || month > 12) return {{}, Error(ParseError(text, "month out of range"))};
  // Must follow the month check, since DaysIn uses the month as an index.
  if (day < 1 || day > DaysIn(month, year)) {
    return {{}, Error(ParseError(text, "day out of range"))};
  }
  if (hour > 23) return {{}, Error(ParseError(text, "hour out of range"))};
  if (minute > 59) return {{}, Error(ParseError(text, "minute out of range"))};
  // A leap second written as :60 is refused.
  if (second > 59) return {{}, Error(ParseError(text, "second out of range"))};

  size_t pos = kDateTimeLength;
  int32_t nanos = 0;
  if (text[pos] == '.') {
    ++pos;
    const size_t start = pos;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') ++pos;
    if (pos == start) return {{}, Error(ParseError(text, "fraction without digits"))};
    // Digits below the nanosecond are dropped.
    int kept = static_cast<int>(std::min<size_t>(pos - start, 9));
    Digits(text, start, kept, nanos);
    // Scales the kept digits up to nanoseconds: ".5" is read as 5 with kept at 1, and eight
    // multiplications make it 500,000,000.
    for (; kept < 9; ++kept) nanos *= 10;
  }

  int32_t offset = 0;
  const std::string_view zone = text.substr(pos);
  // The whole remainder is compared, so nothing may follow the zone.
  if (zone == "Z" || zone == "z") {
    offset = 0;
  } else {
    int zone_hours, zone_minutes;
    if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || !Digits(zone, 1, 2, zone_hours) ||
        zone[3] != ':' || !Digits(zone, 4, 2, zone_minutes)) {
      return {{}, Error(ParseError(text, "expected Z or a zone offset ±hh:mm at the end"))};
    }
    if (zone_hours > 23) return {{}, Error(ParseError(text, "zone offset hour out of range"))};
    if (zone_minutes > 59) {
      return {{}, Error(ParseError(text, "zone offset minute out of range"))};
    }
    offset = (zone_hours * 60 + zone_minutes) * 60;
    if (zone[0] == '-') offset = -offset;
  }

  // DaysFromCivil counts from 1970, while Timestamp counts from 0001-01-01.
  const int64_t days = DaysFromCivil(year, month, day) + kDaysZeroToUnix;
  const int64_t local_seconds = days * kSecondsPerDay + hour * 3600 + minute * 60 + second;
  // Local time minus the offset is UTC: 12:00:00+02:00 is stored as 10:00:00. The offset is kept
  // beside it, so that formatting shows the time in the zone it was written in.
  return {Timestamp{local_seconds - offset, nanos, offset}, Error()};
}

Error AppendRfc3339(std::string& out, const Timestamp& t) {
  // Both this check and the one on the year come before the first append, so out is unchanged when
  // an error is returned.
  if (t.offset_seconds <= -kSecondsPerDay || t.offset_seconds >= kSecondsPerDay) {
    return Error("timestamp zone offset outside of range (-24h, +24h)");
  }
  const Civil c = ToCivil(t);
  // Tests the year after the offset is applied, because that is the year printed; an offset can
  // move an instant across a year's end.
  if (c.year < 0 || c.year > 9999) {
    return Error("timestamp year " + std::to_string(c.year) +
                 " outside of range [0,9999] has no RFC 3339 form");
  }
  AppendDate(out, c);
  out.push_back('T');
  AppendClock(out, c);
  AppendFraction(out, c.nanos);
  if (t.offset_seconds == 0) {
    out.push_back('Z');
  } else {
    AppendOffset(out, t.offset_seconds, /*colon=*/true);
  }
  return {};
}

Result<std::string> FormatRfc3339(const Timestamp& t) {
  std::string out;
  // The longest form: 19 characters of date and time, 10 of fraction and 6 of offset.
  out.reserve(35);
  if (Error err = AppendRfc3339(out, t)) return {{}, err};
  return {std::move(out), Error()};
}

// Gives, for example, "2006-07-02 15:04:05.5 +0200 CEST" on a host in that zone. When no name is
// known, AppendZoneName writes the offset a second time.
std::string FormatDateTime(const Timestamp& t) {
  const Civil c = ToCivil(t);
  std::string out;
  AppendDate(out, c);
  out.push_back(' ');
  AppendClock(out, c);
  AppendFraction(out, c.nanos);
  out.push_back(' ');
  AppendOffset(out, t.offset_seconds, /*colon=*/false);
  out.push_back(' ');
  AppendZoneName(out, t);
  return out;
}

// Gives, for example, "Monday, 02 January 06 15:04:05 UTC", with a two-digit year and without the
// fraction.
std::string FormatLong(const Timestamp& t) {
  const Civil c = ToCivil(t);
  std::string out = kWeekdays[c.weekday];
  out += ", ";
  AppendInt(out, c.day, 2);
  out.push_back(' ');
  out += kMonths[c.month - 1];
  out.push_back(' ');
  AppendInt(out, c.year % 100, 2);
  out.push_back(' ');
  AppendClock(out, c);
  out.push_back(' ');
  AppendZoneName(out, t);
  return out;
}

std::string FormatRfc5322Local(const Timestamp& t) {
  Timestamp local = t;
  const auto zone = LocalZoneAt(t);
  // Replacing the offset keeps the instant, as seconds are counted in UTC; only the displayed zone
  // changes. When the host's zone cannot be found, the date is written at +0000.
  local.offset_seconds = zone ? zone->offset_seconds : 0;
  std::string out = ShortDateTime(ToCivil(local));
  AppendOffset(out, local.offset_seconds, /*colon=*/false);
  return out;
}

std::string FormatHttpDate(int64_t unix_seconds) {
  std::string out = ShortDateTime(ToCivil(FromUnix(unix_seconds, 0)));
  // The fixed name is right only for an offset of zero, so the default offset of FromUnix has to
  // stay zero.
  out += "GMT";
  return out;
}

std::optional<int64_t> ParseHttpDate(std::string_view text) {
  // strptime needs a terminated string, which a string_view does not promise.
  const std::string s(text);
  static const char* kFormats[] = {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT",
                                   "%a %b %e %H:%M:%S %Y"};
  for (const char* format : kFormats) {
    // Starts afresh for each format, since a failed attempt may already have filled some fields.
    struct tm tm {};
    const char* end = ::strptime(s.c_str(), format, &tm);
    // The format must use up the whole text, so trailing characters lead to the next format.
    // timegm reads the fields as UTC whatever the host's zone, and takes no account of the weekday
    // that was parsed.
    if (end != nullptr && *end == '\0') return ::timegm(&tm);
  }
  return std::nullopt;
}

}  // namespace corvane::platform::time
