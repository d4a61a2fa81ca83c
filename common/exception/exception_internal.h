// What New is built on, for tests that need data on a coded error.
#pragma once

#include "common/exception/exception.h"

namespace quindle::exception {

// Captures the stack leaving out `skip` frames above the function that
// called newException (New passes 1, for itself).
quindle::Error newException(std::string code, std::optional<quindle::Error> inner, std::optional<DataMap> data,
                            int skip);

}  // namespace quindle::exception
