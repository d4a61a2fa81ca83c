// The request target of a request line: parsed, and written back in its
// text form.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/checks.h"
#include "platform/format/format.h"
#include "platform/http/url.h"

namespace {

using quindle::httpmsg::URL;

bool sameUser(const URL& a, const URL& b) {
  if (a.User.has_value() != b.User.has_value()) return false;
  if (!a.User) return true;
  return a.User->Username == b.User->Username && a.User->Password == b.User->Password &&
         a.User->PasswordSet == b.User->PasswordSet;
}

// Every part that the text form carries; RawPath only says how the path
// was escaped when it was sent.
bool sameURL(const URL& a, const URL& b) {
  return a.Scheme == b.Scheme && a.Opaque == b.Opaque && sameUser(a, b) && a.Host == b.Host && a.Path == b.Path &&
         a.RawQuery == b.RawQuery && a.ForceQuery == b.ForceQuery && a.OmitHost == b.OmitHost;
}

bool nonASCIIZone(std::string_view host) {
  if (!host.starts_with('[')) return false;
  const size_t zone = host.find('%');
  if (zone == std::string_view::npos) return false;
  for (char c : host.substr(zone)) {
    if (static_cast<unsigned char>(c) >= 0x80) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view target(reinterpret_cast<const char*>(data), size);
  auto url = quindle::httpmsg::ParseRequestURI(target);
  if (!url) {
    // `parse "<target>": <reason>`, the reason in the usual form.
    const std::string prefix = "parse " + quindle::format::Quote(target) + ": ";
    const std::string& message = url.error().Message();
    if (!message.starts_with(prefix) || !quindle::fuzz::UsualErrorText(message.substr(prefix.size()))) std::abort();
    return 0;
  }
  // The escaped path decodes to the path.
  if (url->Opaque.empty() && url->Path != "*" && !url->Path.empty()) {
    auto path = quindle::httpmsg::ParseRequestURI(url->EscapedPath());
    if (!path || path->Path != url->Path) std::abort();
  }
  // The text form reads back as the same URL, and is then written the same,
  // but for two kinds of absolute target that the standard text form
  // cannot carry:
  // - a non-ASCII byte sent as it is in the zone of an IPv6 host is written
  //   escaped, as every non-ASCII host byte is, while a zone may escape only
  //   what a host may not hold;
  // - a "scheme:/path" target whose path, once its escaping is redone,
  //   starts with "//" reads back as a host.
  const std::string text = url->String();
  if (url->OmitHost && url->EscapedPath().starts_with("//")) return 0;
  auto again = quindle::httpmsg::ParseRequestURI(text);
  if (!again && nonASCIIZone(url->Host)) return 0;
  if (!again || !sameURL(*url, *again) || again->String() != text) std::abort();
  return 0;
}
