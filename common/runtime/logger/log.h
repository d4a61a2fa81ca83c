// The logging interface of every component.
//
//   auto log = logger::Get();
//   log->Info(txid, "received request body: %s", input);
//   log->Error(txid, "ErrProcessingTask", "gathering size for directory: %s, with error: %s",
//              path, err);
//
// The level operations are templates that test the threshold before any
// argument is converted or formatted, so a dropped record costs one virtual
// call and one comparison. The format parameter captures the caller's source
// location, which text records report as "dir/file:line:".
#pragma once

#include <memory>
#include <source_location>
#include <span>
#include <string_view>
#include <type_traits>

#include "common/runtime/logger/config.h"
#include "platform/errors/errors.h"
#include "platform/format/format.h"
#include "platform/io/io.h"

namespace quindle::contextutil {
class Context;
}

namespace quindle::logger {

struct Event;
class Option;

// A format text together with the place of the logging call that passed it.
struct Site {
  // clang-format 14 cannot lay out a requires clause.
  // clang-format off
  template <class S>
    requires std::is_convertible_v<const S&, std::string_view>
  Site(const S& fmt, std::source_location where = std::source_location::current())
      : format(fmt), location(where) {}
  // clang-format on

  std::string_view format;
  std::source_location location;
};

class Log {
 public:
  virtual ~Log() = default;

#define QUINDLE_LOG_LEVEL_OPS(Name, Level)                                               \
  template <class... A>                                                                  \
  void Name(std::string_view txid, Site fmt, const A&... args) {                         \
    if (Enabled(Level)) emit(Level, txid, nullptr, false, 0, nullptr, fmt, args...);     \
  }                                                                                      \
  template <class... A>                                                                  \
  void Name##C(const contextutil::Context* ctx, Site fmt, const A&... args) {            \
    if (Enabled(Level)) emit(Level, {}, ctx, true, 0, nullptr, fmt, args...);            \
  }                                                                                      \
  template <class... A>                                                                  \
  void Name##WithLevel(std::string_view txid, int depth, Site fmt, const A&... args) {   \
    if (Enabled(Level)) emit(Level, txid, nullptr, false, depth, nullptr, fmt, args...); \
  }

#define QUINDLE_LOG_CODED_LEVEL_OPS(Name, Level)                                                              \
  template <class... A>                                                                                       \
  void Name(std::string_view txid, std::string_view code, Site fmt, const A&... args) {                       \
    if (Enabled(Level)) emit(Level, txid, nullptr, false, 0, &code, fmt, args...);                            \
  }                                                                                                           \
  template <class... A>                                                                                       \
  void Name##C(const contextutil::Context* ctx, std::string_view code, Site fmt, const A&... args) {          \
    if (Enabled(Level)) emit(Level, {}, ctx, true, 0, &code, fmt, args...);                                   \
  }                                                                                                           \
  template <class... A>                                                                                       \
  void Name##WithLevel(std::string_view txid, int depth, std::string_view code, Site fmt, const A&... args) { \
    if (Enabled(Level)) emit(Level, txid, nullptr, false, depth, &code, fmt, args...);                        \
  }

  QUINDLE_LOG_LEVEL_OPS(Trace, kTraceLevel)
  QUINDLE_LOG_LEVEL_OPS(Debug, kDebugLevel)
  QUINDLE_LOG_LEVEL_OPS(Info, kInfoLevel)
  QUINDLE_LOG_LEVEL_OPS(Warn, kWarnLevel)
  QUINDLE_LOG_CODED_LEVEL_OPS(Error, kErrorLevel)
  QUINDLE_LOG_CODED_LEVEL_OPS(Fatal, kFatalLevel)

#undef QUINDLE_LOG_LEVEL_OPS
#undef QUINDLE_LOG_CODED_LEVEL_OPS

  // The current text writer (no lock).
  virtual std::shared_ptr<io::WriteCloser> GetWriter() = 0;
  // Closes the current writer and installs w (wrapped so that closing it
  // later never closes w itself).
  virtual void SetWriter(std::shared_ptr<io::Writer> w) = 0;
  // Flushes the structured core's outputs.
  [[nodiscard]] virtual Status Sync() = 0;
  // The threshold: the configured level, INFO when unset.
  virtual logger::LogLevel LogLevel() const = 0;
  // Logs an application event (text or structured form, by format).
  virtual void LogEvent(const contextutil::Context* ctx, const Event& event) = 0;
  // A copy of this logger with the options applied; not registered.
  virtual std::shared_ptr<Log> With(std::span<const std::shared_ptr<Option>> options) = 0;

 protected:
  // One logging call that passed the threshold.
  struct Call {
    const logger::LogLevel& level;
    std::string_view txid;
    const contextutil::Context* ctx;
    bool contextKind;              // the ...C operations
    int extraDepth;                // the ...WithLevel operations
    const std::string_view* code;  // ERROR and FATAL only
    const Site& site;
    std::span<const format::Arg> args;
  };

  // The threshold test: true when records of this level are written.
  virtual bool Enabled(const logger::LogLevel& level) const = 0;
  virtual void Write(const Call& call) = 0;

 private:
  template <class... A>
  void emit(const logger::LogLevel& level, std::string_view txid, const contextutil::Context* ctx, bool contextKind,
            int depth, const std::string_view* code, const Site& site, const A&... args) {
    if constexpr (sizeof...(A) == 0) {
      Write(Call{level, txid, ctx, contextKind, depth, code, site, {}});
    } else {
      const format::Arg list[] = {format::Arg(args)...};
      Write(Call{level, txid, ctx, contextKind, depth, code, site, std::span<const format::Arg>(list)});
    }
  }
};

}  // namespace quindle::logger
