/*
 * Converts between Time values (Unix seconds, nanoseconds and a zone offset) and calendar fields,
 * and reads and writes RFC 3339, RFC 1123 with a numeric zone, and duration texts. Every
 * conversion goes through day counts since 1970-01-01. daysFromCivil turns a parsed date into days
 * for the parsers, and ToCivil shifts a Time into its own zone and splits it with civilFromDays
 * for both formatters. The formatters build text with appendNumber, appendClock and appendZone,
 * and the parsers build byte-exact error texts with quote. Rfc1123Parser consumes rest_ element by
 * element, so each failure can quote what was left unread.
 */
#include "platform/timefmt/timefmt.h"

#include <array>

#include "platform/ascii/ascii.h"

namespace quindle::timefmt {

namespace {

// Every day counts as exactly 86400 seconds; no conversion here has any place for a leap second.
constexpr int64_t kSecondsPerDay = 86400;
// Used only as text inside RFC 1123 parse errors; the parser itself follows its own steps, not
// this string.
constexpr std::string_view kRFC1123Z = "Mon, 02 Jan 2006 15:04:05 -0700";
// kDays is indexed by Civil::weekday (0 = Sunday) when formatting and searched by lookup when
// parsing; kMonths is indexed by month - 1.
constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Days since 1970-01-01 of a proleptic Gregorian date, and back
// (H. Hinnant's civil calendar algorithms).
__int128 daysFromCivil(int64_t y, int m, int d) {
  // Counts from March so that a leap day falls at the end of the shifted year, with January and
  // February belonging to the year before. Example 1970-01-01: yy 1969, era 4, yoe 369, mp 10, doy
  // 306, doe 135080, and 4 * 146097 + 135080 - 719468 = 0.
  const __int128 yy = static_cast<__int128>(y) - (m <= 2 ? 1 : 0);
  // Floor division for negative years: yy -1 gives era -1, not 0, so yoe stays in [0, 399].
  const __int128 era = (yy >= 0 ? yy : yy - 399) / 400;
  const __int128 yoe = yy - era * 400;
  const int mp = (m + 9) % 12;
  const __int128 doy = (153 * mp + 2) / 5 + d - 1;
  const __int128 doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // A 400-year era has 146097 days. 719468 is the sum's value for 1970-01-01, so subtracting it
  // makes the epoch day 0 and earlier dates negative.
  return era * 146097 + doe - 719468;
}

// The inverse of daysFromCivil, filling only year, month and day of c. Example z = 0: z becomes
// 719468, era 4, doe 135080, yoe 369, doy 306, mp 10, so day 1, month 1 and year 369 + 1600 + 1 =
// 1970.
void civilFromDays(__int128 z, Civil& c) {
  z += 719468;
  // Floor division again, so a negative day count lands in the era before, with doe in [0,
  // 146096].
  const __int128 era = (z >= 0 ? z : z - 146096) / 146097;
  const __int128 doe = z - era * 146097;
  // The subtracted terms take out leap days so that yoe stays in [0, 399], even on an era's last
  // day: doe 146096 gives 145999 / 365 = 399.
  const __int128 yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const __int128 doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const __int128 mp = (5 * doy + 2) / 153;
  c.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  c.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  c.year = static_cast<int64_t>(yoe + era * 400 + (c.month <= 2 ? 1 : 0));
}

// Gregorian rule: 2000 is a leap year and 1900 is not. Negative years work too, since only a
// remainder of zero counts.
bool isLeap(int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

int daysIn(int month, int64_t year) {
  static constexpr int kDaysIn[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // month must be in 1..12. ParseRFC3339 checks that before this call, and the RFC 1123 parser can
  // only produce 1..12 from its month table.
  return month == 2 && isLeap(year) ? 29 : kDaysIn[month - 1];
}

// As printf's "%0*lld" writes it: the sign counts towards the width. Not
// printf itself, which cost more than everything else in a time text.
void appendNumber(std::string& out, int64_t v, int width) {
  // 20 places hold every digit of the largest uint64.
  char digits[20];
  int n = 0;
  // Negating in unsigned arithmetic gives the magnitude even for INT64_MIN, whose negation as
  // int64 would overflow.
  uint64_t u = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  // A do-while, so zero still writes one digit. Digits come out least significant first and are
  // copied out in reverse below.
  do {
    digits[n++] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u != 0);
  if (v < 0) {
    out.push_back('-');
    --width;
  }
  // Example v = -5, width 4: the digit is 5, the '-' uses one place of the width, and two zeros
  // pad, giving -005. A number wider than width is written in full.
  if (width > n) out.append(static_cast<size_t>(width - n), '0');
  while (n > 0) out.push_back(digits[--n]);
}

// "15:04:05"
void appendClock(std::string& out, const Civil& c) {
  // Fields from ToCivil are in 0..59, so each one takes exactly two digits.
  appendNumber(out, c.hour, 2);
  out.push_back(':');
  appendNumber(out, c.minute, 2);
  out.push_back(':');
  appendNumber(out, c.second, 2);
}

// Zone as "+hh:mm" or "+hhmm"; seconds of the offset are dropped.
void appendZone(std::string& out, int32_t offsetSeconds, bool colon) {
  // Integer division truncates toward zero: -90 seconds gives -1 minute, while any offset from -59
  // to 59 seconds gives 0 minutes and a '+' sign.
  int32_t minutes = offsetSeconds / 60;
  out.push_back(minutes < 0 ? '-' : '+');
  if (minutes < 0) minutes = -minutes;
  // Example -25200 seconds: minutes is -420, the sign is '-', then 07 and 00, giving -0700, or
  // -07:00 with colon.
  appendNumber(out, minutes / 60, 2);
  if (colon) out.push_back(':');
  appendNumber(out, minutes % 60, 2);
}

// The quoting of time errors: ASCII as is with " and \ escaped, control
// characters and everything beyond ASCII as \xNN bytes.
std::string quote(std::string_view s) {
  // Bytes below space and from 0x80 up become \xNN with lowercase hex digits, so a newline becomes
  // \x0a; 0x7f and all other ASCII pass as they are.
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < ' ' || c >= 0x80) {
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
      continue;
    }
    // A backslash in the text is doubled, so a literal backslash is never read as the start of an
    // \xNN escape.
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(ch);
  }
  out.push_back('"');
  return out;
}

// An index past the end counts as no digit, so callers can look ahead without checking the size
// first.
bool isDigit(std::string_view s, size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }

// Reads "Mon, 02 Jan 2006 15:04:05 -0700" element by element, with the
// error texts of a layout-driven time parser.
class Rfc1123Parser {
 public:
  // text_ keeps the whole input for error messages while rest_ shrinks as each element is
  // consumed. Both view the caller's string, which must outlive the parser.
  explicit Rfc1123Parser(std::string_view text) : text_(text), rest_(text) {}
  Result<Time> Parse();

 private:
  // Quotes rest_ as it stands at the failure, so the message shows where reading stopped, for
  // example cannot parse "MST" as "-0700".
  std::unexpected<Error> cannotParse(std::string_view layoutElem) const {
    return Fail("parsing time " + quote(text_) + " as " + quote(kRFC1123Z) + ": cannot parse " + quote(rest_) + " as " +
                quote(layoutElem));
  }
  // Range errors name only the text and the field, not the layout.
  std::unexpected<Error> outOfRange(std::string_view what) const {
    return Fail("parsing time " + quote(text_) + ": " + std::string(what) + " out of range");
  }
  bool skip(std::string_view literal);
  bool lookup(const auto& names, int& index);
  bool number(int& value, bool fixed);

  std::string_view text_;
  std::string_view rest_;
};

// A space in the layout matches a run of spaces in the text.
bool Rfc1123Parser::skip(std::string_view literal) {
  while (!literal.empty()) {
    if (literal[0] == ' ') {
      // A layout space needs at least one space in the text, or the end of the text, and then
      // skips every space on both sides. At the end of the text it matches nothing, and the next
      // element fails on the empty rest.
      if (!rest_.empty() && rest_[0] != ' ') return false;
      while (!literal.empty() && literal[0] == ' ') literal.remove_prefix(1);
      while (!rest_.empty() && rest_[0] == ' ') rest_.remove_prefix(1);
      continue;
    }
    // Other characters must match exactly. A partial match leaves rest_ past its matched part, so
    // ",X" against ", " reports "X".
    if (rest_.empty() || rest_[0] != literal[0]) return false;
    literal.remove_prefix(1);
    rest_.remove_prefix(1);
  }
  return true;
}

// Takes the first name that starts rest_, ignoring case (the tests accept "mon" and "jan"), and
// gives its index. No name in either table starts another, so the order of the names does not
// change the result.
bool Rfc1123Parser::lookup(const auto& names, int& index) {
  for (size_t i = 0; i < names.size(); ++i) {
    if (rest_.size() >= names[i].size() && ascii::EqualFold(rest_.substr(0, names[i].size()), names[i])) {
      rest_.remove_prefix(names[i].size());
      index = static_cast<int>(i);
      return true;
    }
  }
  return false;
}

// Two digits, or with fixed false one or two.
bool Rfc1123Parser::number(int& value, bool fixed) {
  // Reads at most two digits: "123" gives 12 and leaves "3" for the next element to reject. With
  // fixed true a single digit fails, so "2 Jan" is refused as a day while "5:04" is accepted as an
  // hour.
  if (!isDigit(rest_, 0)) return false;
  if (!isDigit(rest_, 1)) {
    if (fixed) return false;
    value = rest_[0] - '0';
    rest_.remove_prefix(1);
    return true;
  }
  value = (rest_[0] - '0') * 10 + (rest_[1] - '0');
  rest_.remove_prefix(2);
  return true;
}

Result<Time> Rfc1123Parser::Parse() {
  int weekday;
  int day;
  int month;
  int hour;
  int minute;
  int second;
  int32_t nanos = 0;
  // Elements are read in layout order and each failure returns at once, so the error names the
  // first element that did not fit.
  if (!lookup(kDays, weekday)) return cannotParse("Mon");
  if (!skip(", ")) return cannotParse(", ");
  if (!number(day, true)) return cannotParse("02");
  // Only the loose bound is checked here. The check against month and year comes at the very end,
  // so a bad day is reported only after any later syntax error or extra text.
  if (day > 31) return outOfRange("day");
  if (!skip(" ")) return cannotParse(" ");
  if (!lookup(kMonths, month)) return cannotParse("Jan");
  // lookup gives 0..11; from here on months are 1..12.
  ++month;
  if (!skip(" ")) return cannotParse(" ");
  // Exactly four digits: "06" fails here, and a fifth digit is left for the next skip to reject.
  if (rest_.size() < 4 || !isDigit(rest_, 0) || !isDigit(rest_, 1) || !isDigit(rest_, 2) || !isDigit(rest_, 3)) {
    return cannotParse("2006");
  }
  // stoi of four checked digits can neither throw nor overflow.
  const int year = std::stoi(std::string(rest_.substr(0, 4)));
  rest_.remove_prefix(4);
  if (!skip(" ")) return cannotParse(" ");
  if (!number(hour, false)) return cannotParse("15");
  if (hour > 23) return outOfRange("hour");
  if (!skip(":")) return cannotParse(":");
  if (!number(minute, true)) return cannotParse("04");
  if (minute > 59) return outOfRange("minute");
  if (!skip(":")) return cannotParse(":");
  if (!number(second, true)) return cannotParse("05");
  if (second > 59) return outOfRange("second");
  // Fractional seconds are accepted although the form has none.
  if (rest_.size() >= 2 && (rest_[0] == '.' || rest_[0] == ',') && isDigit(rest_, 1)) {
    size_t n = 1;
    while (isDigit(rest_, n)) ++n;
    // Each digit is worth a tenth of the one before it, starting at 100000000 ns. After nine
    // digits scale reaches 0, and later digits are consumed but dropped. Example .25: 2 *
    // 100000000 + 5 * 10000000 = 250000000.
    int64_t scale = 100'000'000;
    for (size_t i = 1; i < n && scale > 0; ++i, scale /= 10) nanos += static_cast<int32_t>((rest_[i] - '0') * scale);
    rest_.remove_prefix(n);
  }
  if (!skip(" ")) return cannotParse(" ");
  if (rest_.size() < 5 || (rest_[0] != '+' && rest_[0] != '-') || !isDigit(rest_, 1) || !isDigit(rest_, 2) ||
      !isDigit(rest_, 3) || !isDigit(rest_, 4)) {
    return cannotParse("-0700");
  }
  // The zone is a sign and exactly four digits: -0700 gives zoneHour 7, zoneMinute 0 and west
  // true.
  const int zoneHour = (rest_[1] - '0') * 10 + (rest_[2] - '0');
  const int zoneMinute = (rest_[3] - '0') * 10 + (rest_[4] - '0');
  const bool west = rest_[0] == '-';
  rest_.remove_prefix(5);
  // The bounds 24 and 60 are inclusive, looser than a clock, and the offset is used as read.
  if (zoneHour > 24) return outOfRange("time zone offset hour");
  if (zoneMinute > 60) return outOfRange("time zone offset minute");
  // Anything left over, even a trailing space or newline, is extra text; quote shows a newline as
  // \x0a.
  if (!rest_.empty()) return Fail("parsing time " + quote(text_) + ": extra text: " + quote(rest_));
  // daysIn counts leap years: 29 Feb passes for 2000 and fails for 2006.
  if (day < 1 || day > daysIn(month, year)) return outOfRange("day");

  // Example -0700: -1 * (7 * 3600) = -25200. Subtracting the offset below turns local wall time
  // into UTC.
  const int32_t offset = (west ? -1 : 1) * (zoneHour * 3600 + zoneMinute * 60);
  const auto days = static_cast<int64_t>(daysFromCivil(year, month, day));
  Time t;
  // Example 02 Jan 2006 15:04:05 -0700: 13150 days * 86400 + 54245 = 1136214245 local, minus
  // -25200 gives 1136239445.
  t.unixSeconds = days * kSecondsPerDay + hour * 3600 + minute * 60 + second - offset;
  t.nanos = nanos;
  t.offsetSeconds = offset;
  return t;
}

// Every step of the duration reader is checked against 2^63 nanoseconds: a
// text beyond it fails as an invalid duration instead of wrapping, and
// exactly 2^63 is allowed only as the most negative duration.
constexpr uint64_t kLimit = uint64_t{1} << 63;

// Nanoseconds per unit. Names are compared exactly, so units are case-sensitive.
struct Unit {
  std::string_view name;
  uint64_t nanos;
};
constexpr Unit kUnits[] = {
    {"ns", 1},          {"us", 1'000},        {"\u00b5s", 1'000},  // micro sign
    {"\u03bcs", 1'000},                                            // Greek small letter mu
    {"ms", 1'000'000},  {"s", 1'000'000'000}, {"m", 60'000'000'000}, {"h", 3'600'000'000'000},
};

// Ends a unit name as well as reading numbers: a unit runs until the next digit or '.'.
bool isDurationDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// Takes the timespec as UTC (offset 0) and copies tv_nsec without normalising it; ToCivil
// normalises nanos outside 0..999999999 later.
Time FromTimespec(const timespec& ts) {
  Time t;
  t.unixSeconds = ts.tv_sec;
  t.nanos = static_cast<int32_t>(ts.tv_nsec);
  return t;
}

Time Now() {
  timespec ts{};
  // CLOCK_REALTIME is wall-clock time since the epoch, which is what unixSeconds holds.
  clock_gettime(CLOCK_REALTIME, &ts);
  return FromTimespec(ts);
}

Time NowLocal() {
  Time t = Now();
  const time_t secs = static_cast<time_t>(t.unixSeconds);
  tm local{};
  // tm_gmtoff is the local zone's offset east of UTC for that instant, daylight saving included;
  // if localtime_r fails, the offset stays 0.
  if (localtime_r(&secs, &local) != nullptr) t.offsetSeconds = static_cast<int32_t>(local.tm_gmtoff);
  return t;
}

Time ZeroTime() {
  Time t;
  // daysFromCivil(1, 1, 1) is -719162, so unixSeconds becomes -62135596800.
  t.unixSeconds = static_cast<int64_t>(daysFromCivil(1, 1, 1)) * kSecondsPerDay;
  return t;
}

// Works in __int128, so unixSeconds plus the offset cannot overflow, even at INT64_MAX or
// INT64_MIN.
Civil ToCivil(const Time& t) {
  // Normalise nanos outside their range instead of trusting the caller.
  __int128 secs = static_cast<__int128>(t.unixSeconds) + t.offsetSeconds;
  int64_t nanos = t.nanos;
  // Example nanos -1: secs drops by one and nanos becomes 999999999. Nanos 1500000000 adds one
  // second and leaves 500000000.
  secs += nanos / 1'000'000'000;
  nanos %= 1'000'000'000;
  if (nanos < 0) {
    nanos += 1'000'000'000;
    --secs;
  }
  // Floor split into days and seconds of the day: secs -1 gives days -1 and rem 86399, the last
  // second before the epoch, where plain division would give day 0 and a negative remainder.
  __int128 days = secs / kSecondsPerDay;
  __int128 rem = secs % kSecondsPerDay;
  if (rem < 0) {
    rem += kSecondsPerDay;
    --days;
  }
  Civil c;
  civilFromDays(days, c);
  c.hour = static_cast<int>(rem / 3600);
  c.minute = static_cast<int>(rem / 60 % 60);
  c.second = static_cast<int>(rem % 60);
  c.nanos = static_cast<int32_t>(nanos);
  // Example: day -1 gives 3 (Wednesday), and day -5 gives -1, which is folded to 6.
  const __int128 wd = (days + 4) % 7;  // 1970-01-01 was a Thursday
  c.weekday = static_cast<int>(wd < 0 ? wd + 7 : wd);
  return c;
}

// The year is checked after ToCivil, so the zone decides it: one hour before year 10000 in UTC
// fails when shown one hour east.
Result<std::string> FormatRFC3339Nano(const Time& t) {
  const Civil c = ToCivil(t);
  if (c.year < 0 || c.year > 9999) return Fail("Time.MarshalJSON: year outside of range [0,9999]");
  // Offset hours are truncated, so offsets up to 23:59:59 either way pass, and 24 hours fail.
  if (t.offsetSeconds / 3600 > 23 || t.offsetSeconds / 3600 < -23) {
    return Fail("Time.MarshalJSON: timezone hour outside of range [0,23]");
  }
  std::string out;
  // 35 is the longest result: 19 characters of date and clock, 10 for a nine-digit fraction and 6
  // for the zone.
  out.reserve(35);
  appendNumber(out, c.year, 4);
  out.push_back('-');
  appendNumber(out, c.month, 2);
  out.push_back('-');
  appendNumber(out, c.day, 2);
  out.push_back('T');
  appendClock(out, c);
  if (c.nanos != 0) {
    std::string fraction;
    // Nine digits with leading zeros, then trailing zeros are stripped: 4512000 becomes 004512000
    // and then 004512. nanos is not zero here, so the loop stops before the string is empty.
    appendNumber(fraction, c.nanos, 9);
    while (fraction.back() == '0') fraction.pop_back();
    out.push_back('.');
    out += fraction;
  }
  // Only an offset of exactly 0 gives Z; an offset of under a minute, shown in whole minutes,
  // prints +00:00.
  if (t.offsetSeconds == 0) {
    out.push_back('Z');
  } else {
    appendZone(out, t.offsetSeconds, true);
  }
  return out;
}

// No range check here: years past 9999 print more digits, and negative years put their sign inside
// the four places. ParseRFC1123Z reads exactly four digits, so only years 0..9999 read back.
std::string FormatRFC1123Z(const Time& t) {
  const Civil c = ToCivil(t);
  std::string out;
  // 31 is the layout's length, the size for years 0..9999.
  out.reserve(31);
  out += kDays[c.weekday];
  out += ", ";
  appendNumber(out, c.day, 2);
  out.push_back(' ');
  out += kMonths[c.month - 1];
  out.push_back(' ');
  appendNumber(out, c.year, 4);
  out.push_back(' ');
  appendClock(out, c);
  out.push_back(' ');
  appendZone(out, t.offsetSeconds, false);
  return out;
}

Result<Time> ParseRFC1123Z(std::string_view text) { return Rfc1123Parser(text).Parse(); }

// Every field sits at a fixed position up to the seconds, so each one is read at its offset rather
// than by scanning.
Result<Time> ParseRFC3339(std::string_view s) {
  auto bad = [&] { return Fail("parsing time \"" + std::string(s) + "\" as RFC 3339: bad format"); };
  // Reads exactly n digits starting at at, failing on a short text or on a non-digit.
  auto num = [&](size_t at, size_t n, int& out) {
    if (at + n > s.size()) return false;
    out = 0;
    for (size_t i = at; i < at + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      out = out * 10 + (s[i] - '0');
    }
    return true;
  };
  int year, month, day, hour, minute, second;
  // num(0, 4, ...) and the size check run first, and || stops at the first failure, so s[4]
  // through s[18] are always in range when read.
  if (!num(0, 4, year) || s.size() < 19 || s[4] != '-' || !num(5, 2, month) || s[7] != '-' || !num(8, 2, day) ||
      (s[10] != 'T' && s[10] != 't') || !num(11, 2, hour) || s[13] != ':' || !num(14, 2, minute) || s[16] != ':' ||
      !num(17, 2, second)) {
    return bad();
  }
  // month is checked before daysIn, which indexes its table by month - 1. Example 2024-02-30:
  // daysIn gives 29, so the field is out of range.
  if (month < 1 || month > 12 || day < 1 || day > daysIn(month, year) || hour > 23 || minute > 59 || second > 59) {
    return Fail("parsing time \"" + std::string(s) + "\": field out of range");
  }
  size_t at = 19;
  int32_t nanos = 0;
  // A fraction of any length is read, but only its first nine digits count, and a shorter one is
  // scaled up: .5 becomes 500000000. A dot with no digit after it is bad format.
  if (at < s.size() && s[at] == '.') {
    size_t digits = 0;
    for (++at; at < s.size() && s[at] >= '0' && s[at] <= '9'; ++at, ++digits) {
      if (digits < 9) nanos = nanos * 10 + (s[at] - '0');
    }
    if (digits == 0) return bad();
    for (; digits < 9; ++digits) nanos *= 10;
  }
  int offset = 0;
  // Z must be the last character. Otherwise the rest must be exactly +hh:mm and end the text, so
  // any trailing character makes the format bad.
  if (at + 1 == s.size() && (s[at] == 'Z' || s[at] == 'z')) {
    ++at;
  } else {
    int oh, om;
    if (at + 6 != s.size() || (s[at] != '+' && s[at] != '-') || !num(at + 1, 2, oh) || s[at + 3] != ':' ||
        !num(at + 4, 2, om) || oh > 23 || om > 59) {
      return bad();
    }
    // Example -07:00: (7 * 60 + 0) * 60 * -1 = -25200, which is subtracted below to reach UTC.
    offset = (oh * 60 + om) * 60 * (s[at] == '-' ? -1 : 1);
  }
  const auto days = static_cast<int64_t>(daysFromCivil(year, month, day));
  const int64_t local = days * kSecondsPerDay + hour * 3600 + minute * 60 + second;
  return Time{local - offset, nanos, offset};
}

// Reads left to right, one number and unit per turn of the loop, adding each element's nanoseconds
// to an unsigned total kept at or below kLimit. The sign is applied only at the end, so INT64_MIN
// can be reached.
Result<int64_t> ParseDuration(std::string_view text) {
  const std::string_view orig = text;
  auto invalid = [&] { return Fail("time: invalid duration " + quote(orig)); };
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // After the sign, 0 is the only number allowed without a unit, so +0 and -0 are zero while 00
  // needs a unit.
  if (s == "0") return 0;
  if (s.empty()) return invalid();
  uint64_t total = 0;
  while (!s.empty()) {
    // Each element must start with a digit or a dot, so a leading space, letter or quote is
    // invalid.
    if (s[0] != '.' && !isDurationDigit(s[0])) return invalid();
    // The integer part: overflow fails.
    uint64_t whole = 0;
    size_t i = 0;
    for (; i < s.size() && isDurationDigit(s[i]); ++i) {
      // Checked before multiplying, so whole * 10 cannot wrap; a 20-digit number fails here.
      if (whole > kLimit / 10) return invalid();
      whole = whole * 10 + static_cast<uint64_t>(s[i] - '0');
      if (whole > kLimit) return invalid();
    }
    const bool pre = i > 0;
    s.remove_prefix(i);
    // The fraction: digits beyond the precision are read and ignored.
    uint64_t fraction = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool overflow = false;
      size_t j = 0;
      // A digit is kept only while fraction * 10 + d stays at most kLimit. Later digits are
      // consumed but ignored, and scale counts only the kept ones. Example: 0.1 followed by twenty
      // zeros keeps 19 digits, fraction 10^18 and scale 10^19.
      for (; j < s.size() && isDurationDigit(s[j]); ++j) {
        if (overflow) continue;
        if (fraction > (kLimit - 1) / 10) {
          overflow = true;
          continue;
        }
        const uint64_t next = fraction * 10 + static_cast<uint64_t>(s[j] - '0');
        if (next > kLimit) {
          overflow = true;
          continue;
        }
        fraction = next;
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    // Needs a digit on at least one side of the dot: 1. and .5 pass, a lone dot does not.
    if (!pre && !post) return invalid();
    size_t u = 0;
    while (u < s.size() && s[u] != '.' && !isDurationDigit(s[u])) ++u;
    if (u == 0) return Fail("time: missing unit in duration " + quote(orig));
    const std::string_view unitName = s.substr(0, u);
    s.remove_prefix(u);
    const Unit* unit = nullptr;
    for (const Unit& candidate : kUnits) {
      if (candidate.name == unitName) unit = &candidate;
    }
    if (unit == nullptr) return Fail("time: unknown unit " + quote(unitName) + " in duration " + quote(orig));
    // Example 3000000h: 3000000 is above kLimit / 3600000000000 = 2562047, so it fails before
    // multiplying.
    if (whole > kLimit / unit->nanos) return invalid();
    whole *= unit->nanos;
    if (fraction > 0) {
      // Double precision keeps fractions of hours exact to the nanosecond.
      whole += static_cast<uint64_t>(static_cast<double>(fraction) * (static_cast<double>(unit->nanos) / scale));
      if (whole > kLimit) return invalid();
    }
    // Checked before adding: two halves of the range would wrap around.
    if (whole > kLimit - total) return invalid();
    total += whole;
  }
  // total never exceeds kLimit, so negating it fits, and exactly kLimit (2^63) is representable
  // only as INT64_MIN. Example -9223372036854775.808us: 9223372036854775000 + 808 reaches kLimit
  // and becomes INT64_MIN, while the same text without the minus fails below.
  if (negative) return total == kLimit ? INT64_MIN : -static_cast<int64_t>(total);
  if (total > kLimit - 1) return invalid();
  return static_cast<int64_t>(total);
}

}  // namespace quindle::timefmt
