// What the walk and the entry count share for reading a directory: its
// getdents64 records, the names kept of it, the path texts of errors.
#pragma once

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fsys/fsys.h"

namespace quindle::walk {

// One getdents64 call fills this much. The status queries of one buffer go
// out as one batch; a larger buffer would only cost memory.
inline constexpr size_t kDirentBufferSize = 32 * 1024;

inline bool isDotOrDotDot(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// Calls fn(name, d_type) for every entry of one filled getdents64 buffer but
// "." and "..".
template <class Fn>
void forEachRecord(const char* buf, size_t n, Fn&& fn) {
  for (size_t pos = 0; pos < n;) {
    const char* rec = buf + pos;
    unsigned short reclen;
    std::memcpy(&reclen, rec + offsetof(struct dirent64, d_reclen), sizeof reclen);
    unsigned char type;
    std::memcpy(&type, rec + offsetof(struct dirent64, d_type), sizeof type);
    const char* name = rec + offsetof(struct dirent64, d_name);
    pos += reclen;
    if (!isDotOrDotDot(name)) fn(name, type);
  }
}

// The names of one directory's sub-directories, NUL-terminated and back to
// back in one buffer, so that each can be handed to a system call without a
// copy.
class Listing {
 public:
  void Clear() {
    names_.clear();
    items_.clear();
  }
  void Add(std::string_view name) {
    items_.push_back(Item{names_.size(), name.size()});
    names_.append(name).push_back('\0');
  }
  // Ascending byte order (char_traits<char> compares as unsigned char).
  void Sort() {
    std::sort(items_.begin(), items_.end(), [this](const Item& a, const Item& b) { return name(a) < name(b); });
  }
  // The number of names before the first one not below limit (all once sorted).
  size_t CountBelow(std::string_view limit) const {
    return static_cast<size_t>(
        std::lower_bound(items_.begin(), items_.end(), limit,
                         [this](const Item& item, std::string_view l) { return name(item) < l; }) -
        items_.begin());
  }
  size_t Size() const { return items_.size(); }
  std::string_view Name(size_t i) const { return name(items_[i]); }
  const char* CName(size_t i) const { return names_.data() + items_[i].offset; }

 private:
  struct Item {
    size_t offset;
    size_t length;
  };
  std::string_view name(const Item& item) const { return {names_.data() + item.offset, item.length}; }

  std::string names_;
  std::vector<Item> items_;
};

inline void appendComponent(std::string& path, std::string_view name) {
  if (path.empty() || path.back() != '/') path.push_back('/');
  path.append(name);
}

}  // namespace quindle::walk
