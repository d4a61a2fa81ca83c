#include "platform/sync/sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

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

// Another thread that takes mu and lets go of it at once. One that never
// gets through is left waiting when the test ends (it has failed by then),
// so mu must live to the end of the process.
class Visitor {
 public:
  explicit Visitor(Mutex& mu) {
    std::thread([&mu, through = through_] {
      { MutexLock lock(mu); }
      through->store(true);
    }).detach();
  }
  bool ThroughWithin(Clock::duration bound) const {
    for (const auto deadline = Clock::now() + bound; Clock::now() < deadline;) {
      if (through_->load()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return through_->load();
  }

 private:
  std::shared_ptr<std::atomic<bool>> through_ = std::make_shared<std::atomic<bool>>(false);
};

void heldToItsEnd(Mutex& mu) EXCLUDES(mu) { MutexLock lock(mu); }

void letGoAndTakenAgain(Mutex& mu) EXCLUDES(mu) {
  MutexLock lock(mu);
  lock.Unlock();
  lock.Lock();
}

// Leaves mu held by hand, as another holder would hold it, when a
// MutexLock that let go of it ends. Unbalanced on purpose, so outside the
// analysis.
void heldElsewhereAtItsEnd(Mutex& mu) NO_THREAD_SAFETY_ANALYSIS {
  MutexLock lock(mu);
  lock.Unlock();
  mu.Lock();
}

void releaseByHand(Mutex& mu) NO_THREAD_SAFETY_ANALYSIS { mu.Unlock(); }

// A MutexLock's end releases the mutex only while the MutexLock holds it:
// once let go of, the mutex may be someone else's by then.
TEST(MutexLockTest, ItsEndReleasesOnlyWhatItHolds) {
  const struct {
    const char* name;
    void (*use)(Mutex&);
    bool heldAfter;
  } rows[] = {
      {"held to its end", heldToItsEnd, false},
      {"let go and taken again", letGoAndTakenAgain, false},
      {"let go, held elsewhere at its end", heldElsewhereAtItsEnd, true},
  };
  static std::deque<Mutex> mutexes;  // see Visitor
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Mutex& mu = mutexes.emplace_back();
    row.use(mu);
    Visitor visitor(mu);
    if (row.heldAfter) {
      EXPECT_FALSE(visitor.ThroughWithin(std::chrono::milliseconds(50))) << "released at the MutexLock's end";
      releaseByHand(mu);
    }
    EXPECT_TRUE(visitor.ThroughWithin(std::chrono::seconds(10))) << "still held";
  }
}

// A wait holds the mutex again when it returns, for the MutexLock around
// it, which releases it once at its end.
TEST(CondVarTest, WaitsReturnWithTheMutexHeld) {
  static std::deque<Mutex> mutexes;  // see Visitor
  for (bool timed : {false, true}) {
    SCOPED_TRACE(timed ? "WaitUntil, at its deadline" : "Wait, notified");
    Mutex& mu = mutexes.emplace_back();
    CondVar cv;
    std::atomic<bool> woken{false};
    std::thread notifier([&] {
      for (; !woken.load(); std::this_thread::sleep_for(std::chrono::milliseconds(1))) cv.NotifyAll();
    });
    std::optional<Visitor> visitor;
    {
      MutexLock lock(mu);
      if (timed) {
        EXPECT_FALSE(cv.WaitUntil(mu, Clock::now()));
      } else {
        cv.Wait(mu);
      }
      woken.store(true);
      visitor.emplace(mu);
      EXPECT_FALSE(visitor->ThroughWithin(std::chrono::milliseconds(50))) << "released by the wait";
    }
    EXPECT_TRUE(visitor->ThroughWithin(std::chrono::seconds(10))) << "still held";
    notifier.join();
  }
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
