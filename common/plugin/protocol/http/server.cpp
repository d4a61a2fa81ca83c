/*
 * Plug-in messages carried as HTTP on a pair of byte streams. RegisterRoutes fills a router whose
 * ids map back to the caller's Route entries. ReceiveRequest parses one request, builds the
 * plug-in Request from it, and sets Route and PathParams when the decoded path matches.
 * SendResponse hands the response to responseSerializeRaw on the output stream. The streams can be
 * swapped at any time while the routes stay.
 */
#include "common/plugin/protocol/http/server.h"

#include "common/plugin/protocol/http/model.h"
#include "common/plugin/protocol/http/raw.h"

namespace quindle::protocol::http {

serverHTTP::serverHTTP(std::shared_ptr<io::Reader> reqStream, std::shared_ptr<io::Writer> resStream)
    : reqStream(std::move(reqStream)), resStream(std::move(resStream)) {}

void serverHTTP::SetReqRespStream(std::shared_ptr<io::Reader> reader, std::shared_ptr<io::Writer> writer) {
  reqStream = std::move(reader);
  resStream = std::move(writer);
}

void serverHTTP::RegisterRoutes(std::span<const Route> routes) {
  if (!muxRouter) {
    muxRouter = std::make_unique<router::Router>();
    // The reserve is sized only by the first batch of routes.
    routeMap.reserve(routes.size());
  }
  // The addresses of the caller's Route elements are stored, so those elements must outlive the
  // server. Routes added later are tried after earlier ones.
  for (const Route& route : routes) routeMap[muxRouter->Add(route.Path)] = &route;
}

Result<Request> serverHTTP::ReceiveRequest() {
  if (!reqStream) return Fail("no request stream");
  auto buffered = std::dynamic_pointer_cast<httpmsg::BufferedReader>(reqStream);
  // A buffered reader of at least the default size is reused. Any other stream gets a new buffer
  // on each call, so bytes read ahead of one request are lost to the next call.
  if (!buffered || buffered->Size() < httpmsg::BufferedReader::kDefaultSize) {
    buffered = std::make_shared<httpmsg::BufferedReader>(reqStream, httpmsg::BufferedReader::kDefaultSize);
  }
  auto parsed = httpmsg::ReadRequest(buffered);
  if (!parsed) return std::unexpected(parsed.error());
  // The decoded path is copied before parsed is moved out. Routing uses it, while req.Path keeps
  // the URL's text form.
  std::string path = parsed->URL.Path;
  Request req = newRequestFrom(std::move(*parsed));
  if (muxRouter) {
    if (auto m = muxRouter->Find(path)) {
      // m->route always comes from an earlier Add, so at() finds it.
      req.Route = routeMap.at(m->route);
      req.PathParams = std::move(m->vars);
    }
  }
  return req;
}

Status serverHTTP::SendResponse(Response& response) {
  if (!resStream) return Fail("no response stream");
  return responseSerializeRaw(response, *resStream);
}

// Header lists are moved over whole, so empty lists and every value are kept.
Request newRequestFrom(httpmsg::Request&& parsed) {
  Request req = NewRequest();
  req.Path = parsed.URL.String();
  for (auto& [name, values] : parsed.Header) req.Headers.map()[name] = std::move(values);
  req.Body = std::move(parsed.Body);
  return req;
}

std::unique_ptr<Server> GetServer(std::shared_ptr<io::Reader> reader, std::shared_ptr<io::Writer> writer) {
  return std::make_unique<serverHTTP>(std::move(reader), std::move(writer));
}

std::unique_ptr<Server> ServerHTTPFactory::GetServer(std::shared_ptr<io::Reader> reader,
                                                     std::shared_ptr<io::Writer> writer) const {
  return http::GetServer(std::move(reader), std::move(writer));
}

}  // namespace quindle::protocol::http
