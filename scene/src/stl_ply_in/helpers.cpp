// Helpers of the STL and PLY readers: ASCII numbers and keywords, the binary
// facet reader, filled index lists and the one-primitive scene.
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

using ply::AsciiCursor;
using ply::equals_ignoring_case;
using ply::parse_decimal;
// Takes one token and parses it as a decimal. Running out of input and holding something other
// than a number give separate `corrupt` messages, each led by the caller's `label`.
DecodeResult<double> next_number(AsciiCursor& cursor, std::string_view label) {
  const auto token = next_ascii_token(cursor);
  if (!token) return job::fail(DecodeFailure::corrupt(fmt::format("{}: truncated", label)));
  const auto value = parse_decimal(*token);
  if (!value) return job::fail(DecodeFailure::corrupt(fmt::format("{}: not a number", label)));
  return *value;
}

// Consumes one token and compares it without regard to case. The byte named in the message is
// where the cursor stands after the token was taken, not where the token began.
DecodeStatus expect_keyword(AsciiCursor& cursor, std::string_view keyword) {
  const auto token = next_ascii_token(cursor);
  if (!token) return job::fail(DecodeFailure::corrupt("ASCII STL: truncated"));
  if (!equals_ignoring_case(*token, keyword))
    return job::fail(
        DecodeFailure::corrupt(fmt::format("ASCII STL: expected `{}` at byte {}", keyword, cursor.position)));
  return {};
}

BinaryTriangle read_binary_triangle(ByteSpan bytes, std::uint64_t i) {
  // Facet records are 50 bytes each behind an 84-byte head, so facet 2 starts at 84 + 100 = 184.
  // No bounds are checked here: the caller must know that record `i` lies inside `bytes`.
  const std::uint64_t offset = 84 + 50 * i;
  BinaryTriangle t;
  for (int k = 0; k < 3; ++k) t.corners[k] = facet_vertex(bytes, offset, k);
  // The low byte comes first: 0x34 followed by 0x12 gives 0x1234.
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
  // Positions are stored as floats relative to `origin`; the node's translation puts them back in
  // place without the rounding that large coordinates would suffer as floats.
  node.translation = origin;
  scene.nodes.push_back(std::move(node));
  scene.roots.push_back(0);
  ROVU_TRY(validate(scene));
  return scene;
}

}  // namespace rovuvirod::scene::stl_ply_in
