/*
 * Implements printf-style formatting. Append runs a Printer over a format string and a span of Arg
 * values, FormatValue prints one value with one verb, and Quote produces a double-quoted, escaped
 * string. Printer::Run copies literal text and, at each '%', parses flags, width and precision
 * into a Directive. It decodes the verb as one UTF-8 rune and hands the argument to the printer
 * for its kind. argNum_ advances whenever a verb or a '*' takes an argument. Problems are written
 * into the output as "%!" markers rather than returned. Widths and precisions for text count
 * characters, not bytes.
 */
#include "platform/format/format.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "platform/utf8/utf8.h"

namespace quindle::format {

namespace {

using utf8::Decoded;
using utf8::kMaxRune;
using utf8::kRuneError;

// Widths and precisions beyond this are taken as garbage, not as a request
// for megabytes of padding.
constexpr int kMaxNumber = 1'000'000;

// Steps through the text by each decoded rune's size, so pad counts a multibyte character as one
// column.
size_t runeCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); i += utf8::DecodeRune(s.substr(i)).size) ++n;
  return n;
}

// Printable: letters, marks, numbers, punctuation, symbols and the ASCII
// space. Without the Unicode tables this names the non-printable ranges that
// occur in practice (controls, format characters, separators other than the
// ASCII space, private use, non-characters); unassigned code points count as
// printable.
bool isPrint(char32_t r) {
  // In ASCII, only space through tilde are printable.
  if (r < 0x80) return r >= 0x20 && r != 0x7F;
  if (r < 0xA1 || r == 0xAD) return false;
  if (r > kMaxRune || (r >= 0xD800 && r <= 0xF8FF)) return false;  // surrogates, private use
  // The non-characters: code points whose low 16 bits are FFFE or FFFF in any plane, plus the FDD0
  // to FDEF block.
  if ((r & 0xFFFE) == 0xFFFE || (r >= 0xFDD0 && r <= 0xFDEF)) return false;
  if (r >= 0xF0000) return false;  // private use planes
  struct Range {
    char32_t lo, hi;
  };
  static constexpr Range kHidden[] = {
      {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD}, {0x070F, 0x070F},   {0x08E2, 0x08E2},
      {0x1680, 0x1680},   {0x180E, 0x180E},   {0x2000, 0x200F}, {0x2028, 0x202F},   {0x205F, 0x206F},
      {0x3000, 0x3000},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB}, {0x110BD, 0x110BD}, {0x1BCA0, 0x1BCA3},
      {0x1D173, 0x1D17A}, {0xE0000, 0xE0FFF},
  };
  // Linear scan of the table; both ends of each range are inclusive.
  for (const Range& range : kHidden) {
    if (r >= range.lo && r <= range.hi) return false;
  }
  return true;
}

// Index 16 holds the letter used in "0x"/"0X" prefixes, so a prefix always matches the case of the
// digits.
constexpr char kLowerHex[] = "0123456789abcdefx";
constexpr char kUpperHex[] = "0123456789ABCDEFX";

// Writes exactly the given number of digits, most significant first and always lower case. v =
// 0x7F with 2 digits gives "7f".
void appendHex(std::string& out, uint32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(kLowerHex[(v >> shift) & 0xF]);
}

void appendEscapedRune(std::string& out, char32_t r, char quote, bool asciiOnly) {
  if (r == static_cast<char32_t>(quote) || r == '\\') {
    out.push_back('\\');
    out.push_back(static_cast<char>(r));
    return;
  }
  if (asciiOnly ? (r < 0x80 && isPrint(r)) : isPrint(r)) {
    utf8::AppendRune(out, r);
    return;
  }
  switch (r) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    default: break;
  }
  if (r < ' ' || r == 0x7F) {
    out += "\\x";
    appendHex(out, r, 2);
  } else if (r < 0x10000) {
    out += "\\u";
    appendHex(out, r, 4);
  } else {
    out += "\\U";
    appendHex(out, r, 8);
  }
}

std::string quoteRune(char32_t r, bool asciiOnly) {
  // Code points beyond the Unicode range and surrogates become kRuneError before quoting.
  if (r > kMaxRune || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  std::string out = "'";
  appendEscapedRune(out, r, '\'', asciiOnly);
  out.push_back('\'');
  return out;
}

// True when the text can go between backquotes unchanged. A one-byte decode that yields kRuneError
// fails, while a multi-byte rune equal to kRuneError passes. Control characters other than tab,
// the backquote and DEL all fail.
bool canBackquote(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const Decoded d = utf8::DecodeRune(s.substr(i));
    i += d.size;
    if (d.size > 1) {
      if (d.rune == 0xFEFF) return false;
      continue;
    }
    if (d.rune == kRuneError) return false;
    if ((d.rune < ' ' && d.rune != '\t') || d.rune == '`' || d.rune == 0x7F) return false;
  }
  return true;
}

// The flags, width and precision of one verb.
struct Directive {
  bool plus = false;
  bool minus = false;
  bool sharp = false;
  bool space = false;
  bool zero = false;
  bool plusV = false;   // "%+v": plus is handed to Formattable values only
  bool sharpV = false;  // "%#v"
  int width = 0;
  // Separates "no width" from an explicit width of 0; the same holds for hasPrec and prec.
  bool hasWidth = false;
  int prec = 0;
  bool hasPrec = false;
};

// Zeros are used only when the zero flag is set and padding goes on the left.
void writePadding(std::string& out, const Directive& dir, size_t n) {
  out.append(n, dir.zero && !dir.minus ? '0' : ' ');
}

// Writes text padded to the width, counted in characters.
void pad(std::string& out, const Directive& dir, std::string_view text) {
  if (!dir.hasWidth || dir.width == 0) {
    out.append(text);
    return;
  }
  const size_t count = runeCount(text);
  const size_t fill = static_cast<size_t>(dir.width) > count ? dir.width - count : 0;
  if (dir.minus) {
    out.append(text);
    out.append(fill, ' ');
  } else {
    writePadding(out, dir, fill);
    out.append(text);
  }
}

// Takes a copy so the caller's zero flag is kept. It is used where leading zeros would be wrong,
// or where they are already part of the digits.
void padNoZero(std::string& out, Directive dir, std::string_view text) {
  dir.zero = false;
  pad(out, dir, text);
}

// The string truncated to the precision, counted in characters.
std::string_view truncate(const Directive& dir, std::string_view s) {
  if (!dir.hasPrec) return s;
  size_t i = 0;
  for (int n = 0; i < s.size() && n < dir.prec; ++n) i += utf8::DecodeRune(s.substr(i)).size;
  return s.substr(0, i);
}

// Precision limits bytes here, not characters. The sharp flag puts "0x" before the first byte, and
// with the space flag also before each later byte: "%# x" of "ab" gives "0x61 0x62".
void fmtHexBytes(std::string& out, const Directive& dir, std::string_view s, const char* digits) {
  size_t length = s.size();
  if (dir.hasPrec && static_cast<size_t>(dir.prec) < length) length = dir.prec;
  std::string text;
  if (length > 0 && dir.sharp) {
    text.push_back('0');
    text.push_back(digits[16]);
  }
  for (size_t i = 0; i < length; ++i) {
    if (dir.space && i > 0) {
      text.push_back(' ');
      if (dir.sharp) {
        text.push_back('0');
        text.push_back(digits[16]);
      }
    }
    const auto c = static_cast<unsigned char>(s[i]);
    text.push_back(digits[c >> 4]);
    text.push_back(digits[c & 0xF]);
  }
  pad(out, dir, text);
}

// Writes digits least significant first into buf, appends prefix and sign in reverse, then flips
// the whole buffer.
void fmtInteger(std::string& out, Directive dir, uint64_t u, bool isSigned, int base, char verb, const char* digits) {
  const bool negative = isSigned && static_cast<int64_t>(u) < 0;
  // Two's-complement negation gives the magnitude, including for the most negative int64, whose
  // magnitude 2^63 fits in uint64_t.
  if (negative) u = ~u + 1;
  int prec = 0;
  if (dir.hasPrec) {
    prec = dir.prec;
    // Precision 0 with value 0 prints no digits, only width spaces: "%5.0d" of 0 gives five
    // spaces.
    if (prec == 0 && u == 0) {
      dir.zero = false;
      writePadding(out, dir, dir.hasWidth ? dir.width : 0);
      return;
    }
  } else if (dir.zero && dir.hasWidth) {
    prec = dir.width;
    if (negative || dir.plus || dir.space) --prec;
  }
  std::string buf;
  do {
    buf.push_back(digits[u % base]);
    u /= base;
  } while (u != 0);
  while (static_cast<int>(buf.size()) < prec) buf.push_back('0');
  if (dir.sharp) {
    if (base == 2) {
      buf += "b0";
    } else if (base == 8 && buf.back() != '0') {
      buf.push_back('0');
    } else if (base == 16) {
      buf.push_back(digits[16]);
      buf.push_back('0');
    }
  }
  // Reversed, "o0" reads "0o", just as "b0" becomes "0b" and the 'x' then '0' pushes become "0x".
  if (verb == 'O') buf += "o0";
  if (negative) {
    buf.push_back('-');
  } else if (dir.plus) {
    buf.push_back('+');
  } else if (dir.space) {
    buf.push_back(' ');
  }
  std::string text(buf.rbegin(), buf.rend());
  // Zeros were already placed as digits, so any remaining width is filled with spaces.
  padNoZero(out, dir, text);
}

// At least four upper-case hex digits, or the precision if it is larger: 0x41 gives "U+0041" and
// 0x1F600 gives "U+1F600".
void fmtUnicode(std::string& out, const Directive& dir, uint64_t u) {
  std::string hex;
  do {
    hex.insert(hex.begin(), kUpperHex[u & 0xF]);
    u >>= 4;
  } while (u != 0);
  const size_t minDigits = dir.hasPrec && dir.prec > 4 ? dir.prec : 4;
  if (hex.size() < minDigits) hex.insert(0, minDigits - hex.size(), '0');
  std::string text = "U+" + hex;
  padNoZero(out, dir, text);
}

// Digits and decimal exponent of the shortest text that reads back as v
// (v finite, not negative): v = 0.digits * 10^point.
struct Shortest {
  std::string digits;
  int point = 0;
};

// to_chars in scientific form without a precision gives the shortest text that reads back as v.
// The decimal point is dropped and point is the exponent plus 1: 1500 gives "1.5e+03", so digits
// "15" and point 4.
Shortest shortestDigits(double v) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view text(buf, res.ptr - buf);
  const size_t e = text.find('e');
  Shortest s;
  for (char c : text.substr(0, e)) {
    if (c != '.') s.digits.push_back(c);
  }
  int exp = 0;
  std::string_view expText = text.substr(e + 1);
  // std::from_chars for integers does not accept a leading '+', so it is skipped here.
  if (expText.front() == '+') expText.remove_prefix(1);
  std::from_chars(expText.data(), expText.data() + expText.size(), exp);
  s.point = exp + 1;
  return s;
}

// The exponent always has a sign and at least two digits: 6 gives "e+06" and -7 gives "e-07".
void appendExponent(std::string& out, char e, int exp) {
  out.push_back(e);
  out.push_back(exp < 0 ? '-' : '+');
  if (exp < 0) exp = -exp;
  if (exp < 10) out.push_back('0');
  out += std::to_string(exp);
}

// The shortest "%v" / "%g" form: exponent notation when the exponent is
// below -4 or at least 6 ("1e+06", "1.5e-07"), plain decimals otherwise.
std::string shortestG(double v, char e) {
  const Shortest s = shortestDigits(v);
  const int exp = s.point - 1;
  std::string out;
  if (exp < -4 || exp >= 6) {
    out.push_back(s.digits[0]);
    if (s.digits.size() > 1) {
      out.push_back('.');
      out.append(s.digits, 1);
    }
    appendExponent(out, e, exp);
    return out;
  }
  // For example, 0.00015 has digits "15" and point -3, which gives "0." plus three zeros plus
  // "15".
  if (s.point <= 0) {
    out = "0.";
    out.append(-s.point, '0');
    out += s.digits;
    return out;
  }
  const size_t point = s.point;
  // For example, 1500 has digits "15" and point 4, so two zeros are added; 12.5 has point 2 and
  // gives "12.5".
  if (s.digits.size() <= point) {
    out = s.digits;
    out.append(point - s.digits.size(), '0');
  } else {
    out = s.digits.substr(0, point) + "." + s.digits.substr(point);
  }
  return out;
}

// Text of |v| for a float verb; v is finite.
std::string floatBody(double v, char verb, const Directive& dir) {
  const bool upper = verb == 'E' || verb == 'G' || verb == 'X';
  char buf[512];
  std::to_chars_result res{};
  switch (verb) {
    case 'v':
    case 'g':
    case 'G':
      // With no precision, %v and %g use the shortest form. Precision 0 becomes 1 because general
      // notation needs at least one significant digit, and the cap of 300 keeps the text inside
      // buf.
      if (!dir.hasPrec) return shortestG(v, upper ? 'E' : 'e');
      res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general,
                          dir.prec == 0 ? 1 : std::min(dir.prec, 300));
      break;
    case 'e':
    case 'E':
      res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific,
                          dir.hasPrec ? std::min(dir.prec, 300) : 6);
      break;
    case 'x':
    case 'X':
      res = dir.hasPrec ? std::to_chars(buf, buf + sizeof buf, v, std::chars_format::hex, std::min(dir.prec, 300))
                        : std::to_chars(buf, buf + sizeof buf, v, std::chars_format::hex);
      break;
    default:  // 'f', 'F'
      // Values of at least 1e300 have 301 or more integer digits. A 400-byte string with at most
      // 60 decimals holds even the largest double, which has 309 digits.
      if (std::fabs(v) >= 1e300) {
        // Avoid the buffer limit: fixed notation of huge numbers is long.
        std::string big(400, '\0');
        auto r = std::to_chars(big.data(), big.data() + big.size(), v, std::chars_format::fixed,
                               dir.hasPrec ? std::min(dir.prec, 60) : 6);
        big.resize(r.ptr - big.data());
        return big;
      }
      res =
          std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, dir.hasPrec ? std::min(dir.prec, 100) : 6);
      break;
  }
  std::string text(buf, res.ptr - buf);
  if (verb == 'x' || verb == 'X') {
    // "1.8p+1" becomes "0x1.8p+01".
    const size_t p = text.find('p');
    // p + 2 skips the 'p' and the exponent's sign, which std::to_chars always writes in hex form.
    std::string expDigits = text.substr(p + 2);
    if (expDigits.size() < 2) expDigits.insert(0, "0");
    text = "0x" + text.substr(0, p + 2) + expDigits;
  }
  // Upper-cases every letter, including the 'x' and 'p', which gives "0X1.8P+01".
  if (upper) {
    for (char& c : text) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
  }
  return text;
}

// The sign is decided here, and floatBody always receives |v|.
void fmtFloat(std::string& out, Directive dir, double v, char verb) {
  std::string num;
  // NaN never gets a minus sign, and is padded with spaces even under the zero flag.
  if (std::isnan(v)) {
    num = dir.plus ? "+NaN" : dir.space ? " NaN" : "NaN";
    dir.zero = false;
    pad(out, dir, num);
    return;
  }
  // signbit makes -0.0 print with a minus sign.
  const bool negative = std::signbit(v);
  const char sign = negative ? '-' : dir.plus ? '+' : dir.space ? ' ' : 0;
  if (std::isinf(v)) {
    // Go writes the sign of an infinity always.
    num.push_back(negative ? '-' : dir.space && !dir.plus ? ' ' : '+');
    num += "Inf";
    dir.zero = false;
    pad(out, dir, num);
    return;
  }
  const std::string body = floatBody(std::fabs(v), verb, dir);
  if (sign == 0) {
    pad(out, dir, body);
    return;
  }
  num.push_back(sign);
  num += body;
  // Zero padding goes between the sign and the digits. "%08.2f" of -3.5 gives "-3.50", which is 5
  // characters, so the result is "-" + "000" + "3.50".
  if (dir.zero && !dir.minus && dir.hasWidth && static_cast<size_t>(dir.width) > num.size()) {
    out.push_back(sign);
    out.append(dir.width - num.size(), '0');
    out += body;
    return;
  }
  pad(out, dir, num);
}

// Type names used in "%!verb(type=value)" and EXTRA markers. Callers print "<nil>" instead for
// kNull, so its empty name is never shown.
const char* typeName(const Arg& arg) {
  switch (arg.kind()) {
    case Arg::Kind::kString: return "string";
    case Arg::Kind::kInt: return "int";
    case Arg::Kind::kUint: return "uint";
    case Arg::Kind::kFloat: return "float64";
    case Arg::Kind::kBool: return "bool";
    case Arg::Kind::kFormattable: return "object";
    case Arg::Kind::kNull: return "";
  }
  return "";
}

// The state seen by a Formattable: writes go to a buffer that is padded to
// the width afterwards.
class ObjectState final : public State {
 public:
  ObjectState(std::string& buf, const Directive& dir) : buf_(buf), spec_(dir) {}
  void Write(std::string_view text) override { buf_.append(text); }
  bool Flag(char flag) const override {
    switch (flag) {
      case '+': return spec_.plus || spec_.plusV;
      case '-': return spec_.minus;
      case '#': return spec_.sharp || spec_.sharpV;
      case ' ': return spec_.space;
      case '0': return spec_.zero;
      default: return false;
    }
  }
  int Width() const override { return spec_.hasWidth ? spec_.width : -1; }
  int Precision() const override { return spec_.hasPrec ? spec_.prec : -1; }

 private:
  std::string& buf_;
  const Directive& spec_;
};

class Printer {
 public:
  // Appends to out and never clears it, so text already there is kept.
  explicit Printer(std::string& out) : out_(out) {}

  void PrintArg(const Arg& arg, const Directive& dir, char32_t verb);
  void Run(std::string_view fmt, std::span<const Arg> args);

 private:
  void badVerb(const Arg& arg, const Directive& dir, char32_t verb);
  void printString(std::string_view s, const Directive& dir, char32_t verb, const Arg& arg);
  void printInteger(uint64_t v, bool isSigned, const Directive& dir, char32_t verb, const Arg& arg);
  void printObject(const Formattable& object, const Directive& dir, char32_t verb, const Arg& arg);
  // The steps of Run; the arguments and the next one to use are members.
  size_t parseWidth(std::string_view fmt, size_t i, Directive& dir);
  size_t parsePrecision(std::string_view fmt, size_t i, Directive& dir);
  void printVerb(char32_t verb, Directive& dir);
  void printExtra();

  std::string& out_;
  std::span<const Arg> args_;
  // Index of the next unused argument. Verbs and '*' widths or precisions take arguments in order,
  // and printExtra lists whatever remains.
  size_t argNum_ = 0;
};

// Prints the value with the same directive under %v: "%d" of "hi" gives "%!d(string=hi)", and a
// null argument gives "%!d(<nil>)".
void Printer::badVerb(const Arg& arg, const Directive& dir, char32_t verb) {
  out_ += "%!";
  utf8::AppendRune(out_, verb);
  out_.push_back('(');
  if (arg.kind() == Arg::Kind::kNull) {
    out_ += "<nil>";
  } else {
    out_ += typeName(arg);
    out_.push_back('=');
    PrintArg(arg, dir, 'v');
  }
  out_.push_back(')');
}

void Printer::printString(std::string_view s, const Directive& dir, char32_t verb, const Arg& arg) {
  switch (verb) {
    case 'v':
      // "%#v" on a string gives the quoted form, padded but not truncated by precision.
      if (dir.sharpV) {
        pad(out_, dir, Quote(s));
        return;
      }
      [[fallthrough]];
    case 's': pad(out_, dir, truncate(dir, s)); return;
    case 'q': {
      const std::string_view t = truncate(dir, s);
      // "%#q" uses backquotes when canBackquote allows; otherwise "%+q" passes plus as asciiOnly
      // to Quote.
      if (dir.sharp && canBackquote(t)) {
        pad(out_, dir, "`" + std::string(t) + "`");
      } else {
        pad(out_, dir, Quote(t, dir.plus));
      }
      return;
    }
    // Hex here covers the bytes of the string, not its characters.
    case 'x': fmtHexBytes(out_, dir, s, kLowerHex); return;
    case 'X': fmtHexBytes(out_, dir, s, kUpperHex); return;
    default: badVerb(arg, dir, verb);
  }
}

void Printer::printInteger(uint64_t v, bool isSigned, const Directive& dir, char32_t verb, const Arg& arg) {
  switch (verb) {
    case 'v':
    case 'd': fmtInteger(out_, dir, v, isSigned, 10, static_cast<char>(verb), kLowerHex); return;
    case 'b': fmtInteger(out_, dir, v, isSigned, 2, 'b', kLowerHex); return;
    case 'o':
    case 'O': fmtInteger(out_, dir, v, isSigned, 8, static_cast<char>(verb), kLowerHex); return;
    case 'x': fmtInteger(out_, dir, v, isSigned, 16, 'x', kLowerHex); return;
    case 'X': fmtInteger(out_, dir, v, isSigned, 16, 'X', kUpperHex); return;
    case 'c':
    case 'q': {
      // A negative signed value or one above kMaxRune prints as kRuneError.
      const bool outOfRange = isSigned ? static_cast<int64_t>(v) < 0 || v > kMaxRune : v > kMaxRune;
      const char32_t r = outOfRange ? kRuneError : static_cast<char32_t>(v);
      std::string text;
      if (verb == 'c') {
        utf8::AppendRune(text, r);
      } else {
        text = quoteRune(r, dir.plus);
      }
      padNoZero(out_, dir, text);
      return;
    }
    case 'U': fmtUnicode(out_, dir, v); return;
    default: badVerb(arg, dir, verb);
  }
}

void Printer::printObject(const Formattable& object, const Directive& dir, char32_t verb, const Arg& arg) {
  // Formattable::Format takes a char, so verbs of 0x80 and above cannot be passed on and are
  // reported as bad instead.
  if (verb >= 0x80) {
    badVerb(arg, dir, verb);
    return;
  }
  std::string text;
  ObjectState state(text, dir);
  object.Format(state, static_cast<char>(verb));
  // A Formattable's text is padded with spaces even under the zero flag.
  Directive padding = dir;
  padding.zero = false;
  pad(out_, padding, text);
}

void Printer::PrintArg(const Arg& arg, const Directive& dir, char32_t verb) {
  switch (arg.kind()) {
    case Arg::Kind::kNull:
      if (verb == 'v') {
        padNoZero(out_, dir, "<nil>");
      } else {
        badVerb(arg, dir, verb);
      }
      return;
    case Arg::Kind::kString: printString(arg.str(), dir, verb, arg); return;
    case Arg::Kind::kInt: printInteger(static_cast<uint64_t>(arg.int_value()), true, dir, verb, arg); return;
    case Arg::Kind::kUint: printInteger(arg.uint_value(), false, dir, verb, arg); return;
    case Arg::Kind::kBool:
      if (verb == 't' || verb == 'v') {
        // Bool values are read through int_value, with nonzero meaning true.
        pad(out_, dir, arg.int_value() ? "true" : "false");
      } else {
        badVerb(arg, dir, verb);
      }
      return;
    case Arg::Kind::kFloat:
      switch (verb) {
        case 'v':
        case 'g':
        case 'G':
        case 'e':
        case 'E':
        case 'f':
        case 'F':
        case 'x':
        case 'X': fmtFloat(out_, dir, arg.float_value(), static_cast<char>(verb)); return;
        default: badVerb(arg, dir, verb); return;
      }
    case Arg::Kind::kFormattable: printObject(*arg.object(), dir, verb, arg); return;
  }
}

// A number at fmt[i...]: returns the value, whether there was one, and the
// index after it. An absurdly long number consumes the rest of the format,
// which then ends without a verb.
struct Number {
  int value = 0;
  bool present = false;
  size_t next = 0;
};

// Reads decimal digits from i: "12d" at 0 gives {12, true, 2}. The limit is checked before each
// added digit, so a value up to 10,000,009 can still be returned.
Number parseNumber(std::string_view fmt, size_t i) {
  Number n;
  for (n.next = i; n.next < fmt.size() && fmt[n.next] >= '0' && fmt[n.next] <= '9'; ++n.next) {
    // Jumping next to the end of fmt makes Run print "%!(NOVERB)" and stop.
    if (n.value > kMaxNumber) return {0, false, fmt.size()};
    n.value = n.value * 10 + (fmt[n.next] - '0');
    n.present = true;
  }
  return n;
}

// An int argument used as width or precision ("%*d").
bool intFromArg(std::span<const Arg> args, size_t& argNum, int& value) {
  if (argNum >= args.size()) return false;
  const Arg& a = args[argNum++];
  int64_t v;
  if (a.kind() == Arg::Kind::kInt) {
    v = a.int_value();
  } else if (a.kind() == Arg::Kind::kUint && a.uint_value() <= static_cast<uint64_t>(kMaxNumber)) {
    v = static_cast<int64_t>(a.uint_value());
  } else {
    return false;
  }
  if (v > kMaxNumber || v < -kMaxNumber) return false;
  value = static_cast<int>(v);
  return true;
}

// The flags after '%'; returns the index of the first byte that is none.
// '-' wins over '0' whichever comes first: padding on the right is spaces.
size_t parseFlags(std::string_view fmt, size_t i, Directive& dir) {
  for (; i < fmt.size(); ++i) {
    const char c = fmt[i];
    if (c == '#') {
      dir.sharp = true;
    } else if (c == '0') {
      // A '0' after '-' is ignored, and a later '-' clears an earlier '0'.
      dir.zero = !dir.minus;
    } else if (c == '+') {
      dir.plus = true;
    } else if (c == '-') {
      dir.minus = true;
      dir.zero = false;
    } else if (c == ' ') {
      dir.space = true;
    } else {
      break;
    }
  }
  return i;
}

// A width written out or taken from an argument ("*"); a negative argument
// means padding on the right.
size_t Printer::parseWidth(std::string_view fmt, size_t i, Directive& dir) {
  if (i < fmt.size() && fmt[i] == '*') {
    dir.hasWidth = intFromArg(args_, argNum_, dir.width);
    if (!dir.hasWidth) out_ += "%!(BADWIDTH)";
    if (dir.width < 0) {
      dir.width = -dir.width;
      dir.minus = true;
      dir.zero = false;
    }
    return i + 1;
  }
  const Number n = parseNumber(fmt, i);
  dir.width = n.value;
  dir.hasWidth = n.present;
  return n.next;
}

// A precision after '.'; a '.' without digits means precision 0, and a
// negative argument means none at all.
size_t Printer::parsePrecision(std::string_view fmt, size_t i, Directive& dir) {
  if (i >= fmt.size() || fmt[i] != '.') return i;
  ++i;
  if (i < fmt.size() && fmt[i] == '*') {
    dir.hasPrec = intFromArg(args_, argNum_, dir.prec);
    if (dir.prec < 0) {
      dir.prec = 0;
      dir.hasPrec = false;
    }
    if (!dir.hasPrec) out_ += "%!(BADPREC)";
    return i + 1;
  }
  const Number n = parseNumber(fmt, i);
  dir.prec = n.value;
  dir.hasPrec = true;
  return n.next;
}

// One verb with its directive, or the complaint that its argument is missing.
void Printer::printVerb(char32_t verb, Directive& dir) {
  if (verb == '%') {
    out_.push_back('%');
    return;
  }
  if (argNum_ >= args_.size()) {
    out_ += "%!";
    utf8::AppendRune(out_, verb);
    out_ += "(MISSING)";
    return;
  }
  if (verb == 'v') {
    // "%+v" and "%#v" are verbs of their own for values that format
    // themselves; numbers ignore them.
    dir.sharpV = dir.sharp;
    dir.sharp = false;
    dir.plusV = dir.plus;
    dir.plus = false;
  }
  PrintArg(args_[argNum_++], dir, verb);
}

// Arguments that no verb used are listed at the end, so that none is lost
// silently.
void Printer::printExtra() {
  if (argNum_ >= args_.size()) return;
  out_ += "%!(EXTRA ";
  for (size_t k = argNum_; k < args_.size(); ++k) {
    if (k > argNum_) out_ += ", ";
    const Arg& a = args_[k];
    if (a.kind() == Arg::Kind::kNull) {
      out_ += "<nil>";
      continue;
    }
    out_ += typeName(a);
    out_.push_back('=');
    PrintArg(a, Directive{}, 'v');
  }
  out_.push_back(')');
}

// Each '%' gets a fresh Directive, so flags never carry over from one verb to the next.
void Printer::Run(std::string_view fmt, std::span<const Arg> args) {
  args_ = args;
  argNum_ = 0;
  size_t i = 0;
  while (i < fmt.size()) {
    const size_t pct = fmt.find('%', i);
    if (pct == std::string_view::npos) {
      out_.append(fmt.substr(i));
      break;
    }
    out_.append(fmt.substr(i, pct - i));
    Directive dir;
    i = parseFlags(fmt, pct + 1, dir);
    i = parseWidth(fmt, i, dir);
    i = parsePrecision(fmt, i, dir);
    // A directive without a verb ends formatting. Arguments not yet used still appear through
    // printExtra.
    if (i >= fmt.size()) {
      out_ += "%!(NOVERB)";
      break;
    }
    // The verb is decoded as one UTF-8 rune, so a multi-byte verb appears whole in "%!" markers.
    const Decoded d = utf8::DecodeRune(fmt.substr(i));
    i += d.size;
    printVerb(d.rune, dir);
  }
  printExtra();
}

}  // namespace

// Appends to out, keeping what it already holds.
void Append(std::string& out, std::string_view fmt, std::span<const Arg> args) { Printer(out).Run(fmt, args); }

// plus goes to plusV for 'v' and to plus otherwise, as printVerb would split it. The verb is
// widened through unsigned char, so bytes of 0x80 and above stay positive and printObject reports
// them as bad verbs.
std::string FormatValue(const Arg& arg, char verb, bool plus) {
  std::string out;
  Directive dir;
  if (verb == 'v') {
    dir.plusV = plus;
  } else {
    dir.plus = plus;
  }
  Printer(out).PrintArg(arg, dir, static_cast<unsigned char>(verb));
  return out;
}

// A sequence that does not decode is shown as \x of its first byte. Valid runes go through
// appendEscapedRune with '"' as the quote, and asciiOnly escapes every non-ASCII rune.
std::string Quote(std::string_view s, bool asciiOnly) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    const Decoded d = utf8::DecodeRune(s.substr(i));
    if (!d.valid) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(s[i]), 2);
    } else {
      appendEscapedRune(out, d.rune, '"', asciiOnly);
    }
    i += d.size;
  }
  out.push_back('"');
  return out;
}

}  // namespace quindle::format
