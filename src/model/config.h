// The plug-in's configuration record: defaults, "FSO" environment variables
// and a JSON file, loaded once per process and read-only afterwards.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/errors/errors.h"

namespace quindle::model {

struct PluginPath {
  std::string Command;  // route template of the query command
};

struct AgentPath {
  std::string Data;  // agent path named in query responses
};

struct QuindleConfig {
  model::PluginPath PluginPath;
  model::AgentPath AgentPath;
  std::string RequestTimeout;  // duration text; empty or bad means 5 seconds
  std::string LogLevel;        // kept, not applied to the process logger
};

// Fills a record from the environment, then from the file at path.
[[nodiscard]] Result<QuindleConfig> ReadConfigFromJSON(std::string_view path);

// Loads the process-wide record once; later calls succeed at once.
[[nodiscard]] Status LoadConfig(std::string_view path);

// The process-wide record, or nullptr before a successful LoadConfig.
std::shared_ptr<const QuindleConfig> GetConfig();

}  // namespace quindle::model
