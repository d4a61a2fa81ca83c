// The records name the lines of the logging calls, which depend on how the
// calls are laid out; this file keeps its own layout.
// clang-format off
// Structured records ("JSON" format), LogEvent and With, through the real
// structured core.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <algorithm>
#include <cctype>
#include <sstream>

#include "common/contextutil/context.h"
#include "common/runtime/logger/log_testing.h"
#include "common/runtime/logger/logger.h"
#include "common/runtime/logger/logger_internal.h"
#include "common/runtime/util/util.h"
#include "platform/io/io_testing.h"

namespace quindle::logger {
namespace {

using testing::RecordWriter;
using ::testing::ElementsAre;

// Transaction id given to Error in WorkedExample; the record carries it unchanged as the
// CorrelationId.
constexpr std::string_view kNilTx = "00000000-0000-0000-0000-000000000000";

// True for an RFC 3339 UTC time: 2024-03-05T14:07:09[.fraction]Z.
bool isUTCTime(std::string_view t) {
  // Each 'd' stands for one digit and every other character must match itself, so the date and
  // time part is 19 characters, for example "2024-03-05T14:07:09".
  const std::string_view shape = "dddd-dd-ddTdd:dd:dd";
  // The shape must be followed by at least the closing 'Z', so "2024-03-05T14:07:09Z" (20
  // characters) is the shortest time accepted.
  if (t.size() < shape.size() + 1 || t.back() != 'Z') return false;
  for (size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(t[i])) : t[i] != shape[i]) {
      return false;
    }
  }
  // frac is whatever lies between the seconds and the 'Z': ".004512337" for
  // "2024-03-05T14:07:09.004512337Z", empty for a time without a fraction.
  std::string_view frac = t.substr(shape.size(), t.size() - shape.size() - 1);
  if (frac.empty()) return true;
  // A fraction is a dot and one to nine digits, hence sizes 2 to 10; a bare dot or more than nine
  // digits is rejected.
  if (frac[0] != '.' || frac.size() < 2 || frac.size() > 10) return false;
  for (char c : frac.substr(1)) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// The one "Date":"<RFC 3339 UTC time>" -> "Date":"T"; fails on any other form.
std::string masked(const std::string& record) {
  // Only the first Date key is replaced; a record without one comes back unchanged, so
  // non-structured writes pass through.
  const std::string key = "\"Date\":\"";
  size_t at = record.find(key);
  if (at == std::string::npos) return record;
  size_t from = at + key.size();
  size_t to = record.find('"', from);
  // A Date value without a closing quote, a value that is not a UTC time, and a second Date key
  // after the first each fail the test.
  EXPECT_NE(to, std::string::npos) << record;
  if (to == std::string::npos) return record;
  EXPECT_TRUE(isUTCTime(std::string_view(record).substr(from, to - from))) << record;
  EXPECT_EQ(record.find(key, to), std::string::npos) << record;
  // Keeps the opening quote and everything from the closing quote on, so
  // "Date":"2024-03-05T14:07:09.1Z" becomes "Date":"T" and records compare without regard to the
  // clock.
  return record.substr(0, from) + "T" + record.substr(to);
}

// Builds the Caller field as the core writes it: the source path shortened to its last two
// elements, a colon and the line, for example "logger/logger_structured_test.cpp:112".
std::string caller(int line) {
  return R"("Caller":"logger/logger_structured_test.cpp:)" + std::to_string(line) + R"(")";
}

// node7 comes from the hostname query stubbed in SetUp, QUINDLE from the ServiceName that config
// sets.
const std::string kHostService = R"("Host":{"HostName":"node7"},"Service":{"Name":"QUINDLE"})";

class StructuredTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Fixes the host name every record carries; TearDown passes nullptr to drop the stub again so
    // other tests query the real host.
    util::SetHostnameQueryForTest([] { return std::optional<std::string>("node7"); });
  }
  void TearDown() override { util::SetHostnameQueryForTest(nullptr); }

  // Discard as the destination means New opens no file; each test chooses only the level and the
  // format.
  Config config(logger::LogLevel level, std::string format) {
    Config cfg;
    cfg.Name = "structured";
    cfg.ServiceName = "QUINDLE";
    cfg.LogLevel = level;
    cfg.LogFormat = std::move(format);
    cfg.Destination = kDiscardDestination;
    return cfg;
  }

  // An unregistered logger whose text records and structured records both
  // go to sink; the core has the settings Create gives a FILE logger.
  std::shared_ptr<loggerImpl> make(logger::LogLevel level = kInfoLevel,
                                   std::string format = "JSON") {
    Config cfg = config(level, std::move(format));
    auto l = loggerImpl::New(cfg);
    l->SetWriter(sink);
    // setCore replaces the core New built with a synchronous one writing into the same sink,
    // configured from GetCoreConfig(cfg), so its level and encoding are those the configuration
    // gives.
    l->setCore(buildLoggerSyncWriter(sink, GetCoreConfig(cfg)));
    return l;
  }

  std::vector<std::string> records() const {
    std::vector<std::string> out;
    // Every write is masked, so a record whose Date is missing or malformed fails the test here.
    for (const auto& w : sink->writes()) out.push_back(masked(w));
    return out;
  }

  std::shared_ptr<RecordWriter> sink = std::make_shared<RecordWriter>();
};

TEST_F(StructuredTest, WorkedExample) {
  auto l = make();
  // __LINE__ + 1 is the line on which the logging call below starts, the line its Caller field
  // must name.
  int line = __LINE__ + 1;
  l->Error(kNilTx, "ErrHandlingRequest", "Error while parsing timeout %s:",
           quindle::Error("bad duration"));
  contextutil::Context noRecord;
  // ErrorC with a Context holding no request data yields an empty Resource, where Error with a
  // transaction id yields a CorrelationId.
  l->ErrorC(&noRecord, "ErrHandlingRequest", "Error while parsing timeout %s:",
            quindle::Error("bad duration"));
  // The %s takes the error's text, and the Message is the code, a blank, then the formatted text.
  const std::string event =
      R"("Event":{"Date":"T","Type":"ERROR","Message":"ErrHandlingRequest Error while parsing timeout bad duration:"})";
  // caller(line + 3) names the ErrorC call, which starts three lines after the Error call.
  EXPECT_THAT(records(),
              ElementsAre("{" + caller(line) + "," + event + "," + kHostService +
                              R"(,"Resource":{"CorrelationId":"00000000-0000-0000-0000-000000000000"}})"
                              "\n",
                          "{" + caller(line + 3) + "," + event + "," + kHostService +
                              R"(,"Resource":{}})"
                              "\n"));
}

TEST_F(StructuredTest, EdgeCasesOfTheContent) {
  // TRACE threshold, so every level written below reaches the core.
  auto l = make(kTraceLevel);
  int line = __LINE__ + 1;
  // An empty transaction id leaves Resource empty; an empty message drops the Message key, as the
  // second record shows.
  l->Info("", "no transaction");
  l->Info("T", "");
  l->Info("T", "q\"b\\t\tx\x01<&>");
  l->Fatal("T", "ErrX", "m");  // written, and the process goes on
  // want wraps the event and resource fields in the parts every record shares.
  auto want = [&](int at, const std::string& event, const std::string& resource) {
    return "{" + caller(at) + R"(,"Event":{"Date":"T",)" + event + "}," + kHostService +
           R"(,"Resource":{)" + resource + "}}\n";
  };
  EXPECT_THAT(records(),
              ElementsAre(want(line, R"("Type":"INFO","Message":"no transaction")", ""),
                          want(line + 1, R"("Type":"INFO")", R"("CorrelationId":"T")"),
                          want(line + 2, R"("Type":"INFO","Message":"q\"b\\t\tx\u0001<&>")",
                               R"("CorrelationId":"T")"),
                          want(line + 3, R"("Type":"FATAL","Message":"ErrX m")",
                               R"("CorrelationId":"T")")));
}

TEST_F(StructuredTest, CoreSeverityFollowsTheLevel) {
  // A core at its level above error takes FATAL records only.
  auto l = make(kTraceLevel);
  Config cfg = config(kFatalLevel, "JSON");
  // The logger's own threshold stays TRACE and lets all three calls pass; only the core's FATAL
  // level decides what is written.
  l->setCore(buildLoggerSyncWriter(sink, GetCoreConfig(cfg)));
  l->Error("T", "E", "dropped by the core");
  l->Warn("T", "dropped by the core");
  l->Fatal("T", "F", "kept");
  ASSERT_EQ(sink->writes().size(), 1u);
  EXPECT_NE(sink->writes()[0].find(R"("Type":"FATAL")"), std::string::npos);
}

TEST_F(StructuredTest, ResourceFromTheRequestContext) {
  auto l = make(kTraceLevel);
  contextutil::contextData d;
  d.RequestID = "R";
  // contextData stored by value is read: the Resource gets RequestId R.
  contextutil::Context ctx = contextutil::Context().WithValue(contextutil::kCorrelationIDKey, d);
  l->DebugC(&ctx, "m");
  contextutil::Context byPointer =
      contextutil::Context().WithValue(contextutil::kCorrelationIDKey, &d);
  l->DebugC(&byPointer, "m");

  // Plain operations read the logger's own context; the transaction id
  // stands in for an empty TransactionID.
  contextutil::contextData all{"P", "V", "Pr", "U", "Co", "S", "E", "A", "C", "", "R"};
  contextutil::Context full = contextutil::Context().WithValue(contextutil::kCorrelationIDKey, all);
  l->setContext(&full);
  l->Info("T", "m");
  all.TransactionID = "X";
  contextutil::Context withTx = contextutil::Context().WithValue(contextutil::kCorrelationIDKey, all);
  l->setContext(&withTx);
  l->Info("T", "m");
  // Clears the logger's context before full and withTx, declared after l, are destroyed.
  l->setContext(nullptr);

  auto recs = records();
  ASSERT_EQ(recs.size(), 4u);
  EXPECT_THAT(recs[0], ::testing::EndsWith(R"("Resource":{"RequestId":"R"}})"
                                           "\n"));
  EXPECT_THAT(recs[1], ::testing::EndsWith(R"("Resource":{}})"
                                           "\n"));
  const std::string rest =
      R"("UserId":"U","CompanyId":"Co","SiteId":"S","AgentId":"A","EndpointId":"E","RequestId":"R"}})"
      "\n";
  EXPECT_THAT(recs[2], ::testing::EndsWith(
                           R"("Resource":{"ClientId":"C","PartnerId":"P","CorrelationId":"T",)" + rest));
  EXPECT_THAT(recs[3], ::testing::EndsWith(
                           R"("Resource":{"ClientId":"C","PartnerId":"P","CorrelationId":"X",)" + rest));
}

TEST(ResourceFromContextTest, Cases) {
  // With a null or an empty Context, CorrelationID falls back to the transaction id passed in.
  EXPECT_EQ(getResourceFromContext(nullptr, "T").CorrelationID, "T");
  contextutil::Context empty;
  EXPECT_EQ(getResourceFromContext(&empty, "T").CorrelationID, "T");
  contextutil::contextData d;
  d.VendorID = "V";
  d.ProductID = "P";
  d.TransactionID = "X";
  auto ctx = empty.WithValue(contextutil::kCorrelationIDKey, d);
  std::string json;
  // A TransactionID in the context wins over the one passed in. This JSON spells the key
  // CorrelationID and has no VendorID or ProductID key.
  ASSERT_TRUE(getResourceFromContext(&ctx, "T").AppendJSON(json, true));
  EXPECT_EQ(json, R"({"CorrelationID":"X"})");

  DataMap data{{"k", Value(1)}};
  // A null context: message and data are carried over, LogLevel stays empty and the CorrelationID
  // comes from the transaction id.
  LogContent c = structureLogData("m", &data, nullptr, "T");
  EXPECT_EQ(c.Event.Message, "m");
  EXPECT_EQ(c.Event.Data.size(), 1u);
  EXPECT_EQ(c.Event.LogLevel, "");
  EXPECT_EQ(c.Resource.CorrelationID, "T");
}

// noinline keeps wrapped a frame of its own, and the empty asm after the call keeps the call out
// of tail position, so an extra depth of 1 skips exactly this frame.
[[gnu::noinline]] void wrapped(Log& log) {
  log.InfoWithLevel("T", 1, "m");
  asm volatile("");
}

TEST_F(StructuredTest, ExtraDepthReportsTheWrappersCaller) {
  auto l = make();
  int line = __LINE__ + 1;
  wrapped(*l);
  ASSERT_EQ(sink->writes().size(), 1u);
  // The record names the line of the wrapped call in the test body, not the line inside wrapped.
  EXPECT_THAT(sink->writes()[0], ::testing::StartsWith("{" + caller(line) + ","));
}

TEST_F(StructuredTest, ExtraDepthBeyondTheChainLeavesCallerOut) {
  auto l = make();
  // A depth far past the stack leaves no frame to report, so the Caller key is left out and the
  // record starts with Event.
  l->InfoWithLevel("T", 100000, "m");
  ASSERT_EQ(sink->writes().size(), 1u);
  EXPECT_THAT(sink->writes()[0], ::testing::StartsWith(R"({"Event":)"));
}

Event auditEvent() {
  Event e;
  // Seconds, nanoseconds and an offset of 3600 seconds, which the text form renders as
  // 2024-03-05T15:07:09.004512337+01:00.
  e.Date = timefmt::Time{1709647629, 4512337, 3600};
  e.LogLevel = "audit";
  e.Message = "a<b";
  auto err = std::make_shared<logger::Error>();
  err->ID = "E1";
  e.Error = err;
  // Keys given as z then a; both forms of the event write them sorted, a first.
  e.Data = {{"z", Value(1)}, {"a", Value("x")}};
  return e;
}

TEST_F(StructuredTest, LogEventOnATextLoggerIgnoresTheThreshold) {
  // Threshold OFF, yet LogEvent writes: events on a text logger bypass the threshold.
  auto l = make(kOffLevel, "Text");
  Event e = auditEvent();
  int line = __LINE__ + 1;
  l->LogEvent(nullptr, e);
  ASSERT_EQ(sink->writes().size(), 1u);
  std::string rec = sink->writes()[0].substr(27);  // without date and time
  EXPECT_EQ(rec, "node7 QUINDLE  logger/logger_structured_test.cpp:" + std::to_string(line) +
                     ": audit " +
                     R"({"Event":{"Date":"2024-03-05T15:07:09.004512337+01:00","Type":"audit",)"
                     R"("Message":"a\u003cb","Error":{"Id":"E1"},"Data":{"a":"x","z":1}},)"
                     R"("Resource":{}})"
                     "\n");
  EXPECT_EQ(e.LogLevel, "audit");  // the caller's event is not changed
}

TEST_F(StructuredTest, LogEventOnATextLoggerFallsBackToTheDetailedForm) {
  // An empty LogLevel together with an unsupported Data value gives the detailed dump instead of
  // the JSON form.
  auto l = make(kInfoLevel, "Text");
  Event e;
  e.LogLevel = "";
  e.Data = {{"f", Value::Unsupported("func()")}};
  l->LogEvent(nullptr, e);
  ASSERT_EQ(sink->writes().size(), 1u);
  std::string rec = sink->writes()[0];
  // A zero Date prints as 0001-01-01T00:00:00Z, and the unsupported value prints inside angle
  // brackets.
  EXPECT_NE(rec.find("  {Event:{Date:0001-01-01T00:00:00Z Source: LogLevel: "), std::string::npos)
      << rec;
  EXPECT_NE(rec.find("Data:map[f:<func()>]"), std::string::npos) << rec;
}

TEST_F(StructuredTest, LogEventOnAJSONLogger) {
  auto warn = make(kWarnLevel);
  warn->LogEvent(nullptr, auditEvent());
  EXPECT_TRUE(sink->writes().empty());  // the core drops info

  auto l = make(kInfoLevel);
  Event e = auditEvent();
  // The blanks around audit are trimmed: the record's Type is "audit".
  e.LogLevel = " audit ";
  contextutil::contextData d;
  d.RequestID = "R";
  auto ctx = contextutil::Context().WithValue(contextutil::kCorrelationIDKey, d);
  int line = __LINE__ + 1;
  l->LogEvent(&ctx, e);
  ASSERT_EQ(sink->writes().size(), 1u);
  // The current time replaces the event's own Date; Error says "ID" here.
  EXPECT_EQ(masked(sink->writes()[0]),
            "{" + caller(line) +
                R"(,"Event":{"Date":"T","Type":"audit","Message":"a<b","Error":{"ID":"E1"},"a":"x","z":1},)" +
                kHostService + R"(,"Resource":{"RequestId":"R"}})"
                "\n");
}

TEST_F(StructuredTest, WithSharesWriterAndCore) {
  auto l = make();
  // With({}) gives a new Log object that writes through the same sink and core.
  std::shared_ptr<Log> derived = l->With({});
  ASSERT_NE(derived, nullptr);
  EXPECT_NE(derived.get(), static_cast<Log*>(l.get()));
  int line = __LINE__ + 1;
  l->Info("T", "m");
  derived->Info("T", "m");
  auto recs = records();
  ASSERT_EQ(recs.size(), 2u);
  // Skipping "{" and the Caller field compares the rest; both calls' lines have the same number of
  // digits, so one offset fits both records.
  EXPECT_EQ(recs[0].substr(caller(line).size() + 1), recs[1].substr(caller(line).size() + 1));
  // Neither make nor With registers a logger under the configured name.
  EXPECT_THROW(GetViaName("structured"), LoggerNotFound);
}

TEST_F(StructuredTest, LoggerWithoutACoreLogsAndSyncs) {
  Config cfg = config(kTraceLevel, "JSON");
  cfg.Destination = kMemoryDestination;
  auto l = loggerImpl::New(cfg);
  // The memory destination builds no core; Info, Fatal and LogEvent must still return, and Sync
  // reports success.
  EXPECT_FALSE(l->core().HasCore());
  l->Info("T", "m");
  l->Fatal("T", "F", "m");
  l->LogEvent(nullptr, Event{});
  EXPECT_TRUE(l->Sync().has_value());
}

// Runs fn with standard error sent to a file; returns what was written.
template <class F>
std::string captureStderr(F fn) {
  std::FILE* tmp = std::tmpfile();
  // dup keeps the real standard error so dup2 can restore it after fn; the temporary file stands
  // in for descriptor 2 meanwhile.
  const int saved = ::dup(STDERR_FILENO);
  ::dup2(::fileno(tmp), STDERR_FILENO);
  fn();
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  std::string out;
  // The writes left the file position at the end, so it is rewound before reading.
  EXPECT_EQ(0, std::fseek(tmp, 0, SEEK_SET));
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, tmp)) > 0) out.append(buf, n);
  std::fclose(tmp);
  return out;
}

// Every record ends in exactly one line feed, so line feeds count records.
size_t lines(const std::string& text) { return static_cast<size_t>(std::count(text.begin(), text.end(), '\n')); }

TEST_F(StructuredTest, SampledOnStandardErrorEveryRecordToAFile) {
  Config cfg = config(kInfoLevel, "JSON");
  cfg.Destination = kStderrDestination;
  // The logger is built inside the capture so its standard error writer writes into the temporary
  // file.
  std::string err = captureStderr([&] {
    auto l = loggerImpl::New(cfg);
    for (int i = 1; i <= 250; ++i) l->Info("T", "record %d", i);
  });
  // Every record of one level counts together (the core sees an empty
  // message): 1 to 100, then the 200th.
  EXPECT_EQ(lines(err), 101u);
  // Record 101 is the first one dropped and record 200 the first one let through after it.
  EXPECT_NE(err.find(R"("Message":"record 200")"), std::string::npos);
  EXPECT_EQ(err.find(R"("Message":"record 101")"), std::string::npos);

  io::testing::TempDir dir;
  cfg.Destination = kFileDestination;
  cfg.FileName = dir.path() + "/app.log";
  {
    auto l = loggerImpl::New(cfg);
    for (int i = 1; i <= 250; ++i) l->Info("T", "record %d", i);
  }
  std::ifstream in(cfg.FileName);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(lines(text.str()), 250u);
}

// SetWriter swaps only the text writer; the structured core built for the file keeps writing
// there.
TEST_F(StructuredTest, SetWriterLeavesStructuredRecordsOnTheLogFile) {
  io::testing::TempDir dir;
  Config cfg = config(kInfoLevel, "JSON");
  cfg.Destination = kFileDestination;
  cfg.FileName = dir.path() + "/app.log";
  {
    auto l = loggerImpl::New(cfg);
    l->Info("T", "before");
    l->SetWriter(sink);  // closes the log file
    l->Info("T", "after");
    EXPECT_TRUE(l->Sync().has_value());  // the file core has no flush of its own
  }
  // The sink gets nothing: JSON records never go through the text writer.
  EXPECT_TRUE(sink->writes().empty());
  std::ifstream in(cfg.FileName);
  std::stringstream text;
  text << in.rdbuf();
  // Both records are in the file, the one logged after SetWriter included.
  EXPECT_EQ(lines(text.str()), 2u);
  EXPECT_NE(text.str().find(R"("Message":"after")"), std::string::npos);
}

}  // namespace
}  // namespace quindle::logger
// clang-format on
