// The opening pose, the first reduction of the render recipe: a static scene
// posed at the default animation's opening frame, morph targets and skins
// baked, GPU instances as nodes.
#include <fmt/format.h>

#include "reduce/internal.h"
#include "reduce/reduce.h"
#include "rovuvirod/common/error.h"
#include "rovuvirod/scene/animation.h"
#include "rovuvirod/scene/graph.h"
#include "rovuvirod/scene/pose.h"

namespace rovuvirod::scene::reduce {
namespace {

// Turns an animated scene into still geometry, in place. bake_opening_pose takes one pose and its
// world matrices, has bake_primitive make separate meshes for the nodes that are skinned or
// morphed, then strips the data that drove the motion. The pose is indexed by node, so nodes may
// be added only after baking, which is why expand_gpu_instances runs late. Unused meshes are
// dropped last, once the new nodes hold their references.
constexpr auto kApproximated = job::FeatureCategory::approximated;

// The node must have a mesh. A skin is enough by itself, whatever lists the primitives carry.
bool needs_baking(const Scene& scene, const Node& node) {
  if (node.skin) return true;
  for (const Primitive& p : scene.meshes[*node.mesh].primitives)
    if (!p.morph_targets.empty()) return true;
  return false;
}

// The result is in the node's local space, so the node's own transform still places it. `joints`
// is null for a node without a skin.
Primitive bake_primitive(const Scene& scene, const Pose& pose, Index node_index, const Primitive& source,
                         std::span<const float> w, std::span<const Mat4d> world,
                         const std::vector<Mat4d>* joints, const Mat4d& inverse_world) {
  const std::size_t n = source.positions.size();
  Primitive p = clone_primitive(source);
  // Vertices told apart only by morph deltas or joints may be alike once those are gone.
  p.welded = false;
  p.morph_targets.clear();
  p.tangents.reset();
  p.joints.reset();
  p.weights.reset();

  // Weights without a target and targets without a weight are ignored: three weights and two
  // targets apply two.
  const std::size_t targets = std::min(w.size(), source.morph_targets.size());
  auto takes_part = [&](std::size_t k) { return k < targets && w[k] != 0; };  // NaN takes part

  // Morphed in double and left unnormalised; both paths below start from these and normalise once
  // at the end.
  std::vector<Vec3d> normals;
  if (source.normals) {
    ROVU_CHECK(source.normals->size() == n, "bake_opening_pose: normals of another length");
    normals.reserve(n);
    for (const Vec3f& v : *source.normals) normals.push_back({v[0], v[1], v[2]});
    for (std::size_t k = 0; k < targets; ++k) {
      const auto& deltas = source.morph_targets[k].normals;
      if (!takes_part(k) || !deltas) continue;
      const double wk = w[k];
      for (std::size_t v = 0; v < std::min(deltas->size(), n); ++v)
        for (int a = 0; a < 3; ++a) normals[v][a] += wk * static_cast<double>((*deltas)[v][a]);
    }
  }

  // A primitive without joints or weights is only morphed, even on a skinned node.
  const bool skinned = joints && source.joints && source.weights;
  if (!skinned) {
    for (std::size_t k = 0; k < targets; ++k) {
      const auto& deltas = source.morph_targets[k].positions;
      if (!takes_part(k) || !deltas) continue;
      // A short delta list moves only the vertices it covers. A weight of 0.5 and a delta of 2 add
      // 1.
      for (std::size_t v = 0; v < std::min(deltas->size(), n); ++v)
        for (int a = 0; a < 3; ++a) p.positions[v][a] += w[k] * (*deltas)[v][a];
    }
    if (p.normals)
      for (std::size_t v = 0; v < n; ++v)
        (*p.normals)[v] = detail::unit_or_up(normals[v][0], normals[v][1], normals[v][2]);
    return p;
  }

  ROVU_CHECK(source.joints->size() >= n && source.weights->size() >= n,
             "bake_opening_pose: joint or weight list shorter than the positions");
  // Reads `source`, not `p`, which has already lost its morph targets and joints.
  const std::vector<Vec3d> posed =
      posed_positions(scene, node_index, source, pose.node_weights, world, joints);
  for (std::size_t v = 0; v < n; ++v) {
    const Vec3d q = transform_point(inverse_world, posed[v]);
    p.positions[v] = {static_cast<float>(q[0]), static_cast<float>(q[1]), static_cast<float>(q[2])};
  }
  if (p.normals) {
    std::vector<Mat4d> joint_normals;
    joint_normals.reserve(joints->size());
    for (const Mat4d& j : *joints) joint_normals.push_back(detail::normal_matrix(j));
    // Normals take the same route as positions, out through the joints and back to the node's
    // space, but by normal matrices, which keep them perpendicular under uneven scale.
    const Mat4d back = detail::normal_matrix(inverse_world);
    for (std::size_t v = 0; v < n; ++v) {
      const Vec3d skinned_normal =
          skin_point(joint_normals, (*source.joints)[v], (*source.weights)[v], normals[v], 0);
      const Vec3d local = detail::apply3(back, skinned_normal);
      (*p.normals)[v] = detail::unit_or_up(local[0], local[1], local[2]);
    }
  }
  return p;
}

}  // namespace

void bake_opening_pose(Scene& scene, job::ConversionContext& ctx) {
  const Pose pose = pose_default_animation(scene);
  const std::vector<Mat4d> world = world_matrices(scene, pose.node_transforms);
  for (std::size_t i = 0; i < scene.nodes.size(); ++i) scene.nodes[i].set_transform(pose.node_transforms[i]);

  // One mesh per node, not per source mesh: nodes sharing a mesh may differ in weights or skin.
  // They are held aside so that scene.meshes does not grow while the loop holds references into
  // it.
  std::vector<std::pair<Index, Mesh>> baked;
  for (std::size_t i = 0; i < scene.nodes.size(); ++i) {
    const Node& node = scene.nodes[i];
    if (!node.mesh || !needs_baking(scene, node)) continue;
    const Mesh& mesh = scene.meshes[*node.mesh];
    std::optional<std::vector<Mat4d>> joints;
    if (node.skin) joints = skin_joint_matrices(scene.skins, *node.skin, world);
    // A node without weights in the pose falls back on its mesh's defaults.
    const std::span<const float> w =
        pose.node_weights[i].empty() ? std::span<const float>(mesh.weights) : pose.node_weights[i];
    const Mat4d inverse_world = detail::affine_inverse(world[i]);
    Mesh out;
    out.name = mesh.name;
    for (const Primitive& p : mesh.primitives)
      out.primitives.push_back(
          bake_primitive(scene, pose, i, p, w, world, joints ? &*joints : nullptr, inverse_world));
    baked.emplace_back(i, std::move(out));
  }
  for (auto& [node, mesh] : baked) {
    scene.meshes.push_back(std::move(mesh));
    scene.nodes[node].mesh = scene.meshes.size() - 1;
    // The skin is already in the positions; left on the node, it would apply twice.
    scene.nodes[node].skin.reset();
    scene.nodes[node].set_weights({});
  }
  // Nodes with morph targets or a skin have baked copies by now, so what is cleared here no longer
  // shapes anything drawn.
  for (Mesh& mesh : scene.meshes) {
    for (Primitive& p : mesh.primitives) {
      p.morph_targets.clear();
      p.joints.reset();
      p.weights.reset();
    }
    mesh.weights.clear();
    mesh.target_names.clear();
  }

  // After the baking, so that each instance takes the baked mesh.
  expand_gpu_instances(scene, ctx);

  const std::size_t clips = scene.animations.size();
  scene.animations.clear();
  scene.default_animation.reset();
  scene.skins.clear();
  // Covers skinned nodes without a mesh too, whose index would point into the emptied skin list.
  for (Node& node : scene.nodes) node.skin.reset();
  if (clips > 0)
    ctx.add_note(kApproximated, job::NoteCode::posed_at_t0, std::nullopt,
                 fmt::format("{} clips; posed at the opening frame", clips));
  drop_unused_meshes(scene);
}

void expand_gpu_instances(Scene& scene, job::ConversionContext& ctx) {
  // Fixed before the loop, so the children appended below are not visited.
  const std::size_t count = scene.nodes.size();
  for (std::size_t i = 0; i < count; ++i) {
    if (!scene.nodes[i].instances()) continue;
    const Instances instances = std::move(*scene.nodes[i].instances());
    scene.nodes[i].set_instances(std::nullopt);
    const OptIndex mesh = scene.nodes[i].mesh;
    // The node stays as the parent, its transform applying to every instance, but no longer draws
    // the mesh itself.
    scene.nodes[i].mesh.reset();
    const std::size_t c = instances.translations.size();
    ROVU_CHECK(instances.rotations.size() >= c && instances.scales.size() >= c,
               "expand_gpu_instances: instance past the rotation or scale list");
    for (std::size_t k = 0; k < c; ++k) {
      const Vec3f& t = instances.translations[k];
      const Vec4f& q = instances.rotations[k];
      const Vec3f& s = instances.scales[k];
      Node child;
      // A node named Tree gives Tree#0, Tree#1 and so on.
      if (scene.nodes[i].name) child.name = fmt::format("{}#{}", *scene.nodes[i].name, k);
      child.mesh = mesh;
      child.set_transform(
          decompose_affine(compose_trs({t[0], t[1], t[2]}, {q[0], q[1], q[2], q[3]}, {s[0], s[1], s[2]})));
      scene.nodes.push_back(std::move(child));
      // Reached by index again, since the append may have moved the nodes.
      scene.nodes[i].children.push_back(scene.nodes.size() - 1);
    }
    ctx.add_note(kApproximated, job::NoteCode::instances_expanded, scene.nodes[i].name,
                 fmt::format("{} GPU instances drawn as nodes", c));
  }
}

}  // namespace rovuvirod::scene::reduce
