#include "platform/stack/stack.h"

#include <cxxabi.h>
#include <dwarf.h>
#include <elfutils/libdw.h>
#include <elfutils/libdwfl.h>
#include <gelf.h>
#include <sys/mman.h>
#include <unistd.h>
#include <unwind.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "platform/sync/sync.h"

namespace quindle::stack {

namespace {

struct CaptureState {
  std::vector<uintptr_t>* out;
  int skip;
  int max;
};

_Unwind_Reason_Code collect(_Unwind_Context* ctx, void* arg) {
  auto* state = static_cast<CaptureState*>(arg);
  int beforeInsn = 0;
  uintptr_t ip = _Unwind_GetIPInfo(ctx, &beforeInsn);
  if (ip == 0) return _URC_END_OF_STACK;
  if (state->skip > 0) {
    --state->skip;
    return _URC_NO_REASON;
  }
  // In a signal frame the address is the interrupted instruction itself,
  // not a return address; lookups subtract one, so add it back here.
  if (beforeInsn) ++ip;
  state->out->push_back(ip);
  return static_cast<int>(state->out->size()) >= state->max ? _URC_END_OF_STACK : _URC_NO_REASON;
}

// Drops the parameter list, trailing qualifiers, clone suffixes and, for
// template instances, the return type from a demangled name:
// "void ns::f<int>(int) const [clone .cold]" -> "ns::f<int>". Anything it
// does not understand is returned whole.
std::string withoutSignature(const std::string& full) {
  std::string s = full;
  for (size_t pos; !s.empty() && s.back() == ']' && (pos = s.rfind(" [clone ")) != std::string::npos;) {
    s.resize(pos);
  }
  static constexpr std::string_view kQualifiers[] = {" const", " volatile", " &&", " &", " noexcept"};
  for (bool trimmed = true; trimmed;) {
    trimmed = false;
    for (std::string_view q : kQualifiers) {
      if (s.ends_with(q)) {
        s.resize(s.size() - q.size());
        trimmed = true;
      }
    }
  }
  if (s.empty() || s.back() != ')') return full;
  int depth = 0;
  size_t open = std::string::npos;
  for (size_t i = s.size(); i-- > 0;) {
    if (s[i] == ')') ++depth;
    if (s[i] == '(' && --depth == 0) {
      open = i;
      break;
    }
  }
  if (open == std::string::npos || open == 0) return full;
  s.resize(open);
  if (s.find("operator") != std::string::npos) return s;
  // A blank outside every bracket separates a return type from the name.
  depth = 0;
  size_t blank = std::string::npos;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '<' || c == '(' || c == '[' || c == '{') ++depth;
    if (c == '>' || c == ')' || c == ']' || c == '}') --depth;
    if (depth < 0) return full;
    if (c == ' ' && depth == 0) blank = i;
  }
  if (depth != 0) return full;
  return blank == std::string::npos ? s : s.substr(blank + 1);
}

std::string demangle(const char* name) {
  if (name == nullptr) return {};
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status), &std::free);
  if (status != 0 || !out) return name;
  return withoutSignature(out.get());
}

// A source path as the build recorded it. The build names its own directory
// "." (see CMakeLists.txt), and a reader that joins clang's file names to that
// directory gives "./platform/x.cpp" where GCC's give "platform/x.cpp".
std::string sourcePath(const char* file) {
  std::string_view path(file);
  while (path.starts_with("./")) path.remove_prefix(2);
  return std::string(path);
}

// The qualified name of a function from the DIEs that enclose its
// declaration: namespaces, classes, and the function for local classes.
// Used where there is no linkage name (functions with internal linkage).
std::string scopedName(Dwarf_Die* die) {
  // Concrete instances point at their abstract origin, out-of-class
  // definitions at their declaration inside the class.
  Dwarf_Die decl = *die;
  for (int hops = 0; hops < 8; ++hops) {
    Dwarf_Attribute attr;
    Dwarf_Die next;
    if ((dwarf_attr(&decl, DW_AT_abstract_origin, &attr) != nullptr ||
         dwarf_attr(&decl, DW_AT_specification, &attr) != nullptr) &&
        dwarf_formref_die(&attr, &next) != nullptr) {
      decl = next;
      continue;
    }
    break;
  }
  const char* own = dwarf_diename(&decl);
  std::string name = own ? own : "";
  Dwarf_Die* scopes = nullptr;
  int n = dwarf_getscopes_die(&decl, &scopes);
  for (int i = 1; i < n; ++i) {
    int tag = dwarf_tag(&scopes[i]);
    const char* part = dwarf_diename(&scopes[i]);
    if (tag == DW_TAG_namespace) {
      name = std::string(part ? part : "(anonymous namespace)") + "::" + name;
    } else if (tag == DW_TAG_class_type || tag == DW_TAG_structure_type || tag == DW_TAG_union_type) {
      name = std::string(part ? part : "{unnamed type}") + "::" + name;
    } else if (tag == DW_TAG_subprogram) {
      name = scopedName(&scopes[i]) + "::" + name;
      break;
    }
  }
  free(scopes);
  return name;
}

// The name of a subprogram or inlined-subroutine DIE. The linkage name of
// the abstract origin or declaration carries the namespaces and classes;
// functions without one (internal linkage, C functions, main) are named
// from their enclosing DIEs.
std::string dieFunctionName(Dwarf_Die* die) {
  Dwarf_Attribute attr;
  const char* linkage = dwarf_formstring(dwarf_attr_integrate(die, DW_AT_linkage_name, &attr));
  if (linkage == nullptr) linkage = dwarf_formstring(dwarf_attr_integrate(die, DW_AT_MIPS_linkage_name, &attr));
  if (linkage != nullptr) return demangle(linkage);
  return scopedName(die);
}

bool isFunctionScope(Dwarf_Die* die) {
  int tag = dwarf_tag(die);
  return tag == DW_TAG_subprogram || tag == DW_TAG_inlined_subroutine || tag == DW_TAG_entry_point;
}

// Only the files mapped into the process are read: a separate debug file
// would have to be searched for, possibly over the network (debuginfod).
int noSeparateDebugInfo(Dwfl_Module*, void**, const char*, Dwarf_Addr, const char*, const char*, GElf_Word, char**) {
  return -1;
}

class Symbolizer {
 public:
  static Symbolizer& Instance() {
    // Never destroyed: lookups may run while the process exits.
    static Symbolizer* instance = new Symbolizer();
    return *instance;
  }

  // Shared so that a cached lookup copies no strings.
  std::shared_ptr<const std::vector<Frame>> Lookup(uintptr_t returnAddress) EXCLUDES(mu_) {
    sync::MutexLock lock(mu_);
    auto it = cache_.find(returnAddress);
    if (it != cache_.end()) return it->second;
    std::vector<Frame> frames = resolve(returnAddress - 1);
    if (frames.empty()) frames.push_back(Frame{});
    auto shared = std::make_shared<const std::vector<Frame>>(std::move(frames));
    cache_.emplace(returnAddress, shared);
    return shared;
  }

 private:
  Symbolizer() {
    callbacks_.find_elf = dwfl_linux_proc_find_elf;
    callbacks_.find_debuginfo = noSeparateDebugInfo;
    dwfl_ = dwfl_begin(&callbacks_);
    if (dwfl_ == nullptr) return;
    dwfl_report_begin(dwfl_);
    if (dwfl_linux_proc_report(dwfl_, getpid()) != 0 || dwfl_report_end(dwfl_, nullptr, nullptr) != 0) {
      dwfl_end(dwfl_);
      dwfl_ = nullptr;
    }
  }

  std::vector<Frame> resolve(uintptr_t pc) REQUIRES(mu_) {
    std::vector<Frame> frames;
    if (dwfl_ == nullptr || pc == 0 || pc == UINTPTR_MAX) return frames;
    Dwfl_Module* mod = dwfl_addrmodule(dwfl_, pc);
    if (mod == nullptr || !roomToRead(mod)) return frames;

    Frame innermost;
    if (Dwfl_Line* line = dwfl_module_getsrc(mod, pc)) {
      int lineNo = 0;
      if (const char* file = dwfl_lineinfo(line, nullptr, &lineNo, nullptr, nullptr, nullptr)) {
        innermost.file = sourcePath(file);
        innermost.line = lineNo;
      }
    }

    Dwarf_Addr bias = 0;
    Dwarf_Die cu;
    if (findUnit(mod, pc, cu, bias)) {
      if (innermost.file.empty()) lineFromUnit(&cu, pc - bias, innermost);
      inlineChain(&cu, pc - bias, innermost, frames);
    }

    if (frames.empty()) {
      GElf_Sym sym;
      GElf_Off offset = 0;
      const char* name = dwfl_module_addrinfo(mod, pc, &offset, &sym, nullptr, nullptr, nullptr);
      if (name == nullptr) return frames;
      // Without a function in the debug information the line table holds
      // no row of this code either; the nearest row libdw offers belongs to
      // some other code.
      frames.push_back(Frame{.function = demangle(name), .file = "", .line = 0, .known = true});
    }
    return frames;
  }

  // libdw does not survive a failed allocation: its hash tables assert and
  // its out-of-memory handler aborts. A process near its memory limit (the
  // very case where errors get formatted) must not die formatting one, so a
  // module's debug information is only read once the address space has room
  // for the sections libelf decompresses, with half as much again for the tables
  // built from them; without room the frame stays unresolved. Once read, the
  // sections stay in memory and later lookups only need the margin.
  bool roomToRead(Dwfl_Module* mod) REQUIRES(mu_) {
    constexpr size_t kMargin = size_t{4} << 20;
    size_t need = kMargin;
    if (!read_.contains(mod)) {
      Dwarf_Addr bias = 0;
      Elf* elf = dwfl_module_getelf(mod, &bias);
      for (Elf_Scn* scn = elf == nullptr ? nullptr : elf_nextscn(elf, nullptr); scn != nullptr;
           scn = elf_nextscn(elf, scn)) {
        GElf_Shdr shdr;
        GElf_Chdr chdr;
        if (gelf_getshdr(scn, &shdr) == nullptr || (shdr.sh_flags & SHF_COMPRESSED) == 0) continue;
        if (gelf_getchdr(scn, &chdr) != nullptr) need += chdr.ch_size + chdr.ch_size / 2;
      }
    }
    // Mapped and unmapped at once: counted against the address-space limit
    // and the commit limit, but never touched.
    void* probe = mmap(nullptr, need, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (probe == MAP_FAILED) return false;
    munmap(probe, need);
    read_.insert(mod);
    return true;
  }

  // The compile unit holding pc (a module-relative address comes back in
  // bias). libdw finds it through .debug_aranges, which clang does not emit
  // by default; without them each unit's own address ranges are searched.
  static bool findUnit(Dwfl_Module* mod, Dwarf_Addr pc, Dwarf_Die& cu, Dwarf_Addr& bias) {
    if (Dwarf_Die* found = dwfl_module_addrdie(mod, pc, &bias)) {
      cu = *found;
      return true;
    }
    Dwarf* dwarf = dwfl_module_getdwarf(mod, &bias);
    if (dwarf == nullptr) return false;
    Dwarf_CU* unit = nullptr;
    uint8_t unitType = 0;
    while (dwarf_get_units(dwarf, unit, &unit, nullptr, &unitType, &cu, nullptr) == 0) {
      if (unitType == DW_UT_compile && dwarf_haspc(&cu, pc - bias) > 0) return true;
    }
    return false;
  }

  // The line-table position of pc, read from its unit directly where libdwfl
  // could not map the address to a unit.
  static void lineFromUnit(Dwarf_Die* cu, Dwarf_Addr pc, Frame& frame) {
    Dwarf_Line* line = dwarf_getsrc_die(cu, pc);
    if (line == nullptr) return;
    int lineNo = 0;
    const char* file = dwarf_linesrc(line, nullptr, nullptr);
    if (file == nullptr || dwarf_lineno(line, &lineNo) != 0) return;
    frame.file = sourcePath(file);
    frame.line = lineNo;
  }

  // The chain of function DIEs that contain pc, outermost first, found by
  // walking the unit's tree. dwarf_getscopes gives this for GCC's output;
  // on clang's it gives up with an error ("no address value") on some DIE,
  // while dwarf_haspc on the DIEs that matter (functions nested in
  // namespaces and classes, address ranges, indexed addresses) works.
  static bool functionPath(Dwarf_Die* parent, Dwarf_Addr pc, std::vector<Dwarf_Die>& path, int depth = 0) {
    Dwarf_Die child;
    if (depth > 64 || dwarf_child(parent, &child) != 0) return false;
    do {
      switch (dwarf_tag(&child)) {
        case DW_TAG_subprogram:
        case DW_TAG_inlined_subroutine:
        case DW_TAG_entry_point:
          if (dwarf_haspc(&child, pc) > 0) {
            path.push_back(child);
            functionPath(&child, pc, path, depth + 1);
            return true;
          }
          break;
        case DW_TAG_lexical_block:
        case DW_TAG_try_block:
        case DW_TAG_catch_block:
          if (dwarf_haspc(&child, pc) > 0) return functionPath(&child, pc, path, depth + 1);
          break;
        case DW_TAG_namespace:
        case DW_TAG_class_type:
        case DW_TAG_structure_type:
        case DW_TAG_union_type:
          if (functionPath(&child, pc, path, depth + 1)) return true;
          break;
        default: break;
      }
    } while (dwarf_siblingof(&child, &child) == 0);
    return false;
  }

  // The DIEs around pc, innermost first, as dwarf_getscopes_die gives them;
  // -1 when no function contains pc. The caller frees *scopes.
  static int scopesAt(Dwarf_Die* cu, Dwarf_Addr pc, Dwarf_Die** scopes) {
    *scopes = nullptr;
    Dwarf_Die* byPc = nullptr;
    int n = dwarf_getscopes(cu, pc, &byPc);
    if (n > 0 && std::any_of(byPc, byPc + n, [](Dwarf_Die& die) { return isFunctionScope(&die); })) {
      // Scopes by address continue into an inlined function's abstract
      // definition; the containment chain of the innermost DIE gives the
      // functions it was inlined into instead.
      Dwarf_Die inner = byPc[0];
      free(byPc);
      return dwarf_getscopes_die(&inner, scopes);
    }
    free(byPc);
    std::vector<Dwarf_Die> path;
    if (!functionPath(cu, pc, path)) return -1;
    *scopes = static_cast<Dwarf_Die*>(malloc(path.size() * sizeof(Dwarf_Die)));
    if (*scopes == nullptr) return -1;
    std::copy(path.rbegin(), path.rend(), *scopes);
    return static_cast<int>(path.size());
  }

  // Fills frames from the DWARF scopes around pc: the innermost function
  // with the line-table position, then each function that an inlined call
  // sits in, with the call's position.
  static void inlineChain(Dwarf_Die* cu, Dwarf_Addr pc, const Frame& innermost, std::vector<Frame>& frames) {
    Dwarf_Die* scopes = nullptr;
    int n = scopesAt(cu, pc, &scopes);
    if (n <= 0) {
      free(scopes);
      return;
    }
    Dwarf_Files* files = nullptr;
    if (dwarf_getsrcfiles(cu, &files, nullptr) != 0) files = nullptr;

    Frame current = innermost;
    for (int i = 0; i < n; ++i) {
      Dwarf_Die* die = &scopes[i];
      if (!isFunctionScope(die)) continue;
      current.function = dieFunctionName(die);
      current.known = true;
      frames.push_back(current);
      if (dwarf_tag(die) != DW_TAG_inlined_subroutine) break;
      current = Frame{};
      Dwarf_Attribute attr;
      Dwarf_Word value = 0;
      if (files != nullptr && dwarf_formudata(dwarf_attr(die, DW_AT_call_file, &attr), &value) == 0) {
        if (const char* file = dwarf_filesrc(files, value, nullptr, nullptr)) current.file = sourcePath(file);
      }
      if (dwarf_formudata(dwarf_attr(die, DW_AT_call_line, &attr), &value) == 0) {
        current.line = static_cast<int>(value);
      }
    }
    free(scopes);
  }

  // libdw's lookups change its session's state: one at a time.
  sync::Mutex mu_;
  Dwfl_Callbacks callbacks_{};
  Dwfl* dwfl_ GUARDED_BY(mu_) = nullptr;
  std::unordered_map<uintptr_t, std::shared_ptr<const std::vector<Frame>>> cache_ GUARDED_BY(mu_);
  std::unordered_set<Dwfl_Module*> read_ GUARDED_BY(mu_);  // modules whose debug information has been read
};

bool sameFile(std::string_view a, std::string_view b) {
  if (a == b) return true;
  // One of the two may be relative to the build directory.
  auto base = [](std::string_view p) {
    size_t slash = p.rfind('/');
    return slash == std::string_view::npos ? p : p.substr(slash + 1);
  };
  if (base(a) != base(b)) return false;
  return a.ends_with(b) || b.ends_with(a);
}

// How far below a call's first line the debug information may place it: a
// call written over several lines is reported at its first line by
// std::source_location and at a later one (the closing parenthesis) in the
// line table.
constexpr int kMaxCallSpan = 32;

bool isSite(const Frame& frame, const std::source_location& site) {
  int line = static_cast<int>(site.line());
  if (!frame.known || frame.line < line || frame.line > line + kMaxCallSpan) return false;
  if (!sameFile(frame.file, site.file_name())) return false;
  if (frame.line == line) return true;
  // Further down, the function must agree too: its own name, without
  // qualification or template arguments, is part of the site's.
  std::string_view name = frame.function;
  if (size_t colons = name.rfind("::"); colons != std::string_view::npos) name.remove_prefix(colons + 2);
  if (!name.starts_with("operator")) name = name.substr(0, name.find('<'));
  return !name.empty() && std::string_view(site.function_name()).find(name) != std::string_view::npos;
}

}  // namespace

__attribute__((noinline)) std::vector<uintptr_t> Capture(int skip, int max) {
  std::vector<uintptr_t> out;
  if (max <= 0) return out;
  out.reserve(static_cast<size_t>(max));
  // The unwinder reports this function's own frame first.
  CaptureState state{&out, (skip < 0 ? 0 : skip) + 1, max};
  _Unwind_Backtrace(collect, &state);
  return out;
}

Frame Symbolize(uintptr_t returnAddress) { return Symbolizer::Instance().Lookup(returnAddress)->front(); }

std::vector<Frame> SymbolizeInlined(uintptr_t returnAddress) { return *Symbolizer::Instance().Lookup(returnAddress); }

std::vector<Frame> LogicalFrames(std::span<const uintptr_t> stack, int max) {
  std::vector<Frame> out;
  for (uintptr_t address : stack) {
    for (const Frame& frame : *Symbolizer::Instance().Lookup(address)) {
      if (max >= 0 && static_cast<int>(out.size()) >= max) return out;
      out.push_back(frame);
    }
  }
  return out;
}

__attribute__((noinline)) Frame CallerOf(const std::source_location& site, int depth) {
  if (depth < 0) return {};
  // Deep enough for any logging call chain; the walk stops as soon as the
  // frame is found.
  constexpr int kMaxAddresses = 128;
  std::vector<uintptr_t> addresses = Capture(1, kMaxAddresses);
  int remaining = -1;  // frames still to step over once the site is found
  for (uintptr_t address : addresses) {
    auto chain = Symbolizer::Instance().Lookup(address);
    for (const Frame& frame : *chain) {
      if (remaining < 0 && isSite(frame, site)) remaining = depth;
      if (remaining == 0) return frame;
      if (remaining > 0) --remaining;
    }
  }
  return {};
}

std::string ToString(const Frame& frame) {
  return (frame.function.empty() ? "unknown" : frame.function) + " " + (frame.file.empty() ? "unknown" : frame.file) +
         ":" + std::to_string(frame.line);
}

}  // namespace quindle::stack

#ifdef QUINDLE_STATIC_LIBDW
// libdw's client of debuginfod servers, left out of the program. With the
// finders the lookup installs (noSeparateDebugInfo) libdw never asks it for
// anything, yet its release hook is called from dwfl_end, so its object
// would be linked in, and with it a dlopen of the client library from a
// statically linked program. Defining its entry points here keeps that
// object out: the call-stack lookup can never load code or reach a server
// over the network.
// NOLINTBEGIN(bugprone-reserved-identifier): libdw's own names, replaced.
extern "C" {
int __libdwfl_debuginfod_find_executable(Dwfl*, const unsigned char*, size_t) { return -1; }
int __libdwfl_debuginfod_find_debuginfo(Dwfl*, const unsigned char*, size_t) { return -1; }
void __libdwfl_debuginfod_end(debuginfod_client*) {}
debuginfod_client* dwfl_get_debuginfod_client(Dwfl*) { return nullptr; }
}
// NOLINTEND(bugprone-reserved-identifier)
#endif
