// Helpers shared by the reducer's steps.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <span>

#include "reduce/reduce.h"
#include "rovuvirod/scene/model.h"

namespace rovuvirod::scene::reduce::detail {

// Truncation toward zero with saturation: NaN and negatives give 0, values
// at or past 2^64 the largest count.
inline std::uint64_t saturate_u64(double x) {
  if (!(x > 0)) return 0;
  if (x >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(x);
}

// A key whose integer order is the IEEE 754 total order of the float.
inline std::int32_t total_order_key(float f) {
  std::int32_t i;
  std::memcpy(&i, &f, sizeof i);
  return i < 0 ? i ^ 0x7FFFFFFF : i;
}

// The upper 3 x 3 part of a column-major 4 x 4 matrix and its determinant.
inline double det3(const Mat4d& m) {
  return m[0] * (m[5] * m[10] - m[9] * m[6]) - m[4] * (m[1] * m[10] - m[9] * m[2]) +
         m[8] * (m[1] * m[6] - m[5] * m[2]);
}

// Inverse transpose of the upper 3 x 3 part through its cofactors, as a 4 x 4
// matrix without translation; the identity when |det| < 1e-300.
inline Mat4d normal_matrix(const Mat4d& m) {
  const double det = det3(m);
  if (!(std::fabs(det) >= 1e-300)) return kIdentity4;
  // Cofactor C(r, c) of the 3 x 3 part, element (r, c) at m[4c + r]; the
  // inverse transpose is C / det, stored column-major.
  auto e = [&](int r, int c) { return m[4 * c + r]; };
  auto cof = [&](int r, int c) {
    const int r0 = (r + 1) % 3, r1 = (r + 2) % 3, c0 = (c + 1) % 3, c1 = (c + 2) % 3;
    return e(r0, c0) * e(r1, c1) - e(r0, c1) * e(r1, c0);
  };
  Mat4d out = kIdentity4;
  for (int c = 0; c < 3; ++c)
    for (int r = 0; r < 3; ++r) out[4 * c + r] = cof(r, c) / det;
  return out;
}

// Inverse of an affine matrix; the identity when |det| < 1e-300.
inline Mat4d affine_inverse(const Mat4d& m) {
  const double det = det3(m);
  if (!(std::fabs(det) >= 1e-300)) return kIdentity4;
  const Mat4d n = normal_matrix(m);  // inverse transpose: transpose it back
  Mat4d out = kIdentity4;
  for (int c = 0; c < 3; ++c)
    for (int r = 0; r < 3; ++r) out[4 * c + r] = n[4 * r + c];
  for (int r = 0; r < 3; ++r) out[12 + r] = -(out[r] * m[12] + out[4 + r] * m[13] + out[8 + r] * m[14]);
  return out;
}

using reduce::unit_or_up;

// remap_vertices for a remap whose new vertex r takes its elements from old
// vertex from[r], as a caller that numbers vertices by first use lists
// them: every new vertex has one, and every index was checked to be below
// n as it was numbered.
void remap_vertices_from(Primitive& primitive, std::span<const std::uint32_t> remap,
                         std::span<const std::uint32_t> from, std::size_t n);

// The vertices numbered in order of first use, the unused ones dropped (as
// the library's vertex fetch remap numbers them): with `reorder`, also
// where every vertex is used; else such a primitive is left as it is.
void renumber_by_first_use(Primitive& primitive, bool reorder);

// (p1 - p0) x (p2 - p0), the edges taken in float and multiplied in double:
// face_normal's direction before it is made unit.
inline Vec3d face_cross(const Vec3f& p0, const Vec3f& p1, const Vec3f& p2) {
  const float e1f[3] = {p1[0] - p0[0], p1[1] - p0[1], p1[2] - p0[2]};
  const float e2f[3] = {p2[0] - p0[0], p2[1] - p0[1], p2[2] - p0[2]};
  const double e1[3] = {e1f[0], e1f[1], e1f[2]}, e2[3] = {e2f[0], e2f[1], e2f[2]};
  return {e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2], e1[0] * e2[1] - e1[1] * e2[0]};
}

// Upper 3 x 3 part times a direction.
inline Vec3d apply3(const Mat4d& m, const Vec3d& v) {
  return {m[0] * v[0] + m[4] * v[1] + m[8] * v[2], m[1] * v[0] + m[5] * v[1] + m[9] * v[2],
          m[2] * v[0] + m[6] * v[1] + m[10] * v[2]};
}

}  // namespace rovuvirod::scene::reduce::detail
