// Test helpers shared by the modules' tests: streams, files, and calls
// that must end.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "gtest/gtest.h"
#include "platform/io/io.h"

namespace quindle::io::testing {

// Serves data, then fails every read with error (read once more after the
// failure, it fails again).
class FailingReader final : public Reader {
 public:
  explicit FailingReader(std::string error, std::string data = "") : error_(std::move(error)), data_(std::move(data)) {}
  Result<size_t> Read(std::span<char> buf) override {
    if (pos_ == data_.size()) return Fail(error_);
    size_t n = std::min(buf.size(), data_.size() - pos_);
    std::copy_n(data_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }

 private:
  std::string error_;
  std::string data_;
  size_t pos_ = 0;
};

// A fresh directory under $TMPDIR (or /tmp), removed with everything below
// it (deep and unreadable trees included) when the test ends.
class TempDir {
 public:
  TempDir() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/quindle-test-XXXXXX";
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
    EXPECT_FALSE(path_.empty()) << "mkdtemp failed";
  }
  ~TempDir() {
    if (path_.empty()) return;
    std::string cmd = "chmod -R u+rwx '" + path_ + "' 2>/dev/null; rm -rf '" + path_ + "'";
    if (std::system(cmd.c_str()) != 0) ADD_FAILURE() << "could not remove " << path_;
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Runs fn on a thread of its own and waits at most limit for it to return;
// an exception it throws is thrown again here. A call still running at the
// limit (a deadlock, a wait that is never woken) cannot be stopped, and
// neither waiting on (the run would hang) nor leaving it (it would go on
// using the test's objects as they are destroyed, and std::thread's
// destructor would end the program anyway) is sound. So the test program
// says which test and which call got stuck and ends at once with status 1,
// which the test runner records as a failure; std::_Exit, because exit's
// handlers and destructors could wait on a lock the stuck thread holds.
// Threads that fn starts and joins are covered with it.
template <class Fn>
void FinishWithin(std::chrono::nanoseconds limit, std::string_view what, Fn&& fn) {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::exception_ptr thrown;
  std::thread runner([&] {
    try {
      fn();
    } catch (...) {
      thrown = std::current_exception();
    }
    std::lock_guard lock(mu);
    done = true;
    cv.notify_all();
  });
  bool finished;
  {
    std::unique_lock lock(mu);
    finished = cv.wait_for(lock, limit, [&] { return done; });
  }
  if (!finished) {
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    std::fflush(stdout);
    std::fprintf(stderr, "%s.%s: %.*s did not end within %lld ms; the test program ends here\n",
                 test != nullptr ? test->test_suite_name() : "?", test != nullptr ? test->name() : "?",
                 static_cast<int>(what.size()), what.data(),
                 static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(limit).count()));
    std::_Exit(1);
  }
  runner.join();
  if (thrown) std::rethrow_exception(thrown);
}

// How a child process ended and what it wrote to its end of a pipe.
struct ChildEnd {
  std::string out;
  int status = -1;  // as waitpid gives it
  bool stuck = false;
};

// Reads fd (the read end of a pipe the child writes to; -1 for none) to
// its end and waits for the child, both within limit. A child still
// running then is killed and the test fails: unlike a thread, a child can
// be stopped, and must be, since a child left running keeps the test
// program's output open and the test runner would wait for it.
inline ChildEnd AwaitChild(pid_t pid, int fd, std::chrono::nanoseconds limit) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + limit;
  auto left = [&] {
    return static_cast<int>(
        std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count()));
  };
  ChildEnd end;
  char buf[4096];
  while (fd >= 0 && !end.stuck) {
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    const int ready = ::poll(&p, 1, left());
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) {
      end.stuck = true;
      break;
    }
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    end.out.append(buf, static_cast<size_t>(n));
  }
  while (!end.stuck) {
    const pid_t r = ::waitpid(pid, &end.status, WNOHANG);
    if (r == pid || (r < 0 && errno != EINTR)) return end;
    if (left() == 0) end.stuck = true;
    if (!end.stuck) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ::kill(pid, SIGKILL);
  while (::waitpid(pid, &end.status, 0) < 0 && errno == EINTR) {
  }
  ADD_FAILURE() << "the child process did not end within "
                << std::chrono::duration_cast<std::chrono::milliseconds>(limit).count() << " ms; killed";
  return end;
}

}  // namespace quindle::io::testing
