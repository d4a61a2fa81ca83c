#include <algorithm>
#include <charconv>
#include <cstring>

#include "platform/ascii/ascii.h"
#include "platform/format/format.h"
#include "platform/http/http.h"

namespace quindle::httpmsg {

namespace {

constexpr size_t kMaxChunkLine = 4096;

bool isSpaceOrTab(char c) { return c == ' ' || c == '\t'; }

std::string_view trimSpaceTab(std::string_view s) {
  while (!s.empty() && isSpaceOrTab(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpaceOrTab(s.back())) s.remove_suffix(1);
  return s;
}

bool isAsciiSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view trimAsciiSpace(std::string_view s) {
  while (!s.empty() && isAsciiSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isAsciiSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Field values allow HTAB, SP, VCHAR and obs-text (RFC 9110, section 5.5).
bool validHeaderValueByte(unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7f); }

// `what "value"`, the form of every complaint about one bad text.
Error badString(std::string_view what, std::string_view value) { return Error(format::Sprintf("%s %q", what, value)); }

// A list of values as `["a" "b"]`.
std::string quoteList(const std::vector<std::string>& values) {
  std::string out = "[";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out.push_back(' ');
    out.append(format::Sprintf("%q", values[i]));
  }
  out.push_back(']');
  return out;
}

Error malformedLine(std::string_view line) { return Error("malformed MIME header line: " + std::string(line)); }

// The name of a header line in canonical form; false for an empty name or
// one holding a byte that is not a token byte. A blank inside the name or
// before the colon is refused too: proxies disagree on such names, and a
// name they read differently could smuggle a request past them.
bool canonicalKey(std::string_view name, std::string& key) {
  if (!IsToken(name)) return false;
  key.assign(name);
  bool upper = true;
  for (char& c : key) {
    c = upper ? ascii::ToUpper(c) : ascii::ToLower(c);
    upper = c == '-';
  }
  return true;
}

// Consumes the spaces and tabs at the read position; true when there were any.
Result<bool> skipSpace(BufferedReader& r) {
  bool any = false;
  for (;;) {
    auto p = r.Peek(1);
    if (!p) return std::unexpected(p.error());
    if (p->empty() || !isSpaceOrTab((*p)[0])) return any;
    r.Discard(1);
    any = true;
  }
}

// Header lines up to the empty line (RFC 9112, section 5, with obsolete line
// folding joined by one space). The end of the stream before the empty line
// gives eofError.
Status readMIMEHeader(BufferedReader& r, Header& header, const Error& eofError) {
  std::string line;
  if (auto p = r.Peek(1); p && !p->empty() && isSpaceOrTab((*p)[0])) {
    auto got = r.ReadLine(line);
    if (!got) return std::unexpected(got.error());
    return std::unexpected(Error("malformed MIME header initial line: " + line));
  }
  std::string kv;
  std::string key;
  for (;;) {
    bool terminated = false;
    auto got = r.ReadLine(line, &terminated);
    if (!got) return std::unexpected(got.error());
    // A line that the end of the stream cuts short is no header line: the
    // head simply ended too early.
    if (!*got || !terminated) return std::unexpected(eofError);
    if (line.empty()) return {};
    if (line.find(':') == std::string::npos) return std::unexpected(malformedLine(line));
    kv.assign(trimSpaceTab(line));
    for (;;) {
      auto more = skipSpace(r);
      if (!more) return std::unexpected(more.error());
      if (!*more) break;
      auto cont = r.ReadLine(line);
      if (!cont) return std::unexpected(cont.error());
      if (!*cont) break;  // the end of the head is reported by the next line
      kv.push_back(' ');
      kv.append(trimSpaceTab(line));
    }
    size_t colon = kv.find(':');
    std::string_view name = std::string_view(kv).substr(0, colon);
    std::string_view value = std::string_view(kv).substr(colon + 1);
    if (!canonicalKey(name, key)) return std::unexpected(malformedLine(kv));
    for (char c : value) {
      if (!validHeaderValueByte(static_cast<unsigned char>(c))) {
        return std::unexpected(malformedLine(kv));
      }
    }
    header[key].emplace_back(trimSpaceTab(value));
  }
}

// "HTTP/x.y" with one digit each.
bool parseHTTPVersion(std::string_view v, int& major, int& minor) {
  if (v.size() != 8 || !v.starts_with("HTTP/") || v[6] != '.') return false;
  if (v[5] < '0' || v[5] > '9' || v[7] < '0' || v[7] > '9') return false;
  major = v[5] - '0';
  minor = v[7] - '0';
  return true;
}

class EmptyBody final : public io::Reader {
 public:
  Result<size_t> Read(std::span<char>) override { return size_t{0}; }
};

// Exactly `remaining` bytes; the stream ending earlier is "unexpected EOF".
class LimitedBody final : public io::Reader {
 public:
  LimitedBody(std::shared_ptr<BufferedReader> r, int64_t n) : r_(std::move(r)), remaining_(n) {}

  Result<size_t> Read(std::span<char> buf) override {
    if (remaining_ == 0 || buf.empty()) return size_t{0};
    if (failed_) return std::unexpected(io::UnexpectedEof());
    size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), static_cast<uint64_t>(remaining_)));
    auto n = r_->Read(buf.first(want));
    if (!n) return n;
    if (*n == 0) {
      failed_ = true;
      return std::unexpected(io::UnexpectedEof());
    }
    remaining_ -= static_cast<int64_t>(*n);
    return n;
  }

 private:
  std::shared_ptr<BufferedReader> r_;
  int64_t remaining_;
  bool failed_ = false;
};

// The chunked transfer coding (RFC 9112, section 7.1). Chunk extensions are
// skipped; trailer fields are read and dropped. Any framing error is final.
class ChunkedBody final : public io::Reader {
 public:
  explicit ChunkedBody(std::shared_ptr<BufferedReader> r) : r_(std::move(r)) {}

  Result<size_t> Read(std::span<char> buf) override {
    size_t total = 0;
    while (!err_ && !done_) {
      if (checkEnd_) {
        // Return what we have rather than block on the chunk's CRLF.
        if (total > 0 && r_->Buffered() < 2) break;
        checkChunkEnd();
        continue;
      }
      if (left_ == 0) {
        if (total > 0 && !chunkHeaderAvailable()) break;
        beginChunk();
        continue;
      }
      if (total == buf.size()) break;
      size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size() - total, left_));
      auto n = r_->Read(buf.subspan(total, want));
      if (!n) {
        err_ = n.error();
      } else if (*n == 0) {
        err_ = io::UnexpectedEof();
      } else {
        total += *n;
        left_ -= *n;
        checkEnd_ = left_ == 0;
      }
    }
    if (total > 0) return total;
    if (err_) return std::unexpected(*err_);
    return size_t{0};
  }

 private:
  void checkChunkEnd() {
    auto p = r_->Peek(2);
    if (!p) {
      err_ = p.error();
    } else if (p->size() < 2) {
      err_ = io::UnexpectedEof();
    } else if (*p != "\r\n") {
      err_ = Error("malformed chunked encoding");
    } else {
      r_->Discard(2);
      checkEnd_ = false;
    }
  }

  bool chunkHeaderAvailable() {
    size_t n = r_->Buffered();
    if (n == 0) return false;
    auto p = r_->Peek(n);
    return p && p->find('\n') != std::string_view::npos;
  }

  void beginChunk() {
    bool tooLong = false;
    auto got = r_->ReadRawLine(line_, kMaxChunkLine, &tooLong);
    if (!got) {
      err_ = got.error();
      return;
    }
    if (tooLong) {
      err_ = Error("header line too long");
      return;
    }
    if (!*got) {
      err_ = io::UnexpectedEof();
      return;
    }
    // A chunk line ends in CRLF; a bare LF is refused here although the head
    // accepts it (RFC 9112 errata 7633).
    size_t cr = line_.find('\r');
    if (cr == std::string::npos) {
      err_ = Error("chunked line ends with bare LF");
      return;
    }
    if (cr != line_.size() - 2) {
      err_ = Error("invalid CR in chunked line");
      return;
    }
    std::string_view size(line_.data(), line_.size() - 2);
    excess_ += static_cast<int64_t>(size.size()) + 2;
    while (!size.empty() && isAsciiSpace(size.back())) size.remove_suffix(1);
    size = size.substr(0, size.find(';'));
    if (!parseChunkSize(size)) return;
    // Extensions may not make the overhead grow without bound: allow 16
    // bytes per chunk plus twice its data.
    if (left_ > (uint64_t{1} << 40)) {
      excess_ = 0;
    } else {
      excess_ = std::max<int64_t>(excess_ - 16 - 2 * static_cast<int64_t>(left_), 0);
    }
    if (excess_ > 16 * 1024) {
      err_ = Error("chunked encoding contains too much non-data");
      return;
    }
    if (left_ == 0) readTrailer();
  }

  bool parseChunkSize(std::string_view hex) {
    if (hex.empty()) {
      err_ = Error("empty hex number for chunk length");
      return false;
    }
    uint64_t n = 0;
    for (size_t i = 0; i < hex.size(); ++i) {
      char c = hex[i];
      uint64_t d;
      if ('0' <= c && c <= '9') {
        d = static_cast<uint64_t>(c - '0');
      } else if ('a' <= c && c <= 'f') {
        d = static_cast<uint64_t>(c - 'a') + 10;
      } else if ('A' <= c && c <= 'F') {
        d = static_cast<uint64_t>(c - 'A') + 10;
      } else {
        err_ = Error("invalid byte in chunk length");
        return false;
      }
      if (i == 16) {
        err_ = Error("http chunk length too large");
        return false;
      }
      n = n << 4 | d;
    }
    left_ = n;
    return true;
  }

  void readTrailer() {
    static const Error kTrailerEof("http: unexpected EOF reading trailer");
    auto p = r_->Peek(2);
    if (p && *p == "\r\n") {
      r_->Discard(2);
      done_ = true;
      return;
    }
    if (!p) {
      err_ = p.error();
      return;
    }
    if (p->size() < 2) {
      err_ = kTrailerEof;
      return;
    }
    // The trailer must end within one buffer, so that a peer cannot make us
    // read an unbounded section that is thrown away.
    auto all = r_->Peek(r_->Size());
    if (!all || all->find("\r\n\r\n") == std::string_view::npos) {
      err_ = Error("http: suspiciously long trailer after chunked body");
      return;
    }
    Header trailer;
    if (auto s = readMIMEHeader(*r_, trailer, kTrailerEof); !s) {
      err_ = s.error();
      return;
    }
    done_ = true;
  }

  std::shared_ptr<BufferedReader> r_;
  std::string line_;
  uint64_t left_ = 0;
  int64_t excess_ = 0;
  bool checkEnd_ = false;
  bool done_ = false;
  std::optional<Error> err_;
};

// Transfer-Encoding is consumed here and leaves the header map. HTTP/1.0 has
// no transfer codings, so the field is ignored there; from HTTP/1.1 on the
// only coding accepted is a single "chunked", which overrides any
// Content-Length (RFC 9112, section 6.3).
Result<bool> takeChunked(Request& req) {
  auto te = req.Header.find("Transfer-Encoding");
  if (te == req.Header.end()) return false;
  std::vector<std::string> values = std::move(te->second);
  req.Header.erase(te);
  int major = req.ProtoMajor, minor = req.ProtoMinor;
  if (major == 0 && minor == 0) major = minor = 1;
  if (major < 1 || (major == 1 && minor < 1)) return false;
  if (values.size() != 1) return Fail("too many transfer encodings: " + quoteList(values));
  if (!ascii::EqualFold(values[0], "chunked")) {
    return std::unexpected(badString("unsupported transfer encoding:", values[0]));
  }
  req.Header.erase("Content-Length");
  return true;
}

// The Content-Length, 0 when there is none. Repeated fields must agree:
// differing lengths could smuggle a second request past a proxy. The field
// is left holding the one trimmed value.
Result<int64_t> takeContentLength(Request& req) {
  auto cl = req.Header.find("Content-Length");
  if (cl == req.Header.end() || cl->second.empty()) return 0;
  std::string first(trimAsciiSpace(cl->second[0]));
  for (size_t i = 1; i < cl->second.size(); ++i) {
    if (trimAsciiSpace(cl->second[i]) != first) {
      return Fail("http: message cannot contain multiple Content-Length headers; got " + quoteList(cl->second));
    }
  }
  cl->second.assign(1, first);
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(first.data(), first.data() + first.size(), n);
  bool digitsOnly = !first.empty() && first[0] >= '0' && first[0] <= '9';
  if (!digitsOnly || ec != std::errc() || end != first.data() + first.size() || n > static_cast<uint64_t>(INT64_MAX)) {
    return std::unexpected(badString("bad Content-Length", first));
  }
  return static_cast<int64_t>(n);
}

// A chunked body's Trailer field leaves the header map; it may not announce
// the fields that frame the message, since a trailer must not change how the
// message was read.
Status takeTrailerKeys(Request& req) {
  auto tr = req.Header.find("Trailer");
  if (tr == req.Header.end()) return {};
  std::vector<std::string> values = std::move(tr->second);
  req.Header.erase(tr);
  for (const auto& v : values) {
    std::string_view rest = v;
    while (!rest.empty()) {
      size_t comma = rest.find(',');
      std::string key = CanonicalHeaderKey(trimAsciiSpace(rest.substr(0, comma)));
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      if (key == "Transfer-Encoding" || key == "Trailer" || key == "Content-Length") {
        return std::unexpected(badString("bad trailer key", key));
      }
    }
  }
  return {};
}

// Transfer-Encoding, Content-Length and Trailer decide the body (RFC 9112,
// section 6.3). Every check runs before the body is chosen, in that order,
// so the first framing error is the one reported.
Status prepareBody(Request& req, const std::shared_ptr<BufferedReader>& r) {
  auto chunked = takeChunked(req);
  if (!chunked) return std::unexpected(chunked.error());
  auto length = takeContentLength(req);
  if (!length) return std::unexpected(length.error());
  if (*chunked) {
    if (auto s = takeTrailerKeys(req); !s) return s;
    req.ContentLength = -1;
    req.Body = std::make_unique<ChunkedBody>(r);
  } else if (*length > 0) {
    req.ContentLength = *length;
    req.Body = std::make_unique<LimitedBody>(r, *length);
  } else {
    req.ContentLength = 0;
    req.Body = std::make_unique<EmptyBody>();
  }
  return {};
}

Status parseHead(Request& req, BufferedReader& r, const std::string& line) {
  size_t sp1 = line.find(' ');
  size_t sp2 = sp1 == std::string::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string::npos) return std::unexpected(badString("malformed HTTP request", line));
  req.Method = line.substr(0, sp1);
  req.RequestURI = line.substr(sp1 + 1, sp2 - sp1 - 1);
  req.Proto = line.substr(sp2 + 1);
  if (!IsToken(req.Method)) return std::unexpected(badString("invalid method", req.Method));
  if (!parseHTTPVersion(req.Proto, req.ProtoMajor, req.ProtoMinor)) {
    return std::unexpected(badString("malformed HTTP version", req.Proto));
  }

  // CONNECT names only an authority ("host:port"): parse it as the host of
  // an http URL and drop the scheme again.
  bool justAuthority = req.Method == "CONNECT" && !req.RequestURI.starts_with("/");
  auto url = ParseRequestURI(justAuthority ? "http://" + req.RequestURI : req.RequestURI);
  if (!url) return std::unexpected(url.error());
  req.URL = std::move(*url);
  if (justAuthority) req.URL.Scheme.clear();

  if (auto s = readMIMEHeader(r, req.Header, io::UnexpectedEof()); !s) return s;
  if (auto host = req.Header.find("Host"); host != req.Header.end() && host->second.size() > 1) {
    return Fail("too many Host headers");
  }
  // HTTP/1.0 caches know only "Pragma: no-cache" (RFC 9111, section 5.4).
  if (auto p = req.Header.find("Pragma"); p != req.Header.end() && !p->second.empty() && p->second[0] == "no-cache" &&
                                          !req.Header.contains("Cache-Control")) {
    req.Header["Cache-Control"] = {"no-cache"};
  }
  return {};
}

}  // namespace

bool IsTokenByte(unsigned char c) {
  if (('a' <= c && c <= 'z') || ('A' <= c && c <= 'Z') || ('0' <= c && c <= '9')) return true;
  return c != 0 && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

bool IsToken(std::string_view s) {
  return !s.empty() &&
         std::all_of(s.begin(), s.end(), [](char c) { return IsTokenByte(static_cast<unsigned char>(c)); });
}

std::string CanonicalHeaderKey(std::string_view name) {
  std::string key;
  for (char c : name) {
    if (!IsTokenByte(static_cast<unsigned char>(c))) return std::string(name);
  }
  canonicalKey(name, key);
  return key;
}

Result<Request> ReadRequest(const std::shared_ptr<BufferedReader>& r) {
  std::string line;
  auto got = r->ReadLine(line);
  if (!got) return std::unexpected(got.error());
  if (!*got) return std::unexpected(io::Eof());
  Request req;
  if (auto s = parseHead(req, *r, line); !s) return std::unexpected(s.error());
  if (auto s = prepareBody(req, r); !s) return std::unexpected(s.error());
  return req;
}

}  // namespace quindle::httpmsg
