#include "src/walk/walkcrew.h"

#include <algorithm>
#include <memory>
#include <new>
#include <string>
#include <utility>

#include "src/walk/dirents.h"

namespace quindle::walk {

namespace {

// How the shared score moves; see ThreadCrew.
constexpr int kWaitedWeight = 8;
constexpr int kScoreCap = 64;
constexpr int kGrowAt = 16;

// While the walkers wait off the CPU the walk climbs: every kWindowTime
// (looked at every kWindowDirs directories) it compares the rate of
// directories listed with the rate before its last step up, steps up by
// half again while that step raised the rate by kClimbGain, and steps back
// down once a step did not, to try again kWindowsBetweenClimbs windows on.
constexpr int kWindowDirs = 8;
constexpr auto kWindowTime = std::chrono::milliseconds(50);
constexpr double kClimbGain = 1.1;
constexpr int kWindowsBetweenClimbs = 8;

// The descriptors a helper may hold besides its share of directories: its
// io_uring ring, the child opened before an ancestor is given back, and a
// sub-tree queued for it.
constexpr int kHelperExtraDescriptors = 3;

}  // namespace

void Ancestors::Add(DevIno id) {
  Shard& s = shard(id);
  sync::MutexLock lock(s.mu);
  ++s.live[id];
}

void Ancestors::Remove(DevIno id) {
  Shard& s = shard(id);
  sync::MutexLock lock(s.mu);
  auto it = s.live.find(id);
  if (it != s.live.end() && --it->second == 0) s.live.erase(it);
}

bool Ancestors::Has(DevIno id) {
  Shard& s = shard(id);
  sync::MutexLock lock(s.mu);
  return s.live.contains(id);
}

namespace {

// While a Step's destructor gives back the chain above it: where a Step
// destroyed meanwhile leaves its own link, for that loop to give back next.
thread_local std::shared_ptr<const Step>* chainLeft = nullptr;

}  // namespace

Step::~Step() {
  if (counted != nullptr) counted->Remove(id);
  if (chainLeft != nullptr) {
    *chainLeft = std::move(up);
    return;
  }
  // Only the last holder of a Step destroys it, and each Step's link is
  // touched by its own destructor alone: no other thread can be reading it.
  std::shared_ptr<const Step> left = std::move(up);
  chainLeft = &left;
  while (left) {
    std::shared_ptr<const Step> step = std::move(left);
    step.reset();
  }
  chainLeft = nullptr;
}

std::shared_ptr<const Step> NewStep(std::shared_ptr<const Step> up, std::string_view name, DevIno id,
                                    Ancestors& ancestors) {
  auto step = std::make_shared<Step>();
  step->depth = up ? up->depth + 1 : 0;
  step->up = std::move(up);
  step->name = name;
  step->id = id;
  // Counted only once nothing more can throw: the destructor takes back
  // what was counted.
  ancestors.Add(id);
  step->counted = &ancestors;
  return step;
}

namespace {

// The chain from the start down to step.
std::vector<const Step*> chainOf(const Step& step) {
  std::vector<const Step*> chain(step.depth + 1);
  for (const Step* s = &step; s != nullptr; s = s->up.get()) chain[s->depth] = s;
  return chain;
}

}  // namespace

std::string StepPath(const Step& step) {
  std::string path;
  for (const Step* s : chainOf(step)) {
    if (s->depth == 0) {
      path = s->name;
    } else {
      appendComponent(path, s->name);
    }
  }
  return path;
}

Position StepPosition(const Step& step) {
  Position at;
  for (const Step* s : chainOf(step)) {
    if (s->depth > 0) at.key.append(1, '\0').append(s->name);
  }
  return at;
}

Place StepPlace(const Step& step, const ErrorMark& mark) {
  Place place = Place::Start();
  for (const Step* s : chainOf(step)) {
    if (s->depth > 0) place = place.Child(mark, s->name);
  }
  return place;
}

bool ChainHas(const Step* step, DevIno id) {
  for (; step != nullptr; step = step->up.get()) {
    if (step->id == id) return true;
  }
  return false;
}

namespace {

// A turn ends after its entries, or after this long once it has a
// sixteenth of them: where every request waits (a network or FUSE file
// system), a turn of entries would last for seconds.
constexpr std::chrono::nanoseconds kLongestTurn = std::chrono::milliseconds(100);

int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A turn's method is changed for one that costs at least this much less.
constexpr double kChangeBelow = 0.9;
// Trying the other way costs at most one turn in this many, and a change
// of the host (a cold part of the tree, another load) is noticed within as
// many turns.
constexpr int kLongestKeep = 16;

}  // namespace

QueryMethod::QueryMethod(fsys::FileSystem& fs, int64_t turn, std::optional<bool> fixed)
    : fs_(fs), turn_(std::max<int64_t>(1, turn)), minTurn_(std::max<int64_t>(1, turn_ / 16)), fixed_(fixed.has_value()),
      batch_(fixed.value_or(false)), deadline_(nowNs() + kLongestTurn.count()) {
  if (fixed_) return;
  sync::MutexLock lock(mu_);
  turnCpu_ = fs_.CpuTime();
  turnStart_ = std::chrono::steady_clock::now();
}

void QueryMethod::Listed(int64_t entries, int64_t batched, int64_t plain) {
  if (batched > 0) batched_.fetch_add(batched, std::memory_order_relaxed);
  if (plain > 0) plain_.fetch_add(plain, std::memory_order_relaxed);
  entries_.fetch_add(entries, std::memory_order_relaxed);
  if (fixed_) return;
  const int64_t after = inTurn_.fetch_add(entries, std::memory_order_relaxed) + entries;
  if (after < turn_ && (after < minTurn_ || nowNs() < deadline_.load(std::memory_order_relaxed))) return;
  sync::MutexLock lock(mu_);
  // Whoever came first ended the turn; the count starts again.
  const int64_t n = inTurn_.load(std::memory_order_relaxed);
  const int64_t now = nowNs();
  if (n < turn_ && (n < minTurn_ || now < deadline_.load(std::memory_order_relaxed))) return;
  endTurn(n);
  inTurn_.fetch_sub(n, std::memory_order_relaxed);
  deadline_.store(now + kLongestTurn.count(), std::memory_order_relaxed);
}

void QueryMethod::endTurn(int64_t entries) {
  const int64_t cpu = fs_.CpuTime();
  const auto now = std::chrono::steady_clock::now();
  const int method = batch_.load(std::memory_order_relaxed) ? 1 : 0;
  if (cpu < 0 || turnCpu_ < 0) return;  // nothing to measure by: plain calls throughout
  const double n = static_cast<double>(entries);
  const Cost spent{static_cast<double>(cpu - turnCpu_),
                   static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(now - turnStart_).count())};
  const Cost cost{spent.cpu / n, spent.wall / n};
  turnCpu_ = cpu;
  turnStart_ = now;
  last_[method] = cost;
  const bool byWall = waiting_ != nullptr && waiting_->load(std::memory_order_relaxed);
  auto of = [byWall](const Cost& c) { return byWall ? c.wall : c.cpu; };
  ++turns_;
  if (turns_ <= 4) {
    sum_[method].cpu += spent.cpu;
    sum_[method].wall += spent.wall;
    counted_[method] += entries;
    if (turns_ < 4) {
      batch_.store(method == 0, std::memory_order_relaxed);
      return;
    }
    chosen_ = of(sum_[1]) / static_cast<double>(counted_[1]) < of(sum_[0]) / static_cast<double>(counted_[0]);
    keep_ = keepFor_;
    batch_.store(chosen_, std::memory_order_relaxed);
    return;
  }
  const int chosen = chosen_ ? 1 : 0;
  if (method == chosen) {
    if (--keep_ <= 0) batch_.store(!chosen_, std::memory_order_relaxed);  // one turn of the other
    return;
  }
  // The other method's turn is over: compared with the chosen one's last.
  if (of(last_[method]) < kChangeBelow * of(last_[chosen])) {
    chosen_ = !chosen_;
    keepFor_ = 4;
  } else {
    keepFor_ = std::min(kLongestKeep, keepFor_ * 2);
  }
  keep_ = keepFor_;
  batch_.store(chosen_, std::memory_order_relaxed);
}

ThreadCrew::ThreadCrew(fsys::FileSystem& fs, size_t maxOpen, Widths widths, int64_t startAfter,
                       std::chrono::nanoseconds slow)
    : fs_(fs), widths_(widths), startAfter_(startAfter), slow_(slow),
      // Every walker the walk may grow to keeps its share, so that together
      // they stay within the budget.
      share_(std::max(kMinOpen, maxOpen / static_cast<size_t>(widths.storage))), maxOpen_(maxOpen),
      wideWidth_(widths.storage), width_(widths.memory),
      stopMark_(std::make_shared<const ErrorMark>(0, true, Position{})) {
  // Room for every helper now: starting one later must not need memory
  // for the list.
  helpers_.reserve(static_cast<size_t>(std::max(0, widths.most - 1)));
}

ThreadCrew::~ThreadCrew() {
  for (std::thread& t : helpers_) t.join();
}

Result<Totals> ThreadCrew::Run(const RootWalk& root, const UnitWalk& unit, int* mostWalkers) {
  {
    sync::MutexLock lock(mu_);
    pending_ = 1;
    walkUnit_ = &unit;
  }
  finish(guarded([&] { return root(*this); }));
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
  if (mostWalkers != nullptr) *mostWalkers = mostWalking_;
  if (thrown_) std::rethrow_exception(thrown_);
  if (outOfMemory_) throw std::bad_alloc();
  // A stop may have kept an earlier error from being met.
  if (stopped_.load(std::memory_order_relaxed)) return std::unexpected(Error("stopped"));
  if (first_) return std::unexpected(first_->err);
  return totals_;
}

// Called in a catch handler. The walker is gone, its descriptors closed and
// its memory given back by now. What it had counted is lost, so nobody goes
// on.
void ThreadCrew::stopAfterThrow() {
  sync::MutexLock lock(mu_);
  if (!thrown_) thrown_ = std::current_exception();
  publish(true);
}

void ThreadCrew::Stop() {
  sync::MutexLock lock(mu_);
  publish(true);
  // Helpers waiting for work find nothing more to take.
  cv_.NotifyAll();
}

// A mark that cannot be made (out of memory) stops the walk instead: that
// needs no memory.
void ThreadCrew::publish(bool stop) {
  const uint64_t generation = generation_.load(std::memory_order_relaxed) + 1;
  std::shared_ptr<const ErrorMark> mark = stopMark_;
  if (!stop && first_) {
    try {
      mark = std::make_shared<const ErrorMark>(generation, false, first_->at);
    } catch (const std::bad_alloc&) {
      outOfMemory_ = true;
    }
  }
  if (mark == stopMark_) stopped_.store(true, std::memory_order_relaxed);
  mark_ = std::move(mark);
  generation_.store(generation, std::memory_order_release);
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
  if (wide_.load(std::memory_order_relaxed) &&
      (windowDirs_.fetch_add(1, std::memory_order_relaxed) + 1) % kWindowDirs == 0) {
    sync::MutexLock lock(mu_);
    climb();
  }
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
        windowStart_ = std::chrono::steady_clock::now();
        windowDirs_.store(0, std::memory_order_relaxed);
        setWidth(wideWidth_);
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

void ThreadCrew::climb() {
  const auto now = std::chrono::steady_clock::now();
  if (now - windowStart_ < kWindowTime) return;  // asked again kWindowDirs directories on
  const int dirs = windowDirs_.exchange(0, std::memory_order_relaxed);
  const double rate = dirs / std::chrono::duration<double>(now - windowStart_).count();
  windowStart_ = now;
  if (!wide_.load(std::memory_order_relaxed)) return;
  if (climbed_) {
    // What held then may not hold now (another part of the tree, another
    // load on the server): the walk tries again from where it stands.
    if (++windowsSince_ < kWindowsBetweenClimbs) return;
    climbed_ = false;
    stepFrom_ = 0;
  }
  if (stepFrom_ > 0 && rate < kClimbGain * stepRate_) {
    // The last step did not pay: more walkers only wait on one another.
    climbed_ = true;
    windowsSince_ = 0;
    wideWidth_ = stepFrom_;
    setWidth(wideWidth_);
    return;
  }
  // Room for the next step: every walker's share of the directory budget,
  // its extras and a task each.
  int next = std::min(widths_.most, wideWidth_ + std::max(1, wideWidth_ / 2));
  if (allowed_ >= 0) {
    while (next > wideWidth_) {
      const int64_t share = std::max<int64_t>(static_cast<int64_t>(kMinOpen), static_cast<int64_t>(maxOpen_) / next);
      if (next * (share + kHelperExtraDescriptors) <= room_ && next - 1 <= taskRoom_) break;
      --next;
    }
  }
  if (next <= wideWidth_) {
    climbed_ = true;
    windowsSince_ = 0;
    return;
  }
  stepFrom_ = wideWidth_;
  stepRate_ = rate;
  wideWidth_ = next;
  share_.store(
      std::min(share_.load(std::memory_order_relaxed), std::max(kMinOpen, maxOpen_ / static_cast<size_t>(next))),
      std::memory_order_relaxed);
  if (allowed_ >= 0) allowed_ = std::max(allowed_, next - 1);
  setWidth(wideWidth_);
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
    } catch (...) {                                  // no thread or no memory for one
      allowed_ = static_cast<int>(helpers_.size());  // fewer helpers; the walk itself does not depend on them
      return;
    }
  }
}

// Asked once, before the first helper starts: a walk that no helper joins
// never pays for counting the descriptors and tasks. Each helper must be able to hold
// its share and its extras with the first walker's share still free; the
// share shrinks (down to the two directories of the one-walker way) before
// the number of helpers does, and with no room for even one helper the walk
// stays in one thread.
int ThreadCrew::helpersAllowed() {
  if (allowed_ >= 0) return allowed_;
  const int64_t room = fs_.DescriptorRoom();
  // Under a task limit (a pids cgroup, RLIMIT_NPROC) a thread beyond the
  // room is refused; each helper takes one task.
  const int64_t tasks = std::max(0, fs_.TaskRoom());
  const int64_t wanted = std::min<int64_t>(widths_.storage - 1, tasks);
  int64_t share = static_cast<int64_t>(share_.load(std::memory_order_relaxed));
  int64_t helpers = 0;
  for (;;) {
    helpers = (room - share - 1) / (share + kHelperExtraDescriptors);
    if (helpers >= wanted || share <= static_cast<int64_t>(kMinOpen)) break;
    share = std::max<int64_t>(static_cast<int64_t>(kMinOpen), share / 2);
  }
  share_.store(static_cast<size_t>(share), std::memory_order_relaxed);
  allowed_ = static_cast<int>(std::clamp<int64_t>(helpers, 0, wanted));
  room_ = room;
  taskRoom_ = tasks;
  return allowed_;
}

void ThreadCrew::Give(Unit unit) {
  sync::MutexLock lock(mu_);
  queue_.push_back(std::move(unit));
  ++pending_;
  updateHungry();
  cv_.NotifyOne();
}

std::shared_ptr<const ErrorMark> ThreadCrew::FirstError() {
  sync::MutexLock lock(mu_);
  return mark_;
}

void ThreadCrew::Report(const Found& found) {
  sync::MutexLock lock(mu_);
  if (mark_ && mark_->stopped) return;
  if (first_ && comparePositions(found.at, first_->at) >= 0) return;
  first_ = found;
  publish(false);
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

void ThreadCrew::finish(const Totals& found) {
  sync::MutexLock lock(mu_);
  totals_.Add(found);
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
    if ((mark_ && mark_->stopped) ||
        (unit.generation == generation_.load(std::memory_order_relaxed) && unit.place.rel == Place::kAfter)) {
      // Everything in it comes after a known error.
      unit.fd.Reset();
      if (--pending_ == 0) cv_.NotifyAll();
      updateHungry();
      continue;
    }
    ++walking_;
    mostWalking_ = std::max(mostWalking_, walking_);
    updateHungry();
    const UnitWalk& walk = *walkUnit_;
    lock.Unlock();
    finish(guarded([&] { return walk(*this, std::move(unit)); }));
    lock.Lock();
  }
}

}  // namespace quindle::walk
