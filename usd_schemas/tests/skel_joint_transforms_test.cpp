// Joint matrices from animation samples: the S·R·T product per joint and
// the float3[] reads of translations and scales at time codes.
#include "rovuvirod/usd_schemas/skel/joint_transforms.h"

#include <gtest/gtest.h>

#include "schema_stage.h"

namespace rovuvirod::usd_schemas::skel {
namespace {

namespace gf = usd::gf;
using test::P;
using test::SchemaStage;

gf::Matrix4d rows(std::array<double, 16> m) {
  gf::Matrix4d r;
  r.m = m;
  return r;
}

void expect_near(const gf::Matrix4d& a, const gf::Matrix4d& b) {
  for (size_t i = 0; i < 16; ++i) EXPECT_NEAR(a.m[i], b.m[i], 1e-6) << "entry " << i;
}

gf::Vec3f v3(float x, float y, float z) {
  return gf::Vec3f{{x, y, z}};
}
gf::Quatf q(float r, float i, float j, float k) {
  return gf::Quatf{{r, i, j, k}};
}

TEST(JointTransforms, ScaleRotateTranslate) {
  struct Case {
    gf::Vec3f t;
    gf::Quatf r;
    gf::Vec3f s;
    gf::Matrix4d want;
  } cases[] = {
      {v3(1, 2, 3), q(1, 0, 0, 0), v3(1, 1, 1), rows({1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 1, 2, 3, 1})},
      // Half a turn about z.
      {v3(0, 0, 0), q(0, 0, 0, 1), v3(1, 1, 1), rows({-1, 0, 0, 0, 0, -1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1})},
      // The translation is not scaled.
      {v3(1, 0, 0), q(1, 0, 0, 0), v3(2, 2, 2), rows({2, 0, 0, 0, 0, 2, 0, 0, 0, 0, 2, 0, 1, 0, 0, 1})},
      // The real part alone never enters: no normalising.
      {v3(0, 0, 0), q(2, 0, 0, 0), v3(1, 1, 1), rows({1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1})},
      // A quarter turn about z (cos 45°, sin 45°), scaled in x first, then moved.
      {v3(0, 0, 5), q(0.70710678f, 0, 0, 0.70710678f), v3(3, 1, 1),
       rows({0, 3, 0, 0, -1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 5, 1})},
      // A non-unit quaternion with an imaginary part scales as well: (0, 2, 0, 0).
      {v3(0, 0, 0), q(0, 2, 0, 0), v3(1, 1, 1), rows({1, 0, 0, 0, 0, -7, 0, 0, 0, 0, -7, 0, 0, 0, 0, 1})},
  };
  for (const Case& c : cases) {
    auto m = make_joint_transforms(std::span(&c.t, 1), std::span(&c.r, 1), std::span(&c.s, 1));
    ASSERT_TRUE(m && m->size() == 1);
    expect_near(m->front(), c.want);
  }
}

TEST(JointTransforms, LengthsMustAgree) {
  const std::vector<gf::Vec3f> two(2, v3(0, 0, 0)), three(3, v3(1, 1, 1));
  const std::vector<gf::Quatf> rot2(2, q(1, 0, 0, 0));
  EXPECT_FALSE(make_joint_transforms(two, rot2, three));
  auto empty = make_joint_transforms({}, {}, {});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  auto ok = make_joint_transforms(two, rot2, std::span(three).first(2));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->size(), 2u);
}

constexpr std::string_view kAnimation = R"(def SkelAnimation "Anim" {
  uniform token[] joints = ["a", "b"]
  float3[] translations.timeSamples = {
    0: [(0, 0, 0), (1, 2, 3)],
    10: [(10, 0, 0), (1, 4, 3)],
  }
  quatf[] rotations = [(1, 0, 0, 0), (0, 0, 0, 1)]
  half3[] scales = [(1, 1, 1), (2, 2, 2)]
  double3[] doubles = [(0.5, 1.5, 2.5)]
  int[] ints = [1, 2, 3]
}
)";

TEST(JointTransforms, ReadsHeldAndLinearSamples) {
  struct Case {
    bool linear;
    double time;
    std::vector<gf::Vec3f> want;
  } cases[] = {
      {true, 5, {v3(5, 0, 0), v3(1, 3, 3)}},    {false, 5, {v3(0, 0, 0), v3(1, 2, 3)}},
      {true, -3, {v3(0, 0, 0), v3(1, 2, 3)}},    // before the first sample: the first
      {false, 12, {v3(10, 0, 0), v3(1, 4, 3)}},  // after the last: the last
      {true, 10, {v3(10, 0, 0), v3(1, 4, 3)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.linear ? "linear " : "held ") << c.time);
    SchemaStage f;
    usd::usd::Stage stage = f.open(kAnimation, c.linear);
    auto t = read_vec3f_array_at(usd::usd::Attribute{stage, P("/Anim.translations")}, c.time);
    ASSERT_TRUE(t) << t.error().display();
    ASSERT_TRUE(*t);
    EXPECT_EQ(**t, c.want);
  }
}

TEST(JointTransforms, ReadConvertsOtherVectorArrays) {
  SchemaStage f;
  usd::usd::Stage stage = f.open(kAnimation);
  auto read = [&](const char* path) {
    auto r = read_vec3f_array_at(usd::usd::Attribute{stage, P(path)}, 1.0);
    EXPECT_TRUE(r) << r.error().display();
    return r ? *r : std::nullopt;
  };
  EXPECT_EQ(read("/Anim.scales"), (std::vector<gf::Vec3f>{v3(1, 1, 1), v3(2, 2, 2)}));
  EXPECT_EQ(read("/Anim.doubles"), (std::vector<gf::Vec3f>{v3(0.5f, 1.5f, 2.5f)}));
  EXPECT_EQ(read("/Anim.ints"), std::nullopt);
  EXPECT_EQ(read("/Anim.missing"), std::nullopt);

  // The whole path: the animation's lists at a time become joint matrices.
  auto t = read("/Anim.translations");
  auto s = read("/Anim.scales");
  ASSERT_TRUE(t && s);
  const std::vector<gf::Quatf> r = {q(1, 0, 0, 0), q(0, 0, 0, 1)};
  auto m = make_joint_transforms(*t, r, *s);
  ASSERT_TRUE(m && m->size() == 2);
  // Joint b at time 1: scale 2, half a turn about z, then (1, 2.2, 3).
  expect_near((*m)[1], rows({-2, 0, 0, 0, 0, -2, 0, 0, 0, 0, 2, 0, 1, 2.2, 3, 1}));
}

}  // namespace
}  // namespace rovuvirod::usd_schemas::skel
