// An instant to the nanosecond with the zone offset it was written in, over years 1 to 9999
// and beyond (the zero value is 0001-01-01T00:00:00Z), and the text forms it is shown in.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace corvane::platform::time {

// The current second as strftime text, formatted only when the second changes, so that a
// burst of log lines shares one formatting. Keep one per thread (thread_local).
class SecondText {
 public:
  enum class Zone { kUtc, kLocal };
  SecondText(const char* format, Zone zone) : format_(format), zone_(zone) {}
  std::string Now();

 private:
  const char* format_;
  Zone zone_;
  long long second_ = -1;
  char text_[48] = {};
};

struct Timestamp {
  // Seconds since 0001-01-01T00:00:00Z (proleptic Gregorian, UTC), so the zero value is the
  // zero timestamp.
  int64_t seconds = 0;
  int32_t nanos = 0;           // 0 .. 999'999'999
  int32_t offset_seconds = 0;  // the zone offset the value carries (east of UTC positive)

  bool IsZero() const { return seconds == 0 && nanos == 0; }
  // Instants compare whatever offset they carry.
  friend bool operator==(const Timestamp& a, const Timestamp& b) {
    return a.seconds == b.seconds && a.nanos == b.nanos;
  }
  friend std::strong_ordering operator<=>(const Timestamp& a, const Timestamp& b) {
    if (auto c = a.seconds <=> b.seconds; c != 0) return c;
    return a.nanos <=> b.nanos;
  }
  // Same instant and same offset.
  bool Identical(const Timestamp& other) const {
    return *this == other && offset_seconds == other.offset_seconds;
  }
};

// The clock, in UTC.
Timestamp Now();
// From Unix time.
Timestamp FromUnix(int64_t unix_seconds, int32_t nanos, int32_t offset_seconds = 0);
int64_t ToUnixSeconds(const Timestamp& t);

// Civil fields of the instant as shown in the zone it carries.
struct Civil {
  int64_t year;
  int month, day, hour, minute, second;
  int weekday;  // 0 = Sunday
  int32_t nanos;
};
Civil ToCivil(const Timestamp& t);

// RFC 3339 reading: any date-time with or without a fraction (up to nine digits kept), "Z"/"z"
// or a numeric offset.
Result<Timestamp> ParseRfc3339(std::string_view text);
// RFC 3339 writing: trailing zeros of the fraction removed, "Z" for a zero offset. A year
// outside 0..9999 has no such form and is an error.
Result<std::string> FormatRfc3339(const Timestamp& t);
// The same text appended to `out`; on failure `out` is left as it was.
Error AppendRfc3339(std::string& out, const Timestamp& t);

// "2024-03-02 10:00:05.5 +0000 UTC": the zone abbreviation is UTC for a zero offset, the
// host's local abbreviation when the offset equals the local one at that instant, else the
// offset digits again.
std::string FormatDateTime(const Timestamp& t);
// "Sunday, 03 March 24 08:00:00 UTC" (zone named as above, or "+hhmm" without a name).
std::string FormatLong(const Timestamp& t);
// RFC 5322 date-time of an instant in the host's local zone: "Mon, 02 Jan 2006 15:04:05 -0700".
std::string FormatRfc5322Local(const Timestamp& t);

// HTTP dates (RFC 9110) of Unix seconds: IMF-fixdate when writing ("Sun, 06 Nov 1994
// 08:49:37 GMT"); IMF-fixdate, the RFC 850 form and the asctime form when reading.
std::string FormatHttpDate(int64_t unix_seconds);
std::optional<int64_t> ParseHttpDate(std::string_view text);

}  // namespace corvane::platform::time
