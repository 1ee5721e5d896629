// Point and splat cloud analysis: robust statistics of weighted points.
#include <algorithm>
#include <cmath>
#include <numbers>

#include <fmt/format.h>

#include "present/internal.h"

namespace rovuvirod::scene::present {
namespace {

// Measures a weighted point cloud and picks a class for it from shape ratios. A bounded subsample
// first yields a robust centre c and a scale s; a pass over all points then fills a histogram of
// log radius around them. The radii read from that histogram bound both the coarse grid and the
// moments that accumulate_cloud gathers. The steps depend on each other in that order: s before
// the histogram, R90 before the core fill, R95 and R99 before the grid pass.
constexpr std::uint64_t kSampleTarget = 1'048'576;
// The bins cover 40 octaves, so neighbouring edges differ by a factor of about 1.0004. The
// literals 65536 and 65535 in the code below repeat this count and must change with it.
constexpr std::size_t kBins = 65'536;

// Upper edge of 1-based histogram bin k for the scale s.
double bin_edge(double s, std::uint64_t k) {
  // The exponent is 0 at k = 32768, which gives s itself, and 20 at k = 65536. A 0-based histogram
  // index k has its upper edge at k + 1.
  return s * std::exp2(static_cast<double>(k) / 65536.0 * 40.0 - 20.0);
}

}  // namespace

DecodeResult<CloudMeasures> measure_cloud(std::span<const CloudPlacement> placements) {
  CloudMeasures out;
  for (const CloudPlacement& pl : placements) out.n += pl.positions.size();

  // 1. Subsample every stride-th point of positive weight.
  const std::uint64_t stride = std::max<std::uint64_t>(1, (out.n + kSampleTarget - 1) / kSampleTarget);
  // Bounds the unchecked samples[count++] below, given point numbers 0 .. n - 1: n = 3,000,000
  // gives stride 3 and room for 1,000,000 samples.
  const std::uint64_t most_samples = (out.n + stride - 1) / stride;
  struct Sample {
    Vec3d p;
    double w;
  };
  auto samples_or = try_alloc<Sample>(most_samples, Sample{}, "presentation subsample");
  if (!samples_or) return std::unexpected(samples_or.error());
  std::vector<Sample>& samples = *samples_or;
  std::size_t count = 0;
  for_each_cloud_point(placements, [&](std::uint64_t number, const Vec3d& p, double w) {
    if (number % stride == 0 && w > 0) samples[count++] = {p, w};
  });
  // Without this the unused slots would remain as zero samples, and the empty test could not
  // detect a cloud without weight.
  samples.resize(count);
  if (samples.empty()) {
    out.trace = fmt::format("cloud n={} no weighted samples", out.n);
    return out;
  }
  out.weighted = true;

  // 2. Per-axis quantiles; 3. the weighted median distance from c.
  auto column_or = try_alloc<std::pair<double, double>>(samples.size(), {}, "presentation column");
  if (!column_or) return std::unexpected(column_or.error());
  auto& column = *column_or;
  // Must ascend: weighted_quantiles walks the sorted column once for all fractions.
  const double fractions[] = {0.01, 0.5, 0.99};
  for (int a = 0; a < 3; ++a) {
    // Refilled for each axis, because weighted_quantiles reorders the column in place.
    for (std::size_t i = 0; i < samples.size(); ++i) column[i] = {samples[i].p[a], samples[i].w};
    const auto q = weighted_quantiles(column, fractions);
    out.low[a] = q[0], out.c[a] = q[1], out.high[a] = q[2];
  }
  const Vec3d c = out.c;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const Vec3d& p = samples[i].p;
    column[i] = {std::hypot(p[0] - c[0], p[1] - c[1], p[2] - c[2]), samples[i].w};
  }
  const double median[] = {0.5};
  double s = weighted_quantiles(column, median)[0];
  // The median distance is 0 when half the sampled weight lies exactly on c; a scale of 1 then
  // keeps r / s usable. The negated test also catches NaN.
  if (!(s > 0)) s = 1;
  samples = {};
  column = {};

  // 4. One pass over every point: weight, box, radial histogram, direction, sectors.
  auto histogram_or = try_alloc<double>(kBins, 0.0, "presentation radial histogram");
  if (!histogram_or) return std::unexpected(histogram_or.error());
  std::vector<double>& histogram = *histogram_or;
  constexpr double inf = std::numeric_limits<double>::infinity();
  Vec3d box_min{inf, inf, inf}, box_max{-inf, -inf, -inf}, direction{0, 0, 0};
  double sector_weight[8] = {};
  for_each_cloud_point(placements, [&](std::uint64_t, const Vec3d& p, double w) {
    if (!(w > 0)) return;
    out.w += w;
    for (int a = 0; a < 3; ++a)
      box_min[a] = std::min(box_min[a], p[a]), box_max[a] = std::max(box_max[a], p[a]);
    const Vec3d d{p[0] - c[0], p[1] - c[1], p[2] - c[2]};
    const double r = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
    if (r > 0) {
      // r = s gives (0 + 20) / 40 * 65536 = bin 32768. The clamp keeps weight nearer than s *
      // 2^-20 or farther than s * 2^20 in the end bins, so the histogram still accounts for it.
      const double bin = std::floor((std::log2(r / s) + 20) / 40 * 65536);
      histogram[static_cast<std::size_t>(std::clamp(bin, 0.0, 65535.0))] += w;
      for (int a = 0; a < 3; ++a) direction[a] += w * d[a] / r;
    } else {
      // A zero radius has neither logarithm nor direction, and a NaN one fails the test too; their
      // weight still enters the shares.
      histogram[0] += w;
    }
    if (std::hypot(d[0], d[2]) > 0) {
      // The turn fraction starts in -0.5 .. 0.5: an offset of (-1, 0, 0) gives -0.25, wrapped to
      // 0.75, hence sector 6. A tiny negative fraction can round to 1 when wrapped, which the
      // limit of 7 below absorbs.
      double f = std::fmod(std::atan2(d[0], d[2]) / (2 * std::numbers::pi), 1.0);
      if (f < 0) f += 1;
      sector_weight[std::min(static_cast<int>(std::floor(8 * f)), 7)] += w;
    }
  });

  // 5. Radii holding shares of the weight.
  double* radii[] = {&out.r50, &out.r90, &out.r95, &out.r99};
  const double shares[] = {0.5, 0.9, 0.95, 0.99};
  for (int i = 0; i < 4; ++i) {
    *radii[i] = s * std::exp2(20.0);
    double running = 0;
    for (std::size_t k = 0; k < kBins; ++k) {
      running += histogram[k];
      // The radius is the upper edge of the bin that completes the share; the preset value is the
      // last bin's edge.
      if (running >= shares[i] * out.w) {
        *radii[i] = bin_edge(s, k + 1);
        break;
      }
    }
  }

  // 6. Shape of the weight.
  out.floater = out.r99 / std::max(out.r90, kTiny);
  double core = 0, ball = 0;
  for (std::size_t k = 0; k < kBins; ++k) {
    const double edge = bin_edge(s, k + 1);
    if (edge <= 0.3 * out.r90) core += histogram[k];
    if (edge <= out.r90) ball += histogram[k];
  }
  // Since 0.3 cubed is 0.027, a ball of even density scores about 1, and a hollow one less. R90 is
  // itself a bin edge, so the bin that defines it counts in the ball.
  out.core_fill = core / std::max(ball * 0.027, kTiny);
  // A sector counts from a quarter of an even eighth, 3.125 percent of the weight.
  for (const double sw : sector_weight) out.sectors += sw >= out.w * 0.25 * 0.125;
  // Length of the mean unit direction: near 0 when the weight surrounds c evenly, 1 when it all
  // lies one way.
  out.d = std::hypot(direction[0], direction[1], direction[2]) / out.w;
  histogram = {};

  // 7. Coarse grid over the points' box clipped to c +/- R99, and the moments.
  for (int a = 0; a < 3; ++a) {
    // Clipping keeps distant strays from inflating the cells. Their weight stays in out.w, the
    // divisor of center_share.
    out.box_min[a] = std::max(box_min[a], c[a] - out.r99);
    out.box_max[a] = std::min(box_max[a], c[a] + out.r99);
  }
  const AnalysisGrid coarse = fit_grid(out.box_min, out.box_max, 262'144, 512);
  auto cells_or = try_alloc<double>(coarse.cells(), 0.0, "presentation coarse grid");
  if (!cells_or) return std::unexpected(cells_or.error());
  std::vector<double>& cells = *cells_or;
  CloudSums sums;
  accumulate_cloud(placements, coarse, cells, c, out.r95, sums);

  // 8. Covariance and thinness.
  const double w95 = std::max(sums.w95, kTiny);
  // An offset from c, like the moments, so the two match in covariance_from_moments.
  const Vec3d mean{sums.offsets[0] / w95, sums.offsets[1] / w95, sums.offsets[2] / w95};
  const Eigen eigen = symmetric_eigen(covariance_from_moments(sums.moments, sums.w95, mean));
  // Rounding can leave a variance slightly below 0, whose root would be NaN. The values descend,
  // so std[0] is the largest spread and std[2] the smallest.
  for (int i = 0; i < 3; ++i) out.std[i] = std::sqrt(std::max(eigen.values[i], 0.0));
  out.thin = out.std[2] / std::max(out.std[0], kTiny);

  // 9. Share of the weight near the centre.
  const auto centre_cell = cell_of(coarse, c);
  const double rho = std::max(0.15 * out.r90, 1.5 * coarse.cell_size);
  double near = 0;
  for (std::uint64_t k = 0; k < coarse.nz; ++k)
    for (std::uint64_t j = 0; j < coarse.ny; ++j)
      for (std::uint64_t i = 0; i < coarse.nx; ++i) {
        const std::uint64_t idx[3] = {i, j, k};
        // The block of cells next to the centre's counts whatever rho is. Adding 1 to idx avoids
        // subtracting from an unsigned 0.
        bool counts = true;
        for (int a = 0; a < 3; ++a)
          counts = counts && (idx[a] + 1 >= centre_cell[a] && idx[a] <= centre_cell[a] + 1);
        if (!counts) {
          const Vec3d centre = coarse.centre_of(i, j, k);
          counts = std::hypot(centre[0] - c[0], centre[1] - c[1], centre[2] - c[2]) <= rho;
        }
        if (counts) near += cells[coarse.index(i, j, k)];
      }
  out.center_share = near / out.w;
  out.free_centre = out.center_share < 0.01;

  // 10. Footprint of the quantile box.
  const double width = out.high[0] - out.low[0], height = out.high[1] - out.low[1],
               depth = out.high[2] - out.low[2];
  out.footprint = std::min(width, depth) / std::max(height, kTiny);
  out.flat = std::min(width, depth) >= 4 * height;

  // 11. Verdict.
  if (out.thin < 0.02) {
    out.cls = PresentationClass::planar, out.basis = PresentationBasis::thin_extent;
  } else if (out.sectors >= 7 && out.d < 0.4 && out.free_centre) {
    out.cls = PresentationClass::space, out.basis = PresentationBasis::interior_splat;
  } else if (out.flat) {
    out.cls = PresentationClass::landscape, out.basis = PresentationBasis::footprint;
  }

  // 12. Trace.
  out.trace = fmt::format(
      "cloud n={} W={:.6f} c={} R50={:.4f} R90={:.4f} R95={:.4f} R99={:.4f} floater={:.3f} coreFill={:.3f} "
      "centerShare={:.4f} F={} D={:.4f} sectors={}/{} std={} thin={:.4f} box={}..{} footprint/height={:.3f}",
      out.n, out.w, vec_text(c), out.r50, out.r90, out.r95, out.r99, out.floater, out.core_fill,
      out.center_share, out.free_centre, out.d, out.sectors, 8, vec_text(out.std), out.thin,
      vec_text(out.low), vec_text(out.high), out.footprint);
  return out;
}

}  // namespace rovuvirod::scene::present
