// Named loggers: creation, the process-wide registry and the live logger.
//
//   auto created = logger::Create(cfg);      // start-up, once per name
//   auto log = logger::Get();                // everyone else: the process logger
//   log->Info(txid, "received request body: %s", input);
//
// When this module starts it registers "Discard-Logger" (destination
// DISCARD). Loggers live until the process ends; none is ever removed.
#pragma once

#include <any>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/contextutil/context.h"
#include "common/runtime/logger/config.h"
#include "common/runtime/logger/entity.h"
#include "common/runtime/logger/log.h"
#include "platform/logcore/logcore.h"
#include "platform/errors/errors.h"
#include "platform/io/io.h"

namespace quindle::logger {

struct CreateResult {
  std::shared_ptr<Log> log;
  std::optional<quindle::Error> error;
};

// Creates and registers a logger from its own copy of cfg. When the name
// (empty: the process name) is taken, returns the registered logger with the
// error "LoggerAlreadyInitialized for name :: <name> and File :: <file>" and
// changes nothing.
CreateResult Create(Config cfg);

// Thrown by GetViaName for a name that is neither registered nor the process
// name: "logger with Name: <name> does not exist". The one exception of the
// logging module: asking for a logger that was never created is a
// programming error, and the call must not return.
class LoggerNotFound : public std::runtime_error {
 public:
  explicit LoggerNotFound(const std::string& name);
};

// The logger registered under name (empty: the process name). The process
// name is created on demand with an empty Config (text records, INFO,
// a log file named after the process). Throws LoggerNotFound otherwise.
std::shared_ptr<Log> GetViaName(std::string_view name);

// GetViaName of the process name.
std::shared_ptr<Log> Get();

// ---- Structured-core settings --------------------------------------------

enum class CoreLevel : int8_t { kDebug = -1, kInfo = 0, kWarn = 1, kError = 2, kDPanic = 3 };
enum class CoreTimeEncoding { kNone, kEpochSeconds, kRFC3339Nano };
enum class CoreDurationEncoding { kNone, kSeconds };
enum class CoreCallerEncoding { kNone, kShort };
enum class CoreLevelEncoding { kNone, kLowercase };

struct CoreEncoderConfig {
  std::string messageKey;
  std::string levelKey;
  std::string timeKey;
  std::string nameKey;
  std::string callerKey;
  std::string functionKey;
  std::string stacktraceKey;
  std::string lineEnding;  // empty: the core's default "\n"
  CoreLevelEncoding levelEncoding = CoreLevelEncoding::kNone;
  CoreTimeEncoding timeEncoding = CoreTimeEncoding::kNone;
  CoreDurationEncoding durationEncoding = CoreDurationEncoding::kNone;
  CoreCallerEncoding callerEncoding = CoreCallerEncoding::kNone;

  friend bool operator==(const CoreEncoderConfig&, const CoreEncoderConfig&) = default;
};

struct CoreSamplingConfig {
  int64_t tickNanos = 1'000'000'000;
  int64_t first = 100;
  int64_t thereafter = 100;

  friend bool operator==(const CoreSamplingConfig&, const CoreSamplingConfig&) = default;
};

// What this system asks of the structured-logging core for one logger.
struct CoreConfig {
  CoreLevel level = CoreLevel::kInfo;
  bool development = false;
  bool disableCaller = false;
  CoreLevel stacktraceLevel = CoreLevel::kError;
  std::optional<CoreSamplingConfig> sampling;
  std::string encoding;
  CoreEncoderConfig encoder;
  std::vector<std::string> outputPaths;
  std::vector<std::string> errorOutputPaths;
};

// The core settings for cfg. Applies cfg.destination() (an order outside
// 1..4 is stored as FILE) before choosing the output paths.
CoreConfig GetCoreConfig(Config& cfg);

// The core level that corresponds to a level of the scale, comparing all
// three fields (OFF, unset and anything else: info).
CoreLevel CoreLevelOf(const logger::LogLevel& level);

// The core's own settings for a CoreConfig (development mode and the
// duration encoding have no counterpart: the core never stops the process
// and no record carries a duration).
logcore::Config ToCoreSettings(const CoreConfig& cfg);

// A core logger that writes entries at or above cfg's threshold to w with
// cfg's encoder settings: no sampling, no stack traces, callers reported.
logcore::Logger buildLoggerSyncWriter(std::shared_ptr<io::Writer> w, const CoreConfig& cfg);

// ---- Structured records --------------------------------------------------

// The identities of a record: without a context, only the transaction id
// (as CorrelationID); with one, the request data record stored in it (an
// empty record when there is none), its TransactionID falling back to txid.
Resource getResourceFromContext(const contextutil::Context* ctx, std::string_view txid);

// The content of a structured record: the message, the data map when there
// is one, and the resource of ctx and txid.
LogContent structureLogData(std::string_view message, const DataMap* data,
                            const contextutil::Context* ctx, std::string_view txid);

// ---- The live logger -----------------------------------------------------

// The datum that an Option may attach to a logger (structured records).
struct eventData {
  std::string key;
  std::any value;
};

// The only implementation of Log. Text records are built in a buffer private
// to the call and handed to the writer in one write; the lock serialises
// replacements of the writer, and a record uses either the old or the new
// writer, which stays alive until the record's write has returned.
class loggerImpl final : public Log {
 public:
  // A logger on cfg as Create makes it (defaults applied, outputs set up),
  // not registered.
  static std::shared_ptr<loggerImpl> New(Config cfg);

  std::shared_ptr<io::WriteCloser> GetWriter() override;
  void SetWriter(std::shared_ptr<io::Writer> w) override;
  Status Sync() override;
  logger::LogLevel LogLevel() const override;
  void LogEvent(const contextutil::Context* ctx, const Event& event) override;
  std::shared_ptr<Log> With(std::span<const std::shared_ptr<Option>> options) override;

  // For options, tests and start-up.
  Config& config() { return config_; }
  const std::string& hostName() const { return hostName_; }
  eventData& data() { return data_; }
  void setContext(const contextutil::Context* ctx) { ctx_ = ctx; }
  const Host& host() const { return host_; }
  const Service& service() const { return service_; }
  // The structured-core logger (shared with loggers derived by With).
  const logcore::Logger& core() const { return logger_; }
  void setCore(logcore::Logger core) { logger_ = std::move(core); }

 protected:
  bool Enabled(const logger::LogLevel& level) const override {
    return config_.logLevel().order >= level.order;
  }
  void Write(const Call& call) override;

 private:
  void setOutput();
  std::shared_ptr<io::WriteCloser> currentWriter() const;
  void output(const Call& call, int64_t depth, std::string_view txid);
  void textFormat(const Call& call, int64_t depth, std::string_view txid);
  // The formatted message of a level operation.
  static void appendMessage(std::string& out, const Call& call);
  void jsonFormat(int64_t depth, const logger::LogLevel& level, LogContent& content,
                  const logcore::Caller* caller);
  void formatHeader(std::string& out, int64_t depth, std::string_view txid,
                    const logger::LogLevel& level, const Site& site);

  std::shared_ptr<io::WriteCloser> writer_;
  Config config_;
  std::string hostName_;
  Host host_;
  Service service_;
  mutable std::mutex mutex_;
  logcore::Logger logger_;
  eventData data_;
  const contextutil::Context* ctx_ = nullptr;
};

// Record pieces, exposed for tests and benchmarks.
namespace internal {
// "YYYY/MM/DD HH:MM:SS.uuuuuu" of a UTC time (microseconds truncated).
void formatTime(std::string& out, int64_t unixSeconds, int64_t nanos);
// The last two elements of path: scanned from its end, the byte at
// position 0 is never examined; fewer than two "/" keep the path whole.
std::string_view shortenPath(std::string_view path);
// "dir/file:line:" of the code `relative` call levels out from the site's
// function (0: the site itself; "????:0:" when the chain is shorter).
void formatFileName(std::string& out, const Site& site, int64_t relative);
}  // namespace internal

}  // namespace quindle::logger
