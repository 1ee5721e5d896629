// The stage side of a point instancer: protoIndices read at the sample the
// base time falls on, matrices and their errors from the schema library,
// and the mask.
#include <gtest/gtest.h>

#include "geom_stage.h"
#include "usd_in/instancer_stage.h"

namespace rovuvirod::scene::usd_in {
namespace {

using usd_schemas::test::GeomStage;
using usd_schemas::test::P;

usd::usd::Stage instancers(GeomStage& f) {
  f.write("/s/root.usda", R"(
def PointInstancer "Timed" {
  int[] protoIndices.timeSamples = { 0: [0, 1], 10: [1, 0, 1] }
  point3f[] positions = [(1, 0, 0), (2, 0, 0)]
  float3[] scales = [(1, 1, 1), (3, 3, 3)]
}
def PointInstancer "Bare" {
  point3f[] positions = [(1, 0, 0)]
}
def PointInstancer "Hidden" {
  int[] protoIndices = [0, 0, 0]
  point3f[] positions = [(0, 0, 0), (1, 0, 0), (2, 0, 0)]
  int64[] ids = [10, 11, 12]
  int64[] invisibleIds = [11]
}
)");
  return f.open_geom("/s/root.usda");
}

TEST(UsdInstancerStage, ProtoIndicesFromTheSampleAtOrBeforeTheBaseTime) {
  GeomStage f;
  usd::usd::Stage stage = instancers(f);
  const usd::usd::Prim timed{stage, P("/Timed")};
  // Before the first sample and between the two: the sample at 0, two
  // instances over the two positions.
  for (double t : {-3.0, 0.0, 5.0}) {
    const auto m = instancer_transforms_at(timed, t, t);
    ASSERT_TRUE(m) << t << ": " << m.error().display();
    ASSERT_EQ(m->size(), 2u) << t;
    EXPECT_EQ((*m)[0].at(3, 0), 1) << t;
    EXPECT_EQ((*m)[1].at(3, 0), 2) << t;
    EXPECT_EQ((*m)[1].at(1, 1), 3) << t;
  }
  // On the sample at 10: three instances for two positions.
  const auto late = instancer_transforms_at(timed, 10, 10);
  ASSERT_FALSE(late);
  EXPECT_EQ(schema_error_to_string(late.error()), "/Timed.positions holds 2 elements for 3 instances");

  const auto bare = instancer_transforms_at(usd::usd::Prim{stage, P("/Bare")}, 0, 0);
  ASSERT_FALSE(bare);
  EXPECT_EQ(schema_error_to_string(bare.error()), "/Bare.protoIndices holds no value to compute from");
}

TEST(UsdInstancerStage, Mask) {
  GeomStage f;
  usd::usd::Stage stage = instancers(f);
  EXPECT_EQ(instance_mask_at(usd::usd::Prim{stage, P("/Hidden")}, 0), (std::vector<bool>{true, false, true}));
  EXPECT_TRUE(instance_mask_at(usd::usd::Prim{stage, P("/Timed")}, 0).empty());
}

}  // namespace
}  // namespace rovuvirod::scene::usd_in
