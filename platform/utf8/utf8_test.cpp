/*
 * Table-driven checks of the UTF-8 helpers: valid sequences at each length boundary, every
 * rejected form stepping one byte, the empty text, encoding with substitution, and a round trip
 * over the whole code-point range.
 */
#include "platform/utf8/utf8.h"

#include <gtest/gtest.h>

namespace quindle::utf8 {
namespace {

// Each row sits at an edge of a length class or of the surrogate gap, so a wrong lead-byte range
// or a wrong min value shows up here.
TEST(DecodeRuneTest, ValidSequencesAndEdges) {
  const struct {
    std::string in;
    char32_t rune;
    size_t size;
  } rows[] = {
      {"a", 'a', 1},
      {std::string("\0", 1), 0, 1},
      {"\x7f", 0x7F, 1},
      {"\xc2\x80", 0x80, 2},
      {"\xdf\xbf", 0x7FF, 2},
      {"\xe0\xa0\x80", 0x800, 3},
      {"\xed\x9f\xbf", 0xD7FF, 3},
      {"\xee\x80\x80", 0xE000, 3},
      {"\xef\xbf\xbd", kRuneError, 3},  // U+FFFD itself is a valid character
      {"\xf0\x90\x80\x80", 0x10000, 4},
      {"\xf4\x8f\xbf\xbf", 0x10FFFF, 4},
      {"\xe4\xb8\x96rest", 0x4E16, 3},  // only the first character is read
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(testing::PrintToString(row.in));
    const Decoded d = DecodeRune(row.in);
    EXPECT_TRUE(d.valid);
    EXPECT_EQ(row.rune, d.rune);
    EXPECT_EQ(row.size, d.size);
  }
}

// Every rejection, whatever its cause, must give kRuneError with size 1; a size above 1 would
// swallow bytes that ReplaceInvalid is meant to replace one by one.
TEST(DecodeRuneTest, BadBytesTakeOneByte) {
  const std::string rows[] = {
      "\x80",              // lone continuation byte
      "\xbf",              //
      "\xc0\xaf",          // overlong forms
      "\xc1\xbf",          //
      "\xe0\x9f\xbf",      //
      "\xf0\x8f\xbf\xbf",  //
      "\xed\xa0\x80",      // surrogates
      "\xed\xbf\xbf",      //
      "\xf4\x90\x80\x80",  // above U+10FFFF
      "\xf5\x80\x80\x80",  //
      "\xff",              //
      "\xe4\xb8",          // cut short
      "\xf0\x90\x80",      //
      "\xc2",              //
      "\xe4\x41\x96",      // a non-continuation byte inside
  };
  for (const std::string& in : rows) {
    SCOPED_TRACE(testing::PrintToString(in));
    const Decoded d = DecodeRune(in);
    EXPECT_FALSE(d.valid);
    EXPECT_EQ(kRuneError, d.rune);
    EXPECT_EQ(1u, d.size);
  }
}

// Size 0 is reserved for empty input and tells a caller there is nothing left to step over.
TEST(DecodeRuneTest, EmptyTextTakesNothing) {
  const Decoded d = DecodeRune("");
  EXPECT_FALSE(d.valid);
  EXPECT_EQ(kRuneError, d.rune);
  EXPECT_EQ(0u, d.size);
}

TEST(AppendRuneTest, EncodesAndReplacesWhatCannotBeEncoded) {
  const struct {
    char32_t rune;
    std::string want;
  } rows[] = {
      {'a', "a"},
      {0, std::string("\0", 1)},
      {0x7FF, "\xdf\xbf"},
      {0x800, "\xe0\xa0\x80"},
      {0xFFFF, "\xef\xbf\xbf"},
      {0x10000, "\xf0\x90\x80\x80"},
      {0x10FFFF, "\xf4\x8f\xbf\xbf"},
      {0xD800, "\xef\xbf\xbd"},
      {0xDFFF, "\xef\xbf\xbd"},
      {0x110000, "\xef\xbf\xbd"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(static_cast<uint32_t>(row.rune));
    // The "x" prefix checks that AppendRune appends to the string and does not overwrite it.
    std::string out = "x";
    AppendRune(out, row.rune);
    EXPECT_EQ("x" + row.want, out);
  }
}

// Over a million iterations; the ASSERTs stop at the first failing rune instead of flooding the
// output with failures.
TEST(AppendRuneTest, RoundTripsEveryValidRune) {
  for (char32_t r = 0; r <= kMaxRune; ++r) {
    // Surrogates are skipped because AppendRune writes them as U+FFFD, which would not decode back
    // to r.
    if (r >= 0xD800 && r <= 0xDFFF) continue;
    std::string s;
    AppendRune(s, r);
    const Decoded d = DecodeRune(s);
    ASSERT_TRUE(d.valid) << static_cast<uint32_t>(r);
    ASSERT_EQ(r, d.rune);
    ASSERT_EQ(s.size(), d.size);
  }
}

}  // namespace
}  // namespace quindle::utf8
