#include "common/plugin/protocol/model.h"

#include "platform/encoding/base64.h"
#include "platform/format/format.h"

namespace quindle::protocol {

Request NewRequest() { return Request{}; }

Response NewResponse() { return Response{}; }

void Response::SetError(ResponseStatus status, const Error& err) {
  Status = status;
  Headers.SetKeyValue(kHeaderErrorCode, err.Message());
  Headers.SetKeyValue(kHeaderContentType, "text/plain");
  std::string text = format::Sprintf("%+v", err);
  if (Body) {
    // The earlier body is kept for diagnosis; a read error only cuts it
    // short, since the error being reported matters more.
    std::string previous;
    auto all = io::ReadAll(*Body, &previous);
    if (all) previous = std::move(*all);
    text.append("\nContent (Base64 Encoded):\n");
    text.append(encoding::Base64Encode(previous));
  }
  Body = std::make_unique<io::StringReader>(std::move(text));
}

}  // namespace quindle::protocol
