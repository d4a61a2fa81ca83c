// Build metadata: the version record embedded at build time, the build's
// compile time and commit, and when this process started.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/errors/errors.h"
#include "platform/timefmt/timefmt.h"

namespace quindle::app {

struct SymanticVersion {
  int64_t Major = 0;
  int64_t Minor = 0;
  int64_t Patch = 0;
  int64_t Build = 0;

  // "Major.Minor.Patch.Build" in decimal.
  std::string String() const;
};

struct FixedFileInfo {
  SymanticVersion FileVersion;
  SymanticVersion ProductVersion;
  std::string FileType;
};

struct StringFileInfo {
  std::string Description;  // key "FileDescription"
  std::string Copyright;    // key "LegalCopyright"
  std::string Filename;     // key "OriginalFilename"
  std::string ProductVersion;
  std::string ProductName;
};

struct Metadata {
  app::FixedFileInfo FixedFileInfo;
  app::StringFileInfo StringFileInfo;
  timefmt::Time RunningSince;  // local zone
  timefmt::Time CompiledOn;    // zone of the compile-time text
  std::string BuildSHA;        // empty when the build recorded no commit
};

struct MetadataResult {
  std::shared_ptr<const Metadata> metadata;  // never null
  std::optional<Error> error;                // decoding the embedded record failed
};

// The process-wide record, created on the first call and kept. Only the
// first call can report an error; the record stays process-wide even then
// and later calls return it without one. When the compile-time text does
// not parse, its error text and a line feed go to standard output and the
// first call's time stands in for it.
MetadataResult GetMetadata();

}  // namespace quindle::app
