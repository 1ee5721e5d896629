/*
 * Turns integer arrays into the compact delta form of crate files and back, and frames such bytes
 * as LZ4 blobs. Encoding takes the differences between neighbours, finds the most common one, then
 * writes that number, a 2-bit code per element and the differences that need bytes of their own.
 * Reading goes the other way: read_compressed_bytes takes a sized blob from a ByteCursor and
 * decompresses it into capped scratch space, then decode checks that all the coded values are
 * present before it builds the running sums. Malformed input comes back as an error result, and
 * the cursor carries the position from one read to the next.
 */
#include "coding.h"

#include <lz4.h>

#include <algorithm>
#include <array>
#include <climits>
#include <limits>
#include <unordered_map>

#include "large_arrays.h"

namespace rovuvirod::usd::usdc {
namespace {

// Sticks at the 64-bit maximum instead of wrapping, so a size computed from a huge count stays
// huge and still loses to the other limits in a std::min.
uint64_t sat_add(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}
uint64_t sat_mul(uint64_t a, uint64_t b) {
  return b != 0 && a > std::numeric_limits<uint64_t>::max() / b ? std::numeric_limits<uint64_t>::max()
                                                                : a * b;
}

// The shared encoder: deltas in 64-bit arithmetic, widths per code.
template <int kCommonBytes, int W1, int W2, int W3>
std::vector<uint8_t> encode_deltas(std::span<const int64_t> d) {
  // Layout: the common delta, the packed codes, then the values. With widths 1, 2 and 4, the input
  // 5, 6, 7, 300 has deltas 5, 1, 1, 293 and common delta 1. The codes 1, 0, 0, 2 pack into 0x81,
  // so the output is 01 00 00 00, 81, 05, 25 01.
  std::vector<uint8_t> out;
  int64_t common = most_common_delta(d);
  size_t n = d.size();
  out.reserve(kCommonBytes + (n + 3) / 4 + n * 2);
  for (int i = 0; i < kCommonBytes; ++i)
    out.push_back(static_cast<uint8_t>(static_cast<uint64_t>(common) >> (8 * i)));
  size_t codes_at = out.size();
  // The code bytes are zeroed here and filled in by OR below, because the values are appended
  // behind them in the same pass.
  out.resize(codes_at + (n + 3) / 4, 0);
  auto put = [&](int64_t v, int width) {
    for (int i = 0; i < width; ++i) out.push_back(static_cast<uint8_t>(static_cast<uint64_t>(v) >> (8 * i)));
  };
  for (size_t i = 0; i < n; ++i) {
    int64_t v = d[i];
    uint8_t code;
    if (v == common) {
      code = 0;
    } else if (W1 == 1 ? (v >= INT8_MIN && v <= INT8_MAX) : (v >= INT16_MIN && v <= INT16_MAX)) {
      code = 1;
      put(v, W1);
    } else if (W2 == 2 ? (v >= INT16_MIN && v <= INT16_MAX) : (v >= INT32_MIN && v <= INT32_MAX)) {
      code = 2;
      put(v, W2);
    } else {
      code = 3;
      // With W3 = 4 a delta may lie outside the int32 range, as in a step from 0 to 4000000000.
      // Its low 32 bits are enough, because the decoder adds modulo 2^32.
      put(v, W3);
    }
    // The first element of a group of four takes the lowest two bits; decode unpacks in the same
    // order.
    out[codes_at + i / 4] |= static_cast<uint8_t>(code << (2 * (i % 4)));
  }
  return out;
}

// A little-endian value of type V at p.
template <class V>
V load(const uint8_t* p) {
  V v;
  // Copied rather than dereferenced, since the values are packed with mixed widths and p may have
  // no alignment for V.
  std::memcpy(&v, p, sizeof(V));
  return v;
}

// The shared decoder; Sum is the wrapping accumulator type, Out the element type.
template <class Sum, class Common, class V1, class V2, class V3, class Out = Sum>
CrateResult<std::vector<Out>> decode(std::span<const uint8_t> coded, uint64_t n, std::string_view common_name,
                                     std::string_view n1, std::string_view n2, std::string_view n3) {
  // This bound also keeps n + 3 and the start offset below from wrapping.
  if (n >= (uint64_t{1} << 63)) return corrupt("integer count {} overflows", n);
  if (n == 0) return std::vector<Out>();
  ByteCursor head(coded);
  auto common = head.read<Common>(common_name);
  if (!common) return std::unexpected(std::move(common.error()));
  uint64_t code_bytes = (n + 3) / 4;
  uint64_t start = sizeof(Common) + code_bytes;
  if (coded.size() < start) return corrupt("offset {} is past the {}-byte stream", start, coded.size());
  const uint8_t* codes = coded.data() + sizeof(Common);

  // Every value the codes ask for (those of the last byte past n too) must be
  // there before anything is made; the first one missing is refused as a
  // checked read of it would be.
  static constexpr uint64_t kWidth[4] = {0, sizeof(V1), sizeof(V2), sizeof(V3)};
  // Bytes of values one code byte asks for, so four codes cost one comparison. For widths 1, 2 and
  // 4, 0x81 holds the codes 1, 0, 0, 2 and asks for 1 + 2 = 3 bytes.
  static constexpr auto kByteWidth = [] {
    std::array<uint8_t, 256> w{};
    for (int b = 0; b < 256; ++b)
      for (int k = 0; k < 4; ++k) w[b] = static_cast<uint8_t>(w[b] + kWidth[(b >> (2 * k)) & 3]);
    return w;
  }();
  // Stays at or below coded.size() throughout, so the subtractions in this loop cannot wrap.
  uint64_t at = start;
  for (uint64_t b = 0; b < code_bytes; ++b) {
    if (coded.size() - at >= kByteWidth[codes[b]]) {
      at += kByteWidth[codes[b]];
      continue;
    }
    // One of this byte's four codes asks for more than is left.
    for (int k = 0; k < 4; ++k) {
      const int code = (codes[b] >> (2 * k)) & 3;
      if (coded.size() - at < kWidth[code]) {
        // This read is bound to fail and is made for its error alone, which names the type and the
        // offset. Code 0 has width 0 and never gets here, so the last return stands for code 3.
        ByteCursor missing(coded);
        missing.set_pos(at);
        if (code == 1) return std::unexpected(std::move(missing.read<V1>(n1).error()));
        if (code == 2) return std::unexpected(std::move(missing.read<V2>(n2).error()));
        return std::unexpected(std::move(missing.read<V3>(n3).error()));
      }
      at += kWidth[code];
    }
  }

  const uint8_t* values = coded.data() + start;
  const Sum common_delta = static_cast<Sum>(*common);
  // Each element is the running sum. The sums are made a block at a time in
  // a buffer of the decoder's own and then appended: made straight into the
  // array, every element's store could alias the sum, which would then go
  // through memory each time.
  std::vector<Out> out;
  // By now n is at most four times the number of code bytes found in the input, so a false count
  // has already been refused.
  reserve_for_writing(out, static_cast<size_t>(n));
  std::array<Out, 1024> block;
  Sum acc = 0;
  auto add = [&](Sum delta, size_t j) {
    acc = static_cast<Sum>(acc + delta);
    block[j] = static_cast<Out>(acc);
  };
  for (size_t i = 0; i < n;) {
    // i counts over the whole array and j within the block. The block length is a multiple of 4,
    // so full blocks end on a code byte boundary.
    const size_t k = std::min<size_t>(static_cast<size_t>(n) - i, block.size());
    for (size_t j = 0; j < k;) {
      // A code byte of four common deltas, the usual case, at once.
      if (i % 4 == 0 && k - j >= 4 && codes[i / 4] == 0) {
        // The test for four remaining elements matters at the end: with n = 5 the second code byte
        // has three unused codes, which must not produce elements.
        for (size_t q = 0; q < 4; ++q) add(common_delta, j + q);
        i += 4;
        j += 4;
        continue;
      }
      switch ((codes[i / 4] >> (2 * (i % 4))) & 3) {
        case 0:
          add(common_delta, j);
          break;
        case 1:
          // The signed load is widened to 64 bits before the cast to Sum, so a stored -1 becomes
          // all ones and the unsigned addition steps back by one.
          add(static_cast<Sum>(static_cast<int64_t>(load<V1>(values))), j);
          values += sizeof(V1);
          break;
        case 2:
          add(static_cast<Sum>(static_cast<int64_t>(load<V2>(values))), j);
          values += sizeof(V2);
          break;
        default:
          add(static_cast<Sum>(static_cast<int64_t>(load<V3>(values))), j);
          values += sizeof(V3);
          break;
      }
      ++i;
      ++j;
    }
    out.insert(out.end(), block.begin(), block.begin() + static_cast<ptrdiff_t>(k));
  }
  return out;
}

}  // namespace

CrateError past_end(uint64_t n, uint64_t pos, uint64_t len) {
  return CrateError(
      CrateError::Corrupt{fmt::format("{} bytes at offset {} reach past the {}-byte stream", n, pos, len)});
}

CrateResult<void> ByteCursor::seek(uint64_t offset) {
  // A refused seek leaves the position where it was.
  if (offset > bytes_.size()) return corrupt("offset {} is past the {}-byte stream", offset, bytes_.size());
  pos_ = offset;
  return {};
}

CrateResult<std::span<const uint8_t>> ByteCursor::take(uint64_t n, uint64_t w) {
  // An empty request succeeds at any position. For the others, the product is checked for overflow
  // before it is compared with the remaining bytes, and the position moves on success alone.
  if (n == 0) return std::span<const uint8_t>();
  if (w != 0 && n > std::numeric_limits<uint64_t>::max() / w)
    return corrupt("vector of {} elements overflows", n);
  uint64_t total = n * w;
  if (remaining() < total) return in_context("vec", past_end(total, pos_, size()));
  auto out = bytes_.subspan(static_cast<size_t>(pos_), static_cast<size_t>(total));
  pos_ += total;
  return out;
}

// ---- LZ4 blobs ------------------------------------------------------------------

uint64_t max_block_input() {
  return LZ4_MAX_INPUT_SIZE;
}

common::Result<std::vector<uint8_t>> compress_chunks(std::span<const uint8_t> bytes, uint64_t max_input) {
  // A caller can lower the limit but not raise it above what LZ4 accepts, which also makes the
  // cast to int below lossless.
  max_input = std::min<uint64_t>(max_input, LZ4_MAX_INPUT_SIZE);
  if (bytes.size() > max_input)
    return common::fail(common::ErrorKind::invalid_argument,
                        fmt::format("a blob of {} bytes is too large for one LZ4 block (at most {})",
                                    bytes.size(), max_input));
  int n = static_cast<int>(bytes.size());
  std::vector<uint8_t> out(1 + static_cast<size_t>(LZ4_compressBound(n)));
  out[0] = 0;  // chunk count: one block
  int written = LZ4_compress_default(reinterpret_cast<const char*>(bytes.data()),
                                     reinterpret_cast<char*>(out.data() + 1), n, LZ4_compressBound(n));
  ROVU_CHECK(written > 0, "LZ4 compresses any input within its bound");
  out.resize(1 + static_cast<size_t>(written));
  return out;
}

CrateResult<size_t> decompress_chunks(std::span<const uint8_t> framed, std::span<uint8_t> out) {
  if (framed.empty()) return corrupt("lz4 block has no chunk count");
  if (framed[0] != 0) return unsupported("Support lz4 chunked decompression");
  auto block = framed.subspan(1);
  if (block.size() > INT_MAX) return std::unexpected(CrateError(DecoderError{DecoderError::Malformed}));
  // The library's interface counts in int: larger outputs fail as any overrun does.
  int capacity = static_cast<int>(std::min<size_t>(out.size(), INT_MAX));
  // LZ4 returns a negative number for malformed input or when the output would exceed the
  // capacity. Otherwise the result is the decoded length, which may be less than out.size().
  int r = LZ4_decompress_safe(reinterpret_cast<const char*>(block.data()),
                              reinterpret_cast<char*>(out.data()), static_cast<int>(block.size()), capacity);
  if (r < 0) return std::unexpected(CrateError(DecoderError{DecoderError::Malformed}));
  return static_cast<size_t>(r);
}

CrateResult<ScratchBytes> read_compressed_bytes(ByteCursor& cursor, uint64_t expected) {
  auto n = cursor.u64();
  if (!n) return std::unexpected(std::move(n.error()));
  if (cursor.remaining() < *n) return std::unexpected(past_end(*n, cursor.pos(), cursor.size()));
  auto framed = cursor.bytes().subspan(static_cast<size_t>(cursor.pos()), static_cast<size_t>(*n));
  // The cursor passes the blob before decoding, so it stands behind the blob even if decompression
  // fails.
  cursor.set_pos(cursor.pos() + *n);
  // LZ4 expands by at most about 255 to 1, so the blob's own size limits the buffer: 10 framed
  // bytes get at most 2614 bytes of room, whatever count the caller expects.
  uint64_t cap = std::min({expected, sat_add(sat_mul(255, *n), 64), uint64_t{1} << 32});
  // The cap bounds the decoder, not the data: the pages past what it writes stay untouched.
  ScratchBytes out(static_cast<size_t>(cap));
  auto len = decompress_chunks(framed, out.room());
  if (!len) return std::unexpected(std::move(len.error()));
  out.keep(*len);
  return out;
}

// ---- the crate integer coding ------------------------------------------------------

int64_t most_common_delta(std::span<const int64_t> deltas) {
  // Without deltas the common one is 0, which is what encode_ints64 writes for an empty array.
  if (deltas.empty()) return 0;
  std::unordered_map<int64_t, uint64_t> counts;
  counts.reserve(std::min<size_t>(deltas.size(), 1 << 16));
  for (int64_t d : deltas) ++counts[d];
  int64_t best = 0;
  uint64_t best_count = 0;
  for (const auto& [d, c] : counts) {
    // Ties go to the smallest delta, so the result does not depend on the map's iteration order:
    // 5, 1, 1, 5 gives 1.
    if (c > best_count || (c == best_count && d < best)) {
      best = d;
      best_count = c;
    }
  }
  return best;
}

// 32-bit values, widened as their type says, coded by their 64-bit deltas.
template <class T>
std::vector<uint8_t> encode32(std::span<const T> values) {
  // An empty array codes to no bytes at all, whereas encode_ints64 still writes its eight bytes of
  // common delta. The two working_space functions agree with this at n = 0.
  if (values.empty()) return {};
  std::vector<int64_t> d(values.size());
  int64_t prev = 0;
  for (size_t i = 0; i < values.size(); ++i) {
    // Subtracting in 64 bits gives the true signed difference for both element types: the uint32
    // values 5, 3 give -2 rather than a huge number.
    d[i] = static_cast<int64_t>(values[i]) - prev;
    prev = values[i];
  }
  return encode_deltas<4, 1, 2, 4>(d);
}

std::vector<uint8_t> encode_u32s(std::span<const uint32_t> values) {
  return encode32(values);
}

std::vector<uint8_t> encode_i32s(std::span<const int32_t> values) {
  return encode32(values);
}

std::vector<uint8_t> encode_ints64(std::span<const uint64_t> values) {
  std::vector<int64_t> d(values.size());
  uint64_t prev = 0;
  for (size_t i = 0; i < values.size(); ++i) {
    // Subtracted as unsigned, where wrapping is defined; the decoder's 64-bit sum wraps back to
    // the same value.
    d[i] = static_cast<int64_t>(values[i] - prev);
    prev = values[i];
  }
  return encode_deltas<8, 2, 4, 8>(d);
}

uint64_t working_space32(uint64_t n) {
  if (n == 0) return 0;
  // The largest coded size of n values, with each one at full width: n = 5 gives 4 + 2 + 20 = 26.
  // The quotient and remainder round up without the overflow that n + 3 could have.
  return sat_add(sat_add(4, (n / 4) + (n % 4 != 0)), sat_mul(4, n));
}

uint64_t working_space64(uint64_t n) {
  return sat_add(sat_add(8, (n / 4) + (n % 4 != 0)), sat_mul(8, n));
}

CrateResult<std::vector<uint32_t>> decode_ints32(std::span<const uint8_t> coded, uint64_t n) {
  return decode<uint32_t, int32_t, int8_t, int16_t, int32_t>(coded, n, "i32", "i8", "i16", "i32");
}

CrateResult<std::vector<uint64_t>> decode_ints64(std::span<const uint8_t> coded, uint64_t n) {
  return decode<uint64_t, int64_t, int16_t, int32_t, int64_t>(coded, n, "i64", "i16", "i32", "i64");
}

CrateResult<std::vector<int64_t>> decode_i64s(std::span<const uint8_t> coded, uint64_t n) {
  // The sum stays unsigned so that it may wrap; just the stored elements are int64_t.
  return decode<uint64_t, int64_t, int16_t, int32_t, int64_t, int64_t>(coded, n, "i64", "i16", "i32", "i64");
}

CrateResult<std::vector<uint32_t>> read_compressed_u32s(ByteCursor& cursor, uint64_t n) {
  // The working space is the most the coding can need for n values, so a blob that decodes to more
  // is refused during decompression.
  auto coded = read_compressed_bytes(cursor, working_space32(n));
  if (!coded) return std::unexpected(std::move(coded.error()));
  return decode_ints32(coded->bytes(), n);
}

CrateResult<std::vector<int32_t>> read_compressed_i32s(ByteCursor& cursor, uint64_t n) {
  auto coded = read_compressed_bytes(cursor, working_space32(n));
  if (!coded) return std::unexpected(std::move(coded.error()));
  return decode<uint32_t, int32_t, int8_t, int16_t, int32_t, int32_t>(coded->bytes(), n, "i32", "i8", "i16",
                                                                      "i32");
}

}  // namespace rovuvirod::usd::usdc
