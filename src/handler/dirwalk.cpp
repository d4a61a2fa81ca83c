#include "src/handler/dirwalk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace quindle::handler {

namespace {

// One getdents64 call fills this much. The status queries of one buffer go
// out as one batch; a larger buffer would only cost memory.
constexpr size_t kDirentBufferSize = 32 * 1024;

// The directory on top and its parent stay open. A directory is re-opened
// through ".." of its child only once that child had a child of its own
// opened, which proves that ".." can be looked up in it: a directory that
// may be listed but not searched (mode 0444) has no way back up.
constexpr size_t kMinOpen = 2;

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

constexpr int kDirOpenFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;

bool isDotOrDotDot(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// Calls fn(name, d_type) for every entry of one filled getdents64 buffer but
// "." and "..".
template <class Fn>
void forEachRecord(const char* buf, size_t n, Fn&& fn) {
  for (size_t pos = 0; pos < n;) {
    const char* rec = buf + pos;
    unsigned short reclen;
    std::memcpy(&reclen, rec + offsetof(struct dirent64, d_reclen), sizeof reclen);
    unsigned char type;
    std::memcpy(&type, rec + offsetof(struct dirent64, d_type), sizeof type);
    const char* name = rec + offsetof(struct dirent64, d_name);
    pos += reclen;
    if (!isDotOrDotDot(name)) fn(name, type);
  }
}

ssize_t readDir(fsys::FileSystem& fs, int fd, std::vector<char>& buf) {
  ssize_t n;
  do {
    n = fs.ReadDir(fd, buf.data(), buf.size());
  } while (n == -EINTR);
  return n;
}

int statAt(fsys::FileSystem& fs, int dirfd, const char* name, struct stat* st, int flags) {
  int r;
  do {
    r = fs.StatAt(dirfd, name, st, flags);
  } while (r == -EINTR);
  return r;
}

int fstatFd(fsys::FileSystem& fs, int fd, struct stat* st) {
  int r;
  do {
    r = fs.Fstat(fd, st);
  } while (r == -EINTR);
  return r;
}

int openAt(fsys::FileSystem& fs, int dirfd, const char* name, int flags) {
  int fd;
  do {
    fd = fs.OpenAt(dirfd, name, flags);
  } while (fd == -EINTR);
  return fd;
}

// The names of one directory's sub-directories, NUL-terminated and back to
// back in one buffer, so that each can be handed to a system call without a
// copy.
class Listing {
 public:
  void Clear() {
    names_.clear();
    items_.clear();
  }
  void Add(std::string_view name) {
    items_.push_back(Item{names_.size(), name.size()});
    names_.append(name).push_back('\0');
  }
  // Ascending byte order (char_traits<char> compares as unsigned char).
  void Sort() {
    std::sort(items_.begin(), items_.end(), [this](const Item& a, const Item& b) { return name(a) < name(b); });
  }
  // The number of names before the first one not below limit (all once sorted).
  size_t CountBelow(std::string_view limit) const {
    return static_cast<size_t>(
        std::lower_bound(items_.begin(), items_.end(), limit,
                         [this](const Item& item, std::string_view l) { return name(item) < l; }) -
        items_.begin());
  }
  size_t Size() const { return items_.size(); }
  std::string_view Name(size_t i) const { return name(items_[i]); }
  const char* CName(size_t i) const { return names_.data() + items_[i].offset; }

 private:
  struct Item {
    size_t offset;
    size_t length;
  };
  std::string_view name(const Item& item) const { return {names_.data() + item.offset, item.length}; }

  std::string names_;
  std::vector<Item> items_;
};

void appendComponent(std::string& path, std::string_view name) {
  if (path.empty() || path.back() != '/') path.push_back('/');
  path.append(name);
}

// A place in the visiting order: the names from the start of the walk down
// to an entry, each preceded by a NUL byte. NUL sorts below every byte a
// name can hold, so comparing two keys byte by byte compares them name by
// name, and a directory sorts before everything below it. after marks an
// error met on the way back up from a directory: after everything below it,
// before its next sibling.
struct Position {
  std::string key;
  bool after = false;
};

int comparePositions(const Position& a, const Position& b) {
  const size_t n = std::min(a.key.size(), b.key.size());
  if (int c = a.key.compare(0, n, b.key, 0, n); c != 0) return c;
  if (a.key.size() == b.key.size()) return static_cast<int>(a.after) - static_cast<int>(b.after);
  if (a.key.size() > b.key.size()) return -comparePositions(b, a);
  // a names an ancestor of b, or a shorter sibling name that b begins with.
  if (!a.after) return -1;
  return b.key[n] == '\0' ? 1 : -1;
}

struct Found {
  Position at;
  Error err;
};

struct DevIno {
  dev_t dev;
  ino_t ino;
  auto operator<=>(const DevIno&) const = default;
};

// A sub-tree handed from one walker to another: its directory is open.
struct Unit {
  int fd = -1;
  std::string path;
  Position at;
  std::vector<DevIno> ancestors;
};

class Walker;

// How many walkers a walk keeps busy. Directories that come from memory
// keep a walker on its CPU: one walker per CPU is enough, more would only
// take CPU time from the host's other work. Directories that wait on
// storage put their walker to sleep for each read: then more walkers keep
// more reads in flight while costing the CPUs next to nothing. A directory
// that was slow to open and read and made its thread read from storage
// adds kWaitedWeight to a score shared by the walkers, every other directory
// takes 1 off; at kGrowAt the walk widens to its storage width, back at 0 it
// narrows to its memory width. A thread that waited for the CPU (a busy
// host) read nothing from storage and does not widen the walk.
constexpr int kWaitedWeight = 8;
constexpr int kScoreCap = 64;
constexpr int kGrowAt = 16;

// The descriptors a helper may hold besides its share of directories: its
// io_uring ring, the child opened before an ancestor is given back, and a
// sub-tree queued for it.
constexpr int kHelperExtraDescriptors = 3;

// What the walkers of one parallel walk share: the queue of handed-over
// sub-trees, the running total, the first error in visiting order, the
// width and the descriptor budget. Everything under mu_; hungry_,
// errorKnown_, share_ and wide_ mirror it for the walkers' cheap checks.
class Crew {
 public:
  struct Widths {
    int memory;   // walkers while directories come from memory, at least 1
    int storage;  // walkers while they wait on storage, at least memory
  };

  Crew(fsys::FileSystem& fs, size_t maxOpen, Widths widths, int64_t startAfter, std::chrono::nanoseconds slow);
  ~Crew();
  Crew(const Crew&) = delete;
  Crew& operator=(const Crew&) = delete;

  Result<int64_t> Run(std::string_view root);

  std::chrono::nanoseconds SlowDirectory() const { return slow_; }
  // The directories each walker keeps open at most.
  size_t Share() const { return share_.load(std::memory_order_relaxed); }
  // Whether a helper that may walk waits for work.
  bool Hungry() const { return hungry_.load(std::memory_order_relaxed) > 0; }
  void Give(Unit unit);
  bool ErrorKnown() const { return errorKnown_.load(std::memory_order_acquire); }
  // Whether an error is known that comes before at in visiting order.
  bool ErrorBefore(const Position& at);
  void Report(const Found& found);
  // Called by the walker that starts at the root (and by no other) with the
  // number of entries it listed; starts the helpers once the walk is big
  // enough for them.
  void Listed(size_t entries);
  // Called by every walker for every directory it lists: whether listing it
  // waited on storage.
  void Directory(bool waited);
  // Called by a walker that is out of descriptors with none of its own to
  // give back: waits until another walker closes one or ends its sub-tree.
  // False when no other walker is walking, so that none ever will.
  bool AwaitDescriptor();
  // Called by a walker that closed a descriptor; cheap while nobody waits.
  void Closed() {
    if (fdWaiters_.load(std::memory_order_relaxed) > 0) notifyClosed();
  }

 private:
  void help();
  void finish(int64_t total);
  void notifyClosed();
  void setWidth(int width);  // mu_ held
  void startHelpers();       // mu_ held
  int helpersAllowed();      // mu_ held
  void updateHungry() {
    hungry_.store(std::min(idle_, width_ - walking_) - static_cast<int>(queue_.size()), std::memory_order_relaxed);
  }

  fsys::FileSystem& fs_;
  const Widths widths_;
  const int64_t startAfter_;
  const std::chrono::nanoseconds slow_;
  int64_t listed_ = 0;  // first walker's thread only
  std::atomic<size_t> share_;
  std::atomic<int> score_{0};
  std::atomic<bool> wide_{false};
  std::atomic<bool> open_{false};  // helpers may start
  std::atomic<int> fdWaiters_{0};
  std::atomic<int> hungry_{0};
  std::atomic<bool> errorKnown_{false};

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Unit> queue_;
  std::vector<std::thread> helpers_;
  int allowed_ = -1;  // helpers the descriptor budget allows; -1: not yet asked
  int width_;         // walkers that may walk now
  int walking_ = 1;   // walkers on a sub-tree, the first walker included
  int idle_ = 0;
  int pending_ = 0;  // sub-trees queued or being walked
  int fdWaiting_ = 0;
  uint64_t closes_ = 0;
  int64_t total_ = 0;
  std::optional<Found> first_;
};

void addSaturating(int64_t& total, int64_t size) {
  if (size <= 0) return;
  if (__builtin_add_overflow(total, size, &total)) total = std::numeric_limits<int64_t>::max();
}

// The depth-first walk with an explicit stack of directory frames. A frame
// is listed completely when it is pushed: its files are sized on the way
// (by batches of status queries), only the names of its sub-directories are
// kept, sorted, and visited one after the other; frame i+1 is the directory
// named by the entry just before frame i's position. Of the names whose
// status query failed only the lowest is kept: it is the frame's first
// error, met after the sub-directories that sort before it.
class Walker {
 public:
  Walker(fsys::FileSystem& fs, size_t maxOpen, Crew* crew)
      : fs_(fs), maxOpen_(std::max(kMinOpen, maxOpen)), crew_(crew), buf_(kDirentBufferSize) {}

  ~Walker() {
    for (size_t i = 0; i < depth_; ++i) {
      if (stack_[i].fd >= 0) closeFd(stack_[i].fd);
    }
  }

  Walker(const Walker&) = delete;
  Walker& operator=(const Walker&) = delete;

  // Walks the tree below root; false when it ended early (Found() tells
  // why, or an earlier error of another walker made the rest useless).
  bool RunRoot(std::string_view root) {
    atRoot_ = true;
    basePath_ = root;
    if (root.find('\0') != std::string_view::npos) return fail("lstat", basePath_, ENOENT, Position{});
    struct stat st;
    if (int r = statAt(fs_, AT_FDCWD, basePath_.c_str(), &st, AT_SYMLINK_NOFOLLOW); r != 0) {
      return fail("lstat", basePath_, -r, Position{});
    }
    int flags = kDirOpenFlags;
    if (S_ISLNK(st.st_mode)) {
      // A link named as the start stands for the directory it points to:
      // the size of a directory is what lies below it, not the link's text.
      struct stat target;
      if (statAt(fs_, AT_FDCWD, basePath_.c_str(), &target, 0) != 0 || !S_ISDIR(target.st_mode)) {
        addSaturating(total_, st.st_size);
        return true;
      }
      flags &= ~O_NOFOLLOW;
    } else if (!S_ISDIR(st.st_mode)) {
      addSaturating(total_, st.st_size);
      return true;
    }
    startTiming();
    int fd = openAt(fs_, AT_FDCWD, basePath_.c_str(), flags);
    if (fd < 0) return fail("open", basePath_, -fd, Position{});
    return push(fd) && walk();
  }

  // Walks a sub-tree handed over by another walker; takes its descriptor.
  bool RunUnit(Unit unit) {
    basePath_ = std::move(unit.path);
    base_ = std::move(unit.at);
    ancestors_ = std::move(unit.ancestors);
    seen_.insert(ancestors_.begin(), ancestors_.end());
    startTiming();
    return push(unit.fd) && walk();
  }

  int64_t Total() const { return total_; }
  const std::optional<Found>& FirstError() const { return found_; }

 private:
  struct Frame {
    int fd = -1;
    Listing subdirs;
    size_t next = 0;  // the next sub-directory to visit
    size_t end = 0;   // sub-directories from here on are left to others or come after failName
    std::string failName;
    int failErr = 0;
    DevIno id{};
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
      if (!visitDir(top.fd, name)) return false;
    }
    return true;
  }

  bool visitDir(int parent, const char* name) {
    // A directory adds nothing, so its status is not needed: open it
    // directly. O_NOFOLLOW|O_DIRECTORY refuse anything that changed into a
    // link or a non-directory since the listing.
    startTiming();
    int fd = openDir(parent, name);
    if (fd >= 0) return push(fd);
    // Report what a walk that queries each name's status first would have
    // met first.
    struct stat st;
    if (int r = statAt(fs_, parent, name, &st, AT_SYMLINK_NOFOLLOW); r != 0) {
      return fail("lstat", childPath(name), -r, childPosition(name));
    }
    if (S_ISDIR(st.st_mode)) return fail("open", childPath(name), -fd, childPosition(name));
    addSaturating(total_, st.st_size);  // replaced by a non-directory since the listing
    return true;
  }

  int openDir(int parent, const char* name) {
    bool retried = false;
    for (;;) {
      int fd = openAt(fs_, parent, name, kDirOpenFlags);
      if (fd >= 0 || (fd != -EMFILE && fd != -ENFILE)) return fd;
      if (releaseOldest()) {
        // Out of descriptors: keep fewer open from now on.
        maxOpen_ = std::max(kMinOpen, depth_ - firstOpen_);
        continue;
      }
      // The ancestors that the walk in one thread would give back are
      // other walkers' (or queued sub-trees'); they give them back as they
      // go.
      if (crew_ == nullptr) return fd;
      if (crew_->AwaitDescriptor()) continue;
      // The last walker still walking: the others' descriptors are closed
      // by now, which the one walker of a walk in one thread would have had
      // to give back first. One more try, then the shortage is real.
      if (retried) return fd;
      retried = true;
    }
  }

  // The directories this walker keeps open at most.
  size_t limit() const { return crew_ != nullptr ? std::max(kMinOpen, std::min(maxOpen_, crew_->Share())) : maxOpen_; }

  void closeFd(int fd) {
    fs_.Close(fd);
    if (crew_ != nullptr) crew_->Closed();
  }

  // Only a crew widens with the wait, so only its walkers time directories.
  void startTiming() {
    if (crew_ != nullptr) openStarted_ = Clock::now();
  }

  // Tells the crew whether the directory just opened and read waited on
  // storage. Only a slow one is asked about: the question is a system call.
  void noteListed() {
    if (crew_ == nullptr) return;
    bool waited = false;
    if (Clock::now() - openStarted_ >= crew_->SlowDirectory()) {
      const int64_t reads = fs_.StorageReads();
      waited = storageReadsSeen_ >= 0 && reads > storageReadsSeen_;
      storageReadsSeen_ = std::max(storageReadsSeen_, reads);
    }
    crew_->Directory(waited);
  }

  bool push(int fd) {
    if (stack_.size() == depth_) stack_.emplace_back();
    Frame& f = stack_[depth_++];
    f.fd = fd;
    f.next = f.end = 0;
    f.subdirs.Clear();
    f.failName.clear();
    f.failErr = 0;
    f.id = {};
    if (crew_ != nullptr && crew_->Hungry()) handOver();
    if (crew_ != nullptr && crew_->ErrorKnown() && crew_->ErrorBefore(framePosition(depth_ - 1))) return false;

    struct stat st;
    if (int r = fstatFd(fs_, fd, &st); r != 0) {
      return fail("fstat", framePath(depth_ - 1), -r, framePosition(depth_ - 1));
    }
    f.id = {st.st_dev, st.st_ino};
    if (!seen_.insert(f.id).second) {
      // Its own ancestor: a file system that loops would keep the walk
      // going until memory runs out.
      found_ =
          Found{framePosition(depth_ - 1), Error("open " + framePath(depth_ - 1) + ": circular directory structure")};
      f.id = {};  // not this frame's to take out of seen_ again
      if (crew_ != nullptr) crew_->Report(*found_);
      return false;
    }
    while (depth_ - firstOpen_ > limit()) releaseOldest();
    return list(f);
  }

  bool list(Frame& f) {
    size_t entries = 0;
    for (bool first = true;; first = false) {
      ssize_t n = readDir(fs_, f.fd, buf_);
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
      if (!batch_.empty()) fs_.StatMany(f.fd, batch_);
      for (const fsys::StatItem& item : batch_) {
        if (item.err != 0) {
          if (f.failErr == 0 || std::string_view(item.name) < f.failName) {
            f.failName = item.name;
            f.failErr = item.err;
          }
        } else if (S_ISDIR(item.mode)) {
          keepSubdir(f, item.name);
        } else {
          addSaturating(total_, item.size);
        }
      }
    }
    f.subdirs.Sort();
    f.end = f.failErr != 0 ? f.subdirs.CountBelow(f.failName) : f.subdirs.Size();
    if (crew_ != nullptr && atRoot_) crew_->Listed(entries);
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
      int fd = openAt(fs_, f.fd, name, kDirOpenFlags);
      if (fd < 0) return;  // met again, in its turn, by this walker
      Unit unit;
      unit.fd = fd;
      unit.path = framePath(i);
      appendComponent(unit.path, name);
      unit.at = framePosition(i);
      unit.at.key.push_back('\0');
      unit.at.key.append(name);
      unit.ancestors = ancestors_;
      for (size_t k = 0; k <= i; ++k) unit.ancestors.push_back(stack_[k].id);
      --f.end;
      crew_->Give(std::move(unit));
      return;
    }
  }

  // Closes the descriptor of the lowest frame that still has one, never the
  // top frame's. Returns false when there is nothing to give back.
  bool releaseOldest() {
    if (depth_ == 0 || firstOpen_ + 1 >= depth_) return false;
    Frame& f = stack_[firstOpen_++];
    closeFd(f.fd);
    f.fd = -1;
    return true;
  }

  bool pop() {
    Frame& top = stack_[depth_ - 1];
    if (depth_ >= 2 && stack_[depth_ - 2].fd < 0) {
      // The parent's descriptor was given back on the way down; ".." of the
      // child leads to it again as long as nothing was moved meanwhile.
      Frame& parent = stack_[depth_ - 2];
      Position back = framePosition(depth_ - 1);
      back.after = true;
      int fd = openAt(fs_, top.fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK);
      if (fd < 0) return fail("open", framePath(depth_ - 2), -fd, back);
      struct stat st;
      if (fstatFd(fs_, fd, &st) != 0 || DevIno{st.st_dev, st.st_ino} != parent.id) {
        closeFd(fd);
        found_ = Found{back, Error("open " + framePath(depth_ - 2) + ": directory moved during the walk")};
        if (crew_ != nullptr) crew_->Report(*found_);
        return false;
      }
      parent.fd = fd;
      firstOpen_ = depth_ - 2;
    }
    closeFd(top.fd);
    top.fd = -1;
    seen_.erase(top.id);
    --depth_;
    if (firstOpen_ > depth_) firstOpen_ = depth_;
    return true;
  }

  // The path text of frame i, for error messages only.
  std::string framePath(size_t i) const {
    std::string path = basePath_;
    for (size_t k = 0; k < i; ++k) appendComponent(path, stack_[k].subdirs.Name(stack_[k].next - 1));
    return path;
  }

  std::string childPath(std::string_view name) const {
    std::string path = framePath(depth_ - 1);
    appendComponent(path, name);
    return path;
  }

  Position framePosition(size_t i) const {
    Position at = base_;
    for (size_t k = 0; k < i; ++k) at.key.append(1, '\0').append(stack_[k].subdirs.Name(stack_[k].next - 1));
    return at;
  }

  Position childPosition(std::string_view name) const {
    Position at = framePosition(depth_ - 1);
    at.key.append(1, '\0').append(name);
    return at;
  }

  bool fail(std::string_view op, const std::string& path, int err, Position at) {
    found_ = Found{std::move(at), PathError(op, path, err)};
    if (crew_ != nullptr) crew_->Report(*found_);
    return false;
  }

  using Clock = std::chrono::steady_clock;

  fsys::FileSystem& fs_;
  size_t maxOpen_;
  Crew* crew_;
  Clock::time_point openStarted_;  // of the directory being opened and read
  // The thread's reads from storage when this walker last asked; -1: not
  // yet (the first figure holds whatever the thread read before).
  int64_t storageReadsSeen_ = -1;
  bool atRoot_ = false;  // the walker that starts at the root, and starts the helpers
  std::vector<char> buf_;
  std::vector<fsys::StatItem> batch_;
  std::string basePath_;
  Position base_;                  // where frame 0 stands in the whole walk
  std::vector<DevIno> ancestors_;  // above frame 0, for sub-trees handed on
  std::set<DevIno> seen_;          // frames' and ancestors' identities
  // Frames [0, depth_) are live; the rest keep their memory for reuse. A
  // deque, so that growing it never moves a frame whose names are in use.
  std::deque<Frame> stack_;
  size_t depth_ = 0;
  size_t firstOpen_ = 0;  // frames below this index have given back their descriptor
  int64_t total_ = 0;
  std::optional<Found> found_;
};

Crew::Crew(fsys::FileSystem& fs, size_t maxOpen, Widths widths, int64_t startAfter, std::chrono::nanoseconds slow)
    : fs_(fs), widths_(widths), startAfter_(startAfter), slow_(slow),
      // Every walker the walk may grow to keeps its share, so that together
      // they stay within the budget.
      share_(std::max(kMinOpen, maxOpen / static_cast<size_t>(widths.storage))), width_(widths.memory) {}

Crew::~Crew() {
  for (std::thread& t : helpers_) t.join();
  for (Unit& unit : queue_) fs_.Close(unit.fd);
}

Result<int64_t> Crew::Run(std::string_view root) {
  {
    std::lock_guard lock(mu_);
    pending_ = 1;
  }
  {
    Walker walker(fs_, std::numeric_limits<size_t>::max(), this);
    walker.RunRoot(root);
    finish(walker.Total());
  }
  bool helped;
  {
    std::lock_guard lock(mu_);
    helped = !helpers_.empty();
  }
  if (helped) help();
  // No helper starts once nothing is pending, so the list is complete.
  for (std::thread& t : helpers_) t.join();
  helpers_.clear();
  if (first_) return std::unexpected(first_->err);
  return total_;
}

void Crew::Listed(size_t entries) {
  if (open_.load(std::memory_order_relaxed) || widths_.memory <= 1) return;
  listed_ += static_cast<int64_t>(entries);
  if (listed_ < startAfter_) return;
  std::lock_guard lock(mu_);
  open_.store(true, std::memory_order_relaxed);
  startHelpers();
}

void Crew::Directory(bool waited) {
  int score = score_.load(std::memory_order_relaxed);
  if (waited) {
    if (score >= kScoreCap) return;
    score = score_.fetch_add(kWaitedWeight, std::memory_order_relaxed) + kWaitedWeight;
    if (score >= kGrowAt && !wide_.load(std::memory_order_relaxed)) {
      std::lock_guard lock(mu_);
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
    std::lock_guard lock(mu_);
    if (score_.load(std::memory_order_relaxed) <= 0 && wide_.load(std::memory_order_relaxed)) {
      wide_.store(false, std::memory_order_relaxed);
      setWidth(widths_.memory);
    }
  }
}

void Crew::setWidth(int width) {
  width_ = width;
  updateHungry();
  startHelpers();
  cv_.notify_all();
}

void Crew::startHelpers() {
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
int Crew::helpersAllowed() {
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

void Crew::Give(Unit unit) {
  std::lock_guard lock(mu_);
  queue_.push_back(std::move(unit));
  ++pending_;
  updateHungry();
  cv_.notify_one();
}

bool Crew::ErrorBefore(const Position& at) {
  std::lock_guard lock(mu_);
  return first_ && comparePositions(first_->at, at) < 0;
}

void Crew::Report(const Found& found) {
  std::lock_guard lock(mu_);
  if (!first_ || comparePositions(found.at, first_->at) < 0) first_ = found;
  errorKnown_.store(true, std::memory_order_release);
}

bool Crew::AwaitDescriptor() {
  std::unique_lock lock(mu_);
  if (walking_ - fdWaiting_ <= 1) return false;
  ++fdWaiting_;
  fdWaiters_.fetch_add(1, std::memory_order_relaxed);
  const uint64_t seen = closes_;
  // The time bound only guards against a close that slipped past the count
  // of waiters; the walker asks again after it.
  cv_.wait_for(lock, std::chrono::milliseconds(10), [&] { return closes_ != seen || walking_ - fdWaiting_ <= 0; });
  fdWaiters_.fetch_sub(1, std::memory_order_relaxed);
  --fdWaiting_;
  return true;
}

void Crew::notifyClosed() {
  std::lock_guard lock(mu_);
  ++closes_;
  cv_.notify_all();
}

void Crew::finish(int64_t total) {
  std::lock_guard lock(mu_);
  addSaturating(total_, total);
  --walking_;
  --pending_;
  ++closes_;  // its descriptors are closed
  updateHungry();
  cv_.notify_all();
}

void Crew::help() {
  std::unique_lock lock(mu_);
  for (;;) {
    // A helper beyond the width waits, even with work queued: the walkers
    // still walking hand on less, and finish.
    while (pending_ > 0 && (queue_.empty() || walking_ >= width_)) {
      ++idle_;
      updateHungry();
      cv_.wait(lock);
      --idle_;
      updateHungry();
    }
    if (pending_ == 0) return;
    Unit unit = std::move(queue_.front());
    queue_.pop_front();
    if (first_ && comparePositions(first_->at, unit.at) < 0) {
      // Everything in it comes after a known error.
      fs_.Close(unit.fd);
      if (--pending_ == 0) cv_.notify_all();
      updateHungry();
      continue;
    }
    ++walking_;
    updateHungry();
    lock.unlock();
    int64_t total = 0;
    {
      Walker walker(fs_, std::numeric_limits<size_t>::max(), this);
      walker.RunUnit(std::move(unit));
      total = walker.Total();
    }
    finish(total);
    lock.lock();
  }
}

}  // namespace

int availableCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return std::max(1, CPU_COUNT(&set));
}

Result<int64_t> dirSize(std::string_view path, const WalkOptions& options) {
  fsys::FileSystem& fs = options.fs != nullptr ? *options.fs : fsys::BatchedSystem();
  const int cpus = availableCpus();
  const int memory = options.threads > 0 ? options.threads : cpus;
  const int storage =
      std::max(memory, options.storageThreads > 0 ? options.storageThreads
                                                  : std::min(kMostStorageWalkers, kStorageWalkersPerCpu * cpus));
  const size_t maxOpen = static_cast<size_t>(std::max(1, options.maxOpenDirs));
  if (storage == 1) {
    Walker walker(fs, maxOpen, nullptr);
    if (!walker.RunRoot(path)) return std::unexpected(walker.FirstError()->err);
    return walker.Total();
  }
  Crew crew(fs, maxOpen, {memory, storage}, options.parallelAfter, options.slowDirectory);
  return crew.Run(path);
}

Result<EntryCounts> countEntries(int dirfd, std::string_view path, fsys::FileSystem& fs) {
  std::vector<char> buf(kDirentBufferSize);
  EntryCounts counts;
  for (;;) {
    ssize_t n = readDir(fs, dirfd, buf);
    if (n < 0) return std::unexpected(PathError("readdirent", path, static_cast<int>(-n)));
    if (n == 0) return counts;
    std::string failedName;
    int failedErr = 0;
    forEachRecord(buf.data(), static_cast<size_t>(n), [&](const char* name, unsigned char type) {
      if (failedErr != 0) return;
      if (type == DT_UNKNOWN) {
        struct stat st;
        if (int r = statAt(fs, dirfd, name, &st, AT_SYMLINK_NOFOLLOW); r != 0) {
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

}  // namespace quindle::handler
