// A buffered reader for parsing framed messages: lines, look-ahead and the
// body bytes that follow a head all come from the same buffer.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/io/io.h"

namespace quindle::httpmsg {

class BufferedReader final : public io::Reader {
 public:
  static constexpr size_t kDefaultSize = 4096;

  explicit BufferedReader(std::shared_ptr<io::Reader> source, size_t size = kDefaultSize);

  // Serves buffered bytes first; a read into an empty buffer of at least the
  // buffer's size goes straight to the source.
  Result<size_t> Read(std::span<char> buf) override;

  // The next line without its "\n" or "\r\n" ending, of any length. At the
  // end of the stream a last unterminated line is returned as it is, with
  // *terminated (when given) false; with nothing left, the result is false.
  [[nodiscard]] Result<bool> ReadLine(std::string& line, bool* terminated = nullptr);

  // Like ReadLine, but the line must end in "\n" within `limit` bytes:
  // *tooLong is set (and false returned) when it does not. The line keeps
  // its ending.
  [[nodiscard]] Result<bool> ReadRawLine(std::string& line, size_t limit, bool* tooLong);

  // Up to n (at most Size()) bytes without consuming them; fewer only when
  // the stream ended first.
  [[nodiscard]] Result<std::string_view> Peek(size_t n);

  void Discard(size_t n);  // n must not exceed Buffered()
  size_t Buffered() const { return end_ - start_; }
  size_t Size() const { return buf_.size(); }

 private:
  // Reads once from the source into the free tail; 0 means end of stream.
  Result<size_t> fill();

  std::shared_ptr<io::Reader> source_;
  std::vector<char> buf_;
  size_t start_ = 0;
  size_t end_ = 0;
};

}  // namespace quindle::httpmsg
