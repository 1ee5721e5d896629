// Mesh shape analysis: surface moments, principal extents, the plane normal
// and, for a mesh that is not flat, whether it encloses its centre.
#include <algorithm>
#include <cmath>
#include <numbers>

#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <fmt/format.h>

#include "present/internal.h"

namespace rovuvirod::scene::present {
namespace {

Vec3d sub(const Vec3d& a, const Vec3d& b) {
  return {a[0] - b[0], a[1] - b[1], a[2] - b[2]};
}
Vec3d cross(const Vec3d& a, const Vec3d& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
double dot(const Vec3d& a, const Vec3d& b) {
  return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}
double length(const Vec3d& a) {
  return std::sqrt(dot(a, a));
}

constexpr std::uint64_t kInteriorSampleBudget = 64'000'000;
constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();

// Steps per triangle edge so that samples lie half a cell apart, for
// edges of the squared lengths given.
[[gnu::noinline]] std::uint64_t long_edge_steps(double ab2, double bc2, double ca2, double half_cell) {
  const double longest = std::max({std::sqrt(ab2), std::sqrt(bc2), std::sqrt(ca2)});
  const double n = std::ceil(longest / half_cell);
  if (!std::isfinite(n) || n < 1) return 1;
  return n > 1e15 ? 1'000'000'000'000'000ull : static_cast<std::uint64_t>(n);
}

// The same for a triangle. Most triangles are far smaller than a cell:
// when every edge's square lies clearly under half a cell's, no rounding
// can make the quotient exceed 1, and the roots are not needed. Inline, as
// every triangle asks.
[[gnu::always_inline]] inline std::uint64_t sample_steps(const Vec3d& a, const Vec3d& b, const Vec3d& c,
                                                         double half_cell) {
  const Vec3d ab = sub(b, a), bc = sub(c, b), ca = sub(a, c);
  const double ab2 = dot(ab, ab), bc2 = dot(bc, bc), ca2 = dot(ca, ca);
  const double small = half_cell * half_cell * (1 - 1e-9);
  if (ab2 <= small && bc2 <= small && ca2 <= small) return 1;
  return long_edge_steps(ab2, bc2, ca2, half_cell);
}

// Calls fn(point) for every sample a + (i/n)(b - a) + (j/n)(c - a), i + j <= n.
// The steps i / n of a few steps are divided out once per triangle.
template <class Fn>
void for_each_sample(const Vec3d& a, const Vec3d& b, const Vec3d& c, std::uint64_t n, Fn&& fn) {
  const Vec3d ab = sub(b, a), ac = sub(c, a);
  const double dn = static_cast<double>(n);
  constexpr std::uint64_t kFew = 16;
  double steps[kFew + 1];
  const bool few = n <= kFew;
  if (few)
    for (std::uint64_t i = 0; i <= n; ++i) steps[i] = i / dn;
  for (std::uint64_t i = 0; i <= n; ++i) {
    const double u = few ? steps[i] : i / dn;
    for (std::uint64_t j = 0; i + j <= n; ++j) {
      const double v = few ? steps[j] : j / dn;
      fn(Vec3d{a[0] + u * ab[0] + v * ac[0], a[1] + u * ab[1] + v * ac[1], a[2] + u * ab[2] + v * ac[2]});
    }
  }
}

// Whether a triangle of one step samples exactly its corners: a + (b - a)
// is b unless rounding moves it, which takes coordinates far apart in
// magnitude next to the edge (or ones that are not finite).
bool samples_corners(const Vec3d& a, const Vec3d& b, const Vec3d& c) {
  for (int k = 0; k < 3; ++k)
    if (!(a[k] + (b[k] - a[k]) == b[k] && a[k] + (c[k] - a[k]) == c[k])) return false;
  return true;
}

// Triangles listed per cell of the interior grid, compactly, for the
// cells that a view's ray can pass (the others are only ever asked whether
// they hold any triangle).
struct CellLists {
  std::vector<std::uint8_t> state;     // per cell: kOnRay, kHolds
  std::vector<std::uint32_t> offsets;  // cells + 1; empty runs for cells off every ray
  std::vector<std::uint32_t> items;
  static constexpr std::uint8_t kOnRay = 1, kHolds = 2;
  std::span<const std::uint32_t> at(std::uint64_t cell) const {
    return {items.data() + offsets[cell], items.data() + offsets[cell + 1]};
  }
  bool holds(std::uint64_t cell) const { return (state[cell] & kHolds) != 0; }
};

// The index of the point's cell as cell_of gives it: the offset times the
// inverse cell size where that lies clearly inside a cell (the product and
// the quotient differ by a few units in the last place), cell_of's quotient
// near a boundary, outside the grid or for NaN.
[[gnu::noinline]] std::uint64_t cell_index_of(const AnalysisGrid& grid, const Vec3d& p) {
  const auto cell = cell_of(grid, p);
  return grid.index(cell[0], cell[1], cell[2]);
}
[[gnu::always_inline]] inline std::uint64_t cell_index(const AnalysisGrid& grid, double inverse,
                                                       const Vec3d& p) {
  const std::uint64_t dims[3] = {grid.nx, grid.ny, grid.nz};
  std::uint64_t at[3];
  for (int a = 0; a < 3; ++a) {
    const double q = (p[a] - grid.origin[a]) * inverse;
    if (q > 0 && q < static_cast<double>(dims[a])) {
      const auto whole = static_cast<std::uint64_t>(q);
      const double part = q - static_cast<double>(whole);
      if (part > 1e-9 && part < 1 - 1e-9) {
        at[a] = whole;
        continue;
      }
    }
    return cell_index_of(grid, p);
  }
  return grid.index(at[0], at[1], at[2]);
}

// One visit of every sample: each cell notes that it holds a triangle, and
// the cells on a ray collect (cell, triangle) pairs, a triangle once per
// cell (a stamp per cell); the pairs are then put in cell order, stably, so
// that each cell lists its triangles in triangle order. On a dense mesh
// most triangles are of one step, whose samples are their corners: where
// vertices are shared (two triangles or more to a vertex), each vertex's
// cell is found once, not once for every triangle around it. `corners_only`:
// every triangle is known to be such a one (the sample count found it so).
CellLists list_triangles(const WorldMesh& mesh, const AnalysisGrid& grid, std::vector<std::uint8_t> state,
                         bool corners_only) {
  const std::uint64_t cells = grid.cells();
  CellLists lists;
  lists.state = std::move(state);
  std::vector<std::uint32_t> stamp(cells, kNone);
  std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;
  const double inverse = 1 / grid.cell_size;
  std::vector<std::uint32_t> corner_cells;
  const std::size_t vertices = mesh.positions.size();
  if (3 * mesh.triangles.size() >= 2 * vertices && try_make_room(corner_cells, vertices))
    for (std::size_t i = 0; i < vertices; ++i)
      corner_cells.push_back(static_cast<std::uint32_t>(cell_index(grid, inverse, mesh.corner(i))));
  // Only a cell on a ray lists its triangles, so only there does the stamp
  // keep a triangle from being listed twice.
  const auto note = [&](std::uint64_t cell, std::uint32_t t) __attribute__((always_inline)) {
    std::uint8_t& s = lists.state[cell];
    s |= CellLists::kHolds;
    if (!(s & CellLists::kOnRay) || stamp[cell] == t) return;
    stamp[cell] = t;
    pairs.push_back({static_cast<std::uint32_t>(cell), t});
  };
  if (corners_only && !corner_cells.empty()) {
    for (std::uint32_t t = 0; t < mesh.triangles.size(); ++t) {
      const Triangle& tri = mesh.triangles[t];
      note(corner_cells[tri[0]], t), note(corner_cells[tri[1]], t), note(corner_cells[tri[2]], t);
    }
  } else {
    for (std::uint32_t t = 0; t < mesh.triangles.size(); ++t) {
      const Triangle& tri = mesh.triangles[t];
      const Vec3d a = mesh.corner(tri[0]), b = mesh.corner(tri[1]), c = mesh.corner(tri[2]);
      const std::uint64_t steps = sample_steps(a, b, c, grid.cell_size / 2);
      if (steps == 1 && !corner_cells.empty() && samples_corners(a, b, c)) {
        note(corner_cells[tri[0]], t), note(corner_cells[tri[1]], t), note(corner_cells[tri[2]], t);
        continue;
      }
      for_each_sample(a, b, c, steps, [&](const Vec3d& p) { note(cell_index(grid, inverse, p), t); });
    }
  }
  lists.offsets.assign(cells + 1, 0);
  for (const auto& [cell, t] : pairs) ++lists.offsets[cell + 1];
  for (std::uint64_t i = 0; i < cells; ++i) lists.offsets[i + 1] += lists.offsets[i];
  lists.items.resize(pairs.size());
  for (const auto& [cell, t] : pairs) lists.items[lists.offsets[cell]++] = t;
  for (std::uint64_t i = cells; i > 0; --i) lists.offsets[i] = lists.offsets[i - 1];
  lists.offsets[0] = 0;
  return lists;
}

struct Hit {
  std::uint32_t triangle = kNone;
  double t = std::numeric_limits<double>::infinity();
};

void intersect(const WorldMesh& mesh, std::uint32_t tri_index, const Vec3d& origin, const Vec3d& d,
               Hit& hit) {
  const Triangle& tri = mesh.triangles[tri_index];
  const Vec3d a = mesh.corner(tri[0]);
  const Vec3d e1 = sub(mesh.corner(tri[1]), a), e2 = sub(mesh.corner(tri[2]), a);
  const Vec3d p = cross(d, e2);
  const double det = dot(e1, p);
  if (std::fabs(det) <= length(e1) * length(e2) * length(d) * 1e-12) return;
  const Vec3d s = sub(origin, a);
  const Vec3d q = cross(s, e1);
  const double u = dot(s, p) / det;
  if (!(u >= -1e-9 && u <= 1.000000001)) return;
  const double v = dot(d, q) / det;
  if (!(v >= -1e-9 && u + v <= 1.000000001)) return;
  const double t = dot(e2, q) / det;
  if (!(t >= 0)) return;
  if (t < hit.t) hit = {tri_index, t};
}

// Amanatides-Woo walk from `origin` along `d`: calls visit(cell, t_leave)
// for each cell passed, in order, with the ray parameter where it leaves
// the cell, until visit returns true or the ray leaves the grid.
template <class Visit>
void walk_ray(const AnalysisGrid& grid, const Vec3d& origin, const Vec3d& d, Visit&& visit) {
  const std::uint64_t dims[3] = {grid.nx, grid.ny, grid.nz};
  double t_enter = -std::numeric_limits<double>::infinity(), t_exit = std::numeric_limits<double>::infinity();
  bool parallel[3];
  for (int a = 0; a < 3; ++a) {
    const double lo = grid.origin[a], hi = grid.origin[a] + static_cast<double>(dims[a]) * grid.cell_size;
    parallel[a] = std::fabs(d[a]) < 1e-300;
    if (parallel[a]) {
      if (origin[a] < lo || origin[a] > hi) return;
      continue;
    }
    const double t0 = (lo - origin[a]) / d[a], t1 = (hi - origin[a]) / d[a];
    t_enter = std::max(t_enter, std::min(t0, t1));
    t_exit = std::min(t_exit, std::max(t0, t1));
  }
  if (t_enter > t_exit) return;

  std::int64_t idx[3], step[3];
  double t_max[3], t_delta[3];
  for (int a = 0; a < 3; ++a) {
    const double c = std::floor((origin[a] + t_enter * d[a] - grid.origin[a]) / grid.cell_size);
    const double last = static_cast<double>(dims[a] - 1);
    idx[a] = static_cast<std::int64_t>(c >= 0 ? (c <= last ? c : last) : 0);
    step[a] = d[a] > 0 ? 1 : -1;
    if (parallel[a]) {
      t_max[a] = std::numeric_limits<double>::infinity();
      t_delta[a] = std::numeric_limits<double>::infinity();
    } else {
      const double boundary =
          grid.origin[a] + static_cast<double>(idx[a] + (step[a] > 0 ? 1 : 0)) * grid.cell_size;
      t_max[a] = (boundary - origin[a]) / d[a];
      t_delta[a] = grid.cell_size / std::fabs(d[a]);
    }
  }
  for (;;) {
    int axis = 0;
    if (t_max[1] < t_max[axis]) axis = 1;
    if (t_max[2] < t_max[axis]) axis = 2;
    if (visit(grid.index(idx[0], idx[1], idx[2]), t_max[axis])) break;
    const std::int64_t next = idx[axis] + step[axis];
    if (next < 0 || next >= static_cast<std::int64_t>(dims[axis]) || t_max[axis] > t_exit) break;
    idx[axis] = next;
    t_max[axis] += t_delta[axis];
  }
}

// The view's ray: from the viewpoint on the sphere of distance D around o,
// at elevation e and azimuth index k, towards o.
struct View {
  Vec3d from, d;
};
View view_ray(const Vec3d& o, double distance, double elevation, int k) {
  const double e = elevation * std::numbers::pi / 180;
  const double az = (k + 0.5) * 360.0 / 64 * std::numbers::pi / 180;
  const Vec3d dir{std::cos(e) * std::sin(az), std::sin(e), std::cos(e) * std::cos(az)};
  const Vec3d view{o[0] + distance * dir[0], o[1] + distance * dir[1], o[2] + distance * dir[2]};
  Vec3d d = sub(o, view);
  const double len = length(d);
  return {view, {d[0] / len, d[1] / len, d[2] / len}};
}
constexpr double kElevations[3] = {-30.0, 20.0, 60.0};

// The nearest hit along the ray, if any: the walk stops once a hit is known
// that lies no further than where the ray leaves the current cell.
Hit cast_ray(const WorldMesh& mesh, const AnalysisGrid& grid, const CellLists& lists, const Vec3d& origin,
             const Vec3d& d) {
  Hit hit;
  walk_ray(grid, origin, d, [&](std::uint64_t cell, double t_leave) {
    for (std::uint32_t t : lists.at(cell)) intersect(mesh, t, origin, d, hit);
    return hit.triangle != kNone && hit.t <= t_leave;
  });
  return hit;
}

// The interior test's trace text and verdict.
void interior_test(const WorldMesh& mesh, const Vec3d& o, double r, MeshMeasures& out) {
  const AnalysisGrid grid = fit_grid(mesh.min, mesh.max, 262'144, 512);
  std::uint64_t samples = 0;
  bool corners_only = true;  // every triangle of one step, sampled exactly at its corners
  for (std::size_t t = 0; t < mesh.triangles.size(); ++t) {
    const Triangle& tri = mesh.triangles[t];
    const Vec3d a = mesh.corner(tri[0]), b = mesh.corner(tri[1]), c = mesh.corner(tri[2]);
    const std::uint64_t n = sample_steps(a, b, c, grid.cell_size / 2);
    if (corners_only) corners_only = n == 1 && samples_corners(a, b, c);
    const auto steps = static_cast<double>(n);
    const double count = (steps + 1) * (steps + 2) / 2;
    samples = count > static_cast<double>(kInteriorSampleBudget)
                  ? kInteriorSampleBudget + 1
                  : samples + static_cast<std::uint64_t>(count);
    if (samples > kInteriorSampleBudget) {
      out.trace += " interior=skipped(sample budget)";
      return;
    }
  }
  // The cells the views' rays can pass: each ray walked to where it leaves
  // the grid, as no walk goes further.
  const double distance = framing_distance(r);
  std::vector<std::uint8_t> state(grid.cells(), 0);
  for (const double elevation : kElevations)
    for (int k = 0; k < 64; ++k) {
      const View v = view_ray(o, distance, elevation, k);
      walk_ray(grid, v.from, v.d, [&](std::uint64_t cell, double) {
        state[cell] |= CellLists::kOnRay;
        return false;
      });
    }
  const CellLists lists = list_triangles(mesh, grid, std::move(state), corners_only);

  int back_facing = 0;
  for (const double elevation : kElevations) {
    for (int k = 0; k < 64; ++k) {
      const View v = view_ray(o, distance, elevation, k);
      const Vec3d& d = v.d;
      const Hit hit = cast_ray(mesh, grid, lists, v.from, d);
      if (hit.triangle == kNone) continue;
      const Triangle& tri = mesh.triangles[hit.triangle];
      const Vec3d a = mesh.corner(tri[0]);
      if (dot(cross(sub(mesh.corner(tri[1]), a), sub(mesh.corner(tri[2]), a)), d) > 0) ++back_facing;
    }
  }
  const double backfaces = back_facing / 192.0;

  std::optional<Vec3d> free_cell;
  double best = std::numeric_limits<double>::infinity();
  for (std::uint64_t k = 1; k + 1 < grid.nz; ++k)
    for (std::uint64_t j = 1; j + 1 < grid.ny; ++j)
      for (std::uint64_t i = 1; i + 1 < grid.nx; ++i) {
        const Vec3d centre = grid.centre_of(i, j, k);
        const Vec3d off = sub(centre, o);
        const double d2 = dot(off, off);
        if (!(std::sqrt(d2) <= 0.5 * r) || !(d2 < best)) continue;
        bool empty = true;
        for (std::uint64_t z = k - 1; z <= k + 1 && empty; ++z)
          for (std::uint64_t y = j - 1; y <= j + 1 && empty; ++y)
            for (std::uint64_t x = i - 1; x <= i + 1 && empty; ++x) empty = !lists.holds(grid.index(x, y, z));
        if (!empty) continue;
        best = d2;
        free_cell = centre;
      }
  out.trace += fmt::format(" backfaces={:.3f} freeNearCenter={}", backfaces,
                           free_cell ? vec_text(*free_cell) : "none");
  out.enclosed = free_cell.has_value() && backfaces >= 0.7;
}

// The terms of the surface moments of as many triangles as V has lanes,
// one to a lane: the vector area, twice the area (w), w times the corners'
// sum (relative to the mesh's centre o), and w times the second moments'
// sums. A triangle of no area has terms of zero, which leave every sum as
// it is: its corners are finite (a corner that is not makes w NaN or
// infinite), so each term is w times a finite value, and no sum, started
// at +0, is ever -0. Vectors pass by reference only: a four-lane one by
// value would change the ABI outside the AVX2 code.
using Pair = double __attribute__((vector_size(16)));
using Quad = double __attribute__((vector_size(32)));

template <class V>
struct MomentTerms {
  static constexpr int kLanes = sizeof(V) / sizeof(double);
  V nx, ny, nz, w, fx, fy, fz, xx, yy, zz, xy, xz, yz;
};

// std::sqrt's results, lane by lane.
inline void lane_roots(const Pair& v, Pair& roots) {
#if defined(__SSE2__)
  roots = _mm_sqrt_pd(v);
#else
  roots = Pair{std::sqrt(v[0]), std::sqrt(v[1])};
#endif
}
#if defined(__x86_64__)
__attribute__((target("avx2"))) inline void lane_roots(const Quad& v, Quad& roots) {
  roots = _mm256_sqrt_pd(v);
}
#endif

template <class V>
[[gnu::always_inline]] inline void moment_terms(const WorldMesh& mesh, const Vec3d& o, const Triangle* tri,
                                                MomentTerms<V>& t) {
  constexpr int kLanes = MomentTerms<V>::kLanes;
  const auto coordinate = [&](int corner, int axis, V& c) {
    const auto at = [&](int lane) { return mesh.positions[tri[lane][corner]][axis]; };
    if constexpr (kLanes == 2)
      c = V{at(0), at(1)} - o[axis];
    else
      c = V{at(0), at(1), at(2), at(3)} - o[axis];
  };
  V ax, ay, az, bx, by, bz, cx, cy, cz;
  coordinate(0, 0, ax), coordinate(0, 1, ay), coordinate(0, 2, az);
  coordinate(1, 0, bx), coordinate(1, 1, by), coordinate(1, 2, bz);
  coordinate(2, 0, cx), coordinate(2, 1, cy), coordinate(2, 2, cz);
  const V e1x = bx - ax, e1y = by - ay, e1z = bz - az, e2x = cx - ax, e2y = cy - ay, e2z = cz - az;
  t.nx = e1y * e2z - e1z * e2y, t.ny = e1z * e2x - e1x * e2z, t.nz = e1x * e2y - e1y * e2x;
  lane_roots(t.nx * t.nx + t.ny * t.ny + t.nz * t.nz, t.w);
  const V sx = ax + bx + cx, sy = ay + by + cy, sz = az + bz + cz;
  t.fx = t.w * sx, t.fy = t.w * sy, t.fz = t.w * sz;
  t.xx = t.w * (ax * ax + bx * bx + cx * cx + sx * sx);
  t.yy = t.w * (ay * ay + by * by + cy * cy + sy * sy);
  t.zz = t.w * (az * az + bz * bz + cz * cz + sz * sz);
  t.xy = t.w * (ax * ay + bx * by + cx * cy + sx * sy);
  t.xz = t.w * (ax * az + bx * bz + cx * cz + sx * sz);
  t.yz = t.w * (ay * az + by * bz + cy * cz + sy * sz);
}

// The sums, two to a register.
struct MomentSums {
  Pair n_xy{}, nz_area{}, f_xy{}, fz_xx{}, yy_zz{}, xy_xz{};
  double yz = 0;

  // Adds lane L's terms.
  template <int L, class V>
  [[gnu::always_inline]] void add(const MomentTerms<V>& t) {
    constexpr int kLanes = MomentTerms<V>::kLanes;
    n_xy += __builtin_shufflevector(t.nx, t.ny, L, L + kLanes);
    nz_area += __builtin_shufflevector(t.nz, t.w, L, L + kLanes);
    f_xy += __builtin_shufflevector(t.fx, t.fy, L, L + kLanes);
    fz_xx += __builtin_shufflevector(t.fz, t.xx, L, L + kLanes);
    yy_zz += __builtin_shufflevector(t.yy, t.zz, L, L + kLanes);
    xy_xz += __builtin_shufflevector(t.xy, t.xz, L, L + kLanes);
    yz += t.yz[L];
  }
};

#if defined(__x86_64__)
// Adds each lane of four terms, lane 0 first, to four sums: the terms'
// lanes turned into the sums' by a 4x4 transpose.
__attribute__((target("avx2"))) inline void add_lanes(const Quad& a, const Quad& b, const Quad& c,
                                                      const Quad& d, Quad& sums) {
  const Quad ab_even = __builtin_shufflevector(a, b, 0, 4, 2, 6);
  const Quad ab_odd = __builtin_shufflevector(a, b, 1, 5, 3, 7);
  const Quad cd_even = __builtin_shufflevector(c, d, 0, 4, 2, 6);
  const Quad cd_odd = __builtin_shufflevector(c, d, 1, 5, 3, 7);
  sums += __builtin_shufflevector(ab_even, cd_even, 0, 1, 4, 5);
  sums += __builtin_shufflevector(ab_odd, cd_odd, 0, 1, 4, 5);
  sums += __builtin_shufflevector(ab_even, cd_even, 2, 3, 6, 7);
  sums += __builtin_shufflevector(ab_odd, cd_odd, 2, 3, 6, 7);
}

// The whole fours of triangles from `t` on, four to an AVX register, their
// sums four to a register in the order of `sums`' pairs.
__attribute__((target("avx2"))) void add_moments_by_fours(const WorldMesh& mesh, const Vec3d& o,
                                                          std::size_t& t, MomentSums& sums) {
  Quad n_area = __builtin_shufflevector(sums.n_xy, sums.nz_area, 0, 1, 2, 3);
  Quad f_xx = __builtin_shufflevector(sums.f_xy, sums.fz_xx, 0, 1, 2, 3);
  Quad second = __builtin_shufflevector(sums.yy_zz, sums.xy_xz, 0, 1, 2, 3);
  for (; t + 4 <= mesh.triangles.size(); t += 4) {
    const Triangle tri[4] = {mesh.triangles[t], mesh.triangles[t + 1], mesh.triangles[t + 2],
                             mesh.triangles[t + 3]};
    MomentTerms<Quad> terms;
    moment_terms(mesh, o, tri, terms);
    add_lanes(terms.nx, terms.ny, terms.nz, terms.w, n_area);
    add_lanes(terms.fx, terms.fy, terms.fz, terms.xx, f_xx);
    add_lanes(terms.yy, terms.zz, terms.xy, terms.xz, second);
    sums.yz += terms.yz[0], sums.yz += terms.yz[1], sums.yz += terms.yz[2], sums.yz += terms.yz[3];
  }
  sums.n_xy = __builtin_shufflevector(n_area, n_area, 0, 1);
  sums.nz_area = __builtin_shufflevector(n_area, n_area, 2, 3);
  sums.f_xy = __builtin_shufflevector(f_xx, f_xx, 0, 1);
  sums.fz_xx = __builtin_shufflevector(f_xx, f_xx, 2, 3);
  sums.yy_zz = __builtin_shufflevector(second, second, 0, 1);
  sums.xy_xz = __builtin_shufflevector(second, second, 2, 3);
}
#endif

// The least and greatest projections of positions on three axes, lane by
// lane (NaN never taken).
template <class V>
struct Spans {
  static constexpr int kLanes = sizeof(V) / sizeof(double);
  V lo[3], hi[3];
  Spans() {
    constexpr double kInf = std::numeric_limits<double>::infinity();
    for (int axis = 0; axis < 3; ++axis) lo[axis] = V{} + kInf, hi[axis] = V{} - kInf;
  }
};

// Widens the spans by the positions `at`, one to a lane.
template <class V>
[[gnu::always_inline]] inline void widen_spans(const WorldMesh& mesh, const std::array<Vec3d, 3>& axes,
                                               const std::size_t* at, Spans<V>& s) {
  V c[3];
#pragma GCC unroll 3
  for (int k = 0; k < 3; ++k) {
    const auto of = [&](int lane) { return mesh.positions[at[lane]][k]; };
    if constexpr (Spans<V>::kLanes == 2)
      c[k] = V{of(0), of(1)};
    else
      c[k] = V{of(0), of(1), of(2), of(3)};
  }
#pragma GCC unroll 3
  for (int axis = 0; axis < 3; ++axis) {
    const V p = c[0] * axes[axis][0] + c[1] * axes[axis][1] + c[2] * axes[axis][2];
    s.lo[axis] = p < s.lo[axis] ? p : s.lo[axis];
    s.hi[axis] = s.hi[axis] < p ? p : s.hi[axis];
  }
}

#if defined(__x86_64__)
// The whole fours of positions from `at` on, four to an AVX register, folded
// into `out`.
__attribute__((target("avx2"))) void widen_spans_by_fours(const WorldMesh& mesh,
                                                          const std::array<Vec3d, 3>& axes, std::size_t& at,
                                                          Spans<Pair>& out) {
  Spans<Quad> s;
  for (; at + 4 <= mesh.positions.size(); at += 4) {
    const std::size_t four[4] = {at, at + 1, at + 2, at + 3};
    widen_spans(mesh, axes, four, s);
  }
  for (int axis = 0; axis < 3; ++axis)
    for (const Pair& half : {__builtin_shufflevector(s.lo[axis], s.lo[axis], 0, 1),
                             __builtin_shufflevector(s.lo[axis], s.lo[axis], 2, 3)})
      out.lo[axis] = half < out.lo[axis] ? half : out.lo[axis];
  for (int axis = 0; axis < 3; ++axis)
    for (const Pair& half : {__builtin_shufflevector(s.hi[axis], s.hi[axis], 0, 1),
                             __builtin_shufflevector(s.hi[axis], s.hi[axis], 2, 3)})
      out.hi[axis] = out.hi[axis] < half ? half : out.hi[axis];
}
#endif

}  // namespace

MeshMeasures measure_mesh(const WorldMesh& mesh, double framing_radius) {
  MeshMeasures out;
  out.triangles = mesh.triangles.size();
  const Vec3d o{(mesh.min[0] + mesh.max[0]) / 2, (mesh.min[1] + mesh.max[1]) / 2,
                (mesh.min[2] + mesh.max[2]) / 2};

  // The sums run over twice the areas, in registers (a division or an
  // indexed sum a triangle would bind the loop to their latency). Four
  // triangles at a time where AVX2 is there, then two, one to a lane: each
  // lane takes its triangle's terms by the very operations, in the very
  // order, of the scalar sum, and the terms join the sums in triangle
  // order, so the results are the same bits. An odd last triangle fills
  // both lanes of a pair and joins once. The constant factors come out once
  // at the end.
  MomentSums sums;
  const std::size_t triangles = mesh.triangles.size();
  std::size_t next = 0;
#if defined(__x86_64__)
  if (__builtin_cpu_supports("avx2")) add_moments_by_fours(mesh, o, next, sums);
#endif
  for (; next < triangles; next += 2) {
    const Triangle tri[2] = {mesh.triangles[next], mesh.triangles[next + 1 < triangles ? next + 1 : next]};
    MomentTerms<Pair> terms;
    moment_terms(mesh, o, tri, terms);
    sums.add<0>(terms);
    if (next + 1 < triangles) sums.add<1>(terms);
  }
  const double nx = sums.n_xy[0], ny = sums.n_xy[1], nz = sums.nz_area[0], twice_area = sums.nz_area[1];
  const double fx = sums.f_xy[0], fy = sums.f_xy[1], fz = sums.fz_xx[0], sxx = sums.fz_xx[1];
  const double syy = sums.yy_zz[0], szz = sums.yy_zz[1], sxy = sums.xy_xz[0], sxz = sums.xy_xz[1],
               syz = sums.yz;
  out.area = twice_area / 2;
  const Vec3d vector_area{nx / 2, ny / 2, nz / 2}, first{fx / 6, fy / 6, fz / 6};
  const double second[3][3] = {
      {sxx / 24, sxy / 24, sxz / 24}, {sxy / 24, syy / 24, syz / 24}, {sxz / 24, syz / 24, szz / 24}};
  const double w = std::max(out.area, kTiny);
  const Vec3d m{first[0] / w, first[1] / w, first[2] / w};
  out.centroid = {o[0] + m[0], o[1] + m[1], o[2] + m[2]};
  Mat3 cov;
  for (int r = 0; r < 3; ++r)
    for (int k = 0; k < 3; ++k) cov[3 * r + k] = second[r][k] / w - m[r] * m[k];
  const Eigen eigen = symmetric_eigen(cov);

  // The three axes in one pass over the positions, four at a time where
  // AVX2 is there, then two, one to a lane: each lane's projections are the
  // scalar dot products. The lanes' minima and maxima are the same values
  // as one running pair's (only a zero's sign could differ, and no extent
  // shows it: +0 and -0 both come out 0 below). An odd last position is
  // taken twice.
  Spans<Pair> spans;
  const std::size_t count = mesh.positions.size();
  std::size_t at = 0;
#if defined(__x86_64__)
  if (__builtin_cpu_supports("avx2")) widen_spans_by_fours(mesh, eigen.vectors, at, spans);
#endif
  for (; at < count; at += 2) {
    const std::size_t pair[2] = {at, at + 1 < count ? at + 1 : at};
    widen_spans(mesh, eigen.vectors, pair, spans);
  }
  double extents[3];
  for (int axis = 0; axis < 3; ++axis)
    extents[axis] =
        std::max(spans.hi[axis][0], spans.hi[axis][1]) - std::min(spans.lo[axis][0], spans.lo[axis][1]);
  for (int axis = 0; axis < 3; ++axis) out.extents[axis] = extents[axis] > 0 ? extents[axis] : 0;
  out.thin = out.extents[2] / std::max(out.extents[0], kTiny);

  const Vec3d& axis3 = eigen.vectors[2];
  double sign = 1;
  const double d = dot(vector_area, axis3);
  if (std::fabs(d) > 0.001 * out.area) {
    sign = d < 0 ? -1 : 1;
  } else {
    for (const double c : {axis3[2], axis3[1], axis3[0]})
      if (std::fabs(c) > 1e-9) {
        sign = c < 0 ? -1 : 1;
        break;
      }
  }
  out.normal = {axis3[0] * sign, axis3[1] * sign, axis3[2] * sign};

  const double width = mesh.max[0] - mesh.min[0], height = mesh.max[1] - mesh.min[1],
               depth = mesh.max[2] - mesh.min[2];
  out.footprint = std::min(width, depth) / std::max(height, kTiny);
  out.flat = 4 * height <= std::min(width, depth);
  out.planar = out.thin < 0.02;

  out.trace = fmt::format(
      "mesh tris={} area={:.6f} centroid={} extents={} thin={:.4f} footprint/height={:.3f}", out.triangles,
      out.area, vec_text(out.centroid), vec_text(out.extents), out.thin, out.footprint);
  if (!out.planar) interior_test(mesh, o, framing_radius, out);
  return out;
}

}  // namespace rovuvirod::scene::present
