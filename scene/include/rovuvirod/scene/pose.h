// Posing, bounds and counts: the scene at one instant, the box of what it
// draws, and the scene counters the report carries.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "rovuvirod/scene/measures.h"
#include "rovuvirod/scene/model.h"

namespace rovuvirod::scene {

// The scene posed at one instant: one transform and one weight list per node.
struct Pose {
  std::vector<NodeTransform> node_transforms{};
  std::vector<std::vector<float>> node_weights{};
};

// World box of a posed scene, and the sixteen scene counters.
using job::DrawnCounts;
using job::SceneBox;

Pose rest_pose(std::span<const Node> nodes);
// The rest pose with the default animation applied at its opening frame.
Pose pose_default_animation(const Scene& scene);

// Box of everything drawn at the pose (NaN skipped per axis); absent when
// nothing was measured.
std::optional<SceneBox> posed_bounds(const Scene& scene, const Pose& pose);
// The posed bounds with the yaw radius: the largest horizontal distance of
// the drawn points from the box's vertical axis. Absent with the bounds.
struct PosedExtent {
  SceneBox box;
  double yaw_radius = 0;
};
// `world`: the pose's world matrices (world_matrices) when the caller has
// them, else empty.
std::optional<PosedExtent> posed_extent(const Scene& scene, const Pose& pose,
                                        std::span<const Mat4d> world = {});

struct MorphRange {
  Vec3d lo{};  // each <= 0
  Vec3d hi{};  // each >= 0
};
// Conservative box of a mesh under any morph weights.
struct MeshMorphBox {
  std::vector<MorphRange> morph_ranges{};
  Vec3d min{};
  Vec3d max{};
};
std::optional<MeshMorphBox> mesh_morph_box(std::span<const Primitive> primitives);

// Posed vertex total above which multiply-placed meshes are bounded by corners.
inline constexpr std::uint64_t kHeavyPosedVertices = 16'000'000;

DrawnCounts count_drawn(const Scene& scene);

}  // namespace rovuvirod::scene
