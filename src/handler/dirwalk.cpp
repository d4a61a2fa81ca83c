#include "src/handler/dirwalk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <deque>
#include <limits>
#include <string>
#include <vector>

namespace quindle::handler {

namespace {

// One getdents64 call fills this much; large enough that most directories
// are read in one or two calls.
constexpr size_t kDirentBufferSize = 128 * 1024;

constexpr int kDirOpenFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;

bool isDotOrDotDot(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// Calls fn(name, length, d_type) for every entry of dirfd but "." and "..".
// Returns 0 or the errno of the failed read. fn returns 0 to go on, or an
// errno that ends the listing and is returned.
template <class Fn>
int forEachDirent(int dirfd, std::vector<char>& buf, Fn&& fn) {
  for (;;) {
    ssize_t n = getdents64(dirfd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return 0;
    for (ssize_t pos = 0; pos < n;) {
      const char* rec = buf.data() + pos;
      unsigned short reclen;
      std::memcpy(&reclen, rec + offsetof(struct dirent64, d_reclen), sizeof reclen);
      unsigned char type;
      std::memcpy(&type, rec + offsetof(struct dirent64, d_type), sizeof type);
      const char* name = rec + offsetof(struct dirent64, d_name);
      pos += reclen;
      if (isDotOrDotDot(name)) continue;
      if (int err = fn(name, std::strlen(name), type); err != 0) return err;
    }
  }
}

// The names of one directory, NUL-terminated and back to back in one
// buffer, so that each can be handed to a system call without a copy.
class Listing {
 public:
  struct Item {
    size_t offset;
    size_t length;
    unsigned char type;  // d_type; DT_UNKNOWN when the file system does not say
  };

  void Clear() {
    names_.clear();
    items_.clear();
  }
  void Add(const char* name, size_t length, unsigned char type) {
    items_.push_back(Item{names_.size(), length, type});
    names_.append(name, length + 1);  // with its NUL
  }
  // Ascending byte order (char_traits<char> compares as unsigned char).
  void Sort() {
    std::sort(items_.begin(), items_.end(),
              [this](const Item& a, const Item& b) { return Name(a) < Name(b); });
  }
  size_t Size() const { return items_.size(); }
  const Item& At(size_t i) const { return items_[i]; }
  std::string_view Name(const Item& item) const { return {names_.data() + item.offset, item.length}; }
  const char* CName(const Item& item) const { return names_.data() + item.offset; }

 private:
  std::string names_;
  std::vector<Item> items_;
};

void appendComponent(std::string& path, std::string_view name) {
  if (path.empty() || path.back() != '/') path.push_back('/');
  path.append(name);
}

// The depth-first walk with an explicit stack of directory frames. Each
// frame holds its directory's complete, sorted listing and the position of
// the next name to visit; frame i+1 is the directory named by the entry just
// before frame i's position.
class Walker {
 public:
  Walker(std::string_view root, const WalkOptions& options)
      : root_(root), maxOpen_(std::max<size_t>(1, options.maxOpenDirs)), buf_(kDirentBufferSize) {}

  ~Walker() {
    for (size_t i = 0; i < depth_; ++i) {
      if (stack_[i].fd >= 0) ::close(stack_[i].fd);
    }
  }

  Walker(const Walker&) = delete;
  Walker& operator=(const Walker&) = delete;

  Result<int64_t> Run() {
    if (root_.find('\0') != std::string_view::npos) return fail("lstat", rootPath(), ENOENT);
    const std::string rootz(root_);
    struct stat st;
    if (::lstat(rootz.c_str(), &st) != 0) return fail("lstat", rootPath(), errno);
    int flags = kDirOpenFlags;
    if (S_ISLNK(st.st_mode)) {
      // A link named as the start stands for the directory it points to:
      // the size of a directory is what lies below it, not the link's text.
      struct stat target;
      if (::stat(rootz.c_str(), &target) != 0 || !S_ISDIR(target.st_mode)) return st.st_size;
      flags &= ~O_NOFOLLOW;
    } else if (!S_ISDIR(st.st_mode)) {
      return st.st_size;
    }
    int fd = ::open(rootz.c_str(), flags);
    if (fd < 0) return fail("open", rootPath(), errno);
    if (auto s = push(fd); !s) return std::unexpected(s.error());

    while (depth_ > 0) {
      Frame& top = stack_[depth_ - 1];
      if (top.next == top.list.Size()) {
        if (auto s = pop(); !s) return std::unexpected(s.error());
        continue;
      }
      const Listing::Item& item = top.list.At(top.next++);
      if (auto s = visit(top.list.CName(item), item.type); !s) return std::unexpected(s.error());
    }
    return total_;
  }

 private:
  struct Frame {
    int fd = -1;
    Listing list;
    size_t next = 0;
    // Identity of the directory, saved when its descriptor is given back
    // early, to check the re-opened ".." against it.
    dev_t dev = 0;
    ino_t ino = 0;
  };

  Status visit(const char* name, unsigned char type) {
    const int parent = stack_[depth_ - 1].fd;
    if (type == DT_DIR) {
      // A directory adds nothing, so its status is not needed: open it
      // directly. O_NOFOLLOW|O_DIRECTORY refuse anything that changed into
      // a link or a non-directory since the listing.
      int fd = openDir(parent, name);
      if (fd >= 0) return push(fd);
      return afterOpenFailure(parent, name, errno);
    }
    struct stat st;
    if (::fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return fail("lstat", childPath(name), errno);
    if (!S_ISDIR(st.st_mode)) {
      add(st.st_size);
      return {};
    }
    int fd = openDir(parent, name);
    if (fd >= 0) return push(fd);
    return afterOpenFailure(parent, name, errno);
  }

  // A directory that could not be opened: report what a walk that queries
  // each name's status first would have met first.
  Status afterOpenFailure(int parent, const char* name, int openErr) {
    struct stat st;
    if (::fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return fail("lstat", childPath(name), errno);
    if (S_ISDIR(st.st_mode)) return fail("open", childPath(name), openErr);
    add(st.st_size);  // replaced by a non-directory since the listing
    return {};
  }

  int openDir(int parent, const char* name) {
    for (;;) {
      int fd = ::openat(parent, name, kDirOpenFlags);
      if (fd >= 0 || (errno != EMFILE && errno != ENFILE) || !releaseOldest()) return fd;
      // Out of descriptors: keep fewer open from now on.
      maxOpen_ = std::max<size_t>(1, depth_ - firstOpen_);
    }
  }

  Status push(int fd) {
    if (stack_.size() == depth_) stack_.emplace_back();
    Frame& f = stack_[depth_++];
    f.fd = fd;
    f.next = 0;
    f.list.Clear();
    while (depth_ - firstOpen_ > maxOpen_) releaseOldest();
    int err = forEachDirent(fd, buf_, [&f](const char* name, size_t len, unsigned char type) {
      f.list.Add(name, len, type);
      return 0;
    });
    if (err != 0) return fail("readdirent", framePath(depth_ - 1), err);
    f.list.Sort();
    return {};
  }

  // Closes the descriptor of the lowest frame that still has one, never the
  // top frame's. Returns false when there is nothing to give back.
  bool releaseOldest() {
    if (depth_ == 0 || firstOpen_ + 1 >= depth_) return false;
    Frame& f = stack_[firstOpen_++];
    struct stat st;
    if (::fstat(f.fd, &st) == 0) {
      f.dev = st.st_dev;
      f.ino = st.st_ino;
    }
    ::close(f.fd);
    f.fd = -1;
    return true;
  }

  Status pop() {
    Frame& top = stack_[depth_ - 1];
    if (depth_ >= 2 && stack_[depth_ - 2].fd < 0) {
      // The parent's descriptor was given back on the way down; ".." of the
      // child leads to it again as long as nothing was moved meanwhile.
      Frame& parent = stack_[depth_ - 2];
      int fd = ::openat(top.fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK);
      if (fd < 0) return fail("open", framePath(depth_ - 2), errno);
      struct stat st;
      if (::fstat(fd, &st) != 0 || st.st_dev != parent.dev || st.st_ino != parent.ino) {
        ::close(fd);
        return std::unexpected(Error("open " + framePath(depth_ - 2) + ": directory moved during the walk"));
      }
      parent.fd = fd;
      firstOpen_ = depth_ - 2;
    }
    ::close(top.fd);
    top.fd = -1;
    --depth_;
    if (firstOpen_ > depth_) firstOpen_ = depth_;
    return {};
  }

  void add(off_t size) {
    if (size <= 0) return;
    if (__builtin_add_overflow(total_, static_cast<int64_t>(size), &total_)) {
      total_ = std::numeric_limits<int64_t>::max();
    }
  }

  std::string rootPath() const { return std::string(root_); }

  // The path text of frame i, for error messages only.
  std::string framePath(size_t i) const {
    std::string path(root_);
    for (size_t k = 0; k < i; ++k) {
      const Frame& f = stack_[k];
      appendComponent(path, f.list.Name(f.list.At(f.next - 1)));
    }
    return path;
  }

  std::string childPath(const char* name) const {
    std::string path = framePath(depth_ - 1);
    appendComponent(path, name);
    return path;
  }

  std::unexpected<Error> fail(std::string_view op, const std::string& path, int err) const {
    return std::unexpected(PathError(op, path, err));
  }

  std::string_view root_;
  size_t maxOpen_;
  std::vector<char> buf_;
  // Frames [0, depth_) are live; the rest keep their memory for reuse. A
  // deque, so that growing it never moves a frame whose names are in use.
  std::deque<Frame> stack_;
  size_t depth_ = 0;
  size_t firstOpen_ = 0;  // frames below this index have given back their descriptor
  int64_t total_ = 0;
};

}  // namespace

Result<int64_t> dirSize(std::string_view path, const WalkOptions& options) {
  Walker walker(path, options);
  return walker.Run();
}

Result<EntryCounts> countEntries(int dirfd, std::string_view path) {
  std::vector<char> buf(kDirentBufferSize);
  EntryCounts counts;
  std::string failedName;
  int failedErr = 0;
  int err = forEachDirent(dirfd, buf, [&](const char* name, size_t len, unsigned char type) {
    if (type == DT_UNKNOWN) {
      struct stat st;
      if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return 0;  // vanished since the listing
        failedName.assign(name, len);
        failedErr = errno;
        return failedErr;
      }
      type = S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
    }
    ++(type == DT_DIR ? counts.dirs : counts.files);
    return 0;
  });
  if (failedErr != 0) {
    std::string p(path);
    appendComponent(p, failedName);
    return std::unexpected(PathError("lstat", p, failedErr));
  }
  if (err != 0) return std::unexpected(PathError("readdirent", path, err));
  return counts;
}

}  // namespace quindle::handler
