// Route templates and a path: every line but the last is a template, the
// last line is the path looked up.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/router/router.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  quindle::router::Router router;
  for (size_t nl; (nl = text.find('\n')) != std::string_view::npos;) {
    router.Add(text.substr(0, nl));
    text.remove_prefix(nl + 1);
  }
  auto match = router.Find(text);
  (void)match;
  return 0;
}
