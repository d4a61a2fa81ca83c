// Servers of plug-in messages framed as HTTP over a pair of byte streams.
#pragma once

#include <memory>

#include "common/plugin/protocol/model.h"
#include "platform/io/io.h"

namespace quindle::protocol::http {

// A new server bound to the streams, without routes.
std::unique_ptr<Server> GetServer(std::shared_ptr<io::Reader> reader, std::shared_ptr<io::Writer> writer);

struct ServerHTTPFactory {
  std::unique_ptr<Server> GetServer(std::shared_ptr<io::Reader> reader, std::shared_ptr<io::Writer> writer) const;
};

}  // namespace quindle::protocol::http
