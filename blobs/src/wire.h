// Length-prefixed frames on the peer protocols' streams: a 4-byte
// little-endian payload length (at most 1 MiB), then the payload, one
// message. The reader takes the next whole frame off a stream, keeping
// bytes that follow it for the next call, and decodes its payload.
//
// The stream's bytes are outside input: the length is checked as soon as
// its 4 bytes are there, before any of the payload is read.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "rovuvirod/common/error.h"
#include "rovuvirod/platform/transport.h"

namespace rovuvirod::blobs::wire {

inline constexpr uint32_t kMaxFrame = 1u << 20;
inline constexpr size_t kReadChunk = 4096;

// A receive stream with the bytes read from it but not yet consumed.
struct FrameSource {
  platform::transport::RecvStream* stream = nullptr;
  std::vector<uint8_t> buffer;
};

// The next frame's payload, left in the buffer at [4, 4 + n): the caller
// decodes it, then calls consume(). Fails with "frame too large: {n}",
// "stream closed" or the stream's error.
asio::awaitable<common::Result<std::span<const uint8_t>>> next_frame(FrameSource& source);
void consume(FrameSource& source, std::span<const uint8_t> payload);

// Reads and decodes one frame as T; a payload that does not decode leaves
// the buffer as it was. Bytes after a complete message are discarded with
// the frame.
template <class T>
asio::awaitable<common::Result<T>> read_frame(
    FrameSource& source, const std::function<common::Result<T>(std::span<const uint8_t>)>& decode) {
  auto payload = co_await next_frame(source);
  if (!payload) co_return std::unexpected(std::move(payload).error());
  auto message = decode(*payload);
  if (!message) co_return std::unexpected(std::move(message).error());
  consume(source, *payload);
  co_return std::move(*message);
}

}  // namespace rovuvirod::blobs::wire
