#include "platform/io/io.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quindle::io {

Error Eof() { return Error("EOF"); }
Error UnexpectedEof() { return Error("unexpected EOF"); }

Result<std::string> ReadAll(Reader& r, std::string* partial) {
  std::string out;
  size_t chunk = 4096;
  for (;;) {
    size_t old = out.size();
    out.resize(old + chunk);
    auto n = r.Read(std::span<char>(out.data() + old, chunk));
    if (!n) {
      out.resize(old);
      if (partial) *partial = std::move(out);
      return std::unexpected(n.error());
    }
    out.resize(old + *n);
    if (*n == 0) return out;
    if (chunk < (1u << 20)) chunk *= 2;
  }
}

Result<size_t> StringReader::Read(std::span<char> buf) {
  size_t n = std::min(buf.size(), data_.size() - pos_);
  std::memcpy(buf.data(), data_.data() + pos_, n);
  pos_ += n;
  return n;
}

Result<size_t> FdReader::Read(std::span<char> buf) {
  if (buf.empty()) return size_t{0};
  for (;;) {
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    return std::unexpected(PathError("read", name_.empty() ? "fd" : name_, errno));
  }
}

Status FdWriter::Write(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(PathError("write", name_.empty() ? "fd" : name_, errno));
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
