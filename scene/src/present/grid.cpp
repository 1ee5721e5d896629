// Grids and numeric helpers of the presentation analysis.
#include <algorithm>
#include <bit>
#include <cfloat>
#include <cmath>
#include <numbers>

#include <fmt/format.h>

#include "present/occupancy.h"
#include "rovuvirod/scene/present.h"

namespace rovuvirod::scene::present {

// Holds the numeric groundwork: sizing a grid to a box, mapping points to cells, weighted
// quantiles, and the moments, covariance and eigenvectors of a cloud. Occupancy is kept one bit
// per cell in BitGrid, with x along the words of a row, so dilation runs on whole words by shifts
// and ORs. The byte-array functions convert through bits_of and bytes_of, which share one cell
// order: x fastest, then y, then z. best_heading_bits marches rays through such a grid. No state
// survives a call; the dilation helpers reuse scratch vectors handed to them by their callers.
std::string vec_text(const Vec3d& v) {
  return fmt::format("[{:.4f},{:.4f},{:.4f}]", v[0], v[1], v[2]);
}

// Starts from the cell size that would split the box into `budget` cells and enlarges it until the
// padded counts fit both the budget and the brick limit. The grid is centred on the box.
// most_per_axis must be at least 3 and budget at least 27, or the clamp is invalid or the loop
// cannot end.
AnalysisGrid fit_grid(const Vec3d& min, const Vec3d& max, std::uint64_t budget, std::uint64_t most_per_axis) {
  Vec3d size;
  for (int a = 0; a < 3; ++a) {
    const double s = max[a] - min[a];
    size[a] = s > 0 ? s : 0;  // NaN counts as 0
  }
  // The floor of 1e-9 gives a box shrunk to a point a cell size above 0.
  const double longest = std::max({size[0], size[1], size[2], 1e-9});
  const double most = static_cast<double>(most_per_axis);
  const double m = longest / most;
  // A flat axis enters the volume as m, so the volume never becomes 0; the second bound leaves two
  // spare cells on the longest axis. A 100 x 100 x 0 box with budget 262,144 and 512 per axis
  // starts at u = 100 / 510, or 512 x 512 x 3 cells; that is over budget, so u grows until the
  // sides have at most 295.
  double u = std::max(std::cbrt(std::max(size[0], m) * std::max(size[1], m) * std::max(size[2], m) /
                                static_cast<double>(budget)),
                      longest / (most - 2));
  std::array<std::uint64_t, 3> n{};
  for (;;) {
    for (int a = 0; a < 3; ++a) {
      const double c = std::ceil(size[a] / u);
      // The two extra cells leave a margin around the box. A quotient that is not finite counts as
      // 0, and the clamp keeps the cast in range.
      const double cells = (std::isfinite(c) && c >= 0 ? c : 0) + 2;
      n[a] = static_cast<std::uint64_t>(std::clamp(cells, 3.0, most));
    }
    const std::uint64_t bricks = ((n[0] + 7) / 8) * ((n[1] + 7) / 8) * ((n[2] + 7) / 8);
    if (bricks <= 49'152 && n[0] * n[1] * n[2] <= budget) break;
    u *= 1.01;
  }
  AnalysisGrid grid;
  grid.cell_size = u;
  grid.nx = n[0], grid.ny = n[1], grid.nz = n[2];
  for (int a = 0; a < 3; ++a) grid.origin[a] = (min[a] + max[a]) / 2 - static_cast<double>(n[a]) * u / 2;
  return grid;
}

// The upper faces are outside: with origin 0, cell size 0.5 and 4 cells, 1.99 falls in cell 3 and
// 2.0 returns nothing.
std::optional<std::array<std::uint64_t, 3>> AnalysisGrid::cell_inside(const Vec3d& p) const {
  const std::uint64_t dims[3] = {nx, ny, nz};
  std::array<std::uint64_t, 3> cell;
  // floor(q) lies in 0 .. n - 1 exactly when q does in [0, n), and there
  // truncation is the floor: no floor call (NaN fails both tests).
  for (int a = 0; a < 3; ++a) {
    const double q = (p[a] - origin[a]) / cell_size;
    if (!(q >= 0 && q < static_cast<double>(dims[a]))) return std::nullopt;
    cell[a] = static_cast<std::uint64_t>(q);
  }
  return cell;
}

namespace {
// IEEE total order: -NaN < -inf < ... < -0 < +0 < ... < +inf < +NaN.
std::int64_t total_order_key(double v) {
  const auto bits = std::bit_cast<std::int64_t>(v);
  // Negative doubles, read as integers, run backwards in magnitude; flipping the 63 lower bits
  // reverses them. -0 becomes -1, just under +0 at 0. NaN gets a place as well, so sorting by this
  // key stays a valid ordering.
  return bits < 0 ? bits ^ 0x7fffffffffffffff : bits;
}
}  // namespace

// Sorts the pairs in place and returns, for each fraction, the first value whose cumulative weight
// reaches that share, without interpolating. Values 1, 2, 3 with weights 1, 1, 2 give 2 for 0.5,
// as 1 + 1 reaches 0.5 * 4. Fractions must ascend, because j and running carry over from one to
// the next. An empty input gives 0 for each.
std::vector<double> weighted_quantiles(std::span<std::pair<double, double>> pairs,
                                       std::span<const double> fractions) {
  auto less = [](const std::pair<double, double>& a, const std::pair<double, double>& b) {
    return total_order_key(a.first) < total_order_key(b.first);
  };
  if (pairs.size() <= 20) {
    for (std::size_t i = 1; i < pairs.size(); ++i)
      for (std::size_t j = i; j > 0 && less(pairs[j], pairs[j - 1]); --j) std::swap(pairs[j], pairs[j - 1]);
  } else {
    std::sort(pairs.begin(), pairs.end(), less);
  }
  // Added in the same sorted order as running, so both round alike and the last element reaches
  // the full total.
  double total = 0;
  for (const auto& p : pairs) total += p.second;
  std::vector<double> out;
  out.reserve(fractions.size());
  std::size_t j = 0;
  double running = 0;
  for (const double q : fractions) {
    while (j < pairs.size() && q * total > running + pairs[j].second) {
      running += pairs[j].second;
      ++j;
    }
    out.push_back(pairs.empty() ? 0.0 : pairs[std::min(j, pairs.size() - 1)].first);
  }
  return out;
}

// Jacobi rotations: each one zeroes the largest off-diagonal entry, and v collects their product,
// whose columns become the eigenvectors. The input must be symmetric. Values come back in
// descending order, with vectors[i] belonging to values[i].
Eigen symmetric_eigen(const Mat3& in) {
  double a[3][3], v[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
  double norm2 = 0;
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) {
      a[r][c] = in[3 * r + c];
      norm2 += a[r][c] * a[r][c];
    }
  // Relative to the matrix's norm, so the scale of the data does not matter. A zero matrix stops
  // at once with the unit axes.
  const double tolerance = 1e-15 * std::sqrt(norm2);
  for (int sweep = 0; sweep < 64; ++sweep) {
    int p = 0, q = 1;
    for (const auto& [r, c] : {std::pair{0, 1}, std::pair{0, 2}, std::pair{1, 2}})
      if (std::fabs(a[r][c]) > std::fabs(a[p][q])) p = r, q = c;
    // Also ends on NaN, and ensures the division by a[p][q] below is not by 0.
    if (!(std::fabs(a[p][q]) > tolerance)) break;
    const double theta = (a[q][q] - a[p][p]) / (2 * a[p][q]);
    // The smaller root for the tangent, a turn of at most 45 degrees. For diagonal entries 2 and 2
    // with 1 beside them, theta is 0 and t is 1, and the diagonal becomes 1 and 3.
    const double t = std::copysign(1.0, theta) / (std::fabs(theta) + std::sqrt(theta * theta + 1));
    const double c = 1 / std::sqrt(t * t + 1);
    const double s = t * c;
    // A' = J^T A J and V' = V J, with J the identity but J_pp = J_qq = c,
    // J_pq = s, J_qp = -s.
    double j[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    j[p][p] = c, j[q][q] = c, j[p][q] = s, j[q][p] = -s;
    double aj[3][3], na[3][3], nv[3][3];
    for (int r = 0; r < 3; ++r)
      for (int k = 0; k < 3; ++k) {
        aj[r][k] = a[r][0] * j[0][k] + a[r][1] * j[1][k] + a[r][2] * j[2][k];
        nv[r][k] = v[r][0] * j[0][k] + v[r][1] * j[1][k] + v[r][2] * j[2][k];
      }
    for (int r = 0; r < 3; ++r)
      for (int k = 0; k < 3; ++k) na[r][k] = j[0][r] * aj[0][k] + j[1][r] * aj[1][k] + j[2][r] * aj[2][k];
    std::copy(&na[0][0], &na[0][0] + 9, &a[0][0]);
    std::copy(&nv[0][0], &nv[0][0] + 9, &v[0][0]);
  }
  std::array<int, 3> order = {0, 1, 2};
  // Equal values keep their axis order, which makes the result repeatable, and the key keeps the
  // comparison valid for NaN.
  std::stable_sort(order.begin(), order.end(),
                   [&](int x, int y) { return total_order_key(a[x][x]) > total_order_key(a[y][y]); });
  Eigen e;
  for (int i = 0; i < 3; ++i) {
    e.values[i] = a[order[i]][order[i]];
    e.vectors[i] = {v[0][order[i]], v[1][order[i]], v[2][order[i]]};
  }
  return e;
}

// Mean of the products minus the product of the means. The moments come as xx, xy, xz, yy, yz, zz,
// the order accumulate_cloud writes, and m must be measured from the same origin. The subtraction
// can leave tiny negative variances, so callers taking roots must clamp.
Mat3 covariance_from_moments(const Moments& s, double weight, const Vec3d& m) {
  const double w = std::max(weight, DBL_MIN);
  const double xx = s[0] / w - m[0] * m[0], xy = s[1] / w - m[0] * m[1], xz = s[2] / w - m[0] * m[2];
  const double yy = s[3] / w - m[1] * m[1], yz = s[4] / w - m[1] * m[2], zz = s[5] / w - m[2] * m[2];
  return {xx, xy, xz, xy, yy, yz, xz, yz, zz};
}

// Opacity, capped at 1, times the volume to the power 2/3, which grows like an area: scales 2, 2,
// 2 at opacity 0.5 give 0.5 * 4 = 2. A splat with one zero scale weighs nothing.
double splat_weight(float opacity, const Vec3f& scale) {
  if (std::isnan(opacity) || opacity < 0.003921569f) return 0;
  const double volume = std::fabs(static_cast<double>(scale[0])) * std::fabs(static_cast<double>(scale[1])) *
                        std::fabs(static_cast<double>(scale[2]));
  const double w = std::min(static_cast<double>(opacity), 1.0) * std::pow(volume, 2.0 / 3.0);
  // An infinite or NaN scale would otherwise spoil every sum the weight joins.
  return std::isfinite(w) ? w : 0;
}

// Adds to cell_weights and sums without clearing them, so the caller passes both zeroed, with one
// entry per grid cell. The two tests are independent: a point outside the grid still enters the
// moments if it lies within the radius, and the reverse.
void accumulate_cloud(std::span<const CloudPlacement> placements, const AnalysisGrid& grid,
                      std::span<double> cell_weights, const Vec3d& c, double radius, CloudSums& sums) {
  for_each_cloud_point(placements, [&](std::uint64_t, const Vec3d& p, double w) {
    if (!(w > 0)) return;
    if (const auto cell = grid.cell_inside(p))
      cell_weights[grid.index((*cell)[0], (*cell)[1], (*cell)[2])] += w;
    const Vec3d d{p[0] - c[0], p[1] - c[1], p[2] - c[2]};
    if (std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]) <= radius) {
      sums.w95 += w;
      for (int a = 0; a < 3; ++a) sums.offsets[a] += w * d[a];
      sums.moments[0] += w * d[0] * d[0];
      sums.moments[1] += w * d[0] * d[1];
      sums.moments[2] += w * d[0] * d[2];
      sums.moments[3] += w * d[1] * d[1];
      sums.moments[4] += w * d[1] * d[2];
      sums.moments[5] += w * d[2] * d[2];
    }
  });
}

std::optional<BitGrid> BitGrid::make(const std::array<std::uint64_t, 3>& dims) {
  BitGrid g;
  g.nx_ = dims[0], g.ny_ = dims[1], g.nz_ = dims[2];
  // Rows are padded to whole words: 70 cells take 2 words and leave 58 bits unused. Those must
  // stay clear, which is why dilate_row masks the last word.
  g.words_ = (g.nx_ + 63) / 64;
  auto bits = try_make_filled<std::uint64_t>(g.words_ * g.ny_ * g.nz_, 0);
  if (!bits) return std::nullopt;
  g.bits_ = std::move(*bits);
  return g;
}

// words_ and bits_ are computed from members set before them, so the class must declare the
// members in this order.
BitGrid::BitGrid(const std::array<std::uint64_t, 3>& dims)
    : nx_(dims[0]), ny_(dims[1]), nz_(dims[2]), words_((nx_ + 63) / 64), bits_(words_ * ny_ * nz_, 0) {}

// Any nonzero byte sets its bit. The span must hold at least the product of dims.
BitGrid bits_of(std::span<const std::uint8_t> occupancy, const std::array<std::uint64_t, 3>& dims) {
  BitGrid bits(dims);
  std::size_t cell = 0;
  for (std::uint64_t k = 0; k < dims[2]; ++k)
    for (std::uint64_t j = 0; j < dims[1]; ++j)
      for (std::uint64_t i = 0; i < dims[0]; ++i)
        if (occupancy[cell++] != 0) bits.set(i, j, k);
  return bits;
}

std::vector<std::uint8_t> bytes_of(const BitGrid& bits) {
  const auto [nx, ny, nz] = bits.dims();
  std::vector<std::uint8_t> out(nx * ny * nz);
  std::size_t cell = 0;
  for (std::uint64_t k = 0; k < nz; ++k)
    for (std::uint64_t j = 0; j < ny; ++j)
      for (std::uint64_t i = 0; i < nx; ++i) out[cell++] = bits.test(i, j, k);
  return out;
}

namespace {

// OR over windows of `width` consecutive elements of a line of `count`
// elements of `words` words each, in place: element e becomes the OR of
// elements e .. e + width - 1 (forward) or e - width + 1 .. e (backward),
// those past the ends counting as empty. Windows double up to the largest
// power of two within the width; a last step joins two overlapping ones.
void window_or(std::uint64_t* line, std::uint64_t count, std::uint64_t words, std::uint64_t width,
               bool forward) {
  auto join = [&](std::uint64_t step) {
    if (step >= count) return;
    if (forward) {
      // Ascending, so that each element read ahead still holds the previous round's window.
      for (std::uint64_t e = 0; e + step < count; ++e) {
        std::uint64_t* to = line + e * words;
        const std::uint64_t* from = to + step * words;
        for (std::uint64_t w = 0; w < words; ++w) to[w] |= from[w];
      }
    } else {
      // Descending for the same reason. As step is at least 1, e never drops below 0 and wraps.
      for (std::uint64_t e = count - 1; e >= step; --e) {
        std::uint64_t* to = line + e * words;
        const std::uint64_t* from = to - step * words;
        for (std::uint64_t w = 0; w < words; ++w) to[w] |= from[w];
      }
    }
  };
  std::uint64_t size = 1;
  while (2 * size <= width) join(size), size *= 2;
  // For width 6, steps 1 and 2 have built windows of 4; joining at distance 2 merges e .. e + 3
  // with e + 2 .. e + 5.
  if (size < width) join(width - size);
}

// The bits of a row moved by s cells towards higher (s > 0) or lower cells.
void shift_row(const std::uint64_t* in, std::uint64_t* out, std::uint64_t words, std::int64_t s) {
  // `in` and `out` must not overlap, since words already written would be read again. A shift of
  // 70 is one whole word and 6 bits: out[2] takes in[1] << 6 and in[0] >> 58. The tests on part
  // avoid a shift by 64, which is undefined. Vacated cells become 0.
  const bool up = s > 0;
  const std::uint64_t n = static_cast<std::uint64_t>(up ? s : -s);
  const std::uint64_t whole = n / 64, part = n % 64;
  for (std::uint64_t w = 0; w < words; ++w) {
    std::uint64_t v = 0;
    if (up) {
      if (w >= whole) {
        v = in[w - whole] << part;
        if (part != 0 && w >= whole + 1) v |= in[w - whole - 1] >> (64 - part);
      }
    } else if (w + whole < words) {
      v = in[w + whole] >> part;
      if (part != 0 && w + whole + 1 < words) v |= in[w + whole + 1] << (64 - part);
    }
    out[w] = v;
  }
}

// A row's cells take the OR of the window from r cells before them to r
// after, as the OR of the window ending at each cell and the one starting
// there (r + 1 cells each, grown by doubling shifts).
void dilate_row(std::uint64_t* row, std::uint64_t words, std::uint64_t nx, std::uint64_t last_mask,
                std::uint64_t r, std::vector<std::uint64_t>& scratch) {
  scratch.resize(3 * words);
  std::uint64_t *ahead = scratch.data(), *behind = ahead + words, *moved = behind + words;
  std::copy(row, row + words, ahead);
  std::copy(row, row + words, behind);
  auto join = [&](std::uint64_t* a, std::int64_t step) {
    shift_row(a, moved, words, step);
    for (std::uint64_t w = 0; w < words; ++w) a[w] |= moved[w];
  };
  // A reach beyond the row adds nothing, so r is limited to nx, which also bounds the shift steps.
  const std::uint64_t width = std::min(r, nx) + 1;
  std::uint64_t size = 1;
  // Shifting down brings in the cells ahead, shifting up those behind. With r = 2 the width is 3:
  // one join at distance 1 here, one more below.
  for (; 2 * size <= width; size *= 2) join(ahead, -std::int64_t(size)), join(behind, std::int64_t(size));
  if (size < width) join(ahead, -std::int64_t(width - size)), join(behind, std::int64_t(width - size));
  for (std::uint64_t w = 0; w < words; ++w) row[w] = ahead[w] | behind[w];
  // Upward shifts can push bits past nx into the padding.
  row[words - 1] &= last_mask;
}

// The same over a line of `count` rows (element e at line + e * words).
void dilate_line(std::uint64_t* line, std::uint64_t count, std::uint64_t words, std::uint64_t r,
                 std::vector<std::uint64_t>& scratch) {
  // window_or works in place, so the backward pass needs the rows as they were before the forward
  // one.
  scratch.assign(line, line + count * words);
  const std::uint64_t width = std::min(r, count) + 1;
  window_or(line, count, words, width, true);
  window_or(scratch.data(), count, words, width, false);
  for (std::uint64_t i = 0; i < count * words; ++i) line[i] |= scratch[i];
}

}  // namespace

// Separable: along x, then y, then z.
BitGrid dilate_bits(const BitGrid& occupancy, std::uint64_t r) {
  // Marks each cell within r cells of an occupied one on all three axes, clipped at the grid's
  // edges. The x pass works inside a row; the y and z passes gather whole rows into `line`,
  // handling 64 cells per word.
  const auto [nx, ny, nz] = occupancy.dims();
  const std::uint64_t words = occupancy.words();
  BitGrid out = occupancy;
  if (r == 0) return out;
  std::vector<std::uint64_t> scratch, line;
  for (std::uint64_t k = 0; k < nz; ++k)
    for (std::uint64_t j = 0; j < ny; ++j)
      dilate_row(out.row(j, k), words, nx, out.last_word_mask(), r, scratch);
  for (int axis = 1; axis < 3; ++axis) {
    const std::uint64_t count = axis == 1 ? ny : nz, lines = axis == 1 ? nz : ny;
    line.resize(count * words);
    for (std::uint64_t l = 0; l < lines; ++l) {
      auto at = [&](std::uint64_t e) { return axis == 1 ? out.row(e, l) : out.row(l, e); };
      for (std::uint64_t e = 0; e < count; ++e) std::copy(at(e), at(e) + words, line.begin() + e * words);
      dilate_line(line.data(), count, words, r, scratch);
      for (std::uint64_t e = 0; e < count; ++e)
        std::copy(line.begin() + e * words, line.begin() + (e + 1) * words, at(e));
    }
  }
  return out;
}

// Dilation is a box, separable: the layer j of the dilated grid is the OR of
// the layers j - r .. j + r, dilated along x and z.
std::vector<std::uint64_t> dilated_layer(const BitGrid& occupancy, std::uint64_t j, std::uint64_t r) {
  const auto [nx, ny, nz] = occupancy.dims();
  const std::uint64_t words = occupancy.words();
  std::vector<std::uint64_t> layer(nz * words, 0), scratch;
  // Clipped to the grid before subtracting, as j - r would wrap below 0. Needs ny of at least 1.
  const std::uint64_t lo = j >= r ? j - r : 0, hi = std::min(ny - 1, j + r);
  for (std::uint64_t k = 0; k < nz; ++k) {
    std::uint64_t* row = &layer[k * words];
    for (std::uint64_t y = lo; y <= hi; ++y)
      for (std::uint64_t w = 0; w < words; ++w) row[w] |= occupancy.row(y, k)[w];
    if (r != 0) dilate_row(row, words, nx, occupancy.last_word_mask(), r, scratch);
  }
  if (r != 0) dilate_line(layer.data(), nz, words, r, scratch);
  return layer;
}

std::vector<std::uint8_t> dilate(std::span<const std::uint8_t> occupancy,
                                 const std::array<std::uint64_t, 3>& dims, std::uint64_t r) {
  return bytes_of(dilate_bits(bits_of(occupancy, dims), r));
}

// Marches 72 level rays from the eye, 5 degrees apart, in half-cell steps until an occupied cell
// or the grid's edge. The heading with the longest run wins; 0 degrees looks along +z and 90 along
// +x. `enclosed` is the share of rays stopped by an occupied cell rather than by the edge.
Heading best_heading_bits(const AnalysisGrid& grid, const BitGrid& occupancy, const Vec3d& eye) {
  Heading h;
  double best = -1;
  int hits = 0;
  const double half = grid.cell_size / 2;
  // As in cell_inside: a quotient in [0, n) truncates to its floor.
  const double y = (eye[1] - grid.origin[1]) / grid.cell_size;
  // The rays are level, so one height test serves them all. If it fails, each ray ends at its
  // first step, and the result is heading 0 with enclosed 0.
  const bool y_inside = y >= 0 && y < static_cast<double>(grid.ny);
  for (int i = 0; i < 72; ++i) {
    const double angle = i * 5.0 * std::numbers::pi / 180.0;
    const double dx = std::sin(angle), dz = std::cos(angle);
    double distance = 0;
    bool hit = false;
    for (std::uint64_t step = 1;; ++step) {
      distance = static_cast<double>(step) * half;
      const double x = (eye[0] + dx * distance - grid.origin[0]) / grid.cell_size;
      const double z = (eye[2] + dz * distance - grid.origin[2]) / grid.cell_size;
      // Must precede the casts in the occupancy test, which are valid only for quotients inside
      // the grid; NaN ends the ray here too.
      if (!y_inside || !(x >= 0 && x < static_cast<double>(grid.nx)) ||
          !(z >= 0 && z < static_cast<double>(grid.nz)))
        break;
      if (occupancy.test(static_cast<std::uint64_t>(x), static_cast<std::uint64_t>(y),
                         static_cast<std::uint64_t>(z))) {
        hit = true;
        break;
      }
    }
    hits += hit;
    // Strictly greater, so the lowest heading wins a tie; starting best at -1 lets the first ray
    // always register.
    if (distance > best) {
      best = distance;
      h.degrees = i * 5.0;
    }
  }
  h.enclosed = hits / 72.0;
  return h;
}

// Converts the whole byte grid on each call; for several eyes on one grid, build the BitGrid once
// and call best_heading_bits.
Heading best_heading(const AnalysisGrid& grid, std::span<const std::uint8_t> occupancy, const Vec3d& eye) {
  return best_heading_bits(grid, bits_of(occupancy, {grid.nx, grid.ny, grid.nz}), eye);
}

}  // namespace rovuvirod::scene::present
