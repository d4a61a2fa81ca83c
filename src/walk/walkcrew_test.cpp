// The crew of a parallel walk on its own, with made-up walks.
#include "src/walk/walkcrew.h"

#include <atomic>
#include <chrono>
#include <thread>

#include "gtest/gtest.h"
#include "platform/fsys/fsys.h"
#include "platform/io/io_testing.h"

namespace quindle::walk {
namespace {

// Stop() reaches every walker: the one that started the walk and those
// that walk handed-over sub-trees; sub-trees still queued are never walked,
// and the walk gives no totals.
TEST(ThreadCrewTest, StopEndsEveryWalker) {
  io::testing::FinishWithin(std::chrono::seconds(30), "the stopped walk", [] {
    ThreadCrew crew(fsys::System(), 128, {.memory = 3, .storage = 3, .most = 3}, 0, std::chrono::nanoseconds::max());
    std::atomic<int> walked{0};
    std::atomic<bool> rootSawStop{false};
    Result<Totals> result = crew.Run(
        [&](Crew& c) {
          c.Listed(1);  // helpers may start
          for (int i = 0; i < 50; ++i) c.Give(Unit{});
          while (!c.Stopped()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
          rootSawStop = true;
          return Totals{.size = 5};
        },
        [&](Crew& c, Unit) {
          ++walked;
          c.Stop();
          return Totals{.size = 1};
        });
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ("stopped", result.error().Message());
    EXPECT_TRUE(rootSawStop);
    // At most one sub-tree per helper was taken before the stop was seen.
    EXPECT_LE(walked.load(), 2);
  });
}

// Without a stop the totals of every walker are added up.
TEST(ThreadCrewTest, AddsUpEveryWalkersTotals) {
  io::testing::FinishWithin(std::chrono::seconds(30), "the walk", [] {
    ThreadCrew crew(fsys::System(), 128, {.memory = 3, .storage = 3, .most = 3}, 0, std::chrono::nanoseconds::max());
    Result<Totals> result = crew.Run(
        [&](Crew& c) {
          c.Listed(1);
          for (int i = 0; i < 50; ++i) c.Give(Unit{});
          return Totals{.size = 5};
        },
        [&](Crew&, Unit) { return Totals{.size = 1}; });
    ASSERT_TRUE(result.has_value()) << result.error().Message();
    EXPECT_EQ(55, result->size);
  });
}

}  // namespace
}  // namespace quindle::walk
