/*
 * Tests that header lookups are exact and byte for byte, that setting replaces the list, and that
 * an empty list still counts as present.
 */
#include "common/plugin/protocol/headers.h"

#include <gtest/gtest.h>

namespace quindle::protocol {
namespace {

using Values = std::vector<std::string>;

TEST(HeadersTest, LookupIsExactByteForByte) {
  Headers h;
  h.SetKeyValue(kHeaderRequestId, "id-1");
  EXPECT_EQ("id-1", h.GetKeyValue("X-Request-Id"));
  // The lower-case spelling is a different key, so it finds nothing.
  EXPECT_EQ("", h.GetKeyValue("x-request-id"));
  EXPECT_EQ(Values{}, h.GetKeyValues("x-request-id"));
  EXPECT_FALSE(h.Contains("x-request-id"));
}

TEST(HeadersTest, GetReturnsTheFirstValue) {
  Headers h;
  h.SetKeyValues("A", {"one", "two"});
  EXPECT_EQ("one", h.GetKeyValue("A"));
  EXPECT_EQ((Values{"one", "two"}), h.GetKeyValues("A"));
  EXPECT_EQ("", h.GetKeyValue("B"));
}

TEST(HeadersTest, SettingReplacesNeverAppends) {
  Headers h;
  h.SetKeyValues("A", {"1", "2", "3"});
  h.SetKeyValue("A", "4");
  EXPECT_EQ(Values{"4"}, h.GetKeyValues("A"));
  h.SetKeyValues("A", {"5", "6"});
  EXPECT_EQ((Values{"5", "6"}), h.GetKeyValues("A"));
}

// An empty list keeps the key present while GetKeyValue still gives "".
TEST(HeadersTest, EmptyList) {
  Headers h;
  h.SetKeyValues("A", {});
  EXPECT_TRUE(h.Contains("A"));
  EXPECT_EQ("", h.GetKeyValue("A"));
  EXPECT_EQ(Values{}, h.GetKeyValues("A"));
}

}  // namespace
}  // namespace quindle::protocol
