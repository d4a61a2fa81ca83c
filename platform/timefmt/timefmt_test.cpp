/*
 * Table-driven checks of timefmt: formatting of both text forms at their year and zone edges, the
 * calendar split, parse round trips, byte-exact error texts, and duration parsing at the int64
 * limits. Each table is looped with SCOPED_TRACE naming the row, and at() builds a Time from
 * seconds, nanoseconds and offset. Expected error strings are compared whole, so any change in
 * wording or quoting fails.
 */
#include "platform/timefmt/timefmt.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace quindle::timefmt {
namespace {

// Nanoseconds per unit, for writing expected durations; kH is 3600000000000.
constexpr int64_t kNs = 1;
constexpr int64_t kUs = 1000 * kNs;
constexpr int64_t kMs = 1000 * kUs;
constexpr int64_t kS = 1000 * kMs;
constexpr int64_t kM = 60 * kS;
constexpr int64_t kH = 60 * kM;

Time at(int64_t unixSeconds, int32_t nanos = 0, int32_t offset = 0) {
  Time t;
  t.unixSeconds = unixSeconds;
  t.nanos = nanos;
  t.offsetSeconds = offset;
  return t;
}

// 1709647629 is 19787 days and 50829 seconds, which is 14:07:09 UTC, and 4512000 ns prints as
// .004512 with its trailing zeros dropped. The last rows pin both ends of the four-digit range:
// -62167219200 is the first second of year 0, and 253402300799 with 999999999 ns is the last
// instant of year 9999.
TEST(FormatRFC3339NanoTest, Forms) {
  const struct {
    Time t;
    const char* want;
  } rows[] = {
      {at(0), "1970-01-01T00:00:00Z"},
      {at(1709647629, 4512337), "2024-03-05T14:07:09.004512337Z"},
      {at(1709647629, 4512000), "2024-03-05T14:07:09.004512Z"},
      {at(1709647629, 500000000), "2024-03-05T14:07:09.5Z"},
      {at(1709647629, 1), "2024-03-05T14:07:09.000000001Z"},
      {at(1709647629, 0, 3600 + 1800), "2024-03-05T15:37:09+01:30"},
      {at(1709647629, 0, -7 * 3600), "2024-03-05T07:07:09-07:00"},
      {at(-1), "1969-12-31T23:59:59Z"},
      {at(951782400), "2000-02-29T00:00:00Z"},
      {ZeroTime(), "0001-01-01T00:00:00Z"},
      {at(-62167219200), "0000-01-01T00:00:00Z"},
      {at(253402300799, 999999999), "9999-12-31T23:59:59.999999999Z"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.want);
    auto got = FormatRFC3339Nano(row.t);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(row.want, *got);
  }
}

// 253402300800 and -62167219201 are one second past each end of that range. INT64_MAX and
// INT64_MIN show that ToCivil's wide arithmetic reaches the year check instead of overflowing.
TEST(FormatRFC3339NanoTest, YearsOutsideFourDigitsFail) {
  for (const Time& t : {at(253402300800), at(-62167219201), at(INT64_MAX), at(INT64_MIN)}) {
    SCOPED_TRACE(t.unixSeconds);
    auto got = FormatRFC3339Nano(t);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ("Time.MarshalJSON: year outside of range [0,9999]", got.error().Message());
  }
  // The zone decides the year: 9999-12-31T23:00Z is 10000 one hour east.
  EXPECT_FALSE(FormatRFC3339Nano(at(253402297200, 0, 3600)).has_value());
}

TEST(TimeTest, ZeroNowAndTimespec) {
  // -62135596800 is -719162 days of 86400 seconds.
  EXPECT_EQ(-62135596800, ZeroTime().unixSeconds);
  EXPECT_EQ(at(12, 34), FromTimespec(timespec{12, 34}));
  const Time now = Now();
  EXPECT_EQ(0, now.offsetSeconds);
  // A lower bound rather than a value: the clock read must be well past zero.
  EXPECT_GT(now.unixSeconds, 1'700'000'000);
  // NowLocal reads the clock again after Now, so its seconds can differ only by the time between
  // the calls; its zone offset does not change unixSeconds.
  EXPECT_LT(NowLocal().unixSeconds - now.unixSeconds, 5);
}

TEST(ToCivilTest, FieldsInOwnZone) {
  // -3600 turns 14:07:09 UTC into 13:07:09 in the time's own zone. Weekday 2 comes from day 19787:
  // (19787 + 4) % 7 = 2.
  const Civil c = ToCivil(at(1709647629, 4512337, -3600));
  EXPECT_EQ(2024, c.year);
  EXPECT_EQ(3, c.month);
  EXPECT_EQ(5, c.day);
  EXPECT_EQ(13, c.hour);
  EXPECT_EQ(7, c.minute);
  EXPECT_EQ(9, c.second);
  EXPECT_EQ(4512337, c.nanos);
  EXPECT_EQ(2, c.weekday);  // Tuesday
}

TEST(RFC1123ZTest, Format) {
  // A zero offset prints +0000, not the Z that RFC 3339 uses.
  EXPECT_EQ("Thu, 01 Jan 1970 00:00:00 +0000", FormatRFC1123Z(at(0)));
  EXPECT_EQ("Mon, 02 Jan 2006 15:04:05 -0700", FormatRFC1123Z(at(1136239445, 0, -7 * 3600)));
  // Minutes of the offset are shown: 14:07:09 UTC plus 5.5 hours is 19:37:09.
  EXPECT_EQ("Tue, 05 Mar 2024 19:37:09 +0530", FormatRFC1123Z(at(1709647629, 0, 5 * 3600 + 1800)));
}

// The rows include lowercase names, a weekday that disagrees with the date, a one-digit hour and a
// fraction. The formatter writes none of these, but the parser accepts them all.
TEST(RFC1123ZTest, ParseRoundTrips) {
  const struct {
    const char* text;
    Time want;
  } rows[] = {
      {"Mon, 02 Jan 2006 15:04:05 -0700", at(1136239445, 0, -7 * 3600)},
      {"Thu, 01 Jan 1970 00:00:00 +0000", at(0)},
      {"Tue, 29 Feb 2000 23:59:59 +0100", at(951865199, 0, 3600)},
      {"mon, 02 jan 2006 15:04:05 -0700", at(1136239445, 0, -7 * 3600)},
      {"Fri, 02 Jan 2006 15:04:05 -0700", at(1136239445, 0, -7 * 3600)},  // weekday not checked
      {"Mon, 02 Jan 2006 5:04:05 +0000", at(1136178245)},
      {"Mon, 02 Jan 2006 15:04:05.25 +0000", at(1136214245, 250000000)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    auto got = ParseRFC1123Z(row.text);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(row.want, *got);
  }
  // An offset of -4:30 survives format and parse unchanged.
  const Time t = at(1709647629, 0, -4 * 3600 - 1800);
  EXPECT_EQ(t, *ParseRFC1123Z(FormatRFC1123Z(t)));
}

// Each row fails at a different element, and the quoted rest shows where reading stopped. The two
// day range errors come from the final day check, after the whole text has been read.
TEST(RFC1123ZTest, ParseErrorsNameTheText) {
  const std::string layout = R"( as "Mon, 02 Jan 2006 15:04:05 -0700": cannot parse )";
  const struct {
    std::string text;
    std::string want;
  } rows[] = {
      {"", R"(parsing time "")" + layout + R"("" as "Mon")"},
      {"yesterday", R"(parsing time "yesterday")" + layout + R"("yesterday" as "Mon")"},
      {"Mon 02 Jan 2006 15:04:05 -0700",
       R"(parsing time "Mon 02 Jan 2006 15:04:05 -0700")" + layout + R"(" 02 Jan 2006 15:04:05 -0700" as ", ")"},
      {"Mon, 2 Jan 2006 15:04:05 -0700",
       R"(parsing time "Mon, 2 Jan 2006 15:04:05 -0700")" + layout + R"("2 Jan 2006 15:04:05 -0700" as "02")"},
      {"Mon, 02 Jan 2006 15:04:05 MST",
       R"(parsing time "Mon, 02 Jan 2006 15:04:05 MST")" + layout + R"("MST" as "-0700")"},
      {"Mon, 02 Jan 06 15:04:05 -0700",
       R"(parsing time "Mon, 02 Jan 06 15:04:05 -0700")" + layout + R"("06 15:04:05 -0700" as "2006")"},
      {"Mon, 30 Feb 2006 15:04:05 -0700", R"(parsing time "Mon, 30 Feb 2006 15:04:05 -0700": day out of range)"},
      {"Mon, 00 Jan 2006 15:04:05 -0700", R"(parsing time "Mon, 00 Jan 2006 15:04:05 -0700": day out of range)"},
      {"Mon, 02 Jan 2006 24:04:05 -0700", R"(parsing time "Mon, 02 Jan 2006 24:04:05 -0700": hour out of range)"},
      {"Mon, 02 Jan 2006 15:60:05 -0700", R"(parsing time "Mon, 02 Jan 2006 15:60:05 -0700": minute out of range)"},
      {"Mon, 02 Jan 2006 15:04:05 -0700 x", R"(parsing time "Mon, 02 Jan 2006 15:04:05 -0700 x": extra text: " x")"},
      {"Mon, 02 Jan 2006 15:04:05 -0700\n",
       R"(parsing time "Mon, 02 Jan 2006 15:04:05 -0700\x0a": extra text: "\x0a")"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    auto got = ParseRFC1123Z(row.text);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(row.want, got.error().Message());
  }
}

// Edge rows: 9007199254740993ns, which is 2^53 + 1 and too large for a double to hold exactly,
// shows that the integer part never goes through a double. INT64_MAX is reached in three
// spellings, and -9223372036854775808 becomes INT64_MIN only with the minus sign.
TEST(ParseDurationTest, Accepts) {
  const struct {
    const char* text;
    int64_t want;
  } rows[] = {
      {"0", 0},
      {"+0", 0},
      {"-0", 0},
      {"0s", 0},
      {"5s", 5 * kS},
      {"30s", 30 * kS},
      {"1478s", 1478 * kS},
      {"-5s", -5 * kS},
      {"+5s", 5 * kS},
      {"-0.5s", -500 * kMs},
      {"1.5h", 90 * kM},
      {"1m30s", 90 * kS},
      {"250ms", 250 * kMs},
      {".5s", 500 * kMs},
      {"1.s", 1 * kS},
      {"1.0s", 1 * kS},
      {"1.004s", 1004 * kMs},
      {"100.00100s", 100 * kS + 1 * kMs},
      {"10ns", 10},
      {"11us", 11 * kUs},
      {"12\u00b5s", 12 * kUs},
      {"12\u03bcs", 12 * kUs},
      {"13ms", 13 * kMs},
      {"15m", 15 * kM},
      {"16h", 16 * kH},
      {"3h30m", 3 * kH + 30 * kM},
      {"10.5s4m", 4 * kM + 10 * kS + 500 * kMs},
      {"-2m3.4s", -(2 * kM + 3 * kS + 400 * kMs)},
      {"1h2m3s4ms5us6ns", 1 * kH + 2 * kM + 3 * kS + 4 * kMs + 5 * kUs + 6 * kNs},
      {"39h9m14.425s", 39 * kH + 9 * kM + 14 * kS + 425 * kMs},
      {"52763797000ns", 52763797000},
      {"0.3333333333333333333h", 20 * kM},
      {"9007199254740993ns", 9007199254740993},
      {"9223372036854775807ns", INT64_MAX},
      {"9223372036854775.807us", INT64_MAX},
      {"9223372036s854ms775us807ns", INT64_MAX},
      {"-9223372036854775808ns", INT64_MIN},
      {"-9223372036854775.808us", INT64_MIN},
      {"-2562047.788015215h", -9223372036854774000},
      {"0.100000000000000000000h", 6 * kM},
      {"0.830103483285477580700h", 49 * kM + 48 * kS + 372539827 * kNs},
  };
  // Traces: 0.100000000000000000000h keeps 19 fraction digits, giving 10^18 * 3600000000000 /
  // 10^19 = 360000000000 ns, 6 minutes; -2562047.788015215h is 2562047 * 3600000000000 + 788015215
  // * 3600 = 9223372036854774000.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    auto got = ParseDuration(row.text);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(row.want, *got);
  }
}

// The overflow rows each fail at a different check: 3000000h at the unit multiplication,
// 99999999999999999999s in the digit loop, 9223372036854775808ns because 2^63 is allowed only with
// a minus, and -9223372036854775808ns1ns because adding takes the total past kLimit.
TEST(ParseDurationTest, Rejects) {
  const struct {
    std::string text;
    std::string want;
  } rows[] = {
      {"", R"(time: invalid duration "")"},
      {"3", R"(time: missing unit in duration "3")"},
      {"1", R"(time: missing unit in duration "1")"},
      {"-", R"(time: invalid duration "-")"},
      {"s", R"(time: invalid duration "s")"},
      {".", R"(time: invalid duration ".")"},
      {"-.", R"(time: invalid duration "-.")"},
      {".s", R"(time: invalid duration ".s")"},
      {"+.s", R"(time: invalid duration "+.s")"},
      {" 1s", R"(time: invalid duration " 1s")"},
      {"1s ", R"(time: unknown unit "s " in duration "1s ")"},
      {"1x", R"(time: unknown unit "x" in duration "1x")"},
      {"1d", R"(time: unknown unit "d" in duration "1d")"},
      {"1S", R"(time: unknown unit "S" in duration "1S")"},
      {"1sec", R"(time: unknown unit "sec" in duration "1sec")"},
      {"1.5m2", R"(time: missing unit in duration "1.5m2")"},
      {"3000000h", R"(time: invalid duration "3000000h")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"9223372036854775.808us", R"(time: invalid duration "9223372036854775.808us")"},
      {"9223372036854ms775us808ns", R"(time: invalid duration "9223372036854ms775us808ns")"},
      {"-9223372036854775809ns", R"(time: invalid duration "-9223372036854775809ns")"},
      {"99999999999999999999s", R"(time: invalid duration "99999999999999999999s")"},
      {"9223372036854775808ns9223372036854775808ns",
       R"(time: invalid duration "9223372036854775808ns9223372036854775808ns")"},
      {"-9223372036854775808ns1ns", R"(time: invalid duration "-9223372036854775808ns1ns")"},
      {"1ns-1ns", R"(time: unknown unit "ns-" in duration "1ns-1ns")"},
      {"1\xffs", R"(time: unknown unit "\xffs" in duration "1\xffs")"},
      {"\"1s\"", R"(time: invalid duration "\"1s\"")"},
      {std::string("1s\0", 3), R"(time: unknown unit "s\x00" in duration "1s\x00")"},
  };
  // Unit names run to the next digit or dot, which gives units such as "ns-" and "s "; control and
  // non-ASCII bytes appear in the message as \xNN.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    auto got = ParseDuration(row.text);
    ASSERT_FALSE(got.has_value()) << *got;
    EXPECT_EQ(row.want, got.error().Message());
  }
}

}  // namespace
}  // namespace quindle::timefmt
