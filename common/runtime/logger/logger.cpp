#include "common/runtime/logger/logger.h"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <map>

#include "common/runtime/logger/logger_internal.h"
#include "common/runtime/util/util.h"
#include "platform/format/format.h"
#include "platform/rotate/rotate.h"
#include "platform/stack/stack.h"
#include "platform/timefmt/timefmt.h"

namespace quindle::logger {
namespace {

constexpr std::string_view kDiscardLoggerName = "Discard-Logger";
constexpr int64_t kBytesPerMegabyte = 1'048'576;
// The call levels that calldepth counts for a direct caller, per format.
constexpr int64_t kTextBaseDepth = 5;
constexpr int64_t kJSONBaseDepth = 3;

// ---- Registry ------------------------------------------------------------

struct registry {
  sync::Mutex mu;
  std::map<std::string, std::shared_ptr<loggerImpl>, std::less<>> loggers GUARDED_BY(mu);
};

CreateResult createIn(registry& r, Config cfg) {
  cfg.setLogFormat();
  std::string name = cfg.name();
  {
    sync::MutexLock lock(r.mu);
    if (auto it = r.loggers.find(name); it != r.loggers.end()) {
      return {it->second, quindle::Error(format::Sprintf("LoggerAlreadyInitialized for name :: %s and File :: %s", name,
                                                         cfg.fileName()))};
    }
  }
  auto created = loggerImpl::New(std::move(cfg));
  sync::MutexLock lock(r.mu);
  // Creation is meant for start-up, on one task; should two race for one
  // name anyway, the first registered wins and both callers get it.
  auto [it, inserted] = r.loggers.emplace(name, created);
  if (!inserted) {
    return {it->second, quindle::Error(format::Sprintf("LoggerAlreadyInitialized for name :: %s and File :: %s", name,
                                                       created->config().fileName()))};
  }
  return {created, std::nullopt};
}

// Created on first use, which the start-up hook below makes happen while the
// module starts, whichever translation unit's static initialisation comes
// first. Never destroyed: loggers may be used by other static destructors.
registry& loggers() {
  static registry* r = [] {
    auto* fresh = new registry;
    Config discard;
    discard.Name = std::string(kDiscardLoggerName);
    discard.Destination = kDiscardDestination;
    (void)createIn(*fresh, std::move(discard));
    return fresh;
  }();
  return *r;
}

[[maybe_unused]] const bool moduleStarted = (loggers(), true);

// ---- Outputs -------------------------------------------------------------

std::shared_ptr<io::WriteCloser> discardSink() {
  return std::make_shared<nopCloser>(std::make_shared<io::DiscardWriter>());
}

std::shared_ptr<io::WriteCloser> fileWriter(Config& cfg) {
  std::string file = cfg.fileName();
  int64_t size = cfg.maxSize();
  int64_t backups = cfg.maxBackups();
  int64_t age = cfg.maxAge();
  rotate::Options opts;
  opts.filename = file;
  opts.maxSizeBytes = size > INT64_MAX / kBytesPerMegabyte ? INT64_MAX : size * kBytesPerMegabyte;
  opts.maxBackups = static_cast<int>(std::min<int64_t>(backups, INT_MAX));
  opts.maxAgeDays = static_cast<int>(std::min<int64_t>(age, INT_MAX));
  opts.localTime = false;
  opts.compress = true;
  return std::make_shared<rotate::RotatingWriter>(std::move(opts));
}

// The FILE core writes through the rotating writer, which has no flush of
// its own; every other core is built from its output paths. A core that
// cannot be built ("memory://" names no sink) is left out: its logger drops
// structured records and its Sync succeeds.
logcore::Logger newCore(const logcore::Config& core, const Destination& dest,
                        const std::shared_ptr<io::WriteCloser>& writer) {
  if (dest == kFileDestination) return buildLoggerSyncWriter(writer, core);
  auto built = logcore::Build(core);
  return built ? *built : logcore::Logger();
}

// "INFO  " -> "INFO".
std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// The caller of a level operation, `relative` call levels out from the
// logging call's site (0: the site itself).
logcore::Caller structuredCaller(const Site& site, int64_t relative) {
  if (relative == 0) {
    return logcore::Caller{true, site.location.file_name(), static_cast<int>(site.location.line()),
                           site.location.function_name()};
  }
  if (relative > 0 && relative <= INT_MAX) {
    stack::Frame frame = stack::CallerOf(site.location, static_cast<int>(relative));
    if (frame.known && !frame.file.empty()) {
      return logcore::Caller{true, frame.file, frame.line, frame.function};
    }
  }
  return logcore::Caller{};
}

// Shortens the path and writes "path:line:".
void appendLocation(std::string& out, std::string_view file, int64_t line) {
  out.append(internal::shortenPath(file));
  out.push_back(':');
  char digits[24];
  int n = std::snprintf(digits, sizeof digits, "%lld", static_cast<long long>(line));
  out.append(digits, static_cast<size_t>(n));
  out.push_back(':');
}

// The lead byte of what appendEscaped may change: a C0 control or DEL, or
// the first byte of U+0080..U+009F or of U+2028 and U+2029.
bool mayEscape(unsigned char c) { return c < 0x20 || c == 0x7F || c == 0xC2 || c == 0xE2; }

// How many bytes at s[i] make one character to escape (0: none).
size_t escapedLength(std::string_view s, size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x20 || c == 0x7F) return 1;
  const auto next = [&](size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0; };
  if (c == 0xC2 && next(1) >= 0x80 && next(1) <= 0x9F) return 2;
  if (c == 0xE2 && next(1) == 0x80 && (next(2) == 0xA8 || next(2) == 0xA9)) return 3;
  return 0;
}

// Escapes s[from, end) where it holds something to escape; most records
// hold nothing and cost one scan.
void escapeInPlace(std::string& s, size_t from) {
  for (size_t i = from; i < s.size(); ++i) {
    if (!mayEscape(static_cast<unsigned char>(s[i])) || escapedLength(s, i) == 0) continue;
    std::string escaped;
    internal::appendEscaped(escaped, std::string_view(s).substr(i));
    s.resize(i);
    s += escaped;
    return;
  }
}

}  // namespace

// ---- Module operations ---------------------------------------------------

LoggerNotFound::LoggerNotFound(const std::string& name)
    : std::runtime_error(format::Sprintf("logger with Name: %s does not exist", name)) {}

CreateResult Create(Config cfg) { return createIn(loggers(), std::move(cfg)); }

std::shared_ptr<Log> GetViaName(std::string_view name) {
  std::string process = util::ProcessName();
  std::string wanted = name.empty() ? process : std::string(name);
  registry& r = loggers();
  {
    sync::MutexLock lock(r.mu);
    if (auto it = r.loggers.find(wanted); it != r.loggers.end()) return it->second;
  }
  if (wanted == process) return Create(Config{}).log;
  throw LoggerNotFound(wanted);
}

std::shared_ptr<Log> Get() { return GetViaName(util::ProcessName()); }

logcore::Level CoreLevelOf(const logger::LogLevel& level) {
  if (level == kTraceLevel || level == kDebugLevel) return logcore::Level::kDebug;
  if (level == kInfoLevel) return logcore::Level::kInfo;
  if (level == kWarnLevel) return logcore::Level::kWarn;
  if (level == kErrorLevel) return logcore::Level::kError;
  if (level == kFatalLevel) return logcore::Level::kDPanic;
  return logcore::Level::kInfo;
}

logcore::Config GetCoreConfig(Config& cfg) {
  logcore::Config core;
  core.level = CoreLevelOf(cfg.LogLevel);
  core.disableCaller = false;
  core.stacktraceLevel = logcore::Level::kError;
  core.sampling = logcore::SamplingConfig{};
  core.encoding = "json";
  if (cfg.LogFormat == kJSONFormat) {
    core.encoder = logcore::EncoderConfig{};
    core.encoder.callerKey = "Caller";
    core.encoder.timeEncoding = logcore::TimeEncoding::kRFC3339Nano;
    core.encoder.callerEncoding = logcore::CallerEncoding::kShort;
  } else {
    core.encoder.messageKey = "msg";
    core.encoder.levelKey = "level";
    core.encoder.timeKey = "ts";
    core.encoder.nameKey = "logger";
    core.encoder.callerKey = "caller";
    core.encoder.stacktraceKey = "stacktrace";
    core.encoder.lineEnding = "\n";
    core.encoder.levelEncoding = logcore::LevelEncoding::kLowercase;
    core.encoder.timeEncoding = logcore::TimeEncoding::kEpochSeconds;
    core.encoder.callerEncoding = logcore::CallerEncoding::kShort;
  }
  core.errorOutputPaths = {"stderr"};
  Destination dest = cfg.destination();
  if (dest == kStdoutDestination) {
    core.outputPaths = {"stdout"};
  } else if (dest == kStderrDestination) {
    core.outputPaths = {"stderr"};
  } else if (dest == kMemoryDestination) {
    core.outputPaths = {"memory://"};
  }
  return core;
}

logcore::Logger buildLoggerSyncWriter(std::shared_ptr<io::Writer> w, const logcore::Config& cfg) {
  return logcore::NewWriterLogger(std::move(w), cfg.encoder, cfg.level);
}

Resource getResourceFromContext(const contextutil::Context* ctx, std::string_view txid) {
  Resource r;
  if (ctx == nullptr) {
    r.CorrelationID = std::string(txid);
    return r;
  }
  static const contextutil::contextData kNoRecord;
  const contextutil::contextData* found = contextutil::GetContextData(ctx);
  const contextutil::contextData& d = found ? *found : kNoRecord;
  r.ClientID = d.ClientID;
  r.PartnerID = d.PartnerID;
  r.CorrelationID = d.TransactionID.empty() ? std::string(txid) : d.TransactionID;
  r.RequestID = d.RequestID;
  r.UserID = d.UserID;
  r.CompanyID = d.CompanyID;
  r.SiteID = d.SiteID;
  r.AgentID = d.AgentID;
  r.EndpointID = d.EndpointID;
  return r;
}

LogContent structureLogData(std::string_view message, const DataMap* data, const contextutil::Context* ctx,
                            std::string_view txid) {
  LogContent content;
  content.Event.Message = std::string(message);
  if (data) content.Event.Data = *data;
  content.Resource = getResourceFromContext(ctx, txid);
  return content;
}

// ---- loggerImpl: creation and outputs ------------------------------------

std::shared_ptr<loggerImpl> loggerImpl::New(Config cfg) {
  auto l = std::make_shared<loggerImpl>();
  l->config_ = std::move(cfg);
  Config& c = l->config_;
  c.setLogFormat();
  c.name();
  std::string filler = c.filler();
  l->hostName_ = util::Hostname(filler);
  c.serviceName();
  l->service_ = Service(c.ServiceName, c.ServiceVersion, c.ServiceOwner, c.BuildNumber, c.CommitSHA, c.BuildVersion,
                        c.CurrentEnvironment);
  l->host_ = Host(l->hostName_);
  logcore::Config core = GetCoreConfig(c);
  l->setOutput();
  Destination dest = c.destination();
  l->logger_ = newCore(core, dest, l->currentWriter());
  return l;
}

void loggerImpl::setOutput() {
  sync::MutexLock lock(mutex_);
  if (writer_) (void)writer_->Close();
  Destination dest = config_.destination();
  if (dest == kStdoutDestination) {
    writer_ = std::make_shared<nopCloser>(io::Stdout());
  } else if (dest == kStderrDestination) {
    writer_ = std::make_shared<nopCloser>(io::Stderr());
  } else if (dest == kFileDestination) {
    writer_ = fileWriter(config_);
  } else {
    // MEMORY and DISCARD: no bytes are kept.
    writer_ = discardSink();
  }
}

std::shared_ptr<io::WriteCloser> loggerImpl::currentWriter() const {
  sync::MutexLock lock(mutex_);
  return writer_;
}

std::shared_ptr<io::WriteCloser> loggerImpl::GetWriter() { return currentWriter(); }

void loggerImpl::SetWriter(std::shared_ptr<io::Writer> w) {
  // A null writer would fail every later record; treat it as "drop records".
  if (!w) w = std::make_shared<io::DiscardWriter>();
  auto wrapped = std::make_shared<nopCloser>(std::move(w));
  sync::MutexLock lock(mutex_);
  if (writer_) (void)writer_->Close();
  writer_ = std::move(wrapped);
}

Status loggerImpl::Sync() { return logger_.Sync(); }

logger::LogLevel loggerImpl::LogLevel() const { return config_.logLevel(); }

// Not inlined: in the structured form the core counts this call level when
// it looks for the caller.
[[gnu::noinline]] void loggerImpl::LogEvent(const contextutil::Context* ctx, const Event& event) {
  LogContent content;
  content.Event = event;
  content.Resource = getResourceFromContext(ctx, "");
  // The level operation's step is absent from this chain.
  const int64_t depth = config_.calldepth() - 1;
  // Order 0 with the event's own word: equal to none of the seven levels,
  // so the core takes it at info, and no threshold of the logger applies.
  const logger::LogLevel level{0, content.Event.LogLevel, ""};
  if (config_.structured()) {
    jsonFormat(depth, level, content, nullptr);
    asm volatile("");  // keeps this call level on the stack (no tail call)
    return;
  }
  std::string json;
  if (!content.AppendJSON(json, true)) json = content.DetailedText();
  const format::Arg args[] = {format::Arg(json)};
  Site site("%s");
  // The site lies in this function, one level inside the code whose
  // location the record reports; textFormat counts from its own depth.
  const int64_t textDepth = depth + 2;
  textFormat(Call{level, {}, ctx, true, 0, nullptr, site, args}, textDepth, "");
}

std::shared_ptr<Log> loggerImpl::With(std::span<const std::shared_ptr<Option>> options) {
  auto copy = std::make_shared<loggerImpl>();
  copy->config_ = config_.Clone();
  {
    // Nobody else holds copy yet: its lock is free, and writer_ is never
    // written without it.
    std::shared_ptr<io::WriteCloser> writer = currentWriter();
    sync::MutexLock lock(copy->mutex_);
    copy->writer_ = std::move(writer);
  }
  copy->logger_ = logger_;
  copy->hostName_ = hostName_;
  copy->host_ = host_;
  copy->service_ = service_;
  copy->data_ = data_;
  copy->ctx_ = ctx_;
  for (const auto& opt : options)
    if (opt) opt->apply(*copy);
  return copy;
}

// ---- loggerImpl: records -------------------------------------------------

void loggerImpl::Write(const Call& call) {
  // The depth kind adds its extra depth as given, without bound or sign test.
  int64_t depth = config_.calldepth() + call.extraDepth;
  // The context kind has no transaction id of its own.
  output(call, depth, call.contextKind ? std::string_view() : call.txid);
}

void loggerImpl::output(const Call& call, int64_t depth, std::string_view txid) {
  if (!config_.structured()) {
    textFormat(call, depth, txid);
    return;
  }
  DataMap data;
  const bool hasData = data_.value.has_value();
  if (hasData) data.emplace(data_.key, Value::FromAny(data_.value));
  std::string message;
  appendMessage(message, call);
  // Plain and depth kinds read the logger's own context; the context kind
  // the call's.
  const contextutil::Context* ctx = call.contextKind ? call.ctx : ctx_;
  LogContent content = structureLogData(message, hasData ? &data : nullptr, ctx, txid);
  logcore::Caller caller = structuredCaller(call.site, depth - kJSONBaseDepth);
  jsonFormat(depth, call.level, content, &caller);
}

// caller: the location found from the logging call's site; nullptr lets the
// core walk the stack `depth` levels out from its own checking step.
[[gnu::noinline]] void loggerImpl::jsonFormat(int64_t depth, const logger::LogLevel& level, LogContent& content,
                                              const logcore::Caller* caller) {
  content.Event.Date = timefmt::Now();
  content.Event.LogLevel = std::string(trimBlanks(level.name));
  const logcore::Field fields[] = {
      logcore::Field::Object("Event", content.Event),
      logcore::Field::Object("Host", host_),
      logcore::Field::Object("Service", service_),
      logcore::Field::Object("Resource", content.Resource),
  };
  const logcore::Level severity = CoreLevelOf(level);
  if (caller) {
    logger_.LogWithCaller(severity, *caller, "", fields);
  } else {
    const int skip = static_cast<int>(std::clamp<int64_t>(depth, INT_MIN / 2, INT_MAX / 2));
    logger_.WithCallerSkip(skip).Log(severity, "", fields);
  }
  asm volatile("");  // keeps this call level on the stack (no tail call)
}

void loggerImpl::textFormat(const Call& call, int64_t depth, std::string_view txid) {
  std::string record;
  record.reserve(256);
  formatHeader(record, depth, txid, call.level, call.site);
  size_t messageStart = record.size();
  appendMessage(record, call);
  // A line feed that ends the message ends the record; any other one, and
  // every control character, is written escaped, so that nothing a message
  // carries from outside (a file name, a request body) can start a line
  // that reads as a record of its own.
  const bool endsWithLineFeed = record.size() > messageStart && record.back() == '\n';
  if (endsWithLineFeed) record.pop_back();
  escapeInPlace(record, messageStart);
  record.push_back('\n');
  // One write per record; a failed or short write is not reported.
  if (auto w = currentWriter()) (void)w->Write(record);
}

void loggerImpl::formatHeader(std::string& out, int64_t depth, std::string_view txid, const logger::LogLevel& level,
                              const Site& site) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  internal::formatTime(out, now.tv_sec, now.tv_nsec);
  out.push_back(' ');
  out.append(hostName_);
  out.push_back(' ');
  // Creation stores the default service name; the fallback only serves a
  // configuration emptied afterwards, and stores nothing from a record.
  if (config_.ServiceName.empty()) {
    out.append(util::ProcessName());
  } else {
    out.append(config_.ServiceName);
  }
  out.push_back(' ');
  internal::appendEscaped(out, txid);  // the request's own text
  out.push_back(' ');
  internal::formatFileName(out, site, depth - kTextBaseDepth);
  out.push_back(' ');
  out.append(level.name);
  out.push_back(' ');
}

// For ERROR and FATAL the error code is part of the format: a "%" in it acts
// as a verb.
void loggerImpl::appendMessage(std::string& out, const Call& call) {
  if (call.code) {
    std::string joined;
    joined.reserve(call.code->size() + 1 + call.site.format.size());
    joined.append(*call.code).push_back(' ');
    joined.append(call.site.format);
    format::Append(out, joined, call.args);
  } else {
    format::Append(out, call.site.format, call.args);
  }
}

// ---- Record pieces -------------------------------------------------------

namespace internal {

void appendEscaped(std::string& out, std::string_view s) {
  constexpr char kHex[] = "0123456789abcdef";
  size_t start = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (!mayEscape(static_cast<unsigned char>(s[i]))) continue;
    const size_t n = escapedLength(s, i);
    if (n == 0) continue;
    out.append(s.substr(start, i - start));
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (n == 1) {
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    } else {
      const unsigned code =
          n == 2 ? static_cast<unsigned char>(s[i + 1]) : 0x2000u + (static_cast<unsigned char>(s[i + 2]) - 0x80u);
      out += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(code >> shift) & 0xF]);
    }
    i += n - 1;
    start = i + 1;
  }
  out.append(s.substr(start));
}

void formatTime(std::string& out, int64_t unixSeconds, int64_t nanos) {
  const timefmt::Civil c = timefmt::ToCivil(timefmt::Time{unixSeconds, 0, 0});
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04lld/%02d/%02d %02d:%02d:%02d.%06lld", static_cast<long long>(c.year),
                        c.month, c.day, c.hour, c.minute, c.second, static_cast<long long>(nanos / 1000));
  out.append(buf, static_cast<size_t>(n));
}

std::string_view shortenPath(std::string_view path) {
  bool passedOne = false;
  for (size_t i = path.size(); i-- > 1;) {
    if (path[i] != '/') continue;
    if (passedOne) return path.substr(i + 1);
    passedOne = true;
  }
  return path;
}

void formatFileName(std::string& out, const Site& site, int64_t relative) {
  if (relative == 0) {
    appendLocation(out, site.location.file_name(), site.location.line());
    return;
  }
  if (relative > 0 && relative <= INT_MAX) {
    stack::Frame frame = stack::CallerOf(site.location, static_cast<int>(relative));
    if (frame.known && !frame.file.empty()) {
      appendLocation(out, frame.file, frame.line);
      return;
    }
  }
  appendLocation(out, "????", 0);
}

}  // namespace internal

}  // namespace quindle::logger
