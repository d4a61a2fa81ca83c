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

// The walks that must give the one-walker result under a descriptor limit:
// a crew from the start, one that widens far past the CPUs, and one that
// widens and narrows as its directories seem to wait on storage.
std::vector<WalkMode> descriptorLimitModes() {
  return {WalkMode{"Parallel", 4, 4, true}, WalkMode{"WideFromStart", 8, 8, false},
          WalkMode{"Widening", 1, 8, true, true}};
}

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
    for (const WalkMode& mode : descriptorLimitModes()) EXPECT_EQ(one, walk(mode)) << mode.name;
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
    for (const WalkMode& mode : descriptorLimitModes()) {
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

// The same under a real limit, set in a child: the room is counted from the
// descriptors the process holds, its io_uring rings included.
TEST(DirWalkDescriptorTest, ProcessLimitGivesTheOneWalkerResult) {
#ifdef __SANITIZE_ADDRESS__
  // The sanitizer build checks every virtual call's object, and the check
  // opens a pipe to probe memory: under a limit of a few descriptors it
  // fails and reports objects as invalid. The test with a limit on the fake
  // above covers the same sharing there; ThreadSanitizer runs this one.
  GTEST_SKIP() << "the sanitizers' own checks need descriptors";
#endif
  TempDir dir;
  const std::string base = dir.path() + "/t";
  const int64_t want = testtree::MakeBranchingTree(base, 4, 4);
  // The walks run in the child's own thread, whose ring stays (a thread
  // of FinishWithin's would set up a ring of its own for each walk); the
  // child's time limit is their deadline.
  const std::string out = testtree::InChild([&] {
    // A first walk settles this thread's io_uring ring (set up, or dropped
    // when it is the parent's); from then on it holds what it holds. Every
    // call below is made once before the limit is lowered, so that a
    // sanitizer's first look at each dynamic type (which opens a pipe) is
    // behind it.
    (void)dirSize(base, kWalkModes[1].Options());
    (void)fsys::System().DescriptorRoom();
    for (const WalkMode& mode : descriptorLimitModes()) (void)dirSize(base, mode.Options());
    rlimit was{};
    getrlimit(RLIMIT_NOFILE, &was);
    std::string out;
    int room = -1;
    for (rlim_t limit = 3; limit < was.rlim_cur && room < 12; ++limit) {
      rlimit lim{limit, was.rlim_max};
      if (setrlimit(RLIMIT_NOFILE, &lim) != 0) _exit(2);
      const int now = fsys::System().DescriptorRoom();
      if (now == room) continue;
      room = now;
      const std::string one = WalkText(dirSize(base, kWalkModes[1].Options()));
      out += std::to_string(room) + ": " + one + "\n";
      for (const WalkMode& mode : descriptorLimitModes()) {
        const std::string text = WalkText(dirSize(base, mode.Options()));
        if (text != one) out += "  " + std::string(mode.name) + " gave " + text + "\n";
      }
    }
    return out;
  });
  // From two descriptors of room on, one walker measures the tree.
  std::string wantOut;
  for (int room = 0; room <= 12; ++room) {
    wantOut += std::to_string(room) + ": " +
               (room >= 2 ? "ok " + std::to_string(want)
                          : "open " + base + (room == 1 ? "/d0" : "") + ": too many open files") +
               "\n";
  }
  EXPECT_EQ(wantOut, out);
}

// Under a task limit the walk starts no more helper threads than the room
// allows (each is one task) and still gives the one-walker total.
TEST(DirWalkTaskTest, HelpersStayWithinTheTaskRoom) {
  TempDir dir;
  const std::string base = dir.path() + "/t";
  const int64_t want = testtree::MakeBranchingTree(base, 4, 4);
  for (int room : {0, 1, 3, INT_MAX}) {
    for (const WalkMode& mode : descriptorLimitModes()) {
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

// The same under a real pids cgroup, in a child that has it to itself:
// the walk's threads and its rings' kernel workers together never meet the
// limit, so the kernel refuses no task start.
TEST(DirWalkTaskTest, PidsLimitRefusesNoTaskStart) {
#if defined(__SANITIZE_THREAD__)
  // Its runtime starts a thread of its own, which the limit counts.
  GTEST_SKIP() << "ThreadSanitizer's own threads count against the task limit";
#endif
  TempDir dir;
  const std::string base = dir.path() + "/t";
  const int64_t want = testtree::MakeBranchingTree(base, 4, 6);
  for (int most : {2, 4, 8}) {
    SCOPED_TRACE(most);
    fsys::testing::PidsCgroup cgroup(most);
    if (!cgroup.Unavailable().empty()) GTEST_SKIP() << cgroup.Unavailable();
    const std::string out = testtree::InChild([&] {
      if (!cgroup.Enter()) return std::string("cannot enter the cgroup");
      std::string text;
      for (const WalkMode& mode : kWalkModes) text += WalkText(testtree::DirSize(base, mode.Options())) + " ";
      return text + std::to_string(cgroup.Refused());
    });
    std::string wantOut;
    for (size_t i = 0; i < std::size(kWalkModes); ++i) wantOut += "ok " + std::to_string(want) + " ";
    EXPECT_EQ(wantOut + "0", out);
  }
}

// Random trees, measured in one thread and with helpers from the start,
// with plain and with batched status calls: every walk must give the text
// (total or first error) of ReferenceWalk below.
class RandomTree {
 public:
  RandomTree(const std::string& base, unsigned seed) : rng_(seed) {
    EXPECT_EQ(0, mkdir(base.c_str(), 0755));
    fill(base, 0);
    // Locks go on last, so that filling never meets them.
    for (const auto& [path, mode] : locks_) EXPECT_EQ(0, chmod(path.c_str(), mode));
  }

 private:
  int pick(int n) { return static_cast<int>(rng_() % static_cast<unsigned>(n)); }

  void fill(const std::string& dir, int depth) {
    const int kind = depth == 0 ? 0 : pick(12);
    if (kind == 1) return;  // empty
    if (kind == 2) {        // deep and narrow
      std::string d = dir;
      for (int i = pick(40); i > 0; --i) {
        d += "/n";
        EXPECT_EQ(0, mkdir(d.c_str(), 0755));
      }
      WriteFile(d + "/end", std::string(static_cast<size_t>(pick(9)), 'e'));
      return;
    }
    const int files = kind == 3 ? 300 + pick(700) : pick(12);  // wide, or a few
    for (int i = 0; i < files; ++i) {
      const std::string name = dir + "/" + name_();
      struct stat st;
      if (lstat(name.c_str(), &st) == 0) continue;
      if (pick(8) == 0) {
        EXPECT_EQ(0, symlink(std::string(static_cast<size_t>(1 + pick(30)), 't').c_str(), name.c_str()));
      } else {
        WriteFile(name, std::string(static_cast<size_t>(pick(50)), 'x'));
      }
    }
    if (depth >= 4) return;
    for (int i = pick(5); i > 0; --i) {
      const std::string sub = dir + "/" + name_();
      if (mkdir(sub.c_str(), 0755) != 0) continue;  // the name is taken already
      fill(sub, depth + 1);
      if (pick(25) == 0) locks_.push_back({sub, 0});     // not readable
      if (pick(25) == 0) locks_.push_back({sub, 0444});  // listable, not searchable
    }
  }

  // Short names from a small alphabet, made unique by a number: shared
  // prefixes and bytes on both sides of '/'.
  std::string name_() {
    static const char kAlphabet[] = "ab-.Z0\x7f\xc3";
    std::string s;
    for (int n = 1 + pick(4); n > 0; --n) s.push_back(kAlphabet[pick(sizeof kAlphabet - 1)]);
    return s + std::to_string(serial_++ % 97);
  }

  std::mt19937 rng_;
  int serial_ = 0;
  std::vector<std::pair<std::string, mode_t>> locks_;
};

// What a walk of the tree below path must give, worked out the plainest
// way and apart from the walk's code: recursion through path texts, each
// directory's names sorted, every name's link status asked before anything
// else is done with it.
bool ReferenceWalk(const std::string& path, int64_t& total, std::string& error) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) {
    error = PathError("lstat", path, errno).Message();
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    total += st.st_size;
    return true;
  }
  DIR* dir = opendir(path.c_str());
  if (dir == nullptr) {
    error = PathError("open", path, errno).Message();
    return false;
  }
  std::vector<std::string> names;
  while (const dirent* e = readdir(dir)) {
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  closedir(dir);
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    if (!ReferenceWalk(path + "/" + name, total, error)) return false;
  }
  return true;
}

std::string ReferenceText(const std::string& path) {
  int64_t total = 0;
  std::string error;
  return ReferenceWalk(path, total, error) ? "ok " + std::to_string(total) : error;
}

TEST(DirWalkDifferentialTest, EveryWalkGivesTheReferenceResult) {
  struct Variant {
    WalkMode mode;
    int maxOpenDirs;
  };
  std::vector<Variant> variants;
  for (const WalkMode& mode : kWalkModes) variants.push_back({mode, 128});
  // Descriptors given back and found again through "..", by one walker or
  // by each of many.
  variants.push_back({kWalkModes[0], 1});
  for (WalkMode mode : kWalkModes) {
    if (mode.storageThreads == 1) continue;
    mode.threads = std::min(mode.threads, 2);
    mode.storageThreads = 7;
    variants.push_back({mode, 8});
  }
  // Twice as many walkers as the widest a walk grows to by default.
  variants.push_back({WalkMode{"Wide", 16, 16, true}, 128});

  TempDir dir;
  ASSERT_EQ(0, chmod(dir.path().c_str(), 0755));
  fsys::testing::ExpectBatchingWhereAllowed();
  int errors = 0;
  for (unsigned seed = 1; seed <= 24; ++seed) {
    SCOPED_TRACE(seed);
    const std::string base = dir.path() + "/t" + std::to_string(seed);
    RandomTree tree(base, seed);
    auto walkAll = [&] {
      std::string out = ReferenceText(base) + "\n";
      for (const Variant& v : variants) {
        out += std::string(v.mode.name) + "/" + std::to_string(v.mode.storageThreads) + "/" +
               std::to_string(v.maxOpenDirs) + ": " +
               WalkText(testtree::DirSize(base, v.mode.Options({.maxOpenDirs = v.maxOpenDirs}))) + "\n";
      }
      return out;
    };
    // Locked directories stop only a walker without root's rights.
    const std::string out = geteuid() == 0 ? testtree::AsNobody(walkAll) : walkAll();
    const std::string first = out.substr(0, out.find('\n'));
    if (first.rfind("ok ", 0) != 0) ++errors;
    std::string want = first + "\n";
    for (const Variant& v : variants) {
      want += std::string(v.mode.name) + "/" + std::to_string(v.mode.storageThreads) + "/" +
              std::to_string(v.maxOpenDirs) + ": " + first + "\n";
    }
    EXPECT_EQ(want, out);
  }
  // Both kinds of outcome were compared.
  EXPECT_GT(errors, 0);
  EXPECT_LT(errors, 24);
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
