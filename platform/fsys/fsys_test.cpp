#include "platform/fsys/fsys.h"

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "gtest/gtest.h"
#include "platform/fsys/batching_testing.h"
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
  EXPECT_EQ(-ENOENT, fs().OpenAt(fd_, "none", O_RDONLY));
  EXPECT_EQ(-EBADF, fs().Fstat(-1, &st));
  char buf[256];
  EXPECT_EQ(-EBADF, fs().ReadDir(-1, buf, sizeof buf));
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
  void Close(int fd) override {
    closed.push_back(fd);
    ForwardingFileSystem::Close(fd);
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

}  // namespace
}  // namespace quindle::fsys
