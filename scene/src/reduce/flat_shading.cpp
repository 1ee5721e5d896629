// Flat shading: normals that are their faces' own, found and given back.
#include <cmath>
#include <cstring>

#include "reduce/internal.h"
#include "reduce/reduce.h"

namespace rovuvirod::scene::reduce {
namespace {

// How far a normal may lie from its face's own as face_normal finds it.
// Normals taken from the positions before these were rounded to float
// differ from it by that rounding: 1e-5 on grids of unit cells a thousand
// units from the origin.
constexpr double kOwnNormalDistance = 1e-3;
// face_normal's unit vector, rounded to float, lies within 1e-7 of c / |c|:
// a normal this close to that is close enough to it.
constexpr double kSurelyNear = kOwnNormalDistance - 2e-7;

// Whether `normal` lies within kOwnNormalDistance of face_normal's unit
// vector for the face's cross product c (|c|^2 = len2, above zero). Most
// normals are their face's own: |n - c / |c||^2 = |n|^2 + 1 - 2 n.c / |c|
// tells them so without a root or a division; the rest are measured as
// face_normal rounds it.
bool near_own(const Vec3f& normal, const Vec3d& c, double len2) {
  const double n[3] = {normal[0], normal[1], normal[2]};
  const double n2 = n[0] * n[0] + n[1] * n[1] + n[2] * n[2];
  const double d = n[0] * c[0] + n[1] * c[1] + n[2] * c[2];
  // Bounded so that neither side of the comparison overflows.
  if (n2 <= 4 && len2 <= 1e300) {
    const double a = n2 + 1 - kSurelyNear * kSurelyNear;
    if (d > 0 && 4 * d * d >= a * a * len2) return true;
  }
  const Vec3f own = unit_or_up(c[0], c[1], c[2]);
  const double dx = n[0] - own[0], dy = n[1] - own[1], dz = n[2] - own[2];
  return dx * dx + dy * dy + dz * dz <= kOwnNormalDistance * kOwnNormalDistance;
}

}  // namespace

bool flat_shaded(const Primitive& p) {
  if (p.points || !p.normals || p.tangents || p.indices.empty()) return false;
  for (const MorphTarget& t : p.morph_targets)
    if (t.normals || t.tangents) return false;
  const std::vector<Vec3f>& normals = *p.normals;
  const std::size_t n = p.positions.size();
  if (normals.size() != n) return false;
  for (std::size_t i = 0; i + 3 <= p.indices.size(); i += 3) {
    const std::uint32_t corners[3] = {p.indices[i], p.indices[i + 1], p.indices[i + 2]};
    for (const std::uint32_t v : corners)
      if (v >= n) return false;
    const Vec3d c =
        detail::face_cross(p.positions[corners[0]], p.positions[corners[1]], p.positions[corners[2]]);
    const double len2 = c[0] * c[0] + c[1] * c[1] + c[2] * c[2];
    if (!(len2 > 0) || !std::isfinite(len2)) continue;  // drawn as nothing, whatever its normal
    // Corners of a face mostly carry the same normal, bit for bit: one
    // found near is near for them all.
    const Vec3f* near = nullptr;
    for (const std::uint32_t v : corners) {
      if (near && std::memcmp(near, &normals[v], sizeof(Vec3f)) == 0) continue;
      if (!near_own(normals[v], c, len2)) return false;
      near = &normals[v];
    }
  }
  return true;
}

void shade_flat(Primitive& p) {
  const std::vector<std::uint32_t> corners = std::move(p.indices);
  p.normals.reset();
  expand_by_indices(p, corners);
  p.normals = flat_normals(p.positions);
  p.indices = index_sequence(static_cast<std::uint32_t>(corners.size()));
  weld_step(p);
}

}  // namespace rovuvirod::scene::reduce
