#include "platform/json/record.h"

#include <algorithm>
#include <cstddef>
#include <exception>
#include <iterator>
#include <limits>
#include <new>
#include <nlohmann/json.hpp>
#include <vector>

#include "platform/ascii/ascii.h"

namespace quindle::json {

namespace {

using Sax = nlohmann::json_sax<nlohmann::json>;

// Hands the text to the parser byte by byte and remembers the last byte the
// parser looked at. After a string token that is its closing quote, so a
// Raw field can be given the string as written rather than decoded.
class TrackingIterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  TrackingIterator() = default;
  TrackingIterator(const char* at, const char** last) : at_(at), last_(last) {}

  reference operator*() const {
    *last_ = at_;
    return *at_;
  }
  TrackingIterator& operator++() {
    ++at_;
    return *this;
  }
  TrackingIterator operator++(int) {
    TrackingIterator was = *this;
    ++at_;
    return was;
  }
  friend bool operator==(const TrackingIterator& a, const TrackingIterator& b) { return a.at_ == b.at_; }

 private:
  const char* at_ = nullptr;
  const char** last_ = nullptr;
};

// Fills the fields while the parser reads: each event goes to the field
// that the enclosing records and the last key name.
class RecordSax final : public Sax {
 public:
  RecordSax(std::span<const Field> fields, const RecordOptions& options, const char* const& last, size_t length)
      : root_(fields), options_(options), length_(length), last_(last) {}

  bool null() override {
    if (open_.empty()) result_.rootNull = true;
    if (const Field* f = target(); f && f->kind == Field::Kind::kRaw) f->raw("null");
    return true;
  }
  bool boolean(bool v) override { return scalar("bool", v ? "true" : "false"); }
  bool number_integer(number_integer_t v) override {
    const std::string literal = std::to_string(v);
    if (const Field* f = target(); f && f->kind == Field::Kind::kInt64) {
      *f->int64 = v;
      return true;
    }
    return number(literal);
  }
  bool number_unsigned(number_unsigned_t v) override {
    const std::string literal = std::to_string(v);
    if (const Field* f = target();
        f && f->kind == Field::Kind::kInt64 && v <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      *f->int64 = static_cast<int64_t>(v);
      return true;
    }
    return number(literal);
  }
  bool number_float(number_float_t, const string_t& literal) override { return number(literal); }
  bool binary(binary_t&) override { return scalar("binary", ""); }

  bool string(string_t& val) override {
    const Field* f = target();
    if (open_.empty()) return mismatchRoot("string");
    if (!f) return true;
    switch (f->kind) {
      case Field::Kind::kString: *f->string = std::move(val); break;
      case Field::Kind::kText:
        if (Status st = f->text(val); !st && !result_.typeError) {
          result_.typeError = Error("json: field " + path(*f) + ": " + st.error().Message());
        }
        break;
      case Field::Kind::kRaw: f->raw(written()); break;
      default: mismatch("string", *f);
    }
    return true;
  }

  bool start_object(std::size_t) override {
    if (open_.empty()) {
      open_.push_back({root_, ""});
      return true;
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
    return true;
  }

  bool key(string_t& val) override {
    keyEnd_ = last_ + 1;
    key_ = nullptr;
    for (const Field& f : open_.back().fields) {
      if (ascii::EqualFold(f.key, val)) key_ = &f;
    }
    return true;
  }

  bool end_object() override {
    open_.pop_back();
    return true;
  }

  bool start_array(std::size_t) override {
    if (open_.empty()) mismatchRoot("array");
    const Field* f = target();
    if (f && f->kind == Field::Kind::kRaw) f->raw("[]");
    if (f && f->kind != Field::Kind::kRaw) mismatch("array", *f);
    open_.push_back(kSkip);
    return true;
  }

  bool end_array() override {
    open_.pop_back();
    return true;
  }

  // position counts the bytes the parser read, the one it failed on
  // included; the end of input counts as one more, so a parse that failed
  // for want of input has read past the last byte.
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) override {
    result_.syntaxError = ex.what();
    result_.syntaxErrorAt = std::min(position > 0 ? position - 1 : 0, length_);
    result_.truncated = position > length_;
    return false;
  }

  RecordResult& result() { return result_; }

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

  // The string value just read, quotes included, as it stands in the text:
  // it starts after the blanks and the colon that follow its key and ends
  // at the last byte the parser read.
  std::string_view written() const {
    const char* at = keyEnd_;
    while (*at != '"') ++at;
    return {at, static_cast<size_t>(last_ + 1 - at)};
  }

  std::string path(const Field& f) const {
    const std::string& outer = open_.back().path;
    return outer.empty() ? std::string(f.key) : outer + "." + std::string(f.key);
  }

  bool scalar(const char* kind, std::string_view literal) {
    if (open_.empty()) return mismatchRoot(kind);
    const Field* f = target();
    if (f && f->kind == Field::Kind::kRaw) {
      f->raw(literal);
    } else if (f) {
      mismatch(kind, *f);
    }
    return true;
  }

  bool number(const std::string& literal) {
    if (open_.empty()) return mismatchRoot(options_.numberLiterals ? "number " + literal : "number");
    const Field* f = target();
    if (f && f->kind == Field::Kind::kRaw) {
      f->raw(literal);
    } else if (f) {
      const bool named = options_.numberLiterals || f->kind == Field::Kind::kInt64;
      mismatch(named ? "number " + literal : std::string("number"), *f);
    }
    return true;
  }

  bool mismatchRoot(const std::string& kind) {
    if (!result_.typeError)
      result_.typeError = Error("json: cannot unmarshal " + kind + " into " + std::string(options_.root));
    return true;
  }

  void mismatch(const std::string& kind, const Field& f) {
    if (result_.typeError) return;
    result_.typeError = Error("json: cannot unmarshal " + kind + " into " + std::string(options_.fieldWord) + " " +
                              path(f) + " of type " + std::string(f.type));
  }

  std::span<const Field> root_;
  const RecordOptions& options_;
  size_t length_;            // of the input
  std::vector<Frame> open_;  // containers being read, innermost last
  const Field* key_ = nullptr;
  const char* const& last_;       // the last byte the parser read
  const char* keyEnd_ = nullptr;  // just past the closing quote of the last key
  RecordResult result_;
};

}  // namespace

RecordResult DecodeRecord(std::string_view text, std::span<const Field> fields, const RecordOptions& options) {
  const char* const begin = text.data();  // bytes with a length, not a C string
  const char* last = begin;
  RecordSax sax(fields, options, last, text.size());
  try {
    nlohmann::json::sax_parse(TrackingIterator(begin, &last), TrackingIterator(begin + text.size(), &last), &sax,
                              nlohmann::json::input_format_t::json, options.strict);
  } catch (const std::bad_alloc&) {
    sax.result().syntaxError = "json: out of memory";
  } catch (const std::exception& e) {
    sax.result().syntaxError = e.what();
  }
  return sax.result();
}

}  // namespace quindle::json
