// Internal: the posed-geometry walk shared by the bounds, the yaw radius and
// the presentation analysis. Visits points without materialising lists.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "rovuvirod/scene/graph.h"
#include "rovuvirod/scene/model.h"
#include "rovuvirod/scene/pose.h"
#include "scene/ask_ahead.h"

namespace rovuvirod::scene::detail {

// Vertex v widened to f64 with the first `targets` weighted morph position
// deltas added (multiply, then add; a NaN weight is applied).
inline Vec3d morphed_position(const Primitive& primitive, std::span<const float> weights, std::size_t targets,
                              std::size_t v) {
  const Vec3f& f = primitive.positions[v];
  Vec3d p{f[0], f[1], f[2]};
  for (std::size_t t = 0; t < targets; ++t) {
    const double w = weights[t];
    const auto& deltas = primitive.morph_targets[t].positions;
    if (w == 0 || !deltas || v >= deltas->size()) continue;
    for (int a = 0; a < 3; ++a) {
      const double step = w * static_cast<double>((*deltas)[v][a]);
      p[a] += step;
    }
  }
  return p;
}

// Whether `m` only moves, by a finite t that is not -0. Under it a finite
// point comes out as p + t, bit for bit: the products are exact, their zeros
// vanish in the sums (a zero coordinate's sign with them, as t's sign wins).
// A point with an infinite or NaN coordinate still needs the products, where
// 0 times infinity makes NaN. The identity is such a move.
inline bool only_moves(const Mat4d& m) {
  const auto kept = [](double t) { return std::isfinite(t) && !(t == 0 && std::signbit(t)); };
  return m[0] == 1 && m[5] == 1 && m[10] == 1 && m[1] == 0 && m[2] == 0 && m[4] == 0 && m[6] == 0 &&
         m[8] == 0 && m[9] == 0 && kept(m[12]) && kept(m[13]) && kept(m[14]);
}

// Ahead of a walk in node order (see ask_ahead.h): the primitives of node
// `i`, and the first positions of node `j`, nearer, and its first indices
// where the walk reads them too.
inline void ask_ahead(const Scene& scene, std::size_t i, std::size_t j, bool indices = false) {
  if (i < scene.nodes.size() && scene.nodes[i].mesh)
    for (const Primitive& p : scene.meshes[*scene.nodes[i].mesh].primitives) {
      ask_for(&p.positions);
      ask_for(&p.indices);
      ask_for(&p.morph_targets);
    }
  if (j < scene.nodes.size() && scene.nodes[j].mesh)
    for (const Primitive& p : scene.meshes[*scene.nodes[j].mesh].primitives) {
      ask_for_start(std::span<const Vec3f>(p.positions));
      if (indices) ask_for_start(std::span<const std::uint32_t>(p.indices));
    }
}

// Calls fn(Vec3d) for each vertex of `primitive` posed as posed_positions()
// would return it, in vertex order, without allocating. Under a matrix that
// only moves, a finite point takes the sum alone (see only_moves).
template <class Fn>
void for_each_posed_position(const Primitive& primitive, std::span<const float> weights, const Mat4d& world,
                             const std::vector<Mat4d>* joints, Fn&& fn) {
  const std::size_t targets = std::min(weights.size(), primitive.morph_targets.size());
  const bool skinned = joints && primitive.joints && primitive.weights;
  const std::size_t count = primitive.positions.size();
  const Mat4d& m = world;
  if (!skinned && targets == 0 && only_moves(m)) {
    for (const Vec3f& f : primitive.positions) {
      const Vec3d p{f[0], f[1], f[2]};
      if (std::isfinite(f[0]) && std::isfinite(f[1]) && std::isfinite(f[2]))
        fn(Vec3d{p[0] + m[12], p[1] + m[13], p[2] + m[14]});
      else
        fn(transform_point(world, p));
    }
    return;
  }
  // Without morphing, the point is widened in registers: through
  // morphed_position it went by way of memory, stored in halves and read
  // whole, which stalls every vertex.
  if (!skinned && targets == 0) {
    for (const Vec3f& f : primitive.positions) fn(transform_point(world, {f[0], f[1], f[2]}));
    return;
  }
  for (std::size_t v = 0; v < count; ++v) {
    const Vec3d p = morphed_position(primitive, weights, targets, v);
    if (skinned)
      fn(skin_point(*joints, (*primitive.joints)[v], (*primitive.weights)[v], p, 1.0));
    else
      fn(transform_point(world, p));
  }
}

// Walks everything the posed scene draws (mesh vertices after morphing,
// skinning, placement and instancing; splat centres), node by node, with the
// corner shortcut for multiply-placed meshes of heavy scenes.
// `heavy_above` is the posed vertex total past which the shortcut applies.
// A node's points come out the same whichever nodes were walked before.
class PosedWalk {
 public:
  PosedWalk(const Scene& scene, const Pose& pose, std::uint64_t heavy_above = kHeavyPosedVertices)
      : PosedWalk(scene, pose, std::span<const Mat4d>(), heavy_above) {}
  // `world`: the pose's world matrices when the caller has them (they must
  // outlive the walk), else empty.
  PosedWalk(const Scene& scene, const Pose& pose, std::span<const Mat4d> world,
            std::uint64_t heavy_above = kHeavyPosedVertices)
      : scene_(scene), pose_(pose) {
    if (world.empty() && !scene.nodes.empty()) {
      own_world_ = world_matrices(scene, pose.node_transforms);
      world = own_world_;
    }
    world_ = world;
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    auto sat_add = [](std::uint64_t a, std::uint64_t b) { return a > kMax - b ? kMax : a + b; };
    auto sat_mul = [](std::uint64_t a, std::uint64_t b) { return a != 0 && b > kMax / a ? kMax : a * b; };
    std::vector<std::uint64_t> vertices(scene.meshes.size(), 0);
    placements_.assign(scene.meshes.size(), 0);
    for (std::size_t m = 0; m < scene.meshes.size(); ++m)
      for (const Primitive& p : scene.meshes[m].primitives)
        vertices[m] = sat_add(vertices[m], p.positions.size());
    std::uint64_t total = 0;
    for (const Node& n : scene.nodes) {
      if (!n.mesh) continue;
      placements_[*n.mesh] = sat_add(placements_[*n.mesh], n.multiplicity());
      total = sat_add(total, sat_mul(n.multiplicity(), vertices[*n.mesh]));
    }
    heavy_ = total > heavy_above;
    slot_.assign(heavy_ ? scene.meshes.size() : 0, Slot::unknown);
    boxes_.resize(slot_.size());
  }
  // The walk may view its own matrices: it stays where it was made.
  PosedWalk(const PosedWalk&) = delete;
  PosedWalk& operator=(const PosedWalk&) = delete;

  // Calls fn(Vec3d) for each point that node `i` draws.
  template <class Fn>
  void node(std::size_t i, Fn&& fn) {
    const Node& node = scene_.nodes[i];
    if (node.mesh) {
      const Mesh& mesh = scene_.meshes[*node.mesh];
      std::vector<Mat4d> joints;
      if (node.skin) joints = skin_joint_matrices(scene_.skins, *node.skin, world_);
      placed_.clear();
      const bool instanced = node.instances() && !node.skin;
      if (instanced) {
        const Instances& inst = *node.instances();
        for (std::size_t k = 0; k < inst.translations.size(); ++k) {
          const Vec3f& t = inst.translations[k];
          const Vec4f& q = inst.rotations[k];
          const Vec3f& s = inst.scales[k];
          placed_.push_back(mat_mul(
              world_[i], compose_trs({t[0], t[1], t[2]}, {q[0], q[1], q[2], q[3]}, {s[0], s[1], s[2]})));
        }
      } else {
        placed_.push_back(world_[i]);
      }
      const std::vector<float> weights = copy_floats(&mesh, pose_.node_weights[i]);
      if (heavy_ && !node.skin && placements_[*node.mesh] > 1) {
        Slot& state = slot_[*node.mesh];
        if (state == Slot::unknown) {
          auto box = mesh_morph_box(mesh.primitives);
          state = box ? Slot::ready : Slot::absent;
          if (box) boxes_[*node.mesh] = std::move(*box);
        }
        if (state == Slot::ready) {
          const MeshMorphBox& box = boxes_[*node.mesh];
          Vec3d lo = box.min, hi = box.max;
          const std::size_t n = std::min(weights.size(), box.morph_ranges.size());
          for (std::size_t j = 0; j < n; ++j) {
            const double w = weights[j];
            for (int a = 0; a < 3; ++a) {
              const double x = w * box.morph_ranges[j].lo[a], y = w * box.morph_ranges[j].hi[a];
              lo[a] += std::min(x, y);
              hi[a] += std::max(x, y);
            }
          }
          for (const Mat4d& m : placed_)
            for (int c = 0; c < 8; ++c)
              fn(transform_point(m, {c & 1 ? hi[0] : lo[0], c & 2 ? hi[1] : lo[1], c & 4 ? hi[2] : lo[2]}));
        }
      } else {
        const std::vector<Mat4d>* skin = node.skin ? &joints : nullptr;
        for (const Primitive& p : mesh.primitives)
          for (const Mat4d& m : placed_) for_each_posed_position(p, weights, m, skin, fn);
      }
    }
    if (node.splat_cloud) {
      for (const Vec3f& p : scene_.splat_clouds[*node.splat_cloud].positions)
        fn(transform_point(world_[i], {p[0], p[1], p[2]}));
    }
  }

  // Calls fn(Vec3d) for points whose box is the box of node `i`'s points:
  // two corners for a mesh that is only moved, every point otherwise.
  template <class Fn>
  void node_box(std::size_t i, Fn&& fn) {
    if (!moved_corners(i, fn)) node(i, fn);
  }

 private:
  // Under a matrix that only moves, a finite coordinate x comes out as x + t
  // (see only_moves), which rises with x and is never -0: the extremes come
  // from the mesh's own. False, having called nothing, for a node that is
  // not such a mesh.
  template <class Fn>
  bool moved_corners(std::size_t i, Fn& fn) const {
    const Node& n = scene_.nodes[i];
    const Mat4d& m = world_[i];
    const bool moved_only = only_moves(m) && n.mesh && !n.skin && !n.instances() && !n.splat_cloud &&
                            !(heavy_ && placements_[*n.mesh] > 1);
    if (!moved_only) return false;
    // Three lanes of one register; x - x is 0 only for a finite x.
    using Lanes = float __attribute__((vector_size(16)));
    using Mask = std::int32_t __attribute__((vector_size(16)));
    constexpr float kInf = std::numeric_limits<float>::infinity();
    Lanes lo{kInf, kInf, kInf, 0}, hi{-kInf, -kInf, -kInf, 0};
    Mask finite{-1, -1, -1, -1};
    bool any = false;
    for (const Primitive& p : scene_.meshes[*n.mesh].primitives) {
      if (!p.morph_targets.empty()) return false;
      any = any || !p.positions.empty();
      for (const Vec3f& v : p.positions) {
        const Lanes x{v[0], v[1], v[2], 0};
        lo = x < lo ? x : lo;
        hi = hi < x ? x : hi;
        const Lanes zero = x - x;
        finite &= zero == zero;
      }
    }
    if (!(finite[0] & finite[1] & finite[2])) return false;
    if (any) {
      fn(Vec3d{double(lo[0]) + m[12], double(lo[1]) + m[13], double(lo[2]) + m[14]});
      fn(Vec3d{double(hi[0]) + m[12], double(hi[1]) + m[13], double(hi[2]) + m[14]});
    }
    return true;
  }

  enum class Slot : std::uint8_t { unknown, absent, ready };
  const Scene& scene_;
  const Pose& pose_;
  std::vector<Mat4d> own_world_;  // made here when the caller had none
  std::span<const Mat4d> world_;
  std::vector<std::uint64_t> placements_;
  bool heavy_ = false;
  std::vector<Slot> slot_;
  std::vector<MeshMorphBox> boxes_;
  std::vector<Mat4d> placed_;
};

// Every node's points in node order.
template <class Fn>
void walk_posed_points(const Scene& scene, const Pose& pose, Fn&& fn,
                       std::uint64_t heavy_above = kHeavyPosedVertices) {
  PosedWalk walk(scene, pose, heavy_above);
  for (std::size_t i = 0; i < scene.nodes.size(); ++i) walk.node(i, fn);
}

}  // namespace rovuvirod::scene::detail
