// Working lists of mesh emission, kept from one primitive to the next so
// that welding a mesh reuses memory the import already touched instead of
// faulting in fresh pages for every primitive.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "alloc/ceiling_allocator.h"
#include "rovuvirod/scene/model.h"

namespace rovuvirod::scene::usd_in {

struct EmitScratch {
  // Open-addressed weld table: vertex numbers, or 0xFFFFFFFF for a free slot.
  std::vector<std::uint32_t> slots{};
  // Per vertex: its weld key (a fixed number of words per primitive), and
  // the face and face-vertex of the corner that made it.
  std::vector<std::uint32_t> keys{};
  std::vector<std::uint64_t> faces{};
  std::vector<std::uint64_t> face_vertices{};
  // Per point, when a point alone keys a vertex: the primitive's stamp in
  // the high word and the vertex in the low word.
  std::vector<std::uint64_t> point_vertex{};
  std::uint32_t stamp = 0;
  std::vector<std::array<std::uint32_t, 3>> triangles{};
  // 0, 1, 2, ...: the faces of a mesh whose one group holds them all.
  std::vector<std::uint64_t> face_numbers{};
  // The primitive lists of a large import are many blocks of a few hundred
  // kilobytes: their pages come in a few large steps.
  HeapSteps list_steps{};
};

}  // namespace rovuvirod::scene::usd_in
