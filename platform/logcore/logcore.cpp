/*
 * Builds JSON log entries and writes them to one or more outputs. A Logger shares a Core that
 * holds the level threshold, encoder settings, an optional Sampler, the outputs, the error output
 * and the clock. Each severity call runs check, which filters by level and sampler and finds the
 * caller from stack frames. It then runs write, which adds an optional stack trace, encodes the
 * entry once with EncodeEntry and hands it to every Sink, each writing under its own lock.
 * Failures to find the caller or to write become timestamped lines on the error output, when there
 * is one.
 */
#include "platform/logcore/logcore.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <unordered_map>

#include "platform/json/json.h"
#include "platform/stack/stack.h"
#include "platform/sync/sync.h"

namespace quindle::logcore {

namespace {

// Strings of an entry: no HTML escaping, no escaping of U+2028/U+2029 and no
// \b \f short forms; the other control bytes as \u00xx.
constexpr json::Escaping kEntryEscaping{.html = false, .lineSeparators = false, .shortControl = false};

using json::AppendInt;

// The shortest decimal text that reads back as v, never in exponent form.
void appendFloat(std::string& out, double v) {
  // to_chars in fixed format with no precision gives the shortest digits that round-trip, and 400
  // bytes hold any double in that form; 1500000000 ns gives "1.5".
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  out.append(buf, r.ptr);
}

// Seconds 10 with nanos 5 give 10000000005.
int64_t unixNanos(const timefmt::Time& t) { return t.unixSeconds * 1'000'000'000 + t.nanos; }

// Writes the members of one object with no braces; the callers supply the braces and any comma
// before the first member.
class JSONEncoder final : public ObjectEncoder {
 public:
  JSONEncoder(std::string& out, const EncoderConfig& cfg) : out_(out), cfg_(cfg) {}

  void AddString(std::string_view key, std::string_view value) override {
    addKey(key);
    json::AppendString(out_, value, kEntryEscaping);
  }
  void AddInt64(std::string_view key, int64_t value) override {
    addKey(key);
    AppendInt(out_, value);
  }
  void AddTime(std::string_view key, const timefmt::Time& value) override {
    addKey(key);
    appendTime(value);
  }
  void AddObject(std::string_view key, const ObjectMarshaler& value) override {
    addKey(key);
    out_ += '{';
    // A nested encoder starts with no member written, so the inner object keeps its own comma
    // state while writing into the same string.
    JSONEncoder nested(out_, cfg_);
    value.MarshalLogObject(nested);
    out_ += '}';
  }
  Status AddReflected(std::string_view key, const JSONMarshaler& value) override {
    // The key is written before AppendJSON runs. On failure the output is cut back to mark and
    // hadMember_ restored, so the field leaves no trace and the next member's comma is still
    // right.
    const size_t mark = out_.size();
    const bool hadMember = hadMember_;
    addKey(key);
    if (auto st = value.AppendJSON(out_, false); !st) {
      out_.resize(mark);
      hadMember_ = hadMember;
      return st;
    }
    return {};
  }

  void appendTime(const timefmt::Time& t) {
    switch (cfg_.timeEncoding) {
      case TimeEncoding::kRFC3339Nano:
        if (auto text = timefmt::FormatRFC3339Nano(t)) {
          json::AppendString(out_, *text, kEntryEscaping);
          return;
        }
        // A year outside 0..9999 has no RFC 3339 text: the number stands in.
        [[fallthrough]];
      case TimeEncoding::kEpochSeconds: appendFloat(out_, static_cast<double>(unixNanos(t)) / 1e9); return;
      // kNone writes whole nanoseconds; the time is not left out.
      case TimeEncoding::kNone: AppendInt(out_, unixNanos(t)); return;
    }
  }

 private:
  // Within one encoder every member after the first gets a leading comma.
  void addKey(std::string_view key) {
    if (hadMember_) out_ += ',';
    hadMember_ = true;
    json::AppendString(out_, key, kEntryEscaping);
    out_ += ':';
  }

  std::string& out_;
  const EncoderConfig& cfg_;
  bool hadMember_ = false;
};

// An output: one entry is one write, under the output's lock.
class Sink {
 public:
  Sink(std::shared_ptr<io::Writer> w, std::function<Status()> sync) : w_(std::move(w)), sync_(std::move(sync)) {}

  // Each entry is a single Write under mu_, so entries from loggers sharing this Sink do not
  // interleave.
  Status Write(std::string_view entry) EXCLUDES(mu_) {
    sync::MutexLock lock(mu_);
    return w_->Write(entry);
  }
  Status Sync() EXCLUDES(mu_) {
    sync::MutexLock lock(mu_);
    // A Sink with no sync function reports success.
    return sync_ ? sync_() : Status{};
  }

 private:
  sync::Mutex mu_;
  // Both are set once; the lock is for what they reach (clang follows
  // PT_GUARDED_BY through raw and unique pointers only, not shared ones).
  const std::shared_ptr<io::Writer> w_ GUARDED_BY(mu_);
  const std::function<Status()> sync_ GUARDED_BY(mu_);
};

std::shared_ptr<Sink> fdSink(int fd, const std::string& name) {
  auto w = std::make_shared<io::FdWriter>(fd, name);
  return std::make_shared<Sink>(w, [fd, name]() -> Status {
    if (::fsync(fd) != 0) return std::unexpected(PathError("sync", name, errno));
    return {};
  });
}

std::shared_ptr<Sink> writerSink(std::shared_ptr<io::Writer> w) {
  std::function<Status()> sync;
  // Sync is offered only when the writer also implements Syncer. The raw pointer stays valid
  // because the Sink keeps w for as long as it lives.
  if (auto* s = dynamic_cast<Syncer*>(w.get())) sync = [s] { return s->Sync(); };
  return std::make_shared<Sink>(std::move(w), std::move(sync));
}

Result<std::shared_ptr<Sink>> openSink(const std::string& path) {
  if (path == "stdout") return fdSink(STDOUT_FILENO, "/dev/stdout");
  if (path == "stderr") return fdSink(STDERR_FILENO, "/dev/stderr");
  std::string scheme = "file";
  if (auto pos = path.find("://"); pos != std::string::npos) scheme = path.substr(0, pos);
  return Fail("couldn't open sink \"" + path + "\": no sink found for scheme \"" + scheme + "\"");
}

// Counts per level and message; see SamplingConfig.
class Sampler {
 public:
  explicit Sampler(SamplingConfig cfg) : cfg_(cfg) {}

  // For one level and message the count grows inside a window of tickNanos; the first hit, or the
  // first after the window closes, starts again at 1. With first 2 and thereafter 3, hits 1 and 2
  // pass, 3 and 4 are dropped, and 5 and 8 pass. With thereafter 0 only the first ones pass.
  bool Allow(Level level, std::string_view msg, int64_t now) EXCLUDES(mu_) {
    sync::MutexLock lock(mu_);
    auto& counts = counts_[static_cast<int>(level) + 1];
    auto it = counts.find(msg);
    if (it == counts.end()) {
      // Pruning happens only when a new message is about to be inserted.
      prune(counts, now);
      it = counts.emplace(std::string(msg), Counter{}).first;
    }
    Counter& c = it->second;
    if (now < c.resetAt) {
      ++c.n;
    } else {
      c.n = 1;
      c.resetAt = now + cfg_.tickNanos;
    }
    if (c.n <= cfg_.first) return true;
    return cfg_.thereafter > 0 && (c.n - cfg_.first) % cfg_.thereafter == 0;
  }

 private:
  struct Counter {
    // INT64_MIN makes a counter's first hit always open a new window.
    int64_t resetAt = INT64_MIN;
    int64_t n = 0;
  };
  struct Hash {
    using is_transparent = void;
    // With equal_to<> this lets find take a string_view; a std::string is built only on insert.
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using Counts = std::unordered_map<std::string, Counter, Hash, std::equal_to<>>;

  // Many distinct messages must not grow the table without bound: counters
  // whose window has closed carry nothing worth keeping.
  static void prune(Counts& counts, int64_t now) {
    // Below 4096 entries nothing goes. Above that, only counters whose window has closed are
    // removed, so a table of open windows still grows.
    if (counts.size() < 4096) return;
    std::erase_if(counts, [now](const auto& kv) { return kv.second.resetAt <= now; });
  }

  const SamplingConfig cfg_;
  sync::Mutex mu_;
  Counts counts_[5] GUARDED_BY(mu_);
};

void appendCaller(std::string& out, const EncoderConfig& cfg, const Caller& caller) {
  if (cfg.callerEncoding == CallerEncoding::kShort) {
    json::AppendString(out, ShortCaller(caller.file, caller.line), kEntryEscaping);
  } else {
    std::string full = caller.file + ":" + std::to_string(caller.line);
    json::AppendString(out, full, kEntryEscaping);
  }
}

// first is shared across the whole entry, so every key but the first written gets a comma.
void appendKey(std::string& out, bool& first, std::string_view key) {
  if (!first) out += ',';
  first = false;
  json::AppendString(out, key, kEntryEscaping);
  out += ':';
}

}  // namespace

class Core {
 public:
  Level level = Level::kInfo;
  EncoderConfig enc;
  bool addCaller = true;
  std::optional<Level> stackLevel;
  std::unique_ptr<Sampler> sampler;
  std::vector<std::shared_ptr<Sink>> outputs;
  std::shared_ptr<Sink> errorOutput;  // none: write errors go unreported
  Clock clock;

  // The stack is walked only when a caller or function key is set and caller lookup is on.
  bool needsCaller() const { return addCaller && (!enc.callerKey.empty() || !enc.functionKey.empty()); }

  void errorLine(std::string_view text) {
    if (!errorOutput) return;
    // The line carries the clock's current instant shown in UTC. The write status is dropped,
    // since there is nowhere left to report it.
    std::string line = ErrorTime(toUTC(clock())) + " " + std::string(text) + "\n";
    (void)errorOutput->Write(line);
  }

  static timefmt::Time toUTC(timefmt::Time t) {
    // Only the offset is cleared; the instant itself stays.
    t.offsetSeconds = 0;
    return t;
  }
};

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kDebug: return "debug";
    case Level::kInfo: return "info";
    case Level::kWarn: return "warn";
    case Level::kError: return "error";
    case Level::kDPanic: return "dpanic";
  }
  return "unknown";
}

Field Field::String(std::string_view key, std::string_view value) {
  Field f(Kind::kString, key);
  f.str_ = value;
  return f;
}
Field Field::Int64(std::string_view key, int64_t value) {
  Field f(Kind::kInt64, key);
  f.int_ = value;
  return f;
}
Field Field::Time(std::string_view key, const timefmt::Time& value) {
  Field f(Kind::kTime, key);
  // Time, Object and Reflected fields keep the value's address, so the value must still exist when
  // the Field is added to an encoder.
  f.time_ = &value;
  return f;
}
Field Field::Object(std::string_view key, const ObjectMarshaler& value) {
  Field f(Kind::kObject, key);
  f.object_ = &value;
  return f;
}
Field Field::Reflected(std::string_view key, const JSONMarshaler& value) {
  Field f(Kind::kReflected, key);
  f.json_ = &value;
  return f;
}

void Field::AddTo(ObjectEncoder& enc) const {
  switch (kind_) {
    case Kind::kString: enc.AddString(key_, str_); break;
    case Kind::kInt64: enc.AddInt64(key_, int_); break;
    case Kind::kTime: enc.AddTime(key_, *time_); break;
    case Kind::kObject: enc.AddObject(key_, *object_); break;
    // A reflected value that fails to encode drops out of the entry, and its status goes no
    // further.
    case Kind::kReflected: (void)enc.AddReflected(key_, *json_); break;
  }
}

std::string ShortCaller(std::string_view file, int line) {
  std::string_view shown = file;
  if (auto last = file.rfind('/'); last != std::string_view::npos && last > 0) {
    if (auto prev = file.rfind('/', last - 1); prev != std::string_view::npos) {
      shown = file.substr(prev + 1);
    }
  }
  std::string out(shown);
  out += ':';
  AppendInt(out, line);
  return out;
}

std::string ErrorTime(const timefmt::Time& utc) {
  // Nanos are dropped here and written separately below, so that their trailing zeros can be
  // trimmed.
  const timefmt::Civil c = timefmt::ToCivil(timefmt::Time{utc.unixSeconds, 0, 0});
  char buf[80];
  int n = std::snprintf(buf, sizeof buf, "%04lld-%02d-%02d %02d:%02d:%02d", static_cast<long long>(c.year), c.month,
                        c.day, c.hour, c.minute, c.second);
  std::string out(buf, static_cast<size_t>(n));
  if (utc.nanos != 0) {
    std::snprintf(buf, sizeof buf, ".%09d", utc.nanos);
    std::string frac(buf);
    while (frac.back() == '0') frac.pop_back();
    out += frac;
  }
  out += " +0000 UTC";
  return out;
}

// Members come in a fixed order: level, time, caller, function, message, fields, then stack trace.
// Each is left out when its key is empty, and the caller and function also need a defined caller.
void EncodeEntry(std::string& out, const EncoderConfig& cfg, Level level, const timefmt::Time& time,
                 const Caller& caller, std::string_view msg, std::span<const Field> fields, std::string_view stack) {
  out += '{';
  bool first = true;
  if (!cfg.levelKey.empty() && cfg.levelEncoding != LevelEncoding::kNone) {
    appendKey(out, first, cfg.levelKey);
    json::AppendString(out, LevelName(level), kEntryEscaping);
  }
  if (!cfg.timeKey.empty()) {
    appendKey(out, first, cfg.timeKey);
    JSONEncoder enc(out, cfg);
    enc.appendTime(time);
  }
  if (caller.defined && !cfg.callerKey.empty() && cfg.callerEncoding != CallerEncoding::kNone) {
    appendKey(out, first, cfg.callerKey);
    appendCaller(out, cfg, caller);
  }
  if (caller.defined && !cfg.functionKey.empty()) {
    appendKey(out, first, cfg.functionKey);
    json::AppendString(out, caller.function, kEntryEscaping);
  }
  if (!cfg.messageKey.empty()) {
    appendKey(out, first, cfg.messageKey);
    json::AppendString(out, msg, kEntryEscaping);
  }
  if (!fields.empty()) {
    // This comma is written in advance because JSONEncoder only puts commas between its own
    // members.
    if (!first) out += ',';
    const size_t mark = out.size();
    JSONEncoder enc(out, cfg);
    for (const Field& f : fields) f.AddTo(enc);
    // Every field may have been left out; then the separator goes too.
    if (out.size() == mark && !first) out.pop_back();
    // The stack trace then needs a comma only if some field or an earlier key was written.
    if (out.size() != mark) first = false;
  }
  if (!stack.empty() && !cfg.stacktraceKey.empty()) {
    appendKey(out, first, cfg.stacktraceKey);
    json::AppendString(out, stack, kEntryEscaping);
  }
  out += '}';
  // An empty lineEnding means a newline.
  out += cfg.lineEnding.empty() ? std::string_view("\n") : std::string_view(cfg.lineEnding);
}

// A Logger with no Core logs nothing.
bool Logger::Enabled(Level level) const { return core_ && level >= core_->level; }

// The copy shares the Core; only its skip count grows.
Logger Logger::WithCallerSkip(int n) const {
  Logger l = *this;
  l.skip_ += n;
  return l;
}

// Each severity call calls check directly, so that check is always one call
// level below the severity call and two below the code that logs.
#define QUINDLE_LOGCORE_SEVERITY(Name, Lvl)                                  \
  void Logger::Name(std::string_view msg, std::span<const Field> fields) {   \
    Caller caller;                                                           \
    if (check(Lvl, msg, caller)) write(Lvl, caller, msg, fields, 2 + skip_); \
  }
QUINDLE_LOGCORE_SEVERITY(Debug, Level::kDebug)
QUINDLE_LOGCORE_SEVERITY(Info, Level::kInfo)
QUINDLE_LOGCORE_SEVERITY(Warn, Level::kWarn)
QUINDLE_LOGCORE_SEVERITY(Error, Level::kError)
QUINDLE_LOGCORE_SEVERITY(DPanic, Level::kDPanic)
#undef QUINDLE_LOGCORE_SEVERITY

void Logger::Log(Level level, std::string_view msg, std::span<const Field> fields) {
  Caller caller;
  // Log is itself the frame between check and the logging code, so the same count of 2 holds here.
  if (check(level, msg, caller)) write(level, caller, msg, fields, 2 + skip_);
}

void Logger::LogWithCaller(Level level, const Caller& caller, std::string_view msg, std::span<const Field> fields) {
  if (!Enabled(level)) return;
  if (core_->sampler && !core_->sampler->Allow(level, msg, unixNanos(core_->clock()))) return;
  if (!caller.defined && core_->needsCaller()) {
    core_->errorLine("Logger.check error: failed to get caller");
  }
  // The given caller replaces the stack walk, and a stackFrom of -1 keeps write from adding a
  // stack trace.
  write(level, caller, msg, fields, -1);
}

// Frames counted from here: 0 is check itself, 1 the severity call, 2 the
// code that called it, then skip_ further out.
[[gnu::noinline]] bool Logger::check(Level level, std::string_view msg, Caller& caller) {
  if (!Enabled(level)) return false;
  if (core_->sampler && !core_->sampler->Allow(level, msg, unixNanos(core_->clock()))) {
    return false;
  }
  if (!core_->needsCaller()) return true;
  const int want = 2 + skip_;
  // A skip that brings want below 2, or to 4096 or more, skips the walk and reports the caller as
  // not found.
  if (want >= 2 && want < 4096) {
    auto frames = stack::LogicalFrames(stack::Capture(0, want + 1), want + 1);
    if (static_cast<int>(frames.size()) > want && frames[want].known && frames[want].line > 0) {
      const stack::Frame& f = frames[want];
      caller = Caller{true, f.file, f.line, f.function};
      return true;
    }
  }
  core_->errorLine("Logger.check error: failed to get caller");
  // A failed lookup is reported but the entry is still written. The caller stays undefined, so
  // EncodeEntry leaves out the caller and function keys.
  return true;
}

// Kept out of line like check, so frame 0 of the capture is write and the one below it is the
// severity call; stackFrom 2 + skip_ then lands on the logging code.
[[gnu::noinline]] void Logger::write(Level level, const Caller& caller, std::string_view msg,
                                     std::span<const Field> fields, int stackFrom) {
  Core& c = *core_;
  std::string stackText;
  // At most 64 frames are captured, and the logger's own frames before stackFrom are left out.
  if (c.stackLevel && level >= *c.stackLevel && !c.enc.stacktraceKey.empty() && stackFrom >= 0) {
    auto frames = stack::LogicalFrames(stack::Capture(0, 64));
    for (size_t i = static_cast<size_t>(stackFrom); i < frames.size(); ++i) {
      if (!stackText.empty()) stackText += '\n';
      // Each frame gives the function, then on the next line a tab and file:line.
      stackText += frames[i].function + "\n\t" + frames[i].file + ":" + std::to_string(frames[i].line);
    }
  }
  if (c.outputs.empty()) return;
  std::string entry;
  // The entry is encoded once. A failing output is reported and the other outputs still get the
  // entry.
  EncodeEntry(entry, c.enc, level, c.clock(), caller, msg, fields, stackText);
  for (auto& out : c.outputs) {
    if (auto st = out->Write(entry); !st) c.errorLine("write error: " + st.error().Message());
  }
}

Status Logger::Sync() {
  if (!core_) return {};
  Status result;
  for (auto& out : core_->outputs) {
    // Every output is synced, and the first failure is the one returned.
    if (auto st = out->Sync(); !st && result) result = st;
  }
  return result;
}

namespace {

std::shared_ptr<Core> newCore(const Options& options) {
  auto core = std::make_shared<Core>();
  core->clock = options.clock ? options.clock : Clock(timefmt::Now);
  return core;
}

std::shared_ptr<Sink> errorSink(std::shared_ptr<io::Writer> w) {
  // With no writer there is no error output, so errorLine does nothing.
  if (!w) return nullptr;
  return std::make_shared<Sink>(std::move(w), nullptr);
}

}  // namespace

Result<Logger> Build(const Config& cfg, const Options& options) {
  if (cfg.encoding != "json") {
    return Fail("no encoder registered for name \"" + cfg.encoding + "\"");
  }
  auto core = newCore(options);
  core->level = cfg.level;
  core->enc = cfg.encoder;
  core->addCaller = !cfg.disableCaller;
  core->stackLevel = cfg.stacktraceLevel;
  if (cfg.sampling) core->sampler = std::make_unique<Sampler>(*cfg.sampling);
  // Any output path that fails to open fails the whole build.
  for (const auto& path : cfg.outputPaths) {
    auto sink = openSink(path);
    if (!sink) return std::unexpected(sink.error());
    core->outputs.push_back(*sink);
  }
  // A writer in the options replaces every output opened from paths, though those paths are still
  // opened and checked first.
  if (options.output) core->outputs = {writerSink(options.output)};
  std::shared_ptr<io::Writer> errorOutput = options.errorOutput;
  // An error writer in the options wins over errorOutputPaths. Among those paths the last "stderr"
  // or "stdout" decides, and any other path must pass openSink or the build fails.
  if (!errorOutput) {
    for (const auto& path : cfg.errorOutputPaths) {
      if (path == "stderr") {
        errorOutput = io::Stderr();
      } else if (path == "stdout") {
        errorOutput = io::Stdout();
      } else {
        auto sink = openSink(path);
        if (!sink) return std::unexpected(sink.error());
      }
    }
  }
  core->errorOutput = errorSink(std::move(errorOutput));
  return Logger(std::move(core));
}

Logger NewWriterLogger(std::shared_ptr<io::Writer> w, const EncoderConfig& enc, Level level, const Options& options) {
  auto core = newCore(options);
  // Unlike Build, error lines go to stderr when the options name no error writer.
  core->errorOutput = errorSink(options.errorOutput ? options.errorOutput : io::Stderr());
  core->level = level;
  core->enc = enc;
  core->outputs.push_back(writerSink(std::move(w)));
  return Logger(std::move(core));
}

}  // namespace quindle::logcore
