// Memory asked for ahead of a walk over many small meshes: each mesh's
// primitives are a heap block of their own, and so is each of their lists,
// so that a walk in order waits on a miss at every one. Asked for a few
// meshes ahead, the misses overlap. Only hints: nothing is read.
#pragma once

#include <algorithm>
#include <cstddef>
#include <span>

#include "rovuvirod/scene/model.h"

namespace rovuvirod::scene {

// The line at `at`. An asm statement: GCC drops a __builtin_prefetch in a
// loop that does nothing else.
inline void ask_for(const void* at) {
#if defined(__x86_64__)
  asm volatile("prefetcht0 %0" : : "m"(*static_cast<const char*>(at)));
#else
  __builtin_prefetch(at);
#endif
}

// The first lines of a list; past them the hardware's own prefetch follows
// the walk.
template <class T>
inline void ask_for_start(std::span<const T> list) {
  constexpr std::size_t kLine = 64, kBytes = 2048;
  const char* at = reinterpret_cast<const char*>(list.data());
  const std::size_t bytes = std::min(list.size_bytes(), kBytes);
  for (std::size_t b = 0; b < bytes; b += kLine) ask_for(at + b);
}

// Every line of a mesh's primitives.
inline void ask_for_primitives(const Mesh& mesh) {
  const auto* at = reinterpret_cast<const char*>(mesh.primitives.data());
  const std::size_t bytes = mesh.primitives.size() * sizeof(Primitive);
  for (std::size_t b = 0; b < bytes; b += 64) ask_for(at + b);
}

}  // namespace rovuvirod::scene
