// The size walk below a directory and the one-level entry count.
//
// Both work on directory file descriptors (openat/fstatat relative to the
// parent, getdents64), so trees of any depth and paths longer than PATH_MAX
// inside a tree are measured; path texts are built only for error messages.
// Every system call goes through an fsys::FileSystem.
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>
#include <string_view>

#include "platform/errors/errors.h"
#include "platform/fsys/fsys.h"

namespace quindle::walk {

// What a walk adds up below its start. A new figure is a field here, its
// count in CountFile() and its sum in Add(): the walkers and the crew carry
// the whole struct.
struct Totals {
  // The link-status sizes of every entry that is not a directory,
  // saturating at INT64_MAX.
  int64_t size = 0;

  // One entry that is not a directory, of link-status size fileSize.
  void CountFile(int64_t fileSize) { addSaturating(size, fileSize); }
  // What another walker of the same walk added up.
  void Add(const Totals& other) { addSaturating(size, other.size); }

  bool operator==(const Totals&) const = default;

 private:
  static void addSaturating(int64_t& total, int64_t n) {
    if (n <= 0) return;
    if (__builtin_add_overflow(total, n, &total)) total = std::numeric_limits<int64_t>::max();
  }
};

// How a walk went: what it chose, for the log and the benchmarks.
struct WalkReport {
  int64_t entries = 0;  // listed, every directory's
  int64_t batched = 0;  // status queries made in batches
  int64_t plain = 0;    // and with plain calls
  int walkers = 1;      // the most that walked at once
};

struct WalkOptions {
  // Directory descriptors kept open along the current branch (shared out
  // among the threads of a parallel walk; at least 2 for each). Deeper ancestors are closed and
  // re-opened through ".." on the way back up, so a tree deeper than the
  // descriptor limit still walks. The walk also gives descriptors back by
  // itself when opening one fails with EMFILE/ENFILE.
  int maxOpenDirs = 128;
  // Threads that walk side by side while directories come from memory; 0:
  // one per CPU the process may run on (its affinity mask).
  int threads = 0;
  // Threads that walk side by side while directories wait on storage (a
  // cold cache, a slow disk): sleeping walkers cost no CPU, and each keeps
  // one more read in flight. 0: 4 per CPU the process may run on, at most
  // 16; never fewer than threads. With both at 1 the walk runs in the
  // calling thread alone. Either way the walk starts no more helper
  // threads than the process may still start tasks (fs->TaskRoom()).
  int storageThreads = 0;
  // While they keep waiting, the walk adds walkers for as long as that
  // raises the rate at which it lists directories, up to this many. 0: 16
  // per CPU the process may run on, at most 64; never fewer than
  // storageThreads.
  int mostThreads = 0;
  // Helper threads start only once the walk has listed this many entries:
  // a small tree is done before they would pay for their start (a thread,
  // its ring and the kernel's workers for it: about half a millisecond on a
  // 2-CPU virtual machine, where 2,000 entries take 2 to 4 ms to walk).
  // A walk whose directories wait on storage starts them as soon as it
  // notices.
  int64_t parallelAfter = 2000;
  // A directory that takes at least this long to open and read is asked
  // whether its thread read from storage meanwhile (the question is a
  // system call): a warm cache answers in a few microseconds.
  std::chrono::nanoseconds slowDirectory = std::chrono::microseconds(50);
  // How status queries are made: as measured (the walk compares batched
  // and plain queries in turns of methodTurn entries listed, or of 100 ms;
  // a walk that ends within its first turn makes plain calls only), or
  // always one way.
  enum class Queries { kMeasured, kBatched, kPlain };
  Queries queries = Queries::kMeasured;
  int64_t methodTurn = 4096;
  // The system calls; nullptr: fsys::BatchedSystem().
  fsys::FileSystem* fs = nullptr;
  // Filled in with how the walk went, when not nullptr.
  WalkReport* report = nullptr;
};

// The totals of everything below path, measured depth first with the
// names of each directory visited in ascending byte order:
//  - every entry that is not a directory adds its own link-status size (a
//    symbolic link the length of its target text; FIFOs, sockets and devices
//    are never opened) to size; directories add nothing; hard links count once per
//    name; symbolic links are never followed below the start;
//  - when path itself is a symbolic link to a directory, the directory it
//    points to is walked (its own entries are still not followed); a path
//    that is not a directory gives its own link-status size;
//  - the first error in visiting order ends the walk and is returned as
//    "<op> <path>: <reason>" with op "lstat", "open", "fstat" or
//    "readdirent", the path of the start as given, any path below it
//    cleaned lexically (path "/t//a/../b" and name "c": "/t/b/c"); a name that vanishes between the listing and its
//    status query is such an error. A directory that is its own ancestor (same device and inode, as a broken file
//    system can show) is the error "open <path>: circular directory structure";
//  - a parallel walk gives exactly what the walk in one thread gives: the
//    same total, or the same first error in visiting order;
//  - a walk that runs out of memory is walked again by one thread, which
//    needs far less (no helper stacks); when that runs out too, the error
//    is "walk <path>: cannot allocate memory". No thread of the walk ends
//    the process.
// A path holding a NUL byte does not exist ("lstat <path>: no such file or
// directory"); it is never cut short. Sizes saturate at INT64_MAX. Memory
// grows with the depth and with the number of sub-directories of one
// directory, not with the number of files in it; time grows with the
// number of entries, however deep they lie. The walk's threads run
// with the calling thread's scheduling policy and priority.
[[nodiscard]] Result<Totals> dirSize(std::string_view path, const WalkOptions& options = {});

// The number of CPUs the process may run on, at least 1.
int availableCpus();

struct EntryCounts {
  int64_t files = 0;  // every entry that is not a directory, links to directories included
  int64_t dirs = 0;
};

// Counts the entries of the open directory dirfd, one level deep, by their
// link status ("." and ".." excluded; a name that vanishes before its status
// is read is skipped). path is used in error texts only. dirfd stays open
// and its read position is consumed.
[[nodiscard]] Result<EntryCounts> countEntries(int dirfd, std::string_view path, fsys::FileSystem& fs = fsys::System());

}  // namespace quindle::walk
