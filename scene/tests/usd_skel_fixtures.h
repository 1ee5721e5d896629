// Skeleton, skinning and blend-shape records for the USD skinning tests: a
// two-joint arm with an elbow animation, and a face with two blend shapes.
#pragma once

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "usd_in/skel.h"
#include "usd_in_test_util.h"

namespace rovuvirod::scene::usd_in::test {

inline Mat4d translate(double x, double y, double z) {
  Mat4d m = kIdentity4;
  m[12] = x;
  m[13] = y;
  m[14] = z;
  return m;
}

using GfVec3s = std::vector<usd::gf::Vec3f>;
using GfQuats = std::vector<usd::gf::Quatf>;

// A rotation about z by `degrees`, stored real part first.
inline usd::gf::Quatf z_rotation(double degrees) {
  const double h = degrees * std::numbers::pi / 360.0;
  return {{static_cast<float>(std::cos(h)), 0, 0, static_cast<float>(std::sin(h))}};
}
inline Vec4d z_rotation_sample(double degrees) {
  const usd::gf::Quatf q = z_rotation(degrees);
  return {q[1], q[2], q[3], q[0]};
}

// A binding of one skeleton driving the given prims.
inline SkelBindingInput binding(std::string skeleton, SkeletonQueryInput query,
                                std::vector<SkinningQueryInput> queries) {
  return SkelBindingInput{std::move(skeleton), std::optional{std::move(query)}, std::move(queries)};
}

// Vertex-interpolated influences with `n` per point.
inline SkinningQueryInput vertex_influences(std::string prim, std::uint32_t n,
                                            std::vector<std::int32_t> indices, std::vector<float> weights) {
  SkinningQueryInput q;
  q.prim_path = std::move(prim);
  q.interpolation = InfluenceInterpolation::vertex;
  q.influences_per_point = n;
  q.joint_indices = std::optional{std::move(indices)};
  q.joint_weights = std::optional{std::move(weights)};
  return q;
}

// The arm: joints shoulder and shoulder/elbow, the elbow 2 up the y axis
// (rest and bind). Its mesh is a strip of six points at y = 0, 2 and 4: the
// bottom pair follows the shoulder, the middle pair both joints by half,
// the top pair the elbow. The animation drives the elbow only, turning it
// 90 degrees about z between time codes 0 and 10.
inline constexpr std::string_view kArmSkeleton = "/Arm/Skel";
inline constexpr std::string_view kArmMesh = "/Arm/Mesh";

inline SkeletonQueryInput arm_skeleton() {
  SkeletonQueryInput s;
  s.joints = {"shoulder", "shoulder/elbow"};
  s.topology = {-1, 0};
  s.rest_transforms = std::vector<Mat4d>{kIdentity4, translate(0, 2, 0)};
  s.bind_transforms = std::vector<Mat4d>{kIdentity4, translate(0, 2, 0)};
  SkelAnimationInput a;
  a.prim_path = "/Arm/Anim";
  a.joints = {"shoulder/elbow"};
  a.mapping = JointMapping(a.joints, s.joints);
  a.translations = std::optional{GfVec3s{{{0, 2, 0}}}};
  a.rotations = std::optional{GfQuats{z_rotation(0)}};
  a.scales = std::optional{GfVec3s{{{1, 1, 1}}}};
  a.translation_samples = std::vector<VectorSample>{{0, {{0, 2, 0, 0}}}};
  a.rotation_samples = std::vector<VectorSample>{{0, {z_rotation_sample(0)}}, {10, {z_rotation_sample(90)}}};
  a.scale_samples = std::vector<VectorSample>{{0, {{1, 1, 1, 0}}}};
  s.animation = std::move(a);
  return s;
}

inline MeshInput arm_mesh() {
  return mesh(std::string(kArmMesh),
              {{-0.5f, 0, 0}, {0.5f, 0, 0}, {0.5f, 2, 0}, {-0.5f, 2, 0}, {0.5f, 4, 0}, {-0.5f, 4, 0}}, {4, 4},
              {0, 1, 2, 3, 3, 2, 4, 5});
}

inline SkinningQueryInput arm_influences() {
  return vertex_influences(std::string(kArmMesh), 2, {0, 1, 0, 1, 0, 1, 0, 1, 1, 0, 1, 0},
                           {1, 0, 1, 0, 0.5f, 0.5f, 0.5f, 0.5f, 1, 0, 1, 0});
}

inline SkelRootInput arm_root() {
  std::vector<SkelBindingInput> bindings;
  bindings.push_back(binding(std::string(kArmSkeleton), arm_skeleton(), {arm_influences()}));
  return SkelRootInput{"/Arm", std::move(bindings)};
}

// The face: one joint holding all four points of a quad, blend shapes smile
// (points 0 and 2 raised, with an in-between) and blink (every point
// lowered), their weights animated from (0, 1) at time code 0 to (1, 0) at
// 10; at the import's time code the animation holds (0.25, 1).
inline constexpr std::string_view kFaceSkeleton = "/Face/Skel";
inline constexpr std::string_view kFaceMesh = "/Face/Mesh";

inline MeshInput face_mesh() {
  return mesh(std::string(kFaceMesh), {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}}, {4}, {0, 1, 2, 3});
}

inline BlendShapeTargetInput blend_shape(std::string path, std::vector<Vec3f> offsets,
                                         std::optional<std::vector<std::int32_t>> points = std::nullopt) {
  BlendShapeTargetInput t;
  t.path = std::move(path);
  t.offsets = std::optional{std::move(offsets)};
  t.point_indices = std::move(points);
  t.property_paths = {t.path + ".offsets"};
  return t;
}

inline SkelRootInput face_root() {
  SkeletonQueryInput s;
  s.joints = {"head"};
  s.topology = {-1};
  SkelAnimationInput a;
  a.prim_path = "/Face/Anim";
  a.blend_shapes = {"smile", "blink"};
  a.blend_shape_weights = std::vector<float>{0.25f, 1.0f};
  a.weight_samples = std::vector<WeightSample>{{0, {0, 1}}, {10, {1, 0}}};
  s.animation = std::move(a);

  SkinningQueryInput q;
  q.prim_path = std::string(kFaceMesh);
  q.interpolation = InfluenceInterpolation::constant;
  q.influences_per_point = 1;
  q.joint_indices = std::optional{std::vector<std::int32_t>{0}};
  q.joint_weights = std::optional{std::vector<float>{1}};
  q.blend_shape_names = std::vector<std::string>{"smile", "blink"};
  BlendShapeTargetInput smile =
      blend_shape("/Face/Mesh/smile", {{0, 1, 0}, {0, 2, 0}}, std::vector<std::int32_t>{0, 2});
  smile.property_paths.push_back("/Face/Mesh/smile.inbetweens:half");
  q.blend_shape_targets = std::optional{std::vector<BlendShapeTargetInput>{
      smile, blend_shape("/Face/Mesh/blink", {{0, 0, -1}, {0, 0, -1}, {0, 0, -1}, {0, 0, -1}})}};

  std::vector<SkelBindingInput> bindings;
  bindings.push_back(binding(std::string(kFaceSkeleton), std::move(s), {std::move(q)}));
  return SkelRootInput{"/Face", std::move(bindings)};
}

}  // namespace rovuvirod::scene::usd_in::test
