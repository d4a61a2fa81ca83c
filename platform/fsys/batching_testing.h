// Test helpers for the batched status queries: whether the kernel lets this
// process batch them through io_uring, asked of the kernel itself, and how
// many answers the process's rings have given.
#pragma once

#include <dirent.h>
#include <liburing.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>

#include "gtest/gtest.h"
#include "platform/fsys/fsys.h"

namespace quindle::fsys::testing {

// What the kernel says to a ring of the test's own (two entries, no setup
// flags, so the plainest request there is). BatchedSystem() falls back to
// plain calls without a word, so a test cannot learn from it whether
// batching is possible: only this independent answer tells a kernel that
// refuses io_uring from a BatchedSystem() that fails to use it.
struct Verdict {
  enum { Batches, Refused, SetupFailed } kind;
  std::string why;  // for Refused and SetupFailed
};

inline Verdict AskTheKernel() {
  io_uring ring;
  if (int r = io_uring_queue_init(2, &ring, 0); r < 0) {
    const std::string why = std::string("io_uring_setup: ") + std::strerror(-r);
    // No io_uring at all (an old kernel, or qemu's user mode, which
    // implements none), or not for this process (kernel.io_uring_disabled,
    // a seccomp profile). Anything else (no descriptor or memory to spare)
    // is no refusal: batching should work here, and a test that skipped
    // would hide that it does not.
    if (r == -ENOSYS || r == -EPERM || r == -EACCES) return {Verdict::Refused, why};
    return {Verdict::SetupFailed, why};
  }
  io_uring_probe* probe = io_uring_get_probe_ring(&ring);
  const bool statx = probe != nullptr && io_uring_opcode_supported(probe, IORING_OP_STATX);
  if (probe != nullptr) io_uring_free_probe(probe);
  io_uring_queue_exit(&ring);
  if (!statx) return {Verdict::Refused, "io_uring runs no statx here (Linux before 5.6)"};
  return {Verdict::Batches, ""};
}

// For a test that only means something when its status queries go through
// io_uring: skips it where the kernel refuses io_uring, and fails it where
// the kernel allows io_uring but BatchedSystem() would not use it. Call it
// from SetUp or at the start of the test.
inline void RequireBatching() {
  const Verdict v = AskTheKernel();
  if (v.kind == Verdict::Refused) {
    GTEST_SKIP() << "the kernel refuses io_uring here (" << v.why
                 << "): batched status queries would be plain calls, as the plain modes make";
  }
  ASSERT_NE(Verdict::SetupFailed, v.kind) << v.why;
  ASSERT_TRUE(BatchingAvailable()) << "the kernel allows io_uring, but BatchedSystem() makes plain calls";
}

// For a test that compares batched with plain walks and means something
// either way: fails it only where the kernel allows io_uring but
// BatchedSystem() would not use it.
inline void ExpectBatchingWhereAllowed() {
  const Verdict v = AskTheKernel();
  EXPECT_NE(Verdict::SetupFailed, v.kind) << v.why;
  if (v.kind == Verdict::Batches) {
    EXPECT_TRUE(BatchingAvailable()) << "the kernel allows io_uring, but BatchedSystem() makes plain calls";
  }
}

// The answers taken so far from every io_uring ring the process holds open:
// the sum of their completion heads, as /proc/self/fdinfo shows them. A
// thread's ring lives as long as the thread, so the difference across a
// call made on this thread, with no other thread running, is the answers
// its batches got there. -1 where that cannot be told: no /proc, or a
// kernel whose fdinfo shows no heads (before Linux 5.18).
inline int64_t RingAnswers() {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  int64_t sum = 0;
  while (const dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    char target[64] = {};
    const std::string link = std::string("/proc/self/fd/") + e->d_name;
    if (readlink(link.c_str(), target, sizeof target - 1) < 0 || std::strcmp(target, "anon_inode:[io_uring]") != 0) {
      continue;
    }
    std::ifstream info(std::string("/proc/self/fdinfo/") + e->d_name);
    bool found = false;
    for (std::string line; std::getline(info, line);) {
      if (line.rfind("CqHead:", 0) == 0) {
        sum += std::stoll(line.substr(7));
        found = true;
      }
    }
    if (!found) sum = -1;
    if (sum < 0) break;
  }
  closedir(dir);
  return sum;
}

}  // namespace quindle::fsys::testing
