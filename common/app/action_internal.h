// The shell with its process services replaceable, for tests.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/app/action.h"
#include "platform/io/io.h"

namespace quindle::app {

struct ShellOptions {
  std::vector<std::string> args;  // program path first
  std::shared_ptr<io::Writer> out;
  std::shared_ptr<io::Writer> err;
  std::function<void(int)> exit;
  std::function<void()> closeStdout;
};

// The real process: its command line, standard streams and exit.
ShellOptions ProcessShellOptions();

[[nodiscard]] Status RunShell(Execute execute, const ShellOptions& options);

// The words of /proc/self/cmdline; empty when it cannot be read.
std::vector<std::string> ProcessArgs();

}  // namespace quindle::app
