// Test helpers for code that logs: a Log that keeps its records, and a
// writer that keeps whole writes.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/runtime/logger/log.h"
#include "platform/format/format.h"
#include "platform/io/io.h"
#include "platform/sync/sync.h"

namespace quindle::logger::testing {

struct Record {
  std::string level;  // the level's padded name, "ERROR "
  std::string txid;
  std::string code;  // empty for records without an error code
  std::string message;
};

// Keeps every record with its message formatted; safe for concurrent
// callers (both threads of a request cycle log through one).
class RecordingLog final : public Log {
 public:
  std::vector<Record> records() const EXCLUDES(mu_) {
    sync::MutexLock lock(mu_);
    return records_;
  }
  // The messages, one a line.
  std::string messages() const {
    std::string out;
    for (const Record& r : records()) out += r.message + "\n";
    return out;
  }
  // "LEVEL CODE message" a line, the way the process logger starts a text
  // record (no code: "LEVEL message").
  std::string lines() const {
    std::string out;
    for (const Record& r : records()) {
      std::string level = r.level;
      while (!level.empty() && level.back() == ' ') level.pop_back();
      out += level + " " + (r.code.empty() ? "" : r.code + " ") + r.message + "\n";
    }
    return out;
  }

  std::shared_ptr<io::WriteCloser> GetWriter() override { return nullptr; }
  void SetWriter(std::shared_ptr<io::Writer>) override {}
  Status Sync() override { return {}; }
  logger::LogLevel LogLevel() const override { return kTraceLevel; }
  void LogEvent(const contextutil::Context*, const Event&) override {}
  std::shared_ptr<Log> With(std::span<const std::shared_ptr<Option>>) override { return nullptr; }

 protected:
  bool Enabled(const logger::LogLevel&) const override { return true; }
  void Write(const Call& call) override EXCLUDES(mu_) {
    sync::MutexLock lock(mu_);
    records_.push_back({std::string(call.level.name), std::string(call.txid), call.code ? std::string(*call.code) : "",
                        format::Sprintf(call.site.format, call.args)});
  }

 private:
  mutable sync::Mutex mu_;
  std::vector<Record> records_ GUARDED_BY(mu_);
};

// Collects whole writes; safe for concurrent writers.
class RecordWriter final : public io::Writer {
 public:
  Status Write(std::string_view data) override EXCLUDES(mu_) {
    sync::MutexLock lock(mu_);
    writes_.emplace_back(data);
    return {};
  }
  std::vector<std::string> writes() const EXCLUDES(mu_) {
    sync::MutexLock lock(mu_);
    return writes_;
  }

 private:
  mutable sync::Mutex mu_;
  std::vector<std::string> writes_ GUARDED_BY(mu_);
};

}  // namespace quindle::logger::testing
