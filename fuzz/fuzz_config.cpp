// The plug-in's configuration file as the loader decodes it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/checks.h"
#include "platform/json/json.h"
#include "platform/utf8/utf8.h"
#include "src/model/config.h"
#include "src/model/config_internal.h"

namespace {

using quindle::model::QuindleConfig;

// Stands where the environment and the defaults would have put values.
QuindleConfig filled() { return {{"/env/command"}, {"/env/data"}, "9s", "WARN"}; }

bool same(const QuindleConfig& a, const QuindleConfig& b) {
  return a.PluginPath.Command == b.PluginPath.Command && a.AgentPath.Data == b.AgentPath.Data &&
         a.RequestTimeout == b.RequestTimeout && a.LogLevel == b.LogLevel;
}

bool validUTF8(std::string_view s) { return quindle::utf8::ReplaceInvalid(s) == s; }

// The texts the platform's decoder gives for a configuration file.
bool platformWords(std::string_view message) {
  if (message == "EOF" || message == "unexpected EOF") return true;
  if (message.find("[json.exception") != std::string_view::npos) return false;
  return message.starts_with("invalid character '") || message.starts_with("json: cannot unmarshal ") ||
         message == "json: the configuration is null, not an object" || message == "json: out of memory";
}

std::string encode(const QuindleConfig& c) {
  namespace json = quindle::json;
  std::string out = R"({"pluginPath":{"command":)";
  json::AppendString(out, c.PluginPath.Command);
  out += R"(},"agentPath":{"data":)";
  json::AppendString(out, c.AgentPath.Data);
  out += R"(},"requestTimeout":)";
  json::AppendString(out, c.RequestTimeout);
  out += R"(,"logLevel":)";
  json::AppendString(out, c.LogLevel);
  out += "}";
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  QuindleConfig cfg = filled();
  auto st = quindle::model::internal::DecodeConfig(text, cfg);
  if (!st) {
    // An error names what went wrong, in the usual lower-case form, and in
    // the words of the platform's decoder: never in a library's own.
    const std::string message = st.error().Message();
    if (!quindle::fuzz::UsualErrorText(message) || !platformWords(message)) std::abort();
    return 0;
  }
  // Bytes that are not UTF-8 never reach a field.
  if (!validUTF8(cfg.PluginPath.Command) || !validUTF8(cfg.AgentPath.Data) || !validUTF8(cfg.RequestTimeout) ||
      !validUTF8(cfg.LogLevel)) {
    std::abort();
  }
  // What was read comes back unchanged when written out and read again.
  QuindleConfig again;
  if (!quindle::model::internal::DecodeConfig(encode(cfg), again) || !same(cfg, again)) std::abort();
  // The first complete value is the configuration: what follows it is never
  // looked at.
  QuindleConfig longer = filled();
  std::string tail(text);
  tail += "} ,\"x";
  if (!quindle::model::internal::DecodeConfig(tail, longer) || !same(cfg, longer)) std::abort();
  return 0;
}
