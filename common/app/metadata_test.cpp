/*
 * Tests DecodeVersionRecord's matching and error rules, NewMetadata's handling of the build
 * inputs, the one-time process-wide record of GetMetadata, and the inputs this build embeds.
 */
#include "common/app/metadata.h"

#include <gtest/gtest.h>

#include "common/app/app_testing.h"
#include "common/app/metadata_internal.h"

namespace quindle::app {
namespace {

using testing::Inputs;
using testing::kRecord;

TEST(SymanticVersionTest, String) {
  EXPECT_EQ("1.2.3.4", (SymanticVersion{1, 2, 3, 4}.String()));
  EXPECT_EQ("0.0.0.0", SymanticVersion{}.String());
  // Each part prints as signed decimal, including negative values and the int64 maximum.
  EXPECT_EQ("-1.9223372036854775807.0.10", (SymanticVersion{-1, INT64_MAX, 0, 10}.String()));
}

TEST(DecodeVersionRecordTest, FillsEveryField) {
  Metadata m;
  ASSERT_TRUE(DecodeVersionRecord(kRecord, m));
  EXPECT_EQ("1.2.3.4", m.FixedFileInfo.FileVersion.String());
  EXPECT_EQ("1.2.3.5", m.FixedFileInfo.ProductVersion.String());
  EXPECT_EQ("Application", m.FixedFileInfo.FileType);
  EXPECT_EQ("File system query plug-in", m.StringFileInfo.Description);
  EXPECT_EQ("Copyright (c) 2026 Example", m.StringFileInfo.Copyright);
  EXPECT_EQ("quindle", m.StringFileInfo.Filename);
  EXPECT_EQ("1.2.3.5", m.StringFileInfo.ProductVersion);
  EXPECT_EQ("QUINDLE File System Query Plug-in", m.StringFileInfo.ProductName);
}

// Each row decodes onto a record that already holds BuildSHA "old" and
// FileVersion 9.9.9.9; `got` shows BuildSHA, FileVersion and FileType.
TEST(DecodeVersionRecordTest, Rules) {
  struct Row {
    const char* json;
    const char* got;
    const char* error;  // "" for success
  };
  // Keys match regardless of case. Unknown keys are ignored, a later duplicate wins, and null
  // leaves a field alone. A type error reports the first bad field but keeps the others. Numbers
  // outside int64 are rejected with their literal, while the int64 minimum is accepted. A top
  // level that is not an object is rejected.
  const Row rows[] = {
      {R"({"fixedfileinfo":{"FILEVERSION":{"mAjOr":1,"minor":2}}})", "old 1.2.9.9 ", ""},
      {R"({"VarFileInfo":{"Translation":{"LangID":"0409"}},"Other":[1,2]})", "old 9.9.9.9 ", ""},
      {R"({"BuildSHA":"abc","buildsha":"def"})", "def 9.9.9.9 ", ""},
      {R"({"BuildSHA":null,"FixedFileInfo":null})", "old 9.9.9.9 ", ""},
      {R"({"FixedFileInfo":{"FileVersion":{"Major":"1","Minor":5},"FileType":"App"}})", "old 9.5.9.9 App",
       "json: cannot unmarshal string into field FixedFileInfo.FileVersion.major of type int64"},
      {R"({"FixedFileInfo":{"FileVersion":{"Major":1.5}}})", "old 9.9.9.9 ",
       "json: cannot unmarshal number 1.5 into field FixedFileInfo.FileVersion.major of type int64"},
      {R"({"FixedFileInfo":{"FileVersion":{"Build":9223372036854775808}}})", "old 9.9.9.9 ",
       "json: cannot unmarshal number 9223372036854775808 into field "
       "FixedFileInfo.FileVersion.build of type int64"},
      {R"({"FixedFileInfo":{"FileVersion":{"Build":-9223372036854775808}}})", "old 9.9.9.-9223372036854775808 ", ""},
      {R"({"StringFileInfo":[]})", "old 9.9.9.9 ",
       "json: cannot unmarshal array into field StringFileInfo of type object"},
      {R"({"BuildSHA":7})", "old 9.9.9.9 ", "json: cannot unmarshal number 7 into field BuildSHA of type string"},
      {R"("text")", "old 9.9.9.9 ", "json: cannot unmarshal string into field Metadata of type object"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.json);
    Metadata m;
    m.BuildSHA = "old";
    m.FixedFileInfo.FileVersion = {9, 9, 9, 9};
    Status s = DecodeVersionRecord(row.json, m);
    EXPECT_EQ(row.got, m.BuildSHA + " " + m.FixedFileInfo.FileVersion.String() + " " + m.FixedFileInfo.FileType);
    if (*row.error == '\0') {
      EXPECT_TRUE(s) << s.error().Message();
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(row.error, s.error().Message());
    }
  }
}

TEST(DecodeVersionRecordTest, SyntaxErrorLeavesRecordAlone) {
  Metadata m;
  m.BuildSHA = "old";
  // A truncated document is a syntax error, which must leave the record untouched.
  Status s = DecodeVersionRecord(R"({"BuildSHA":"new",)", m);
  ASSERT_FALSE(s);
  // rfind from position 0 returns 0 only when the message starts with that prefix.
  EXPECT_EQ(0u, s.error().Message().rfind("version record: ", 0)) << s.error().Message();
  EXPECT_EQ("old", m.BuildSHA);
}

TEST(DecodeVersionRecordTest, TimesReplaceTheBuildTimes) {
  Metadata m;
  ASSERT_TRUE(
      DecodeVersionRecord(R"({"CompiledOn":"2026-12-15T04:06:21.5+01:00","RunningSince":"0001-01-01T00:00:00Z"})", m));
  // The fraction and the +01:00 offset are kept; the offset becomes 3600 seconds.
  EXPECT_EQ((timefmt::Time{1797303981, 500000000, 3600}), m.CompiledOn);
  EXPECT_EQ(timefmt::ZeroTime(), m.RunningSince);

  // An impossible day, text that is no time, an offset without a colon and a number instead of a
  // string must each fail and leave CompiledOn at its default.
  for (const char* bad : {R"({"CompiledOn":"2026-02-30T00:00:00Z"})", R"({"CompiledOn":"yesterday"})",
                          R"({"CompiledOn":"2026-12-15T04:06:21+0100"})", R"({"CompiledOn":5})"}) {
    SCOPED_TRACE(bad);
    Metadata n;
    EXPECT_FALSE(DecodeVersionRecord(bad, n));
    EXPECT_EQ(timefmt::Time{}, n.CompiledOn);
  }
}

TEST(NewMetadataTest, TakesTheBuildInputs) {
  io::StringWriter out;
  // Before and after bracket RunningSince, compared in whole seconds.
  timefmt::Time before = timefmt::Now();
  MetadataResult r = NewMetadata(Inputs(), out);
  timefmt::Time after = timefmt::Now();
  ASSERT_FALSE(r.error);
  EXPECT_EQ("", out.str());
  EXPECT_EQ((timefmt::Time{1797303981, 0, 3600}), r.metadata->CompiledOn);
  EXPECT_EQ(testing::kSHA, r.metadata->BuildSHA);
  EXPECT_LE(before.unixSeconds, r.metadata->RunningSince.unixSeconds);
  EXPECT_GE(after.unixSeconds, r.metadata->RunningSince.unixSeconds);
  // RunningSince carries the local zone's offset.
  EXPECT_EQ(timefmt::NowLocal().offsetSeconds, r.metadata->RunningSince.offsetSeconds);
}

TEST(NewMetadataTest, UnparsableCompileTimeBecomesNow) {
  io::StringWriter out;
  BuildInputs in = Inputs();
  in.compiledOn = "yesterday";
  timefmt::Time before = timefmt::Now();
  MetadataResult r = NewMetadata(in, out);
  // The expected note comes from the same parser, so the test does not depend on its wording.
  auto expected = timefmt::ParseRFC1123Z("yesterday");
  ASSERT_FALSE(expected);
  EXPECT_EQ(expected.error().Message() + "\n", out.str());
  EXPECT_LE(before.unixSeconds, r.metadata->CompiledOn.unixSeconds);
  // The version record is still decoded when the compile-time text fails.
  EXPECT_EQ("quindle", r.metadata->StringFileInfo.Filename);
}

TEST(GetMetadataTest, ProcessWideAndErrorOnlyOnce) {
  BuildInputs in = Inputs();
  // A number where ProductName wants a string gives a type error, yet the filename before it still
  // decodes.
  in.versionRecord = R"({"StringFileInfo":{"OriginalFilename":"quindle","ProductName":5}})";
  SetBuildInputsForTest(in);
  MetadataResult first = GetMetadata();
  ASSERT_TRUE(first.error);
  EXPECT_EQ("json: cannot unmarshal number 5 into field StringFileInfo.ProductName of type string",
            first.error->Message());
  EXPECT_EQ("quindle", first.metadata->StringFileInfo.Filename);

  MetadataResult second = GetMetadata();
  EXPECT_FALSE(second.error);
  EXPECT_EQ(first.metadata, second.metadata);
  // Drops the cached record and the test inputs, so later tests build from the embedded inputs.
  SetBuildInputsForTest(std::nullopt);
}

// What the build embeds must decode and agree with itself.
TEST(EmbeddedBuildInputsTest, AreConsistent) {
  BuildInputs in = EmbeddedBuildInputs();
  io::StringWriter out;
  MetadataResult r = NewMetadata(in, out);
  ASSERT_FALSE(r.error) << r.error->Message();
  EXPECT_EQ("", out.str()) << "compile-time text: " << in.compiledOn;
  const Metadata& m = *r.metadata;
  EXPECT_EQ("quindle", m.StringFileInfo.Filename);
  EXPECT_EQ(m.FixedFileInfo.ProductVersion.String(), m.StringFileInfo.ProductVersion);
  EXPECT_FALSE(m.StringFileInfo.Description.empty());
  EXPECT_FALSE(m.StringFileInfo.Copyright.empty());
  EXPECT_FALSE(m.StringFileInfo.ProductName.empty());
  // The embedded compile-time text must already be in the exact form FormatRFC1123Z writes, since
  // it has to round-trip unchanged.
  EXPECT_EQ(in.compiledOn, timefmt::FormatRFC1123Z(m.CompiledOn));
  // Each commit character must be a hex digit; an empty commit passes because the loop never runs.
  for (char c : in.buildSHA) EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(c))) << in.buildSHA;
}

}  // namespace
}  // namespace quindle::app
