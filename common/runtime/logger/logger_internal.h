// The logger's parts behind logger.h: the structured core's settings, the
// pieces of structured records and the one implementation of Log. For the
// logger's own sources, its tests and its benchmarks.
#pragma once

#include <any>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "common/contextutil/context.h"
#include "common/runtime/logger/config.h"
#include "common/runtime/logger/entity.h"
#include "common/runtime/logger/log.h"
#include "common/runtime/logger/logger.h"
#include "platform/errors/errors.h"
#include "platform/io/io.h"
#include "platform/logcore/logcore.h"
#include "platform/sync/sync.h"

namespace quindle::logger {

// ---- Structured-core settings --------------------------------------------

// The core settings for cfg. Applies cfg.destination() (an order outside
// 1..4 is stored as FILE) before choosing the output paths.
logcore::Config GetCoreConfig(Config& cfg);

// The core level that corresponds to a level of the scale, comparing all
// three fields (OFF, unset and anything else: info).
logcore::Level CoreLevelOf(const logger::LogLevel& level);

// A core logger that writes entries at or above cfg's threshold to w with
// cfg's encoder settings: no sampling, no stack traces, callers reported.
logcore::Logger buildLoggerSyncWriter(std::shared_ptr<io::Writer> w, const logcore::Config& cfg);

// ---- Structured records --------------------------------------------------

// The identities of a record: without a context, only the transaction id
// (as CorrelationID); with one, the request data record stored in it (an
// empty record when there is none), its TransactionID falling back to txid.
Resource getResourceFromContext(const contextutil::Context* ctx, std::string_view txid);

// The content of a structured record: the message, the data map when there
// is one, and the resource of ctx and txid.
LogContent structureLogData(std::string_view message, const DataMap* data, const contextutil::Context* ctx,
                            std::string_view txid);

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

  std::shared_ptr<io::WriteCloser> GetWriter() override EXCLUDES(mutex_);
  void SetWriter(std::shared_ptr<io::Writer> w) override EXCLUDES(mutex_);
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
  bool Enabled(const logger::LogLevel& level) const override { return config_.logLevel().order >= level.order; }
  void Write(const Call& call) override;

 private:
  void setOutput() EXCLUDES(mutex_);
  std::shared_ptr<io::WriteCloser> currentWriter() const EXCLUDES(mutex_);
  void output(const Call& call, int64_t depth, std::string_view txid);
  void textFormat(const Call& call, int64_t depth, std::string_view txid);
  // The formatted message of a level operation.
  static void appendMessage(std::string& out, const Call& call);
  void jsonFormat(int64_t depth, const logger::LogLevel& level, LogContent& content, const logcore::Caller* caller);
  void formatHeader(std::string& out, int64_t depth, std::string_view txid, const logger::LogLevel& level,
                    const Site& site);

  mutable sync::Mutex mutex_;
  std::shared_ptr<io::WriteCloser> writer_ GUARDED_BY(mutex_);
  Config config_;
  std::string hostName_;
  Host host_;
  Service service_;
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
// s as a text record writes a message and a transaction id: line feed,
// carriage return and tab as \n, \r and \t; the other C0 controls and DEL
// as \x1b and the like; the C1 controls (U+0080..U+009F) and the line and
// paragraph separators (U+2028, U+2029) as \u0085 and the like; every other
// byte as it is (backslashes, invalid UTF-8 and all).
void appendEscaped(std::string& out, std::string_view s);
// "dir/file:line:" of the code `relative` call levels out from the site's
// function (0: the site itself; "????:0:" when the chain is shorter).
void formatFileName(std::string& out, const Site& site, int64_t relative);
}  // namespace internal

}  // namespace quindle::logger
