// Face triangulation: fans for convex faces, ear clipping for concave ones,
// the projection by the dominant normal axis, and the fan fallback.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "usd_in_test_util.h"

namespace rovuvirod::scene::usd_in {
namespace {

std::vector<Vec3f> xy(std::initializer_list<std::array<float, 2>> points) {
  std::vector<Vec3f> out;
  for (const auto& p : points) out.push_back({p[0], p[1], 0});
  return out;
}

TEST(UsdTriangulation, FacesSplitAsSpecifiedCases) {
  const struct {
    const char* what;
    std::vector<Vec3f> corners;
    Vec3f normal;
    std::vector<Triangle> triangles;
    bool fanned;
  } cases[] = {
      {"triangle", xy({{0, 0}, {1, 0}, {0, 1}}), {0, 0, -1}, {{0, 1, 2}}, false},
      {"square +Z", xy({{0, 0}, {1, 0}, {1, 1}, {0, 1}}), {0, 0, 1}, {{0, 1, 2}, {0, 2, 3}}, false},
      {"square wound clockwise, normal -Z",
       xy({{0, 0}, {0, 1}, {1, 1}, {1, 0}}),
       {0, 0, -1},
       {{0, 1, 2}, {0, 2, 3}},
       false},
      {"pentagon with a collinear corner",
       xy({{0, 0}, {1, 0}, {2, 0}, {2, 2}, {0, 2}}),
       {0, 0, 1},
       {{0, 1, 2}, {0, 2, 3}, {0, 3, 4}},
       false},
      // Corner 3 lies on the edge from corner 5 to corner 1, so corner 0 is
      // not the first ear.
      {"L hexagon",
       xy({{0, 0}, {2, 0}, {2, 1}, {1, 1}, {1, 2}, {0, 2}}),
       {0, 0, 1},
       {{0, 1, 2}, {0, 2, 3}, {5, 0, 3}, {3, 4, 5}},
       false},
      {"bow-tie", xy({{0, 0}, {1, 1}, {1, 0}, {0, 1}}), {0, 0, 0}, {{3, 0, 1}, {1, 2, 3}}, false},
      {"no ear",
       xy({{3, 3}, {0, 3}, {1, 3}, {3, 1}, {2, 2}}),
       {0, 0, 1},
       {{0, 1, 2}, {0, 2, 3}, {0, 3, 4}},
       true},
      {"collinear corners, zero normal",
       xy({{0, 0}, {1, 0}, {2, 0}, {3, 0}}),
       {0, 0, 0},
       {{0, 1, 2}, {0, 2, 3}},
       false},
  };
  std::vector<Triangle> out;
  for (const auto& c : cases) {
    EXPECT_EQ(triangulate_face(c.corners, c.normal, out), c.fanned) << c.what;
    EXPECT_EQ(out, c.triangles) << c.what;
    // The same face read through its indices into a point list stored in
    // reverse, with a point no corner uses in front.
    std::vector<Vec3f> points{{9, 9, 9}};
    points.insert(points.end(), c.corners.rbegin(), c.corners.rend());
    std::vector<std::uint32_t> face;
    for (std::size_t i = 0; i < c.corners.size(); ++i)
      face.push_back(static_cast<std::uint32_t>(c.corners.size() - i));
    EXPECT_EQ(triangulate_face(points, face, c.normal, out), c.fanned) << c.what;
    EXPECT_EQ(out, c.triangles) << c.what;
  }
}

TEST(UsdTriangulation, PentagramPassesTheConvexityTestAndIsFannedUncounted) {
  std::vector<Vec3f> star;
  for (int i = 0; i < 5; ++i) {
    const double a = (i * 2 % 5) * 2 * std::numbers::pi / 5;
    star.push_back({static_cast<float>(std::cos(a)), static_cast<float>(std::sin(a)), 0});
  }
  std::vector<Triangle> out;
  EXPECT_FALSE(triangulate_face(star, {0, 0, 1}, out));
  EXPECT_EQ(out, (std::vector<Triangle>{{0, 1, 2}, {0, 2, 3}, {0, 3, 4}}));
}

TEST(UsdTriangulation, ProjectionFollowsTheDominantAxis) {
  // An L in the YZ plane: seen along X it is concave and must be clipped;
  // along Z every corner projects onto a line and it would fan.
  std::vector<Vec3f> l_in_yz;
  for (const auto& p : xy({{0, 0}, {2, 0}, {2, 1}, {1, 1}, {1, 2}, {0, 2}}))
    l_in_yz.push_back({0, p[0], p[1]});
  std::vector<Triangle> out;
  EXPECT_FALSE(triangulate_face(l_in_yz, {0.7071f, 0.7071f, 0}, out));  // the X-Y tie goes to X
  EXPECT_EQ(out, (std::vector<Triangle>{{0, 1, 2}, {0, 2, 3}, {5, 0, 3}, {3, 4, 5}}));

  // Normal (0.6, 0.8, 0): projected along Y as (z, x).
  std::vector<Vec3f> l_in_zx;
  for (const auto& p : xy({{0, 0}, {2, 0}, {2, 1}, {1, 1}, {1, 2}, {0, 2}}))
    l_in_zx.push_back({p[1], 0, p[0]});
  EXPECT_FALSE(triangulate_face(l_in_zx, {0.6f, 0.8f, 0}, out));
  EXPECT_EQ(out, (std::vector<Triangle>{{0, 1, 2}, {0, 2, 3}, {5, 0, 3}, {3, 4, 5}}));
}

// The faces of a mesh share a budget of corner tests: clipping takes from it,
// and a face that finds it spent is fanned and counted.
TEST(UsdTriangulation, ClippingStopsWhenItsBudgetIsSpent) {
  const auto l = xy({{0, 0}, {2, 0}, {2, 1}, {1, 1}, {1, 2}, {0, 2}});
  std::vector<Triangle> out;
  std::uint64_t plenty = 1000, none = 0;
  EXPECT_FALSE(triangulate_face(l, {0, 0, 1}, out, &plenty));
  EXPECT_EQ(out, (std::vector<Triangle>{{0, 1, 2}, {0, 2, 3}, {5, 0, 3}, {3, 4, 5}}));
  EXPECT_LT(plenty, 1000u);
  EXPECT_TRUE(triangulate_face(l, {0, 0, 1}, out, &none));
  EXPECT_EQ(out, (std::vector<Triangle>{{0, 1, 2}, {0, 2, 3}, {0, 3, 4}, {0, 4, 5}}));
}

TEST(UsdTriangulation, FacesOverTheClipLimitAreFannedAndCounted) {
  const auto circle = [](std::size_t n, bool dent) {
    std::vector<Vec3f> out;
    for (std::size_t i = 0; i < n; ++i) {
      const double a = 2 * std::numbers::pi * static_cast<double>(i) / static_cast<double>(n);
      const double r = dent && i == n / 2 ? 0.5 : 1.0;
      out.push_back({static_cast<float>(r * std::cos(a)), static_cast<float>(r * std::sin(a)), 0});
    }
    return out;
  };
  std::vector<Triangle> out;
  EXPECT_TRUE(triangulate_face(circle(1025, false), {0, 0, 1}, out));
  ASSERT_EQ(out.size(), 1023u);
  EXPECT_EQ(out.back(), (Triangle{0, 1023, 1024}));

  // 1024 corners with a dent: clipped, every corner used, k - 2 triangles.
  EXPECT_FALSE(triangulate_face(circle(1024, true), {0, 0, 1}, out));
  ASSERT_EQ(out.size(), 1022u);
  EXPECT_EQ(out[0], (Triangle{1023, 0, 1}));  // the first ear, not a fan
}

}  // namespace
}  // namespace rovuvirod::scene::usd_in
