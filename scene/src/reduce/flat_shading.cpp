// Flat shading: normals that are their faces' own, found and given back.
#include "reduce/reduce.h"

namespace rovuvirod::scene::reduce {
namespace {

// How far a normal may lie from its face's own as face_normal finds it.
// Normals taken from the positions before these were rounded to float
// differ from it by that rounding: 1e-5 on grids of unit cells a thousand
// units from the origin.
constexpr double kOwnNormalDistance = 1e-3;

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
    const std::optional<Vec3f> own =
        face_normal(p.positions[corners[0]], p.positions[corners[1]], p.positions[corners[2]]);
    if (!own) continue;  // drawn as nothing, whatever its normal
    for (const std::uint32_t v : corners) {
      const Vec3f& normal = normals[v];
      const double dx = double(normal[0]) - (*own)[0], dy = double(normal[1]) - (*own)[1],
                   dz = double(normal[2]) - (*own)[2];
      if (!(dx * dx + dy * dy + dz * dz <= kOwnNormalDistance * kOwnNormalDistance)) return false;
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
