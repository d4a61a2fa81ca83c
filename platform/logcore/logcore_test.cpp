// The caller tests compare reported lines with __LINE__, which depends on
// how the calls are laid out; this file keeps its own layout.
// clang-format off
#include "platform/logcore/logcore.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

namespace quindle::logcore {
namespace {

// 2024-03-05T14:07:09.004512337Z
const timefmt::Time kTime{1709647629, 4512337, 0};

// Every key set, with lowercase levels, epoch-second times and short callers: the layout that
// writes each of the entry's own members (nameKey aside, which is never written).
EncoderConfig textConfig() {
  EncoderConfig c;
  c.messageKey = "msg";
  c.levelKey = "level";
  c.timeKey = "ts";
  c.nameKey = "logger";
  c.callerKey = "caller";
  c.stacktraceKey = "stacktrace";
  c.lineEnding = "\n";
  c.levelEncoding = LevelEncoding::kLowercase;
  c.timeEncoding = TimeEncoding::kEpochSeconds;
  c.callerEncoding = CallerEncoding::kShort;
  return c;
}

// Only the caller key: entries hold the short caller and the fields, nothing else.
EncoderConfig structuredConfig() {
  EncoderConfig c;
  c.callerKey = "Caller";
  c.timeEncoding = TimeEncoding::kRFC3339Nano;
  c.callerEncoding = CallerEncoding::kShort;
  return c;
}

// Writes only its non-empty strings, so a default Pair gives an empty nested object.
struct Pair final : ObjectMarshaler {
  Pair(std::string a = "", std::string b = "") : a(std::move(a)), b(std::move(b)) {}
  std::string a, b;
  void MarshalLogObject(ObjectEncoder& enc) const override {
    if (!a.empty()) enc.AddString("A", a);
    if (!b.empty()) enc.AddString("B", b);
  }
};

// Appends its text before failing, so a failing value leaves partial output that the encoder has
// to discard.
struct RawJSON final : JSONMarshaler {
  explicit RawJSON(std::string text, bool fails = false) : text(std::move(text)), fails(fails) {}
  std::string text;
  bool fails = false;
  Status AppendJSON(std::string& out, bool) const override {
    out += text;
    if (fails) return Fail("json: unsupported type: func()");
    return {};
  }
};

std::string encode(const EncoderConfig& cfg, Level level, const Caller& caller,
                   std::string_view msg, std::span<const Field> fields,
                   std::string_view stack = {}) {
  std::string out;
  EncodeEntry(out, cfg, level, kTime, caller, msg, fields, stack);
  return out;
}

TEST(EncodeEntryTest, TextConfigurationWritesEveryKeyInOrder) {
  const Field fields[] = {Field::String("k", "v"), Field::Int64("n", -5)};
  Caller caller{true, "/src/handler/requestcycle.cpp", 63, "f"};
  // Members come in a fixed order: level, time, caller, message, the fields as given, then the
  // stack trace; the epoch time keeps its fraction as a decimal and the caller keeps the last two
  // path elements.
  EXPECT_EQ(encode(textConfig(), Level::kError, caller, "hello", fields, "f\n\tx.cpp:1"),
            R"({"level":"error","ts":1709647629.0045123,"caller":"handler/requestcycle.cpp:63",)"
            R"("msg":"hello","k":"v","n":-5,"stacktrace":"f\n\tx.cpp:1"})"
            "\n");
}

TEST(EncodeEntryTest, StructuredConfigurationWritesOnlyCallerAndFields) {
  Pair p{"x", ""};
  Pair empty;
  const Field fields[] = {Field::Object("Event", p), Field::Object("Resource", empty),
                          Field::Time("Date", kTime)};
  Caller caller{true, "handler/requestcycle", 63, "f"};
  // With no message, level or stack key, the message "ignored" and the stack text are not written;
  // the empty Pair still yields "Resource":{}.
  EXPECT_EQ(encode(structuredConfig(), Level::kDPanic, caller, "ignored", fields, "stack"),
            R"({"Caller":"handler/requestcycle:63","Event":{"A":"x"},"Resource":{},)"
            R"("Date":"2024-03-05T14:07:09.004512337Z"})"
            "\n");
  // An undefined caller leaves the Caller member out rather than writing an empty one.
  EXPECT_EQ(encode(structuredConfig(), Level::kInfo, Caller{}, "", fields),
            R"({"Event":{"A":"x"},"Resource":{},"Date":"2024-03-05T14:07:09.004512337Z"})"
            "\n");
}

TEST(EncodeEntryTest, EmptyEntryAndLineEnding) {
  EncoderConfig cfg;
  // All keys empty: only the braces and the default "\n" line ending.
  EXPECT_EQ(encode(cfg, Level::kInfo, Caller{}, "m", {}), "{}\n");
  cfg.lineEnding = "\r\n";
  cfg.messageKey = "m";
  // A set message key is written even when the message is empty.
  EXPECT_EQ(encode(cfg, Level::kInfo, Caller{}, "", {}), "{\"m\":\"\"}\r\n");
}

TEST(EncodeEntryTest, Escaping) {
  struct Row {
    std::string in, want;
  } rows[] = {
      {"a\"b", R"("a\"b")"},
      {"a\\b", R"("a\\b")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\x01\x08\x0c\x1f", 4), R"("\u0001\u0008\u000c\u001f")"},
      {std::string("\0", 1), R"("\u0000")"},
      {"<a href='x'>&</a>", R"("<a href='x'>&</a>")"},
      {"\xff", R"("\ufffd")"},
      {"ok\xc3", R"("ok\ufffd")"},
      {"\xe2\x80\xa8\xe2\x80\xa9", "\"\xe2\x80\xa8\xe2\x80\xa9\""},
      {"gr\xc3\xbc\xc3\x9f", "\"gr\xc3\xbc\xc3\x9f\""},
      {"\x7f", "\"\x7f\""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.in);
    const Field fields[] = {Field::String(row.in, row.in)};
    EXPECT_EQ(encode(EncoderConfig{}, Level::kInfo, Caller{}, "", fields),
              "{" + row.want + ":" + row.want + "}\n");
  }
}

TEST(EncodeEntryTest, TimeEncodings) {
  struct Row {
    timefmt::Time t;
    TimeEncoding enc;
    std::string want;
  } rows[] = {
      {kTime, TimeEncoding::kRFC3339Nano, R"("2024-03-05T14:07:09.004512337Z")"},
      {{1709647629, 100000000, 0}, TimeEncoding::kRFC3339Nano, R"("2024-03-05T14:07:09.1Z")"},
      {{1709647629, 0, 0}, TimeEncoding::kRFC3339Nano, R"("2024-03-05T14:07:09Z")"},
      {{1709647629, 0, 0}, TimeEncoding::kEpochSeconds, "1709647629"},
      {{1, 500000000, 0}, TimeEncoding::kEpochSeconds, "1.5"},
      {{1, 5, 0}, TimeEncoding::kNone, "1000000005"},
  };
  // For example {1, 500000000} in epoch seconds is 1.5, whole seconds drop the fraction in both
  // encodings, and kNone writes total nanoseconds: 1 s and 5 ns give 1000000005.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.want);
    EncoderConfig cfg;
    cfg.timeEncoding = row.enc;
    const Field fields[] = {Field::Time("t", row.t)};
    EXPECT_EQ(encode(cfg, Level::kInfo, Caller{}, "", fields), "{\"t\":" + row.want + "}\n");
  }
}

TEST(EncodeEntryTest, ReflectedValueWithoutJSONFormIsLeftOut) {
  RawJSON good(R"({"a":[1,2]})");
  RawJSON bad("partial", true);
  struct Holder final : ObjectMarshaler {
    const RawJSON& good;
    const RawJSON& bad;
    Holder(const RawJSON& g, const RawJSON& b) : good(g), bad(b) {}
    void MarshalLogObject(ObjectEncoder& enc) const override {
      (void)enc.AddReflected("bad", bad);
      (void)enc.AddReflected("good", good);
      // The earlier failing calls must have left nothing behind, neither key nor partial text, and
      // a repeat still returns the error with its message.
      auto st = enc.AddReflected("bad", bad);
      EXPECT_FALSE(st);
      if (!st) {
        EXPECT_EQ(st.error().Message(), "json: unsupported type: func()");
      }
      enc.AddString("s", "x");
    }
  } holder(good, bad);
  // A failing Reflected field at the top level is dropped the same way, so only "o" remains.
  const Field fields[] = {Field::Reflected("only", bad), Field::Object("o", holder)};
  EXPECT_EQ(encode(EncoderConfig{}, Level::kInfo, Caller{}, "", fields),
            R"({"o":{"good":{"a":[1,2]},"s":"x"}})"
            "\n");
  const Field none[] = {Field::Reflected("only", bad)};
  EncoderConfig cfg;
  cfg.messageKey = "m";
  // With a message key before it, the output shows no stray comma or partial text where the
  // dropped field would have been.
  EXPECT_EQ(encode(cfg, Level::kInfo, Caller{}, "", none), "{\"m\":\"\"}\n");
}

TEST(ShortCallerTest, KeepsLastTwoElements) {
  struct Row {
    std::string file, want;
  } rows[] = {
      {"/build/src/handler/requestcycle.cpp", "handler/requestcycle.cpp:7"},
      {"a/b/c/d", "c/d:7"},
      {"a/b", "a/b:7"},
      {"/a", "/a:7"},
      {"file", "file:7"},
      {"????", "????:7"},
  };
  // Paths with fewer than two "/" ("a/b", "/a", "file") are kept whole; longer ones keep the text
  // after the second-to-last "/".
  for (const auto& row : rows) {
    SCOPED_TRACE(row.file);
    EXPECT_EQ(ShortCaller(row.file, 7), row.want);
  }
}

TEST(ErrorTimeTest, GoDefaultForm) {
  // Fractions drop trailing zeros (0.12) or vanish when zero, and times before the epoch count
  // back from it: -1 s is the last second of 1969.
  EXPECT_EQ(ErrorTime(kTime), "2024-03-05 14:07:09.004512337 +0000 UTC");
  EXPECT_EQ(ErrorTime({1709647629, 0, 0}), "2024-03-05 14:07:09 +0000 UTC");
  EXPECT_EQ(ErrorTime({0, 120000000, 0}), "1970-01-01 00:00:00.12 +0000 UTC");
  EXPECT_EQ(ErrorTime({-1, 0, 0}), "1969-12-31 23:59:59 +0000 UTC");
}

// A writer that records its write calls and can be told to fail or flush.
class RecordingWriter final : public io::Writer, public Syncer {
 public:
  // When fail is set nothing is recorded, so a test can check that the error went to the error
  // output instead.
  Status Write(std::string_view data) override {
    if (fail) return Fail("disk full");
    writes.emplace_back(data);
    return {};
  }
  // Being a Syncer too, this writer is flushed by Logger::Sync; syncs counts those flushes.
  Status Sync() override {
    ++syncs;
    return {};
  }
  std::vector<std::string> writes;
  int syncs = 0;
  bool fail = false;
};

struct ManualClock {
  timefmt::Time now = kTime;
  // The clock reads now through this, so the ManualClock must outlive the loggers built from it,
  // and changing now moves their time.
  Clock clock() {
    return [this] { return now; };
  }
};

class CoreTest : public ::testing::Test {
 protected:
  Logger writerLogger(Level level, const EncoderConfig& enc = structuredConfig()) {
    // A null output in Options leaves out as the writer; errors collects the core's error lines.
    return NewWriterLogger(out, enc, level, Options{clock.clock(), errors, nullptr});
  }

  std::shared_ptr<RecordingWriter> out = std::make_shared<RecordingWriter>();
  std::shared_ptr<io::StringWriter> errors = std::make_shared<io::StringWriter>();
  ManualClock clock;
};

TEST_F(CoreTest, ThresholdDropsLowerLevels) {
  Logger log = writerLogger(Level::kWarn);
  EncoderConfig enc;
  enc.messageKey = "m";
  enc.levelKey = "l";
  enc.levelEncoding = LevelEncoding::kLowercase;
  // Only level and message keys, so each written entry shows which level passed; Log at info is
  // dropped like Info.
  log = writerLogger(Level::kWarn, enc);
  log.Debug("d");
  log.Info("i");
  log.Warn("w");
  log.Error("e");
  log.DPanic("p");
  log.Log(Level::kInfo, "i2");
  EXPECT_THAT(out->writes, ::testing::ElementsAre(R"({"l":"warn","m":"w"})"
                                                  "\n",
                                                  R"({"l":"error","m":"e"})"
                                                  "\n",
                                                  R"({"l":"dpanic","m":"p"})"
                                                  "\n"));
  EXPECT_TRUE(log.Enabled(Level::kDPanic));
  EXPECT_FALSE(log.Enabled(Level::kInfo));
}

TEST_F(CoreTest, CallerIsTheCodeThatCalledTheSeverityCall) {
  Logger log = writerLogger(Level::kDebug);
  log.Info("");  const int line = __LINE__;
  ASSERT_EQ(out->writes.size(), 1u);
  EXPECT_EQ(out->writes[0], "{\"Caller\":\"logcore/logcore_test.cpp:" + std::to_string(line) +
                                "\"}\n");
  EXPECT_EQ(errors->str(), "");
}

[[gnu::noinline]] void wrapper(const Logger& log) {
  // Skip 1 steps past wrapper, so the reported caller is the test line that called wrapper.
  log.WithCallerSkip(1).Log(Level::kInfo, "");
  // Keeps the Log call from being wrapper's last act, so it cannot become a tail call that would
  // drop wrapper's frame from the walk.
  asm volatile("");
}

TEST_F(CoreTest, CallerSkipStepsFurtherOut) {
  wrapper(writerLogger(Level::kDebug));  const int line = __LINE__;
  ASSERT_EQ(out->writes.size(), 1u);
  EXPECT_EQ(out->writes[0], "{\"Caller\":\"logcore/logcore_test.cpp:" + std::to_string(line) +
                                "\"}\n");
}

TEST_F(CoreTest, UnknownCallerLeavesMemberOutAndReportsIt) {
  Logger log = writerLogger(Level::kDebug);
  // A skip far beyond the stack depth and a negative skip both fail the lookup: each entry is
  // still written without a Caller member, and each adds one error line stamped with the clock's
  // time.
  log.WithCallerSkip(10000).Info("");
  log.WithCallerSkip(-5).Info("");
  EXPECT_THAT(out->writes, ::testing::ElementsAre("{}\n", "{}\n"));
  const std::string line = "2024-03-05 14:07:09.004512337 +0000 UTC Logger.check error: failed "
                           "to get caller\n";
  EXPECT_EQ(errors->str(), line + line);
}

TEST_F(CoreTest, GivenCallerNeedsNoStackWalk) {
  Logger log = writerLogger(Level::kDebug);
  // A given file is shortened like a walked one; the undefined Caller{} is written without the
  // member and reported once.
  log.LogWithCaller(Level::kInfo, Caller{true, "/x/handler/requestcycle", 63, "f"}, "");
  log.LogWithCaller(Level::kInfo, Caller{}, "");
  EXPECT_THAT(out->writes,
              ::testing::ElementsAre("{\"Caller\":\"handler/requestcycle:63\"}\n", "{}\n"));
  EXPECT_EQ(errors->str(),
            "2024-03-05 14:07:09.004512337 +0000 UTC Logger.check error: failed to get caller\n");
}

TEST_F(CoreTest, WriteFailureGoesToErrorOutput) {
  Logger log = writerLogger(Level::kDebug);
  out->fail = true;
  // The write error goes to the error output after the time; the entry itself is lost.
  log.LogWithCaller(Level::kInfo, Caller{true, "a/b", 1, "f"}, "");
  EXPECT_EQ(errors->str(), "2024-03-05 14:07:09.004512337 +0000 UTC write error: disk full\n");
}

TEST_F(CoreTest, SyncFlushesWriterThatCanFlush) {
  Logger log = writerLogger(Level::kDebug);
  // out is a Syncer, so Sync reaches it once; a plain StringWriter and a Logger without a core
  // both succeed with no flush.
  EXPECT_TRUE(log.Sync());
  EXPECT_EQ(out->syncs, 1);
  auto plain = std::make_shared<io::StringWriter>();
  EXPECT_TRUE(NewWriterLogger(plain, structuredConfig(), Level::kInfo).Sync());
  EXPECT_TRUE(Logger().Sync());
}

TEST_F(CoreTest, LoggerWithoutCoreDropsEverything) {
  Logger none;
  EXPECT_FALSE(none.HasCore());
  EXPECT_FALSE(none.Enabled(Level::kDPanic));
  // Neither call may crash or write: without a core there is nothing to reach.
  none.DPanic("x");
  none.LogWithCaller(Level::kError, Caller{}, "x");
}

class SamplingTest : public CoreTest {
 protected:
  Logger sampled() {
    Config cfg;
    cfg.level = Level::kDebug;
    // Caller off, so no stack walk and no caller error lines; the Options output replaces the
    // empty outputPaths, which would otherwise drop every entry.
    cfg.disableCaller = true;
    cfg.sampling = SamplingConfig{};
    cfg.encoder.messageKey = "m";
    auto built = Build(cfg, Options{clock.clock(), errors, out});
    EXPECT_TRUE(built);
    // An empty Logger on failure lets later checks fail instead of dereferencing an error.
    return built ? *built : Logger();
  }
  void advance(int64_t nanos) {
    // Carries nanosecond overflow into seconds: kTime's 4512337 ns plus 999999999 is 1004512336,
    // so seconds go up by one and nanos become 4512336.
    int64_t total = clock.now.nanos + nanos;
    clock.now.unixSeconds += total / 1'000'000'000;
    clock.now.nanos = static_cast<int32_t>(total % 1'000'000'000);
  }
};

TEST_F(SamplingTest, FirstHundredThenEveryHundredthPerLevelAndMessage) {
  Logger log = sampled();
  std::vector<int> passed;
  // 350 entries of one level and message: 1 to 100 pass, then of 101 to 350 only the 200th and
  // 300th, giving 102.
  for (int i = 1; i <= 350; ++i) {
    const size_t before = out->writes.size();
    log.Info("same");
    if (out->writes.size() > before) passed.push_back(i);
    advance(1'000'000);  // 350 entries in 0.35 s: one window
  }
  ASSERT_EQ(passed.size(), 102u);
  EXPECT_EQ(passed[99], 100);
  EXPECT_EQ(passed[100], 200);
  EXPECT_EQ(passed[101], 300);

  // Another message and another level have counts of their own.
  out->writes.clear();
  // A new message and a new level start fresh counts, so both pass although info "same" is past
  // its first hundred.
  log.Info("other");
  log.Warn("same");
  EXPECT_EQ(out->writes.size(), 2u);
}

TEST_F(SamplingTest, NewWindowAfterOneSecond) {
  Logger log = sampled();
  for (int i = 0; i < 150; ++i) log.Debug("");
  EXPECT_EQ(out->writes.size(), 100u);
  // The window opened at the first entry, so 999999999 ns later is still inside it and the 151st
  // entry is dropped; one more nanosecond makes a full second and a new window with a fresh first
  // 100.
  advance(999'999'999);
  log.Debug("");  // 151st in the same window
  EXPECT_EQ(out->writes.size(), 100u);
  advance(1);
  for (int i = 0; i < 100; ++i) log.Debug("");
  EXPECT_EQ(out->writes.size(), 200u);
  log.Debug("");
  EXPECT_EQ(out->writes.size(), 200u);
}

TEST_F(SamplingTest, WriterLoggerDoesNotSample) {
  Logger log = writerLogger(Level::kDebug, EncoderConfig{});
  // NewWriterLogger has no sampler, so all 250 pass where sampling would keep 102.
  for (int i = 0; i < 250; ++i) log.Info("");
  EXPECT_EQ(out->writes.size(), 250u);
}

TEST_F(SamplingTest, DroppedByThresholdIsNotCounted) {
  Config cfg;
  cfg.level = Level::kWarn;
  cfg.sampling = SamplingConfig{};
  auto built = Build(cfg, Options{clock.clock(), errors, out});
  ASSERT_TRUE(built);
  // The Info entries stop at the threshold before the sampler, so all 100 Warn entries fall within
  // the first hundred; they have no caller, which also adds error lines.
  for (int i = 0; i < 150; ++i) built->Info("");
  for (int i = 0; i < 100; ++i) built->LogWithCaller(Level::kWarn, Caller{}, "");
  EXPECT_EQ(out->writes.size(), 100u);
}

TEST(BuildTest, OutputPaths) {
  Config cfg;
  cfg.outputPaths = {"stderr"};
  cfg.errorOutputPaths = {"stderr"};
  auto built = Build(cfg);
  ASSERT_TRUE(built);
  EXPECT_TRUE(built->HasCore());

  // A path with a scheme needs a registered sink; none exists for "memory", so Build fails naming
  // the path and the scheme.
  cfg.outputPaths = {"memory://"};
  built = Build(cfg);
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().Message(),
            "couldn't open sink \"memory://\": no sink found for scheme \"memory\"");

  cfg.outputPaths = {"stdout"};
  // Only "json" has an encoder; the output path is valid here, so the failure comes from the
  // encoding alone.
  cfg.encoding = "console";
  built = Build(cfg);
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().Message(), "no encoder registered for name \"console\"");
}

TEST(BuildTest, SyncOfAPipeReportsTheStream) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const int saved = ::dup(STDOUT_FILENO);
  ::dup2(fds[1], STDOUT_FILENO);
  Config cfg;
  cfg.outputPaths = {"stdout"};
  auto built = Build(cfg);
  ASSERT_TRUE(built);
  // Sync runs while stdout is still the pipe; restoring it comes before any check on st so the
  // test framework's own output does not go into the pipe.
  auto st = built->Sync();
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  ::close(fds[0]);
  ::close(fds[1]);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "sync /dev/stdout: invalid argument");
}

}  // namespace
}  // namespace quindle::logcore
// clang-format on
