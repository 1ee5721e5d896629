// Point-instancer matrices, masks and per-prototype selection over
// generated instancers; expected values are computed here from the
// authored numbers.
#include <gtest/gtest.h>

#include <cmath>

#include "geom_stage.h"
#include "rovuvirod/common/expected.h"
#include "rovuvirod/usd_schemas/geom/point_instancer.h"

namespace rovuvirod::usd_schemas::geom {
namespace {

using test::GeomStage;
using test::P;
using usd::gf::Matrix4d;
using TimeSelector = point_instancer::TimeSelector;

// p·M for the point (x, y, z, 1).
std::array<double, 3> apply(const Matrix4d& m, double x, double y, double z) {
  // Points are row vectors, so the translation is in row 3 and is added whole because the fourth
  // coordinate is 1. The matrix's last column is not read.
  std::array<double, 3> out{};
  for (size_t c = 0; c < 3; ++c) out[c] = x * m.at(0, c) + y * m.at(1, c) + z * m.at(2, c) + m.at(3, c);
  return out;
}

// The authored points and quaternions are single precision and the expected values are computed in
// double, so the comparison allows a small difference.
void expect_near(const std::array<double, 3>& got, const std::array<double, 3>& want) {
  for (size_t c = 0; c < 3; ++c) EXPECT_NEAR(got[c], want[c], 1e-5) << "component " << c;
}

std::array<double, 3> position(const Matrix4d& m) {
  return {m.at(3, 0), m.at(3, 1), m.at(3, 2)};
}

// The matrices at the requested times, base time first among them.
std::vector<std::vector<Matrix4d>> transforms(usd::usd::Stage& stage, const char* path, double base,
                                              std::vector<TimeSelector> times, size_t instances) {
  // The prototypes don't matter to these tests. The length of the list does, as it tells the call
  // how many instances the positions have to match.
  std::vector<int32_t> proto(instances, 0);
  auto r = PointInstancer::instance_transforms(usd::usd::Prim{stage, P(path)}, times, base, proto);
  if (!r) ADD_FAILURE() << path << ": " << r.error().display();
  return r ? *r : std::vector<std::vector<Matrix4d>>{};
}

// One layer serves all the tests that open a stage, with a prim for each situation. At 24 time
// codes per second, a velocity of 24 moves an instance one unit per time code. The expected values
// in the tests are worked out from these numbers, so a change here has to be followed there.
void write_instancers(GeomStage& f) {
  f.write("/s/root.usda", R"((
  timeCodesPerSecond = 24
)
def PointInstancer "Moving" {
  int[] protoIndices = [0, 1]
  point3f[] positions.timeSamples = { 0: [(0, 0, 0), (1, 0, 0)], 10: [(10, 0, 0), (11, 0, 0)] }
  vector3f[] velocities.timeSamples = { 0: [(24, 0, 0), (0, 48, 0)], 10: [(1, 1, 1), (2, 2, 2)] }
}
def PointInstancer "Accelerating" {
  point3f[] positions.timeSamples = { 0: [(0, 0, 0)], 10: [(0, 0, 0)] }
  vector3f[] velocities.timeSamples = { 0: [(24, 0, 0)], 10: [(24, 0, 0)] }
  vector3f[] accelerations.timeSamples = { 0: [(48, 0, 0)], 10: [(48, 0, 0)] }
}
def PointInstancer "OffBeat" {
  point3f[] positions.timeSamples = { 0: [(0, 0, 0)], 10: [(10, 0, 0)] }
  vector3f[] velocities.timeSamples = { 0: [(100, 0, 0)], 5: [(100, 0, 0)] }
  vector3f[] accelerations.timeSamples = { 0: [(100, 0, 0)], 10: [(100, 0, 0)] }
}
def PointInstancer "ShortVelocities" {
  point3f[] positions.timeSamples = { 0: [(0, 0, 0)], 10: [(10, 0, 0)] }
  vector3f[] velocities.timeSamples = { 0: [(1, 0, 0), (1, 0, 0)], 10: [(1, 0, 0), (1, 0, 0)] }
}
def PointInstancer "Still" {
  point3f[] positions = [(1, 2, 3)]
  vector3f[] velocities = [(100, 0, 0)]
}
def PointInstancer "Placed" {
  point3f[] positions = [(1, 2, 3), (0, 0, 0)]
  float3[] scales = [(2, 3, 4), (1, 1, 1)]
  quatf[] orientationsf = [(0.70710678, 0, 0, 0.70710678), (1, 0, 0, 0)]
  quath[] orientations = [(0, 1, 0, 0), (0, 1, 0, 0)]
}
def PointInstancer "Halves" {
  point3f[] positions = [(0, 0, 0)]
  quatf[] orientationsf = []
  quath[] orientations = [(0, 2, 0, 0)]
  float3[] scales = [(1, 1, 1), (2, 2, 2)]
}
def PointInstancer "Spinning" {
  point3f[] positions.timeSamples = { 0: [(0, 0, 0), (0, 0, 0)], 10: [(0, 0, 0), (0, 0, 0)] }
  quatf[] orientationsf.timeSamples = { 0: [(1, 0, 0, 0), (1, 0, 0, 0)], 10: [(1, 0, 0, 0), (1, 0, 0, 0)] }
  vector3f[] angularVelocities.timeSamples = { 0: [(0, 0, 180), (0, 0, 0)], 10: [(0, 0, 180), (0, 0, 0)] }
}
def PointInstancer "SpinWithoutOrientation" {
  point3f[] positions.timeSamples = { 0: [(0, 0, 0)], 10: [(0, 0, 0)] }
  vector3f[] angularVelocities.timeSamples = { 0: [(0, 0, 90)], 10: [(0, 0, 90)] }
}
def PointInstancer "NoPositions" {
}
def PointInstancer "Masked" (
  inactiveIds = [3, 3]
) {
  int[] protoIndices = [0, 0, 0, 0, 0]
}
def PointInstancer "ListOp" (
  prepend inactiveIds = [1]
  append inactiveIds = [1]
  delete inactiveIds = [2]
  add inactiveIds = [2]
) {
  int[] protoIndices = [0, 0, 0, 0]
}
def PointInstancer "Ids" {
  int64[] ids = [10, 11, 12]
  int64[] invisibleIds = [11]
}
def PointInstancer "OtherIds" {
  int64[] ids = [10, 11, 12]
  int64[] invisibleIds = [5]
}
def PointInstancer "StrayHidden" {
  int[] protoIndices = [0, 0, 0]
  int64[] invisibleIds = [7, -1]
}
def PointInstancer "NoInstances" {
  int64[] invisibleIds = [0]
}
def PointInstancer "Timed" {
  int[] protoIndices = [0, 0, 0]
  int64[] invisibleIds.timeSamples = { 0: [0], 10: [2] }
}
def PointInstancer "Plain" {
  int[] protoIndices = [0, 0]
}
)");
}

TEST(InstanceTransforms, ExtrapolatesFromTheLowerSample) {
  GeomStage f;
  write_instancers(f);
  usd::usd::Stage stage = f.open_geom("/s/root.usda");
  // Positions p, velocities v at the sample t0 below the base time: p + v·(t - t0)/24.
  struct Case {
    // At base 5 the sample at 0 is used: the first instance moves 24 * 5 / 24 = 5 along x and the
    // second 48 * 5 / 24 = 10 along y. The second tells this from interpolation, which would put
    // it at (6, 0, 0). Base 12 uses the sample at 10 for 2/24 s. Base -3 has no sample below it,
    // so the first one serves and the time step is negative.
    double base;
    std::array<double, 3> first, second;
  } cases[] = {
      {5, {0 + 24 * 5 / 24.0, 0, 0}, {1, 48 * 5 / 24.0, 0}},
      {10, {10, 0, 0}, {11, 0, 0}},
      {12, {10 + 1 * 2 / 24.0, 2 / 24.0, 2 / 24.0}, {11 + 2 * 2 / 24.0, 2 * 2 / 24.0, 2 * 2 / 24.0}},
      {-3, {24 * -3 / 24.0, 0, 0}, {1, 48 * -3 / 24.0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base);
    auto m = transforms(stage, "/Moving", c.base, {c.base}, 2);
    ASSERT_EQ(m.size(), 1u);
    ASSERT_EQ(m[0].size(), 2u);
    expect_near(position(m[0][0]), c.first);
    expect_near(position(m[0][1]), c.second);
    // Only the translation row moves.
    expect_near(apply(m[0][0], 1, 0, 0), {c.first[0] + 1, c.first[1], c.first[2]});
  }
  // Several time codes share the base-time arrays.
  auto several = transforms(stage, "/Moving", 0, {TimeSelector(0), TimeSelector(6), TimeSelector()}, 2);
  ASSERT_EQ(several.size(), 3u);
  expect_near(position(several[1][0]), {6, 0, 0});
  expect_near(position(several[2][1]), {1, 0, 0});  // the default time moves nothing

  // v + a·dt/2 over dt = 5/24 s.
  const double dt = 5 / 24.0;
  // The step is 5/24 s, so half the acceleration adds 48 * 5 / 48 = 5 to the velocity of 24, and
  // 29 * 5 / 24 is about 6.04. Without the acceleration the result would be 5.
  auto acc = transforms(stage, "/Accelerating", 5, {5.0}, 1);
  expect_near(position(acc[0][0]), {(24 + 48 * dt * 0.5) * dt, 0, 0});
}

TEST(InstanceTransforms, UnmatchedVelocitiesFallBackToReading) {
  GeomStage f;
  write_instancers(f);
  usd::usd::Stage stage = f.open_geom("/s/root.usda");
  // Velocities whose brackets differ from the positions' are dropped (and
  // the accelerations with them); positions are read at each time code.
  for (double base : {0.0, 3.0}) {
    // At 3 the positions lie between samples 0 and 10 but the velocities between 0 and 5.
    // Interpolated positions give x = 3, while using the velocity of 100 would give 100 * 3 / 24 =
    // 12.5.
    auto m = transforms(stage, "/OffBeat", base, {base}, 1);
    expect_near(position(m[0][0]), {base, 0, 0});
  }
  // Two velocities for one position don't match in length, so they are dropped as well and the
  // position is interpolated to 4. Had the first been used, x would be 4/24.
  auto m = transforms(stage, "/ShortVelocities", 4, {4.0}, 1);
  expect_near(position(m[0][0]), {4, 0, 0});
  // Positions authored only as a default: velocities are never read.
  auto still = transforms(stage, "/Still", 7, {TimeSelector(7), TimeSelector(100), TimeSelector()}, 1);
  for (const auto& list : still) expect_near(position(list[0]), {1, 2, 3});
}

TEST(InstanceTransforms, ScaleOrientationTranslation) {
  GeomStage f;
  write_instancers(f);
  usd::usd::Stage stage = f.open_geom("/s/root.usda");
  // Scale (2, 3, 4), then 90 degrees about z (orientationsf wins over
  // orientations), then the move to (1, 2, 3).
  auto m = transforms(stage, "/Placed", 0, {0.0}, 2);
  ASSERT_EQ(m[0].size(), 2u);
  expect_near(apply(m[0][0], 1, 0, 0), {1, 2 + 2, 3});
  expect_near(apply(m[0][0], 0, 1, 0), {1 - 3, 2, 3});
  expect_near(apply(m[0][0], 0, 0, 1), {1, 2, 3 + 4});
  expect_near(apply(m[0][1], 1, 1, 1), {1, 1, 1});

  // An empty orientationsf leaves the halves; (0, 2, 0, 0) is used as it
  // is, not normalised; scales of the wrong length are ignored.
  auto h = transforms(stage, "/Halves", 0, {0.0}, 1);
  // With w = 0 and x = 2 the two lower diagonal cells are 1 - 2 * 2 * 2 = -7, where a normalised
  // quaternion would give -1. The numbers are small integers, so the matrices are compared
  // exactly.
  const Matrix4d want{{1, 0, 0, 0, 0, -7, 0, 0, 0, 0, -7, 0, 0, 0, 0, 1}};
  EXPECT_EQ(h[0][0], want);
}

TEST(InstanceTransforms, AngularVelocityTurnsAfterTheOrientation) {
  GeomStage f;
  write_instancers(f);
  usd::usd::Stage stage = f.open_geom("/s/root.usda");
  // 180 degrees per second for 6/24 s past the sample at 0: 45 degrees about z.
  auto m = transforms(stage, "/Spinning", 6, {6.0}, 2);
  const double c = std::cos(M_PI / 4), s = std::sin(M_PI / 4);
  expect_near(apply(m[0][0], 1, 0, 0), {c, s, 0});
  expect_near(apply(m[0][1], 1, 0, 0), {1, 0, 0});  // a zero angular velocity turns nothing
  // Without orientations angular velocities do nothing.
  auto none = transforms(stage, "/SpinWithoutOrientation", 6, {6.0}, 1);
  expect_near(apply(none[0][0], 1, 0, 0), {1, 0, 0});
}

TEST(InstanceTransforms, Errors) {
  GeomStage f;
  write_instancers(f);
  usd::usd::Stage stage = f.open_geom("/s/root.usda");
  // Two times are asked for so that the shape of the empty result below can be checked.
  const std::vector<TimeSelector> times{0.0, 1.0};
  // Missing positions fail even for no instances.
  auto missing = PointInstancer::instance_transforms(usd::usd::Prim{stage, P("/NoPositions")}, times, 0, {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "/NoPositions.positions holds no value to compute from");
  const std::vector<int32_t> three{0, 0, 0};
  auto count = PointInstancer::instance_transforms(usd::usd::Prim{stage, P("/Placed")}, times, 0, three);
  ASSERT_FALSE(count);
  EXPECT_EQ(count.error().display(), "/Placed.positions holds 2 elements for 3 instances");
  // No instances is accepted although the prim has two positions, unlike the three instances
  // above. The result still has one list per time, each of them empty.
  auto empty = PointInstancer::instance_transforms(usd::usd::Prim{stage, P("/Placed")}, times, 0, {});
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, (std::vector<std::vector<Matrix4d>>(2)));
}

// Writes T for a shown and F for a hidden instance. An empty mask gets a word of its own, because
// it stands for "all shown" and differs from a mask filled with true.
std::string show(const common::Expected<InstanceMask, lib::SchemaError>& r) {
  if (!r) return "error: " + r.error().display();
  if (r->empty()) return "empty";
  std::string out;
  for (bool b : *r) out += b ? 'T' : 'F';
  return out;
}

TEST(InstanceMasks, HiddenIds) {
  GeomStage f;
  write_instancers(f);
  usd::usd::Stage stage = f.open_geom("/s/root.usda");
  // Without ids an instance is known by its index, so inactiveIds [3, 3] hides the fourth of five.
  // With ids [10, 11, 12] the hidden 11 is the second. Ids that match no instance, such as 5, 7 or
  // -1, leave the mask empty rather than all true. Timed hides instance 0 at time 0 and instance 2
  // at time 10.
  struct Case {
    const char* path;
    double time;
    const char* want;
  } cases[] = {
      {"/Plain", 0, "empty"},       {"/Masked", 0, "TTTFT"},
      {"/ListOp", 0, "TFFT"},  // 1 from prepend and append, the added 2 survives its delete
      {"/Ids", 0, "TFT"},           {"/OtherIds", 0, "empty"},
      {"/StrayHidden", 0, "empty"}, {"/NoInstances", 0, "empty"},
      {"/Timed", 0, "FTT"},         {"/Timed", 10, "TTF"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(show(PointInstancer::compute_mask(usd::usd::Prim{stage, P(c.path)}, c.time)), c.want) << c.path;
}

TEST(InstanceMasks, ListOpItems) {
  using Op = usd::sdf::ListOp<int64_t>;
  auto op = [](auto fill) {
    Op o;
    fill(o);
    return o;
  };
  std::vector<int64_t> many_added;
  // Twelve added items with six distinct values: each is kept once, at the place where it first
  // appears.
  for (int64_t i = 0; i < 12; ++i) many_added.push_back(i % 6);
  struct Case {
    Op op;
    std::vector<int64_t> want;
  } cases[] = {
      {op([](Op& o) {
         o.is_explicit = true;
         // An explicit list is taken as written, duplicates included.
         o.explicit_items = {3, 3};
       }),
       {3, 3}},
      {op([](Op& o) {
         // The result follows from deleting first, then adding, prepending and appending. Adding
         // gives {2, 4}, prepending moves 1 and 4 to the front for {1, 4, 2}, and appending moves
         // 1 to the end for {4, 2, 1}. The delete of 2 comes before 2 is added, so it removes
         // nothing.
         o.prepended_items = {1, 4};
         o.appended_items = {1};
         o.added_items = {2, 4, 2};
         o.deleted_items = {2};
       }),
       {4, 2, 1}},
      {op([&](Op& o) { o.added_items = many_added; }), {0, 1, 2, 3, 4, 5}},
      // Runs start at ordered items and move into the order's sequence.
      {op([](Op& o) {
         // The leading 9 precedes any ordered item and stays in front. The rest splits into the
         // runs {1, 2} and {3, 4}, which the order 3, 1 then puts the other way round.
         o.appended_items = {9, 1, 2, 3, 4};
         o.ordered_items = {3, 1};
       }),
       {9, 3, 4, 1, 2}},
      {op([](Op& o) {
         o.is_explicit = true;
         o.explicit_items = {5, 6, 7};
         // An explicit list ignores the order, which would otherwise bring 7 to the front.
         o.ordered_items = {7, 8};
       }),
       {5, 6, 7}},
  };
  for (const Case& c : cases) EXPECT_EQ(list_op_items(c.op), c.want);
}

TEST(InstanceMasks, TransformsOfPrototype) {
  std::vector<Matrix4d> m(4, Matrix4d::identity());
  // Each matrix carries its own instance number as its x translation, so the numbers read back by
  // xs say which instances were selected.
  for (size_t i = 0; i < m.size(); ++i) m[i].at(3, 0) = static_cast<double>(i);
  const std::vector<int32_t> proto{0, 1, 0, -1};
  auto xs = [](const std::vector<Matrix4d>& list) {
    std::vector<double> out;
    for (const Matrix4d& x : list) out.push_back(x.at(3, 0));
    return out;
  };
  EXPECT_EQ(xs(PointInstancer::transforms_of_prototype(proto, 0, {}, m)), (std::vector<double>{0, 2}));
  // The mask hides instance 2 and ends before instance 3, so instance 0 is the one left for
  // prototype 0.
  EXPECT_EQ(xs(PointInstancer::transforms_of_prototype(proto, 0, {true, true, false}, m)),
            (std::vector<double>{0}));
  // With just two matrices, instance 2 has none and is left out instead of being read past the
  // end.
  EXPECT_EQ(xs(PointInstancer::transforms_of_prototype(proto, 0, {}, std::span(m).first(2))),
            (std::vector<double>{0}));
  // The mask covers instance 0 alone. Instance 1 lies past its end and counts as shown.
  EXPECT_EQ(xs(PointInstancer::transforms_of_prototype(proto, 1, {false}, m)), (std::vector<double>{1}));
  // A negative prototype selects nothing, even though the last instance has the same -1 as its
  // index.
  EXPECT_TRUE(PointInstancer::transforms_of_prototype(proto, -1, {}, m).empty());
}

}  // namespace
}  // namespace rovuvirod::usd_schemas::geom
