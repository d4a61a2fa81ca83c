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
  // A plain 200 answer names the type of a body that came without one, so
  // that the agent never has to guess it; any other status is committed
  // before its body, which then goes out as it is.
  if (record.StatusCode == 200 && !record.Body.empty() && !record.Header.contains("Content-Type")) {
    auto te = record.Header.find("Transfer-Encoding");
    if (te == record.Header.end() || te->second.empty() || te->second[0].empty()) {
      record.Header["Content-Type"] = {std::string(httpmsg::DetectContentType(record.Body))};
    }
  }
  return httpmsg::WriteResponse(w, record);
}

}  // namespace quindle::protocol::http
