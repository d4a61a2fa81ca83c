#include "platform/fsys/fsys.h"

#include <dirent.h>
#include <fcntl.h>
#include <liburing.h>
#include <linux/capability.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/fsys/fsys_internal.h"

namespace quindle::fsys {

namespace {

// What a system call returned, or -errno: the one place where errno becomes
// a result.
template <class T>
T orErrno(T r) {
  return r >= 0 ? r : static_cast<T>(-errno);
}

// Makes call, which returns a result or -errno, again for as long as a
// signal interrupts it.
template <class Call>
auto again(Call call) {
  for (;;) {
    const auto r = call();
    if (r != -EINTR) return r;
  }
}

// The whole of a small file (a /proc or cgroup file) into *text; false
// when it cannot be read.
bool readSmall(const std::string& path, std::string* text) {
  text->clear();
  const int fd = again([&] { return orErrno(::open(path.c_str(), O_RDONLY | O_CLOEXEC)); });
  if (fd < 0) return false;
  const Fd owned(System(), fd);
  char buf[4096];
  for (;;) {
    const ssize_t n = again([&] { return orErrno(::read(fd, buf, sizeof buf)); });
    if (n < 0) return false;
    if (n == 0) return true;
    text->append(buf, static_cast<size_t>(n));
  }
}

// The number that text starts with, after blanks; false when there is none.
bool leadingNumber(std::string_view text, int64_t* n) {
  const size_t at = text.find_first_not_of(" \t");
  if (at == std::string_view::npos) return false;
  const auto r = std::from_chars(text.data() + at, text.data() + text.size(), *n);
  return r.ec == std::errc();
}

// The blank-separated numbers that text starts with.
std::vector<int64_t> numbers(std::string_view text) {
  std::vector<int64_t> out;
  for (int64_t n = 0; leadingNumber(text, &n);) {
    out.push_back(n);
    text.remove_prefix(text.find_first_not_of(" \t"));
    text.remove_prefix(std::min(text.size(), text.find_first_of(" \t\n")));
  }
  return out;
}

int clampRoom(int64_t room) { return static_cast<int>(std::clamp<int64_t>(room, 0, INT_MAX)); }

std::vector<std::string_view> splitOn(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  for (size_t at = 0;;) {
    const size_t end = text.find(sep, at);
    parts.push_back(text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
    if (end == std::string_view::npos) return parts;
    at = end + 1;
  }
}

bool listHas(std::string_view list, std::string_view word) {
  for (std::string_view w : splitOn(list, ',')) {
    if (w == word) return true;
  }
  return false;
}

// mountinfo writes a space, tab, newline or backslash in a path as an octal
// escape (\040).
std::string unescapeMountPath(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 3 < text.size()) {
      int v = 0;
      bool octal = true;
      for (size_t k = 1; k <= 3; ++k) {
        const char c = text[i + k];
        octal = octal && c >= '0' && c <= '7';
        v = v * 8 + (c - '0');
      }
      if (octal) {
        out += static_cast<char>(v);
        i += 3;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

// The room one level of a pids hierarchy leaves: INT64_MAX where it sets
// no limit.
int64_t levelRoom(const std::string& dir) {
  std::string text;
  int64_t most = 0;
  int64_t now = 0;
  if (!readSmall(dir + "/pids.max", &text) || !leadingNumber(text, &most)) return INT64_MAX;  // "max" or none
  if (!readSmall(dir + "/pids.current", &text) || !leadingNumber(text, &now)) return INT64_MAX;
  return most - now;
}

// Whether the kernel lets the process start tasks beyond RLIMIT_NPROC: it
// does for the root user and for a task with CAP_SYS_RESOURCE or
// CAP_SYS_ADMIN, both as the initial user namespace sees them. A process
// in a user namespace of its own (its uid_map not the identity of every
// id) has its capabilities there only, and its root is another user.
bool exemptFromUserLimit() {
  __user_cap_header_struct header{.version = _LINUX_CAPABILITY_VERSION_3, .pid = 0};
  __user_cap_data_struct data[2]{};
  const bool capable = ::syscall(SYS_capget, &header, data) == 0 &&
                       (data[CAP_TO_INDEX(CAP_SYS_RESOURCE)].effective & CAP_TO_MASK(CAP_SYS_RESOURCE) ||
                        data[CAP_TO_INDEX(CAP_SYS_ADMIN)].effective & CAP_TO_MASK(CAP_SYS_ADMIN));
  if (!capable && ::getuid() != 0) return false;
  std::string map;
  if (!readSmall("/proc/self/uid_map", &map)) return true;  // no user namespaces
  return numbers(map) == std::vector<int64_t>{0, 0, 4294967295};
}

// Every task on the host (the total in /proc/loadavg, which a pid
// namespace does not narrow), so at least those of any one user; -1 when
// it cannot be read.
int64_t hostTasks() {
  std::string text;
  if (!readSmall("/proc/loadavg", &text)) return -1;
  const size_t slash = text.find('/');
  int64_t n = -1;
  return slash != std::string::npos && leadingNumber(std::string_view(text).substr(slash + 1), &n) ? n : -1;
}

// Calls fn(name) for every entry of the open directory dir, "." and ".."
// included, read through sys.
template <class Fn>
void forEachName(FileSystem& sys, int dir, Fn fn) {
  alignas(8) char buf[8192];
  for (;;) {
    const ssize_t n = sys.ReadDir(dir, buf, sizeof buf);
    if (n <= 0) return;
    for (ssize_t pos = 0; pos < n;) {
      const auto* rec = reinterpret_cast<const struct dirent64*>(buf + pos);
      pos += rec->d_reclen;
      fn(rec->d_name);
    }
  }
}

// The tasks of real user uid, counted from every process's status in /proc
// (its first Uid field and its Threads); -1 without /proc. Only the
// processes in sight of this pid namespace are counted.
int64_t userTasks(uid_t uid) {
  FileSystem& sys = System();
  const Fd dir = sys.Open(AT_FDCWD, "/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (!dir) return -1;
  int64_t tasks = 0;
  std::string status;
  forEachName(sys, dir.Get(), [&](const char* name) {
    if (name[0] < '1' || name[0] > '9') return;
    if (!readSmall(std::string("/proc/") + name + "/status", &status)) return;  // gone meanwhile
    const size_t u = status.find("\nUid:");
    const size_t t = status.find("\nThreads:");
    int64_t real = -1;
    int64_t threads = 0;
    if (u == std::string::npos || t == std::string::npos) return;
    if (!leadingNumber(std::string_view(status).substr(u + 5), &real) || real != static_cast<int64_t>(uid)) return;
    if (leadingNumber(std::string_view(status).substr(t + 9), &threads)) tasks += threads;
  });
  return tasks;
}

class SystemImpl : public FileSystem {
 public:
  int OpenAt(int dirfd, const char* name, int flags, mode_t mode) override {
    return again([&] { return orErrno(::openat(dirfd, name, flags, mode)); });
  }
  int StatAt(int dirfd, const char* name, struct stat* st, int flags) override {
    return again([&] { return orErrno(::fstatat(dirfd, name, st, flags)); });
  }
  int Fstat(int fd, struct stat* st) override {
    return again([&] { return orErrno(::fstat(fd, st)); });
  }
  ssize_t ReadDir(int fd, void* buf, size_t len) override {
    return again([&] { return orErrno(::getdents64(fd, buf, len)); });
  }
  ssize_t Read(int fd, void* buf, size_t len) override {
    return again([&] { return orErrno(::read(fd, buf, len)); });
  }
  ssize_t Write(int fd, const void* buf, size_t len) override {
    return again([&] { return orErrno(::write(fd, buf, len)); });
  }
  int Close(int fd) override {
    // Not made again: see FileSystem::Close.
    const int r = orErrno(::close(fd));
    return r == -EINTR ? 0 : r;
  }
};

// An item whose query the ring has not answered: never a result, which is 0
// or -errno.
constexpr int kUnanswered = 1;

// The kernel runs the queued status queries of one batch side by side on
// its own workers, which is where the gain over one call after the other
// comes from. 64 at a time keep more workers busy than a host has CPUs;
// every walking thread has a ring, with a 256-byte record per entry, so 256
// entries cost a walk of 8 threads 0.4 MiB more for no measurable gain.
constexpr unsigned kRingEntries = 64;

// The kernel workers that the process's live rings may start: each ring
// holds its share from set-up to its end. Workers a ring has already
// started are in TaskRoom()'s count as well; counting them twice only makes
// a later ring smaller.
std::atomic<int> promisedWorkers{0};

class Ring {
 public:
  // nullptr when the kernel refuses io_uring or cannot run statx through
  // it, or when room (the tasks the process may start) leaves too few
  // workers; *lasting says whether it will refuse every thread (not so when
  // only descriptors, memory or tasks ran short).
  static std::unique_ptr<Ring> Open(int room, bool* lasting) {
    if (static_cast<int64_t>(room) - promisedWorkers.load(std::memory_order_relaxed) < kFewestRingWorkers) {
      *lasting = false;
      return nullptr;
    }
    auto r = std::unique_ptr<Ring>(new Ring);
    *lasting = true;
    if (int err = r->init(); err != 0) {
      *lasting = err != EMFILE && err != ENFILE && err != ENOMEM;
      return nullptr;
    }
    io_uring_probe* probe = io_uring_get_probe_ring(&r->ring_);
    bool statx = probe != nullptr && io_uring_opcode_supported(probe, IORING_OP_STATX);
    if (probe != nullptr) io_uring_free_probe(probe);
    if (!statx) return nullptr;
    *lasting = false;
    if (!r->limitWorkers(room)) return nullptr;
    return r;
  }
  ~Ring() {
    if (::getpid() == owner_) promisedWorkers.fetch_sub(workers_, std::memory_order_relaxed);
    if (live_) io_uring_queue_exit(&ring_);
  }
  Ring(const Ring&) = delete;
  Ring& operator=(const Ring&) = delete;

  // Fills items; false when the ring failed and the caller should fall back
  // to plain calls for the items still kUnanswered. Up to kRingEntries
  // queries are in flight, and each one answered makes room for the next: a
  // slow query (an inode read from disk) holds up its own slot only, not
  // the rest of a batch.
  bool StatMany(int dirfd, std::span<StatItem> items) {
    for (StatItem& item : items) item.err = kUnanswered;
    size_t next = 0;
    size_t inFlight = 0;
    bool ok = true;
    while (next < items.size() || inFlight > 0) {
      unsigned queued = 0;
      while (next < items.size() && free_ > 0) {
        io_uring_sqe* sqe = io_uring_get_sqe(&ring_);
        if (sqe == nullptr) break;
        const unsigned slot = slots_[--free_];
        // lstat's view: no final link followed, no automount triggered.
        io_uring_prep_statx(sqe, dirfd, items[next].name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT,
                            STATX_TYPE | STATX_SIZE, &bufs_[slot]);
        io_uring_sqe_set_data64(sqe, static_cast<uint64_t>(slot) << 32 | next);
        ++next;
        ++queued;
      }
      if (queued > 0) {
        // One system call hands the new queries over and waits for the
        // first answer.
        const int submitted = again([&] { return io_uring_submit_and_wait(&ring_, 1); });
        if (submitted < 0 || static_cast<unsigned>(submitted) != queued) {
          // Queued entries that were not taken would come back with a later
          // batch: this ring is not used again.
          broken_ = true;
          reap(inFlight + static_cast<size_t>(std::max(submitted, 0)), items);
          return false;
        }
        inFlight += queued;
      }
      if (inFlight == 0) {
        broken_ = true;  // no entry to queue a query in, none to wait for
        return false;
      }
      const size_t seen = reap(1, items, &ok);
      if (seen == 0) return false;
      inFlight -= seen;
    }
    return ok;
  }

 private:
  Ring() {
    for (unsigned i = 0; i < kRingEntries; ++i) slots_[i] = i;
  }

  // Waits for at least least answers and takes every one that is there;
  // returns how many it took, 0 when the ring failed. An answer that the
  // ring could not give (interrupted, cancelled) leaves its item
  // kUnanswered, to be asked again with a plain call, and clears *ok.
  size_t reap(size_t least, std::span<StatItem> items, bool* ok = nullptr) {
    size_t taken = 0;
    while (taken < least) {
      io_uring_cqe* cqe = nullptr;
      const int r = again([&] { return io_uring_wait_cqe(&ring_, &cqe); });
      if (r < 0) {
        broken_ = true;
        return 0;
      }
      unsigned head;
      unsigned seen = 0;
      io_uring_for_each_cqe(&ring_, head, cqe) {
        ++seen;
        const uint64_t data = io_uring_cqe_get_data64(cqe);
        const unsigned slot = static_cast<unsigned>(data >> 32);
        slots_[free_++] = slot;
        if (!take(cqe->res, bufs_[slot], items, static_cast<size_t>(data & 0xffffffffu)) && ok != nullptr) {
          *ok = false;
        }
      }
      io_uring_cq_advance(&ring_, seen);
      taken += seen;
    }
    return taken;
  }

  // Holds the thread's kernel workers for statx (the bounded kind; by
  // default as many as the ring has entries, at most 4 per CPU) to what
  // room leaves after the other rings' shares; false when that is fewer
  // than kFewestRingWorkers. Where the kernel cannot hold them (before
  // Linux 5.15), the ring is used only where room is left for as many
  // workers as it has entries.
  bool limitWorkers(int room) {
    unsigned most[2] = {0, 0};  // bounded, unbounded; 0 asks without a change
    const bool known = io_uring_register_iowq_max_workers(&ring_, most) == 0;
    const int wanted = known ? static_cast<int>(most[0]) : static_cast<int>(kRingEntries);
    const int others = promisedWorkers.load(std::memory_order_relaxed);
    const int workers = static_cast<int>(std::min<int64_t>(wanted, static_cast<int64_t>(room) - others));
    if (workers < kFewestRingWorkers || (!known && workers < wanted)) return false;
    if (workers < wanted) {
      unsigned held[2] = {static_cast<unsigned>(workers), 0};
      if (io_uring_register_iowq_max_workers(&ring_, held) != 0) return false;
    }
    workers_ = workers;
    owner_ = ::getpid();
    promisedWorkers.fetch_add(workers_, std::memory_order_relaxed);
    return true;
  }

  // One answer; false when its query must be asked again. A query comes
  // back cancelled (Linux 5.12 to 6.18 at least) when the kernel could not
  // start a worker for it: the task limits refused it (after retries that
  // took about 0.1 s) and the ring had no worker left.
  bool take(int res, const struct statx& st, std::span<StatItem> items, size_t i) {
    if (res == -ECANCELED) cancelled_ = true;
    if (i >= items.size()) return true;
    if (res == -EINTR || res == -EAGAIN || res == -ECANCELED) return false;
    StatItem& item = items[i];
    if (res < 0) {
      item.err = res;
      return true;
    }
    item.err = 0;
    item.mode = st.stx_mode;
    item.size = static_cast<int64_t>(st.stx_size);
    return true;
  }

  // Completions are posted when this thread waits for them rather than
  // whenever a kernel worker finishes one: a worker then never interrupts
  // the walking thread, and the walk in one thread takes a third less time
  // on two CPUs. Each ring belongs to one thread, as the first two flags
  // require (Linux 6.1); older kernels get the nearest they know.
  // 0 or the errno of the last refusal.
  int init() {
    int r = -EINVAL;
    for (unsigned flags : {IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN, IORING_SETUP_COOP_TASKRUN, 0u}) {
      r = io_uring_queue_init(kRingEntries, &ring_, flags);
      if (r == 0) {
        live_ = true;
        return 0;
      }
      if (r != -EINVAL) break;
    }
    return -r;
  }

  io_uring ring_{};
  bool live_ = false;
  bool broken_ = false;
  bool cancelled_ = false;
  int workers_ = 0;
  pid_t owner_ = 0;  // the process whose promisedWorkers holds workers_

 public:
  bool Broken() const { return broken_; }
  // Whether a query came back cancelled: no worker could start for it.
  bool Cancelled() const { return cancelled_; }

 private:
  struct statx bufs_[kRingEntries] {};
  unsigned slots_[kRingEntries];  // [0, free_) are free
  unsigned free_ = kRingEntries;
};

// Once io_uring is found refused, or a query was cancelled for want of a
// worker, it stays so for the process: every thread would meet the same
// answer, and a task limit that refused one worker goes on refusing the
// next, each refusal holding a batch up.
std::atomic<bool> ringRefused{false};

thread_local std::unique_ptr<Ring> ring;
thread_local bool tried = false;

// Every batched query takes a reference on its thread's credentials when
// it is queued and drops it when its answer is taken: an atomic count in
// the credentials object, which all threads of a process share until one
// changes its own. Walkers on different CPUs then pass that count's cache
// line to and fro with every query; on 2 CPUs that was a tenth of the
// walkers' own time. Clearing the thread's ambient capabilities is a change
// that any thread may make (no privilege; no security module refuses it),
// and gives the thread an object of its own with the same identity and
// rights. Ambient capabilities only matter to a program started with
// execve, which a walking thread never does; the main thread keeps the
// process's, so that a program it starts gets what it would have got.
void ownCredentials() {
  if (::gettid() == ::getpid()) return;
  ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);  // older kernels refuse: nothing lost
}

// This thread goes on with plain calls.
void dropThreadRing() { ring.reset(); }

// The room is asked once per thread, when it first batches: by then the
// threads of the walk that started before it are in the count.
Ring* threadRing(FileSystem& fs) {
  if (ringRefused.load(std::memory_order_relaxed)) {
    if (ring) dropThreadRing();
    return nullptr;
  }
  if (!tried) {
    tried = true;
    static std::once_flag forks;
    std::call_once(forks, [] {
      // A child process has the forking thread only, and that thread's
      // ring is the parent's, with the parent's workers: no promise holds.
      ::pthread_atfork(nullptr, nullptr, [] { promisedWorkers.store(0, std::memory_order_relaxed); });
    });
    ownCredentials();  // before the ring's workers start: they take the thread's
    bool lasting = true;
    ring = Ring::Open(fs.FileSystem::TaskRoom(), &lasting);
    if (!ring && lasting) ringRefused.store(true, std::memory_order_relaxed);
  }
  return ring.get();
}

void statOne(FileSystem& fs, int dirfd, StatItem& item) {
  struct stat st;
  const int r = fs.StatAt(dirfd, item.name, &st, AT_SYMLINK_NOFOLLOW);
  item.err = r;
  if (r == 0) {
    item.mode = st.st_mode;
    item.size = st.st_size;
  }
}

class BatchedImpl : public SystemImpl {
 public:
  // Less the workers that the rings already set up may still start: a
  // thread started into their room would leave a ring's query waiting for
  // a worker that is refused.
  int TaskRoom() override {
    const int room = FileSystem::TaskRoom();
    if (room == INT_MAX) return room;
    return std::max(0, room - promisedWorkers.load(std::memory_order_relaxed));
  }
  void StatMany(int dirfd, std::span<StatItem> items) override {
    // A lone name is not worth the ring's round trip.
    Ring* ring = items.size() > 1 ? threadRing(*this) : nullptr;
    if (ring == nullptr) return FileSystem::StatMany(dirfd, items);
    if (ring->StatMany(dirfd, items)) return;
    if (ring->Cancelled()) ringRefused.store(true, std::memory_order_relaxed);
    if (ring->Broken() || ring->Cancelled()) dropThreadRing();
    for (StatItem& item : items) {
      if (item.err == kUnanswered) statOne(*this, dirfd, item);
    }
  }
};

}  // namespace

int FileSystem::StatPath(const std::string& path, struct stat* st, int flags) {
  const char* p = CPath(path);
  return p != nullptr ? StatAt(AT_FDCWD, p, st, flags) : -ENOENT;
}

Fd FileSystem::OpenPath(const std::string& path, int flags, mode_t mode) {
  const char* p = CPath(path);
  return p != nullptr ? Open(AT_FDCWD, p, flags, mode) : Fd(*this, -ENOENT);
}

void FileSystem::StatMany(int dirfd, std::span<StatItem> items) { StatEach(dirfd, items); }

void FileSystem::StatEach(int dirfd, std::span<StatItem> items) {
  for (StatItem& item : items) statOne(*this, dirfd, item);
}

int64_t FileSystem::CpuTime() {
  rusage usage;
  if (getrusage(RUSAGE_SELF, &usage) != 0) return -1;
  auto ns = [](const timeval& t) { return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_usec * 1000; };
  return ns(usage.ru_utime) + ns(usage.ru_stime);
}

namespace {

// The thread's own scheduler statistics, opened once: one pread a sample.
// /proc/thread-self names the thread that opens it, and the descriptor
// stays with that thread's record.
class SchedStat {
 public:
  SchedStat() : fd_(::open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC)) {}
  ~SchedStat() {
    if (fd_ >= 0) ::close(fd_);
  }
  SchedStat(const SchedStat&) = delete;
  SchedStat& operator=(const SchedStat&) = delete;

  // The second figure of "<ns on a CPU> <ns runnable, waiting for one>
  // <time slices>", or -1. (The first is brought up to date only when the
  // thread is switched or a tick comes: the thread's CPU clock is exact.)
  int64_t RunDelay() const {
    if (fd_ < 0) return -1;
    char buf[96];
    const ssize_t n = again([&] { return orErrno(::pread(fd_, buf, sizeof buf, 0)); });
    if (n <= 0) return -1;
    const char* end = buf + n;
    const char* gap = std::find(static_cast<const char*>(buf), end, ' ');
    int64_t delay = 0;
    if (gap == end || std::from_chars(gap + 1, end, delay).ec != std::errc()) return -1;
    return delay;
  }

 private:
  int fd_;
};

}  // namespace

std::optional<FileSystem::ThreadTimes> FileSystem::ThreadTime() {
  thread_local const SchedStat stat;
  timespec cpu;
  if (::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu) != 0) return std::nullopt;
  return ThreadTimes{static_cast<int64_t>(cpu.tv_sec) * 1'000'000'000 + cpu.tv_nsec,
                     std::max<int64_t>(0, stat.RunDelay())};
}

int FileSystem::DescriptorRoom() {
  rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > INT_MAX) {
    return INT_MAX;
  }
  const int soft = static_cast<int>(limit.rlim_cur);
  // The limit bounds descriptor numbers: the room is the free numbers below
  // it, counted from /proc/self/fd (less the one that lists it). Without
  // /proc, the lowest free number stands in for the count: right when the
  // descriptors are numbered without gaps.
  FileSystem& sys = System();
  const Fd dir = sys.Open(AT_FDCWD, "/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (!dir) {
    const Fd lowest(sys, orErrno(::fcntl(0, F_DUPFD_CLOEXEC, 0)));
    return lowest ? std::max(0, soft - lowest.Get()) : 0;
  }
  int held = dir.Get() < soft ? -1 : 0;
  forEachName(sys, dir.Get(), [&](const char* name) {
    if (name[0] != '.' && std::atoi(name) < soft) ++held;
  });
  return std::max(0, soft - std::max(0, held));
}

// Two files (cgroup, mountinfo) of a few kilobytes and two small files for
// each level of the process's cgroup: 30-40 us on a 2-CPU VM. RLIMIT_NPROC
// costs a capget where it does not apply; where it does, the tasks of the
// host (/proc/loadavg) bound the user's from above, and only where that
// leaves less than kTaskRoomExact are the user's tasks counted, one
// /proc/<pid>/status read per process (0.4 ms with 100 processes there).
int FileSystem::TaskRoom() {
  int room = INT_MAX;
  std::string cgroup;
  std::string mountinfo;
  if (readSmall("/proc/self/cgroup", &cgroup) && readSmall("/proc/self/mountinfo", &mountinfo)) {
    room = internal::CgroupTaskRoom(cgroup, mountinfo);
  }
  return std::min(room, internal::UserTaskRoom());
}

namespace internal {

std::vector<PidsHierarchy> FindPidsHierarchies(std::string_view cgroup, std::string_view mountinfo) {
  // /proc/self/cgroup: "id:controllers:path", the v2 line "0::path".
  std::string v1Path;
  std::string v2Path;
  bool v1 = false;
  bool v2 = false;
  for (std::string_view line : splitOn(cgroup, '\n')) {
    const size_t a = line.find(':');
    const size_t b = a == std::string_view::npos ? a : line.find(':', a + 1);
    if (b == std::string_view::npos) continue;
    const std::string_view controllers = line.substr(a + 1, b - a - 1);
    if (line.substr(0, a) == "0" && controllers.empty()) {
      v2 = true;
      v2Path = line.substr(b + 1);
    } else if (listHas(controllers, "pids")) {
      v1 = true;
      v1Path = line.substr(b + 1);
    }
  }
  std::vector<PidsHierarchy> found;
  std::set<std::string> devices;  // a hierarchy mounted twice is one
  // mountinfo: "id parent dev root mountpoint options [tags] - type source superoptions".
  for (std::string_view line : splitOn(mountinfo, '\n')) {
    const std::vector<std::string_view> f = splitOn(line, ' ');
    size_t dash = 6;
    while (dash < f.size() && f[dash] != "-") ++dash;
    if (dash + 3 >= f.size()) continue;
    const std::string_view type = f[dash + 1];
    std::string path;
    if (type == "cgroup2" && v2) {
      path = v2Path;
    } else if (type == "cgroup" && v1 && listHas(f[dash + 3], "pids")) {
      path = v1Path;
    } else {
      continue;
    }
    const std::string root = unescapeMountPath(f[3]);
    if (root != "/") {
      if (path != root && !path.starts_with(root + "/")) continue;  // another subtree
      path.erase(0, root.size());
    }
    if (!devices.insert(std::string(f[2])).second) continue;
    std::string mount = unescapeMountPath(f[4]);
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    found.push_back({mount, path == "/" || path.empty() ? mount : mount + path});
  }
  return found;
}

int CgroupTaskRoom(std::string_view cgroup, std::string_view mountinfo) {
  int64_t room = INT64_MAX;
  for (const PidsHierarchy& h : FindPidsHierarchies(cgroup, mountinfo)) {
    for (std::string dir = h.own;;) {
      room = std::min(room, levelRoom(dir));
      if (dir.size() <= h.mount.size()) break;
      dir.erase(dir.find_last_of('/'));
      if (dir.size() < h.mount.size()) break;
    }
  }
  return room == INT64_MAX ? INT_MAX : clampRoom(room);
}

int UserTaskRoom() {
  rlimit limit;
  if (getrlimit(RLIMIT_NPROC, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return INT_MAX;
  if (exemptFromUserLimit()) return INT_MAX;
  const int64_t most = static_cast<int64_t>(std::min<rlim_t>(limit.rlim_cur, INT64_MAX));
  const int64_t all = hostTasks();
  if (all >= 0 && most - all >= kTaskRoomExact) return clampRoom(most - all);
  const int64_t mine = userTasks(::getuid());
  if (mine < 0) return all >= 0 ? clampRoom(most - all) : INT_MAX;  // no /proc to count in
  return clampRoom(most - mine);
}

}  // namespace internal

FileSystem& System() {
  static SystemImpl fs;
  return fs;
}

FileSystem& BatchedSystem() {
  static BatchedImpl fs;
  return fs;
}

bool BatchingAvailable() { return threadRing(BatchedSystem()) != nullptr; }

}  // namespace quindle::fsys
