/*
 * Tests CheckSyntax against tables of inputs paired with the exact text expected. Each input goes
 * through check, which folds a result into one string holding the end offset, or else the error
 * text, where it stopped and whether the text was cut. The tables cover refused bytes and how they
 * are quoted, strings with unusual bytes, where the first value ends, what may follow a value in
 * whole-text mode, texts cut at each kind of point in both modes, and the nesting limit.
 */
#include "platform/json/scan.h"

#include <gtest/gtest.h>

#include <string>

namespace quindle::json {
namespace {

// "end N" for a value that passed, ending at N; otherwise the error text,
// with "@N" for where it stopped and "cut" when the text ended too early.
std::string check(std::string_view text, Extent extent) {
  const auto r = CheckSyntax(text, extent);
  if (r) return "end " + std::to_string(*r);
  // A lone quote, for example, gives "unexpected EOF @1 cut"; a refused byte at index 5 gives its
  // text and " @5".
  return r.error().text + " @" + std::to_string(r.error().at) + (r.error().truncated ? " cut" : "");
}

// Each offset is the index of the refused byte. Every row runs in first-value mode, where nothing
// after that byte matters.
TEST(CheckSyntaxTest, RefusedBytesInThePlatformsWords) {
  struct Row {
    std::string text;
    std::string want;
  } rows[] = {
      {R"({"a":x})", "invalid character 'x' looking for beginning of value @5"},
      {R"({"a":1,})", "invalid character '}' looking for beginning of object key string @7"},
      {R"({"a" 1})", "invalid character '1' after object key @5"},
      {R"({"a":"\q"})", "invalid character 'q' in string escape code @7"},
      {"{\"a\":\"\x01\"}", R"(invalid character '\x01' in string literal @6)"},
      {R"({"requestTimeout":"\ud800\u"})", R"(invalid character '"' in \u hexadecimal character escape @27)"},
      {"{,}", "invalid character ',' looking for beginning of object key string @1"},
      {"{'a':1}", R"(invalid character '\'' looking for beginning of object key string @1)"},
      {R"({"a":1 "b":2})", R"(invalid character '"' after object key:value pair @7)"},
      {"[1 2]", "invalid character '2' after array element @3"},
      {"[1,]", "invalid character ']' looking for beginning of value @3"},
      {"]", "invalid character ']' looking for beginning of value @0"},
      {R"({"a":01})", "invalid character '1' after object key:value pair @6"},
      {R"({"a":-x})", "invalid character 'x' in numeric literal @6"},
      {R"({"a":1.e})", "invalid character 'e' after decimal point in numeric literal @7"},
      {R"({"a":1e+})", "invalid character '}' in exponent of numeric literal @8"},
      {R"({"a":+1})", "invalid character '+' looking for beginning of value @5"},
      {R"({"a":.5})", "invalid character '.' looking for beginning of value @5"},
      {R"({"a":tRue})",
       "invalid character 'R' in literal true (expecting 'r')"
       " @6"},
      {R"({"a":fals})",
       "invalid character '}' in literal false (expecting 'e')"
       " @9"},
      {R"({"a":nul1})",
       "invalid character '1' in literal null (expecting 'l')"
       " @8"},
      {"{\"a\":\"\\\t\"}", R"(invalid character '\t' in string escape code @7)"},
      {"{\"a\"\n:\r1\t}", "end 10"},
      // Bytes beyond ASCII are quoted as the code point of the same number.
      {"\xEF\xBB\xBF{}", "invalid character 'ï' looking for beginning of value @0"},
      {"\xFF", "invalid character 'ÿ' looking for beginning of value @0"},
      {"\x80", R"(invalid character '\u0080' looking for beginning of value @0)"},
      {"\xA0", R"(invalid character '\u00a0' looking for beginning of value @0)"},
      {"\xAD", R"(invalid character '\u00ad' looking for beginning of value @0)"},
      {"\x7F", R"(invalid character '\x7f' looking for beginning of value @0)"},
      {"\\", R"(invalid character '\\' looking for beginning of value @0)"},
      {"\v", R"(invalid character '\v' looking for beginning of value @0)"},
      {std::string("\0", 1), R"(invalid character '\x00' looking for beginning of value @0)"},
      {"\"", "unexpected EOF @1 cut"},
  };
  // SCOPED_TRACE names the input, since every row shares one assertion.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(check(row.text, Extent::kFirstValue), row.want);
  }
}

// Every text is a single string, so success reads "end" with the text's length. Lone and reversed
// surrogate escapes, bytes that are not valid UTF-8, and DEL all pass, because strings are checked
// only for control bytes and the shape of escapes.
TEST(CheckSyntaxTest, StringsTakeAnyBytesButControlsAndAnyEscapedCodeUnit) {
  const std::string texts[] = {
      R"("\ud800")",      R"("\udc00\ud800x")", R"("\uDFFF\u0000\/\b\f\n\r\t\"\\")", "\"\xFF\xFE\xED\xA0\x80\"",
      "\"\x7F\xC2\x85\"",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    EXPECT_EQ(check(text, Extent::kWholeText), "end " + std::to_string(text.size()));
  }
}

// The result is the offset just past the first value, and the bytes after it are never judged:
// "1x" ends at 1 and " {...}{" at 13. "01" ends after its "0" because a leading zero takes no more
// digits, and text that is empty or only blanks gives "EOF".
TEST(CheckSyntaxTest, FirstValueEndsWhereTheValueDoes) {
  struct Row {
    std::string text;
    std::string want;
  } rows[] = {
      {"{} x", "end 2"},         {R"( {"a":[1,{}]}{)", "end 13"},
      {"12 x", "end 2"},         {"12", "end 2"},
      {"1x", "end 1"},  // a number ends at the first byte that is not its own
      {"01", "end 1"},           {R"("a"x)", "end 3"},
      {"nullx", "end 4"},        {"1e400", "end 5"},
      {"-0.5E-7 ", "end 7"},     {"", "EOF @0 cut"},
      {" \t\r\n", "EOF @4 cut"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(check(row.text, Extent::kFirstValue), row.want);
  }
}

// The result is text.size(), and the first non-blank byte after the value is refused at its own
// index: in "{}{}" the second '{' is at 2.
TEST(CheckSyntaxTest, WholeTextAllowsOnlySpaceAfterTheValue) {
  struct Row {
    std::string text;
    std::string want;
  } rows[] = {
      {"{} \n", "end 4"},
      {"{} x", "invalid character 'x' after top-level value @3"},
      {"1x", "invalid character 'x' after top-level value @1"},
      {"{}{}", "invalid character '{' after top-level value @2"},
      {"12", "end 2"},
      {"", "unexpected end of JSON input @0 cut"},
      {"  ", "unexpected end of JSON input @2 cut"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(check(row.text, Extent::kWholeText), row.want);
  }
}

// A document cut short anywhere: the stream decoder always says
// "unexpected EOF"; the whole-text decoder says "unexpected end of JSON
// input", except where the cut leaves a number, literal or escape that a
// blank cannot go on, which it reports as if a blank followed.
TEST(CheckSyntaxTest, CutShortShapes) {
  struct Row {
    std::string text;
    std::string whole;  // "" for "unexpected end of JSON input"
  } rows[] = {
      // objects and keys
      {"{", ""},
      {"{ ", ""},
      {R"({")", ""},
      {R"({"ke)", ""},
      {R"({"key")", ""},
      {R"({"key" )", ""},
      {R"({"key":)", ""},
      {R"({"key": )", ""},
      {R"({"key":{)", ""},
      {R"({"key":1,)", ""},
      {R"({"key":1, ")", ""},
      {R"({"a":{"b":{})", ""},
      // arrays
      {"[", ""},
      {"[ ", ""},
      {"[1", ""},
      {"[1,", ""},
      {"[[]", ""},
      {"[{}", ""},
      {R"([{"a":[)", ""},
      // strings and escapes
      {R"(")", ""},
      {R"("abc)", ""},
      {R"("\)", "invalid character ' ' in string escape code"},
      {R"("\")", ""},
      {R"("\u)", R"(invalid character ' ' in \u hexadecimal character escape)"},
      {R"("\u1)", R"(invalid character ' ' in \u hexadecimal character escape)"},
      {R"("\u12)", R"(invalid character ' ' in \u hexadecimal character escape)"},
      {R"("\u123)", R"(invalid character ' ' in \u hexadecimal character escape)"},
      {R"("\u1234)", ""},
      {R"("\ud800)", ""},
      {R"("\ud800\)", "invalid character ' ' in string escape code"},
      {R"("\ud800\u)", R"(invalid character ' ' in \u hexadecimal character escape)"},
      {R"("\ud800\udc0)", R"(invalid character ' ' in \u hexadecimal character escape)"},
      // UTF-8 sequences cut inside a string
      {"\"\xC3", ""},
      {"\"\xE2\x82", ""},
      {"\"\xF0\x9F\x98", ""},
      {"{\"\xF0\x9F", ""},
      // numbers
      {"-", "invalid character ' ' in numeric literal"},
      {"[-", "invalid character ' ' in numeric literal"},
      {"1.", "invalid character ' ' after decimal point in numeric literal"},
      {R"({"a":1.)", "invalid character ' ' after decimal point in numeric literal"},
      {"1e", "invalid character ' ' in exponent of numeric literal"},
      {"1E+", "invalid character ' ' in exponent of numeric literal"},
      {"[1e-", "invalid character ' ' in exponent of numeric literal"},
      {"[0", ""},
      {"[12", ""},
      {"[1.5", ""},
      {"[1e5", ""},
      // literals
      {"t", "invalid character ' ' in literal true (expecting 'r')"},
      {"tr", "invalid character ' ' in literal true (expecting 'u')"},
      {"tru", "invalid character ' ' in literal true (expecting 'e')"},
      {"[f", "invalid character ' ' in literal false (expecting 'a')"},
      {"[fals", "invalid character ' ' in literal false (expecting 'e')"},
      {R"({"a":n)", "invalid character ' ' in literal null (expecting 'u')"},
      {R"({"a":nul)", "invalid character ' ' in literal null (expecting 'l')"},
      {"[true", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    // Both modes report a cut at the text's length with truncated set, whatever the shape.
    const std::string at = " @" + std::to_string(row.text.size()) + " cut";
    // Stream mode never says more than "unexpected EOF", even where a blank would be refused.
    EXPECT_EQ(check(row.text, Extent::kFirstValue), "unexpected EOF" + at);
    EXPECT_EQ(check(row.text, Extent::kWholeText),
              (row.whole.empty() ? "unexpected end of JSON input" : row.whole) + at);
  }
}

// 10000 levels pass and 10001 do not. The object takes one level itself, so 9999 arrays inside it
// reach the limit exactly, and the 10000th '[' is refused at 5 + 9999 = 10004.
TEST(CheckSyntaxTest, NestingStopsAtTenThousand) {
  const std::string deepest = std::string(10000, '[') + std::string(10000, ']');
  EXPECT_EQ(check(deepest, Extent::kWholeText), "end 20000");
  const std::string objects = "{\"a\":" + std::string(9999, '[') + std::string(9999, ']') + "}";
  EXPECT_EQ(check(objects, Extent::kFirstValue), "end " + std::to_string(objects.size()));
  // The 10001st '[' sits at index 10000.
  EXPECT_EQ(check(std::string(10001, '['), Extent::kFirstValue), "invalid character '[' exceeded max depth @10000");
  EXPECT_EQ(check("{\"a\":" + std::string(10000, '['), Extent::kFirstValue),
            "invalid character '[' exceeded max depth @10004");
}

}  // namespace
}  // namespace quindle::json
