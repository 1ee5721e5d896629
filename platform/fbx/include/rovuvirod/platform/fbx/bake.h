// Baking an animation stack into keys at a fixed rate.
//
// Key placement: keys lie on the grid time_begin + k / resample_rate from
// the stack's begin to its end (inclusive; the end gets a key of its own
// when it falls between grid points), and a step (a constant-interpolated
// key followed by a different value) adds one more key 1/1000 of a frame
// before the step, holding the old value, so that linear playback keeps
// the step. A stack without a time span uses the span of its keys. With
// trim_start_time the times start at 0. Rotations are quaternions made
// continuous (each on the side of the previous one). A node appears when a
// layer of the stack drives one of its transform properties or the scale of
// a parent it does not inherit scale from; each of its three channels is
// marked constant when all its keys are equal to within 1e-7 of their size
// (the float noise of stored keys). Every other animated property of an
// element is baked as vec3 keys (numbers in x).
#pragma once

#include <cstdint>
#include <expected>
#include <span>

#include "rovuvirod/common/expected.h"
#include "rovuvirod/platform/fbx/load.h"
#include "rovuvirod/platform/fbx/scene.h"

namespace rovuvirod::platform::fbx {

struct BakeOptions {
  uint64_t memory_limit = 0;  // 0 = no limit
  double resample_rate = 30;  // keys per second; must be > 0
  bool trim_start_time = false;
  // Most keys of one channel; more fail with allocation_limit.
  uint32_t max_keys = 1u << 22;
};

struct BakedVec3 {
  double time = 0;
  Vec3 value;
};
struct BakedQuat {
  double time = 0;
  Quat value;
};

struct BakedNode {
  uint32_t typed_id = kNone;  // index into Scene::nodes
  uint32_t element_id = kNone;
  bool constant_translation = false, constant_rotation = false, constant_scale = false;
  List<BakedVec3> translation_keys;
  List<BakedQuat> rotation_keys;
  List<BakedVec3> scale_keys;
};

struct BakedProp {
  String name;
  bool constant = false;
  List<BakedVec3> keys;
};

struct BakedElement {
  uint32_t element_id = kNone;
  List<BakedProp> props;
};

struct BakedAnim {
  List<BakedNode> nodes;                // by node index
  List<BakedElement> elements;          // by element id
  double time_begin = 0, time_end = 0;  // of the keys, after trimming
};

common::Expected<BakedAnim, LoadError> bake_anim(const Scene& scene, uint32_t stack,
                                                 const BakeOptions& options);

// Linear interpolation between keys; the first/last value outside them;
// (0, 0, 0) for no keys.
Vec3 evaluate_baked_vec3(std::span<const BakedVec3> keys, double time);

}  // namespace rovuvirod::platform::fbx
