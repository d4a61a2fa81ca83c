/*
 * Implements the command-line framework declared in cli.h: it parses flag words into a Context,
 * sets up and dispatches an App, and renders help texts. Run calls setup once, then parses the
 * global flags up to the first positional word. It calls Describe at most once, before help,
 * version or command output. It then runs a named command, whose flags may be mixed with its
 * words, or the default action. Action errors pass through handleActionError, which turns an
 * ExitError into a message on ErrWriter and a call to Exiter. Help texts are built from
 * tab-separated cells that alignColumns pads into columns.
 */
#include "platform/cli/cli.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "platform/format/format.h"

namespace quindle::cli {

namespace {

constexpr std::string_view kDefaultArgsUsage = "[arguments...]";
// Gap between two aligned columns.
constexpr size_t kPadding = 2;

// Only spaces are trimmed, so "help,\th" keeps a name that starts with a tab.
std::string_view trim(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

// Always yields at least one element: "" gives {""}, and "a\t" split on tabs gives {"a", ""}.
std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> out;
  for (;;) {
    size_t at = s.find(sep);
    out.emplace_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

// Columns are measured in characters, not bytes, so that UTF-8 texts line up.
size_t textWidth(std::string_view s) {
  // Counts every byte that is not a UTF-8 continuation byte (10xxxxxx); "é" (0xC3 0xA9) counts as
  // 1.
  return static_cast<size_t>(
      std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// Sets the width of column `col` for every run of consecutive lines that
// have a tab-terminated cell in that column, then does the same for the
// next column inside each run. A line without such a cell ends the run, so
// a heading between two groups of rows gives each group its own column.
void measureColumns(const std::vector<std::vector<std::string>>& cells, std::vector<std::vector<size_t>>& widths,
                    size_t lo, size_t hi, size_t col) {
  size_t i = lo;
  while (i < hi) {
    // A line with col+1 or fewer cells has no tab after cell col; "a\tb" has 2 cells, so it takes
    // part in column 0 only.
    if (cells[i].size() <= col + 1) {
      ++i;
      continue;
    }
    size_t j = i;
    size_t width = 0;
    while (j < hi && cells[j].size() > col + 1) {
      // The widest cell plus the padding; cells "--help, -h" (10) and "-v" (2) give both rows a
      // width of 12.
      width = std::max(width, textWidth(cells[j][col]) + kPadding);
      ++j;
    }
    // Each nesting level pushes one entry, so widths[k][c] exists for every cell of row k that is
    // followed by a tab.
    for (size_t k = i; k < j; ++k) widths[k].push_back(width);
    measureColumns(cells, widths, i, j, col + 1);
    i = j;
  }
}

// Lines up tab-separated cells the way an elastic tab stop does.
std::string alignColumns(std::string_view text) {
  std::vector<std::vector<std::string>> cells;
  for (const std::string& line : split(text, '\n')) cells.push_back(split(line, '\t'));
  std::vector<std::vector<size_t>> widths(cells.size());
  measureColumns(cells, widths, 0, cells.size(), 0);

  std::string out;
  for (size_t i = 0; i < cells.size(); ++i) {
    if (i > 0) out += '\n';
    const auto& row = cells[i];
    // Only cells followed by a tab are padded; the last cell is written as it is, so lines get no
    // trailing spaces.
    for (size_t c = 0; c + 1 < row.size(); ++c) {
      out += row[c];
      // This cannot underflow, since each width is at least the cell's own width plus kPadding.
      out.append(widths[i][c] - textWidth(row[c]), ' ');
    }
    out += row.back();
  }
  return out;
}

// Last element of a path: trailing slashes dropped, "/" for a path of
// slashes only, "." for an empty path.
std::string baseName(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// A flag's boolean value: 1, t, true and 0, f, false, each in lower case,
// upper case or with a capital; nothing else.
std::optional<bool> parseBool(std::string_view s) {
  // The match is exact: "tRUE" or " true" give nullopt.
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) return false;
  }
  return std::nullopt;
}

// When two flags share a name, the one earlier in the vector wins.
const Flag* findFlag(const std::vector<Flag>& flags, std::string_view name) {
  for (const Flag& f : flags) {
    for (const std::string& n : f.Names()) {
      if (n == name) return &f;
    }
  }
  return nullptr;
}

}  // namespace

// "help, h" gives {"help", "h"}; the empty pieces from ",," or a trailing comma are dropped.
std::vector<std::string> Flag::Names() const {
  std::vector<std::string> out;
  for (const std::string& part : split(Name, ',')) {
    std::string_view n = trim(part);
    if (!n.empty()) out.emplace_back(n);
  }
  return out;
}

std::string Flag::HelpRow() const {
  std::vector<std::string> shown;
  for (const std::string& n : Names()) {
    // "h" becomes "-h" and "help" becomes "--help"; a string flag also gets its placeholder, as in
    // "--config value".
    std::string s = (n.size() == 1 ? "-" : "--") + n;
    if (Kind == FlagKind::kString && !Placeholder.empty()) s += " " + Placeholder;
    shown.push_back(std::move(s));
  }
  // The tab lets alignColumns line up the usage texts of all adjacent flag rows.
  return join(shown, ", ") + "\t" + Usage;
}

std::vector<std::string> Command::Names() const {
  std::vector<std::string> out{Name};
  out.insert(out.end(), Aliases.begin(), Aliases.end());
  return out;
}

bool Command::HasName(std::string_view name) const {
  if (Name == name) return true;
  return std::find(Aliases.begin(), Aliases.end(), name) != Aliases.end();
}

Command HelpCommand() {
  Command c;
  c.Name = "help";
  c.Aliases = {"h"};
  c.Usage = "Shows a list of commands or help for one command";
  c.ArgsUsage = "[command]";
  // Only the first positional word is used; any further words are ignored.
  c.Action = [](Context& ctx) -> Status {
    if (!ctx.Args().empty()) return ctx.app().ShowCommandHelp(ctx.Args().front());
    return ctx.app().ShowAppHelp();
  };
  return c;
}

Flag HelpFlag() {
  Flag f;
  f.Name = "help, h";
  f.Usage = "show help";
  return f;
}

Flag VersionFlag() {
  Flag f;
  f.Name = "version, v";
  f.Usage = "print the version";
  return f;
}

Error NewExitError(std::string message, int code) {
  return Error(std::make_shared<const ExitError>(std::move(message), code));
}

void ExitProcess(int code) {
  // Passing nullptr flushes every open C output stream, so buffered output is written before exit.
  std::fflush(nullptr);
  std::exit(code);
}

// --- Context ---------------------------------------------------------------

const Context::Value* Context::lookup(std::string_view name) const {
  for (const Value& v : values_) {
    if (std::find(v.names.begin(), v.names.end(), name) != v.names.end()) return &v;
  }
  return nullptr;
}

bool Context::Bool(std::string_view name) const {
  const Value* v = lookup(name);
  // False when the flag is absent or is a string flag.
  return v != nullptr && v->kind == FlagKind::kBool && v->text == "true";
}

std::string Context::String(std::string_view name) const {
  const Value* v = lookup(name);
  return v != nullptr && v->kind == FlagKind::kString ? v->text : std::string();
}

bool Context::IsSet(std::string_view name) const { return lookup(name) != nullptr; }

Status Context::Parse(const std::vector<Flag>& flags, const std::vector<std::string>& words, bool interspersed) {
  args_.clear();
  values_.clear();
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    // A lone "-" counts as a positional word. Without interspersing, the first positional word
    // ends flag parsing, and it and every later word become args.
    if (word.size() < 2 || word[0] != '-') {
      if (!interspersed) {
        args_.insert(args_.end(), words.begin() + static_cast<ptrdiff_t>(i), words.end());
        return {};
      }
      args_.push_back(word);
      continue;
    }
    size_t dashes = word[1] == '-' ? 2 : 1;
    if (word.size() == dashes) {  // "--": the rest are positional words
      args_.insert(args_.end(), words.begin() + static_cast<ptrdiff_t>(i) + 1, words.end());
      return {};
    }
    std::string name = word.substr(dashes);
    // Rejects "---x" and "-=v".
    if (name[0] == '-' || name[0] == '=') return Fail("bad flag syntax: " + word);
    std::optional<std::string> value;
    // Only the first '=' splits: "-o=a=b" gives the name "o" and the value "a=b".
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    const Flag* flag = findFlag(flags, name);
    if (flag == nullptr) return Fail("flag provided but not defined: -" + name);

    std::string text;
    if (flag->Kind == FlagKind::kBool) {
      // A bare bool flag means true, and it never takes the next word as its value; "-v=false"
      // gives false.
      std::optional<bool> b = value ? parseBool(*value) : std::optional<bool>(true);
      if (!b) {
        return Fail("invalid boolean value " + format::Quote(*value) + " for -" + name + ": parse error");
      }
      text = *b ? "true" : "false";
    } else if (value) {
      text = std::move(*value);
    } else if (i + 1 < words.size()) {
      // The next word is taken even if it starts with a dash: "--config -x" sets config to "-x".
      text = words[++i];
    } else {
      return Fail("flag needs an argument: -" + name);
    }

    std::vector<std::string> names = flag->Names();
    // Matching on the whole name list means a flag given twice, even under different aliases,
    // keeps one Value in which the last text wins.
    auto known = std::find_if(values_.begin(), values_.end(), [&](const Value& v) { return v.names == names; });
    if (known != values_.end()) {
      known->text = std::move(text);
    } else {
      values_.push_back(Value{std::move(names), flag->Kind, std::move(text)});
    }
  }
  return {};
}

// --- App -------------------------------------------------------------------

void App::setup(const std::vector<std::string>& args) {
  // Without this guard, a second Run would append the help and version flags again.
  if (didSetup_) return;
  didSetup_ = true;
  // With no args, baseName of an empty view gives ".".
  if (HelpName.empty()) HelpName = baseName(args.empty() ? std::string_view() : args.front());
  // An existing command named or aliased "help" suppresses both the built-in help command and the
  // help flag.
  if (!HideHelp && FindCommand("help") == nullptr) {
    Commands.push_back(HelpCommand());
    Flags.push_back(HelpFlag());
  }
  if (!HideVersion) Flags.push_back(VersionFlag());
  for (Command& c : Commands) {
    // Only commands present now get a HelpName; CommandHelp falls back to the same rule for
    // commands added later by Describe.
    if (c.HelpName.empty()) c.HelpName = HelpName + " " + c.Name;
  }
}

const Command* App::FindCommand(std::string_view name) const {
  for (const Command& c : Commands) {
    if (c.HasName(name)) return &c;
  }
  return nullptr;
}

Status App::Run(const std::vector<std::string>& args) {
  setup(args);
  Context ctx(*this, nullptr);
  std::vector<std::string> words;
  // args[0] is the program path and is not parsed.
  if (args.size() > 1) words.assign(args.begin() + 1, args.end());
  if (auto parsed = ctx.Parse(Flags, words, false); !parsed) {
    describe();
    // The caller needs the parse error, not a failure to write the usage text.
    (void)Writer->Write("Incorrect Usage. " + parsed.error().Message() + "\n\n");
    (void)ShowAppHelp();
    return parsed;
  }
  // Names().front() is "help" or "version"; Bool then finds the value under any alias.
  const bool help = !HideHelp && ctx.Bool(HelpFlag().Names().front());
  const bool version = !HideVersion && ctx.Bool(VersionFlag().Names().front());
  auto named = [&] { return ctx.Args().empty() ? nullptr : FindCommand(ctx.Args().front()); };
  // The default action runs without calling Describe only when no help, version or known command
  // was asked for.
  if (help || version || named() != nullptr || !Action) describe();

  // Help takes precedence when both help and version are given.
  if (help) return ShowAppHelp();
  if (version) return ShowVersion();
  // Looked up again: Describe may have changed the command list.
  if (const Command* found = named()) {
    // A copy: the action may change the App's command list.
    Command c = *found;
    return runCommand(c, {ctx.Args().begin() + 1, ctx.Args().end()});
  }
  if (!Action) return ShowAppHelp();
  // The default action sees every positional word, including a first word that named no command.
  return handleActionError(Action(ctx));
}

void App::describe() {
  if (!Describe) return;
  // Describe is cleared before the call, so a callback that reaches describe() again finds nothing
  // to run.
  auto fill = std::move(Describe);
  Describe = nullptr;
  fill(*this);
}

Status App::runCommand(const Command& c, const std::vector<std::string>& words) {
  // Only the command's own flags and the help flag are accepted; global flags given after the
  // command name are rejected as undefined.
  std::vector<Flag> flags = c.Flags;
  if (!HideHelp) flags.push_back(HelpFlag());
  Context ctx(*this, &c);
  if (auto parsed = ctx.Parse(flags, words, true); !parsed) {
    (void)Writer->Write("Incorrect Usage: " + parsed.error().Message() + "\n\n");
    (void)Writer->Write(CommandHelp(c));
    return parsed;
  }
  if (!HideHelp && ctx.Bool(HelpFlag().Names().front())) return Writer->Write(CommandHelp(c));
  if (!c.Action) return Writer->Write(CommandHelp(c));
  return handleActionError(c.Action(ctx));
}

Status App::handleActionError(Status s) {
  if (s) return s;
  // Other errors are returned unchanged. If Exiter returns, as a test hook may, the ExitError is
  // returned as well.
  if (const auto* exit = s.error().As<ExitError>()) {
    if (!exit->Message().empty()) (void)ErrWriter->Write(exit->Message() + "\n");
    Exiter(exit->Code());
  }
  return s;
}

Status App::ShowAppHelp() { return Writer->Write(AppHelp()); }

Status App::ShowCommandHelp(std::string_view name) {
  if (const Command* c = FindCommand(name)) return Writer->Write(CommandHelp(*c));
  // Reached through the help command, this error goes through handleActionError, which prints it
  // and exits with status 3.
  return std::unexpected(NewExitError("No help topic for '" + std::string(name) + "'", 3));
}

Status App::ShowVersion() { return Writer->Write(Name + " version " + Version + "\n"); }

std::string App::AppHelp() const {
  std::string t = "NAME:\n   " + Name;
  if (!Usage.empty()) t += " - " + Usage;

  std::vector<std::string> usage{HelpName};
  if (!Flags.empty()) usage.emplace_back("[global options]");
  if (!Commands.empty()) usage.emplace_back("command [command options]");
  usage.emplace_back(ArgsUsage.empty() ? kDefaultArgsUsage : ArgsUsage);
  t += "\n\nUSAGE:\n   " + join(usage, " ");

  if (!Version.empty() && !HideVersion) t += "\n\nVERSION:\n   " + Version;

  if (!Commands.empty()) {
    t += "\n\nCOMMANDS:";
    std::vector<std::string> categories;
    for (const Command& c : Commands) {
      // Categories are deduplicated and then sorted, so the empty category sorts first and its
      // commands appear without a heading; within a category, commands keep their vector order.
      if (std::find(categories.begin(), categories.end(), c.Category) == categories.end()) {
        categories.push_back(c.Category);
      }
    }
    std::sort(categories.begin(), categories.end());
    for (const std::string& category : categories) {
      if (!category.empty()) t += "\n   " + category + ":";
      for (const Command& c : Commands) {
        if (c.Category == category) t += "\n     " + join(c.Names(), ", ") + "\t" + c.Usage;
      }
    }
  }

  if (!Flags.empty()) {
    t += "\n\nGLOBAL OPTIONS:";
    for (const Flag& f : Flags) t += "\n   " + f.HelpRow();
  }
  if (!Copyright.empty()) t += "\n\nCOPYRIGHT:\n   " + Copyright;
  t += "\n";
  return alignColumns(t);
}

std::string App::CommandHelp(const Command& c) const {
  // Same fallback as setup uses, for commands added after setup ran.
  std::string helpName = c.HelpName.empty() ? HelpName + " " + c.Name : c.HelpName;
  std::string t = "NAME:\n   " + helpName;
  if (!c.Usage.empty()) t += " - " + c.Usage;
  t += "\n\nUSAGE:\n   " + helpName;
  if (!c.Flags.empty()) t += " [command options]";
  t += " ";
  t += c.ArgsUsage.empty() ? kDefaultArgsUsage : std::string_view(c.ArgsUsage);
  if (!c.Category.empty()) t += "\n\nCATEGORY:\n   " + c.Category;
  if (!c.Flags.empty()) {
    t += "\n\nOPTIONS:";
    for (const Flag& f : c.Flags) t += "\n   " + f.HelpRow();
  }
  t += "\n";
  return alignColumns(t);
}

}  // namespace quindle::cli
