#include "src/handler/walkcrew.h"

#include <algorithm>
#include <system_error>
#include <utility>

namespace quindle::handler::walk {

namespace {

// How the shared score moves; see ThreadCrew.
constexpr int kWaitedWeight = 8;
constexpr int kScoreCap = 64;
constexpr int kGrowAt = 16;

// The descriptors a helper may hold besides its share of directories: its
// io_uring ring, the child opened before an ancestor is given back, and a
// sub-tree queued for it.
constexpr int kHelperExtraDescriptors = 3;

}  // namespace

ThreadCrew::ThreadCrew(fsys::FileSystem& fs, size_t maxOpen, Widths widths, int64_t startAfter,
                       std::chrono::nanoseconds slow)
    : fs_(fs), widths_(widths), startAfter_(startAfter), slow_(slow),
      // Every walker the walk may grow to keeps its share, so that together
      // they stay within the budget.
      share_(std::max(kMinOpen, maxOpen / static_cast<size_t>(widths.storage))), width_(widths.memory) {}

ThreadCrew::~ThreadCrew() {
  for (std::thread& t : helpers_) t.join();
}

Result<int64_t> ThreadCrew::Run(const RootWalk& root, const UnitWalk& unit) {
  {
    sync::MutexLock lock(mu_);
    pending_ = 1;
    walkUnit_ = &unit;
  }
  finish(root(*this));
  bool helped;
  {
    sync::MutexLock lock(mu_);
    helped = !helpers_.empty();
  }
  if (helped) help();
  // No helper starts once nothing is pending, so the list is complete.
  std::vector<std::thread> helpers;
  {
    sync::MutexLock lock(mu_);
    helpers.swap(helpers_);
  }
  for (std::thread& t : helpers) t.join();
  sync::MutexLock lock(mu_);
  if (first_) return std::unexpected(first_->err);
  return total_;
}

void ThreadCrew::Listed(size_t entries) {
  if (open_.load(std::memory_order_relaxed) || widths_.memory <= 1) return;
  listed_ += static_cast<int64_t>(entries);
  if (listed_ < startAfter_) return;
  sync::MutexLock lock(mu_);
  open_.store(true, std::memory_order_relaxed);
  startHelpers();
}

void ThreadCrew::Directory(bool waited) {
  int score = score_.load(std::memory_order_relaxed);
  if (waited) {
    if (score >= kScoreCap) return;
    score = score_.fetch_add(kWaitedWeight, std::memory_order_relaxed) + kWaitedWeight;
    if (score >= kGrowAt && !wide_.load(std::memory_order_relaxed)) {
      sync::MutexLock lock(mu_);
      if (!wide_.load(std::memory_order_relaxed)) {
        wide_.store(true, std::memory_order_relaxed);
        // A walk that waits on storage pays for a helper's start in one
        // directory: it need not grow to many entries first.
        open_.store(true, std::memory_order_relaxed);
        setWidth(widths_.storage);
      }
    }
    return;
  }
  while (score > 0 && !score_.compare_exchange_weak(score, score - 1, std::memory_order_relaxed)) {
  }
  if (score == 1 && wide_.load(std::memory_order_relaxed)) {
    sync::MutexLock lock(mu_);
    if (score_.load(std::memory_order_relaxed) <= 0 && wide_.load(std::memory_order_relaxed)) {
      wide_.store(false, std::memory_order_relaxed);
      setWidth(widths_.memory);
    }
  }
}

void ThreadCrew::setWidth(int width) {
  width_ = width;
  updateHungry();
  startHelpers();
  cv_.NotifyAll();
}

void ThreadCrew::startHelpers() {
  if (!open_.load(std::memory_order_relaxed) || pending_ == 0) return;
  const int want = std::min(width_ - 1, helpersAllowed());
  while (static_cast<int>(helpers_.size()) < want) {
    try {
      helpers_.emplace_back([this] { help(); });
    } catch (const std::system_error&) {
      allowed_ = static_cast<int>(helpers_.size());  // fewer helpers; the walk itself does not depend on them
      return;
    }
  }
}

// Asked once, before the first helper starts: a walk that no helper joins
// never pays for counting the descriptors. Each helper must be able to hold
// its share and its extras with the first walker's share still free; the
// share shrinks (down to the two directories of the one-walker way) before
// the number of helpers does, and with no room for even one helper the walk
// stays in one thread.
int ThreadCrew::helpersAllowed() {
  if (allowed_ >= 0) return allowed_;
  const int64_t room = fs_.DescriptorRoom();
  const int64_t wanted = widths_.storage - 1;
  int64_t share = static_cast<int64_t>(share_.load(std::memory_order_relaxed));
  int64_t helpers = 0;
  for (;;) {
    helpers = (room - share - 1) / (share + kHelperExtraDescriptors);
    if (helpers >= wanted || share <= static_cast<int64_t>(kMinOpen)) break;
    share = std::max<int64_t>(static_cast<int64_t>(kMinOpen), share / 2);
  }
  share_.store(static_cast<size_t>(share), std::memory_order_relaxed);
  allowed_ = static_cast<int>(std::clamp<int64_t>(helpers, 0, wanted));
  return allowed_;
}

void ThreadCrew::Give(Unit unit) {
  sync::MutexLock lock(mu_);
  queue_.push_back(std::move(unit));
  ++pending_;
  updateHungry();
  cv_.NotifyOne();
}

bool ThreadCrew::ErrorBefore(const Position& at) {
  sync::MutexLock lock(mu_);
  return first_ && comparePositions(first_->at, at) < 0;
}

void ThreadCrew::Report(const Found& found) {
  sync::MutexLock lock(mu_);
  if (!first_ || comparePositions(found.at, first_->at) < 0) first_ = found;
  errorKnown_.store(true, std::memory_order_release);
}

Crew::Shortage ThreadCrew::AwaitDescriptor() {
  sync::MutexLock lock(mu_);
  if (walking_ - fdWaiting_ <= 1) return Shortage::kLastTry;
  ++fdWaiting_;
  fdWaiters_.fetch_add(1, std::memory_order_relaxed);
  const uint64_t seen = closes_;
  // The time bound only guards against a close that slipped past the count
  // of waiters; the walker asks again after it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(10);
  while (closes_ == seen && walking_ - fdWaiting_ > 0) {
    if (!cv_.WaitUntil(mu_, deadline)) break;
  }
  fdWaiters_.fetch_sub(1, std::memory_order_relaxed);
  --fdWaiting_;
  return Shortage::kWaited;
}

void ThreadCrew::notifyClosed() {
  sync::MutexLock lock(mu_);
  ++closes_;
  cv_.NotifyAll();
}

void ThreadCrew::finish(int64_t total) {
  sync::MutexLock lock(mu_);
  addSaturating(total_, total);
  --walking_;
  --pending_;
  ++closes_;  // its descriptors are closed
  updateHungry();
  cv_.NotifyAll();
}

void ThreadCrew::help() {
  sync::MutexLock lock(mu_);
  for (;;) {
    // A helper beyond the width waits, even with work queued: the walkers
    // still walking hand on less, and finish.
    while (pending_ > 0 && (queue_.empty() || walking_ >= width_)) {
      ++idle_;
      updateHungry();
      cv_.Wait(mu_);
      --idle_;
      updateHungry();
    }
    if (pending_ == 0) return;
    Unit unit = std::move(queue_.front());
    queue_.pop_front();
    if (first_ && comparePositions(first_->at, unit.at) < 0) {
      // Everything in it comes after a known error.
      unit.fd.Reset();
      if (--pending_ == 0) cv_.NotifyAll();
      updateHungry();
      continue;
    }
    ++walking_;
    updateHungry();
    const UnitWalk& walk = *walkUnit_;
    lock.Unlock();
    finish(walk(*this, std::move(unit)));
    lock.Lock();
  }
}

}  // namespace quindle::handler::walk
