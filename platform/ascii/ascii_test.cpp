#include "platform/ascii/ascii.h"

#include <gtest/gtest.h>

namespace quindle::ascii {
namespace {

TEST(AsciiTest, EqualFoldIgnoresOnlyAsciiLetterCase) {
  struct Row {
    std::string_view a, b;
    bool equal;
  } rows[] = {
      {"chunked", "CHUNKED", true},
      {"pluginPath", "PLUGINpath", true},
      {"", "", true},
      {"a", "ab", false},
      // '@' and '`' sit next to the letters: no folding across them.
      {"@", "`", false},
      {"[", "{", false},
      // Bytes beyond ASCII are compared as they are.
      {"\xC3\xA9", "\xC3\x89", false},
      {"\xC3\xA9", "\xC3\xA9", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.a) + " ~ " + std::string(row.b));
    EXPECT_EQ(EqualFold(row.a, row.b), row.equal);
  }
}

TEST(AsciiTest, CaseChangesLeaveOtherBytesAlone) {
  EXPECT_EQ(ToUpper(std::string_view("fso_command-path\xC3\xA9")), "FSO_COMMAND-PATH\xC3\xA9");
  EXPECT_EQ(ToLower(std::string_view("X-Request-ID@[")), "x-request-id@[");
}

}  // namespace
}  // namespace quindle::ascii
