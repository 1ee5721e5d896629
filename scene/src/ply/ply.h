// The PLY layer shared by the mesh and point import of stl_ply_in and the
// splat PLY sources of splat_in: the header model, the body cursor, and the
// ASCII tokens and numbers that the ASCII STL reader reads too.
//
// The header is parsed once from at most the first 1 MiB of the file (at most
// 16,384 lines, 256 elements, 1,024 properties per element, 64 comments kept)
// and is read-only afterwards. The cursor walks the body of hostile bytes:
// every read is checked against the end of the data and list lengths are
// bounded before any item is read.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "rovuvirod/scene/failure.h"
#include "rovuvirod/scene/model.h"

namespace rovuvirod::scene::ply {

using ByteSpan = std::span<const std::uint8_t>;

// ---------------------------------------------------------------------------
// ASCII tokens

// A position in ASCII text; tokens are runs of bytes other than tab, line
// feed, form feed, carriage return and space.
struct AsciiCursor {
  ByteSpan bytes;
  std::size_t position = 0;
};

bool is_ascii_space(std::uint8_t b);
// The next token after white space, the cursor moved past it; none at the end.
std::optional<std::string_view> next_ascii_token(AsciiCursor& cursor);
// Equal ignoring the case of the ASCII letters A to Z.
bool equals_ignoring_case(std::string_view a, std::string_view b);

// A decimal floating-point literal: optional sign, digits with an optional
// fraction, an optional exponent; or inf, infinity, nan in any case.
std::optional<double> parse_decimal(std::string_view token);

// ---------------------------------------------------------------------------
// Header

enum class PlyFormat : std::uint8_t { ascii, binary_little_endian, binary_big_endian };

// char/int8, uchar/uint8, short/int16, ushort/uint16, int/int32,
// uint/uint32, float/float32, double/float64.
enum class PlyType : std::uint8_t { i8, u8, i16, u16, i32, u32, f32, f64 };
inline constexpr std::array<std::uint8_t, 8> kPlyTypeSizes{1, 1, 2, 2, 4, 4, 4, 8};

inline std::uint64_t type_size(PlyType type) {
  return kPlyTypeSizes[static_cast<std::size_t>(type)];
}
inline bool is_integer_type(PlyType type) {
  return type <= PlyType::u32;
}

std::optional<PlyType> parse_type_name(std::string_view name);

struct PlyProperty {
  std::string name;
  PlyType value_type = PlyType::f32;    // the scalar's, or a list's items'
  std::optional<PlyType> count_type{};  // a list's length prefix; none for a scalar

  bool is_list() const { return count_type.has_value(); }
};

struct PlyElement {
  std::string name;
  std::uint64_t count = 0;
  std::vector<PlyProperty> properties{};

  // Index of the property of that name.
  std::optional<std::size_t> find(std::string_view property) const;
  // Index of a scalar property of that name.
  std::optional<std::size_t> find_scalar(std::string_view property) const;
};

struct PlyHeader {
  std::vector<PlyElement> elements{};
  std::vector<std::string> comments{};  // whole `comment` and `obj_info` lines, capped
  PlyFormat format = PlyFormat::ascii;
  std::uint64_t body_offset = 0;  // first byte after the `end_header` line

  std::optional<std::size_t> find(std::string_view element) const;
};

// Corrupt "PLY header: {problem}", or declined `unsupported_version` for a
// version other than 1.0.
DecodeResult<PlyHeader> parse_ply_header(ByteSpan bytes);

// The antialiasing flag the comments ask for: on, or not stated.
std::optional<bool> antialiased_from_comments(const PlyHeader& header);

// ---------------------------------------------------------------------------
// Body

struct PlyCursor {
  ByteSpan bytes;
  std::uint64_t position = 0;
  PlyFormat format = PlyFormat::ascii;

  // A cursor at the header's body offset.
  static PlyCursor at_body(ByteSpan bytes, const PlyHeader& header) {
    return {bytes, header.body_offset, header.format};
  }
};

inline constexpr std::int64_t kPlyListLimit = 65'536;

// One value of any type as f64 (ASCII: any decimal number, whatever the type).
DecodeResult<double> read_scalar(PlyCursor& cursor, PlyType type);
// One value that must be a whole number of magnitude at most 9e15.
DecodeResult<std::int64_t> read_integer(PlyCursor& cursor, PlyType type);
// ASCII only: the next white-space separated token, UTF-8.
DecodeResult<std::string_view> next_token(PlyCursor& cursor);

// One row: a scalar's value in its slot of `values`, 0 for a list; the items
// of the list at `capture` (when given) into `captured`, cleared first.
DecodeStatus read_row(PlyCursor& cursor, const PlyElement& element, std::span<double> values,
                      std::optional<std::size_t> capture, std::vector<std::int64_t>& captured);
// Binary files: the element's smallest rows must fit in the remaining bytes.
DecodeStatus check_element_fits(const PlyCursor& cursor, const PlyElement& element);
DecodeStatus skip_element(PlyCursor& cursor, const PlyElement& element);

// Size of a row of scalars only (the smallest row otherwise).
std::uint64_t min_row_size(const PlyElement& element);

}  // namespace rovuvirod::scene::ply
