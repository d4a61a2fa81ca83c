/*
 * Hands out the process-wide standard input and output streams, shared with every other caller.
 */
#include "common/pluginUtils/stdIOReaderWriterImpl.h"

namespace quindle::pluginUtils {

std::shared_ptr<io::Reader> StandardIOReaderImpl::GetReader() const { return io::Stdin(); }

std::shared_ptr<io::Writer> StandardIOWriterImpl::GetWriter() const { return io::Stdout(); }

}  // namespace quindle::pluginUtils
