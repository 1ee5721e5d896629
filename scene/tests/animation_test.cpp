#include <cmath>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "rovuvirod/scene/animation.h"
#include "rovuvirod/scene/model.h"
#include "scene_test_util.h"

namespace rovuvirod::scene {
namespace {

using ::testing::ElementsAre;
using ::testing::FloatEq;
using ::testing::FloatNear;

TEST(SampleChannel, HoldsTheEndsAndNeverExtrapolates) {
  const Channel one = test::channel(0, ChannelPath::translation, Interpolation::linear, {2}, {1, 2, 3});
  for (float t : {-5.0f, 2.0f, 9.0f, std::nanf("")})
    EXPECT_THAT(sample_channel(one, 3, t), ElementsAre(1, 2, 3));

  // Times (0, 1, 1, 2): t = 1 lands on the second of the equal pair.
  const Channel ch = test::channel(0, ChannelPath::translation, Interpolation::linear, {0, 1, 1, 2},
                                   {0, 0, 0, 10, 0, 0, 20, 0, 0, 30, 0, 0});
  EXPECT_THAT(sample_channel(ch, 3, 1.0f), ElementsAre(20, 0, 0));
  EXPECT_THAT(sample_channel(ch, 3, 0.5f), ElementsAre(5, 0, 0));
  EXPECT_THAT(sample_channel(ch, 3, 1.5f), ElementsAre(25, 0, 0));
  EXPECT_THAT(sample_channel(ch, 3, 7.0f), ElementsAre(30, 0, 0));

  Channel step = ch;
  step.interpolation = Interpolation::step;
  EXPECT_THAT(sample_channel(step, 3, 1.9f), ElementsAre(20, 0, 0));
}

TEST(SampleChannel, LinearRotationTakesTheShortArcAndRenormalises) {
  // (0,0,0,1) to (0,0,0,-1): the second key is negated, identity everywhere.
  const Channel flip =
      test::channel(0, ChannelPath::rotation, Interpolation::linear, {0, 1}, {0, 0, 0, 1, 0, 0, 0, -1});
  for (float t : {0.25f, 0.5f, 0.75f}) EXPECT_THAT(sample_channel(flip, 4, t), ElementsAre(0, 0, 0, 1));

  // 90 degrees about z, halfway: 45 degrees by slerp.
  const float h = std::sqrt(0.5f);
  const Channel quarter =
      test::channel(0, ChannelPath::rotation, Interpolation::linear, {0, 1}, {0, 0, 0, 1, 0, 0, h, h});
  const auto q = sample_channel(quarter, 4, 0.5f);
  EXPECT_THAT(q, ElementsAre(0, 0, FloatNear(std::sin(M_PI / 8), 1e-6), FloatNear(std::cos(M_PI / 8), 1e-6)));

  // 0.01 rad apart: linear blend then renormalised (unit length).
  const float s = std::sin(0.005f), c = std::cos(0.005f);
  const Channel close =
      test::channel(0, ChannelPath::rotation, Interpolation::linear, {0, 1}, {0, 0, 0, 1, 0, s, 0, c});
  const auto r = sample_channel(close, 4, 0.5f);
  EXPECT_THAT(r[1],
              FloatNear(0.5f * s / std::sqrt(0.25f * s * s + (0.5f + 0.5f * c) * (0.5f + 0.5f * c)), 1e-7));
  EXPECT_NEAR(r[1] * r[1] + r[3] * r[3], 1.0, 1e-6);
}

TEST(SampleChannel, CubicSplineUsesHermiteTangents) {
  // One component; keys (in, value, out): key0 (0, 0, 1), key1 (3, 1, 0), dt = 2.
  const Channel ch =
      test::channel(0, ChannelPath::weights, Interpolation::cubic_spline, {1, 3}, {0, 0, 1, 3, 1, 0});
  EXPECT_THAT(sample_channel(ch, 1, 1.0f), ElementsAre(0));  // at a key: exactly its value
  // u = 0.5: h00 0.5, h10 0.125, h01 0.5, h11 -0.125 -> 0 + 0.125*2*1 + 0.5*1 - 0.125*2*3 = 0.
  EXPECT_THAT(sample_channel(ch, 1, 2.0f), ElementsAre(FloatEq(0.0f)));
  // u = 0.25: h10 = 0.140625, h01 = 0.15625, h11 = -0.046875 -> 0.28125 + 0.15625 - 0.28125.
  EXPECT_THAT(sample_channel(ch, 1, 1.5f), ElementsAre(FloatEq(0.15625f)));
}

Mat4d scale_matrix(double x, double y, double z) {
  return {x, 0, 0, 0, 0, y, 0, 0, 0, 0, z, 0, 4, 5, 6, 1};
}

TEST(DecomposeAffine, MirroringLandsOnTheXScale) {
  const NodeTransform mx = decompose_affine(scale_matrix(-1, 1, 1));
  EXPECT_EQ(mx.scale, (Vec3d{-1, 1, 1}));
  EXPECT_EQ(mx.rotation, (Quatd{0, 0, 0, 1}));
  EXPECT_EQ(mx.translation, (Vec3d{4, 5, 6}));

  // diag(1, -1, 1) = 180 degrees about z times a mirror in x.
  const NodeTransform my = decompose_affine(scale_matrix(1, -1, 1));
  EXPECT_EQ(my.scale, (Vec3d{-1, 1, 1}));
  EXPECT_EQ(my.rotation, (Quatd{0, 0, 1, 0}));

  // Zero columns: the trace ties fall to the last branch, z = 0.5, then normalised.
  const NodeTransform zero = decompose_affine(scale_matrix(0, 0, 0));
  EXPECT_EQ(zero.scale, (Vec3d{0, 0, 0}));
  EXPECT_EQ(zero.rotation, (Quatd{0, 0, 1, 0}));

  // A 90-degree turn about y with scale 2: trace branch.
  const Mat4d ry = {0, 0, -2, 0, 0, 2, 0, 0, 2, 0, 0, 0, 0, 0, 0, 1};
  const NodeTransform t = decompose_affine(ry);
  EXPECT_EQ(t.scale, (Vec3d{2, 2, 2}));
  EXPECT_NEAR(t.rotation[1], std::sqrt(0.5), 1e-15);
  EXPECT_NEAR(t.rotation[3], std::sqrt(0.5), 1e-15);

  const NodeTransform bad = decompose_affine({NAN, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1});
  EXPECT_EQ(bad.rotation, (Quatd{0, 0, 0, 1}));
}

TEST(KeepFourInfluences, MergesDropsSortsAndNormalises) {
  std::vector<Influence> list = {{3, 0.5f}, {1, 0.25f}, {3, 0.25f}, {2, std::nanf("")}, {5, 0.0f}};
  const FourInfluences four = keep_four_influences(list);
  EXPECT_EQ(four.joints, (Joints4{3, 1, 0, 0}));
  EXPECT_EQ(four.weights, (Vec4f{0.75f, 0.25f, 0, 0}));
  EXPECT_FALSE(four.more_than_four);
  EXPECT_EQ(list.size(), 2u);

  std::vector<Influence> six = {{9, 0.25f}, {4, 0.25f}, {7, 0.25f}, {2, 0.25f}, {8, 0.25f}, {5, 0.25f}};
  const FourInfluences kept = keep_four_influences(six);
  EXPECT_EQ(kept.joints, (Joints4{2, 4, 5, 7}));
  EXPECT_EQ(kept.weights, (Vec4f{0.25f, 0.25f, 0.25f, 0.25f}));
  EXPECT_TRUE(kept.more_than_four);

  std::vector<Influence> none = {{1, -1.0f}, {2, INFINITY}};
  const FourInfluences empty = keep_four_influences(none);
  EXPECT_EQ(empty.joints, (Joints4{0, 0, 0, 0}));
  EXPECT_EQ(empty.weights, (Vec4f{1, 0, 0, 0}));
  EXPECT_FALSE(empty.more_than_four);

  // Past twenty entries the general sort must agree with insertion sort.
  std::vector<Influence> many;
  for (std::uint16_t j = 0; j < 30; ++j) many.push_back({static_cast<std::uint16_t>(29 - j), 1.0f + (j % 3)});
  const FourInfluences big = keep_four_influences(many);
  EXPECT_EQ(big.joints, (Joints4{0, 3, 6, 9}));  // weight 3: joints 29 - j for j % 3 == 2
  EXPECT_TRUE(big.more_than_four);
}

}  // namespace
}  // namespace rovuvirod::scene
