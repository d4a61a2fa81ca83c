#include "platform/json/record.h"

#include <gtest/gtest.h>

namespace quindle::json {
namespace {

// A small record with one field of every kind.
struct Sample {
  std::string name;
  int64_t size = 0;
  std::string inner;
  std::string stamp;
  std::vector<std::string> raws;
};

// Decodes text onto a Sample that starts from "old" values; returns what
// the record and the result say, as one line.
std::string decode(std::string_view text, RecordOptions options = {.root = "the sample"}) {
  Sample s{"old", 7, "old", "old", {}};
  const Field inner[] = {String("value", s.inner)};
  const Field fields[] = {
      String("name", s.name),
      Int64("size", s.size),
      Record("inner", inner),
      Text("stamp", "time",
           [&](const std::string& v) -> Status {
             if (v == "bad") return Fail("cannot read bad");
             s.stamp = v;
             return {};
           }),
      Raw("raw", [&](std::string_view v) { s.raws.emplace_back(v); }),
  };
  RecordResult r = DecodeRecord(text, fields, options);
  std::string out = s.name + "|" + std::to_string(s.size) + "|" + s.inner + "|" + s.stamp + "|";
  for (const auto& raw : s.raws) out += raw + ";";
  // What went wrong and where, not the parser's wording.
  if (r.syntaxError) {
    out += std::string(r.truncated ? " cut short" : " syntax error") + " at " + std::to_string(r.syntaxErrorAt);
  }
  if (r.typeError) out += " " + r.typeError->Message();
  if (r.rootNull) out += " null";
  return out;
}

TEST(RecordTest, DecodesFieldsByTheirTable) {
  struct Row {
    std::string_view text;
    std::string want;
  } rows[] = {
      {R"({"name":"n","size":-3,"inner":{"value":"v"},"stamp":"s"})", "n|-3|v|s|"},
      // Keys match without regard to case; the last of several wins.
      {R"({"NAME":"a","Name":"b","SIZE":1})", "b|1|old|old|"},
      // Unknown keys and their values, however nested, are skipped.
      {R"({"other":{"name":"x","inner":[{"value":1}]},"name":"n"})", "n|7|old|old|"},
      // Null leaves a field as it is.
      {R"({"name":null,"size":null,"inner":null})", "old|7|old|old|"},
      // Raw fields see every value as JSON text.
      {R"({"raw":"a","raw":5,"raw":1.50,"raw":true,"raw":null,"raw":{"x":1},"raw":[2]})",
       R"(old|7|old|old|"a";5;1.50;true;null;{};[];)"},
      // A string reaches a Raw field as written: escapes stay undecoded.
      {R"({"raw" : "de\u0062ug", "raw":"a\"b","raw":"\\"})", R"(old|7|old|old|"de\u0062ug";"a\"b";"\\";)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(decode(row.text), row.want);
  }
}

TEST(RecordTest, KeepsTheFirstTypeErrorAndDecodesTheRest) {
  struct Row {
    std::string_view text;
    std::string want;
  } rows[] = {
      {R"({"name":5,"size":"x","inner":{"value":"v"}})",
       "old|7|v|old| json: cannot unmarshal number into field name of type string"},
      {R"({"size":1.5})", "old|7|old|old| json: cannot unmarshal number 1.5 into field size of type int64"},
      {R"({"size":9223372036854775808})",
       "old|7|old|old| json: cannot unmarshal number 9223372036854775808 into field size of type int64"},
      {R"({"inner":{"value":[1]}})",
       "old|7|old|old| json: cannot unmarshal array into field inner.value of type string"},
      {R"({"inner":"x","name":"n"})", "n|7|old|old| json: cannot unmarshal string into field inner of type object"},
      {R"({"stamp":"bad"})", "old|7|old|old| json: field stamp: cannot read bad"},
      {R"({"stamp":true})", "old|7|old|old| json: cannot unmarshal bool into field stamp of type time"},
      {R"([{"name":"n"}])", "old|7|old|old| json: cannot unmarshal array into the sample"},
      {"42", "old|7|old|old| json: cannot unmarshal number into the sample"},
      {"null", "old|7|old|old| null"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(decode(row.text), row.want);
  }
}

TEST(RecordTest, OptionsNameNumbersAndFieldsAndEndTheParse) {
  RecordOptions named{.root = "field Sample of type object", .fieldWord = "Sample field", .numberLiterals = true};
  EXPECT_EQ(decode(R"({"name":7})", named),
            "old|7|old|old| json: cannot unmarshal number 7 into Sample field name of type string");
  EXPECT_EQ(decode("2.5", named), "old|7|old|old| json: cannot unmarshal number 2.5 into field Sample of type object");

  // Strict parsing refuses what follows the value; otherwise it is never read.
  EXPECT_EQ(decode(R"({"name":"n"} x)"), "old|7|old|old| syntax error at 13");
  EXPECT_EQ(decode(R"({"name":"n"} x)", {.root = "the sample", .strict = false}), "n|7|old|old|");
}

// The whole value is checked before any field is filled, so a syntax error
// after a good field or a type error leaves everything as it was.
TEST(RecordTest, SyntaxErrorLeavesEveryFieldAsItWas) {
  EXPECT_EQ(decode(R"({"name":5,)"), "old|7|old|old| cut short at 10");
  EXPECT_EQ(decode(R"({"name":"n","size":1]})"), "old|7|old|old| syntax error at 20");
}

// Numbers reach a field as their literals: of any size where no integer is
// wanted, and an integer field takes only the integers that fit.
TEST(RecordTest, NumbersAreTheirLiterals) {
  struct Row {
    std::string_view text;
    std::string want;
  } rows[] = {
      {R"({"other":1e400,"raw":-0,"raw":1E+999,"raw":123456789012345678901234567890})",
       "old|7|old|old|-0;1E+999;123456789012345678901234567890;"},
      {R"({"size":-0})", "old|0|old|old|"},
      {R"({"size":-9223372036854775808})", "old|-9223372036854775808|old|old|"},
      {R"({"size":1e2})", "old|7|old|old| json: cannot unmarshal number 1e2 into field size of type int64"},
      {R"({"size":1e400})", "old|7|old|old| json: cannot unmarshal number 1e400 into field size of type int64"},
      {R"({"name":1e400})", "old|7|old|old| json: cannot unmarshal number into field name of type string"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(decode(row.text), row.want);
  }
}

TEST(RecordTest, StringsDecodeAsThePlatformDecodesThem) {
  const std::string bad = "\xEF\xBF\xBD";  // U+FFFD
  struct Row {
    std::string text;
    std::string want;
  } rows[] = {
      // A lone surrogate escape, high or low, is U+FFFD; a pair is one code
      // point; a high one before anything but a low one stands alone.
      {R"({"name":"\ud800"})", bad},
      {R"({"name":"\uDC00x"})", bad + "x"},
      {R"({"name":"\ud83d\ude00"})", "\xF0\x9F\x98\x80"},
      {R"({"name":"\ud800\ud800\udc00"})", bad + "\xF0\x90\x80\x80"},
      {R"({"name":"\ud800\n"})", bad + "\n"},
      // Each byte that is not part of valid UTF-8 is U+FFFD on its own.
      {"{\"name\":\"a\xFF\xE2\x82z\xED\xA0\x80\"}", "a" + bad + bad + bad + "z" + bad + bad + bad},
      {R"({"name":"\u0000\/\"\\\b\f\r\t"})", std::string("\0/\"\\\b\f\r\t", 8)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    std::string name;
    const Field fields[] = {String("name", name)};
    const RecordResult r = DecodeRecord(row.text, fields, {.root = "the sample"});
    ASSERT_FALSE(r.syntaxError) << *r.syntaxError;
    EXPECT_EQ(name, row.want);
  }
}

// Keys fold as the platform folds them: beyond ASCII, the long s, the
// Kelvin sign and the dotted and dotless i stand for s, k and i.
TEST(RecordTest, KeysFoldAsThePlatformFoldsThem) {
  struct Row {
    std::string text;
    std::string want;
  } rows[] = {
      {"{\"\xC5\xBFIZE\":1}", "old|1|old|old|"},
      {"{\"\xC4\xB0NNER\":{\"value\":\"v\"}}", "old|7|v|old|"},
      {"{\"\xC4\xB1nner\":{\"value\":\"v\"}}", "old|7|v|old|"},
      {"{\"na\xE2\x84\xAA"
       "e\":\"n\"}",
       "old|7|old|old|"},
      {"{\"\xE2\x84\xAA\":1,\"n\xC3\xA1me\":\"x\",\"nam\":\"x\",\"namee\":\"x\"}", "old|7|old|old|"},
      {R"({"n\u0061me":"esc","\u017fize":1})", "esc|1|old|old|"},
      {R"({"siz\u0045":3})", "old|3|old|old|"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(decode(row.text), row.want);
  }
}

// A value is cut short when the input ends inside it, whatever part of it
// ends there; a byte that cannot be taken is a syntax error at that byte,
// even at the very end, and a NUL byte is such a byte, not an end.
TEST(RecordTest, InputEndingInsideAValueIsCutShortAtItsLength) {
  struct Row {
    std::string text;
    std::string want;
  } rows[] = {
      {"", "cut short at 0"},
      {"  ", "cut short at 2"},
      {R"({"name")", "cut short at 7"},
      {R"({"name":)", "cut short at 8"},
      {R"({"name":"n)", "cut short at 10"},
      {R"({"name":"\u00)", "cut short at 13"},
      {R"({"name":"\)", "cut short at 10"},
      {R"({"size":1.)", "cut short at 10"},
      {R"({"size":-)", "cut short at 9"},
      {R"({"size":1e)", "cut short at 10"},
      {R"({"raw":tru)", "cut short at 10"},
      {R"({"raw":[1,2)", "cut short at 11"},
      {R"({"size":1)", "cut short at 9"},
      {R"({"name":"n"])", "syntax error at 11"},
      {R"({"raw":trux})", "syntax error at 10"},
      {R"({"size":1.x})", "syntax error at 10"},
      {"\xFF{}", "syntax error at 0"},
      {"{\"name\":\"a\nb\"}", "syntax error at 10"},
      {std::string("{\"name\":\0}", 10), "syntax error at 8"},
      {std::string("{\"name\":\"n\"\0", 12), "syntax error at 11"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    const RecordResult r = DecodeRecord(row.text, {}, {.root = "the sample"});
    ASSERT_TRUE(r.syntaxError);
    EXPECT_EQ(std::string(r.truncated ? "cut short" : "syntax error") + " at " + std::to_string(r.syntaxErrorAt),
              row.want);
  }
}

TEST(RecordTest, DeepUnknownValuesCostNoRecursion) {
  const std::string deep = "{\"other\":" + std::string(9999, '[') + std::string(9999, ']') + ",\"name\":\"n\"}";
  EXPECT_EQ(decode(deep), "n|7|old|old|");
}

}  // namespace
}  // namespace quindle::json
