// printf-style formatting with the verbs this system uses.
//
// Ours rather than std::format: the texts are fixed byte for byte, the verbs
// follow the C/Go conventions ("%s", "%d", "%v", "%+v", "%q", "%%"), values may
// format themselves through Formattable, and a mismatch between verbs and
// arguments never fails: it is marked inside the result, Go style:
//   missing argument   "%!d(MISSING)"
//   wrong kind         "%!d(string=hello)"
//   left-over args     "%!(EXTRA int=3, string=x)"
//   unknown verb       "%!z(int=3)"
//   lone trailing "%"  "%!(NOVERB)"
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

namespace quindle::format {

// What a self-formatting value sees while it is being formatted.
class State {
 public:
  virtual void Write(std::string_view text) = 0;
  // The flags given with the verb: '+', '-', '#', ' ', '0'.
  virtual bool Flag(char flag) const = 0;
  // Width and precision given with the verb, or -1 when absent. The
  // formatter pads what a Formattable writes to the width itself.
  virtual int Width() const { return -1; }
  virtual int Precision() const { return -1; }

 protected:
  ~State() = default;
};

// A value that writes its own text for a verb (errors, coded errors, ...).
// Verbs it does not know should write nothing or a mark of its own.
class Formattable {
 public:
  virtual void Format(State& state, char verb) const = 0;

 protected:
  ~Formattable() = default;
};

// One argument. Holds views and pointers only: it must not outlive the
// value it was made from (arguments live for one formatting call).
class Arg {
 public:
  enum class Kind { kString, kInt, kUint, kFloat, kBool, kFormattable, kNull };

  Arg(std::string_view s) : kind_(Kind::kString), str_(s) {}
  Arg(const std::string& s) : kind_(Kind::kString), str_(s) {}
  Arg(const char* s) : kind_(Kind::kString), str_(s ? s : "") {}
  Arg(bool b) : kind_(Kind::kBool), int_(b) {}
  Arg(std::nullptr_t) : kind_(Kind::kNull) {}
  template <class T>
  requires(std::is_integral_v<T>&& std::is_signed_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>) Arg(T v)
      : kind_(Kind::kInt), int_(static_cast<int64_t>(v)) {}
  template <class T>
  requires(std::is_integral_v<T>&& std::is_unsigned_v<T> && !std::is_same_v<T, bool>) Arg(T v)
      : kind_(Kind::kUint), uint_(static_cast<uint64_t>(v)) {}
  Arg(char c) : kind_(Kind::kInt), int_(c) {}
  Arg(double d) : kind_(Kind::kFloat), float_(d) {}
  Arg(const Formattable& f) : kind_(Kind::kFormattable), obj_(&f) {}

  Kind kind() const { return kind_; }
  std::string_view str() const { return str_; }
  int64_t int_value() const { return int_; }
  uint64_t uint_value() const { return uint_; }
  double float_value() const { return float_; }
  const Formattable* object() const { return obj_; }

 private:
  Kind kind_;
  std::string_view str_;
  union {
    int64_t int_ = 0;
    uint64_t uint_;
    double float_;
    const Formattable* obj_;
  };
};

// Appends the formatted text to out.
void Append(std::string& out, std::string_view fmt, std::span<const Arg> args);

inline std::string Sprintf(std::string_view fmt, std::span<const Arg> args) {
  std::string out;
  Append(out, fmt, args);
  return out;
}

template <class... A>
std::string Sprintf(std::string_view fmt, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    return Sprintf(fmt, std::span<const Arg>{});
  } else {
    const Arg list[] = {Arg(args)...};
    return Sprintf(fmt, std::span<const Arg>(list));
  }
}

// Text of one value for a verb with flags, as Append would write it
// (used by self-formatting values that print nested values).
std::string FormatValue(const Arg& arg, char verb, bool plus = false);

// A double-quoted literal of s, as "%q" writes it: \a \b \f \n \r \t \v \\ \"
// escaped, other non-printable characters as \xNN, \uNNNN or \UNNNNNNNN,
// bytes that are not valid UTF-8 as \xNN. asciiOnly escapes every non-ASCII
// character too ("%+q").
std::string Quote(std::string_view s, bool asciiOnly = false);

}  // namespace quindle::format
