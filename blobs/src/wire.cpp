#include "wire.h"

#include <fmt/format.h>

#include "rovuvirod/common/encoding.h"
#include "rovuvirod/common/utf8.h"

namespace rovuvirod::blobs::wire {

using common::ErrorKind;
using common::fail;

void Encoder::u64(uint64_t v) {
  while (v >= 0x80) {
    out_.push_back(static_cast<uint8_t>(v | 0x80));
    v >>= 7;
  }
  out_.push_back(static_cast<uint8_t>(v));
}

void Encoder::text(std::string_view s) {
  u64(s.size());
  out_.insert(out_.end(), s.begin(), s.end());
}

void Encoder::bytes(std::span<const uint8_t> b) {
  u64(b.size());
  out_.insert(out_.end(), b.begin(), b.end());
}

std::unexpected<common::Error> Decoder::end_of_buffer() {
  return fail(ErrorKind::corrupt, std::string(kEndOfBuffer));
}

common::Result<uint64_t> Decoder::u64() {
  uint64_t v = 0;
  for (int i = 0; i < 10; ++i) {
    if (pos_ >= in_.size()) return end_of_buffer();
    const uint8_t b = in_[pos_++];
    if (i == 9 && b > 0x01) return fail(ErrorKind::corrupt, std::string(kBadVarint));
    v |= static_cast<uint64_t>(b & 0x7F) << (7 * i);
    if (!(b & 0x80)) return v;
  }
  return fail(ErrorKind::corrupt, std::string(kBadVarint));
}

common::Result<uint32_t> Decoder::u32() {
  uint32_t v = 0;
  for (int i = 0; i < 5; ++i) {
    if (pos_ >= in_.size()) return end_of_buffer();
    const uint8_t b = in_[pos_++];
    if (i == 4 && b > 0x0F) return fail(ErrorKind::corrupt, std::string(kBadVarint));
    v |= static_cast<uint32_t>(b & 0x7F) << (7 * i);
    if (!(b & 0x80)) return v;
  }
  return fail(ErrorKind::corrupt, std::string(kBadVarint));
}

common::Result<bool> Decoder::boolean() {
  if (pos_ >= in_.size()) return end_of_buffer();
  const uint8_t b = in_[pos_++];
  if (b > 1) return fail(ErrorKind::corrupt, std::string(kBadBool));
  return b == 1;
}

common::Result<Bytes> Decoder::bytes() {
  auto n = u64();
  if (!n) return std::unexpected(std::move(n).error());
  if (*n > remaining()) return end_of_buffer();
  Bytes out(in_.begin() + static_cast<ptrdiff_t>(pos_), in_.begin() + static_cast<ptrdiff_t>(pos_ + *n));
  pos_ += static_cast<size_t>(*n);
  return out;
}

common::Result<std::string> Decoder::text() {
  auto n = u64();
  if (!n) return std::unexpected(std::move(n).error());
  if (*n > remaining()) return end_of_buffer();
  std::string out(reinterpret_cast<const char*>(in_.data()) + pos_, static_cast<size_t>(*n));
  pos_ += static_cast<size_t>(*n);
  if (!common::is_valid_utf8(out)) return fail(ErrorKind::corrupt, std::string(kBadUtf8));
  return out;
}

common::Result<uint32_t> Decoder::variant(uint32_t variants) {
  auto i = u32();
  if (!i) return i;
  if (*i >= variants) return fail(ErrorKind::corrupt, fmt::format("unknown variant index {}", *i));
  return *i;
}

common::Result<bool> Decoder::option() {
  if (pos_ >= in_.size()) return end_of_buffer();
  const uint8_t b = in_[pos_++];
  if (b > 1) return fail(ErrorKind::corrupt, std::string(kBadOption));
  return b == 1;
}

common::Result<uint64_t> Decoder::count(size_t& reserve, size_t element_size) {
  auto n = u64();
  if (!n) return n;
  // Every element takes at least one byte, and nothing is reserved past the
  // bytes that could hold it.
  const uint64_t cap = std::min<uint64_t>(remaining(), kMaxReserve / std::max<size_t>(element_size, 1));
  reserve = static_cast<size_t>(std::min<uint64_t>(*n, cap));
  return *n;
}

asio::awaitable<platform::transport::StreamResult<size_t>> poll_read(FramedRecv& source) {
  uint8_t scratch[kReadChunk] = {};
  auto got = co_await source.stream->read(scratch);
  if (got && *got > 0) {
    if (!source.first_byte) source.first_byte = std::chrono::steady_clock::now();
    source.buffer.insert(source.buffer.end(), scratch, scratch + *got);
    source.read_total += *got;
  }
  co_return got;
}

asio::awaitable<common::Result<std::span<const uint8_t>>> next_frame(FramedRecv& source, uint32_t cap) {
  for (;;) {
    auto& b = source.buffer;
    if (b.size() >= 4) {
      const uint32_t n = static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
                         static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24;
      if (n > cap) co_return fail(ErrorKind::resource_exhausted, fmt::format("frame too large: {}", n));
      if (b.size() - 4 >= n) co_return std::span<const uint8_t>(b.data() + 4, n);
    }
    auto got = co_await poll_read(source);
    if (!got) co_return std::unexpected(got.error().to_error());
    if (*got == 0) co_return fail(ErrorKind::unavailable, "stream closed");
  }
}

void consume(FramedRecv& source, std::span<const uint8_t> payload) {
  source.buffer.erase(source.buffer.begin(),
                      source.buffer.begin() + 4 + static_cast<ptrdiff_t>(payload.size()));
}

asio::awaitable<common::Result<void>> write_frame(platform::transport::SendStream& out, Bytes payload,
                                                  uint32_t cap) {
  if (payload.size() > cap)
    co_return fail(ErrorKind::resource_exhausted, fmt::format("frame too large to send: {}", payload.size()));
  const auto n = static_cast<uint32_t>(payload.size());
  const std::array<uint8_t, 4> header = {static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8),
                                         static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 24)};
  const std::span<const uint8_t> pieces[2] = {header, payload};
  size_t written = 0;
  auto r = co_await out.write_all_chunks(pieces, written);
  if (!r) co_return std::unexpected(r.error().to_error());
  co_return common::Result<void>{};
}

std::string quoted(std::string_view text) {
  return common::debug_quoted(text);
}

std::string byte_list(std::span<const uint8_t> bytes) {
  std::string out = "[";
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(bytes[i]);
  }
  out += ']';
  return out;
}

}  // namespace rovuvirod::blobs::wire
