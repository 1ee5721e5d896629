// The presentation analysis: how a preview shows a converted scene. It poses
// the scene at its opening frame, gathers its world-space geometry, classes
// it (object, space, landscape, planar), frames it, picks a start view and,
// for a walkable space, builds the collision grid. It never changes the scene.
//
// Its one failure is the declined `oversized` "{list}: {n} elements exceed the
// memory limit" of a large working list reserved through `try_alloc`;
// everything else (empty scenes, NaN coordinates, missing floors) is an
// outcome in the trace.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "rovuvirod/scene/allocation.h"
#include "rovuvirod/scene/failure.h"
#include "rovuvirod/scene/graph.h"
#include "rovuvirod/scene/job.h"
#include "rovuvirod/scene/measures.h"
#include "rovuvirod/scene/model.h"
#include "rovuvirod/scene/report.h"

namespace rovuvirod::scene::present {

using job::PresentationBasis;
using job::PresentationClass;
using job::StartView;

// The encoded occupancy volume of a walkable space (payload magic "DUDU").
struct CollisionGridData {
  double cell_size = 0;
  std::array<std::uint64_t, 3> dims{};
  Vec3d origin{};
  Bytes payload{};
};

struct Presentation {
  std::optional<Vec3d> eye{};
  std::optional<StartView> start{};
  std::string trace{};
  std::optional<CollisionGridData> collision_grid{};
  Vec3d centre{};
  double radius = 0;  // never below the smallest positive normal double
  Vec3d size{};
  bool robust = false;  // the radius comes from robust cloud statistics
  PresentationClass cls = PresentationClass::object;
  PresentationBasis basis = PresentationBasis::fallback;
};

// The whole analysis; `view` is the job's optional override (its class and
// start are read; its up axis belongs to normalize). `bounds`, when given,
// are the scene's posed bounds at its opening pose as scene::posed_bounds
// measured them (absent when nothing is drawn), so that the analysis does
// not walk the posed scene for them again. `world`, when not empty, holds
// the world matrices at that pose (world_matrices), made once for both.
DecodeResult<Presentation> analyze(const Scene& scene, const std::optional<job::ViewOverride>& view,
                                   const std::optional<job::SceneBox>* bounds = nullptr,
                                   std::span<const Mat4d> world = {});

// ---------------------------------------------------------------------------
// Grids and numeric helpers shared by the pieces of the analysis.

// A regular grid: cell (i, j, k) covers origin + (i, j, k) x cell_size.
// Cells are numbered i + nx (j + ny k); every axis has at least 3 cells.
struct AnalysisGrid {
  Vec3d origin{};
  double cell_size = 0;
  std::uint64_t nx = 0, ny = 0, nz = 0;

  std::uint64_t cells() const { return nx * ny * nz; }
  std::uint64_t index(std::uint64_t i, std::uint64_t j, std::uint64_t k) const {
    return i + nx * (j + ny * k);
  }
  Vec3d centre_of(std::uint64_t i, std::uint64_t j, std::uint64_t k) const {
    return {origin[0] + (i + 0.5) * cell_size, origin[1] + (j + 0.5) * cell_size,
            origin[2] + (k + 0.5) * cell_size};
  }
  // The unclamped cell of a point, or none when it lies outside (or is NaN).
  std::optional<std::array<std::uint64_t, 3>> cell_inside(const Vec3d& p) const;
};

// Fits a grid around the box with at most `budget` cells and `most_per_axis`
// per axis, a spare cell at each side, and at most 49,152 bricks of 8^3.
AnalysisGrid fit_grid(const Vec3d& min, const Vec3d& max, std::uint64_t budget, std::uint64_t most_per_axis);
// The point's cell, each index clamped into the grid (NaN and negative to 0).
// Inline, and without a floor call: for a non-negative quotient truncation
// is its floor, and a negative one (or NaN) clamps to 0 either way.
inline std::array<std::uint64_t, 3> cell_of(const AnalysisGrid& grid, const Vec3d& p) {
  const std::uint64_t dims[3] = {grid.nx, grid.ny, grid.nz};
  std::array<std::uint64_t, 3> cell;
  for (int a = 0; a < 3; ++a) {
    const double q = (p[a] - grid.origin[a]) / grid.cell_size;
    if (!(q >= 0))
      cell[a] = 0;
    else if (q >= static_cast<double>(dims[a]))
      cell[a] = dims[a] - 1;
    else
      cell[a] = static_cast<std::uint64_t>(q);
  }
  return cell;
}

// Weighted quantiles of (value, weight) pairs, which are sorted in place by
// value in total order; `fractions` must be ascending.
std::vector<double> weighted_quantiles(std::span<std::pair<double, double>> pairs,
                                       std::span<const double> fractions);

using Mat3 = std::array<double, 9>;  // row by row, symmetric
struct Eigen {
  std::array<double, 3> values{};  // descending
  std::array<Vec3d, 3> vectors{};  // unit eigenvector of each value
};
// Jacobi rotations, at most 64.
Eigen symmetric_eigen(const Mat3& a);

// Weighted second moments of offsets, in the order xx, xy, xz, yy, yz, zz.
using Moments = std::array<double, 6>;
Mat3 covariance_from_moments(const Moments& s, double weight, const Vec3d& mean);

// A set of cloud points placed in the world: splats carry opacities and
// scales, points of points primitives neither.
struct CloudPlacement {
  std::optional<Mat4d> matrix{};  // absent when it is exactly the identity
  std::span<const Vec3f> positions{};
  std::span<const float> opacities{};
  std::span<const Vec3f> scales{};
};

// The weight of one point (0 for a point that must be skipped) and its world
// position; calls fn(number, position, weight) for every point in order.
template <class Fn>
void for_each_cloud_point(std::span<const CloudPlacement> placements, Fn&& fn);
double splat_weight(float opacity, const Vec3f& scale);

struct CloudSums {
  double w95 = 0;
  Vec3d offsets{};
  Moments moments{};
};
// Adds every weighted point to its cell (unclamped; outside points are left
// out) and, within `radius` of c, to the weight, offset and moment sums.
void accumulate_cloud(std::span<const CloudPlacement> placements, const AnalysisGrid& grid,
                      std::span<double> cell_weights, const Vec3d& c, double radius, CloudSums& sums);

// A cell is 1 when any cell within r cells on every axis is non-zero.
std::vector<std::uint8_t> dilate(std::span<const std::uint8_t> occupancy,
                                 const std::array<std::uint64_t, 3>& dims, std::uint64_t r);

struct Heading {
  double degrees = -1;  // the freest of 72 horizontal directions; 0 is +z, 90 is +x
  double enclosed = 0;  // share of the directions that hit occupied cells
};
Heading best_heading(const AnalysisGrid& grid, std::span<const std::uint8_t> occupancy, const Vec3d& eye);

// Reserves n elements set to `fill` without ending the process: the failure
// names the list when the size overflows or the memory ceiling refuses.
template <class T>
DecodeResult<std::vector<T>> try_alloc(std::uint64_t n, T fill, std::string_view name) {
  return try_filled<T>(n, fill, name);
}

// "[{:.4},{:.4},{:.4}]"
std::string vec_text(const Vec3d& v);

// ---------------------------------------------------------------------------
// Template definitions.

template <class Fn>
void for_each_cloud_point(std::span<const CloudPlacement> placements, Fn&& fn) {
  std::uint64_t number = 0;
  for (const CloudPlacement& pl : placements) {
    const bool splats = !pl.opacities.empty();
    for (std::size_t i = 0; i < pl.positions.size(); ++i, ++number) {
      const Vec3f& f = pl.positions[i];
      const Vec3d local{f[0], f[1], f[2]};
      const Vec3d p = pl.matrix ? transform_point(*pl.matrix, local) : local;
      double w = splats ? splat_weight(pl.opacities[i], pl.scales[i]) : 1.0;
      if (!std::isfinite(p[0]) || !std::isfinite(p[1]) || !std::isfinite(p[2])) w = 0;
      fn(number, p, w);
    }
  }
}

}  // namespace rovuvirod::scene::present
