// What the skeleton, skinning and blend-shape conversions read of a stage, as
// plain values, and the skeleton tables the import state keeps for them.
//
// The stage-side filler builds these records from the skeleton cache's
// bindings and queries at the import's single time code (the prim
// definition's fallback applied where nothing is authored), so the
// conversions here run the same over a stage or over a record a test builds.
//
// Division of work with the filler:
// - A read whose library error matters to a conversion arrives as `Read<T>`:
//   the error's message, none (absent, or a value of another type), or the
//   value. The conversion decides when the error fails the import; reads the
//   conversions never fail on arrive as plain optionals, errors dropped.
// - Value conversions are done: 3-vectors of any precision arrive as floats,
//   quaternions of any precision as floats (real part first), float
//   arrays of half, float or double as floats, and indexed skinning primvars
//   already flattened through their ":indices" companion (a flattening
//   failure arrives as the error of `primvar_flatten_error`).
//
// Ownership: plain values; a record owns everything in it.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "rovuvirod/common/error.h"
#include "rovuvirod/scene/model.h"
#include "rovuvirod/usd/gf/math.h"
#include "rovuvirod/usd_schemas/skel/anim_mapper.h"
#include "usd_in/input.h"

namespace rovuvirod::scene::usd_in {

// A read that may fail with a library error (corrupt, its message), give
// none, or give the value.
template <class T>
using Read = common::Result<std::optional<T>>;

// The map from an animation's joint order to its skeleton's joint order:
// per skeleton joint the animation joint, or -1.
using JointMapping = usd_schemas::skel::AnimMapper;

// One authored sample of `blendShapeWeights` that is a float array.
struct WeightSample {
  double time = 0;
  std::vector<float> weights{};
};

// The authored samples of one attribute, in time order, or the library error
// of reading them.
template <class S>
using Samples = common::Result<std::vector<S>>;

// The animation bound to a skeleton.
struct SkelAnimationInput {
  std::string prim_path{};
  std::vector<std::string> joints{};        // animation joint order
  std::vector<std::string> blend_shapes{};  // `blendShapes`, animation order
  JointMapping mapping{};
  // At the import's time code.
  Read<std::vector<usd::gf::Vec3f>> translations{};
  Read<std::vector<usd::gf::Quatf>> rotations{};  // real part first
  Read<std::vector<usd::gf::Vec3f>> scales{};
  std::optional<std::vector<float>> blend_shape_weights{};  // read errors dropped
  // Every authored sample, for the animation pass.
  Samples<VectorSample> translation_samples{};
  Samples<VectorSample> rotation_samples{};
  Samples<VectorSample> scale_samples{};
  Samples<WeightSample> weight_samples{};
};

// What the skeleton query of one `Skeleton` prim holds.
struct SkeletonQueryInput {
  std::vector<std::string> joints{};                    // joint paths, skeleton order
  std::vector<std::int32_t> topology{};                 // parent per joint, negative for a root
  std::optional<std::vector<Mat4d>> rest_transforms{};  // parent-relative, one per joint
  std::optional<std::vector<Mat4d>> bind_transforms{};  // world-space, one per joint
  std::optional<SkelAnimationInput> animation{};
};

// The influence primvars' interpolation as the skinning query reads it.
enum class InfluenceInterpolation : std::uint8_t { constant, vertex, unusable };

// One target of a skinned prim's `skel:blendShapeTargets`.
struct BlendShapeTargetInput {
  std::string path{};
  Read<std::vector<Vec3f>> offsets{};
  Read<std::vector<std::int32_t>> point_indices{};
  std::vector<std::string> property_paths{};  // its properties; empty when listing failed
  bool normal_offsets_authored = false;       // errors count as not authored
};

// The skinning query of one skinned prim.
struct SkinningQueryInput {
  std::string prim_path{};
  std::optional<std::vector<std::string>> joint_order{};        // `skel:joints`
  std::optional<std::vector<std::string>> blend_shape_names{};  // `skel:blendShapes`
  InfluenceInterpolation interpolation = InfluenceInterpolation::unusable;
  std::uint32_t influences_per_point = 0;  // the influence primvars' elementSize
  // Flattened at the time code; none: no such primvar, or no value.
  Read<std::vector<std::int32_t>> joint_indices{};
  Read<std::vector<float>> joint_weights{};
  // `primvars:skel:geomBindTransform` as a Matrix4d; none: absent, no value,
  // another type or a failed read (see `geom_bind_transform_of`).
  std::optional<Mat4d> geom_bind_transform{};
  // The relationship's targets; none: the prim has no such relationship.
  Read<std::vector<BlendShapeTargetInput>> blend_shape_targets{};
};

// One skeleton binding of a skel root.
struct SkelBindingInput {
  std::string skeleton_path{};
  // The skeleton cache's query for the skeleton prim: none when it makes
  // none. Only consulted the first time a skeleton is registered.
  Read<SkeletonQueryInput> skeleton{};
  std::vector<SkinningQueryInput> skinning_queries{};
};

// A `SkelRoot` prim: its bindings, or the display text of the schema error
// that populating the cache or computing the bindings gave.
struct SkelRootInput {
  std::string path{};
  common::Result<std::vector<SkelBindingInput>> bindings{};
};

// ---------------------------------------------------------------------------
// The tables of the import state, filled by the skel roots.

inline constexpr std::size_t kMaxSkinJoints = 65535;

struct SkeletonRecord {
  SkeletonQueryInput query{};
  std::optional<std::vector<Index>> joint_nodes{};  // set once the skeleton prim is converted
};

struct SkinnedPrimEntry {
  std::string skeleton{};  // a key of the skeleton table
  std::size_t binding = 0;
  std::size_t target = 0;
};

struct SkelBinding {
  std::string skeleton_path{};
  std::vector<SkinningQueryInput> skinning_queries{};
};

struct SkelTables {
  std::unordered_map<std::string, SkeletonRecord> skeletons{};
  std::unordered_map<std::string, SkinnedPrimEntry> skinned_prims{};
  std::vector<SkelBinding> bindings{};
};

}  // namespace rovuvirod::scene::usd_in
