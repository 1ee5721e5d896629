/*
 * Checks how a texture budget becomes a plan, from sizes and roles alone with no image data.
 * plan_texture_budgets drops candidates beyond the count in the order of drops_before, caps the
 * edges of the rest, then halves target edges until the summed gpu_estimate fits or the edges
 * reach 1. The entries of target_edge run parallel to kept, so the two must be read together.
 */
#include <gtest/gtest.h>

#include "textures/textures.h"

namespace rovuvirod::scene::textures {
namespace {

using R = TextureRole;

struct Case {
  const char* name;
  std::vector<TextureCandidate> candidates;
  job::TextureBudget budget;
  std::uint32_t halvings;
  std::vector<Index> kept;
  std::vector<Index> dropped;
  std::vector<std::uint32_t> edges;
};

TEST(TexturePlan, Cases) {
  // In the first GPU case the images cost 22,369,621 + 5,592,405, above 16,000,000; halving the
  // larger gives 2 x 5,592,405 = 11,184,810, which fits. With 6,000,000, halving one of two equal
  // images still leaves 6,990,506, so the other is halved as well.
  const Case cases[] = {
      {"count not reached: index order, no sort",
       {{0, R::colour, {64, 64}}, {1, R::colour, {128, 128}}, {2, R::colour, {32, 32}}},
       {5, 4096, 1u << 30},
       0,
       {0, 1, 2},
       {},
       {64, 128, 32}},
      {"count 0 drops every candidate",
       {{0, R::colour, {64, 64}}, {1, R::normal, {8, 8}}},
       {0, 4096, 1u << 30},
       0,
       {},
       {1, 0},
       {}},
      {"drop order by role, then area",
       {{0, R::colour, {1024, 1024}},
        {1, R::emissive, {256, 256}},
        {2, R::normal, {2048, 2048}},
        {3, R::normal, {1024, 1024}},
        {4, R::data, {512, 512}}},
       {2, 4096, 1ull << 40},
       0,
       {4, 0},
       {1, 2, 3},
       {512, 1024}},
      {"equal areas keep index order",
       {{3, R::emissive, {256, 1024}}, {5, R::emissive, {512, 512}}},
       {1, 4096, 1ull << 40},
       0,
       {5},
       {3},
       {512}},
      {"edge cap 0 becomes 1", {{0, R::colour, {300, 200}}}, {4, 0, 1ull << 40}, 0, {0}, {}, {1}},
      {"halvings shift the cap", {{0, R::colour, {300, 200}}}, {4, 1000, 1ull << 40}, 2, {0}, {}, {250}},
      {"gpu budget halves the costliest",
       {{0, R::colour, {2048, 2048}}, {1, R::normal, {1024, 1024}}},
       {4, 4096, 16'000'000},
       0,
       {0, 1},
       {},
       {1024, 1024}},
      {"equal costs: the later first, then the other",
       {{0, R::colour, {1024, 1024}}, {1, R::colour, {1024, 1024}}},
       {4, 4096, 6'000'000},
       0,
       {0, 1},
       {},
       {512, 512}},
      {"gpu 0 ends every image at edge 1",
       {{0, R::colour, {1000, 10}}, {1, R::data, {16, 16}}},
       {4, 4096, 0},
       0,
       {0, 1},
       {},
       {1, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TexturePlan plan = plan_texture_budgets(c.candidates, c.budget, c.halvings);
    EXPECT_EQ(plan.kept, c.kept);
    EXPECT_EQ(plan.dropped, c.dropped);
    EXPECT_EQ(plan.target_edge, c.edges);
  }
}

TEST(TexturePlan, EstimatesAndDropOrder) {
  // Four bytes a pixel times 4/3, rounded down: 1 x 1 x 16 / 3 = 5.
  EXPECT_EQ(gpu_estimate(2048, 2048), 22'369'621u);
  EXPECT_EQ(gpu_estimate(1024, 1024), 5'592'405u);
  EXPECT_EQ(gpu_estimate(1, 1), 5u);
  // 16384 x 16384 x 16 is 2^32, one more than 32 bits hold, so the product needs a wider type
  // before the division by 3.
  EXPECT_EQ(gpu_estimate(16384, 16384), 1'431'655'765u);
  // 1000 x 10 fitted to 100 is 100 x 1; 10 x 5 fitted to 5 is 5 x 3.
  const ImageSize a = fitted_size(1000, 10, 100), b = fitted_size(10, 5, 5);
  EXPECT_EQ(gpu_estimate(a.width, a.height), 533u);
  EXPECT_EQ(gpu_estimate(b.width, b.height), 80u);

  const TextureCandidate emissive{0, R::emissive, {4, 4}}, normal{1, R::normal, {8, 8}},
      big_data{2, R::data, {16, 16}}, data{3, R::data, {8, 8}}, colour{4, R::colour, {2, 2}};
  EXPECT_TRUE(drops_before(emissive, normal));
  EXPECT_TRUE(drops_before(normal, data));
  EXPECT_TRUE(drops_before(big_data, data));
  EXPECT_TRUE(drops_before(data, colour));
  EXPECT_FALSE(drops_before(colour, emissive));
  // No candidate drops before itself, the strictness a sort comparison needs.
  EXPECT_FALSE(drops_before(data, data));
}

}  // namespace
}  // namespace rovuvirod::scene::textures
