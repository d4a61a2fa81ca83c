#include "platform/io/io.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <optional>
#include <deque>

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
  std::string received;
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
  auto got = ReadAll(r);
  int status = 0;
  ASSERT_EQ(child, ::waitpid(child, &status, 0));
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
