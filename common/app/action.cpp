#include "common/app/action.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string_view>

#include "common/app/action_internal.h"
#include "common/app/metadata.h"
#include "common/app/version.h"
#include "common/runtime/util/util.h"
#include "platform/cli/cli.h"
#include "platform/io/io.h"

namespace quindle::app {

namespace {

// Ends standard output for good after the version report. A read-only
// /dev/null takes descriptor 1 rather than leaving it closed: the reader of
// the old stream still sees its end, a file opened later cannot land on
// descriptor 1 and receive what was meant for standard output, and any
// later write fails with "bad file descriptor" just as after close.
void closeProcessStdout() {
  std::fflush(stdout);
  int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null >= 0 && ::dup2(null, STDOUT_FILENO) >= 0) {
    if (null != STDOUT_FILENO) ::close(null);
    return;
  }
  if (null >= 0) ::close(null);
  ::close(STDOUT_FILENO);
}

constexpr std::string_view kVersionCommand = "Version";

// The category comes with the build metadata, when the help needs it.
cli::Command versionCommand(const ShellOptions& o) {
  cli::Command c;
  c.Name = kVersionCommand;
  c.Aliases = {std::string(kVersionCommand)};
  c.Usage = "Binary Version Information";
  c.Action = [out = o.out, closeStdout = o.closeStdout](cli::Context&) -> Status {
    Status written = WriteVersion(*out);
    closeStdout();
    return written;
  };
  return c;
}

}  // namespace

std::vector<std::string> ProcessArgs() { return util::CommandLine(); }

ShellOptions ProcessShellOptions() {
  return ShellOptions{ProcessArgs(), io::Stdout(), io::Stderr(), cli::ExitProcess, closeProcessStdout};
}

Status RunShell(Execute execute, const ShellOptions& options) {
  cli::App app;
  // Decoding the build metadata is a good part of a plain request's start,
  // and only the shell's own texts use it: it is built when one of them is
  // due. A decoding error reaches only the first request; the shell shows
  // what the record holds.
  app.Describe = [](cli::App& a) {
    const MetadataResult meta = GetMetadata();
    const Metadata& m = *meta.metadata;
    a.Name = m.StringFileInfo.Filename;
    a.Usage = m.StringFileInfo.Description;
    a.Version = m.StringFileInfo.ProductVersion;
    a.Copyright = m.StringFileInfo.Copyright;
    for (cli::Command& c : a.Commands) {
      if (c.Name == kVersionCommand) c.Category = m.StringFileInfo.ProductName;
    }
  };
  app.Writer = options.out;
  app.ErrWriter = options.err;
  app.Exiter = options.exit;
  app.Commands.push_back(versionCommand(options));
  if (execute) {
    app.Action = [execute = std::move(execute)](cli::Context& ctx) { return execute(ctx.Args()); };
  }
  return app.Run(options.args);
}

Status Create(Execute execute) { return RunShell(std::move(execute), ProcessShellOptions()); }

}  // namespace quindle::app
