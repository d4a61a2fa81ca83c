#include "platform/rotate/rotate.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/format/format.h"
#include "platform/fsys/fsys.h"
#include "platform/rotate/rotate_internal.h"

namespace quindle::rotate {

namespace {

constexpr int64_t kDefaultMaxSize = int64_t{100} * 1024 * 1024;
constexpr mode_t kDirMode = 0744;
constexpr mode_t kFileMode = 0644;
constexpr std::string_view kCompressSuffix = ".gz";
constexpr std::string_view kTempSuffix = ".tmp";
// "2006-01-02T15-04-05.000"
constexpr size_t kStampLength = 23;

using Clock = std::chrono::system_clock;

// The directory part with its trailing slash ("" for a bare file name).
std::string dirPrefix(const std::string& name) {
  size_t slash = name.rfind('/');
  return slash == std::string::npos ? "" : name.substr(0, slash + 1);
}

std::string baseName(const std::string& name) {
  size_t slash = name.rfind('/');
  return slash == std::string::npos ? name : name.substr(slash + 1);
}

// The extension is everything from the last full stop of the base name on.
std::string extension(const std::string& base) {
  size_t dot = base.rfind('.');
  return dot == std::string::npos ? "" : base.substr(dot);
}

std::string stamp(Clock::time_point t, bool local) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  time_t secs = static_cast<time_t>(ms / 1000);
  int milli = static_cast<int>(ms % 1000);
  if (milli < 0) {
    milli += 1000;
    --secs;
  }
  struct tm tm {};
  if (local) {
    localtime_r(&secs, &tm);
  } else {
    gmtime_r(&secs, &tm);
  }
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d-%02d-%02d.%03d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, milli);
  return buf;
}

// The time of a backup from the stamp in its name, read in the zone it was
// written in.
std::optional<Clock::time_point> parseStamp(std::string_view s, bool local) {
  if (s.size() != kStampLength) return std::nullopt;
  static constexpr std::string_view kShape = "dddd-dd-ddTdd-dd-dd.ddd";
  for (size_t i = 0; i < s.size(); ++i) {
    bool digit = s[i] >= '0' && s[i] <= '9';
    if (kShape[i] == 'd' ? !digit : s[i] != kShape[i]) return std::nullopt;
  }
  auto num = [&](size_t pos, size_t len) {
    int v = 0;
    for (size_t i = pos; i < pos + len; ++i) v = v * 10 + (s[i] - '0');
    return v;
  };
  struct tm tm {};
  tm.tm_year = num(0, 4) - 1900;
  tm.tm_mon = num(5, 2) - 1;
  tm.tm_mday = num(8, 2);
  tm.tm_hour = num(11, 2);
  tm.tm_min = num(14, 2);
  tm.tm_sec = num(17, 2);
  if (tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 || tm.tm_min > 59 || tm.tm_sec > 60) {
    return std::nullopt;
  }
  tm.tm_isdst = -1;
  time_t secs = local ? mktime(&tm) : timegm(&tm);
  return Clock::from_time_t(secs) + std::chrono::milliseconds(num(20, 3));
}

bool exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// Like mkdir -p: every missing directory of path is made with mode.
Status makeDirs(std::string path, mode_t mode) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (path.empty() || path == "/") return {};
  struct stat st;
  if (stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return std::unexpected(PathError("mkdir", path, ENOTDIR));
  }
  size_t slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    Status parent = makeDirs(path.substr(0, slash), mode);
    if (!parent) return parent;
  }
  if (mkdir(path.c_str(), mode) != 0) {
    int err = errno;
    // Someone else may have made it meanwhile.
    if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return std::unexpected(PathError("mkdir", path, err));
  }
  return {};
}

// Writes all of data to fd through fs, adding what it wrote to *written.
Status writeAll(fsys::FileSystem& fs, int fd, std::string_view data, const std::string& name,
                int64_t* written = nullptr) {
  while (!data.empty()) {
    const ssize_t n = fs.Write(fd, data.data(), data.size());
    if (n < 0) return std::unexpected(PathError("write", name, static_cast<int>(-n)));
    if (written != nullptr) *written += n;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// A deflate stream with a gzip wrapper, ended however its owner returns.
class GzipStream {
 public:
  GzipStream() {
    // 15 + 16: the largest window, and a gzip header and trailer around
    // the raw stream, as gzip(1) writes.
    ready_ = deflateInit2(&z_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) == Z_OK;
  }
  ~GzipStream() {
    if (ready_) deflateEnd(&z_);
  }
  GzipStream(const GzipStream&) = delete;
  GzipStream& operator=(const GzipStream&) = delete;

  bool ready() const { return ready_; }

  // Compresses in (all of it, or the end of the stream when finish is
  // set) and writes what comes out to fd through fs.
  Status Put(std::span<const char> in, bool finish, fsys::FileSystem& fs, int fd, const std::string& name) {
    // zlib's interface is not const-correct; it never writes to the input.
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z_.avail_in = static_cast<uInt>(in.size());
    std::array<unsigned char, 64 * 1024> out;
    int r = Z_OK;
    do {
      z_.next_out = out.data();
      z_.avail_out = static_cast<uInt>(out.size());
      r = deflate(&z_, finish ? Z_FINISH : Z_NO_FLUSH);
      if (r == Z_STREAM_ERROR) return Fail("compress " + name + ": " + (z_.msg != nullptr ? z_.msg : "zlib error"));
      const size_t made = out.size() - z_.avail_out;
      const std::string_view block(reinterpret_cast<const char*>(out.data()), made);
      if (Status ok = writeAll(fs, fd, block, name); !ok) return ok;
    } while (z_.avail_out == 0 || (finish && r != Z_STREAM_END));
    return {};
  }

 private:
  z_stream z_{};
  bool ready_ = false;
};

// Copies in to out through a gzip stream, stopping between blocks once
// stop() says so.
Status compressInto(fsys::FileSystem& fs, int in, const std::string& src, int out, const std::string& tmp,
                    const std::function<bool()>& stop) {
  GzipStream gz;
  if (!gz.ready()) return std::unexpected(PathError("compress", src, ENOMEM));
  std::vector<char> buf(64 * 1024);
  for (;;) {
    if (stop()) return std::unexpected(PathError("compress", src, ECANCELED));
    const ssize_t n = fs.Read(in, buf.data(), buf.size());
    if (n < 0) return std::unexpected(PathError("read", src, static_cast<int>(-n)));
    const auto block = std::span<const char>(buf.data(), static_cast<size_t>(n));
    if (Status ok = gz.Put(block, n == 0, fs, out, tmp); !ok) return ok;
    if (n == 0) return {};
  }
}

struct Backup {
  std::string name;  // base name in the log directory
  Clock::time_point time;
};

// The backups of the log file `filename`: regular files in its directory
// named "<stem>-<stamp><ext>" or the same with ".gz", newest first (ties by
// name, so the order never depends on the directory's). Anything else in
// the directory is not ours and is never touched.
std::vector<Backup> listBackups(const std::string& filename, bool localTime) {
  std::string dir = dirPrefix(filename);
  std::string base = baseName(filename);
  std::string ext = extension(base);
  std::string prefix = base.substr(0, base.size() - ext.size()) + "-";
  std::string gzExt = ext + std::string(kCompressSuffix);

  std::vector<Backup> backups;
  DIR* d = opendir(dir.empty() ? "." : dir.c_str());
  if (d == nullptr) return backups;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (!name.starts_with(prefix)) continue;
    std::string_view rest = std::string_view(name).substr(prefix.size());
    if (rest.ends_with(gzExt)) {
      rest.remove_suffix(gzExt.size());
    } else if (rest.ends_with(ext)) {
      rest.remove_suffix(ext.size());
    } else {
      continue;
    }
    std::optional<Clock::time_point> t = parseStamp(rest, localTime);
    if (!t) continue;
    struct stat st;
    if (lstat((dir + name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    backups.push_back({std::move(name), *t});
  }
  closedir(d);
  std::sort(backups.begin(), backups.end(),
            [](const Backup& a, const Backup& b) { return a.time != b.time ? a.time > b.time : a.name > b.name; });
  return backups;
}

// Moves the backups beyond the newest maxBackups (0: no limit) from keep to
// remove. A backup and its compressed copy count as one, so that a pass
// stopped between compressing and deleting does not cost a backup.
void dropSurplus(std::vector<Backup>& keep, std::vector<std::string>& remove, int maxBackups) {
  if (maxBackups <= 0) return;
  std::vector<Backup> kept;
  std::vector<std::string> seen;  // stems counted so far
  for (Backup& b : keep) {
    std::string stem =
        b.name.ends_with(kCompressSuffix) ? b.name.substr(0, b.name.size() - kCompressSuffix.size()) : b.name;
    if (std::find(seen.begin(), seen.end(), stem) == seen.end()) seen.push_back(stem);
    if (static_cast<int>(seen.size()) > maxBackups) {
      remove.push_back(b.name);
    } else {
      kept.push_back(std::move(b));
    }
  }
  keep = std::move(kept);
}

// Moves the backups stamped before cutoff from keep to remove.
void dropOlder(std::vector<Backup>& keep, std::vector<std::string>& remove, Clock::time_point cutoff) {
  std::vector<Backup> young;
  for (Backup& b : keep) {
    if (b.time < cutoff) {
      remove.push_back(b.name);
    } else {
      young.push_back(std::move(b));
    }
  }
  keep = std::move(young);
}

// Compresses the kept backups that are not yet compressed, stopping between
// files (and within one) as soon as stop() says so. A backup that fails to
// compress stays as it is, and the next clean-up tries it again.
void compressKept(fsys::FileSystem& fs, const std::string& dir, const std::vector<Backup>& keep,
                  const std::function<bool()>& stop) {
  for (const Backup& b : keep) {
    if (stop()) return;
    if (b.name.ends_with(kCompressSuffix)) continue;
    std::string src = dir + b.name;
    std::string dst = src + std::string(kCompressSuffix);
    if (exists(dst)) {
      // An earlier pass compressed it but was stopped before deleting it.
      unlink(src.c_str());
      continue;
    }
    (void)internal::CompressFile(fs, src, dst, stop);
  }
}

}  // namespace

namespace internal {

Status CompressFile(fsys::FileSystem& fs, const std::string& src, const std::string& dst,
                    const std::function<bool()>& stop) {
  // Not blocking: a FIFO put in the backup's place cannot hold up the open.
  const fsys::Fd in = fs.OpenPath(src, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (!in) return std::unexpected(PathError("open", src, -in.Get()));
  struct stat st;
  if (int r = fs.Fstat(in.Get(), &st); r != 0) return std::unexpected(PathError("stat", src, -r));
  if (!S_ISREG(st.st_mode)) return Fail("compress " + src + ": not a regular file");
  const std::string tmp = dst + std::string(kTempSuffix);
  fsys::Fd out = fs.OpenPath(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, st.st_mode & 07777);
  if (!out) return std::unexpected(PathError("open", tmp, -out.Get()));
  // Same mode and owner as the backup; a different owner needs privileges
  // the process may not have, and the copy is still worth keeping.
  (void)fchmod(out.Get(), st.st_mode & 07777);
  (void)fchown(out.Get(), st.st_uid, st.st_gid);
  Status done = compressInto(fs, in.Get(), src, out.Get(), tmp, stop);
  // A write the file system took may still fail here; the copy is not
  // whole until close says so.
  if (int r = out.Close(); r != 0 && done) done = std::unexpected(PathError("close", tmp, -r));
  if (done && rename(tmp.c_str(), dst.c_str()) != 0) done = Fail("rename " + tmp + " " + dst + ": " + ErrnoText(errno));
  if (!done) {
    unlink(tmp.c_str());
    return done;
  }
  unlink(src.c_str());
  return {};
}

}  // namespace internal

RotatingWriter::RotatingWriter(Options options)
    : opt_(std::move(options)), maxSize_(opt_.maxSizeBytes > 0 ? opt_.maxSizeBytes : kDefaultMaxSize) {}

RotatingWriter::~RotatingWriter() { (void)Close(); }

Clock::time_point RotatingWriter::now() const { return opt_.now ? opt_.now() : Clock::now(); }

Status RotatingWriter::Write(std::string_view data) {
  int64_t len = static_cast<int64_t>(data.size());
  if (len > maxSize_) {
    return Fail(format::Sprintf("write length %d exceeds maximum file size %d", len, maxSize_));
  }
  sync::MutexLock lock(mu_);
  if (fd_ < 0) {
    Status opened = openExistingOrNew(data.size());
    if (!opened) return opened;
  }
  if (regular_ && size_ + len > maxSize_) {
    Status rotated = rotateLocked();
    if (!rotated) return rotated;
  }
  return writeAll(fsys::System(), fd_, data, opt_.filename, &size_);
}

Status RotatingWriter::Close() {
  int err = 0;
  {
    sync::MutexLock lock(mu_);
    err = closeFile();
  }
  stopCleanup();
  if (err != 0) return std::unexpected(PathError("close", opt_.filename, err));
  return {};
}

Status RotatingWriter::Rotate() {
  sync::MutexLock lock(mu_);
  return rotateLocked();
}

Status RotatingWriter::Sync() {
  sync::MutexLock lock(mu_);
  if (fd_ < 0 || !regular_) return {};
  if (fsync(fd_) != 0) return std::unexpected(PathError("sync", opt_.filename, errno));
  return {};
}

int RotatingWriter::closeFile() {
  // The descriptor is gone even when close reports an error; no retry.
  int err = fd_ >= 0 && close(fd_) != 0 && errno != EINTR ? errno : 0;
  fd_ = -1;
  size_ = 0;
  regular_ = true;
  return err;
}

std::string RotatingWriter::backupName(Clock::time_point t) const {
  std::string base = baseName(opt_.filename);
  std::string ext = extension(base);
  std::string prefix = base.substr(0, base.size() - ext.size());
  return dirPrefix(opt_.filename) + prefix + "-" + stamp(t, opt_.localTime) + ext;
}

// A name holding a NUL byte names no file: every call below would act on
// the text before the NUL, another file, and might move it aside.
Status RotatingWriter::refuseNulName() const {
  if (fsys::CPath(opt_.filename) != nullptr) return {};
  return Fail("can't open new logfile: " + PathError("open", opt_.filename, EINVAL).Message());
}

Status RotatingWriter::openExistingOrNew(size_t writeLen) {
  if (Status named = refuseNulName(); !named) return named;
  requestCleanup();
  struct stat st;
  if (stat(opt_.filename.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return openNew();
    return Fail("error getting log file info: " + PathError("stat", opt_.filename, errno).Message());
  }
  if (!S_ISREG(st.st_mode)) {
    // A device or a pipe cannot be moved aside; it is written to as it is.
    int fd = open(opt_.filename.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) return Fail("can't open new logfile: " + PathError("open", opt_.filename, errno).Message());
    fd_ = fd;
    size_ = 0;
    regular_ = false;
    return {};
  }
  if (st.st_size + static_cast<int64_t>(writeLen) >= maxSize_) return rotateLocked();
  int fd = open(opt_.filename.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  // An existing file that cannot be opened is moved aside for a new one.
  if (fd < 0) return openNew();
  fd_ = fd;
  size_ = st.st_size;
  return {};
}

Status RotatingWriter::openNew() {
  if (Status named = refuseNulName(); !named) return named;
  if (Status made = makeDirs(dirPrefix(opt_.filename), kDirMode); !made) {
    return Fail("can't make directories for new logfile: " + made.error().Message());
  }
  mode_t mode = kFileMode;
  std::optional<struct stat> old;
  struct stat st;
  if (stat(opt_.filename.c_str(), &st) == 0) {
    old = st;
    mode = st.st_mode & 07777;
    // Two rotations within one millisecond would give the same name; the
    // later backup takes the next free millisecond instead of replacing
    // the earlier one.
    Clock::time_point t = now();
    std::string backup = backupName(t);
    for (int tries = 0; exists(backup) || exists(backup + std::string(kCompressSuffix)); ++tries) {
      if (tries == 1000) return Fail("can't rename log file: " + PathError("rename", backup, EEXIST).Message());
      t += std::chrono::milliseconds(1);
      backup = backupName(t);
    }
    if (rename(opt_.filename.c_str(), backup.c_str()) != 0) {
      return Fail("can't rename log file: rename " + opt_.filename + " " + backup + ": " + ErrnoText(errno));
    }
  }
  int fd = open(opt_.filename.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, mode);
  if (fd < 0) return Fail("can't open new logfile: " + PathError("open", opt_.filename, errno).Message());
  if (old) {
    // The umask must not narrow the old mode. Another owner needs
    // privileges; without them the file stays the writer's own.
    (void)fchmod(fd, mode);
    (void)fchown(fd, old->st_uid, old->st_gid);
  }
  fd_ = fd;
  size_ = 0;
  regular_ = true;
  return {};
}

Status RotatingWriter::rotateLocked() {
  // A close error is no reason to stop logging: the rotation goes on.
  (void)closeFile();
  Status opened = openNew();
  if (!opened) return opened;
  requestCleanup();
  return {};
}

void RotatingWriter::requestCleanup() {
  if (opt_.maxBackups <= 0 && opt_.maxAgeDays <= 0 && !opt_.compress) return;
  sync::MutexLock lock(cleanupMu_);
  if (!cleanupThread_.joinable()) {
    uint64_t generation = ++generation_;
    try {
      cleanupThread_ = std::thread([this, generation] { cleanupLoop(generation); });
    } catch (const std::system_error&) {
      // No thread to be had: the backups wait for the next rotation's
      // clean-up; writing goes on.
      return;
    }
  }
  ++cleanupRequested_;
  cleanupCv_.NotifyAll();
}

void RotatingWriter::cleanupLoop(uint64_t generation) {
  sync::MutexLock lock(cleanupMu_);
  while (true) {
    while (!stopping(generation) && cleanupDone_ >= cleanupRequested_) cleanupCv_.Wait(cleanupMu_);
    if (stopping(generation)) break;
    // Requests that arrive while this pass runs are covered by the next.
    uint64_t target = cleanupRequested_;
    lock.Unlock();
    cleanupOnce(generation);
    lock.Lock();
    cleanupDone_ = target;
    cleanupCv_.NotifyAll();
  }
}

void RotatingWriter::WaitForCleanup() {
  sync::MutexLock lock(cleanupMu_);
  uint64_t target = cleanupRequested_;
  while (cleanupDone_ < target && cleanupThread_.joinable()) cleanupCv_.Wait(cleanupMu_);
}

void RotatingWriter::stopCleanup() {
  std::thread thread;
  {
    sync::MutexLock lock(cleanupMu_);
    if (!cleanupThread_.joinable()) return;
    stopGeneration_ = generation_;
    cleanupCv_.NotifyAll();
    thread = std::move(cleanupThread_);
  }
  thread.join();
  sync::MutexLock lock(cleanupMu_);
  cleanupDone_ = cleanupRequested_;
  cleanupCv_.NotifyAll();
}

void RotatingWriter::cleanupOnce(uint64_t generation) {
  std::vector<Backup> keep = listBackups(opt_.filename, opt_.localTime);
  std::vector<std::string> remove;
  dropSurplus(keep, remove, opt_.maxBackups);
  if (opt_.maxAgeDays > 0) dropOlder(keep, remove, now() - std::chrono::hours(24) * opt_.maxAgeDays);
  std::string dir = dirPrefix(opt_.filename);
  for (const std::string& name : remove) unlink((dir + name).c_str());
  if (opt_.compress) {
    compressKept(opt_.fs != nullptr ? *opt_.fs : fsys::System(), dir, keep, [&] { return stopping(generation); });
  }
}

}  // namespace quindle::rotate
