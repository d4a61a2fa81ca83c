// The HTTP framing server: plug-in requests read as HTTP/1.x messages from
// one byte stream, responses written as HTTP/1.1 messages to another.
#pragma once

#include <memory>
#include <span>
#include <unordered_map>

#include "common/plugin/protocol/model.h"
#include "platform/http/http.h"
#include "platform/io/io.h"
#include "platform/router/router.h"

namespace quindle::protocol::http {

class serverHTTP final : public Server {
 public:
  serverHTTP(std::shared_ptr<io::Reader> reqStream, std::shared_ptr<io::Writer> resStream);

  void SetReqRespStream(std::shared_ptr<io::Reader> reader, std::shared_ptr<io::Writer> writer) override;
  void RegisterRoutes(std::span<const Route> routes) override;
  // Reads through a new 4096-byte buffered reader on every call (the stream
  // itself when it already is one that large); the request's body keeps
  // reading from it. An unmatched path is no error: Route stays null.
  Result<Request> ReceiveRequest() override;
  Status SendResponse(Response& response) override;

 private:
  std::shared_ptr<io::Reader> reqStream;
  std::shared_ptr<io::Writer> resStream;
  std::unordered_map<router::RouteId, const Route*> routeMap;
  std::unique_ptr<router::Router> muxRouter;  // null until the first RegisterRoutes
};

// The plug-in request for a parsed HTTP request: the target's URL text form
// as Path, the headers, and the body stream. Route, PathParams and Params
// stay empty.
Request newRequestFrom(httpmsg::Request&& parsed);

}  // namespace quindle::protocol::http
