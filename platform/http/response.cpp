/*
 * Serializes a ResponseRecord into one HTTP/1.1 response text and writes it. The status line takes
 * its reason phrase from StatusText, or "status code N" for codes it does not know. Next comes
 * Connection: close, unless the record already carries a close token. Then each record header
 * follows in the map's order, with framing fields and non-token names left out and values cleaned,
 * then a blank line and the body as given. WriteResponse builds the whole text before its single
 * Write, so a bad status code writes nothing.
 */
#include <algorithm>

#include "platform/ascii/ascii.h"
#include "platform/format/format.h"
#include "platform/http/http.h"

namespace quindle::httpmsg {

namespace {

// Framing fields describe a body of known length; our body ends with the
// stream, so copies of them from the record would contradict it.
bool isFramingHeader(std::string_view name) {
  return name == "Content-Length" || name == "Transfer-Encoding" || name == "Trailer";
}

// CR and LF become blanks before trimming. So a value of space, tab, "one", CR, LF, "Injected:
// yes", LF, space, tab becomes "one  Injected: yes", and a value made only of blanks, CRs and LFs
// becomes empty.
std::string cleanValue(std::string_view v) {
  std::string out(v);
  // A CR or LF inside a value would end the header line early and let the
  // value inject lines of its own.
  std::replace(out.begin(), out.end(), '\r', ' ');
  std::replace(out.begin(), out.end(), '\n', ' ');
  size_t b = out.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  size_t e = out.find_last_not_of(" \t");
  return out.substr(b, e - b + 1);
}

// Only the first Connection value is examined. It is split at commas, and each piece is trimmed of
// blanks and tabs and compared with "close" ignoring case, so "keep-alive, Close" counts.
bool hasCloseToken(const Header& header) {
  auto it = header.find("Connection");
  if (it == header.end() || it->second.empty()) return false;
  std::string_view rest = it->second[0];
  while (true) {
    size_t comma = rest.find(',');
    std::string_view token = rest.substr(0, comma);
    while (!token.empty() && (token.front() == ' ' || token.front() == '\t')) token.remove_prefix(1);
    while (!token.empty() && (token.back() == ' ' || token.back() == '\t')) token.remove_suffix(1);
    if (ascii::EqualFold(token, "close")) return true;
    // Without another comma the last piece has been checked, and the scan stops.
    if (comma == std::string_view::npos) return false;
    rest.remove_prefix(comma + 1);
  }
}

}  // namespace

// Unknown codes give an empty view, which SerializeResponse replaces with a numeric phrase.
std::string_view StatusText(int code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

Result<std::string> SerializeResponse(const ResponseRecord& record) {
  int code = record.StatusCode;
  // The agent knows this failure by its historical text, which names a
  // function that does not exist here.
  if (code < 100 || code > 999) return Fail(format::Sprintf("invalid WriteHeader code %d", code));
  // A code in range but absent from StatusText, such as 299, gets "status code 299" as its phrase.
  std::string_view text = StatusText(code);
  std::string out = format::Sprintf("HTTP/1.1 %d ", code);
  if (text.empty()) {
    out.append(format::Sprintf("status code %d", code));
  } else {
    out.append(text);
  }
  out.append("\r\n");
  // The added line comes before all record headers. When the record has its own close token, its
  // Connection line appears in name order instead and no second one is written.
  if (!hasCloseToken(record.Header)) out.append("Connection: close\r\n");
  // The map orders names by their bytes.
  for (const auto& [name, values] : record.Header) {
    // IsToken drops empty names and names with blanks or colons, which would break the header
    // line; a name with an empty value list writes nothing.
    if (isFramingHeader(name) || !IsToken(name)) continue;
    for (const auto& v : values) {
      out.append(name).append(": ").append(cleanValue(v)).append("\r\n");
    }
  }
  out.append("\r\n");
  // No length header precedes the body, so the body runs to the end of the output.
  out.append(record.Body);
  return out;
}

Status WriteResponse(io::Writer& w, const ResponseRecord& record) {
  auto text = SerializeResponse(record);
  // A serialization error is returned before anything reaches the writer.
  if (!text) return std::unexpected(text.error());
  return w.Write(*text);
}

}  // namespace quindle::httpmsg
