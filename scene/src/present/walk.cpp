// Walkable space: occupancy of the scene, floor and ceiling, a free eye
// surrounded by walls, and the collision grid a viewer walks with.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <fmt/format.h>

#include "present/internal.h"
#include "present/occupancy.h"

namespace rovuvirod::scene::present {
namespace {

constexpr std::uint64_t kGridBudgets[] = {16'777'216, 2'097'152, 262'144};
constexpr std::uint64_t kMostPerAxis = 1024;
constexpr double kMeshSampleBudget = 256'000'000;

double edge_length(const Vec3d& a, const Vec3d& b) {
  return std::hypot(b[0] - a[0], b[1] - a[1], b[2] - a[2]);
}

std::uint64_t walk_steps(const Vec3d& a, const Vec3d& b, const Vec3d& c, double half_cell) {
  const double n = std::ceil(std::max({edge_length(a, b), edge_length(b, c), edge_length(c, a)}) / half_cell);
  if (!std::isfinite(n) || n < 1) return 1;
  return n > 1e15 ? 1'000'000'000'000'000ull : static_cast<std::uint64_t>(n);
}

struct Occupancy {
  AnalysisGrid grid;
  BitGrid cells;
};

// The collision grid's memory check is that of one byte per cell (four for
// cloud weights), as it always was, though the grid itself needs a bit.
DecodeResult<BitGrid> occupancy_bits(const AnalysisGrid& grid, std::size_t check_bytes_per_cell) {
  const std::uint64_t cells = grid.cells();
  if (cells > std::numeric_limits<std::size_t>::max() / check_bytes_per_cell ||
      !has_headroom(static_cast<std::size_t>(cells) * check_bytes_per_cell))
    return std::unexpected(memory_limit_failure("collision grid", cells));
  auto bits = BitGrid::make({grid.nx, grid.ny, grid.nz});
  if (!bits) return std::unexpected(memory_limit_failure("collision grid", cells));
  return std::move(*bits);
}

// The mesh sampled half a cell apart on the finest grid whose sample count fits.
DecodeResult<std::optional<Occupancy>> mesh_occupancy(const WorldMesh& mesh, const WalkInput& in) {
  for (const std::uint64_t budget : kGridBudgets) {
    const AnalysisGrid grid = fit_grid(in.bounds_min, in.bounds_max, budget, kMostPerAxis);
    double total = 0;
    for (const Triangle& t : mesh.triangles) {
      const double n = static_cast<double>(
          walk_steps(mesh.corner(t[0]), mesh.corner(t[1]), mesh.corner(t[2]), grid.cell_size / 2));
      total += (n + 1) * (n + 2) / 2;
    }
    if (total > kMeshSampleBudget) continue;
    auto cells = occupancy_bits(grid, 1);
    if (!cells) return std::unexpected(cells.error());
    Occupancy occ{grid, std::move(*cells)};
    std::vector<double> across;
    for (const Triangle& t : mesh.triangles) {
      const Vec3d a = mesh.corner(t[0]), b = mesh.corner(t[1]), c = mesh.corner(t[2]);
      mark_triangle_samples(grid, occ.cells, a, b, c, walk_steps(a, b, c, grid.cell_size / 2), across);
    }
    return std::optional<Occupancy>(std::move(occ));
  }
  return std::optional<Occupancy>();
}

// Cloud weights binned on grids coarsened until cells hold 4 points on average.
DecodeResult<Occupancy> cloud_occupancy(const WalkInput& in) {
  std::uint64_t budget = 16'777'216;
  for (;;) {
    const AnalysisGrid grid = fit_grid(in.bounds_min, in.bounds_max, budget, kMostPerAxis);
    auto weights_or = try_alloc<float>(grid.cells(), 0.0f, "collision grid");
    if (!weights_or) return std::unexpected(weights_or.error());
    std::vector<float>& weights = *weights_or;
    std::uint64_t points = 0;
    for_each_cloud_point(in.placements, [&](std::uint64_t, const Vec3d& p, double w) {
      if (!(w > 0)) return;
      const auto cell = grid.cell_inside(p);
      if (!cell) return;
      weights[grid.index((*cell)[0], (*cell)[1], (*cell)[2])] += static_cast<float>(w);
      ++points;
    });
    std::uint64_t occupied = 0;
    double sum = 0;
    for (const float w : weights)
      if (w > 0) ++occupied, sum += w;
    const float threshold =
        static_cast<float>(0.05 * (sum / static_cast<double>(std::max<std::uint64_t>(occupied, 1))));
    if (points >= 4 * occupied || budget <= 262'144) {
      BitGrid cells({grid.nx, grid.ny, grid.nz});
      std::size_t cell = 0;
      for (std::uint64_t k = 0; k < grid.nz; ++k)
        for (std::uint64_t j = 0; j < grid.ny; ++j)
          for (std::uint64_t i = 0; i < grid.nx; ++i, ++cell)
            if (weights[cell] > 0 && weights[cell] >= threshold) cells.set(i, j, k);
      weights = {};
      return Occupancy{grid, dilate_bits(cells, 1)};
    }
    budget /= 8;
  }
}

std::string dims_text(const AnalysisGrid& g) {
  return fmt::format("[{}, {}, {}]", g.nx, g.ny, g.nz);
}

}  // namespace

// Each sample is computed as written, summed left
// to right, and its cell is the one cell_inside finds: floor((p - origin) /
// size). The quotient comes from the product with the reciprocal (a few
// units in the last place off) when that lies clearly between two whole
// numbers in the grid's range, else from the division itself. Samples go two
// at a time through the product and its checks (the same operations on each
// lane, so the same values); a pair with a doubtful lane goes one by one.
// A cell's bit is set again rather than skipped: the branch that would skip
// it goes either way from sample to sample.
void mark_triangle_samples(const AnalysisGrid& grid, BitGrid& cells, const Vec3d& a, const Vec3d& b,
                           const Vec3d& c, std::uint64_t n, std::vector<double>& across) {
  const double dims[3] = {static_cast<double>(grid.nx), static_cast<double>(grid.ny),
                          static_cast<double>(grid.nz)};
  const double size = grid.cell_size, inverse = 1 / size, dn = static_cast<double>(n);
  const Vec3d ab{b[0] - a[0], b[1] - a[1], b[2] - a[2]}, ac{c[0] - a[0], c[1] - a[1], c[2] - a[2]};
  // Per axis: (j / n)(c - a) for j = 0..n.
  const std::size_t stride = n + 1;
  across.resize(3 * stride);
  for (int x = 0; x < 3; ++x)
    for (std::uint64_t j = 0; j <= n; ++j) across[x * stride + j] = (j / dn) * ac[x];
  auto one = [&](const double* base, std::uint64_t j) {
    double d[3], q[3];
    bool sure = true;
    for (int x = 0; x < 3; ++x) {
      d[x] = base[x] + across[x * stride + j] - grid.origin[x];
      q[x] = d[x] * inverse;
      // Clamped (NaN to -1) so that the conversion is defined.
      const double clamped = q[x] > -1.0 ? std::min(q[x], dims[x]) : -1.0;
      const double whole = static_cast<double>(static_cast<std::int64_t>(clamped));
      const double f = q[x] - whole;
      sure = sure & (q[x] > 0) & (q[x] < dims[x]) & (f > 1e-6) & (f < 1 - 1e-6);
    }
    if (!sure) {
      bool inside = true;
      for (int x = 0; x < 3; ++x) {
        q[x] = d[x] / size;
        inside = inside && q[x] >= 0 && q[x] < dims[x];
      }
      if (!inside) return;
    }
    cells.set(static_cast<std::uint64_t>(q[0]), static_cast<std::uint64_t>(q[1]),
              static_cast<std::uint64_t>(q[2]));
  };
  for (std::uint64_t i = 0; i <= n; ++i) {
    const double u = i / dn;
    const double base[3] = {a[0] + u * ab[0], a[1] + u * ab[1], a[2] + u * ab[2]};
    const std::uint64_t m = n - i;  // the row's last j
    std::uint64_t j = 0;
#if defined(__SSE2__)
    const __m128d low = _mm_set1_pd(1e-6), high = _mm_set1_pd(1 - 1e-6), zero = _mm_setzero_pd(),
                  below = _mm_set1_pd(-1);
    for (; j < m; j += 2) {
      __m128d sure = _mm_castsi128_pd(_mm_set1_epi32(-1));
      __m128i cell[3];
#pragma GCC unroll 3
      for (int x = 0; x < 3; ++x) {
        const __m128d along = _mm_loadu_pd(across.data() + x * stride + j);
        const __m128d d = _mm_sub_pd(_mm_add_pd(_mm_set1_pd(base[x]), along), _mm_set1_pd(grid.origin[x]));
        const __m128d q = _mm_mul_pd(d, _mm_set1_pd(inverse));
        const __m128d top = _mm_set1_pd(dims[x]);
        cell[x] = _mm_cvttpd_epi32(_mm_min_pd(_mm_max_pd(q, below), top));
        const __m128d f = _mm_sub_pd(q, _mm_cvtepi32_pd(cell[x]));
        sure = _mm_and_pd(sure, _mm_and_pd(_mm_and_pd(_mm_cmpgt_pd(q, zero), _mm_cmplt_pd(q, top)),
                                           _mm_and_pd(_mm_cmpgt_pd(f, low), _mm_cmplt_pd(f, high))));
      }
      if (_mm_movemask_pd(sure) == 3) {
        cells.set(static_cast<std::uint32_t>(_mm_cvtsi128_si32(cell[0])),
                  static_cast<std::uint32_t>(_mm_cvtsi128_si32(cell[1])),
                  static_cast<std::uint32_t>(_mm_cvtsi128_si32(cell[2])));
        cells.set(static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(cell[0], 4))),
                  static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(cell[1], 4))),
                  static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(cell[2], 4))));
      } else {
        one(base, j);
        one(base, j + 1);
      }
    }
#endif
    for (; j <= m; ++j) one(base, j);
  }
}

static_assert(std::endian::native == std::endian::little, "the payload is written from host memory");

Bytes encode_collision_bits(const AnalysisGrid& grid, const BitGrid& occupancy, double floor_y,
                            const Vec3d& eye) {
  const std::uint64_t n[3] = {grid.nx, grid.ny, grid.nz};
  const std::uint64_t b[3] = {(n[0] + 7) / 8, (n[1] + 7) / 8, (n[2] + 7) / 8};
  const std::uint64_t bricks = b[0] * b[1] * b[2];
  const std::uint64_t table_end = 104 + 2 * bricks;
  const std::uint64_t payload_offset = (table_end + 7) / 8 * 8;

  // A brick row along x is one byte of a row's word (bricks start at
  // multiples of 8 cells); cells past the grid's end are clear bits. Mixed
  // bricks go straight to their place after the table; the room reserved
  // for all of them is only touched where one is written.
  Bytes out;
  out.reserve(payload_offset + 64 * bricks);
  out.resize(payload_offset, 0);
  std::vector<std::uint16_t> table(bricks, 0);
  std::uint64_t mixed = 0;
  for (std::uint64_t bz = 0; bz < b[2]; ++bz)
    for (std::uint64_t by = 0; by < b[1]; ++by)
      for (std::uint64_t bx = 0; bx < b[0]; ++bx) {
        std::array<std::uint8_t, 64> brick{};
        const std::uint64_t wide = std::min<std::uint64_t>(8, n[0] - bx * 8),
                            high = std::min<std::uint64_t>(8, n[1] - by * 8),
                            deep = std::min<std::uint64_t>(8, n[2] - bz * 8);
        std::uint64_t occupied = 0;
        for (std::uint64_t z = 0; z < deep; ++z)
          for (std::uint64_t y = 0; y < high; ++y) {
            const std::uint64_t word = occupancy.row(by * 8 + y, bz * 8 + z)[bx / 8];
            const auto bits = static_cast<std::uint8_t>(word >> (bx % 8 * 8));
            brick[z * 8 + y] = bits;
            occupied += bit_count(bits);
          }
        std::uint16_t& entry = table[bx + b[0] * (by + b[1] * bz)];
        if (occupied == 0) {
          entry = 0;
        } else if (occupied == wide * high * deep) {
          entry = 0xFFFF;
        } else {
          out.insert(out.end(), brick.begin(), brick.end());
          entry = static_cast<std::uint16_t>(++mixed);
        }
      }

  std::size_t at = 0;
  auto put = [&](const void* data, std::size_t size) {
    // Little-endian host: the in-memory bytes are the wire bytes.
    std::memcpy(out.data() + at, data, size);
    at += size;
  };
  auto u16 = [&](std::uint16_t v) { put(&v, 2); };
  auto u32 = [&](std::uint64_t v) {
    const auto w = static_cast<std::uint32_t>(v);
    put(&w, 4);
  };
  auto f64 = [&](double v) { put(&v, 8); };
  put("DUDU", 4);
  u16(1);
  u16(8);
  for (const std::uint64_t v : n) u32(v);
  for (const std::uint64_t v : b) u32(v);
  u32(mixed);
  u32(payload_offset);
  for (const double v : grid.origin) f64(v);
  f64(grid.cell_size);
  f64(floor_y);
  for (const double v : eye) f64(v);
  for (const std::uint16_t e : table) u16(e);
  return out;
}

Bytes encode_collision_grid(const AnalysisGrid& grid, std::span<const std::uint8_t> occupancy, double floor_y,
                            const Vec3d& eye) {
  return encode_collision_bits(grid, bits_of(occupancy, {grid.nx, grid.ny, grid.nz}), floor_y, eye);
}

DecodeResult<WalkOutcome> walk_space(const WalkInput& in) {
  WalkOutcome out;
  Occupancy occ;
  if (in.mesh) {
    auto mesh_occ = mesh_occupancy(*in.mesh, in);
    if (!mesh_occ) return std::unexpected(mesh_occ.error());
    if (!*mesh_occ) {
      out.trace = " walk=skipped(sample budget)";
      return out;
    }
    occ = std::move(**mesh_occ);
  } else {
    auto cloud_occ = cloud_occupancy(in);
    if (!cloud_occ) return std::unexpected(cloud_occ.error());
    occ = std::move(*cloud_occ);
  }
  const AnalysisGrid& g = occ.grid;

  // Floor and top from the occupied cells per layer.
  const BitGrid& cells = occ.cells;
  const std::uint64_t words = cells.words();
  std::vector<std::uint64_t> layer(g.ny, 0);
  for (std::uint64_t k = 0; k < g.nz; ++k)
    for (std::uint64_t j = 0; j < g.ny; ++j)
      for (std::uint64_t w = 0; w < words; ++w) layer[j] += bit_count(cells.row(j, k)[w]);
  const std::uint64_t most = *std::max_element(layer.begin(), layer.end());
  if (most == 0) {
    out.trace = " walk=empty";
    return out;
  }
  std::uint64_t bottom = g.ny, top = 0;
  for (std::uint64_t j = 0; j < g.ny; ++j)
    if (static_cast<double>(layer[j]) >= 0.01 * static_cast<double>(most))
      bottom = std::min(bottom, j), top = j;
  const std::uint64_t mid = (bottom + top) / 2;
  const std::uint64_t peak = *std::max_element(layer.begin() + bottom, layer.begin() + mid + 1);
  std::uint64_t floor = bottom;
  while (static_cast<double>(layer[floor]) < 0.5 * static_cast<double>(peak)) ++floor;
  const double floor_y = g.origin[1] + static_cast<double>(floor) * g.cell_size;
  const double top_y = g.origin[1] + static_cast<double>(top) * g.cell_size;
  out.trace += fmt::format(" floorY={:.4f} topY={:.4f}", floor_y, top_y);

  const std::uint64_t t =
      std::max<std::uint64_t>(static_cast<std::uint64_t>(std::round((top - bottom) * 0.02)), 1);
  const std::uint64_t band_lo = floor > t ? floor - t : 0, band_hi = std::min(g.ny - 1, floor + t);
  auto band_occupied = [&](std::uint64_t i, std::uint64_t k) {
    for (std::uint64_t j = band_lo; j <= band_hi; ++j)
      if (cells.test(i, j, k)) return true;
    return false;
  };

  if (!in.mesh && !in.overridden) {
    // Per z, the columns with content and those with content in the band,
    // as the OR of the rows over y.
    std::uint64_t columns = 0, floored = 0;
    std::vector<std::uint64_t> any(words), band(words);
    for (std::uint64_t k = 0; k < g.nz; ++k) {
      std::fill(any.begin(), any.end(), 0);
      std::fill(band.begin(), band.end(), 0);
      for (std::uint64_t j = 0; j < g.ny; ++j)
        for (std::uint64_t w = 0; w < words; ++w) {
          any[w] |= cells.row(j, k)[w];
          if (j >= band_lo && j <= band_hi) band[w] |= cells.row(j, k)[w];
        }
      for (std::uint64_t w = 0; w < words; ++w) {
        columns += bit_count(any[w]);
        floored += bit_count(band[w]);
      }
    }
    const double coverage =
        static_cast<double>(floored) / static_cast<double>(std::max<std::uint64_t>(columns, 1));
    out.trace += fmt::format(" floorCoverage={:.3f}", coverage);
    if (coverage < 0.5) {
      out.kind = WalkOutcome::Kind::rejected;
      return out;
    }
  }

  const double clearance = std::ceil(std::min(top_y - floor_y, in.framing_radius) * 0.05 / g.cell_size);
  const std::uint64_t k_cells = clearance >= 1 ? static_cast<std::uint64_t>(clearance) : 1;
  // The walk grid is the occupancy dilated by the clearance; the eye search
  // reads only a few of its layers, so only those are made.
  out.trace += fmt::format(" clearanceCells={}", k_cells);

  // The eye: the camera when it stands free and enclosed, else a search.
  std::optional<Heading> found;
  if (in.camera_eye) {
    const auto cell = g.cell_inside(*in.camera_eye);
    const auto walk_free = [&](const std::array<std::uint64_t, 3>& c) {
      const std::vector<std::uint64_t> layer = dilated_layer(cells, c[1], k_cells);
      return !((layer[c[2] * words + c[0] / 64] >> (c[0] % 64)) & 1);
    };
    if (cell && walk_free(*cell)) {
      const Heading h = best_heading_bits(g, cells, *in.camera_eye);
      if (h.enclosed >= 0.5) {
        found = h;
        out.eye = *in.camera_eye;
        out.eye_from_camera = true;
        out.trace += fmt::format(" eye=camera{} heading={:.1f}", vec_text(out.eye), h.degrees);
      }
    }
  }
  if (!found) {
    const double e_raw = std::floor((floor_y + 0.55 * (top_y - floor_y) - g.origin[1]) / g.cell_size);
    const std::int64_t e = static_cast<std::int64_t>(std::clamp(e_raw, 0.0, static_cast<double>(g.ny - 1)));
    const std::int64_t r =
        std::max<std::int64_t>(static_cast<std::int64_t>(std::round((top - floor) * 0.1)), 1);
    std::vector<std::int64_t> layers = {e};
    for (std::int64_t d = 1; d <= r; ++d) layers.push_back(e - d), layers.push_back(e + d);
    // The first 64 free cells of a layer in (distance, cell) order, kept in
    // a heap while the layer is scanned: a layer has up to a million.
    struct Candidate {
      double distance;
      std::uint64_t i, k;
      std::uint64_t cell;
      bool operator<(const Candidate& o) const {
        return distance != o.distance ? distance < o.distance : cell < o.cell;
      }
    };
    std::vector<Candidate> candidates;
    for (const std::int64_t jj : layers) {
      if (jj < 0 || jj >= static_cast<std::int64_t>(g.ny)) continue;
      const auto j = static_cast<std::uint64_t>(jj);
      candidates.clear();
      const std::vector<std::uint64_t> walk = dilated_layer(cells, j, k_cells);
      for (std::uint64_t k = 0; k < g.nz; ++k) {
        const std::uint64_t* row = &walk[k * words];
        for (std::uint64_t w = 0; w < words; ++w) {
          std::uint64_t free = ~row[w];
          if (w + 1 == words) free &= cells.last_word_mask();
          for (; free != 0; free &= free - 1) {
            const std::uint64_t i = 64 * w + static_cast<std::uint64_t>(std::countr_zero(free));
            const Vec3d centre = g.centre_of(i, j, k);
            const Candidate c{std::hypot(centre[0] - in.centre[0], centre[2] - in.centre[2]), i, k,
                              g.index(i, j, k)};
            if (candidates.size() == 64) {
              if (!(c < candidates.front())) continue;
              std::pop_heap(candidates.begin(), candidates.end());
              candidates.back() = c;
            } else {
              candidates.push_back(c);
            }
            std::push_heap(candidates.begin(), candidates.end());
          }
        }
      }
      std::sort_heap(candidates.begin(), candidates.end());
      const std::size_t tries = candidates.size();
      for (std::size_t c = 0; c < tries && !found; ++c) {
        const Vec3d centre = g.centre_of(candidates[c].i, j, candidates[c].k);
        const Heading h = best_heading_bits(g, cells, centre);
        if (h.enclosed >= 0.5) {
          found = h;
          out.eye = centre;
        }
      }
      if (found) break;
    }
    if (!found) {
      out.trace += " eye=none";
      return out;
    }
    out.trace += fmt::format(" eye={} heading={:.1f}", vec_text(out.eye), found->degrees);
  }
  out.heading = found->degrees;

  // A floor under the eye: the band of the 3 x 3 columns around it.
  const auto eye_cell = cell_of(g, out.eye);
  bool floor_under_eye = false;
  for (std::int64_t dz = -1; dz <= 1; ++dz)
    for (std::int64_t dx = -1; dx <= 1; ++dx) {
      const std::int64_t x = static_cast<std::int64_t>(eye_cell[0]) + dx,
                         z = static_cast<std::int64_t>(eye_cell[2]) + dz;
      if (x < 0 || z < 0 || x >= static_cast<std::int64_t>(g.nx) || z >= static_cast<std::int64_t>(g.nz))
        continue;
      floor_under_eye = floor_under_eye || band_occupied(x, z);
    }
  out.trace += fmt::format(" enclosed={:.2f} floorUnderEye={}", found->enclosed, floor_under_eye);

  if (!in.overridden && !(found->enclosed >= 0.75 && floor_under_eye)) {
    out.kind = WalkOutcome::Kind::rejected;
    return out;
  }
  out.kind = WalkOutcome::Kind::kept;
  CollisionGridData data{
      g.cell_size, {g.nx, g.ny, g.nz}, g.origin, encode_collision_bits(g, cells, floor_y, out.eye)};
  out.trace += fmt::format(" grid={} cell={:.4f} bytes={}", dims_text(g), g.cell_size, data.payload.size());
  out.grid = std::move(data);
  return out;
}

}  // namespace rovuvirod::scene::present
