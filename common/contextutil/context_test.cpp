/*
 * Tests context key matching and the request data lookup. Keys match only when both type and value
 * agree, and a newer entry hides an older one without changing the receiver. GetContextData finds
 * a record only when a contextData is stored by value under kCorrelationIDKey.
 */
#include "common/contextutil/context.h"

#include <gtest/gtest.h>

#include <functional>

namespace quindle::contextutil {
namespace {

enum class otherKey : int {};

TEST(ContextTest, KeysMatchByTypeAndValue) {
  // The same value 0 under int and under otherKey makes two separate entries.
  Context ctx = Context().WithValue(0, std::string("int zero")).WithValue(otherKey{0}, 7);
  ASSERT_NE(ctx.Value(0), nullptr);
  EXPECT_EQ(std::any_cast<std::string>(*ctx.Value(0)), "int zero");
  ASSERT_NE(ctx.Value(otherKey{0}), nullptr);
  EXPECT_EQ(std::any_cast<int>(*ctx.Value(otherKey{0})), 7);
  EXPECT_EQ(ctx.Value(1), nullptr);
  EXPECT_EQ(ctx.Value(kCorrelationIDKey), nullptr);
  // A string "0" differs in type from the int 0, so it finds nothing.
  EXPECT_EQ(ctx.Value(std::string("0")), nullptr);
}

TEST(ContextTest, NewerEntryHidesOlderAndReceiverIsUnchanged) {
  Context a = Context().WithValue(std::string("k"), 1);
  // b is a copy of a with one more entry; searching from the newest entry gives 2 for b, while a
  // still holds only 1.
  Context b = a.WithValue(std::string("k"), 2);
  EXPECT_EQ(std::any_cast<int>(*a.Value(std::string("k"))), 1);
  EXPECT_EQ(std::any_cast<int>(*b.Value(std::string("k"))), 2);
  EXPECT_TRUE(Context().Empty());
  EXPECT_FALSE(a.Empty());
}

TEST(ContextDataTest, OnlyARecordStoredByValueCounts) {
  contextData d;
  d.RequestID = "R";
  EXPECT_EQ(GetContextData(nullptr), nullptr);
  Context empty;
  EXPECT_EQ(GetContextData(&empty), nullptr);

  Context byValue = empty.WithValue(kCorrelationIDKey, d);
  const contextData* got = GetContextData(&byValue);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->RequestID, "R");

  // A pointer or a reference wrapper stores a different type inside the any, so the cast to
  // contextData fails.
  Context byPointer = empty.WithValue(kCorrelationIDKey, &d);
  EXPECT_EQ(GetContextData(&byPointer), nullptr);
  Context byRef = empty.WithValue(kCorrelationIDKey, std::cref(d));
  EXPECT_EQ(GetContextData(&byRef), nullptr);

  // The same record under a key of another type, or another key value.
  Context wrongKey = empty.WithValue(0, d).WithValue(correlationIDType{1}, d);
  // Neither the int key nor correlationIDType value 1 matches kCorrelationIDKey.
  EXPECT_EQ(GetContextData(&wrongKey), nullptr);
}

}  // namespace
}  // namespace quindle::contextutil
