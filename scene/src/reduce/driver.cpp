// The reduction driver: the steps in their order, and the final vertex order.
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "reduce/cache_order.h"
#include "reduce/internal.h"
#include "reduce/reduce.h"
#include "scene/ask_ahead.h"

namespace rovuvirod::scene::reduce {

void reduce_scene(Scene& scene, job::Recipe recipe, const job::Budgets& budgets,
                  job::ConversionContext& ctx) {
  if (recipe == job::Recipe::render) bake_opening_pose(scene, ctx);

  // A primitive welded since its lists last changed (an STL mesh, welded as
  // it was read) would come out as it went in. A flat-shaded one is welded
  // as its surface, which the simplifier takes as it is.
  // The weld of a small one finds the groups of its positions, which the
  // simplifier, should it run, need not find again.
  std::vector<FlatSurface> surfaces;
  PositionGroups positions;
  const bool simplifying = over_budgets(scene, budgets.triangles, budgets.vertices);
  if (simplifying) {
    std::size_t vertices = 0;  // room for every primitive's groups at once
    for (const Mesh& mesh : scene.meshes)
      for (const Primitive& p : mesh.primitives) vertices += groups_found(p);
    positions.groups.reserve(vertices);
  }
  // A few meshes ahead (see ask_ahead.h): the primitives, nearer the start
  // of the lists the flat-shading test reads first.
  const std::size_t meshes = scene.meshes.size();
  for (std::size_t m = 0; m < meshes; ++m) {
    if (m + 8 < meshes) ask_for_primitives(scene.meshes[m + 8]);
    if (m + 4 < meshes)
      for (const Primitive& p : scene.meshes[m + 4].primitives) {
        ask_for_start(std::span<const std::uint32_t>(p.indices));
        ask_for_start(std::span<const Vec3f>(p.positions));
        if (p.normals) ask_for_start(std::span<const Vec3f>(*p.normals));
      }
    for (Primitive& p : scene.meshes[m].primitives) {
      if (p.points || p.welded) continue;
      const std::size_t at = positions.groups.size();
      if (!flat_shaded(p)) {
        if (!simplifying)
          weld_step(p);
        else if (weld_step(p, positions.groups))
          positions.primitives.push_back({&p, at});
      } else if (std::optional<FlatSurface> surface = weld_flat_step(p)) {
        surfaces.push_back(std::move(*surface));
      }
    }
  }

  simplify_meshes(scene, budgets.triangles, budgets.vertices, ctx, std::move(surfaces), positions);
  decimate_points(scene, budgets, ctx);
  decimate_splats(scene, budgets, ctx);
  limit_sh_degree(scene, recipe, ctx);

  if (const auto* bytes = std::get_if<job::AnimationBytes>(&budgets.animation)) {
    if (!scene.meshes.empty()) fit_morph_budget(scene, bytes->morph_bytes, ctx);
    fit_clip_budget(scene, bytes->clip_bytes, ctx);
  }
  if (budgets.draw_calls) fit_draw_calls(scene, *budgets.draw_calls, ctx);

  generate_tangents(scene, ctx);
  optimize_vertex_order(scene);
}

void optimize_vertex_order(Scene& scene) {
  CacheOrder cache_order;
  for (Mesh& mesh : scene.meshes)
    for (Primitive& p : mesh.primitives) {
      if (p.points || p.positions.empty() || p.indices.empty()) continue;
      const std::size_t n = p.positions.size();
      cache_order.reorder(p.indices, n);
      detail::renumber_by_first_use(p, true);
    }
}

}  // namespace rovuvirod::scene::reduce
