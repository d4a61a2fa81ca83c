// Request targets: parsing, the decoded path, and the URL text form (RFC
// 3986; a target is escaped again only where it must be, so that a text
// built from a target reads as the agent sent it).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/errors/errors.h"

namespace quindle::httpmsg {

struct Userinfo {
  std::string Username;
  std::string Password;
  bool PasswordSet = false;
};

struct URL {
  std::string Scheme;  // lower case
  std::string Opaque;  // "scheme:opaque" targets
  std::optional<Userinfo> User;
  std::string Host;         // decoded, with any port
  std::string Path;         // percent-decoded
  std::string RawPath;      // the path as sent when its escaping differs from the default
  std::string RawQuery;     // without "?"
  bool ForceQuery = false;  // "?" sent with an empty query
  bool OmitHost = false;    // "scheme:/path"

  // The path re-escaped: RawPath when it is a valid escaping, else the
  // default escaping of Path.
  std::string EscapedPath() const;
  // The full text form: scheme, host, escaped path, "?" and the raw query.
  std::string String() const;
};

// Parses a request target: an absolute path with optional query, an
// absolute URL, or "*". Errors read `parse "<target>": <reason>`.
[[nodiscard]] Result<URL> ParseRequestURI(std::string_view target);

}  // namespace quindle::httpmsg
