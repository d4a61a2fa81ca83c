// The plug-in process: the agent starts it with the configuration path,
// writes one request to standard input and reads one response from
// standard output. The exit status is 0 in every outcome.

#include <malloc.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "common/app/action.h"
#include "common/clar/serviceInitImpl.h"
#include "common/runtime/logger/logger.h"
#include "platform/io/io.h"
#include "src/handler/handler.h"
#include "src/model/codes.h"
#include "src/model/config.h"

namespace quindle {
namespace {

// Relative names, resolved against the working directory when used.
std::string gDefaultConfigPath = "quindle_cfg.json";
std::string gDefaultLogPath = "zuv_quindle.log";

// The process's command-line words, program path included.
std::vector<std::string> gArgs;

// With more than five words the first two arguments become the defaults as
// they are, empty words included.
void initArgs() {
  if (gArgs.size() > 5) {
    gDefaultConfigPath = gArgs[1];
    gDefaultLogPath = gArgs[2];
  }
}

// The start-up action. The positional words the shell passes are not used:
// the paths come from the raw command-line words 1 and 2, so a first word
// "--" is taken as the configuration path.
Status execute(const std::vector<std::string>&) {
  auto serviceInit = clar::ServiceInitFactoryImpl{}.GetServiceInit();
  initArgs();
  serviceInit->SetupOsArgs(gDefaultConfigPath, gDefaultLogPath, gArgs, 1, 2);
  if (auto loaded = model::LoadConfig(serviceInit->GetConfigPath()); !loaded) return loaded;
  handler::QuindleServer server(nullptr, model::GetConfig(), logger::Get());
  server.Process();
  return {};
}

logger::Config processLoggerConfig() {
  logger::Config cfg;
  cfg.MaxSize = 10;
  cfg.MaxBackups = 5;
  cfg.ServiceName = "QUINDLE";
  cfg.LogLevel = logger::kInfoLevel;
  cfg.Destination = logger::kStderrDestination;
  return cfg;
}

// Ends the process without running static destructors: the request cycle's
// receiving thread may still be blocked reading standard input, and it must
// never wake up into torn-down globals. Everything this program writes goes
// out in direct write calls; only C stdio buffers need flushing.
[[noreturn]] void end() {
  std::fflush(nullptr);
  std::_Exit(0);
}

int run(int argc, char** argv) {
  gArgs.assign(argv, argv + argc);

  auto created = logger::Create(processLoggerConfig());
  if (created.error) {
    (void)io::Stdout()->Write(created.error->Message() + "\n");
    return 0;
  }

  if (auto status = app::Create(execute); !status) {
    logger::Get()->Error(model::kNoTransaction, model::kErrFetchingData, "Unable to process Request %+v",
                         status.error());
  }
  return 0;
}

}  // namespace
}  // namespace quindle

int main(int argc, char** argv) {
  // One heap for every thread. A thread's first allocation would otherwise
  // set up an arena of its own, and the pages it touches there count against
  // a process that lives for one request; the threads here allocate little
  // and seldom, so sharing costs no time.
  mallopt(M_ARENA_MAX, 1);
  // A reader that went away must cost a write error, not the process: the
  // agent may stop reading the log and still wait for its answer.
  std::signal(SIGPIPE, SIG_IGN);
  try {
    quindle::run(argc, argv);
  } catch (...) {  // NOLINT(bugprone-empty-catch): the process's boundary, below
    // The request cycle answers for itself; whatever escaped from outside
    // it still ends the process with status 0, as every outcome does.
  }
  quindle::end();
}
