// A fuzzed format string against a fixed set of arguments of every kind,
// and the quoting of arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/errors/errors.h"
#include "platform/format/format.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  static const quindle::Error error("open /d/sub: permission denied");
  (void)quindle::format::Sprintf(text, "héllo\n", -42, uint64_t{18446744073709551615u}, 2.5, true, nullptr, error, 'x',
                                 std::string_view("\xff\x00z", 3));
  (void)quindle::format::Sprintf(text);
  (void)quindle::format::Quote(text);
  (void)quindle::format::Quote(text, true);
  return 0;
}
