// The environment reference of a queried path ($NAME, %NAME%), expanded
// against a few variables set here: a short value, one that holds
// references itself, an empty one and one long enough to reach the path
// limit.
#include <limits.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include <re2/re2.h>

#include "src/handler/command_internal.h"

namespace {

size_t occurrences(std::string_view path, std::string_view matched, size_t& last) {
  size_t count = 0;
  for (size_t at = path.find(matched); at != std::string_view::npos; at = path.find(matched, at + matched.size())) {
    last = at;
    ++count;
  }
  return count;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setenv("A", "/a", 1);
  setenv("AB", "$A%A%", 1);
  setenv("E", "", 1);
  setenv("L", ("/" + std::string(2047, 'l')).c_str(), 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view path(reinterpret_cast<const char*>(data), size);
  static const std::unique_ptr<RE2> pattern = quindle::handler::compileEnvPattern();
  if (!pattern->ok()) std::abort();
  const quindle::handler::Expansion got = quindle::handler::isPathWithEnvVariable(*pattern, path);
  if (!got.applied && !got.path.empty()) std::abort();

  // The leftmost reference, found independently of the expansion.
  re2::StringPiece match;
  if (!pattern->Match(re2::StringPiece(path.data(), path.size()), 0, path.size(), RE2::UNANCHORED, &match, 1)) {
    if (got.applied) std::abort();
    return 0;
  }
  const std::string_view matched(match.data(), match.size());
  const size_t at = static_cast<size_t>(match.data() - path.data());
  const char marker = matched.find('%') != std::string_view::npos ? '%' : '$';
  std::string_view name = matched;
  while (!name.empty() && name.front() == marker) name.remove_prefix(1);
  while (!name.empty() && name.back() == marker) name.remove_suffix(1);
  const char* value = name.empty() ? nullptr : std::getenv(std::string(name).c_str());
  if (value == nullptr || *value == '\0') {
    // An unset or empty variable leaves the path as it is.
    if (got.applied) std::abort();
    return 0;
  }
  if (!got.applied) std::abort();
  const std::string_view v(value);

  // Before the reference nothing changes, and the reference gives way to
  // the value.
  const std::string head = std::string(path.substr(0, at)) + std::string(v);
  if (!got.path.starts_with(head)) std::abort();
  // Nothing after the last occurrence is lost, a NUL byte included.
  size_t last = at;
  const size_t count = occurrences(path, matched, last);
  if (!got.path.ends_with(path.substr(last + matched.size()))) std::abort();
  // Every occurrence is replaced, unless the result has already reached
  // the path limit.
  const size_t full = path.size() - count * matched.size() + count * v.size();
  if (path.size() + count * v.size() < PATH_MAX && got.path.size() != full) std::abort();
  if (got.path.size() < std::min<size_t>(full, PATH_MAX)) std::abort();
  return 0;
}
