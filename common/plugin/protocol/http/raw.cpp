#include "common/plugin/protocol/http/raw.h"

#include "platform/format/format.h"
#include "platform/http/http.h"

namespace quindle::protocol::http {

Status responseSerializeRaw(Response& res, io::Writer& w) {
  httpmsg::ResponseRecord record;
  for (const auto& [name, values] : res.Headers.map()) record.Header[name] = values;
  // Every response names its transaction, even an empty one.
  record.Header[std::string(kHeaderRequestId)] = {res.TransactionID};
  if (res.Status < 100 || res.Status > 999) {
    return Fail(format::Sprintf("invalid WriteHeader code %d", res.Status));
  }
  record.StatusCode = res.Status;
  if (res.Body) {
    auto body = io::ReadAll(*res.Body);
    if (!body) return std::unexpected(body.error());
    record.Body = std::move(*body);
  }
  return httpmsg::WriteResponse(w, record);
}

}  // namespace quindle::protocol::http
