// Times dirSize on the trees named on the command line, for
// comparing walks apart from the start-up:  src_handler_dirwalk_bench [-n runs] path...
// Prints one line per path: "<path> <total bytes> <best seconds>".
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "src/handler/dirwalk.h"

int main(int argc, char** argv) {
  int runs = 1;
  int i = 1;
  if (argc > 2 && std::strcmp(argv[1], "-n") == 0) {
    runs = std::max(1, std::atoi(argv[2]));
    i = 3;
  }
  if (i >= argc) {
    std::fprintf(stderr, "usage: %s [-n runs] path...\n", argv[0]);
    return 2;
  }
  int status = 0;
  for (; i < argc; ++i) {
    double best = 1e300;
    long long total = 0;
    for (int r = 0; r < runs; ++r) {
      auto start = std::chrono::steady_clock::now();
      auto size = quindle::handler::dirSize(argv[i]);
      std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
      if (!size) {
        std::fprintf(stderr, "%s\n", size.error().Message().c_str());
        status = 1;
        break;
      }
      total = *size;
      best = std::min(best, took.count());
    }
    std::printf("%s %lld %.6f\n", argv[i], total, best);
  }
  return status;
}
