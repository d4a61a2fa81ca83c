#include "src/handler/handler.h"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

#include "common/exception/exception.h"
#include "common/plugin/protocol/http/server.h"
#include "common/pluginUtils/stdIOReaderWriterImpl.h"
#include "platform/timefmt/timefmt.h"
#include "src/handler/command.h"

namespace quindle::handler {

namespace {

constexpr std::string_view kNoTransaction = "00000000-0000-0000-0000-000000000000";
constexpr std::string_view kErrorsBrokerPath = "/errors";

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
struct QuindleServer::Cycle {
  enum class State { kWaiting, kRequest, kReadFailed, kReadFailureAnswered, kTimedOut };

  std::shared_ptr<protocol::Server> server;
  std::shared_ptr<logger::Log> log;
  std::shared_ptr<Routes> routes;  // kept alive for the server's route matching

  std::mutex mu;
  std::condition_variable cv;
  State state = State::kWaiting;
  std::optional<protocol::Request> queue;  // the hand-over, capacity one
};

void QuindleServer::Process() {
  auto in = pluginUtils::StandardIOReaderImpl{}.GetReader();
  auto out = pluginUtils::StandardIOWriterImpl{}.GetWriter();
  server = protocol::http::ServerHTTPFactory{}.GetServer(in, out);
  registerRoutes();
  handleRequest();
}

void QuindleServer::registerRoutes() {
  auto routes = std::make_shared<Routes>();
  // The command takes the process logger itself, not this server's Logger.
  routes->command = newCommand(Cfg);
  Command* command = routes->command.get();
  routes->list.push_back(protocol::Route{
      Cfg->PluginPath.Command, [command](protocol::Request& request) { return command->Handle(request); }});
  server->RegisterRoutes(routes->list);
  routes_ = std::move(routes);
}

std::chrono::nanoseconds QuindleServer::timeout() {
  auto parsed = timefmt::ParseDuration(Cfg->RequestTimeout);
  if (!parsed) {
    Logger->Error(kNoTransaction, kErrHandlingRequest, "Error while parsing timeout %s:", parsed.error());
    return DefaultTimeout;
  }
  return std::chrono::nanoseconds(*parsed);
}

void QuindleServer::handleRequest() {
  using State = Cycle::State;
  auto cycle = std::make_shared<Cycle>();
  cycle->server = server;
  cycle->log = Logger;
  cycle->routes = routes_;

  const Clock::time_point deadline = deadlineAfter(timeout());

  try {
    // Nothing waits for this thread: once the cycle is answered it may stay
    // blocked on standard input until the process ends.
    std::thread(receiveRequest, cycle, std::nullopt).detach();
  } catch (const std::system_error& e) {
    cycle->state = State::kReadFailed;
    sendErrorResponse(*cycle, kNoTransaction, protocol::kStatusInternalServerError, std::nullopt,
                      exception::New(std::string(kErrQuindleLogMsgListener), Error(e.what())));
    return;
  }

  std::unique_lock lock(cycle->mu);
  // Taken before the deadline is looked at: a request already in the queue
  // is answered even when the time-out is zero.
  cycle->cv.wait_until(lock, deadline, [&] { return cycle->state != State::kWaiting; });

  switch (cycle->state) {
    case State::kWaiting: {
      cycle->state = State::kTimedOut;
      lock.unlock();
      const Error err(std::string{kErrRequestNotReceive});
      Logger->Error(kNoTransaction, kErrHandlingRequest, "Error while handle request %s:", err);
      sendErrorResponse(*cycle, kNoTransaction, protocol::kStatusInternalServerError, std::nullopt, err);
      return;
    }
    case State::kRequest: {
      protocol::Request request = std::move(*cycle->queue);
      cycle->queue.reset();
      lock.unlock();
      // No time limit from here on: the time-out covers only the wait.
      answer(*cycle, request);
      return;
    }
    case State::kReadFailed:
    case State::kReadFailureAnswered:
      // The receiving thread writes the cycle's response; returning before
      // it is done would end the process in the middle of it.
      cycle->cv.wait(lock, [&] { return cycle->state == State::kReadFailureAnswered; });
      return;
    case State::kTimedOut:
      return;
  }
}

void QuindleServer::receiveRequest(std::shared_ptr<Cycle> cycle, std::optional<protocol::Response> response) {
  using State = Cycle::State;
  std::optional<Result<protocol::Request>> received;
  try {
    received.emplace(cycle->server->ReceiveRequest());
  } catch (const std::exception& e) {
    received.emplace(std::unexpected(Error(e.what())));
  }

  std::unique_lock lock(cycle->mu);
  // After a time-out the cycle is over: a late request or a late failure
  // gets no answer and no record.
  if (cycle->state != State::kWaiting) return;
  if (*received) {
    cycle->queue.emplace(std::move(**received));
    cycle->state = State::kRequest;
    cycle->cv.notify_all();
    return;
  }

  // A failed read is answered here, once, and ends the cycle at once: a
  // second response at the time-out would reach the agent as part of the
  // first one's body.
  cycle->state = State::kReadFailed;
  lock.unlock();
  const Error err = exception::New(std::string(kErrQuindleLogMsgListener), received->error());
  sendErrorResponse(*cycle, kNoTransaction, protocol::kStatusInternalServerError, std::move(response), err);
  lock.lock();
  cycle->state = State::kReadFailureAnswered;
  cycle->cv.notify_all();
}

void QuindleServer::answer(Cycle& cycle, protocol::Request& request) {
  const std::string txid = request.Headers.GetKeyValue(protocol::kHeaderRequestId);
  if (request.Route == nullptr) {
    sendErrorResponse(cycle, txid, protocol::kStatusNotFound, std::nullopt,
                      Error(std::string(kErrInvalidPluginPath)));
    return;
  }
  protocol::HandleResult result = callHandler(*request.Route, request);
  if (result.error) {
    cycle.log->Error(txid, kErrHandlingRequest, "Error while handle request %s:", *result.error);
    // Whatever response came with the error is dropped.
    sendErrorResponse(cycle, txid, protocol::kStatusInternalServerError, std::nullopt, *result.error);
    return;
  }
  if (auto sent = cycle.server->SendResponse(result.response); !sent) {
    cycle.log->Error(txid, kErrHandlingRequest, "Error while sending response %s:", sent.error());
  }
}

void QuindleServer::sendErrorResponse(Cycle& cycle, std::string_view txid, protocol::ResponseStatus status,
                                      std::optional<protocol::Response> response, const Error& err) {
  logger::Log& log = *cycle.log;
  log.Error(txid, kErrHandlingRequest, "Error details: %s", err);
  protocol::Response r = response ? std::move(*response) : protocol::NewResponse();
  log.Error(txid, kErrHandlingRequest, "Response failure: Status %d", status);
  r.SetError(status, err);
  r.Headers.SetKeyValue(protocol::kHeaderBrokerPath, std::string(kErrorsBrokerPath));
  // TransactionID stays empty: error responses go out with an empty
  // "X-Request-Id".
  if (auto sent = cycle.server->SendResponse(r); !sent) {
    log.Error(txid, kErrHandlingRequest, "Error while sending response: %s", sent.error());
  }
}

}  // namespace quindle::handler
