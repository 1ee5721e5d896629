// Shared harness of the FBX/OBJ loader fuzz targets: load with the scene
// converter's options under a memory limit, then walk what callers walk
// (every face triangulated, every attribute index and blend offset looked
// up, every stack baked) and trap on an index outside its list.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "rovuvirod/platform/fbx/bake.h"
#include "rovuvirod/platform/fbx/load.h"

namespace rovuvirod::platform::fbx::fuzz {

inline LoadOptions options(FileFormat format) {
  LoadOptions o;
  o.file_format = format;
  // 64 MiB for one load, so a small input that declares huge arrays ends in a failed load.
  o.memory_limit = 64u << 20;
  o.node_depth_limit = 512;
  o.generate_missing_normals = true;
  o.normalize_normals = true;
  CoordinateAxes y_up{CoordinateAxis::positive_x, CoordinateAxis::positive_y, CoordinateAxis::positive_z};
  o.target_axes = o.target_camera_axes = o.target_light_axes = y_up;
  o.target_unit_meters = 1;
  o.obj_axes = y_up;
  o.obj_unit_meters = 1;
  return o;
}

// An attribute that exists has one index per mesh index, and each must fall inside its values.
// With empty values any index traps.
template <class T>
void check_attrib(const VertexAttrib<T>& a, uint64_t num_indices) {
  if (!a.exists) return;
  if (a.indices.size() != num_indices) __builtin_trap();
  for (uint32_t i : a.indices) {
    if (i >= a.values.size()) __builtin_trap();
  }
}

inline void walk(const Scene& s) {
  for (const Node& n : s.nodes) {
    // kNone marks a node without a mesh, so it is ruled out before the range test.
    if (n.mesh != kNone && n.mesh >= s.meshes.size()) __builtin_trap();
    for (uint32_t c : n.children) {
      // The range test comes first because the parent lookup reads s.nodes[c]; child list and
      // parent link must agree.
      if (c >= s.nodes.size() || s.nodes[c].parent != n.typed_id) __builtin_trap();
    }
  }
  for (const Mesh& m : s.meshes) {
    check_attrib(m.vertex_position, m.num_indices);
    check_attrib(m.vertex_normal, m.num_indices);
    check_attrib(m.vertex_color, m.num_indices);
    for (const UvSet& set : m.uv_sets) check_attrib(set.vertex_uv, m.num_indices);
    // One buffer serves all faces, sized for the largest: a limit of 2 triangles gives 6 entries.
    std::vector<uint32_t> tri(3 * static_cast<size_t>(m.max_face_triangles));
    for (const MeshPart& part : m.material_parts) {
      for (uint32_t f : part.face_indices) {
        if (f >= m.faces.size()) __builtin_trap();
        uint32_t n = triangulate_face(tri, m, m.faces[f]);
        for (uint32_t k = 0; k < 3 * n; ++k) {
          // Corners are positions in the mesh's index list, not vertex numbers: a face with
          // index_begin 8 and 4 indices allows 8 to 11.
          if (tri[k] < m.faces[f].index_begin || tri[k] >= m.faces[f].index_begin + m.faces[f].num_indices)
            __builtin_trap();
        }
      }
    }
    for (uint32_t d : m.skin_deformers) {
      const SkinDeformer& skin = s.skin_deformers[d];
      // A skin holds either no vertices or exactly one per mesh vertex.
      if (skin.vertices.size() != m.vertices.size() && !skin.vertices.empty()) __builtin_trap();
      for (const SkinVertex& v : skin.vertices) {
        // Added in 64 bits, as in 32 bits 4294967295 + 1 would wrap to 0 and pass.
        if (uint64_t{v.weight_begin} + v.num_weights > skin.weights.size()) __builtin_trap();
      }
      for (const SkinWeight& w : skin.weights) {
        if (w.cluster_index >= skin.clusters.size()) __builtin_trap();
      }
    }
    for (uint32_t d : m.blend_deformers) {
      for (uint32_t c : s.blend_deformers[d].channels) {
        for (const BlendKeyframe& k : s.blend_channels[c].keyframes) {
          const BlendShape& shape = s.blend_shapes[k.shape];
          // Stops at 64 vertices to bound the time spent on each keyframe's shape.
          for (uint32_t v = 0; v < m.vertices.size() && v < 64; ++v) {
            uint32_t ix = get_blend_shape_offset_index(shape, v);
            // kNone is a valid answer for a vertex without an offset in this shape.
            if (ix != kNone && ix >= shape.position_offsets.size()) __builtin_trap();
          }
        }
      }
    }
  }
  // At most four stacks are baked, each under its own memory and key limits, and a bake that fails
  // is accepted.
  for (uint32_t i = 0; i < s.anim_stacks.size() && i < 4; ++i) {
    BakeOptions o;
    o.resample_rate = 24;
    o.trim_start_time = true;
    o.memory_limit = 64u << 20;
    o.max_keys = 1 << 14;
    (void)bake_anim(s, i, o);
  }
}

// A refused load is a normal outcome; only a scene that loads is walked.
inline int run(std::span<const uint8_t> data, const LoadOptions& o) {
  auto r = load_memory(data, o);
  if (r) walk(*r);
  return 0;
}

}  // namespace rovuvirod::platform::fbx::fuzz
