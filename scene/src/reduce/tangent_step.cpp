// Tangent generation, the last reduction before the vertex order: tangents
// for normal-mapped triangle primitives that lack them.
#include <cmath>

#include "reduce/internal.h"
#include "reduce/reduce.h"
#include "rovuvirod/common/error.h"
#include "tangents/mikktspace.h"

namespace rovuvirod::scene::reduce {
namespace {

// One table entry per material: present is 0 when the material has no normal map, and uv_set then
// means nothing.
struct NormalMapUv {
  std::uint32_t present = 0;
  std::uint32_t uv_set = 0;
};

// The base normal texture wins, and the clearcoat one is asked only when the base has none. A
// primitive holds one tangent list, so it can follow the UV set of just one map.
NormalMapUv normal_map_uv(const Material& m) {
  const std::optional<TextureRef>* ref = nullptr;
  if (m.normal_texture)
    ref = &m.normal_texture;
  else if (m.clearcoat && m.clearcoat->normal_texture)
    ref = &m.clearcoat->normal_texture;
  if (!ref) return {};
  return {1, (*ref)->effective_uv_set()};
}

// One expanded primitive as the generator reads it: vertex 3f + k is
// corner k of face f.
class TangentGeometry final : public tangents::Geometry {
 public:
  TangentGeometry(std::span<const Vec3f> positions, std::span<const Vec3f> normals,
                  std::span<const Vec2f> uvs, std::span<Vec4f> out)
      : positions_(positions), normals_(normals), uvs_(uvs), out_(out) {}

  std::size_t face_count() const override { return positions_.size() / 3; }
  std::size_t corners_of_face(std::size_t) const override { return 3; }
  tangents::Float3 position(std::size_t f, std::size_t k) const override { return positions_[at(f, k)]; }
  tangents::Float3 normal(std::size_t f, std::size_t k) const override { return normals_[at(f, k)]; }
  tangents::Float2 texcoord(std::size_t f, std::size_t k) const override { return uvs_[at(f, k)]; }
  // The w component holds the sign a shader needs to rebuild the bitangent from normal and
  // tangent: +1 where the mapping preserves orientation, -1 where it is mirrored.
  void set_tangent(std::size_t f, std::size_t k, const tangents::Float3& t, bool preserving) override {
    out_[at(f, k)] = {t[0], t[1], t[2], preserving ? 1.0f : -1.0f};
  }

 private:
  // Maps a corner to its vertex, so face 2, corner 1 is vertex 7. All four lists are checked,
  // since a UV or normal list may be shorter than the positions that set face_count().
  std::size_t at(std::size_t f, std::size_t k) const {
    const std::size_t i = 3 * f + k;
    ROVU_CHECK(i < positions_.size() && i < normals_.size() && i < uvs_.size() && i < out_.size(),
               "tangents: corner past a per-vertex list");
    return i;
  }

  std::span<const Vec3f> positions_;
  std::span<const Vec3f> normals_;
  std::span<const Vec2f> uvs_;
  std::span<Vec4f> out_;
};

}  // namespace

std::optional<Vec3f> face_normal(const Vec3f& p0, const Vec3f& p1, const Vec3f& p2) {
  const Vec3d c = detail::face_cross(p0, p1, p2);
  const double len2 = c[0] * c[0] + c[1] * c[1] + c[2] * c[2];
  // Written as a negation so that a NaN length is refused along with zero area; an infinite length
  // is refused by the second test.
  if (!(len2 > 0) || !std::isfinite(len2)) return std::nullopt;
  return detail::unit_or_up(c[0], c[1], c[2]);
}

// Takes positions as unshared triples. One or two positions left over at the end keep the (0, 1,
// 0) they start with, as does a triangle without a usable normal.
std::vector<Vec3f> flat_normals(std::span<const Vec3f> positions) {
  std::vector<Vec3f> normals(positions.size(), Vec3f{0, 1, 0});
  for (std::size_t v = 0; v + 3 <= positions.size(); v += 3)
    normals[v] = normals[v + 1] = normals[v + 2] =
        face_normal(positions[v], positions[v + 1], positions[v + 2]).value_or(Vec3f{0, 1, 0});
  return normals;
}

// Removes from a helper axis its part along the normal and normalizes the rest. The axis is X
// unless the normal lies close to it, then Y, so the remainder never shrinks towards zero. Normal
// (0, 0, 1) gives (1, 0, 0, 1); normal (1, 0, 0) gives (0, 1, 0, 1).
Vec4f tangent_from_normal(const Vec3f& normal) {
  const Vec3f n = detail::unit_or_up(normal[0], normal[1], normal[2]);
  const bool x_free = std::fabs(double(n[0])) < 0.9;
  const double a[3] = {x_free ? 1.0 : 0.0, x_free ? 0.0 : 1.0, 0.0};
  const double d = double(n[0]) * a[0] + double(n[1]) * a[1] + double(n[2]) * a[2];
  const Vec3f t = detail::unit_or_up(a[0] - d * n[0], a[1] - d * n[1], a[2] - d * n[2]);
  return {t[0], t[1], t[2], 1.0f};
}

void repair_tangents(std::span<Vec4f> tangents, std::span<const Vec3f> normals) {
  ROVU_CHECK(tangents.size() == normals.size(), "repair_tangents: normals of another length");
  for (std::size_t v = 0; v < tangents.size(); ++v) {
    const Vec4f& t = tangents[v];
    // A NaN component, or squares that overflow to infinity, make the length non-finite, so such
    // tangents are replaced just like those of almost no length.
    const float len = std::sqrt((t[0] * t[0] + t[1] * t[1]) + t[2] * t[2]);
    if (std::isfinite(len) && len > 1e-6f) continue;
    tangents[v] = tangent_from_normal(normals[v]);
  }
}

void generate_tangents(Scene& scene, job::ConversionContext& ctx) {
  std::vector<NormalMapUv> table;
  table.reserve(scene.materials.size());
  for (const Material& m : scene.materials) table.push_back(normal_map_uv(m));

  std::uint64_t count = 0;
  for (Mesh& mesh : scene.meshes)
    for (Primitive& p : mesh.primitives) {
      if (!p.material) continue;
      ROVU_CHECK(*p.material < table.size(), "tangents: material index past the material list");
      const NormalMapUv& entry = table[*p.material];
      // Existing tangents are kept. A map that reads UV set 1 on a primitive with a single set is
      // skipped, as 1 >= 1.
      if (!entry.present || p.tangents || p.points || entry.uv_set >= p.uv_sets.size() || p.indices.empty())
        continue;

      const std::size_t n = p.indices.size();
      std::vector<std::uint32_t> sequence = index_sequence(static_cast<std::uint32_t>(n));
      const std::vector<std::uint32_t> corners = std::move(p.indices);
      p.indices.clear();
      expand_by_indices(p, corners);
      // Flat normals need the expansion first: they are written per triple, and a vertex shared by
      // two faces could not hold both normals.
      if (!p.normals) p.normals = flat_normals(p.positions);
      // Each corner starts with a valid X tangent, so one the generator doesn't set still has a
      // value.
      std::vector<Vec4f> out = repeat_value({1, 0, 0, 1}, n);
      TangentGeometry geometry(p.positions, *p.normals, p.uv_sets[entry.uv_set], out);
      tangents::generate(geometry);
      repair_tangents(out, *p.normals);
      p.tangents = std::move(out);
      // After expansion corner i is vertex i, so the plain sequence replaces the old indices.
      // Welding comes last, when the primitive already holds its tangents.
      p.indices = std::move(sequence);
      weld_vertices(p);
      ++count;
    }
  // With nothing generated, the context's field is left as it was and not set to 0.
  if (count != 0) ctx.tangents_generated = count;
}

}  // namespace rovuvirod::scene::reduce
