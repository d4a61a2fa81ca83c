// Pieces of the configuration loader that tests reach directly: the
// environment filler and the JSON decoder.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"
#include "src/model/config.h"

namespace quindle::model::internal {

// One text field of a record as the environment filler sees it.
struct EnvField {
  // Names of the enclosing records, outermost first, then the field's own
  // name: {"PluginPath", "Command"}.
  std::vector<std::string_view> path;
  // The variable name the field declares ("FSO_COMMAND_PATH"), or empty.
  std::string_view declared;
  // Applies when no variable is set; nullopt means no default.
  std::optional<std::string_view> defaultValue;
  bool required = false;
  std::function<void(QuindleConfig&, std::string)> set;
};

// Returns the value of a variable, or nullopt when it is not set (a variable
// set to the empty text is set).
using EnvLookup = std::function<std::optional<std::string>(const std::string&)>;

// The process environment.
std::optional<std::string> ProcessEnv(const std::string& name);

// Prefix, enclosing record names and the declared name (or the field's own
// name when none is declared), joined with "_", in upper case.
std::string ComposeEnvName(std::string_view prefix, const EnvField& field);

// Fills cfg field by field in table order. Stops at the first required field
// that has neither a variable nor a default, with
// "required key <declared or composed name> missing value"; the fields
// before it keep what they were given.
[[nodiscard]] Status FillFromEnv(QuindleConfig& cfg, std::string_view prefix, std::span<const EnvField> fields,
                                 const EnvLookup& lookup);

// The fields of QuindleConfig in declaration order.
std::span<const EnvField> ConfigEnvFields();

// Decodes the first JSON value of text onto cfg (see ReadConfigFromJSON).
[[nodiscard]] Status DecodeConfig(std::string_view text, QuindleConfig& cfg);

// Forgets the process-wide record, so that tests can load again.
void ResetConfigForTesting();

}  // namespace quindle::model::internal
