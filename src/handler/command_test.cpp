/*
 * Tests the query command end to end and step by step: the forms and failures of the task input,
 * the response headers, JSON encoding of entries, environment expansion, and metadata gathered
 * from a real fixture tree, with FaultFileSystem injecting errno values at chosen operations.
 * RecordingLog captures every record so that each case checks the log text exactly as well as the
 * result.
 */
#include "src/handler/command.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "common/runtime/logger/log_testing.h"
#include "gtest/gtest.h"
#include "platform/encoding/base64.h"
#include "platform/fsys/fsys_testing.h"
#include "platform/io/io.h"
#include "platform/io/io_testing.h"
#include "src/handler/command_internal.h"
#include "src/handler/filemetadata_linux.h"
#include "src/walk/testtree_test.h"

namespace quindle::handler {
namespace {

using fsys::testing::FaultFileSystem;
using io::testing::FailingReader;
using logger::testing::RecordingLog;
using Op = FaultFileSystem::Op;
using walk::testtree::TempDir;

// A body that must never be read.
class ForbiddenReader final : public io::Reader {
 public:
  // Fails the test if called, proving that a case never touched the body.
  Result<size_t> Read(std::span<char>) override {
    ADD_FAILURE() << "the body was read";
    return 0;
  }
};

std::shared_ptr<model::QuindleConfig> ConfigWithDataPath(std::string data) {
  auto cfg = std::make_shared<model::QuindleConfig>();
  cfg->AgentPath.Data = std::move(data);
  return cfg;
}

// Returns marker text instead of failing, so a missing body or a read error shows up in the
// EXPECT_EQ diff.
std::string ReadBody(protocol::Response& r) {
  if (!r.Body) return "<no body>";
  auto all = io::ReadAll(*r.Body);
  return all ? *all : "<read error " + all.error().Message() + ">";
}

struct InputRow {
  std::string name;
  std::optional<std::string> header;  // Halcyra-Plugin-Task-Input
  enum BodyKind { kNone, kText, kForbidden, kFailing } bodyKind = kNone;
  std::string body;
  // A prefix of "error: " separates a failed Handle from a successful body in a single string
  // comparison.
  std::string want;     // response body, or "error: <message>"
  std::string wantLog;  // every record, one per line
};

TEST(CommandInputTest, InputFormsAndFailures) {
  const std::string b64List = encoding::Base64Encode("[]");
  const std::string sent = "DEBUG send response for /command: []\n";
  // "null" is made only of Base64 characters, so it goes down the decoded path and fails there.
  // Spaces are not Base64 and are read as plain JSON. Line breaks inside Base64 are skipped by the
  // decoder, and "\n\n" decodes to nothing.
  const InputRow rows[] = {
      {"header present but empty wins over a valid body", "", InputRow::kForbidden, "", "error: ErrTaskInputIsBlank",
       ""},
      {"no header and no body", std::nullopt, InputRow::kNone, "", "error: ErrTaskInputIsBlank", ""},
      {"empty body", std::nullopt, InputRow::kText, "", "error: ErrTaskInputIsBlank", ""},
      {"plain list in the body", std::nullopt, InputRow::kText, "[]", "[]", "INFO received request body: []\n" + sent},
      {"Base64 list in the body", std::nullopt, InputRow::kText, b64List, "[]",
       "INFO received request body: " + b64List + "\n" + sent},
      {"Base64 list in the header; body never read", b64List, InputRow::kForbidden, "", "[]",
       "INFO received request body: " + b64List + "\n" + sent},
      {"Base64 with line breaks", std::nullopt, InputRow::kText, "W1\r\n0=\n", "[]",
       "INFO received request body: W1\r\n0=\n\n" + sent},
      {"null is Base64 and decodes to no JSON", std::nullopt, InputRow::kText, "null",
       "error: invalid character '\\x9e' looking for beginning of value",
       "INFO received request body: null\n"
       "ERROR ErrProcessingTask error occurred while unmarshaling file paths from decoded task input: "
       "invalid character '\\x9e' looking for beginning of value\n"},
      {"spaces only are not blank", std::nullopt, InputRow::kText, "   ", "error: unexpected end of JSON input",
       "INFO received request body:    \n"
       "ERROR ErrProcessingTask error occurred while unmarshaling file paths from plain task input: "
       "unexpected end of JSON input\n"},
      {"line breaks only decode to nothing", std::nullopt, InputRow::kText, "\n\n",
       "error: unexpected end of JSON input",
       "INFO received request body: \n\n\n"
       "ERROR ErrProcessingTask error occurred while unmarshaling file paths from decoded task input: "
       "unexpected end of JSON input\n"},
      {"a number in the list", std::nullopt, InputRow::kText, R"(["/a",1])",
       "error: cannot unmarshal number into a string list element",
       "INFO received request body: [\"/a\",1]\n"
       "ERROR ErrProcessingTask error occurred while unmarshaling file paths from plain task input: "
       "cannot unmarshal number into a string list element\n"},
      {"body read failure", std::nullopt, InputRow::kFailing, "", "error: read /dev/stdin: broken pipe",
       "ERROR ErrProcessingTask error reading task input read /dev/stdin: broken pipe\n"},
  };
  for (const InputRow& row : rows) {
    SCOPED_TRACE(row.name);
    auto log = std::make_shared<RecordingLog>();
    // A fresh log and command per row keep each row's records on their own.
    Command cmd(ConfigWithDataPath("/filesystem"), log);
    protocol::Request req = protocol::NewRequest();
    if (row.header) req.Headers.SetKeyValue(protocol::kHeaderTaskInput, *row.header);
    switch (row.bodyKind) {
      case InputRow::kNone: break;
      case InputRow::kText: req.Body = std::make_unique<io::StringReader>(row.body); break;
      case InputRow::kForbidden: req.Body = std::make_unique<ForbiddenReader>(); break;
      case InputRow::kFailing: req.Body = std::make_unique<FailingReader>("read /dev/stdin: broken pipe"); break;
    }
    protocol::HandleResult res = cmd.Handle(req);
    // The error message is compared when Handle fails, otherwise the response body.
    std::string got = res.error ? "error: " + res.error->Message() : ReadBody(res.response);
    EXPECT_EQ(row.want, got);
    // The log must match exactly, so a missing or extra record fails the row as well.
    EXPECT_EQ(row.wantLog, log->lines());
  }
}

TEST(CommandInputTest, HeaderWithNoValuesIsBlank) {
  Command cmd(nullptr, std::make_shared<RecordingLog>());
  protocol::Request req = protocol::NewRequest();
  // A header present with no values reads as an empty string, which is blank, and the forbidden
  // body proves it is not used instead.
  req.Headers.SetKeyValues(protocol::kHeaderTaskInput, {});
  req.Body = std::make_unique<ForbiddenReader>();
  auto res = cmd.Handle(req);
  ASSERT_TRUE(res.error);
  EXPECT_EQ("ErrTaskInputIsBlank", res.error->Message());
}

TEST(CommandResponseTest, SuccessCarriesDataPathPersistFlagAndRequestId) {
  Command cmd(ConfigWithDataPath("/filesystem"), std::make_shared<RecordingLog>());
  protocol::Request req = protocol::NewRequest();
  req.Headers.SetKeyValue(protocol::kHeaderRequestId, "7c1e1f7a-2b0d-4d8e-9a53-2f7e1c3b5a10");
  req.Body = std::make_unique<io::StringReader>("[]");
  auto res = cmd.Handle(req);
  ASSERT_FALSE(res.error);
  protocol::Response& r = res.response;
  // 200 and 500 are compared as numbers with the status constants of the protocol.
  EXPECT_EQ(200, r.Status);
  EXPECT_EQ("text/json", r.Headers.GetKeyValue("Content-Type"));
  EXPECT_EQ("/filesystem", r.Headers.GetKeyValue("Halcyra-Plugin-Broker-Path"));
  EXPECT_EQ("true", r.Headers.GetKeyValue("Halcyra-Plugin-Persist-Data"));
  EXPECT_EQ("7c1e1f7a-2b0d-4d8e-9a53-2f7e1c3b5a10", r.Headers.GetKeyValue("X-Request-Id"));
  EXPECT_EQ("7c1e1f7a-2b0d-4d8e-9a53-2f7e1c3b5a10", r.TransactionID);
  EXPECT_EQ("[]", ReadBody(r));
}

// An empty data path drops the broker path header, yet the request id header is still sent, empty.
TEST(CommandResponseTest, EmptyDataPathAndMissingRequestId) {
  Command cmd(ConfigWithDataPath(""), std::make_shared<RecordingLog>());
  protocol::Request req = protocol::NewRequest();
  req.Body = std::make_unique<io::StringReader>("[]");
  auto res = cmd.Handle(req);
  ASSERT_FALSE(res.error);
  EXPECT_FALSE(res.response.Headers.Contains("Halcyra-Plugin-Broker-Path"));
  ASSERT_TRUE(res.response.Headers.Contains("X-Request-Id"));
  EXPECT_EQ("", res.response.Headers.GetKeyValue("X-Request-Id"));
}

TEST(CommandResponseTest, FailureCarriesTheErrorResponse) {
  Command cmd(ConfigWithDataPath("/filesystem"), std::make_shared<RecordingLog>());
  protocol::Request req = protocol::NewRequest();
  req.Headers.SetKeyValue(protocol::kHeaderRequestId, "tx-1");
  // No body and no header makes the input blank, the simplest way to reach the error response.
  auto res = cmd.Handle(req);
  ASSERT_TRUE(res.error);
  protocol::Response& r = res.response;
  EXPECT_EQ(500, r.Status);
  EXPECT_EQ("/errors", r.Headers.GetKeyValue("Halcyra-Plugin-Broker-Path"));
  EXPECT_EQ("true", r.Headers.GetKeyValue("Halcyra-Plugin-Persist-Data"));
  EXPECT_EQ("tx-1", r.TransactionID);
  EXPECT_EQ("ErrTaskInputIsBlank", ReadBody(r));
}

// The offset is 0, so these times are already UTC.
timefmt::Time At(int64_t seconds, int32_t nanos) { return timefmt::Time{seconds, nanos, 0}; }

TEST(EncodeEntriesTest, WritesKeysInOrderAndOmitsEmptyOnes) {
  std::vector<Entry> entries(4);
  entries[0] = Entry{.Path = "/nope", .Exists = false, .Platform = "linux", .Attributes = {}};
  entries[1] = Entry{.Path = "/f", .Exists = true, .Platform = "linux", .Attributes = Attributes{}};
  entries[1].Attributes->SizeInBytes = 12;
  entries[1].Attributes->LastModified = At(1709647629, 4512000);  // 2024-03-05T14:07:09.004512Z
  entries[1].Attributes->LastAccessed = At(0, 0);
  entries[2] = Entry{.Path = "/d", .Exists = true, .Platform = "linux", .Attributes = Attributes{}};
  entries[2].Attributes->IsDirectory = true;
  entries[2].Attributes->FileCount = 3;
  entries[2].Attributes->DirCount = 1;
  entries[2].Attributes->LastModified = At(1709647629, 999999999);
  entries[3] = Entry{.Path = "/all", .Exists = true, .Platform = "linux", .Attributes = Attributes{}};
  Attributes& all = *entries[3].Attributes;
  all.IsDirectory = true;
  // A negative size is written as it stands, since sizeInBytes goes through std::to_string.
  all.SizeInBytes = -1;
  all.Created = timefmt::Time{1709647629, 100, 3600};  // written in UTC
  all.LastModified = At(253402300799, 0);              // 9999-12-31T23:59:59Z
  all.LastAccessed = At(-62167219200, 0);              // 0000-01-01T00:00:00Z
  all.FileVersion = "1.0";
  all.ProductVersion = "2<3";
  all.DirCount = 2;

  auto got = encodeEntries(entries);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(R"([{"path":"/nope","exists":false,"platform":"linux"},)"
            R"({"path":"/f","exists":true,"platform":"linux","attributes":{"sizeInBytes":12,)"
            R"("lastModified":"2024-03-05T14:07:09.004512Z","lastAccessed":"1970-01-01T00:00:00Z"}},)"
            R"({"path":"/d","exists":true,"platform":"linux","attributes":{"isDirectory":true,"sizeInBytes":0,)"
            R"("lastModified":"2024-03-05T14:07:09.999999999Z","fileCount":3,"dirCount":1}},)"
            R"({"path":"/all","exists":true,"platform":"linux","attributes":{"isDirectory":true,"sizeInBytes":-1,)"
            R"("created":"2024-03-05T14:07:09.0000001Z","lastModified":"9999-12-31T23:59:59Z",)"
            R"("lastAccessed":"0000-01-01T00:00:00Z","fileVersion":"1.0","productVersion":"2\u003c3","dirCount":2}}])",
            *got);
}

TEST(EncodeEntriesTest, EmptyListIsAnEmptyArray) {
  auto got = encodeEntries({});
  ASSERT_TRUE(got);
  EXPECT_EQ("[]", *got);
}

// Rows cover HTML characters, quotes and backslashes, control bytes, the two line separators,
// invalid bytes replaced with U+FFFD, an embedded NUL and plain UTF-8 passing through.
TEST(EncodeEntriesTest, EscapesPaths) {
  struct Row {
    std::string path;
    std::string want;
  } rows[] = {
      {"a<b>&c", R"("a\u003cb\u003e\u0026c")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\n\r\t\b\f\x01\x1f", R"("\n\r\t\b\f\u0001\u001f")"},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"bad\xff\xfe", R"("bad\ufffd\ufffd")"},
      {std::string("nul\0x", 5), R"("nul\u0000x")"},
      {"é", "\"é\""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    Entry e{.Path = row.path, .Exists = false, .Platform = "linux", .Attributes = {}};
    auto got = encodeEntries(std::span<const Entry>(&e, 1));
    ASSERT_TRUE(got);
    EXPECT_EQ("[{\"path\":" + row.want + ",\"exists\":false,\"platform\":\"linux\"}]", *got);
  }
}

TEST(EncodeEntriesTest, TimeOutsideYearsZeroToNineThousandNineHundredNinetyNineFails) {
  // Each value is one second past a bound given above: 253402300799 + 1 and -62167219200 - 1.
  for (int64_t seconds : {int64_t{253402300800}, int64_t{-62167219201}}) {
    SCOPED_TRACE(seconds);
    Entry e{.Path = "/x", .Exists = true, .Platform = "linux", .Attributes = Attributes{}};
    e.Attributes->LastAccessed = At(seconds, 0);
    auto got = encodeEntries(std::span<const Entry>(&e, 1));
    ASSERT_FALSE(got);
    EXPECT_EQ("Time.MarshalJSON: year outside of range [0,9999]", got.error().Message());
  }
}

// Sets the variables before each test and removes them after, so rows do not depend on the
// environment the tests run in.
class EnvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("QTEST_HOME", "/home/q", 1);
    setenv("QTEST_A", "/a", 1);
    setenv("QTEST_EMPTY", "", 1);
    // A value that is itself a reference, used to show that inserted values are not expanded
    // again.
    setenv("QTEST_REF", "$QTEST_A", 1);
    unsetenv("QTEST_UNSET");
  }
  void TearDown() override {
    for (const char* name : {"QTEST_HOME", "QTEST_A", "QTEST_EMPTY", "QTEST_REF"}) unsetenv(name);
  }
};

// Rows include a leftmost match winning over a later one, a match inside a longer name, a missing
// trailing '%', marker-only text, non-UTF-8 and NUL bytes, and an unset variable that stops any
// further expansion.
TEST_F(EnvTest, ExpandsTheLeftmostReference) {
  auto pattern = compileEnvPattern();
  ASSERT_TRUE(pattern->ok()) << pattern->error();
  struct Row {
    std::string path;
    std::string want;  // "-" for no expansion
  } rows[] = {
      {"%QTEST_HOME%/docs", "/home/q/docs"},
      {"$QTEST_HOME/docs", "/home/q/docs"},
      {"%%QTEST_HOME%", "/home/q"},
      {"$$QTEST_HOME", "/home/q"},
      {"$QTEST_A/%QTEST_HOME%", "/a/%QTEST_HOME%"},
      {"$QTEST_A/$QTEST_AB", "/a//aB"},  // every occurrence, even inside a longer reference
      {"%QTEST_A%$QTEST_A", "/a$QTEST_A"},
      {"x/$QTEST_REF/y", "x/$QTEST_A/y"},  // the value is not scanned again
      {"a%QTEST_HOME%%", "a/home/q%"},
      {"\xff$QTEST_A\xfe", "\xff/a\xfe"},
      {std::string("$QTEST_A\0z", 10), std::string("/a\0z", 4)},
      {"$QTEST_UNSET/$QTEST_A", "-"},  // no later reference is tried
      {"$QTEST_EMPTY/x", "-"},
      {"%QTEST_HOME", "-"},
      {"$$/%%", "-"},
      {"/plain/path", "-"},
      {"", "-"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    Expansion got = isPathWithEnvVariable(*pattern, row.path);
    // "-" stands for no expansion, so Handle would stat the path as sent.
    EXPECT_EQ(row.want, got.applied ? got.path : "-");
  }
}

// Every occurrence is replaced, so a body of references would grow many
// times over; past the path limit the rest stays unexpanded, and the lookup
// fails the same way it would have.
TEST_F(EnvTest, ExpansionStopsGrowingPastThePathLimit) {
  const std::string value(1000, 'v');
  setenv("QTEST_LONG", value.c_str(), 1);
  std::string path;
  // 20000 references of 12 bytes each make a path of 240000 bytes.
  for (int i = 0; i < 20000; ++i) path += "/$QTEST_LONG";
  const std::string withNul = path + std::string("/\0tail", 6);
  for (const std::string& in : {path, withNul}) {
    // Each replaced reference adds 1001 bytes. With Linux's PATH_MAX of 4096 the size check sees
    // 4004 before the fifth and 5005 before the sixth, so five are replaced and the rest is copied
    // as it is.
    Expansion got = replaceEnvVariable(in, "$QTEST_LONG", '$');
    ASSERT_TRUE(got.applied);
    EXPECT_GE(got.path.size(), size_t{PATH_MAX});
    // The bound allows one value beyond PATH_MAX plus the untouched remainder.
    EXPECT_LT(got.path.size(), PATH_MAX + value.size() + in.size());
    EXPECT_EQ(got.path.substr(0, 2 * (value.size() + 1)), "/" + value + "/" + value);
    // The NUL lies in the copied remainder, so it survives exactly when the input has one.
    EXPECT_EQ(got.path.find('\0') != std::string::npos, in.find('\0') != std::string::npos);
  }
  struct stat st;
  // The truncated expansion is still too long, so stat fails the same way the full expansion
  // would.
  EXPECT_NE(0, ::stat(replaceEnvVariable(path, "$QTEST_LONG", '$').path.c_str(), &st));
  EXPECT_EQ(ENAMETOOLONG, errno);
  // Below the limit, every occurrence is still replaced.
  Expansion small = replaceEnvVariable("/$QTEST_LONG/$QTEST_LONG", "$QTEST_LONG", '$');
  EXPECT_EQ(small.path, "/" + value + "/" + value);
  unsetenv("QTEST_LONG");
}

// Calls the replacement step directly, skipping the pattern, to pin down its result for an unset
// name.
TEST_F(EnvTest, ReplaceReportsUnsetVariables) {
  Expansion got = replaceEnvVariable("%QTEST_UNSET%/x", "%QTEST_UNSET%", '%');
  EXPECT_FALSE(got.applied);
  EXPECT_EQ("", got.path);
}

// root/
//   a.txt        10 bytes (and "hard", a second name of it)
//   b/           empty
//   c/d.bin      100 bytes
//   c/e/f        5 bytes
//   link_file -> a.txt, link_dir -> c, dangling -> nowhere
class MetadataTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(0, chmod(dir_.path().c_str(), 0755));
    root_ = dir_.path() + "/root";
    ASSERT_EQ(0, mkdir(root_.c_str(), 0755));
    // ASSERT_NO_FATAL_FAILURE stops SetUp when the tree helper fails, so tests do not run on a
    // partial tree.
    ASSERT_NO_FATAL_FAILURE(walk::testtree::MakeFixtureTree(root_));
  }

  // "exists dir size files dirs" of one lookup, for tables.
  std::string Lookup(const std::string& path, const std::shared_ptr<RecordingLog>& log = nullptr,
                     fsys::FileSystem& fs = fsys::BatchedSystem()) {
    auto rec = log ? log : std::make_shared<RecordingLog>();
    Command cmd(nullptr, rec, fs);
    // The entry path is a dummy, which shows that the lookup uses only the path argument.
    Entry e{.Path = "as sent", .Exists = false, .Platform = "linux", .Attributes = {}};
    cmd.gatherFileMetaData(path, e);
    // "missing with attributes" would reveal Attributes set without Exists.
    if (!e.Exists) return e.Attributes ? "missing with attributes" : "missing";
    const Attributes& a = *e.Attributes;
    return std::string(a.IsDirectory ? "dir " : "file ") + std::to_string(a.SizeInBytes) + " " +
           std::to_string(a.FileCount) + " " + std::to_string(a.DirCount);
  }

  // Builds a path under the fixture root.
  std::string P(const std::string& rel) const { return root_ + "/" + rel; }

  TempDir dir_;
  std::string root_;
};

TEST_F(MetadataTest, SizesAndCounts) {
  struct Row {
    std::string path;
    std::string want;
  } rows[] = {
      {root_, "dir 138 5 2"},  // a.txt hard link_file link_dir dangling; b c
      {root_ + "/", "dir 138 5 2"},
      {root_ + "/b", "dir 0 0 0"},
      {root_ + "/c", "dir 105 1 1"},
      {root_ + "/a.txt", "file 10 0 0"},
      {root_ + "/link_file", "file 10 0 0"},  // the target's size
      {root_ + "/link_dir", "dir 105 1 1"},   // what lies below the target, not the link's length
      {root_ + "/dangling", "missing"},
      {root_ + "/none", "missing"},
      {"", "missing"},
      {root_ + std::string("\0/x", 3), "missing"},  // never cut short at the NUL
      {root_ + "/\xff\xfe", "missing"},
      {"/" + std::string(100000, 'x'), "missing"},
  };
  // The trace is cut to 200 bytes because one row's path has 100001 characters.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path.substr(0, 200));
    EXPECT_EQ(row.want, Lookup(row.path));
  }
}

TEST_F(MetadataTest, TimesComeFromTheTargetInUtcWithNanoseconds) {
  // utimensat takes the access time first, then the modification time.
  timespec times[2] = {{1700000000, 123456789}, {1600000000, 5}};  // access, modification
  ASSERT_EQ(0, utimensat(AT_FDCWD, (root_ + "/a.txt").c_str(), times, 0));
  Command cmd(nullptr, std::make_shared<RecordingLog>());
  Entry e{.Path = "x", .Exists = false, .Platform = "linux", .Attributes = {}};
  // Looked up through the link, so the times checked are those set on a.txt.
  cmd.gatherFileMetaData(root_ + "/link_file", e);
  ASSERT_TRUE(e.Attributes);
  EXPECT_EQ(timefmt::Time(1600000000, 5, 0), e.Attributes->LastModified);
  EXPECT_EQ(timefmt::Time(1700000000, 123456789, 0), e.Attributes->LastAccessed);
  EXPECT_FALSE(e.Attributes->Created);
  EXPECT_EQ("", e.Attributes->FileVersion);
  EXPECT_EQ("", e.Attributes->ProductVersion);
}

TEST_F(MetadataTest, MissingPathLogsAtDebugLevel) {
  auto log = std::make_shared<RecordingLog>();
  EXPECT_EQ("missing", Lookup(root_ + "/none", log));
  EXPECT_EQ("DEBUG target file or directory: " + root_ + "/none, was not founded with error: stat " + root_ +
                "/none: no such file or directory\n",
            log->lines());
}

// Failures met where a user without the rights would meet them: each is
// logged, and the path keeps what was found before it.
TEST_F(MetadataTest, FileSystemFailures) {
  // An empty extra directory under c, there to be the target of an open fault.
  ASSERT_EQ(0, mkdir(P("c/locked").c_str(), 0755));
  struct stat c;
  // c's own st_size, taken after locked was added, is what the directory keeps when the walk
  // fails.
  ASSERT_EQ(0, stat(P("c").c_str(), &c));
  const std::string walkError = "ERROR ErrProcessingTask gathering size for directory: " + P("c") + ", with error: ";
  // c/ and c/e/ listed: d.bin, e, locked and f; the two files queried.
  const std::string walked =
      "DEBUG size walk of " + P("c") + ": 4 entries, 0 status queries batched, 2 plain, at most 1 walkers\n";
  struct Row {
    std::string name;
    // Each fault names an operation, a path and an errno; nth picks which matching call fails.
    FaultFileSystem::Fault fault;
    std::string path;
    std::string want;  // the lookup, then the log
  } rows[] = {
      {"behind a component without search right: does not exist",
       {.op = Op::Stat, .path = P("c/d.bin"), .err = EACCES},
       P("c/d.bin"),
       "missing\nDEBUG target file or directory: " + P("c/d.bin") + ", was not founded with error: stat " +
           P("c/d.bin") + ": permission denied\n"},
      {"unreadable sub-directory: the walk fails, the directory keeps its own size",
       {.op = Op::Open, .path = P("c/locked"), .err = EACCES},
       P("c"),
       "dir " + std::to_string(c.st_size) + " 0 0\n" + walked + walkError + "open " + P("c/locked") +
           ": permission denied\n"},
      {"directory that the count cannot open (after the walk did)",
       {.op = Op::Open, .path = P("c"), .nth = 2, .err = EACCES},
       P("c"),
       "dir 105 0 0\n" + walked +
           "ERROR ErrFetchingData Error while opening the directory\n"
           "ERROR ErrFetchingData Error while getting file count; error: open " +
           P("c") + ": permission denied\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FaultFileSystem fs;
    // A fresh FaultFileSystem per row keeps faults and call counts from carrying over.
    fs.Add(row.fault);
    auto log = std::make_shared<RecordingLog>();
    const std::string got = Lookup(row.path, log, fs);
    // One string holds the lookup result and the log, so a row checks both at once.
    EXPECT_EQ(row.want, got + "\n" + log->lines());
  }
}

// Calls getFileAndDirCount directly to check the error text and the single log record of each
// failing step.
TEST_F(MetadataTest, CountFailuresLogWhatFailed) {
  struct Row {
    FaultFileSystem::Fault fault;
    std::string want;  // the error, then the log
  } rows[] = {
      {{.op = Op::Open, .path = P("b"), .err = EACCES},
       "open " + P("b") + ": permission denied\nERROR ErrFetchingData Error while opening the directory\n"},
      {{.op = Op::ReadDir, .path = P("b"), .err = EIO},
       "readdirent " + P("b") + ": input/output error\nERROR ErrFetchingData Error while reading the directory\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.want);
    FaultFileSystem fs;
    fs.Add(row.fault);
    auto log = std::make_shared<RecordingLog>();
    Command cmd(nullptr, log, fs);
    auto counts = cmd.getFileAndDirCount(P("b"));
    EXPECT_EQ(row.want, (counts ? std::string("ok") : counts.error().Message()) + "\n" + log->lines());
  }
}

// The JSON text without its "lastModified" and "lastAccessed" members.
std::string WithoutTimes(std::string json) {
  for (std::string_view key : {",\"lastModified\":\"", ",\"lastAccessed\":\""}) {
    for (size_t pos; (pos = json.find(key)) != std::string::npos;) {
      // Erases from the comma through the quote that closes the value; RFC 3339 text holds no
      // quote.
      json.erase(pos, json.find('"', pos + key.size()) + 1 - pos);
    }
  }
  return json;
}

TEST_F(MetadataTest, HandleReportsThePathAsSent) {
  setenv("QTEST_ROOT", root_.c_str(), 1);
  Command cmd(ConfigWithDataPath("/filesystem"), std::make_shared<RecordingLog>());
  protocol::Request req = protocol::NewRequest();
  // The same path twice gives two entries; an unset variable leaves the literal path, which does
  // not exist; "<" checks escaping in the answer.
  req.Body = std::make_unique<io::StringReader>(R"(["$QTEST_ROOT/b","$QTEST_ROOT/b","$QTEST_UNSET_X/b","/nope<"])");
  auto res = cmd.Handle(req);
  // Removed right after Handle, so a failing assertion below does not leave it set.
  unsetenv("QTEST_ROOT");
  ASSERT_FALSE(res.error) << res.error->Message();
  // Reading b may change its access time: times are checked elsewhere.
  std::string body = WithoutTimes(ReadBody(res.response));
  // An empty directory gives size 0 and no counts, the defaults of Attributes{}, so only
  // IsDirectory needs setting.
  Entry b{.Path = "$QTEST_ROOT/b", .Exists = true, .Platform = "linux", .Attributes = Attributes{}};
  b.Attributes->IsDirectory = true;
  std::vector<Entry> want = {b, b,
                             Entry{.Path = "$QTEST_UNSET_X/b", .Exists = false, .Platform = "linux", .Attributes = {}},
                             Entry{.Path = "/nope<", .Exists = false, .Platform = "linux", .Attributes = {}}};
  // Encoding the expected entries with the same function keeps the comparison free of hand-written
  // JSON.
  auto wantBody = encodeEntries(want);
  ASSERT_TRUE(wantBody);
  EXPECT_EQ(*wantBody, body);
  EXPECT_NE(std::string::npos, body.find(R"("path":"/nope\u003c")"));
}

TEST_F(MetadataTest, AnswersOneHundredThousandPaths) {
  std::string input = "[";
  for (int i = 0; i < 100000; ++i) {
    if (i > 0) input += ',';
    // Odd i names a.txt, which exists; even i names a distinct missing path.
    input += i % 2 ? "\"" + root_ + "/a.txt\"" : "\"" + root_ + "/none" + std::to_string(i) + "\"";
  }
  input += "]";
  Command cmd(nullptr, std::make_shared<RecordingLog>());
  protocol::Request req = protocol::NewRequest();
  // Sent in the header as Base64, so no body is needed.
  req.Headers.SetKeyValue(protocol::kHeaderTaskInput, encoding::Base64Encode(input));
  auto res = cmd.Handle(req);
  ASSERT_FALSE(res.error) << res.error->Message();
  std::string body = ReadBody(res.response);
  size_t entries = 0, existing = 0;
  // Each entry opens with this text exactly once, since quotes inside paths are escaped.
  for (size_t pos = 0; (pos = body.find("{\"path\":", pos)) != std::string::npos; ++pos) ++entries;
  for (size_t pos = 0; (pos = body.find("\"exists\":true", pos)) != std::string::npos; ++pos) ++existing;
  EXPECT_EQ(100000u, entries);
  // Half of the 100000 paths are a.txt.
  EXPECT_EQ(50000u, existing);
}

}  // namespace
}  // namespace quindle::handler
