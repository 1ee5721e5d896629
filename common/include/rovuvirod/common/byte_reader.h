// Field reads over hostile bytes: fixed-width integers and IEEE floats at an
// offset, little-endian unless the reader is told otherwise (TIFF's "MM").
//
// Every read is checked against the end of the bytes, and offsets near 2^64
// cannot wrap. A read that would pass the end yields 0 (an empty span, an
// empty slice) and is remembered: the reader latches its first truncation,
// which the caller checks once after a group of reads (`truncated()`) and
// turns into its own "truncated" failure, distinct from a bad header or a
// bad version. Reads that stay inside are unaffected by an earlier failure.
//
// A reader borrows the bytes and never owns them; it is a small value, so a
// record is read through a `slice` of its own.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <type_traits>

#include "rovuvirod/common/error.h"

namespace rovuvirod::common {

static_assert(std::endian::native == std::endian::little || std::endian::native == std::endian::big);

// The first read that would have passed the end.
struct Truncated {
  std::uint64_t offset = 0;  // where it started
  std::uint64_t wanted = 0;  // how many bytes it needed
  std::uint64_t size = 0;    // how many bytes the reader has

  friend bool operator==(const Truncated&, const Truncated&) = default;
};

// corrupt "truncated: {wanted} bytes at offset {offset} of {size}".
inline Error truncation_error(const Truncated& t) {
  return Error{ErrorKind::corrupt, "truncated: " + std::to_string(t.wanted) + " bytes at offset " +
                                       std::to_string(t.offset) + " of " + std::to_string(t.size)};
}

class ByteReader {
 public:
  constexpr ByteReader() = default;
  constexpr explicit ByteReader(std::span<const std::uint8_t> bytes, std::endian order = std::endian::little)
      : bytes_(bytes), order_(order) {}

  constexpr std::uint64_t size() const { return bytes_.size(); }
  constexpr std::span<const std::uint8_t> bytes() const { return bytes_; }
  constexpr std::endian order() const { return order_; }

  // Whether n bytes at `offset` lie inside.
  constexpr bool fits(std::uint64_t offset, std::uint64_t n) const {
    return offset <= bytes_.size() && n <= bytes_.size() - offset;
  }

  std::uint8_t u8(std::uint64_t offset) { return load<std::uint8_t>(offset); }
  std::uint16_t u16(std::uint64_t offset) { return load<std::uint16_t>(offset); }
  std::uint32_t u32(std::uint64_t offset) { return load<std::uint32_t>(offset); }
  std::uint64_t u64(std::uint64_t offset) { return load<std::uint64_t>(offset); }
  std::int16_t i16(std::uint64_t offset) { return static_cast<std::int16_t>(u16(offset)); }
  std::int32_t i32(std::uint64_t offset) { return static_cast<std::int32_t>(u32(offset)); }
  std::int64_t i64(std::uint64_t offset) { return static_cast<std::int64_t>(u64(offset)); }
  float f32(std::uint64_t offset) { return std::bit_cast<float>(u32(offset)); }
  double f64(std::uint64_t offset) { return std::bit_cast<double>(u64(offset)); }

  // The n bytes at `offset`; empty when they pass the end.
  std::span<const std::uint8_t> span(std::uint64_t offset, std::uint64_t n) {
    if (!fits(offset, n)) {
      note_truncation(offset, n);
      return {};
    }
    return bytes_.subspan(offset, n);
  }

  // A reader over the n bytes at `offset`, in the same byte order. When they
  // pass the end, this reader latches the truncation and the slice is empty
  // and starts out truncated, so checking either one is enough.
  ByteReader slice(std::uint64_t offset, std::uint64_t n) {
    if (!fits(offset, n)) {
      note_truncation(offset, n);
      ByteReader empty({}, order_);
      empty.truncation_ = truncation_;
      return empty;
    }
    return ByteReader(bytes_.subspan(offset, n), order_);
  }

  bool truncated() const { return truncation_.has_value(); }
  const std::optional<Truncated>& truncation() const { return truncation_; }
  // Nothing, or the first truncation as a corrupt error.
  Status status() const {
    if (truncation_) return std::unexpected(truncation_error(*truncation_));
    return {};
  }

 private:
  template <class T>
  T load(std::uint64_t offset) {
    static_assert(std::is_unsigned_v<T>);
    if (!fits(offset, sizeof(T))) [[unlikely]] {
      note_truncation(offset, sizeof(T));
      return 0;
    }
    T value;
    std::memcpy(&value, bytes_.data() + offset, sizeof(T));
    if constexpr (sizeof(T) > 1)
      if (order_ != std::endian::native) value = std::byteswap(value);
    return value;
  }

  void note_truncation(std::uint64_t offset, std::uint64_t n) {
    if (!truncation_) truncation_ = Truncated{offset, n, bytes_.size()};
  }

  std::span<const std::uint8_t> bytes_{};
  std::endian order_ = std::endian::little;
  std::optional<Truncated> truncation_{};
};

}  // namespace rovuvirod::common
