/*
 * Tests the HTTP/1.1 text that responseSerializeRaw writes for a plug-in response. CallWriter
 * records each Write call, so the tests can check that the whole message goes out in one call and
 * that nothing is written when an error comes first. The expected texts fix the header order,
 * which is byte order of names after "Connection: close". They also fix X-Request-Id from
 * TransactionID and the rules for detecting Content-Type.
 */
#include "common/plugin/protocol/http/raw.h"

#include <gtest/gtest.h>

#include "platform/io/io_testing.h"

namespace quindle::protocol::http {
namespace {

// Records each write call.
class CallWriter final : public io::Writer {
 public:
  // When fail is set, the write returns an error and records nothing.
  Status Write(std::string_view data) override {
    if (fail) return Fail("write /dev/stdout: broken pipe");
    calls.emplace_back(data);
    return {};
  }
  std::vector<std::string> calls;
  bool fail = false;
};

TEST(ResponseSerializeRawTest, QueryResultInOneWrite) {
  Response res = NewResponse();
  res.Headers.SetKeyValue(kHeaderContentType, "text/json");
  res.Headers.SetKeyValue(kHeaderBrokerPath, "/agent/data");
  res.Headers.SetKeyValue(kHeaderPersistData, "true");
  // A request id set by the caller is overwritten by TransactionID.
  res.Headers.SetKeyValue(kHeaderRequestId, "replaced");
  res.TransactionID = "6f1c0c1e-0000-4000-8000-000000000001";
  res.Body = std::make_unique<io::StringReader>("[{\"path\":\"/tmp\"}]");
  CallWriter w;
  ASSERT_TRUE(responseSerializeRaw(res, w));
  ASSERT_EQ(1u, w.calls.size());
  EXPECT_EQ(
      "HTTP/1.1 200 OK\r\n"
      "Connection: close\r\n"
      "Content-Type: text/json\r\n"
      "Halcyra-Plugin-Broker-Path: /agent/data\r\n"
      "Halcyra-Plugin-Persist-Data: true\r\n"
      "X-Request-Id: 6f1c0c1e-0000-4000-8000-000000000001\r\n"
      "\r\n"
      "[{\"path\":\"/tmp\"}]",
      w.calls[0]);
}

// SetError adds the error code and "text/plain" headers. The body is the "%+v" text of a plain
// Error, which here is just its message. An empty TransactionID still writes the header, with an
// empty value.
TEST(ResponseSerializeRawTest, ErrorAnswerWithEmptyTransactionId) {
  Response res = NewResponse();
  res.SetError(404, Error("ErrInvalidPluginPath"));
  res.Headers.SetKeyValue(kHeaderBrokerPath, "/errors");
  CallWriter w;
  ASSERT_TRUE(responseSerializeRaw(res, w));
  ASSERT_EQ(1u, w.calls.size());
  EXPECT_EQ(
      "HTTP/1.1 404 Not Found\r\n"
      "Connection: close\r\n"
      "Content-Type: text/plain\r\n"
      "Halcyra-Plugin-Broker-Path: /errors\r\n"
      "Halcyra-Plugin-Error-Code: ErrInvalidPluginPath\r\n"
      "X-Request-Id: \r\n"
      "\r\n"
      "ErrInvalidPluginPath",
      w.calls[0]);
}

// With no body and status 200, no Content-Type is detected, so only the head is written.
TEST(ResponseSerializeRawTest, OkWithoutBodyEndsAfterTheHead) {
  Response res = NewResponse();
  CallWriter w;
  ASSERT_TRUE(responseSerializeRaw(res, w));
  EXPECT_EQ((std::vector<std::string>{"HTTP/1.1 200 OK\r\nConnection: close\r\nX-Request-Id: \r\n\r\n"}), w.calls);
}

// Names are kept as given. "x-request-id" is a separate key from X-Request-Id, so both are
// written, and upper-case names sort before lower-case ones.
TEST(ResponseSerializeRawTest, HeaderNamesAreWrittenAsGiven) {
  Response res = NewResponse();
  res.Headers.SetKeyValues("lower-case", {"a", "b"});
  res.Headers.SetKeyValue("x-request-id", "kept apart");
  CallWriter w;
  ASSERT_TRUE(responseSerializeRaw(res, w));
  EXPECT_EQ(
      "HTTP/1.1 200 OK\r\nConnection: close\r\nX-Request-Id: \r\nlower-case: a\r\nlower-case: b\r\n"
      "x-request-id: kept apart\r\n\r\n",
      w.calls.at(0));
}

// Detection runs only for status 200 with a non-empty body and no exact "Content-Type" key. The
// lower-case "content-type" does not count as that key, so a detected type is still added beside
// it.
TEST(ResponseSerializeRawTest, ContentTypeDetectedOnlyFor200WithBodyAndNoType) {
  struct Case {
    int status;
    std::string header;  // a header set beforehand, "" for none
    std::string body;
    std::string contentType;  // "-" for no line
  } cases[] = {
      {200, "", "[1,2]", "text/plain; charset=utf-8"},
      {200, "", "<html><body>", "text/html; charset=utf-8"},
      {200, "", "", "-"},
      {500, "", "plain", "-"},
      {200, "Content-Type", "<html>", "given"},
      {200, "content-type", "\x01\x02", "application/octet-stream"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    Response res = NewResponse();
    res.Status = c.status;
    if (!c.header.empty()) res.Headers.SetKeyValue(c.header, "given");
    res.Body = std::make_unique<io::StringReader>(c.body);
    CallWriter w;
    ASSERT_TRUE(responseSerializeRaw(res, w));
    const std::string& out = w.calls.at(0);
    size_t at = out.find("\r\nContent-Type: ");
    std::string got = "-";
    if (at != std::string::npos) {
      // 16 is the length of "\r\nContent-Type: ".
      at += 16;
      got = out.substr(at, out.find("\r\n", at) - at);
    }
    EXPECT_EQ(c.contentType, got);
  }
}

// The body is read in full before anything is written, so a read error leaves the writer
// untouched.
TEST(ResponseSerializeRawTest, BodyReadErrorWritesNothing) {
  Response res = NewResponse();
  res.Body = std::make_unique<io::testing::FailingReader>("read body: input/output error");
  CallWriter w;
  auto s = responseSerializeRaw(res, w);
  ASSERT_FALSE(s);
  EXPECT_EQ("read body: input/output error", s.error().Message());
  EXPECT_TRUE(w.calls.empty());
}

// The write error comes back unchanged, and status 42, outside 100..999, is refused before any
// write.
TEST(ResponseSerializeRawTest, WriteErrorAndBadStatus) {
  Response res = NewResponse();
  CallWriter w;
  w.fail = true;
  auto s = responseSerializeRaw(res, w);
  ASSERT_FALSE(s);
  EXPECT_EQ("write /dev/stdout: broken pipe", s.error().Message());

  Response bad = NewResponse();
  bad.Status = 42;
  CallWriter w2;
  s = responseSerializeRaw(bad, w2);
  ASSERT_FALSE(s);
  EXPECT_EQ("invalid WriteHeader code 42", s.error().Message());
  EXPECT_TRUE(w2.calls.empty());
}

}  // namespace
}  // namespace quindle::protocol::http
