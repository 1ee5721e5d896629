/*
 * Checks the scene model's value types and the functions that turn a node tree into matrices and
 * vertex positions. The geometry tests build a small Scene by hand, pass its rest pose to
 * world_matrices, and feed the result to skinning or position code, with numbers small enough to
 * work out on paper. Matrices are flat arrays of 16 in column order, so entry 4 * c + r is column
 * c, row r. The tests share no state.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include "rovuvirod/scene/graph.h"
#include "rovuvirod/scene/model.h"
#include "rovuvirod/scene/pose.h"
#include "scene_test_util.h"

namespace rovuvirod::scene {
namespace {

using test::add_node;

// A node's instance lists sit behind a pointer: a copied node owns its own
// lists, and the lists read and clear as an optional's would.
TEST(NodeInstances, CopiesOwnTheirListsAndReadAsAnOptional) {
  Node a;
  EXPECT_FALSE(a.instances());
  a.set_instances(Instances{{{1, 0, 0}}, {{0, 0, 0, 1}}, {{1, 1, 1}}});
  Node b = a;
  // Written through b's pointer after the copy, so a list shared with a would show 7 in a as well.
  b.instances()->translations[0] = {7, 0, 0};
  Node c;
  c = b;
  c.instances()->translations.push_back({9, 0, 0});
  EXPECT_EQ(a.instances()->translations, (std::vector<Vec3f>{{1, 0, 0}}));
  EXPECT_EQ(b.instances()->translations, (std::vector<Vec3f>{{7, 0, 0}}));
  EXPECT_EQ(c.instances()->translations.size(), 2u);
  Node moved = std::move(c);
  ASSERT_NE(moved.instances(), nullptr);
  EXPECT_EQ(moved.instances()->translations.size(), 2u);
  b.set_instances(std::optional<Instances>{});
  EXPECT_FALSE(b.instances());
  a.set_instances(std::nullopt);
  EXPECT_EQ(a.instances(), nullptr);
  // A node without lists copies as one without.
  const Node empty = a;
  EXPECT_FALSE(empty.instances());
}

// Names up to 15 bytes sit inline, longer ones on the heap; either form reads,
// copies, moves and compares as an optional text, absent apart from empty.
TEST(Name, ReadsCopiesAndMovesAsAnOptionalText) {
  const std::string long_text(240, 'x');
  // The 15 and 16 byte texts sit on either side of the inline limit.
  for (const std::optional<std::string>& text :
       {std::optional<std::string>{}, std::optional<std::string>{""}, std::optional<std::string>{"Cube"},
        std::optional<std::string>{"fifteen bytes.."}, std::optional<std::string>{"sixteen bytes..."},
        std::optional<std::string>{long_text}}) {
    const std::string label = text ? "'" + text->substr(0, 20) + "'" : "absent";
    const Name name = text;
    EXPECT_EQ(name.has_value(), text.has_value()) << label;
    // Dereferencing an absent name is expected to give an empty view, which std::optional does not
    // allow; has_value is what tells absent from empty.
    EXPECT_EQ(*name, text.value_or("")) << label;
    EXPECT_EQ(name.value_or("?"), text.value_or("?")) << label;
    EXPECT_EQ(std::optional<std::string_view>(name),
              text ? std::optional<std::string_view>(*text) : std::nullopt)
        << label;
    Name copy = name;
    EXPECT_EQ(copy, name) << label;
    if (text) {
      // Holds for the empty text too: a present name points into its own storage even at length
      // zero.
      EXPECT_NE((*copy).data(), (*name).data()) << label;  // its own bytes
    }
    Name moved = std::move(copy);
    EXPECT_EQ(moved, name) << label;
    // Moving from a name leaves it absent, unlike std::optional, which stays engaged after a move.
    EXPECT_FALSE(copy.has_value()) << label;
    moved = Name("other");
    EXPECT_EQ(*moved, "other") << label;
    copy = name;
    copy.reset();
    EXPECT_FALSE(copy) << label;
    EXPECT_EQ(Name(std::nullopt) == name, !text) << label;
    // False for the absent case, which keeps a missing name distinct from a present one of length
    // zero.
    EXPECT_EQ(Name("") == name, text && text->empty()) << label;
  }
}

// Node references hold 32 bits and read as an OptIndex.
TEST(OptIndex32, ReadsAndComparesAsAnOptIndex) {
  // The last value is one below the 32-bit maximum and must still read as present.
  for (const OptIndex index : {OptIndex{}, OptIndex{0}, OptIndex{7}, OptIndex{0xFFFFFFFEu}}) {
    const OptIndex32 narrow = index;
    EXPECT_EQ(narrow.has_value(), index.has_value());
    EXPECT_EQ(OptIndex(narrow), index);
    EXPECT_TRUE(narrow == index);
    EXPECT_EQ(narrow.value_or(99), index.value_or(99));
    if (index) {
      EXPECT_TRUE(narrow == *index);
    }
    EXPECT_FALSE(narrow == Index{8});
  }
  OptIndex32 mesh = Index{3};
  mesh.reset();
  EXPECT_EQ(mesh, OptIndex32{});
}

TEST(WorldMatrices, ComposeParentFirstAndLeaveUnreachableNodesAlone) {
  Scene s;
  Node parent;
  parent.scale = {2, 2, 2};
  const Index p = add_node(s, parent);
  const Index c = add_node(s, test::translated({1, 0, 0}), p);
  // Pushed straight into nodes, with neither a parent nor a root entry; it takes index 2.
  s.nodes.push_back(test::translated({5, 5, 5}));  // not reachable
  const auto world = world_matrices(s, rest_pose(s.nodes).node_transforms);
  // The child's offset of 1 is doubled by the parent's scale to 2; composing in the opposite order
  // would leave 1.
  EXPECT_EQ(transform_point(world[c], {0, 0, 0}), (Vec3d{2, 0, 0}));
  EXPECT_EQ(world[2], kIdentity4);

  s.roots.clear();
  for (const Mat4d& m : world_matrices(s, rest_pose(s.nodes).node_transforms)) EXPECT_EQ(m, kIdentity4);
}

// Each entry sums its four products from +0 in k's order: an identity
// factor turns -0 into +0, 0 * inf gives NaN, and the order of a
// cancelling sum shows. Compared bit for bit with that sum.
TEST(MatMul, SumsEachEntryFromZeroInOrder) {
  const double inf = std::numeric_limits<double>::infinity();
  Mat4d counted{};
  // Runs from -3 to 4.5 and is exactly 0 at entry 6, which the infinity case relies on.
  for (int i = 0; i < 16; ++i) counted[i] = 0.5 * i - 3;
  Mat4d negative_zeros = kIdentity4;
  negative_zeros[1] = -0.0;
  negative_zeros[12] = -0.0;
  Mat4d infinite = kIdentity4;
  infinite[5] = inf;
  Mat4d cancelling{};
  // Row 0 adds 1e16 + 1 - 1e16 + 1. Doubles near 1e16 are 2 apart, so the first 1 is lost to
  // rounding and the result is 1; pairing the large terms first would give 2.
  cancelling[0] = 1e16;
  cancelling[4] = 1;
  cancelling[8] = -1e16;
  cancelling[12] = 1;
  Mat4d ones{};
  for (double& v : ones) v = 1;
  const std::pair<Mat4d, Mat4d> cases[] = {
      {counted, negative_zeros}, {kIdentity4, negative_zeros}, {counted, infinite},
      {infinite, counted},       {cancelling, ones},           {negative_zeros, counted},
  };
  for (const auto& [a, b] : cases) {
    const Mat4d got = mat_mul(a, b);
    for (int c = 0; c < 4; ++c)
      for (int r = 0; r < 4; ++r) {
        double sum = 0;
        for (int k = 0; k < 4; ++k) sum += a[4 * k + r] * b[4 * c + k];
        // Bits are compared because == treats -0 and +0 as equal and NaN as unequal to itself.
        EXPECT_EQ(std::bit_cast<std::uint64_t>(got[4 * c + r]), std::bit_cast<std::uint64_t>(sum))
            << "column " << c << " row " << r;
      }
  }
  const Mat4d zeroed = mat_mul(kIdentity4, negative_zeros);
  EXPECT_FALSE(std::signbit(zeroed[1]));
  // Entry 6 is column 1, row 2: its k = 1 product is counted[6] * infinite[5], or 0 * inf, and the
  // NaN survives the remaining additions. Skipping products with a zero factor would lose it.
  EXPECT_TRUE(std::isnan(mat_mul(counted, infinite)[6]));
  EXPECT_EQ(mat_mul(cancelling, ones)[0], 1);
}

TEST(WorldMatrices, NonUnitQuaternionScalesTheLocalMatrix) {
  // q = (0, 0, 0, 2): 1 - 2(y^2 + z^2) stays 1 on the diagonal, the w terms
  // vanish; q = (2, 0, 0, 0): the y and z axes flip and grow to -7.
  const Mat4d m = compose_trs({0, 0, 0}, {2, 0, 0, 0}, {1, 1, 1});
  EXPECT_EQ(m[0], 1);
  // Nothing is normalised: a unit x quaternion would give 1 - 2 = -1 here, while x = 2 gives 1 - 2
  // * 4 = -7.
  EXPECT_EQ(m[5], -7);
  EXPECT_EQ(m[10], -7);
}

TEST(Skinning, JointMatricesStopAtTheShorterListAndSkipLostInfluences) {
  Scene s;
  for (int i = 0; i < 3; ++i) add_node(s, test::translated({2, 0, 0}));
  s.skins.push_back({.joints = {0, 1, 2}, .inverse_binds = {kIdentity4, kIdentity4}});
  const auto world = world_matrices(s, rest_pose(s.nodes).node_transforms);
  const auto joints = skin_joint_matrices(s.skins, 0, world);
  ASSERT_EQ(joints.size(), 2u);

  const std::vector<Mat4d> pair = {kIdentity4, joints[0]};  // identity and a shift by (2, 0, 0)
  const Vec4f half{0.5f, 0.5f, 0, 0};
  // x is 0.5 * 1 + 0.5 * 3 = 2; y and z are the same under both matrices.
  EXPECT_EQ(skin_point(pair, {0, 1, 0, 0}, half, {1, 1, 1}, 1.0), (Vec3d{2, 1, 1}));
  // The last argument acts as the point's w: at 0 the translation drops out, as a direction needs.
  EXPECT_EQ(skin_point(pair, {0, 1, 0, 0}, half, {1, 1, 1}, 0.0), (Vec3d{1, 1, 1}));
  // Joint 2 is past the two matrices: its influence is lost, not renormalised.
  EXPECT_EQ(skin_point(joints, {0, 2, 0, 0}, half, {0, 0, 0}, 1.0), (Vec3d{1, 0, 0}));
}

TEST(PosedPositions, MorphThenSkinOrPlace) {
  Primitive p = test::triangle_primitive({0, 0, 0}, {1, 0, 0}, {0, 1, 0});
  p.morph_targets.push_back(
      {.positions = std::vector<Vec3f>{{0, 0, 4}, {0, 0, 4}}});  // shorter than positions
  Scene s = test::mesh_scene({p});
  s.nodes[0].translation = {10, 0, 0};
  // Half of the target's z of 4 raises the first two vertices to 2; the third has no delta and
  // stays at 0. Placing the node then adds 10 to x.
  s.meshes[0].weights = {0.5f};
  Pose pose = rest_pose(s.nodes);
  const auto world = world_matrices(s, pose.node_transforms);
  // Node weights empty: the mesh's default 0.5 applies to the first two vertices.
  EXPECT_THAT(posed_positions(s, 0, s.meshes[0].primitives[0], pose.node_weights, world, nullptr),
              ::testing::ElementsAre(Vec3d{10, 0, 2}, Vec3d{11, 0, 2}, Vec3d{10, 1, 0}));

  // Skinned: the node's own world matrix is not applied.
  Primitive& sp = s.meshes[0].primitives[0];
  sp.joints = std::vector<Joints4>(3, Joints4{0, 0, 0, 0});
  sp.weights = std::vector<Vec4f>(3, Vec4f{1, 0, 0, 0});
  // A node weight of 0 overrides the mesh's 0.5, so z stays 0 here and the joint's shift of 3 in y
  // is the only change.
  pose.node_weights[0] = {0};
  const std::vector<Mat4d> joints = {compose_trs({0, 3, 0}, {0, 0, 0, 1}, {1, 1, 1})};
  EXPECT_THAT(posed_positions(s, 0, sp, pose.node_weights, world, &joints),
              ::testing::ElementsAre(Vec3d{0, 3, 0}, Vec3d{1, 3, 0}, Vec3d{0, 4, 0}));
}

TEST(PositionsToF64, IgnoresExtraWeightsAndZeroWeights) {
  Primitive p = test::triangle_primitive({0.1f, 0, 0}, {1, 0, 0}, {0, 1, 0});
  p.morph_targets.push_back({.positions = std::vector<Vec3f>(3, Vec3f{1, 1, 1})});
  p.morph_targets.push_back({});
  // Weight 2 belongs to a target with no positions and weight 7 to no target; both must be
  // ignored.
  const auto widened = positions_to_f64(p, std::vector<float>{0, 2, 7});
  EXPECT_EQ(widened[0], (Vec3d{static_cast<double>(0.1f), 0, 0}));
  const auto moved = positions_to_f64(p, std::vector<float>{0.5f, 2, 7});
  EXPECT_EQ(moved[2], (Vec3d{0.5, 1.5, 0.5}));
}

TEST(SceneGraph, DropUnusedMeshesRenumbers) {
  Scene s;
  for (int i = 0; i < 3; ++i) s.meshes.push_back({.name = std::string(1, static_cast<char>('a' + i))});
  Node a, b;
  // Both nodes share mesh 2, so meshes 0 and 1 are dropped and both references must become 0.
  a.mesh = b.mesh = 2;
  add_node(s, a);
  add_node(s, b);
  add_node(s, {});
  drop_unused_meshes(s);
  ASSERT_EQ(s.meshes.size(), 1u);
  EXPECT_EQ(s.meshes[0].name, "c");
  EXPECT_EQ(s.nodes[0].mesh, 0u);
  EXPECT_EQ(s.nodes[1].mesh, 0u);
  EXPECT_FALSE(s.nodes[2].mesh.has_value());
}

TEST(SceneGraph, AnimatedFlagsAndCopyFloats) {
  Scene s;
  const Index root = add_node(s, {});
  const Index child = add_node(s, {}, root);
  add_node(s, {}, child);
  Animation a;
  a.channels.push_back(test::channel(child, ChannelPath::translation, Interpolation::step, {0}, {0, 0, 0}));
  a.channels.push_back(test::channel(child, ChannelPath::rotation, Interpolation::step, {0}, {0, 0, 0, 1}));
  s.animations.push_back(a);
  // Only the channels' direct target is marked, once for two channels; its parent and its own
  // child stay 0.
  EXPECT_THAT(animated_node_flags(s), ::testing::ElementsAre(0, 1, 0));

  const Mesh mesh{.weights = {0.5f}};
  // Empty weights fall back to the mesh's, non-empty ones replace them, and with no mesh the
  // result is empty.
  EXPECT_THAT(copy_floats(&mesh, {}), ::testing::ElementsAre(0.5f));
  EXPECT_THAT(copy_floats(&mesh, std::vector<float>{0.2f}), ::testing::ElementsAre(0.2f));
  EXPECT_TRUE(copy_floats(nullptr, {}).empty());
}

TEST(SceneModel, MaterialTextureRefsFollowTheFixedOrder) {
  Material m;
  auto ref = [](Index t) { return TextureRef{.texture = t}; };
  m.occlusion_texture = ref(4);
  m.base_colour_texture = ref(0);
  m.normal_texture = ref(2);
  m.specular = Specular{.texture = ref(11), .colour_texture = ref(12)};
  m.clearcoat = Clearcoat{.normal_texture = ref(8)};
  std::vector<std::pair<Index, TextureRole>> got;
  for (const auto& use : material_texture_refs(m)) got.emplace_back(use.ref.texture, use.role);
  using P = std::pair<Index, TextureRole>;
  // Occlusion was assigned first yet comes third, so the order does not follow assignment. The
  // role depends on the slot: the plain specular texture is data, its colour texture is colour.
  EXPECT_THAT(got, ::testing::ElementsAre(P{0, TextureRole::colour}, P{2, TextureRole::normal},
                                          P{4, TextureRole::data}, P{8, TextureRole::normal},
                                          P{11, TextureRole::data}, P{12, TextureRole::colour}));
}

TEST(SceneModel, ExpandByIndicesGathersEveryPerVertexList) {
  Primitive p = test::triangle_primitive({0, 0, 0}, {1, 0, 0}, {2, 0, 0});
  p.colours = std::vector<Vec4f>{{0, 0, 0, 0}, {1, 1, 1, 1}, {2, 2, 2, 2}};
  p.uv_sets = {{{0, 0}, {1, 1}, {2, 2}}};
  p.morph_targets.push_back({.tangents = std::vector<Vec3f>{{0, 0, 0}, {1, 0, 0}, {2, 0, 0}}});
  // New vertex i takes old vertex order[i], so old vertex 2 appears twice and the count grows from
  // 3 to 4.
  const std::vector<std::uint32_t> order = {2, 2, 0, 1};
  p.expand_by_indices(order);
  EXPECT_EQ(p.positions, (std::vector<Vec3f>{{2, 0, 0}, {2, 0, 0}, {0, 0, 0}, {1, 0, 0}}));
  EXPECT_EQ((*p.colours)[3], (Vec4f{1, 1, 1, 1}));
  EXPECT_EQ(p.uv_sets[0][0], (Vec2f{2, 2}));
  EXPECT_EQ((*p.morph_targets[0].tangents)[1], (Vec3f{2, 0, 0}));
  EXPECT_FALSE(p.normals.has_value());
  // The list still names three vertices although there are now four, so a caller that needs
  // matching indices must set them itself.
  EXPECT_EQ(p.indices, (std::vector<std::uint32_t>{0, 1, 2}));  // untouched
}

}  // namespace
}  // namespace rovuvirod::scene
