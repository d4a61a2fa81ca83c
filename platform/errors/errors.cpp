#include "platform/errors/errors.h"

#include <cctype>
#include <cstring>

namespace quindle {

namespace {

class PlainError final : public ErrorDetail {
 public:
  explicit PlainError(std::string message) : message_(std::move(message)) {}
  std::string Message() const override { return message_; }

 private:
  std::string message_;
};

}  // namespace

void ErrorDetail::Format(format::State& state, char verb) const {
  switch (verb) {
    case 's':
    case 'v': state.Write(Message()); return;
    case 'q': state.Write(format::FormatValue(format::Arg(Message()), 'q')); return;
    default:
      state.Write("%!");
      state.Write(std::string_view(&verb, 1));
      state.Write("(error=");
      state.Write(Message());
      state.Write(")");
  }
}

Error::Error(std::string message) : detail_(std::make_shared<PlainError>(std::move(message))) {}

Error::Error(std::shared_ptr<const ErrorDetail> detail)
    : detail_(detail ? std::move(detail) : std::make_shared<PlainError>("<nil>")) {}

std::string ErrnoText(int err) {
  char buf[256];
  // GNU strerror_r returns the text, possibly not in buf.
  std::string text = strerror_r(err, buf, sizeof buf);
  // The usual system form is lower case: "No such file or directory"
  // becomes "no such file or directory"; acronyms such as "I/O" stay.
  if (text.size() > 1 && std::isupper(static_cast<unsigned char>(text[0])) &&
      std::islower(static_cast<unsigned char>(text[1]))) {
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return text;
}

Error PathError(std::string_view op, std::string_view path, int err) {
  std::string text;
  text.reserve(op.size() + path.size() + 40);
  text.append(op).append(" ").append(path).append(": ").append(ErrnoText(err));
  return Error(std::move(text));
}

}  // namespace quindle
