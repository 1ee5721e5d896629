// Frames and records of the service's own peer protocols.
//
// A frame is a 4-byte little-endian payload length, then the payload: one
// record in the compact encoding (LEB128 varints, length-prefixed texts and
// byte vectors, fixed arrays, 0/1 option markers, counted lists, enumerations
// as a variant index followed by the variant's fields). Nothing marks the end
// of a record; bytes behind it in the payload are ignored.
//
// Everything read here is outside input: a frame's length is checked against
// its cap as soon as its 4 bytes are there, before any payload is awaited;
// a declared length is compared with the bytes that remain before anything
// is copied, and no list or byte vector reserves more than 1 MiB ahead of
// the bytes actually decoded.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "rovuvirod/common/error.h"
#include "rovuvirod/platform/transport.h"

namespace rovuvirod::blobs::wire {

using Bytes = std::vector<uint8_t>;

// Payload caps: every record, and the answer to a peer request.
inline constexpr uint32_t kFrameLimit = 1u << 20;
inline constexpr uint32_t kResponseFrameLimit = 1u << 26;
inline constexpr size_t kReadChunk = 4096;
// Room reserved ahead of decoded bytes, at most.
inline constexpr size_t kMaxReserve = size_t{1} << 20;

// Decoder texts.
inline constexpr std::string_view kEndOfBuffer = "Hit the end of buffer, expected more data";
inline constexpr std::string_view kBadUtf8 = "Tried to parse invalid utf-8";
inline constexpr std::string_view kBadBool = "Found a bool that wasn't 0 or 1";
inline constexpr std::string_view kBadVarint = "Found a varint that doesn't fit its type";
inline constexpr std::string_view kBadOption = "Found an Option discriminant that wasn't 0 or 1";

class Encoder {
 public:
  void u64(uint64_t v);
  void u32(uint32_t v) { u64(v); }
  void boolean(bool v) { out_.push_back(v ? 1 : 0); }
  void text(std::string_view s);
  void bytes(std::span<const uint8_t> b);
  void fixed(std::span<const uint8_t> b) { out_.insert(out_.end(), b.begin(), b.end()); }
  void variant(uint32_t index) { u64(index); }
  void count(size_t n) { u64(n); }
  void option(bool present) { out_.push_back(present ? 1 : 0); }
  Bytes take() { return std::move(out_); }
  const Bytes& bytes_so_far() const { return out_; }

 private:
  Bytes out_;
};

// Reads fields front to back; every read checks the bytes that remain.
class Decoder {
 public:
  explicit Decoder(std::span<const uint8_t> in) : in_(in) {}
  common::Result<uint64_t> u64();
  common::Result<uint32_t> u32();
  common::Result<bool> boolean();
  common::Result<std::string> text();
  common::Result<Bytes> bytes();
  template <size_t N>
  common::Result<std::array<uint8_t, N>> fixed() {
    if (in_.size() - pos_ < N) return end_of_buffer();
    std::array<uint8_t, N> out;
    std::copy(in_.begin() + static_cast<ptrdiff_t>(pos_), in_.begin() + static_cast<ptrdiff_t>(pos_ + N),
              out.begin());
    pos_ += N;
    return out;
  }
  // A variant index; one at or past `variants` is the generic error.
  common::Result<uint32_t> variant(uint32_t variants);
  common::Result<bool> option();
  // A list's element count; `reserve` is how many to make room for now.
  common::Result<uint64_t> count(size_t& reserve, size_t element_size);
  size_t remaining() const { return in_.size() - pos_; }

  static std::unexpected<common::Error> end_of_buffer();

 private:
  std::span<const uint8_t> in_;
  size_t pos_ = 0;
};

// Decodes one record of a payload; trailing bytes are ignored.
template <class T>
using DecodeFn = std::function<common::Result<T>(std::span<const uint8_t>)>;

// A receive stream with the bytes read from it but not yet consumed; they
// are the first bytes of the next frame, or of whatever unframed data the
// protocol sends next.
struct FramedRecv {
  platform::transport::RecvStream* stream = nullptr;
  Bytes buffer;
  // Bytes read from the stream so far, and when the first arrived.
  uint64_t read_total = 0;
  std::optional<std::chrono::steady_clock::time_point> first_byte;
};

// The next frame's payload, left in the buffer at [4, 4 + n): the caller
// decodes it, then calls consume(). Fails with "frame too large: {n}" (at
// once, before any payload is awaited), "stream closed" or the stream's error.
asio::awaitable<common::Result<std::span<const uint8_t>>> next_frame(FramedRecv& source, uint32_t cap);
void consume(FramedRecv& source, std::span<const uint8_t> payload);

// One read of at most 4096 bytes into the buffer: the count (0 at the end).
asio::awaitable<platform::transport::StreamResult<size_t>> poll_read(FramedRecv& source);

template <class T>
asio::awaitable<common::Result<T>> read_frame(FramedRecv& source, uint32_t cap, const DecodeFn<T>& decode) {
  auto payload = co_await next_frame(source, cap);
  if (!payload) co_return std::unexpected(std::move(payload).error());
  auto record = decode(*payload);
  if (!record) co_return std::unexpected(std::move(record).error());
  consume(source, *payload);
  co_return std::move(*record);
}

// Writes one frame of an encoded record: "frame too large to send: {n}"
// (nothing written) or the stream's error. Never finishes the stream.
asio::awaitable<common::Result<void>> write_frame(platform::transport::SendStream& out, Bytes payload,
                                                  uint32_t cap);

// Text forms for diagnostics: "quoted \"text\"", byte values as [1, 2, 3].
std::string quoted(std::string_view text);
std::string byte_list(std::span<const uint8_t> bytes);

}  // namespace rovuvirod::blobs::wire
