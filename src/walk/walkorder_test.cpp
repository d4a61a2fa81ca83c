#include "src/walk/walkorder.h"

#include <algorithm>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "gtest/gtest.h"

namespace quindle::walk {
namespace {

// The place of the entry reached by names from the start; after: on the way
// back up from it.
Position At(std::initializer_list<std::string_view> names, bool after = false) {
  Position at;
  for (std::string_view name : names) at = at.Child(name);
  at.after = after;
  return at;
}

std::string Describe(const Position& p) {
  std::string text = "/";
  for (char c : p.key) text += c == '\0' ? '/' : c;
  return p.after ? text + " (after)" : text;
}

int Sign(int v) { return (v > 0) - (v < 0); }

TEST(ComparePositionsTest, OrdersPairs) {
  struct Case {
    Position a;
    Position b;
    int want;  // sign of comparePositions(a, b)
  };
  const std::vector<Case> cases = {
      {At({"a"}), At({"a"}), 0},
      {At({"a"}, true), At({"a"}, true), 0},
      {At({"a"}), At({"a"}, true), -1},
      {At({"a"}), At({"b"}), -1},
      // A directory comes before what lies below it, its way back up after.
      {At({"a"}), At({"a", "x"}), -1},
      {At({"a"}, true), At({"a", "x"}), 1},
      {At({"a"}, true), At({"a", "x"}, true), 1},
      {At({"a", "x"}, true), At({"a", "y"}), -1},
      // Everything below a comes before a sibling whose name begins with a.
      {At({"a"}), At({"ab"}), -1},
      {At({"a", "z"}), At({"ab"}), -1},
      {At({"a"}, true), At({"ab"}), -1},
      {At({"a"}, true), At({"ab", "c"}), -1},
      // Names compare as unsigned bytes.
      {At({"z"}), At({"\xc3\xa9"}), -1},
      {At({"\x7f"}), At({"\x80"}), -1},
      // The start of the walk: before everything, its way back up after.
      {At({}), At({"a"}), -1},
      {At({}, true), At({"a", "b"}, true), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Describe(c.a) + " vs " + Describe(c.b));
    EXPECT_EQ(Sign(comparePositions(c.a, c.b)), c.want);
    EXPECT_EQ(Sign(comparePositions(c.b, c.a)), -c.want);
  }
}

// The places a walk in one thread meets, in the order it meets them: every
// pair compares as their order says, whichever walker met which.
TEST(ComparePositionsTest, FollowsTheOneWalkerOrder) {
  const std::vector<Position> order = {
      At({}),           At({"a"}),       At({"a", "x"}), At({"a", "x", "1"}), At({"a", "x"}, true),
      At({"a", "y"}),   At({"a"}, true), At({"a-"}),     At({"ab"}),          At({"ab", "c"}),
      At({"ab"}, true), At({"b"}),       At({}, true),
  };
  for (size_t i = 0; i < order.size(); ++i) {
    for (size_t j = 0; j < order.size(); ++j) {
      SCOPED_TRACE(Describe(order[i]) + " vs " + Describe(order[j]));
      EXPECT_EQ(Sign(comparePositions(order[i], order[j])), (i > j) - (i < j));
    }
  }
}

// A directory's place against an error, worked out one name at a time from
// the start, agrees with comparing whole keys: the directory comes after
// the error exactly when the error comes before it.
TEST(PlaceTest, AgreesWithComparingWholeKeys) {
  const std::vector<Position> places = {
      At({}),         At({}, true),        At({"a"}),  At({"a"}, true), At({"a", "x"}),   At({"a", "x"}, true),
      At({"a", "y"}), At({"a-"}),          At({"ab"}), At({"ab", "c"}), At({"ab"}, true), At({"b"}),
      At({"\x80"}),   At({"a", "x", "1"}),
  };
  for (const Position& error : places) {
    const ErrorMark mark(1, false, error);
    for (const Position& dir : places) {
      if (dir.after) continue;  // a walker stands at directories, never on the way back up
      SCOPED_TRACE(Describe(error) + " vs " + Describe(dir));
      Place place = Place::Start();
      for (size_t pos = 0; pos < dir.key.size();) {
        const size_t end = std::min(dir.key.find('\0', pos + 1), dir.key.size());
        place = place.Child(mark, std::string_view(dir.key).substr(pos + 1, end - pos - 1));
        pos = end;
      }
      EXPECT_EQ(place.rel == Place::kAfter, comparePositions(error, dir) < 0);
      EXPECT_EQ(place.rel == Place::kOnPath,
                dir.key.size() <= error.key.size() && error.key.compare(0, dir.key.size(), dir.key) == 0 &&
                    (error.key.size() == dir.key.size() || error.key[dir.key.size()] == '\0'));
    }
  }
}

}  // namespace
}  // namespace quindle::walk
