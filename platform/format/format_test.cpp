/*
 * Checks Sprintf, Append, FormatValue and Quote against exact expected texts, with one test per
 * argument kind and one for the mismatch marks. Each test builds Rows of produced and wanted text
 * and passes them to checkRows. Probe stands in for any Formattable by echoing the verb and flags
 * it receives.
 */
#include "platform/format/format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace quindle::format {
namespace {

// A value that shows which verb and flags it was asked for.
class Probe final : public Formattable {
 public:
  // Writing the verb and then '+' and '#' lets each expected text show which verb and flags the
  // formatter handed over.
  void Format(State& state, char verb) const override {
    state.Write("probe:");
    state.Write(std::string_view(&verb, 1));
    if (state.Flag('+')) state.Write("+");
    if (state.Flag('#')) state.Write("#");
  }
};

struct Row {
  std::string got;
  std::string want;
};

void checkRows(const std::vector<Row>& rows) {
  for (const Row& row : rows) {
    // Rows have no names, so a failure is labeled by its wanted text.
    SCOPED_TRACE(row.want);
    EXPECT_EQ(row.want, row.got);
  }
}

TEST(SprintfTest, Strings) {
  const std::string owned = "owned";
  // Width and precision count characters, not bytes: "%.2s" of "héllo" keeps "hé", which is three
  // bytes, and "%4s" of "hé" adds two spaces. "%x" hex-encodes each byte, ' ' separates the bytes,
  // and '#' prefixes 0x once.
  checkRows({
      {Sprintf("plain text"), "plain text"},
      {Sprintf("%s", "hello"), "hello"},
      {Sprintf("%v", std::string_view("view")), "view"},
      {Sprintf("%s and %s", owned, "x"), "owned and x"},
      {Sprintf("[%5s]", "ab"), "[   ab]"},
      {Sprintf("[%-5s]", "ab"), "[ab   ]"},
      {Sprintf("[%05s]", "ab"), "[000ab]"},
      {Sprintf("[%.2s]", "héllo"), "[hé]"},
      {Sprintf("[%4s]", "hé"), "[  hé]"},
      {Sprintf("%x", "hi"), "6869"},
      {Sprintf("%X", "hi"), "6869"},
      {Sprintf("% x", "\x01\xff"), "01 ff"},
      {Sprintf("%#x", "ab"), "0x6162"},
      {Sprintf("%s", static_cast<const char*>(nullptr)), ""},
      {Sprintf("%s", std::string("a\0b", 3)), std::string("a\0b", 3)},
  });
}

TEST(SprintfTest, Quote) {
  checkRows({
      {Sprintf("malformed HTTP request %q", "GET /x"), R"(malformed HTTP request "GET /x")"},
      {Sprintf("%q", "a\"b\\c"), R"("a\"b\\c")"},
      {Sprintf("%q", "\a\b\f\n\r\t\v"), R"("\a\b\f\n\r\t\v")"},
      {Sprintf("%q", std::string("\x00\x1f\x7f", 3)), R"("\x00\x1f\x7f")"},
      {Sprintf("%q", "bad \xff\xfe utf8"), R"("bad \xff\xfe utf8")"},
      {Sprintf("%q", "truncated \xe2\x82"), R"("truncated \xe2\x82")"},
      {Sprintf("%q", "overlong \xc0\xaf"), R"("overlong \xc0\xaf")"},
      {Sprintf("%q", "surrogate \xed\xa0\x80"), R"("surrogate \xed\xa0\x80")"},
      {Sprintf("%q", "héllo 世界 😀"), "\"héllo 世界 😀\""},
      {Sprintf("%q", "\u00a0\u200b\u2028\ufeff"), R"("\u00a0\u200b\u2028\ufeff")"},
      {Sprintf("%q", "\u0085"), R"("\u0085")"},
      {Sprintf("%q", "\U000F0000"), R"("\U000f0000")"},
      {Sprintf("%+q", "é😀"), R"("\u00e9\U0001f600")"},
      {Sprintf("%#q", "back`"), R"("back`")"},
      {Sprintf("%#q", "plain"), "`plain`"},
      {Sprintf("%q", ""), R"("")"},
      {Sprintf("%10q", "a"), R"(       "a")"},
      {Quote("tab\there"), R"("tab\there")"},
  });
}

TEST(SprintfTest, Integers) {
  // A char is an int argument, so %c, %q and %U take it. Precision zero prints nothing for zero,
  // leaving only padding. '0' pads after the sign. '*' takes width or precision from the next
  // argument, and a negative width left-justifies.
  checkRows({
      {Sprintf("%d", 42), "42"},
      {Sprintf("%d", -42), "-42"},
      {Sprintf("%v", int64_t{-9223372036854775807 - 1}), "-9223372036854775808"},
      {Sprintf("%d", uint64_t{18446744073709551615u}), "18446744073709551615"},
      {Sprintf("%d", static_cast<unsigned char>(200)), "200"},
      {Sprintf("%d", static_cast<short>(-3)), "-3"},
      {Sprintf("%+d", 5), "+5"},
      {Sprintf("% d", 5), " 5"},
      {Sprintf("[%5d]", -42), "[  -42]"},
      {Sprintf("[%-5d]", 42), "[42   ]"},
      {Sprintf("[%05d]", -42), "[-0042]"},
      {Sprintf("[%+05d]", 42), "[+0042]"},
      {Sprintf("[%.3d]", 7), "[007]"},
      {Sprintf("[%8.3d]", -7), "[    -007]"},
      {Sprintf("[%.0d]", 0), "[]"},
      {Sprintf("[%3.0d]", 0), "[   ]"},
      {Sprintf("%x", 255), "ff"},
      {Sprintf("%X", 255), "FF"},
      {Sprintf("%#x", 255), "0xff"},
      {Sprintf("%#X", 255), "0XFF"},
      {Sprintf("%x", -255), "-ff"},
      {Sprintf("%08x", 0xbeef), "0000beef"},
      {Sprintf("%o", 8), "10"},
      {Sprintf("%#o", 8), "010"},
      {Sprintf("%O", 8), "0o10"},
      {Sprintf("%b", 5), "101"},
      {Sprintf("%c", 'A'), "A"},
      {Sprintf("%c", 0x4e16), "世"},
      {Sprintf("%c", -1), "\ufffd"},
      {Sprintf("%q", 'x'), "'x'"},
      {Sprintf("%q", '\''), R"('\'')"},
      {Sprintf("%q", '\n'), R"('\n')"},
      {Sprintf("%U", 0x1F600), "U+1F600"},
      {Sprintf("%U", 'A'), "U+0041"},
      {Sprintf("%*d", 4, 7), "   7"},
      {Sprintf("%-*d|", 3, 7), "7  |"},
      {Sprintf("%*d", -3, 7), "7  "},
      {Sprintf("%.*d", 3, 7), "007"},
  });
}

TEST(SprintfTest, BoolsAndNil) {
  // nullptr formats only under %v here, and %s marks it. %d of a bool is a mismatch, not 1.
  checkRows({
      {Sprintf("%v %t", true, false), "true false"},
      {Sprintf("[%6v]", true), "[  true]"},
      {Sprintf("%v", nullptr), "<nil>"},
      {Sprintf("%s", nullptr), "%!s(<nil>)"},
      {Sprintf("%d", true), "%!d(bool=true)"},
  });
}

TEST(SprintfTest, Floats) {
  const double inf = std::numeric_limits<double>::infinity();
  // %v writes the shortest text that reads back as the same double. It switches to exponent form
  // when the decimal exponent is below -4 or at least 6 (1e-05, 1e+06). Infinities get a sign
  // without '+', and '0' pads them with spaces. %x of 3.0 is 1.5 times 2 to the 1, so 0x1.8p+01.
  checkRows({
      {Sprintf("%v", 1.5), "1.5"},
      {Sprintf("%v", 0.1), "0.1"},
      {Sprintf("%v", 3.0), "3"},
      {Sprintf("%v", 0.0), "0"},
      {Sprintf("%v", -0.0), "-0"},
      {Sprintf("%v", 100000.0), "100000"},
      {Sprintf("%v", 1000000.0), "1e+06"},
      {Sprintf("%v", 123456789.0), "1.23456789e+08"},
      {Sprintf("%v", 0.0001), "0.0001"},
      {Sprintf("%v", 0.00001), "1e-05"},
      {Sprintf("%v", 1e21), "1e+21"},
      {Sprintf("%v", 1.5e-300), "1.5e-300"},
      {Sprintf("%v", 1.0 / 3), "0.3333333333333333"},
      {Sprintf("%v", -2.5), "-2.5"},
      {Sprintf("%v", static_cast<double>(0.1f)), "0.10000000149011612"},
      {Sprintf("%v", inf), "+Inf"},
      {Sprintf("%v", -inf), "-Inf"},
      {Sprintf("%v", std::nan("")), "NaN"},
      {Sprintf("%05v", -inf), " -Inf"},
      {Sprintf("%f", 3.14159), "3.141590"},
      {Sprintf("%.2f", 3.14159), "3.14"},
      {Sprintf("%8.2f", -3.14159), "   -3.14"},
      {Sprintf("%08.2f", -3.14159), "-0003.14"},
      {Sprintf("%+.1f", 2.0), "+2.0"},
      {Sprintf("%e", 1234.5678), "1.234568e+03"},
      {Sprintf("%E", 1234.5678), "1.234568E+03"},
      {Sprintf("%.3g", 1234.5678), "1.23e+03"},
      {Sprintf("%g", 1234.5678), "1234.5678"},
      {Sprintf("%x", 3.0), "0x1.8p+01"},
      {Sprintf("%.0f", 2.5), "2"},
      {Sprintf("%f", 1e300).size() > 300 ? "long" : "short", "long"},
  });
}

TEST(SprintfTest, Formattable) {
  Probe probe;
  checkRows({
      {Sprintf("%s", probe), "probe:s"},
      {Sprintf("%v", probe), "probe:v"},
      {Sprintf("%+v", probe), "probe:v+"},
      {Sprintf("%#v", probe), "probe:v#"},
      {Sprintf("%d", probe), "probe:d"},
      {Sprintf("[%10s]", probe), "[   probe:s]"},
      {Sprintf("[%-10s]", probe), "[probe:s   ]"},
      {FormatValue(Arg(probe), 'v', true), "probe:v+"},
      {FormatValue(Arg(probe), 's'), "probe:s"},
      {FormatValue(Arg("x y"), 'q'), R"("x y")"},
      {FormatValue(Arg(7), 'd', true), "+7"},
  });
}

TEST(SprintfTest, MismatchMarks) {
  Probe probe;
  // Marks name kinds as int, uint, float64 and object, the last followed by the value's %v text. A
  // non-integer '*' argument is marked and the next argument is used. An oversized width gives
  // NOVERB, so its argument shows up as EXTRA.
  checkRows({
      {Sprintf("%d"), "%!d(MISSING)"},
      {Sprintf("%s %d", "a"), "a %!d(MISSING)"},
      {Sprintf("%d", "hello"), "%!d(string=hello)"},
      {Sprintf("%s", 3), "%!s(int=3)"},
      {Sprintf("%s", 3u), "%!s(uint=3)"},
      {Sprintf("%d", 1.5), "%!d(float64=1.5)"},
      {Sprintf("%z", 3), "%!z(int=3)"},
      {Sprintf("%é", 3), "%!é(int=3)"},
      {Sprintf("%z", nullptr), "%!z(<nil>)"},
      {Sprintf("%d", 1, 3, "x"), "1%!(EXTRA int=3, string=x)"},
      {Sprintf("x", nullptr), "x%!(EXTRA <nil>)"},
      {Sprintf("x", probe), "x%!(EXTRA object=probe:v)"},
      {Sprintf("%"), "%!(NOVERB)"},
      {Sprintf("abc%-"), "abc%!(NOVERB)"},
      {Sprintf("%5.2"), "%!(NOVERB)"},
      {Sprintf("%%"), "%"},
      {Sprintf("100%% sure %d%%", 5), "100% sure 5%"},
      {Sprintf("%*d", "x", 5), "%!(BADWIDTH)5"},
      {Sprintf("%.*d", "x", 5), "%!(BADPREC)5"},
      {Sprintf("%99999999999999d", 5), "%!(NOVERB)%!(EXTRA int=5)"},
  });
}

TEST(SprintfTest, AppendKeepsExistingText) {
  // Append extends out after its existing text instead of replacing it.
  std::string out = "prefix ";
  const Arg args[] = {Arg(1), Arg("two")};
  Append(out, "%d-%s", args);
  EXPECT_EQ("prefix 1-two", out);
}

}  // namespace
}  // namespace quindle::format
