#include "platform/io/io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "platform/fsys/fsys_testing.h"
#include "platform/io/io_testing.h"

namespace quindle::io {
namespace {

// Hands out its chunks one per call, then fails with the given error.
class ScriptedReader final : public Reader {
 public:
  ScriptedReader(std::deque<std::string> chunks, std::optional<std::string> failure)
      : chunks_(std::move(chunks)), failure_(std::move(failure)) {}

  Result<size_t> Read(std::span<char> buf) override {
    if (chunks_.empty()) {
      if (failure_) return std::unexpected(Error(*failure_));
      return size_t{0};
    }
    std::string& chunk = chunks_.front();
    const size_t n = std::min(buf.size(), chunk.size());
    std::copy_n(chunk.data(), n, buf.data());
    chunk.erase(0, n);
    if (chunk.empty()) chunks_.pop_front();
    return n;
  }

 private:
  std::deque<std::string> chunks_;
  std::optional<std::string> failure_;
};

// Both ends of a pipe, closed on destruction.
struct Pipe {
  int fds[2] = {-1, -1};
  Pipe() { EXPECT_EQ(0, ::pipe(fds)); }
  ~Pipe() {
    CloseRead();
    CloseWrite();
  }
  void CloseRead() {
    if (fds[0] >= 0) ::close(fds[0]);
    fds[0] = -1;
  }
  void CloseWrite() {
    if (fds[1] >= 0) ::close(fds[1]);
    fds[1] = -1;
  }
};

TEST(ReadAllTest, ZeroCountEndsTheStream) {
  // A reader returns 0 only at its end, so nothing after it is read.
  ScriptedReader r({"ab", "", "cd"}, std::nullopt);
  auto got = ReadAll(r);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ("ab", *got);
}

TEST(ReadAllTest, LargeInputInPieces) {
  const std::string big(100000, 'q');
  ScriptedReader r({"head", big, "tail"}, std::nullopt);
  auto got = ReadAll(r);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ("head" + big + "tail", *got);
}

TEST(ReadAllTest, FailureMidwayKeepsPartialBytes) {
  ScriptedReader r({"first ", "second"}, "read /dev/stdin: input/output error");
  std::string partial;
  auto got = ReadAll(r, &partial);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ("read /dev/stdin: input/output error", got.error().Message());
  EXPECT_EQ("first second", partial);
}

TEST(ReadAllTest, FailureWithoutPartialTarget) {
  ScriptedReader r({"x"}, "unexpected EOF");
  auto got = ReadAll(r);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ("unexpected EOF", got.error().Message());
}

// A limit stops the reading without error and without asking the reader
// for a byte past it: the reader below fails on any further call.
TEST(ReadUpToTest, StopsAtTheLimit) {
  struct Case {
    const char* name;
    std::deque<std::string> chunks;
    size_t maxBytes;
    std::string want;  // the bytes, or "error: " and its text
  };
  const std::string big(10000, 'b');
  const Case cases[] = {
      {"shorter than the limit", {"ab", "c"}, 10, "error: read x: input/output error"},
      {"exactly the limit", {"ab", "c"}, 3, "abc"},
      {"longer than the limit", {"ab", "cdef"}, 3, "abc"},
      {"limit of nothing", {"ab"}, 0, ""},
      {"limit past the first chunk size", {big, big}, 15000, big + std::string(5000, 'b')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedReader r(c.chunks, "read x: input/output error");
    auto got = ReadUpTo(r, c.maxBytes);
    EXPECT_EQ(got ? *got : "error: " + got.error().Message(), c.want);
  }
}

TEST(StringReaderTest, ReadsThenEnds) {
  StringReader r(std::string("a\0b", 3));
  char buf[2];
  EXPECT_EQ(2u, *r.Read(buf));
  EXPECT_EQ(1u, *r.Read(buf));
  EXPECT_EQ('b', buf[0]);
  EXPECT_EQ(0u, *r.Read(buf));
}

TEST(FdTest, WriterAndReaderOverPipe) {
  Pipe p;
  FdWriter w(p.fds[1], "pipe");
  ASSERT_TRUE(w.Write("hello ").has_value());
  ASSERT_TRUE(w.Write("").has_value());
  ASSERT_TRUE(w.Write(std::string("world\0", 6)).has_value());
  p.CloseWrite();
  FdReader r(p.fds[0]);
  auto got = ReadAll(r);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(std::string("hello world\0", 12), *got);
}

TEST(FdTest, WriteLargerThanPipeBufferWhileDraining) {
  Pipe p;
  const std::string big(1 << 20, 'z');
  // The pipe holds far less than 1 MiB, so Write must loop over partial
  // writes while the other side drains.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(p.fds[0]);
    FdWriter w(p.fds[1], "pipe");
    _exit(w.Write(big).has_value() ? 0 : 1);
  }
  p.CloseWrite();
  FdReader r(p.fds[0]);
  Result<std::string> got;
  testing::FinishWithin(std::chrono::seconds(60), "the read", [&] { got = ReadAll(r); });
  const int status = testing::AwaitChild(child, -1, std::chrono::seconds(60)).status;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(big, *got);
}

TEST(FdTest, WriteToClosedPipeNamesTheStream) {
  auto* old = std::signal(SIGPIPE, SIG_IGN);
  Pipe p;
  p.CloseRead();
  FdWriter w(p.fds[1], "/dev/stdout");
  auto st = w.Write("x");
  std::signal(SIGPIPE, old);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ("write /dev/stdout: broken pipe", st.error().Message());
}

void setNonBlocking(int fd) { ASSERT_EQ(0, ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK)); }

// Reads everything in small pieces with pauses, like an agent that reads
// its pipe slowly.
std::string readSlowly(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

// Records far larger than the pipe's atomic write, from two threads at
// once, through two writers of the same descriptor.
TEST(FdTest, RecordsFromTwoThreadsNeverShareBytes) {
  for (bool nonBlocking : {false, true}) {
    SCOPED_TRACE(nonBlocking ? "non-blocking" : "blocking");
    Pipe p;
    if (nonBlocking) setNonBlocking(p.fds[1]);
    constexpr size_t kRecord = 100 * 1024;
    constexpr int kPerThread = 6;
    auto writeRecords = [&](char letter) {
      FdWriter w(p.fds[1], "pipe");
      const std::string record = std::string(kRecord - 1, letter) + "\n";
      for (int i = 0; i < kPerThread; ++i) EXPECT_TRUE(w.Write(record).has_value());
    };
    std::string got;
    testing::FinishWithin(std::chrono::seconds(60), "the writing and reading threads", [&] {
      std::thread a(writeRecords, 'a');
      std::thread b(writeRecords, 'b');
      std::thread reader([&] { got = readSlowly(p.fds[0]); });
      a.join();
      b.join();
      p.CloseWrite();
      reader.join();
    });
    ASSERT_EQ(2 * kPerThread * kRecord, got.size());
    for (size_t at = 0; at < got.size(); at += kRecord) {
      const char letter = got[at];
      ASSERT_TRUE(letter == 'a' || letter == 'b') << "at " << at;
      ASSERT_EQ(std::string(kRecord - 1, letter) + "\n", got.substr(at, kRecord)) << "record at " << at;
    }
  }
}

TEST(FdTest, NonBlockingStreamsAreWaitedOn) {
  Pipe p;
  setNonBlocking(p.fds[0]);
  setNonBlocking(p.fds[1]);
  const std::string big(1 << 20, 'z');
  Result<std::string> got;
  testing::FinishWithin(std::chrono::seconds(60), "the write and the read", [&] {
    std::thread writer([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the reader finds nothing at first
      FdWriter w(p.fds[1], "pipe");
      EXPECT_TRUE(w.Write(big).has_value());  // far more than the pipe holds
      p.CloseWrite();
    });
    FdReader r(p.fds[0], "pipe");
    got = ReadAll(r);
    writer.join();
  });
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(big, *got);
}

TEST(FdTest, WaitLimitBoundsEachWaitForBytes) {
  for (bool nonBlocking : {false, true}) {
    SCOPED_TRACE(nonBlocking ? "non-blocking" : "blocking");
    Pipe p;
    if (nonBlocking) setNonBlocking(p.fds[0]);
    FdReader r(p.fds[0], "/dev/stdin");
    // Ten times the writer's pace: a loaded machine (the sanitizer builds
    // run tests side by side) must not turn a pause into a stall.
    const auto limit = std::chrono::milliseconds(500);
    r.SetWaitLimit(limit);
    // Bytes that keep coming within the limit are read, however long the
    // whole takes (longer than the limit here).
    char buf[16];
    testing::FinishWithin(std::chrono::seconds(60), "the paced reads", [&] {
      std::jthread writer([&] {  // joined however the reads end
        for (int i = 0; i < 12; ++i) {
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
          ASSERT_EQ(1, ::write(p.fds[1], "x", 1));
        }
      });
      for (size_t got = 0; got < 12;) {
        auto n = r.Read(buf);
        ASSERT_TRUE(n.has_value()) << n.error().Message();
        ASSERT_GT(*n, 0u);
        got += *n;
      }
    });
    ASSERT_FALSE(HasFatalFailure());
    // A stall ends the read once the limit has passed, the pipe still open.
    const auto start = std::chrono::steady_clock::now();
    Result<size_t> n = 0;
    testing::FinishWithin(std::chrono::seconds(60), "the stalled read", [&] { n = r.Read(buf); });
    const auto waited = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(n.has_value());
    EXPECT_EQ("read /dev/stdin: i/o timeout", n.error().Message());
    EXPECT_GE(waited, limit);
    // Without a limit the end of the stream is still the end.
    r.SetWaitLimit(std::nullopt);
    p.CloseWrite();
    EXPECT_EQ(0u, *r.Read(buf));
  }
}

TEST(ReadFileTest, WholeFilesAndTheirErrors) {
  testing::TempDir tmp;
  const std::string& dir = tmp.path();
  auto write = [&](const std::string& name, const std::string& text) {
    const std::string path = dir + "/" + name;
    FILE* f = std::fopen(path.c_str(), "wb");
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
    return path;
  };
  const std::string exact = write("exact", std::string(1 << 20, 'x'));
  const std::string over = write("over", std::string((1 << 20) + 1, 'x'));
  const std::string small = write("small", "abc");
  const std::string fifo = dir + "/fifo";
  ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
  auto refuseFifos = [](const std::string& path, const struct stat& st) -> Status {
    if (S_ISFIFO(st.st_mode)) return Fail("read " + path + ": a FIFO");
    return {};
  };
  auto limit = [](size_t maxBytes) {
    ReadFileOptions o;
    o.maxBytes = maxBytes;
    return o;
  };
  auto fifoOptions = [](std::function<Status(const std::string&, const struct stat&)> check) {
    ReadFileOptions o;
    o.nonBlockingOpen = true;
    o.check = std::move(check);
    return o;
  };
  auto bounded = [](ReadFileOptions o) {
    o.timeLimit = std::chrono::seconds(5);
    return o;
  };
  // One call per case rather than an array of them: GCC 12 at -O3 warns
  // falsely about the std::function inside an array being destroyed.
  auto expect = [](const char* name, const std::string& path, const ReadFileOptions& options,
                   const std::string& want /* the content, or "error: " and its text */) {
    SCOPED_TRACE(name);
    auto got = ReadFile(path, options);
    EXPECT_EQ(got ? *got : "error: " + got.error().Message(), want);
  };
  expect("small file", small, {}, "abc");
  expect("missing", dir + "/nope", {}, "error: open " + dir + "/nope: no such file or directory");
  expect("directory", dir, {}, "error: read " + dir + ": is a directory");
  expect("NUL in the path", small + std::string(1, '\0') + "x", {},
         "error: open " + small + std::string(1, '\0') + "x: invalid argument");
  expect("exactly the limit", exact, limit(1 << 20), std::string(1 << 20, 'x'));
  expect("over the limit in MiB", over, limit(1 << 20), "error: read " + over + ": file too large (over 1 MiB)");
  expect("over the limit in bytes", small, limit(2), "error: read " + small + ": file too large (over 2 bytes)");
  expect("refused by the check", fifo, fifoOptions(refuseFifos), "error: read " + fifo + ": a FIFO");
  expect("FIFO without a writer", fifo, fifoOptions(nullptr), "");
  expect("FIFO without a writer, bounded", fifo, bounded(fifoOptions(nullptr)), "");
}

// Every call of a whole-file read goes through the file system it is
// given: a fault at any of them is the read's error, named by its call.
TEST(ReadFileTest, FaultsAtEachCallOfTheRead) {
  using Fault = fsys::testing::FaultFileSystem::Fault;
  using Op = fsys::testing::FaultFileSystem::Op;
  testing::TempDir tmp;
  // Larger than the first read's 4 KiB, so that the read takes several calls.
  const std::string path = tmp.path() + "/f";
  {
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(nullptr, f);
    std::fputs(std::string(10000, 'x').c_str(), f);
    std::fclose(f);
  }
  ReadFileOptions checked;
  checked.check = [](const std::string&, const struct stat&) -> Status { return {}; };
  const struct {
    const char* name;
    Fault fault;
    std::string want;  // the error text, or "ok N" for N bytes read
  } rows[] = {
      {"open", {.op = Op::Open, .path = path, .err = EACCES}, "open " + path + ": permission denied"},
      {"status", {.op = Op::Fstat, .path = path, .err = EIO}, "stat " + path + ": input/output error"},
      {"first read", {.op = Op::Read, .path = path, .err = EIO}, "read " + path + ": input/output error"},
      {"a later read", {.op = Op::Read, .path = path, .nth = 2, .err = EISDIR}, "read " + path + ": is a directory"},
      // Nothing was written: closing a file only read counts for nothing.
      {"close", {.op = Op::Close, .path = path, .err = EIO}, "ok 10000"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fsys::testing::FaultFileSystem fs;
    fs.Add(row.fault);
    auto got = ReadFile(fs, path, checked);
    EXPECT_EQ(got ? "ok " + std::to_string(got->size()) : got.error().Message(), row.want);
  }
}

// A pipe handed over as a file: a writer that is late is waited for, one
// that stalls ends the read once the whole read's bound has passed, even
// while it trickles.
TEST(ReadFileTest, TimeLimitBoundsTheWholeRead) {
  for (bool stalls : {false, true}) {
    SCOPED_TRACE(stalls ? "stalls" : "late");
    Pipe p;
    const std::string path = "/dev/fd/" + std::to_string(p.fds[0]);
    std::thread writer([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      ASSERT_EQ(1, ::write(p.fds[1], "x", 1));
      // Bytes keep coming, each within the bound, never all of them.
      for (int i = 0; stalls && i < 8; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ASSERT_EQ(1, ::write(p.fds[1], "x", 1));
      }
      if (!stalls) p.CloseWrite();
    });
    const auto limit = std::chrono::milliseconds(500);
    const auto start = std::chrono::steady_clock::now();
    ReadFileOptions options;
    options.nonBlockingOpen = true;
    options.timeLimit = limit;
    auto got = ReadFile(path, options);
    const auto took = std::chrono::steady_clock::now() - start;
    writer.join();
    if (stalls) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), "read " + path + ": i/o timeout");
      EXPECT_GE(took, limit);
      EXPECT_LT(took, std::chrono::milliseconds(850));  // the bound is the whole read's, not each wait's
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(*got, "x");
    }
  }
}

TEST(FdTest, ReadFromBadDescriptorFails) {
  FdReader r(-1);
  char buf[4];
  auto got = r.Read(buf);
  ASSERT_FALSE(got.has_value());
  EXPECT_NE(std::string::npos, got.error().Message().find("bad file descriptor"));
}

TEST(NopCloserTest, ForwardsWritesAndCloseLeavesInnerOpen) {
  auto inner = std::make_shared<StringWriter>();
  NopCloser c(inner);
  ASSERT_TRUE(c.Write("one ").has_value());
  ASSERT_TRUE(c.Close().has_value());
  ASSERT_TRUE(c.Write("two").has_value());
  EXPECT_EQ("one two", inner->str());
  EXPECT_EQ(inner, c.inner());
}

TEST(DiscardWriterTest, AcceptsEverything) {
  DiscardWriter d;
  EXPECT_TRUE(d.Write("anything").has_value());
  EXPECT_TRUE(d.Close().has_value());
}

TEST(EofTest, Texts) {
  EXPECT_EQ("EOF", Eof().Message());
  EXPECT_EQ("unexpected EOF", UnexpectedEof().Message());
}

}  // namespace
}  // namespace quindle::io
