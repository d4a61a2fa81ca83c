// Process identity: the program's own name, the directory it was started
// from and the machine's host name.
//
// The values are computed on first use and kept for the life of the process.
// The caches take no lock: the first call happens during start-up on the main
// task (logger creation), before any other task exists.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quindle::util {

// Last element of the invocation path (the first word of the process's
// command line): trailing slashes are dropped, a path of only slashes gives
// "/", an empty path gives ".". Never empty.
std::string ProcessName();

// Directory part of the invocation path, cleaned lexically; "." when the
// program was started without a directory ("quindle", "./quindle").
std::string InvocationPath();

// The words of the process's command line, program path first, as
// /proc/self/cmdline gives them (empty words included); read once and kept.
// Empty when it cannot be read.
const std::vector<std::string>& CommandLine();

// The machine's host name. When the system cannot give one, returns fallback
// and caches nothing, so the next call asks again; an empty answer is
// returned as it is and is not cached either.
std::string Hostname(std::string_view fallback);

// Lexical path cleaning: runs of slashes collapse to one, "." elements are
// dropped, ".." removes the element before it (and is dropped right after
// the root), a trailing slash is removed, an empty result becomes ".".
std::string CleanPath(std::string_view path);

// Last element of path (trailing slashes ignored; "" -> ".", "///" -> "/").
std::string BaseName(std::string_view path);

// Directory part of path: everything up to the last slash, cleaned.
std::string DirName(std::string_view path);

// Test hooks. SetInvocationForTest replaces the command-line word that the
// process name and the invocation directory are computed from and clears
// both caches (std::nullopt goes back to /proc/self/cmdline).
// SetHostnameQueryForTest replaces the operating-system query (nullptr goes
// back to the real one; std::nullopt from the query means it failed) and
// clears the host-name cache.
void SetInvocationForTest(std::optional<std::string> argv0);
void SetHostnameQueryForTest(std::function<std::optional<std::string>()> query);

}  // namespace quindle::util
