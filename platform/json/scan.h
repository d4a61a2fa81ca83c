// The syntax check of the decoder that the agent's own tools use (Go's
// encoding/json), byte for byte: the same documents pass, and a document
// that does not pass fails with the same text, for example
//
//   invalid character 'x' looking for beginning of value
//   invalid character '}' looking for beginning of object key string
//   invalid character '1' after object key
//   invalid character 'q' in string escape code
//   invalid character '\x01' in string literal
//   invalid character '"' in \u hexadecimal character escape
//   invalid character 'ï' looking for beginning of value   (a UTF-8 BOM)
//   invalid character '[' exceeded max depth               (10001 open)
//
// The offending byte is quoted as that decoder quotes it: as the code point
// of the same number (so 0xEF is 'ï', 0xFF 'ÿ'), printable ones as they
// are, the others as \n, \x01, \u0080 and so on.
//
// Only syntax is checked here: what the values mean is the caller's.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace quindle::json {

struct SyntaxError {
  std::string text;
  // The offset of the byte refused, or the text's length where the text
  // ended before the value did.
  size_t at = 0;
  // The text ended inside the value (or held none): every byte was taken
  // and more were needed.
  bool truncated = false;
};

enum class Extent {
  // The first value is the document; what follows it is never looked at
  // (the platform's stream decoder). A text that ends inside the value
  // fails with "unexpected EOF", one of white space only with "EOF".
  kFirstValue,
  // The whole text is one value and nothing but white space follows it
  // (the platform's whole-text decoder). A text that ends early fails with
  // "unexpected end of JSON input", or, where the last value is a number
  // or literal that needs more, with the text for a blank in its place
  // ("invalid character ' ' in literal true (expecting 'e')").
  kWholeText,
};

// Checks the value at the start of text (white space before it allowed).
// Returns the offset just past the value: for kFirstValue the end of its
// last byte, for kWholeText text.size(). Nesting deeper than 10000 arrays
// and objects is an error. Memory use grows with the nesting depth only.
[[nodiscard]] std::expected<size_t, SyntaxError> CheckSyntax(std::string_view text, Extent extent);

}  // namespace quindle::json
