/*
 * Fills in a logger Config's defaults and converts it to and from JSON. Accessors replace zero,
 * negative or empty fields with defaults and most store them back, so later reads see the same
 * value. One table of field rules drives both the reader and the writer, giving each key a decoder
 * bound to a Config and an encoder. Levels and destinations are read from the raw JSON text by
 * matching it against fixed value texts, so they never fail.
 */
#include "common/runtime/logger/config.h"

#include <nlohmann/json.hpp>

#include <array>
#include <functional>
#include <vector>

#include "common/runtime/util/util.h"
#include "platform/ascii/ascii.h"
#include "platform/format/format.h"
#include "platform/json/json.h"
#include "platform/json/record.h"

namespace quindle::logger {
namespace {

// Rotation limits used when a field is zero or negative: megabytes, days and a count of backups.
constexpr int64_t kDefaultMaxSize = 20;
constexpr int64_t kDefaultMaxAge = 30;
constexpr int64_t kDefaultMaxBackups = 5;
// Base call depths for text and structured records, before any positive RelativeCallDepth is
// added.
constexpr int64_t kTextCallDepth = 5;
constexpr int64_t kJSONCallDepth = 3;

// The lookup returns the first entry whose value text matches, and these texts are all distinct.
constexpr std::array kReadableLevels = {kOffLevel,  kFatalLevel, kErrorLevel, kWarnLevel,
                                        kInfoLevel, kDebugLevel, kTraceLevel};
// MEMORY is left out, so no JSON text can select it.
constexpr std::array kReadableDestinations = {kFileDestination, kStdoutDestination, kStderrDestination,
                                              kDiscardDestination};

// Trims ASCII whitespace from both ends and upper-cases the rest, e.g. ` "trace"\n` gives
// `"TRACE"`; all-space or empty text gives an empty string, which matches nothing.
std::string normalise(std::string_view raw) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  size_t b = raw.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  size_t e = raw.find_last_not_of(kSpace);
  return ascii::ToUpper(raw.substr(b, e - b + 1));
}

// A marshalled value must itself be JSON: an unset level or destination
// has an empty value text and is refused.
Status appendValueText(std::string& out, std::string_view value, std::string_view type) {
  // The check runs before anything is appended, so a failing field leaves out unchanged; the
  // caller then drops the whole text.
  if (value.empty() || !nlohmann::json::accept(value)) {
    return std::unexpected(
        Error(format::Sprintf("json: error calling MarshalJSON for type %s: unexpected end of JSON input", type)));
  }
  out.append(value);
  return {};
}

// ---- Fields --------------------------------------------------------------

// Every field of the JSON form, in the order it is written; reading and
// writing share the list so that neither can miss a field.
struct fieldRule {
  // read builds a decoder bound to one Config, key is the JSON name, and write appends only the
  // value text.
  std::function<json::Field(Config&)> read;
  std::string_view key;
  std::function<Status(std::string& out, const Config&)> write;
};

// Built once on first use; the rules capture member pointers, never a Config, so one table serves
// every call.
const std::vector<fieldRule>& fieldRules() {
  auto str = [](std::string_view key, std::string Config::*f) {
    return fieldRule{[key, f](Config& c) { return json::String(key, c.*f); }, key,
                     [f](std::string& out, const Config& c) -> Status {
                       // The JSON writer's string form, but \b and \f as \u escapes.
                       json::AppendString(out, c.*f, {.shortControl = false});
                       return {};
                     }};
  };
  auto num = [](std::string_view key, int64_t Config::*f) {
    return fieldRule{[key, f](Config& c) { return json::Int64(key, c.*f); }, key,
                     [f](std::string& out, const Config& c) -> Status {
                       // Plain decimal, sign included, e.g. -1 is written as -1.
                       out += std::to_string(c.*f);
                       return {};
                     }};
  };
  // The order here is the order ConfigToJSON writes keys.
  static const std::vector<fieldRule> rules = {
      str("name", &Config::Name),
      str("filename", &Config::FileName),
      num("maxsize", &Config::MaxSize),
      num("maxage", &Config::MaxAge),
      num("maxbackups", &Config::MaxBackups),
      str("servicename", &Config::ServiceName),
      str("serviceversion", &Config::ServiceVersion),
      str("serviceowner", &Config::ServiceOwner),
      str("commitid", &Config::CommitSHA),
      str("buildnumber", &Config::BuildNumber),
      str("buildversion", &Config::BuildVersion),
      str("environment", &Config::CurrentEnvironment),
      str("filler", &Config::Filler),
      // Levels and destinations read any value and never fail; null too
      // is read, as the default level or destination.
      {[](Config& c) {
         return json::Raw("logLevel", [&c](std::string_view raw) { c.LogLevel = LogLevelFromJSON(raw); });
       },
       "logLevel",
       [](std::string& out, const Config& c) { return appendValueText(out, c.LogLevel.value, "logger.LogLevel"); }},
      {[](Config& c) {
         return json::Raw("destination", [&c](std::string_view raw) { c.Destination = DestinationFromJSON(raw); });
       },
       "destination",
       [](std::string& out, const Config& c) {
         return appendValueText(out, c.Destination.value, "logger.Destination");
       }},
      str("format", &Config::LogFormat),
      num("RelativeCallDepth", &Config::RelativeCallDepth),
  };
  return rules;
}

}  // namespace

// ---- Accessors -----------------------------------------------------------

std::string Config::name() {
  // The process name is stored, so fileName and later calls see the same name.
  if (Name.empty()) Name = util::ProcessName();
  return Name;
}

// Example: process "worker", name "Audit Trail" gives "worker-AuditTrail.log" under the invocation
// path; a name equal to the process name adds no suffix. Spaces are removed only from the
// configured name.
std::string Config::fileName() {
  if (!FileName.empty()) return FileName;
  std::string own = name();
  std::string process = util::ProcessName();
  std::string file = process;
  if (own != process) {
    file += '-';
    for (char c : own)
      if (c != ' ') file += c;
  }
  file += ".log";
  // Invoked as "./bin//worker" with name "x", CleanPath yields "bin/worker-x.log".
  FileName = util::CleanPath(util::InvocationPath() + "/" + file);
  return FileName;
}

int64_t Config::maxSize() {
  if (MaxSize <= 0) MaxSize = kDefaultMaxSize;
  return MaxSize;
}

int64_t Config::maxAge() {
  if (MaxAge <= 0) MaxAge = kDefaultMaxAge;
  return MaxAge;
}

int64_t Config::maxBackups() {
  if (MaxBackups <= 0) MaxBackups = kDefaultMaxBackups;
  return MaxBackups;
}

std::string Config::serviceName() {
  if (ServiceName.empty()) ServiceName = util::ProcessName();
  return ServiceName;
}

std::string Config::filler() {
  if (Filler.empty()) Filler = "-";
  return Filler;
}

// An unset level is tested by its empty name, not its order, because OFF also has order 0 and must
// stay OFF.
logger::LogLevel Config::logLevel() const { return LogLevel.name.empty() ? kInfoLevel : LogLevel; }

logger::Destination Config::destination() {
  // Only the order is checked, so MEMORY, which shares STDOUT's order 2, is kept.
  if (Destination.order < 1 || Destination.order > 4) Destination = kFileDestination;
  return Destination;
}

int64_t Config::calldepth() const {
  // Example: format "JSON" with RelativeCallDepth 2 gives 3 + 2 = 5; zero or negative relative
  // depths add nothing.
  int64_t depth = structured() ? kJSONCallDepth : kTextCallDepth;
  if (RelativeCallDepth > 0) depth += RelativeCallDepth;
  return depth;
}

void Config::setLogFormat() {
  if (LogFormat.empty()) LogFormat = kTextFormat;
}

Config Config::Clone() const { return *this; }

// ---- JSON form -----------------------------------------------------------

logger::LogLevel LogLevelFromJSON(std::string_view raw) {
  // Matches against the quoted value text, e.g. `"DEBUG"`; raw null or a number falls through to
  // INFO.
  std::string text = normalise(raw);
  for (const auto& level : kReadableLevels)
    if (text == level.value) return level;
  return kInfoLevel;
}

logger::Destination DestinationFromJSON(std::string_view raw) {
  std::string text = normalise(raw);
  for (const auto& d : kReadableDestinations)
    if (text == d.value) return d;
  return kFileDestination;
}

Status ConfigFromJSON(std::string_view text, Config& into) {
  // Malformed or empty text fails here with one message, before any field of into is touched.
  if (!nlohmann::json::accept(text)) {
    return std::unexpected(Error("json: invalid logger configuration: not a JSON document"));
  }
  std::vector<json::Field> fields;
  // The decoders hold references into `into`, which outlives DecodeRecord because it belongs to
  // the caller.
  for (const fieldRule& rule : fieldRules()) fields.push_back(rule.read(into));
  const json::RecordResult r =
      json::DecodeRecord(text, fields, {.root = "logger configuration", .fieldWord = "Config field"});
  // A type error does not stop other fields from being decoded, so into may already be partly
  // updated when it is returned.
  if (r.syntaxError) return Fail(*r.syntaxError);
  if (r.typeError) return std::unexpected(*r.typeError);
  return {};
}

Result<Config> ConfigFromJSON(std::string_view text) {
  // Starts from the zero Config, so absent keys leave the level and destination unset rather than
  // at INFO or FILE.
  Config cfg;
  Status st = ConfigFromJSON(text, cfg);
  if (!st) return std::unexpected(st.error());
  return cfg;
}

Result<std::string> ConfigToJSON(const Config& cfg) {
  std::string out = "{";
  for (const fieldRule& rule : fieldRules()) {
    // out holds just "{" before the first key, so a comma goes before every key but the first.
    if (out.size() > 1) out.push_back(',');
    out.push_back('"');
    out.append(rule.key);
    out += "\":";
    // The first failing field ends the write, and the partial text is discarded.
    if (Status st = rule.write(out, cfg); !st) return std::unexpected(st.error());
  }
  out.push_back('}');
  return out;
}

}  // namespace quindle::logger
