#include "common/runtime/logger/config.h"

#include <gtest/gtest.h>

namespace quindle::logger {
namespace {
TEST(ConfigTest, Placeholder) {}
}  // namespace
}  // namespace quindle::logger
