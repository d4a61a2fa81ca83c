// A file system for tests that passes every call on to a real one and puts
// faults at chosen calls: an errno in place of the call's answer, an action
// on the real tree just before the call, or a changed status record. Safe to
// use from any number of threads.
//
//   fsys::testing::FaultFileSystem fs;
//   fs.Add({.op = FaultFileSystem::Op::Open, .path = root + "/c", .err = EACCES});
//   dirSize(root, {.fs = &fs});  // "open <root>/c: permission denied"
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/fsys/fsys.h"
#include "platform/fsys/fsys_internal.h"
#include "platform/sync/sync.h"

namespace quindle::fsys::testing {

// Passes every call on to inner: a test's file system derives from it and
// overrides only the calls it changes.
class ForwardingFileSystem : public FileSystem {
 public:
  explicit ForwardingFileSystem(FileSystem& inner = System()) : inner_(inner) {}

  int OpenAt(int dirfd, const char* name, int flags, mode_t mode) override {
    return inner_.OpenAt(dirfd, name, flags, mode);
  }
  int StatAt(int dirfd, const char* name, struct stat* st, int flags) override {
    return inner_.StatAt(dirfd, name, st, flags);
  }
  int Fstat(int fd, struct stat* st) override { return inner_.Fstat(fd, st); }
  ssize_t ReadDir(int fd, void* buf, size_t len) override { return inner_.ReadDir(fd, buf, len); }
  ssize_t Read(int fd, void* buf, size_t len) override { return inner_.Read(fd, buf, len); }
  ssize_t Write(int fd, const void* buf, size_t len) override { return inner_.Write(fd, buf, len); }
  int Close(int fd) override { return inner_.Close(fd); }
  void StatMany(int dirfd, std::span<StatItem> items) override { inner_.StatMany(dirfd, items); }
  int64_t CpuTime() override { return inner_.CpuTime(); }
  std::optional<ThreadTimes> ThreadTime() override { return inner_.ThreadTime(); }
  int DescriptorRoom() override { return inner_.DescriptorRoom(); }
  int TaskRoom() override { return inner_.TaskRoom(); }

 protected:
  FileSystem& inner() { return inner_; }

 private:
  FileSystem& inner_;
};

class FaultFileSystem : public ForwardingFileSystem {
 public:
  // A fault at Close closes the descriptor all the same, as the kernel
  // does, and answers -err. Closes are not calls of the run (callIndex)
  // and take no outOfMemory: a destructor makes them.
  enum class Op { Open, Stat, Fstat, ReadDir, Read, Write, Close };

  struct Fault {
    Op op = Op::Stat;
    // The path the call concerns, as the walk or the command would write
    // it; empty: any.
    std::string path = {};
    // Fires at the nth call that matches op and path (1 = the first); 0:
    // at every one.
    int nth = 1;
    // Fires at this call of the whole run instead (1 = the first call of
    // any kind); 0: not used.
    long callIndex = 0;
    int err = 0;                                   // an errno: the call answers -err; 0: the call is made
    bool outOfMemory = false;                      // throws std::bad_alloc, as an allocation would
    std::function<void()> before = {};             // run just before the call
    std::function<void(struct stat&)> alter = {};  // changes the status record returned
  };

  explicit FaultFileSystem(FileSystem& inner = System()) : ForwardingFileSystem(inner) {}

  void Add(Fault fault) {
    sync::MutexLock lock(mu_);
    faults_.push_back(Entry{std::move(fault), 0});
  }
  // Directory reads hand out at most this many bytes, so that one
  // directory takes several reads.
  void LimitReads(size_t bytes) { readLimit_ = bytes; }
  // Opens fail with EMFILE while this many descriptors opened through this
  // object are open, as under a process limit; DescriptorRoom tells the
  // room left when told is set, and the inner system's answer otherwise.
  void LimitDescriptors(size_t most, bool told = true) {
    sync::MutexLock lock(mu_);
    descriptorLimit_ = most;
    limitTold_ = told;
  }
  // TaskRoom answers room, as under a pids cgroup or RLIMIT_NPROC, however
  // many tasks start. Below kFewestRingWorkers, batches go one name after
  // the other through StatAt (where faults apply), as BatchedSystem() makes
  // plain calls where its ring's workers could not start; so a walk's tests
  // see the way a task limit takes without a cgroup, as any user.
  void LimitTasks(int room) {
    sync::MutexLock lock(mu_);
    taskRoom_ = room;
  }
  size_t MostOpen() {
    sync::MutexLock lock(mu_);
    return mostOpen_;
  }
  long Calls() {
    sync::MutexLock lock(mu_);
    return calls_;
  }

  int OpenAt(int dirfd, const char* name, int flags, mode_t mode) override {
    const std::string path = join(dirfd, name);
    Hit hit = take(Op::Open, path);
    if (hit.err != 0) return -hit.err;
    sync::MutexLock lock(mu_);
    if (descriptorLimit_ != 0 && paths_.size() >= descriptorLimit_) return -EMFILE;
    int fd = inner().OpenAt(dirfd, name, flags, mode);
    if (fd >= 0) {
      paths_[fd] = path;
      mostOpen_ = std::max(mostOpen_, paths_.size());
    }
    return fd;
  }
  int StatAt(int dirfd, const char* name, struct stat* st, int flags) override {
    Hit hit = take(Op::Stat, join(dirfd, name));
    if (hit.err != 0) return -hit.err;
    int r = inner().StatAt(dirfd, name, st, flags);
    if (r == 0 && hit.alter) hit.alter(*st);
    return r;
  }
  int Fstat(int fd, struct stat* st) override {
    Hit hit = take(Op::Fstat, pathOf(fd));
    if (hit.err != 0) return -hit.err;
    int r = inner().Fstat(fd, st);
    if (r == 0 && hit.alter) hit.alter(*st);
    return r;
  }
  ssize_t ReadDir(int fd, void* buf, size_t len) override {
    Hit hit = take(Op::ReadDir, pathOf(fd));
    if (hit.err != 0) return -hit.err;
    return inner().ReadDir(fd, buf, readLimit_ != 0 && readLimit_ < len ? readLimit_ : len);
  }
  ssize_t Read(int fd, void* buf, size_t len) override {
    Hit hit = take(Op::Read, pathOf(fd));
    if (hit.err != 0) return -hit.err;
    return inner().Read(fd, buf, len);
  }
  ssize_t Write(int fd, const void* buf, size_t len) override {
    Hit hit = take(Op::Write, pathOf(fd));
    if (hit.err != 0) return -hit.err;
    return inner().Write(fd, buf, len);
  }
  int Close(int fd) override {
    Hit hit = take(Op::Close, pathOf(fd), /*counted=*/false);
    {
      sync::MutexLock lock(mu_);
      paths_.erase(fd);
    }
    const int r = inner().Close(fd);
    return hit.err != 0 ? -hit.err : r;
  }
  // Names that a fault may concern go one by one through StatAt; the rest
  // go to the real file system as one batch, as they would without faults.
  void StatMany(int dirfd, std::span<StatItem> items) override {
    if (noRoomForWorkers()) return FileSystem::StatMany(dirfd, items);
    std::vector<StatItem> plain;
    std::vector<size_t> where;
    for (size_t i = 0; i < items.size(); ++i) {
      if (mayHit(Op::Stat, join(dirfd, items[i].name))) {
        FileSystem::StatMany(dirfd, items.subspan(i, 1));
      } else {
        plain.push_back(items[i]);
        where.push_back(i);
      }
    }
    {
      sync::MutexLock lock(mu_);
      calls_ += static_cast<long>(plain.size());
    }
    inner().StatMany(dirfd, plain);
    for (size_t k = 0; k < plain.size(); ++k) items[where[k]] = plain[k];
  }
  int TaskRoom() override {
    {
      sync::MutexLock lock(mu_);
      if (taskRoom_) return *taskRoom_;
    }
    return inner().TaskRoom();
  }
  int DescriptorRoom() override {
    {
      sync::MutexLock lock(mu_);
      if (descriptorLimit_ != 0 && limitTold_) return static_cast<int>(descriptorLimit_ - paths_.size());
    }
    return inner().DescriptorRoom();
  }

 private:
  struct Entry {
    Fault fault;
    int matched;
  };
  struct Hit {
    int err = 0;
    std::function<void(struct stat&)> alter;
  };

  static std::string parentOf(const std::string& path) {
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
  }

  std::string pathOf(int fd) {
    if (fd == AT_FDCWD) return ".";
    sync::MutexLock lock(mu_);
    auto it = paths_.find(fd);
    return it == paths_.end() ? "" : it->second;
  }

  std::string join(int dirfd, const char* name) {
    if (dirfd == AT_FDCWD || name[0] == '/') return name;
    std::string dir = pathOf(dirfd);
    if (std::string(name) == "..") return parentOf(dir);
    return dir + "/" + name;
  }

  bool noRoomForWorkers() {
    sync::MutexLock lock(mu_);
    return taskRoom_ && *taskRoom_ < kFewestRingWorkers;
  }

  bool mayHit(Op op, const std::string& path) {
    sync::MutexLock lock(mu_);
    for (const Entry& e : faults_) {
      if (e.fault.op == op && (e.fault.callIndex != 0 || e.fault.path.empty() || e.fault.path == path)) return true;
    }
    return false;
  }

  Hit take(Op op, const std::string& path, bool counted = true) {
    std::function<void()> before;
    Hit hit;
    bool throws = false;
    {
      sync::MutexLock lock(mu_);
      const long index = counted ? ++calls_ : 0;
      for (Entry& e : faults_) {
        const Fault& f = e.fault;
        bool fires;
        if (f.callIndex != 0) {
          fires = counted && f.callIndex == index;
        } else {
          if (f.op != op || (!f.path.empty() && f.path != path)) continue;
          ++e.matched;
          fires = f.nth == 0 || f.nth == e.matched;
        }
        if (!fires) continue;
        if (f.before) before = f.before;
        if (f.alter) hit.alter = f.alter;
        if (f.err != 0) hit.err = f.err;
        throws = f.outOfMemory && counted;
        break;
      }
    }
    if (before) before();
    if (throws) throw std::bad_alloc();
    return hit;
  }

  sync::Mutex mu_;
  std::vector<Entry> faults_ GUARDED_BY(mu_);
  std::map<int, std::string> paths_ GUARDED_BY(mu_);
  long calls_ GUARDED_BY(mu_) = 0;
  size_t readLimit_ = 0;
  size_t descriptorLimit_ GUARDED_BY(mu_) = 0;
  bool limitTold_ GUARDED_BY(mu_) = true;
  size_t mostOpen_ GUARDED_BY(mu_) = 0;
  std::optional<int> taskRoom_ GUARDED_BY(mu_);
};

// A fresh pids cgroup with a limit, for a test that moves a forked child
// into it: made under the root of the process's pids hierarchy (cgroup v1,
// or v2 where the root enables pids for its children), removed when the
// object ends, after the child has ended.
//
//   testing::PidsCgroup group(3);
//   if (!group.Unavailable().empty()) GTEST_SKIP() << group.Unavailable();
//   if (fork() == 0) { group.Enter(); ... }
class PidsCgroup {
 public:
  explicit PidsCgroup(int most) {
    std::string cgroup, mountinfo;
    if (!slurp("/proc/self/cgroup", &cgroup) || !slurp("/proc/self/mountinfo", &mountinfo)) {
      why_ = "no /proc/self/cgroup or /proc/self/mountinfo";
      return;
    }
    for (const internal::PidsHierarchy& h : internal::FindPidsHierarchies(cgroup, mountinfo)) {
      std::string enabled;
      const bool v2 = slurp(h.mount + "/cgroup.subtree_control", &enabled);
      if (v2 && enabled.find("pids") == std::string::npos) continue;
      const std::string dir = h.mount + "/quindle-test-" + std::to_string(::getpid());
      if (::mkdir(dir.c_str(), 0755) != 0) {
        why_ = "cannot make a cgroup at " + dir + ": " + std::strerror(errno);
        return;
      }
      dir_ = dir;
      if (!SetMost(most)) why_ = "cannot set " + dir + "/pids.max";
      return;
    }
    why_ = "no pids cgroup controller in sight (neither v1 nor enabled at a v2 root)";
  }
  ~PidsCgroup() {
    if (!dir_.empty()) ::rmdir(dir_.c_str());
  }
  PidsCgroup(const PidsCgroup&) = delete;
  PidsCgroup& operator=(const PidsCgroup&) = delete;

  // Why there is no cgroup; empty when there is.
  const std::string& Unavailable() const { return why_; }
  // Moves the calling process, all its threads, into the cgroup.
  bool Enter() { return put("cgroup.procs", std::to_string(::getpid())); }
  bool SetMost(int64_t most) { return put("pids.max", std::to_string(most)); }
  // pids.current, or -1.
  int64_t Current() {
    std::string text;
    return slurp(dir_ + "/pids.current", &text) ? std::stoll(text) : -1;
  }
  // The task starts this cgroup's limit refused so far (pids.events), or -1.
  int64_t Refused() {
    std::string text;
    if (!slurp(dir_ + "/pids.events", &text)) return -1;
    const size_t at = text.find("max ");
    return at == std::string::npos ? -1 : std::stoll(text.substr(at + 4));
  }

 private:
  static bool slurp(const std::string& path, std::string* text) {
    std::ifstream in(path);
    if (!in) return false;
    text->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
  }
  bool put(const std::string& file, const std::string& text) {
    std::ofstream out(dir_ + "/" + file);
    out << text << std::flush;
    return static_cast<bool>(out);
  }

  std::string dir_;
  std::string why_;
};

}  // namespace quindle::fsys::testing
