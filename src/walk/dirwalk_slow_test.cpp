// The walk tests that take long: a chain of 10,000 levels, random trees
// compared with a reference walk, and the walk under real process limits.
#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gtest/gtest.h"
#include "platform/errors/errors.h"
#include "platform/fsys/fsys.h"
#include "platform/fsys/fsys_testing.h"
#include "platform/io/io_testing.h"
#include "src/walk/dirwalk.h"
#include "src/walk/testtree_test.h"

namespace quindle::walk {
namespace {

using testtree::kWalkModes;
using testtree::TempDir;
using testtree::WalkMode;
using testtree::WalkModeName;
using testtree::WalkText;
using testtree::WriteFile;

// One chain for every walk mode: removing 10,000 levels takes long.
class DeepTreeTest : public testtree::WalkModeTest {
 protected:
  static constexpr int kDepth = 10000;

  static void SetUpTestSuite() {
    dir_ = new TempDir;
    base_ = dir_->path() + "/deep";
    want_ = testtree::MakeChain(base_, kDepth);
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  static inline TempDir* dir_ = nullptr;
  static inline std::string base_;
  static inline int64_t want_ = 0;
};

TEST_P(DeepTreeTest, MeasuresTenThousandLevelsAndPathsBeyondPathMax) {
  // The chain's deepest file lies about 20,000 bytes below base_.
  EXPECT_EQ("ok " + std::to_string(want_), WalkText(Walk(base_)));
  EXPECT_EQ("ok " + std::to_string(want_), WalkText(Walk(base_, WalkOptions{.maxOpenDirs = 4})));
}

TEST_P(DeepTreeTest, WalksWithADescriptorLimitFarBelowTheDepth) {
  // In a child: the limit of 64 descriptors is below the walk's default
  // number of kept directories, so the walk meets EMFILE and adapts.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    rlimit lim{64, 64};
    if (setrlimit(RLIMIT_NOFILE, &lim) != 0) _exit(2);
    auto r = Walk(base_);
    _exit(r && r->size == want_ ? 0 : 1);
  }
  const int status = io::testing::AwaitChild(pid, -1, std::chrono::minutes(15)).status;
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));
}

INSTANTIATE_TEST_SUITE_P(Walks, DeepTreeTest, ::testing::ValuesIn(kWalkModes), WalkModeName);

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
    for (const WalkMode& mode : testtree::DescriptorLimitModes()) (void)dirSize(base, mode.Options());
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
      for (const WalkMode& mode : testtree::DescriptorLimitModes()) {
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
    // dirSize itself: a thread of FinishWithin's would count against the
    // limit. The child's time limit is the walks' deadline.
    const std::string out = testtree::InChild([&] {
      if (!cgroup.Enter()) return std::string("cannot enter the cgroup");
      std::string text;
      for (const WalkMode& mode : kWalkModes) text += WalkText(dirSize(base, mode.Options())) + " ";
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

}  // namespace
}  // namespace quindle::walk
