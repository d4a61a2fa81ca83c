// Decoding a JSON object onto a record, field by field, from a table that
// the record declares:
//
//   std::string name;
//   int64_t size = 0;
//   const json::Field fields[] = {json::String("name", name), json::Int64("size", size)};
//   json::RecordResult r = json::DecodeRecord(text, fields, {.root = "the record"});
//
// The rules, the same for every record, are those of the decoder that the
// agent's own tools use (Go's encoding/json):
// - the whole value is checked for syntax first (see scan.h, whose texts
//   the syntax errors are); a syntax error leaves every field as it was;
// - keys match table keys as that decoder matches them: without regard to
//   letter case, where the long s (U+017F), the Kelvin sign (U+212A) and the
//   dotted and dotless i (U+0130, U+0131) stand for s, k and i (table keys
//   are ASCII and must differ in more than case); unknown keys are skipped,
//   whatever their values, and of several keys naming one field the last
//   one wins;
// - strings are decoded with a lone surrogate escape and every byte that is
//   not valid UTF-8 as U+FFFD;
// - null leaves a field as it is (a Raw field sees "null");
// - a value of the wrong kind does not stop the decoding: the first such
//   error is kept and the other fields are still filled;
// - no document tree is built: an unknown value costs no recursion, and
//   nesting is limited to 10000 as by that decoder.
//
// Type errors read "json: cannot unmarshal <kind> into <field word> <path>
// of type <type>", <path> being the table keys joined by ".", <kind> one of
// "string", "number", "bool", "object", "array", and "number <literal>"
// where a number does not fit an integer field. The wording follows the
// same decoder, since the agent shows these texts.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/errors/errors.h"

namespace quindle::json {

struct Field {
  enum class Kind { kString, kInt64, kText, kRaw, kRecord };
  Field(std::string_view key, Kind kind, std::string_view type) : key(key), kind(kind), type(type) {}

  std::string_view key;
  Kind kind;
  std::string_view type;          // the type named in type errors
  std::string* string = nullptr;  // kString
  int64_t* int64 = nullptr;       // kInt64
  // kText: a string value handed over for reading; an error is reported as
  // "json: field <path>: <message>".
  std::function<Status(const std::string&)> text;
  // kRaw: any value, as JSON text (a string as written, in its quotes and
  // with its escapes undecoded; containers as "{}" and "[]"); never an
  // error.
  std::function<void(std::string_view)> raw;
  std::span<const Field> fields;  // kRecord
};

inline Field String(std::string_view key, std::string& to) {
  Field f(key, Field::Kind::kString, "string");
  f.string = &to;
  return f;
}
inline Field Int64(std::string_view key, int64_t& to) {
  Field f(key, Field::Kind::kInt64, "int64");
  f.int64 = &to;
  return f;
}
// type names what read expects in type errors, for example "time".
inline Field Text(std::string_view key, std::string_view type, std::function<Status(const std::string&)> read) {
  Field f(key, Field::Kind::kText, type);
  f.text = std::move(read);
  return f;
}
inline Field Raw(std::string_view key, std::function<void(std::string_view)> read) {
  Field f(key, Field::Kind::kRaw, "");
  f.raw = std::move(read);
  return f;
}
inline Field Record(std::string_view key, std::span<const Field> fields) {
  Field f(key, Field::Kind::kRecord, "object");
  f.fields = fields;
  return f;
}

struct RecordOptions {
  // What a top-level value that is not an object is reported as going
  // into: "json: cannot unmarshal <kind> into <root>".
  std::string_view root;
  std::string_view fieldWord = "field";  // the word before a field's path
  // Name the number literal in every number that lands on a wrong field,
  // not only where it does not fit an integer field.
  bool numberLiterals = false;
  // true: the whole text is the value (Extent::kWholeText); false: the
  // first complete value ends the parse and what follows is never looked
  // at (Extent::kFirstValue), with that decoder's end-of-input texts.
  bool strict = true;
};

struct RecordResult {
  // The text of the syntax error (see scan.h); with one, no field was
  // touched and there is no type error.
  std::optional<std::string> syntaxError;
  // Where the check stopped: the offset of the byte it could not take, or
  // the input's length where the input ended before the value did.
  size_t syntaxErrorAt = 0;
  // The syntax error is the input ending too early: every byte was read
  // and more were needed (a value, string, number or literal cut short).
  // A byte that cannot be taken, a NUL byte included, is not that,
  // whatever follows it.
  bool truncated = false;
  std::optional<Error> typeError;
  bool rootNull = false;  // the whole value was null
};

// Decodes text onto the fields. Out of memory is a syntax error
// "json: out of memory".
RecordResult DecodeRecord(std::string_view text, std::span<const Field> fields, const RecordOptions& options);

}  // namespace quindle::json
