// The skeleton display: a file with bones and nothing to draw shows every
// bone as a small four-sided double pyramid from the bone's origin toward
// its child, so that the preview shows the skeleton and its motion.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>

#include <fmt/format.h>

#include "fbx_in/fbx_in.h"
#include "rovuvirod/common/error.h"
#include "rovuvirod/scene/allocation.h"

namespace rovuvirod::scene::fbx_in {
namespace {

using job::FeatureCategory;
using job::NoteCode;

Vec3d sub(const Vec3d& a, const Vec3d& b) {
  return {a[0] - b[0], a[1] - b[1], a[2] - b[2]};
}
Vec3d add(const Vec3d& a, const Vec3d& b) {
  return {a[0] + b[0], a[1] + b[1], a[2] + b[2]};
}
Vec3d scale(const Vec3d& a, double s) {
  return {a[0] * s, a[1] * s, a[2] * s};
}
Vec3d cross(const Vec3d& a, const Vec3d& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
double length(const Vec3d& a) {
  return std::sqrt(a[0] * a[0] + a[1] * a[1] + a[2] * a[2]);
}

Vec3d to_vec(const fbx::Vec3& v) {
  return {v.x, v.y, v.z};
}

// The local translation of the node's first child that is a bone.
std::optional<Vec3d> first_bone_child(const fbx::Scene& in, const fbx::Node& node) {
  for (std::uint32_t c : node.children)
    if (c < in.nodes.size() &&
        (in.nodes[c].bone != fbx::kNone || in.nodes[c].attrib_type == fbx::AttribType::bone))
      return to_vec(in.nodes[c].local_transform.translation);
  return std::nullopt;
}

// Builds eight triangles from the origin along v, four to the base and four to the tip. For v =
// (0, 0, 2) the waist lies at z = 0.3, its corners are 0.2 from the axis, and the tip is at z = 2.
Primitive bone_primitive(const Vec3d& v, Index material) {
  // The floor keeps the division below finite for a zero vector.
  const double l = std::max(length(v), 1e-6);
  const Vec3d d = scale(v, 1 / l);
  // Any vector not parallel to d will do as a helper. Y serves until d comes within about 26
  // degrees of it; then X takes over, as the cross product would shrink towards zero.
  const Vec3d h = std::abs(d[1]) < 0.9 ? Vec3d{0, 1, 0} : Vec3d{1, 0, 0};
  const Vec3d dh = cross(d, h);
  const Vec3d a = scale(dh, 1 / std::max(length(dh), 1e-12));
  // Already of unit length, since d and a are perpendicular unit vectors.
  const Vec3d b = cross(d, a);
  const double s = 0.15 * l, w = 0.1 * l;
  const Vec3d waist = scale(d, s);
  // The fifth corner repeats the first, so that p[i + 1] closes the ring at i = 3.
  const Vec3d p[5] = {add(waist, scale(a, w)), add(waist, scale(b, w)), sub(waist, scale(a, w)),
                      sub(waist, scale(b, w)), add(waist, scale(a, w))};
  const Vec3d base{0, 0, 0}, tip = scale(d, l);

  Primitive prim;
  prim.positions.reserve(24);
  std::vector<Vec3f> normals;
  normals.reserve(24);
  // Gives each triangle three vertices of its own with one shared normal, which keeps the faces
  // flat.
  auto triangle = [&](const Vec3d& x, const Vec3d& y, const Vec3d& z) {
    const Vec3d n = cross(sub(y, x), sub(z, x));
    const Vec3d unit = scale(n, 1 / std::max(length(n), 1e-12));
    for (const Vec3d* c : {&x, &y, &z}) {
      prim.positions.push_back(
          {static_cast<float>((*c)[0]), static_cast<float>((*c)[1]), static_cast<float>((*c)[2])});
      normals.push_back(
          {static_cast<float>(unit[0]), static_cast<float>(unit[1]), static_cast<float>(unit[2])});
    }
  };
  for (int i = 0; i < 4; ++i) {
    // The waist corners are swapped relative to the tip triangle so that both halves wind outwards
    // and their normals point away from the bone.
    triangle(base, p[i + 1], p[i]);
    triangle(p[i], p[i + 1], tip);
  }
  prim.normals = std::move(normals);
  prim.indices.resize(24);
  for (std::uint32_t i = 0; i < 24; ++i) prim.indices[i] = i;
  prim.material = material;
  return prim;
}

}  // namespace

// Goes over the bones twice: first to find a typical length, then to build the meshes, because a
// bone without a usable child takes its size from that length. Each mesh sits on the bone's own
// node and so moves with it.
DecodeStatus add_skeleton_display(job::ConversionContext& ctx, const fbx::Scene& loaded,
                                  std::span<const std::pair<std::uint32_t, Index>> bones, Scene& scene) {
  if (bones.empty()) return {};
  // Each bone mesh holds 24 positions, normals and indices.
  if (!has_room_for<std::array<std::byte, 24 * 28 + 256>>(bones.size()))
    return std::unexpected(memory_limit_failure("FBX bones", bones.size()));
  ROVU_TRY(try_reserve(scene.meshes, scene.meshes.size() + bones.size(), "FBX bones"));
  std::vector<double> lengths;
  // Bones without a child bone, and children at zero or non-finite distance, do not count towards
  // the typical length.
  for (const auto& [node, at] : bones) {
    const auto child = first_bone_child(loaded, loaded.nodes[node]);
    if (child) {
      const double squared =
          (*child)[0] * (*child)[0] + (*child)[1] * (*child)[1] + (*child)[2] * (*child)[2];
      if (squared > 0 && std::isfinite(squared)) lengths.push_back(std::sqrt(squared));
    }
  }
  std::sort(lengths.begin(), lengths.end());
  // The median, the upper one for an even count: lengths 1, 2, 3 and 4 give 3. One very long bone
  // thus hardly affects the size of the end bones.
  const double m = lengths.empty() ? 0.1 : lengths[lengths.size() / 2];

  Material bone;
  bone.name = "synthesized bone";
  bone.base_colour_factor = {0.62f, 0.62f, 0.6f, 1.0f};
  bone.metallic_factor = 0;
  bone.roughness_factor = 0.7f;
  scene.materials.push_back(std::move(bone));
  // One material serves all bone meshes.
  const Index material = scene.materials.size() - 1;

  for (const auto& [node, at] : bones) {
    const fbx::Node& n = loaded.nodes[node];
    const auto child = first_bone_child(loaded, n);
    Vec3d v;
    // A child at practically the same place gives no direction, so the bone is treated as having
    // none.
    if (child &&
        (std::abs((*child)[0]) > 1e-9 || std::abs((*child)[1]) > 1e-9 || std::abs((*child)[2]) > 1e-9)) {
      v = *child;
    } else {
      const Vec3d t = to_vec(n.local_transform.translation);
      const double tl = length(t);
      // Half the typical length along the bone's own local translation: with m = 0.4 a translation
      // of (0, 0, 2) gives (0, 0, 0.2). A bone at its parent's origin points along Y.
      v = tl > 1e-9 ? scale(t, m * 0.5 / tl) : Vec3d{0, 0.5 * m, 0};
    }
    // Catches NaN and infinite components, and finite ones so large that their squares overflow.
    if (!std::isfinite(length(v))) v = {0, 0.5 * m, 0};
    Mesh mesh;
    mesh.name = "synthesized bone";
    mesh.primitives.push_back(bone_primitive(v, material));
    scene.meshes.push_back(std::move(mesh));
    scene.nodes[at].mesh = scene.meshes.size() - 1;
  }
  ctx.add_note(FeatureCategory::synthesized, NoteCode::skeleton_bones, std::nullopt,
               fmt::format("skeleton only; {} bones drawn for the preview", bones.size()), bones.size());
  return {};
}

}  // namespace rovuvirod::scene::fbx_in
