#include "src/model/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <new>
#include <string>
#include <nlohmann/json.hpp>

#include "common/runtime/logger/logger.h"
#include "common/runtime/util/util.h"
#include "platform/ascii/ascii.h"
#include "platform/io/io.h"
#include "platform/utf8/utf8.h"
#include "src/model/codes.h"
#include "src/model/config_internal.h"

namespace quindle::model {

namespace {

constexpr std::string_view kEnvPrefix = "FSO";

// The shape of the configuration file: records hold fields, fields hold
// texts. Index 0 is the record itself.
struct JsonNode {
  std::string_view key;  // the JSON key, matched regardless of letter case
  int parent;            // index of the enclosing record, -1 for the root
  bool record;
  std::string& (*text)(QuindleConfig&);  // text fields only
};

const JsonNode kJsonNodes[] = {
    {"", -1, true, nullptr},
    {"pluginPath", 0, true, nullptr},
    {"command", 1, false, [](QuindleConfig& c) -> std::string& { return c.PluginPath.Command; }},
    {"agentPath", 0, true, nullptr},
    {"data", 3, false, [](QuindleConfig& c) -> std::string& { return c.AgentPath.Data; }},
    {"requestTimeout", 0, false, [](QuindleConfig& c) -> std::string& { return c.RequestTimeout; }},
    {"logLevel", 0, false, [](QuindleConfig& c) -> std::string& { return c.LogLevel; }},
};
constexpr int kSkip = -1;  // a value, or a container, that names no field

std::string nodeName(int node) {
  std::string name;
  for (int n = node; n > 0; n = kJsonNodes[n].parent) {
    name.insert(0, name.empty() ? std::string(kJsonNodes[n].key) : std::string(kJsonNodes[n].key) + ".");
  }
  return name;
}

// Decodes onto the record while nlohmann's parser reads, so no document tree
// is ever built: a deeply nested or huge unknown value costs no recursion.
// Like the usual struct decoding, a value of the wrong type does not stop
// the parse: a syntax error later in the value takes precedence over it.
class ConfigSax final : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit ConfigSax(QuindleConfig& cfg) : cfg_(cfg) {}

  bool null() override {
    if (target() == 0) rootNull_ = true;
    // A null value leaves its field as it was.
    return true;
  }
  bool boolean(bool) override { return scalar("bool"); }
  bool number_integer(number_integer_t) override { return scalar("number"); }
  bool number_unsigned(number_unsigned_t) override { return scalar("number"); }
  bool number_float(number_float_t, const string_t&) override { return scalar("number"); }
  bool binary(binary_t&) override { return scalar("binary"); }

  bool string(string_t& val) override {
    int node = target();
    if (node == kSkip) return true;
    if (kJsonNodes[node].record) {
      mismatch("string", node);
      return true;
    }
    kJsonNodes[node].text(cfg_) = std::move(val);
    return true;
  }

  bool start_object(std::size_t) override {
    int node = target();
    if (node != kSkip && !kJsonNodes[node].record) {
      mismatch("object", node);
      node = kSkip;
    }
    open_.push_back(node);
    key_ = kSkip;
    return true;
  }

  bool key(string_t& val) override {
    key_ = kSkip;
    int record = open_.back();
    if (record == kSkip) return true;
    for (int i = 1; i < static_cast<int>(std::size(kJsonNodes)); ++i) {
      // Several keys may fold to the same field: the last one wins.
      if (kJsonNodes[i].parent == record && ascii::EqualFold(kJsonNodes[i].key, val)) key_ = i;
    }
    return true;
  }

  bool end_object() override {
    open_.pop_back();
    return true;
  }

  bool start_array(std::size_t) override {
    int node = target();
    if (node != kSkip) mismatch("array", node);
    open_.push_back(kSkip);
    return true;
  }

  bool end_array() override {
    open_.pop_back();
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    syntax_ = ex.what();
    // The two ways the parser reports a value cut short by the end of input.
    std::string_view what = *syntax_;
    truncated_ = what.find("unexpected end of input") != std::string_view::npos ||
                 what.find("missing closing quote") != std::string_view::npos;
    return false;
  }

  const std::optional<std::string>& syntaxError() const { return syntax_; }
  bool truncated() const { return truncated_; }
  const std::optional<std::string>& typeError() const { return type_; }
  bool rootNull() const { return rootNull_; }

 private:
  // The node that the value now being read belongs to.
  int target() const {
    if (open_.empty()) return 0;
    if (open_.back() == kSkip) return kSkip;
    return key_;
  }

  bool scalar(const char* kind) {
    int node = target();
    if (node != kSkip) mismatch(kind, node);
    return true;
  }

  void mismatch(const char* kind, int node) {
    if (type_) return;
    if (node == 0) {
      type_ = std::string("json: cannot unmarshal ") + kind + " into the configuration record";
      return;
    }
    type_ = std::string("json: cannot unmarshal ") + kind + " into field " + nodeName(node) +
            " of type " + (kJsonNodes[node].record ? "object" : "string");
  }

  QuindleConfig& cfg_;
  std::vector<int> open_;  // containers being read, innermost last
  int key_ = kSkip;        // the field named by the last key
  std::optional<std::string> syntax_;
  bool truncated_ = false;
  std::optional<std::string> type_;
  bool rootNull_ = false;
};

bool onlyWhitespace(std::string_view text) {
  return text.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

// Larger than any configuration: a file beyond it is refused rather than
// read into memory.
constexpr size_t kMaxConfigSize = 16 << 20;

// Reads the whole file; errors name the operation and the path, like
// "open /etc/x.json: no such file or directory" or "read /etc: is a directory".
// Opened without blocking, since this runs before the request time-out
// starts: a FIFO without a writer reads as empty, and one whose writer sends
// nothing fails at once. A device is refused, and so is a file over the
// size limit.
Result<std::string> readFile(const std::string& path) {
  // open() would read only up to the first NUL: such a path names no file.
  if (path.find('\0') != std::string::npos) return std::unexpected(PathError("open", path, EINVAL));
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(PathError("open", path, errno));
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return std::unexpected(PathError("stat", path, err));
  }
  if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
    ::close(fd);
    return std::unexpected(Error("read " + path + ": is a device, not a configuration file"));
  }
  std::string out;
  int err = 0;
  try {
    char buf[64 * 1024];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        err = errno;
        break;
      }
      if (n == 0) break;
      if (out.size() + static_cast<size_t>(n) > kMaxConfigSize) {
        err = EFBIG;
        break;
      }
      out.append(buf, static_cast<size_t>(n));
    }
  } catch (const std::bad_alloc&) {
    err = ENOMEM;
  }
  ::close(fd);
  if (err == EFBIG) {
    return std::unexpected(Error("read " + path + ": file too large (over " + std::to_string(kMaxConfigSize >> 20) +
                                 " MiB)"));
  }
  if (err != 0) return std::unexpected(PathError("read", path, err));
  return out;
}

std::mutex gConfigMu;
std::shared_ptr<const QuindleConfig> gConfig;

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
      {{"PluginPath", "Command"}, "FSO_COMMAND_PATH", "/filesystem/command", true,
       [](QuindleConfig& c, std::string v) { c.PluginPath.Command = std::move(v); }},
      {{"AgentPath", "Data"}, "FSO_DATA_PATH", "/filesystem", true,
       [](QuindleConfig& c, std::string v) { c.AgentPath.Data = std::move(v); }},
      {{"RequestTimeout"}, "", std::nullopt, false,
       [](QuindleConfig& c, std::string v) { c.RequestTimeout = std::move(v); }},
      {{"LogLevel"}, "FSO_LOG_LEVEL", std::nullopt, false,
       [](QuindleConfig& c, std::string v) { c.LogLevel = std::move(v); }},
  };
  return fields;
}

Status DecodeConfig(std::string_view text, QuindleConfig& cfg) {
  // The end of input before any value is the plain end of the stream.
  if (onlyWhitespace(text)) return std::unexpected(io::Eof());
  ConfigSax sax(cfg);
  try {
    // Texts that are not valid UTF-8 are taken with each bad byte replaced
    // by U+FFFD instead of refusing the whole file; the parser itself would
    // reject them.
    const std::string valid = utf8::ReplaceInvalid(text);
    // strict=false: the parse ends with the first complete value and never
    // looks at what follows it.
    nlohmann::json::sax_parse(valid, &sax, nlohmann::json::input_format_t::json, false);
  } catch (const std::bad_alloc&) {
    return Fail("json: out of memory");
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
  if (sax.syntaxError()) {
    if (sax.truncated()) return std::unexpected(io::UnexpectedEof());
    return Fail(*sax.syntaxError());
  }
  if (sax.typeError()) return Fail(*sax.typeError());
  // A file that holds only null would leave the record as the environment
  // filled it; it is refused instead, so that the request server never
  // starts from a file that does not describe a configuration at all.
  if (sax.rootNull()) return Fail("json: the configuration is null, not an object");
  return {};
}

void ResetConfigForTesting() {
  std::lock_guard lock(gConfigMu);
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
  std::lock_guard lock(gConfigMu);
  if (gConfig) return {};
  auto cfg = ReadConfigFromJSON(path);
  if (!cfg) return std::unexpected(cfg.error());
  gConfig = std::make_shared<const QuindleConfig>(std::move(*cfg));
  return {};
}

std::shared_ptr<const QuindleConfig> GetConfig() {
  std::lock_guard lock(gConfigMu);
  return gConfig;
}

}  // namespace quindle::model
