// Coded errors: an error whose message is a short code ("ErrHandlingRequest"),
// carrying the error that caused it, optional data and the call stack where
// it was made.
//
//   return std::unexpected(exception::New("ErrQuindleLogMsgListener", readErr));
//
// Text forms, through format::Sprintf with the error as argument:
//   "%s"   the code and a line break
//   "%v"   the code, a line break, the frame of the function that called New,
//          then the inner error's "%v" text and a line break
//   "%+v"  the same with every captured frame and the inner error's "%+v"
// A frame is "\t\t<function>\n\t<file>:<line>\n" ("unknown", "unknown:0"
// when the address cannot be looked up). Stacks are captured as addresses
// and looked up only when the error is formatted.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/format/format.h"

namespace quindle::exception {

using DataMap = std::map<std::string, std::string>;

// The interface of a coded error; reach it with err.As<exception::Exception>().
class Exception : public ErrorDetail {
 public:
  // The message: the error code.
  virtual std::string Error() const = 0;
  // Extra data; empty for errors made by New.
  virtual const DataMap& GetData() const = 0;
  virtual const std::string& GetErrorCode() const = 0;
  // The wrapped error, or none.
  virtual const std::optional<quindle::Error>& GetInnerError() const = 0;
};

// Up to 32 return addresses, innermost first.
class stack final : public format::Formattable {
 public:
  static constexpr int kMaxDepth = 32;

  explicit stack(std::vector<uintptr_t> pcs) : pcs_(std::move(pcs)) {}
  const std::vector<uintptr_t>& pcs() const { return pcs_; }

  // "%v": the first frame; "%+v": every frame. Other verbs print nothing.
  void Format(format::State& state, char verb) const override;

 private:
  std::vector<uintptr_t> pcs_;
};

class exceptionImpl final : public Exception {
 public:
  exceptionImpl(std::string errorCode, std::optional<quindle::Error> inner, std::shared_ptr<const stack> callers,
                std::optional<DataMap> data);

  std::string Message() const override { return errorCode_; }
  std::string Error() const override { return errorCode_; }
  const DataMap& GetData() const override;
  const std::string& GetErrorCode() const override { return errorCode_; }
  const std::optional<quindle::Error>& GetInnerError() const override { return inner_; }
  const stack& Callers() const { return *callers_; }

  void Format(format::State& state, char verb) const override;

 private:
  std::string errorCode_;
  std::optional<quindle::Error> inner_;
  std::shared_ptr<const stack> callers_;
  std::optional<DataMap> data_;
};

// A coded error with the given code and inner error and the call stack of
// the caller of New, its first frame being the function that called New.
// (When that function ends in "return New(...)" the compiler may turn the
// call into a jump; the stack then starts one level further out.)
quindle::Error New(std::string code, std::optional<quindle::Error> inner);

}  // namespace quindle::exception
