/*
 * Tests of the HTTP server: which route a request reaches, how the plug-in Request is filled, how
 * streams and buffering behave, and what the response and error text look like. routes() holds one
 * static table so that a matched Route pointer can be turned into its index. serverFor and routeOf
 * feed one request through a fresh server and report the index, "none" or the parse error.
 */
#include "common/plugin/protocol/http/server.h"

#include <gtest/gtest.h>

#include "common/plugin/protocol/http/model.h"

namespace quindle::protocol::http {
namespace {

HandleResult noop(Request&) { return {NewResponse(), std::nullopt}; }

// Static, so the Route pointers the server keeps stay valid across tests.
const std::vector<Route>& routes() {
  static const std::vector<Route> r = {
      {"/filesystem/command", noop},
      {"/items/{id:[0-9]+}", noop},
      {"no-slash", noop},
  };
  return r;
}

std::unique_ptr<Server> serverFor(std::string input) {
  auto s = ServerHTTPFactory{}.GetServer(std::make_shared<io::StringReader>(std::move(input)),
                                         std::make_shared<io::StringWriter>());
  s->RegisterRoutes(routes());
  return s;
}

// The index of the matched route, "none", or "error: <message>".
std::string routeOf(std::string input) {
  auto req = serverFor(std::move(input))->ReceiveRequest();
  if (!req) return "error: " + req.error().Message();
  if (!req->Route) return "none";
  // The index is the pointer difference from the start of the table.
  return std::to_string(req->Route - routes().data());
}

TEST(ServerHTTPTest, RoutesOnTheDecodedPathOnly) {
  // Routing matches the decoded path exactly. The query is ignored and %2F becomes a slash, but a
  // trailing slash, a different case, a double slash or dot segments all miss. An absolute URL
  // routes by its path, and {id:[0-9]+} needs digits. "no-slash" is refused by the parser, so that
  // route is never reached.
  struct Case {
    std::string input;
    std::string route;
  } cases[] = {
      {"POST /filesystem/command HTTP/1.1\r\nContent-Length: 2\r\n\r\n[]", "0"},
      {"GET /filesystem/command?x=1 HTTP/1.0\r\n\r\n", "0"},
      {"DELETE /filesystem/command HTTP/1.1\r\n\r\n", "0"},
      {"GET /filesystem%2Fcommand HTTP/1.1\r\n\r\n", "0"},
      {"GET /filesystem/command/ HTTP/1.1\r\n\r\n", "none"},
      {"GET /Filesystem/command HTTP/1.1\r\n\r\n", "none"},
      {"GET //filesystem/command HTTP/1.1\r\n\r\n", "none"},
      {"GET /x/../filesystem/command HTTP/1.1\r\n\r\n", "none"},
      {"GET http://agent/filesystem/command HTTP/1.1\r\n\r\n", "0"},
      {"GET /items/12 HTTP/1.1\r\n\r\n", "1"},
      {"GET /items/ab HTTP/1.1\r\n\r\n", "none"},
      {"GET /filesystem/command%00 HTTP/1.1\r\n\r\n", "none"},
      {"GET /filesystem/command%00/x HTTP/1.1\r\n\r\n", "none"},
      {"GET no-slash HTTP/1.1\r\n\r\n", "error: parse \"no-slash\": invalid URI for request"},
      {"", "error: EOF"},
      {"GET /filesystem/command HTTP/1.1\r\n", "error: unexpected EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(c.route, routeOf(c.input));
  }
}

// Header names are canonicalised by the parser, so both spellings land in one list in arrival
// order. Content-Length 4 limits the body to "body". Path keeps the query's encoding.
TEST(ServerHTTPTest, BuildsThePluginRequest) {
  auto req = serverFor(
                 "POST /filesystem/command?a=%20b HTTP/1.1\r\n"
                 "x-request-id: 0000-1\r\n"
                 "halcyra-plugin-task-input: one\r\n"
                 "Halcyra-Plugin-Task-Input: two\r\n"
                 "Content-Length: 4\r\n"
                 "\r\n"
                 "body and more")
                 ->ReceiveRequest();
  ASSERT_TRUE(req) << req.error().Message();
  EXPECT_EQ("/filesystem/command?a=%20b", req->Path);
  EXPECT_EQ("0000-1", req->Headers.GetKeyValue(kHeaderRequestId));
  EXPECT_EQ((std::vector<std::string>{"one", "two"}), req->Headers.GetKeyValues(kHeaderTaskInput));
  EXPECT_TRUE(req->Params.empty());
  EXPECT_TRUE(req->PathParams.empty());
  EXPECT_EQ("", req->TransactionID);
  ASSERT_NE(nullptr, req->Body);
  EXPECT_EQ("body", io::ReadAll(*req->Body).value_or("<error>"));
}

// PathParams holds the decoded value "42", while Path keeps the encoded form.
TEST(ServerHTTPTest, PathParamsFromTheTemplate) {
  auto req = serverFor("GET /items/%34%32 HTTP/1.1\r\n\r\n")->ReceiveRequest();
  ASSERT_TRUE(req) << req.error().Message();
  EXPECT_EQ("/items/%34%32", req->Path);
  EXPECT_EQ((std::map<std::string, std::string>{{"id", "42"}}), req->PathParams);
}

TEST(ServerHTTPTest, WithoutRoutesNothingMatches) {
  auto s = GetServer(std::make_shared<io::StringReader>("GET /filesystem/command HTTP/1.1\r\n\r\n"),
                     std::make_shared<io::StringWriter>());
  auto req = s->ReceiveRequest();
  ASSERT_TRUE(req) << req.error().Message();
  EXPECT_EQ(nullptr, req->Route);
  EXPECT_EQ("/filesystem/command", req->Path);
}

// "/a/b" fits both "/a/{x}" and the exact route, but the earlier registration wins. After the
// streams are swapped, the routes still hold.
TEST(ServerHTTPTest, LaterRegistrationsAreTriedAfterEarlierOnes) {
  const std::vector<Route> first = {{"/a/{x}", noop}};
  const std::vector<Route> second = {{"/a/b", noop}, {"/c", noop}};
  auto s =
      GetServer(std::make_shared<io::StringReader>("GET /a/b HTTP/1.1\r\n\r\n"), std::make_shared<io::StringWriter>());
  s->RegisterRoutes(first);
  s->RegisterRoutes(second);
  auto req = s->ReceiveRequest();
  ASSERT_TRUE(req);
  EXPECT_EQ(&first[0], req->Route);

  s->SetReqRespStream(std::make_shared<io::StringReader>("GET /c HTTP/1.1\r\n\r\n"),
                      std::make_shared<io::StringWriter>());
  req = s->ReceiveRequest();
  ASSERT_TRUE(req);
  EXPECT_EQ(&second[1], req->Route);
}

// The plain reader's first buffer takes in both requests and is then dropped, so the second call
// sees EOF. A buffered reader passed in keeps the rest for the next call.
TEST(ServerHTTPTest, EachCallBuffersAfreshUnlessGivenABufferedReader) {
  const std::string two = "GET /a HTTP/1.1\r\n\r\nGET /b HTTP/1.1\r\n\r\n";
  auto plain = GetServer(std::make_shared<io::StringReader>(two), std::make_shared<io::StringWriter>());
  ASSERT_TRUE(plain->ReceiveRequest());
  auto lost = plain->ReceiveRequest();
  ASSERT_FALSE(lost);
  EXPECT_EQ("EOF", lost.error().Message());

  auto buffered = std::make_shared<httpmsg::BufferedReader>(std::make_shared<io::StringReader>(two));
  auto kept = GetServer(buffered, std::make_shared<io::StringWriter>());
  ASSERT_TRUE(kept->ReceiveRequest());
  auto second = kept->ReceiveRequest();
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ("/b", second->Path);
}

TEST(ServerHTTPTest, SendResponseWritesToTheOutputStream) {
  auto out = std::make_shared<io::StringWriter>();
  auto s = GetServer(std::make_shared<io::StringReader>(""), out);
  Response res = NewResponse();
  res.TransactionID = "tx";
  ASSERT_TRUE(s->SendResponse(res));
  // Only the head is written, since there is no body.
  EXPECT_EQ("HTTP/1.1 200 OK\r\nConnection: close\r\nX-Request-Id: tx\r\n\r\n", out->str());
}

// Null streams give errors instead of crashing.
TEST(ServerHTTPTest, MissingStreamsAreErrors) {
  auto s = GetServer(nullptr, nullptr);
  auto req = s->ReceiveRequest();
  ASSERT_FALSE(req);
  EXPECT_EQ("no request stream", req.error().Message());
  Response res = NewResponse();
  auto sent = s->SendResponse(res);
  ASSERT_FALSE(sent);
  EXPECT_EQ("no response stream", sent.error().Message());
}

TEST(NewRequestFromTest, KeepsEveryValueAndTheBody) {
  httpmsg::Request parsed;
  parsed.URL.Path = "/a b";
  parsed.URL.RawQuery = "q";
  parsed.Header["X-A"] = {"1", "2"};
  parsed.Header["X-Empty"] = {};
  parsed.Body = std::make_unique<io::StringReader>("xyz");
  Request req = newRequestFrom(std::move(parsed));
  // The space in the path is escaped in the text form, and the raw query follows after "?".
  EXPECT_EQ("/a%20b?q", req.Path);
  EXPECT_EQ((std::vector<std::string>{"1", "2"}), req.Headers.GetKeyValues("X-A"));
  EXPECT_TRUE(req.Headers.Contains("X-Empty"));
  EXPECT_EQ("xyz", io::ReadAll(*req.Body).value_or("<error>"));
}

}  // namespace
}  // namespace quindle::protocol::http
