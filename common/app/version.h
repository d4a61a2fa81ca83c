// The version report: one JSON object on a writer, built from the build
// metadata.
#pragma once

#include <string>

#include "platform/errors/errors.h"
#include "platform/io/io.h"
#include "platform/timefmt/timefmt.h"

namespace quindle::app {

struct Version {
  std::string Name;                                    // "name": the original file name
  std::string FileVersion;                             // "file_version": "Major.Minor.Patch.Build"
  std::string ProductVersion;                          // "product_version"
  timefmt::Time LastModifiedOn = timefmt::ZeroTime();  // "lastModifiedOn": never set
  std::string BuildSHA;                                // "build_sha"
  timefmt::Time CompiledOn;                            // "compiled_on"
  timefmt::Time RunningSince;                          // "running_since"
};

// The report of this process, or the error of the first metadata request.
[[nodiscard]] Result<Version> CreateVersion();

// Writes the report as one JSON object, keys in field order, no spaces and
// no trailing line feed, in a single write. Returns the error of creating,
// encoding or writing it.
[[nodiscard]] Status WriteVersion(io::Writer& w);

}  // namespace quindle::app
