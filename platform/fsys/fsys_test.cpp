#include "platform/fsys/fsys.h"

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstddef>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "gtest/gtest.h"
#include "platform/fsys/batching_testing.h"
#include "platform/fsys/fsys_internal.h"
#include "platform/fsys/fsys_testing.h"
#include "platform/io/io_testing.h"

namespace quindle::fsys {
namespace {

// Plain and batched; the batched half only where its queries really go
// through io_uring.
class FsysTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (GetParam()) {
      testing::RequireBatching();
      if (IsSkipped() || HasFatalFailure()) return;
    }
    std::string pattern = std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") + "/fsys-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(pattern.data()));
    dir_ = pattern;
    dirFd_ = System().OpenPath(dir_, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    fd_ = dirFd_.Get();
    ASSERT_GE(fd_, 0);
  }
  void TearDown() override {
    if (dir_.empty()) return;
    dirFd_.Reset();
    std::string cmd = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(0, std::system(cmd.c_str()));
  }
  FileSystem& fs() { return GetParam() ? BatchedSystem() : System(); }

  std::string dir_;
  Fd dirFd_;
  int fd_ = -1;  // dirFd_'s
};

// More names than one ring holds, of every kind, and names that fail: each
// answer must be the one lstat gives for that very name.
TEST_P(FsysTest, StatManyAnswersLikeLstatForEveryName) {
  std::vector<std::string> names;
  for (int i = 0; i < 600; ++i) {
    std::string name = "f" + std::to_string(i);
    int fd = openat(fd_, name.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(0, ftruncate(fd, i * 3));
    close(fd);
    names.push_back(name);
  }
  ASSERT_EQ(0, symlinkat("f1/none", fd_, "link"));
  ASSERT_EQ(0, mkdirat(fd_, "sub", 0755));
  names.insert(names.begin() + 7, "link");
  names.insert(names.begin() + 300, "sub");
  names.insert(names.begin() + 400, "missing");
  names.insert(names.begin() + 500, "f1/under-a-file");

  std::vector<StatItem> items;
  for (const std::string& name : names) items.push_back(StatItem{.name = name.c_str()});
  const int64_t answersBefore = testing::RingAnswers();
  fs().StatMany(fd_, items);
  const int64_t answersAfter = testing::RingAnswers();
  if (answersBefore >= 0 && answersAfter >= 0) {
    // Every name asked through this thread's ring, or none.
    EXPECT_EQ(GetParam() ? static_cast<int64_t>(names.size()) : 0, answersAfter - answersBefore);
  }
  for (size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i]);
    struct stat st;
    int want = fstatat(fd_, names[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : -errno;
    ASSERT_EQ(want, items[i].err);
    if (want != 0) continue;
    EXPECT_EQ(st.st_mode & S_IFMT, items[i].mode & S_IFMT);
    EXPECT_EQ(st.st_size, items[i].size);
  }
}

// A child process inherits the parent thread's ring, which belongs to the
// thread that set it up: the child's batches must still be answered, by
// plain calls once the ring refuses them.
TEST_P(FsysTest, ChildProcessesGetAnswersThroughTheParentsRing) {
  for (const char* name : {"a", "b", "c"}) {
    int fd = openat(fd_, name, O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(0, ftruncate(fd, 5));
    close(fd);
  }
  auto statAll = [this] {
    std::vector<StatItem> items{{.name = "a"}, {.name = "b"}, {.name = "missing"}, {.name = "c"}};
    fs().StatMany(fd_, items);
    return items[0].err == 0 && items[0].size == 5 && items[1].err == 0 && items[1].size == 5 &&
           items[2].err == -ENOENT && items[3].err == 0 && items[3].size == 5;
  };
  ASSERT_TRUE(statAll());  // the ring is set up here, in the parent
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const bool first = statAll();  // meets the parent's ring
    const bool again = statAll();  // and what follows it
    _exit(first && again ? 0 : 1);
  }
  // A child that waits for answers on a ring that is not its own could
  // wait forever.
  const int status = io::testing::AwaitChild(pid, -1, std::chrono::seconds(60)).status;
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));
  EXPECT_TRUE(statAll());  // and the parent's ring still works
}

TEST_P(FsysTest, CallsReturnMinusErrno) {
  struct stat st;
  EXPECT_EQ(-ENOENT, fs().StatAt(fd_, "none", &st, AT_SYMLINK_NOFOLLOW));
  EXPECT_EQ(-ENOENT, fs().OpenAt(fd_, "none", O_RDONLY, 0));
  EXPECT_EQ(-EBADF, fs().Fstat(-1, &st));
  char buf[256];
  EXPECT_EQ(-EBADF, fs().ReadDir(-1, buf, sizeof buf));
  EXPECT_EQ(-EBADF, fs().Read(-1, buf, sizeof buf));
  EXPECT_EQ(-EBADF, fs().Write(-1, buf, sizeof buf));
  EXPECT_EQ(-EBADF, fs().Close(-1));
}

// A file made, written, closed and read back through the calls, with the
// mode it was made with.
TEST_P(FsysTest, MakesWritesAndReadsAFile) {
  Fd out = fs().Open(fd_, "made", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_TRUE(out) << -out.Get();
  EXPECT_EQ(3, fs().Write(out.Get(), "abc", 3));
  EXPECT_EQ(0, out.Close());
  EXPECT_EQ(0, out.Close());  // nothing left to close
  struct stat st;
  ASSERT_EQ(0, fs().StatAt(fd_, "made", &st, AT_SYMLINK_NOFOLLOW));
  EXPECT_EQ(0600u, st.st_mode & 07777);  // no umask takes the owner's bits
  const Fd in = fs().Open(fd_, "made", O_RDONLY | O_CLOEXEC);
  char buf[8];
  EXPECT_EQ(3, fs().Read(in.Get(), buf, sizeof buf));
  EXPECT_EQ("abc", std::string(buf, 3));
  EXPECT_EQ(0, fs().Read(in.Get(), buf, sizeof buf));
}

// A path text with a NUL byte names no file, even where the text before the
// NUL names one.
TEST_P(FsysTest, PathTextsWithANulByteNameNoFile) {
  const std::string cut = dir_ + std::string("\0/x", 3);
  EXPECT_EQ(nullptr, CPath(cut));
  EXPECT_STREQ(dir_.c_str(), CPath(dir_));
  struct stat st;
  EXPECT_EQ(-ENOENT, fs().StatPath(cut, &st, 0));
  EXPECT_EQ(0, fs().StatPath(dir_, &st, 0));
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(-ENOENT, fs().OpenPath(cut, O_RDONLY | O_CLOEXEC).Get());
  EXPECT_TRUE(fs().OpenPath(dir_, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

std::atomic<int> signalsCaught{0};

// Whether done() comes true within five seconds.
template <class Done>
bool within5s(Done done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Whether thread tid waits in system call nr.
bool waitsIn(pid_t tid, long nr) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long now = -1;
  return in >> now && now == nr;
}

#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitizer = true;
#elif defined(__has_feature)
constexpr bool kThreadSanitizer = __has_feature(thread_sanitizer);
#else
constexpr bool kThreadSanitizer = false;
#endif

// An open of a FIFO waits for a writer; a signal that interrupts it (its
// handler installed without SA_RESTART) must not end the call.
TEST_P(FsysTest, InterruptedCallsAreMadeAgain) {
  if (kThreadSanitizer) {
    // There the signal does not interrupt the open (its own handler stands
    // in and puts the test's off), so there is nothing to make again.
    GTEST_SKIP() << "ThreadSanitizer restarts interrupted calls itself";
  }
  ASSERT_EQ(0, mkfifoat(fd_, "fifo", 0600));
  signalsCaught = 0;
  struct sigaction sa {};
  struct sigaction old {};
  sa.sa_handler = [](int) { signalsCaught.fetch_add(1); };
  sigemptyset(&sa.sa_mask);
  ASSERT_EQ(0, sigaction(SIGUSR1, &sa, &old));
  const pid_t tid = gettid();
  const pthread_t self = pthread_self();
  std::thread helper([&] {
    if (within5s([&] { return waitsIn(tid, SYS_openat); })) {
      pthread_kill(self, SIGUSR1);
      (void)within5s([] { return signalsCaught.load() > 0; });
    }
    // The open made again waits for a writer, which is refused until the
    // reader is there. Whatever happened before, the open is let through.
    (void)within5s([&] {
      if (!waitsIn(tid, SYS_openat)) return false;
      const int w = openat(fd_, "fifo", O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (w >= 0) close(w);
      return w >= 0;
    });
  });
  const Fd fd = fs().Open(fd_, "fifo", O_RDONLY | O_CLOEXEC);
  helper.join();
  ASSERT_EQ(0, sigaction(SIGUSR1, &old, nullptr));
  EXPECT_EQ(1, signalsCaught.load());
  EXPECT_GE(fd.Get(), 0);
}

// A thread that batches gets credentials of its own: the same identity
// and the same rights as every other thread, whatever the process was
// started with.
TEST_P(FsysTest, ABatchingThreadKeepsTheProcesssRights) {
  ASSERT_EQ(0, mkdirat(fd_, "sub", 0755));
  auto rights = [] {
    std::ifstream status("/proc/thread-self/status");
    std::string line, kept;
    while (std::getline(status, line)) {
      for (const char* key : {"Uid:", "Gid:", "Groups:", "CapInh:", "CapPrm:", "CapEff:", "CapBnd:", "NoNewPrivs:"}) {
        if (line.starts_with(key)) kept += line + "\n";
      }
    }
    return kept;
  };
  const std::string here = rights();
  ASSERT_NE("", here);
  std::string there;
  std::vector<StatItem> items{{.name = "sub"}, {.name = "missing"}};
  std::thread([&] {
    fs().StatMany(fd_, items);
    there = rights();
  }).join();
  EXPECT_EQ(here, there);
  EXPECT_EQ(0, items[0].err);
  EXPECT_EQ(-ENOENT, items[1].err);
}

INSTANTIATE_TEST_SUITE_P(Fsys, FsysTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Batched" : "Plain"; });

// The plain calls, keeping a list of the descriptors closed.
class CloseList : public testing::ForwardingFileSystem {
 public:
  int Close(int fd) override {
    closed.push_back(fd);
    return ForwardingFileSystem::Close(fd);
  }

  std::vector<int> closed;
};

TEST(FdTest, ClosesThroughItsFileSystemOnce) {
  CloseList fs;
  Fd failed = fs.OpenPath("/none/such", O_RDONLY | O_CLOEXEC);
  EXPECT_FALSE(failed);
  EXPECT_EQ(-ENOENT, failed.Get());
  EXPECT_EQ(-EBADF, Fd().Get());
  int a = -1;
  int b = -1;
  {
    Fd x = fs.Open(AT_FDCWD, "/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_TRUE(x);
    a = x.Get();
    Fd y = std::move(x);
    EXPECT_FALSE(x);  // NOLINT(bugprone-use-after-move): empty by contract
    EXPECT_EQ(a, y.Get());
    Fd z = fs.OpenPath("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    b = z.Get();
    EXPECT_EQ(std::vector<int>{}, fs.closed);
    y = std::move(z);  // y's own descriptor goes
    EXPECT_EQ(std::vector<int>{a}, fs.closed);
    z.Reset();  // NOLINT(bugprone-use-after-move): empty by contract, nothing to close
  }
  EXPECT_EQ((std::vector<int>{a, b}), fs.closed);
  failed.Reset();
  EXPECT_EQ((std::vector<int>{a, b}), fs.closed);
}

// Where the kernel refuses io_uring (one built without it, or qemu's user
// mode, which the arm64 tests run under, answer ENOSYS), batches get their
// answers from plain calls, and the refusal is told apart from a failure to
// batch. A seccomp filter in a child process refuses it here.
TEST(FsysFallbackTest, BatchesWhereTheKernelRefusesIoUringGetPlainAnswers) {
  io::testing::TempDir dir;
  const std::string& base = dir.path();
  for (const char* name : {"a", "b", "c"}) {
    int fd = open((base + "/" + name).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(0, ftruncate(fd, 7));
    close(fd);
  }
  int p[2];
  ASSERT_EQ(0, pipe(p));
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(p[0]);
    auto say = [&](const std::string& text) {
      if (write(p[1], text.data(), text.size()) < 0) _exit(3);
      _exit(0);
    };
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_io_uring_setup, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog prog{.len = sizeof filter / sizeof filter[0], .filter = filter};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0) {
      say("no seccomp");
    }
    std::string out;
    // A thread of its own: this one may hold a ring from before the fork.
    std::thread([&] {
      const testing::Verdict v = testing::AskTheKernel();
      out += v.kind == testing::Verdict::Refused ? "refused (" + v.why + ")" : "not refused";
      out += BatchingAvailable() ? ", batching" : ", no batching";
      int fd = open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      std::vector<StatItem> items{{.name = "a"}, {.name = "missing"}, {.name = "b"}, {.name = "c"}};
      const int64_t before = testing::RingAnswers();
      BatchedSystem().StatMany(fd, items);
      const int64_t after = testing::RingAnswers();
      close(fd);
      for (const StatItem& item : items) {
        out += std::string(", ") + item.name + " " + std::to_string(item.err) + " " + std::to_string(item.size);
      }
      out += after == before ? ", no ring answered" : ", a ring answered";
    }).join();
    say(out);
  }
  close(p[1]);
  const io::testing::ChildEnd end = io::testing::AwaitChild(pid, p[0], std::chrono::seconds(60));
  close(p[0]);
  if (end.out == "no seccomp") GTEST_SKIP() << "seccomp filters are refused here";
  EXPECT_EQ("refused (io_uring_setup: Function not implemented), no batching, a 0 7, missing " +
                std::to_string(-ENOENT) + " 0, b 0 7, c 0 7, no ring answered",
            end.out);
}

// A cgroup tree of the test's making, found through mountinfo lines that
// point into it: each row is a process's /proc/self/cgroup, the mounts, and
// the pids files of each level.
TEST(TaskRoomTest, EveryLevelOfEveryPidsHierarchyInSight) {
  io::testing::TempDir dir;
  const std::string& t = dir.path();
  auto level = [&](const std::string& at, const char* most, const char* current) {
    ASSERT_EQ(0, std::system(("mkdir -p '" + t + at + "'").c_str()));
    std::ofstream(t + at + "/pids.max") << most << "\n";
    std::ofstream(t + at + "/pids.current") << current << "\n";
  };
  level("/v2", "max", "90");  // a root has no files; "max" stands for none
  level("/v2/a", "10", "3");
  level("/v2/a/b", "max", "2");
  level("/v2/a/b/c", "9", "4");
  level("/v1", "max", "90");
  level("/v1/job", "6", "6");
  level("/v1/other", "1", "0");
  level("/v1/job/low", "8", "9");
  level("/ct", "6", "4");  // the container's view of /job
  level("/ct/low", "max", "1");
  ASSERT_EQ(0, std::system(("mkdir -p '" + t + "/with space/x'").c_str()));
  std::ofstream(t + "/with space/x/pids.max") << "7\n";
  std::ofstream(t + "/with space/x/pids.current") << "4\n";
  const std::string v2 = "30 23 0:40 / " + t + "/v2 rw - cgroup2 cgroup2 rw\n";
  const std::string v1 = "31 23 0:41 / " + t + "/v1 rw shared:9 - cgroup cgroup rw,pids\n";
  const std::string cpu = "32 23 0:42 / " + t + "/v1 rw - cgroup cgroup rw,cpu\n";
  const std::string container = "33 23 0:41 /job " + t + "/ct rw - cgroup cgroup rw,pids\n";
  const std::string spaced = "34 23 0:43 / " + t + "/with\\040space rw - cgroup2 cgroup2 rw\n";
  struct Row {
    const char* what;
    std::string cgroup;
    std::string mountinfo;
    int room;
  };
  const Row rows[] = {
      {"v2, the lowest level the least room", "0::/a/b/c\n", v2, 5},
      {"v2, a level above the least room", "0::/a/b\n", v2, 7},
      {"v2 root", "0::/\n", v2, INT_MAX},
      {"v1 pids beside another controller", "9:cpu:/other\n8:pids:/job\n0::/\n", cpu + v1, 0},
      {"v1, over the limit below a full level", "8:pids:/job/low\n", v1, 0},
      {"v1 and v2 together: the least", "8:pids:/other\n0::/a\n", v2 + v1, 1},
      {"a mount of the process's own subtree", "8:pids:/job/low\n", container, 2},
      {"a mount of a subtree without the process", "8:pids:/other\n", container, INT_MAX},
      {"a hierarchy without pids", "9:cpu:/other\n", cpu, INT_MAX},
      {"an escaped mount path", "0::/x\n", spaced, 3},
      {"no cgroup mounted", "0::/a\n", "", INT_MAX},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(row.room, internal::CgroupTaskRoom(row.cgroup, row.mountinfo));
  }
}

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Runs body in a forked child and returns what it wrote to its pipe.
template <class Body>
std::string inChild(Body body) {
  int p[2];
  if (pipe(p) != 0) return "no pipe";
  const pid_t pid = fork();
  if (pid < 0) return "no fork";
  if (pid == 0) {
    close(p[0]);
    const std::string out = body();
    _exit(write(p[1], out.data(), out.size()) < 0 ? 3 : 0);
  }
  close(p[1]);
  const io::testing::ChildEnd end = io::testing::AwaitChild(pid, p[0], std::chrono::seconds(60));
  close(p[0]);
  return end.out;
}

// A thread that waits until told to end, holding one task.
class Sleeper {
 public:
  Sleeper()
      : thread_([this] {
          std::unique_lock lock(mu_);
          cv_.wait(lock, [this] { return done_; });
        }) {}
  ~Sleeper() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

// ThreadSanitizer's runtime starts tasks of its own in the process (and in
// a forked child), which the exact counts below cannot allow for.
void skipUnderThreadSanitizer() {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer's own threads count against the task limits";
#endif
}

// A real cgroup limits the process's own tasks, its threads counted.
TEST(TaskRoomTest, AFreshPidsCgroupCountsEveryThread) {
  skipUnderThreadSanitizer();
  if (IsSkipped()) return;
  testing::PidsCgroup group(6);
  if (!group.Unavailable().empty()) GTEST_SKIP() << group.Unavailable();
  const std::string out = inChild([&] {
    if (!group.Enter()) return std::string("cannot enter");
    std::string seen =
        std::to_string(internal::CgroupTaskRoom(slurp("/proc/self/cgroup"), slurp("/proc/self/mountinfo")));
    {
      Sleeper one;
      seen += " " + std::to_string(System().TaskRoom());
      group.SetMost(1);
      seen += " " + std::to_string(System().TaskRoom());
    }
    return seen;
  });
  EXPECT_EQ("5 4 0", out);
}

// RLIMIT_NPROC counts every task of the real user, threads too, in every
// process; the root user is exempt. A child becomes a user that has no
// other task, so that the count is the child's own.
TEST(TaskRoomTest, UserLimitCountsTheUsersTasks) {
  skipUnderThreadSanitizer();
  if (IsSkipped()) return;
  if (geteuid() != 0) GTEST_SKIP() << "becoming a user with no other task needs root";
  const uid_t lonely = 2000000000u + static_cast<uid_t>(getpid() % 100000);
  const std::string out = inChild([&] {
    rlimit limit{.rlim_cur = 10, .rlim_max = 10};
    if (setrlimit(RLIMIT_NPROC, &limit) != 0) return std::string("no setrlimit");
    std::string seen = internal::UserTaskRoom() == INT_MAX ? "root exempt" : "root limited";
    if (setresgid(lonely, lonely, lonely) != 0 || setresuid(lonely, lonely, lonely) != 0)
      return seen + ", no setresuid";
    seen += ", " + std::to_string(internal::UserTaskRoom());
    {
      Sleeper one;
      seen += " " + std::to_string(internal::UserTaskRoom());
      limit.rlim_cur = 1;
      if (setrlimit(RLIMIT_NPROC, &limit) != 0) return seen + ", no lower setrlimit";
      seen += " " + std::to_string(internal::UserTaskRoom());
    }
    return seen;
  });
  EXPECT_EQ("root exempt, 9 8 0", out);
}

// The fake's room: told to the walk, and below the fewest workers a ring
// needs, status queries made as plain calls, as BatchedSystem() makes them.
TEST(TaskRoomTest, FakeRoomTurnsBatchesIntoPlainCalls) {
  testing::RequireBatching();
  if (IsSkipped() || HasFatalFailure()) return;
  io::testing::TempDir dir;
  for (const char* name : {"a", "b", "c"}) std::ofstream(dir.path() + "/" + name) << "12345";
  const Fd fd = System().OpenPath(dir.path(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_TRUE(fd);
  for (int room : {0, 1, kFewestRingWorkers, INT_MAX}) {
    SCOPED_TRACE(room);
    testing::FaultFileSystem fs(BatchedSystem());
    fs.LimitTasks(room);
    EXPECT_EQ(room, fs.TaskRoom());
    std::vector<StatItem> items{{.name = "a"}, {.name = "missing"}, {.name = "c"}};
    const int64_t before = testing::RingAnswers();
    fs.StatMany(fd.Get(), items);
    const int64_t after = testing::RingAnswers();
    EXPECT_EQ(0, items[0].err);
    EXPECT_EQ(5, items[0].size);
    EXPECT_EQ(-ENOENT, items[1].err);
    EXPECT_EQ(5, items[2].size);
    if (before >= 0) {
      EXPECT_EQ(room < kFewestRingWorkers ? 0 : 3, after - before);
    }
  }
}

// Under a pids limit the kernel's workers for a ring's queries cannot all
// start. A child process in a fresh pids cgroup batches in a thread of its
// own: where the room it finds is too small for a ring, it makes plain
// calls; where a ring was set up and the room is then taken (by threads
// that start after the set-up), its first batch comes back cancelled and
// the whole process goes on with plain calls. Every answer is lstat's
// either way.
TEST(BatchedUnderTaskLimitTest, AnswersEveryQueryAndLeavesTheRing) {
  skipUnderThreadSanitizer();
  if (IsSkipped()) return;
  testing::RequireBatching();
  if (IsSkipped() || HasFatalFailure()) return;
  io::testing::TempDir dir;
  std::vector<std::string> names;
  for (int i = 0; i < 200; ++i) {
    names.push_back("f" + std::to_string(i));
    std::ofstream(dir.path() + "/" + names.back()) << std::string(static_cast<size_t>(i), 'x');
  }
  names.push_back("missing");
  struct Row {
    int most;  // pids.max: the child's main thread and the batching thread leave most - 2
    const char* want;
  };
  const Row rows[] = {
      {2, "no ring; answers right; last batch: no ring; a new thread: no ring"},
      {3, "no ring; answers right; last batch: no ring; a new thread: no ring"},
      {4, "a ring; answers right; last batch: no ring; a new thread: no ring"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.most);
    testing::PidsCgroup group(row.most);
    if (!group.Unavailable().empty()) GTEST_SKIP() << group.Unavailable();
    const std::string out = inChild([&] {
      if (!group.Enter()) return std::string("cannot enter");
      const Fd fd = System().OpenPath(dir.path(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      std::string seen;
      std::thread([&] {
        seen = BatchingAvailable() ? "a ring" : "no ring";
        bool right = true;
        int64_t lastAnswers = -1;
        {
          // Whatever room the ring was set up with is gone now.
          std::vector<std::unique_ptr<Sleeper>> fill;
          while (group.Current() < row.most) fill.push_back(std::make_unique<Sleeper>());
          for (int batch = 0; batch < 2; ++batch) {
            std::vector<StatItem> items;
            for (const std::string& name : names) items.push_back(StatItem{.name = name.c_str()});
            const int64_t before = testing::RingAnswers();
            BatchedSystem().StatMany(fd.Get(), items);
            lastAnswers = testing::RingAnswers() - before;
            for (size_t i = 0; i < names.size(); ++i) {
              struct stat st;
              const int want = fstatat(fd.Get(), names[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : -errno;
              right = right && items[i].err == want && (want != 0 || items[i].size == st.st_size);
            }
          }
        }
        seen += right ? "; answers right" : "; answers WRONG";
        seen += lastAnswers == 0 ? "; last batch: no ring" : "; last batch: a ring";
      }).join();
      std::thread([&] { seen += BatchingAvailable() ? "; a new thread: a ring" : "; a new thread: no ring"; }).join();
      return seen;
    });
    EXPECT_EQ(row.want, out);
  }
}

}  // namespace
}  // namespace quindle::fsys
