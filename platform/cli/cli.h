// A small command-line application framework: an App with global flags,
// commands (names, aliases, categories, flags, actions), a built-in help
// command, help and version flags, a default action and fixed help and
// usage-error texts.
//
// Parsing follows the usual single-dash/double-dash convention: "-x" and
// "--x" name the same flag, "-x=v" gives a value inline, "--" ends the
// flags. Global flags are recognised only before the first non-flag word;
// after a command, flags are recognised among all following words.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/io/io.h"

namespace quindle::cli {

class Context;

// An action returns an error to the caller of App::Run. An ExitError makes
// the App write its message to the error writer and call the exit hook.
using ActionFunc = std::function<Status(Context&)>;

enum class FlagKind { kBool, kString };

struct Flag {
  // Comma-separated names, long name first: "help, h". Each name is
  // accepted after one or two dashes; help shows one dash before
  // one-letter names and two before longer ones.
  std::string Name;
  std::string Usage;
  FlagKind Kind = FlagKind::kBool;
  // Help placeholder for the value of a string flag ("--config value").
  std::string Placeholder = "value";

  // The individual names, trimmed.
  std::vector<std::string> Names() const;
  // The help row: "--help, -h\tshow help" (the tab separates the columns).
  std::string HelpRow() const;
};

struct Command {
  std::string Name;
  std::vector<std::string> Aliases;
  std::string Usage;
  std::string ArgsUsage;  // shown after the command in its help; default "[arguments...]"
  std::string Category;   // empty: listed before every named category
  std::vector<Flag> Flags;
  ActionFunc Action;
  // Shown in the command's help; App::Run fills an empty one with the
  // App's help name, a space and the command name.
  std::string HelpName;

  // Name first, then the aliases.
  std::vector<std::string> Names() const;
  bool HasName(std::string_view name) const;
};

// The built-in help command and flags, and the version flag.
Command HelpCommand();
Flag HelpFlag();
Flag VersionFlag();

// An error that ends the process with a status. App::Run writes its
// message and a line feed to the error writer, then calls the exit hook.
class ExitError final : public ErrorDetail {
 public:
  ExitError(std::string message, int code) : message_(std::move(message)), code_(code) {}
  std::string Message() const override { return message_; }
  int Code() const { return code_; }

 private:
  std::string message_;
  int code_;
};

Error NewExitError(std::string message, int code);

// Flushes the C streams and ends the process with the status.
void ExitProcess(int code);

class App {
 public:
  std::string Name;
  std::string Usage;
  std::string ArgsUsage;  // default "[arguments...]"
  std::string Version;
  std::string Copyright;
  // Shown in usage lines; empty means the last element of the first word
  // given to Run.
  std::string HelpName;
  std::vector<Command> Commands;
  std::vector<Flag> Flags;
  // Runs when no command is named; without one the App shows its help.
  ActionFunc Action;
  bool HideHelp = false;     // no help command, no help flag
  bool HideVersion = false;  // no version flag
  std::shared_ptr<io::Writer> Writer = io::Stdout();
  std::shared_ptr<io::Writer> ErrWriter = io::Stderr();
  std::function<void(int)> Exiter = ExitProcess;
  // Fills in texts that only help, version and usage output show (Name,
  // Usage, Version, Copyright, command categories, ...) when Run is about
  // to show one of them, at most once. The default action runs without it,
  // so texts that cost something to get cost nothing there.
  std::function<void(App&)> Describe;

  // Runs the command line; args[0] is the program path. Returns the
  // error of the action that ran, or of flag parsing (after the usage
  // text has been written), or of writing a help text.
  Status Run(const std::vector<std::string>& args);

  // The command with the given name or alias, or nullptr.
  const Command* FindCommand(std::string_view name) const;

  Status ShowAppHelp();
  // "No help topic for '<name>'" as an ExitError with status 3 when no
  // command has the name.
  Status ShowCommandHelp(std::string_view name);
  Status ShowVersion();

  // The help texts themselves (after Run has set up the App).
  std::string AppHelp() const;
  std::string CommandHelp(const Command& c) const;

 private:
  void setup(const std::vector<std::string>& args);
  Status runCommand(const Command& c, const std::vector<std::string>& words);
  Status handleActionError(Status s);
  void describe();

  bool didSetup_ = false;
};

// What an action sees: its App, the command being run (nullptr for the
// default action), the parsed flags and the positional words.
class Context {
 public:
  Context(App& app, const Command* command) : app_(app), command_(command) {}

  App& app() const { return app_; }
  const Command* command() const { return command_; }
  const std::vector<std::string>& Args() const { return args_; }

  // Whether a bool flag was given (under any of its names) as true.
  bool Bool(std::string_view name) const;
  // The value of a string flag, empty when absent.
  std::string String(std::string_view name) const;
  // Whether the flag was given at all.
  bool IsSet(std::string_view name) const;

  // Parses flag words against the flags; see the header comment for the
  // rule. On success the positional words are in Args().
  [[nodiscard]] Status Parse(const std::vector<Flag>& flags, const std::vector<std::string>& words, bool interspersed);

 private:
  struct Value {
    std::vector<std::string> names;  // every name of the flag
    FlagKind kind;
    std::string text;  // "true"/"false" for bool flags
  };
  const Value* lookup(std::string_view name) const;

  App& app_;
  const Command* command_;
  std::vector<std::string> args_;
  std::vector<Value> values_;
};

}  // namespace quindle::cli
