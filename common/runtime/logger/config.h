// Logger configuration, the level scale and the destinations.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/errors/errors.h"
#include "platform/io/io.h"

namespace quindle::logger {

// One of the seven fixed levels, or the unset value {0, "", ""}. A larger
// order means more detail; name is the word padded to six characters;
// value is the word as a JSON string.
struct LogLevel {
  int64_t order = 0;
  std::string_view name;
  std::string_view value;

  friend bool operator==(const LogLevel&, const LogLevel&) = default;
};

inline constexpr LogLevel kOffLevel{0, "OFF   ", "\"OFF\""};
inline constexpr LogLevel kFatalLevel{10, "FATAL ", "\"FATAL\""};
inline constexpr LogLevel kErrorLevel{20, "ERROR ", "\"ERROR\""};
inline constexpr LogLevel kWarnLevel{30, "WARN  ", "\"WARN\""};
inline constexpr LogLevel kInfoLevel{40, "INFO  ", "\"INFO\""};
inline constexpr LogLevel kDebugLevel{50, "DEBUG ", "\"DEBUG\""};
inline constexpr LogLevel kTraceLevel{60, "TRACE ", "\"TRACE\""};

// Where text records go. Destinations are always compared on both fields:
// MEMORY shares its order with STDOUT.
struct Destination {
  int64_t order = 0;
  std::string_view value;

  friend bool operator==(const Destination&, const Destination&) = default;
};

inline constexpr Destination kFileDestination{1, "\"FILE\""};
inline constexpr Destination kStdoutDestination{2, "\"STDOUT\""};
inline constexpr Destination kStderrDestination{3, "\"STDERR\""};
inline constexpr Destination kDiscardDestination{4, "\"DISCARD\""};
inline constexpr Destination kMemoryDestination{2, "\"MEMORY\""};

// "Text" or "JSON". Only the exact text "JSON" selects structured records;
// anything else, "json" included, means text records.
using LogFormat = std::string;
inline constexpr std::string_view kTextFormat = "Text";
inline constexpr std::string_view kJSONFormat = "JSON";

// Wraps a writer so that closing it never closes what is behind it (the
// standard streams, the discarding sink).
using nopCloser = io::NopCloser;

class loggerImpl;

// Modifies a logger derived with Log::With. No option type is defined here;
// the interface is for host programs.
class Option {
 public:
  virtual ~Option() = default;
  virtual void apply(loggerImpl& logger) const = 0;
};

// A logger's configuration. A plain value: Create takes its own copy, and
// the accessors below store their defaults into that copy.
struct Config {
  std::string Name;                 // "name"
  std::string FileName;             // "filename"
  int64_t MaxSize = 0;              // "maxsize", megabytes
  int64_t MaxAge = 0;               // "maxage", days
  int64_t MaxBackups = 0;           // "maxbackups"
  std::string ServiceName;          // "servicename"
  std::string ServiceVersion;       // "serviceversion"
  std::string ServiceOwner;         // "serviceowner"
  std::string CommitSHA;            // "commitid"
  std::string BuildNumber;          // "buildnumber"
  std::string BuildVersion;         // "buildversion"
  std::string CurrentEnvironment;   // "environment"
  std::string Filler;               // "filler": stands in for the host name
  logger::LogLevel LogLevel;        // "logLevel": the most detailed level written
  logger::Destination Destination;  // "destination"
  logger::LogFormat LogFormat;      // "format"
  int64_t RelativeCallDepth = 0;    // "RelativeCallDepth"

  // Accessors with defaults. "Stored" ones write the default back.
  std::string name();         // Name; empty: the process name (stored)
  std::string fileName();     // FileName; empty: derived from name (stored)
  int64_t maxSize();          // <= 0: 20 (stored)
  int64_t maxAge();           // <= 0: 30 (stored)
  int64_t maxBackups();       // <= 0: 5 (stored)
  std::string serviceName();  // empty: the process name (stored)
  std::string filler();       // empty: "-" (stored)
  // The threshold: LogLevel, or INFO when its name is empty (not stored).
  logger::LogLevel logLevel() const;
  // Destination; an order outside 1..4 becomes FILE (stored).
  logger::Destination destination();
  // Call levels between the caller lookup and the caller of a logging
  // operation: 3 for "JSON", else 5, plus a positive RelativeCallDepth.
  int64_t calldepth() const;
  // An empty LogFormat becomes "Text".
  void setLogFormat();
  Config Clone() const;

  // True when records take the structured path (LogFormat exactly "JSON").
  bool structured() const { return LogFormat == kJSONFormat; }
};

// Reads a level or a destination from the raw text of a JSON value: the
// text is trimmed and upper-cased, then compared with each value text
// (levels OFF..TRACE, destinations FILE..DISCARD). No match gives INFO or
// FILE; these never fail. MEMORY cannot be read.
logger::LogLevel LogLevelFromJSON(std::string_view raw);
logger::Destination DestinationFromJSON(std::string_view raw);

// The JSON form of a Config: an object with the keys noted above. Keys are
// matched exactly first, then ignoring ASCII case; unknown keys are skipped;
// null leaves a field as it is. Fails on malformed JSON, a top-level value
// that is neither an object nor null, or a string or integer field holding
// a value of another kind. Levels and destinations never fail.
[[nodiscard]] Result<Config> ConfigFromJSON(std::string_view text);
[[nodiscard]] Status ConfigFromJSON(std::string_view text, Config& into);

// Writes the JSON form (field order as above, strings escaped with HTML
// escaping). A level or destination that was never set has an empty value
// text, which is not JSON: that is an error.
[[nodiscard]] Result<std::string> ConfigToJSON(const Config& cfg);

}  // namespace quindle::logger
