/*
 * Benchmarks level operations on loggers whose writer discards every byte, so the timings cover
 * filtering, formatting and escaping, not I/O. Each benchmark builds its own logger through
 * loggerImpl::New, which never registers it, so reusing the name "bench" never meets the
 * registry's LoggerAlreadyInitialized error.
 */
#include <benchmark/benchmark.h>

#include <string>

#include "common/runtime/logger/logger.h"
#include "common/runtime/logger/logger_internal.h"

namespace quindle::logger {
namespace {

std::shared_ptr<Log> discardLogger(logger::LogLevel level) {
  Config cfg;
  cfg.Name = "bench";
  cfg.ServiceName = "QUINDLE";
  cfg.LogLevel = level;
  cfg.Destination = kDiscardDestination;
  return loggerImpl::New(cfg);
}

void BM_DroppedDebug(benchmark::State& state) {
  auto log = discardLogger(kInfoLevel);
  std::string path = "/var/lib/agent/data";
  for (auto _ : state) {
    // At an INFO threshold, Debug is below the threshold, so this times a call whose record is
    // never built.
    log->Debug("00000000-0000-0000-0000-000000000000", "gathering size for %s: %d", path, 42);
  }
}
BENCHMARK(BM_DroppedDebug);

void BM_TextRecordToDiscard(benchmark::State& state) {
  auto log = discardLogger(kInfoLevel);
  std::string path = "/var/lib/agent/data";
  for (auto _ : state) {
    log->Info("00000000-0000-0000-0000-000000000000", "gathering size for %s: %d", path, 42);
  }
}
BENCHMARK(BM_TextRecordToDiscard);

void BM_ErrorRecordToDiscard(benchmark::State& state) {
  auto log = discardLogger(kInfoLevel);
  quindle::Error err("bad duration");
  for (auto _ : state) {
    // With a code, appendMessage formats "ErrHandlingRequest " followed by the format, so the code
    // is part of the formatted text.
    log->Error("00000000-0000-0000-0000-000000000000", "ErrHandlingRequest", "Error while parsing timeout %s:", err);
  }
}
BENCHMARK(BM_ErrorRecordToDiscard);

}  // namespace
}  // namespace quindle::logger
