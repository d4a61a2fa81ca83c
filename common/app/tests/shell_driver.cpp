// Runs the shell on this process's command line with a start-up action that
// prints the words it receives, then reports on standard error what the
// shell returned and whether standard output still takes writes.
#include <unistd.h>

#include <cerrno>
#include <string>

#include "common/app/action.h"
#include "platform/errors/errors.h"
#include "platform/io/io.h"

int main() {
  using quindle::Status;
  Status s = quindle::app::Create([](const std::vector<std::string>& words) -> Status {
    std::string text = "action:";
    for (const auto& w : words) text += "[" + w + "]";
    return quindle::io::Stdout()->Write(text + "\n");
  });
  // An empty write reaches the descriptor's checks without writing anything.
  std::string probe = ::write(STDOUT_FILENO, "", 0) == 0 ? "open" : quindle::ErrnoText(errno);
  std::string report = "shell: " + (s ? std::string("ok") : s.error().Message()) + "\n" + "stdout: " + probe + "\n";
  (void)quindle::io::Stderr()->Write(report);
  return 0;
}
