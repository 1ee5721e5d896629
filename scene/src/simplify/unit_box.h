// What both simplifiers measure in: the box of the finite positions, and the
// scale that makes its largest side 1.
#pragma once

#include <xmmintrin.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>

namespace rovuvirod::scene::simplify::detail {

inline const float* strided_row(const float* base, std::size_t stride, std::size_t v) {
  return reinterpret_cast<const float*>(reinterpret_cast<const char*>(base) + v * stride);
}

struct UnitBox {
  float lo[3] = {0, 0, 0};
  float scale = 1;  // 1 / the largest side, or 1 for a box without extent
};

inline UnitBox unit_box(const float* positions, std::size_t count, std::size_t stride) {
  // A position as four lanes, compared and kept lane by lane; the fourth
  // (z again, or what follows z) is not read. A position but the last is
  // read as four floats at once: a row follows it.
  typedef float F4 __attribute__((vector_size(16)));
  const auto load = [&](std::size_t v) {
    const float* p = strided_row(positions, stride, v);
    if (v + 1 < count) {
      F4 q;
      std::memcpy(&q, p, sizeof q);
      return q;
    }
    return F4{p[0], p[1], p[2], p[2]};
  };
  // p - p is 0 for a finite coordinate, NaN for an infinite or NaN one: the
  // first three lanes' comparisons, one bit each.
  const auto finite = [](F4 p) {
    const auto zero = (p - p) == F4{};
    return (_mm_movemask_ps(__builtin_bit_cast(__m128, zero)) & 7) == 7;
  };
  UnitBox box;
  const auto make = [&box](F4 lo, F4 hi) {
    for (int a = 0; a < 3; ++a) box.lo[a] = lo[a];
    const float extent = std::max({hi[0] - lo[0], hi[1] - lo[1], hi[2] - lo[2]});
    box.scale = extent > 0 ? 1.0f / extent : 1.0f;
    return box;
  };
  // Mostly every position is finite: the box of all of them, without a
  // test of each, is then the one the walk below finds. The sum of p - p
  // over them stays 0 while they are.
  if (count > 0) {
    F4 lo = load(0), hi = lo, sum = lo - lo;
    // minps and maxps take their first operand where it is the smaller (or
    // larger), else the second: the selects of the walk below.
    const auto widen = [&](F4 p) {
      sum += p - p;
      const __m128 q = __builtin_bit_cast(__m128, p);
      lo = __builtin_bit_cast(F4, _mm_min_ps(q, __builtin_bit_cast(__m128, lo)));
      hi = __builtin_bit_cast(F4, _mm_max_ps(q, __builtin_bit_cast(__m128, hi)));
    };
    // All but the last as four floats, without load()'s test.
    for (std::size_t v = 1; v + 1 < count; ++v) {
      F4 p;
      std::memcpy(&p, strided_row(positions, stride, v), sizeof p);
      widen(p);
    }
    if (count > 1) widen(load(count - 1));
    if (finite(sum)) return make(lo, hi);
  }
  // The box starts at the first finite position, and the rest widen it, as
  // std::min and std::max would.
  std::size_t v = 0;
  while (v < count && !finite(load(v))) ++v;
  if (v == count) return box;
  F4 lo = load(v), hi = lo;
  for (++v; v < count; ++v) {
    const F4 p = load(v);
    if (!finite(p)) continue;
    lo = p < lo ? p : lo;
    hi = hi < p ? p : hi;
  }
  return make(lo, hi);
}

}  // namespace rovuvirod::scene::simplify::detail
