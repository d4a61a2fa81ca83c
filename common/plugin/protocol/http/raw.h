// The wire form of a plug-in response.
#pragma once

#include "common/plugin/protocol/model.h"
#include "platform/errors/errors.h"
#include "platform/io/io.h"

namespace quindle::protocol::http {

// Writes res to w as one HTTP/1.1 message in a single write: headers as
// given plus "X-Request-Id" from TransactionID, then the whole body, which
// ends with the stream. A 200 response with a body but no "Content-Type"
// gets one detected from the body. The body is consumed. A body read error (or a
// status outside 100..999) is returned before anything is written; a write
// error is returned as it is.
[[nodiscard]] Status responseSerializeRaw(Response& res, io::Writer& w);

}  // namespace quindle::protocol::http
