#include "src/handler/handler.h"

#include <atomic>
#include <exception>
#include <system_error>
#include <thread>

#include "common/exception/exception.h"
#include "common/plugin/protocol/http/server.h"
#include "common/pluginUtils/stdIOReaderWriterImpl.h"
#include "platform/sync/sync.h"
#include "platform/timefmt/timefmt.h"
#include "src/handler/command.h"
#include "src/model/codes.h"

namespace quindle::handler {

namespace {

// The answer when even an error response could not be built (memory ran
// out, say): laid out like every error response, and written without
// building anything.
constexpr std::string_view kLastResortAnswer =
    "HTTP/1.1 500 Internal Server Error\r\n"
    "Connection: close\r\n"
    "Content-Type: text/plain\r\n"
    "Halcyra-Plugin-Broker-Path: /errors\r\n"
    "Halcyra-Plugin-Error-Code: ErrHandlingRequest\r\n"
    "X-Request-Id: \r\n"
    "\r\n"
    "ErrHandlingRequest";

using Clock = std::chrono::steady_clock;

// A zero or negative time-out expires at once; one beyond the clock's range
// never does.
Clock::time_point deadlineAfter(std::chrono::nanoseconds wait) {
  const Clock::time_point now = Clock::now();
  if (wait <= std::chrono::nanoseconds::zero()) return now;
  if (wait >= Clock::time_point::max() - now) return Clock::time_point::max();
  return now + std::chrono::duration_cast<Clock::duration>(wait);
}

// Handlers return their failures; anything thrown still becomes a failure,
// so that the cycle writes its one response.
protocol::HandleResult callHandler(const protocol::Route& route, protocol::Request& request) {
  try {
    if (!route.Handle) return {protocol::NewResponse(), Error("no handler for route " + route.Path)};
    return route.Handle(request);
  } catch (const std::exception& e) {
    return {protocol::NewResponse(), Error(e.what())};
  } catch (...) {
    return {protocol::NewResponse(), Error("unknown exception")};
  }
}

}  // namespace

struct QuindleServer::Routes {
  std::unique_ptr<Command> command;
  std::vector<protocol::Route> list;
};

// What the main thread and the receiving thread share for one cycle. The
// state leaves kWaiting exactly once, under mu, and whoever moves it owns
// the cycle's one response: the main thread for a request or a time-out,
// the receiving thread for a failed read. So two responses can never be
// written, let alone interleave.
struct QuindleServer::Cycle : std::enable_shared_from_this<Cycle> {
  enum class State { kWaiting, kRequest, kReadFailed, kReadFailureAnswered, kTimedOut };

  std::shared_ptr<protocol::Server> server;
  std::shared_ptr<logger::Log> log;
  std::shared_ptr<Routes> routes;         // kept alive for the server's route matching
  std::shared_ptr<io::Writer> rawOutput;  // for the last-resort answer; may be null

  sync::Mutex mu;
  sync::CondVar cv;
  State state GUARDED_BY(mu) = State::kWaiting;
  std::optional<protocol::Request> queue GUARDED_BY(mu);  // the hand-over, capacity one
  // Set once the answer's write has been made, whatever its outcome: from
  // then on no last-resort answer may follow it.
  std::atomic<bool> written = false;
};

void QuindleServer::Process() {
  BindStreams(pluginUtils::StandardIOReaderImpl{}.GetReader(), pluginUtils::StandardIOWriterImpl{}.GetWriter());
  registerRoutes();
  handleRequest();
}

void QuindleServer::BindStreams(std::shared_ptr<io::Reader> in, std::shared_ptr<io::Writer> out) {
  bodyInput_ = std::dynamic_pointer_cast<io::FdReader>(in);
  rawOutput_ = out;
  server = protocol::http::ServerHTTPFactory{}.GetServer(std::move(in), std::move(out));
}

void QuindleServer::registerRoutes() {
  auto routes = std::make_shared<Routes>();
  // The command takes the process logger itself, not this server's Logger.
  routes->command = newCommand(Cfg);
  Command* command = routes->command.get();
  routes->list.push_back(protocol::Route{Cfg->PluginPath.Command,
                                         [command](protocol::Request& request) { return command->Handle(request); }});
  server->RegisterRoutes(routes->list);
  routes_ = std::move(routes);
}

std::chrono::nanoseconds QuindleServer::timeout() {
  auto parsed = timefmt::ParseDuration(Cfg->RequestTimeout);
  if (!parsed) {
    Logger->Error(model::kNoTransaction, model::kErrHandlingRequest, "Error while parsing timeout %s:", parsed.error());
    return DefaultTimeout;
  }
  return std::chrono::nanoseconds(*parsed);
}

void QuindleServer::handleRequest() {
  auto cycle = std::make_shared<Cycle>();
  cycle->server = server;
  cycle->log = Logger;
  cycle->routes = routes_;
  cycle->rawOutput = rawOutput_;
  try {
    runCycle(*cycle, timeout());
  } catch (...) {
    afterMainThrow(*cycle);
  }
}

// Whatever building the answer threw: the agent still gets one, if this
// thread owns the cycle's answer and nothing else has been written.
void QuindleServer::afterMainThrow(Cycle& cycle) {
  using State = Cycle::State;
  sync::MutexLock lock(cycle.mu);
  if (cycle.state == State::kReadFailed || cycle.state == State::kReadFailureAnswered) {
    // The receiving thread answers; the process must not end under it.
    while (cycle.state != State::kReadFailureAnswered) cycle.cv.Wait(cycle.mu);
    return;
  }
  // This thread owns the answer (a request or a time-out), or takes it
  // while still waiting: a receiving thread then finds the cycle over.
  cycle.state = State::kTimedOut;
  lock.Unlock();
  sendLastResort(cycle);
}

void QuindleServer::runCycle(Cycle& cycle, std::chrono::nanoseconds wait) {
  using State = Cycle::State;
  const Clock::time_point deadline = deadlineAfter(wait);

  std::optional<Error> noThread;
  try {
    // Nothing waits for this thread: once the cycle is answered it may stay
    // blocked on standard input until the process ends.
    std::thread(receiveRequest, cycle.shared_from_this(), std::nullopt).detach();
  } catch (const std::system_error& e) {
    noThread.emplace(e.what());
  }
  if (noThread) {
    {
      sync::MutexLock lock(cycle.mu);
      cycle.state = State::kTimedOut;  // this thread answers
    }
    sendErrorResponse(cycle, model::kNoTransaction, protocol::kStatusInternalServerError, std::nullopt,
                      exception::New(std::string(model::kErrQuindleLogMsgListener), noThread));
    return;
  }

  sync::MutexLock lock(cycle.mu);
  // Taken before the deadline is looked at: a request already in the queue
  // is answered even when the time-out is zero.
  while (cycle.state == State::kWaiting) {
    if (!cycle.cv.WaitUntil(cycle.mu, deadline)) break;
  }

  switch (cycle.state) {
    case State::kWaiting: {
      cycle.state = State::kTimedOut;
      lock.Unlock();
      const Error err(std::string{model::kErrRequestNotReceive});
      Logger->Error(model::kNoTransaction, model::kErrHandlingRequest, "Error while handle request %s:", err);
      sendErrorResponse(cycle, model::kNoTransaction, protocol::kStatusInternalServerError, std::nullopt, err);
      return;
    }
    case State::kRequest: {
      protocol::Request request = std::move(*cycle.queue);
      cycle.queue.reset();
      lock.Unlock();
      // No time limit from here on for handling: the time-out covers the
      // wait for the request, and then each wait for the body's next bytes,
      // so that a body that stalls ends the cycle instead of hanging it.
      if (bodyInput_) bodyInput_->SetWaitLimit(wait);
      answer(cycle, request);
      return;
    }
    case State::kReadFailed:
    case State::kReadFailureAnswered:
      // The receiving thread writes the cycle's response; returning before
      // it is done would end the process in the middle of it.
      while (cycle.state != State::kReadFailureAnswered) cycle.cv.Wait(cycle.mu);
      return;
    case State::kTimedOut: return;
  }
}

// The thread's boundary: nothing thrown on it may end the process without
// an answer.
void QuindleServer::receiveRequest(const std::shared_ptr<Cycle>& cycle, std::optional<protocol::Response> response) {
  try {
    receiveAndHandOver(*cycle, std::move(response));
  } catch (...) {
    afterReceiverThrow(*cycle);
  }
}

void QuindleServer::afterReceiverThrow(Cycle& cycle) {
  using State = Cycle::State;
  sync::MutexLock lock(cycle.mu);
  // Still waiting, or answering a failed read: the answer is this
  // thread's to give. Otherwise the main thread answers (or has).
  if (cycle.state != State::kWaiting && cycle.state != State::kReadFailed) return;
  cycle.state = State::kReadFailed;
  lock.Unlock();
  sendLastResort(cycle);
  lock.Lock();
  cycle.state = State::kReadFailureAnswered;
  cycle.cv.NotifyAll();
}

void QuindleServer::receiveAndHandOver(Cycle& cycle, std::optional<protocol::Response> response) {
  using State = Cycle::State;
  std::optional<Result<protocol::Request>> received;
  try {
    received.emplace(cycle.server->ReceiveRequest());
  } catch (const std::exception& e) {
    received.emplace(std::unexpected(Error(e.what())));
  }

  sync::MutexLock lock(cycle.mu);
  // After a time-out the cycle is over: a late request or a late failure
  // gets no answer and no record.
  if (cycle.state != State::kWaiting) return;
  if (*received) {
    cycle.queue.emplace(std::move(**received));
    cycle.state = State::kRequest;
    cycle.cv.NotifyAll();
    return;
  }

  // A failed read is answered here, once, and ends the cycle at once: a
  // second response at the time-out would reach the agent as part of the
  // first one's body.
  cycle.state = State::kReadFailed;
  lock.Unlock();
  const Error err = exception::New(std::string(model::kErrQuindleLogMsgListener), received->error());
  sendErrorResponse(cycle, model::kNoTransaction, protocol::kStatusInternalServerError, std::move(response), err);
  lock.Lock();
  cycle.state = State::kReadFailureAnswered;
  cycle.cv.NotifyAll();
}

void QuindleServer::answer(Cycle& cycle, protocol::Request& request) {
  const std::string txid = request.Headers.GetKeyValue(protocol::kHeaderRequestId);
  if (request.Route == nullptr) {
    sendErrorResponse(cycle, txid, protocol::kStatusNotFound, std::nullopt,
                      Error(std::string(model::kErrInvalidPluginPath)));
    return;
  }
  protocol::HandleResult result = callHandler(*request.Route, request);
  if (result.error) {
    cycle.log->Error(txid, model::kErrHandlingRequest, "Error while handle request %s:", *result.error);
    // Whatever response came with the error is dropped.
    sendErrorResponse(cycle, txid, protocol::kStatusInternalServerError, std::nullopt, *result.error);
    return;
  }
  auto sent = cycle.server->SendResponse(result.response);
  cycle.written = true;
  if (!sent) cycle.log->Error(txid, model::kErrHandlingRequest, "Error while sending response %s:", sent.error());
}

void QuindleServer::sendErrorResponse(Cycle& cycle, std::string_view txid, protocol::ResponseStatus status,
                                      std::optional<protocol::Response> response, const Error& err) {
  logger::Log& log = *cycle.log;
  log.Error(txid, model::kErrHandlingRequest, "Error details: %s", err);
  protocol::Response r = response ? std::move(*response) : protocol::NewResponse();
  log.Error(txid, model::kErrHandlingRequest, "Response failure: Status %d", status);
  r.SetError(status, err);
  r.Headers.SetKeyValue(protocol::kHeaderBrokerPath, std::string(model::kErrorsBrokerPath));
  // TransactionID stays empty: error responses go out with an empty
  // "X-Request-Id".
  auto sent = cycle.server->SendResponse(r);
  cycle.written = true;
  if (!sent) log.Error(txid, model::kErrHandlingRequest, "Error while sending response: %s", sent.error());
}

void QuindleServer::sendLastResort(Cycle& cycle) noexcept {
  if (cycle.written.exchange(true)) return;
  try {
    if (cycle.rawOutput) {
      (void)cycle.rawOutput->Write(kLastResortAnswer);
      return;
    }
    // Bound to streams it was handed (tests): the server is all there is.
    protocol::Response r = protocol::NewResponse();
    r.Status = protocol::kStatusInternalServerError;
    (void)cycle.server->SendResponse(r);
  } catch (...) {  // NOLINT(bugprone-empty-catch): the last resort, below
    // Nothing more can be written.
  }
}

}  // namespace quindle::handler
