// Duration texts (the request time-out comes from the configuration).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/timefmt/timefmt.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)quindle::timefmt::ParseDuration(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
