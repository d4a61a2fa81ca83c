// A logger configuration in its JSON form, and a level or destination read
// from the raw text of a JSON value.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/runtime/logger/config.h"
#include "fuzz/checks.h"
#include "platform/ascii/ascii.h"

namespace {

namespace logger = quindle::logger;

constexpr std::array kLevels = {logger::kOffLevel,  logger::kFatalLevel, logger::kErrorLevel, logger::kWarnLevel,
                                logger::kInfoLevel, logger::kDebugLevel, logger::kTraceLevel};
constexpr std::array kDestinations = {logger::kFileDestination, logger::kStdoutDestination, logger::kStderrDestination,
                                      logger::kDiscardDestination};

bool sameConfig(const logger::Config& a, const logger::Config& b) {
  return a.Name == b.Name && a.FileName == b.FileName && a.MaxSize == b.MaxSize && a.MaxAge == b.MaxAge &&
         a.MaxBackups == b.MaxBackups && a.ServiceName == b.ServiceName && a.ServiceVersion == b.ServiceVersion &&
         a.ServiceOwner == b.ServiceOwner && a.CommitSHA == b.CommitSHA && a.BuildNumber == b.BuildNumber &&
         a.BuildVersion == b.BuildVersion && a.CurrentEnvironment == b.CurrentEnvironment && a.Filler == b.Filler &&
         a.LogLevel == b.LogLevel && a.Destination == b.Destination && a.LogFormat == b.LogFormat &&
         a.RelativeCallDepth == b.RelativeCallDepth;
}

// Reading a level or destination never fails, gives one of the readable
// values, and does not care about letter case or surrounding blanks.
void checkRawReads(std::string_view raw) {
  const logger::LogLevel level = logger::LogLevelFromJSON(raw);
  if (std::find(kLevels.begin(), kLevels.end(), level) == kLevels.end()) std::abort();
  const logger::Destination destination = logger::DestinationFromJSON(raw);
  if (std::find(kDestinations.begin(), kDestinations.end(), destination) == kDestinations.end()) std::abort();

  const std::string lower = quindle::ascii::ToLower(raw);
  const std::string padded = " \t" + std::string(raw) + "\r\n";
  if (logger::LogLevelFromJSON(lower) != level || logger::LogLevelFromJSON(padded) != level) std::abort();
  if (logger::DestinationFromJSON(lower) != destination || logger::DestinationFromJSON(padded) != destination) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  checkRawReads(text);

  auto cfg = logger::ConfigFromJSON(text);
  if (!cfg) {
    if (!quindle::fuzz::UsualErrorText(cfg.error().Message())) std::abort();
    return 0;
  }
  // A level or destination read from the document is one of the readable
  // ones, or unset when the document names none.
  if (cfg->LogLevel != logger::LogLevel{} &&
      std::find(kLevels.begin(), kLevels.end(), cfg->LogLevel) == kLevels.end()) {
    std::abort();
  }
  if (cfg->Destination != logger::Destination{} &&
      std::find(kDestinations.begin(), kDestinations.end(), cfg->Destination) == kDestinations.end()) {
    std::abort();
  }
  // An unset level or destination cannot be written; once both are set,
  // what was read comes back unchanged through the JSON form.
  auto written = logger::ConfigToJSON(*cfg);
  const bool unset = cfg->LogLevel == logger::LogLevel{} || cfg->Destination == logger::Destination{};
  if (written.has_value() == unset) std::abort();
  if (!written && !quindle::fuzz::UsualErrorText(written.error().Message())) std::abort();
  if (cfg->LogLevel == logger::LogLevel{}) cfg->LogLevel = logger::kInfoLevel;
  if (cfg->Destination == logger::Destination{}) cfg->Destination = logger::kFileDestination;
  written = logger::ConfigToJSON(*cfg);
  if (!written) std::abort();
  auto back = logger::ConfigFromJSON(*written);
  if (!back || !sameConfig(*cfg, *back)) std::abort();
  return 0;
}
