// The query command's steps, reachable from its tests.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <re2/re2.h>

#include "common/plugin/protocol/model.h"
#include "platform/errors/errors.h"
#include "src/handler/command.h"

namespace quindle::handler {

// One environment reference: %NAME% (any number of leading "%") or $NAME
// (any number of "$"), NAME made of ASCII letters, digits and "_".
inline constexpr std::string_view kEnvPattern = R"((%+\w+%)|(\$+\w+))";

// kEnvPattern compiled with Perl syntax and leftmost-first matching; paths
// are byte strings, so it matches bytes, not UTF-8. Check ok() on the result.
std::unique_ptr<RE2> compileEnvPattern();

struct Expansion {
  std::string path;  // the expanded path; empty when none applied
  bool applied = false;
};

// Expands the leftmost reference of path when its variable is set and not
// empty; a reference to an unset or empty variable stops the expansion (no
// later reference is tried).
Expansion isPathWithEnvVariable(const RE2& pattern, std::string_view path);

// Replaces every occurrence of matched in path by the value of the variable
// whose name is matched without its leading and trailing marker characters.
// The value is not scanned again. Unset or empty variable: {"", false}.
Expansion replaceEnvVariable(std::string_view path, std::string_view matched, char marker);

// The response body: a compact JSON array of entries, "[]" when empty.
// Fails when a time lies outside years 0..9999.
[[nodiscard]] Result<std::string> encodeEntries(std::span<const Entry> entries);

// A response with body, "Content-Type: text/json", the broker path and the
// persist flag when not empty, the transaction id (also when empty) and the
// status.
protocol::Response createResponseBody(std::string body, std::string_view brokerPath, std::string_view persist,
                                      protocol::ResponseStatus status, std::string_view transactionID);

}  // namespace quindle::handler
