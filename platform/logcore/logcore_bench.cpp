/*
 * Benchmarks of the core's hot paths: encoding one structured entry into a fresh buffer, a whole
 * entry through a writer logger into a discard sink with the caller either given or found by a
 * stack walk, and an entry dropped at the threshold. All use the same structured encoder settings,
 * so differences between them come from the path taken, not from the shape of the entry.
 */
#include <benchmark/benchmark.h>

#include <string>

#include "platform/logcore/logcore.h"

namespace quindle::logcore {
namespace {

// Writes one string member under its own key, so each Field::Object below becomes a one-member
// nested object.
struct Member final : ObjectMarshaler {
  std::string key, value;
  Member(std::string k, std::string v) : key(std::move(k)), value(std::move(v)) {}
  void MarshalLogObject(ObjectEncoder& enc) const override { enc.AddString(key, value); }
};

// Only the caller key is set: entries carry the short caller and the fields, with no level, time
// or message members.
EncoderConfig structured() {
  EncoderConfig c;
  c.callerKey = "Caller";
  c.timeEncoding = TimeEncoding::kRFC3339Nano;
  c.callerEncoding = CallerEncoding::kShort;
  return c;
}

// One structured record of four small objects, encoded into a fresh buffer.
void BM_EncodeStructuredEntry(benchmark::State& state) {
  const EncoderConfig cfg = structured();
  // A fixed time and caller make every iteration's output identical.
  const timefmt::Time now{1709647629, 4512337, 0};
  const Caller caller{true, "/src/handler/requestcycle.cpp", 63, "f"};
  Member event("Message", "ErrHandlingRequest Error while parsing timeout bad duration:");
  Member host("HostName", "node7"), service("Name", "QUINDLE");
  Member resource("CorrelationId", "00000000-0000-0000-0000-000000000000");
  const Field fields[] = {Field::Object("Event", event), Field::Object("Host", host), Field::Object("Service", service),
                          Field::Object("Resource", resource)};
  for (auto _ : state) {
    // A new string each pass, so the measured cost includes the buffer growth of a first encode.
    std::string out;
    EncodeEntry(out, cfg, Level::kError, now, caller, "", fields);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_EncodeStructuredEntry);

// A whole entry with a given caller through a writer logger (lock, write).
void BM_WriterLoggerEntry(benchmark::State& state) {
  auto sink = std::make_shared<io::DiscardWriter>();
  // A debug threshold lets every Info entry through to the discard sink.
  Logger log = NewWriterLogger(sink, structured(), Level::kDebug);
  const Caller caller{true, "/src/handler/requestcycle.cpp", 63, "f"};
  Member event("Message", "m");
  const Field fields[] = {Field::Object("Event", event)};
  for (auto _ : state) log.LogWithCaller(Level::kInfo, caller, "", fields);
}
BENCHMARK(BM_WriterLoggerEntry);

// The same with the caller found by walking the stack (cached symbols).
void BM_WriterLoggerEntryStackCaller(benchmark::State& state) {
  auto sink = std::make_shared<io::DiscardWriter>();
  Logger log = NewWriterLogger(sink, structured(), Level::kDebug);
  Member event("Message", "m");
  const Field fields[] = {Field::Object("Event", event)};
  for (auto _ : state) log.Info("", fields);
}
BENCHMARK(BM_WriterLoggerEntryStackCaller);

// An entry dropped by the threshold.
void BM_BelowThreshold(benchmark::State& state) {
  // With a warn threshold each Info stops at the level check, before any encoding or caller
  // lookup.
  Logger log = NewWriterLogger(std::make_shared<io::DiscardWriter>(), structured(), Level::kWarn);
  for (auto _ : state) log.Info("");
}
BENCHMARK(BM_BelowThreshold);

}  // namespace
}  // namespace quindle::logcore
