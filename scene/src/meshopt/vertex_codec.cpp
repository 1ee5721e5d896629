// Vertex codec version 1, and the dispatch of the other codecs to the
// system library.
//
// The stream: the header byte 0xa1; one block per 256 elements or fewer
// (fewer for wide elements, see block_elements); a tail at the very end that
// holds the baseline element and one mode byte per 4-byte channel, padded in
// front to at least 24 bytes. A block holds one control byte per 4 bytes of
// the element (2 bits per byte, lowest first), then one byte stream per byte
// of the element:
//   control 0: byte groups of 0, 1, 2 or 4 bits,
//   control 1: byte groups of 1, 2, 4 or 8 bits,
//   control 2: all zeros, nothing stored,
//   control 3: the block's bytes stored as they are.
// A grouped stream has a 2-bit width code per group of 16 values (four to a
// header byte, lowest first), then each group: 16 values packed at that
// width (most significant bits first, except 1-bit groups, least significant
// first), where the largest value of the width escapes to a byte stored after
// the group's packed bytes. The values are deltas from the previous element,
// per channel by its mode: 0 bytes (zigzag), 1 16-bit words (zigzag), 2
// 32-bit exclusive-or rotated left by the mode's high nibble.
#include "meshopt/meshopt.h"

#include <meshoptimizer.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

namespace rovuvirod::scene::meshopt {
namespace {

constexpr std::size_t kGroupSize = 16;
// The most a group can consume (4-bit codes: 8 packed bytes and 16 escapes);
// checked before each group, so a group never reads past the end.
constexpr std::size_t kGroupDecodeLimit = 24;
constexpr std::size_t kBlockBytes = 8192;
constexpr std::size_t kBlockMaxElements = 256;
constexpr std::size_t kTailMinimum = 24;
constexpr std::uint8_t kHeaderV1 = 0xa1;

bool valid_stride(std::size_t stride) {
  return stride >= 4 && stride <= 256 && stride % 4 == 0;
}

bool fits(std::size_t count, std::size_t stride, std::size_t size) {
  return count <= size / stride;
}

std::size_t block_elements(std::size_t stride) {
  return std::min((kBlockBytes / stride) & ~(kGroupSize - 1), kBlockMaxElements);
}

// One group of 16 values of `bits` width from data[pos], at least
// kGroupDecodeLimit bytes of which are readable; the position after it.
std::size_t decode_group(const std::uint8_t* data, std::size_t pos, std::uint8_t* out, unsigned bits) {
  switch (bits) {
    case 0:
      std::memset(out, 0, kGroupSize);
      return pos;
    case 8:
      std::memcpy(out, data + pos, kGroupSize);
      return pos + kGroupSize;
    case 1: {
      const std::uint8_t* packed = data + pos;
      std::size_t escape = pos + 2;
      for (std::size_t i = 0; i < kGroupSize; ++i) {
        const unsigned v = (packed[i / 8] >> (i % 8)) & 1u;
        out[i] = v ? data[escape++] : 0;
      }
      return escape;
    }
    default: {  // 2 or 4
      const std::uint8_t* packed = data + pos;
      const unsigned sentinel = (1u << bits) - 1;
      const unsigned per_byte = 8 / bits;
      std::size_t escape = pos + 2 * bits;
      for (std::size_t i = 0; i < kGroupSize; ++i) {
        const unsigned shift = 8 - bits - (i % per_byte) * bits;
        const unsigned v = (packed[i / per_byte] >> shift) & sentinel;
        out[i] = v == sentinel ? data[escape++] : static_cast<std::uint8_t>(v);
      }
      return escape;
    }
  }
}

// One byte stream of a block into `out` (room for `count` rounded up to 16);
// false when the data runs out.
bool decode_stream(std::span<const std::uint8_t> data, std::size_t& pos, std::uint8_t* out, std::size_t count,
                   unsigned control) {
  static constexpr std::uint8_t kWidths[2][4] = {{0, 1, 2, 4}, {1, 2, 4, 8}};
  const std::size_t size = data.size();
  if (control == 2) {
    std::memset(out, 0, count);
    return true;
  }
  if (control == 3) {
    if (size - pos < count) return false;
    std::memcpy(out, data.data() + pos, count);
    pos += count;
    return true;
  }
  const std::size_t groups = (count + kGroupSize - 1) / kGroupSize;
  const std::size_t header_size = (groups + 3) / 4;
  if (size - pos < header_size) return false;
  const std::uint8_t* header = data.data() + pos;
  pos += header_size;
  for (std::size_t g = 0; g < groups; ++g) {
    if (size - pos < kGroupDecodeLimit) return false;
    const unsigned code = (header[g / 4] >> ((g % 4) * 2)) & 3u;
    pos = decode_group(data.data(), pos, out + g * kGroupSize, kWidths[control][code]);
  }
  return true;
}

std::uint8_t unzigzag8(std::uint8_t v) {
  return static_cast<std::uint8_t>((v >> 1) ^ -(v & 1));
}
std::uint16_t unzigzag16(std::uint16_t v) {
  return static_cast<std::uint16_t>((v >> 1) ^ -(v & 1));
}
std::uint32_t rotate_right(std::uint32_t v, unsigned r) {
  r &= 31;
  return r == 0 ? v : (v >> r) | (v << (32 - r));
}

}  // namespace

int decode_vertex_buffer_v1(std::span<std::uint8_t> out, std::size_t count, std::size_t stride,
                            std::span<const std::uint8_t> encoded) {
  if (!valid_stride(stride) || !fits(count, stride, out.size())) return kBadArguments;
  const std::size_t size = encoded.size();
  if (size < 1) return kMalformed;
  if (encoded[0] != kHeaderV1) return kBadHeader;
  const std::size_t channels = stride / 4;
  const std::size_t tail = std::max(stride + channels, kTailMinimum);
  if (size < 1 + tail) return kMalformed;

  std::array<std::uint8_t, 256> last{};
  std::memcpy(last.data(), encoded.data() + size - stride - channels, stride);
  const std::uint8_t* modes = encoded.data() + size - channels;
  for (std::size_t c = 0; c < channels; ++c)
    if ((modes[c] & 15) > 2) return kMalformed;

  const std::size_t block_max = block_elements(stride);
  // One byte stream per byte of the element, each with room for a block.
  std::vector<std::uint8_t> streams(stride * kBlockMaxElements);
  std::size_t pos = 1;
  for (std::size_t first = 0; first < count; first += block_max) {
    const std::size_t n = std::min(block_max, count - first);
    if (size - pos < channels) return kMalformed;
    const std::uint8_t* control = encoded.data() + pos;
    pos += channels;
    for (std::size_t k = 0; k < stride; ++k) {
      const unsigned c = (control[k / 4] >> ((k % 4) * 2)) & 3u;
      if (!decode_stream(encoded, pos, streams.data() + k * kBlockMaxElements, n, c)) return kMalformed;
    }
    std::uint8_t* dst = out.data() + first * stride;
    for (std::size_t c = 0; c < channels; ++c) {
      const std::size_t k = c * 4;
      const std::uint8_t* s0 = streams.data() + k * kBlockMaxElements;
      const std::uint8_t* s1 = s0 + kBlockMaxElements;
      const std::uint8_t* s2 = s1 + kBlockMaxElements;
      const std::uint8_t* s3 = s2 + kBlockMaxElements;
      switch (modes[c] & 15) {
        case 0: {
          std::uint8_t v0 = last[k], v1 = last[k + 1], v2 = last[k + 2], v3 = last[k + 3];
          for (std::size_t i = 0; i < n; ++i) {
            std::uint8_t* e = dst + i * stride + k;
            e[0] = v0 = static_cast<std::uint8_t>(v0 + unzigzag8(s0[i]));
            e[1] = v1 = static_cast<std::uint8_t>(v1 + unzigzag8(s1[i]));
            e[2] = v2 = static_cast<std::uint8_t>(v2 + unzigzag8(s2[i]));
            e[3] = v3 = static_cast<std::uint8_t>(v3 + unzigzag8(s3[i]));
          }
          last[k] = v0, last[k + 1] = v1, last[k + 2] = v2, last[k + 3] = v3;
          break;
        }
        case 1: {
          std::uint16_t lo = static_cast<std::uint16_t>(last[k] | last[k + 1] << 8);
          std::uint16_t hi = static_cast<std::uint16_t>(last[k + 2] | last[k + 3] << 8);
          for (std::size_t i = 0; i < n; ++i) {
            lo = static_cast<std::uint16_t>(lo + unzigzag16(static_cast<std::uint16_t>(s0[i] | s1[i] << 8)));
            hi = static_cast<std::uint16_t>(hi + unzigzag16(static_cast<std::uint16_t>(s2[i] | s3[i] << 8)));
            std::uint8_t* e = dst + i * stride + k;
            e[0] = static_cast<std::uint8_t>(lo), e[1] = static_cast<std::uint8_t>(lo >> 8);
            e[2] = static_cast<std::uint8_t>(hi), e[3] = static_cast<std::uint8_t>(hi >> 8);
          }
          last[k] = static_cast<std::uint8_t>(lo), last[k + 1] = static_cast<std::uint8_t>(lo >> 8);
          last[k + 2] = static_cast<std::uint8_t>(hi), last[k + 3] = static_cast<std::uint8_t>(hi >> 8);
          break;
        }
        default: {
          const unsigned rotation = modes[c] >> 4;
          std::uint32_t v =
              static_cast<std::uint32_t>(last[k]) | static_cast<std::uint32_t>(last[k + 1]) << 8 |
              static_cast<std::uint32_t>(last[k + 2]) << 16 | static_cast<std::uint32_t>(last[k + 3]) << 24;
          for (std::size_t i = 0; i < n; ++i) {
            const std::uint32_t d =
                static_cast<std::uint32_t>(s0[i]) | static_cast<std::uint32_t>(s1[i]) << 8 |
                static_cast<std::uint32_t>(s2[i]) << 16 | static_cast<std::uint32_t>(s3[i]) << 24;
            v ^= rotate_right(d, rotation);
            std::uint8_t* e = dst + i * stride + k;
            e[0] = static_cast<std::uint8_t>(v), e[1] = static_cast<std::uint8_t>(v >> 8);
            e[2] = static_cast<std::uint8_t>(v >> 16), e[3] = static_cast<std::uint8_t>(v >> 24);
          }
          for (int j = 0; j < 4; ++j) last[k + j] = static_cast<std::uint8_t>(v >> (8 * j));
          break;
        }
      }
    }
  }
  return size - pos == tail ? kDecoded : kSizeMismatch;
}

int decode_vertex_buffer(std::span<std::uint8_t> out, std::size_t count, std::size_t stride,
                         std::span<const std::uint8_t> encoded) {
  if (!valid_stride(stride) || !fits(count, stride, out.size())) return kBadArguments;
  if (!encoded.empty() && encoded[0] == kHeaderV1)
    return decode_vertex_buffer_v1(out, count, stride, encoded);
  return meshopt_decodeVertexBuffer(out.data(), count, stride, encoded.data(), encoded.size());
}

int decode_index_buffer(std::span<std::uint8_t> out, std::size_t count, std::size_t index_size,
                        std::span<const std::uint8_t> encoded) {
  if ((index_size != 2 && index_size != 4) || count % 3 != 0 || !fits(count, index_size, out.size()))
    return kBadArguments;
  return meshopt_decodeIndexBuffer(out.data(), count, index_size, encoded.data(), encoded.size());
}

int decode_index_sequence(std::span<std::uint8_t> out, std::size_t count, std::size_t index_size,
                          std::span<const std::uint8_t> encoded) {
  if ((index_size != 2 && index_size != 4) || !fits(count, index_size, out.size())) return kBadArguments;
  return meshopt_decodeIndexSequence(out.data(), count, index_size, encoded.data(), encoded.size());
}

bool decode_filter_oct(std::span<std::uint8_t> data, std::size_t count, std::size_t stride) {
  if ((stride != 4 && stride != 8) || !fits(count, stride, data.size())) return false;
  meshopt_decodeFilterOct(data.data(), count, stride);
  return true;
}

bool decode_filter_quat(std::span<std::uint8_t> data, std::size_t count, std::size_t stride) {
  if (stride != 8 || !fits(count, stride, data.size())) return false;
  meshopt_decodeFilterQuat(data.data(), count, stride);
  return true;
}

bool decode_filter_exp(std::span<std::uint8_t> data, std::size_t count, std::size_t stride) {
  if (!valid_stride(stride) || !fits(count, stride, data.size())) return false;
  meshopt_decodeFilterExp(data.data(), count, stride);
  return true;
}

}  // namespace rovuvirod::scene::meshopt
