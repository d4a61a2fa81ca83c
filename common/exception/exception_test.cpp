/*
 * Tests of the coded errors that New builds. Their message is the code alone, and "%s" prints the
 * code and a line break. "%v" prints the code, an optional data line, the calling frame and then
 * the inner error's text, while "%+v" prints every captured frame instead of one. parseFrames
 * splits the frame lines out of that text, so each test can check how many frames there are, their
 * function, file and line, and what follows them. Tests that need a data map or a skip count call
 * newException directly, and the last tests cover frames that cannot be looked up and the 32-frame
 * cap.
 */
#include "common/exception/exception.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/exception/exception_internal.h"
#include "platform/format/format.h"

namespace quindle::exception {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// One frame as printed. line stays -1 only in a default-built value, since parseFrames always
// fills it.
struct FrameText {
  std::string function;
  std::string file;
  int line = -1;
};

// Splits the frame lines at the start of text ("\t\tfunction\n\tfile:line\n"
// pairs); *rest gets what follows them.
std::vector<FrameText> parseFrames(std::string_view text, std::string* rest = nullptr) {
  std::vector<FrameText> frames;
  while (text.starts_with("\t\t")) {
    size_t nl1 = text.find('\n');
    // A function line counts only when the next line starts with a tab; otherwise the loop stops
    // and the text from there on goes to *rest.
    if (nl1 == std::string_view::npos || text.substr(nl1 + 1, 1) != "\t") break;
    size_t nl2 = text.find('\n', nl1 + 1);
    if (nl2 == std::string_view::npos) break;
    std::string_view where = text.substr(nl1 + 2, nl2 - nl1 - 2);
    // The last colon is used, so a file name that holds a colon stays whole.
    size_t colon = where.rfind(':');
    if (colon == std::string_view::npos) break;
    frames.push_back({std::string(text.substr(2, nl1 - 2)), std::string(where.substr(0, colon)),
                      std::stoi(std::string(where.substr(colon + 1)))});
    // Drops the pair that was just read, so the next loop test looks at the following pair.
    text.remove_prefix(nl2 + 1);
  }
  if (rest) *rest = std::string(text);
  return frames;
}

// The code alone is the message; the inner error is kept apart and reached through GetInnerError.
TEST(ExceptionTest, MessageIsTheCodeAlone) {
  Error err = New("ErrHandlingRequest", Error("EOF"));
  EXPECT_EQ("ErrHandlingRequest", err.Message());
  const Exception* ex = err.As<Exception>();
  ASSERT_NE(nullptr, ex);
  EXPECT_EQ("ErrHandlingRequest", ex->Error());
  EXPECT_EQ("ErrHandlingRequest", ex->GetErrorCode());
  ASSERT_TRUE(ex->GetInnerError().has_value());
  EXPECT_EQ("EOF", ex->GetInnerError()->Message());
  EXPECT_TRUE(ex->GetData().empty());
  EXPECT_FALSE(New("ErrX", std::nullopt).As<Exception>()->GetInnerError().has_value());
}

TEST(ExceptionTest, StringVerbIsTheCodeAndALineBreak) {
  // However deeply the inner errors nest, "%s" shows only the outer code.
  EXPECT_EQ("ErrX\n", format::Sprintf("%s", New("ErrX", std::nullopt)));
  EXPECT_EQ("ErrX\n", format::Sprintf("%s", New("ErrX", Error("EOF"))));
  EXPECT_EQ("ErrX\n", format::Sprintf("%s", New("ErrX", New("ErrInner", Error("EOF")))));
  // Verbs other than s and v print nothing.
  EXPECT_EQ("", format::Sprintf("%d", New("ErrX", std::nullopt)));
}

// The New call shares a source line with the __LINE__ capture, so the frame's line must equal
// line. The single frame is the test body itself, because New skips its own frame.
TEST(ExceptionTest, PlainValueHoldsTheCallingFrameOnly) {
  // clang-format off
  int line = __LINE__; Error err = New("ErrX", std::nullopt);
  // clang-format on
  std::string text = format::Sprintf("%v", err);
  ASSERT_THAT(text, StartsWith("ErrX\n"));
  std::string rest;
  // substr(5) skips "ErrX\n".
  std::vector<FrameText> frames = parseFrames(std::string_view(text).substr(5), &rest);
  ASSERT_EQ(1u, frames.size()) << text;
  EXPECT_THAT(frames[0].function, HasSubstr("ExceptionTest_PlainValueHoldsTheCallingFrameOnly_Test"));
  EXPECT_EQ("common/exception/exception_test.cpp", frames[0].file);
  EXPECT_EQ(line, frames[0].line);
  // With no inner error, nothing follows the one frame.
  EXPECT_EQ("", rest);
}

TEST(ExceptionTest, PlainValueWithInnerErrorEndsWithItsMessage) {
  Error err = New("ErrQuindleLogMsgListener", Error("EOF"));
  std::string text = format::Sprintf("%v", err);
  std::string rest;
  // 25 is the length of "ErrQuindleLogMsgListener\n" (24 characters and a line break).
  ASSERT_EQ(1u, parseFrames(std::string_view(text).substr(25), &rest).size()) << text;
  EXPECT_EQ("EOF\n", rest);
  // A non-coded inner error prints its message in the verbose form too.
  std::string verbose = format::Sprintf("%+v", err);
  ASSERT_THAT(verbose, StartsWith("ErrQuindleLogMsgListener\n\t\t"));
  EXPECT_GT(parseFrames(std::string_view(verbose).substr(25), &rest).size(), 1u);
  EXPECT_EQ("EOF\n", rest);
}

TEST(ExceptionTest, VerboseValueHoldsEveryFrameAndNoInnerLine) {
  Error err = New("ErrX", std::nullopt);
  const auto& impl = dynamic_cast<const exceptionImpl&>(err.Detail());
  std::string text = format::Sprintf("%+v", err);
  std::string rest;
  std::vector<FrameText> frames = parseFrames(std::string_view(text).substr(5), &rest);
  // The verbose form prints exactly one frame for each stored program counter.
  EXPECT_EQ(impl.Callers().pcs().size(), frames.size());
  EXPECT_GT(frames.size(), 1u);
  EXPECT_EQ("", rest) << "the text ends with the last frame's line break";
  EXPECT_THAT(frames[0].function, HasSubstr("VerboseValueHoldsEveryFrameAndNoInnerLine"));
}

TEST(ExceptionTest, NestedCodedErrorsFormatInTheSameForm) {
  Error inner = New("ErrInner", Error("EOF"));
  Error outer = New("ErrOuter", inner);

  std::string plain = format::Sprintf("%v", outer);
  std::string rest;
  ASSERT_THAT(plain, StartsWith("ErrOuter\n"));
  // 9 skips "ErrOuter\n"; the inner error's text follows the outer frame and has the same shape,
  // which the next lines parse in turn.
  ASSERT_EQ(1u, parseFrames(plain.substr(9), &rest).size());
  ASSERT_THAT(rest, StartsWith("ErrInner\n"));
  std::string innerRest;
  ASSERT_EQ(1u, parseFrames(rest.substr(9), &innerRest).size());
  EXPECT_EQ("EOF\n\n", innerRest);  // the inner text's own end, then the outer's line break

  std::string verbose = format::Sprintf("%+v", outer);
  size_t outerFrames = dynamic_cast<const exceptionImpl&>(outer.Detail()).Callers().pcs().size();
  size_t innerFrames = dynamic_cast<const exceptionImpl&>(inner.Detail()).Callers().pcs().size();
  // The verbose outer form prints all of its own frames and then the inner error's verbose form.
  ASSERT_EQ(outerFrames, parseFrames(verbose.substr(9), &rest).size());
  ASSERT_THAT(rest, StartsWith("ErrInner\n"));
  ASSERT_EQ(innerFrames, parseFrames(rest.substr(9), &innerRest).size());
  EXPECT_EQ("EOF\n\n", innerRest);
}

TEST(ExceptionTest, DataLineFollowsTheCode) {
  // The keys are given as b then a, and skip 0 is passed because the test itself calls
  // newException.
  Error err = newException("ErrX", std::nullopt, DataMap{{"b", "2"}, {"a", "1"}}, 0);
  EXPECT_EQ("1", err.As<Exception>()->GetData().at("a"));
  std::string text = format::Sprintf("%v", err);
  // The data line comes right after the code and is tab-indented, with keys in ascending order.
  ASSERT_THAT(text, StartsWith("ErrX\n\tdata-map[a:1 b:2]\n\t\t"));
  std::vector<FrameText> frames = parseFrames(text.substr(std::string("ErrX\n\tdata-map[a:1 b:2]\n").size()));
  ASSERT_EQ(1u, frames.size());
  EXPECT_THAT(frames[0].function, HasSubstr("DataLineFollowsTheCode"));
  // An empty map prints no line.
  EXPECT_THAT(format::Sprintf("%v", newException("ErrX", std::nullopt, DataMap{}, 0)), StartsWith("ErrX\n\t\t"));
}

TEST(ExceptionTest, FramesThatCannotBeLookedUpAreUnknown) {
  stack s({1, 2});
  EXPECT_EQ("\t\tunknown\n\tunknown:0\n", format::Sprintf("%v", s));
  EXPECT_EQ("\t\tunknown\n\tunknown:0\n\t\tunknown\n\tunknown:0\n", format::Sprintf("%+v", s));
  // As with errors, "%s" prints nothing for a stack.
  EXPECT_EQ("", format::Sprintf("%s", s));
  EXPECT_EQ("", format::Sprintf("%+v", stack({})));
}

// Set by the innermost call, on the same line as its New.
int recursionLine = 0;

// noinline, together with the empty asm after each call, keeps every level a real frame. The call
// is then not the last step, so it cannot become a tail jump.
__attribute__((noinline)) Error recurse(int depth) {
  if (depth == 0) {
    // clang-format off
    recursionLine = __LINE__; Error err = New("ErrDeep", std::nullopt);
    // clang-format on
    asm volatile("" ::: "memory");
    return err;
  }
  Error err = recurse(depth - 1);
  asm volatile("" ::: "memory");
  return err;
}

// recurse(40) leaves 41 recurse frames above the test, more than the 32 kept. The innermost 32 are
// kept, so every kept frame is a recurse frame.
TEST(ExceptionTest, DeepStacksKeepTheInnermost32Frames) {
  Error err = recurse(40);
  const auto& impl = dynamic_cast<const exceptionImpl&>(err.Detail());
  EXPECT_EQ(32u, impl.Callers().pcs().size());
  // 8 skips "ErrDeep\n".
  std::vector<FrameText> frames = parseFrames(format::Sprintf("%+v", err).substr(8));
  ASSERT_EQ(32u, frames.size());
  // frames[0] is the innermost frame, the one at the New call.
  EXPECT_EQ(recursionLine, frames[0].line);
  for (const FrameText& f : frames) EXPECT_THAT(f.function, EndsWith("recurse"));
}

}  // namespace
}  // namespace quindle::exception
