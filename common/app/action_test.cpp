/*
 * Tests the command-line shell in two ways. The first runs RunShell in process, with in-memory
 * writers and hooks that record the exit code, the closing of standard output and the words given
 * to the start-up action. The second spawns a driver binary as a child process and captures its
 * standard output and error through pipes. In-process tests install fixed build inputs with
 * SetBuildInputsForTest so the help and version texts can be predicted, and clear them afterwards
 * because the metadata record is shared by the whole process. Process tests take their expected
 * values from the metadata decoded from the build's own embedded inputs.
 */
#include "common/app/action.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>

#include "common/app/action_internal.h"
#include "common/app/app_testing.h"
#include "common/app/metadata_internal.h"

// Passed to posix_spawn so the driver starts with this test's environment.
extern char** environ;

namespace quindle::app {
namespace {

using testing::AppHelp;
using testing::Inputs;
using testing::VersionHelp;

// Expected help texts built from the same strings that kRecord holds; the version shown is the
// record's StringFileInfo product version text.
const std::string kCategory = "QUINDLE File System Query Plug-in";
const std::string kAppHelp =
    AppHelp("quindle", "File system query plug-in", "1.2.3.5", kCategory, "Copyright (c) 2026 Example");
const std::string kVersionHelp = VersionHelp("quindle", kCategory);

// The shell over in-memory streams, with a start-up action and exit and
// close hooks that record what happened.
struct Shell {
  // Both writers are shared with RunShell through ShellOptions, so what the shell writes can be
  // read back after the run.
  std::shared_ptr<io::StringWriter> out = std::make_shared<io::StringWriter>();
  std::shared_ptr<io::StringWriter> err = std::make_shared<io::StringWriter>();
  // Set only when the exit hook is called; stays empty when the shell returns normally.
  std::optional<int> exitCode;
  bool stdoutClosed = false;
  // Empty when the action never ran, so a run with no words (an empty vector) can be told apart
  // from no run at all.
  std::optional<std::vector<std::string>> actionWords;
  // Default-constructed, which the success rows expect to be a successful Status.
  Status actionResult;

  // The words are taken by value so the program path can be put first, as ShellOptions::args
  // expects; the shell drops it before the action sees the positional words.
  Status Run(std::vector<std::string> words) {
    words.insert(words.begin(), "/opt/agent/plugins/quindle");
    // The hooks only record: exit stores the code instead of ending the test process, and closing
    // standard output just sets a flag.
    ShellOptions o{words, out, err, [this](int code) { exitCode = code; }, [this] { stdoutClosed = true; }};
    return RunShell(
        [this](const std::vector<std::string>& w) {
          actionWords = w;
          return actionResult;
        },
        o);
  }
};

class ShellTest : public ::testing::Test {
 protected:
  // Every test starts from the fixed inputs, and TearDown hands GetMetadata back to the embedded
  // inputs for later tests.
  void SetUp() override { SetBuildInputsForTest(Inputs()); }
  void TearDown() override { SetBuildInputsForTest(std::nullopt); }
};

// Brackets each word so empty words stay visible: {"", "--"} gives "[][--]", an empty list gives
// "", and no run gives "(not run)".
std::string words(const std::optional<std::vector<std::string>>& w) {
  if (!w) return "(not run)";
  std::string s;
  for (const auto& x : *w) s += "[" + x + "]";
  return s;
}

TEST_F(ShellTest, CommandLines) {
  // Expected outcome of one command line: out and err are the stream texts, action the bracketed
  // words, error the returned Status message ("" for success), and exitCode -1 when exit was never
  // called.
  struct Row {
    Row(std::vector<std::string> w, std::string o, std::string a = "(not run)", std::string e = "", std::string es = "",
        int code = -1)
        : words(std::move(w)), out(std::move(o)), action(std::move(a)), error(std::move(e)), err(std::move(es)),
          exitCode(code) {}

    std::vector<std::string> words;
    std::string out;
    std::string action;
    std::string error;
    std::string err;
    int exitCode;
  };
  // The top-level usage error: the message after "Incorrect Usage. ", a blank line, then the whole
  // app help.
  const auto usage = [](const std::string& flag, const std::string& help) {
    return "Incorrect Usage. flag provided but not defined: -" + flag + "\n\n" + help;
  };
  // Lower-case "version" is not the Version command and reaches the action. Words after the first
  // positional are passed on even when they look like flags. "help nosuch" writes to err and exits
  // with 3. A flag after Version gives that command's help, with a colon instead of a period after
  // "Incorrect Usage". A "--config=a.json" flag is reported by its bare name.
  const Row rows[] = {
      {{}, "", ""},
      {{"version"}, "", "[version]"},
      {{"cfg.json", "log.txt"}, "", "[cfg.json][log.txt]"},
      {{"-", "x"}, "", "[-][x]"},
      {{"help"}, kAppHelp},
      {{"h"}, kAppHelp},
      {{"help", "Version"}, kVersionHelp},
      {{"h", "Version"}, kVersionHelp},
      {{"help", "nosuch"}, "", "(not run)", "No help topic for 'nosuch'", "No help topic for 'nosuch'\n", 3},
      {{"-h"}, kAppHelp},
      {{"--help", "cfg.json"}, kAppHelp},
      {{"-v"}, "quindle version 1.2.3.5\n"},
      {{"--version"}, "quindle version 1.2.3.5\n"},
      {{"-x"}, usage("x", kAppHelp), "(not run)", "flag provided but not defined: -x"},
      {{"--config=a.json"}, usage("config", kAppHelp), "(not run)", "flag provided but not defined: -config"},
      {{"cfg.json", "-x"}, "", "[cfg.json][-x]"},
      {{"Version", "-x"},
       "Incorrect Usage: flag provided but not defined: -x\n\n" + kVersionHelp,
       "(not run)",
       "flag provided but not defined: -x"},
      {{"Version", "extra", "--help"}, kVersionHelp},
      {{"Version", "-h"}, kVersionHelp},
  };
  for (const Row& row : rows) {
    std::string trace;
    for (const auto& w : row.words) trace += "[" + w + "]";
    SCOPED_TRACE(trace);
    // Resetting the inputs also drops the cached record, so each row builds its metadata anew.
    SetBuildInputsForTest(Inputs());
    Shell shell;
    Status s = shell.Run(row.words);
    EXPECT_EQ(row.out, shell.out->str());
    EXPECT_EQ(row.err, shell.err->str());
    EXPECT_EQ(row.action, words(shell.actionWords));
    EXPECT_EQ(row.exitCode, shell.exitCode.value_or(-1));
    // None of these rows closes standard output, including the Version rows, because usage errors
    // and help are answered before the command's action runs.
    EXPECT_FALSE(shell.stdoutClosed);
    if (row.error.empty()) {
      EXPECT_TRUE(s) << s.error().Message();
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(row.error, s.error().Message());
    }
  }
}

// An extra word after Version is ignored. The report is written, the start-up action is not run,
// and standard output is closed afterwards.
TEST_F(ShellTest, VersionWritesTheReportThenClosesStdout) {
  Shell shell;
  ASSERT_TRUE(shell.Run({"Version", "ignored"}));
  EXPECT_TRUE(shell.stdoutClosed);
  EXPECT_FALSE(shell.actionWords);
  // The report is one JSON document ending in '}' with no trailing line feed. The file and product
  // versions differ in their last part, so each field is checked against its own source.
  auto doc = nlohmann::json::parse(shell.out->str());
  EXPECT_EQ("quindle", doc["name"]);
  EXPECT_EQ("1.2.3.4", doc["file_version"]);
  EXPECT_EQ("1.2.3.5", doc["product_version"]);
  EXPECT_EQ(testing::kSHA, doc["build_sha"]);
  EXPECT_EQ('}', shell.out->str().back());
}

// Builds its own options because it needs a writer that fails every write. The Version action
// still calls the close hook after the failed write and returns the write's error.
TEST_F(ShellTest, VersionWriteErrorIsReturnedAndStdoutStillClosed) {
  class Broken final : public io::Writer {
    Status Write(std::string_view) override { return Fail("write /dev/stdout: broken pipe"); }
  };
  bool closed = false;
  ShellOptions o{{"quindle", "Version"},
                 std::make_shared<Broken>(),
                 std::make_shared<io::StringWriter>(),
                 [](int) {},
                 [&] { closed = true; }};
  Status s = RunShell([](const std::vector<std::string>&) -> Status { return {}; }, o);
  ASSERT_FALSE(s);
  EXPECT_EQ("write /dev/stdout: broken pipe", s.error().Message());
  EXPECT_TRUE(closed);
}

// The action's error comes back unchanged, and nothing is written to standard output.
TEST_F(ShellTest, StartupActionErrorIsReturned) {
  Shell shell;
  shell.actionResult = Fail("open quindle_cfg.json: no such file or directory");
  Status s = shell.Run({});
  ASSERT_FALSE(s);
  EXPECT_EQ("open quindle_cfg.json: no such file or directory", s.error().Message());
  EXPECT_EQ("", shell.out->str());
}

// A shell whose record could not be decoded still answers with what it holds.
TEST_F(ShellTest, UndecodableRecordIsIgnored) {
  BuildInputs in = Inputs();
  in.versionRecord = "{";
  SetBuildInputsForTest(in);
  Shell shell;
  ASSERT_TRUE(shell.Run({"-v"}));
  // The record "{" is a syntax error, so the name and version stay empty strings around " version
  // ".
  EXPECT_EQ(" version \n", shell.out->str());
}

// The build metadata is built for the shell's own texts only: a plain start
// neither decodes it nor writes its compile-time parse error (which would go
// to standard output, ahead of the response).
TEST_F(ShellTest, MetadataIsBuiltOnlyForTheShellsTexts) {
  const std::pair<std::vector<std::string>, bool> rows[] = {
      {{}, false}, {{"cfg.json", "log.txt"}, false}, {{"-v"}, true}, {{"help"}, true}, {{"Version"}, true}};
  for (const auto& [words, built] : rows) {
    SCOPED_TRACE(words.empty() ? std::string("(none)") : words.front());
    BuildInputs in = Inputs();
    // A compile-time text that does not parse makes NewMetadata write a note, so the notes writer
    // is non-empty exactly when the metadata was built.
    in.compiledOn = "not a time";
    auto notes = std::make_shared<io::StringWriter>();
    SetBuildInputsForTest(in, notes);
    Shell shell;
    (void)shell.Run(words);
    EXPECT_EQ(built, !notes->str().empty()) << notes->str();
  }
}

// ---- the real process: command line, streams, exit and closing --------

struct Outcome {
  std::string out;
  std::string err;
  int status = -1;
};

// Reads until end of file or an error, retrying reads that a signal interrupts.
std::string readAll(int fd) {
  std::string s;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return s;
    s.append(buf, static_cast<size_t>(n));
  }
}

// Runs the driver with argv[0] "quindle" and the given words.
Outcome runDriver(std::vector<std::string> args) {
  args.insert(args.begin(), "quindle");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int out[2], err[2];
  EXPECT_EQ(0, ::pipe2(out, O_CLOEXEC));
  EXPECT_EQ(0, ::pipe2(err, O_CLOEXEC));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, QUINDLE_SHELL_DRIVER, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  Outcome o;
  if (rc != 0) {
    ADD_FAILURE() << "spawn " << QUINDLE_SHELL_DRIVER << ": " << rc;
  } else {
    o.out = readAll(out[0]);
    o.err = readAll(err[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Reports a killed child the way shells do, as 128 plus the signal number.
    o.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  ::close(out[0]);
  ::close(err[0]);
  return o;
}

// Decoded once and kept for the process's life; notes about the compile-time text are thrown away,
// since only the decoded values are compared.
const Metadata& embedded() {
  static const MetadataResult r = [] {
    io::StringWriter ignored;
    return NewMetadata(EmbeddedBuildInputs(), ignored);
  }();
  return *r.metadata;
}

// The driver reports its result and the state of its standard output on standard error. After
// Version, writing to the replaced descriptor 1 fails with "bad file descriptor".
TEST(ShellProcessTest, VersionReportThenStdoutIsGone) {
  Outcome o = runDriver({"Version"});
  EXPECT_EQ(0, o.status);
  EXPECT_EQ("shell: ok\nstdout: bad file descriptor\n", o.err);
  ASSERT_FALSE(o.out.empty());
  EXPECT_EQ('}', o.out.back());
  auto doc = nlohmann::json::parse(o.out);
  EXPECT_EQ("quindle", doc["name"]);
  // Both sides as JSON values: clang finds no string == json comparison.
  EXPECT_EQ(nlohmann::json(embedded().FixedFileInfo.FileVersion.String()), doc["file_version"]);
  EXPECT_EQ(nlohmann::json(embedded().StringFileInfo.ProductVersion), doc["product_version"]);
  EXPECT_EQ(nlohmann::json(embedded().BuildSHA), doc["build_sha"]);
  EXPECT_EQ(nlohmann::json(*timefmt::FormatRFC3339Nano(embedded().CompiledOn)), doc["compiled_on"]);
}

// cases and commandLines are parallel arrays matched by index. The driver prints the action's
// words after "action:". A usage error still exits with 0 because it is returned, not passed to
// exit. In the last line the first "--" is consumed and the empty word and the second "--" reach
// the action.
TEST(ShellProcessTest, CommandLines) {
  const Metadata& m = embedded();
  const std::string help = AppHelp("quindle", m.StringFileInfo.Description, m.StringFileInfo.ProductVersion,
                                   m.StringFileInfo.ProductName, m.StringFileInfo.Copyright);
  const std::string versionHelp = VersionHelp("quindle", m.StringFileInfo.ProductName);
  const Outcome cases[] = {
      {"action:[version]\n", "shell: ok\nstdout: open\n", 0},
      {"action:\n", "shell: ok\nstdout: open\n", 0},
      {"", "No help topic for 'nosuch'\n", 3},
      {help, "shell: ok\nstdout: open\n", 0},
      {versionHelp, "shell: ok\nstdout: open\n", 0},
      {"quindle version " + m.StringFileInfo.ProductVersion + "\n", "shell: ok\nstdout: open\n", 0},
      {"Incorrect Usage. flag provided but not defined: -x\n\n" + help,
       "shell: flag provided but not defined: -x\nstdout: open\n", 0},
      {"action:[][--]\n", "shell: ok\nstdout: open\n", 0},
  };
  const std::vector<std::string> commandLines[] = {
      {"version"}, {}, {"help", "nosuch"}, {"--help"}, {"help", "Version"}, {"-v"}, {"-x"}, {"--", "", "--"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    std::string trace;
    for (const auto& w : commandLines[i]) trace += "[" + w + "]";
    SCOPED_TRACE(trace);
    Outcome o = runDriver(commandLines[i]);
    EXPECT_EQ(cases[i].out, o.out);
    EXPECT_EQ(cases[i].err, o.err);
    EXPECT_EQ(cases[i].status, o.status);
  }
}

}  // namespace
}  // namespace quindle::app
