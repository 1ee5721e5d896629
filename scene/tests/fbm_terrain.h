// A rough terrain: a fractal (fBm) height field over the unit square with
// per-vertex normals from its slopes and planar UVs, the kind of surface
// whose normals turn from one vertex to the next. Shared by the simplifier's
// tests and benchmarks; deterministic, no dependencies.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace rovuvirod::scene::test {

struct FbmTerrain {
  std::vector<float> positions, normals, uvs;  // 3, 3 and 2 per vertex
  std::vector<std::uint32_t> indices;
  std::size_t vertex_count() const { return positions.size() / 3; }
};

namespace fbm_detail {

// A value in [-1, 1) per lattice point and octave.
inline double lattice(std::uint32_t i, std::uint32_t j, std::uint32_t octave) {
  std::uint32_t h = i * 374761393u + j * 668265263u + octave * 2147483647u;
  h = (h ^ (h >> 13)) * 1274126177u;
  h ^= h >> 16;
  return double(h) / 4294967296.0 * 2 - 1;
}

// Value noise, smoothly interpolated between lattice points (x, y >= 0).
inline double noise(double x, double y, std::uint32_t octave) {
  const double fx = std::floor(x), fy = std::floor(y);
  const auto i = std::uint32_t(fx), j = std::uint32_t(fy);
  const double u = x - fx, v = y - fy;
  const double su = u * u * (3 - 2 * u), sv = v * v * (3 - 2 * v);
  const double a = lattice(i, j, octave), b = lattice(i + 1, j, octave), c = lattice(i, j + 1, octave),
               d = lattice(i + 1, j + 1, octave);
  return a + (b - a) * su + (c - a) * sv + (a - b - c + d) * su * sv;
}

}  // namespace fbm_detail

// `cells` x `cells` quads, two triangles each, heights of 12 octaves from 4
// waves across (the finest near the vertex spacing of a 1414-cell grid),
// amplitude 0.2; borders open.
inline FbmTerrain fbm_terrain(int cells, int octaves = 12, double amplitude = 0.2) {
  const std::size_t n = std::size_t(cells) + 1;
  std::vector<double> height(n * n);
  for (std::size_t j = 0; j < n; ++j)
    for (std::size_t i = 0; i < n; ++i) {
      const double x = double(i) / cells, y = double(j) / cells;
      double sum = 0, amp = 0.5, freq = 4;
      for (int o = 0; o < octaves; ++o, amp *= 0.5, freq *= 2)
        sum += amp * fbm_detail::noise(x * freq, y * freq, std::uint32_t(o));
      height[j * n + i] = amplitude * sum;
    }
  FbmTerrain t;
  t.positions.reserve(3 * n * n);
  t.normals.reserve(3 * n * n);
  t.uvs.reserve(2 * n * n);
  for (std::size_t j = 0; j < n; ++j)
    for (std::size_t i = 0; i < n; ++i) {
      const double x = double(i) / cells, y = double(j) / cells;
      // Central differences inside, one-sided at the borders.
      const std::size_t i0 = i > 0 ? i - 1 : i, i1 = std::min(i + 1, n - 1);
      const std::size_t j0 = j > 0 ? j - 1 : j, j1 = std::min(j + 1, n - 1);
      const double dx = (height[j * n + i1] - height[j * n + i0]) * cells / double(i1 - i0);
      const double dy = (height[j1 * n + i] - height[j0 * n + i]) * cells / double(j1 - j0);
      const double len = std::sqrt(dx * dx + dy * dy + 1);
      t.positions.insert(t.positions.end(), {float(x), float(y), float(height[j * n + i])});
      t.normals.insert(t.normals.end(), {float(-dx / len), float(-dy / len), float(1 / len)});
      t.uvs.insert(t.uvs.end(), {float(x), float(y)});
    }
  t.indices.reserve(6 * std::size_t(cells) * cells);
  for (std::size_t j = 0; j + 1 < n; ++j)
    for (std::size_t i = 0; i + 1 < n; ++i) {
      const auto a = std::uint32_t(j * n + i), b = a + 1, c = std::uint32_t(a + n + 1),
                 d = std::uint32_t(a + n);
      t.indices.insert(t.indices.end(), {a, b, c, a, c, d});
    }
  return t;
}

}  // namespace rovuvirod::scene::test
