// Plug-in requests and responses, routes and the server contract.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/plugin/protocol/headers.h"
#include "platform/errors/errors.h"
#include "platform/io/io.h"

namespace quindle::protocol {

using ResponseStatus = int;
inline constexpr ResponseStatus kStatusOK = 200;
inline constexpr ResponseStatus kStatusNotFound = 404;
inline constexpr ResponseStatus kStatusInternalServerError = 500;

using Parameters = std::map<std::string, std::vector<std::string>>;

struct Request;
struct Response;

// What a handler gives back: a response, or an error (the caller then
// ignores the response).
struct HandleResult;
using HandleRoute = std::function<HandleResult(Request&)>;

struct Route {
  std::string Path;  // path template, see the router
  HandleRoute Handle;
};

struct Request {
  std::string Path;  // the target in URL text form
  protocol::Headers Headers;
  std::unique_ptr<io::Reader> Body;  // none when absent; read once
  Parameters Params;
  const protocol::Route* Route = nullptr;  // registered route that matched, not owned
  std::map<std::string, std::string> PathParams;
  std::string TransactionID;
};

struct Response {
  protocol::Headers Headers;
  std::unique_ptr<io::Reader> Body;  // none when absent; consumed when sent
  ResponseStatus Status = kStatusOK;
  std::string TransactionID;

  // Turns this response into an error response: status, the error-code
  // header (the error's message), "text/plain", and a body of the error's
  // verbose text, followed by the Base64 of any previous body.
  void SetError(ResponseStatus status, const Error& err);
};

struct HandleResult {
  Response response;
  std::optional<Error> error;
};

Request NewRequest();
Response NewResponse();

// Receives requests from and sends responses to a pair of byte streams.
// Calling order: SetReqRespStream, RegisterRoutes, then ReceiveRequest and
// SendResponse. One SendResponse at a time.
class Server {
 public:
  virtual ~Server() = default;
  virtual void SetReqRespStream(std::shared_ptr<io::Reader> reader, std::shared_ptr<io::Writer> writer) = 0;
  // The routes must outlive the server.
  virtual void RegisterRoutes(std::span<const Route> routes) = 0;
  [[nodiscard]] virtual Result<Request> ReceiveRequest() = 0;
  [[nodiscard]] virtual Status SendResponse(Response& response) = 0;
};

}  // namespace quindle::protocol
