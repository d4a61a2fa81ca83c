// The walk against a file system that fails or changes at chosen calls, and
// the parallel walk against the one-thread walk on random trees.
#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "gtest/gtest.h"
#include "platform/errors/errors.h"
#include "platform/fsys/fsys_testing.h"
#include "platform/sync/sync.h"
#include "src/walk/dirwalk.h"
#include "src/walk/testtree_test.h"

namespace quindle::walk {
namespace {

using fsys::testing::FaultFileSystem;
using testtree::kWalkModes;
using testtree::TempDir;
using testtree::WalkMode;
using testtree::WalkModeName;
using testtree::WalkText;
using testtree::WriteFile;
using Op = FaultFileSystem::Op;

// root/ holds the tree of MakeFixtureTree (138 bytes): a.txt (10), b/,
// c/d.bin (100), c/e/f (5), dangling (7), hard (10), link_dir (1),
// link_file (5).
class DirWalkFaultTest : public ::testing::TestWithParam<WalkMode> {
 protected:
  void SetUp() override {
    testtree::RequireModesBatching(GetParam());
    if (IsSkipped() || HasFatalFailure()) return;
    root_ = dir_.path() + "/root";
    ASSERT_EQ(0, mkdir(root_.c_str(), 0755));
    ASSERT_NO_FATAL_FAILURE(testtree::MakeFixtureTree(root_));
  }

  std::string Walk(FaultFileSystem& fs, WalkOptions o = {}) {
    o.fs = &fs;
    return WalkText(testtree::DirSize(root_, GetParam().Options(o)));
  }
  std::string WalkWith(std::vector<FaultFileSystem::Fault> faults, WalkOptions o = {}) {
    FaultFileSystem fs(GetParam().System());
    for (auto& f : faults) fs.Add(std::move(f));
    return Walk(fs, o);
  }
  std::string P(const std::string& rel) const { return root_ + "/" + rel; }

  TempDir dir_;
  std::string root_;
};

TEST_P(DirWalkFaultTest, NameVanishedSinceTheListingIsAnError) {
  EXPECT_EQ("lstat " + P("a.txt") + ": no such file or directory",
            WalkWith({{.op = Op::Stat, .path = P("a.txt"), .before = [&] { unlink(P("a.txt").c_str()); }}}));
}

TEST_P(DirWalkFaultTest, DirectoryReplacedByAFileCountsAsThatFile) {
  EXPECT_EQ("ok 36", WalkWith({{.op = Op::Open, .path = P("c"), .before = [&] {
                                  ASSERT_EQ(0, system(("rm -r '" + P("c") + "'").c_str()));
                                  WriteFile(P("c"), "xyz");
                                }}}));
}

TEST_P(DirWalkFaultTest, DirectoryMovedWhileItsDescriptorWasGivenBack) {
  // With one kept descriptor every way up re-opens the parent through "..";
  // once d/d/d sits below the start instead, that leads somewhere else.
  const std::string chain = dir_.path() + "/chain";
  testtree::MakeChain(chain, 8);
  FaultFileSystem fs(GetParam().System());
  fs.Add({.op = Op::Open, .path = chain + "/d/d/d/d/d/d", .before = [&] {
            ASSERT_EQ(0, rename((chain + "/d/d/d").c_str(), (chain + "/moved").c_str()));
          }});
  root_ = chain;
  EXPECT_EQ("open " + chain + "/d/d: directory moved during the walk", Walk(fs, {.maxOpenDirs = 1}));
}

TEST_P(DirWalkFaultTest, DirectoryReadFailingHalfWay) {
  FaultFileSystem fs(GetParam().System());
  fs.LimitReads(48);  // one or two names a read
  fs.Add({.op = Op::ReadDir, .path = root_, .nth = 3, .err = EIO});
  EXPECT_EQ("readdirent " + root_ + ": input/output error", Walk(fs));
}

TEST_P(DirWalkFaultTest, SmallReadsGiveTheSameTotal) {
  FaultFileSystem fs(GetParam().System());
  fs.LimitReads(48);
  EXPECT_EQ("ok 138", Walk(fs));
}

TEST_P(DirWalkFaultTest, OutOfDescriptorsGivesBackAncestorsFirst) {
  for (int err : {EMFILE, ENFILE}) {
    SCOPED_TRACE(err);
    // Once: the walk closes root's descriptor, opens c/e and finds root
    // again through "..".
    EXPECT_EQ("ok 138", WalkWith({{.op = Op::Open, .path = P("c/e"), .err = err}}));
    // Always: nothing more to give back.
    EXPECT_EQ("open " + P("c/e") + ": " + ErrnoText(err),
              WalkWith({{.op = Op::Open, .path = P("c/e"), .nth = 0, .err = err}}));
  }
}

TEST_P(DirWalkFaultTest, FailuresOfEachCallNameTheirPath) {
  struct Row {
    FaultFileSystem::Fault fault;
    std::string want;
  } rows[] = {
      {{.op = Op::Stat, .path = P("c/d.bin"), .err = ENOMEM}, "lstat " + P("c/d.bin") + ": cannot allocate memory"},
      {{.op = Op::ReadDir, .path = P("c"), .err = ENOMEM}, "readdirent " + P("c") + ": cannot allocate memory"},
      {{.op = Op::Open, .path = P("c/e"), .nth = 0, .err = ENOMEM}, "open " + P("c/e") + ": cannot allocate memory"},
      {{.op = Op::Fstat, .path = P("b"), .err = EIO}, "fstat " + P("b") + ": input/output error"},
      {{.op = Op::Open, .path = root_, .err = EACCES}, "open " + root_ + ": permission denied"},
      {{.op = Op::Stat, .path = root_, .err = ENOMEM}, "lstat " + root_ + ": cannot allocate memory"},
  };
  for (Row& row : rows) {
    SCOPED_TRACE(row.want);
    EXPECT_EQ(row.want, WalkWith({row.fault}));
  }
}

TEST_P(DirWalkFaultTest, FirstErrorInVisitingOrderWins) {
  // Visiting order: a.txt b c c/d.bin c/e c/e/f dangling hard link_dir
  // link_file.
  EXPECT_EQ("open " + P("c/e") + ": permission denied", WalkWith({
                                                            {.op = Op::Stat, .path = P("link_file"), .err = EIO},
                                                            {.op = Op::Stat, .path = P("hard"), .err = EIO},
                                                            {.op = Op::Open, .path = P("c/e"), .nth = 0, .err = EACCES},
                                                        }));
  // The status query of dangling fails while root is listed, before c/e is
  // read, but c/e comes first.
  EXPECT_EQ("readdirent " + P("c/e") + ": input/output error", WalkWith({
                                                                   {.op = Op::Stat, .path = P("dangling"), .err = EIO},
                                                                   {.op = Op::ReadDir, .path = P("c/e"), .err = EIO},
                                                               }));
}

// Ten sub-directories of files; the error in the second one is met late
// (its status query is slow), the one in the ninth early.
TEST_P(DirWalkFaultTest, EarlierErrorMetLaterStillWins) {
  for (int i = 0; i < 10; ++i) {
    const std::string d = P("w" + std::to_string(i));
    ASSERT_EQ(0, mkdir(d.c_str(), 0755));
    for (int k = 0; k < 50; ++k) WriteFile(d + "/f" + std::to_string(k), "12");
  }
  EXPECT_EQ("lstat " + P("w1/f7") + ": permission denied",
            WalkWith({
                {.op = Op::Stat,
                 .path = P("w1/f7"),
                 .err = EACCES,
                 .before = [] { std::this_thread::sleep_for(std::chrono::milliseconds(100)); }},
                {.op = Op::Stat, .path = P("w8/f0"), .err = EIO},
            }));
}

TEST_P(DirWalkFaultTest, DirectoryThatIsItsOwnAncestorEndsTheWalk) {
  struct stat top;
  ASSERT_EQ(0, stat(root_.c_str(), &top));
  auto loop = [top](struct stat& st) {
    st.st_dev = top.st_dev;
    st.st_ino = top.st_ino;
  };
  EXPECT_EQ("open " + P("c/e") + ": circular directory structure",
            WalkWith({{.op = Op::Fstat, .path = P("c/e"), .alter = loop}}));
  // A sibling with the same identity is no loop (a bind mount can show one).
  struct stat c;
  ASSERT_EQ(0, stat(P("c").c_str(), &c));
  EXPECT_EQ("ok 138", WalkWith({{.op = Op::Fstat, .path = P("b"), .alter = [c](struct stat& st) {
                                   st.st_dev = c.st_dev;
                                   st.st_ino = c.st_ino;
                                 }}}));
}

// Ten sub-trees x0..x9, each x/y/z; in the last one (the first a walker
// hands over) z shows the identity of a directory above that sub-tree.
TEST_P(DirWalkFaultTest, LoopAboveAHandedOverSubTreeEndsTheWalk) {
  for (int i = 0; i < 10; ++i) ASSERT_EQ(0, system(("mkdir -p '" + P("x" + std::to_string(i)) + "/y/z'").c_str()));
  for (const std::string& above : {root_, P("x9")}) {
    SCOPED_TRACE(above);
    struct stat top;
    ASSERT_EQ(0, stat(above.c_str(), &top));
    EXPECT_EQ("open " + P("x9/y/z") + ": circular directory structure",
              WalkWith({{.op = Op::Fstat, .path = P("x9/y/z"), .alter = [top](struct stat& st) {
                           st.st_dev = top.st_dev;
                           st.st_ino = top.st_ino;
                         }}}));
  }
}

// An allocation that fails in any thread of the walk ends no thread and no
// process: the walk gives its total, walked again by one thread, or says
// that it ran out of memory.
TEST_P(DirWalkFaultTest, OutOfMemoryAnywhereEndsWithAnAnswer) {
  const bool alone = GetParam().storageThreads == 1;
  const std::string outOfMemory = "walk " + root_ + ": cannot allocate memory";
  FaultFileSystem clean(GetParam().System());
  ASSERT_EQ("ok 138", Walk(clean));
  // Once, at every call of the walk: only a walk in one thread has nothing
  // to fall back on.
  for (long call = 1; call <= clean.Calls(); ++call) {
    SCOPED_TRACE(call);
    EXPECT_EQ(alone ? outOfMemory : "ok 138", WalkWith({{.callIndex = call, .outOfMemory = true}}));
  }
  // Every time, in the sub-tree a helper is handed first.
  const std::pair<Op, std::string> everyTime[] = {
      {Op::Open, P("c")},   {Op::ReadDir, P("c")},   {Op::Stat, P("c/d.bin")},
      {Op::Open, P("c/e")}, {Op::ReadDir, P("c/e")}, {Op::Stat, P("c/e/f")},
  };
  for (const auto& [op, path] : everyTime) {
    SCOPED_TRACE(path);
    EXPECT_EQ(outOfMemory, WalkWith({{.op = op, .path = path, .nth = 0, .outOfMemory = true}}));
  }
}

// The start's own errors name it as given; errors below it name a path
// cleaned as one joined from its parts is.
TEST_P(DirWalkFaultTest, PathsBelowTheStartAreCleaned) {
  const std::string messy = dir_.path() + "//root/./c/..//";
  root_ = messy;
  EXPECT_EQ("open " + dir_.path() + "/root/b: permission denied",
            WalkWith({{.op = Op::Open, .nth = 2, .err = EACCES}}));
  EXPECT_EQ("lstat " + dir_.path() + "/root/c/d.bin: input/output error",
            WalkWith({{.op = Op::Stat, .path = messy + "/c/d.bin", .err = EIO}}));
  EXPECT_EQ("open " + messy + ": permission denied", WalkWith({{.op = Op::Open, .nth = 1, .err = EACCES}}));
}

TEST_P(DirWalkFaultTest, FaultAtAChosenCall) {
  // The first call is the status query of the start.
  EXPECT_EQ("lstat " + root_ + ": input/output error", WalkWith({{.callIndex = 1, .err = EIO}}));
}

INSTANTIATE_TEST_SUITE_P(Walks, DirWalkFaultTest, ::testing::ValuesIn(kWalkModes), WalkModeName);

// Below a limit the walk knows of, every walk gives what one walker gives:
// the total wherever one walker has room for the two directories it needs,
// and the same error below that.
TEST(DirWalkDescriptorTest, AnyKnownLimitGivesTheOneWalkerResult) {
  TempDir dir;
  const std::string base = dir.path() + "/t";
  const int64_t want = testtree::MakeBranchingTree(base, 4, 4);
  fsys::testing::ExpectBatchingWhereAllowed();
  for (size_t limit : {1, 2, 3, 4, 5, 6, 8, 12, 16, 24, 64}) {
    SCOPED_TRACE(limit);
    auto walk = [&](const WalkMode& mode) {
      FaultFileSystem fs(mode.System());
      fs.LimitDescriptors(limit);
      std::string text = WalkText(testtree::DirSize(base, mode.Options({.fs = &fs})));
      EXPECT_LE(fs.MostOpen(), limit) << mode.name;
      return text;
    };
    const std::string one = walk(kWalkModes[0]);
    if (limit >= 2) {
      EXPECT_EQ("ok " + std::to_string(want), one);
    }
    for (const WalkMode& mode : testtree::DescriptorLimitModes()) EXPECT_EQ(one, walk(mode)) << mode.name;
  }
}

// A shortage the walk was not told of (another part of the process, or the
// whole system, out of descriptors): walkers wait for each other's
// descriptors instead of failing at once, and the walk always ends with the
// total or the shortage.
TEST(DirWalkDescriptorTest, UntoldShortageEndsWithTheTotalOrTheShortage) {
  TempDir dir;
  const std::string base = dir.path() + "/t";
  const int64_t want = testtree::MakeBranchingTree(base, 4, 4);
  fsys::testing::ExpectBatchingWhereAllowed();
  for (size_t limit : {2, 4, 8, 16}) {
    for (const WalkMode& mode : testtree::DescriptorLimitModes()) {
      SCOPED_TRACE(std::to_string(limit) + " " + mode.name);
      FaultFileSystem fs(mode.System());
      fs.LimitDescriptors(limit, /*told=*/false);
      const std::string text = WalkText(testtree::DirSize(base, mode.Options({.fs = &fs})));
      if (text != "ok " + std::to_string(want)) {
        EXPECT_NE(std::string::npos, text.find(": too many open files")) << text;
      }
    }
  }
}

// Under a task limit the walk starts no more helper threads than the room
// allows (each is one task) and still gives the one-walker total.
TEST(DirWalkTaskTest, HelpersStayWithinTheTaskRoom) {
  TempDir dir;
  const std::string base = dir.path() + "/t";
  const int64_t want = testtree::MakeBranchingTree(base, 4, 4);
  for (int room : {0, 1, 3, INT_MAX}) {
    for (const WalkMode& mode : testtree::DescriptorLimitModes()) {
      SCOPED_TRACE(std::to_string(room) + " " + mode.name);
      FaultFileSystem fs(mode.System());
      fs.LimitTasks(room);
      sync::Mutex mu;
      std::set<pid_t> threads;
      fs.Add({.op = Op::Open, .nth = 0, .before = [&] {
                sync::MutexLock lock(mu);
                threads.insert(gettid());
              }});
      EXPECT_EQ("ok " + std::to_string(want), WalkText(testtree::DirSize(base, mode.Options({.fs = &fs}))));
      sync::MutexLock lock(mu);
      EXPECT_LE(threads.size(), static_cast<size_t>(std::min(room, mode.storageThreads - 1)) + 1);
    }
  }
}

// A walk whose walkers wait for ever (here: one never comes back from
// opening a directory, so the crew waits for its sub-tree) fails its test
// within the deadline, naming the test, instead of holding up the run.
TEST(WalkDeadlineTest, AHangingWalkFailsItsTestInSeconds) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempDir dir;
  const std::string base = dir.path() + "/t";
  testtree::MakeBranchingTree(base, 3, 3);
  EXPECT_EXIT(
      {
        FaultFileSystem fs(fsys::System());
        fs.Add({.op = Op::Open, .nth = 5, .before = [] {
                  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
                }});
        (void)testtree::DirSize(base, kWalkModes[3].Options({.fs = &fs}), std::chrono::seconds(2));
      },
      ::testing::ExitedWithCode(1), "WalkDeadlineTest.AHangingWalkFailsItsTestInSeconds: the walk of .* did not end");
}

}  // namespace
}  // namespace quindle::walk
