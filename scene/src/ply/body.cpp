// The PLY body cursor: scalars, integers, rows, fit checks and skips over
// ASCII and both binary byte orders.
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "ply/ply.h"
#include "rovuvirod/common/byte_reader.h"
#include "rovuvirod/common/error.h"
#include "rovuvirod/common/utf8.h"
#include "rovuvirod/scene/context.h"

namespace rovuvirod::scene::ply {
namespace {

std::unexpected<DecodeFailure> truncated() {
  return job::fail(DecodeFailure::corrupt("PLY body: truncated"));
}

// The value of the type at `at` in the row.
double decode(common::ByteReader& row, std::uint64_t at, PlyType type) {
  // Each of these types widens to double without loss, since 32-bit integers fit its 53-bit
  // mantissa. On short data the value means nothing; callers must ask the reader whether it was
  // truncated before using it.
  switch (type) {
    case PlyType::i8:
      // The cast restores the sign: byte 200 becomes -56.
      return static_cast<std::int8_t>(row.u8(at));
    case PlyType::u8:
      return row.u8(at);
    case PlyType::i16:
      return row.i16(at);
    case PlyType::u16:
      return row.u16(at);
    case PlyType::i32:
      return row.i32(at);
    case PlyType::u32:
      return row.u32(at);
    case PlyType::f32:
      return row.f32(at);
    case PlyType::f64:
      return row.f64(at);
  }
  return 0;
}

// The binary body's fields in the file's byte order.
common::ByteReader binary_body(const PlyCursor& c) {
  return common::ByteReader(
      c.bytes, c.format == PlyFormat::binary_big_endian ? std::endian::big : std::endian::little);
}

bool all_scalars(const PlyElement& element) {
  for (const PlyProperty& p : element.properties)
    if (p.is_list()) return false;
  return true;
}

// A position at or past the end gives 0, so the unsigned subtraction cannot wrap to a huge size.
std::uint64_t remaining(const PlyCursor& c) {
  return c.position >= c.bytes.size() ? 0 : c.bytes.size() - c.position;
}

}  // namespace

// Lends the shared position to the ASCII tokenizer and takes it back, so ASCII and binary reads
// advance the same cursor. The position moves even when no token is found. The returned view
// points into the body's bytes.
DecodeResult<std::string_view> next_token(PlyCursor& cursor) {
  AsciiCursor ascii{cursor.bytes, static_cast<std::size_t>(cursor.position)};
  const auto token = next_ascii_token(ascii);
  cursor.position = ascii.position;
  if (!token) return truncated();
  if (!common::is_valid_utf8(*token)) return job::fail(DecodeFailure::corrupt("PLY body: non-ASCII token"));
  return *token;
}

// ASCII text is parsed without looking at the type, so 300 in a u8 property comes back as 300. In
// binary the type chooses both the decoding and the step.
DecodeResult<double> read_scalar(PlyCursor& cursor, PlyType type) {
  if (cursor.format == PlyFormat::ascii) {
    const std::string_view token = ROVU_TRY(next_token(cursor));
    const auto value = parse_decimal(token);
    if (!value)
      return job::fail(
          DecodeFailure::corrupt(fmt::format("PLY body: `{}` is not a number", job::cap_text(token))));
    return *value;
  }
  common::ByteReader body = binary_body(cursor);
  const double value = decode(body, cursor.position, type);
  // Checked before the position moves, so a failed binary read leaves the cursor where it was.
  if (body.truncated()) return truncated();
  cursor.position += type_size(type);
  return value;
}

DecodeResult<std::int64_t> read_integer(PlyCursor& cursor, PlyType type) {
  const double value = ROVU_TRY(read_scalar(cursor, type));
  // 9e15 lies just under 2^53, where a double still holds each integer exactly, and well inside
  // int64, so the cast below is exact. An ASCII `3.0` passes as 3; `3.5`, infinities and NaN are
  // refused.
  if (!std::isfinite(value) || std::fabs(value) > 9e15 || value != std::trunc(value))
    return job::fail(DecodeFailure::corrupt("PLY body: integer expected"));
  return static_cast<std::int64_t>(value);
}

// A list counts only for its count field, as if it were empty. Three f32 scalars and a list with a
// u8 count give 12 + 1 = 13 bytes. The result is exact when all properties are scalars, and a
// lower bound otherwise.
std::uint64_t min_row_size(const PlyElement& element) {
  std::uint64_t size = 0;
  for (const PlyProperty& p : element.properties)
    size += type_size(p.is_list() ? *p.count_type : p.value_type);
  return size;
}

// Needs one slot in values per property, in header order. Only the list at index capture has its
// items kept; other lists are passed over. After a failure, values and captured may be partly
// filled.
DecodeStatus read_row(PlyCursor& cursor, const PlyElement& element, std::span<double> values,
                      std::optional<std::size_t> capture, std::vector<std::int64_t>& captured) {
  captured.clear();
  const bool binary = cursor.format != PlyFormat::ascii;
  const auto& properties = element.properties;
  // Rows of fixed size need just one truncation check and one cursor step, instead of one per
  // property.
  if (binary && !capture && all_scalars(element)) {
    // One row of scalars, read through a slice of its own.
    const std::uint64_t size = min_row_size(element);
    common::ByteReader row = binary_body(cursor).slice(cursor.position, size);
    std::uint64_t at = 0;
    for (std::size_t i = 0; i < properties.size(); ++i) {
      values[i] = decode(row, at, properties[i].value_type);
      at += type_size(properties[i].value_type);
    }
    if (row.truncated()) return truncated();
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
    // Checked before the length is used as a loop bound or cast to unsigned, where a negative
    // length would become huge.
    if (length < 0 || length > kPlyListLimit)
      return job::fail(DecodeFailure::corrupt(fmt::format("PLY list of {} items", length)));
    // A list's slot holds 0 so that later properties keep their own index.
    values[i] = 0;
    if (capture && *capture == i) {
      for (std::int64_t k = 0; k < length; ++k)
        captured.push_back(ROVU_TRY(read_integer(cursor, property.value_type)));
    } else if (binary) {
      const std::uint64_t skip = static_cast<std::uint64_t>(length) * type_size(property.value_type);
      if (remaining(cursor) < skip) return truncated();
      cursor.position += skip;
    } else {
      // ASCII items vary in width, so they are stepped over one token at a time, without being
      // parsed as numbers.
      for (std::int64_t k = 0; k < length; ++k) ROVU_TRY(next_token(cursor));
    }
  }
  return {};
}

DecodeStatus check_element_fits(const PlyCursor& cursor, const PlyElement& element) {
  if (cursor.format == PlyFormat::ascii) return {};
  const std::uint64_t row = min_row_size(element);
  // Dividing avoids the overflow that count x row could give. With 100 bytes left and rows of 12,
  // 8 rows fit and a count of 9 fails. A row size of 0 skips the division.
  if (row != 0 && element.count > remaining(cursor) / row)
    return job::fail(DecodeFailure::corrupt(fmt::format("PLY `{}` element: truncated", element.name)));
  return {};
}

DecodeStatus skip_element(PlyCursor& cursor, const PlyElement& element) {
  // Rows without properties take no bytes, so a large count would only spin in the loop below.
  if (element.properties.empty()) return {};
  ROVU_TRY(check_element_fits(cursor, element));
  if (cursor.format != PlyFormat::ascii && all_scalars(element)) {
    // check_element_fits bounded row size x count by the remaining bytes.
    cursor.position += min_row_size(element) * element.count;
    return {};
  }
  // Lists and ASCII give no fixed row size, so each row has to be read to find the next. A huge
  // ASCII count still ends early, because each row needs at least one token and running out is an
  // error.
  std::vector<double> scratch(element.properties.size());
  std::vector<std::int64_t> none;
  for (std::uint64_t r = 0; r < element.count; ++r)
    ROVU_TRY(read_row(cursor, element, scratch, std::nullopt, none));
  return {};
}

}  // namespace rovuvirod::scene::ply
