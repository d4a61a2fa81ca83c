#include "src/walk/dirwalk.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "platform/fsys/batching_testing.h"
#include "platform/fsys/fsys_testing.h"
#include "src/walk/testtree_test.h"

namespace quindle::walk {
namespace {

using testtree::AsNobody;
using testtree::kWalkModes;
using testtree::TempDir;
using testtree::WalkMode;
using testtree::WalkModeName;
using testtree::WalkModeTest;
using testtree::WalkText;
using testtree::WriteFile;

// root/
//   a.txt        10 bytes
//   b/           empty
//   c/d.bin      100 bytes
//   c/e/f        5 bytes
//   link_file -> a.txt       5
//   link_dir  -> c           1
//   dangling  -> nowhere     7
//   hard         hard link of a.txt, 10 (once per name)
//   fifo         0, never opened (opening it would block the test)
//   sock         0
class DirWalkTreeTest : public WalkModeTest {
 protected:
  void SetUp() override {
    WalkModeTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    root_ = dir_.path() + "/root";
    ASSERT_EQ(0, mkdir(root_.c_str(), 0755));
    ASSERT_NO_FATAL_FAILURE(testtree::MakeFixtureTree(root_));
    ASSERT_EQ(0, mkfifo((root_ + "/fifo").c_str(), 0644));
    int s = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(s, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string sockPath = root_ + "/sock";
    ASSERT_LT(sockPath.size(), sizeof addr.sun_path);
    std::memcpy(addr.sun_path, sockPath.c_str(), sockPath.size() + 1);
    ASSERT_EQ(0, bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
    close(s);
  }

  TempDir dir_;
  std::string root_;
};

TEST_P(DirWalkTreeTest, SizesEverythingBelowWithoutFollowingLinks) {
  EXPECT_EQ("ok 138", WalkText(Walk(root_)));
  EXPECT_EQ("ok 138", WalkText(Walk(root_ + "/")));
  EXPECT_EQ("ok 105", WalkText(Walk(root_ + "/c")));
  EXPECT_EQ("ok 0", WalkText(Walk(root_ + "/b")));
}

TEST_P(DirWalkTreeTest, StartingLinkToDirectoryWalksItsTarget) {
  // The link's own length would be 1; the directory it names holds 105.
  EXPECT_EQ("ok 105", WalkText(Walk(root_ + "/link_dir")));
}

TEST_P(DirWalkTreeTest, StartThatIsNoDirectoryGivesItsOwnLinkStatusSize) {
  EXPECT_EQ("ok 10", WalkText(Walk(root_ + "/a.txt")));
  EXPECT_EQ("ok 5", WalkText(Walk(root_ + "/link_file")));
  EXPECT_EQ("ok 7", WalkText(Walk(root_ + "/dangling")));
  EXPECT_EQ("ok 0", WalkText(Walk(root_ + "/fifo")));
}

TEST_P(DirWalkTreeTest, MissingPathsFailWithTheirPath) {
  struct Row {
    std::string path;
    std::string want;
  } rows[] = {
      {root_ + "/none", "lstat " + root_ + "/none: no such file or directory"},
      {"", "lstat : no such file or directory"},
      // Never cut at the NUL: root_ itself exists.
      {root_ + std::string("\0/x", 3), "lstat " + root_ + std::string("\0/x", 3) + ": no such file or directory"},
      {root_ + "/a.txt/x", "lstat " + root_ + "/a.txt/x: not a directory"},
      {"/" + std::string(5000, 'x'), "lstat /" + std::string(5000, 'x') + ": file name too long"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    EXPECT_EQ(row.want, WalkText(Walk(row.path)));
  }
}

TEST_P(DirWalkTreeTest, CountsOneLevelByLinkStatus) {
  const fsys::Fd dir = fsys::System().OpenPath(root_, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_TRUE(dir);
  auto counts = countEntries(dir.Get(), root_, GetParam().System());
  ASSERT_TRUE(counts) << counts.error().Message();
  // a.txt link_file link_dir dangling hard fifo sock; b c
  EXPECT_EQ(7, counts->files);
  EXPECT_EQ(2, counts->dirs);
}

TEST_P(WalkModeTest, SumsDirectoriesLargerThanOneListingBuffer) {
  TempDir dir;
  const std::string base = dir.path() + "/big";
  ASSERT_EQ(0, mkdir(base.c_str(), 0755));
  int64_t want = 0;
  for (int i = 0; i < 3000; ++i) {
    std::string name = base + "/" + std::string(60, 'n') + std::to_string(i);
    WriteFile(name, std::string(i % 7, 'x'));
    want += i % 7;
  }
  // The ring's answers are counted in the thread that walks.
  int64_t answersBefore = -1;
  int64_t answersAfter = -1;
  Result<Totals> walked = Totals{};
  io::testing::FinishWithin(testtree::kWalkDeadline, "the walk", [&] {
    answersBefore = fsys::testing::RingAnswers();
    walked = dirSize(base, GetParam().Options());
    answersAfter = fsys::testing::RingAnswers();
  });
  EXPECT_EQ("ok " + std::to_string(want), WalkText(walked));
  if (answersBefore >= 0 && answersAfter >= 0) {
    // The calling thread lists the root itself: in the batched modes all
    // its names are asked through its ring (the helpers' rings end with
    // them), in the plain ones none.
    EXPECT_EQ(GetParam().batched ? 3000 : 0, answersAfter - answersBefore);
  }
  const fsys::Fd bigDir = fsys::System().OpenPath(base, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_TRUE(bigDir);
  auto counts = countEntries(bigDir.Get(), base, GetParam().System());
  ASSERT_TRUE(counts);
  EXPECT_EQ(3000, counts->files);
  EXPECT_EQ(0, counts->dirs);
}

// The walk's threads run as the caller's thread does: a policy that a busy
// host punishes (a batch thread waits behind every running process after
// each read from storage) is never chosen for it, and one that an agent
// chose (batch, idle) is kept. Each case runs in a thread of its own
// (FinishWithin's), so that the test's thread keeps its policy whatever
// happens.
TEST_P(WalkModeTest, ThreadsKeepTheCallersPolicy) {
  TempDir dir;
  const std::string base = dir.path() + "/t";
  const int64_t want = testtree::MakeBranchingTree(base, 3, 3);
  for (int policy : {SCHED_OTHER, SCHED_BATCH, SCHED_IDLE}) {
    SCOPED_TRACE(policy);
    fsys::testing::FaultFileSystem fs(GetParam().System());
    std::mutex mu;
    std::set<int> seen;
    fs.Add({.op = fsys::testing::FaultFileSystem::Op::Open, .nth = 0, .before = [&] {
              std::lock_guard lock(mu);
              seen.insert(sched_getscheduler(0));
            }});
    int set = -1, after = -1;
    Result<Totals> walked = Totals{};
    io::testing::FinishWithin(std::chrono::seconds(120), "the walk", [&] {
      sched_param param{};
      set = sched_setscheduler(0, policy, &param);
      walked = Walk(base, WalkOptions{.fs = &fs});
      after = sched_getscheduler(0);
    });
    if (set != 0) GTEST_SKIP() << "scheduling policies are refused here";
    EXPECT_EQ("ok " + std::to_string(want), WalkText(walked));
    EXPECT_EQ(std::set<int>{policy}, seen);
    EXPECT_EQ(policy, after);
  }
}

// How many threads walk: the memory width while directories come from the
// cache, however often they are asked about, and while a busy CPU makes
// them slow (more threads would only take more of its time); the storage
// width while the walkers wait off the CPU (here: every open sleeps, as on
// a disk, a network or a FUSE server, and no block is read). The walking
// threads are told apart by the threads that open directories.
TEST(WalkWidthTest, WidensOnlyWhileWalkersWaitOffTheCpu) {
  TempDir dir;
  const std::string base = dir.path() + "/t";
  const int64_t want = testtree::MakeBranchingTree(base, 4, 4);
  const struct {
    const char* name;
    bool busy;
    std::chrono::microseconds openTakes;
    size_t least, most;
  } rows[] = {
      {"from the cache", false, std::chrono::microseconds(0), 1, 1},
      {"a busy CPU", true, std::chrono::microseconds(0), 1, 1},
      {"waiting off the CPU", false, std::chrono::microseconds(1000), 2, 4},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fsys::testing::FaultFileSystem fs(fsys::System());
    std::mutex mu;
    std::set<std::thread::id> walkers;
    fs.Add({.op = fsys::testing::FaultFileSystem::Op::Open, .nth = 0, .before = [&] {
              {
                std::lock_guard lock(mu);
                walkers.insert(std::this_thread::get_id());
              }
              std::this_thread::sleep_for(row.openTakes);
            }});
    // The busy CPU: the walk and a thread that spins, both held to one CPU
    // (the walk's threads inherit the caller's).
    cpu_set_t was;
    ASSERT_EQ(0, sched_getaffinity(0, sizeof was, &was));
    std::atomic<bool> spin{row.busy};
    std::thread spinner;
    if (row.busy) {
      cpu_set_t one;
      CPU_ZERO(&one);
      for (int c = 0; c < CPU_SETSIZE; ++c) {
        if (CPU_ISSET(c, &was)) {
          CPU_SET(c, &one);
          break;
        }
      }
      ASSERT_EQ(0, sched_setaffinity(0, sizeof one, &one));
      spinner = std::thread([&] {
        while (spin.load(std::memory_order_relaxed)) {
        }
      });
    }
    const WalkOptions options{.threads = 1,
                              .storageThreads = 4,
                              .mostThreads = 4,
                              .parallelAfter = 0,
                              .slowDirectory = std::chrono::nanoseconds(0),
                              .queries = WalkOptions::Queries::kPlain,
                              .fs = &fs};
    const std::string got = WalkText(testtree::DirSize(base, options));
    spin.store(false);
    if (spinner.joinable()) spinner.join();
    ASSERT_EQ(0, sched_setaffinity(0, sizeof was, &was));
    EXPECT_EQ("ok " + std::to_string(want), got);
    EXPECT_LE(row.least, walkers.size());
    EXPECT_GE(row.most, walkers.size());
  }
}

// While its walkers wait, the walk adds walkers as long as that raises its
// rate: past its storage width where the file system answers many requests
// at once, and by a step or two at most where it answers one at a time (a
// window in which a loaded machine held the walk back makes the next one
// look faster, and may pay for one step more than the rate deserves).
TEST(WalkWidthTest, ClimbsWhileMoreWalkersListFaster) {
  TempDir dir;
  const std::string base = dir.path() + "/t";
  const int64_t want = testtree::MakeBranchingTree(base, 3, 12);
  const struct {
    const char* name;
    bool oneAtATime;
    size_t least, most;
  } rows[] = {
      {"many requests at once", false, 3, 16},
      {"one request at a time", true, 1, 4},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fsys::testing::FaultFileSystem fs(fsys::System());
    std::mutex mu;
    std::mutex server;  // the one request at a time
    std::set<std::thread::id> walkers;
    fs.Add({.op = fsys::testing::FaultFileSystem::Op::Open, .nth = 0, .before = [&] {
              {
                std::lock_guard lock(mu);
                walkers.insert(std::this_thread::get_id());
              }
              std::unique_lock one(server, std::defer_lock);
              if (row.oneAtATime) one.lock();
              std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }});
    const WalkOptions options{.threads = 1,
                              .storageThreads = 2,
                              .mostThreads = 16,
                              .parallelAfter = 0,
                              .slowDirectory = std::chrono::nanoseconds(0),
                              .queries = WalkOptions::Queries::kPlain,
                              .fs = &fs};
    EXPECT_EQ("ok " + std::to_string(want), WalkText(testtree::DirSize(base, options)));
    std::lock_guard lock(mu);
    EXPECT_LE(row.least, walkers.size());
    EXPECT_GE(row.most, walkers.size());
  }
}

// A file system whose status queries cost the process made-up CPU time,
// so much a name in a batch and so much a plain call, the two swapped once
// swapAfter names were queried; it keeps the way each name was queried.
class CostlyQueries : public fsys::testing::ForwardingFileSystem {
 public:
  CostlyQueries(int64_t batchedNs, int64_t plainNs, int64_t swapAfter)
      : ForwardingFileSystem(fsys::BatchedSystem()), cost_{plainNs, batchedNs}, swapAfter_(swapAfter) {}

  void StatMany(int dirfd, std::span<fsys::StatItem> items) override {
    charge(items.size(), true);
    inner().StatMany(dirfd, items);
  }
  int StatAt(int dirfd, const char* name, struct stat* st, int flags) override {
    charge(1, false);
    return inner().StatAt(dirfd, name, st, flags);
  }
  int64_t CpuTime() override {
    std::lock_guard lock(mu_);
    return inner().CpuTime() + charged_;
  }
  // Of the last quarter of the names queried, the share queried in batches.
  double LateBatchedShare() {
    std::lock_guard lock(mu_);
    const size_t from = ways_.size() * 3 / 4;
    const auto batched = std::count(ways_.begin() + static_cast<std::ptrdiff_t>(from), ways_.end(), true);
    return static_cast<double>(batched) / static_cast<double>(std::max<size_t>(1, ways_.size() - from));
  }

 private:
  void charge(size_t names, bool batched) {
    std::lock_guard lock(mu_);
    for (size_t i = 0; i < names; ++i) {
      const bool swapped = static_cast<int64_t>(ways_.size()) >= swapAfter_;
      charged_ += cost_[batched != swapped ? 1 : 0];
      ways_.push_back(batched);
    }
  }

  std::mutex mu_;
  const int64_t cost_[2];  // plain, batched
  const int64_t swapAfter_;
  int64_t charged_ = 0;
  std::vector<bool> ways_;
};

// The walk queries the way that costs the process less CPU time per entry,
// keeps checking, and changes when the other way becomes cheaper; the total
// is the same throughout.
TEST(QueryMethodTest, TakesTheWayThatCostsLessCpu) {
  TempDir dir;
  const std::string base = dir.path() + "/t";
  const int64_t want = testtree::MakeBranchingTree(base, 4, 7);
  constexpr int64_t kNever = std::numeric_limits<int64_t>::max();
  int64_t entries = 0;
  int64_t names = 0;  // queried: all but directories
  for (const auto& e : std::filesystem::recursive_directory_iterator(base)) {
    ++entries;
    if (!e.is_directory()) ++names;
  }
  const struct {
    const char* name;
    int64_t batchedNs, plainNs, swapAfter;  // -1: half way
    bool lateBatched;
  } rows[] = {
      {"batches cost more", 50'000, 0, kNever, false},
      {"plain calls cost more", 0, 50'000, kNever, true},
      {"plain calls cost more, then batches", 0, 50'000, -1, false},
  };
  for (const auto& row : rows) {
    for (int threads : {1, 3}) {
      SCOPED_TRACE(std::string(row.name) + ", " + std::to_string(threads) + " walkers");
      CostlyQueries fs(row.batchedNs, row.plainNs, row.swapAfter < 0 ? names / 2 : row.swapAfter);
      WalkReport report;
      const WalkOptions options{.threads = threads,
                                .storageThreads = threads,
                                .parallelAfter = 0,
                                .methodTurn = 100,
                                .fs = &fs,
                                .report = &report};
      EXPECT_EQ("ok " + std::to_string(want), WalkText(testtree::DirSize(base, options)));
      const double late = fs.LateBatchedShare();
      if (row.lateBatched) {
        EXPECT_GE(late, 0.75);
      } else {
        EXPECT_LE(late, 0.25);
      }
      EXPECT_EQ(entries, report.entries);
      EXPECT_EQ(names, report.batched + report.plain);
    }
  }
}

// A branching tree walked with very few open descriptors: every way back up
// re-opens the parent through "..", and the total must not change.
TEST_P(WalkModeTest, FewOpenDescriptorsGiveTheSameTotal) {
  TempDir dir;
  const std::string base = dir.path() + "/t";
  int64_t want = testtree::MakeBranchingTree(base, 5, 3);
  for (int cap : {1, 2, 3, 128}) {
    SCOPED_TRACE(cap);
    EXPECT_EQ("ok " + std::to_string(want), WalkText(Walk(base, WalkOptions{.maxOpenDirs = cap})));
  }
}

TEST_P(WalkModeTest, PermissionErrorsFirstInByteOrderEndTheWalk) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to create a child that drops its rights";
  TempDir dir;
  ASSERT_EQ(0, chmod(dir.path().c_str(), 0755));
  const std::string base = dir.path() + "/p";
  ASSERT_EQ(0, mkdir(base.c_str(), 0755));
  WriteFile(base + "/0file", "xx");
  // "B" sorts before "a": both are locked, the first one is reported.
  for (const char* name : {"/B", "/a", "/readonly"}) ASSERT_EQ(0, mkdir((base + name).c_str(), 0755));
  WriteFile(base + "/readonly/inner", "x");
  ASSERT_EQ(0, chmod((base + "/B").c_str(), 0));
  ASSERT_EQ(0, chmod((base + "/a").c_str(), 0));
  ASSERT_EQ(0, chmod((base + "/readonly").c_str(), 0444));

  struct Row {
    std::string path;
    std::string want;
  } rows[] = {
      {base, "open " + base + "/B: permission denied"},
      {base + "/a", "open " + base + "/a: permission denied"},
      // Listed but not searchable: the status of its entry fails.
      {base + "/readonly", "lstat " + base + "/readonly/inner: permission denied"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    EXPECT_EQ(row.want, AsNobody([&] { return WalkText(Walk(row.path)); }));
  }
  EXPECT_EQ("ok 2", WalkText(Walk(base + "/0file")));
}

INSTANTIATE_TEST_SUITE_P(Walks, WalkModeTest, ::testing::ValuesIn(kWalkModes), WalkModeName);
INSTANTIATE_TEST_SUITE_P(Walks, DirWalkTreeTest, ::testing::ValuesIn(kWalkModes), WalkModeName);

}  // namespace
}  // namespace quindle::walk
