// Times dirSize on the trees named on the command line, apart from the
// program start-up, to compare ways of walking:
//   src_walk_dirwalk_bench [-n runs] [-t threads] [-s threads] [-a entries] [-p] path...
// -t sets the walk's threads while directories come from memory (default:
// one per CPU), -s while they wait on storage (default 4 per CPU, at most 16), -a the entries listed
// before helper threads start, -p makes the status queries plain calls
// instead of batches. Prints one line per path:
// "<path> <total bytes> <best seconds> <entries> <batched> <plain> <walkers>",
// the last four from the last run's WalkReport.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "platform/fsys/fsys.h"
#include "src/walk/dirwalk.h"

int main(int argc, char** argv) {
  int runs = 1;
  quindle::walk::WalkOptions options;
  for (int opt; (opt = getopt(argc, argv, "n:t:s:a:p")) != -1;) {
    switch (opt) {
      case 'n': runs = std::max(1, std::atoi(optarg)); break;
      case 't': options.threads = std::atoi(optarg); break;
      case 's': options.storageThreads = std::atoi(optarg); break;
      case 'a': options.parallelAfter = std::atoll(optarg); break;
      case 'p': options.fs = &quindle::fsys::System(); break;
      default:
        std::fprintf(stderr, "usage: %s [-n runs] [-t threads] [-s threads] [-a entries] [-p] path...\n", argv[0]);
        return 2;
    }
  }
  if (optind >= argc) {
    std::fprintf(stderr, "usage: %s [-n runs] [-t threads] [-s threads] [-a entries] [-p] path...\n", argv[0]);
    return 2;
  }
  int status = 0;
  for (int i = optind; i < argc; ++i) {
    double best = 1e300;
    long long total = 0;
    quindle::walk::WalkReport report;
    options.report = &report;
    for (int r = 0; r < runs; ++r) {
      auto start = std::chrono::steady_clock::now();
      auto size = quindle::walk::dirSize(argv[i], options);
      std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
      if (!size) {
        std::fprintf(stderr, "%s\n", size.error().Message().c_str());
        status = 1;
        break;
      }
      total = size->size;
      best = std::min(best, took.count());
    }
    std::printf("%s %lld %.6f %lld %lld %lld %d\n", argv[i], total, best, static_cast<long long>(report.entries),
                static_cast<long long>(report.batched), static_cast<long long>(report.plain), report.walkers);
  }
  return status;
}
