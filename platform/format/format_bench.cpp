/*
 * Times Sprintf on two fixed calls: one mixing string, int, bool and %q arguments, and one with a
 * single %s amid literal text.
 */
#include <benchmark/benchmark.h>

#include <string>

#include "platform/format/format.h"

namespace {

void BM_SprintfMixed(benchmark::State& state) {
  const std::string path = "/var/lib/agent/data/file.txt";
  for (auto _ : state) {
    std::string s = quindle::format::Sprintf("open %s: %d bytes, %v, %q", path, 4096, true, "GET /x");
    // Keeps the result in use so the optimizer cannot drop the formatting call.
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_SprintfMixed);

void BM_SprintfPlain(benchmark::State& state) {
  for (auto _ : state) {
    std::string s = quindle::format::Sprintf("Error while parsing timeout %s:", "bad duration");
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_SprintfPlain);

}  // namespace
