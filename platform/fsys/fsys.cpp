#include "platform/fsys/fsys.h"

#include <dirent.h>
#include <fcntl.h>
#include <liburing.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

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

class SystemImpl : public FileSystem {
 public:
  int OpenAt(int dirfd, const char* name, int flags) override {
    return again([&] { return orErrno(::openat(dirfd, name, flags)); });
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
  void Close(int fd) override { ::close(fd); }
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

class Ring {
 public:
  // nullptr when the kernel refuses io_uring or cannot run statx through
  // it; *lasting says whether it will for every thread (not so when only
  // descriptors or memory ran short).
  static std::unique_ptr<Ring> Open(bool* lasting) {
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
    return r;
  }
  ~Ring() {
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

  // One answer; false when its query must be asked again.
  static bool take(int res, const struct statx& st, std::span<StatItem> items, size_t i) {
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

 public:
  bool Broken() const { return broken_; }

 private:
  struct statx bufs_[kRingEntries] {};
  unsigned slots_[kRingEntries];  // [0, free_) are free
  unsigned free_ = kRingEntries;
};

// Once io_uring is found refused it stays refused for the process: every
// thread would meet the same answer.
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

Ring* threadRing() {
  if (!tried && !ringRefused.load(std::memory_order_relaxed)) {
    tried = true;
    ownCredentials();  // before the ring's workers start: they take the thread's
    bool lasting = true;
    ring = Ring::Open(&lasting);
    if (!ring && lasting) ringRefused.store(true, std::memory_order_relaxed);
  }
  return ring.get();
}

// This thread goes on with plain calls.
void dropThreadRing() { ring.reset(); }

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
  void StatMany(int dirfd, std::span<StatItem> items) override {
    // A lone name is not worth the ring's round trip.
    Ring* ring = items.size() > 1 ? threadRing() : nullptr;
    if (ring == nullptr) return FileSystem::StatMany(dirfd, items);
    if (ring->StatMany(dirfd, items)) return;
    if (ring->Broken()) dropThreadRing();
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

Fd FileSystem::OpenPath(const std::string& path, int flags) {
  const char* p = CPath(path);
  return p != nullptr ? Open(AT_FDCWD, p, flags) : Fd(*this, -ENOENT);
}

void FileSystem::StatMany(int dirfd, std::span<StatItem> items) {
  for (StatItem& item : items) statOne(*this, dirfd, item);
}

int64_t FileSystem::StorageReads() {
  rusage usage;
  if (getrusage(RUSAGE_THREAD, &usage) != 0) return -1;
  return usage.ru_inblock;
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
  alignas(8) char buf[4096];
  for (;;) {
    const ssize_t n = sys.ReadDir(dir.Get(), buf, sizeof buf);
    if (n <= 0) break;
    for (ssize_t pos = 0; pos < n;) {
      const auto* rec = reinterpret_cast<const struct dirent64*>(buf + pos);
      pos += rec->d_reclen;
      if (rec->d_name[0] != '.' && std::atoi(rec->d_name) < soft) ++held;
    }
  }
  return std::max(0, soft - std::max(0, held));
}

FileSystem& System() {
  static SystemImpl fs;
  return fs;
}

FileSystem& BatchedSystem() {
  static BatchedImpl fs;
  return fs;
}

bool BatchingAvailable() { return threadRing() != nullptr; }

}  // namespace quindle::fsys
