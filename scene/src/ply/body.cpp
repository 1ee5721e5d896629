// The PLY body cursor: scalars, integers, rows, fit checks and skips over
// ASCII and both binary byte orders.
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "ply/ply.h"
#include "rovuvirod/common/error.h"
#include "rovuvirod/common/utf8.h"
#include "rovuvirod/scene/context.h"

namespace rovuvirod::scene::ply {
namespace {

std::unexpected<DecodeFailure> truncated() {
  return job::fail(DecodeFailure::corrupt("PLY body: truncated"));
}

template <class T>
T bits_as(std::uint64_t bits) {
  if constexpr (sizeof(T) == 4) {
    const auto narrow = static_cast<std::uint32_t>(bits);
    T value;
    std::memcpy(&value, &narrow, 4);
    return value;
  } else {
    T value;
    std::memcpy(&value, &bits, 8);
    return value;
  }
}

// The value at p, which holds at least the type's size.
double decode(const std::uint8_t* p, PlyType type, bool big_endian) {
  const std::uint64_t size = type_size(type);
  std::uint64_t bits = 0;
  if (big_endian) {
    for (std::uint64_t i = 0; i < size; ++i) bits = bits << 8 | p[i];
  } else {
    for (std::uint64_t i = size; i-- > 0;) bits = bits << 8 | p[i];
  }
  switch (type) {
    case PlyType::i8:
      return static_cast<std::int8_t>(bits);
    case PlyType::u8:
      return static_cast<std::uint8_t>(bits);
    case PlyType::i16:
      return static_cast<std::int16_t>(bits);
    case PlyType::u16:
      return static_cast<std::uint16_t>(bits);
    case PlyType::i32:
      return static_cast<std::int32_t>(bits);
    case PlyType::u32:
      return static_cast<std::uint32_t>(bits);
    case PlyType::f32:
      return bits_as<float>(bits);
    case PlyType::f64:
      return bits_as<double>(bits);
  }
  return 0;
}

bool all_scalars(const PlyElement& element) {
  for (const PlyProperty& p : element.properties)
    if (p.is_list()) return false;
  return true;
}

std::uint64_t remaining(const PlyCursor& c) {
  return c.position >= c.bytes.size() ? 0 : c.bytes.size() - c.position;
}

}  // namespace

DecodeResult<std::string_view> next_token(PlyCursor& cursor) {
  AsciiCursor ascii{cursor.bytes, static_cast<std::size_t>(cursor.position)};
  const auto token = next_ascii_token(ascii);
  cursor.position = ascii.position;
  if (!token) return truncated();
  if (!common::is_valid_utf8(*token)) return job::fail(DecodeFailure::corrupt("PLY body: non-ASCII token"));
  return *token;
}

DecodeResult<double> read_scalar(PlyCursor& cursor, PlyType type) {
  if (cursor.format == PlyFormat::ascii) {
    const std::string_view token = ROVU_TRY(next_token(cursor));
    const auto value = parse_decimal(token);
    if (!value)
      return job::fail(
          DecodeFailure::corrupt(fmt::format("PLY body: `{}` is not a number", job::cap_text(token))));
    return *value;
  }
  const std::uint64_t size = type_size(type);
  if (remaining(cursor) < size) return truncated();
  const double value =
      decode(cursor.bytes.data() + cursor.position, type, cursor.format == PlyFormat::binary_big_endian);
  cursor.position += size;
  return value;
}

DecodeResult<std::int64_t> read_integer(PlyCursor& cursor, PlyType type) {
  const double value = ROVU_TRY(read_scalar(cursor, type));
  if (!std::isfinite(value) || std::fabs(value) > 9e15 || value != std::trunc(value))
    return job::fail(DecodeFailure::corrupt("PLY body: integer expected"));
  return static_cast<std::int64_t>(value);
}

std::uint64_t min_row_size(const PlyElement& element) {
  std::uint64_t size = 0;
  for (const PlyProperty& p : element.properties)
    size += type_size(p.is_list() ? *p.count_type : p.value_type);
  return size;
}

DecodeStatus read_row(PlyCursor& cursor, const PlyElement& element, std::span<double> values,
                      std::optional<std::size_t> capture, std::vector<std::int64_t>& captured) {
  captured.clear();
  const bool binary = cursor.format != PlyFormat::ascii;
  const bool big_endian = cursor.format == PlyFormat::binary_big_endian;
  const auto& properties = element.properties;
  if (binary && !capture && all_scalars(element)) {
    // One bounds check for the whole row.
    const std::uint64_t size = min_row_size(element);
    if (remaining(cursor) < size) return truncated();
    const std::uint8_t* p = cursor.bytes.data() + cursor.position;
    for (std::size_t i = 0; i < properties.size(); ++i) {
      values[i] = decode(p, properties[i].value_type, big_endian);
      p += type_size(properties[i].value_type);
    }
    cursor.position += size;
    return {};
  }
  for (std::size_t i = 0; i < properties.size(); ++i) {
    const PlyProperty& property = properties[i];
    if (!property.is_list()) {
      values[i] = ROVU_TRY(read_scalar(cursor, property.value_type));
      continue;
    }
    const std::int64_t length = ROVU_TRY(read_integer(cursor, *property.count_type));
    if (length < 0 || length > kPlyListLimit)
      return job::fail(DecodeFailure::corrupt(fmt::format("PLY list of {} items", length)));
    values[i] = 0;
    if (capture && *capture == i) {
      for (std::int64_t k = 0; k < length; ++k)
        captured.push_back(ROVU_TRY(read_integer(cursor, property.value_type)));
    } else if (binary) {
      const std::uint64_t skip = static_cast<std::uint64_t>(length) * type_size(property.value_type);
      if (remaining(cursor) < skip) return truncated();
      cursor.position += skip;
    } else {
      for (std::int64_t k = 0; k < length; ++k) ROVU_TRY(next_token(cursor));
    }
  }
  return {};
}

DecodeStatus check_element_fits(const PlyCursor& cursor, const PlyElement& element) {
  if (cursor.format == PlyFormat::ascii) return {};
  const std::uint64_t row = min_row_size(element);
  if (row != 0 && element.count > remaining(cursor) / row)
    return job::fail(DecodeFailure::corrupt(fmt::format("PLY `{}` element: truncated", element.name)));
  return {};
}

DecodeStatus skip_element(PlyCursor& cursor, const PlyElement& element) {
  if (element.properties.empty()) return {};
  ROVU_TRY(check_element_fits(cursor, element));
  if (cursor.format != PlyFormat::ascii && all_scalars(element)) {
    // check_element_fits bounded row size x count by the remaining bytes.
    cursor.position += min_row_size(element) * element.count;
    return {};
  }
  std::vector<double> scratch(element.properties.size());
  std::vector<std::int64_t> none;
  for (std::uint64_t r = 0; r < element.count; ++r)
    ROVU_TRY(read_row(cursor, element, scratch, std::nullopt, none));
  return {};
}

}  // namespace rovuvirod::scene::ply
