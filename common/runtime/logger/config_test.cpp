/*
 * Tests the logger Config's JSON reading and writing and its defaulting accessors. Table-driven
 * cases trace raw level and destination texts through normalisation, key matching, null handling
 * and error messages, and pin the exact written text and its escapes. A fixture fixes the
 * invocation path, so process-name defaults are predictable.
 */
#include "common/runtime/logger/config.h"

#include <gtest/gtest.h>

#include "common/runtime/util/util.h"

namespace quindle::logger {
namespace {

TEST(ConfigJSONTest, LevelsByNormalisedRawText) {
  struct Row {
    const char* raw;
    logger::LogLevel want;
  } rows[] = {
      {R"("debug")", kDebugLevel},
      {R"("Debug")", kDebugLevel},
      {R"("DEBUG")", kDebugLevel},
      {" \"trace\"\n", kTraceLevel},
      {R"("off")", kOffLevel},
      {R"("fatal")", kFatalLevel},
      {R"("error")", kErrorLevel},
      {R"("warn")", kWarnLevel},
      {R"("info")", kInfoLevel},
      {R"("warning")", kInfoLevel},
      {R"(" debug")", kInfoLevel},
      {"50", kInfoLevel},
      {"null", kInfoLevel},
      {R"({"a":1})", kInfoLevel},
      {"", kInfoLevel},
      {R"("de\u0062ug")", kInfoLevel},  // raw text, not the decoded string
      {R"("\u0044EBUG")", kInfoLevel},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.raw);
    EXPECT_EQ(row.want, LogLevelFromJSON(row.raw));
    // A configuration reads its level by the same rule.
    if (*row.raw == '\0') continue;
    // Wrapping the raw text in an object checks that the field decoder uses the same rule as
    // LogLevelFromJSON.
    auto cfg = ConfigFromJSON(std::string(R"({"logLevel":)") + row.raw + "}");
    ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
    EXPECT_EQ(row.want, cfg->LogLevel);
  }
}

// "memory" reads as FILE because MEMORY is not in the readable list, and "3" is not taken as an
// order.
TEST(ConfigJSONTest, DestinationsByNormalisedRawText) {
  struct Row {
    const char* raw;
    Destination want;
  } rows[] = {
      {R"("stderr")", kStderrDestination},
      {R"("Stdout")", kStdoutDestination},
      {R"("discard")", kDiscardDestination},
      {R"("FILE")", kFileDestination},
      {R"("memory")", kFileDestination},
      {R"("console")", kFileDestination},
      {"null", kFileDestination},
      {"3", kFileDestination},
      {R"("std\u0065rr")", kFileDestination},  // raw text, not the decoded string
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.raw);
    EXPECT_EQ(row.want, DestinationFromJSON(row.raw));
    auto cfg = ConfigFromJSON(std::string(R"({"destination":)") + row.raw + "}");
    ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
    EXPECT_EQ(row.want, cfg->Destination);
  }
}

// The unknown key's nested value, with a "}" inside a string, is skipped without ending the object
// early.
TEST(ConfigJSONTest, ReadsEveryField) {
  auto cfg = ConfigFromJSON(R"({
    "name": "n", "filename": "/var/log/f.log", "maxsize": 7, "maxage": 8, "maxbackups": 9,
    "servicename": "svc", "serviceversion": "1.2", "serviceowner": "team", "commitid": "abc",
    "buildnumber": "42", "buildversion": "1.2.42", "environment": "prod", "filler": "?",
    "logLevel": "debug", "destination": "stderr", "format": "JSON", "RelativeCallDepth": 2,
    "unknown": {"nested": [1, 2, "}"]}
  })");
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
  EXPECT_EQ("n", cfg->Name);
  EXPECT_EQ("/var/log/f.log", cfg->FileName);
  EXPECT_EQ(7, cfg->MaxSize);
  EXPECT_EQ(8, cfg->MaxAge);
  EXPECT_EQ(9, cfg->MaxBackups);
  EXPECT_EQ("svc", cfg->ServiceName);
  EXPECT_EQ("1.2", cfg->ServiceVersion);
  EXPECT_EQ("team", cfg->ServiceOwner);
  EXPECT_EQ("abc", cfg->CommitSHA);
  EXPECT_EQ("42", cfg->BuildNumber);
  EXPECT_EQ("1.2.42", cfg->BuildVersion);
  EXPECT_EQ("prod", cfg->CurrentEnvironment);
  EXPECT_EQ("?", cfg->Filler);
  EXPECT_EQ(kDebugLevel, cfg->LogLevel);
  EXPECT_EQ(kStderrDestination, cfg->Destination);
  EXPECT_EQ("JSON", cfg->LogFormat);
  EXPECT_EQ(2, cfg->RelativeCallDepth);
}

TEST(ConfigJSONTest, KeysMatchExactlyFirstThenIgnoringCase) {
  // "LOGLEVEL" matches only by ignoring case. All three name keys match, so the one last in the
  // document, "c", is kept.
  auto cfg = ConfigFromJSON(R"({"LOGLEVEL": "warn", "Name": "a", "name": "b", "NAME": "c"})");
  ASSERT_TRUE(cfg.has_value());
  EXPECT_EQ(kWarnLevel, cfg->LogLevel);
  EXPECT_EQ("c", cfg->Name);  // document order: the last one wins
}

// Null and missing keys leave fields as they were, so both the level and the destination stay at
// their unset {} values.
TEST(ConfigJSONTest, NullLeavesFieldsAndMissingLevelStaysUnset) {
  Config cfg;
  cfg.Name = "kept";
  cfg.MaxSize = 3;
  ASSERT_TRUE(ConfigFromJSON(R"({"name": null, "maxsize": null})", cfg).has_value());
  EXPECT_EQ("kept", cfg.Name);
  EXPECT_EQ(3, cfg.MaxSize);
  EXPECT_EQ(logger::LogLevel{}, cfg.LogLevel);
  EXPECT_EQ(Destination{}, cfg.Destination);
  // A top-level null is accepted and sets nothing.
  EXPECT_TRUE(ConfigFromJSON("null").has_value());
  // A null level is read by the level rule: INFO.
  EXPECT_EQ(kInfoLevel, ConfigFromJSON(R"({"logLevel": null})")->LogLevel);
}

TEST(ConfigJSONTest, ErrorsNameTheProblem) {
  struct Row {
    const char* text;
    const char* error;
  } rows[] = {
      {R"({"name": 5})", "json: cannot unmarshal number into Config field name of type string"},
      {R"({"maxsize": "20"})", "json: cannot unmarshal string into Config field maxsize of type int64"},
      {R"({"maxsize": 1.5})", "json: cannot unmarshal number 1.5 into Config field maxsize of type int64"},
      {R"({"maxage": 9223372036854775808})",
       "json: cannot unmarshal number 9223372036854775808 into Config field maxage of type int64"},
      {R"([1])", "json: cannot unmarshal array into logger configuration"},
      {R"({"name": )", "json: invalid logger configuration: not a JSON document"},
      {"", "json: invalid logger configuration: not a JSON document"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    auto cfg = ConfigFromJSON(row.text);
    ASSERT_FALSE(cfg.has_value());
    EXPECT_EQ(row.error, cfg.error().Message());
  }
  // A field of the wrong kind does not stop the others from being read.
  Config cfg;
  // The bad name only records an error, so filler and logLevel are still written into cfg.
  EXPECT_FALSE(ConfigFromJSON(R"({"name": 5, "filler": "x", "logLevel": "trace"})", cfg).has_value());
  EXPECT_EQ("x", cfg.Filler);
  EXPECT_EQ(kTraceLevel, cfg.LogLevel);
}

TEST(ConfigJSONTest, WritesEveryFieldInOrder) {
  Config cfg;
  cfg.Name = "n<&>";
  cfg.MaxSize = 20;
  cfg.ServiceName = "QUINDLE";
  cfg.Filler = "-";
  cfg.LogLevel = kWarnLevel;
  // MEMORY can be written although it cannot be read back; unset numbers appear as 0, and -1 is
  // written as-is.
  cfg.Destination = kMemoryDestination;
  cfg.LogFormat = "Text";
  cfg.RelativeCallDepth = -1;
  auto json = ConfigToJSON(cfg);
  ASSERT_TRUE(json.has_value()) << json.error().Message();
  EXPECT_EQ(R"({"name":"n\u003c\u0026\u003e","filename":"","maxsize":20,"maxage":0,"maxbackups":0,)"
            R"("servicename":"QUINDLE","serviceversion":"","serviceowner":"","commitid":"",)"
            R"("buildnumber":"","buildversion":"","environment":"","filler":"-","logLevel":"WARN",)"
            R"("destination":"MEMORY","format":"Text","RelativeCallDepth":-1})",
            *json);
}

TEST(ConfigJSONTest, RoundTrip) {
  Config cfg;
  cfg.Name = "tab\there \xff";
  cfg.CommitSHA = "\xe2\x80\xa8";
  cfg.LogLevel = kTraceLevel;
  cfg.Destination = kStdoutDestination;
  auto json = ConfigToJSON(cfg);
  ASSERT_TRUE(json.has_value());
  EXPECT_NE(std::string::npos, json->find(R"("tab\there \ufffd")"));
  EXPECT_NE(std::string::npos, json->find(R"("\u2028")"));
  auto back = ConfigFromJSON(*json);
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_EQ("tab\there \xef\xbf\xbd", back->Name);
  EXPECT_EQ(kTraceLevel, back->LogLevel);
  EXPECT_EQ(kStdoutDestination, back->Destination);
}

TEST(ConfigJSONTest, ControlCharactersOtherThanLineBreaksAndTabAreUEscapes) {
  Config cfg;
  cfg.Filler = "\b\f\x01\x7f\n";
  // A level and a destination are set only so that the write succeeds.
  cfg.LogLevel = kInfoLevel;
  cfg.Destination = kStdoutDestination;
  auto json = ConfigToJSON(cfg);
  ASSERT_TRUE(json.has_value());
  EXPECT_NE(std::string::npos, json->find("\"filler\":\"\\u0008\\u000c\\u0001\x7f\\n\""));
}

// Each unset field fails on its own, with a message naming its type.
TEST(ConfigJSONTest, UnsetLevelOrDestinationCannotBeWritten) {
  Config noLevel;
  noLevel.Destination = kFileDestination;
  auto a = ConfigToJSON(noLevel);
  ASSERT_FALSE(a.has_value());
  EXPECT_EQ("json: error calling MarshalJSON for type logger.LogLevel: unexpected end of JSON input",
            a.error().Message());
  Config noDestination;
  noDestination.LogLevel = kInfoLevel;
  auto b = ConfigToJSON(noDestination);
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ("json: error calling MarshalJSON for type logger.Destination: unexpected end of JSON input",
            b.error().Message());
}

// ---- Accessors -----------------------------------------------------------

class ConfigAccessorTest : public ::testing::Test {
 protected:
  // Fixing the invocation makes the process name "worker"; TearDown clears it so other tests see
  // the real process.
  void SetUp() override { util::SetInvocationForTest("/usr/local/bin/worker"); }
  void TearDown() override { util::SetInvocationForTest(std::nullopt); }
};

TEST_F(ConfigAccessorTest, FileNameIsDerivedFromTheName) {
  struct Row {
    const char* argv0;
    const char* name;
    const char* file;
  } rows[] = {
      {"/usr/local/bin/worker", "", "/usr/local/bin/worker.log"},
      {"/usr/local/bin/worker", "worker", "/usr/local/bin/worker.log"},
      {"/usr/local/bin/worker", "Discard-Logger", "/usr/local/bin/worker-Discard-Logger.log"},
      {"/usr/local/bin/worker", "Audit Trail", "/usr/local/bin/worker-AuditTrail.log"},
      {"worker", "", "worker.log"},
      {"./bin//worker", "x", "bin/worker-x.log"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.argv0) + " " + row.name);
    // Each row sets its own invocation, overriding SetUp's.
    util::SetInvocationForTest(row.argv0);
    Config cfg;
    cfg.Name = row.name;
    EXPECT_EQ(row.file, cfg.fileName());
    EXPECT_EQ(row.file, cfg.FileName);  // stored
    // fileName calls name(), so an empty Name is stored as "worker".
    EXPECT_EQ(*row.name ? row.name : "worker", cfg.Name);
  }
  Config given;
  given.FileName = "/tmp/own.log";
  // A FileName that is already set is returned unchanged, with no derivation.
  EXPECT_EQ("/tmp/own.log", given.fileName());
}

TEST_F(ConfigAccessorTest, DefaultsAreStored) {
  Config cfg;
  EXPECT_EQ("worker", cfg.name());
  EXPECT_EQ("worker", cfg.serviceName());
  EXPECT_EQ("-", cfg.filler());
  cfg.setLogFormat();
  EXPECT_EQ("Text", cfg.LogFormat);
  EXPECT_EQ(kFileDestination, cfg.destination());
  EXPECT_EQ("worker", cfg.Name);
  EXPECT_EQ("worker", cfg.ServiceName);
  EXPECT_EQ("-", cfg.Filler);
  EXPECT_EQ(kFileDestination, cfg.Destination);
  // The threshold default is not stored.
  EXPECT_EQ(kInfoLevel, cfg.logLevel());
  EXPECT_EQ(logger::LogLevel{}, cfg.LogLevel);
  cfg.LogLevel = kOffLevel;
  // OFF has order 0 but a non-empty name, so it is not mistaken for unset.
  EXPECT_EQ(kOffLevel, cfg.logLevel());

  Config own;
  // Only an empty format is replaced, and lower-case "json" does not select structured records.
  own.LogFormat = "json";
  own.setLogFormat();
  EXPECT_EQ("json", own.LogFormat);
  EXPECT_FALSE(own.structured());
}

TEST_F(ConfigAccessorTest, RotationLimits) {
  struct Row {
    int64_t given, size, age, backups;
  } rows[] = {
      {0, 20, 30, 5},
      {-1, 20, 30, 5},
      {1, 1, 1, 1},
      {100, 100, 100, 100},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.given);
    Config cfg;
    cfg.MaxSize = cfg.MaxAge = cfg.MaxBackups = row.given;
    EXPECT_EQ(row.size, cfg.maxSize());
    EXPECT_EQ(row.age, cfg.maxAge());
    EXPECT_EQ(row.backups, cfg.maxBackups());
    EXPECT_EQ(row.size, cfg.MaxSize);
    EXPECT_EQ(row.age, cfg.MaxAge);
    EXPECT_EQ(row.backups, cfg.MaxBackups);
  }
}

TEST_F(ConfigAccessorTest, DestinationRange) {
  struct Row {
    Destination given;
    Destination want;
  } rows[] = {
      {Destination{0, ""}, kFileDestination},       {Destination{5, "\"X\""}, kFileDestination},
      {Destination{-1, "\"X\""}, kFileDestination}, {kStdoutDestination, kStdoutDestination},
      {kMemoryDestination, kMemoryDestination},     {kDiscardDestination, kDiscardDestination},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.given.order);
    Config cfg;
    cfg.Destination = row.given;
    EXPECT_EQ(row.want, cfg.destination());
    EXPECT_EQ(row.want, cfg.Destination);
  }
}

TEST_F(ConfigAccessorTest, CallDepth) {
  struct Row {
    const char* format;
    int64_t relative;
    int64_t want;
  } rows[] = {
      {"Text", 0, 5}, {"", 0, 5}, {"json", 0, 5}, {"JSON", 0, 3}, {"Text", 1, 6}, {"JSON", 2, 5}, {"Text", -3, 5},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.format) + " " + std::to_string(row.relative));
    Config cfg;
    cfg.LogFormat = row.format;
    cfg.RelativeCallDepth = row.relative;
    EXPECT_EQ(row.want, cfg.calldepth());
    // calldepth is const and never writes RelativeCallDepth back.
    EXPECT_EQ(row.relative, cfg.RelativeCallDepth);
  }
}

TEST_F(ConfigAccessorTest, CloneIsIndependent) {
  Config a;
  a.Name = "a";
  a.LogLevel = kDebugLevel;
  a.Destination = kStderrDestination;
  // Clone copies every field, so changing b leaves a unchanged while b keeps a's destination.
  Config b = a.Clone();
  b.Name = "b";
  b.LogLevel = kErrorLevel;
  EXPECT_EQ("a", a.Name);
  EXPECT_EQ(kDebugLevel, a.LogLevel);
  EXPECT_EQ(kStderrDestination, b.Destination);
}

// Pins each level's order, padded name and value text, which the reader and writer depend on.
TEST(LevelTableTest, FixedValues) {
  struct Row {
    logger::LogLevel level;
    int64_t order;
    std::string_view name, value;
  } rows[] = {
      {kOffLevel, 0, "OFF   ", "\"OFF\""},      {kFatalLevel, 10, "FATAL ", "\"FATAL\""},
      {kErrorLevel, 20, "ERROR ", "\"ERROR\""}, {kWarnLevel, 30, "WARN  ", "\"WARN\""},
      {kInfoLevel, 40, "INFO  ", "\"INFO\""},   {kDebugLevel, 50, "DEBUG ", "\"DEBUG\""},
      {kTraceLevel, 60, "TRACE ", "\"TRACE\""},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(row.order, row.level.order);
    EXPECT_EQ(row.name, row.level.name);
    EXPECT_EQ(row.value, row.level.value);
  }
  // MEMORY shares STDOUT's order but is a different destination.
  EXPECT_EQ(kStdoutDestination.order, kMemoryDestination.order);
  // Destinations compare on both fields, so equal orders alone do not make them equal.
  EXPECT_NE(kStdoutDestination, kMemoryDestination);
}

}  // namespace
}  // namespace quindle::logger
