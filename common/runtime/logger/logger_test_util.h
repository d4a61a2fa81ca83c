// Helpers shared by the logger's tests.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/io/io.h"

namespace quindle::logger {

// Collects whole writes; safe for concurrent writers.
class RecordWriter final : public io::Writer {
 public:
  Status Write(std::string_view data) override {
    std::lock_guard lock(mu_);
    writes_.emplace_back(data);
    return {};
  }
  std::vector<std::string> writes() const {
    std::lock_guard lock(mu_);
    return writes_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> writes_;
};

}  // namespace quindle::logger
