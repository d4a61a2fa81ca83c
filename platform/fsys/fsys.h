// The file-system calls of the query command, the directory walk, the
// entry count and whole-file reads, behind one small interface, so that
// tests can put a fault at any chosen call.
//
// One convention for every failure: an operation returns what the system
// call returns on success and -errno on failure, and StatItem::err is 0 or
// -errno. Callers never read errno (the real calls do change it, as any
// system call does; it is per thread, so one object serves any number of
// threads at once). A call that a signal interrupts is made again inside
// the real implementation: no operation answers -EINTR.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>

namespace quindle::fsys {

// A path text as the C string that a system call takes, or nullptr when
// the text holds a NUL byte: the call would see only the text before it,
// which names another file. The path calls below use it, and so should any
// other code that hands a path text to the system.
inline const char* CPath(const std::string& path) {
  return path.find('\0') == std::string::npos ? path.c_str() : nullptr;
}

// One name of a directory whose link status is wanted: name in; err (0 or
// -errno), mode and size out.
struct StatItem {
  const char* name = nullptr;
  int err = 0;
  mode_t mode = 0;
  int64_t size = 0;
};

class Fd;

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // openat(2): a descriptor or -errno. mode counts only where flags create
  // a file (O_CREAT).
  virtual int OpenAt(int dirfd, const char* name, int flags, mode_t mode) = 0;
  // fstatat(2): 0 or -errno.
  virtual int StatAt(int dirfd, const char* name, struct stat* st, int flags) = 0;
  // fstat(2): 0 or -errno.
  virtual int Fstat(int fd, struct stat* st) = 0;
  // getdents64(2): the bytes filled, 0 at the end, or -errno.
  virtual ssize_t ReadDir(int fd, void* buf, size_t len) = 0;
  // read(2): the bytes read, 0 at the end, or -errno (-EAGAIN from a
  // non-blocking descriptor with nothing to read yet).
  virtual ssize_t Read(int fd, void* buf, size_t len) = 0;
  // write(2): the bytes written, which may be fewer than len, or -errno.
  virtual ssize_t Write(int fd, const void* buf, size_t len) = 0;
  // close(2), made once: Linux frees the descriptor even when a signal
  // interrupts the call, and a second close could hit another thread's new
  // descriptor of the same number. 0 or -errno: a file system may report a
  // failed write only here (NFS, a disk that filled while the data sat in
  // the page cache), so a writer checks it; the descriptor is gone either
  // way. An interrupted close answers 0.
  virtual int Close(int fd) = 0;
  // OpenAt, with the descriptor owned by the result.
  Fd Open(int dirfd, const char* name, int flags, mode_t mode = 0);
  // The same calls for a whole path text, relative to the working
  // directory. A text holding a NUL byte names no file: -ENOENT.
  int StatPath(const std::string& path, struct stat* st, int flags);
  Fd OpenPath(const std::string& path, int flags, mode_t mode = 0);

  // The link status of every item's name relative to dirfd, without
  // following a final symbolic link. The names must stay valid until the
  // call returns. The default is StatEach.
  virtual void StatMany(int dirfd, std::span<StatItem> items);
  // The same as one StatAt after the other, whatever StatMany would do.
  void StatEach(int dirfd, std::span<StatItem> items);

  // The CPU time the process has used so far, in nanoseconds: user and
  // system time of every thread, the kernel workers that run a ring's
  // queries included (they are threads of the process); -1 where the
  // system does not say. The walk compares ways of querying by it. The
  // default asks the kernel (getrusage, RUSAGE_SELF).
  virtual int64_t CpuTime();

  // The calling thread's time on a CPU and time spent runnable, waiting for
  // one, so far, in nanoseconds. Wall time that is neither was spent waiting
  // for something else (a disk, a network, a FUSE server), which is how the
  // walk tells a wait it can overlap from a busy CPU. The default asks the
  // thread's CPU clock and reads the run delay from
  // /proc/thread-self/schedstat through a descriptor kept for each thread
  // (without it: no /proc, a kernel without scheduler statistics, the run
  // delay is 0); nullopt where the CPU clock fails.
  struct ThreadTimes {
    int64_t cpu = 0;
    int64_t runDelay = 0;
  };
  virtual std::optional<ThreadTimes> ThreadTime();

  // How many more descriptors the process may open now: its limit
  // (RLIMIT_NOFILE) less the descriptors it holds; INT_MAX when it has no
  // limit. The walk shares this out among its threads before it starts
  // them. The default asks the kernel.
  virtual int DescriptorRoom();
  // How many more tasks (threads, and the kernel workers that run a ring's
  // queries) the process may start now: the least room that any level of
  // its pids cgroup (max less current) and, where it applies to the
  // process, RLIMIT_NPROC leave; INT_MAX when nothing limits it; 0 when a
  // limit is reached. A task started beyond it is refused (EAGAIN). Exact
  // while the room is below kTaskRoomExact; above it the answer may be less
  // than the room, never less than kTaskRoomExact. Asked once per walk,
  // before helper threads start. The default asks the kernel.
  virtual int TaskRoom();
};

// More tasks than a walk ever starts (16 threads with 64 ring workers each
// is 1,040): beyond this room, TaskRoom() need not count exactly.
inline constexpr int kTaskRoomExact = 4096;

// The fewest kernel workers for which BatchedSystem() sets up a ring: with
// one, a batch's queries run one after the other, as plain calls do, and
// every answer costs a hand-over between threads besides (a cold walk of
// 100,000 files in one thread took 0.8 s with one worker, 0.55 s with
// plain calls, on a 2-CPU VM).
inline constexpr int kFewestRingWorkers = 2;

// A descriptor that a FileSystem opened, closed through that FileSystem (a
// fake sees every close) when the Fd is destroyed, reset or assigned to.
// Move-only; as cheap to move as two words. An Fd whose open failed holds
// -errno instead, an empty one -EBADF, and neither closes anything. The
// FileSystem must outlive the Fd.
//
//   fsys::Fd dir = fs.Open(parent, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
//   if (!dir) return PathError("open", path, -dir.Get());
//   fs.ReadDir(dir.Get(), buf, len);
class Fd {
 public:
  Fd() = default;
  // Takes r, which fs.OpenAt (or the like) returned.
  Fd(FileSystem& fs, int r) : fs_(&fs), fd_(r) {}
  Fd(Fd&& other) noexcept : fs_(other.fs_), fd_(std::exchange(other.fd_, -EBADF)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      Reset();
      fs_ = other.fs_;
      fd_ = std::exchange(other.fd_, -EBADF);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Reset(); }

  explicit operator bool() const { return fd_ >= 0; }
  // The descriptor, or -errno when there is none.
  int Get() const { return fd_; }
  // Closes the descriptor now, whatever close answers: for one only read.
  void Reset() { (void)Close(); }
  // Closes the descriptor now: close's answer, 0 or -errno; 0 when there
  // was none to close. A file written to is closed so, and its error told.
  [[nodiscard]] int Close() { return fd_ >= 0 ? fs_->Close(std::exchange(fd_, -EBADF)) : 0; }

 private:
  FileSystem* fs_ = nullptr;
  int fd_ = -EBADF;
};

inline Fd FileSystem::Open(int dirfd, const char* name, int flags, mode_t mode) {
  return Fd(*this, OpenAt(dirfd, name, flags, mode));
}

// The plain system calls.
FileSystem& System();

// The plain system calls, except that StatMany hands a whole batch to the
// kernel at once through io_uring where the kernel allows it. Where
// io_uring is refused (an old kernel, a seccomp profile,
// /proc/sys/kernel/io_uring_disabled) it works like System().
//
// The kernel runs each query on a worker task of its own, and a worker that
// a task limit refuses holds the query up for about 0.1 s before it is
// cancelled. So a thread sets up its ring only where TaskRoom(), less the
// workers that the process's other rings may still start, leaves room for
// kFewestRingWorkers or more, and holds its ring to that many workers; and
// once any query comes back cancelled, every thread of the process goes on
// with plain calls. Its TaskRoom() leaves out the workers that the
// rings set up so far may still start.
FileSystem& BatchedSystem();

// Whether BatchedSystem() could set up io_uring in the calling thread
// (which it then does), with room for its workers.
bool BatchingAvailable();

}  // namespace quindle::fsys
