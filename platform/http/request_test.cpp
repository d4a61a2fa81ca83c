/*
 * Tests ReadRequest by feeding it raw request text through a BufferedReader and comparing the
 * parsed Request, or its error message, with exact expected values. The parse helper picks the
 * source. A StringReader hands over the whole text at once, and a TrickleReader delivers a few
 * bytes per read so that lines and chunk sizes split across reads. Errors in the request line and
 * headers come back from ReadRequest itself. Body framing errors surface only when the body is
 * read, and bodyOf captures them together with the bytes delivered before the failure. The last
 * test checks CanonicalHeaderKey on its own.
 */
#include <gtest/gtest.h>

#include "platform/http/http.h"
#include "platform/io/io_testing.h"

namespace quindle::httpmsg {
namespace {

// Hands out its data a few bytes per call, to cross every buffer boundary.
class TrickleReader final : public io::Reader {
 public:
  // A step of zero would make every Read return 0 without progress; parse never builds one,
  // because it uses StringReader for step 0.
  TrickleReader(std::string data, size_t step) : data_(std::move(data)), step_(step) {}
  Result<size_t> Read(std::span<char> buf) override {
    // Each read is capped by the caller's buffer, the step and what is left; once pos_ reaches the
    // end the result is 0, which ends the input.
    size_t n = std::min({buf.size(), step_, data_.size() - pos_});
    std::copy_n(data_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }

 private:
  std::string data_;
  size_t step_;
  size_t pos_ = 0;
};

// Step 0 hands the whole text over at once and any other step trickles it. Either source is
// wrapped in a fresh BufferedReader, so each call parses from a clean state.
Result<Request> parse(std::string text, size_t step = 0) {
  std::shared_ptr<io::Reader> src;
  if (step == 0) {
    src = std::make_shared<io::StringReader>(std::move(text));
  } else {
    src = std::make_shared<TrickleReader>(std::move(text), step);
  }
  return ReadRequest(std::make_shared<BufferedReader>(src));
}

// A successful parse yields the marker "<no error>", so a case that should fail shows up as a
// readable mismatch instead of an empty string.
std::string errorOf(std::string text) {
  auto r = parse(std::move(text));
  return r ? "<no error>" : r.error().Message();
}

// The body as text, or "error: <message>" with what came before it.
std::string bodyOf(Request& req) {
  // ReadAll fills partial with what it read before failing, so a result like "abc|error:
  // unexpected EOF" shows both the delivered bytes and the failure.
  std::string partial;
  auto all = io::ReadAll(*req.Body, &partial);
  return all ? *all : partial + "|error: " + all.error().Message();
}

TEST(HttpReaderTest, FailuresCarryTheirFixedTexts) {
  struct Case {
    std::string input;
    std::string error;
  };
  // Empty input gives plain "EOF", while input that stops partway gives "unexpected EOF". The
  // request line splits at its first two spaces, so "GET /a b HTTP/1.1" makes the version "b
  // HTTP/1.1" and "GET  HTTP/1.1" gives an empty target. Method, version and URL errors quote odd
  // bytes as escapes, while MIME header errors carry the raw line. 9223372036854775808 is one past
  // the largest signed 64-bit value, so it fails as a bad length.
  const Case cases[] = {
      {"", "EOF"},
      {"GET / HTTP/1.1\r\n", "unexpected EOF"},
      {"GET / HTTP/1.1\r\nHost: x\r\n", "unexpected EOF"},
      {"GET / HTTP/1.1", "unexpected EOF"},
      {"POST /filesystem/command HTTP/1.1\r\nX-Req", "unexpected EOF"},
      {"GET / HTTP/1.1\r\nX-A: 1\r\n", "unexpected EOF"},
      {"GET / HTTP/1.1\r\nX-A: 1\r\n folded", "unexpected EOF"},
      {"GET / HTTP/1.1\r\nX-A: 1\r\n\r", "unexpected EOF"},
      {"GET /filesy", "malformed HTTP request \"GET /filesy\""},
      {"GET /\r\n\r\n", "malformed HTTP request \"GET /\""},
      {"\r\n", "malformed HTTP request \"\""},
      {"GET\r\n", "malformed HTTP request \"GET\""},
      {"G(T / HTTP/1.1\r\n\r\n", "invalid method \"G(T\""},
      {" / HTTP/1.1\r\n\r\n", "invalid method \"\""},
      {"G\xffT / HTTP/1.1\r\n\r\n", "invalid method \"G\\xffT\""},
      {"GET /\xc3\xa9\x01 HTTP/1.1\r\n\r\n", "parse \"/\xc3\xa9\\x01\": net/url: invalid control character in URL"},
      {"GET / HTTP/1.1x\r\n\r\n", "malformed HTTP version \"HTTP/1.1x\""},
      {"GET /a b HTTP/1.1\r\n\r\n", "malformed HTTP version \"b HTTP/1.1\""},
      {"GET / HTTP/a.1\r\n\r\n", "malformed HTTP version \"HTTP/a.1\""},
      {"GET / http/1.1\r\n\r\n", "malformed HTTP version \"http/1.1\""},
      {"GET / HTTP/1.1\r\r\n\r\n", "malformed HTTP version \"HTTP/1.1\\r\""},
      {"GET  HTTP/1.1\r\n\r\n", "parse \"\": empty url"},
      {"GET filesystem/command HTTP/1.1\r\n\r\n", "parse \"filesystem/command\": invalid URI for request"},
      {"GET ?a=b HTTP/1.1\r\n\r\n", "parse \"?a=b\": invalid URI for request"},
      {"GET /a%zz HTTP/1.1\r\n\r\n", "parse \"/a%zz\": invalid URL escape \"%zz\""},
      {"GET /a\x7f HTTP/1.1\r\n\r\n", "parse \"/a\\x7f\": net/url: invalid control character in URL"},
      {"GET :x HTTP/1.1\r\n\r\n", "parse \":x\": missing protocol scheme"},
      {"GET http://h:x/ HTTP/1.1\r\n\r\n", "parse \"http://h:x/\": invalid port \":x\" after host"},
      {"GET / HTTP/1.1\r\nNoColon\r\n\r\n", "malformed MIME header line: NoColon"},
      {"GET / HTTP/1.1\r\nBad\x01Name: x\r\n\r\n", "malformed MIME header line: Bad\x01Name: x"},
      {"GET / HTTP/1.1\r\n: empty name\r\n\r\n", "malformed MIME header line: : empty name"},
      {"GET / HTTP/1.1\r\nBad Name: x\r\n\r\n", "malformed MIME header line: Bad Name: x"},
      // A blank before the colon: read as "Content-Length" by some proxies.
      {"POST / HTTP/1.1\r\nContent-Length : 8\r\n\r\n12345678", "malformed MIME header line: Content-Length : 8"},
      {"POST / HTTP/1.1\r\nContent-Length\t: 8\r\n\r\n12345678", "malformed MIME header line: Content-Length\t: 8"},
      {"GET / HTTP/1.1\r\nName: a\x7f\r\n\r\n", "malformed MIME header line: Name: a\x7f"},
      {"GET / HTTP/1.1\r\nName: a\rb\r\n\r\n", "malformed MIME header line: Name: a\rb"},
      {"GET / HTTP/1.1\r\n Folded: x\r\n\r\n", "malformed MIME header initial line:  Folded: x"},
      {"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", "too many Host headers"},
      {"POST / HTTP/1.1\r\nContent-Length: x1\r\n\r\n", "bad Content-Length \"x1\""},
      {"POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", "bad Content-Length \"-1\""},
      {"POST / HTTP/1.1\r\nContent-Length: +1\r\n\r\n", "bad Content-Length \"+1\""},
      {"POST / HTTP/1.1\r\nContent-Length:\r\n\r\n", "bad Content-Length \"\""},
      {"POST / HTTP/1.1\r\nContent-Length: 9223372036854775808\r\n\r\n", "bad Content-Length \"9223372036854775808\""},
      {"POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",
       "http: message cannot contain multiple Content-Length headers; got [\"1\" \"2\"]"},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n",
       "too many transfer encodings: [\"chunked\" \"chunked\"]"},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
       "unsupported transfer encoding: \"gzip, chunked\""},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: identity\r\n\r\n", "unsupported transfer encoding: \"identity\""},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTrailer: Content-Length\r\n\r\n",
       "bad trailer key \"Content-Length\""},
  };
  for (const auto& c : cases) {
    // The trace prints the input beside any failed expectation, so the failing row of the table
    // can be identified.
    SCOPED_TRACE(c.input);
    EXPECT_EQ(c.error, errorOf(c.input));
  }
}

TEST(HttpReaderTest, PassesOnTheStreamsOwnError) {
  // The header block has no blank line, so parsing must read on into the source's failure; the
  // expected text is that failure's own message rather than "unexpected EOF".
  auto r = ReadRequest(std::make_shared<BufferedReader>(std::make_shared<io::testing::FailingReader>(
      "read /dev/stdin: input/output error", "GET / HTTP/1.1\r\nHost: x\r\n")));
  ASSERT_FALSE(r);
  EXPECT_EQ("read /dev/stdin: input/output error", r.error().Message());
}

TEST(HttpReaderTest, PostWithContentLength) {
  // Content-Length 5 limits the body to "hello" and leaves the rest of the text unread. The
  // lower-case header name comes back in canonical form as X-Request-Id.
  auto r = parse(
      "POST /filesystem/command HTTP/1.1\r\n"
      "x-request-id: 123\r\n"
      "Content-Length: 5\r\n"
      "\r\n"
      "hello, and more");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ("POST", r->Method);
  EXPECT_EQ("/filesystem/command", r->RequestURI);
  EXPECT_EQ(1, r->ProtoMajor);
  EXPECT_EQ(1, r->ProtoMinor);
  EXPECT_EQ("/filesystem/command", r->URL.Path);
  EXPECT_EQ(5, r->ContentLength);
  EXPECT_EQ((std::vector<std::string>{"123"}), r->Header["X-Request-Id"]);
  EXPECT_EQ("hello", bodyOf(*r));
  EXPECT_EQ("", bodyOf(*r));  // read once
}

TEST(HttpReaderTest, GetWithQueryInHttp10) {
  // Bare LF line endings are accepted. The query stays escaped in RawQuery, as %20 shows, and
  // String joins path and query again.
  auto r = parse("GET /filesystem/command?a=1&b=%20 HTTP/1.0\n\n");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(0, r->ProtoMinor);
  EXPECT_EQ("/filesystem/command", r->URL.Path);
  EXPECT_EQ("a=1&b=%20", r->URL.RawQuery);
  EXPECT_EQ("/filesystem/command?a=1&b=%20", r->URL.String());
  EXPECT_TRUE(r->Header.empty());
  EXPECT_EQ("", bodyOf(*r));
}

TEST(HttpReaderTest, NoLengthMeansEmptyBodyWhateverFollows) {
  // Without Content-Length or chunked coding, a request body is empty, so the trailing bytes are
  // never read as body.
  auto r = parse("PUT / HTTP/1.1\r\n\r\nnot a body");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ("", bodyOf(*r));
}

TEST(HttpReaderTest, ShortBodyFailsWithUnexpectedEof) {
  // ReadRequest succeeds because it checks only the headers; the seven missing bytes surface when
  // the body is read, after the three that did arrive.
  auto r = parse("POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ("abc|error: unexpected EOF", bodyOf(*r));
}

TEST(HttpReaderTest, HeaderLinesAreCanonicalTrimmedJoinedAndRepeated) {
  auto r = parse(
      "GET / HTTP/1.1\r\n"
      "content-TYPE: \t text/plain \t\r\n"
      "x-multi: one\r\n"
      "X-Multi: two\r\n"
      "X-Folded: first\r\n"
      " \t second  \r\n"
      "\tthird\r\n"
      "Empty:\r\n"
      "Pragma: no-cache\r\n"
      "\r\n");
  ASSERT_TRUE(r) << r.error().Message();
  const Header want = {
      {"Content-Type", {"text/plain"}},
      {"X-Multi", {"one", "two"}},
      {"X-Folded", {"first second third"}},
      {"Empty", {""}},
      {"Pragma", {"no-cache"}},
      {"Cache-Control", {"no-cache"}},
  };
  EXPECT_EQ(want, r->Header);
}

TEST(HttpReaderTest, ChunkedBodyWithExtensionsAndTrailers) {
  // Transfer-Encoding is matched in any case and overrides Content-Length, which becomes -1. The
  // extension ";ext=1" and the blank after "7" are skipped, and 5 + 7 bytes give the 12-byte body
  // that the trailer names.
  const std::string text =
      "POST /x HTTP/1.1\r\n"
      "Transfer-Encoding: ChUnKeD\r\n"
      "Content-Length: 3\r\n"
      "Trailer: X-Sum\r\n"
      "\r\n"
      "5;ext=1\r\nhello\r\n"
      "7 \r\n, world\r\n"
      "0\r\n"
      "X-Sum: 12\r\n"
      "\r\n";
  // Steps 1 and 3 split chunk sizes, CRLFs and the trailer across separate reads.
  for (size_t step : {0, 1, 3}) {
    SCOPED_TRACE(step);
    auto r = parse(text, step);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(-1, r->ContentLength);
    // All three framing headers are removed from Header once the chunked body is in place.
    EXPECT_FALSE(r->Header.contains("Transfer-Encoding"));
    EXPECT_FALSE(r->Header.contains("Content-Length"));
    EXPECT_FALSE(r->Header.contains("Trailer"));
    EXPECT_EQ("hello, world", bodyOf(*r));
  }
}

TEST(HttpReaderTest, ChunkedFramingErrors) {
  struct Case {
    std::string chunks;
    std::string body;
  };
  // Only the chunked part varies and the headers always parse, so every failure appears while
  // reading the body. "10000000000000000" in hex is 16 to the 16th, that is 2 to the 64th, which
  // no 64-bit length can hold. A trailer line followed by EOF reports the long-trailer text rather
  // than unexpected EOF, and a 5000-byte extension is rejected as a line that is too long.
  const Case cases[] = {
      {"0\r\n\r\n", ""},
      {"3\r\nabc", "abc|error: unexpected EOF"},
      {"3\r\nabcX\r\n0\r\n\r\n", "abc|error: malformed chunked encoding"},
      {"3\nabc\r\n0\r\n\r\n", "|error: chunked line ends with bare LF"},
      {"3\r;x\r\nabc\r\n0\r\n\r\n", "|error: invalid CR in chunked line"},
      {"\r\n", "|error: empty hex number for chunk length"},
      {"g\r\n", "|error: invalid byte in chunk length"},
      {"10000000000000000\r\n", "|error: http chunk length too large"},
      {"3\r\nabc\r\n", "abc|error: unexpected EOF"},
      {"0\r\n", "|error: http: unexpected EOF reading trailer"},
      {"0\r\nX: 1\r\n", "|error: http: suspiciously long trailer after chunked body"},
      {"1;" + std::string(5000, 'e') + "\r\nx\r\n0\r\n\r\n", "|error: header line too long"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chunks);
    auto r = parse("POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n" + c.chunks);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(c.body, bodyOf(*r));
  }
}

TEST(HttpReaderTest, Http10IgnoresTransferEncoding) {
  // In HTTP/1.0, Transfer-Encoding is dropped from Header and not applied, so Content-Length 3
  // bounds the body to "abc".
  auto r = parse(
      "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n"
      "abcdef");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_FALSE(r->Header.contains("Transfer-Encoding"));
  EXPECT_EQ("abc", bodyOf(*r));
}

TEST(HttpReaderTest, RepeatedEqualContentLengthsCollapse) {
  // Identical repeated lengths collapse to one header value and are honoured; differing ones fail,
  // as the failure table shows.
  auto r = parse("POST / HTTP/1.1\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\nabc");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ((std::vector<std::string>{"2"}), r->Header["Content-Length"]);
  EXPECT_EQ("ab", bodyOf(*r));
}

TEST(HttpReaderTest, HugeHeaderLineAndManyHeaders) {
  // A 1 MiB value and 20000 headers must parse without hitting a size limit. Step 4093 is odd, so
  // read boundaries never align with a 4096-byte buffer.
  std::string big(1 << 20, 'v');
  std::string text = "GET / HTTP/1.1\r\nX-Big: " + big + "\r\n";
  for (int i = 0; i < 20000; ++i) text += "X-Many: " + std::to_string(i) + "\r\n";
  text += "\r\n";
  for (size_t step : {0, 4093}) {
    SCOPED_TRACE(step);
    auto r = parse(text, step);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(big, r->Header["X-Big"].at(0));
    ASSERT_EQ(20000u, r->Header["X-Many"].size());
    EXPECT_EQ("19999", r->Header["X-Many"].back());
  }
}

TEST(HttpReaderTest, CrLfSplitAcrossBufferRefills) {
  // The request line fills the buffer up to its CR; the LF comes later.
  std::string target = "/" + std::string(4096 - 15, 'a');
  std::string text = "GET " + target + " HTTP/1.1\r\nA: b\r\n\r\n";
  ASSERT_EQ('\r', text[4095]);
  auto r = parse(text, 0);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ("HTTP/1.1", r->Proto);
  EXPECT_EQ((std::vector<std::string>{"b"}), r->Header["A"]);
}

TEST(HttpReaderTest, AbsoluteFormAndOtherTargets) {
  struct Case {
    std::string line;
    std::string text;  // URL text form
    std::string path;  // decoded path
  };
  // URL.String re-escapes from the parsed parts. The scheme is lower-cased but the host keeps its
  // case, and "#" stays in the path and comes back as %23. Non-ASCII bytes come back as upper-case
  // escapes, and an escaped path keeps its original escaping. Path is decoded, dot segments and
  // double slashes stay, and a CONNECT authority target has an empty path.
  const Case cases[] = {
      {"GET http://Host:80/a%2Fb?q HTTP/1.1", "http://Host:80/a%2Fb?q", "/a/b"},
      {"GET HTTP://h HTTP/1.1", "http://h", ""},
      {"GET http://u:p%40@h/x HTTP/1.1", "http://u:p%40@h/x", "/x"},
      {"OPTIONS * HTTP/1.1", "*", "*"},
      {"CONNECT example.com:443 HTTP/1.1", "//example.com:443", ""},
      {"GET mailto:someone HTTP/1.1", "mailto:someone", ""},
      {"GET /a%20b/c%2fd HTTP/1.1", "/a%20b/c%2fd", "/a b/c/d"},
      {"GET /%7Efile HTTP/1.1", "/%7Efile", "/~file"},
      {"GET /~file%3F HTTP/1.1", "/~file%3F", "/~file?"},
      {"GET /x#frag HTTP/1.1", "/x%23frag", "/x#frag"},
      {"GET /x? HTTP/1.1", "/x?", "/x"},
      {"GET //double//slash/./.. HTTP/1.1", "//double//slash/./..", "//double//slash/./.."},
      {"GET /caf\xc3\xa9 HTTP/1.1", "/caf%C3%A9", "/caf\xc3\xa9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto r = parse(c.line + "\r\n\r\n");
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(c.text, r->URL.String());
    EXPECT_EQ(c.path, r->URL.Path);
  }
}

TEST(HttpReaderTest, BodyKeepsReadingFromTheSameBuffer) {
  // 10000 bytes span several buffer fills, so the body reader must continue from the bytes left
  // over after the headers; "tail" lies past the length and stays unread.
  std::string body(10000, 'b');
  auto r = parse("POST / HTTP/1.1\r\nContent-Length: 10000\r\n\r\n" + body + "tail", 0);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(body, bodyOf(*r));
}

TEST(HttpHeaderKeyTest, Canonical) {
  // Letters at the start and after each hyphen are upper-cased, the other letters lower-cased and
  // digits left as they are. A name with a space is not a token and is returned unchanged.
  EXPECT_EQ("X-Request-Id", CanonicalHeaderKey("x-request-id"));
  EXPECT_EQ("Content-Type", CanonicalHeaderKey("CONTENT-type"));
  EXPECT_EQ("X--A", CanonicalHeaderKey("x--a"));
  EXPECT_EQ("1abc-2x", CanonicalHeaderKey("1ABC-2X"));
  EXPECT_EQ("bad name", CanonicalHeaderKey("bad name"));
  EXPECT_EQ("", CanonicalHeaderKey(""));
}

}  // namespace
}  // namespace quindle::httpmsg
