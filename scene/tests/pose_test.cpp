/*
 * Builds small scenes in memory and checks how they are posed, measured and counted. A Pose comes
 * either from the nodes at rest or from sampling the default animation; posed_bounds and
 * posed_extent then walk the points that the pose puts in the world. Several tests repeat the
 * measurement with a plain walk over the points and compare the results bit for bit, so a shortcut
 * in the measuring code has to agree exactly, including for signed zeros and NaN. The last tests
 * cover the morph box of a mesh and the totals of count_drawn, which need no pose.
 */
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "rovuvirod/scene/graph.h"
#include "rovuvirod/scene/model.h"
#include "rovuvirod/scene/pose.h"
#include "scene/posed.h"
#include "scene_test_util.h"

namespace rovuvirod::scene {
namespace {

using test::add_node;
using test::channel;

TEST(PoseDefaultAnimation, SamplesAtTheEarliestKeyPlusTheOpeningTime) {
  Scene s;
  add_node(s, {});
  add_node(s, {});
  Animation a;
  // The two channels start at different times on purpose. The earliest key over both is 0.5, so an
  // opening time of 2 samples everything at 2.5: channel 0 is halfway from 0.5 to 4.5 and gives 2,
  // channel 1 is 1.5 s into its 4 s and gives 1.5.
  a.channels.push_back(
      channel(0, ChannelPath::translation, Interpolation::linear, {0.5f, 4.5f}, {0, 0, 0, 4, 0, 0}));
  a.channels.push_back(
      channel(1, ChannelPath::translation, Interpolation::linear, {1, 5}, {0, 0, 0, 0, 4, 0}));
  s.animations.push_back(a);

  EXPECT_EQ(pose_default_animation(s).node_transforms[0].translation, (Vec3d{0, 0, 0}));  // no default: rest
  s.default_animation = 0;
  EXPECT_EQ(pose_default_animation(s).node_transforms[0].translation, (Vec3d{0, 0, 0}));  // at 0.5
  s.opening_time = 2.0f;
  const Pose at = pose_default_animation(s);  // at 2.5
  EXPECT_EQ(at.node_transforms[0].translation, (Vec3d{2, 0, 0}));
  EXPECT_EQ(at.node_transforms[1].translation, (Vec3d{0, 1.5, 0}));
  EXPECT_EQ(s.nodes[0].translation, (Vec3d{0, 0, 0}));  // the scene is untouched

  // All keys at 3 s: sampled at 3, not at 0; the later of two channels wins.
  s.opening_time.reset();
  // Replacing the list also removes the channel for node 1. Both new channels drive the scale of
  // node 0: at 3 s the first gives 2 and the second 5, and channels are applied in order, so 5
  // stays.
  s.animations[0].channels = {
      channel(0, ChannelPath::scale, Interpolation::linear, {3, 4}, {2, 2, 2, 9, 9, 9}),
      channel(0, ChannelPath::scale, Interpolation::step, {3}, {5, 5, 5})};
  EXPECT_EQ(pose_default_animation(s).node_transforms[0].scale, (Vec3d{5, 5, 5}));
}

TEST(PoseDefaultAnimation, NormalisesRotationsAndReplacesWeights) {
  struct Case {
    // Quaternions are stored x, y, z, w, so (0, 0, 0, 1) is no rotation. A key of zero length or
    // with an infinite part cannot be normalised and falls back to that, while (0, 0, 2, 0) is
    // simply divided by its length 2.
    Vec4f key;
    Quatd expected;
  };
  for (const Case& c : {Case{{0, 0, 0, 0}, {0, 0, 0, 1}}, Case{{INFINITY, 0, 0, 1}, {0, 0, 0, 1}},
                        Case{{0, 0, 2, 0}, {0, 0, 1, 0}}}) {
    Scene s;
    add_node(s, {});
    // A step channel with a single key yields that key as it stands, so the only thing done to the
    // value is the normalising.
    s.animations.push_back({.channels = {channel(0, ChannelPath::rotation, Interpolation::step, {0},
                                                 {c.key[0], c.key[1], c.key[2], c.key[3]})}});
    s.default_animation = 0;
    EXPECT_EQ(pose_default_animation(s).node_transforms[0].rotation, c.expected);
  }

  Primitive p = test::triangle_primitive({0, 0, 0}, {1, 0, 0}, {0, 1, 0});
  // Three targets mean that a weights key holds three values. That number comes from the mesh and
  // not from the node, whose own list is set to five just below.
  p.morph_targets.resize(3);
  Scene s = test::mesh_scene({p});
  s.nodes[0].set_weights({1, 1, 1, 1, 1});
  add_node(s, {});  // a node without a mesh: its weights channel is skipped
  s.nodes[1].set_weights({7});
  s.animations.push_back(
      {.channels = {channel(0, ChannelPath::weights, Interpolation::step, {0}, {0.1f, 0.2f, 0.3f}),
                    channel(1, ChannelPath::weights, Interpolation::step, {0}, {})}});
  s.default_animation = 0;
  const Pose pose = pose_default_animation(s);
  // The sampled list replaces the node's list whole. Overwriting just the first three entries
  // would leave two stale ones behind.
  EXPECT_THAT(pose.node_weights[0], ::testing::ElementsAre(0.1f, 0.2f, 0.3f));
  // Node 1 has no mesh and thus no targets, and its key holds no values. Applying it would wipe
  // the 7 the node already had.
  EXPECT_THAT(pose.node_weights[1], ::testing::ElementsAre(7.0f));
}

Scene instanced_cube() {
  Scene s = test::mesh_scene({test::box_primitive({0, 0, 0}, {1, 1, 1})});
  // Translations, rotations and scales are parallel lists with one entry per instance. The cube
  // has edge 1 around the origin, so the two copies span x from -0.5 to 10.5.
  s.nodes[0].set_instances(
      Instances{{{0, 0, 0}, {10, 0, 0}}, {{0, 0, 0, 1}, {0, 0, 0, 1}}, {{1, 1, 1}, {1, 1, 1}}});
  return s;
}

TEST(PosedBounds, InstancesPlaceEveryVertex) {
  const Scene s = instanced_cube();
  const auto box = posed_bounds(s, rest_pose(s.nodes));
  ASSERT_TRUE(box.has_value());
  EXPECT_EQ(box->min, (Vec3d{-0.5, -0.5, -0.5}));
  EXPECT_EQ(box->max, (Vec3d{10.5, 0.5, 0.5}));

  // A scene can have nodes and still nothing to measure. The result is then empty, not a box of
  // zero size at the origin.
  Scene empty;
  Node cam;
  cam.camera = 0;
  empty.cameras.push_back({});
  add_node(empty, cam);
  EXPECT_FALSE(posed_bounds(empty, rest_pose(empty.nodes)).has_value());
}

TEST(PosedBounds, HeavyScenesUseMorphWidenedCornersThatNeverShrink) {
  Scene s = instanced_cube();
  // One morph target moves the top vertex (x+, y+, z+) by +2 along y.
  auto& prim = s.meshes[0].primitives[0];
  // One delta per cube vertex, as the target must match the positions in length. Vertex 7 is the
  // corner at (0.5, 0.5, 0.5).
  std::vector<Vec3f> deltas(8, Vec3f{0, 0, 0});
  deltas[7] = {0, 2, 0};
  prim.morph_targets.push_back({.positions = deltas});
  s.meshes[0].weights = {0};

  struct Case {
    float weight;
    // At weight 0.5 the corner rises by 1, and both methods give y from -0.5 to 1.5. At -0.5 it
    // drops to -0.5, level with the bottom, so the vertices still span -0.5 to 0.5. The corner
    // method lowers the whole box bottom by that same 1 and gets -1.5: wider than the truth, but
    // never narrower.
    double vertex_min_y, vertex_max_y, corner_min_y, corner_max_y;
  };
  for (const Case& c : {Case{0.5f, -0.5, 1.5, -0.5, 1.5}, Case{-0.5f, -0.5, 0.5, -1.5, 0.5}}) {
    Pose pose = rest_pose(s.nodes);
    pose.node_weights[0] = {c.weight};
    // Uses the normal threshold, which 16 vertices do not reach, so this is the exact box from the
    // vertices themselves.
    SceneBox vertex = *posed_bounds(s, pose);
    Vec3d lo{INFINITY, INFINITY, INFINITY}, hi{-INFINITY, -INFINITY, -INFINITY};
    // The threshold is passed in so that a tiny scene can count as heavy. Eight vertices in two
    // instances make 16, just above 15, and the walk then reports box corners in place of
    // vertices.
    detail::walk_posed_points(
        s, pose,
        [&](const Vec3d& p) {
          for (int a = 0; a < 3; ++a) lo[a] = std::min(lo[a], p[a]), hi[a] = std::max(hi[a], p[a]);
        },
        /*heavy_above=*/15);  // 16 posed vertices: heavy
    EXPECT_EQ(vertex.min[1], c.vertex_min_y);
    EXPECT_EQ(vertex.max[1], c.vertex_max_y);
    EXPECT_EQ(lo[1], c.corner_min_y);
    EXPECT_EQ(hi[1], c.corner_max_y);
    // The second instance sits at x = 10, so this shows that the corners are placed per instance
    // too.
    EXPECT_EQ(hi[0], 10.5);
  }
}

TEST(PosedBounds, SkinnedInstancedNodeIsMeasuredOnceAndSplatsCountToo) {
  Scene s = instanced_cube();
  // The only joint is the node itself, with an identity inverse bind. The skin therefore moves
  // nothing, and a change in the box can come only from how the instances are treated.
  s.skins.push_back({.joints = {0}, .inverse_binds = {kIdentity4}});
  s.nodes[0].skin = 0;
  auto& prim = s.meshes[0].primitives[0];
  // Joints and weights run parallel to the cube's 8 vertices, each bound fully to joint 0.
  prim.joints = std::vector<Joints4>(8, Joints4{0, 0, 0, 0});
  prim.weights = std::vector<Vec4f>(8, Vec4f{1, 0, 0, 0});
  s.splat_clouds.push_back(test::splat_cloud({{0, -3, 0}}));
  s.nodes[0].splat_cloud = 0;
  const auto box = posed_bounds(s, rest_pose(s.nodes));
  EXPECT_EQ(box->min, (Vec3d{-0.5, -3, -0.5}));
  // x ends at 0.5 and not at 10.5: once a node is skinned its instances no longer place the mesh.
  // The lower y of -3 comes from the splat on the same node.
  EXPECT_EQ(box->max, (Vec3d{0.5, 0.5, 0.5}));
}

TEST(PosedExtent, YawRadiusIsTheLargestHorizontalDistanceFromTheBoxAxis) {
  // The box spans -1 to 1 in x and z, so its axis stands at the origin and the point (1, 2, 1) is
  // the square root of 2 away. The highest point lies on the axis and adds nothing, as height
  // plays no part in the radius.
  Scene s = test::mesh_scene({test::points_primitive({{1, 2, 1}, {0, 9, 0}, {-1, 0, -1}})});
  const auto extent = posed_extent(s, rest_pose(s.nodes));
  ASSERT_TRUE(extent.has_value());
  EXPECT_EQ(extent->box.min, (Vec3d{-1, 0, -1}));
  EXPECT_EQ(extent->box.max, (Vec3d{1, 9, 1}));
  EXPECT_DOUBLE_EQ(extent->yaw_radius, 1.4142135623730951);
  EXPECT_FALSE(posed_extent(Scene{}, Pose{}).has_value());
}

TEST(PosedExtent, WalksAtTheWorldMatricesItIsGiven) {
  Scene s = test::mesh_scene({test::points_primitive({{1, 2, 1}, {-1, 0, -1}})});
  const Pose pose = rest_pose(s.nodes);
  std::vector<Mat4d> world = world_matrices(s, pose.node_transforms);
  // The pose's own matrices measure as the walk's would ...
  const auto given = posed_extent(s, pose, world), own = posed_extent(s, pose);
  ASSERT_TRUE(given.has_value() && own.has_value());
  EXPECT_EQ(given->box.min, own->box.min);
  EXPECT_EQ(given->box.max, own->box.max);
  EXPECT_EQ(given->yaw_radius, own->yaw_radius);
  // ... and they are what it walks at: moved along x, so is the box.
  for (Mat4d& m : world) m[12] += 10;
  const auto moved = posed_extent(s, pose, world);
  ASSERT_TRUE(moved.has_value());
  EXPECT_EQ(moved->box.min, (Vec3d{9, 0, -1}));
  EXPECT_EQ(moved->box.max, (Vec3d{11, 2, 1}));
}

// A node drawing `points` where it stands.
void add_points_node(Scene& s, std::vector<Vec3f> points) {
  // The mesh goes in first, because the node refers to it by the index it has just been given.
  s.meshes.push_back({std::nullopt, {test::points_primitive(std::move(points))}, {}, {}});
  Node n;
  n.mesh = s.meshes.size() - 1;
  test::add_node(s, n);
}

// Nine nodes on a grid, the farthest from the centre neither first nor last.
Scene grid_scene() {
  Scene s;
  s.meshes.push_back({"small", {test::points_primitive({{0, 0, 0}, {0.5f, 1, -0.5f}})}, {}, {}});
  s.meshes.push_back({"wide", {test::points_primitive({{-3, 0, 2}, {0, 4, 0}})}, {}, {}});
  for (int i = 0; i < 9; ++i) {
    Node n;
    // Nodes 4 and 5, in the middle of the list, get the wide mesh. The box runs from -1 to 4.5 in
    // x and from -0.5 to 4 in z, so its centre is at 1.75 on both axes. Node 4's point at (-1, 4)
    // and node 2's at (4.5, -0.5) tie for the largest squared distance, 12.625.
    n.mesh = i == 4 || i == 5 ? 1 : 0;
    n.translation = {double(i % 3) * 2, 0, double(i / 3) * 2};
    test::add_node(s, n);
  }
  return s;
}

// A vector's bits: -0 apart from +0, a NaN equal to itself.
std::array<std::uint64_t, 3> bits(const Vec3d& v) {
  std::array<std::uint64_t, 3> out;
  // Plain == would call -0 and +0 equal and a NaN unequal to itself. Copying the bytes relies on
  // the vector being three doubles in a row.
  std::memcpy(out.data(), v.data(), sizeof out);
  return out;
}

// The identity, moved by (x, y, z).
Mat4d moved(double x, double y, double z) {
  Mat4d m = kIdentity4;
  m[12] = x, m[13] = y, m[14] = z;
  return m;
}

TEST(PosedExtent, SameAsAWalkOfEveryPoint) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  constexpr double kInf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    // Scenes are built by functions, so a case can start from a fresh grid and spoil one thing in
    // it.
    std::function<Scene()> make;
  };
  const Case cases[] = {
      {"placed nodes", grid_scene},
      {"a NaN coordinate",
       [] {
         Scene s = grid_scene();
         s.nodes[7].translation[0] = kNaN;
         return s;
       }},
      {"an infinite coordinate",
       [] {
         Scene s = grid_scene();
         s.nodes[2].translation[2] = kInf;
         return s;
       }},
      {"a morphed, skinned node",
       [] {
         Scene s = grid_scene();
         // Node 5 is bound wholly to node 4. Both draw mesh 1, which now has joint data, but only
         // node 5 has a skin, so one mesh is walked in both ways within one scene.
         s.skins.push_back({.joints = {4}, .inverse_binds = {kIdentity4}});
         s.nodes[5].skin = 0;
         Primitive& p = s.meshes[1].primitives[0];
         p.joints = std::vector<Joints4>(p.positions.size(), Joints4{0, 0, 0, 0});
         p.weights = std::vector<Vec4f>(p.positions.size(), Vec4f{1, 0, 0, 0});
         return s;
       }},
      // The box's four sides from nodes 3 away from its centre; the farthest
      // point at the far corner of a node whose near corner is at the centre.
      {"the farthest at a far corner",
       [] {
         Scene s;
         // These four points fix the box at -3 to 3 and its centre at 0. The last node's point at
         // (2.9, 2.9) has a squared distance of 16.82 against 9 for the sides, while its other
         // point is almost at the centre. A search that ranked nodes by their nearest point would
         // miss it.
         for (const Vec3f& side : {Vec3f{-3, 0, 0}, Vec3f{3, 0, 0}, Vec3f{0, 0, -3}, Vec3f{0, 0, 3}})
           add_points_node(s, {side});
         add_points_node(s, {{2.9f, 0, 2.9f}, {-0.1f, 0, -0.1f}});
         return s;
       }},
  };
  for (const Case& c : cases) {
    const Scene s = c.make();
    const Pose pose = rest_pose(s.nodes);
    const auto extent = posed_extent(s, pose);
    const auto box = posed_bounds(s, pose);
    ASSERT_EQ(extent.has_value(), box.has_value()) << c.name;
    EXPECT_EQ(bits(extent->box.min), bits(box->min)) << c.name;
    EXPECT_EQ(bits(extent->box.max), bits(box->max)) << c.name;
    // The centre is worked out from the box in the same form as the radius needs it. Since bits
    // are compared below, even a different order of operations here could make the last digit
    // differ.
    const double cx = (box->min[0] + box->max[0]) * 0.5, cz = (box->min[2] + box->max[2]) * 0.5;
    double best = 0;
    detail::walk_posed_points(s, pose, [&](const Vec3d& p) {
      const double dx = p[0] - cx, dz = p[2] - cz;
      // A comparison with NaN is false, so a point with a NaN coordinate never becomes the
      // farthest. Squares are compared, and one square root is taken at the end.
      if (dx * dx + dz * dz > best) best = dx * dx + dz * dz;
    });
    // Guards the comparison itself: if the walk visited nothing, both sides could agree on 0 and
    // prove nothing.
    EXPECT_GT(best, 0) << c.name;
    EXPECT_EQ(std::bit_cast<std::uint64_t>(extent->yaw_radius), std::bit_cast<std::uint64_t>(std::sqrt(best)))
        << c.name;
  }
}

// A node's box at the given world matrices against the box of its every
// point, each folded in as the bounds fold them.
TEST(PosedExtent, MovedMeshIsBoxedAsEveryPointBoxesIt) {
  constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
  constexpr float kInf = std::numeric_limits<float>::infinity();
  Mat4d turned = moved(1, 2, 3);  // a quarter turn about y
  // In column-major order this gives x' = z + 1, y' = y + 2 and z' = 3 - x, so the point (1, 2, 3)
  // lands on (4, 4, 2). As the axes trade places, adding the translation to an untransformed box
  // would be wrong here.
  turned[0] = 0, turned[2] = -1, turned[8] = 1, turned[10] = 0;
  // The signs of the zeros differ from point to point, so the outcome depends on which of two
  // equal zeros the bounds keep.
  const std::vector<Vec3f> zeros{{-0.f, 0.f, -0.f}, {0.f, -0.f, 0.f}, {-0.f, -0.f, 0.f}};
  struct Case {
    const char* name;
    std::vector<Vec3f> points;
    Mat4d world;
  };
  // The rows aim at results that are equal in value but not in bits. Near 1e8 doubles lie about
  // 1.5e-8 apart, so 1e-8 and 2e-8 end up on the same number after the move. The -2 and 2 moved by
  // 2 and -2 both become zero.
  const Case cases[] = {
      {"signed zeros where they stand", zeros, kIdentity4},
      {"signed zeros moved by +0", zeros, moved(0, 0.5, 0)},
      {"signed zeros moved by -0", zeros, moved(-0.0, 0.5, -0.0)},
      {"signed zeros moved", zeros, moved(-1, 0.5, 3)},
      {"points moved onto the origin", {{-2, 3, 0.25f}, {2, -3, -0.25f}}, moved(2, -3, -0.25)},
      {"a move that rounds the points together", {{1e-8f, -1e-8f, 3}, {2e-8f, 0, -3}}, moved(1e8, 1, -1e8)},
      {"a NaN coordinate", {{kNaN, 1, 2}, {1, 2, 3}}, moved(1, 1, 1)},
      {"an infinite coordinate", {{kInf, 1, 2}, {1, -2, 3}}, moved(1, 1, 1)},
      {"a turned node", {{1, 2, 3}, {-1, 0, 2}}, turned},
      {"no points", {}, moved(1, 2, 3)},
  };
  for (const Case& c : cases) {
    Scene s;
    s.meshes.push_back({std::nullopt, {test::points_primitive(c.points)}, {}, {}});
    Node n;
    n.mesh = 0;
    test::add_node(s, n);
    const Pose pose = rest_pose(s.nodes);
    const std::vector<Mat4d> world{c.world};
    constexpr double kBig = std::numeric_limits<double>::infinity();
    // Starting from an inverted infinite box lets the first point set both ends. If no point
    // arrives, lo stays above hi, which the check further down reads as empty.
    Vec3d lo{kBig, kBig, kBig}, hi{-kBig, -kBig, -kBig};
    detail::PosedWalk(s, pose, world).node(0, [&](const Vec3d& p) {
      for (int a = 0; a < 3; ++a) {
        // On a tie the newer value is taken, so between -0 and +0 the later point decides the
        // sign. NaN fails the comparison and is then tested for explicitly, which keeps the old
        // bound.
        lo[a] = lo[a] < p[a] ? lo[a] : std::isnan(p[a]) ? lo[a] : p[a];
        hi[a] = hi[a] > p[a] ? hi[a] : std::isnan(p[a]) ? hi[a] : p[a];
      }
    });
    const auto extent = posed_extent(s, pose, world);
    ASSERT_EQ(extent.has_value(), lo[0] <= hi[0]) << c.name;
    // The case without points has no box to compare, and reading the empty optional would be
    // undefined.
    if (!extent) continue;
    EXPECT_EQ(bits(extent->box.min), bits(lo)) << c.name;
    EXPECT_EQ(bits(extent->box.max), bits(hi)) << c.name;
  }
}

// A point under a matrix that only moves comes out as the full product
// makes it, bit for bit: signed zeros, rounding, and what is not finite.
TEST(PosedPositions, MovedPointsAreTheProductsBits) {
  constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
  constexpr float kInf = std::numeric_limits<float>::infinity();
  Mat4d negative_zeros = moved(1, 2, 3);  // -0 in the linear part multiplies as +0 does
  // These elements are zeros of the rotation and scale part. A test for a pure move has to treat
  // -0 there like +0, or it must take the full product; the bits have to agree either way.
  negative_zeros[1] = negative_zeros[4] = negative_zeros[9] = -0.0;
  // Besides zeros and rounding, the list has values where adding the translation alone is not
  // enough. In a full product an infinite coordinate is multiplied by 0 for the other axes, which
  // gives NaN there. 3.4e38 is near the limit of a float and stays finite once widened to double.
  const std::vector<Vec3f> points{{-0.f, 0.f, -0.f},  {0.f, -0.f, 0.f}, {-0.f, -0.f, 0.f},
                                  {1e-8f, -1e-8f, 3}, {-2, 3, 0.25f},   {3.4e38f, -3.4e38f, 1},
                                  {kNaN, 1, 2},       {1, kInf, -kInf}, {-0.f, kNaN, 0.f}};
  const Mat4d worlds[] = {kIdentity4,        moved(0, 0.5, 0),    moved(-0.0, 0.5, -0.0),
                          moved(-1, 0.5, 3), moved(2, -3, -0.25), moved(1e8, 1, -1e8),
                          moved(-0.0, 1, 2), moved(1, -0.0, 2),   moved(1, 2, -0.0),
                          negative_zeros,    moved(kInf, 0, 1),   moved(0, std::nan(""), 0)};
  const Primitive p = test::points_primitive(points);
  for (const Mat4d& world : worlds) {
    // Points are matched by counting calls, which holds only if the walk reports them in stored
    // order. The count after the loop shows that none was left out or reported twice.
    std::size_t v = 0;
    detail::for_each_posed_position(p, {}, world, nullptr, [&](const Vec3d& q) {
      const Vec3f& f = points[v];
      EXPECT_EQ(bits(q), bits(transform_point(world, {f[0], f[1], f[2]})))
          << "point " << v << " moved by " << world[12] << ", " << world[13] << ", " << world[14];
      ++v;
    });
    EXPECT_EQ(v, points.size());
  }
}

TEST(MeshMorphBox, RangesIncludeZeroAndSkipMissingDeltas) {
  Primitive a = test::triangle_primitive({0, 0, 0}, {1, 0, 0}, {0, 1, 0});
  a.morph_targets.push_back({.positions = std::vector<Vec3f>{{1, -2, 0}, {0, 0, 0}, {0, 0, 0}}});
  // A target without deltas moves nothing. It still takes a place, so target numbers stay the same
  // in both primitives.
  a.morph_targets.push_back({});
  Primitive b = test::triangle_primitive({0, 0, 5}, {1, 0, 5}, {0, 1, 5});
  b.morph_targets.push_back({.positions = std::vector<Vec3f>{{3, 0, 0}, {0, 0, 0}, {0, 0, 0}}});
  b.morph_targets.push_back({});
  const std::vector<Primitive> prims = {Primitive{}, a, b};
  const auto box = mesh_morph_box(prims);
  ASSERT_TRUE(box.has_value());
  EXPECT_EQ(box->min, (Vec3d{0, 0, 0}));
  EXPECT_EQ(box->max, (Vec3d{1, 1, 5}));
  // The box itself still covers the other two primitives. Only the morph ranges are lost, since
  // their number is taken from the first one.
  ASSERT_EQ(box->morph_ranges.size(), 0u);  // the first primitive has no targets
  const std::vector<Primitive> ab = {a, b};
  const auto box2 = mesh_morph_box(ab);
  ASSERT_EQ(box2->morph_ranges.size(), 2u);
  // Ranges join the same target across primitives: x runs to 3 because of b, and y down to -2
  // because of a. Zero is included because vertices that do not move are part of the mesh as well.
  EXPECT_EQ(box2->morph_ranges[0].lo, (Vec3d{0, -2, 0}));
  EXPECT_EQ(box2->morph_ranges[0].hi, (Vec3d{3, 0, 0}));
  EXPECT_EQ(box2->morph_ranges[1].hi, (Vec3d{0, 0, 0}));
  // Primitives without positions leave nothing to box, so the result is empty however many there
  // are.
  EXPECT_FALSE(mesh_morph_box(std::vector<Primitive>(2)).has_value());
}

TEST(CountDrawn, PlacementsMultiplyGeometryNotDrawCalls) {
  const DrawnCounts zero = count_drawn(Scene{});
  for (std::uint64_t v : {zero.nodes, zero.meshes, zero.primitives, zero.triangles, zero.placed_triangles,
                          zero.vertices, zero.placed_points, zero.splats, zero.draw_calls, zero.textures,
                          zero.texture_max_px, zero.skins, zero.morph_targets, zero.animations, zero.cameras})
    EXPECT_EQ(v, 0u);
  EXPECT_EQ(zero.sh_degree, 0u);

  Scene s = test::mesh_scene(
      {test::box_primitive({0, 0, 0}, {1, 1, 1}), test::points_primitive({{0, 0, 0}, {1, 1, 1}})});
  Node second;
  second.mesh = 0;
  // Only the number of instances matters for counting, so the entries are left at zero. Together
  // with the plain first node this makes 1 + 5 = 6 placements of mesh 0.
  second.set_instances(Instances{std::vector<Vec3f>(5), std::vector<Vec4f>(5), std::vector<Vec3f>(5)});
  add_node(s, second);
  s.meshes.push_back({.primitives = {test::box_primitive({0, 0, 0}, {1, 1, 1})}});  // placed by nobody
  s.splat_clouds.push_back(test::splat_cloud({{0, 0, 0}, {1, 0, 0}}));
  // Degree 3 takes (3 + 1) squared, or 16, coefficients and degree 2 takes 9. With 15 entries the
  // cloud is one short of degree 3 and counts as degree 2.
  s.splat_clouds.back().sh.resize(15, s.splat_clouds.back().sh[0]);
  for (int i = 0; i < 3; ++i) {
    Node n;
    n.splat_cloud = 0;
    add_node(s, n);
  }
  s.meshes[0].primitives[0].morph_targets.resize(2);
  const DrawnCounts c = count_drawn(s);
  EXPECT_EQ(c.nodes, 5u);
  EXPECT_EQ(c.meshes, 2u);
  EXPECT_EQ(c.primitives, 3u);
  // Geometry is counted once per mesh, placed or not: two boxes of 12 triangles. The 16 vertices
  // are the boxes' 8 each, without the two points, which show up in placed_points as 2 x 6.
  EXPECT_EQ(c.triangles, 24u);
  EXPECT_EQ(c.vertices, 16u);
  EXPECT_EQ(c.placed_triangles, 72u);  // 12 triangles x 6 placements
  EXPECT_EQ(c.placed_points, 12u);
  // Three nodes show the same cloud of two splats, and splats are counted per cloud, not per node.
  EXPECT_EQ(c.splats, 2u);
  // Instances share a call, so the five copies on the second node cost no more than one: each of
  // the two mesh nodes takes 2 calls, one per primitive.
  EXPECT_EQ(c.draw_calls, 7u);  // 2 + 2 + 3 splat placements
  EXPECT_EQ(c.morph_targets, 2u);
  EXPECT_EQ(c.sh_degree, 2u);
}

}  // namespace
}  // namespace rovuvirod::scene
