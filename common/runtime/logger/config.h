// Logger configuration, the level scale and the destinations.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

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

// TODO(logger): Destination, LogFormat, Config and its accessors.

}  // namespace quindle::logger
