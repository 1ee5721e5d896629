#include <gtest/gtest.h>

#include "alloc/ceiling_allocator.h"
#include "stl_ply_in/stl_ply_in.h"

namespace rovuvirod::scene::stl_ply_in {
namespace {

using Tri = std::array<Vec3d, 3>;

// A unit grid at the origin; cell (i, j, k) is the unit cube at those coordinates.
ClusterGrid unit_grid(bool colours = false) {
  return ClusterGrid::create({0, 0, 0}, 1.0, colours);
}

Vec3d in_cell(double x, double y, double z) {
  return {x + 0.5, y + 0.5, z + 0.5};
}

TEST(Cluster, CellsAreFoundOrMadeInFirstTouchOrder) {
  ClusterGrid grid = unit_grid();
  EXPECT_EQ(*cluster_point(grid, {0.2, 0.2, 0.2}, {}), 0u);
  EXPECT_EQ(*cluster_point(grid, {3.5, 0, 0}, {}), 1u);
  EXPECT_EQ(*cluster_point(grid, {0.9, 0.1, 0.4}, {}), 0u);  // same cell as the first
  // Below the corner clamps to 0, beyond 2^21 - 1 cells to the last cell.
  EXPECT_EQ(*cluster_point(grid, {-7, 1e12, 2}, {}), 2u);
  EXPECT_EQ(grid.clusters[2].cell, (std::array<std::uint32_t, 3>{0, kCellCoordinateMax, 2}));
  EXPECT_EQ(grid.clusters[0].count, 2u);
  EXPECT_EQ(grid.clusters[0].position_sum[0], 0.2 + 0.9);
  EXPECT_EQ(grid.clusters[0].position_sum[2], 0.2 + 0.4);
}

TEST(Cluster, FinishAveragesCellsInFirstUseOrder) {
  ClusterGrid grid = unit_grid(true);
  const Vec4f red{1, 0, 0, 1}, blue{0, 0, 1, 1};
  // Cells A (two points), B, C, D by first touch; the first triangle collapses.
  ASSERT_TRUE(
      cluster_triangle(grid, {Vec3d{0.2, 0.2, 0.2}, in_cell(5, 0, 0), in_cell(5, 0, 0)}, {red, red, red}));
  ASSERT_TRUE(
      cluster_triangle(grid, {in_cell(0, 5, 0), in_cell(0, 0, 5), Vec3d{0.9, 0.1, 0.4}}, {blue, blue, blue}));
  const Primitive p = *cluster_remap(std::move(grid));
  // Only the second triangle survives, rotated to start with its smallest id
  // (A = 0): (A, C, D) -> vertices 0, 1, 2.
  ASSERT_EQ(p.indices, (std::vector<std::uint32_t>{0, 1, 2}));
  ASSERT_EQ(p.positions.size(), 3u);
  EXPECT_NEAR(p.positions[0][0], 0.55f, 1e-6);
  EXPECT_NEAR(p.positions[0][1], 0.15f, 1e-6);
  EXPECT_NEAR(p.positions[0][2], 0.3f, 1e-6);
  EXPECT_EQ(p.positions[1], (Vec3f{0.5f, 5.5f, 0.5f}));
  ASSERT_TRUE(p.colours);
  EXPECT_EQ((*p.colours)[0], (Vec4f{0.5f, 0, 0.5f, 1}));  // one red and one blue point
  EXPECT_EQ((*p.colours)[1], blue);
}

TEST(Cluster, TrianglesAreRotatedAndDeduplicated) {
  ClusterGrid grid = unit_grid();
  const Vec3d a = in_cell(0, 0, 0), b = in_cell(1, 0, 0), c = in_cell(2, 0, 0);
  for (const Tri& t : {Tri{a, b, c}, Tri{b, c, a}, Tri{c, a, b}, Tri{a, c, b}, Tri{a, a, b}})
    ASSERT_TRUE(cluster_triangle(grid, t, {}));
  EXPECT_EQ(grid.triangles_offered, 5u);
  EXPECT_EQ(grid.triangles.size(), 4u);  // duplicates are only merged when the list is sorted
  const Primitive p = *cluster_remap(std::move(grid));
  // (0, 1, 2) once, its mirror (0, 2, 1) kept beside it.
  EXPECT_EQ(p.indices, (std::vector<std::uint32_t>{0, 1, 2, 0, 2, 1}));
}

TEST(Cluster, CoarseningMergesNeighbourCellsAndDropsCollapsedTriangles) {
  ClusterGrid grid = unit_grid();
  // Cells (2, 3, 4) and (3, 2, 5) differ only in their lowest bits.
  ASSERT_TRUE(cluster_triangle(grid, {in_cell(2, 3, 4), in_cell(3, 2, 5), in_cell(8, 8, 8)}, {}));
  ASSERT_TRUE(cluster_triangle(grid, {in_cell(8, 8, 8), in_cell(12, 8, 8), in_cell(8, 12, 8)}, {}));
  ASSERT_TRUE(coarsen_clusters(grid));
  EXPECT_EQ(grid.level, 1u);
  ASSERT_EQ(grid.clusters.size(), 4u);
  EXPECT_EQ(grid.clusters[0].cell, (std::array<std::uint32_t, 3>{1, 1, 2}));
  EXPECT_EQ(grid.clusters[0].count, 2u);
  EXPECT_EQ(grid.triangles, (std::vector<ClusterTriangle>{{1, 2, 3}}));
  // A new point in a merged cell finds it under the new key.
  EXPECT_EQ(*cluster_point(grid, in_cell(3, 3, 4), {}), 0u);
}

TEST(Cluster, LimitsCoarsenUntilTheGridFits) {
  // A fan of 64 thin triangles around one centre, 1 unit cells.
  auto feed = [](ClusterGrid& grid) {
    for (int i = 0; i < 64; ++i)
      ASSERT_TRUE(
          cluster_triangle(grid, {in_cell(0, 0, 0), in_cell(2 * i + 1, 7, 0), in_cell(2 * i + 2, 7, 0)}, {}));
  };
  ClusterGrid by_triangles = unit_grid();
  by_triangles.triangle_limit = 8;
  feed(by_triangles);
  EXPECT_GT(by_triangles.level, 0u);
  EXPECT_LE(by_triangles.triangles.size(), 8u);

  ClusterGrid by_cells = unit_grid();
  by_cells.cluster_limit = 10;
  feed(by_cells);
  EXPECT_GT(by_cells.level, 0u);
  EXPECT_LE(by_cells.clusters.size(), 10u);

  ClusterGrid one_cell = unit_grid();
  one_cell.cluster_limit = 0;  // never fits: coarsening stops at level 21
  feed(one_cell);
  EXPECT_EQ(one_cell.level, 21u);
  EXPECT_EQ(one_cell.clusters.size(), 1u);
  EXPECT_TRUE(one_cell.triangles.empty());
}

TEST(Cluster, RecordsTheSimplification) {
  ClusterGrid grid = unit_grid();
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(cluster_triangle(grid, {in_cell(i, 0, 0), in_cell(i, 0, 0), in_cell(9, 0, 0)}, {}));
  const std::uint64_t offered = grid.triangles_offered;
  const Primitive p = *cluster_remap(std::move(grid));
  EXPECT_TRUE(p.indices.empty());
  EXPECT_TRUE(p.positions.empty());
  job::ConversionContext ctx;
  record_clustering(ctx, offered, p);
  ASSERT_EQ(ctx.simplifications.size(), 1u);
  EXPECT_EQ(ctx.simplifications[0].triangles_before, 3u);
  EXPECT_EQ(ctx.simplifications[0].triangles_after, 0u);
  ASSERT_EQ(ctx.notes.size(), 1u);
  EXPECT_EQ(ctx.notes[0].code, job::NoteCode::triangles_simplified);
  EXPECT_EQ(ctx.notes[0].category, job::FeatureCategory::approximated);
  EXPECT_EQ(ctx.notes[0].detail, "3 triangles clustered to 0 while reading (uniform vertex clustering)");
}

TEST(Cluster, MemoryCeilingRefusesGrowth) {
  ClusterGrid grid = unit_grid();
  CeilingAllocator::set_soft_ceiling(CeilingAllocator::allocated() + 64);
  const auto refused = cluster_point(grid, {0, 0, 0}, {});
  const auto filled = try_filled_u32(100, 7, "cluster remap");
  CeilingAllocator::set_soft_ceiling(CeilingAllocator::kNoCeiling);
  EXPECT_EQ(refused.error(), DecodeFailure::declined(RefusalReason::oversized, "cluster cells: 0 elements"));
  EXPECT_EQ(filled.error(), DecodeFailure::declined(RefusalReason::oversized,
                                                    "cluster remap: 100 elements exceed the memory limit"));
  EXPECT_EQ(*try_filled_u32(3, 7, "x"), (std::vector<std::uint32_t>{7, 7, 7}));
}

}  // namespace
}  // namespace rovuvirod::scene::stl_ply_in
