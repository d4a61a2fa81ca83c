// Call-stack capture and lookup of function, source file and line.
//
// Capture is cheap (return addresses only); names, files and lines are looked
// up later, from the binary's own DWARF debug information (the build keeps
// -g), through elfutils libdw. Only the files that are mapped into the process
// are read: no separate debug files are searched and nothing is fetched.
//
// Inlined calls. The build optimises (-O2), so one machine frame often holds
// several source-level functions: a function inlined into another inlined
// into a third. Such a machine frame expands into several "logical" frames,
// innermost first, each with the function's own name and the position in it:
//   SymbolizeInlined(ra)   one return address -> its logical frames
//   LogicalFrames(stack)   every address of a stack, expanded, in order
// Symbolize(ra) gives the innermost logical frame of an address only.
//
// Every lookup is thread-safe. Results are cached per address, so looking up
// the same call site again costs one map lookup under a lock.
#pragma once

#include <cstdint>
#include <source_location>
#include <span>
#include <string>
#include <vector>

namespace quindle::stack {

// Up to max return addresses of the current call chain, innermost first.
// skip = 0 starts with the return address into the function that called
// Capture (an address inside that caller); skip = n leaves out n more.
// Frames whose calls were inlined have no address of their own: expand with
// LogicalFrames to see them.
std::vector<uintptr_t> Capture(int skip, int max);

struct Frame {
  // Fully qualified function name without its parameter list,
  // "quindle::exception::New"; the plain symbol name when there is no
  // debug information; empty when unknown.
  std::string function;
  // Path of the source file as the build recorded it: relative to the
  // project root for the program's own sources, absolute for system
  // headers; empty when unknown.
  std::string file;
  // Source line; 0 when unknown.
  int line = 0;
  // True when a function was found for the address.
  bool known = false;
};

// The innermost logical frame of a return address (looks up address - 1,
// the call instruction). known = false for an address outside any function.
Frame Symbolize(uintptr_t returnAddress);

// All logical frames of one return address: the innermost inlined function
// first, with the line being executed there, then each function it was
// inlined into, with the line of the inlined call, up to the machine frame's
// own function. A single unknown frame when nothing is found; never empty.
std::vector<Frame> SymbolizeInlined(uintptr_t returnAddress);

// The logical frames of a captured stack, innermost first: each address
// expanded with SymbolizeInlined. At most max frames (max < 0: no limit).
std::vector<Frame> LogicalFrames(std::span<const uintptr_t> stack, int max = -1);

// Where a call site was called from, counted in logical frames.
//
// `site` is the std::source_location of a call made inside some function F
// (a logging call, typically captured as a default argument). This walks the
// current call chain outwards, finds the innermost logical frame of F at that
// site (same file path or file name; the same line, or for a call written
// over several lines a line at most 32 below it in a function whose name is
// part of site.function_name()), and returns the frame `depth` logical
// levels further out:
//   depth 0   F itself at the site (what `site` already says)
//   depth 1   the caller of F, at the line where it called F
//   depth n   n levels out; inlined functions count as levels of their own,
//             exactly as they appear in the source
// The function calling CallerOf must be on the call chain below F (the
// logger's own code called from F). known = false when the site is not on
// the current chain, when depth < 0, or when the chain is shorter than depth.
Frame CallerOf(const std::source_location& site, int depth);

// The text of a frame, for tests and diagnostics: "function file:line".
std::string ToString(const Frame& frame);

}  // namespace quindle::stack
