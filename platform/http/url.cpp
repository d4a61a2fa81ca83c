/*
 * Parses a request target into a URL and writes a URL back as text. ParseRequestURI hands the
 * target to parse, which splits off the scheme, then the query, then any authority (host checked
 * by parseHost, userinfo by validUserinfo), and finally percent-decodes the path. Every decode and
 * encode goes through unescape and escape, and shouldEscape, keyed by Encoding, decides for each
 * URL part which bytes stay literal. String and EscapedPath reverse the parse, preferring the path
 * as sent when it is a valid escaping.
 */
#include "platform/http/url.h"

#include "platform/format/format.h"

namespace quindle::httpmsg {

namespace {

// Selects the escaping rules of one URL part; kZone is the IPv6 zone text that follows "%25"
// inside brackets.
enum class Encoding { kPath, kHost, kZone, kUserPassword };

bool isAlnum(unsigned char c) { return ('a' <= c && c <= 'z') || ('A' <= c && c <= 'Z') || ('0' <= c && c <= '9'); }

bool isHex(char c) { return ('0' <= c && c <= '9') || ('a' <= c && c <= 'f') || ('A' <= c && c <= 'F'); }

unsigned char unhex(char c) {
  if ('0' <= c && c <= '9') return static_cast<unsigned char>(c - '0');
  if ('a' <= c && c <= 'f') return static_cast<unsigned char>(c - 'a' + 10);
  return static_cast<unsigned char>(c - 'A' + 10);
}

// RFC 3986 section 2.2: the sub-delimiters, which every part but the path
// and the query may hold as they are.
bool isSubDelim(unsigned char c) {
  switch (c) {
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=': return true;
    default: return false;
  }
}

// RFC 3986 sections 2.2 and 2.3, with the exceptions each URL part allows.
bool shouldEscape(unsigned char c, Encoding mode) {
  // Host and zone keep sub-delimiters and ':', '[', ']', '<', '>', '"' literal, while '/', '?' and
  // '@' reach the final return and are escaped. In a path only '?' of the reserved set is escaped,
  // so "/a?b" encodes as "/a%3Fb"; userinfo escapes '@', '/', '?' and ':'.
  if (isAlnum(c)) return false;
  if (mode == Encoding::kHost || mode == Encoding::kZone) {
    if (isSubDelim(c)) return false;
    switch (c) {
      case ':':
      case '[':
      case ']':
      case '<':
      case '>':
      case '"': return false;
      default: break;
    }
  }
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~': return false;
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '?':
    case '@':
      switch (mode) {
        case Encoding::kPath: return c == '?';
        case Encoding::kUserPassword: return c == '@' || c == '/' || c == '?' || c == ':';
        default: break;
      }
      break;
    default: break;
  }
  return true;
}

Error escapeError(std::string_view s) { return Error(format::Sprintf("invalid URL escape %q", s)); }

Result<std::string> unescape(std::string_view s, Encoding mode) {
  // The first pass only validates, so no output is built for input that fails, and the second pass
  // can decode every "%XY" unchecked. An escape cut short, such as "%4" at the end, reports the
  // text from '%' onward.
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) {
        return std::unexpected(escapeError(s.substr(i, 3)));
      }
      std::string_view seq = s.substr(i, 3);
      // In a host only non-ASCII bytes may be escaped (RFC 3986, section
      // 3.2.2), apart from "%25" that introduces an IPv6 zone (RFC 6874).
      if (mode == Encoding::kHost && unhex(s[i + 1]) < 8 && seq != "%25") {
        return std::unexpected(escapeError(seq));
      }
      // A zone byte must decode to '%', a space, or a character the host rules keep literal: "%2F"
      // decodes to '/' and fails.
      if (mode == Encoding::kZone) {
        unsigned char v = static_cast<unsigned char>(unhex(s[i + 1]) << 4 | unhex(s[i + 2]));
        if (seq != "%25" && v != ' ' && shouldEscape(v, Encoding::kHost)) {
          return std::unexpected(escapeError(seq));
        }
      }
      i += 3;
      continue;
    }
    // Raw ASCII in a host or zone must be a character the host rules keep literal; bytes of 0x80
    // and above pass as they are.
    if ((mode == Encoding::kHost || mode == Encoding::kZone) && c < 0x80 && shouldEscape(c, mode)) {
      return std::unexpected(Error(format::Sprintf("invalid character %q in host name", s.substr(i, 1))));
    }
    ++i;
  }
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      // The first pass proved that two hex digits follow each '%', so "%2F" yields '/' here
      // without bounds checks.
      out.push_back(static_cast<char>(unhex(s[i + 1]) << 4 | unhex(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::string escape(std::string_view s, Encoding mode) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (shouldEscape(c, mode)) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

bool validEncodedPath(std::string_view s) {
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (isSubDelim(c)) continue;
    switch (c) {
      case ':':
      case '@':
      case '[':
      case ']':
      case '%': break;
      default:
        if (shouldEscape(c, Encoding::kPath)) return false;
    }
  }
  return true;
}

bool validOptionalPort(std::string_view port) {
  // Empty is valid; otherwise ':' must be followed only by digits, so ":" alone passes and ":8a"
  // fails.
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

Result<std::string> parseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    size_t close = host.rfind(']');
    if (close == std::string_view::npos) return Fail("missing ']' in host");
    std::string_view colonPort = host.substr(close + 1);
    if (!validOptionalPort(colonPort)) {
      return Fail(format::Sprintf("invalid port %q after host", colonPort));
    }
    // With a zone, as in "[fe80::1%25eth0]:80", the address before "%25" is checked by host rules,
    // the zone up to ']' by zone rules, and ']' with the port by host rules again; the three
    // decoded parts are joined.
    size_t zone = host.substr(0, close).find("%25");
    if (zone != std::string_view::npos) {
      auto h1 = unescape(host.substr(0, zone), Encoding::kHost);
      if (!h1) return h1;
      auto h2 = unescape(host.substr(zone, close - zone), Encoding::kZone);
      if (!h2) return h2;
      auto h3 = unescape(host.substr(close), Encoding::kHost);
      if (!h3) return h3;
      return *h1 + *h2 + *h3;
    }
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    std::string_view colonPort = host.substr(colon);
    if (!validOptionalPort(colonPort)) {
      return Fail(format::Sprintf("invalid port %q after host", colonPort));
    }
  }
  return unescape(host, Encoding::kHost);
}

bool validUserinfo(std::string_view s) {
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (isAlnum(c) || isSubDelim(c)) continue;
    switch (c) {
      case '-':
      case '.':
      case '_':
      case ':':
      case '~':
      case '%':
      case '@': continue;
      default: return false;
    }
  }
  return true;
}

Status parseAuthority(std::string_view authority, URL& url) {
  // The last '@' splits userinfo from host, so an '@' inside the userinfo does not end it; the
  // host is parsed before the userinfo is looked at.
  size_t at = authority.rfind('@');
  auto host = parseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
  if (!host) return std::unexpected(host.error());
  url.Host = std::move(*host);
  if (at == std::string_view::npos) return {};
  std::string_view info = authority.substr(0, at);
  if (!validUserinfo(info)) return Fail("net/url: invalid userinfo");
  Userinfo user;
  // Only the first ':' separates name from password, so "a:b:c" gives name "a" and password "b:c";
  // PasswordSet records the ':' even when the password is empty.
  size_t colon = info.find(':');
  auto name = unescape(info.substr(0, colon), Encoding::kUserPassword);
  if (!name) return std::unexpected(name.error());
  user.Username = std::move(*name);
  if (colon != std::string_view::npos) {
    auto password = unescape(info.substr(colon + 1), Encoding::kUserPassword);
    if (!password) return std::unexpected(password.error());
    user.Password = std::move(*password);
    user.PasswordSet = true;
  }
  url.User = std::move(user);
  return {};
}

// A leading "scheme:", if the target has one. An invalid scheme character
// means there is no scheme at all.
Status splitScheme(std::string_view raw, std::string& scheme, std::string_view& rest) {
  rest = raw;
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (('a' <= c && c <= 'z') || ('A' <= c && c <= 'Z')) continue;
    if (('0' <= c && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) return {};
      continue;
    }
    if (c == ':') {
      if (i == 0) return Fail("missing protocol scheme");
      scheme.assign(raw.substr(0, i));
      for (char& s : scheme) {
        if ('A' <= s && s <= 'Z') s = static_cast<char>(s - 'A' + 'a');
      }
      rest = raw.substr(i + 1);
    }
    return {};
  }
  return {};
}

Result<URL> parse(std::string_view raw) {
  for (char c : raw) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return Fail("net/url: invalid control character in URL");
    }
  }
  if (raw.empty()) return Fail("empty url");
  URL url;
  if (raw == "*") {
    url.Path = "*";
    return url;
  }
  std::string_view rest;
  if (auto s = splitScheme(raw, url.Scheme, rest); !s) return std::unexpected(s.error());

  // Splits at the first '?': "/a?" sets ForceQuery with an empty RawQuery, and "/a?x=1" keeps
  // "x=1" raw and undecoded.
  size_t q = rest.find('?');
  if (q != std::string_view::npos && q == rest.size() - 1) {
    url.ForceQuery = true;
    rest.remove_suffix(1);
  } else if (q != std::string_view::npos) {
    url.RawQuery.assign(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  if (rest.empty() || rest[0] != '/') {
    if (!url.Scheme.empty()) {
      // A rootless path after a scheme is opaque (RFC 3986, section 3).
      url.Opaque.assign(rest);
      return url;
    }
    return Fail("invalid URI for request");
  }

  if (!url.Scheme.empty() && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    if (auto s = parseAuthority(authority, url); !s) return std::unexpected(s.error());
  } else if (!url.Scheme.empty()) {
    url.OmitHost = true;
  }

  auto path = unescape(rest, Encoding::kPath);
  if (!path) return std::unexpected(path.error());
  url.Path = std::move(*path);
  // RawPath is kept only when the default escaping would not reproduce what was sent: "/a%2Fb"
  // decodes to "/a/b", which escapes back to "/a/b", so RawPath becomes "/a%2Fb".
  if (escape(url.Path, Encoding::kPath) != rest) url.RawPath.assign(rest);
  return url;
}

}  // namespace

std::string URL::EscapedPath() const {
  // RawPath always decodes to Path here: it is kept only from parsing.
  if (!RawPath.empty() && validEncodedPath(RawPath)) return RawPath;
  // Returned bare because the path rules would escape '*' as "%2A".
  if (Path == "*") return "*";
  return escape(Path, Encoding::kPath);
}

std::string URL::String() const {
  std::string out;
  if (!Scheme.empty()) out.append(Scheme).push_back(':');
  if (!Opaque.empty()) {
    out.append(Opaque);
  } else {
    if (!Scheme.empty() || !Host.empty() || User) {
      if (!(OmitHost && Host.empty() && !User)) {
        // "//" is written only when something follows it: a scheme with no host, user or path, as
        // in "http:", gets none.
        if (!Host.empty() || !Path.empty() || User) out.append("//");
        if (User) {
          out.append(escape(User->Username, Encoding::kUserPassword));
          if (User->PasswordSet) {
            out.push_back(':');
            out.append(escape(User->Password, Encoding::kUserPassword));
          }
          out.push_back('@');
        }
        out.append(escape(Host, Encoding::kHost));
      }
    }
    std::string path = EscapedPath();
    if (!path.empty() && path[0] != '/' && !Host.empty()) out.push_back('/');
    // The output is still empty only without scheme, host and user; a path "a:b/c" then becomes
    // "./a:b/c".
    if (out.empty()) {
      // A first segment holding ":" would read as a scheme (RFC 3986, section 4.2).
      std::string_view first = std::string_view(path).substr(0, path.find('/'));
      if (first.find(':') != std::string_view::npos) out.append("./");
    }
    out.append(path);
  }
  // ForceQuery restores a bare trailing '?'; RawQuery is written as stored, without escaping.
  if (ForceQuery || !RawQuery.empty()) out.append("?").append(RawQuery);
  return out;
}

Result<URL> ParseRequestURI(std::string_view target) {
  auto url = parse(target);
  if (!url) {
    return std::unexpected(Error(format::Sprintf("parse %q: %s", target, url.error().Message())));
  }
  return url;
}

}  // namespace quindle::httpmsg
