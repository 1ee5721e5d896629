// Walkable space: occupancy of the scene, floor and ceiling, a free eye
// surrounded by walls, and the collision grid a viewer walks with.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "present/internal.h"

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
  std::vector<std::uint8_t> cells;
};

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
    auto cells = try_alloc<std::uint8_t>(grid.cells(), 0, "collision grid");
    if (!cells) return std::unexpected(cells.error());
    Occupancy occ{grid, std::move(*cells)};
    for (const Triangle& t : mesh.triangles) {
      const Vec3d a = mesh.corner(t[0]), b = mesh.corner(t[1]), c = mesh.corner(t[2]);
      const std::uint64_t n = walk_steps(a, b, c, grid.cell_size / 2);
      const double dn = static_cast<double>(n);
      for (std::uint64_t i = 0; i <= n; ++i)
        for (std::uint64_t j = 0; i + j <= n; ++j) {
          const double u = i / dn, v = j / dn;
          const Vec3d p{a[0] + u * (b[0] - a[0]) + v * (c[0] - a[0]),
                        a[1] + u * (b[1] - a[1]) + v * (c[1] - a[1]),
                        a[2] + u * (b[2] - a[2]) + v * (c[2] - a[2])};
          if (const auto cell = grid.cell_inside(p))
            occ.cells[grid.index((*cell)[0], (*cell)[1], (*cell)[2])] = 1;
        }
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
      std::vector<std::uint8_t> cells(weights.size());
      for (std::size_t i = 0; i < cells.size(); ++i) cells[i] = weights[i] > 0 && weights[i] >= threshold;
      weights = {};
      return Occupancy{grid, dilate(cells, {grid.nx, grid.ny, grid.nz}, 1)};
    }
    budget /= 8;
  }
}

std::string dims_text(const AnalysisGrid& g) {
  return fmt::format("[{}, {}, {}]", g.nx, g.ny, g.nz);
}

}  // namespace

static_assert(std::endian::native == std::endian::little, "the payload is written from host memory");

Bytes encode_collision_grid(const AnalysisGrid& grid, std::span<const std::uint8_t> occupancy, double floor_y,
                            const Vec3d& eye) {
  const std::uint64_t n[3] = {grid.nx, grid.ny, grid.nz};
  const std::uint64_t b[3] = {(n[0] + 7) / 8, (n[1] + 7) / 8, (n[2] + 7) / 8};
  const std::uint64_t bricks = b[0] * b[1] * b[2];
  const std::uint64_t table_end = 104 + 2 * bricks;
  const std::uint64_t payload_offset = (table_end + 7) / 8 * 8;

  std::vector<std::uint16_t> table(bricks, 0);
  std::vector<std::array<std::uint8_t, 64>> payloads;
  for (std::uint64_t bz = 0; bz < b[2]; ++bz)
    for (std::uint64_t by = 0; by < b[1]; ++by)
      for (std::uint64_t bx = 0; bx < b[0]; ++bx) {
        std::array<std::uint8_t, 64> brick{};
        std::uint64_t inside = 0, occupied = 0;
        for (std::uint64_t z = 0; z < 8; ++z)
          for (std::uint64_t y = 0; y < 8; ++y)
            for (std::uint64_t x = 0; x < 8; ++x) {
              const std::uint64_t gx = bx * 8 + x, gy = by * 8 + y, gz = bz * 8 + z;
              if (gx >= n[0] || gy >= n[1] || gz >= n[2]) continue;
              ++inside;
              if (!occupancy[grid.index(gx, gy, gz)]) continue;
              ++occupied;
              brick[z * 8 + y] |= static_cast<std::uint8_t>(1u << x);
            }
        std::uint16_t& entry = table[bx + b[0] * (by + b[1] * bz)];
        if (occupied == 0) {
          entry = 0;
        } else if (occupied == inside) {
          entry = 0xFFFF;
        } else {
          payloads.push_back(brick);
          entry = static_cast<std::uint16_t>(payloads.size());
        }
      }

  Bytes out(payload_offset + 64 * payloads.size(), 0);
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
  u32(payloads.size());
  u32(payload_offset);
  for (const double v : grid.origin) f64(v);
  f64(grid.cell_size);
  f64(floor_y);
  for (const double v : eye) f64(v);
  for (const std::uint16_t e : table) u16(e);
  at = payload_offset;
  for (const auto& p : payloads) put(p.data(), p.size());
  return out;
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
  std::vector<std::uint64_t> layer(g.ny, 0);
  for (std::uint64_t k = 0; k < g.nz; ++k)
    for (std::uint64_t j = 0; j < g.ny; ++j)
      for (std::uint64_t i = 0; i < g.nx; ++i) layer[j] += occ.cells[g.index(i, j, k)] != 0;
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
      if (occ.cells[g.index(i, j, k)]) return true;
    return false;
  };

  if (!in.mesh && !in.overridden) {
    std::uint64_t columns = 0, floored = 0;
    for (std::uint64_t k = 0; k < g.nz; ++k)
      for (std::uint64_t i = 0; i < g.nx; ++i) {
        bool any = false;
        for (std::uint64_t j = 0; j < g.ny && !any; ++j) any = occ.cells[g.index(i, j, k)] != 0;
        if (!any) continue;
        ++columns;
        floored += band_occupied(i, k);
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
  const std::vector<std::uint8_t> walk = dilate(occ.cells, {g.nx, g.ny, g.nz}, k_cells);
  out.trace += fmt::format(" clearanceCells={}", k_cells);

  // The eye: the camera when it stands free and enclosed, else a search.
  std::optional<Heading> found;
  if (in.camera_eye) {
    const auto cell = g.cell_inside(*in.camera_eye);
    if (cell && !walk[g.index((*cell)[0], (*cell)[1], (*cell)[2])]) {
      const Heading h = best_heading(g, occ.cells, *in.camera_eye);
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
    struct Candidate {
      double distance;
      std::uint64_t cell;
      Vec3d centre;
    };
    std::vector<Candidate> candidates;
    for (const std::int64_t j : layers) {
      if (j < 0 || j >= static_cast<std::int64_t>(g.ny)) continue;
      candidates.clear();
      for (std::uint64_t k = 0; k < g.nz; ++k)
        for (std::uint64_t i = 0; i < g.nx; ++i) {
          const std::uint64_t cell = g.index(i, j, k);
          if (walk[cell]) continue;
          const Vec3d centre = g.centre_of(i, j, k);
          candidates.push_back(
              {std::hypot(centre[0] - in.centre[0], centre[2] - in.centre[2]), cell, centre});
        }
      std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
        return a.distance != b.distance ? a.distance < b.distance : a.cell < b.cell;
      });
      const std::size_t tries = std::min<std::size_t>(candidates.size(), 64);
      for (std::size_t c = 0; c < tries && !found; ++c) {
        const Heading h = best_heading(g, occ.cells, candidates[c].centre);
        if (h.enclosed >= 0.5) {
          found = h;
          out.eye = candidates[c].centre;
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
      g.cell_size, {g.nx, g.ny, g.nz}, g.origin, encode_collision_grid(g, occ.cells, floor_y, out.eye)};
  out.trace += fmt::format(" grid={} cell={:.4f} bytes={}", dims_text(g), g.cell_size, data.payload.size());
  out.grid = std::move(data);
  return out;
}

}  // namespace rovuvirod::scene::present
