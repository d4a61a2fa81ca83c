/*
 * Implements the buffered reader. Unread bytes sit in buf_ between start_ and end_, and every read
 * method consumes from that one window by advancing start_, so line reads and body reads can be
 * mixed. fill moves the window to the front and then reads once from the source into the free
 * tail.
 */
#include "platform/http/bufio.h"

#include <algorithm>
#include <cstring>

namespace quindle::httpmsg {

BufferedReader::BufferedReader(std::shared_ptr<io::Reader> source, size_t size)
    : source_(std::move(source)), buf_(std::max<size_t>(size, 16)) {}

Result<size_t> BufferedReader::fill() {
  // Moving the unread bytes to the front frees the whole tail. With start_ 10 and end_ 30 in 64
  // bytes, 20 bytes move to 0 and 44 bytes are free.
  if (start_ > 0) {
    std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  if (end_ == buf_.size()) return size_t{0};
  auto n = source_->Read(std::span<char>(buf_.data() + end_, buf_.size() - end_));
  if (!n) return n;
  end_ += *n;
  return *n;
}

Result<size_t> BufferedReader::Read(std::span<char> buf) {
  if (buf.empty()) return size_t{0};
  if (start_ == end_) {
    // The bytes skip the buffer, with no extra copy, when the caller's span could hold a whole
    // fill.
    if (buf.size() >= buf_.size()) return source_->Read(buf);
    start_ = end_ = 0;
    auto n = fill();
    if (!n || *n == 0) return n;
  }
  size_t n = std::min(buf.size(), end_ - start_);
  std::memcpy(buf.data(), buf_.data() + start_, n);
  start_ += n;
  return n;
}

Result<bool> BufferedReader::ReadLine(std::string& line, bool* terminated) {
  line.clear();
  if (terminated) *terminated = false;
  bool any = false;
  for (;;) {
    const char* begin = buf_.data() + start_;
    const void* nl = std::memchr(begin, '\n', end_ - start_);
    if (nl) {
      size_t len = static_cast<const char*>(nl) - begin;
      line.append(begin, len);
      start_ += len + 1;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (terminated) *terminated = true;
      return true;
    }
    line.append(begin, end_ - start_);
    // any records whether bytes came without a newline. At the end of the stream the result is
    // true for a last unterminated line and false when nothing was left.
    any = any || end_ > start_;
    start_ = end_ = 0;
    auto n = fill();
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return any;
  }
}

Result<bool> BufferedReader::ReadRawLine(std::string& line, size_t limit, bool* tooLong) {
  line.clear();
  *tooLong = false;
  for (;;) {
    const char* begin = buf_.data() + start_;
    size_t avail = end_ - start_;
    const void* nl = std::memchr(begin, '\n', avail);
    if (nl) {
      size_t len = static_cast<const char*>(nl) - begin + 1;
      if (line.size() + len > limit) {
        *tooLong = true;
        return false;
      }
      line.append(begin, len);
      start_ += len;
      return true;
    }
    // The test is >= because a newline arriving next would still make the line limit+1 bytes long.
    if (line.size() + avail >= limit) {
      *tooLong = true;
      return false;
    }
    line.append(begin, avail);
    start_ = end_ = 0;
    auto n = fill();
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return false;
  }
}

Result<std::string_view> BufferedReader::Peek(size_t n) {
  n = std::min(n, buf_.size());
  while (end_ - start_ < n) {
    auto got = fill();
    if (!got) return std::unexpected(got.error());
    if (*got == 0) break;
  }
  return std::string_view(buf_.data() + start_, std::min(n, end_ - start_));
}

void BufferedReader::Discard(size_t n) { start_ += std::min(n, end_ - start_); }

}  // namespace quindle::httpmsg
