#include "platform/io/io.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <new>
#include <string>

#include "platform/fsys/fsys.h"
#include "platform/sync/sync.h"

namespace quindle::io {

namespace {

using Clock = std::chrono::steady_clock;

// One lock per descriptor, shared by every FdWriter of it. Descriptors are
// spread over a fixed table: two that share a slot only take turns.
sync::Mutex& writeLock(int fd) {
  static std::array<sync::Mutex, 64> locks;
  return locks[static_cast<unsigned>(fd) % locks.size()];
}

// Waits until fd is ready for `events` or `deadline` passes (none: no
// bound). Returns 0 when ready (or in error: the next read or write tells
// which), ETIMEDOUT, or the errno of a failed poll.
int waitFor(int fd, short events, std::optional<Clock::time_point> deadline) {
  for (;;) {
    int timeoutMs = -1;
    if (deadline) {
      const auto left = *deadline - Clock::now();
      if (left <= Clock::duration::zero()) {
        timeoutMs = 0;
      } else {
        // Rounded up, so that a wait never ends before the deadline.
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
        timeoutMs = ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
      }
    }
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, timeoutMs);
    if (n > 0) return 0;
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (deadline && Clock::now() >= *deadline) return ETIMEDOUT;
  }
}

}  // namespace

Error Eof() { return Error("EOF"); }
Error UnexpectedEof() { return Error("unexpected EOF"); }

Result<std::string> ReadUpTo(Reader& r, size_t maxBytes, std::string* partial) {
  std::string out;
  size_t chunk = 4096;
  while (out.size() < maxBytes) {
    const size_t old = out.size();
    const size_t want = std::min(chunk, maxBytes - old);
    out.resize(old + want);
    auto n = r.Read(std::span<char>(out.data() + old, want));
    if (!n) {
      out.resize(old);
      if (partial) *partial = std::move(out);
      return std::unexpected(n.error());
    }
    out.resize(old + *n);
    if (*n == 0) break;
    if (chunk < (1u << 20)) chunk *= 2;
  }
  return out;
}

Result<std::string> ReadAll(Reader& r, std::string* partial) { return ReadUpTo(r, SIZE_MAX, partial); }

namespace {

Error tooLarge(const std::string& path, size_t maxBytes) {
  constexpr size_t kMiB = size_t{1} << 20;
  const std::string limit =
      maxBytes % kMiB == 0 ? std::to_string(maxBytes / kMiB) + " MiB" : std::to_string(maxBytes) + " bytes";
  return Error("read " + path + ": file too large (over " + limit + ")");
}

Result<std::string> readOpen(fsys::FileSystem& fs, int fd, const std::string& path, const ReadFileOptions& options) {
  if (options.check) {
    struct stat st;
    if (int err = fs.Fstat(fd, &st); err != 0) return std::unexpected(PathError("stat", path, -err));
    if (Status ok = options.check(path, st); !ok) return std::unexpected(ok.error());
  }
  // Each wait gets only what is left of the whole read's bound, so a writer
  // that trickles cannot stretch it.
  class WholeReadBound final : public Reader {
   public:
    WholeReadBound(fsys::FileSystem& fs, int fd, const std::string& path, std::optional<Clock::time_point> deadline)
        : reader_(fd, path, &fs), deadline_(deadline) {}
    Result<size_t> Read(std::span<char> buf) override {
      if (deadline_) reader_.SetWaitLimit(std::max(Clock::duration::zero(), *deadline_ - Clock::now()));
      return reader_.Read(buf);
    }

   private:
    FdReader reader_;
    std::optional<Clock::time_point> deadline_;
  };
  std::optional<Clock::time_point> deadline;
  if (options.timeLimit) deadline = Clock::now() + *options.timeLimit;
  WholeReadBound reader(fs, fd, path, deadline);
  // One byte past the limit tells a file of exactly maxBytes from a larger
  // one.
  const size_t upTo = options.maxBytes == SIZE_MAX ? SIZE_MAX : options.maxBytes + 1;
  auto out = ReadUpTo(reader, upTo);
  if (out && out->size() > options.maxBytes) return std::unexpected(tooLarge(path, options.maxBytes));
  return out;
}

}  // namespace

Result<std::string> ReadFile(fsys::FileSystem& fs, const std::string& path, const ReadFileOptions& options) {
  const char* cpath = fsys::CPath(path);
  if (cpath == nullptr) return std::unexpected(PathError("open", path, EINVAL));
  const int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | (options.nonBlockingOpen ? O_NONBLOCK : 0);
  const fsys::Fd fd = fs.Open(AT_FDCWD, cpath, flags);
  if (!fd) return std::unexpected(PathError("open", path, -fd.Get()));
  try {
    return readOpen(fs, fd.Get(), path, options);
  } catch (const std::bad_alloc&) {
    return std::unexpected(PathError("read", path, ENOMEM));
  }
}

Result<std::string> ReadFile(const std::string& path, const ReadFileOptions& options) {
  return ReadFile(fsys::System(), path, options);
}

Result<size_t> StringReader::Read(std::span<char> buf) {
  size_t n = std::min(buf.size(), data_.size() - pos_);
  std::memcpy(buf.data(), data_.data() + pos_, n);
  pos_ += n;
  return n;
}

void FdReader::SetWaitLimit(std::optional<std::chrono::nanoseconds> limit) {
  int64_t ns = -1;
  if (limit) ns = limit->count() < 0 ? 0 : limit->count();
  waitLimitNs_.store(ns, std::memory_order_relaxed);
}

bool FdReader::nonBlocking() {
  int known = nonBlocking_.load(std::memory_order_relaxed);
  if (known < 0) {
    const int flags = ::fcntl(fd_, F_GETFL);
    // A descriptor whose flags cannot be read is treated as blocking: it is
    // waited on before each read, which is safe either way.
    known = flags >= 0 && (flags & O_NONBLOCK) != 0 ? 1 : 0;
    nonBlocking_.store(known, std::memory_order_relaxed);
  }
  return known == 1;
}

Result<size_t> FdReader::Read(std::span<char> buf) {
  if (buf.empty()) return size_t{0};
  const std::string_view name = name_.empty() ? std::string_view("fd") : std::string_view(name_);
  std::optional<Clock::time_point> deadline;
  if (int64_t ns = waitLimitNs_.load(std::memory_order_relaxed); ns >= 0) {
    const auto now = Clock::now();
    const auto limit = std::chrono::nanoseconds(ns);
    deadline = limit >= Clock::time_point::max() - now ? Clock::time_point::max()
                                                       : now + std::chrono::duration_cast<Clock::duration>(limit);
  }
  // With a bound, a blocking descriptor is waited on first: its read could
  // not be interrupted. A non-blocking one is read first: a FIFO that never
  // had a writer is at its end, yet poll would not say so.
  bool waitFirst = deadline && !nonBlocking();
  fsys::FileSystem& fs = fs_ != nullptr ? *fs_ : fsys::System();
  for (;;) {
    if (waitFirst) {
      if (int err = waitFor(fd_, POLLIN, deadline); err == ETIMEDOUT) {
        return std::unexpected(Error("read " + std::string(name) + ": i/o timeout"));
      } else if (err != 0) {
        return std::unexpected(PathError("read", name, err));
      }
    }
    const ssize_t n = fs.Read(fd_, buf.data(), buf.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (n == -EAGAIN || n == -EWOULDBLOCK) {
      if (deadline) {
        waitFirst = true;
        continue;
      }
      if (int err = waitFor(fd_, POLLIN, std::nullopt); err != 0) {
        return std::unexpected(PathError("read", name, err));
      }
      continue;
    }
    return std::unexpected(PathError("read", name, static_cast<int>(-n)));
  }
}

Status FdWriter::Write(std::string_view data) {
  sync::MutexLock lock(writeLock(fd_));
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK) err = waitFor(fd_, POLLOUT, std::nullopt);
      if (err == 0) continue;
      return std::unexpected(PathError("write", name_.empty() ? "fd" : name_, err));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

std::shared_ptr<Reader> Stdin() {
  static const auto r = std::make_shared<FdReader>(STDIN_FILENO, "/dev/stdin");
  return r;
}

std::shared_ptr<Writer> Stdout() {
  static const auto w = std::make_shared<FdWriter>(STDOUT_FILENO, "/dev/stdout");
  return w;
}

std::shared_ptr<Writer> Stderr() {
  static const auto w = std::make_shared<FdWriter>(STDERR_FILENO, "/dev/stderr");
  return w;
}

}  // namespace quindle::io
