// The building blocks of crate files: the bounds-checked byte cursor with
// its error texts, the crate integer coding and the LZ4 blob framing.
//
// Every decoder here reads bytes as if they were hostile: every read is
// checked against the end, no count from the file sizes an allocation
// before the bytes it implies are found, and output buffers are capped.
#pragma once

#include <cstdint>
#include <cstring>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "large_arrays.h"
#include "rovuvirod/common/error.h"
#include "rovuvirod/usd/usdc/crate_error.h"

namespace rovuvirod::usd::usdc {

template <class T>
using CrateResult = common::Expected<T, CrateError>;

template <class... Args>
std::unexpected<CrateError> corrupt(fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected(CrateError(CrateError::Corrupt{fmt::format(f, std::forward<Args>(args)...)}));
}
template <class... Args>
std::unexpected<CrateError> unsupported(fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected(CrateError(CrateError::Unsupported{fmt::format(f, std::forward<Args>(args)...)}));
}
// Wraps the error of a failed result in a read context.
inline std::unexpected<CrateError> in_context(std::string what, CrateError inner) {
  return std::unexpected(CrateError::context(std::move(what), std::move(inner)));
}

// "{n} bytes at offset {pos} reach past the {len}-byte stream".
CrateError past_end(uint64_t n, uint64_t pos, uint64_t len);

class ByteCursor {
 public:
  explicit ByteCursor(std::span<const uint8_t> bytes) : bytes_(bytes) {}

  uint64_t pos() const { return pos_; }
  uint64_t size() const { return bytes_.size(); }
  std::span<const uint8_t> bytes() const { return bytes_; }
  uint64_t remaining() const { return pos_ <= bytes_.size() ? bytes_.size() - pos_ : 0; }
  // "offset {} is past the {}-byte stream" beyond the end; the end itself is allowed.
  CrateResult<void> seek(uint64_t offset);
  void set_pos(uint64_t offset) { pos_ = offset; }

  // A little-endian number of a trivially copyable type; the error names it.
  template <class T>
  CrateResult<T> read(std::string_view type_name) {
    if (remaining() < sizeof(T))
      return in_context(fmt::format("pod {}", type_name), past_end(sizeof(T), pos_, size()));
    T v;
    std::memcpy(&v, bytes_.data() + pos_, sizeof(T));
    pos_ += sizeof(T);
    return v;
  }
  CrateResult<uint64_t> u64() { return read<uint64_t>("u64"); }
  CrateResult<uint32_t> u32() { return read<uint32_t>("u32"); }
  CrateResult<int64_t> i64() { return read<int64_t>("i64"); }
  // n elements of w bytes in one piece ("vec" context); the position moves past them.
  CrateResult<std::span<const uint8_t>> take(uint64_t n, uint64_t w);
  // n elements of T copied out.
  template <class T>
  CrateResult<std::vector<T>> read_vec(uint64_t n) {
    auto raw = take(n, sizeof(T));
    if (!raw) return std::unexpected(std::move(raw.error()));
    return array_from_bytes<T>(*raw);
  }

 private:
  std::span<const uint8_t> bytes_;
  uint64_t pos_ = 0;
};

// ---- LZ4 blobs ------------------------------------------------------------------

// The largest input one LZ4 block can hold.
uint64_t max_block_input();
// The chunk-count byte 0 followed by one LZ4 block of the input; inputs too
// large for one block are refused (an invalid argument) with the message of
// the encode error.
common::Result<std::vector<uint8_t>> compress_chunks(std::span<const uint8_t> bytes, uint64_t max_input);
// Decodes framed bytes into out; returns the decoded length.
CrateResult<size_t> decompress_chunks(std::span<const uint8_t> framed, std::span<uint8_t> out);
// Reads a u64 size and that many framed bytes, decoded into at most
// min(expected, 255 n + 64, 4 GiB) bytes.
CrateResult<ScratchBytes> read_compressed_bytes(ByteCursor& cursor, uint64_t expected);

// ---- the crate integer coding ------------------------------------------------------

int64_t most_common_delta(std::span<const int64_t> deltas);
std::vector<uint8_t> encode_u32s(std::span<const uint32_t> values);
std::vector<uint8_t> encode_i32s(std::span<const int32_t> values);
std::vector<uint8_t> encode_ints64(std::span<const uint64_t> values);

// 4 + ceil(n / 4) + 4 n (saturating); 0 for n = 0.
uint64_t working_space32(uint64_t n);
uint64_t working_space64(uint64_t n);
// Decodes n 32-bit or 64-bit integers from coded bytes.
CrateResult<std::vector<uint32_t>> decode_ints32(std::span<const uint8_t> coded, uint64_t n);
CrateResult<std::vector<uint64_t>> decode_ints64(std::span<const uint8_t> coded, uint64_t n);
CrateResult<std::vector<int64_t>> decode_i64s(std::span<const uint8_t> coded, uint64_t n);
// A compressed integer array at the cursor.
CrateResult<std::vector<uint32_t>> read_compressed_u32s(ByteCursor& cursor, uint64_t n);
CrateResult<std::vector<int32_t>> read_compressed_i32s(ByteCursor& cursor, uint64_t n);

}  // namespace rovuvirod::usd::usdc
