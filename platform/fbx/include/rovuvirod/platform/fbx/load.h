// Loading FBX (binary 6.x/7.x with 32- and 64-bit records, ASCII 6.x/7.x)
// and OBJ (with an MTL library given as bytes) from memory.
//
// The input is treated as hostile: every record length, array size and
// index is checked against the bytes at hand, a zlib array's declared size
// is checked against what deflate can expand to and against the memory
// limit before anything is inflated (and arrays are inflated one at a time,
// when read), nesting is bounded by node_depth_limit, connection cycles are
// cut, and counts are checked before anything is reserved. The loader opens no file: what a
// file refers to (textures, MTL libraries) is only named in the scene; the
// one outside input it reads is obj_mtl_data.
//
// Decisions the loader takes and callers may rely on:
//  - Space conversion modifies geometry: node transforms are conjugated by
//    the change of axes and unit, so the scene has the target axes and unit
//    at every node, and meshes, skin bind matrices and blend-shape offsets
//    are converted with it. Camera nodes are turned so that the camera looks
//    down -front of target_camera_axes with up along its up (FBX cameras
//    look down +X); light nodes so that lights shine down -front of
//    target_light_axes (FBX lights shine down -Y). Their children are
//    compensated and keep their place.
//  - Geometric transforms are baked into a mesh when every node using it has
//    the same one; otherwise each node with its own gets a helper child node
//    ("<name>_GeometricTransform") that carries the transform and the mesh.
//  - Missing normals (generate_missing_normals) are smooth: one normal per
//    control point, the sum of the adjacent faces' normals weighted by the
//    corner angle, normalised; a point with no usable face gets (0, 0, 1).
//  - Skin bind matrices: geometry_to_bone is TransformLink^-1 * Transform
//    of the cluster (a missing one taken from the bind pose, else the
//    node's own world); files written by Blender store Transform already
//    relative to the bone, and it is taken as it is.
//  - FBX 6 animation ("Takes") becomes one stack per take with one layer;
//    the current take is the default stack.
//  - Non-finite transform values read as the neutral value (0, or 1 for a
//    scale component).
//  - Out-of-range indices in FBX layer elements and OBJ faces are clamped
//    to the last value; an attribute with indices but no values is dropped.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "rovuvirod/common/expected.h"
#include "rovuvirod/platform/fbx/scene.h"

namespace rovuvirod::platform::fbx {

// The numeric codes are fixed: callers map them to their own failures.
enum class ErrorType : uint32_t {
  none = 0,
  unknown = 1,
  empty_file = 3,
  out_of_memory = 5,
  memory_limit = 6,
  allocation_limit = 7,
  truncated_file = 8,
  unrecognized_file_format = 11,
  bad_index = 18,
  node_depth_limit = 19,
  unsupported_version = 23,
  malformed = 24,
};

struct LoadError {
  ErrorType type = ErrorType::unknown;
  char description[160] = {};  // NUL-terminated, never allocated
  std::string_view text() const { return description; }
};

struct LoadOptions {
  // Bytes the load may allocate, temporary and result together; 0 = no
  // limit. Allocations go to the process heap (malloc); a refused block
  // fails the load with out_of_memory.
  uint64_t memory_limit = 0;
  // Deepest node nesting accepted, in the scene graph and in the file's
  // record tree; 0 = no limit.
  uint32_t node_depth_limit = 0;
  bool generate_missing_normals = false;
  bool normalize_normals = false;
  // The format is taken from here alone, never guessed from the bytes.
  FileFormat file_format = FileFormat::fbx;
  // Target space; unknown axes or a unit of 0 keep the file's own.
  CoordinateAxes target_axes;
  CoordinateAxes target_camera_axes;
  CoordinateAxes target_light_axes;
  double target_unit_meters = 0;
  // OBJ only: the material library and the file's assumed unit and axes.
  std::span<const uint8_t> obj_mtl_data;
  double obj_unit_meters = 0;
  CoordinateAxes obj_axes;
};

common::Expected<Scene, LoadError> load_memory(std::span<const uint8_t> data, const LoadOptions& options);

}  // namespace rovuvirod::platform::fbx
