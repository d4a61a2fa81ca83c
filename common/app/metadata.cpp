/*
 * Builds and keeps the process's build metadata. NewMetadata parses the compile-time text, falling
 * back to the current local time and writing the parse error to a writer. It then stamps the start
 * time and commit, and decodes the JSON version record onto the result with DecodeVersionRecord.
 * GetMetadata builds that record under a mutex on its first call and returns the same shared
 * pointer afterwards. SetBuildInputsForTest replaces the inputs and the note writer and drops the
 * cached record, so the next call builds again.
 */
#include "common/app/metadata.h"

#include <array>

#include "common/app/metadata_internal.h"
#include "platform/json/record.h"
#include "platform/sync/sync.h"
#include "quindle/build_record.h"

namespace quindle::app {

namespace {

// Empty inputs mean the embedded build inputs, and a null out means standard output.
struct ProcessRecord {
  sync::Mutex mu;
  std::shared_ptr<const Metadata> record GUARDED_BY(mu);
  std::optional<BuildInputs> inputs GUARDED_BY(mu);
  std::shared_ptr<io::Writer> out GUARDED_BY(mu);
};

ProcessRecord& processRecord() {
  static ProcessRecord* r = new ProcessRecord;  // never destroyed: read until the very end
  return *r;
}

}  // namespace

std::string SymanticVersion::String() const {
  return std::to_string(Major) + "." + std::to_string(Minor) + "." + std::to_string(Patch) + "." +
         std::to_string(Build);
}

Status DecodeVersionRecord(std::string_view text, Metadata& into) {
  // Decoded onto a copy: a record that is not JSON leaves into alone, while
  // a value of the wrong kind costs only its own field.
  Metadata m = into;
  // Field names are lower case, and keys match them regardless of case; the tests accept "mAjOr"
  // and "FILEVERSION".
  auto version = [](SymanticVersion& v) {
    return std::array{json::Int64("major", v.Major), json::Int64("minor", v.Minor), json::Int64("patch", v.Patch),
                      json::Int64("build", v.Build)};
  };
  // Returns a setter that parses RFC 3339 text and writes the target only on success, so a bad
  // time leaves the field as it was.
  auto time = [](timefmt::Time& to) {
    return [&to](const std::string& s) -> Status {
      auto t = timefmt::ParseRFC3339(s);
      if (!t) return std::unexpected(t.error());
      to = *t;
      return {};
    };
  };
  const auto fileVersion = version(m.FixedFileInfo.FileVersion);
  const auto productVersion = version(m.FixedFileInfo.ProductVersion);
  // The field tables hold references into m, so m must stay alive until DecodeRecord returns.
  const json::Field fixed[] = {
      json::Record("FileVersion", fileVersion),
      json::Record("ProductVersion", productVersion),
      json::String("FileType", m.FixedFileInfo.FileType),
  };
  auto& s = m.StringFileInfo;
  const json::Field strings[] = {
      json::String("FileDescription", s.Description), json::String("LegalCopyright", s.Copyright),
      json::String("OriginalFilename", s.Filename),   json::String("ProductVersion", s.ProductVersion),
      json::String("ProductName", s.ProductName),
  };
  const json::Field top[] = {
      json::Record("FixedFileInfo", fixed),
      json::Record("StringFileInfo", strings),
      json::Text("RunningSince", "time", time(m.RunningSince)),
      json::Text("CompiledOn", "time", time(m.CompiledOn)),
      json::String("BuildSHA", m.BuildSHA),
  };
  // This record's type errors name the number literal wherever one is wrong.
  const json::RecordResult r =
      json::DecodeRecord(text, top, {.root = "field Metadata of type object", .numberLiterals = true});
  // Returns before m is moved back, so a syntax error changes nothing in into.
  if (r.syntaxError) return Fail("version record: " + *r.syntaxError);
  into = std::move(m);
  if (r.typeError) return std::unexpected(*r.typeError);
  return {};
}

BuildInputs EmbeddedBuildInputs() { return BuildInputs{build::kVersionRecord, build::kCompiledOn, build::kBuildSHA}; }

MetadataResult NewMetadata(const BuildInputs& inputs, io::Writer& out) {
  auto m = std::make_shared<Metadata>();
  auto compiled = timefmt::ParseRFC1123Z(inputs.compiledOn);
  if (!compiled) (void)out.Write(compiled.error().Message() + "\n");
  m->CompiledOn = compiled ? *compiled : timefmt::NowLocal();
  m->RunningSince = timefmt::NowLocal();
  m->BuildSHA = inputs.buildSHA;
  auto decoded = DecodeVersionRecord(inputs.versionRecord, *m);
  MetadataResult r{m, std::nullopt};
  if (!decoded) r.error = decoded.error();
  return r;
}

MetadataResult GetMetadata() {
  ProcessRecord& p = processRecord();
  sync::MutexLock lock(p.mu);
  // Later calls get the cached record with no error, so only the first call can report one.
  if (p.record) return {p.record, std::nullopt};
  const BuildInputs inputs = p.inputs ? *p.inputs : EmbeddedBuildInputs();
  MetadataResult r = NewMetadata(inputs, p.out ? *p.out : *io::Stdout());
  p.record = r.metadata;
  return r;
}

void SetBuildInputsForTest(std::optional<BuildInputs> inputs, std::shared_ptr<io::Writer> out) {
  ProcessRecord& p = processRecord();
  sync::MutexLock lock(p.mu);
  p.record.reset();
  p.inputs = std::move(inputs);
  p.out = std::move(out);
}

}  // namespace quindle::app
