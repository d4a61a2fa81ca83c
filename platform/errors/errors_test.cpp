/*
 * Tests ErrnoText's lower-cased system messages, PathError's "<op> <path>: <reason>" form, how
 * Error formats under each verb, the text of a null detail, and Fail producing an unexpected.
 */
#include "platform/errors/errors.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "platform/format/format.h"

namespace quindle {
namespace {

// Only the first letter is lowered, and only when the second letter is lower case. "Input/output
// error" becomes "input/output error".
TEST(ErrnoTextTest, LowerCaseSystemForms) {
  const struct {
    int err;
    const char* want;
  } rows[] = {
      {ENOENT, "no such file or directory"}, {EACCES, "permission denied"},
      {ENOTDIR, "not a directory"},          {EPIPE, "broken pipe"},
      {EIO, "input/output error"},           {ELOOP, "too many levels of symbolic links"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.want);
    EXPECT_EQ(row.want, ErrnoText(row.err));
  }
}

// Relies on the C library naming unknown numbers; ErrnoText then lowers the first letter of that
// text.
TEST(ErrnoTextTest, UnknownNumberStillNamesIt) { EXPECT_EQ("unknown error 98765", ErrnoText(98765)); }

TEST(PathErrorTest, OpPathAndReason) {
  EXPECT_EQ("open /d/sub: permission denied", PathError("open", "/d/sub", EACCES).Message());
  EXPECT_EQ("lstat /tmp/x y: no such file or directory", PathError("lstat", "/tmp/x y", ENOENT).Message());
}

TEST(PathErrorTest, PathWithNulByteIsKeptWhole) {
  // Built with an explicit length so the NUL byte and what follows it are kept. The expected
  // message is 5 + 4 + 2 + 25 = 36 bytes.
  const std::string path("/a\0b", 4);
  EXPECT_EQ(std::string("stat /a\0b: no such file or directory", 36), PathError("stat", path, ENOENT).Message());
}

TEST(ErrorTest, FormatsThroughVerbs) {
  const Error err("boom \"x\"");
  EXPECT_EQ("boom \"x\"", format::Sprintf("%s", err));
  EXPECT_EQ("boom \"x\"", format::Sprintf("%v", err));
  EXPECT_EQ("boom \"x\"", format::Sprintf("%+v", err));
  EXPECT_EQ(R"("boom \"x\"")", format::Sprintf("%q", err));
  // Verbs other than s, v and q fall to ErrorDetail::Format's default, which wraps the message in
  // "%!d(error=...)".
  EXPECT_EQ("%!d(error=boom \"x\")", format::Sprintf("%d", err));
  EXPECT_EQ("failed: boom \"x\".", format::Sprintf("failed: %s.", err));
}

TEST(ErrorTest, NullDetailBecomesNilText) {
  // A null shared_ptr is replaced by a plain error reading "<nil>", so Message() never
  // dereferences null.
  const Error err(std::shared_ptr<const ErrorDetail>{});
  EXPECT_EQ("<nil>", err.Message());
}

TEST(ErrorTest, FailMakesUnexpected) {
  Result<int> r = Fail("bad input");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ("bad input", r.error().Message());
}

}  // namespace
}  // namespace quindle
