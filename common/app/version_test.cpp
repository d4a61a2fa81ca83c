/*
 * Tests the version report end to end. Each fixture test installs build inputs through
 * SetBuildInputsForTest, runs WriteVersion into a RecordingWriter and parses the text as JSON to
 * check key order, values, escaping and zones. isRfc3339Nano checks running_since, which depends
 * on the clock and the local zone. The EncodeVersion tests call the encoder directly on hand-built
 * Versions to reach out-of-range and fractional times.
 */
#include "common/app/version.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/app/app_testing.h"
#include "common/app/metadata_internal.h"
#include "common/app/version_internal.h"

namespace quindle::app {
namespace {

using testing::Inputs;

// Counts write calls and can fail them.
class RecordingWriter final : public io::Writer {
 public:
  // Every call is counted, failing ones included, so tests can check that a report took one write
  // and that a failed metadata request wrote nothing.
  Status Write(std::string_view data) override {
    ++calls;
    if (fail) return Fail("write /dev/stdout: broken pipe");
    text.append(data);
    return {};
  }
  int calls = 0;
  bool fail = false;
  std::string text;
};

// "2006-01-02T15:04:05[.fraction without trailing zeros](Z|+hh:mm|-hh:mm)"
bool isRfc3339Nano(std::string_view s) {
  // In a shape, d matches any digit, s matches a sign, and every other character must match
  // itself; the lengths must be equal.
  auto shaped = [](std::string_view text, std::string_view shape) {
    if (text.size() != shape.size()) return false;
    for (size_t i = 0; i < shape.size(); ++i) {
      bool ok = shape[i] == 'd'   ? (text[i] >= '0' && text[i] <= '9')
                : shape[i] == 's' ? (text[i] == '+' || text[i] == '-')
                                  : text[i] == shape[i];
      if (!ok) return false;
    }
    return true;
  };
  // 20 is the 19-character date-time plus at least one zone character; "1970-01-01T00:00:00Z" is
  // exactly 20.
  if (s.size() < 20 || !shaped(s.substr(0, 19), "dddd-dd-ddTdd:dd:dd")) return false;
  s.remove_prefix(19);
  if (s.front() == '.') {
    size_t n = 1;
    while (n < s.size() && s[n] >= '0' && s[n] <= '9') ++n;
    // n counts the dot plus its digits. n == 1 is a dot with no digits, n > 10 is more than nine
    // digits, and a final 0 is an untrimmed fraction. For example, ".12" gives n = 3 and passes.
    if (n == 1 || n > 10 || s[n - 1] == '0') return false;
    s.remove_prefix(n);
  }
  // After the date-time and fraction, only Z or an offset such as "+01:00" may remain.
  return s == "Z" || shaped(s, "sdd:dd");
}

class VersionTest : public ::testing::Test {
 protected:
  // Clears the inputs installed by Report or by a test so the next test starts without them.
  void TearDown() override { SetBuildInputsForTest(std::nullopt); }

  // The report of a process built with these inputs.
  std::string Report(const BuildInputs& in) {
    SetBuildInputsForTest(in);
    RecordingWriter w;
    Status s = WriteVersion(w);
    EXPECT_TRUE(s) << s.error().Message();
    // A successful report must take exactly one Write.
    EXPECT_EQ(1, w.calls);
    return w.text;
  }
};

TEST_F(VersionTest, ReportFieldByField) {
  // Taken before the report so running_since can be bounded from below.
  timefmt::Time before = timefmt::Now();
  std::string text = Report(Inputs());

  EXPECT_EQ(std::string::npos, text.find('\n'));
  // ordered_json keeps keys in text order, so the key list below checks the order the encoder
  // wrote.
  auto doc = nlohmann::ordered_json::parse(text);
  std::vector<std::string> keys;
  for (const auto& [k, v] : doc.items()) {
    keys.push_back(k);
    EXPECT_TRUE(v.is_string()) << k;
  }
  EXPECT_EQ((std::vector<std::string>{"name", "file_version", "product_version", "lastModifiedOn", "build_sha",
                                      "compiled_on", "running_since"}),
            keys);
  EXPECT_EQ("quindle", doc["name"]);
  EXPECT_EQ("1.2.3.4", doc["file_version"]);
  EXPECT_EQ("1.2.3.5", doc["product_version"]);
  EXPECT_EQ("0001-01-01T00:00:00Z", doc["lastModifiedOn"]);
  EXPECT_EQ(testing::kSHA, doc["build_sha"]);
  EXPECT_EQ("2026-12-15T04:06:21+01:00", doc["compiled_on"]);

  // Local zone, nanoseconds without trailing zeros.
  std::string running = doc["running_since"];
  EXPECT_TRUE(isRfc3339Nano(running)) << running;
  timefmt::Time local = timefmt::NowLocal();
  // Formatting the epoch with the local offset and keeping what follows the 19-character date-time
  // gives the zone suffix, such as "+01:00" or "Z".
  std::string zone = timefmt::FormatRFC3339Nano(timefmt::Time{0, 0, local.offsetSeconds})->substr(19);
  EXPECT_TRUE(running.ends_with(zone)) << running << " in zone " << zone;
  // Fixed-width date-times sort as strings in time order, so the string comparison bounds the
  // time; before is formatted with 0 nanoseconds so it has no fraction.
  EXPECT_LE(timefmt::FormatRFC3339Nano(timefmt::Time{before.unixSeconds, 0, local.offsetSeconds})->substr(0, 19),
            running.substr(0, 19));

  // Nothing between the tokens.
  std::string head = text.substr(0, text.find(",\"running_since\""));
  // The comparison is on exact text, which also shows there is nothing between tokens;
  // running_since is cut off because it depends on the clock.
  EXPECT_EQ(R"({"name":"quindle","file_version":"1.2.3.4","product_version":"1.2.3.5",)"
            R"("lastModifiedOn":"0001-01-01T00:00:00Z","build_sha":"9175caa99743dd71c089d0ca50fa1543622c8ddf",)"
            R"("compiled_on":"2026-12-15T04:06:21+01:00")",
            head);
  EXPECT_EQ('}', text.back());
}

TEST_F(VersionTest, BuildWithoutCommitIdentifier) {
  auto doc = nlohmann::json::parse(Report(Inputs("")));
  ASSERT_TRUE(doc["build_sha"].is_string());
  EXPECT_EQ("", doc["build_sha"]);
  EXPECT_EQ("0001-01-01T00:00:00Z", doc["lastModifiedOn"]);
}

TEST_F(VersionTest, TextsAreHtmlSafe) {
  BuildInputs in = Inputs();
  in.versionRecord = R"({"StringFileInfo":{"OriginalFilename":"<q>&\"x\"\n","ProductVersion":"1\u2028"}})";
  in.buildSHA = "a&b";
  std::string text = Report(in);
  EXPECT_NE(std::string::npos, text.find(R"("name":"\u003cq\u003e\u0026\"x\"\n","file_version":"0.0.0.0",)"
                                         R"("product_version":"1\u2028")"))
      << text;
  EXPECT_NE(std::string::npos, text.find(R"("build_sha":"a\u0026b")")) << text;
}

TEST_F(VersionTest, CompiledOnKeepsItsZone) {
  BuildInputs in = Inputs();
  in.compiledOn = "Mon, 02 Jan 2006 15:04:05 -0700";
  auto doc = nlohmann::json::parse(Report(in));
  EXPECT_EQ("2006-01-02T15:04:05-07:00", doc["compiled_on"]);
  // A zero offset is written as Z; any other offset is written as a sign followed by hh:mm.
  in.compiledOn = "Mon, 02 Jan 2006 15:04:05 +0000";
  doc = nlohmann::json::parse(Report(in));
  EXPECT_EQ("2006-01-02T15:04:05Z", doc["compiled_on"]);
}

TEST_F(VersionTest, FirstRequestCarriesTheDecodingError) {
  BuildInputs in = Inputs();
  // A string Major cannot decode into an integer field, so the first metadata request fails before
  // anything reaches the writer.
  in.versionRecord = R"({"FixedFileInfo":{"FileVersion":{"Major":"one"}}})";
  SetBuildInputsForTest(in);
  RecordingWriter w;
  Status s = WriteVersion(w);
  ASSERT_FALSE(s);
  EXPECT_EQ("json: cannot unmarshal string into field FixedFileInfo.FileVersion.major of type int64",
            s.error().Message());
  EXPECT_EQ(0, w.calls);

  // The record stays; the next report shows what it holds.
  auto v = CreateVersion();
  ASSERT_TRUE(v);
  EXPECT_EQ("0.0.0.0", v->FileVersion);
}

TEST_F(VersionTest, WriteErrorIsReturned) {
  SetBuildInputsForTest(Inputs());
  RecordingWriter w;
  w.fail = true;
  Status s = WriteVersion(w);
  ASSERT_FALSE(s);
  EXPECT_EQ("write /dev/stdout: broken pipe", s.error().Message());
  // The write is tried once, and its error comes back unchanged.
  EXPECT_EQ(1, w.calls);
}

TEST(EncodeVersionTest, TimesOutsideRfc3339FailToEncode) {
  Version v;
  // Only RunningSince is out of range, so the earlier keys encode and the failure comes from the
  // last one.
  v.RunningSince = timefmt::Time{253402300800, 0, 0};  // 10000-01-01
  auto text = EncodeVersion(v);
  ASSERT_FALSE(text);
  EXPECT_EQ("Time.MarshalJSON: year outside of range [0,9999]", text.error().Message());
}

TEST(EncodeVersionTest, TrimsTheFraction) {
  Version v;
  // 120000000 ns trims to ".12"; 1 ns keeps all nine digits, and the -3600 offset moves the epoch
  // to 23:00 of the day before, with zone -01:00.
  v.CompiledOn = timefmt::Time{0, 120000000, 0};
  v.RunningSince = timefmt::Time{0, 1, -3600};
  auto text = EncodeVersion(v);
  ASSERT_TRUE(text);
  EXPECT_EQ(R"({"name":"","file_version":"","product_version":"","lastModifiedOn":"0001-01-01T00:00:00Z",)"
            R"("build_sha":"","compiled_on":"1970-01-01T00:00:00.12Z",)"
            R"("running_since":"1969-12-31T23:00:00.000000001-01:00"})",
            *text);
}

}  // namespace
}  // namespace quindle::app
