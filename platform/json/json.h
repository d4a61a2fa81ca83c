// JSON texts that this system writes byte for byte, and the one JSON shape
// it reads from untrusted input: a list of strings.
#pragma once

#include <charconv>
#include <concepts>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"

namespace quindle::json {

// How strings are escaped. The defaults are those of the response and
// version writers; the structured-log core uses
// Escaping{.html = false, .lineSeparators = false, .shortControl = false}.
struct Escaping {
  bool html = true;            // < > & as \u003c \u003e \u0026
  bool lineSeparators = true;  // U+2028 U+2029 as \u2028 \u2029
  bool shortControl = true;    // \b \f short forms (else \u0008 \u000c)
};

// Appends s as a quoted JSON string: " and \ escaped; \n \r \t (and \b \f
// with shortControl); other bytes below 0x20 as \u00xx in lower-case hex;
// every byte that is not part of valid UTF-8 as \ufffd.
void AppendString(std::string& out, std::string_view s, Escaping e = {});

// Appends an integer in decimal, its JSON form.
template <std::integral T>
void AppendInt(std::string& out, T v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// The same as AppendString without the surrounding quotes.
void AppendEscaped(std::string& out, std::string_view s, Escaping e = {});

// Reads a JSON array of strings. Whitespace around it is allowed; null (the
// whole text) gives an empty list; a null element gives "". Escapes are
// decoded; bytes that are not valid UTF-8 and lone surrogate escapes become
// U+FFFD. The whole text is checked for syntax first, so a syntax error wins
// over a wrong kind of value:
//   "unexpected end of JSON input"
//   "invalid character 'x' looking for beginning of value"
//   "cannot unmarshal number into a string list element"
//   "cannot unmarshal object into a string list"
// Nesting depth is limited by memory only (no recursion).
[[nodiscard]] Result<std::vector<std::string>> ParseStringList(std::string_view text);

}  // namespace quindle::json
