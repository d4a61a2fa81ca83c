#include "src/model/config.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "common/runtime/logger/logger.h"
#include "common/runtime/util/util.h"
#include "platform/ascii/ascii.h"
#include "platform/io/io.h"
#include "platform/json/record.h"
#include "platform/sync/sync.h"
#include "src/model/codes.h"
#include "src/model/config_internal.h"

namespace quindle::model {

namespace {

constexpr std::string_view kEnvPrefix = "FSO";

// Reads the whole file; errors name the operation and the path, like
// "open /etc/x.json: no such file or directory" or "read /etc: is a directory".
// This runs before the request time-out starts, so nothing here may block
// for long or fill memory: the open does not block (a FIFO without a writer
// reads as empty), a writer that is there is waited for as long as a request
// may take by default, a device is refused, and so is a file over 16 MiB,
// larger than any configuration.
Result<std::string> readFile(const std::string& path) {
  return io::ReadFile(path, {.nonBlockingOpen = true,
                             .timeLimit = std::chrono::seconds(5),
                             .maxBytes = size_t{16} << 20,
                             .check = [](const std::string& p, const struct stat& st) -> Status {
                               if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
                                 return Fail("read " + p + ": is a device, not a configuration file");
                               }
                               return {};
                             }});
}

sync::Mutex gConfigMu;
std::shared_ptr<const QuindleConfig> gConfig GUARDED_BY(gConfigMu);

}  // namespace

namespace internal {

std::optional<std::string> ProcessEnv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::string ComposeEnvName(std::string_view prefix, const EnvField& field) {
  std::string name(prefix);
  for (size_t i = 0; i + 1 < field.path.size(); ++i) name.append("_").append(field.path[i]);
  name.append("_").append(field.declared.empty() ? field.path.back() : field.declared);
  return ascii::ToUpper(name);
}

Status FillFromEnv(QuindleConfig& cfg, std::string_view prefix, std::span<const EnvField> fields,
                   const EnvLookup& lookup) {
  for (const EnvField& f : fields) {
    std::optional<std::string> value = lookup(ComposeEnvName(prefix, f));
    if (!value && !f.declared.empty()) value = lookup(std::string(f.declared));
    if (!value && f.defaultValue && !f.defaultValue->empty()) value = std::string(*f.defaultValue);
    if (!value) {
      if (f.required) {
        std::string key = f.declared.empty() ? ComposeEnvName(prefix, f) : std::string(f.declared);
        return Fail(format::Sprintf("required key %s missing value", key));
      }
      continue;
    }
    f.set(cfg, std::move(*value));
  }
  return {};
}

std::span<const EnvField> ConfigEnvFields() {
  static const EnvField fields[] = {
      {{"PluginPath", "Command"},
       "FSO_COMMAND_PATH",
       "/filesystem/command",
       true,
       [](QuindleConfig& c, std::string v) { c.PluginPath.Command = std::move(v); }},
      {{"AgentPath", "Data"},
       "FSO_DATA_PATH",
       "/filesystem",
       true,
       [](QuindleConfig& c, std::string v) { c.AgentPath.Data = std::move(v); }},
      {{"RequestTimeout"},
       "",
       std::nullopt,
       false,
       [](QuindleConfig& c, std::string v) { c.RequestTimeout = std::move(v); }},
      {{"LogLevel"},
       "FSO_LOG_LEVEL",
       std::nullopt,
       false,
       [](QuindleConfig& c, std::string v) { c.LogLevel = std::move(v); }},
  };
  return fields;
}

Status DecodeConfig(std::string_view text, QuindleConfig& cfg) {
  const json::Field pluginPath[] = {json::String("command", cfg.PluginPath.Command)};
  const json::Field agentPath[] = {json::String("data", cfg.AgentPath.Data)};
  const json::Field fields[] = {
      json::Record("pluginPath", pluginPath),
      json::Record("agentPath", agentPath),
      json::String("requestTimeout", cfg.RequestTimeout),
      json::String("logLevel", cfg.LogLevel),
  };
  // The platform reads the configuration with its stream decoder: the first
  // value ends the parse, what follows is never looked at, and a file that
  // ends early reads "EOF" (nothing but blanks) or "unexpected EOF".
  const json::RecordResult r = json::DecodeRecord(text, fields, {.root = "the configuration record", .strict = false});
  if (r.syntaxError) return Fail(*r.syntaxError);
  if (r.typeError) return std::unexpected(*r.typeError);
  // A file that holds only null would leave the record as the environment
  // filled it; it is refused instead, so that the request server never
  // starts from a file that does not describe a configuration at all.
  if (r.rootNull) return Fail("json: the configuration is null, not an object");
  return {};
}

void ResetConfigForTesting() {
  sync::MutexLock lock(gConfigMu);
  gConfig.reset();
}

}  // namespace internal

Result<QuindleConfig> ReadConfigFromJSON(std::string_view path) {
  auto log = logger::Get();
  log->Debug(kNoTransaction, "Looking for JSON config file (%s)", path);

  QuindleConfig cfg;
  if (auto filled = internal::FillFromEnv(cfg, kEnvPrefix, internal::ConfigEnvFields(), internal::ProcessEnv);
      !filled) {
    // The file may still supply every value: loading goes on.
    log->Error(kNoTransaction, kErrReadConfig, "Reading env variables failed: %s", filled.error());
  }

  auto text = readFile(util::CleanPath(path));
  if (!text) {
    log->Error(kNoTransaction, kErrReadConfig, "Reading configuration from JSON (%s) failed: %s", path, text.error());
    return std::unexpected(text.error());
  }
  if (auto decoded = internal::DecodeConfig(*text, cfg); !decoded) {
    log->Error(kNoTransaction, kErrReadConfig, "Reading configuration from JSON (%s) failed: %s", path,
               decoded.error());
    return std::unexpected(decoded.error());
  }

  log->Debug(kNoTransaction, "Configuration has been read from JSON (%s) successfully", path);
  return cfg;
}

Status LoadConfig(std::string_view path) {
  sync::MutexLock lock(gConfigMu);
  if (gConfig) return {};
  auto cfg = ReadConfigFromJSON(path);
  if (!cfg) return std::unexpected(cfg.error());
  gConfig = std::make_shared<const QuindleConfig>(std::move(*cfg));
  return {};
}

std::shared_ptr<const QuindleConfig> GetConfig() {
  sync::MutexLock lock(gConfigMu);
  return gConfig;
}

}  // namespace quindle::model
