/*
 * Checks Base64Encode against known pairs and decodes every result back. Checks that the decoder
 * skips line breaks anywhere. Checks the exact byte offset reported for each kind of malformed
 * input.
 */
#include "platform/encoding/base64.h"

#include <gtest/gtest.h>

namespace quindle::encoding {
namespace {

TEST(Base64Test, EncodesWithPadding) {
  const struct {
    std::string in;
    const char* want;
  } rows[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"[]", "W10="},
      {std::string("\x00\xff\xfe", 3), "AP/+"},
      {std::string(60, 'a'), "YWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFh"},
  };
  // Each row is both encoded and decoded back, so every want value must be a padded encoding
  // without line breaks.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.want);
    EXPECT_EQ(row.want, Base64Encode(row.in));
    auto back = Base64Decode(row.want);
    ASSERT_TRUE(back.has_value()) << back.error().Message();
    EXPECT_EQ(row.in, *back);
  }
}

TEST(Base64Test, DecodesAndSkipsLineBreaks) {
  const struct {
    std::string in;
    std::string want;
  } rows[] = {
      {"", ""},
      {"\n", ""},
      {"\r\n\r\n", ""},
      {"null", std::string("\x9e\xe9\x65", 3)},
      {"W10=", "[]"},
      {"Zm9v\r\nYmFy", "foobar"},
      {"Z\nm\r9\nv", "foo"},
      {"Zg=\n=", "f"},
      {"Zg==\r\n", "f"},
      {"Zm8=\n", "fo"},
      {"\nWyIvdG1wIl0=\n", "[\"/tmp\"]"},
      {"Zh==", "f"},  // unused bits are not checked
      {"AP/+", std::string("\x00\xff\xfe", 3)},
  };
  // Every row here decodes successfully, including inputs made only of line breaks.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.in);
    auto got = Base64Decode(row.in);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(row.want, *got);
  }
}

// The offset points at the first byte that cannot be used, at the start of an unfinished group
// ("Zm9vY" gives 4), or past the padding where extra text begins.
TEST(Base64Test, RejectsWithOffset) {
  const struct {
    std::string in;
    int offset;
  } rows[] = {
      {" ", 0},
      {"   ", 0},
      {"Zm9v YmFy", 4},
      {"Zm9v\tYmFy", 4},
      {"[]", 0},
      {"Zm9-", 3},
      {"Zm9_", 3},
      {"Z", 0},
      {"Zm9", 0},
      {"Zm9vY", 4},
      {"Zm9vYmE", 4},
      {"Zg", 0},
      {"Zg=", 3},
      {"Zg=\n", 4},
      {"Zg=x", 2},
      {"=", 0},
      {"==", 0},
      {"Z===", 1},
      {"Zm9v====", 4},
      {"Zg==Zg==", 4},
      {"Zm8=x", 4},
      {"Zm8=\nx", 5},
      {std::string("Zm9v\0", 5), 4},
      {"Zm9v\xff", 4},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.in);
    auto got = Base64Decode(row.in);
    // The streamed value is read only when the assertion fails, which is exactly when got holds a
    // value.
    ASSERT_FALSE(got.has_value()) << *got;
    EXPECT_EQ("illegal base64 data at input byte " + std::to_string(row.offset), got.error().Message());
  }
}

}  // namespace
}  // namespace quindle::encoding
