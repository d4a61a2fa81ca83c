// The walkers of one walk and what they share. A walk in one thread has a
// crew of one (SoloCrew): nobody to hand work to, nobody to wait for. A
// parallel walk (ThreadCrew) hands sub-trees from walker to walker, adds up
// their totals, keeps the first error in visiting order and decides how
// many walkers walk at once.
#pragma once

#include <sys/types.h>

#include <array>
#include <atomic>
#include <chrono>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/fsys/fsys.h"
#include "platform/sync/sync.h"
#include "src/walk/dirwalk.h"
#include "src/walk/walkorder.h"

namespace quindle::walk {

// The directory on top and its parent stay open. A directory is re-opened
// through ".." of its child only once that child had a child of its own
// opened, which proves that ".." can be looked up in it: a directory that
// may be listed but not searched (mode 0444) has no way back up.
inline constexpr size_t kMinOpen = 2;

struct DevIno {
  dev_t dev;
  ino_t ino;
  auto operator<=>(const DevIno&) const = default;
};

// How many live Steps (below) carry each directory identity. A walker on
// a handed-over sub-tree asks it before it looks for a loop among the
// directories above its sub-tree: in a tree without loops the answer is
// almost always no, and the walk up the chain is never made. Spread over
// shards so that walkers on different CPUs seldom wait for one lock.
class Ancestors {
 public:
  void Add(DevIno id);
  void Remove(DevIno id);
  bool Has(DevIno id);

 private:
  struct Hash {
    size_t operator()(DevIno id) const {
      return std::hash<uint64_t>()(static_cast<uint64_t>(id.dev) * 0x9e3779b97f4a7c15ULL ^ id.ino);
    }
  };
  struct Shard {
    sync::Mutex mu;
    std::unordered_map<DevIno, int, Hash> live GUARDED_BY(mu);
  };
  static constexpr size_t kShards = 16;
  Shard& shard(DevIno id) { return shards_[Hash()(id) % kShards]; }
  std::array<Shard, kShards> shards_;
};

// A directory above a sub-tree that was handed over: a chain of them leads
// back to the start of the walk. Every sub-tree handed over below a
// directory shares its Step, made once, so that handing over a sub-tree
// costs the same at any depth: its path text and its place in the visiting
// order are spelled out from the chain only for an error. Never changed
// once shared.
struct Step {
  Step() = default;
  Step(const Step&) = delete;
  Step& operator=(const Step&) = delete;
  // Gives back the chain above one Step after the other: a chain as deep as
  // the tree must not be destroyed by as many nested calls.
  ~Step();

  std::shared_ptr<const Step> up;  // nullptr at the start of the walk
  std::string name;                // the start's path text, else the directory's name
  DevIno id{};
  size_t depth = 0;              // 0 at the start
  Ancestors* counted = nullptr;  // counts id while this Step lives
};

// A Step for the directory named name below up (nullptr: name is the start
// of the walk), counted in ancestors.
std::shared_ptr<const Step> NewStep(std::shared_ptr<const Step> up, std::string_view name, DevIno id,
                                    Ancestors& ancestors);
// The path text of step's directory, for error messages.
std::string StepPath(const Step& step);
// The place of step's directory in the visiting order.
Position StepPosition(const Step& step);
// Where step's directory stands against mark.
Place StepPlace(const Step& step, const ErrorMark& mark);
// Whether a Step of the chain from step up has identity id.
bool ChainHas(const Step* step, DevIno id);

// How the walk makes the status queries of a directory's names: in
// batches through the kernel's ring (fsys::FileSystem::StatMany) or one
// plain call after the other (StatEach). Which costs less depends on the
// host: where system calls are dear a batch saves them, where the ring's
// kernel workers are dear (a virtual machine whose threads wake slowly, a
// file system whose parallel queries queue on one lock) plain calls cost a
// third less. So the walk measures: it runs in turns of a number of
// entries listed (or of 100 ms, once a turn has a sixteenth of them), the
// first four alternating plain and batched, and takes
// the method that cost the process less CPU time per entry (the ring's
// workers are counted: they are threads of the process), or less wall time
// per entry while the walkers wait off the CPU. It then keeps
// that method for a few turns, tries the other for one turn, and changes
// when the other now costs at least a tenth less; each time it keeps its
// method it waits twice as long before trying again, up to 16 turns. A walk that ends
// within its first turn makes plain calls only: it sets up no ring and
// starts no kernel worker. Shared by every walker of a walk.
class QueryMethod {
 public:
  // turn: entries listed per turn, at least 1. fixed: one method
  // throughout instead (true: batched), measuring nothing.
  QueryMethod(fsys::FileSystem& fs, int64_t turn, std::optional<bool> fixed = std::nullopt);

  // While *waiting holds (the walkers wait off the CPU, and the walk has
  // widened), the methods are compared by wall time per entry instead:
  // then the CPUs are not what the walk waits for, and a batch's queries
  // wait side by side. Set before the walk starts.
  void CompareWallTimeWhile(const std::atomic<bool>* waiting) { waiting_ = waiting; }

  // Whether the next directory's names go in a batch.
  bool Batch() const { return batch_.load(std::memory_order_relaxed); }
  // After a directory was listed: its entries, and how many names were
  // queried in batches and with plain calls.
  void Listed(int64_t entries, int64_t batched, int64_t plain) EXCLUDES(mu_);

  int64_t Entries() const { return entries_.load(std::memory_order_relaxed); }
  int64_t Batched() const { return batched_.load(std::memory_order_relaxed); }
  int64_t Plain() const { return plain_.load(std::memory_order_relaxed); }

 private:
  void endTurn(int64_t entries) REQUIRES(mu_);

  fsys::FileSystem& fs_;
  const int64_t turn_;
  const int64_t minTurn_;
  const bool fixed_;
  // Outside mu_: every walker asks batch_ and adds to the counts for every
  // directory. batch_ and deadline_ are only stored under mu_, at the end
  // of a turn; a walker that reads the old method queries one more
  // directory that way, which the next turn's costs absorb. The counts are
  // atomic additions read for the report once the walk is over.
  std::atomic<bool> batch_{false};
  std::atomic<int64_t> deadline_;  // steady clock, ns: a turn of minTurn_ entries or more ends then
  // Entries listed in the turn so far: the walker whose directory brings it
  // to turn_ ends the turn, under mu_.
  std::atomic<int64_t> inTurn_{0};
  std::atomic<int64_t> entries_{0};
  std::atomic<int64_t> batched_{0};
  std::atomic<int64_t> plain_{0};

  sync::Mutex mu_;
  int64_t turnCpu_ GUARDED_BY(mu_) = -1;  // the process's CPU time when the turn began
  std::chrono::steady_clock::time_point turnStart_ GUARDED_BY(mu_);
  int turns_ GUARDED_BY(mu_) = 0;
  // What a turn cost: CPU time and wall time, in nanoseconds per entry.
  struct Cost {
    double cpu = 0;
    double wall = 0;
  };
  // The first four turns added up, per method (0: plain, 1: batched), and
  // the last turn of each.
  Cost sum_[2] GUARDED_BY(mu_);
  int64_t counted_[2] GUARDED_BY(mu_) = {0, 0};
  Cost last_[2] GUARDED_BY(mu_);
  const std::atomic<bool>* waiting_ = nullptr;
  bool chosen_ GUARDED_BY(mu_) = false;  // batched, once the first four turns are over
  int keep_ GUARDED_BY(mu_) = 0;         // turns before the other method is tried
  int keepFor_ GUARDED_BY(mu_) = 4;
};

// A sub-tree handed from one walker to another: its directory is open.
struct Unit {
  fsys::Fd fd;
  std::shared_ptr<const Step> above;  // the directory it lies in
  std::string name;
  // Where the sub-tree stands against the first error known when it was
  // handed over (generation 0: none was).
  uint64_t generation = 0;
  Place place;
};

// What a walker asks of the other walkers of its walk, by concern: handing
// work on, the first error in visiting order (and stopping), the budget of
// directory descriptors, and the width of the walk. A walker sees all four
// as one Crew.

// Handing sub-trees on.
class WorkShare {
 public:
  // The number of entries the walker that starts at the root has listed
  // in one directory (no other walker calls it): the crew starts its
  // helpers once the walk is big enough for them.
  virtual void Listed(size_t entries) = 0;
  // Whether a walker waits for work: the caller then hands a sub-tree on
  // with Give().
  virtual bool Hungry() const = 0;
  virtual void Give(Unit unit) = 0;

 protected:
  ~WorkShare() = default;
};

// The first error in visiting order, which ends the walk for every walker
// past it, and the stop that ends it for all of them.
class ErrorOrder {
 public:
  // Changes whenever the first error known changes or the walk stops; 0
  // while no walker has met an error. Cheap.
  virtual uint64_t ErrorGeneration() const = 0;
  // The first error known, nullptr while there is none.
  virtual std::shared_ptr<const ErrorMark> FirstError() = 0;
  virtual void Report(const Found& found) = 0;
  // Ends the walk: every walker stops at its next directory, and the walk
  // gives no totals. Needs no memory. Cheap to ask with Stopped().
  virtual void Stop() = 0;
  virtual bool Stopped() const = 0;

 protected:
  ~ErrorOrder() = default;
};

// The directory descriptors the walkers share.
class DescriptorBudget {
 public:
  // The directories each walker keeps open at most.
  virtual size_t Share() const = 0;
  enum class Shortage {
    kWaited,   // another walker closed a descriptor or ended: try again
    kLastTry,  // no other walker walks: their descriptors are closed by now
    kReal,     // nobody will give one back
  };
  // Called by a walker that is out of descriptors with none of its own to
  // give back.
  virtual Shortage AwaitDescriptor() = 0;
  // Called by a walker that closed a descriptor.
  virtual void Closed() = 0;

 protected:
  ~DescriptorBudget() = default;
};

// How many walkers walk at once, from how long directories wait.
class WidthGauge {
 public:
  // Whether the walk widens while its directories wait off the CPU; only
  // then do walkers time their directories and tell Directory().
  virtual bool Widens() const = 0;
  // A directory that took at least this long to open and read is asked
  // whether its thread waited off the CPU.
  virtual std::chrono::nanoseconds SlowDirectory() const = 0;
  // Whether listing one directory waited off the CPU.
  virtual void Directory(bool waited) = 0;

 protected:
  ~WidthGauge() = default;
};

class Crew : public WorkShare, public ErrorOrder, public DescriptorBudget, public WidthGauge {
 public:
  virtual ~Crew() = default;
};

class SoloCrew final : public Crew {
 public:
  size_t Share() const override { return std::numeric_limits<size_t>::max(); }
  bool Widens() const override { return false; }
  std::chrono::nanoseconds SlowDirectory() const override { return std::chrono::nanoseconds::max(); }
  void Directory(bool) override {}
  void Listed(size_t) override {}
  bool Hungry() const override { return false; }
  void Give(Unit) override {}
  uint64_t ErrorGeneration() const override { return 0; }
  std::shared_ptr<const ErrorMark> FirstError() override { return nullptr; }
  void Report(const Found&) override {}
  void Stop() override { stopped_.store(true, std::memory_order_relaxed); }
  bool Stopped() const override { return stopped_.load(std::memory_order_relaxed); }
  Shortage AwaitDescriptor() override { return Shortage::kReal; }
  void Closed() override {}

 private:
  std::atomic<bool> stopped_{false};  // may be set from another thread
};

// How many walkers a parallel walk keeps busy. Directories that come from
// memory keep a walker on its CPU: one walker per CPU is enough, more would
// only take CPU time from the host's other work. Directories that wait on
// storage put their walker to sleep for each read: then more walkers keep
// more reads in flight while costing the CPUs next to nothing. A directory
// that was slow to open and read and made its thread read from storage
// adds kWaitedWeight to a score shared by the walkers, every other directory
// takes 1 off; at kGrowAt the walk widens to its storage width, back at 0 it
// narrows to its memory width. A thread that waited for the CPU (a busy
// host) read nothing from storage and does not widen the walk.
class ThreadCrew final : public Crew {
 public:
  struct Widths {
    int memory;   // walkers while directories come from memory, at least 1
    int storage;  // walkers when they start to wait off the CPU, at least memory
    int most;     // walkers the walk may climb to while they wait, at least storage
  };
  // Walks the tree from its root in the calling thread, or a handed-over
  // sub-tree in any walker's thread; each returns the totals it found.
  using RootWalk = std::function<Totals(Crew&)>;
  using UnitWalk = std::function<Totals(Crew&, Unit)>;

  ThreadCrew(fsys::FileSystem& fs, size_t maxOpen, Widths widths, int64_t startAfter, std::chrono::nanoseconds slow);
  ~ThreadCrew() override;
  ThreadCrew(const ThreadCrew&) = delete;
  ThreadCrew& operator=(const ThreadCrew&) = delete;

  // The totals of the whole tree, the first error in visiting order, or
  // the error "stopped" after Stop().
  // Whatever a walk throws (it can only run out of memory) stops every
  // walker; Run throws it again once all have stopped, their memory given
  // back, and never lets it end a helper's thread.
  // mostWalkers, when not nullptr, is set to the most walkers that walked
  // at once.
  Result<Totals> Run(const RootWalk& root, const UnitWalk& unit, int* mostWalkers = nullptr) EXCLUDES(mu_);

  // Holds while the walk has widened because its walkers wait off the CPU.
  const std::atomic<bool>& Wide() const { return wide_; }
  size_t Share() const override { return share_.load(std::memory_order_relaxed); }
  bool Widens() const override { return true; }
  std::chrono::nanoseconds SlowDirectory() const override { return slow_; }
  void Directory(bool waited) override EXCLUDES(mu_);
  // Starts the helpers once the walk is big enough for them.
  void Listed(size_t entries) override EXCLUDES(mu_);
  bool Hungry() const override { return hungry_.load(std::memory_order_relaxed) > 0; }
  void Give(Unit unit) override EXCLUDES(mu_);
  uint64_t ErrorGeneration() const override { return generation_.load(std::memory_order_acquire); }
  std::shared_ptr<const ErrorMark> FirstError() override EXCLUDES(mu_);
  void Report(const Found& found) override EXCLUDES(mu_);
  void Stop() override EXCLUDES(mu_);
  bool Stopped() const override { return stopped_.load(std::memory_order_relaxed); }
  // Waits until another walker closes a descriptor or ends its sub-tree.
  Shortage AwaitDescriptor() override EXCLUDES(mu_);
  // Cheap while nobody waits.
  void Closed() override EXCLUDES(mu_) {
    if (fdWaiters_.load(std::memory_order_relaxed) > 0) notifyClosed();
  }

 private:
  void help() EXCLUDES(mu_);
  void finish(const Totals& found) EXCLUDES(mu_);
  // Walks, and stops everyone instead of throwing. A template: a
  // std::function could need memory before anything catches its failure.
  template <class Walk>
  Totals guarded(const Walk& walk) EXCLUDES(mu_) {
    try {
      return walk();
    } catch (...) {
      stopAfterThrow();
      return {};
    }
  }
  void stopAfterThrow() EXCLUDES(mu_);
  void publish(bool stop) REQUIRES(mu_);
  void notifyClosed() EXCLUDES(mu_);
  void setWidth(int width) REQUIRES(mu_);
  void climb() REQUIRES(mu_);
  void startHelpers() REQUIRES(mu_);
  int helpersAllowed() REQUIRES(mu_);
  void updateHungry() REQUIRES(mu_) {
    hungry_.store(std::min(idle_, width_ - walking_) - static_cast<int>(queue_.size()), std::memory_order_relaxed);
  }

  fsys::FileSystem& fs_;
  const Widths widths_;
  const int64_t startAfter_;
  const std::chrono::nanoseconds slow_;
  const UnitWalk* walkUnit_ GUARDED_BY(mu_) = nullptr;  // during Run
  // Outside mu_, each for its own reason. Walkers ask these for every
  // directory, where a lock would make them queue:
  //  - listed_ is only ever touched by the first walker's thread;
  //  - share_, wide_, hungry_ and generation_ mirror what is decided under
  //    mu_ (they are only stored there) for the walkers' cheap checks; a
  //    walker that reads an old value acts as if it had asked a moment
  //    earlier, which any order of events allows (generation_ is released
  //    after mark_ is set, so a walker that sees it change and then takes
  //    mu_ finds the mark that goes with it);
  //  - score_ and windowDirs_ are counters changed by atomic additions, and
  //    decisions on them are taken again under mu_;
  //  - open_ only ever goes from false to true;
  //  - fdWaiters_ only makes Closed() skip the lock while nobody waits: a
  //    close it misses is made up for by the waiter's time bound;
  //  - stopped_ only ever goes from false to true, and the mark under mu_
  //    says the same.
  int64_t listed_ = 0;
  std::atomic<size_t> share_;
  std::atomic<int> score_{0};
  std::atomic<bool> wide_{false};
  std::atomic<bool> open_{false};  // helpers may start
  std::atomic<int> fdWaiters_{0};
  std::atomic<int> hungry_{0};
  std::atomic<uint64_t> generation_{0};
  std::atomic<bool> stopped_{false};
  std::atomic<int> windowDirs_{0};  // directories listed in the climbing window

  sync::Mutex mu_;
  sync::CondVar cv_;
  std::deque<Unit> queue_ GUARDED_BY(mu_);
  std::vector<std::thread> helpers_ GUARDED_BY(mu_);
  int allowed_ GUARDED_BY(mu_) = -1;      // helpers the descriptor budget allows; -1: not yet asked
  int64_t room_ GUARDED_BY(mu_) = 0;      // descriptors, when allowed_ was worked out
  int64_t taskRoom_ GUARDED_BY(mu_) = 0;  // tasks, likewise
  const size_t maxOpen_;
  // Climbing while the walkers wait: the wide width now, and the window
  // whose rate of directories decides the next step.
  int wideWidth_ GUARDED_BY(mu_);
  int stepFrom_ GUARDED_BY(mu_) = 0;  // the width before the last step up; 0: no step yet
  double stepRate_ GUARDED_BY(mu_) = 0;
  bool climbed_ GUARDED_BY(mu_) = false;  // found the width past which the rate stops growing
  int windowsSince_ GUARDED_BY(mu_) = 0;  // windows since then
  std::chrono::steady_clock::time_point windowStart_ GUARDED_BY(mu_);
  int width_ GUARDED_BY(mu_);        // walkers that may walk now
  int walking_ GUARDED_BY(mu_) = 1;  // walkers on a sub-tree, the first walker included
  int mostWalking_ GUARDED_BY(mu_) = 1;
  int idle_ GUARDED_BY(mu_) = 0;
  int pending_ GUARDED_BY(mu_) = 0;  // sub-trees queued or being walked
  int fdWaiting_ GUARDED_BY(mu_) = 0;
  uint64_t closes_ GUARDED_BY(mu_) = 0;
  Totals totals_ GUARDED_BY(mu_);
  std::optional<Found> first_ GUARDED_BY(mu_);
  std::shared_ptr<const ErrorMark> mark_ GUARDED_BY(mu_);  // first_ as walkers see it
  std::exception_ptr thrown_ GUARDED_BY(mu_);              // the first thing a walk threw
  bool outOfMemory_ GUARDED_BY(mu_) = false;               // for a mark of the first error
  const std::shared_ptr<const ErrorMark> stopMark_;        // made up front: stopping needs no memory
};

}  // namespace quindle::walk
