/*
 * Tests what new requests and responses start as, and how Response::SetError rewrites a response:
 * it sets the status, replaces two headers, and writes a body of the error's verbose text. When
 * the response already had a body, a Base64 section of that old body follows the text.
 */
#include "common/plugin/protocol/model.h"

#include <gtest/gtest.h>

#include "platform/io/io_testing.h"

namespace quindle::protocol {
namespace {

// A verbose text of several lines, unlike its message.
class VerboseError final : public ErrorDetail {
 public:
  // The message is what SetError puts in the error-code header, kept apart from the verbose text
  // below.
  std::string Message() const override { return "ErrCode"; }
  void Format(format::State& state, char verb) const override {
    // Only the plus-flagged %v form adds the frame line, so seeing it in the body shows that
    // SetError writes the verbose form.
    state.Write(verb == 'v' && state.Flag('+') ? "ErrCode\n\tframe\n" : "ErrCode\n");
  }
};

std::string bodyOf(Response& r) {
  if (!r.Body) return "<none>";
  auto all = io::ReadAll(*r.Body);
  return all ? *all : "<error>";
}

TEST(ResponseTest, NewMessagesAreEmpty) {
  Response res = NewResponse();
  EXPECT_EQ(200, res.Status);
  EXPECT_TRUE(res.Headers.map().empty());
  EXPECT_EQ(nullptr, res.Body);
  EXPECT_EQ("", res.TransactionID);
  Request req = NewRequest();
  EXPECT_EQ("", req.Path);
  EXPECT_TRUE(req.Headers.map().empty());
  EXPECT_TRUE(req.Params.empty());
  EXPECT_EQ(nullptr, req.Body);
  EXPECT_EQ(nullptr, req.Route);
  EXPECT_TRUE(req.PathParams.empty());
}

// With no earlier body there is no Base64 section, and only the two headers SetError sets are
// present.
TEST(ResponseTest, SetErrorOnAFreshResponseIsTheVerboseTextAlone) {
  Response res = NewResponse();
  res.SetError(500, Error(std::make_shared<VerboseError>()));
  EXPECT_EQ(500, res.Status);
  EXPECT_EQ("ErrCode", res.Headers.GetKeyValue(kHeaderErrorCode));
  EXPECT_EQ("text/plain", res.Headers.GetKeyValue(kHeaderContentType));
  EXPECT_EQ(2u, res.Headers.map().size());
  EXPECT_EQ("ErrCode\n\tframe\n", bodyOf(res));
}

TEST(ResponseTest, SetErrorAppendsThePreviousBodyInBase64) {
  struct Case {
    std::string name;
    std::unique_ptr<io::Reader> body;
    std::string want;
  };
  // Each body becomes "EOF\n", the Base64 header line, then the encoding of what the old body
  // gave. A read error still leaves a body ending after the header line, not a failure.
  Case cases[] = {
      {"empty", std::make_unique<io::StringReader>(""), "EOF\nContent (Base64 Encoded):\n"},
      {"three bytes", std::make_unique<io::StringReader>("abc"), "EOF\nContent (Base64 Encoded):\nYWJj"},
      {"read error", std::make_unique<io::testing::FailingReader>("read failed", "ab"),
       "EOF\nContent (Base64 Encoded):\nYWI="},
      {"error at once", std::make_unique<io::testing::FailingReader>("read failed"),
       "EOF\nContent (Base64 Encoded):\n"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Response res = NewResponse();
    res.Body = std::move(c.body);
    res.SetError(404, Error("EOF"));
    EXPECT_EQ(404, res.Status);
    EXPECT_EQ(c.want, bodyOf(res));
  }
}

// Content type and error code are replaced outright, both old error codes included; other headers
// and the transaction ID are left alone.
TEST(ResponseTest, SetErrorReplacesItsHeadersAndKeepsTheRest) {
  Response res = NewResponse();
  res.Headers.SetKeyValue(kHeaderContentType, "text/json");
  res.Headers.SetKeyValues(kHeaderErrorCode, {"old", "older"});
  res.Headers.SetKeyValue(kHeaderPersistData, "true");
  res.TransactionID = "tx";
  res.SetError(500, Error("ErrHandlingRequest"));
  EXPECT_EQ(std::vector<std::string>{"text/plain"}, res.Headers.GetKeyValues(kHeaderContentType));
  EXPECT_EQ(std::vector<std::string>{"ErrHandlingRequest"}, res.Headers.GetKeyValues(kHeaderErrorCode));
  EXPECT_EQ("true", res.Headers.GetKeyValue(kHeaderPersistData));
  EXPECT_EQ("tx", res.TransactionID);
}

}  // namespace
}  // namespace quindle::protocol
