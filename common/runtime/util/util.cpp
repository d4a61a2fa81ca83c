#include "common/runtime/util/util.h"

#include <limits.h>
#include <unistd.h>

#include <vector>

#include "platform/io/io.h"

namespace quindle::util {
namespace {

// Function-local statics: the logger module asks for these during static
// initialisation, possibly before this file's globals would exist.
struct Caches {
  std::string processName;
  std::string invocationDir;
  std::string hostName;
  std::optional<std::vector<std::string>> commandLine;
  std::optional<std::string> argv0;  // test override
  std::function<std::optional<std::string>()> hostQuery;
};

Caches& caches() {
  static Caches c;
  return c;
}

std::vector<std::string> readCommandLine() {
  auto data = io::ReadFile("/proc/self/cmdline");
  if (!data) return {};
  // Every word ends with a NUL byte, an empty word included.
  std::vector<std::string> words;
  size_t pos = 0;
  while (pos < data->size()) {
    size_t end = data->find('\0', pos);
    if (end == std::string::npos) end = data->size();
    words.push_back(data->substr(pos, end - pos));
    pos = end + 1;
  }
  return words;
}

// The program path exactly as the process was started; empty when the
// command line cannot be read.
std::string invocationWord() {
  Caches& c = caches();
  if (c.argv0) return *c.argv0;
  const std::vector<std::string>& words = CommandLine();
  return words.empty() ? std::string() : words.front();
}

std::optional<std::string> systemHostname() {
  // Linux allows HOST_NAME_MAX (64) characters; gethostname needs room for
  // the NUL as well or it fails for a name of full length.
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf) != 0) return std::nullopt;
  buf[HOST_NAME_MAX] = '\0';
  return std::string(buf);
}

}  // namespace

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t dotdots = 0;  // leading ".." of a relative path that cannot be removed
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view elem = path.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      if (parts.size() > dotdots) {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
        ++dotdots;
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out;
  if (rooted) out.push_back('/');
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out.push_back('/');
    out.append(parts[k]);
  }
  if (out.empty()) return ".";
  return out;
}

std::string BaseName(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 0 && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return "/";
  size_t slash = path.rfind('/');
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return std::string(path);
}

std::string DirName(std::string_view path) {
  size_t slash = path.rfind('/');
  std::string_view dir = slash == std::string_view::npos ? std::string_view() : path.substr(0, slash + 1);
  return CleanPath(dir);
}

std::string ProcessName() {
  Caches& c = caches();
  if (c.processName.empty()) c.processName = BaseName(invocationWord());
  return c.processName;
}

std::string InvocationPath() {
  Caches& c = caches();
  if (c.invocationDir.empty()) c.invocationDir = DirName(invocationWord());
  return c.invocationDir;
}

const std::vector<std::string>& CommandLine() {
  Caches& c = caches();
  if (!c.commandLine) c.commandLine = readCommandLine();
  return *c.commandLine;
}

std::string Hostname(std::string_view fallback) {
  Caches& c = caches();
  if (!c.hostName.empty()) return c.hostName;
  std::optional<std::string> name = c.hostQuery ? c.hostQuery() : systemHostname();
  if (!name) return std::string(fallback);
  c.hostName = *name;
  return *name;
}

void SetInvocationForTest(std::optional<std::string> argv0) {
  Caches& c = caches();
  c.argv0 = std::move(argv0);
  c.processName.clear();
  c.invocationDir.clear();
}

void SetHostnameQueryForTest(std::function<std::optional<std::string>()> query) {
  Caches& c = caches();
  c.hostQuery = std::move(query);
  c.hostName.clear();
}

}  // namespace quindle::util
