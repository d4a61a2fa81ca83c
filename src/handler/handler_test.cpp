/*
 * Tests QuindleServer's request cycle against a scripted fake framing server. Each test sets up
 * the fake (path, request id, read failure, delay, failing or throwing sends), registers routes
 * and runs handleRequest under FinishWithin. It then checks the responses the fake recorded and
 * the records the logger kept. The fake must be released after each run, so that a receiving
 * thread still blocked in ReceiveRequest can return.
 */
#include "src/handler/handler.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "common/runtime/logger/log_testing.h"
#include "common/runtime/logger/logger.h"
#include "platform/io/io.h"
#include "platform/io/io_testing.h"

namespace quindle::handler {
namespace {

using namespace std::chrono_literals;
using logger::testing::RecordingLog;

// One response as the fake received it: its status, three of its headers, its transaction id and
// its whole body, read out at send time.
struct Sent {
  int status;
  std::string errorCode;
  std::string brokerPath;
  std::string contentType;
  std::string txid;
  std::string body;
};

// A server whose ReceiveRequest follows a script: after an optional delay it
// returns a request for a path (matched exactly against the registered
// routes) or fails; with neither it blocks until released, like a silent
// standard input.
class FakeServer final : public protocol::Server {
 public:
  std::optional<std::string> path;             // a request for this path
  std::string requestId;                       // its "X-Request-Id"
  std::map<std::string, std::string> headers;  // and these headers
  std::optional<std::string> readError;        // or this read failure
  // How long ReceiveRequest holds back its scripted result; a release cuts it short. Together with
  // a short time-out, it lets a read failure arrive close to the deadline.
  std::chrono::microseconds delay{0};
  // The response is recorded before the failure is returned, so a test sees both the answer and
  // the logged write error.
  bool failSend = false;
  bool throwOnSend = false;  // as building a response does when memory runs out

  ~FakeServer() override = default;

  // Sets a flag that is never cleared, so every current and later wait in ReceiveRequest returns
  // at once.
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  std::vector<Sent> sent() {
    std::lock_guard lock(mu_);
    return sent_;
  }
  std::vector<const protocol::Route*> routes() { return routes_; }

  void SetReqRespStream(std::shared_ptr<io::Reader>, std::shared_ptr<io::Writer>) override {}
  // Keeps only pointers to the given routes, so their storage must stay alive while requests are
  // still matched.
  void RegisterRoutes(std::span<const protocol::Route> routes) override {
    for (const protocol::Route& r : routes) routes_.push_back(&r);
  }

  // With neither a path nor a read error set, it waits until released and then reports end of
  // input. Otherwise it waits up to delay and returns the read error if one is set. Failing that,
  // it returns a request for path with the optional request id, the extra headers and the first
  // registered route whose Path equals it exactly. When no route matches, Route is left unset.
  Result<protocol::Request> ReceiveRequest() override {
    std::unique_lock lock(mu_);
    if (!path && !readError) {
      cv_.wait(lock, [&] { return released_; });
      return std::unexpected(io::Eof());
    }
    cv_.wait_for(lock, delay, [&] { return released_; });
    if (readError) return std::unexpected(Error(*readError));
    protocol::Request req = protocol::NewRequest();
    req.Path = *path;
    if (!requestId.empty()) req.Headers.SetKeyValue(protocol::kHeaderRequestId, requestId);
    for (const auto& [name, value] : headers) req.Headers.SetKeyValue(name, value);
    for (const protocol::Route* r : routes_) {
      if (r->Path == *path) {
        req.Route = r;
        break;
      }
    }
    return req;
  }

  // throwOnSend throws before anything is recorded. A body that fails to read returns its error
  // unrecorded; only then is the response kept.
  Status SendResponse(protocol::Response& response) override {
    if (throwOnSend) throw std::bad_alloc();
    Sent s{response.Status,
           response.Headers.GetKeyValue(protocol::kHeaderErrorCode),
           response.Headers.GetKeyValue(protocol::kHeaderBrokerPath),
           response.Headers.GetKeyValue(protocol::kHeaderContentType),
           response.TransactionID,
           {}};
    if (response.Body) {
      auto body = io::ReadAll(*response.Body);
      if (!body) return std::unexpected(body.error());
      s.body = *body;
    }
    std::lock_guard lock(mu_);
    sent_.push_back(s);
    if (failSend) return Fail("write /dev/stdout: broken pipe");
    return {};
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  std::vector<const protocol::Route*> routes_;
  std::vector<Sent> sent_;
};

class HandlerTest : public ::testing::Test {
 protected:
  // Also called again by table-driven tests to reset between cases. routes_ is cleared first
  // because route() re-registers the whole list. The 10s time-out keeps cases that do not change
  // it from timing out.
  void SetUp() override {
    routes_.clear();
    fake_ = std::make_shared<FakeServer>();
    log_ = std::make_shared<RecordingLog>();
    cfg_ = std::make_shared<model::QuindleConfig>();
    cfg_->PluginPath.Command = "/filesystem/command";
    cfg_->AgentPath.Data = "/filesystem";
    cfg_->RequestTimeout = "10s";
  }
  // Releases the fake so a receiving thread still blocked on a silent input ends.
  void TearDown() override { fake_->release(); }

  // Runs one cycle; one that does not end fails the run instead of hanging
  // it (io::testing::FinishWithin).
  // With `raw`, the server is bound to it as its output first.
  void runCycle(std::chrono::nanoseconds defaultTimeout = 5s, const std::shared_ptr<io::Writer>& raw = nullptr) {
    // With raw given, BindStreams installs a new framing server on an empty input and raw. The
    // fake is then put back as the server, so requests and normal answers still go through the
    // fake, while the fixed fallback answer lands in raw.
    QuindleServer s{fake_, cfg_, log_};
    if (raw) {
      s.BindStreams(std::make_shared<io::StringReader>(""), raw);
      s.server = fake_;
    }
    // Only used when the configured time-out is empty or does not parse.
    s.DefaultTimeout = defaultTimeout;
    io::testing::FinishWithin(20s, "the request cycle", [&s] { s.handleRequest(); });
  }

  // Every route uses the configured command path. The fixture keeps the routes so the pointers the
  // fake stores stay valid.
  void route(protocol::HandleRoute handle) {
    routes_.push_back(protocol::Route{cfg_->PluginPath.Command, std::move(handle)});
    fake_->RegisterRoutes(routes_);
  }

  // Sets the transaction id to "tx", so tests can tell a handler's answer (which keeps it) from an
  // error response (which leaves it empty).
  static protocol::HandleResult answerWith(std::string body) {
    protocol::Response r = protocol::NewResponse();
    r.TransactionID = "tx";
    r.Headers.SetKeyValue(protocol::kHeaderContentType, "text/json");
    r.Body = std::make_unique<io::StringReader>(std::move(body));
    return {std::move(r), std::nullopt};
  }

  std::shared_ptr<FakeServer> fake_;
  std::shared_ptr<RecordingLog> log_;
  std::shared_ptr<model::QuindleConfig> cfg_;
  std::vector<protocol::Route> routes_;
};

constexpr const char* kNil = "00000000-0000-0000-0000-000000000000";

// Every failed cycle answers once with an error response for the error
// broker path and an empty transaction id, and logs ERROR records with the
// request-handling code under the request's transaction id (the nil one
// before a request has arrived).
TEST_F(HandlerTest, ErrorCasesAnswerOnceAndLog) {
  // Which fields are compared: body exactly when set, otherwise a substring, and the content type
  // only when given.
  struct Case {
    const char* name;
    std::function<void()> arrange;
    int status;
    std::string code;
    std::optional<std::string> body;         // the whole body
    std::string bodyHas;                     // or a part of it
    std::optional<std::string> contentType;  // checked where given
    // The records' messages; one ending in "*" is a prefix.
    std::vector<std::string> messages;
    std::string txid;  // of the records
  } cases[] = {
      {"silent input times out",
       [this] { cfg_->RequestTimeout = "30ms"; },
       500,
       "ErrRequestNotReceive",
       "ErrRequestNotReceive",
       "",
       "text/plain",
       {"Error while handle request ErrRequestNotReceive:", "Error details: ErrRequestNotReceive",
        "Response failure: Status 500"},
       kNil},
      {"path without a route is 404",
       [this] {
         // A route exists, but only for the command path, so "/other" arrives without a route and
         // is answered with 404.
         fake_->path = "/other";
         fake_->requestId = "abc-id";
         route([](protocol::Request&) { return answerWith("not this"); });
       },
       404,
       "ErrInvalidPluginPath",
       std::nullopt,
       "",
       std::nullopt,
       {"Error details: ErrInvalidPluginPath", "Response failure: Status 404"},
       "abc-id"},
      {"handler error is 500 and its response is dropped",
       [this] {
         fake_->path = "/filesystem/command";
         fake_->requestId = "id-7";
         // The handler returns both a response and an error. The error decides the answer: 500
         // with the error text as code, and the body "dropped" is never sent.
         route([](protocol::Request&) {
           protocol::HandleResult r = answerWith("dropped");
           r.error = Error("ErrTaskInputIsBlank");
           return r;
         });
       },
       500,
       "ErrTaskInputIsBlank",
       "ErrTaskInputIsBlank",
       "",
       std::nullopt,
       {"Error while handle request ErrTaskInputIsBlank:", "Error details: ErrTaskInputIsBlank",
        "Response failure: Status 500"},
       "id-7"},
      {"read failure answers once and ends the cycle",
       [this] {
         // With an hour to wait, only the receiving thread's read failure can end the cycle in
         // time; a hang would trip FinishWithin.
         cfg_->RequestTimeout = "1h";  // the cycle must not wait for it
         fake_->readError = "unexpected EOF";
       },
       500,
       "ErrQuindleLogMsgListener",
       std::nullopt,
       "unexpected EOF",
       std::nullopt,
       {"Error details: ErrQuindleLogMsgListener*", "Response failure: Status 500"},
       kNil},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Gives each case a fresh fake, log and configuration; the fixture would otherwise run SetUp
    // once for the whole table.
    SetUp();
    c.arrange();
    runCycle();
    auto sent = fake_->sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].status, c.status);
    EXPECT_EQ(sent[0].errorCode, c.code);
    EXPECT_EQ(sent[0].brokerPath, "/errors");
    EXPECT_EQ(sent[0].txid, "");  // the response's id stays empty
    if (c.body) {
      EXPECT_EQ(sent[0].body, *c.body);
    }
    // An empty bodyHas is found at position 0 in any body, so this check only bites where the case
    // names a fragment.
    EXPECT_NE(sent[0].body.find(c.bodyHas), std::string::npos) << sent[0].body;
    if (c.contentType) {
      EXPECT_EQ(sent[0].contentType, *c.contentType);
    }
    auto records = log_->records();
    ASSERT_EQ(records.size(), c.messages.size()) << log_->messages();
    for (size_t i = 0; i < records.size(); ++i) {
      const std::string& want = c.messages[i];
      // rfind(prefix, 0) == 0 means the record starts with the prefix. For example, "Error
      // details: ErrQuindleLogMsgListener*" accepts any detail text after the code.
      if (want.ends_with('*')) {
        EXPECT_EQ(records[i].message.rfind(want.substr(0, want.size() - 1), 0), 0u) << records[i].message;
      } else {
        EXPECT_EQ(records[i].message, want);
      }
      EXPECT_EQ(records[i].txid, c.txid);
      EXPECT_EQ(records[i].code, "ErrHandlingRequest");
      EXPECT_EQ(records[i].level, "ERROR ");
    }
    TearDown();
  }
}

// The request id given here does not become the response's transaction id; the handler's "tx" is
// sent as is, and nothing is logged.
TEST_F(HandlerTest, RoutedRequestIsAnswered) {
  fake_->path = "/filesystem/command";
  fake_->requestId = "11111111-2222-3333-4444-555555555555";
  std::string seenPath;
  route([&](protocol::Request& req) {
    seenPath = req.Path;
    return answerWith("[]");
  });
  runCycle();
  EXPECT_EQ(seenPath, "/filesystem/command");
  auto sent = fake_->sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].status, 200);
  EXPECT_EQ(sent[0].body, "[]");
  EXPECT_EQ(sent[0].txid, "tx");
  EXPECT_EQ(log_->messages(), "");
}

// registerRoutes takes its path from PluginPath.Command, and the answer's broker path comes from
// AgentPath.Data. A task input naming a missing path is still answered with 200, and its body
// echoes the path.
TEST_F(HandlerTest, RegisteredRouteLeadsToTheQueryCommand) {
  // The command logs through the process logger; keep its records out of
  // the way.
  logger::Config quiet;
  quiet.Destination = logger::kDiscardDestination;
  (void)logger::Create(quiet);

  cfg_->PluginPath.Command = "/custom/command";
  cfg_->AgentPath.Data = "/custom/data";
  QuindleServer s{fake_, cfg_, log_};
  s.registerRoutes();
  ASSERT_EQ(fake_->routes().size(), 1u);
  EXPECT_EQ(fake_->routes()[0]->Path, "/custom/command");

  fake_->path = "/custom/command";
  fake_->requestId = "q-1";
  // The task input header carries a JSON array holding one path.
  fake_->headers[std::string(protocol::kHeaderTaskInput)] = R"(["/nonexistent/quindle/path"])";
  io::testing::FinishWithin(20s, "the request cycle", [&s] { s.handleRequest(); });
  auto sent = fake_->sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].status, 200);
  EXPECT_EQ(sent[0].brokerPath, "/custom/data");
  EXPECT_NE(sent[0].body.find(R"("path":"/nonexistent/quindle/path")"), std::string::npos) << sent[0].body;
}

TEST_F(HandlerTest, HandlingMayTakeLongerThanTheTimeout) {
  // The time-out must be long enough for the request to be received on a
  // loaded machine, the handling three times longer.
  cfg_->RequestTimeout = "250ms";
  fake_->path = "/filesystem/command";
  route([&](protocol::Request&) {
    std::this_thread::sleep_for(750ms);
    return answerWith("late but whole");
  });
  runCycle();
  auto sent = fake_->sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].status, 200);
  EXPECT_EQ(sent[0].body, "late but whole");
}

TEST_F(HandlerTest, ThrowingHandlerStillGetsOneResponse) {
  fake_->path = "/filesystem/command";
  // The exception does not escape handleRequest; it becomes a 500 whose error code is the
  // exception's message.
  route([](protocol::Request&) -> protocol::HandleResult { throw std::runtime_error("boom"); });
  runCycle();
  auto sent = fake_->sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].status, 500);
  EXPECT_EQ(sent[0].errorCode, "boom");
}

// When even the error response cannot be built, a fixed one goes straight
// to the output, from whichever thread answers the cycle.
TEST_F(HandlerTest, FailureToBuildTheErrorResponseStillAnswersOnce) {
  // The exact bytes expected on the raw output: a 500 with the error broker path, code
  // ErrHandlingRequest and an empty request id.
  const std::string fixed =
      "HTTP/1.1 500 Internal Server Error\r\nConnection: close\r\nContent-Type: text/plain\r\n"
      "Halcyra-Plugin-Broker-Path: /errors\r\nHalcyra-Plugin-Error-Code: ErrHandlingRequest\r\n"
      "X-Request-Id: \r\n\r\nErrHandlingRequest";
  struct Case {
    const char* name;
    std::function<void(FakeServer&)> setUp;
  } cases[] = {
      {"receiving thread: read failure", [](FakeServer& f) { f.readError = "unexpected EOF"; }},
      {"main thread: handled request", [](FakeServer& f) { f.path = "/filesystem/command"; }},
      {"main thread: time-out", [](FakeServer&) {}},
  };
  // Each case gets a fresh fake whose every SendResponse throws, so the cycle can only answer
  // through the fixed fallback.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_ = std::make_shared<FakeServer>();
    routes_.clear();
    route([](protocol::Request&) { return answerWith("[]"); });
    c.setUp(*fake_);
    fake_->throwOnSend = true;
    // The time-out case has neither a path nor a read error, so it gets 30ms; the others get 10s
    // so the deadline cannot race them.
    cfg_->RequestTimeout = fake_->path || fake_->readError ? "10s" : "30ms";
    auto out = std::make_shared<io::StringWriter>();
    runCycle(5s, out);
    EXPECT_EQ(out->str(), fixed);
    fake_->release();
  }
}

// The time-out is 1ms and the read failure arrives after 900 to 1200µs (i%7 steps of 50µs: 900,
// 950, …, 1200). Either side may win, but exactly one response must be sent, with the code of
// whichever won.
TEST_F(HandlerTest, ReadFailureRacingTheTimeoutStillGivesOneResponse) {
  for (int i = 0; i < 200; ++i) {
    SCOPED_TRACE(i);
    fake_ = std::make_shared<FakeServer>();
    cfg_->RequestTimeout = "1ms";
    fake_->readError = "read /dev/stdin: input/output error";
    fake_->delay = std::chrono::microseconds(900 + (i % 7) * 50);
    runCycle();
    auto sent = fake_->sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(sent[0].errorCode == "ErrQuindleLogMsgListener" || sent[0].errorCode == "ErrRequestNotReceive")
        << sent[0].errorCode;
  }
  // Give the receiving threads that lost the race time to finish quietly.
  std::this_thread::sleep_for(20ms);
}

// First a routed request whose write fails, which logs one line. Then a new fake with no routes
// registered, so "/nowhere" gets a 404 whose write also fails, which logs three lines.
TEST_F(HandlerTest, FailedWritesAreLogged) {
  fake_->failSend = true;
  fake_->path = "/filesystem/command";
  fake_->requestId = "w";
  route([](protocol::Request&) { return answerWith("x"); });
  runCycle();
  EXPECT_EQ(log_->messages(), "Error while sending response write /dev/stdout: broken pipe:\n");

  fake_ = std::make_shared<FakeServer>();
  fake_->failSend = true;
  fake_->path = "/nowhere";
  log_ = std::make_shared<RecordingLog>();
  runCycle();
  EXPECT_EQ(log_->messages(),
            "Error details: ErrInvalidPluginPath\nResponse failure: Status 404\n"
            "Error while sending response: write /dev/stdout: broken pipe\n");
}

// "5" lacks a unit and "1x" has an unknown one. Each value first logs a parse error under the nil
// transaction id, then times out after the 10ms default with the three records of a silent input,
// four in all.
TEST_F(HandlerTest, UnparsableTimeoutUsesTheDefault) {
  for (const char* timeout : {"", "5", "1x", "abc"}) {
    SCOPED_TRACE(timeout);
    fake_ = std::make_shared<FakeServer>();
    log_ = std::make_shared<RecordingLog>();
    cfg_->RequestTimeout = timeout;
    runCycle(10ms);
    auto records = log_->records();
    ASSERT_EQ(records.size(), 4u);
    EXPECT_EQ(records[0].message.rfind("Error while parsing timeout ", 0), 0u) << records[0].message;
    EXPECT_EQ(records[0].message.back(), ':');
    EXPECT_NE(records[0].message.find(timeout), std::string::npos);
    EXPECT_EQ(records[0].txid, kNil);
    EXPECT_EQ(records[0].code, "ErrHandlingRequest");
    EXPECT_EQ(records[1].message, "Error while handle request ErrRequestNotReceive:");
    ASSERT_EQ(fake_->sent().size(), 1u);
    fake_->release();
  }
}

TEST_F(HandlerTest, ZeroOrNegativeTimeoutExpiresAtOnce) {
  // All values are at or below zero and must parse. Since DefaultTimeout is an hour, a value that
  // fell back to it would hang until FinishWithin fails.
  for (const char* timeout : {"0", "0s", "-1s", "-1.5h"}) {
    SCOPED_TRACE(timeout);
    fake_ = std::make_shared<FakeServer>();
    log_ = std::make_shared<RecordingLog>();
    cfg_->RequestTimeout = timeout;
    runCycle(1h);  // a parse failure would show as a hang
    auto sent = fake_->sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].errorCode, "ErrRequestNotReceive");
    fake_->release();
  }
}

TEST_F(HandlerTest, HugeTimeoutStillAnswersTheRequest) {
  // 2562047 hours is just under 2^63 nanoseconds (about 2562047.8 hours). The request arrives at
  // once, so it must still be answered with 200 with a deadline this far out.
  cfg_->RequestTimeout = "2562047h";  // close to the largest duration
  fake_->path = "/filesystem/command";
  route([](protocol::Request&) { return answerWith("ok"); });
  runCycle();
  ASSERT_EQ(fake_->sent().size(), 1u);
  EXPECT_EQ(fake_->sent()[0].status, 200);
}

}  // namespace
}  // namespace quindle::handler
