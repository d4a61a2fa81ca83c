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
#include "platform/io/io.h"
#include "src/model/config.h"

namespace quindle::handler {

class Command;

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

  // Binds a new framing server to the streams. When the input is a file
  // descriptor, the request time-out also bounds every wait for the body's
  // next bytes; when building an error response fails, a small fixed 500
  // answer goes straight to the output.
  void BindStreams(std::shared_ptr<io::Reader> in, std::shared_ptr<io::Writer> out);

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
  static void receiveRequest(const std::shared_ptr<Cycle>& cycle, std::optional<protocol::Response> response);
  static void receiveAndHandOver(Cycle& cycle, std::optional<protocol::Response> response);
  static void sendErrorResponse(Cycle& cycle, std::string_view txid, protocol::ResponseStatus status,
                                std::optional<protocol::Response> response, const Error& err);
  static void sendLastResort(Cycle& cycle) noexcept;
  // Called from the catch handlers of the main thread and of the receiving
  // thread (kept out of the handlers, where the lock checks do not reach).
  static void afterMainThrow(Cycle& cycle);
  static void afterReceiverThrow(Cycle& cycle);
  std::chrono::nanoseconds timeout();
  void runCycle(Cycle& cycle, std::chrono::nanoseconds wait);
  void answer(Cycle& cycle, protocol::Request& request);

  std::shared_ptr<Routes> routes_;
  std::shared_ptr<io::FdReader> bodyInput_;  // set by BindStreams for a descriptor
  std::shared_ptr<io::Writer> rawOutput_;    // set by BindStreams
};

}  // namespace quindle::handler
