// The argument resolver: which configuration file and log file this run
// uses, and the directory the program was started from.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace quindle::clar {

class ServiceInit {
 public:
  virtual ~ServiceInit() = default;

  // Stores the defaults and the indexes, then lets a non-empty word at each
  // index (when the index is inside args) replace its default. A non-empty
  // first word gives the executable path: its directory part, cleaned.
  virtual void SetupOsArgs(std::string_view defaultConfigPath, std::string_view defaultLogPath,
                           std::span<const std::string> args, int configIndex, int logIndex) = 0;

  virtual std::string GetConfigPath() const = 0;
  virtual std::string GetLogFilePath() const = 0;
  virtual std::string GetExecutablePath() const = 0;
};

// A new, empty resolver (tests; the process uses the factory's instance).
std::shared_ptr<ServiceInit> newServiceInit();

struct ServiceInitFactoryImpl {
  // The process's resolver, created empty on first use and kept for the
  // life of the process.
  std::shared_ptr<ServiceInit> GetServiceInit() const;
};

}  // namespace quindle::clar
