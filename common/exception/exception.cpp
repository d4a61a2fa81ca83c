#include "common/exception/exception.h"

#include <string_view>

#include "common/exception/exception_internal.h"
#include "platform/stack/stack.h"

namespace quindle::exception {

namespace {

// The return addresses of the chain above the function that called
// newException, less `skip` more frames.
__attribute__((noinline)) std::shared_ptr<const stack> callers(int skip) {
  // Leaves out this function and newException.
  constexpr int kOwnFrames = 2;
  return std::make_shared<const stack>(::quindle::stack::Capture(kOwnFrames + skip, stack::kMaxDepth));
}

void formatStack(format::State& state, uintptr_t pc) {
  ::quindle::stack::Frame frame = ::quindle::stack::Symbolize(pc);
  std::string text = "\t\t";
  text += frame.known && !frame.function.empty() ? frame.function : "unknown";
  text += "\n\t";
  text += frame.known && !frame.file.empty() ? frame.file : "unknown";
  text += ":";
  text += std::to_string(frame.known ? frame.line : 0);
  text += "\n";
  state.Write(text);
}

// Data as "map[k1:v1 k2:v2]", keys in order.
std::string dataText(const DataMap& data) {
  std::string text = "map[";
  bool first = true;
  for (const auto& [key, value] : data) {
    if (!first) text += " ";
    first = false;
    text += key + ":" + value;
  }
  return text + "]";
}

const DataMap& emptyData() {
  static const DataMap* empty = new DataMap();
  return *empty;
}

}  // namespace

void stack::Format(format::State& state, char verb) const {
  if (verb != 'v' || pcs_.empty()) return;
  formatStack(state, pcs_.front());
  if (!state.Flag('+')) return;
  for (size_t i = 1; i < pcs_.size(); ++i) formatStack(state, pcs_[i]);
}

exceptionImpl::exceptionImpl(std::string errorCode, std::optional<quindle::Error> inner,
                             std::shared_ptr<const stack> callers, std::optional<DataMap> data)
    : errorCode_(std::move(errorCode)), inner_(std::move(inner)),
      callers_(callers ? std::move(callers) : std::make_shared<const stack>(std::vector<uintptr_t>{})),
      data_(std::move(data)) {}

const DataMap& exceptionImpl::GetData() const { return data_ ? *data_ : emptyData(); }

void exceptionImpl::Format(format::State& state, char verb) const {
  switch (verb) {
    case 's':
      state.Write(errorCode_);
      state.Write("\n");
      return;
    case 'v':
      state.Write(errorCode_);
      state.Write("\n");
      if (data_ && !data_->empty()) {
        // The values are plain texts: the verbose and plain forms agree.
        state.Write("\tdata-");
        state.Write(dataText(*data_));
        state.Write("\n");
      }
      callers_->Format(state, 'v');
      if (inner_) {
        if (inner_->As<Exception>() != nullptr) {
          inner_->Format(state, 'v');  // the same state: the same plus flag
        } else {
          state.Write(inner_->Message());
        }
        state.Write("\n");
      }
      return;
    default: return;
  }
}

__attribute__((noinline)) quindle::Error newException(std::string code, std::optional<quindle::Error> inner,
                                                      std::optional<DataMap> data, int skip) {
  std::shared_ptr<const stack> stack = callers(skip);
  return quindle::Error(
      std::make_shared<const exceptionImpl>(std::move(code), std::move(inner), std::move(stack), std::move(data)));
}

__attribute__((noinline)) quindle::Error New(std::string code, std::optional<quindle::Error> inner) {
  quindle::Error err = newException(std::move(code), std::move(inner), std::nullopt, 1);
  // Keeps the call above from becoming a jump, which would take this frame
  // off the stack and with it the caller's.
  asm volatile("" ::: "memory");
  return err;
}

}  // namespace quindle::exception
