/*
 * Checks that the providers give descriptor-backed streams on standard input and output. It also
 * checks that they are the very objects io::Stdin and io::Stdout return.
 */
#include "common/pluginUtils/stdIOReaderWriterImpl.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace quindle::pluginUtils {
namespace {

TEST(StandardIOTest, ProvidesTheProcessStreams) {
  // dynamic_pointer_cast yields null unless the stream really is an FdReader, which the next
  // assertion catches.
  auto r = std::dynamic_pointer_cast<io::FdReader>(StandardIOReaderImpl{}.GetReader());
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->fd(), STDIN_FILENO);
  auto w = std::dynamic_pointer_cast<io::FdWriter>(StandardIOWriterImpl{}.GetWriter());
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->fd(), STDOUT_FILENO);
  // Every caller shares the same stream objects.
  EXPECT_EQ(StandardIOReaderImpl{}.GetReader(), io::Stdin());
  EXPECT_EQ(StandardIOWriterImpl{}.GetWriter(), io::Stdout());
}

}  // namespace
}  // namespace quindle::pluginUtils
