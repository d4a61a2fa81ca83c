// The task input as the query command decodes it: Base64 text holding a
// JSON list of path strings, or the JSON list itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/encoding/base64.h"
#include "platform/json/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)quindle::json::ParseStringList(text);
  auto decoded = quindle::encoding::Base64Decode(text);
  if (!decoded) {
    return 0;
  }
  (void)quindle::json::ParseStringList(*decoded);
  // Whatever decodes must come back unchanged through the encoder.
  auto again = quindle::encoding::Base64Decode(quindle::encoding::Base64Encode(*decoded));
  if (!again || *again != *decoded) {
    std::abort();
  }
  return 0;
}
