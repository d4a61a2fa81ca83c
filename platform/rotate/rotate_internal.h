// The clean-up's compression, open to tests: the errors it meets are
// dropped by the clean-up (it runs on a thread of its own, with no caller
// to tell), so its tests ask it directly.
#pragma once

#include <functional>
#include <string>

#include "platform/errors/errors.h"
#include "platform/fsys/fsys.h"

namespace quindle::rotate::internal {

// Compresses the regular file src to dst (gzip) through fs, by way of
// "<dst>.tmp", so that dst is either complete or absent, then deletes src.
// On any failure src stays as it was and no temporary file remains; the
// error names the call and the path: "write <dst>.tmp: no space left on
// device", "close <dst>.tmp: input/output error", "open <src>: ...",
// "read <src>: ...". Stops between blocks once stop() says so, failing
// with "compress <src>: operation canceled".
[[nodiscard]] Status CompressFile(fsys::FileSystem& fs, const std::string& src, const std::string& dst,
                                  const std::function<bool()>& stop);

}  // namespace quindle::rotate::internal
