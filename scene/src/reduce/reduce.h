// The mesh reducer: brings a scene within the job's budgets and readies its
// geometry for the GLB writer. Every operation changes the scene in place,
// never fails, and leaves its approximations as notes in the context; an
// unmet triangle, point or draw-call budget also raises `budget_unmet`.
//
// Broken invariants of the scene model (an index past a list, a per-vertex
// list shorter than the positions) end the process; `scene::validate` keeps
// them out of every scene that reaches the reducer.
#pragma once

#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "rovuvirod/scene/context.h"
#include "rovuvirod/scene/job.h"
#include "rovuvirod/scene/model.h"

namespace rovuvirod::scene::reduce {

// The dropped marker of a vertex remap.
inline constexpr std::uint32_t kDropped = 0xFFFFFFFFu;

// The whole reduction, steps in their fixed order: opening pose (render
// only), weld, triangles and vertices, points, splats, SH degree, morph and
// clip bytes (AnimationBytes only), draw calls (when budgeted), tangents,
// vertex order.
void reduce_scene(Scene& scene, job::Recipe recipe, const job::Budgets& budgets, job::ConversionContext& ctx);

// --- Vertex lists ------------------------------------------------------------

// Replaces every per-vertex list by its elements at `indices`; the index list
// itself is left alone.
void expand_by_indices(Primitive& primitive, std::span<const std::uint32_t> indices);
// Moves element i of every per-vertex list to slot remap[i] of a new list of
// m elements (later i wins; kDropped drops it; unfilled slots are zero) and
// rewrites the index list through the remap. `remap` has n entries.
void remap_vertices(Primitive& primitive, std::span<const std::uint32_t> remap, std::size_t n, std::size_t m);
// Merges vertices that are bit-identical in every list, morph deltas
// included; drops unreferenced ones and numbers the rest in order of first
// use. Leaves a primitive whose vertices are all distinct and used as it is.
void weld_vertices(Primitive& primitive);
// The driver's weld: the same result, but a primitive whose vertices are all
// used and all distinct (most that reach it: their readers made each
// vertex once) is found so by one hashed pass, without the remap.
void weld_step(Primitive& primitive);
// The same, appending to `groups`, where it finds them as it checks a small
// primitive, the groups of its positions as it leaves it (see
// simplify::MeshSimplification); whether it did.
bool weld_step(Primitive& primitive, std::vector<std::uint32_t>& groups);
// How many groups that weld may append for the primitive, at most.
std::size_t groups_found(const Primitive& primitive);
// A flat-shaded primitive's surface (see flat_shaded) as weld_vertices would
// weld it once its normals are gone: the remap and the vertex count after.
struct FlatSurface {
  const Primitive* primitive;
  std::vector<std::uint32_t> remap;
  std::size_t vertices;
};
// The driver's weld of a flat-shaded primitive: weld_step's result, told
// from the weld of its surface, which it returns where the primitive's
// vertices are all used and distinct (and left as they are); none where
// weld_step welded it.
std::optional<FlatSurface> weld_flat_step(Primitive& primitive);
// Drops the normals of the surface's primitive and welds it by the
// surface's remap, which it gives back.
void weld_surface(Primitive& primitive, FlatSurface& surface);
std::vector<std::uint32_t> index_sequence(std::uint32_t n);
std::vector<Vec4f> repeat_value(const Vec4f& value, std::size_t n);

// --- Steps -------------------------------------------------------------------

void bake_opening_pose(Scene& scene, job::ConversionContext& ctx);
void expand_gpu_instances(Scene& scene, job::ConversionContext& ctx);

// Whether simplify_meshes would find the scene over its budgets as it
// stands (a weld only lowers its counts).
bool over_budgets(const Scene& scene, std::uint64_t triangle_budget, std::uint64_t vertex_budget);

// The position groups of primitives the driver's weld found (weld_step), in
// scene order: each primitive's from its offset into `groups`.
struct PositionGroups {
  std::vector<std::pair<const Primitive*, std::size_t>> primitives;
  std::vector<std::uint32_t> groups;
};

// Mesh simplification with its closing count: the note triangle_budget_unmet
// and the flag when the budgets stay unmet. `surfaces`, in scene order, are
// the driver's welds of flat-shaded primitives (weld_flat_step), which the
// first pass takes instead of welding them again; `positions`, the groups
// the driver's weld found, which the first pass takes instead of finding
// them again.
void simplify_meshes(Scene& scene, std::uint64_t triangle_budget, std::uint64_t vertex_budget,
                     job::ConversionContext& ctx, std::vector<FlatSurface> surfaces = {},
                     const PositionGroups& positions = {});

void decimate_points(Scene& scene, const job::Budgets& budgets, job::ConversionContext& ctx);
void decimate_splats(Scene& scene, const job::Budgets& budgets, job::ConversionContext& ctx);
void limit_sh_degree(Scene& scene, job::Recipe recipe, job::ConversionContext& ctx);

void fit_morph_budget(Scene& scene, std::uint64_t morph_bytes, job::ConversionContext& ctx);
void fit_clip_budget(Scene& scene, std::uint64_t clip_bytes, job::ConversionContext& ctx);
std::uint64_t clip_bytes(const Scene& scene, const Animation& animation);
std::uint64_t animation_bytes(const Scene& scene);
// A list of exactly n entries keeps those whose mask byte is 1; any other
// length is left unchanged.
void keep_masked(std::size_t n, std::span<const std::uint8_t> mask, std::vector<float>& list);
// Records of s values (a trailing partial record is dropped), each filtered
// by the mask.
std::vector<float> keep_masked_per_record(std::span<const float> values, std::size_t s,
                                          std::span<const std::uint8_t> mask);
// False when the channel is to be removed.
bool trim_weight_channel(std::span<const std::uint8_t> affected_nodes, std::size_t kept, std::size_t n,
                         std::span<const std::uint8_t> mask, Channel& channel);

// The draw-call step: merges, then records the merge and the unmet budget.
void fit_draw_calls(Scene& scene, std::uint64_t draw_call_budget, job::ConversionContext& ctx);
void merge_for_draw_calls(Scene& scene, bool bake);

void generate_tangents(Scene& scene, job::ConversionContext& ctx);
// v / |v| computed in double, or (0, 1, 0) when the squared length is not
// above zero (NaN and infinity included).
inline Vec3f unit_or_up(double x, double y, double z) {
  const double len2 = x * x + y * y + z * z;
  if (!(len2 > 0) || !std::isfinite(len2)) return {0, 1, 0};
  const double len = std::sqrt(len2);
  return {static_cast<float>(x / len), static_cast<float>(y / len), static_cast<float>(z / len)};
}
// The unit normal of the triangle (p0, p1, p2), turning counter-clockwise;
// none for a triangle without area.
std::optional<Vec3f> face_normal(const Vec3f& p0, const Vec3f& p1, const Vec3f& p2);
// One unit normal per corner of an expanded primitive (face_normal, or
// (0, 1, 0) for a face without area).
std::vector<Vec3f> flat_normals(std::span<const Vec3f> positions);
// Whether a triangle primitive is shaded flat: every corner carries its
// triangle's own normal (face_normal, within the rounding of positions to
// float; any normal on a triangle without area), and no tangents or morphed
// normals depend on them. Such normals say nothing the positions do not.
bool flat_shaded(const Primitive& primitive);
// Gives every triangle corners of its own with its face's normal
// (flat_normals), then welds the primitive.
void shade_flat(Primitive& primitive);
// Replaces every tangent shorter than 1e-6 (or not finite) by a unit vector
// perpendicular to its normal, w = 1.
void repair_tangents(std::span<Vec4f> tangents, std::span<const Vec3f> normals);
// A unit vector perpendicular to the normal, w = 1.
Vec4f tangent_from_normal(const Vec3f& normal);

void optimize_vertex_order(Scene& scene);

}  // namespace rovuvirod::scene::reduce
