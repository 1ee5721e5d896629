// Scene graph maintenance: matrices, world transforms, skinning of points,
// posed positions, and the clean-ups that renumber the scene's lists.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "rovuvirod/scene/model.h"

namespace rovuvirod::scene {

Mat4d mat_mul(const Mat4d& a, const Mat4d& b);
// Inline: the posed-geometry walks call it for every vertex.
inline Vec3d transform_point(const Mat4d& m, const Vec3d& p) {
  return {m[0] * p[0] + m[4] * p[1] + m[8] * p[2] + m[12], m[1] * p[0] + m[5] * p[1] + m[9] * p[2] + m[13],
          m[2] * p[0] + m[6] * p[1] + m[10] * p[2] + m[14]};
}
// T x R x S with the quaternion used as stored (not normalised).
Mat4d compose_trs(const Vec3d& t, const Quatd& q, const Vec3d& s);

// One world matrix per node under the given local transforms; nodes not
// reachable from the roots keep the identity.
std::vector<Mat4d> world_matrices(const Scene& scene, std::span<const NodeTransform> transforms);
// world[joint i] x inverse bind i, for i below min(joints, inverse binds).
std::vector<Mat4d> skin_joint_matrices(std::span<const Skin> skins, Index skin, std::span<const Mat4d> world);
// Linear blend of a point (w != 0) or direction (w == 0); weights not renormalised.
Vec3d skin_point(std::span<const Mat4d> joints, const Joints4& slots, const Vec4f& weights, const Vec3d& p,
                 double w);
// World positions of one primitive of `node`'s mesh: morphed, then skinned
// (when joint matrices are given and it has joints) or placed by world[node].
std::vector<Vec3d> posed_positions(const Scene& scene, Index node, const Primitive& primitive,
                                   std::span<const std::vector<float>> node_weights,
                                   std::span<const Mat4d> world, const std::vector<Mat4d>* joints);
// Removes meshes no node references, renumbering the nodes' mesh indices.
void drop_unused_meshes(Scene& scene);

// The node's weights if not empty, else the mesh's defaults, else empty.
std::vector<float> copy_floats(const Mesh* mesh, std::span<const float> weights);
// Positions widened to f64 with the weighted morph position deltas added.
std::vector<Vec3d> positions_to_f64(const Primitive& primitive, std::span<const float> weights);
// One byte per node: 1 when some channel targets it directly.
std::vector<std::uint8_t> animated_node_flags(const Scene& scene);

}  // namespace rovuvirod::scene
