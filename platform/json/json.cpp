/*
 * Escapes text for JSON output and reads a JSON array of strings. AppendEscaped walks the bytes
 * once, copying runs that need no escape in one piece and escaping the rest as the Escaping flags
 * choose; AppendString wraps that in quotes. ParseStringList builds one ListReader over the text
 * and calls Read once. The reader advances a single position through the text, fully checks values
 * of any kind, keeps strings and nulls, and remembers only the first value of a wrong kind. A
 * syntax error returns at once, while a kind error is returned only after the whole text has
 * proven well formed.
 */
#include "platform/json/json.h"

#include <optional>

#include "platform/utf8/utf8.h"

namespace quindle::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Every byte from 0x80 up is flagged so that AppendEscaped can check its UTF-8 and pick out the
// line separators, not because it is always rewritten.
bool needsEscape(unsigned char c, const Escaping& e) {
  if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) return true;
  return e.html && (c == '<' || c == '>' || c == '&');
}

void appendControl(std::string& out, unsigned char c, const Escaping& e) {
  switch (c) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\b':
      if (e.shortControl) {
        out += "\\b";
        return;
      }
      break;
    case '\f':
      if (e.shortControl) {
        out += "\\f";
        return;
      }
      break;
    default: break;
  }
  out += "\\u00";
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 0xF]);
}

// "'x'" for the character found, in the form error texts use. Control
// characters and bytes beyond ASCII are written as escapes so that the text
// stays printable ASCII wherever it goes (error codes travel in headers).
std::string quoteChar(unsigned char c) {
  switch (c) {
    case '\'': return "'\\''";
    case '\\': return "'\\\\'";
    case '\n': return "'\\n'";
    case '\r': return "'\\r'";
    case '\t': return "'\\t'";
    default: break;
  }
  // Printable ASCII is quoted as itself; anything else is written as a hex escape, so 0xC3 gives
  // "'\xc3'".
  if (c >= 0x20 && c < 0x7F) return std::string("'") + static_cast<char>(c) + "'";
  std::string out = "'\\x";
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 0xF]);
  out.push_back('\'');
  return out;
}

// Accepts both letter cases and returns -1 for any other byte, which callers treat as the end of
// the hex digits.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads the list in one pass. Syntax errors end the reading at once; the
// first value of a wrong kind is remembered and reported only when the whole
// text turned out to be well formed.
class ListReader {
 public:
  // Holds a view, so the text must outlive the reader; ParseStringList keeps it alive for the
  // single Read call.
  explicit ListReader(std::string_view text) : s_(text) {}
  Result<std::vector<std::string>> Read();

 private:
  bool atEnd() const { return pos_ >= s_.size(); }
  // Unchecked: each caller tests atEnd first.
  char peek() const { return s_[pos_]; }
  void skipSpace();
  std::unexpected<Error> syntax(std::string_view context) const;
  void noteKind(std::string_view kind, std::string_view into);

  Status readString(std::string* out);
  Status readEscape(std::string* out);
  Status readLiteral(std::string_view word);
  Status readNumber();
  Status readDigits(std::string_view context);
  Status readScalar();
  Status skipValue();
  Status readObjectKey();
  Status readElement(std::vector<std::string>& list);

  std::string_view s_;
  size_t pos_ = 0;
  std::optional<std::string> kindError_;
};

void ListReader::skipSpace() {
  while (!atEnd() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) ++pos_;
}

// At the end of input the context is dropped and the message is the same wherever the text ran
// out.
std::unexpected<Error> ListReader::syntax(std::string_view context) const {
  if (atEnd()) return Fail("unexpected end of JSON input");
  std::string text = "invalid character ";
  text += quoteChar(static_cast<unsigned char>(peek()));
  text += ' ';
  text += context;
  return Fail(std::move(text));
}

// Only the first wrong kind is kept, so later ones never replace its message.
void ListReader::noteKind(std::string_view kind, std::string_view into) {
  if (kindError_) return;
  kindError_ = "cannot unmarshal " + std::string(kind) + " into " + std::string(into);
}

Status ListReader::readEscape(std::string* out) {
  // At the byte after the backslash.
  if (atEnd()) return syntax("");
  const char c = peek();
  char plain = 0;
  switch (c) {
    case '"': plain = '"'; break;
    case '\\': plain = '\\'; break;
    case '/': plain = '/'; break;
    case 'b': plain = '\b'; break;
    case 'f': plain = '\f'; break;
    case 'n': plain = '\n'; break;
    case 'r': plain = '\r'; break;
    case 't': plain = '\t'; break;
    case 'u': break;
    default: return syntax("in string escape code");
  }
  ++pos_;
  if (plain != 0) {
    if (out) out->push_back(plain);
    return {};
  }
  char32_t unit = 0;
  for (int i = 0; i < 4; ++i, ++pos_) {
    if (atEnd()) return syntax("");
    const int v = hexValue(peek());
    if (v < 0) return syntax("in \\u hexadecimal character escape");
    unit = (unit << 4) | static_cast<char32_t>(v);
  }
  // When only checking, a following low-surrogate escape is left in place and read later as an
  // escape of its own.
  if (!out) return {};
  if (unit >= 0xD800 && unit <= 0xDFFF) {
    // A high surrogate joins a directly following low surrogate escape;
    // anything else leaves it alone and it becomes U+FFFD.
    char32_t low = 0;
    auto lowFollows = [&] {
      for (size_t i = 2; i < 6; ++i) {
        const int v = hexValue(s_[pos_ + i]);
        if (v < 0) return false;
        low = (low << 4) | static_cast<char32_t>(v);
      }
      return low >= 0xDC00 && low <= 0xDFFF;
    };
    const bool pair = unit < 0xDC00 && s_.size() - pos_ >= 6 && s_[pos_] == '\\' && s_[pos_ + 1] == 'u' && lowFollows();
    if (pair) {
      pos_ += 6;
      unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
    } else {
      unit = utf8::kRuneError;
    }
  }
  utf8::AppendRune(*out, unit);
  return {};
}

// Called at the opening quote. Runs of plain ASCII are copied in one piece; the inner loop stops
// at a quote, a backslash, a control byte or a byte from 0x80 up, each of which is handled below.
Status ListReader::readString(std::string* out) {
  ++pos_;  // the opening quote
  while (true) {
    const size_t start = pos_;
    while (!atEnd()) {
      const auto c = static_cast<unsigned char>(peek());
      if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
      ++pos_;
    }
    if (out) out->append(s_.substr(start, pos_ - start));
    if (atEnd()) return syntax("");
    const auto c = static_cast<unsigned char>(peek());
    if (c == '"') {
      ++pos_;
      return {};
    }
    if (c < 0x20) return syntax("in string literal");
    if (c == '\\') {
      ++pos_;
      if (Status st = readEscape(out); !st) return st;
      continue;
    }
    // Valid UTF-8 is copied unchanged, and an invalid sequence becomes U+FFFD; either way the
    // position moves by the size the decoder reports.
    const utf8::Decoded d = utf8::DecodeRune(s_.substr(pos_));
    if (out) {
      if (d.valid) {
        out->append(s_.substr(pos_, d.size));
      } else {
        utf8::AppendRune(*out, utf8::kRuneError);
      }
    }
    pos_ += d.size;
  }
}

// The caller has already matched the first byte, so comparison starts at index 1 and the error
// names the byte it expected.
Status ListReader::readLiteral(std::string_view word) {
  ++pos_;
  for (size_t i = 1; i < word.size(); ++i, ++pos_) {
    if (atEnd() || peek() != word[i]) {
      return syntax("in literal " + std::string(word) + " (expecting '" + word[i] + "')");
    }
  }
  return {};
}

// At least one digit is required, so "-", "1." and "1e" all fail here.
Status ListReader::readDigits(std::string_view context) {
  if (atEnd() || peek() < '0' || peek() > '9') return syntax(context);
  while (!atEnd() && peek() >= '0' && peek() <= '9') ++pos_;
  return {};
}

// RFC 8259 numbers: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
Status ListReader::readNumber() {
  if (peek() == '-') ++pos_;
  // A leading zero is taken alone, so in "01" the number ends after "0" and the "1" is then
  // rejected by the caller.
  if (!atEnd() && peek() == '0') {
    ++pos_;
  } else if (Status st = readDigits("in numeric literal"); !st) {
    return st;
  }
  if (!atEnd() && peek() == '.') {
    ++pos_;
    if (Status st = readDigits("after decimal point in numeric literal"); !st) return st;
  }
  if (!atEnd() && (peek() == 'e' || peek() == 'E')) {
    ++pos_;
    if (!atEnd() && (peek() == '+' || peek() == '-')) ++pos_;
    if (Status st = readDigits("in exponent of numeric literal"); !st) return st;
  }
  return {};
}

// A string, number or literal at the current byte.
Status ListReader::readScalar() {
  const char c = peek();
  if (c == '"') return readString(nullptr);
  if (c == '-' || (c >= '0' && c <= '9')) return readNumber();
  if (c == 't') return readLiteral("true");
  if (c == 'f') return readLiteral("false");
  if (c == 'n') return readLiteral("null");
  return syntax("looking for beginning of value");
}

// Called right after '{' or after a comma inside an object; it leaves the position past the ':' so
// that the next pass of skipValue reads the member's value.
Status ListReader::readObjectKey() {
  skipSpace();
  if (atEnd() || peek() != '"') return syntax("looking for beginning of object key string");
  if (Status st = readString(nullptr); !st) return st;
  skipSpace();
  if (atEnd() || peek() != ':') return syntax("after object key");
  ++pos_;
  return {};
}

// Checks one value of any kind. Containers are tracked on an explicit stack
// so that deep nesting costs memory, not call depth.
Status ListReader::skipValue() {
  // Holds '[' or '{' for each container still open; an empty container is closed on the spot and
  // never pushed. For "[1,{}]": '[' is pushed, 1 is read, the comma breaks to read "{}", then ']'
  // pops and the empty stack returns.
  std::vector<char> open;
  while (true) {
    // Expecting a value.
    skipSpace();
    if (atEnd()) return syntax("");
    const char c = peek();
    if (c == '[' || c == '{') {
      ++pos_;
      skipSpace();
      const char close = c == '[' ? ']' : '}';
      if (!atEnd() && peek() == close) {
        ++pos_;
      } else {
        open.push_back(c);
        if (c == '{') {
          if (Status st = readObjectKey(); !st) return st;
        }
        continue;
      }
    } else if (Status st = readScalar(); !st) {
      return st;
    }
    // After a value: close containers until one continues.
    while (true) {
      if (open.empty()) return {};
      skipSpace();
      if (atEnd()) return syntax("");
      const bool array = open.back() == '[';
      if (peek() == ',') {
        ++pos_;
        if (!array) {
          if (Status st = readObjectKey(); !st) return st;
        }
        break;
      }
      if (peek() == (array ? ']' : '}')) {
        ++pos_;
        open.pop_back();
        continue;
      }
      return syntax(array ? "after array element" : "after object key:value pair");
    }
  }
}

// Called only with bytes that start a value other than null, so '-' and digits fall to "number".
std::string_view kindAt(char c) {
  switch (c) {
    case '{': return "object";
    case '[': return "array";
    case '"': return "string";
    case 't':
    case 'f': return "bool";
    default: return "number";
  }
}

// A string is kept and null becomes an empty string. Any other valid start is noted as a wrong
// kind and only checked; a byte that starts no value is left to skipValue to report.
Status ListReader::readElement(std::vector<std::string>& list) {
  skipSpace();
  if (atEnd()) return syntax("");
  const char c = peek();
  if (c == '"') {
    std::string value;
    if (Status st = readString(&value); !st) return st;
    list.push_back(std::move(value));
    return {};
  }
  if (c == 'n') {
    if (Status st = readLiteral("null"); !st) return st;
    list.emplace_back();
    return {};
  }
  if (c == '{' || c == '[' || c == 't' || c == 'f' || c == '-' || (c >= '0' && c <= '9')) {
    noteKind(kindAt(c), "a string list element");
  }
  return skipValue();
}

// A top-level null gives an empty list. Any other well-formed value that is not an array gives
// "cannot unmarshal X into a string list".
Result<std::vector<std::string>> ListReader::Read() {
  std::vector<std::string> list;
  skipSpace();
  if (atEnd()) return syntax("");
  const char c = peek();
  if (c == '[') {
    ++pos_;
    skipSpace();
    if (!atEnd() && peek() == ']') {
      ++pos_;
    } else {
      while (true) {
        if (Status st = readElement(list); !st) return std::unexpected(st.error());
        skipSpace();
        if (atEnd()) return syntax("");
        if (peek() == ',') {
          ++pos_;
          continue;
        }
        if (peek() == ']') {
          ++pos_;
          break;
        }
        return syntax("after array element");
      }
    }
  } else if (c == 'n') {
    if (Status st = readLiteral("null"); !st) return std::unexpected(st.error());
  } else {
    if (c == '{' || c == '"' || c == 't' || c == 'f' || c == '-' || (c >= '0' && c <= '9')) {
      noteKind(kindAt(c), "a string list");
    }
    if (Status st = skipValue(); !st) return std::unexpected(st.error());
  }
  skipSpace();
  if (!atEnd()) return syntax("after top-level value");
  // Checked after the trailing-byte test, so a syntax error anywhere always wins over a wrong
  // kind.
  if (kindError_) return Fail(*kindError_);
  return list;
}

}  // namespace

void AppendEscaped(std::string& out, std::string_view s, Escaping e) {
  // start marks the first byte not yet copied; pending plain runs are flushed only before an
  // escape and at the end.
  size_t start = 0;
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (!needsEscape(c, e)) {
      ++i;
      continue;
    }
    out.append(s.substr(start, i - start));
    if (c < 0x80) {
      appendControl(out, c, e);
      ++i;
    } else {
      const utf8::Decoded d = utf8::DecodeRune(s.substr(i));
      if (!d.valid) {
        out += "\\ufffd";
        ++i;
      } else if (e.lineSeparators && (d.rune == 0x2028 || d.rune == 0x2029)) {
        out += d.rune == 0x2028 ? "\\u2028" : "\\u2029";
        i += d.size;
      } else {
        out.append(s.substr(i, d.size));
        i += d.size;
      }
    }
    start = i;
  }
  out.append(s.substr(start));
}

void AppendString(std::string& out, std::string_view s, Escaping e) {
  out.push_back('"');
  AppendEscaped(out, s, e);
  out.push_back('"');
}

Result<std::vector<std::string>> ParseStringList(std::string_view text) { return ListReader(text).Read(); }

}  // namespace quindle::json
