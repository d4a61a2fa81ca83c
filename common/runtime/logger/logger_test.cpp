/*
 * Tests the text logger and the pieces around it. The LoggerTest fixture builds an unregistered
 * logger on the discarding destination, then points its text writer at the RecordWriter sink.
 * records() checks the 27-character date-and-time prefix of each write and strips it, so
 * expectations compare only host, service, transaction id, caller location, level and message.
 * Later groups cover caller depth through wrappers and tail calls, writer replacement under two
 * logging threads, destinations and their defaults, the mapping to the core's configuration, and
 * the process-wide registry reached through Create, Get and GetViaName.
 */
#include "common/runtime/logger/logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/runtime/logger/log_testing.h"
#include "common/runtime/logger/logger_internal.h"
#include "common/runtime/util/util.h"
#include "platform/io/io_testing.h"

namespace quindle::logger {
namespace {

using ::testing::HasSubstr;
using testing::RecordWriter;
using ::testing::StartsWith;

// Transaction id passed to Error in TextRecordLayout and expected back unchanged.
constexpr std::string_view kNilTx = "00000000-0000-0000-0000-000000000000";
// The source path as records print it, shortened to its last two elements.
constexpr std::string_view kHere = "logger/logger_test.cpp";

// True for "YYYY/MM/DD HH:MM:SS.uuuuuu " (digits where the letters are).
bool isTimestamp(std::string_view s) {
  // Four-digit year, slashes, a 24-hour time, six digits of microseconds and the separating blank:
  // 27 characters.
  constexpr std::string_view kShape = "dddd/dd/dd dd:dd:dd.dddddd ";
  if (s.size() != kShape.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    bool ok = kShape[i] == 'd' ? (s[i] >= '0' && s[i] <= '9') : s[i] == kShape[i];
    if (!ok) return false;
  }
  return true;
}

// The record without its 26-character date and time and the blank after
// them; fails the test when they are not in the agreed form.
std::string untimed(const std::string& record) {
  EXPECT_GE(record.size(), 27u);
  if (record.size() < 27) return record;
  // A shorter record has already failed above; here the prefix itself must match the shape.
  EXPECT_TRUE(isTimestamp(std::string_view(record).substr(0, 27))) << record;
  return record.substr(27);
}

// Ends with a colon because the text record writes "path:line:" before the level.
std::string location(int line) { return std::string(kHere) + ":" + std::to_string(line) + ":"; }

class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    util::SetHostnameQueryForTest([] { return std::optional<std::string>("node7"); });
  }
  void TearDown() override { util::SetHostnameQueryForTest(nullptr); }

  // An unregistered logger writing text records to sink.
  std::shared_ptr<loggerImpl> make(logger::LogLevel level = kInfoLevel, std::string format = "") {
    Config cfg;
    cfg.Name = "test";
    cfg.ServiceName = "QUINDLE";
    cfg.LogLevel = level;
    cfg.LogFormat = std::move(format);
    cfg.Destination = kDiscardDestination;
    auto l = loggerImpl::New(cfg);
    l->SetWriter(sink);
    return l;
  }

  std::vector<std::string> records() const {
    std::vector<std::string> out;
    for (const auto& w : sink->writes()) out.push_back(untimed(w));
    return out;
  }

  std::shared_ptr<RecordWriter> sink = std::make_shared<RecordWriter>();
};

TEST_F(LoggerTest, TextRecordLayout) {
  std::shared_ptr<Log> log = make();
  int line = __LINE__ + 1;
  log->Error(kNilTx, "ErrHandlingRequest", "Error while parsing timeout %s:", quindle::Error("bad duration"));
  ASSERT_EQ(1u, sink->writes().size());
  // Fields are separated by single blanks; the level is padded to six characters and followed by
  // one blank, so ERROR gets two blanks before the message and INFO three.
  EXPECT_EQ("node7 QUINDLE 00000000-0000-0000-0000-000000000000 " + location(line) +
                " ERROR  ErrHandlingRequest Error while parsing timeout bad duration:\n",
            records()[0]);
}

TEST_F(LoggerTest, LevelNamesArePaddedInTheRecord) {
  std::shared_ptr<Log> log = make(kTraceLevel);
  int line = __LINE__ + 1;
  log->Trace("t", "m");
  log->Debug("t", "m");
  log->Info("t", "m");
  log->Warn("t", "m");
  log->Error("t", "E", "m");
  // Fatal writes the record and returns; the process is not ended.
  log->Fatal("t", "F", "m");  // writes and returns: the test goes on
  std::vector<std::string> want = {
      "node7 QUINDLE t " + location(line) + " TRACE  m\n",
      "node7 QUINDLE t " + location(line + 1) + " DEBUG  m\n",
      "node7 QUINDLE t " + location(line + 2) + " INFO   m\n",
      "node7 QUINDLE t " + location(line + 3) + " WARN   m\n",
      "node7 QUINDLE t " + location(line + 4) + " ERROR  E m\n",
      "node7 QUINDLE t " + location(line + 5) + " FATAL  F m\n",
  };
  EXPECT_EQ(want, records());
}

// Counts how often it is formatted, to see that dropped records format nothing.
struct CountingValue final : format::Formattable {
  // mutable because Format is const; it counts how many times the value was formatted.
  mutable int formatted = 0;
  void Format(format::State& state, char) const override {
    ++formatted;
    state.Write("v");
  }
};

TEST_F(LoggerTest, ThresholdTable) {
  struct Row {
    const char* name;
    logger::LogLevel threshold;
    // For example "IWEF" means Info, Warn, Error and Fatal are written, Trace and Debug are not.
    std::string written;  // initials of the levels written, Trace..Fatal
  } rows[] = {
      {"OFF", kOffLevel, ""},          {"unset", logger::LogLevel{}, "IWEF"}, {"FATAL", kFatalLevel, "F"},
      {"ERROR", kErrorLevel, "EF"},    {"WARN", kWarnLevel, "WEF"},           {"INFO", kInfoLevel, "IWEF"},
      {"DEBUG", kDebugLevel, "DIWEF"}, {"TRACE", kTraceLevel, "TDIWEF"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh sink for each row, made before make so the new logger writes into it.
    sink = std::make_shared<RecordWriter>();
    std::shared_ptr<Log> log = make(row.threshold);
    CountingValue v;
    log->Trace("x", "T%s", v);
    log->Debug("x", "D%s", v);
    log->Info("x", "I%s", v);
    log->Warn("x", "W%s", v);
    log->Error("x", "", "E%s", v);
    log->Fatal("x", "", "F%s", v);
    std::string written;
    // Each message is its letter then "v", so the third character from the end is the letter:
    // "...ERROR   Ev\n" yields E. With an empty code the blank before the message does not move
    // this position.
    for (const auto& r : records()) written += r.substr(r.size() - 3, 1);
    EXPECT_EQ(row.written, written);
    // Equal counts show that a record below the threshold never formats its arguments.
    EXPECT_EQ(static_cast<int>(row.written.size()), v.formatted);
  }
}

TEST_F(LoggerTest, LogLevelReportsTheThreshold) {
  // An unset level reports as INFO, the same as it filters in ThresholdTable.
  EXPECT_EQ(kInfoLevel, make(logger::LogLevel{})->LogLevel());
  EXPECT_EQ(kOffLevel, make(kOffLevel)->LogLevel());
  EXPECT_EQ(kTraceLevel, make(kTraceLevel)->LogLevel());
}

TEST_F(LoggerTest, MessageTable) {
  std::shared_ptr<Log> log = make();
  log->Error("t", "ErrX", "a %d b", 7);
  log->Error("t", "", "starts with a blank");
  log->Error("t", "Err%d", "code is part of the format", 5);
  log->Info("t", "");
  log->Info("t", "ends with a line feed\n");
  log->Info("t", "two\nlines");
  log->Info("t", "%d %d", 1);
  log->Info("t", "%d", 1, "extra");
  auto got = records();
  ASSERT_EQ(8u, got.size());
  auto message = [](const std::string& r) {
    // Both markers are 7 characters; +8 also skips the padding blank after the level so the
    // message starts there.
    return r.substr(r.find(" ERROR ") != std::string::npos ? r.find(" ERROR ") + 8 : r.find(" INFO  ") + 8);
  };
  EXPECT_EQ("ErrX a 7 b\n", message(got[0]));
  // An empty code still gets the blank before the message.
  EXPECT_EQ(" starts with a blank\n", message(got[1]));
  // The code is formatted along with the message, so its %d takes the 5.
  EXPECT_EQ("Err5 code is part of the format\n", message(got[2]));
  // An empty message leaves the padded level directly before the record's line feed.
  EXPECT_THAT(got[3], ::testing::EndsWith(": INFO   \n"));
  // A message's own trailing line feed is not doubled, while an inner one is written as \n.
  EXPECT_EQ("ends with a line feed\n", message(got[4]));
  EXPECT_EQ("two\\nlines\n", message(got[5]));
  // Missing and extra arguments show up in the text as %!d(MISSING) and %!(EXTRA ...) instead of
  // failing.
  EXPECT_EQ("1 %!d(MISSING)\n", message(got[6]));
  EXPECT_THAT(message(got[7]), StartsWith("1%!(EXTRA"));
}

// Whatever a message carries from outside (a file name, a request body, a
// request id), a text record stays one line: control characters and line
// separators are written escaped, every other byte as it is.
TEST_F(LoggerTest, EveryTextRecordIsOneLine) {
  struct Row {
    std::string arg;
    std::string want;  // the message as written, without the record's line feed
  } rows[] = {
      {"x\n2026/01/01 00:00:00.000000 vm QUINDLE 0 a/b.cpp:1: ERROR  ErrForged y",
       R"(open x\n2026/01/01 00:00:00.000000 vm QUINDLE 0 a/b.cpp:1: ERROR  ErrForged y: denied)"},
      {"a\r\nb\rc", R"(open a\r\nb\rc: denied)"},
      {"\x1b[31mred\x1b[0m", R"(open \x1b[31mred\x1b[0m: denied)"},
      {"tab\there", R"(open tab\there: denied)"},
      {std::string("nul\0bel\a\x7f", 9), R"(open nul\x00bel\x07\x7f: denied)"},
      {"nel\xC2\x85 csi\xC2\x9B ls\xE2\x80\xA8 ps\xE2\x80\xA9",
       R"(open nel\u0085 csi\u009b ls\u2028 ps\u2029: denied)"},
      // Bytes that are no control pass as they are, invalid UTF-8 included.
      {"bad\xFF\xC2\xE2\x80 nbsp\xC2\xA0 euro\xE2\x82\xAC back\\slash \\n",
       "open bad\xFF\xC2\xE2\x80 nbsp\xC2\xA0 euro\xE2\x82\xAC back\\slash \\n: denied"},
      // Only the one line feed that ends the message ends the record.
      {"ends\n\n", R"(open ends\n\n: denied)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.want);
    sink = std::make_shared<RecordWriter>();
    std::shared_ptr<Log> log = make();
    log->Info("t", "open %s: denied", row.arg);
    // The same argument with a line feed added: only that final line feed may end the record.
    log->Info("t", "%s", row.arg + "\n");
    ASSERT_EQ(2u, sink->writes().size());
    const std::string record = sink->writes()[0];
    // The only line feed is the last byte, so no argument can start a second, forged record.
    EXPECT_EQ(record.find('\n'), record.size() - 1) << record;
    EXPECT_EQ(record.substr(record.find(" INFO   ") + 8), row.want + "\n");
    // A line feed ending the message ends the record, and no other does.
    const std::string ended = sink->writes()[1];
    EXPECT_EQ(ended.find('\n'), ended.size() - 1) << ended;
  }

  // The transaction id comes from the request: escaped the same way.
  sink = std::make_shared<RecordWriter>();
  // Tab and the escape byte in the transaction id are escaped like message text.
  make()->Info("id\tx\x1b", "m");
  ASSERT_EQ(1u, sink->writes().size());
  EXPECT_THAT(sink->writes()[0], HasSubstr(R"( QUINDLE id\tx\x1b logger/)"));
}

TEST_F(LoggerTest, ContextKindHasAnEmptyTransactionField) {
  std::shared_ptr<Log> log = make(kTraceLevel);
  int line = __LINE__ + 1;
  // The ...C variants with a null context leave the transaction field empty, hence two blanks
  // after QUINDLE.
  log->InfoC(nullptr, "hello %s", "there");
  log->ErrorC(nullptr, "ErrX", "m");
  log->DebugC(nullptr, "d");
  auto got = records();
  ASSERT_EQ(3u, got.size());
  EXPECT_EQ("node7 QUINDLE  " + location(line) + " INFO   hello there\n", got[0]);
  EXPECT_EQ("node7 QUINDLE  " + location(line + 1) + " ERROR  ErrX m\n", got[1]);
  EXPECT_THAT(got[2], StartsWith("node7 QUINDLE  " + location(line + 2)));
}

// ---- Caller location -----------------------------------------------------

int wrapperCallLine = 0;

// noinline keeps a frame of its own, and the asm after the call keeps the call out of tail
// position, so a depth of 1 lands on the wrapper's caller.
__attribute__((noinline)) void wrapInfo(Log& log) {
  log.Info("t", "through a wrapper");
  asm volatile("" ::: "memory");
}

__attribute__((noinline)) void wrapInfoWithLevel(Log& log, int extra) {
  log.InfoWithLevel("t", extra, "through a wrapper");
  asm volatile("" ::: "memory");
}

// Callers whose last statement is the call that logs: an optimising
// compiler may turn such a call into a jump and drop the caller's frame,
// and the record would name the caller's caller.
int tailCallLine = 0;

// No barrier after the call: it may become a jump, and the record must still name tailCallLine,
// the line inside this function.
__attribute__((noinline)) void tailCallsWrapper(Log& log) {
  // Set before the call so it holds the line of the call below.
  tailCallLine = __LINE__ + 1;
  wrapInfoWithLevel(log, 1);
}

__attribute__((noinline)) void tailCallsLogEvent(Log& log, const Event& event) {
  tailCallLine = __LINE__ + 1;
  log.LogEvent(nullptr, event);
}

TEST_F(LoggerTest, CallerEndingInATailCallIsStillReported) {
  auto l = make();
  tailCallsWrapper(*l);
  // Keeps the test body's own call out of tail position.
  asm volatile("" ::: "memory");
  ASSERT_EQ(1u, records().size());
  EXPECT_THAT(records()[0], HasSubstr(" t " + location(tailCallLine) + " INFO "));

  Event event;
  event.Message = "m";
  tailCallsLogEvent(*l, event);
  asm volatile("" ::: "memory");
  ASSERT_EQ(2u, records().size());
  EXPECT_THAT(records()[1], HasSubstr(" " + location(tailCallLine) + " "));
}

TEST_F(LoggerTest, DirectCallReportsTheExactLine) {
  std::shared_ptr<Log> log = make();
  int line = __LINE__ + 1;
  log->Info("t", "direct");
  ASSERT_EQ(1u, records().size());
  EXPECT_THAT(records()[0], HasSubstr(" t " + location(line) + " INFO "));
}

TEST_F(LoggerTest, RelativeCallDepthOneReportsTheWrappersCaller) {
  auto l = make();
  // RelativeCallDepth in the configuration applies to every call of this logger.
  l->config().RelativeCallDepth = 1;
  // clang-format off
  wrapperCallLine = __LINE__; wrapInfo(*l);
  // clang-format on
  asm volatile("" ::: "memory");
  ASSERT_EQ(1u, records().size());
  EXPECT_THAT(records()[0], HasSubstr(" t " + location(wrapperCallLine) + " INFO "));
}

TEST_F(LoggerTest, WithLevelExtraDepthOneReportsTheWrappersCaller) {
  auto l = make();
  // clang-format off
  wrapperCallLine = __LINE__; wrapInfoWithLevel(*l, 1);
  // clang-format on
  asm volatile("" ::: "memory");
  ASSERT_EQ(1u, records().size());
  EXPECT_THAT(records()[0], HasSubstr(" t " + location(wrapperCallLine) + " INFO "));
}

TEST_F(LoggerTest, DepthBeyondTheCallChainGivesUnknownLocation) {
  auto l = make();
  wrapInfoWithLevel(*l, 10000);
  l->config().RelativeCallDepth = 1 << 20;
  wrapInfo(*l);
  auto got = records();
  ASSERT_EQ(2u, got.size());
  EXPECT_EQ("node7 QUINDLE t ????:0: INFO   through a wrapper\n", got[0]);
  EXPECT_EQ("node7 QUINDLE t ????:0: INFO   through a wrapper\n", got[1]);
}

TEST_F(LoggerTest, NegativeRelativeCallDepthCountsAsZero) {
  auto l = make();
  // A negative depth is treated as 0: the record names the direct call.
  l->config().RelativeCallDepth = -3;
  int line = __LINE__ + 1;
  l->Info("t", "m");
  ASSERT_EQ(1u, records().size());
  EXPECT_THAT(records()[0], HasSubstr(" " + location(line) + " "));
}

TEST(LoggerPathTest, ShortenKeepsTheLastTwoElements) {
  struct Row {
    const char* in;
    const char* out;
  } rows[] = {
      {"/build/src/handler/requestcycle", "handler/requestcycle"},
      {"a/b/c/d", "c/d"},
      {"requestcycle", "requestcycle"},
      {"????", "????"},
      {"a/b", "a/b"},
      {"/a/b", "/a/b"},  // the slash at position 0 is never examined
      {"//b", "//b"},
      {"x//b", "/b"},
      {"", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.in);
    EXPECT_EQ(row.out, internal::shortenPath(row.in));
  }
}

TEST(LoggerTimeTest, DateAndTimeAreUTCWithTruncatedMicroseconds) {
  struct Row {
    int64_t seconds;
    int64_t nanos;
    const char* want;
  } rows[] = {
      {1735787045, 6999, "2025/01/02 03:04:05.000006"}, {0, 0, "1970/01/01 00:00:00.000000"},
      {-1, 999999999, "1969/12/31 23:59:59.999999"},    {1709647629, 4512337, "2024/03/05 14:07:09.004512"},
      {951782400, 0, "2000/02/29 00:00:00.000000"},     {253402300799, 0, "9999/12/31 23:59:59.000000"},
      {253402300800, 0, "10000/01/01 00:00:00.000000"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.want);
    std::string out;
    internal::formatTime(out, row.seconds, row.nanos);
    EXPECT_EQ(row.want, out);
  }
}

// ---- Concurrency ---------------------------------------------------------

// Fails the test unless every write is exactly one whole record.
class WholeRecordWriter final : public io::Writer {
 public:
  Status Write(std::string_view data) override {
    // More than the 27-character date and time, exactly one line feed at the end, and the INFO
    // marker present.
    bool whole = data.size() > 27 && data.back() == '\n' && data.find('\n') == data.size() - 1 &&
                 data.find(" INFO   ") != std::string_view::npos;
    if (!whole) broken.fetch_add(1);
    count.fetch_add(1);
    return {};
  }
  // Atomic because the two logging threads may write to the same writer at once.
  std::atomic<int> broken{0};
  std::atomic<int> count{0};
};

TEST_F(LoggerTest, RecordsFromTwoThreadsStayWholeWhileTheWriterIsReplaced) {
  auto l = make();
  auto first = std::make_shared<WholeRecordWriter>();
  auto second = std::make_shared<WholeRecordWriter>();
  l->SetWriter(first);
  constexpr int kPerThread = 2000;
  auto work = [&](int id) {
    for (int i = 0; i < kPerThread; ++i) l->Info("tx", "thread %d record %d", id, i);
  };
  // The 60-second bound lets a hang among the logging threads fail this test instead of blocking
  // the run.
  io::testing::FinishWithin(std::chrono::seconds(60), "the logging threads", [&] {
    std::thread a(work, 1);
    std::thread b(work, 2);
    // Alternates the two writers 200 times while both threads log.
    for (int i = 0; i < 200; ++i) l->SetWriter(i % 2 ? first : second);
    a.join();
    b.join();
  });
  EXPECT_EQ(0, first->broken.load());
  EXPECT_EQ(0, second->broken.load());
  // 4000 writes in all: every record reaches exactly one writer, even while the writer is being
  // replaced.
  EXPECT_EQ(2 * kPerThread, first->count.load() + second->count.load());
}

// ---- Writers and outputs -------------------------------------------------

class ClosingWriter final : public io::WriteCloser {
 public:
  Status Write(std::string_view) override { return {}; }
  Status Close() override {
    ++closes;
    // Counts every Close and reports a failure, so any call to it would show.
    return std::unexpected(quindle::Error("close failed"));
  }
  int closes = 0;
};

TEST_F(LoggerTest, SetWriterWrapsTheWriterSoClosingNeverReachesIt) {
  auto l = make();
  auto inner = std::make_shared<ClosingWriter>();
  l->SetWriter(inner);
  // SetWriter holds the given writer wrapped in a nopCloser.
  auto current = std::dynamic_pointer_cast<nopCloser>(l->GetWriter());
  ASSERT_NE(nullptr, current);
  EXPECT_EQ(inner, current->inner());
  l->SetWriter(std::make_shared<io::StringWriter>());
  // Replacing the writer closes only the wrapper; the inner writer never sees Close.
  EXPECT_EQ(0, inner->closes);
}

TEST_F(LoggerTest, SetWriterWithNullDropsRecords) {
  auto l = make();
  l->SetWriter(nullptr);
  l->Info("t", "dropped");
  EXPECT_TRUE(sink->writes().empty());
}

TEST_F(LoggerTest, WithGivesAnIndependentCopyOnTheSameWriter) {
  auto l = make();
  // With({}) copies the logger: new object, same writer.
  auto derived = l->With({});
  ASSERT_NE(nullptr, derived);
  EXPECT_NE(static_cast<Log*>(l.get()), derived.get());
  derived->Info("t", "from the copy");
  ASSERT_EQ(1u, records().size());
  auto* impl = dynamic_cast<loggerImpl*>(derived.get());
  ASSERT_NE(nullptr, impl);
  // Changing the copy's configuration leaves the original's alone.
  impl->config().ServiceName = "OTHER";
  EXPECT_EQ("QUINDLE", l->config().ServiceName);
}

TEST_F(LoggerTest, DestinationsChooseTheWriter) {
  struct Row {
    const char* name;
    Destination dest;
    std::shared_ptr<io::Writer> inner;  // nullptr: a discarding sink
  } rows[] = {
      {"STDOUT", kStdoutDestination, io::Stdout()},
      {"STDERR", kStderrDestination, io::Stderr()},
      {"DISCARD", kDiscardDestination, nullptr},
      {"MEMORY", kMemoryDestination, nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Config cfg;
    cfg.Name = "dest";
    cfg.Destination = row.dest;
    auto l = loggerImpl::New(cfg);
    auto w = std::dynamic_pointer_cast<nopCloser>(l->GetWriter());
    ASSERT_NE(nullptr, w);
    if (row.inner) {
      EXPECT_EQ(row.inner, w->inner());
    } else {
      // Discard and memory both end up writing into a DiscardWriter inside the wrapper.
      EXPECT_NE(nullptr, std::dynamic_pointer_cast<io::DiscardWriter>(w->inner()));
    }
    EXPECT_EQ(row.dest, l->config().Destination);
  }
}

TEST_F(LoggerTest, DestinationOutOfRangeBecomesFile) {
  // Each of these orders counts as out of range and is replaced by the file destination.
  for (int64_t order : {0, 5, -1, 7}) {
    SCOPED_TRACE(order);
    Config cfg;
    cfg.Name = "range";
    cfg.Destination = Destination{order, "\"ODD\""};
    cfg.MaxSize = -1;
    auto l = loggerImpl::New(cfg);
    EXPECT_EQ(kFileDestination, l->config().Destination);
    // A MaxSize of -1 for a file is replaced by the default 20.
    EXPECT_EQ(20, l->config().MaxSize);
    // The rotating writer is held directly: closing the writer closes the file.
    EXPECT_EQ(nullptr, std::dynamic_pointer_cast<nopCloser>(l->GetWriter()));
  }
}

TEST_F(LoggerTest, FileSettingsAreLeftAloneForOtherDestinations) {
  Config cfg;
  cfg.Name = "stderr-only";
  cfg.Destination = kStderrDestination;
  cfg.MaxSize = -1;
  auto l = loggerImpl::New(cfg);
  // Outside the file destination MaxSize keeps its -1 and the other file settings stay at their
  // zero values.
  EXPECT_EQ(-1, l->config().MaxSize);
  EXPECT_EQ(0, l->config().MaxAge);
  EXPECT_EQ(0, l->config().MaxBackups);
  EXPECT_EQ("", l->config().FileName);
}

TEST_F(LoggerTest, EmptyConfigGetsEveryDefault) {
  auto l = loggerImpl::New(Config{});
  const Config& c = l->config();
  std::string process = util::ProcessName();
  EXPECT_EQ(process, c.Name);
  EXPECT_EQ("Text", c.LogFormat);
  EXPECT_EQ("-", c.Filler);
  EXPECT_EQ(process, c.ServiceName);
  EXPECT_EQ(logger::LogLevel{}, c.LogLevel);
  EXPECT_EQ(kInfoLevel, l->LogLevel());
  EXPECT_EQ(kFileDestination, c.Destination);
  // The default file is <process name>.log in the invocation directory.
  EXPECT_EQ(util::CleanPath(util::InvocationPath() + "/" + process + ".log"), c.FileName);
  EXPECT_EQ(20, c.MaxSize);
  EXPECT_EQ(30, c.MaxAge);
  EXPECT_EQ(5, c.MaxBackups);
  EXPECT_EQ("node7", l->hostName());
}

TEST_F(LoggerTest, HostNameFallsBackToTheFiller) {
  // With no host name reported, the filler stands in: "-" by default, else Config.Filler.
  util::SetHostnameQueryForTest([] { return std::optional<std::string>(); });
  Config cfg;
  cfg.Name = "nohost";
  cfg.Destination = kDiscardDestination;
  EXPECT_EQ("-", loggerImpl::New(cfg)->hostName());
  cfg.Filler = "unknown-host";
  EXPECT_EQ("unknown-host", loggerImpl::New(cfg)->hostName());
}

TEST_F(LoggerTest, SyncFlushesOnlyWhatTheCoreOwns) {
  for (auto dest : {kFileDestination, kDiscardDestination, kMemoryDestination}) {
    Config cfg;
    cfg.Name = "sync";
    cfg.Destination = dest;
    // Sync succeeds for file, discard and memory.
    EXPECT_TRUE(loggerImpl::New(cfg)->Sync().has_value()) << dest.value;
  }
  // Standard error on a pipe cannot be flushed: the error comes back.
  Config cfg;
  cfg.Name = "sync";
  cfg.Destination = kStderrDestination;
  auto l = loggerImpl::New(cfg);
  int fds[2];
  ASSERT_EQ(0, ::pipe(fds));
  int saved = ::dup(STDERR_FILENO);
  ASSERT_GE(saved, 0);
  ::dup2(fds[1], STDERR_FILENO);
  Status st = l->Sync();
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ::close(fds[0]);
  ::close(fds[1]);
  ASSERT_FALSE(st.has_value());
  // Flushing a pipe fails and Sync returns that error instead of hiding it.
  EXPECT_EQ("sync /dev/stderr: invalid argument", st.error().Message());
}

TEST(LoggerCoreConfigTest, TextAndJSONSettings) {
  Config text;
  text.LogLevel = kWarnLevel;
  text.Destination = kStderrDestination;
  // Text format: JSON encoding with lowercase keys, epoch-second times, short callers, errors with
  // stack traces, and sampling of the first 100 records per second, then every 100th.
  logcore::Config c = GetCoreConfig(text);
  EXPECT_EQ(logcore::Level::kWarn, c.level);
  EXPECT_FALSE(c.disableCaller);
  EXPECT_EQ(logcore::Level::kError, c.stacktraceLevel);
  ASSERT_TRUE(c.sampling.has_value());
  EXPECT_EQ((logcore::SamplingConfig{1'000'000'000, 100, 100}), *c.sampling);
  EXPECT_EQ("json", c.encoding);
  EXPECT_EQ("msg", c.encoder.messageKey);
  EXPECT_EQ("level", c.encoder.levelKey);
  EXPECT_EQ("ts", c.encoder.timeKey);
  EXPECT_EQ("logger", c.encoder.nameKey);
  EXPECT_EQ("caller", c.encoder.callerKey);
  EXPECT_EQ("", c.encoder.functionKey);
  EXPECT_EQ("stacktrace", c.encoder.stacktraceKey);
  EXPECT_EQ("\n", c.encoder.lineEnding);
  EXPECT_EQ(logcore::LevelEncoding::kLowercase, c.encoder.levelEncoding);
  EXPECT_EQ(logcore::TimeEncoding::kEpochSeconds, c.encoder.timeEncoding);
  EXPECT_EQ(logcore::CallerEncoding::kShort, c.encoder.callerEncoding);
  EXPECT_EQ(std::vector<std::string>{"stderr"}, c.outputPaths);
  EXPECT_EQ(std::vector<std::string>{"stderr"}, c.errorOutputPaths);

  Config json = text;
  json.LogFormat = "JSON";
  logcore::EncoderConfig want;
  want.callerKey = "Caller";
  // JSON format: a default EncoderConfig except for the Caller key, RFC 3339 nanosecond times and
  // short callers.
  want.timeEncoding = logcore::TimeEncoding::kRFC3339Nano;
  want.callerEncoding = logcore::CallerEncoding::kShort;
  EXPECT_EQ(want, GetCoreConfig(json).encoder);

  Config lower = text;
  lower.LogFormat = "json";
  // Format names are compared case-sensitively: "json" gets the text settings.
  EXPECT_EQ("msg", GetCoreConfig(lower).encoder.messageKey);
}

TEST(LoggerCoreConfigTest, LevelsAndOutputPaths) {
  struct LevelRow {
    logger::LogLevel level;
    logcore::Level core;
  } levels[] = {
      {kTraceLevel, logcore::Level::kDebug},
      {kDebugLevel, logcore::Level::kDebug},
      {kInfoLevel, logcore::Level::kInfo},
      {kWarnLevel, logcore::Level::kWarn},
      {kErrorLevel, logcore::Level::kError},
      {kFatalLevel, logcore::Level::kDPanic},
      {kOffLevel, logcore::Level::kInfo},
      {logger::LogLevel{}, logcore::Level::kInfo},
      {logger::LogLevel{50, "DEBUG ", ""}, logcore::Level::kInfo},  // all fields count
  };
  for (const auto& row : levels) {
    SCOPED_TRACE(row.level.name);
    Config cfg;
    cfg.LogLevel = row.level;
    EXPECT_EQ(row.core, GetCoreConfig(cfg).level);
  }
  struct DestRow {
    Destination dest;
    std::vector<std::string> paths;
    Destination stored;
  } dests[] = {
      {kStdoutDestination, {"stdout"}, kStdoutDestination},    {kStderrDestination, {"stderr"}, kStderrDestination},
      {kMemoryDestination, {"memory://"}, kMemoryDestination}, {kFileDestination, {}, kFileDestination},
      {kDiscardDestination, {}, kDiscardDestination},          {Destination{9, "\"X\""}, {}, kFileDestination},
  };
  for (const auto& row : dests) {
    SCOPED_TRACE(row.dest.value);
    Config cfg;
    cfg.Destination = row.dest;
    EXPECT_EQ(row.paths, GetCoreConfig(cfg).outputPaths);
    // GetCoreConfig also writes back into cfg: an out-of-range destination comes back as the file
    // destination.
    EXPECT_EQ(row.stored, cfg.Destination);
  }
}

TEST_F(LoggerTest, FileDestinationWritesThroughTheRotatingWriter) {
  io::testing::TempDir dir;
  // The sub directory does not exist yet; the file writer creates it with the file on the first
  // record.
  std::string file = dir.path() + "/sub/app.log";
  Config cfg;
  cfg.Name = "file";
  cfg.ServiceName = "QUINDLE";
  cfg.FileName = file;
  auto l = loggerImpl::New(cfg);
  EXPECT_NE(0, ::access(file.c_str(), F_OK));  // nothing opened before the first record
  int line = __LINE__ + 1;
  l->Info("t", "to the file");
  auto read = [&] {
    std::string text;
    if (FILE* f = std::fopen(file.c_str(), "r")) {
      char buf[4096];
      size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
      std::fclose(f);
    }
    return text;
  };
  EXPECT_EQ("node7 QUINDLE t " + location(line) + " INFO   to the file\n", untimed(read()));
  // Replacing the writer closes the file; later records go to the new one.
  l->SetWriter(sink);
  l->Info("t", "elsewhere");
  EXPECT_EQ(1u, sink->writes().size());
  EXPECT_EQ(std::string::npos, read().find("elsewhere"));
}

// ---- Registry --------------------------------------------------------------

// Another module's static initialisation may ask for a logger before this
// module's own start-up code has run: the registry must be there all the same.
const bool discardSeenDuringStaticInit = GetViaName("Discard-Logger") != nullptr;

// Reads a flag computed during static initialisation, before main and before any test ran.
TEST(LoggerRegistryTest, RegistryIsReadyDuringStaticInitialisation) { EXPECT_TRUE(discardSeenDuringStaticInit); }

TEST_F(LoggerTest, DuplicateNameReturnsTheRegisteredLoggerAndAnError) {
  Config cfg;
  // Registration lasts for the whole process, so this name is used by no other test.
  cfg.Name = "Audit Trail";
  cfg.Destination = kDiscardDestination;
  CreateResult first = Create(cfg);
  ASSERT_FALSE(first.error.has_value()) << first.error->Message();
  cfg.Destination = kStderrDestination;
  // The second Create changes only the destination and still gets the first logger back, along
  // with an error.
  CreateResult second = Create(cfg);
  EXPECT_EQ(first.log, second.log);
  ASSERT_TRUE(second.error.has_value());
  // The file named in the error takes the logger's name with its blank removed: "Audit Trail"
  // becomes <process>-AuditTrail.log.
  std::string file = util::CleanPath(util::InvocationPath() + "/" + util::ProcessName() + "-AuditTrail.log");
  EXPECT_EQ("LoggerAlreadyInitialized for name :: Audit Trail and File :: " + file, second.error->Message());
  // The registered logger keeps its own configuration.
  EXPECT_EQ(kDiscardDestination, std::dynamic_pointer_cast<loggerImpl>(first.log)->config().Destination);
  EXPECT_EQ(kStderrDestination, cfg.Destination);  // the caller's record is never changed
}

TEST_F(LoggerTest, DiscardLoggerExistsFromStartUp) {
  // Discard-Logger is registered at start-up and discards what it is given.
  auto discard = std::dynamic_pointer_cast<loggerImpl>(GetViaName("Discard-Logger"));
  ASSERT_NE(nullptr, discard);
  EXPECT_EQ(kDiscardDestination, discard->config().Destination);
  discard->Info("t", "disappears");

  Config again;
  again.Name = "Discard-Logger";
  CreateResult r = Create(again);
  EXPECT_EQ(std::shared_ptr<Log>(discard), r.log);
  ASSERT_TRUE(r.error.has_value());
  // Creating it again fails the same way as any duplicate name.
  EXPECT_THAT(r.error->Message(), ::testing::EndsWith(util::ProcessName() + "-Discard-Logger.log"));
}

TEST_F(LoggerTest, UnknownNameThrowsLoggerNotFound) {
  try {
    GetViaName("no-such-logger");
    FAIL() << "no exception";
  } catch (const LoggerNotFound& e) {
    EXPECT_STREQ("logger with Name: no-such-logger does not exist", e.what());
  }
  // A failed lookup registers nothing.
  EXPECT_THROW(GetViaName("no-such-logger"), LoggerNotFound);  // still not registered
}

TEST_F(LoggerTest, GetCreatesTheDefaultLoggerOnce) {
  // The first Get creates the default logger; later calls return the same object.
  std::shared_ptr<Log> a = Get();
  std::shared_ptr<Log> b = Get();
  ASSERT_NE(nullptr, a);
  EXPECT_EQ(a, b);
  // The default logger answers to both the empty name and the process name.
  EXPECT_EQ(a, GetViaName(""));
  EXPECT_EQ(a, GetViaName(util::ProcessName()));
  auto impl = std::dynamic_pointer_cast<loggerImpl>(a);
  ASSERT_NE(nullptr, impl);
  EXPECT_EQ(kFileDestination, impl->config().Destination);
  EXPECT_EQ(util::CleanPath(util::InvocationPath() + "/" + util::ProcessName() + ".log"), impl->config().FileName);
  EXPECT_EQ(20, impl->config().MaxSize);
  EXPECT_EQ(5, impl->config().MaxBackups);
  EXPECT_EQ(30, impl->config().MaxAge);
  // Nothing is written before the first record.
  EXPECT_NE(0, ::access(impl->config().FileName.c_str(), F_OK));
}

}  // namespace
}  // namespace quindle::logger
