// A file writer that rotates the file by size and keeps a bounded set of
// gzip-compressed backups: the log file destination of the logger.
//
//   rotate::RotatingWriter w({.filename = "/var/log/q/app.log", .maxSizeBytes = 20 << 20,
//                             .maxBackups = 5, .maxAgeDays = 30});
//   w.Write("one record\n");
//
// Nothing touches the disk until the first write. Then the directory is made
// when missing (mode 0744) and the file opened for appending, or created with
// mode 0644. A write that would make the file larger than the maximum first
// moves the file to a backup, "<name without ext>-2024-03-05T14-07-09.123<ext>"
// (UTC unless localTime), and starts a new empty file with the old file's mode
// and owner. After the first open and after every rotation a clean-up runs on
// a thread of its own: it deletes backups beyond the newest maxBackups (a
// backup and its .gz count once) and those older than maxAgeDays, and
// compresses the remaining backups to "<backup>.gz".
//
// Every operation is serialised by the writer's own lock; one Write call
// reaches the file as one write.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "platform/errors/errors.h"
#include "platform/fsys/fsys.h"
#include "platform/io/io.h"
#include "platform/sync/sync.h"

namespace quindle::rotate {

struct Options {
  std::string filename;
  // Rotation size in bytes; <= 0 means 100 MiB.
  int64_t maxSizeBytes = 0;
  // Backups kept; <= 0 keeps all (subject to maxAgeDays).
  int maxBackups = 0;
  // Backups older than this many days are deleted; <= 0 keeps them.
  int maxAgeDays = 0;
  // Backup names in the machine's local time instead of UTC.
  bool localTime = false;
  bool compress = true;
  // The clock for backup names and ages; the system clock when empty.
  std::function<std::chrono::system_clock::time_point()> now = nullptr;
  // The file system that the clean-up compresses backups through, which
  // must outlive the writer; fsys::System() when null. A backup that fails
  // to compress stays as it was, and the next clean-up tries again.
  fsys::FileSystem* fs = nullptr;
};

class RotatingWriter final : public io::WriteCloser {
 public:
  explicit RotatingWriter(Options options);
  // Closes the file and stops the clean-up (see Close).
  ~RotatingWriter() override;

  RotatingWriter(const RotatingWriter&) = delete;
  RotatingWriter& operator=(const RotatingWriter&) = delete;

  // Writes data as one write, opening or rotating the file first as needed.
  // Data longer than the maximum size is refused whole: "write length %d
  // exceeds maximum file size %d". Open failures: "can't open new logfile:
  // ...", "can't make directories for new logfile: ...".
  [[nodiscard]] Status Write(std::string_view data) override EXCLUDES(mu_);

  // Closes the file and stops the clean-up thread: a clean-up that has not
  // started is dropped (the next open runs it again), one that is running
  // stops between two blocks and leaves the backup uncompressed. A later
  // Write opens the file again.
  [[nodiscard]] Status Close() override EXCLUDES(mu_, cleanupMu_);

  // Moves the current file to a backup and starts a new one now.
  [[nodiscard]] Status Rotate() EXCLUDES(mu_);

  // Flushes the file to the disk; succeeds when no file is open.
  [[nodiscard]] Status Sync() EXCLUDES(mu_);

  // Blocks until every clean-up requested so far has finished (tests, and
  // callers that want the backups settled before they go on).
  void WaitForCleanup() EXCLUDES(cleanupMu_);

  const std::string& filename() const { return opt_.filename; }
  int64_t maxSize() const { return maxSize_; }

 private:
  std::chrono::system_clock::time_point now() const;
  Status openExistingOrNew(size_t writeLen) REQUIRES(mu_);
  Status refuseNulName() const;
  Status openNew() REQUIRES(mu_);
  Status rotateLocked() REQUIRES(mu_);
  int closeFile() REQUIRES(mu_);  // the errno of close, or 0
  std::string backupName(std::chrono::system_clock::time_point t) const;

  void requestCleanup() EXCLUDES(cleanupMu_);
  void cleanupLoop(uint64_t generation) EXCLUDES(cleanupMu_);
  void cleanupOnce(uint64_t generation);
  bool stopping(uint64_t generation) const { return stopGeneration_.load() >= generation; }
  void stopCleanup() EXCLUDES(cleanupMu_);

  const Options opt_;
  const int64_t maxSize_;

  // Taken before cleanupMu_ when both are held (an open asks for a clean-up).
  sync::Mutex mu_;
  int fd_ GUARDED_BY(mu_) = -1;
  int64_t size_ GUARDED_BY(mu_) = 0;
  bool regular_ GUARDED_BY(mu_) = true;  // devices and pipes are written to, never rotated

  sync::Mutex cleanupMu_;
  sync::CondVar cleanupCv_;
  std::thread cleanupThread_ GUARDED_BY(cleanupMu_);
  uint64_t cleanupRequested_ GUARDED_BY(cleanupMu_) = 0;
  uint64_t cleanupDone_ GUARDED_BY(cleanupMu_) = 0;
  // Each clean-up thread has a generation; stopping one sets stopGeneration_
  // to it, which a later thread (after a reopen) does not see as its stop.
  uint64_t generation_ GUARDED_BY(cleanupMu_) = 0;
  std::atomic<uint64_t> stopGeneration_{0};
};

}  // namespace quindle::rotate
