// Surface generators for cylinders, cones and capsules, and the colour and
// finiteness helpers of point clouds. The generators work in single
// precision throughout, so that a shape comes out bit for bit the same on
// every build.
#include <algorithm>
#include <cmath>

#include "usd_in/shapes.h"

namespace rovuvirod::scene::usd_in {
namespace {

// Builds triangle surfaces for frustums and capsules, and fits colours to point clouds. Both mesh
// builders lay down the side first, because frustum_side numbers its vertices from zero and so
// needs an empty mesh. Caps and hemispheres are appended afterwards and offset their indices by
// the vertex count they read before adding anything. The colour helpers and the finiteness test
// share no state with the generators.
constexpr std::uint32_t kSegments = 32;
// Column 32 lies where column 0 does but carries u = 1 instead of 0, so a texture runs through the
// last segment without wrapping back.
constexpr std::uint32_t kColumns = kSegments + 1;  // the seam column repeated
constexpr std::uint32_t kBands = 8;                // per hemisphere
constexpr float kTwoPi = 6.2831855f;
constexpr float kHalfPi = 1.5707964f;

float column_angle(std::uint32_t j) {
  // The factor is 1/32, exact in binary, and has to change together with kSegments. Column 8 gives
  // a quarter turn, 1.5707964.
  return static_cast<float>(j) * kTwoPi * 0.03125f;
}

void push(ShapeMesh& m, Vec3f position, Vec3f normal, Vec2f uv) {
  m.positions.push_back(position);
  m.normals.push_back(normal);
  m.uvs.push_back(uv);
}

std::uint32_t vertex_count(const ShapeMesh& m) {
  return static_cast<std::uint32_t>(m.positions.size());
}

void push_triangle(ShapeMesh& m, std::uint32_t a, std::uint32_t b, std::uint32_t c) {
  m.indices.insert(m.indices.end(), {a, b, c});
}

// The side of a frustum: two vertices per column, bottom then top.
void frustum_side(ShapeMesh& m, float rb, float rt, float h) {
  // k is the radius lost per unit of height, h being half the height; the floor keeps a flat shape
  // from dividing by zero. With rb = 1, rt = 0 and h = 1, k is 0.5 and f about 1.118, so the
  // normal at angle 0 is (0.894, 0, 0.447), tilted towards the narrow end.
  const float k = (rb - rt) / std::max(2 * h, 1e-9f);
  const float f = std::sqrt(k * k + 1);
  for (std::uint32_t j = 0; j < kColumns; ++j) {
    const float a = column_angle(j);
    const float c = std::cos(a), s = std::sin(a);
    const Vec3f n{c / f, s / f, k / f};
    const float u = static_cast<float>(j) / kSegments;
    push(m, {c * rb, s * rb, -h}, n, {u, 1});
    push(m, {c * rt, s * rt, h}, n, {u, 0});
  }
  for (std::uint32_t j = 0; j < kSegments; ++j) {
    const std::uint32_t g = 2 * j;
    // Vertex 2j is the bottom and 2j + 1 the top of column j. At a cone's tip g + 1 and g + 3
    // coincide, so the second triangle has no area while the first still covers the face.
    push_triangle(m, g, g + 2, g + 1);
    push_triangle(m, g + 1, g + 2, g + 3);
  }
}

void frustum_cap(ShapeMesh& m, float r, float z, bool top) {
  // Written as a negation so that NaN is turned away along with zero and negative radii.
  if (!(r > 0)) return;
  const Vec3f n{0, 0, top ? 1.0f : -1.0f};
  const std::uint32_t centre = vertex_count(m);
  push(m, {0, 0, z}, n, {0.5f, 0.5f});
  for (std::uint32_t j = 0; j < kColumns; ++j) {
    const float a = column_angle(j);
    const float c = std::cos(a), s = std::sin(a);
    // Rim vertices are not shared with the side, since the cap needs its own flat normal and a
    // disc-shaped UV layout.
    push(m, {r * c, r * s, z}, n, {0.5f + 0.5f * c, 0.5f - 0.5f * s});
  }
  for (std::uint32_t j = 0; j < kSegments; ++j) {
    // The bottom fan runs the other way round, so that it too is counter-clockwise when seen from
    // outside, here from below.
    if (top)
      push_triangle(m, centre, centre + j + 1, centre + j + 2);
    else
      push_triangle(m, centre, centre + j + 2, centre + j + 1);
  }
}

// A hemisphere below z = -h (bottom) or above z = +h (top); ring 0 on the
// side's edge, ring 8 at the pole.
void hemisphere(ShapeMesh& m, float r, float h, bool top) {
  const std::uint32_t base = vertex_count(m);
  const float sign = top ? 1.0f : -1.0f;
  for (std::uint32_t i = 0; i <= kBands; ++i) {
    // 0.125 is 1 / kBands, so p climbs from 0 at the edge to a quarter turn at the pole; ring 4
    // sits at 45 degrees.
    const float p = static_cast<float>(i) * kHalfPi * 0.125f;
    const float cp = std::cos(p), sp = std::sin(p);
    for (std::uint32_t j = 0; j < kColumns; ++j) {
      const float a = column_angle(j);
      const float ca = std::cos(a), sa = std::sin(a);
      const float z = top ? sp * r + h : -sp * r - h;
      push(m, {ca * cp * r, sa * cp * r, z}, {ca * cp, sa * cp, sign * sp},
           {static_cast<float>(j) / kSegments, 0.5f});
    }
  }
  for (std::uint32_t i = 0; i < kBands; ++i)
    for (std::uint32_t j = 0; j < kSegments; ++j) {
      // e is column j of ring i and e + kColumns the same column one ring nearer the pole: ring 2,
      // column 3 is base + 69. That next ring is higher on the top half and lower on the bottom
      // one, hence the two windings.
      const std::uint32_t e = base + kColumns * i + j;
      if (top) {
        push_triangle(m, e, e + 1, e + kColumns);
        push_triangle(m, e + 1, e + kColumns + 1, e + kColumns);
      } else {
        push_triangle(m, e, e + kColumns, e + 1);
        push_triangle(m, e + 1, e + kColumns, e + kColumns + 1);
      }
    }
}

}  // namespace

ShapeMesh frustum_mesh(double bottom_radius, double top_radius, double height, bool caps) {
  const float rb = static_cast<float>(bottom_radius), rt = static_cast<float>(top_radius);
  const float h = static_cast<float>(height * 0.5);
  ShapeMesh m;
  frustum_side(m, rb, rt, h);
  if (caps) {
    frustum_cap(m, rb, -h, false);
    frustum_cap(m, rt, h, true);
  }
  return m;
}

// The height covers the side alone, and each hemisphere adds its radius: height 2 with both radii
// 0.5 spans z from -1.5 to 1.5.
ShapeMesh capsule_mesh(double bottom_radius, double top_radius, double height) {
  const float rb = static_cast<float>(bottom_radius), rt = static_cast<float>(top_radius);
  const float h = static_cast<float>(height * 0.5);
  ShapeMesh m;
  frustum_side(m, rb, rt, h);
  hemisphere(m, rb, h, false);
  hemisphere(m, rt, h, true);
  return m;
}

std::optional<PrimvarData<Vec3f>> keep_point_colours(std::optional<PrimvarData<Vec3f>> colours,
                                                     std::uint64_t count) {
  if (!colours) return std::nullopt;
  // A constant primvar passes with whatever number of values, because the expansion reads a single
  // entry of it and falls back to white.
  if (colours->interpolation == PrimvarInterpolation::constant || colours->values.size() == count)
    return colours;
  return std::nullopt;
}

std::vector<Vec4f> expand_point_colours(std::uint64_t count, PrimvarData<Vec3f> colours) {
  constexpr Vec4f kWhite{1, 1, 1, 1};
  const auto& values = colours.values;
  const auto colour_at = [&](std::int64_t at) {
    // Callers pass -1 for "no colour". The sign is tested before the cast, as a negative index
    // would otherwise turn into a huge unsigned one.
    if (at < 0 || static_cast<std::uint64_t>(at) >= values.size()) return kWhite;
    const Vec3f& c = values[static_cast<std::size_t>(at)];
    return Vec4f{c[0], c[1], c[2], 1};
  };
  std::vector<Vec4f> out;
  out.reserve(count);
  const bool per_point = colours.interpolation == PrimvarInterpolation::vertex ||
                         colours.interpolation == PrimvarInterpolation::face_varying;
  // With values {red, blue}, indices {1, 0} and three points, the result is blue, red, white.
  // Interpolations other than these two repeat one colour over the whole cloud.
  if (per_point) {
    for (std::uint64_t i = 0; i < count; ++i) {
      if (!colours.indices)
        out.push_back(colour_at(i < values.size() ? static_cast<std::int64_t>(i) : -1));
      else
        out.push_back(colour_at(i < colours.indices->size() ? (*colours.indices)[i] : -1));
    }
  } else {
    std::int64_t at = values.empty() ? -1 : 0;
    if (colours.indices) at = colours.indices->empty() ? -1 : colours.indices->front();
    out.assign(count, colour_at(at));
  }
  return out;
}

bool any_non_finite(std::span<const Vec3f> values) {
  for (const Vec3f& v : values)
    for (float c : v)
      if (!std::isfinite(c)) return true;
  return false;
}

}  // namespace rovuvirod::scene::usd_in
