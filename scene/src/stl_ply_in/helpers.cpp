// Helpers shared by the STL and PLY readers: ASCII tokens and numbers, the
// binary facet reader, filled index lists and the one-primitive scene.
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "rovuvirod/scene/allocation.h"
#include "rovuvirod/scene/validate.h"
#include "stl_ply_in/stl_ply_in.h"

namespace rovuvirod::scene::stl_ply_in {
namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

bool is_ascii_space(std::uint8_t b) {
  return b == 9 || b == 10 || b == 12 || b == 13 || b == 32;
}

std::optional<std::string_view> next_ascii_token(AsciiCursor& c) {
  const std::size_t end = c.bytes.size();
  while (c.position < end && is_ascii_space(c.bytes[c.position])) ++c.position;
  if (c.position == end) return std::nullopt;
  const std::size_t start = c.position;
  while (c.position < end && !is_ascii_space(c.bytes[c.position])) ++c.position;
  return std::string_view(reinterpret_cast<const char*>(c.bytes.data()) + start, c.position - start);
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

std::optional<double> parse_decimal(std::string_view token) {
  std::string_view body = token;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) body.remove_prefix(1);
  if (body.empty()) return std::nullopt;
  if (!is_digit(body[0]) && body[0] != '.') {
    if (!equals_ignoring_case(body, "inf") && !equals_ignoring_case(body, "infinity") &&
        !equals_ignoring_case(body, "nan"))
      return std::nullopt;
  } else {
    std::size_t i = 0;
    std::size_t digits = 0;
    while (i < body.size() && is_digit(body[i])) ++i, ++digits;
    if (i < body.size() && body[i] == '.') {
      ++i;
      while (i < body.size() && is_digit(body[i])) ++i, ++digits;
    }
    if (digits == 0) return std::nullopt;
    if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
      ++i;
      if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
      const std::size_t exponent_start = i;
      while (i < body.size() && is_digit(body[i])) ++i;
      if (i == exponent_start) return std::nullopt;
    }
    if (i != body.size()) return std::nullopt;
  }
  // from_chars takes no leading '+'; the syntax is already checked.
  std::string_view text = token[0] == '+' ? token.substr(1) : token;
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec == std::errc::result_out_of_range) {
    // Too large or too small for a double: strtod gives +-inf or +-0.
    const std::string copy(text);
    return std::strtod(copy.c_str(), nullptr);
  }
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

DecodeResult<double> next_number(AsciiCursor& cursor, std::string_view label) {
  const auto token = next_ascii_token(cursor);
  if (!token) return job::fail(DecodeFailure::corrupt(fmt::format("{}: truncated", label)));
  const auto value = parse_decimal(*token);
  if (!value) return job::fail(DecodeFailure::corrupt(fmt::format("{}: not a number", label)));
  return *value;
}

DecodeStatus expect_keyword(AsciiCursor& cursor, std::string_view keyword) {
  const auto token = next_ascii_token(cursor);
  if (!token) return job::fail(DecodeFailure::corrupt("ASCII STL: truncated"));
  if (!equals_ignoring_case(*token, keyword))
    return job::fail(
        DecodeFailure::corrupt(fmt::format("ASCII STL: expected `{}` at byte {}", keyword, cursor.position)));
  return {};
}

BinaryTriangle read_binary_triangle(ByteSpan bytes, std::uint64_t i) {
  const std::uint64_t offset = 84 + 50 * i;
  BinaryTriangle t;
  for (int k = 0; k < 3; ++k) t.corners[k] = facet_vertex(bytes, offset, k);
  t.attribute = static_cast<std::uint16_t>(bytes[offset + 48] | bytes[offset + 49] << 8);
  return t;
}

DecodeResult<std::vector<std::uint32_t>> sequential_indices(std::uint64_t n) {
  std::vector<std::uint32_t> list;
  ROVU_TRY(try_reserve(list, n, "indices"));
  for (std::uint64_t i = 0; i < n; ++i) list.push_back(static_cast<std::uint32_t>(i));
  return list;
}

DecodeResult<Scene> scene_from_primitive(Primitive primitive, const Vec3d& origin, const Orientation& axes) {
  Scene scene;
  static_cast<Orientation&>(scene) = axes;
  Mesh mesh;
  mesh.primitives.push_back(std::move(primitive));
  scene.meshes.push_back(std::move(mesh));
  Node node;
  node.mesh = 0;
  node.translation = origin;
  scene.nodes.push_back(std::move(node));
  scene.roots.push_back(0);
  ROVU_TRY(validate(scene));
  return scene;
}

}  // namespace rovuvirod::scene::stl_ply_in
