// File trees for the handler's tests.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "platform/fsys/batching_testing.h"
#include "platform/fsys/fsys.h"
#include "platform/fsys/fsys_testing.h"
#include "platform/io/io_testing.h"
#include "src/walk/dirwalk.h"

namespace quindle::walk::testtree {

// A file system whose every directory seems to wait off the CPU (on a
// disk, say) for a few directories in a row, then to come from memory for
// longer: a walk on it widens and narrows again and again. Each thread's
// CPU time is made up: it stands still across a wait and keeps up with the
// wall clock otherwise.
class StorageWaitsFileSystem : public fsys::testing::ForwardingFileSystem {
 public:
  explicit StorageWaitsFileSystem(fsys::FileSystem& inner) : ForwardingFileSystem(inner) {}

  std::optional<ThreadTimes> ThreadTime() override {
    thread_local int64_t cpu = 0;
    thread_local std::chrono::steady_clock::time_point last = std::chrono::steady_clock::now();
    const auto now = std::chrono::steady_clock::now();
    // 3 directories of 32 wait: enough to widen, and the 29 after them
    // narrow the walk again.
    const long n = asked_.fetch_add(1, std::memory_order_relaxed);
    if (n % 32 >= 3) cpu += std::chrono::duration_cast<std::chrono::nanoseconds>(now - last).count();
    last = now;
    return ThreadTimes{cpu, 0};
  }

 private:
  std::atomic<long> asked_{0};
};

// The ways to walk a tree; every walk test runs with each: in one thread
// and with helper threads from the start, with plain status calls and with
// batched ones (through io_uring: RequireModesBatching), and one walker
// that widens to four and narrows again as directories seem to wait on
// storage.
struct WalkMode {
  const char* name;
  int threads;
  int storageThreads;
  bool batched;
  bool storageWaits = false;

  fsys::FileSystem& System() const {
    static StorageWaitsFileSystem plainWaits(fsys::System());
    static StorageWaitsFileSystem batchedWaits(fsys::BatchedSystem());
    if (storageWaits) return batched ? batchedWaits : plainWaits;
    return batched ? fsys::BatchedSystem() : fsys::System();
  }
  WalkOptions Options(WalkOptions o = {}) const {
    o.threads = threads;
    o.storageThreads = storageThreads;
    o.parallelAfter = 0;
    o.queries = batched ? WalkOptions::Queries::kBatched : WalkOptions::Queries::kPlain;
    if (storageWaits) o.slowDirectory = std::chrono::nanoseconds(0);
    if (o.fs == nullptr) o.fs = &System();
    return o;
  }
};

inline const WalkMode kWalkModes[] = {
    {"Single", 1, 1, false},        {"SingleBatched", 1, 1, true},  {"Parallel", 3, 3, true},
    {"ParallelPlain", 3, 3, false}, {"Widening", 1, 4, true, true},
};

// The walks that must give the one-walker result under a descriptor limit:
// a crew from the start, one that widens far past the CPUs, and one that
// widens and narrows as its directories seem to wait on storage.
inline std::vector<WalkMode> DescriptorLimitModes() {
  return {WalkMode{"Parallel", 4, 4, true}, WalkMode{"WideFromStart", 8, 8, false},
          WalkMode{"Widening", 1, 8, true, true}};
}

// A test in a batched mode means something only where its status queries
// really go through io_uring: it is skipped where the kernel refuses
// io_uring, and fails where the kernel allows it but the batched system
// would make plain calls. Tests that compare the modes with each other run
// everywhere and check only the second (fsys::testing::ExpectBatchingWhereAllowed).
inline void RequireModesBatching(const WalkMode& mode) {
  if (mode.batched) fsys::testing::RequireBatching();
}

// Test listings name the mode instead of dumping the struct's bytes.
inline void PrintTo(const WalkMode& m, std::ostream* os) { *os << m.name; }

inline std::string WalkModeName(const ::testing::TestParamInfo<WalkMode>& info) { return info.param.name; }

// How long any one walk of a test may take: a walk that hangs (walkers
// that wait for each other for ever) ends the test program by then, naming
// the test, instead of holding up ctest for its ten minutes. Far above the
// slowest walk of the tests under a sanitizer on a loaded machine.
inline constexpr std::chrono::seconds kWalkDeadline{60};

// dirSize under a deadline: every walk test walks through this.
inline Result<Totals> DirSize(const std::string& path, const WalkOptions& options = {},
                              std::chrono::nanoseconds deadline = kWalkDeadline) {
  std::optional<Result<Totals>> result;
  io::testing::FinishWithin(deadline, "the walk of " + path, [&] { result.emplace(dirSize(path, options)); });
  return std::move(*result);
}

// A test run in every walk mode (INSTANTIATE_TEST_SUITE_P over kWalkModes),
// each walk under the deadline of DirSize.
class WalkModeTest : public ::testing::TestWithParam<WalkMode> {
 protected:
  void SetUp() override { RequireModesBatching(GetParam()); }

  static Result<Totals> Walk(const std::string& path, WalkOptions o = {}) {
    return DirSize(path, GetParam().Options(o));
  }
};

inline std::string WalkText(const Result<Totals>& r) {
  return r ? "ok " + std::to_string(r->size) : r.error().Message();
}

using io::testing::TempDir;

inline void WriteFileAt(int dirfd, const std::string& name, const std::string& data) {
  int fd = openat(dirfd, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << name;
  ASSERT_EQ(static_cast<ssize_t>(data.size()), write(fd, data.data(), data.size())) << name;
  close(fd);
}

inline void WriteFile(const std::string& path, const std::string& data) { WriteFileAt(AT_FDCWD, path, data); }

// The tree both the walk and the command tests measure, below an existing
// directory root:
//   a.txt (10 bytes), b/, c/d.bin (100), c/e/f (5), link_file -> a.txt,
//   link_dir -> c, dangling -> nowhere, hard (a hard link to a.txt).
inline void MakeFixtureTree(const std::string& root) {
  WriteFile(root + "/a.txt", std::string(10, 'a'));
  ASSERT_EQ(0, mkdir((root + "/b").c_str(), 0755));
  ASSERT_EQ(0, mkdir((root + "/c").c_str(), 0755));
  WriteFile(root + "/c/d.bin", std::string(100, 'd'));
  ASSERT_EQ(0, mkdir((root + "/c/e").c_str(), 0755));
  WriteFile(root + "/c/e/f", "fffff");
  ASSERT_EQ(0, symlink("a.txt", (root + "/link_file").c_str()));
  ASSERT_EQ(0, symlink("c", (root + "/link_dir").c_str()));
  ASSERT_EQ(0, symlink("nowhere", (root + "/dangling").c_str()));
  ASSERT_EQ(0, link((root + "/a.txt").c_str(), (root + "/hard").c_str()));
}

// A chain base/d/d/.../d of the given depth, made through descriptors so that
// it can go far beyond PATH_MAX. Every 1000th level holds a 1-byte file, the
// last a 7-byte file. Returns the total size of the files.
inline int64_t MakeChain(const std::string& base, int depth) {
  int64_t total = 0;
  EXPECT_EQ(0, mkdir(base.c_str(), 0755));
  int fd = open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  for (int i = 1; i <= depth && fd >= 0; ++i) {
    EXPECT_EQ(0, mkdirat(fd, "d", 0755));
    int next = openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    EXPECT_GE(next, 0);
    close(fd);
    fd = next;
    if (i % 1000 == 0) {
      WriteFileAt(fd, "f", "1");
      total += 1;
    }
  }
  WriteFileAt(fd, "last", "1234567");
  total += 7;
  close(fd);
  return total;
}

// A tree of the given depth and fan-out with files of different sizes at
// every level. Returns the total size of the files.
inline int64_t MakeBranchingTree(const std::string& base, int depth, int fanout) {
  EXPECT_EQ(0, mkdir(base.c_str(), 0755));
  int64_t total = 0;
  for (int i = 0; i < fanout; ++i) {
    std::string data(static_cast<size_t>(depth * 10 + i), 'x');
    WriteFile(base + "/f" + std::to_string(i), data);
    total += static_cast<int64_t>(data.size());
    if (depth > 1) total += MakeBranchingTree(base + "/d" + std::to_string(i), depth - 1, fanout);
  }
  return total;
}

// Runs fn in a forked child and returns the text it produced, or "child
// failed: <status>" when the child did not end within the limit (killed,
// and the test fails) or did not end with status 0. The default limit is
// far above the slowest such walk, a few minutes under AddressSanitizer on
// a loaded machine.
template <class Fn>
inline std::string InChild(Fn fn, std::chrono::nanoseconds limit = std::chrono::minutes(15)) {
  int p[2];
  if (pipe(p) != 0) return "pipe failed";
  pid_t pid = fork();
  if (pid == 0) {
    close(p[0]);
    std::string out = fn();
    if (write(p[1], out.data(), out.size()) != static_cast<ssize_t>(out.size())) _exit(3);
    _exit(0);
  }
  close(p[1]);
  io::testing::ChildEnd end = io::testing::AwaitChild(pid, p[0], limit);
  close(p[0]);
  if (!WIFEXITED(end.status) || WEXITSTATUS(end.status) != 0) return "child failed: " + std::to_string(end.status);
  return end.out;
}

// Runs fn in a child that has dropped root's rights (uid/gid 65534) and
// returns the text it produced, so that permission errors are real.
template <class Fn>
inline std::string AsNobody(Fn fn) {
  return InChild([&] {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    return fn();
  });
}

}  // namespace quindle::walk::testtree
