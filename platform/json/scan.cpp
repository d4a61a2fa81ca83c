/*
 * Checks JSON syntax one byte at a time with a Scanner whose current state is a member-function
 * pointer, step_; each byte is sent through that state, and the state names the one for the next
 * byte. A stack of container kinds (parse_ up to depth_) tells stateEndValue what may follow a
 * finished value. Any error records its text and parks the scanner in stateError, so later bytes
 * keep returning kError. CheckSyntax builds a fresh Scanner and hands it to firstValue, which
 * stops as soon as the first value is complete, or to wholeText, which feeds every byte and then
 * asks Eof whether the value was complete.
 */
#include "platform/json/scan.h"

#include <array>
#include <cstdint>

#include "platform/utf8/utf8.h"

namespace quindle::json {

namespace {

// The scanner is the platform decoder's own state machine, one state per
// function, so that every document takes the same path through it and
// stops at the same byte with the same words. A general JSON parser (the
// nlohmann-json one included) refuses documents this one takes (lone
// surrogate escapes, numbers beyond a double), takes some it refuses (a
// leading byte order mark) and cannot say where in the grammar it stopped
// in the platform's words.

constexpr size_t kMaxDepth = 10000;

constexpr char kHex[] = "0123456789abcdef";

bool isSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool isHex(unsigned char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The byte read as the code point of the same number and quoted as the
// platform quotes a string (its strconv.Quote), in single quotes.
std::string quoteChar(unsigned char c) {
  // Inside single quotes only a single quote needs a backslash; a double quote goes in bare.
  if (c == '\'') return R"('\'')";
  if (c == '"') return R"('"')";
  std::string out = "'";
  // Bytes 0x7F to 0xA0, and 0xAD, take an escape below; bytes from 0xA1 up are written as the
  // UTF-8 form of the code point with the same number.
  const bool printable = (c >= 0x20 && c < 0x7F) || (c >= 0xA1 && c != 0xAD);
  if (c == '\\') {
    out += R"(\\)";
  } else if (printable) {
    utf8::AppendRune(out, c);
  } else {
    switch (c) {
      case '\a': out += R"(\a)"; break;
      case '\b': out += R"(\b)"; break;
      case '\f': out += R"(\f)"; break;
      case '\n': out += R"(\n)"; break;
      case '\r': out += R"(\r)"; break;
      case '\t': out += R"(\t)"; break;
      case '\v': out += R"(\v)"; break;
      default:
        out += c < 0x80 ? R"(\x)" : R"(\u00)";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
  }
  out.push_back('\'');
  return out;
}

class Scanner {
 public:
  // What a byte did, as far as the callers care.
  enum Op { kContinue, kEndContainer, kEnd, kError };

  // The state may replace step_ for the next byte before it returns.
  Op Step(unsigned char c) { return (this->*step_)(c); }
  // The end of the text: the value is complete (kEnd) or not (kError).
  Op Eof();

  bool endTop() const { return endTop_; }
  bool failed() const { return !err_.empty(); }
  const std::string& err() const { return err_; }

  // After a closing bracket the platform asks at once whether the value is
  // complete, as if a blank followed, rather than wait for another byte.
  Op EndsHere() { return stateEndValue(' '); }

 private:
  // Only the innermost entry, parse_[depth_ - 1], is ever read; for an object it says whether a
  // key or a value was the last thing begun.
  enum Parse : uint8_t { kObjectKey, kObjectValue, kArrayValue };
  using State = Op (Scanner::*)(unsigned char);

  Op error(unsigned char c, std::string_view context);
  Op push(unsigned char c, Parse p);
  void pop();

  Op stateBeginValueOrEmpty(unsigned char c);
  Op stateBeginValue(unsigned char c);
  Op stateBeginStringOrEmpty(unsigned char c);
  Op stateBeginString(unsigned char c);
  Op stateEndValue(unsigned char c);
  Op stateEndTop(unsigned char c);
  Op stateInString(unsigned char c);
  Op stateInStringEsc(unsigned char c);
  Op stateInStringEscU(unsigned char c);
  Op stateNeg(unsigned char c);
  Op state1(unsigned char c);
  Op state0(unsigned char c);
  Op stateDot(unsigned char c);
  Op stateDot0(unsigned char c);
  Op stateE(unsigned char c);
  Op stateESign(unsigned char c);
  Op stateE0(unsigned char c);
  Op stateLiteral(unsigned char c);
  // Every byte after an error is refused without touching err_, so the first error's text is the
  // one kept.
  Op stateError(unsigned char) { return kError; }

  State step_ = &Scanner::stateBeginValue;
  std::array<Parse, kMaxDepth> parse_{};
  size_t depth_ = 0;
  bool endTop_ = false;
  std::string err_;
  int hexLeft_ = 0;           // digits still due in a \u escape
  std::string_view literal_;  // "true", "false" or "null" being read
  size_t literalAt_ = 0;      // the next byte of literal_ due
};

// Switching to stateError first means no later byte can overwrite this text.
Scanner::Op Scanner::error(unsigned char c, std::string_view context) {
  step_ = &Scanner::stateError;
  err_ = "invalid character " + quoteChar(c) + " " + std::string(context);
  return kError;
}

Scanner::Op Scanner::push(unsigned char c, Parse p) {
  // The 10001st open bracket is refused, so parse_ is never indexed past its end; stateBeginValue
  // sets step_ before calling here, and this error then replaces it with stateError.
  if (depth_ == kMaxDepth) return error(c, "exceeded max depth");
  parse_[depth_++] = p;
  return kContinue;
}

void Scanner::pop() {
  // Closing the outermost container finishes the document, and endTop_ lets Eof and EndsHere see
  // that without another byte.
  if (--depth_ == 0) {
    step_ = &Scanner::stateEndTop;
    endTop_ = true;
  } else {
    step_ = &Scanner::stateEndValue;
  }
}

Scanner::Op Scanner::Eof() {
  // An error from an earlier byte wins over any end-of-text report.
  if (failed()) return kError;
  if (endTop_) return kEnd;
  // One blank lets a trailing number finish: for "12" state1 passes it to stateEndValue at depth
  // 0, which sets endTop_. If the blank is refused, as after "tru", that error text is kept.
  Step(' ');
  if (endTop_) return kEnd;
  if (!failed()) err_ = "unexpected end of JSON input";
  return kError;
}

Scanner::Op Scanner::stateBeginValueOrEmpty(unsigned char c) {
  if (isSpace(c)) return kContinue;
  // Right after '[', a ']' closes an empty array because the top entry is kArrayValue. After a
  // comma stateBeginValue is used instead, so "[1,]" is refused.
  if (c == ']') return stateEndValue(c);
  return stateBeginValue(c);
}

Scanner::Op Scanner::stateBeginValue(unsigned char c) {
  if (isSpace(c)) return kContinue;
  switch (c) {
    case '{': step_ = &Scanner::stateBeginStringOrEmpty; return push(c, kObjectKey);
    case '[': step_ = &Scanner::stateBeginValueOrEmpty; return push(c, kArrayValue);
    case '"': step_ = &Scanner::stateInString; return kContinue;
    case '-': step_ = &Scanner::stateNeg; return kContinue;
    case '0': step_ = &Scanner::state0; return kContinue;
    case 't': literal_ = "true"; break;
    case 'f': literal_ = "false"; break;
    case 'n': literal_ = "null"; break;
    default:
      if (c >= '1' && c <= '9') {
        step_ = &Scanner::state1;
        return kContinue;
      }
      return error(c, "looking for beginning of value");
  }
  // The first letter was matched here, so stateLiteral starts at the literal's second byte.
  literalAt_ = 1;
  step_ = &Scanner::stateLiteral;
  return kContinue;
}

Scanner::Op Scanner::stateBeginStringOrEmpty(unsigned char c) {
  if (isSpace(c)) return kContinue;
  if (c == '}') {
    // Marking the empty object as after a value lets stateEndValue take the '}' through its
    // kObjectValue branch; the kObjectKey branch would refuse it.
    parse_[depth_ - 1] = kObjectValue;
    return stateEndValue(c);
  }
  return stateBeginString(c);
}

Scanner::Op Scanner::stateBeginString(unsigned char c) {
  if (isSpace(c)) return kContinue;
  if (c == '"') {
    step_ = &Scanner::stateInString;
    return kContinue;
  }
  return error(c, "looking for beginning of object key string");
}

Scanner::Op Scanner::stateEndValue(unsigned char c) {
  // With no container open the value just finished was the top-level one, so the byte after it
  // goes to stateEndTop. This is how top-level numbers, strings and literals end.
  if (depth_ == 0) {
    step_ = &Scanner::stateEndTop;
    endTop_ = true;
    return stateEndTop(c);
  }
  if (isSpace(c)) {
    // Set here because the number states call this method while step_ still names them.
    step_ = &Scanner::stateEndValue;
    return kContinue;
  }
  switch (parse_[depth_ - 1]) {
    case kObjectKey:
      // A string just ended while the top entry says kObjectKey, so it was a key and only a colon
      // may follow.
      if (c == ':') {
        parse_[depth_ - 1] = kObjectValue;
        step_ = &Scanner::stateBeginValue;
        return kContinue;
      }
      return error(c, "after object key");
    case kObjectValue:
      if (c == ',') {
        parse_[depth_ - 1] = kObjectKey;
        step_ = &Scanner::stateBeginString;
        return kContinue;
      }
      if (c == '}') {
        pop();
        return kEndContainer;
      }
      return error(c, "after object key:value pair");
    case kArrayValue:
      if (c == ',') {
        step_ = &Scanner::stateBeginValue;
        return kContinue;
      }
      if (c == ']') {
        pop();
        return kEndContainer;
      }
      return error(c, "after array element");
  }
  return error(c, "");
}

// The value ended before this byte; anything but white space is refused,
// but only when the caller goes on reading.
Scanner::Op Scanner::stateEndTop(unsigned char c) {
  // kEnd comes back even for a refused byte: firstValue stops on kEnd without looking at the
  // error, while wholeText checks failed() after each byte.
  if (!isSpace(c)) error(c, "after top-level value");
  return kEnd;
}

Scanner::Op Scanner::stateInString(unsigned char c) {
  if (c == '"') {
    step_ = &Scanner::stateEndValue;
    return kContinue;
  }
  if (c == '\\') {
    step_ = &Scanner::stateInStringEsc;
    return kContinue;
  }
  // Only bytes below 0x20 are refused; 0x7F and every byte from 0x80 up pass unchecked, so strings
  // are not checked as UTF-8.
  if (c < 0x20) return error(c, "in string literal");
  return kContinue;
}

Scanner::Op Scanner::stateInStringEsc(unsigned char c) {
  switch (c) {
    case 'b':
    case 'f':
    case 'n':
    case 'r':
    case 't':
    case '\\':
    case '/':
    case '"': step_ = &Scanner::stateInString; return kContinue;
    case 'u':
      // Exactly four hex digits must follow, but their value is never examined, so lone surrogate
      // escapes pass.
      hexLeft_ = 4;
      step_ = &Scanner::stateInStringEscU;
      return kContinue;
    default: return error(c, "in string escape code");
  }
}

Scanner::Op Scanner::stateInStringEscU(unsigned char c) {
  if (!isHex(c)) return error(c, "in \\u hexadecimal character escape");
  if (--hexLeft_ == 0) step_ = &Scanner::stateInString;
  return kContinue;
}

Scanner::Op Scanner::stateNeg(unsigned char c) {
  if (c == '0') {
    step_ = &Scanner::state0;
    return kContinue;
  }
  if (c >= '1' && c <= '9') {
    step_ = &Scanner::state1;
    return kContinue;
  }
  return error(c, "in numeric literal");
}

Scanner::Op Scanner::state1(unsigned char c) {
  // After a lead digit of 1 to 9 any number of digits may follow; the fraction and exponent
  // handling is shared with state0.
  if (isDigit(c)) return kContinue;
  return state0(c);
}

Scanner::Op Scanner::state0(unsigned char c) {
  if (c == '.') {
    step_ = &Scanner::stateDot;
    return kContinue;
  }
  if (c == 'e' || c == 'E') {
    step_ = &Scanner::stateE;
    return kContinue;
  }
  // Any other byte ends the number and is judged as what follows a value. At the top level "01"
  // ends after the "0"; inside an object the '1' is refused after the key:value pair.
  return stateEndValue(c);
}

Scanner::Op Scanner::stateDot(unsigned char c) {
  if (isDigit(c)) {
    step_ = &Scanner::stateDot0;
    return kContinue;
  }
  return error(c, "after decimal point in numeric literal");
}

Scanner::Op Scanner::stateDot0(unsigned char c) {
  if (isDigit(c)) return kContinue;
  if (c == 'e' || c == 'E') {
    step_ = &Scanner::stateE;
    return kContinue;
  }
  return stateEndValue(c);
}

Scanner::Op Scanner::stateE(unsigned char c) {
  if (c == '+' || c == '-') {
    step_ = &Scanner::stateESign;
    return kContinue;
  }
  // With no sign, the same byte must be the first exponent digit.
  return stateESign(c);
}

Scanner::Op Scanner::stateESign(unsigned char c) {
  if (isDigit(c)) {
    step_ = &Scanner::stateE0;
    return kContinue;
  }
  return error(c, "in exponent of numeric literal");
}

// Numbers are checked for shape only, never for size, so "1e400" passes.
Scanner::Op Scanner::stateE0(unsigned char c) {
  if (isDigit(c)) return kContinue;
  return stateEndValue(c);
}

Scanner::Op Scanner::stateLiteral(unsigned char c) {
  const char want = literal_[literalAt_];
  if (c != static_cast<unsigned char>(want)) {
    return error(c, "in literal " + std::string(literal_) + " (expecting '" + want + "')");
  }
  // After the literal's last byte the value is complete, and the next byte is judged as what
  // follows it.
  if (++literalAt_ == literal_.size()) step_ = &Scanner::stateEndValue;
  return kContinue;
}

// Lets the stream check tell a text holding no value ("EOF") from one that ended inside a value
// ("unexpected EOF").
bool onlySpace(std::string_view text) {
  for (char c : text)
    if (!isSpace(static_cast<unsigned char>(c))) return false;
  return true;
}

std::expected<size_t, SyntaxError> firstValue(Scanner& s, std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    switch (s.Step(static_cast<unsigned char>(text[i]))) {
      case Scanner::kEnd: return i;  // the value ended before this byte
      case Scanner::kEndContainer:
        // A closing bracket may finish the top-level value. EndsHere settles that at once, so the
        // result is just past the bracket and the next byte is never read: in "{} x" the '}' at
        // index 1 gives 2.
        if (s.EndsHere() == Scanner::kEnd) return i + 1;
        break;
      case Scanner::kError: return std::unexpected(SyntaxError{s.err(), i, false});
      case Scanner::kContinue: break;
    }
  }
  // A blank after the last byte lets a trailing number or literal end, so "12" gives 2. Every
  // other outcome, even one where the blank is refused, is reported as a cut.
  if (s.Step(' ') == Scanner::kEnd) return text.size();
  if (onlySpace(text)) return std::unexpected(SyntaxError{"EOF", text.size(), true});
  return std::unexpected(SyntaxError{"unexpected EOF", text.size(), true});
}

std::expected<size_t, SyntaxError> wholeText(Scanner& s, std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    // The returned Op is not used: stateEndTop answers kEnd even for a byte it refuses, so
    // failed() is the only test.
    s.Step(static_cast<unsigned char>(text[i]));
    if (s.failed()) return std::unexpected(SyntaxError{s.err(), i, false});
  }
  if (s.Eof() == Scanner::kEnd) return text.size();
  return std::unexpected(SyntaxError{s.err(), text.size(), true});
}

}  // namespace

std::expected<size_t, SyntaxError> CheckSyntax(std::string_view text, Extent extent) {
  Scanner s;
  // Each call starts from a fresh Scanner, so no state carries over between calls.
  return extent == Extent::kFirstValue ? firstValue(s, text) : wholeText(s, text);
}

}  // namespace quindle::json
