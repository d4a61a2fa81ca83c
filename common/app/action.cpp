#include "common/app/action.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "common/app/action_internal.h"
#include "common/app/metadata.h"
#include "common/app/version.h"
#include "platform/cli/cli.h"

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

cli::Command versionCommand(const Metadata& m, const ShellOptions& o) {
  cli::Command c;
  c.Name = "Version";
  c.Aliases = {"Version"};
  c.Usage = "Binary Version Information";
  c.Category = m.StringFileInfo.ProductName;
  c.Action = [out = o.out, closeStdout = o.closeStdout](cli::Context&) -> Status {
    Status written = WriteVersion(*out);
    closeStdout();
    return written;
  };
  return c;
}

}  // namespace

std::vector<std::string> ProcessArgs() {
  int fd = ::open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string data;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  // Every word ends with a NUL byte, an empty word included.
  std::vector<std::string> words;
  size_t pos = 0;
  while (pos < data.size()) {
    size_t end = data.find('\0', pos);
    if (end == std::string::npos) end = data.size();
    words.push_back(data.substr(pos, end - pos));
    pos = end + 1;
  }
  return words;
}

ShellOptions ProcessShellOptions() {
  return ShellOptions{ProcessArgs(), io::Stdout(), io::Stderr(), cli::ExitProcess, closeProcessStdout};
}

Status RunShell(Execute execute, ShellOptions options) {
  // A decoding error reaches only the first request; the shell shows what
  // the record holds.
  const MetadataResult meta = GetMetadata();
  const Metadata& m = *meta.metadata;

  cli::App app;
  app.Name = m.StringFileInfo.Filename;
  app.Usage = m.StringFileInfo.Description;
  app.Version = m.StringFileInfo.ProductVersion;
  app.Copyright = m.StringFileInfo.Copyright;
  app.Writer = options.out;
  app.ErrWriter = options.err;
  app.Exiter = options.exit;
  app.Commands.push_back(versionCommand(m, options));
  if (execute) {
    app.Action = [execute = std::move(execute)](cli::Context& ctx) { return execute(ctx.Args()); };
  }
  return app.Run(options.args);
}

Status Create(Execute execute) { return RunShell(std::move(execute), ProcessShellOptions()); }

}  // namespace quindle::app
