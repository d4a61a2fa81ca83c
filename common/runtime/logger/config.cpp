#include "common/runtime/logger/config.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <functional>
#include <limits>
#include <vector>

#include "common/runtime/util/util.h"
#include "platform/ascii/ascii.h"
#include "platform/format/format.h"
#include "platform/json/json.h"

namespace quindle::logger {
namespace {

constexpr int64_t kDefaultMaxSize = 20;
constexpr int64_t kDefaultMaxAge = 30;
constexpr int64_t kDefaultMaxBackups = 5;
constexpr int64_t kTextCallDepth = 5;
constexpr int64_t kJSONCallDepth = 3;

constexpr std::array kReadableLevels = {kOffLevel,  kFatalLevel, kErrorLevel, kWarnLevel,
                                        kInfoLevel, kDebugLevel, kTraceLevel};
constexpr std::array kReadableDestinations = {kFileDestination, kStdoutDestination,
                                              kStderrDestination, kDiscardDestination};

std::string normalise(std::string_view raw) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  size_t b = raw.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  size_t e = raw.find_last_not_of(kSpace);
  return ascii::ToUpper(raw.substr(b, e - b + 1));
}

// ---- Reading -------------------------------------------------------------

// Raw spans of a syntactically valid JSON document (checked beforehand).
class rawScanner {
 public:
  explicit rawScanner(std::string_view text) : s_(text) {}

  void skipSpace() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r'))
      ++pos_;
  }
  bool at(char c) const { return pos_ < s_.size() && s_[pos_] == c; }
  void advance() { ++pos_; }

  std::string_view value() {
    size_t start = pos_;
    if (at('"')) {
      skipString();
    } else if (at('{') || at('[')) {
      int depth = 0;
      do {
        if (at('"')) {
          skipString();
          continue;
        }
        if (at('{') || at('[')) ++depth;
        if (at('}') || at(']')) --depth;
        ++pos_;
      } while (depth > 0 && pos_ < s_.size());
    } else {
      while (pos_ < s_.size() && !std::strchr(" \t\n\r,}]", s_[pos_])) ++pos_;
    }
    return s_.substr(start, pos_ - start);
  }

 private:
  void skipString() {
    ++pos_;
    while (pos_ < s_.size() && s_[pos_] != '"') pos_ += s_[pos_] == '\\' ? 2 : 1;
    ++pos_;
  }

  std::string_view s_;
  size_t pos_ = 0;
};

const char* kindName(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::string: return "string";
    case nlohmann::json::value_t::boolean: return "bool";
    case nlohmann::json::value_t::object: return "object";
    case nlohmann::json::value_t::array: return "array";
    default: return "number";
  }
}

Error typeError(const nlohmann::json& v, std::string_view key, std::string_view type) {
  return Error(format::Sprintf("json: cannot unmarshal %s into Config field %s of type %s",
                               kindName(v), key, type));
}

Status readString(std::string_view raw, std::string_view key, std::string& field) {
  auto v = nlohmann::json::parse(raw);
  if (v.is_null()) return {};
  if (!v.is_string()) return std::unexpected(typeError(v, key, "string"));
  field = v.get<std::string>();
  return {};
}

Status readInt(std::string_view raw, std::string_view key, int64_t& field) {
  auto v = nlohmann::json::parse(raw);
  if (v.is_null()) return {};
  if (v.is_number_integer() && !(v.is_number_unsigned() &&
                                 v.get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max()))) {
    field = v.get<int64_t>();
    return {};
  }
  if (v.is_number()) {
    return std::unexpected(Error(format::Sprintf(
        "json: cannot unmarshal number %s into Config field %s of type int64", raw, key)));
  }
  return std::unexpected(typeError(v, key, "int64"));
}

// A marshalled value must itself be JSON: an unset level or destination
// has an empty value text and is refused.
Status appendValueText(std::string& out, std::string_view value, std::string_view type) {
  if (value.empty() || !nlohmann::json::accept(value)) {
    return std::unexpected(Error(format::Sprintf(
        "json: error calling MarshalJSON for type %s: unexpected end of JSON input", type)));
  }
  out.append(value);
  return {};
}

// ---- Fields --------------------------------------------------------------

// Every field of the JSON form, in the order it is written; reading and
// writing share the list so that neither can miss a field.
struct fieldRule {
  std::string_view key;
  std::function<Status(std::string_view raw, Config&)> read;
  std::function<Status(std::string& out, const Config&)> write;
};

const std::vector<fieldRule>& fieldRules() {
  auto str = [](std::string_view key, std::string Config::*f) {
    return fieldRule{key, [key, f](std::string_view raw, Config& c) { return readString(raw, key, c.*f); },
                     [f](std::string& out, const Config& c) -> Status {
                       // The JSON writer's string form, but \b and \f as \u escapes.
                       json::AppendString(out, c.*f, {.shortControl = false});
                       return {};
                     }};
  };
  auto num = [](std::string_view key, int64_t Config::*f) {
    return fieldRule{key, [key, f](std::string_view raw, Config& c) { return readInt(raw, key, c.*f); },
                     [f](std::string& out, const Config& c) -> Status {
                       out += std::to_string(c.*f);
                       return {};
                     }};
  };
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
      {"logLevel",
       [](std::string_view raw, Config& c) -> Status {
         c.LogLevel = LogLevelFromJSON(raw);
         return {};
       },
       [](std::string& out, const Config& c) { return appendValueText(out, c.LogLevel.value, "logger.LogLevel"); }},
      {"destination",
       [](std::string_view raw, Config& c) -> Status {
         c.Destination = DestinationFromJSON(raw);
         return {};
       },
       [](std::string& out, const Config& c) {
         return appendValueText(out, c.Destination.value, "logger.Destination");
       }},
      str("format", &Config::LogFormat),
      num("RelativeCallDepth", &Config::RelativeCallDepth),
  };
  return rules;
}

const fieldRule* findRule(std::string_view key) {
  const auto& rules = fieldRules();
  for (const auto& r : rules)
    if (r.key == key) return &r;
  for (const auto& r : rules)
    if (ascii::EqualFold(r.key, key)) return &r;
  return nullptr;
}

}  // namespace

// ---- Accessors -----------------------------------------------------------

std::string Config::name() {
  if (Name.empty()) Name = util::ProcessName();
  return Name;
}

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

logger::LogLevel Config::logLevel() const { return LogLevel.name.empty() ? kInfoLevel : LogLevel; }

logger::Destination Config::destination() {
  if (Destination.order < 1 || Destination.order > 4) Destination = kFileDestination;
  return Destination;
}

int64_t Config::calldepth() const {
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
  if (!nlohmann::json::accept(text)) {
    return std::unexpected(Error("json: invalid logger configuration: not a JSON document"));
  }
  rawScanner scan(text);
  scan.skipSpace();
  if (!scan.at('{')) {
    std::string_view raw = scan.value();
    if (raw == "null") return {};
    return std::unexpected(Error(format::Sprintf("json: cannot unmarshal %s into logger configuration",
                                                 kindName(nlohmann::json::parse(raw)))));
  }
  scan.advance();
  std::optional<Error> first;
  for (;;) {
    scan.skipSpace();
    if (scan.at('}')) break;
    if (scan.at(',')) {
      scan.advance();
      continue;
    }
    std::string key = nlohmann::json::parse(scan.value()).get<std::string>();
    scan.skipSpace();
    scan.advance();  // ':'
    scan.skipSpace();
    std::string_view raw = scan.value();
    const fieldRule* rule = findRule(key);
    if (!rule) continue;
    // Like the usual JSON decoders, a field of the wrong kind does not stop
    // the others from being read; the first such error is reported.
    Status st = rule->read(raw, into);
    if (!st && !first) first = st.error();
  }
  if (first) return std::unexpected(*first);
  return {};
}

Result<Config> ConfigFromJSON(std::string_view text) {
  Config cfg;
  Status st = ConfigFromJSON(text, cfg);
  if (!st) return std::unexpected(st.error());
  return cfg;
}

Result<std::string> ConfigToJSON(const Config& cfg) {
  std::string out = "{";
  for (const fieldRule& rule : fieldRules()) {
    if (out.size() > 1) out.push_back(',');
    out.push_back('"');
    out.append(rule.key);
    out += "\":";
    if (Status st = rule.write(out, cfg); !st) return std::unexpected(st.error());
  }
  out.push_back('}');
  return out;
}

}  // namespace quindle::logger
