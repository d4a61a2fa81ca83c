/*
 * Implements the argument resolver. SetupOsArgs stores the defaults, replaces them with non-empty
 * words found at the given indexes, and takes the executable directory from the first word. The
 * getters return copies of what was stored. The factory keeps one resolver per process in a
 * function-local static, so every caller sees the paths set by the most recent SetupOsArgs.
 */
#include "common/clar/serviceInitImpl.h"

#include "common/runtime/util/util.h"

namespace quindle::clar {

namespace {

class serviceInit final : public ServiceInit {
 public:
  void SetupOsArgs(std::string_view defaultConfigPath, std::string_view defaultLogPath,
                   std::span<const std::string> args, int configIndex, int logIndex) override {
    configFilePath_ = defaultConfigPath;
    configIndex_ = configIndex;
    logFilePath_ = defaultLogPath;
    logIndex_ = logIndex;
    // A missing word (a negative index or one past the end) and an empty word both keep the
    // default.
    if (const std::string* w = wordAt(args, configIndex_); w && !w->empty()) configFilePath_ = *w;
    if (const std::string* w = wordAt(args, logIndex_); w && !w->empty()) logFilePath_ = *w;
    // With no first word, or an empty one, executablePath_ keeps its previous value, which is
    // empty on a new resolver.
    if (!args.empty() && !args.front().empty()) executablePath_ = util::DirName(args.front());
  }

  std::string GetConfigPath() const override { return configFilePath_; }
  std::string GetLogFilePath() const override { return logFilePath_; }
  std::string GetExecutablePath() const override { return executablePath_; }

 private:
  static const std::string* wordAt(std::span<const std::string> args, int index) {
    // The sign is checked before the cast, because a negative int cast to size_t would become a
    // huge index.
    if (index < 0 || static_cast<size_t>(index) >= args.size()) return nullptr;
    return &args[static_cast<size_t>(index)];
  }

  std::string configFilePath_;
  int configIndex_ = 0;
  std::string logFilePath_;
  int logIndex_ = 0;
  std::string executablePath_;
};

}  // namespace

std::shared_ptr<ServiceInit> newServiceInit() { return std::make_shared<serviceInit>(); }

std::shared_ptr<ServiceInit> ServiceInitFactoryImpl::GetServiceInit() const {
  // The static is initialised once, on the first call, and every later call returns the same
  // pointer.
  static const std::shared_ptr<ServiceInit> instance = newServiceInit();
  return instance;
}

}  // namespace quindle::clar
