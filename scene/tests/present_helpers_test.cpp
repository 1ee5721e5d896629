#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "present/internal.h"
#include "present/occupancy.h"

namespace rovuvirod::scene::present {
namespace {

TEST(FitGrid, SinglePointAndLongThinBox) {
  const AnalysisGrid point = fit_grid({1, 2, 3}, {1, 2, 3}, 262'144, 512);
  EXPECT_EQ(point.nx, 3u);
  EXPECT_EQ(point.ny, 3u);
  EXPECT_EQ(point.nz, 3u);
  // The point sits in the middle cell.
  EXPECT_EQ(cell_of(point, {1, 2, 3}), (std::array<std::uint64_t, 3>{1, 1, 1}));

  const AnalysisGrid thin = fit_grid({0, 0, 0}, {1000, 0.001, 0.001}, 262'144, 512);
  EXPECT_EQ(thin.nx, 512u);
  EXPECT_EQ(thin.ny, 3u);
  EXPECT_EQ(thin.nz, 3u);
  // u = 1000 / 510 fits: ceil(1000 / u) + 2 = 512.
  EXPECT_DOUBLE_EQ(thin.cell_size, 1000.0 / 510.0);
  EXPECT_DOUBLE_EQ(thin.origin[0], 500 - 512 * thin.cell_size / 2);

  // A cube under a budget of 1000 cells starts at u = cbrt(1000^3 / 1000) =
  // 100, i.e. 12^3 cells; u grows by 1% steps until 8 + 2 cells per axis fit
  // (u = 100 x 1.01^23, the first at or above 125).
  const AnalysisGrid cube = fit_grid({0, 0, 0}, {1000, 1000, 1000}, 1000, 512);
  EXPECT_EQ(cube.nx, 10u);
  EXPECT_DOUBLE_EQ(cube.cell_size, 100 * std::pow(1.01, 23));
}

TEST(CellOf, ClampsIntoTheGrid) {
  AnalysisGrid g;
  g.origin = {0, 0, 0};
  g.cell_size = 1;
  g.nx = g.ny = g.nz = 4;
  EXPECT_EQ(cell_of(g, {-3, NAN, 9}), (std::array<std::uint64_t, 3>{0, 0, 3}));
  EXPECT_EQ(cell_of(g, {2.5, 0.99, 3.0}), (std::array<std::uint64_t, 3>{2, 0, 3}));
  EXPECT_FALSE(g.cell_inside({4.0, 0, 0}).has_value());
  EXPECT_EQ(*g.cell_inside({3.99, 0, 0}), (std::array<std::uint64_t, 3>{3, 0, 0}));
}

TEST(WeightedQuantiles, RunningSumRules) {
  std::vector<std::pair<double, double>> four = {{3, 1}, {1, 1}, {4, 1}, {2, 1}};
  const double half[] = {0.5};
  EXPECT_THAT(weighted_quantiles(four, half), ::testing::ElementsAre(2));

  // A heavy value takes the 1% fraction too: 0.01 x 103 = 1.03 passes the
  // first weight of 1; 0.99 x 103 = 101.97 passes 1 + 100 and stops at 10.
  std::vector<std::pair<double, double>> heavy = {{10, 1}, {-5, 1}, {7, 100}, {20, 1}};
  const double three[] = {0.01, 0.5, 0.99};
  EXPECT_THAT(weighted_quantiles(heavy, three), ::testing::ElementsAre(7, 7, 10));

  // More than twenty pairs: the general sort, and -0 before +0 in total order.
  std::vector<std::pair<double, double>> many;
  for (int i = 30; i > 0; --i) many.push_back({static_cast<double>(i), 1});
  many.push_back({-0.0, 1});
  many.push_back({0.0, 1});
  const auto q = weighted_quantiles(many, three);
  EXPECT_TRUE(std::signbit(q[0]));  // 0.01 x 32 = 0.32 <= the first weight
  EXPECT_EQ(q[1], 14);              // 0.5 x 32 = 16 is reached by the 16th pair, value 14
  EXPECT_EQ(q[2], 30);
}

TEST(SymmetricEigen, SortsDescendingWithUnitVectors) {
  const Eigen e = symmetric_eigen({2, 1, 0, 1, 2, 0, 0, 0, 5});
  EXPECT_NEAR(e.values[0], 5, 1e-12);
  EXPECT_NEAR(e.values[1], 3, 1e-12);
  EXPECT_NEAR(e.values[2], 1, 1e-12);
  EXPECT_NEAR(std::fabs(e.vectors[0][2]), 1, 1e-12);
  EXPECT_NEAR(std::fabs(e.vectors[1][0]), std::sqrt(0.5), 1e-12);
  EXPECT_NEAR(e.vectors[1][0], e.vectors[1][1], 1e-12);
  EXPECT_NEAR(e.vectors[2][0], -e.vectors[2][1], 1e-12);

  const Eigen diag = symmetric_eigen({1, 0, 0, 0, 7, 0, 0, 0, 4});
  EXPECT_THAT(diag.values, ::testing::ElementsAre(7, 4, 1));
  EXPECT_EQ(diag.vectors[0], (Vec3d{0, 1, 0}));
}

TEST(CovarianceFromMoments, SubtractsTheMeanProduct) {
  // Points (1, 0, 0) and (3, 2, 0), weight 1 each: mean (2, 1, 0).
  const Mat3 c = covariance_from_moments({1 + 9, 0 + 6, 0, 0 + 4, 0, 0}, 2, {2, 1, 0});
  EXPECT_THAT(c, ::testing::ElementsAre(1, 1, 0, 1, 1, 0, 0, 0, 0));
}

// The surface moments are summed four or two triangles at a time: the
// last of an odd count joins once, and a triangle of no area, in any place
// of a four or a pair, changes no measure.
TEST(MeasureMesh, OddLastTriangleAndTrianglesOfNoArea) {
  const std::vector<Vec3f> positions = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {0.3f, 0.7f, 0.2f}};
  const auto measure = [&](std::vector<std::uint32_t> corners) {
    WorldMesh mesh;
    mesh.own_positions = positions;
    for (const Vec3f& p : positions) mesh.grow(p);
    mesh.own_corners = std::move(corners);
    mesh.positions = mesh.own_positions;
    mesh.triangles = TriangleList(mesh.own_corners);
    return measure_mesh(mesh, 2);
  };
  // Three right triangles of legs 1 on the faces of the unit corner.
  const MeshMeasures three = measure({0, 2, 1, 0, 1, 3, 0, 3, 2});
  EXPECT_EQ(three.area, 1.5);
  const auto after_count = [](const std::string& trace) { return trace.substr(trace.find(" area=")); };
  // The same three with triangles of no area (their corners 4 4 1, 2 2 2, 3 4 3) among them.
  const std::vector<std::vector<std::uint32_t>> padded = {
      {4, 4, 1, 0, 2, 1, 0, 1, 3, 2, 2, 2, 0, 3, 2},
      {4, 4, 1, 0, 2, 1, 2, 2, 2, 3, 4, 3, 0, 1, 3, 2, 2, 2, 0, 3, 2},
  };
  for (const auto& corners : padded) {
    const MeshMeasures m = measure(corners);
    EXPECT_EQ(m.triangles, corners.size() / 3);
    EXPECT_EQ(m.area, three.area) << m.triangles;
    EXPECT_EQ(m.centroid, three.centroid) << m.triangles;
    EXPECT_EQ(m.extents, three.extents) << m.triangles;
    EXPECT_EQ(m.normal, three.normal) << m.triangles;
    EXPECT_EQ(after_count(m.trace), after_count(three.trace)) << m.triangles;
  }
}

TEST(SplatWeight, OpacityFloorAndVolume) {
  EXPECT_EQ(splat_weight(0.0039f, {1, 1, 1}), 0);
  EXPECT_EQ(splat_weight(NAN, {1, 1, 1}), 0);
  EXPECT_DOUBLE_EQ(splat_weight(2.0f, {-2, 4, 1}), 4);  // min(2, 1) x 8^(2/3)
  EXPECT_DOUBLE_EQ(splat_weight(0.5f, {1, 1, 1}), 0.5);
  EXPECT_EQ(splat_weight(1.0f, {INFINITY, 1, 1}), 0);
}

TEST(Dilate, BoxNeighbourhoodCutAtTheEdges) {
  std::vector<std::uint8_t> occ(4 * 3 * 3, 0);
  occ[0] = 5;  // cell (0, 0, 0)
  EXPECT_EQ(dilate(occ, {4, 3, 3}, 0)[0], 1);
  const auto d = dilate(occ, {4, 3, 3}, 1);
  int count = 0;
  for (std::uint64_t k = 0; k < 3; ++k)
    for (std::uint64_t j = 0; j < 3; ++j)
      for (std::uint64_t i = 0; i < 4; ++i) {
        const bool expected = i <= 1 && j <= 1 && k <= 1;
        EXPECT_EQ(d[i + 4 * (j + 3 * k)], expected ? 1 : 0) << i << j << k;
        count += d[i + 4 * (j + 3 * k)];
      }
  EXPECT_EQ(count, 8);
}

// Random occupancy on grids whose rows span several words, against the box
// dilation cell by cell; every layer made alone matches its layer of the
// whole dilation.
TEST(Dilate, MatchesTheBoxOnRandomGridsAndLayerByLayer) {
  std::mt19937 rng(5);
  for (const std::array<std::uint64_t, 3> dims :
       {std::array<std::uint64_t, 3>{70, 5, 9}, {130, 3, 4}, {64, 8, 8}}) {
    std::vector<std::uint8_t> occ(dims[0] * dims[1] * dims[2]);
    for (auto& c : occ) c = rng() % 23 == 0 ? static_cast<std::uint8_t>(1 + rng() % 3) : 0;
    auto at = [&](std::uint64_t i, std::uint64_t j, std::uint64_t k) {
      return i + dims[0] * (j + dims[1] * k);
    };
    for (const std::uint64_t r : {0, 1, 2, 5, 200}) {
      SCOPED_TRACE(::testing::Message() << dims[0] << "x" << dims[1] << "x" << dims[2] << " r " << r);
      const std::vector<std::uint8_t> got = dilate(occ, dims, r);
      const BitGrid bits = dilate_bits(bits_of(occ, dims), r);
      for (std::uint64_t k = 0; k < dims[2]; ++k)
        for (std::uint64_t j = 0; j < dims[1]; ++j)
          for (std::uint64_t i = 0; i < dims[0]; ++i) {
            bool any = false;
            for (std::uint64_t z = k >= r ? k - r : 0; z <= std::min(dims[2] - 1, k + r) && !any; ++z)
              for (std::uint64_t y = j >= r ? j - r : 0; y <= std::min(dims[1] - 1, j + r) && !any; ++y)
                for (std::uint64_t x = i >= r ? i - r : 0; x <= std::min(dims[0] - 1, i + r) && !any; ++x)
                  any = occ[at(x, y, z)] != 0;
            ASSERT_EQ(got[at(i, j, k)], any ? 1 : 0) << i << " " << j << " " << k;
            ASSERT_EQ(bits.test(i, j, k), any);
          }
      for (std::uint64_t j = 0; j < dims[1]; ++j) {
        const std::vector<std::uint64_t> layer = dilated_layer(bits_of(occ, dims), j, r);
        for (std::uint64_t k = 0; k < dims[2]; ++k)
          for (std::uint64_t w = 0; w < bits.words(); ++w)
            ASSERT_EQ(layer[k * bits.words() + w], bits.row(j, k)[w]);
      }
    }
  }
}

// The cells of a triangle's samples, against every sample placed by itself:
// floor((p - origin) / size) of p = a + (i/n)(b - a) + (j/n)(c - a) as
// written. Triangles across the grid's sides, on its cell walls (a box
// fitted as a room is), flat on an axis, collapsed to a line or a point,
// rows of every length, and a corner that is not finite.
TEST(MarkTriangle, SetsTheCellsOfEverySample) {
  auto each_sample = [](const AnalysisGrid& g, const Vec3d& a, const Vec3d& b, const Vec3d& c,
                        std::uint64_t n) {
    BitGrid bits({g.nx, g.ny, g.nz});
    const double dn = static_cast<double>(n), dims[3] = {double(g.nx), double(g.ny), double(g.nz)};
    for (std::uint64_t i = 0; i <= n; ++i)
      for (std::uint64_t j = 0; i + j <= n; ++j) {
        std::uint64_t cell[3] = {};
        bool inside = true;
        for (int x = 0; x < 3; ++x) {
          const double p = a[x] + (i / dn) * (b[x] - a[x]);
          const double q = ((p + (j / dn) * (c[x] - a[x])) - g.origin[x]) / g.cell_size;
          inside = inside && q >= 0 && q < dims[x];
          if (inside) cell[x] = static_cast<std::uint64_t>(q);
        }
        if (inside) bits.set(cell[0], cell[1], cell[2]);
      }
    return bits;
  };
  struct Case {
    AnalysisGrid grid;
    Vec3d a, b, c;
    std::uint64_t n;
  };
  const AnalysisGrid room = fit_grid({0, 0, -1}, {1, 1, 0}, 16'777'216, 1024);
  const AnalysisGrid odd = fit_grid({-3.3, 0.1, 2}, {7.9, 4.4, 5.5}, 300'000, 1024);
  const double inf = std::numeric_limits<double>::infinity();
  std::vector<Case> cases = {
      {room, {0, 0, 0}, {1, 0, 0}, {1, 1, 0}, 724},
      {room, {0, 0, -1}, {0, 1, 0}, {0, 0, 0}, 724},
      {room, {1, 1, -1}, {0, 1, -1}, {1, 1, 0}, 723},
      {odd, {-3.3, 0.1, 2}, {7.9, 4.4, 5.5}, {7.9, 0.1, 2}, 900},
      {odd, {-9, 2, 3}, {12, 3, 4}, {0, 9, -1}, 1500},  // across every side
      {odd, {1, 1, 3}, {1, 1, 3}, {1, 1, 3}, 5},        // a point
      {odd, {1, 1, 3}, {5, 1, 3}, {1, 1, 3}, 40},       // a line
      {odd, {1, 1, 3}, {inf, 1, 3}, {1, 2, 3}, 1},
  };
  std::mt19937_64 rng(11);
  std::uniform_real_distribution<double> coord(-4, 9);
  for (int t = 0; t < 60; ++t) {
    const Vec3d a{coord(rng), coord(rng), coord(rng)};
    Vec3d b{coord(rng), coord(rng), coord(rng)}, c{coord(rng), coord(rng), coord(rng)};
    if (t % 3 == 0) b[t % 2] = a[t % 2], c[t % 2] = a[t % 2];  // flat on an axis
    cases.push_back({odd, a, b, c, t % 4 == 1 ? 1 + rng() % 8 : 1 + rng() % 700});
  }
  std::vector<double> scratch;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& k = cases[i];
    BitGrid got({k.grid.nx, k.grid.ny, k.grid.nz});
    mark_triangle_samples(k.grid, got, k.a, k.b, k.c, k.n, scratch);
    const BitGrid want = each_sample(k.grid, k.a, k.b, k.c, k.n);
    std::uint64_t set = 0;
    for (std::uint64_t z = 0; z < k.grid.nz; ++z)
      for (std::uint64_t y = 0; y < k.grid.ny; ++y)
        for (std::uint64_t w = 0; w < got.words(); ++w) {
          ASSERT_EQ(got.row(y, z)[w], want.row(y, z)[w]) << "case " << i << " row " << y << " " << z;
          set += bit_count(want.row(y, z)[w]);
        }
    if (i < 7) {
      EXPECT_GT(set, 0u) << "case " << i;
    }
  }
}

AnalysisGrid unit_grid(std::uint64_t n) {
  AnalysisGrid g;
  g.origin = {0, 0, 0};
  g.cell_size = 1;
  g.nx = g.ny = g.nz = n;
  return g;
}

TEST(BestHeading, ClosedBoxOpenFieldAndADoor) {
  const AnalysisGrid g = unit_grid(9);
  std::vector<std::uint8_t> walls(g.cells(), 0);
  for (std::uint64_t k = 0; k < 9; ++k)
    for (std::uint64_t i = 0; i < 9; ++i)
      if (i == 0 || i == 8 || k == 0 || k == 8) walls[g.index(i, 4, k)] = 1;
  const Heading closed = best_heading(g, walls, {4.5, 4.5, 4.5});
  EXPECT_EQ(closed.enclosed, 1.0);
  // Half-cell steps: 40, 45 and 50 degrees all hit at 5.0; the first wins.
  EXPECT_EQ(closed.degrees, 40);

  const std::vector<std::uint8_t> open(g.cells(), 0);
  const Heading field = best_heading(g, open, {4.5, 4.5, 4.5});
  EXPECT_EQ(field.enclosed, 0.0);
  EXPECT_EQ(field.degrees, 45);  // leaves through the corner at 6.5; 40 degrees at 6.0

  // A door in the +x wall at z = 4: 85, 90 and 95 degrees leave through it
  // (at 80 and 100 the march meets the wall beside it); the heading stays on
  // the longest march, which is not the door.
  walls[g.index(8, 4, 4)] = 0;
  const Heading door = best_heading(g, walls, {4.5, 4.5, 4.5});
  EXPECT_EQ(door.enclosed, 69.0 / 72.0);
  EXPECT_EQ(door.degrees, 40);
}

TEST(TryAlloc, NamesTheListOnFailure) {
  const auto ok = try_alloc<std::uint8_t>(3, 9, "collision grid");
  ASSERT_TRUE(ok.has_value());
  EXPECT_THAT(*ok, ::testing::ElementsAre(9, 9, 9));
  const auto refused = try_alloc<double>(std::uint64_t{1} << 62, 0.0, "presentation coarse grid");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(),
            DecodeFailure::declined(
                RefusalReason::oversized,
                "presentation coarse grid: 4611686018427387904 elements exceed the memory limit"));
}

template <class T>
T read(const Bytes& b, std::size_t at) {
  T v;
  std::memcpy(&v, b.data() + at, sizeof v);
  return v;
}

TEST(CollisionGrid, HeaderTableAndBricks) {
  // 10 x 10 x 10 cells: 2 x 2 x 2 bricks, a 16-byte table, payload at 120.
  AnalysisGrid g = unit_grid(10);
  g.origin = {-5, 0, 2};
  g.cell_size = 0.5;
  std::vector<std::uint8_t> occ(g.cells(), 0);
  // Brick (1, 0, 0) covers x 8..9 inside the grid: fill its in-grid cells.
  for (std::uint64_t k = 0; k < 8; ++k)
    for (std::uint64_t j = 0; j < 8; ++j)
      for (std::uint64_t i = 8; i < 10; ++i) occ[g.index(i, j, k)] = 1;
  // Brick (0, 1, 1): one cell at local (3, 1, 2), i.e. cell (3, 9, 10)... stay
  // inside: local (3, 1, 1) is cell (3, 9, 9).
  occ[g.index(3, 9, 9)] = 1;
  const Bytes b = encode_collision_grid(g, occ, 1.25, {1, 2, 3});

  ASSERT_EQ(b.size(), 120u + 64);
  EXPECT_EQ(std::string(b.begin(), b.begin() + 4), "DUDU");
  EXPECT_EQ(read<std::uint16_t>(b, 4), 1);
  EXPECT_EQ(read<std::uint16_t>(b, 6), 8);
  for (int a = 0; a < 3; ++a) {
    EXPECT_EQ(read<std::uint32_t>(b, 8 + 4 * a), 10u);
    EXPECT_EQ(read<std::uint32_t>(b, 20 + 4 * a), 2u);
  }
  EXPECT_EQ(read<std::uint32_t>(b, 32), 1u);    // one mixed brick
  EXPECT_EQ(read<std::uint32_t>(b, 36), 120u);  // 104 + 16, already a multiple of 8
  EXPECT_EQ(read<double>(b, 40), -5);
  EXPECT_EQ(read<double>(b, 48), 0);
  EXPECT_EQ(read<double>(b, 56), 2);
  EXPECT_EQ(read<double>(b, 64), 0.5);
  EXPECT_EQ(read<double>(b, 72), 1.25);
  EXPECT_EQ(read<double>(b, 80), 1);
  EXPECT_EQ(read<double>(b, 88), 2);
  EXPECT_EQ(read<double>(b, 96), 3);
  // Table, x fastest: brick (1,0,0) is full inside the grid; (0,1,1) is payload 1.
  const std::uint16_t table[8] = {0, 0xFFFF, 0, 0, 0, 0, 1, 0};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(read<std::uint16_t>(b, 104 + 2 * i), table[i]) << i;
  for (std::size_t i = 0; i < 64; ++i) EXPECT_EQ(b[120 + i], i == 1 * 8 + 1 ? 1u << 3 : 0u) << i;
}

// Bricks on rows that span words (x up to 130) and cut by every grid edge,
// decoded cell by cell from the table and payloads.
TEST(CollisionGrid, RandomOccupancyDecodesCellByCell) {
  std::mt19937 rng(11);
  AnalysisGrid g = unit_grid(1);
  g.nx = 130, g.ny = 11, g.nz = 17;
  std::vector<std::uint8_t> occ(g.cells());
  // Mostly empty, a full slab (full bricks), and scattered cells.
  for (std::uint64_t k = 0; k < g.nz; ++k)
    for (std::uint64_t j = 0; j < g.ny; ++j)
      for (std::uint64_t i = 0; i < g.nx; ++i) occ[g.index(i, j, k)] = (i >= 64 && i < 80) || rng() % 7 == 0;
  const Bytes b = encode_collision_grid(g, occ, 0, {0, 0, 0});
  const std::uint32_t bx = 17, by = 2, bz = 3, offset = read<std::uint32_t>(b, 36);
  ASSERT_EQ(read<std::uint32_t>(b, 20), bx);
  EXPECT_EQ(offset, (104 + 2 * bx * by * bz + 7) / 8 * 8);
  EXPECT_EQ(b.size(), offset + 64 * read<std::uint32_t>(b, 32));
  for (std::uint64_t k = 0; k < g.nz; ++k)
    for (std::uint64_t j = 0; j < g.ny; ++j)
      for (std::uint64_t i = 0; i < g.nx; ++i) {
        const std::uint16_t entry = read<std::uint16_t>(b, 104 + 2 * (i / 8 + bx * (j / 8 + by * (k / 8))));
        const bool set = entry == 0xFFFF ||
                         (entry != 0 && (b[offset + 64 * (entry - 1) + (k % 8) * 8 + j % 8] >> (i % 8) & 1));
        ASSERT_EQ(set, occ[g.index(i, j, k)] != 0) << i << " " << j << " " << k;
      }
  // Bricks 8 and 9 along x of the slab are full (in-grid cells only at the edges).
  EXPECT_EQ(read<std::uint16_t>(b, 104 + 2 * 8), 0xFFFF);
}

}  // namespace
}  // namespace rovuvirod::scene::present
