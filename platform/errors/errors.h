// The error value of the whole project: returned beside results, never thrown.
//
// An Error is a shared handle to an immutable ErrorDetail. Plain errors carry
// a message; richer kinds (coded errors in common/exception) derive from
// ErrorDetail and format themselves for "%s", "%v" and "%+v".
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "platform/format/format.h"

namespace quindle {

class ErrorDetail {
 public:
  virtual ~ErrorDetail() = default;
  virtual std::string Message() const = 0;
  // Default: "%s", "%v" and "%q"-less verbs print Message(); "%+v" too.
  virtual void Format(format::State& state, char verb) const;
};

class Error final : public format::Formattable {
 public:
  // A plain error whose message is the given text.
  explicit Error(std::string message);
  explicit Error(std::shared_ptr<const ErrorDetail> detail);

  std::string Message() const { return detail_->Message(); }
  const ErrorDetail& Detail() const { return *detail_; }
  const std::shared_ptr<const ErrorDetail>& Shared() const { return detail_; }

  // The detail as a given kind, or nullptr.
  template <class T>
  const T* As() const {
    return dynamic_cast<const T*>(detail_.get());
  }

  void Format(format::State& state, char verb) const override { detail_->Format(state, verb); }

 private:
  std::shared_ptr<const ErrorDetail> detail_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string message) { return std::unexpected(Error(std::move(message))); }

// The one place where errno becomes text: the lower-case system form,
// "no such file or directory", "permission denied".
std::string ErrnoText(int err);

// "<op> <path>: <reason>", for example "open /d/sub: permission denied".
Error PathError(std::string_view op, std::string_view path, int err);

}  // namespace quindle
