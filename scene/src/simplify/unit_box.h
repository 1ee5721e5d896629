// What both simplifiers measure in: the box of the finite positions, and the
// scale that makes its largest side 1.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace rovuvirod::scene::simplify::detail {

inline const float* strided_row(const float* base, std::size_t stride, std::size_t v) {
  return reinterpret_cast<const float*>(reinterpret_cast<const char*>(base) + v * stride);
}

struct UnitBox {
  float lo[3] = {0, 0, 0};
  float scale = 1;  // 1 / the largest side, or 1 for a box without extent
};

inline UnitBox unit_box(const float* positions, std::size_t count, std::size_t stride) {
  UnitBox box;
  float hi[3] = {0, 0, 0};
  const auto finite = [](const float* p) {
    return std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2]);
  };
  // The box starts at the first finite position, and the rest widen it.
  std::size_t v = 0;
  while (v < count && !finite(strided_row(positions, stride, v))) ++v;
  if (v < count) {
    const float* p = strided_row(positions, stride, v);
    for (int a = 0; a < 3; ++a) box.lo[a] = hi[a] = p[a];
  }
  for (++v; v < count; ++v) {
    const float* p = strided_row(positions, stride, v);
    if (!finite(p)) continue;
    for (int a = 0; a < 3; ++a) {
      box.lo[a] = std::min(box.lo[a], p[a]);
      hi[a] = std::max(hi[a], p[a]);
    }
  }
  const float extent = std::max({hi[0] - box.lo[0], hi[1] - box.lo[1], hi[2] - box.lo[2]});
  box.scale = extent > 0 ? 1.0f / extent : 1.0f;
  return box;
}

}  // namespace rovuvirod::scene::simplify::detail
