// The query command: a task input (a JSON list of paths, plain or Base64) in,
// a JSON array with one Entry per path out.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/plugin/protocol/model.h"
#include "common/runtime/logger/log.h"
#include "platform/errors/errors.h"
#include "platform/fsys/fsys.h"
#include "platform/timefmt/timefmt.h"
#include "src/model/config.h"
#include "src/walk/dirwalk.h"

namespace quindle::handler {

struct Attributes {
  bool IsDirectory = false;
  int64_t SizeInBytes = 0;
  std::optional<timefmt::Time> Created;  // never set on Linux
  std::optional<timefmt::Time> LastModified;
  std::optional<timefmt::Time> LastAccessed;
  std::string FileVersion;     // always empty on Linux
  std::string ProductVersion;  // always empty on Linux
  int64_t FileCount = 0;
  int64_t DirCount = 0;
};

// The result for one path.
struct Entry {
  std::string Path;  // as given in the task input, never the expanded form
  bool Exists = false;
  std::string Platform;
  std::optional<handler::Attributes> Attributes;  // present only when Exists
};

// One per process; serves one request at a time (it keeps the transaction id
// of the request being handled).
class Command {
 public:
  // cfg and log are shared with the start-up code; cfg may be null (no agent
  // data path), log must not be. Every look at the file system (the status
  // of each path, the size walk, the entry count) goes through fs, which
  // must outlive the command.
  Command(std::shared_ptr<const model::QuindleConfig> cfg, std::shared_ptr<logger::Log> log,
          fsys::FileSystem& fs = fsys::BatchedSystem());

  // The route handler. On failure the result holds the error and a response
  // that the request cycle does not send.
  protocol::HandleResult Handle(protocol::Request& req);

  // Fills Exists and Attributes of entry from lookupPath. Logs its failures
  // and never fails: a path that cannot be examined does not exist, a
  // directory whose size or counts cannot be taken keeps what was found.
  void gatherFileMetaData(const std::string& lookupPath, Entry& entry);

  // The direct entries of the directory at lookupPath (links followed for the
  // path itself), logging "Error while opening/reading the directory".
  [[nodiscard]] Result<walk::EntryCounts> getFileAndDirCount(const std::string& lookupPath);

 private:
  [[nodiscard]] Result<std::string> extractTaskInput(protocol::Request& req);
  [[nodiscard]] Result<std::vector<std::string>> parseTaskInput(const std::string& input);
  protocol::HandleResult makeResponse(const std::vector<Entry>& entries);
  protocol::HandleResult errorResponse(const Error& err);

  std::shared_ptr<const model::QuindleConfig> cfg_;
  std::shared_ptr<logger::Log> logger_;
  fsys::FileSystem& fs_;
  std::string transactionID_;
};

// A command that logs through the process logger and looks at the real file
// system (status queries batched where the kernel allows).
std::unique_ptr<Command> newCommand(std::shared_ptr<const model::QuindleConfig> cfg);

}  // namespace quindle::handler
