// The steps of the version report, for tests.
#pragma once

#include <string>

#include "common/app/metadata.h"
#include "common/app/version.h"

namespace quindle::app {

Version NewVersion(const Metadata& m);

// The JSON text of the report. Fails only for a time outside the years
// 0 to 9999, which RFC 3339 cannot write.
[[nodiscard]] Result<std::string> EncodeVersion(const Version& v);

}  // namespace quindle::app
