/*
 * Tests the command-line App end to end. Each test builds an App, runs an argument vector through
 * App::Run, and compares what reached the output and error writers, which action ran with which
 * positional words, the exit hook's code and the returned Status. Harness sets the app up with one
 * Version command and a default action, and both actions record into the same field. Harness can
 * hand over the texts at once or through the Describe hook. CommandLines runs every Case row in
 * both modes. The other tests cover the help name, action and exit errors, a missing default
 * action, empty sections, column alignment, command flags and Flag help rows.
 */
#include "platform/cli/cli.h"

#include <gtest/gtest.h>

#include <optional>

namespace quindle::cli {
namespace {

const char kAppHelp[] =
    "NAME:\n"
    "   quindle - File system query plug-in\n"
    "\n"
    "USAGE:\n"
    "   quindle [global options] command [command options] [arguments...]\n"
    "\n"
    "VERSION:\n"
    "   1.2.3.4\n"
    "\n"
    "COMMANDS:\n"
    "     help, h  Shows a list of commands or help for one command\n"
    "   QUINDLE File System Query Plug-in:\n"
    "     Version, Version  Binary Version Information\n"
    "\n"
    "GLOBAL OPTIONS:\n"
    "   --help, -h     show help\n"
    "   --version, -v  print the version\n"
    "\n"
    "COPYRIGHT:\n"
    "   Copyright (c) 2026 Example\n";

// Help for the Version command. It has no OPTIONS section because Version declares no flags. The
// CATEGORY line shows only because the texts give Version a category.
const char kVersionHelp[] =
    "NAME:\n"
    "   quindle Version - Binary Version Information\n"
    "\n"
    "USAGE:\n"
    "   quindle Version [arguments...]\n"
    "\n"
    "CATEGORY:\n"
    "   QUINDLE File System Query Plug-in\n";

// Help of the help command itself, expected for "help help", "help --help" and a bad flag after
// "help".
const char kHelpHelp[] =
    "NAME:\n"
    "   quindle help - Shows a list of commands or help for one command\n"
    "\n"
    "USAGE:\n"
    "   quindle help [command]\n";

// Builds a Command without an action, so tests that only render help can list several commands in
// one initializer.
Command command(std::string name, std::vector<std::string> aliases, std::string usage, std::string category) {
  Command c;
  c.Name = std::move(name);
  c.Aliases = std::move(aliases);
  c.Usage = std::move(usage);
  c.Category = std::move(category);
  return c;
}

// Builds a Flag. The name may hold comma-separated alternatives, such as "config, c", which help
// renders as "--config value, -c value" for a string flag.
Flag flag(std::string name, std::string usage, FlagKind kind = FlagKind::kBool) {
  Flag f;
  f.Name = std::move(name);
  f.Usage = std::move(usage);
  f.Kind = kind;
  return f;
}

// Joins a usage-error prefix to one of the help constants, since two character arrays cannot be
// joined with + directly.
std::string cat(std::string_view a, std::string_view b) { return std::string(a) + std::string(b); }

// An App set up like the program's shell; actions record what they saw.
struct Harness {
  App app;
  // The app writes to the same objects the test reads, so each expectation sees exactly what the
  // app printed.
  std::shared_ptr<io::StringWriter> out = std::make_shared<io::StringWriter>();
  std::shared_ptr<io::StringWriter> err = std::make_shared<io::StringWriter>();
  // Stays empty unless the app calls its Exiter, so a test can tell "no exit" apart from any exit
  // code.
  std::optional<int> exitCode;
  std::string ran;    // "default:" or "Version:" followed by the positional words, "|"-joined
  int described = 0;  // calls of Describe

  // describeLater: the texts come through Describe, as the program's shell
  // gives them.
  explicit Harness(bool describeLater = false) {
    // Sets the app's texts and the Version command's category. It works on whichever App it is
    // given, so one lambda serves both the direct mode and the Describe mode.
    auto texts = [](App& a) {
      a.Name = "quindle";
      a.Usage = "File system query plug-in";
      a.Version = "1.2.3.4";
      a.Copyright = "Copyright (c) 2026 Example";
      // The category is found by command name, so this must run after Version has been pushed.
      // Both call sites keep that order: the direct call comes after push_back, and Describe runs
      // only inside Run.
      for (Command& c : a.Commands) {
        if (c.Name == "Version") c.Category = "QUINDLE File System Query Plug-in";
      }
    };
    app.Writer = out;
    app.ErrWriter = err;
    // This lambda and the actions capture this, so a Harness must stay where it was built. A
    // copied Harness would still report into the original one.
    app.Exiter = [this](int code) { exitCode = code; };
    Command version;
    version.Name = "Version";
    version.Aliases = {"Version"};
    version.Usage = "Binary Version Information";
    // The Version action records "Version:" followed by the words left after flag parsing.
    version.Action = [this](Context& ctx) { return record("Version:", ctx); };
    app.Commands.push_back(version);
    app.Action = [this](Context& ctx) { return record("default:", ctx); };
    // In this mode the app starts without texts. Describe fills them in and counts its calls, and
    // CommandLines checks that it runs once for every path except the default action.
    if (describeLater) {
      app.Describe = [this, texts](App& a) {
        ++described;
        texts(a);
      };
    } else {
      texts(app);
    }
  }

  // Overwrites ran with the label followed by ctx.Args() joined by "|". For example, args {"a",
  // "b"} under "Version:" give "Version:a|b", and no args give just the label. Always returns
  // success.
  Status record(std::string_view what, Context& ctx) {
    ran = what;
    for (size_t i = 0; i < ctx.Args().size(); ++i) ran += (i ? "|" : "") + ctx.Args()[i];
    return {};
  }

  // Prepends a program path as word 0, as a real argv has, so cases list only the arguments. The
  // help name comes from this path's last element.
  Status Run(std::vector<std::string> words) {
    words.insert(words.begin(), "/opt/agent/plugins/quindle");
    return app.Run(words);
  }
};

// One command line with its expected outcomes. The defaults mean no action ran, Run succeeds,
// nothing went to the error stream and the exit hook was not called.
struct Case {
  Case(std::vector<std::string> w, std::string o, std::string r = "", std::string e = "", std::string es = "",
       int code = -1)
      : words(std::move(w)), out(std::move(o)), ran(std::move(r)), error(std::move(e)), err(std::move(es)),
        exitCode(code) {}

  std::vector<std::string> words;
  // Expected text on the output writer.
  std::string out;
  std::string ran;    // empty: no action ran
  std::string error;  // empty: Run succeeds
  std::string err;    // error stream
  int exitCode = -1;  // -1: the exit hook is not called
};

TEST(AppTest, CommandLines) {
  // Only the exact name "Version" selects the command; "version" is a positional word for the
  // default action. A help topic that names no command goes to the error stream and exits with
  // code 3. A bad global flag prints "Incorrect Usage. " plus the app help. A bad command flag
  // prints "Incorrect Usage: " plus that command's help. In both cases no action runs and Run
  // returns the error.
  const Case cases[] = {
      {{}, "", "default:"},
      {{"Version"}, "", "Version:"},
      {{"version"}, "", "default:version"},
      {{"config.json", "log.txt"}, "", "default:config.json|log.txt"},
      {{"help"}, kAppHelp},
      {{"h"}, kAppHelp},
      {{"help", "Version"}, kVersionHelp},
      {{"h", "Version", "more"}, kVersionHelp},
      {{"help", "help"}, kHelpHelp},
      {{"help", "nosuch"}, "", "", "No help topic for 'nosuch'", "No help topic for 'nosuch'\n", 3},
      {{"h", "version"}, "", "", "No help topic for 'version'", "No help topic for 'version'\n", 3},
      {{"-h"}, kAppHelp},
      {{"--help"}, kAppHelp},
      {{"-help"}, kAppHelp},
      {{"--h", "Version"}, kAppHelp},
      {{"-v", "-h"}, kAppHelp},
      {{"-h=false", "a"}, "", "default:a"},
      {{"-v"}, "quindle version 1.2.3.4\n"},
      {{"--version"}, "quindle version 1.2.3.4\n"},
      {{"--v", "Version"}, "quindle version 1.2.3.4\n"},
      {{"-x"},
       cat("Incorrect Usage. flag provided but not defined: -x\n\n", kAppHelp),
       "",
       "flag provided but not defined: -x"},
      {{"--nosuch=1", "Version"},
       cat("Incorrect Usage. flag provided but not defined: -nosuch\n\n", kAppHelp),
       "",
       "flag provided but not defined: -nosuch"},
      {{"---x"}, cat("Incorrect Usage. bad flag syntax: ---x\n\n", kAppHelp), "", "bad flag syntax: ---x"},
      {{"-h=maybe"},
       cat("Incorrect Usage. invalid boolean value \"maybe\" for -h: parse error\n\n", kAppHelp),
       "",
       "invalid boolean value \"maybe\" for -h: parse error"},
      // Global flags end at the first non-flag word or at "--".
      {{"a", "-x", "--help"}, "", "default:a|-x|--help"},
      {{"--", "-x"}, "", "default:-x"},
      {{"-"}, "", "default:-"},
      {{"--", "Version"}, "", "Version:"},
      // After a command, flags are taken from every following word.
      {{"Version", "a", "b"}, "", "Version:a|b"},
      {{"Version", "a", "-x"},
       cat("Incorrect Usage: flag provided but not defined: -x\n\n", kVersionHelp),
       "",
       "flag provided but not defined: -x"},
      {{"Version", "a", "--help"}, kVersionHelp},
      {{"Version", "-h", "-v"},
       cat("Incorrect Usage: flag provided but not defined: -v\n\n", kVersionHelp),
       "",
       "flag provided but not defined: -v"},
      {{"Version", "--", "-x"}, "", "Version:-x"},
      {{"help", "-x"},
       cat("Incorrect Usage: flag provided but not defined: -x\n\n", kHelpHelp),
       "",
       "flag provided but not defined: -x"},
      {{"help", "--help"}, kHelpHelp},
  };
  // With the texts given up front, and given by Describe: the same outputs,
  // and Describe called once for everything but the default action.
  for (bool describeLater : {false, true}) {
    for (const Case& c : cases) {
      // Each word is wrapped in brackets, so empty words and spaces stay visible in the failure
      // trace.
      std::string trace = describeLater ? "described later " : "";
      for (const auto& w : c.words) trace += "[" + w + "]";
      SCOPED_TRACE(trace);
      // A fresh Harness for each row, since ran, exitCode and described would otherwise carry over
      // between rows.
      Harness h(describeLater);
      Status s = h.Run(c.words);
      EXPECT_EQ(c.out, h.out->str());
      EXPECT_EQ(c.err, h.err->str());
      EXPECT_EQ(c.ran, h.ran);
      // value_or(-1) maps "never called" onto the row's default of -1.
      EXPECT_EQ(c.exitCode, h.exitCode.value_or(-1));
      if (describeLater) {
        // Any help or error path calls Describe exactly once, because the texts are needed to
        // render help. A run that reaches the default action calls it zero times.
        EXPECT_EQ(c.ran.starts_with("default:") ? 0 : 1, h.described);
      }
      if (c.error.empty()) {
        // gtest evaluates the streamed message only when the expectation fails, that is when s
        // holds an error, so s.error() is valid there.
        EXPECT_TRUE(s.has_value()) << s.error().Message();
      } else {
        // ASSERT stops the row here, so s.error() is never read from a success value.
        ASSERT_FALSE(s.has_value());
        EXPECT_EQ(c.error, s.error().Message());
      }
    }
  }
}

// The name is the path's last element: trailing slashes are dropped ("/opt/x/" gives "x"), a path
// of only slashes gives "/", and an empty path gives ".".
TEST(AppTest, HelpNameIsLastElementOfProgramPath) {
  const std::pair<std::string, std::string> cases[] = {
      {"/opt/x/", "x"}, {"quindle", "quindle"}, {"./bin/q", "q"}, {"///", "/"}, {"", "."}};
  for (const auto& [path, name] : cases) {
    SCOPED_TRACE(path);
    Harness h;
    // Calls app.Run directly rather than h.Run, so the tested path is word 0.
    ASSERT_TRUE(h.app.Run({path, "help", "Version"}));
    // Compares only the NAME section: the output up to the first blank line, keeping one newline.
    EXPECT_EQ("NAME:\n   " + name + " Version - Binary Version Information\n",
              h.out->str().substr(0, h.out->str().find("\n\n") + 1));
  }
}

// An explicitly set HelpName replaces the name taken from the program path, including in the USAGE
// line.
TEST(AppTest, GivenHelpNameWins) {
  Harness h;
  h.app.HelpName = "agent-plugin";
  ASSERT_TRUE(h.Run({"help", "Version"}));
  EXPECT_NE(std::string::npos, h.out->str().find("   agent-plugin Version [arguments...]\n"));
}

TEST(AppTest, ActionErrorIsReturned) {
  Harness h;
  // "x" is not a command, so it reaches the default action as a positional word.
  h.app.Action = [](Context&) -> Status { return Fail("open quindle_cfg.json: no such file or directory"); };
  Status s = h.Run({"x"});
  // A plain error goes back to the caller unchanged, with nothing on the error stream and no call
  // to the exit hook.
  ASSERT_FALSE(s);
  EXPECT_EQ("open quindle_cfg.json: no such file or directory", s.error().Message());
  EXPECT_EQ("", h.err->str());
  EXPECT_FALSE(h.exitCode);
}

TEST(AppTest, ExitErrorFromAnyActionEndsTheProcess) {
  Harness h;
  // An error built by NewExitError makes the app write the message and a newline to ErrWriter and
  // call Exiter with its code. Here Exiter only records, so Run still returns the error.
  h.app.Action = [](Context&) -> Status { return std::unexpected(NewExitError("stopped", 7)); };
  Status s = h.Run({});
  ASSERT_FALSE(s);
  EXPECT_EQ("stopped\n", h.err->str());
  EXPECT_EQ(7, h.exitCode.value_or(-1));
}

TEST(AppTest, NoDefaultActionShowsHelp) {
  Harness h;
  // With no default action, words that name no command show the app help instead, and Run
  // succeeds.
  h.app.Action = nullptr;
  ASSERT_TRUE(h.Run({"words"}));
  EXPECT_EQ(kAppHelp, h.out->str());
}

TEST(AppTest, EmptySectionsAreLeftOut) {
  App app;
  auto out = std::make_shared<io::StringWriter>();
  app.Name = "tool";
  app.Writer = out;
  // HideVersion removes both the VERSION section and the --version flag. The NAME line has no " -
  // usage" part because Usage is empty.
  app.HideVersion = true;
  ASSERT_TRUE(app.Run({"tool", "help"}));
  EXPECT_EQ(
      "NAME:\n"
      "   tool\n"
      "\n"
      "USAGE:\n"
      "   tool [global options] command [command options] [arguments...]\n"
      "\n"
      "COMMANDS:\n"
      "     help, h  Shows a list of commands or help for one command\n"
      "\n"
      "GLOBAL OPTIONS:\n"
      "   --help, -h  show help\n",
      out->str());
}

// Rows of one category share a column; a category line starts a new run,
// and so does any line without a second column.
TEST(AppTest, ColumnsAlignWithinRuns) {
  App app;
  auto out = std::make_shared<io::StringWriter>();
  app.Name = "tool";
  app.Writer = out;
  app.HideVersion = true;
  // Categories "data" and "net" each start their own run, and the built-in help row, which has no
  // category, comes first. In the data run the widest name "remove-all" (10 characters) sets the
  // column, so "get, g" is followed by 6 spaces to reach 10 plus the 2-space gap.
  app.Commands = {
      command("get", {"g"}, "fetch one", "data"),
      command("remove-all", {}, "drop everything", "data"),
      command("ping", {}, "check the peer", "net"),
  };
  // The string flag gets "value" after each of its names. The help flag is listed after the app's
  // own flags.
  app.Flags = {flag("config, c", "configuration file", FlagKind::kString), flag("quiet", "say less")};
  ASSERT_TRUE(app.Run({"tool", "help"}));
  EXPECT_EQ(
      "NAME:\n"
      "   tool\n"
      "\n"
      "USAGE:\n"
      "   tool [global options] command [command options] [arguments...]\n"
      "\n"
      "COMMANDS:\n"
      "     help, h  Shows a list of commands or help for one command\n"
      "   data:\n"
      "     get, g      fetch one\n"
      "     remove-all  drop everything\n"
      "   net:\n"
      "     ping  check the peer\n"
      "\n"
      "GLOBAL OPTIONS:\n"
      "   --config value, -c value  configuration file\n"
      "   --quiet                   say less\n"
      "   --help, -h                show help\n",
      out->str());
}

TEST(AppTest, CommandFlagsAndValues) {
  App app;
  auto out = std::make_shared<io::StringWriter>();
  app.Name = "tool";
  app.Writer = out;
  std::string seen;
  Command get = command("get", {}, "fetch one", "");
  get.ArgsUsage = "<key>";
  get.Flags = {flag("format, f", "output format", FlagKind::kString), flag("verbose", "say more")};
  // Records the value under both names of the format flag, the verbose value, whether verbose was
  // given at all, and then the positional words. This shows that aliases share one value and that
  // IsSet separates an explicit false from an absent flag.
  get.Action = [&](Context& ctx) -> Status {
    seen = ctx.String("f") + "/" + ctx.String("format") + "/" + (ctx.Bool("verbose") ? "v" : "-") + "/" +
           (ctx.IsSet("verbose") ? "set" : "unset");
    for (const auto& a : ctx.Args()) seen += "/" + a;
    return {};
  };
  app.Commands = {get};
  // Flags after positional words are still parsed. "-f json" takes json as its value,
  // "--verbose=false" sets false but counts as set, and k1 and k2 remain positional.
  ASSERT_TRUE(app.Run({"tool", "get", "k1", "-f", "json", "--verbose=false", "k2"}));
  EXPECT_EQ("json/json/-/set/k1/k2", seen);
  // Only the first "=" separates the name from the value, so the value is "a=b". seen is rebuilt
  // on every run.
  ASSERT_TRUE(app.Run({"tool", "get", "--format=a=b", "k"}));
  EXPECT_EQ("a=b/a=b/-/unset/k", seen);

  // A string flag as the last word has no value to take, so the run fails with that message.
  Status s = app.Run({"tool", "get", "-f"});
  ASSERT_FALSE(s);
  EXPECT_EQ("flag needs an argument: -f", s.error().Message());

  // Output from the earlier runs must be gone for the exact comparison below.
  out->str().clear();
  // "-h" after a command prints that command's help. USAGE ends with ArgsUsage, and OPTIONS lists
  // only the command's own flags.
  ASSERT_TRUE(app.Run({"tool", "get", "-h"}));
  EXPECT_EQ(
      "NAME:\n"
      "   tool get - fetch one\n"
      "\n"
      "USAGE:\n"
      "   tool get [command options] <key>\n"
      "\n"
      "OPTIONS:\n"
      "   --format value, -f value  output format\n"
      "   --verbose                 say more\n",
      out->str());
}

// HelpRow separates the names from the usage with a tab, and help output later aligns that into
// columns. Names trims spaces and drops empty parts, so " a ,bee, " gives {"a", "bee"}.
TEST(FlagTest, HelpRowsAndNames) {
  EXPECT_EQ("--help, -h\tshow help", HelpFlag().HelpRow());
  EXPECT_EQ("--version, -v\tprint the version", VersionFlag().HelpRow());
  EXPECT_EQ((std::vector<std::string>{"a", "bee"}), (flag(" a ,bee, ", "").Names()));
}

}  // namespace
}  // namespace quindle::cli
