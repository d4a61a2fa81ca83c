// Providers of the process's standard streams for the request server.
#pragma once

#include <memory>

#include "platform/io/io.h"

namespace quindle::pluginUtils {

struct StandardIOReaderImpl {
  // Standard input, shared for the life of the process.
  std::shared_ptr<io::Reader> GetReader() const;
};

struct StandardIOWriterImpl {
  // Standard output, shared for the life of the process.
  std::shared_ptr<io::Writer> GetWriter() const;
};

}  // namespace quindle::pluginUtils
