// Reading a request head must stay linear in its size: one huge line or
// many small header lines, through the 4096-byte buffer.
#include <benchmark/benchmark.h>

#include "platform/http/http.h"

namespace quindle::httpmsg {
namespace {

// Each iteration parses from a fresh reader over the string, so no buffer state carries over.
// Throughput is counted in text bytes.
void readHead(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    auto r = ReadRequest(std::make_shared<BufferedReader>(std::make_shared<io::StringReader>(text)));
    if (!r) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}

void BM_HugeHeaderLine(benchmark::State& state) {
  // One header value of range(0) bytes, from 4 KiB to 16 MiB, far larger than the buffer.
  std::string text = "GET / HTTP/1.1\r\nX-Big: " + std::string(static_cast<size_t>(state.range(0)), 'v') + "\r\n\r\n";
  readHead(state, text);
}
BENCHMARK(BM_HugeHeaderLine)->Range(1 << 12, 1 << 24);

void BM_ManyHeaderLines(benchmark::State& state) {
  std::string text = "GET / HTTP/1.1\r\n";
  // i % 64 repeats 64 names, so values pile up under keys that already exist.
  for (int64_t i = 0; i < state.range(0); ++i) text += "X-H" + std::to_string(i % 64) + ": value\r\n";
  text += "\r\n";
  readHead(state, text);
}
BENCHMARK(BM_ManyHeaderLines)->Range(1 << 6, 1 << 16);

void BM_FoldedHeader(benchmark::State& state) {
  std::string text = "GET / HTTP/1.1\r\nX-Folded: a\r\n";
  // Each line that starts with a space folds into X-Folded.
  for (int64_t i = 0; i < state.range(0); ++i) text += " more\r\n";
  text += "\r\n";
  readHead(state, text);
}
BENCHMARK(BM_FoldedHeader)->Range(1 << 6, 1 << 16);

}  // namespace
}  // namespace quindle::httpmsg
