// What the scene measurement yields: the counters of a scene and the box of
// its posed geometry. The scene model computes them; the conversion context
// keeps them and the report carries them.
#pragma once

#include <cstdint>

#include "rovuvirod/scene/job.h"

namespace rovuvirod::scene::job {

// The counters of a scene, as the scene model's count_drawn and the scene
// measurement compute them; the report carries nine of them.
struct DrawnCounts {
  uint64_t nodes = 0;
  uint64_t meshes = 0;
  uint64_t primitives = 0;
  uint64_t triangles = 0;
  uint64_t placed_triangles = 0;
  uint64_t vertices = 0;
  uint64_t placed_points = 0;
  uint64_t splats = 0;
  uint64_t draw_calls = 0;
  uint64_t textures = 0;
  uint64_t texture_max_px = 0;
  uint64_t skins = 0;
  uint64_t morph_targets = 0;
  uint64_t animations = 0;
  uint64_t cameras = 0;
  uint32_t sh_degree = 0;
};
using SceneStats = DrawnCounts;

struct SceneBox {
  Vec3 min{};
  Vec3 max{};
};

}  // namespace rovuvirod::scene::job
