// Byte streams shared by the HTTP body, the response body, the standard
// streams and the logger's writers.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/errors/errors.h"

namespace quindle::fsys {
class FileSystem;
}

namespace quindle::io {

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to buf.size() bytes. Returns the count read (> 0), 0 at the end
  // of the stream (for a non-empty buf), or an error. A reader may return
  // bytes first and its error on a later call.
  [[nodiscard]] virtual Result<size_t> Read(std::span<char> buf) = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of data, or fails. The bytes of one call reach the
  // destination together, never mixed with another call's (log records
  // rely on this).
  [[nodiscard]] virtual Status Write(std::string_view data) = 0;
};

class Closer {
 public:
  virtual ~Closer() = default;
  [[nodiscard]] virtual Status Close() = 0;
};

class WriteCloser : public Writer, public Closer {};
class ReadCloser : public Reader, public Closer {};

// "EOF" and "unexpected EOF", the texts that readers of framed data use.
Error Eof();
Error UnexpectedEof();

// Reads until the end of the stream. On a read error returns the error;
// the bytes read so far go to *partial when it is given.
[[nodiscard]] Result<std::string> ReadAll(Reader& r, std::string* partial = nullptr);
// As ReadAll, but stops once maxBytes bytes have arrived, without reading
// further and without error: a caller with a limit reads one byte past it
// to tell a stream of exactly the limit from a longer one.
[[nodiscard]] Result<std::string> ReadUpTo(Reader& r, size_t maxBytes, std::string* partial = nullptr);

// How ReadFile treats a file that may not be a plain file: a FIFO, a
// device, a pipe handed over as /dev/fd/N.
struct ReadFileOptions {
  // Opens without blocking, so that a FIFO without a writer cannot hold up
  // the open: it reads as empty. A writer that is there but has not written
  // yet is waited for (see timeLimit).
  bool nonBlockingOpen = false;
  // Bounds the whole read: a file whose bytes have not all arrived within it
  // (a pipe whose writer stalls) fails with "read <path>: i/o timeout".
  // None: no bound.
  std::optional<std::chrono::nanoseconds> timeLimit;
  // A file of more bytes fails with "read <path>: file too large (over 16
  // MiB)" (the limit in MiB, or in bytes when it is no whole number of MiB)
  // before it fills memory.
  size_t maxBytes = SIZE_MAX;
  // Given the open file's status before anything is read; its error ends
  // the read (a caller that refuses devices says so here). A failed status
  // query is "stat <path>: <reason>".
  std::function<Status(const std::string& path, const struct stat& st)> check;
};

// The whole content of the file at path, opened, queried and read through
// fs (a test's fake puts faults there). Errors name the operation and the
// path: "open /etc/x.json: no such file or directory", "read /etc: is a
// directory". A path holding a NUL byte names no file and fails with
// "open ...: invalid argument" instead of opening the text before the NUL.
[[nodiscard]] Result<std::string> ReadFile(fsys::FileSystem& fs, const std::string& path,
                                           const ReadFileOptions& options = {});
// The same through the plain system calls (fsys::System()).
[[nodiscard]] Result<std::string> ReadFile(const std::string& path, const ReadFileOptions& options = {});

// A reader over an owned string.
class StringReader final : public Reader {
 public:
  explicit StringReader(std::string data) : data_(std::move(data)) {}
  Result<size_t> Read(std::span<char> buf) override;

 private:
  std::string data_;
  size_t pos_ = 0;
};

// A reader/writer over a file descriptor it does not own. Both retry on
// EINTR, and both wait (poll) on a descriptor in non-blocking mode instead
// of failing with EAGAIN: the agent may hand over non-blocking pipes.
// The reader reads through fs, which must outlive it (none: fsys::System()).
class FdReader final : public Reader {
 public:
  explicit FdReader(int fd, std::string name = "", fsys::FileSystem* fs = nullptr)
      : fd_(fd), name_(std::move(name)), fs_(fs) {}
  Result<size_t> Read(std::span<char> buf) override;
  int fd() const { return fd_; }

  // Bounds every wait for the next bytes: a Read that gets none within the
  // limit fails with "read <name>: i/o timeout". A stream that keeps
  // delivering is read however long it lasts. No limit (the default) waits
  // for ever. May be set while another thread reads; it applies from the
  // next wait on.
  void SetWaitLimit(std::optional<std::chrono::nanoseconds> limit);

 private:
  // Whether the descriptor is in non-blocking mode, asked of the kernel
  // once per reader: the mode of a descriptor handed over does not change
  // while it is read.
  bool nonBlocking();

  int fd_;
  std::string name_;  // for error texts: "read /dev/stdin: input/output error"
  fsys::FileSystem* fs_;
  std::atomic<int64_t> waitLimitNs_{-1};  // -1: none
  std::atomic<int> nonBlocking_{-1};      // -1: not asked yet; 0 or 1
};

// Write sends each call's bytes whole, under a lock per descriptor: records
// written from any number of threads, through any FdWriter of the same
// descriptor, never share bytes on the stream, whatever their size.
class FdWriter final : public Writer {
 public:
  explicit FdWriter(int fd, std::string name = "") : fd_(fd), name_(std::move(name)) {}
  Status Write(std::string_view data) override;
  int fd() const { return fd_; }

 private:
  int fd_;
  std::string name_;  // for error texts: "write /dev/stdout: broken pipe"
};

// Accepts and drops every byte.
class DiscardWriter final : public WriteCloser {
 public:
  Status Write(std::string_view) override { return {}; }
  Status Close() override { return {}; }
};

// Collects every byte in memory (tests, in-memory response records).
class StringWriter final : public Writer {
 public:
  Status Write(std::string_view data) override {
    data_.append(data);
    return {};
  }
  const std::string& str() const { return data_; }
  std::string& str() { return data_; }

 private:
  std::string data_;
};

// Forwards writes to a writer it shares; Close does nothing and succeeds,
// so closing it never closes the standard streams behind it.
class NopCloser final : public WriteCloser {
 public:
  explicit NopCloser(std::shared_ptr<Writer> w) : w_(std::move(w)) {}
  Status Write(std::string_view data) override { return w_->Write(data); }
  Status Close() override { return {}; }
  const std::shared_ptr<Writer>& inner() const { return w_; }

 private:
  std::shared_ptr<Writer> w_;
};

// The process's standard streams as shared writers/readers (fd 0, 1, 2).
std::shared_ptr<Reader> Stdin();
std::shared_ptr<Writer> Stdout();
std::shared_ptr<Writer> Stderr();

}  // namespace quindle::io
