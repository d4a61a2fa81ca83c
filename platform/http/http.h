// HTTP/1.x request reader and HTTP/1.1 response writer over byte streams.
//
// The reader follows RFC 9112 and accepts what the agent may send although
// the RFC frowns on it (bare LF line endings, any method token, no Host, no
// limit on head size); it stays strict where leniency would let a request
// smuggle another (one Transfer-Encoding, "chunked" only, consistent
// Content-Length). Failure texts are fixed: they reach the agent verbatim,
// in the wording the agent's own HTTP library uses.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/http/bufio.h"
#include "platform/http/url.h"
#include "platform/io/io.h"

namespace quindle::httpmsg {

using Header = std::map<std::string, std::vector<std::string>, std::less<>>;

// "content-type" -> "Content-Type": the first letter and every letter after
// a hyphen in upper case, the rest lower case. A name holding a byte that is
// not a token byte is returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);

// Token bytes of RFC 9110, section 5.6.2.
bool IsTokenByte(unsigned char c);
bool IsToken(std::string_view s);

struct Request {
  std::string Method;
  std::string RequestURI;  // the target as sent
  std::string Proto;       // "HTTP/1.1"
  int ProtoMajor = 0;
  int ProtoMinor = 0;
  httpmsg::URL URL;
  httpmsg::Header Header;  // canonical names; Transfer-Encoding removed
  // Always present: the body bytes only, read on demand from the buffered
  // reader the request was read from (which it keeps alive).
  std::unique_ptr<io::Reader> Body;
  int64_t ContentLength = 0;  // -1 for a chunked body
};

// Reads one request head from r and prepares its body stream. Errors: "EOF"
// for an empty stream, "unexpected EOF" for a head cut short, and the texts
// of malformed lines, versions, targets, headers and framing.
[[nodiscard]] Result<Request> ReadRequest(const std::shared_ptr<BufferedReader>& r);

// The MIME type of a body from its first 512 bytes (WHATWG MIME Sniffing);
// "application/octet-stream" when nothing fits.
std::string_view DetectContentType(std::string_view data);

// "OK", "Not Found", ...; empty for an unknown code.
std::string_view StatusText(int code);

// An HTTP response assembled in memory.
struct ResponseRecord {
  int StatusCode = 200;
  httpmsg::Header Header;
  std::string Body;
};

// The HTTP/1.1 message for a record: status line, "Connection: close",
// headers by name with one line per value, empty line, body. The body ends
// with the stream, so no Content-Length or Transfer-Encoding is written
// (such headers in the record are left out, as are names that are not
// tokens). Fails only for a status outside 100..999.
[[nodiscard]] Result<std::string> SerializeResponse(const ResponseRecord& record);

// SerializeResponse, then one write to w.
[[nodiscard]] Status WriteResponse(io::Writer& w, const ResponseRecord& record);

}  // namespace quindle::httpmsg
