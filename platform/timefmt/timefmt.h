// Points in time with their zone, and the time and duration texts this
// system reads and writes.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "platform/errors/errors.h"

namespace quindle::timefmt {

// A point in time (seconds and nanoseconds since the Unix epoch, UTC) with
// the zone offset it is shown in. nanos is in [0, 999999999].
struct Time {
  int64_t unixSeconds = 0;
  int32_t nanos = 0;
  int32_t offsetSeconds = 0;  // east of UTC

  friend bool operator==(const Time&, const Time&) = default;
};

Time Now();                             // UTC (offset 0)
Time NowLocal();                        // the machine's local zone offset
Time FromTimespec(const timespec& ts);  // UTC
Time ZeroTime();                        // 0001-01-01T00:00:00Z

// The calendar fields of a time in its own zone (proleptic Gregorian).
struct Civil {
  int64_t year = 1;
  int month = 1;  // 1..12
  int day = 1;    // 1..31
  int hour = 0;
  int minute = 0;
  int second = 0;
  int32_t nanos = 0;
  int weekday = 0;  // 0 = Sunday
};
Civil ToCivil(const Time& t);

// RFC 3339 with nanoseconds, "2006-01-02T15:04:05.999999999Z07:00": the
// fraction only when not zero and without trailing zeros, "Z" for offset 0,
// else "+hh:mm" / "-hh:mm". Fails for years outside 0..9999
// ("Time.MarshalJSON: year outside of range [0,9999]"). Error texts here
// keep the wording the agent has always received, names of functions that
// do not exist in this code included; they are compared byte for byte.
[[nodiscard]] Result<std::string> FormatRFC3339Nano(const Time& t);

// Reads RFC 3339, "2006-01-02T15:04:05.999999999Z07:00" ("T" and "Z" in
// either case, a fraction of any length, truncated to nanoseconds); the
// result keeps the text's zone. Errors quote the text as it is:
//   parsing time "x" as RFC 3339: bad format
//   parsing time "2024-02-30T00:00:00Z": field out of range
[[nodiscard]] Result<Time> ParseRFC3339(std::string_view text);

// RFC 1123 with a numeric zone, "Mon, 02 Jan 2006 15:04:05 -0700". The
// weekday is read but not checked against the date. Errors quote the text:
//   parsing time "x" as "Mon, 02 Jan 2006 15:04:05 -0700": cannot parse "x" as "Mon"
//   parsing time "...": day out of range
[[nodiscard]] Result<Time> ParseRFC1123Z(std::string_view text);
std::string FormatRFC1123Z(const Time& t);

// A duration text as nanoseconds: an optional sign, then one or more
// decimal numbers, each with an optional fraction and a unit ("ns", "us",
// "µs", "μs", "ms", "s", "m", "h"), for example "1m30s" or "-1.5h"; "0"
// alone is zero. Errors: time: invalid duration "x", time: missing unit in
// duration "1", time: unknown unit "x" in duration "1x".
[[nodiscard]] Result<int64_t> ParseDuration(std::string_view text);

}  // namespace quindle::timefmt
