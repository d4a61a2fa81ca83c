/*
 * Checks the exact text that SerializeResponse and WriteResponse produce for sample records:
 * header order, the added Connection line, value cleaning, dropped names and status phrases.
 * BrokenWriter fails every write, so the writer's error can be seen coming back unchanged.
 */
#include <gtest/gtest.h>

#include "platform/http/http.h"

namespace quindle::httpmsg {
namespace {

class BrokenWriter final : public io::Writer {
 public:
  Status Write(std::string_view) override { return Fail("write /dev/stdout: broken pipe"); }
};

TEST(HttpWriterTest, StatusLineHeadersInNameOrderAndBody) {
  // Headers come out in byte order of their names after the added Connection line, and None,
  // having no values, prints nothing.
  ResponseRecord rec;
  rec.StatusCode = 500;
  rec.Header["X-Request-Id"] = {"id"};
  rec.Header["Content-Type"] = {"text/plain"};
  rec.Header["Halcyra-Plugin-Error-Code"] = {"ErrX"};
  rec.Header["Multi"] = {"a", "b"};
  rec.Header["None"] = {};
  rec.Body = "body\n";
  io::StringWriter w;
  ASSERT_TRUE(WriteResponse(w, rec));
  EXPECT_EQ(
      "HTTP/1.1 500 Internal Server Error\r\n"
      "Connection: close\r\n"
      "Content-Type: text/plain\r\n"
      "Halcyra-Plugin-Error-Code: ErrX\r\n"
      "Multi: a\r\n"
      "Multi: b\r\n"
      "X-Request-Id: id\r\n"
      "\r\n"
      "body\n",
      w.str());
}

TEST(HttpWriterTest, EmptyResponse) {
  // A default record serializes as status 200 with no headers and no body.
  auto text = SerializeResponse(ResponseRecord{});
  ASSERT_TRUE(text);
  EXPECT_EQ("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", *text);
}

TEST(HttpWriterTest, ValuesCannotInjectLinesAndBadNamesAreLeftOut) {
  ResponseRecord rec;
  rec.StatusCode = 404;
  // The first value loses its CR, LF and outer blanks, and the other two become empty values. The
  // three bad names and both framing headers are dropped, while "lower" is kept as written.
  rec.Header["A"] = {" \t one\r\nInjected: yes\n \t", "", "\r\n"};
  rec.Header["Bad Name"] = {"x"};
  rec.Header["Bad:Name"] = {"x"};
  rec.Header[""] = {"x"};
  rec.Header["Content-Length"] = {"99"};
  rec.Header["Transfer-Encoding"] = {"chunked"};
  rec.Header["lower"] = {"kept as given"};
  auto text = SerializeResponse(rec);
  ASSERT_TRUE(text);
  EXPECT_EQ(
      "HTTP/1.1 404 Not Found\r\n"
      "Connection: close\r\n"
      "A: one  Injected: yes\r\n"
      "A: \r\n"
      "A: \r\n"
      "lower: kept as given\r\n"
      "\r\n",
      *text);
}

TEST(HttpWriterTest, StatusCodes) {
  struct Case {
    int code;
    std::string line;
  };
  // 299 and 999 are in range but have no known phrase, while 99 and 1000 lie just outside 100 to
  // 999.
  const Case cases[] = {
      {100, "HTTP/1.1 100 Continue\r\n"},
      {299, "HTTP/1.1 299 status code 299\r\n"},
      {999, "HTTP/1.1 999 status code 999\r\n"},
      {99, "error: invalid WriteHeader code 99"},
      {1000, "error: invalid WriteHeader code 1000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    ResponseRecord rec;
    rec.StatusCode = c.code;
    auto text = SerializeResponse(rec);
    // Only the status line, up to and including its first LF, is compared.
    std::string got = text ? text->substr(0, text->find('\n') + 1) : "error: " + text.error().Message();
    EXPECT_EQ(c.line, got);
  }
}

TEST(HttpWriterTest, OwnConnectionCloseIsNotRepeated) {
  ResponseRecord rec;
  // "Close" matches ignoring case, so the record's own spelling is kept and no second Connection
  // line is added.
  rec.Header["Connection"] = {"Close"};
  auto text = SerializeResponse(rec);
  ASSERT_TRUE(text);
  EXPECT_EQ("HTTP/1.1 200 OK\r\nConnection: Close\r\n\r\n", *text);
}

TEST(HttpWriterTest, ReturnsTheWriteError) {
  BrokenWriter w;
  auto s = WriteResponse(w, ResponseRecord{});
  ASSERT_FALSE(s);
  EXPECT_EQ("write /dev/stdout: broken pipe", s.error().Message());
}

}  // namespace
}  // namespace quindle::httpmsg
