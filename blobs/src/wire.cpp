#include "wire.h"

#include <fmt/format.h>

namespace rovuvirod::blobs::wire {

asio::awaitable<common::Result<std::span<const uint8_t>>> next_frame(FrameSource& source) {
  for (;;) {
    auto& b = source.buffer;
    if (b.size() >= 4) {
      const uint32_t n = static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
                         static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24;
      if (n > kMaxFrame)
        co_return common::fail(common::ErrorKind::resource_exhausted, fmt::format("frame too large: {}", n));
      if (b.size() - 4 >= n) co_return std::span<const uint8_t>(b.data() + 4, n);
    }
    uint8_t scratch[kReadChunk] = {};
    auto got = co_await source.stream->read(scratch);
    if (!got) co_return std::unexpected(got.error().to_error());
    if (*got == 0) co_return common::fail(common::ErrorKind::unavailable, "stream closed");
    b.insert(b.end(), scratch, scratch + *got);
  }
}

void consume(FrameSource& source, std::span<const uint8_t> payload) {
  source.buffer.erase(source.buffer.begin(),
                      source.buffer.begin() + 4 + static_cast<ptrdiff_t>(payload.size()));
}

}  // namespace rovuvirod::blobs::wire
