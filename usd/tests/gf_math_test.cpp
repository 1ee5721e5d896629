/*
 * Checks matrix, quaternion and half-vector maths against results worked out by hand. Rotations
 * are judged by where they send a point, through a small row-vector multiply, while products and
 * inverses are compared entry by entry. The inverse cases pair a matrix with a threshold, because
 * the same matrix may be refused under one threshold and inverted under another.
 */
#include "rovuvirod/usd/gf/math.h"

#include <gtest/gtest.h>

#include <cmath>

namespace rovuvirod::usd::gf {
namespace {

// Treats p as a row vector: out[j] sums p[k] * m(k, j). Translation therefore sits in row 3 and
// moves a point only when p[3] is not 0.
std::array<double, 4> apply(const Matrix4d& m, std::array<double, 4> p) {
  std::array<double, 4> out{};
  for (size_t j = 0; j < 4; ++j)
    for (size_t k = 0; k < 4; ++k) out[j] += p[k] * m.at(k, j);
  return out;
}

TEST(Matrix4d, Inverse) {
  Matrix4d id = Matrix4d::identity();
  EXPECT_EQ(inverse(id, 1e-12), id);

  Matrix4d zero_row = id;
  zero_row.at(2, 2) = 0;
  EXPECT_FALSE(inverse(zero_row, 0));

  Matrix4d tiny = id;  // determinant 1e-13
  tiny.at(0, 0) = 1e-13;
  EXPECT_FALSE(inverse(tiny, 1e-12));
  ASSERT_TRUE(inverse(tiny, 0));
  EXPECT_DOUBLE_EQ(inverse(tiny, 0)->at(0, 0), 1e13);

  // A NaN determinant answers false to any "less than" test, so it needs a case of its own.
  Matrix4d nan = id;
  nan.at(1, 1) = std::nan("");
  EXPECT_FALSE(inverse(nan, 0));

  Matrix4d m;
  m.m = {2, 0, 0, 0, 1, 3, 0, 0, 0, 1, 4, 0, 5, 6, 7, 1};
  auto inv = inverse(m, 1e-12);
  ASSERT_TRUE(inv);
  Matrix4d prod = mul(m, *inv);
  for (size_t i = 0; i < 16; ++i) EXPECT_NEAR(prod.m[i], id.m[i], 1e-12) << i;
}

TEST(Matrix4d, ProductAppliesLeftFirst) {
  Matrix4d translate = Matrix4d::identity(), scale = Matrix4d::identity();
  translate.at(3, 0) = 1;
  for (size_t i = 0; i < 3; ++i) scale.at(i, i) = 2;
  Matrix4d ab = mul(translate, scale);
  EXPECT_EQ(ab.at(3, 0), 2);
  EXPECT_EQ(ab.at(3, 1), 0);
}

TEST(Matrix4d, RotationFromAxisAndAngle) {
  auto p = apply(rotation(0, 0, 1, 90), {1, 0, 0, 1});
  EXPECT_NEAR(p[0], 0, 1e-15);
  EXPECT_NEAR(p[1], 1, 1e-15);
  for (double angle : {0.0, 45.0, 180.0}) EXPECT_EQ(rotation(0, 0, 0, angle), Matrix4d::identity());
  // A non-unit axis changes the rotation: (0, 0, 2) at 90 degrees turns by about 126.87 degrees.
  auto q = apply(rotation(0, 0, 2, 90), {1, 0, 0, 1});
  EXPECT_NEAR(std::atan2(q[1], q[0]) * 180 / M_PI, 126.8699, 1e-4);
}

TEST(Quat, Slerp) {
  Quatd q{{0.5, 0.5, 0.5, 0.5}}, neg{{-0.5, -0.5, -0.5, -0.5}};
  Quatd r = slerp(q, neg, 0.5);
  for (size_t i = 0; i < 4; ++i) EXPECT_DOUBLE_EQ(r[i], 0.5);
  for (double t : {0.0, 0.3, 1.7}) EXPECT_EQ(slerp(q, q, t), q);
  Quatd s = slerp(Quatd{{1, 0, 0, 0}}, Quatd{{0, 1, 0, 0}}, 0.5);
  EXPECT_NEAR(s[0], std::sqrt(0.5), 1e-15);
  EXPECT_NEAR(s[1], std::sqrt(0.5), 1e-15);
  // The result is unit length even from an unnormalised input; blending the raw values at t = 2
  // would give -1 * 2 + 2 * 1 = 0.
  EXPECT_EQ(slerp(Quatd{{2, 0, 0, 0}}, Quatd{{1, 0, 0, 0}}, 2), (Quatd{{1, 0, 0, 0}}));
  Quatf f = slerp(Quatf{{1, 0, 0, 0}}, Quatf{{0, 1, 0, 0}}, 0.5);
  EXPECT_EQ(f[0], static_cast<float>(std::sqrt(0.5)));
}

TEST(Vec, HalfWidening) {
  Vec3h v{{Half::from_bits(0x3C00), Half::from_bits(0xC000), Half::from_bits(0x3800)}};
  EXPECT_EQ(half_to_f64(v), (std::array<double, 3>{1, -2, 0.5}));
}

}  // namespace
}  // namespace rovuvirod::usd::gf
