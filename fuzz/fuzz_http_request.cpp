// One request read from the fuzz bytes, then its whole body. The first byte
// sets how many bytes each read of the source returns, as a pipe would cut
// them, so heads and bodies split at every place in the buffer.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>

#include "platform/http/bufio.h"
#include "platform/http/http.h"
#include "platform/io/io.h"

namespace {

class ChunkReader final : public quindle::io::Reader {
 public:
  ChunkReader(std::string data, size_t chunk) : data_(std::move(data)), chunk_(chunk) {}

  quindle::Result<size_t> Read(std::span<char> buf) override {
    size_t n = std::min({buf.size(), chunk_, data_.size() - pos_});
    std::copy_n(data_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }

 private:
  std::string data_;
  size_t chunk_;
  size_t pos_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) {
    return 0;
  }
  size_t chunk = data[0] < 128 ? size_t{data[0]} + 1 : SIZE_MAX;
  std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  auto reader =
      std::make_shared<quindle::httpmsg::BufferedReader>(std::make_shared<ChunkReader>(std::move(text), chunk));
  auto request = quindle::httpmsg::ReadRequest(reader);
  if (!request) {
    return 0;
  }
  auto body = quindle::io::ReadAll(*request->Body);
  // A body with a length is exactly that long, or its read fails.
  if (body && request->ContentLength >= 0 && body->size() != static_cast<size_t>(request->ContentLength)) {
    std::abort();
  }
  return 0;
}
