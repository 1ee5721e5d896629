// Point-cloud simplification by grid clustering: the finest grid (over the
// positions scaled to the unit extent and, weighted, the RGB colours) whose
// occupied cells do not outnumber the target; each cell keeps the point
// nearest to the mean of its points.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "rovuvirod/common/error.h"
#include "simplify/simplify.h"
#include "simplify/unit_box.h"

namespace rovuvirod::scene::simplify {
namespace {

// Finds one grid resolution by bisection and writes out one representative point index per
// occupied cell. simplify_points checks its arguments, then builds a Clustering, which scales the
// points once and reuses its hash table for each trial resolution. Every occupied() call
// overwrites the cell numbers that pick() later reads, so the chosen resolution has to be the last
// one run before pick(). The result can hold fewer points than the target, but not more.
constexpr std::uint32_t kNone = 0xFFFFFFFFu;
constexpr int kSearchSteps = 24;

class Clustering {
 public:
  Clustering(const float* positions, std::size_t n, std::size_t stride, const float* colours,
             std::size_t colour_stride, float colour_weight)
      : n_(n), dims_(colours && colour_weight > 0 ? 6 : 3) {
    coords_.resize(n_ * dims_);
    const detail::UnitBox box = detail::unit_box(positions, n_, stride);
    for (std::size_t v = 0; v < n_; ++v) {
      const float* p = detail::strided_row(positions, stride, v);
      float* out = &coords_[v * dims_];
      // A non-finite coordinate becomes 0, the low side of the box, so it cannot reach the integer
      // conversion in occupied().
      for (int a = 0; a < 3; ++a) out[a] = std::isfinite(p[a]) ? (p[a] - box.lo[a]) * box.scale : 0.0f;
      if (dims_ == 6) {
        const float* c = detail::strided_row(colours, colour_stride, v);
        for (int a = 0; a < 3; ++a) out[3 + a] = std::isfinite(c[a]) ? c[a] * colour_weight : 0.0f;
      }
    }
    // A power of two lets a mask replace the modulo, and at least 2n slots keep the table half
    // empty or more, so probing always meets a free slot. For 10 points the size goes from 16 to
    // 32.
    std::size_t size = 16;
    while (size < 2 * n_) size <<= 1;
    table_.resize(size);
    keys_.resize(n_ * dims_);
  }

  // The number of occupied cells at `resolution` cells per unit; fills the
  // cell of every point, cells numbered in order of first point.
  std::size_t occupied(double resolution) {
    // Only the table needs clearing: its slots name points whose keys were already rewritten in
    // this pass, so stale keys are not compared.
    std::fill(table_.begin(), table_.end(), kNone);
    cell_.resize(n_);
    std::size_t cells = 0;
    for (std::size_t v = 0; v < n_; ++v) {
      std::int32_t* key = &keys_[v * dims_];
      std::uint64_t h = 0x9E3779B97F4A7C15ull;
      for (std::size_t a = 0; a < dims_; ++a) {
        // The cap at 1e9 keeps large products below the int32 maximum before the cast. A
        // coordinate of 0.3 at resolution 1024 gives 307.2, hence cell index 307.
        key[a] =
            static_cast<std::int32_t>(std::floor(std::min(double(coords_[v * dims_ + a]) * resolution, 1e9)));
        h = (h ^ std::uint32_t(key[a])) * 0x100000001B3ull;
        h ^= h >> 31;
      }
      std::size_t slot = h & (table_.size() - 1);
      // Linear probing compares whole keys, so two cells whose hashes collide stay separate.
      while (table_[slot] != kNone &&
             std::memcmp(&keys_[std::size_t(table_[slot]) * dims_], key, dims_ * sizeof(std::int32_t)) != 0)
        slot = (slot + 1) & (table_.size() - 1);
      if (table_[slot] == kNone) {
        table_[slot] = std::uint32_t(v);
        cell_[v] = std::uint32_t(cells++);
      } else {
        // The slot holds the index of an earlier point, whose cell number is already set.
        cell_[v] = cell_[table_[slot]];
      }
    }
    return cells;
  }

  // The point of each cell nearest to its mean, cells in order.
  std::size_t pick(std::size_t cells, std::uint32_t* destination) const {
    // `cells` must be the value returned by the latest occupied() call, as cell_ indexes these
    // arrays.
    std::vector<double> sum(cells * dims_, 0.0);
    std::vector<std::uint32_t> count(cells, 0);
    for (std::size_t v = 0; v < n_; ++v) {
      ++count[cell_[v]];
      for (std::size_t a = 0; a < dims_; ++a) sum[cell_[v] * dims_ + a] += coords_[v * dims_ + a];
    }
    std::vector<double> best(cells, INFINITY);
    std::fill(destination, destination + cells, kNone);
    for (std::size_t v = 0; v < n_; ++v) {
      const std::uint32_t c = cell_[v];
      double d = 0;
      for (std::size_t a = 0; a < dims_; ++a) {
        const double e = coords_[v * dims_ + a] - sum[c * dims_ + a] / count[c];
        d += e * e;
      }
      // The strict comparison leaves a tie with the lowest index, and the kNone test gives the
      // cell a point even if its distance is not a number. Values 0, 0.1 and 0.5 have mean 0.2, so
      // the second is kept.
      if (destination[c] == kNone || d < best[c]) best[c] = d, destination[c] = std::uint32_t(v);
    }
    return cells;
  }

 private:
  std::size_t n_, dims_;
  std::vector<float> coords_;
  std::vector<std::int32_t> keys_;
  // table_ maps a hash slot to the first point of a cell; cell_ maps a point to its cell number.
  std::vector<std::uint32_t> table_, cell_;
};

}  // namespace

std::size_t simplify_points(std::uint32_t* destination, const float* vertex_positions,
                            std::size_t vertex_count, std::size_t vertex_positions_stride,
                            const float* vertex_colors, std::size_t vertex_colors_stride, float color_weight,
                            std::size_t target_vertex_count) {
  ROVU_CHECK(
      vertex_positions_stride >= 12 && vertex_positions_stride <= 256 && vertex_positions_stride % 4 == 0,
      "simplify_points: position stride");
  ROVU_CHECK(!vertex_colors ||
                 (vertex_colors_stride >= 12 && vertex_colors_stride <= 256 && vertex_colors_stride % 4 == 0),
             "simplify_points: colour stride");
  ROVU_CHECK(target_vertex_count <= vertex_count, "simplify_points: target above the vertex count");
  // Point indices must stay below kNone, which marks empty slots and unfilled destinations.
  ROVU_CHECK(vertex_count < kNone, "simplify_points: vertex count past 32 bits");
  ROVU_CHECK(target_vertex_count == 0 || (destination && vertex_positions),
             "simplify_points: missing buffers");
  if (target_vertex_count == 0) return 0;
  if (target_vertex_count == vertex_count) {
    for (std::size_t v = 0; v < vertex_count; ++v) destination[v] = std::uint32_t(v);
    return vertex_count;
  }

  Clustering clustering(vertex_positions, vertex_count, vertex_positions_stride, vertex_colors,
                        vertex_colors_stride, color_weight);
  // Geometric bisection between one cell and one point per cell.
  double lo = 0.0, hi = 1 << 20;
  // Resolution 0 puts the points in a single cell, which fits any target left at this stage, so it
  // serves as the fallback if no trial is accepted.
  std::size_t best_cells = 1;
  double best = 0.0;
  for (int step = 0; step < kSearchSteps; ++step) {
    // A geometric mean with lo at 0 would stay 0, so hi is divided by 1024 until a trial fits. The
    // first trial is 1024; if it fits, the next is sqrt(1024 * 1048576) = 32768.
    const double mid = lo > 0 ? std::sqrt(lo * hi) : hi / 1024;
    const std::size_t cells = clustering.occupied(mid);
    if (cells <= target_vertex_count) {
      lo = mid, best = mid, best_cells = cells;
      if (cells * 20 >= target_vertex_count * 19) break;  // within 5% of the target
    } else {
      hi = mid;
    }
  }
  // The last trial may have been a rejected one, so the best resolution is run again to restore
  // its cell numbers for pick().
  const std::size_t cells = clustering.occupied(best);
  ROVU_CHECK(cells == best_cells && cells <= target_vertex_count, "simplify_points: cell count changed");
  return clustering.pick(cells, destination);
}

}  // namespace rovuvirod::scene::simplify
