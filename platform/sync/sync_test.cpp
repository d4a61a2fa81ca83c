#include "platform/sync/sync.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <utility>
#include <vector>

namespace quindle::sync {
namespace {

using Clock = std::chrono::steady_clock;

// A counter and a hand-over slot, the way the project's classes use the
// wrapper: guarded fields, methods that take the lock or require it.
class Box {
 public:
  void Add(int n) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    addLocked(n);
  }
  int Count() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return count_;
  }
  void Put(int v) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    slot_ = v;
    cv_.NotifyOne();
  }
  // Waits for a value without a time limit.
  int Take() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    while (slot_ == 0) cv_.Wait(mu_);
    return std::exchange(slot_, 0);
  }
  // The value, or 0 when none came before deadline.
  int TakeBy(Clock::time_point deadline) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    while (slot_ == 0) {
      if (!cv_.WaitUntil(mu_, deadline)) break;
    }
    return std::exchange(slot_, 0);
  }
  // Lets go of the lock while it runs f, as a walker does around its walk.
  template <class F>
  void AddAround(int n, F f) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    addLocked(n);
    lock.Unlock();
    f();
    lock.Lock();
    addLocked(n);
  }

 private:
  void addLocked(int n) REQUIRES(mu_) { count_ += n; }

  Mutex mu_;
  CondVar cv_;
  int count_ GUARDED_BY(mu_) = 0;
  int slot_ GUARDED_BY(mu_) = 0;
};

TEST(SyncTest, LockSerialisesUpdates) {
  Box box;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) box.Add(1);
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(40000, box.Count());
}

TEST(SyncTest, UnlockLetsOthersIn) {
  Box box;
  // Add would block for good if AddAround still held the lock while f runs.
  box.AddAround(1, [&] { std::thread([&] { box.Add(10); }).join(); });
  EXPECT_EQ(12, box.Count());
}

// Both waits see the value another thread puts while they sleep.
TEST(SyncTest, WaitsSeeTheValuePutByAnotherThread) {
  const struct {
    const char* name;
    int (*take)(Box&);
  } takers[] = {
      {"Wait", [](Box& box) { return box.Take(); }},
      {"WaitUntil, long before the deadline",
       [](Box& box) { return box.TakeBy(Clock::now() + std::chrono::hours(1)); }},
  };
  for (const auto& taker : takers) {
    SCOPED_TRACE(taker.name);
    Box box;
    std::thread producer([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      box.Put(7);
    });
    EXPECT_EQ(7, taker.take(box));
    producer.join();
  }
}

TEST(SyncTest, WaitUntilEndsAtTheDeadline) {
  Box box;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(30);
  EXPECT_EQ(0, box.TakeBy(deadline));
  EXPECT_GE(Clock::now(), deadline);
  // A deadline already past: no wait at all, and the lock comes back.
  EXPECT_EQ(0, box.TakeBy(Clock::now() - std::chrono::seconds(1)));
  box.Add(1);
  EXPECT_EQ(1, box.Count());
}

}  // namespace
}  // namespace quindle::sync
