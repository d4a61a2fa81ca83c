#include "platform/json/record.h"

#include <charconv>
#include <new>
#include <vector>

#include "platform/ascii/ascii.h"
#include "platform/json/scan.h"
#include "platform/utf8/utf8.h"

namespace quindle::json {

namespace {

// The decoding runs over a value the scanner has passed, in two passes as
// the platform's decoder does: a syntax error is found before any field is
// touched, and the second pass never meets malformed text.

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;  // the scanner let only hex digits through
}

char32_t hex4(std::string_view s) {
  char32_t v = 0;
  for (char c : s.substr(0, 4)) v = (v << 4) | static_cast<char32_t>(hexValue(c));
  return v;
}

// The text between a string's quotes, decoded as the platform does: a high
// surrogate escape joins a low one directly after it, any other surrogate
// escape is U+FFFD, and so is each byte that is not part of valid UTF-8.
void appendUnquoted(std::string& out, std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '\\') {
      const char e = s[i + 1];
      i += 2;
      switch (e) {
        case 'b': out.push_back('\b'); continue;
        case 'f': out.push_back('\f'); continue;
        case 'n': out.push_back('\n'); continue;
        case 'r': out.push_back('\r'); continue;
        case 't': out.push_back('\t'); continue;
        case 'u': break;
        default: out.push_back(e); continue;  // " \ /
      }
      char32_t r = hex4(s.substr(i));
      i += 4;
      if (r >= 0xD800 && r < 0xE000) {
        const bool lowFollows = r < 0xDC00 && s.size() - i >= 6 && s[i] == '\\' && s[i + 1] == 'u';
        const char32_t low = lowFollows ? hex4(s.substr(i + 2)) : 0;
        if (low >= 0xDC00 && low < 0xE000) {
          r = 0x10000 + ((r - 0xD800) << 10) + (low - 0xDC00);
          i += 6;
        } else {
          r = utf8::kRuneError;
        }
      }
      utf8::AppendRune(out, r);
    } else if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
    } else {
      const utf8::Decoded d = utf8::DecodeRune(s.substr(i));
      if (d.valid) {
        out.append(s.substr(i, d.size));
      } else {
        utf8::AppendRune(out, utf8::kRuneError);
      }
      i += d.size;
    }
  }
}

// The ASCII letter, in upper case, that a code point beyond ASCII stands
// for when the platform matches keys (it compares upper(lower(rune))): the
// long s, the Kelvin sign and the two Turkish i. 0 for every other.
char foldsToAscii(char32_t r) {
  switch (r) {
    case 0x017F: return 'S';
    case 0x212A: return 'K';
    case 0x0130:
    case 0x0131: return 'I';
    default: return 0;
  }
}

// tableKey is ASCII; key is a decoded document key.
bool keyMatches(std::string_view tableKey, std::string_view key) {
  size_t k = 0;
  size_t i = 0;
  while (i < key.size()) {
    if (k == tableKey.size()) return false;
    const char want = ascii::ToUpper(tableKey[k++]);
    const auto c = static_cast<unsigned char>(key[i]);
    if (c < 0x80) {
      if (ascii::ToUpper(static_cast<char>(c)) != want) return false;
      ++i;
      continue;
    }
    const utf8::Decoded d = utf8::DecodeRune(key.substr(i));
    if (!d.valid || foldsToAscii(d.rune) != want) return false;
    i += d.size;
  }
  return k == tableKey.size();
}

// Fills the fields from the values of a checked document: each value goes
// to the field that the enclosing records and the last key name.
class Filler {
 public:
  Filler(std::span<const Field> fields, const RecordOptions& options, RecordResult& result)
      : root_(fields), options_(options), result_(result) {}

  void null() {
    if (open_.empty()) result_.rootNull = true;
    if (const Field* f = target(); f && f->kind == Field::Kind::kRaw) f->raw("null");
  }

  void boolean(bool v) {
    if (open_.empty()) return mismatchRoot("bool");
    const Field* f = target();
    if (f && f->kind == Field::Kind::kRaw) {
      f->raw(v ? "true" : "false");
    } else if (f) {
      mismatch("bool", *f);
    }
  }

  void number(std::string_view literal) {
    if (open_.empty()) return mismatchRoot(options_.numberLiterals ? "number " + std::string(literal) : "number");
    const Field* f = target();
    if (!f) return;
    if (f->kind == Field::Kind::kRaw) return f->raw(literal);
    if (f->kind == Field::Kind::kInt64) {
      // Only an integer literal in range: 1e2 and 1.0 are not int64 values.
      int64_t v = 0;
      const auto [end, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), v);
      if (ec == std::errc() && end == literal.data() + literal.size()) {
        *f->int64 = v;
        return;
      }
    }
    const bool named = options_.numberLiterals || f->kind == Field::Kind::kInt64;
    mismatch(named ? "number " + std::string(literal) : std::string("number"), *f);
  }

  // written: the string as it stands in the text, quotes included.
  void string(std::string_view written) {
    if (open_.empty()) return mismatchRoot("string");
    const Field* f = target();
    if (!f) return;
    switch (f->kind) {
      case Field::Kind::kString:
        f->string->clear();
        appendUnquoted(*f->string, written.substr(1, written.size() - 2));
        break;
      case Field::Kind::kText: {
        std::string value;
        appendUnquoted(value, written.substr(1, written.size() - 2));
        if (Status st = f->text(value); !st && !result_.typeError) {
          result_.typeError = Error("json: field " + path(*f) + ": " + st.error().Message());
        }
        break;
      }
      case Field::Kind::kRaw: f->raw(written); break;
      default: mismatch("string", *f);
    }
  }

  void key(std::string_view written) {
    key_ = nullptr;
    const std::span<const Field> fields = open_.back().fields;
    if (fields.empty()) return;
    std::string name;
    appendUnquoted(name, written.substr(1, written.size() - 2));
    for (const Field& f : fields) {
      if (keyMatches(f.key, name)) key_ = &f;
    }
  }

  void startObject() {
    if (open_.empty()) {
      open_.push_back({root_, ""});
      return;
    }
    const Field* f = target();
    if (f && f->kind == Field::Kind::kRecord) {
      open_.push_back({f->fields, path(*f)});
    } else {
      if (f && f->kind == Field::Kind::kRaw) f->raw("{}");
      if (f && f->kind != Field::Kind::kRaw) mismatch("object", *f);
      open_.push_back(kSkip);
    }
    key_ = nullptr;
  }

  void startArray() {
    if (open_.empty()) mismatchRoot("array");
    const Field* f = target();
    if (f && f->kind == Field::Kind::kRaw) f->raw("[]");
    if (f && f->kind != Field::Kind::kRaw) mismatch("array", *f);
    open_.push_back(kSkip);
  }

  void end() { open_.pop_back(); }

 private:
  struct Frame {
    std::span<const Field> fields;  // empty: a value that names no field
    std::string path;
  };
  inline static const Frame kSkip{};

  // The field that the value now being read belongs to, or nullptr.
  const Field* target() const {
    if (open_.empty() || open_.back().fields.empty()) return nullptr;
    return key_;
  }

  std::string path(const Field& f) const {
    const std::string& outer = open_.back().path;
    return outer.empty() ? std::string(f.key) : outer + "." + std::string(f.key);
  }

  void mismatchRoot(const std::string& kind) {
    if (!result_.typeError)
      result_.typeError = Error("json: cannot unmarshal " + kind + " into " + std::string(options_.root));
  }

  void mismatch(const std::string& kind, const Field& f) {
    if (result_.typeError) return;
    result_.typeError = Error("json: cannot unmarshal " + kind + " into " + std::string(options_.fieldWord) + " " +
                              path(f) + " of type " + std::string(f.type));
  }

  std::span<const Field> root_;
  const RecordOptions& options_;
  RecordResult& result_;
  std::vector<Frame> open_;  // containers being read, innermost last
  const Field* key_ = nullptr;
};

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool isNumberByte(char c) { return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E'; }

// Where the string opening at text[open] ends: just past its closing quote.
size_t stringEnd(std::string_view text, size_t open) {
  size_t i = open + 1;
  while (text[i] != '"') i += text[i] == '\\' ? 2 : 1;
  return i + 1;
}

// Hands the tokens of a checked value to the filler. The text is known to
// be well formed, so the tokens alone say what comes next: a string right
// after "{" or after "," inside an object is a key.
void walk(std::string_view text, Filler& filler) {
  std::vector<bool> inObject;
  bool keyNext = false;
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (isSpace(c) || c == ':') {
      ++i;
      continue;
    }
    switch (c) {
      case '{':
        filler.startObject();
        inObject.push_back(true);
        keyNext = true;
        ++i;
        break;
      case '[':
        filler.startArray();
        inObject.push_back(false);
        ++i;
        break;
      case '}':
      case ']':
        filler.end();
        inObject.pop_back();
        keyNext = false;
        ++i;
        break;
      case ',':
        keyNext = inObject.back();
        ++i;
        break;
      case '"': {
        const size_t end = stringEnd(text, i);
        const std::string_view written = text.substr(i, end - i);
        if (keyNext) {
          filler.key(written);
          keyNext = false;
        } else {
          filler.string(written);
        }
        i = end;
        break;
      }
      case 't':
        filler.boolean(true);
        i += 4;
        break;
      case 'f':
        filler.boolean(false);
        i += 5;
        break;
      case 'n':
        filler.null();
        i += 4;
        break;
      default: {
        const size_t start = i;
        while (i < text.size() && isNumberByte(text[i])) ++i;
        filler.number(text.substr(start, i - start));
      }
    }
  }
}

}  // namespace

RecordResult DecodeRecord(std::string_view text, std::span<const Field> fields, const RecordOptions& options) {
  RecordResult result;
  try {
    const auto checked = CheckSyntax(text, options.strict ? Extent::kWholeText : Extent::kFirstValue);
    if (!checked) {
      result.syntaxError = checked.error().text;
      result.syntaxErrorAt = checked.error().at;
      result.truncated = checked.error().truncated;
      return result;
    }
    Filler filler(fields, options, result);
    walk(text.substr(0, *checked), filler);
  } catch (const std::bad_alloc&) {
    result.syntaxError = "json: out of memory";
  }
  return result;
}

}  // namespace quindle::json
