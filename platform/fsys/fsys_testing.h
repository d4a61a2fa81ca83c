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

#include <algorithm>
#include <cerrno>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "platform/fsys/fsys.h"
#include "platform/sync/sync.h"

namespace quindle::fsys::testing {

// Passes every call on to inner: a test's file system derives from it and
// overrides only the calls it changes.
class ForwardingFileSystem : public FileSystem {
 public:
  explicit ForwardingFileSystem(FileSystem& inner = System()) : inner_(inner) {}

  int OpenAt(int dirfd, const char* name, int flags) override { return inner_.OpenAt(dirfd, name, flags); }
  int StatAt(int dirfd, const char* name, struct stat* st, int flags) override {
    return inner_.StatAt(dirfd, name, st, flags);
  }
  int Fstat(int fd, struct stat* st) override { return inner_.Fstat(fd, st); }
  ssize_t ReadDir(int fd, void* buf, size_t len) override { return inner_.ReadDir(fd, buf, len); }
  void Close(int fd) override { inner_.Close(fd); }
  void StatMany(int dirfd, std::span<StatItem> items) override { inner_.StatMany(dirfd, items); }
  int64_t StorageReads() override { return inner_.StorageReads(); }
  int DescriptorRoom() override { return inner_.DescriptorRoom(); }

 protected:
  FileSystem& inner() { return inner_; }

 private:
  FileSystem& inner_;
};

class FaultFileSystem : public ForwardingFileSystem {
 public:
  enum class Op { Open, Stat, Fstat, ReadDir };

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
  size_t MostOpen() {
    sync::MutexLock lock(mu_);
    return mostOpen_;
  }
  long Calls() {
    sync::MutexLock lock(mu_);
    return calls_;
  }

  int OpenAt(int dirfd, const char* name, int flags) override {
    const std::string path = join(dirfd, name);
    Hit hit = take(Op::Open, path);
    if (hit.err != 0) return -hit.err;
    sync::MutexLock lock(mu_);
    if (descriptorLimit_ != 0 && paths_.size() >= descriptorLimit_) return -EMFILE;
    int fd = inner().OpenAt(dirfd, name, flags);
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
  void Close(int fd) override {
    {
      sync::MutexLock lock(mu_);
      paths_.erase(fd);
    }
    inner().Close(fd);
  }
  // Names that a fault may concern go one by one through StatAt; the rest
  // go to the real file system as one batch, as they would without faults.
  void StatMany(int dirfd, std::span<StatItem> items) override {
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

  bool mayHit(Op op, const std::string& path) {
    sync::MutexLock lock(mu_);
    for (const Entry& e : faults_) {
      if (e.fault.op == op && (e.fault.callIndex != 0 || e.fault.path.empty() || e.fault.path == path)) return true;
    }
    return false;
  }

  Hit take(Op op, const std::string& path) {
    std::function<void()> before;
    Hit hit;
    {
      sync::MutexLock lock(mu_);
      const long index = ++calls_;
      for (Entry& e : faults_) {
        const Fault& f = e.fault;
        bool fires;
        if (f.callIndex != 0) {
          fires = f.callIndex == index;
        } else {
          if (f.op != op || (!f.path.empty() && f.path != path)) continue;
          ++e.matched;
          fires = f.nth == 0 || f.nth == e.matched;
        }
        if (!fires) continue;
        if (f.before) before = f.before;
        if (f.alter) hit.alter = f.alter;
        if (f.err != 0) hit.err = f.err;
        break;
      }
    }
    if (before) before();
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
};

}  // namespace quindle::fsys::testing
