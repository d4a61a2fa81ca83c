// The request server: one request per process, answered within a time-out.
//
//   handler::QuindleServer s{nullptr, cfg, logger::Get()};
//   s.Process();   // reads one request from stdin, writes one response to stdout
//
// Exactly one response is written in every outcome: the command's answer, or
// an error response (broker path "/errors", empty "X-Request-Id") for a
// time-out, a failed read, a path without a route or a failed command.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "common/plugin/protocol/model.h"
#include "common/runtime/logger/log.h"
#include "platform/errors/errors.h"
#include "src/model/config.h"

namespace quindle::handler {

class Command;

// Error codes of the request cycle.
inline constexpr std::string_view kErrHandlingRequest = "ErrHandlingRequest";
inline constexpr std::string_view kErrRequestNotReceive = "ErrRequestNotReceive";
inline constexpr std::string_view kErrInvalidPluginPath = "ErrInvalidPluginPath";
inline constexpr std::string_view kErrQuindleLogMsgListener = "ErrQuindleLogMsgListener";

class QuindleServer {
 public:
  QuindleServer() = default;
  QuindleServer(std::shared_ptr<protocol::Server> server, std::shared_ptr<const model::QuindleConfig> cfg,
                std::shared_ptr<logger::Log> log)
      : server(std::move(server)), Cfg(std::move(cfg)), Logger(std::move(log)) {}

  // The framing server; Process sets it. Shared with the receiving thread,
  // which may outlive this record while it is still blocked reading.
  std::shared_ptr<protocol::Server> server;
  std::shared_ptr<const model::QuindleConfig> Cfg;
  std::shared_ptr<logger::Log> Logger;
  // The time-out when Cfg's RequestTimeout is empty or does not parse
  // (tests shorten it).
  std::chrono::nanoseconds DefaultTimeout = std::chrono::seconds(5);

  // Binds the framing server to the standard streams, registers the query
  // command's route and runs one request cycle. Returns when the response
  // has been written; a receiving thread still blocked reading standard
  // input is left behind and never touches this record again.
  void Process();

  // The pieces of Process, callable on their own with a server already set.
  void registerRoutes();
  void handleRequest();

 private:
  struct Cycle;
  // Holds what the registered routes point at; shared with the receiving
  // thread, which keeps it alive while the server may still match routes.
  struct Routes;

  // Run on the receiving thread: they reach the server and the logger only
  // through the cycle, never through this record.
  static void receiveRequest(std::shared_ptr<Cycle> cycle, std::optional<protocol::Response> response);
  static void sendErrorResponse(Cycle& cycle, std::string_view txid, protocol::ResponseStatus status,
                                std::optional<protocol::Response> response, const Error& err);
  std::chrono::nanoseconds timeout();
  void answer(Cycle& cycle, protocol::Request& request);

  std::shared_ptr<Routes> routes_;
};

}  // namespace quindle::handler
