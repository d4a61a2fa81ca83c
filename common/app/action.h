// The program's command-line shell: the Version command, help texts, the
// version flag and usage errors are answered here; anything else runs the
// start-up action.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/errors/errors.h"

namespace quindle::app {

// The start-up action; it receives the positional words left after the
// leading flags.
using Execute = std::function<Status(const std::vector<std::string>&)>;

// Runs the shell on the process's command line and returns what the run
// returns: the action's error, a usage error (after the usage text has
// been written) or the error of writing the version report. A help request
// for a word that names no command ends the process with status 3.
// After the Version command standard output is closed.
[[nodiscard]] Status Create(Execute execute);

}  // namespace quindle::app
