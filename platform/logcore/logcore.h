// A small structured-logging core: levels, a JSON entry encoder, sampling,
// caller reporting and locked outputs.
//
//   auto built = logcore::Build(cfg);            // outputs "stdout", "stderr"
//   logcore::Logger core = built ? *built : logcore::Logger();
//   const logcore::Field fields[] = {logcore::Field::Object("Event", event)};
//   core.WithCallerSkip(2).Info("", fields);
//
// A Logger is a cheap value: a shared core (threshold, encoder settings,
// sampler, output) and a caller skip. Copies share the core and its counts.
// A default-constructed Logger has no core: it drops every entry and its
// Sync succeeds.
//
// One entry is encoded into a buffer private to the call and handed to the
// output in one write, under the output's lock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/io/io.h"
#include "platform/timefmt/timefmt.h"

namespace quindle::logcore {

// The core's levels. DPanic sits above Error; it is recorded like any other
// level and never stops the process.
enum class Level : int8_t { kDebug = -1, kInfo = 0, kWarn = 1, kError = 2, kDPanic = 3 };

// "debug", "info", "warn", "error", "dpanic".
std::string_view LevelName(Level level);

class ObjectEncoder;

// A value that writes its own members into an object encoder.
class ObjectMarshaler {
 public:
  virtual void MarshalLogObject(ObjectEncoder& enc) const = 0;

 protected:
  ~ObjectMarshaler() = default;
};

// A value with a JSON form of its own.
class JSONMarshaler {
 public:
  // Appends the value's JSON text. An error means the value has no JSON
  // form; what was appended before the error is discarded by the caller.
  [[nodiscard]] virtual Status AppendJSON(std::string& out, bool escapeHTML) const = 0;

 protected:
  ~JSONMarshaler() = default;
};

class ObjectEncoder {
 public:
  virtual void AddString(std::string_view key, std::string_view value) = 0;
  virtual void AddInt64(std::string_view key, int64_t value) = 0;
  virtual void AddTime(std::string_view key, const timefmt::Time& value) = 0;
  // A nested object holding the members that value writes.
  virtual void AddObject(std::string_view key, const ObjectMarshaler& value) = 0;
  // The value's JSON text with HTML escaping off. A value without a JSON
  // form is left out, key and all; the error says why.
  virtual Status AddReflected(std::string_view key, const JSONMarshaler& value) = 0;

 protected:
  ~ObjectEncoder() = default;
};

// One member of an entry. Holds views and references only: a Field must not
// outlive the values it was made from.
class Field {
 public:
  static Field String(std::string_view key, std::string_view value);
  static Field Int64(std::string_view key, int64_t value);
  static Field Time(std::string_view key, const timefmt::Time& value);
  static Field Object(std::string_view key, const ObjectMarshaler& value);
  static Field Reflected(std::string_view key, const JSONMarshaler& value);

  void AddTo(ObjectEncoder& enc) const;

 private:
  enum class Kind { kString, kInt64, kTime, kObject, kReflected };
  Field(Kind kind, std::string_view key) : kind_(kind), key_(key) {}

  Kind kind_;
  std::string_view key_;
  std::string_view str_;
  int64_t int_ = 0;
  const timefmt::Time* time_ = nullptr;
  const ObjectMarshaler* object_ = nullptr;
  const JSONMarshaler* json_ = nullptr;
};

enum class TimeEncoding { kNone, kEpochSeconds, kRFC3339Nano };
enum class CallerEncoding { kNone, kShort, kFull };
enum class LevelEncoding { kNone, kLowercase };

// Keys of the entry's own members; an empty key leaves that member out.
struct EncoderConfig {
  std::string messageKey;
  std::string levelKey;
  std::string timeKey;
  std::string nameKey;  // loggers carry no names here: never written
  std::string callerKey;
  std::string functionKey;
  std::string stacktraceKey;
  std::string lineEnding;  // empty: "\n"
  LevelEncoding levelEncoding = LevelEncoding::kNone;
  TimeEncoding timeEncoding = TimeEncoding::kNone;
  CallerEncoding callerEncoding = CallerEncoding::kNone;

  friend bool operator==(const EncoderConfig&, const EncoderConfig&) = default;
};

// Per level and message: in each window of tick, the first `first` entries
// pass, then every `thereafter`-th (0: none after the first).
struct SamplingConfig {
  int64_t tickNanos = 1'000'000'000;
  int64_t first = 100;
  int64_t thereafter = 100;

  friend bool operator==(const SamplingConfig&, const SamplingConfig&) = default;
};

struct Config {
  Level level = Level::kInfo;
  bool disableCaller = false;
  // Entries at or above this level carry a stack trace (when the encoder
  // has a stack key); none: no stack traces.
  std::optional<Level> stacktraceLevel = Level::kError;
  std::optional<SamplingConfig> sampling;
  std::string encoding = "json";  // the only encoding there is
  EncoderConfig encoder;
  // "stdout" and "stderr"; no path: entries are dropped after encoding.
  std::vector<std::string> outputPaths;
  std::vector<std::string> errorOutputPaths;
};

// The wall clock of a core (tests inject their own).
using Clock = std::function<timefmt::Time()>;

struct Options {
  Clock clock;                              // default: timefmt::Now
  std::shared_ptr<io::Writer> errorOutput;  // overrides errorOutputPaths
  std::shared_ptr<io::Writer> output;       // overrides outputPaths (tests)
};

// The caller location of an entry.
struct Caller {
  bool defined = false;
  std::string file;
  int line = 0;
  std::string function;
};

// "dir/file:line": the last two elements of the path (the whole path when it
// has fewer than two "/"), ":", the line.
std::string ShortCaller(std::string_view file, int line);

// A writer that can be flushed.
class Syncer {
 public:
  [[nodiscard]] virtual Status Sync() = 0;

 protected:
  ~Syncer() = default;
};

class Core;

class Logger {
 public:
  // No core: drops every entry; Sync succeeds.
  Logger() = default;

  bool Enabled(Level level) const;

  // A logger on the same core whose caller lookup steps n more call levels
  // out.
  Logger WithCallerSkip(int n) const;

  // The severity calls. The caller is the code two call levels out from the
  // core's check step plus the skip: with skip 0, the code that called Info.
  // When no caller can be found the entry has no caller member and one line
  // goes to the error output.
  void Debug(std::string_view msg, std::span<const Field> fields = {});
  void Info(std::string_view msg, std::span<const Field> fields = {});
  void Warn(std::string_view msg, std::span<const Field> fields = {});
  void Error(std::string_view msg, std::span<const Field> fields = {});
  void DPanic(std::string_view msg, std::span<const Field> fields = {});
  void Log(Level level, std::string_view msg, std::span<const Field> fields = {});

  // For code that has found the caller location itself (no stack walk). An
  // undefined caller counts as not found (no member, one error line).
  void LogWithCaller(Level level, const Caller& caller, std::string_view msg, std::span<const Field> fields = {});

  // Flushes the output. Writers without a flush of their own succeed.
  [[nodiscard]] Status Sync();

  bool HasCore() const { return core_ != nullptr; }

 private:
  friend Result<Logger> Build(const Config&, const Options&);
  friend Logger NewWriterLogger(std::shared_ptr<io::Writer>, const EncoderConfig&, Level, const Options&);
  explicit Logger(std::shared_ptr<Core> core) : core_(std::move(core)) {}

  bool check(Level level, std::string_view msg, Caller& caller);
  void write(Level level, const Caller& caller, std::string_view msg, std::span<const Field> fields, int stackFrom);

  std::shared_ptr<Core> core_;
  int skip_ = 0;
};

// A logger built from a configuration: encoder, threshold, sampling, caller
// reporting, stack traces and the output paths. Fails for an unknown
// encoding or an output path that names no known sink (for example
// "memory://": no in-memory sink is registered).
[[nodiscard]] Result<Logger> Build(const Config& cfg, const Options& options = {});

// A logger that writes entries at or above level to w with the JSON encoder.
// No sampling and no stack traces; caller reporting on. Sync flushes w when
// it is a Syncer, else does nothing. Internal failures go to standard error.
Logger NewWriterLogger(std::shared_ptr<io::Writer> w, const EncoderConfig& enc, Level level,
                       const Options& options = {});

// Appends one whole entry as the JSON encoder writes it (tests, benchmarks).
void EncodeEntry(std::string& out, const EncoderConfig& cfg, Level level, const timefmt::Time& time,
                 const Caller& caller, std::string_view msg, std::span<const Field> fields,
                 std::string_view stack = {});

// The time text of the core's error lines: "2006-01-02 15:04:05.999999999 +0000 UTC".
std::string ErrorTime(const timefmt::Time& utc);

}  // namespace quindle::logcore
