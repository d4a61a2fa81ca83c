/*
 * Tests the process-identity helpers through their test hooks. Tables drive the process name, the
 * invocation directory and CleanPath, and other tests cover the binary's real command line,
 * caching, and host-name lookup with a replaced query. The fixture resets both hooks after each
 * test, and resetting a hook also clears its caches, so no test inherits another's values. The
 * full-length host-name check runs in a forked child that has its own UTS namespace.
 */
#include "common/runtime/util/util.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "platform/io/io_testing.h"

namespace quindle::util {
namespace {

class UtilTest : public ::testing::Test {
 protected:
  // Without this reset, a later test reading the real command line would get a name cached by an
  // earlier row.
  void TearDown() override {
    SetInvocationForTest(std::nullopt);
    SetHostnameQueryForTest(nullptr);
  }
};

// "/opt/x/" shows both rules: the name skips the trailing slash and gives "x", while the directory
// keeps everything up to that slash, and "/opt/x/" cleans to "/opt/x".
TEST_F(UtilTest, NameAndDirectoryOfTheInvocationPath) {
  struct Row {
    const char* argv0;
    const char* name;
    const char* dir;
  } rows[] = {
      {"/opt/agent/plugins/quindle", "quindle", "/opt/agent/plugins"},
      {"./quindle", "quindle", "."},
      {"quindle", "quindle", "."},
      {"/opt/x/", "x", "/opt/x"},
      {"///", "/", "/"},
      {"", ".", "."},
      {"/quindle", "quindle", "/"},
      {"a//b/./c/../quindle", "quindle", "a/b"},
      {"../bin/quindle", "quindle", "../bin"},
      {"/../q", "q", "/"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.argv0);
    SetInvocationForTest(row.argv0);
    EXPECT_EQ(row.name, ProcessName());
    EXPECT_EQ(row.dir, InvocationPath());
  }
}

// Without the test hook the process's real command line is read, once.
TEST_F(UtilTest, CommandLineIsTheProcesssOwn) {
  const std::vector<std::string>& words = CommandLine();
  ASSERT_FALSE(words.empty());
  EXPECT_EQ("common_runtime_util_test", BaseName(words.front()));
  // The same address on both calls shows that the vector is read once and kept.
  EXPECT_EQ(&words, &CommandLine());
  EXPECT_EQ("common_runtime_util_test", ProcessName());
}

TEST_F(UtilTest, ValuesAreCachedAfterFirstUse) {
  SetInvocationForTest("/usr/local/bin/worker");
  EXPECT_EQ("worker", ProcessName());
  EXPECT_EQ("/usr/local/bin", InvocationPath());
  // Only the test hook clears the caches; the values stay as first computed.
  EXPECT_EQ("worker", ProcessName());
}

TEST_F(UtilTest, RealInvocationPathIsTheFirstCommandLineWord) {
  // The test binary itself: its name is the last element of argv[0].
  EXPECT_EQ("common_runtime_util_test", ProcessName());
  EXPECT_FALSE(InvocationPath().empty());
}

// For "a/../../b", the first ".." removes "a". With nothing left to remove, the second ".." is
// kept and counted, then "b" follows, giving "../b".
TEST_F(UtilTest, CleanPathTable) {
  struct Row {
    const char* in;
    const char* out;
  } rows[] = {
      {"", "."},     {".", "."},         {"/", "/"},      {"//a//b//", "/a/b"},  {"a/./b", "a/b"},     {"a/../b", "b"},
      {"a/..", "."}, {"../..", "../.."}, {"/../..", "/"}, {"a/../../b", "../b"}, {"./x.log", "x.log"}, {"abc/", "abc"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.in);
    EXPECT_EQ(row.out, CleanPath(row.in));
  }
}

TEST_F(UtilTest, FailedHostnameQueryGivesFallbackAndAsksAgain) {
  int calls = 0;
  bool fail = true;
  SetHostnameQueryForTest([&]() -> std::optional<std::string> {
    ++calls;
    if (fail) return std::nullopt;
    return std::string("node7");
  });
  EXPECT_EQ("-", Hostname("-"));
  EXPECT_EQ("filler", Hostname("filler"));
  // A failed query caches nothing, so each call asks again and returns whichever fallback it was
  // given.
  EXPECT_EQ(2, calls);
  fail = false;
  EXPECT_EQ("node7", Hostname("-"));
  EXPECT_EQ("node7", Hostname("-"));
  // The success was cached, so the fourth call does not run the query.
  EXPECT_EQ(3, calls);
}

TEST_F(UtilTest, EmptyHostnameIsReturnedAndNotCached) {
  int calls = 0;
  SetHostnameQueryForTest([&]() -> std::optional<std::string> {
    ++calls;
    return std::string();
  });
  // An empty answer is stored, but an empty cache counts as unset, so every call queries again.
  EXPECT_EQ("", Hostname("-"));
  EXPECT_EQ("", Hostname("-"));
  EXPECT_EQ(2, calls);
}

TEST_F(UtilTest, RealHostnameIsNotEmpty) { EXPECT_FALSE(Hostname("-").empty()); }

// The longest name Linux allows, set in a UTS namespace of a child process
// so that the machine's own name stays untouched.
TEST_F(UtilTest, HostnameOfFullLengthIsReturnedWhole) {
  const std::string name(HOST_NAME_MAX, 'h');
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Exit code 2 means setup failed, and the parent turns it into a skip. Exit code 1 means the
    // name came back cut or changed.
    if (::unshare(CLONE_NEWUTS) != 0 || ::sethostname(name.data(), name.size()) != 0) ::_exit(2);
    ::_exit(Hostname("-") == name ? 0 : 1);
  }
  // The child's verdict reaches the parent only through its exit status.
  const int status = io::testing::AwaitChild(pid, -1, std::chrono::seconds(60)).status;
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "no UTS namespace for this user";
  EXPECT_EQ(0, WEXITSTATUS(status)) << "a " << HOST_NAME_MAX << "-character host name was not returned";
}

}  // namespace
}  // namespace quindle::util
