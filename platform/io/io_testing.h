// Test helpers for code that reads streams and files.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <span>
#include <string>

#include "gtest/gtest.h"
#include "platform/io/io.h"

namespace quindle::io::testing {

// Serves data, then fails every read with error (read once more after the
// failure, it fails again).
class FailingReader final : public Reader {
 public:
  explicit FailingReader(std::string error, std::string data = "") : error_(std::move(error)), data_(std::move(data)) {}
  Result<size_t> Read(std::span<char> buf) override {
    if (pos_ == data_.size()) return Fail(error_);
    size_t n = std::min(buf.size(), data_.size() - pos_);
    std::copy_n(data_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }

 private:
  std::string error_;
  std::string data_;
  size_t pos_ = 0;
};

// A fresh directory under $TMPDIR (or /tmp), removed with everything below
// it (deep and unreadable trees included) when the test ends.
class TempDir {
 public:
  TempDir() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/quindle-test-XXXXXX";
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
    EXPECT_FALSE(path_.empty()) << "mkdtemp failed";
  }
  ~TempDir() {
    if (path_.empty()) return;
    std::string cmd = "chmod -R u+rwx '" + path_ + "' 2>/dev/null; rm -rf '" + path_ + "'";
    if (std::system(cmd.c_str()) != 0) ADD_FAILURE() << "could not remove " << path_;
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace quindle::io::testing
