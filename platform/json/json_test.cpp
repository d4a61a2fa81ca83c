/*
 * Tests the JSON writers and the string-list reader against tables of inputs with their exact
 * expected output or error text. The AppendString rows cover the default response escaping, the
 * log-core escaping and appending onto text already present. The ParseStringList rows cover
 * accepted lists, rejected texts with each error message, very deep nesting and NUL bytes. Each
 * table loop wraps its row in SCOPED_TRACE, so a failure names the row that caused it.
 */
#include "platform/json/json.h"

#include <gtest/gtest.h>

namespace quindle::json {
namespace {

// Starts from an empty string, so the result is exactly what AppendString wrote, quotes included.
std::string jsonQuoted(std::string_view s, Escaping e = {}) {
  std::string out;
  AppendString(out, s, e);
  return out;
}

TEST(AppendStringTest, EscapesForResponses) {
  const struct {
    std::string in;
    std::string want;
  } rows[] = {
      {"plain /path", R"("plain /path")"},
      {"", R"("")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"<a&b>", R"("\u003ca\u0026b\u003e")"},
      {"\u2028\u2029", R"("\u2028\u2029")"},
      {"héllo 世界 😀", "\"héllo 世界 😀\""},
      {"bad\xff", R"("bad\ufffd")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"cut \xe4\xb8", R"("cut \ufffd\ufffd")"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.want);
    EXPECT_EQ(row.want, jsonQuoted(row.in));
  }
}

TEST(AppendStringTest, LogCoreEscaping) {
  const Escaping logCore{.html = false, .lineSeparators = false, .shortControl = false};
  EXPECT_EQ("\"<a&b>\"", jsonQuoted("<a&b>", logCore));
  EXPECT_EQ("\"\u2028\"", jsonQuoted("\u2028", logCore));
  EXPECT_EQ(R"("\u0008\u000c\n")", jsonQuoted("\b\f\n", logCore));
  EXPECT_EQ(R"("\ufffd")", jsonQuoted("\xff", logCore));
}

// Neither call clears out, and AppendEscaped adds no quotes, so "<" lands right after the closing
// quote of "v".
TEST(AppendStringTest, AppendsToExistingText) {
  std::string out = "{\"k\":";
  AppendString(out, "v");
  AppendEscaped(out, "<");
  EXPECT_EQ("{\"k\":\"v\"\\u003c", out);
}

using List = std::vector<std::string>;

TEST(ParseStringListTest, Accepts) {
  const struct {
    std::string in;
    List want;
  } rows[] = {
      {R"(["/a","/b c"])", {"/a", "/b c"}},
      {" \t\r\n[ \"x\" , \"y\" ]\n ", {"x", "y"}},
      {"[]", {}},
      {"[ ]", {}},
      {"null", {}},
      {" null ", {}},
      {R"([null, "a"])", {"", "a"}},
      {R"(["\"\\\/\b\f\n\r\t"])", {"\"\\/\b\f\n\r\t"}},
      {R"(["\u00e9\u4E16"])", {"é世"}},
      {R"(["\ud83d\ude00"])", {"😀"}},
      {R"(["\ud83d"])", {"\ufffd"}},
      {R"(["\ud83dx"])", {"\ufffdx"}},
      {R"(["\ude00\ud83d"])", {"\ufffd\ufffd"}},
      {R"(["\ud83d\u0041"])", {"\ufffdA"}},
      {"[\"bad \xff byte\"]", {"bad \ufffd byte"}},
      {"[\"cut \xe4\xb8\"]", {"cut \ufffd\ufffd"}},
      {"[\"C:\\\\dir\", \"%HOME%/x\"]", {"C:\\dir", "%HOME%/x"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.in);
    auto got = ParseStringList(row.in);
    // ASSERT rather than EXPECT, so a failed row stops before *got is read; the parser's message
    // is printed.
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(row.want, *got);
  }
}

// "[01]" fails after the element because 0 is already a complete number. A leading byte-order mark
// is not skipped. The last two rows show a syntax error later in the text winning over an earlier
// number element.
TEST(ParseStringListTest, Rejects) {
  const struct {
    std::string in;
    std::string want;
  } rows[] = {
      {"", "unexpected end of JSON input"},
      {"   ", "unexpected end of JSON input"},
      {"[", "unexpected end of JSON input"},
      {R"(["a")", "unexpected end of JSON input"},
      {R"(["a)", "unexpected end of JSON input"},
      {R"(["\u12)", "unexpected end of JSON input"},
      {"x", "invalid character 'x' looking for beginning of value"},
      {"[x]", "invalid character 'x' looking for beginning of value"},
      {"[\"a\",]", "invalid character ']' looking for beginning of value"},
      {"[\"a\" \"b\"]", "invalid character '\"' after array element"},
      {"[\"a\"] x", "invalid character 'x' after top-level value"},
      {"[][]", "invalid character '[' after top-level value"},
      {"[\"a\nb\"]", "invalid character '\\n' in string literal"},
      {R"(["\x"])", "invalid character 'x' in string escape code"},
      {R"(["\u12g4"])", "invalid character 'g' in \\u hexadecimal character escape"},
      {"[nul]", "invalid character ']' in literal null (expecting 'l')"},
      {"[01]", "invalid character '1' after array element"},
      {"[1.]", "invalid character ']' after decimal point in numeric literal"},
      {"[1e]", "invalid character ']' in exponent of numeric literal"},
      {"[-]", "invalid character ']' in numeric literal"},
      {"{\"a\" 1}", "invalid character '1' after object key"},
      {"{1:2}", "invalid character '1' looking for beginning of object key string"},
      {"{\"a\":1 \"b\"}", "invalid character '\"' after object key:value pair"},
      {"\xef\xbb\xbf[]", "invalid character '\\xef' looking for beginning of value"},
      {"[1]", "cannot unmarshal number into a string list element"},
      {"[\"a\", -2.5e3]", "cannot unmarshal number into a string list element"},
      {"[true]", "cannot unmarshal bool into a string list element"},
      {"[{\"a\":[1]}]", "cannot unmarshal object into a string list element"},
      {"[[\"a\"]]", "cannot unmarshal array into a string list element"},
      {"\"a\"", "cannot unmarshal string into a string list"},
      {"{}", "cannot unmarshal object into a string list"},
      {"42", "cannot unmarshal number into a string list"},
      {"false", "cannot unmarshal bool into a string list"},
      // Syntax is checked over the whole text before kinds are reported.
      {"[1, x]", "invalid character 'x' looking for beginning of value"},
      {"[1, \"a\"", "unexpected end of JSON input"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.in);
    auto got = ParseStringList(row.in);
    // Checked before error() is read, since a successful result carries no error.
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(row.want, got.error().Message());
  }
}

TEST(ParseStringListTest, DeepNestingDoesNotExhaustTheStack) {
  // Two million levels would overflow the stack under recursion. The balanced text passes the
  // syntax check, and the kind check then reports the first nested array.
  const size_t depth = 2'000'000;
  std::string deep = "[" + std::string(depth, '[') + std::string(depth, ']') + "]";
  auto got = ParseStringList(deep);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ("cannot unmarshal array into a string list element", got.error().Message());

  // Opening brackets alone run out of input before any value completes.
  std::string unclosed = "[" + std::string(depth, '[');
  got = ParseStringList(unclosed);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ("unexpected end of JSON input", got.error().Message());

  // Each level opens an object, a key and an array, but only ']' closes anything. The second ']'
  // therefore arrives where the innermost object needs ',' or '}'.
  std::string objects;
  for (int i = 0; i < 100000; ++i) objects += "{\"k\":[";
  objects = "[" + objects + std::string(100000, ']');
  got = ParseStringList(objects);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ("invalid character ']' after object key:value pair", got.error().Message());
}

TEST(ParseStringListTest, NulByteInsideStringIsRejectedNotCut) {
  const std::string in("[\"a\0b\"]", 7);
  auto got = ParseStringList(in);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ("invalid character '\\x00' in string literal", got.error().Message());
  auto escaped = ParseStringList(R"(["a\u0000b"])");
  ASSERT_TRUE(escaped.has_value());
  EXPECT_EQ(std::string("a\0b", 3), escaped->at(0));
}

}  // namespace
}  // namespace quindle::json
