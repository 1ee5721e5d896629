// World matrices, skinning, posed positions and scene-graph tidying.
#include <algorithm>
#include <cstring>

#include "posed.h"
#include "rovuvirod/common/error.h"
#include "rovuvirod/scene/graph.h"
#include "rovuvirod/scene/model.h"

namespace rovuvirod::scene {

// Matrices are column-major, so a * b applies b to a point first: column c of the result is the
// columns of a weighted by the four entries of b's column c.
Mat4d mat_mul(const Mat4d& a, const Mat4d& b) {
  // Two rows at a time, each lane summing from +0 in k's order: the
  // scalar sums bit for bit (no fused multiply-add is built for).
  using Pair = double __attribute__((vector_size(16)));
  // Half 0 loads rows 0 and 1 of a's column k, half 1 rows 2 and 3: rows(3, 1) starts at element
  // 14. Loading through memcpy asks no alignment of the matrix.
  const auto rows = [&a](int k, int half) {
    Pair p;
    std::memcpy(&p, &a[4 * k + 2 * half], sizeof p);
    return p;
  };
  Mat4d out;
  for (int c = 0; c < 4; ++c) {
    const double* w = &b[4 * c];
    const Pair w0{w[0], w[0]}, w1{w[1], w[1]}, w2{w[2], w[2]}, w3{w[3], w[3]};
    Pair lo{0, 0}, hi{0, 0};
    lo += rows(0, 0) * w0;
    hi += rows(0, 1) * w0;
    lo += rows(1, 0) * w1;
    hi += rows(1, 1) * w1;
    lo += rows(2, 0) * w2;
    hi += rows(2, 1) * w2;
    lo += rows(3, 0) * w3;
    hi += rows(3, 1) * w3;
    std::memcpy(&out[4 * c], &lo, sizeof lo);
    std::memcpy(&out[4 * c + 2], &hi, sizeof hi);
  }
  return out;
}

// Scales, then turns, then moves. q is x, y, z, w and is used as given, so only a unit q gives a
// pure rotation. With z = w = sqrt(1/2) the first column is (0, 1, 0) * s[0]: x turned onto y.
Mat4d compose_trs(const Vec3d& t, const Quatd& q, const Vec3d& s) {
  const double x = q[0], y = q[1], z = q[2], w = q[3];
  return {(1 - 2 * (y * y + z * z)) * s[0],
          2 * (x * y + z * w) * s[0],
          2 * (x * z - y * w) * s[0],
          0,
          2 * (x * y - z * w) * s[1],
          (1 - 2 * (z * z + x * x)) * s[1],
          2 * (y * z + x * w) * s[1],
          0,
          2 * (x * z + y * w) * s[2],
          2 * (y * z - x * w) * s[2],
          (1 - 2 * (x * x + y * y)) * s[2],
          0,
          t[0],
          t[1],
          t[2],
          1};
}

// A node that no root reaches keeps the identity. Nothing marks a node as visited, so the child
// lists must hold no cycle.
std::vector<Mat4d> world_matrices(const Scene& scene, std::span<const NodeTransform> transforms) {
  std::vector<Mat4d> world(scene.nodes.size(), kIdentity4);
  std::vector<std::pair<Index, Mat4d>> stack;
  stack.reserve(scene.roots.size());
  for (Index r : scene.roots) stack.emplace_back(r, kIdentity4);
  while (!stack.empty()) {
    // A copy, as the pop destroys the entry and the pushes below may reallocate the stack.
    const auto [node, parent] = stack.back();
    stack.pop_back();
    const NodeTransform& t = transforms[node];
    world[node] = mat_mul(parent, compose_trs(t.translation, t.rotation, t.scale));
    for (Index c : scene.nodes[node].children) stack.emplace_back(c, world[node]);
  }
  return world;
}

std::vector<Mat4d> skin_joint_matrices(std::span<const Skin> skins, Index skin,
                                       std::span<const Mat4d> world) {
  const Skin& s = skins[skin];
  // A joint without an inverse bind gets no matrix; skin_point skips the slots past the end.
  const std::size_t n = std::min(s.joints.size(), s.inverse_binds.size());
  std::vector<Mat4d> out(n);
  // Takes a bind-pose point into the joint's space, then out to the world, so the mesh node's own
  // matrix plays no part.
  for (std::size_t i = 0; i < n; ++i) out[i] = mat_mul(world[s.joints[i]], s.inverse_binds[i]);
  return out;
}

Vec3d skin_point(std::span<const Mat4d> joints, const Joints4& slots, const Vec4f& weights, const Vec3d& p,
                 double w) {
  Vec3d out{0, 0, 0};
  for (int k = 0; k < 4; ++k) {
    const double weight = weights[k];
    // The weights are not rescaled for a skipped slot: with 0.75 and 0.25, the second past the
    // list, the result is 0.75 of the first joint's point.
    if (weight == 0 || slots[k] >= joints.size()) continue;
    const Mat4d& m = joints[slots[k]];
    for (int r = 0; r < 3; ++r) {
      double v = m[r] * p[0] + m[4 + r] * p[1] + m[8 + r] * p[2];
      // Any w but 0 adds the whole translation; 0 leaves it out, as a direction needs.
      if (w != 0) v += m[12 + r];
      out[r] += weight * v;
    }
  }
  return out;
}

// The given weights replace the mesh's own as a whole, not entry by entry.
std::vector<float> copy_floats(const Mesh* mesh, std::span<const float> weights) {
  if (!weights.empty()) return {weights.begin(), weights.end()};
  if (mesh) return mesh->weights;
  return {};
}

std::vector<Vec3d> positions_to_f64(const Primitive& primitive, std::span<const float> weights) {
  // morphed_position indexes both lists without a check, so the count must fit the shorter.
  const std::size_t targets = std::min(weights.size(), primitive.morph_targets.size());
  std::vector<Vec3d> out(primitive.positions.size());
  for (std::size_t v = 0; v < out.size(); ++v)
    out[v] = detail::morphed_position(primitive, weights, targets, v);
  return out;
}

// Applies world[node] alone, without the node's instances; a skinned primitive takes its place
// from the joints instead.
std::vector<Vec3d> posed_positions(const Scene& scene, Index node, const Primitive& primitive,
                                   std::span<const std::vector<float>> node_weights,
                                   std::span<const Mat4d> world, const std::vector<Mat4d>* joints) {
  const Node& n = scene.nodes[node];
  const std::vector<float> weights =
      copy_floats(n.mesh ? &scene.meshes[*n.mesh] : nullptr, node_weights[node]);
  std::vector<Vec3d> out;
  out.reserve(primitive.positions.size());
  detail::for_each_posed_position(primitive, weights, world[node], joints,
                                  [&](const Vec3d& p) { out.push_back(p); });
  return out;
}

void drop_unused_meshes(Scene& scene) {
  std::vector<std::uint8_t> used(scene.meshes.size(), 0);
  for (const Node& node : scene.nodes)
    if (node.mesh) used[*node.mesh] = 1;
  std::vector<Index> renumber(scene.meshes.size(), 0);
  std::size_t kept = 0;
  for (std::size_t m = 0; m < scene.meshes.size(); ++m) {
    if (!used[m]) continue;
    renumber[m] = kept;
    // kept never passes m, so a move lands on a slot already vacated or unused. With meshes 0 and
    // 2 of three in use, mesh 2 moves to 1.
    if (kept != m) scene.meshes[kept] = std::move(scene.meshes[m]);
    ++kept;
  }
  scene.meshes.resize(kept);
  // Must follow the full renumbering; the 0 left for an unused mesh is never looked up, as no node
  // refers to one.
  for (Node& node : scene.nodes)
    if (node.mesh) node.mesh = renumber[*node.mesh];
}

std::vector<std::uint8_t> animated_node_flags(const Scene& scene) {
  std::vector<std::uint8_t> flags(scene.nodes.size(), 0);
  for (const Animation& a : scene.animations)
    for (const Channel& ch : a.channels) {
      ROVU_CHECK(ch.node < flags.size(), "channel target past the node list");
      flags[ch.node] = 1;
    }
  return flags;
}

}  // namespace rovuvirod::scene
