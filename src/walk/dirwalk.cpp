#include "src/walk/dirwalk.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <deque>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/runtime/util/util.h"
#include "src/walk/dirents.h"
#include "src/walk/walkcrew.h"
#include "src/walk/walkorder.h"

namespace quindle::walk {

namespace {

// Walkers while directories wait on storage, unless the caller says
// otherwise: 4 per CPU, at most 16. Even a cold walk spends most of its
// time in the kernel (looking names up, reading inodes) rather than asleep,
// so each CPU keeps only a few walkers' reads in flight usefully. Measured
// on a 200,000-file tree with a cold cache (seconds; io_uring status
// batches):
//   walkers      1     2     4     6     8    12
//   1 CPU      2.0   1.4   1.1   1.2   1.2   1.3
//   2 CPUs     1.4   1.3   0.68   -    0.64  0.65 (16: 0.65)
constexpr int kStorageWalkersPerCpu = 4;
constexpr int kMostStorageWalkers = 16;
// While they wait, walkers cost the CPUs next to nothing, and a network or
// FUSE file system may answer many requests at once: the walk climbs past
// its storage width for as long as that raises its rate, up to this.
constexpr int kMostWalkersPerCpu = 16;
constexpr int kMostWalkers = 64;

constexpr int kDirOpenFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;

// The depth-first walk with an explicit stack of directory frames. A frame
// is listed completely when it is pushed: its files are sized on the way
// (by batches of status queries), only the names of its sub-directories are
// kept, sorted, and visited one after the other; frame i+1 is the directory
// named by the entry just before frame i's position. Of the names whose
// status query failed only the lowest is kept: it is the frame's first
// error, met after the sub-directories that sort before it.
//
// A step down or back up costs the same at any depth: the path text and
// the visiting-order key of the top frame grow and shrink by one name, and
// each frame knows where it stands against the first error known from its
// parent's standing. Above a handed-over sub-tree lies a chain of Steps
// shared with the walker that handed it over; it is spelled out only for
// an error.
class Walker {
  using Clock = std::chrono::steady_clock;

 public:
  Walker(fsys::FileSystem& fs, size_t maxOpen, Crew& crew, QueryMethod& method, Ancestors* ancestors)
      : fs_(fs), maxOpen_(std::max(kMinOpen, maxOpen)), crew_(crew), method_(method), ancestors_(ancestors),
        buf_(kDirentBufferSize) {}

  ~Walker() {
    for (size_t i = 0; i < depth_; ++i) closeFd(stack_[i].fd);
  }

  Walker(const Walker&) = delete;
  Walker& operator=(const Walker&) = delete;

  // Walks the tree below root; false when it ended early (Found() tells
  // why, or an earlier error of another walker made the rest useless).
  bool RunRoot(std::string_view root) {
    atRoot_ = true;
    path_ = root;
    struct stat st;
    if (int r = fs_.StatPath(path_, &st, AT_SYMLINK_NOFOLLOW); r != 0) {
      return fail("lstat", path_, -r, Position{});
    }
    int flags = kDirOpenFlags;
    if (S_ISLNK(st.st_mode)) {
      // A link named as the start stands for the directory it points to:
      // the size of a directory is what lies below it, not the link's text.
      struct stat target;
      if (fs_.StatPath(path_, &target, 0) != 0 || !S_ISDIR(target.st_mode)) {
        totals_.CountFile(st.st_size);
        return true;
      }
      flags &= ~O_NOFOLLOW;
    } else if (!S_ISDIR(st.st_mode)) {
      totals_.CountFile(st.st_size);
      return true;
    }
    startTiming();
    fsys::Fd fd = fs_.OpenPath(path_, flags);
    if (!fd) return fail("open", path_, -fd.Get(), Position{});
    mark_ = crew_.FirstError();
    if (crew_.Widens()) waitedSinceAsked(Clock::now());
    return push(std::move(fd), {}) && walk();
  }

  // Walks a sub-tree handed over by another walker; takes its descriptor.
  bool RunUnit(Unit unit) {
    above_ = std::move(unit.above);
    path_ = unit.name;
    key_.append(1, '\0').append(unit.name);
    mark_ = crew_.FirstError();
    unitPlace_ = unit.place;
    unitPlaceKnown_ = mark_ && mark_->generation == unit.generation;
    // This thread may have waited for work: that wait is no directory's.
    waitedSinceAsked(Clock::now());
    startTiming();
    return push(std::move(unit.fd), {}) && walk();
  }

  const Totals& Counted() const { return totals_; }
  const std::optional<Found>& FirstError() const { return found_; }

 private:
  struct Frame {
    fsys::Fd fd;
    Listing subdirs;
    size_t next = 0;  // the next sub-directory to visit
    size_t end = 0;   // sub-directories from here on are left to others or come after failName
    std::string failName;
    int failErr = 0;
    DevIno id{};
    size_t pathLen = 0;  // of path_ and key_ while this frame is on top
    size_t keyLen = 0;
    Place place;                       // against mark_
    std::shared_ptr<const Step> step;  // made once a sub-tree below it is handed over
  };

  bool walk() {
    while (depth_ > 0) {
      Frame& top = stack_[depth_ - 1];
      if (top.next == top.end) {
        if (top.failErr != 0) {
          return fail("lstat", childPath(top.failName), top.failErr, childPosition(top.failName));
        }
        if (!pop()) return false;
        continue;
      }
      const char* name = top.subdirs.CName(top.next++);
      if (!visitDir(top.fd.Get(), name)) return false;
    }
    return true;
  }

  bool visitDir(int parent, const char* name) {
    // A directory adds nothing, so its status is not needed: open it
    // directly. O_NOFOLLOW|O_DIRECTORY refuse anything that changed into a
    // link or a non-directory since the listing.
    startTiming();
    fsys::Fd fd = openDir(parent, name);
    if (fd) return push(std::move(fd), name);
    // Report what a walk that queries each name's status first would have
    // met first.
    struct stat st;
    if (int r = fs_.StatAt(parent, name, &st, AT_SYMLINK_NOFOLLOW); r != 0) {
      return fail("lstat", childPath(name), -r, childPosition(name));
    }
    if (S_ISDIR(st.st_mode)) return fail("open", childPath(name), -fd.Get(), childPosition(name));
    totals_.CountFile(st.st_size);  // replaced by a non-directory since the listing
    return true;
  }

  fsys::Fd openDir(int parent, const char* name) {
    bool retried = false;
    for (;;) {
      fsys::Fd fd = fs_.Open(parent, name, kDirOpenFlags);
      if (fd || (fd.Get() != -EMFILE && fd.Get() != -ENFILE)) return fd;
      if (releaseOldest()) {
        // Out of descriptors: keep fewer open from now on.
        maxOpen_ = std::max(kMinOpen, depth_ - firstOpen_);
        continue;
      }
      // The ancestors that the walk in one thread would give back are
      // other walkers' (or queued sub-trees'); they give them back as they
      // go.
      switch (crew_.AwaitDescriptor()) {
        case Crew::Shortage::kWaited: continue;
        case Crew::Shortage::kLastTry:
          // The others' descriptors are closed by now, which the one walker
          // of a walk in one thread would have had to give back first. One
          // more try, then the shortage is real.
          if (retried) return fd;
          retried = true;
          continue;
        case Crew::Shortage::kReal: return fd;
      }
    }
  }

  // The directories this walker keeps open at most.
  size_t limit() const { return std::max(kMinOpen, std::min(maxOpen_, crew_.Share())); }

  void closeFd(fsys::Fd& fd) {
    if (!fd) return;
    fd.Reset();
    crew_.Closed();
  }

  // Only a walk that widens with the wait times its directories.
  void startTiming() {
    if (crew_.Widens()) openStarted_ = Clock::now();
  }

  // Tells the crew whether the directory just opened and read waited off
  // the CPU: for a disk, a network or a FUSE server, not for a CPU (a busy
  // host), which more walkers would not help. Only a slow one is asked
  // about: the question is a system call. The thread waited when at least
  // half its time since the last question was neither on a CPU nor
  // runnable; the first question of a walker only sets the mark.
  void noteListed() {
    if (!crew_.Widens()) return;
    bool waited = false;
    const Clock::time_point now = Clock::now();
    if (now - openStarted_ >= crew_.SlowDirectory()) waited = waitedSinceAsked(now);
    crew_.Directory(waited);
  }

  bool waitedSinceAsked(Clock::time_point now) {
    const std::optional<fsys::FileSystem::ThreadTimes> times = fs_.ThreadTime();
    if (!times) return false;
    bool waited = false;
    if (asked_) {
      const int64_t wall = std::chrono::duration_cast<std::chrono::nanoseconds>(now - askedAt_).count();
      const int64_t elsewhere = wall - (times->cpu - timesAsked_.cpu) - (times->runDelay - timesAsked_.runDelay);
      waited = elsewhere * 2 >= wall;
    }
    asked_ = true;
    askedAt_ = now;
    timesAsked_ = *times;
    return waited;
  }

  // Pushes the directory open on fd: the child called name of the top
  // frame, or the start of this walker's (sub-)tree when name is empty.
  bool push(fsys::Fd fd, std::string_view name) {
    if (stack_.size() == depth_) stack_.emplace_back();
    Frame& f = stack_[depth_++];
    f.fd = std::move(fd);
    f.next = f.end = 0;
    f.subdirs.Clear();
    f.failName.clear();
    f.failErr = 0;
    f.id = {};
    f.step.reset();
    if (depth_ > 1) {
      appendComponent(path_, name);
      key_.append(1, '\0').append(name);
    }
    f.pathLen = path_.size();
    f.keyLen = key_.size();
    f.place = mark_ ? placeOf(depth_ - 1) : Place{};
    if (crew_.Hungry()) handOver();
    if (!current()) return false;

    struct stat st;
    if (int r = fs_.Fstat(f.fd.Get(), &st); r != 0) {
      return fail("fstat", framePath(depth_ - 1), -r, framePosition(depth_ - 1));
    }
    f.id = {st.st_dev, st.st_ino};
    if (!seen_.insert(f.id).second || (above_ && ancestors_->Has(f.id) && ChainHas(above_.get(), f.id))) {
      // Its own ancestor: a file system that loops would keep the walk
      // going until memory runs out.
      found_ =
          Found{framePosition(depth_ - 1), Error("open " + framePath(depth_ - 1) + ": circular directory structure")};
      crew_.Report(*found_);
      return false;
    }
    while (depth_ - firstOpen_ > limit()) releaseOldest();
    return list(f);
  }

  // Where frame i stands against mark_, from where its parent stands.
  Place placeOf(size_t i) {
    if (i > 0) return stack_[i - 1].place.Child(*mark_, frameName(i));
    if (!above_) return Place::Start();
    if (unitPlaceKnown_) return unitPlace_;
    return StepPlace(*above_, *mark_).Child(*mark_, frameName(0));
  }

  // Follows a change of the first error known; false when this walker
  // should stop: the walk is over, or the top frame comes after the error.
  bool current() {
    if (crew_.Stopped()) return false;
    if (crew_.ErrorGeneration() != (mark_ ? mark_->generation : 0)) {
      mark_ = crew_.FirstError();
      unitPlaceKnown_ = false;
      if (mark_ && !mark_->stopped) {
        for (size_t i = 0; i < depth_; ++i) stack_[i].place = placeOf(i);
      }
    }
    if (!mark_) return true;
    return !mark_->stopped && stack_[depth_ - 1].place.rel != Place::kAfter;
  }

  bool list(Frame& f) {
    size_t entries = 0;
    int64_t batched = 0;
    int64_t plain = 0;
    for (bool first = true;; first = false) {
      ssize_t n = fs_.ReadDir(f.fd.Get(), buf_.data(), buf_.size());
      if (first) noteListed();
      if (n < 0) return fail("readdirent", framePath(depth_ - 1), static_cast<int>(-n), framePosition(depth_ - 1));
      if (n == 0) break;
      batch_.clear();
      forEachRecord(buf_.data(), static_cast<size_t>(n), [&](const char* name, unsigned char type) {
        ++entries;
        if (type == DT_DIR) {
          keepSubdir(f, name);
        } else {
          batch_.push_back(fsys::StatItem{.name = name});
        }
      });
      if (!batch_.empty()) {
        if (method_.Batch()) {
          fs_.StatMany(f.fd.Get(), batch_);
          batched += static_cast<int64_t>(batch_.size());
        } else {
          fs_.StatEach(f.fd.Get(), batch_);
          plain += static_cast<int64_t>(batch_.size());
        }
      }
      for (const fsys::StatItem& item : batch_) {
        if (item.err != 0) {
          if (f.failErr == 0 || std::string_view(item.name) < f.failName) {
            f.failName = item.name;
            f.failErr = -item.err;
          }
        } else if (S_ISDIR(item.mode)) {
          keepSubdir(f, item.name);
        } else {
          totals_.CountFile(item.size);
        }
      }
    }
    f.subdirs.Sort();
    f.end = f.failErr != 0 ? f.subdirs.CountBelow(f.failName) : f.subdirs.Size();
    method_.Listed(static_cast<int64_t>(entries), batched, plain);
    if (atRoot_) crew_.Listed(entries);
    return true;
  }

  // Sub-directories after the lowest failed name are never visited.
  static void keepSubdir(Frame& f, std::string_view name) {
    if (f.failErr != 0 && name >= f.failName) return;
    f.subdirs.Add(name);
  }

  // Hands the last sub-directory still to visit of the shallowest frame
  // that has one (most likely the biggest piece of work) to a helper.
  void handOver() {
    for (size_t i = firstOpen_; i + 1 < depth_; ++i) {
      Frame& f = stack_[i];
      if (f.next == f.end) continue;
      const char* name = f.subdirs.CName(f.end - 1);
      fsys::Fd fd = fs_.Open(f.fd.Get(), name, kDirOpenFlags);
      if (!fd) return;  // met again, in its turn, by this walker
      Unit unit;
      unit.fd = std::move(fd);
      unit.above = stepOf(i);
      unit.name = name;
      if (mark_) {
        unit.generation = mark_->generation;
        unit.place = f.place.Child(*mark_, name);
      }
      --f.end;
      crew_.Give(std::move(unit));
      return;
    }
  }

  // The Step of frame i, made now if no sub-tree was handed over below it
  // yet; so are the Steps of the frames above it.
  const std::shared_ptr<const Step>& stepOf(size_t i) {
    size_t k = i + 1;
    while (k > 0 && !stack_[k - 1].step) --k;
    for (; k <= i; ++k) {
      const std::shared_ptr<const Step>& up = k == 0 ? above_ : stack_[k - 1].step;
      stack_[k].step = NewStep(up, frameName(k), stack_[k].id, *ancestors_);
    }
    return stack_[i].step;
  }

  // Closes the descriptor of the lowest frame that still has one, never the
  // top frame's. Returns false when there is nothing to give back.
  bool releaseOldest() {
    if (depth_ == 0 || firstOpen_ + 1 >= depth_) return false;
    closeFd(stack_[firstOpen_++].fd);
    return true;
  }

  bool pop() {
    Frame& top = stack_[depth_ - 1];
    if (depth_ >= 2 && !stack_[depth_ - 2].fd) {
      // The parent's descriptor was given back on the way down; ".." of the
      // child leads to it again as long as nothing was moved meanwhile.
      Frame& parent = stack_[depth_ - 2];
      fsys::Fd fd = fs_.Open(top.fd.Get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK);
      if (!fd) return fail("open", framePath(depth_ - 2), -fd.Get(), backFrom(depth_ - 1));
      struct stat st;
      if (fs_.Fstat(fd.Get(), &st) != 0 || DevIno{st.st_dev, st.st_ino} != parent.id) {
        closeFd(fd);
        found_ =
            Found{backFrom(depth_ - 1), Error("open " + framePath(depth_ - 2) + ": directory moved during the walk")};
        crew_.Report(*found_);
        return false;
      }
      parent.fd = std::move(fd);
      firstOpen_ = depth_ - 2;
    }
    closeFd(top.fd);
    seen_.erase(top.id);
    top.step.reset();
    --depth_;
    if (depth_ > 0) {
      path_.resize(stack_[depth_ - 1].pathLen);
      key_.resize(stack_[depth_ - 1].keyLen);
    }
    if (firstOpen_ > depth_) firstOpen_ = depth_;
    return true;
  }

  // The name of frame i: the start's path text for the start of the walk.
  std::string_view frameName(size_t i) const {
    if (i == 0 && !above_) return std::string_view(path_).substr(0, stack_[0].pathLen);
    const size_t from = i == 0 ? 0 : stack_[i - 1].keyLen;
    return std::string_view(key_).substr(from + 1, stack_[i].keyLen - from - 1);
  }

  // The path text of frame i, for error messages only: the start as it was
  // given, everything below it cleaned lexically (repeated slashes, "." and
  // "..") as a path joined from its parts is.
  std::string framePath(size_t i) const {
    const std::string_view own = std::string_view(path_).substr(0, stack_[i].pathLen);
    if (!above_) return i == 0 ? std::string(own) : util::CleanPath(own);
    std::string path = StepPath(*above_);
    appendComponent(path, own);
    return util::CleanPath(path);
  }

  std::string childPath(std::string_view name) const {
    std::string path = framePath(depth_ - 1);
    appendComponent(path, name);
    return util::CleanPath(path);
  }

  Position framePosition(size_t i) const {
    Position at = above_ ? StepPosition(*above_) : Position{};
    at.key.append(key_, 0, stack_[i].keyLen);
    return at;
  }

  Position childPosition(std::string_view name) const { return framePosition(depth_ - 1).Child(name); }

  // On the way back up from frame i: after everything below it.
  Position backFrom(size_t i) const {
    Position at = framePosition(i);
    at.after = true;
    return at;
  }

  bool fail(std::string_view op, const std::string& path, int err, Position at) {
    found_ = Found{std::move(at), PathError(op, path, err)};
    crew_.Report(*found_);
    return false;
  }

  fsys::FileSystem& fs_;
  size_t maxOpen_;
  Crew& crew_;
  QueryMethod& method_;
  Ancestors* ancestors_;           // the walk's, when sub-trees are handed over
  Clock::time_point openStarted_;  // of the directory being opened and read
  // The thread's times when this walker last asked, and when that was.
  bool asked_ = false;
  Clock::time_point askedAt_;
  fsys::FileSystem::ThreadTimes timesAsked_;
  bool atRoot_ = false;  // the walker that starts at the root, and starts the helpers
  std::vector<char> buf_;
  std::vector<fsys::StatItem> batch_;
  // The top frame's path text and visiting-order key, below above_ for a
  // handed-over sub-tree (path_ then starts with the sub-tree's name).
  std::string path_;
  std::string key_;
  std::shared_ptr<const Step> above_;      // the directory a handed-over sub-tree lies in
  std::shared_ptr<const ErrorMark> mark_;  // the first error known, as the frames' places follow it
  Place unitPlace_;                        // of a handed-over sub-tree, against mark_ ...
  bool unitPlaceKnown_ = false;            // ... as long as this holds
  std::set<DevIno> seen_;                  // frames' identities
  // Frames [0, depth_) are live; the rest keep their memory for reuse. A
  // deque, so that growing it never moves a frame whose names are in use.
  std::deque<Frame> stack_;
  size_t depth_ = 0;
  size_t firstOpen_ = 0;  // frames below this index have given back their descriptor
  Totals totals_;
  std::optional<Found> found_;
};

}  // namespace

int availableCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return std::max(1, CPU_COUNT(&set));
}

namespace {

std::optional<bool> fixedQueries(WalkOptions::Queries queries) {
  switch (queries) {
    case WalkOptions::Queries::kMeasured: return std::nullopt;
    case WalkOptions::Queries::kBatched: return true;
    case WalkOptions::Queries::kPlain: return false;
  }
  return std::nullopt;
}

Result<Totals> walkAlone(std::string_view path, fsys::FileSystem& fs, size_t maxOpen, QueryMethod& method) {
  SoloCrew solo;
  Walker walker(fs, maxOpen, solo, method, nullptr);
  if (!walker.RunRoot(path)) return std::unexpected(walker.FirstError()->err);
  return walker.Counted();
}

Result<Totals> walkTogether(std::string_view path, fsys::FileSystem& fs, size_t maxOpen,
                            const ThreadCrew::Widths& widths, const WalkOptions& options, QueryMethod& method) {
  // Outlives the crew, whose queued sub-trees hold Steps counted in it.
  Ancestors ancestors;
  // Each walker keeps at most the crew's share of maxOpen.
  constexpr size_t kNoOwnLimit = std::numeric_limits<size_t>::max();
  ThreadCrew crew(fs, maxOpen, widths, options.parallelAfter, options.slowDirectory);
  method.CompareWallTimeWhile(&crew.Wide());
  return crew.Run(
      [&](Crew& c) {
        Walker walker(fs, kNoOwnLimit, c, method, &ancestors);
        walker.RunRoot(path);
        return walker.Counted();
      },
      [&](Crew& c, Unit unit) {
        Walker walker(fs, kNoOwnLimit, c, method, &ancestors);
        walker.RunUnit(std::move(unit));
        return walker.Counted();
      },
      options.report != nullptr ? &options.report->walkers : nullptr);
}

}  // namespace

Result<Totals> dirSize(std::string_view path, const WalkOptions& options) {
  fsys::FileSystem& fs = options.fs != nullptr ? *options.fs : fsys::BatchedSystem();
  const int cpus = availableCpus();
  const int memory = options.threads > 0 ? options.threads : cpus;
  const int storage =
      std::max(memory, options.storageThreads > 0 ? options.storageThreads
                                                  : std::min(kMostStorageWalkers, kStorageWalkersPerCpu * cpus));
  const int most = std::max(
      storage, options.mostThreads > 0 ? options.mostThreads : std::min(kMostWalkers, kMostWalkersPerCpu * cpus));
  const size_t maxOpen = static_cast<size_t>(std::max(1, options.maxOpenDirs));
  // Memory runs out where the process is held to a small address space:
  // every helper thread needs room for its stack and its allocations. One
  // walker needs far less, and by the time the walk has thrown, every
  // walker's memory is given back.
  std::optional<QueryMethod> method;
  auto report = [&](Result<Totals> r) {
    if (options.report != nullptr && method) {
      options.report->entries = method->Entries();
      options.report->batched = method->Batched();
      options.report->plain = method->Plain();
    }
    return r;
  };
  try {
    method.emplace(fs, options.methodTurn, fixedQueries(options.queries));
    if (storage > 1) return report(walkTogether(path, fs, maxOpen, {memory, storage, most}, options, *method));
  } catch (const std::bad_alloc&) {  // NOLINT(bugprone-empty-catch): walked again alone, below
  }
  try {
    if (options.report != nullptr) options.report->walkers = 1;
    method.emplace(fs, options.methodTurn, fixedQueries(options.queries));
    return report(walkAlone(path, fs, maxOpen, *method));
  } catch (const std::bad_alloc&) {
    return std::unexpected(PathError("walk", path, ENOMEM));
  }
}

Result<EntryCounts> countEntries(int dirfd, std::string_view path, fsys::FileSystem& fs) {
  std::vector<char> buf(kDirentBufferSize);
  EntryCounts counts;
  for (;;) {
    ssize_t n = fs.ReadDir(dirfd, buf.data(), buf.size());
    if (n < 0) return std::unexpected(PathError("readdirent", path, static_cast<int>(-n)));
    if (n == 0) return counts;
    std::string failedName;
    int failedErr = 0;
    forEachRecord(buf.data(), static_cast<size_t>(n), [&](const char* name, unsigned char type) {
      if (failedErr != 0) return;
      if (type == DT_UNKNOWN) {
        struct stat st;
        if (int r = fs.StatAt(dirfd, name, &st, AT_SYMLINK_NOFOLLOW); r != 0) {
          if (r == -ENOENT) return;  // vanished since the listing
          failedName = name;
          failedErr = -r;
          return;
        }
        type = S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
      }
      ++(type == DT_DIR ? counts.dirs : counts.files);
    });
    if (failedErr != 0) {
      std::string p(path);
      appendComponent(p, failedName);
      return std::unexpected(PathError("lstat", p, failedErr));
    }
  }
}

}  // namespace quindle::walk
