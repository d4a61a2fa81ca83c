// Named loggers: creation, the process-wide registry and the live logger.
//
//   auto created = logger::Create(cfg);      // start-up, once per name
//   auto log = logger::Get();                // everyone else: the process logger
//   log->Info(txid, "received request body: %s", input);
//
// When this module starts it registers "Discard-Logger" (destination
// DISCARD). Loggers live until the process ends; none is ever removed.
#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/runtime/logger/config.h"
#include "common/runtime/logger/log.h"
#include "platform/errors/errors.h"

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

}  // namespace quindle::logger
