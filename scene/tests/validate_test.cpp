/*
 * Checks that validation accepts a sound scene and reports the first fault of a broken one by its
 * exact text. The parameterised test builds a fresh base_scene(), lets a Case change it, and
 * validates it twice, the second time with the reader's proofs of indices and positions passed in.
 * Plain tests then cover accepted edge cases, hierarchy depth and walk order, draw totals, list
 * allocation under a memory ceiling, and the whole-list scans. Tests that lower the ceiling in
 * CeilingAllocator must restore it before they check the outcome.
 */
#include <cmath>
#include <functional>

#include <gtest/gtest.h>

#include "alloc/ceiling_allocator.h"
#include "rovuvirod/scene/allocation.h"
#include "rovuvirod/scene/failure.h"
#include "rovuvirod/scene/model.h"
#include "rovuvirod/scene/validate.h"
#include "scene/scan.h"
#include "scene_test_util.h"

namespace rovuvirod::scene {
namespace {

using test::add_node;

// A valid scene that every case below breaks in one way: one box mesh with a
// material, a skin, a camera, a splat cloud, a texture and an animation.
Scene base_scene() {
  // Node 0 carries the box mesh. The cases count on its 8 vertices, numbered 0 to 7, and on it
  // having no morph targets.
  Scene s = test::mesh_scene({test::box_primitive({0, 0, 0}, {1, 1, 1})});
  s.materials.push_back({});
  s.meshes[0].primitives[0].material = 0;
  s.images.push_back({});
  s.textures.push_back({.image = 0});
  s.materials[0].base_colour_texture = TextureRef{.texture = 0};
  s.cameras.push_back({});
  Node cam;
  cam.camera = 0;
  // The camera becomes node 1, a child of node 0 without a mesh; the skin_without_mesh and
  // weights_channel_no_mesh cases depend on that.
  add_node(s, cam, 0);
  s.splat_clouds.push_back(test::splat_cloud({{0, 0, 0}, {1, 1, 1}}));
  Node splats;
  splats.splat_cloud = 0;
  // Added without a parent, the splat node becomes a root, so roots is {0, 2} and 3 is the first
  // node index out of range.
  add_node(s, splats);
  Animation a;
  // Two translation keys need 2 x 3 = 6 values. Cases that change the times or the interpolation
  // have to be read against this count.
  a.channels.push_back(
      test::channel(1, ChannelPath::translation, Interpolation::linear, {0, 1}, {0, 0, 0, 1, 1, 1}));
  s.animations.push_back(a);
  s.default_animation = 0;
  return s;
}

// One row of the fault table. The row's edit should break a single rule, since detail is compared
// with the whole text of the first fault found, and a second fault met earlier would hide the
// intended one.
struct Case {
  const char* name;
  std::function<void(Scene&)> breakit;
  const char* detail;
  // Compared in both directions: left false, the failure must be of a kind other than declined. A
  // row that sets proved has to spell this flag out first, because the rows are filled by
  // position.
  bool refused = false;
  bool proved = false;  // a check the reader's proof passes over
  // GoogleTest finds this by argument-dependent lookup and prints the row's name instead of the
  // raw bytes of the struct.
  friend void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }
};

// Holds no state, so the rows cannot affect one another; it only binds the Case parameter to the
// test.
class ValidateFaults : public ::testing::TestWithParam<Case> {};

TEST_P(ValidateFaults, FirstFaultIsReported) {
  Scene s = base_scene();
  // The unbroken scene has to pass first, otherwise the fault seen below might come from
  // base_scene() and not from the row's edit.
  ASSERT_TRUE(validate(s).has_value());
  GetParam().breakit(s);
  const auto result = validate(s);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().text, GetParam().detail);
  EXPECT_EQ(result.error().kind == DecodeFailure::Kind::declined, GetParam().refused);
  // A reader that proved its indices and positions still has every other
  // fault found; only those two go unchecked.
  const auto proved = validate(s, {.indices_in_range = true, .positions_finite = true});
  if (GetParam().proved) {
    // Success here shows two things: the proof flag really skips the check, and the row broke
    // nothing else that validate looks at.
    EXPECT_TRUE(proved.has_value());
  } else {
    ASSERT_FALSE(proved.has_value());
    EXPECT_EQ(proved.error().text, GetParam().detail);
  }
}

// Returns a reference so that the rows edit the scene in place. Adding to the mesh's primitives
// can reallocate the list and leave such a reference dangling, so take it afresh after a push.
Primitive& prim(Scene& s) {
  return s.meshes[0].primitives[0];
}

// The row names become part of the test names, so they must be unique and use only letters, digits
// and underscores. Range rows mostly use the first index past the end, such as index 8 with 8
// vertices. In cubic_values the two keys would need 2 x 3 x 3 = 18 values, as a cubic key stores
// two tangents beside its value, but only 6 are there. In nan_time every ordered comparison with
// NaN is false, so a search for a decreasing pair alone would miss it.
INSTANTIATE_TEST_SUITE_P(
    Model, ValidateFaults,
    ::testing::Values(
        Case{"self_child", [](Scene& s) { s.nodes[2].children.push_back(2); }, "node 2 child 2 out of range"},
        Case{"child_past_end", [](Scene& s) { s.nodes[0].children.push_back(9); },
             "node 0 child 9 out of range"},
        Case{"two_parents", [](Scene& s) { s.nodes[2].children.push_back(1); }, "node 1 has two parents"},
        Case{"mesh_range", [](Scene& s) { s.nodes[1].mesh = 4; }, "node 1 mesh 4 out of range"},
        Case{"splat_range", [](Scene& s) { s.nodes[0].splat_cloud = 1; }, "node 0 splats 1 out of range"},
        Case{"skin_without_mesh",
             [](Scene& s) {
               // The skin has to exist, so that index 0 is in range and the absent mesh is the
               // fault reported.
               s.skins.push_back({});
               s.nodes[1].skin = 0;
             },
             "node 1 has a skin and no mesh"},
        Case{"instance_counts",
             [](Scene& s) {
               // The first and third lists hold one entry and the second none; an empty list
               // beside filled ones counts as a mismatch.
               s.nodes[0].set_instances(Instances{{{0, 0, 0}}, {}, {{1, 1, 1}}});
             },
             "node 0 instance attribute counts differ"},
        Case{"no_roots", [](Scene& s) { s.roots.clear(); }, "a node is unreachable from the roots"},
        Case{"root_twice", [](Scene& s) { s.roots.push_back(2); }, "node graph has a cycle or a shared root"},
        Case{"root_with_parent", [](Scene& s) { s.roots.push_back(1); },
             "root 1 is out of range or has a parent"},
        Case{"unreachable_pair",
             [](Scene& s) {
               add_node(s, {});
               add_node(s, {});
               // Drops the two roots that add_node just appended, leaving {0, 2}.
               s.roots.resize(2);
               // Nodes 3 and 4 are each other's only parent, so the two-parents check has nothing
               // to report and only the search from the roots reveals them.
               s.nodes[3].children = {4};
               s.nodes[4].children = {3};
             },
             "a node is unreachable from the roots"},
        Case{"normal_count", [](Scene& s) { prim(s).normals = std::vector<Vec3f>(7); },
             "mesh 0 NORMAL count differs from POSITION"},
        Case{"uv_count",
             [](Scene& s) {
               // The first set matches the 8 positions and the second does not, so checking the
               // first set alone would not be enough.
               prim(s).uv_sets = {std::vector<Vec2f>(8), std::vector<Vec2f>(3)};
             },
             "mesh 0 TEXCOORD count differs from POSITION"},
        Case{"weights_count", [](Scene& s) { prim(s).weights = std::vector<Vec4f>(2); },
             "mesh 0 JOINTS/WEIGHTS count differs from POSITION"},
        Case{"joints_alone", [](Scene& s) { prim(s).joints = std::vector<Joints4>(8); },
             "mesh 0 has joints without weights or the reverse"},
        Case{"morph_count",
             [](Scene& s) { prim(s).morph_targets.push_back({.normals = std::vector<Vec3f>(1)}); },
             "mesh 0 morph target count differs from POSITION"},
        Case{"seven_indices", [](Scene& s) { prim(s).indices.push_back(0); },
             "mesh 0 index count is not a multiple of 3"},
        Case{"index_past", [](Scene& s) { prim(s).indices[5] = 8; }, "mesh 0 index past the vertex count",
             false, true},
        Case{"points_with_indices", [](Scene& s) { prim(s).points = true; }, "mesh 0 points carry indices"},
        Case{"material_range", [](Scene& s) { prim(s).material = 1; }, "mesh 0 material out of range"},
        Case{"nan_position", [](Scene& s) { prim(s).positions[3][1] = std::nanf(""); },
             "mesh 0 has a non-finite position", false, true},
        Case{"mesh_weights", [](Scene& s) { s.meshes[0].weights = {0.5f}; },
             "mesh 0 weights do not match its targets"},
        Case{"morph_disagree",
             [](Scene& s) {
               // Works on a copy so that the first primitive keeps zero targets while the second
               // gets one.
               Primitive second = prim(s);
               second.morph_targets.resize(1);
               s.meshes[0].primitives.push_back(second);
             },
             "mesh 0 primitives disagree on morph target count"},
        Case{"skin_inverse_binds",
             [](Scene& s) {
               // Two joints with a single matrix; the joints themselves, nodes 0 and 1, are in
               // range.
               s.skins.push_back({.joints = {0, 1}, .inverse_binds = {kIdentity4}});
             },
             "skin 0 joints out of range or inverse binds missing"},
        Case{"joint_slot_past",
             [](Scene& s) {
               // This skin is complete, with slots 0 and 1 valid, so the fault can only come from
               // a vertex that names slot 2.
               s.skins.push_back({.joints = {0, 1}, .inverse_binds = {kIdentity4, kIdentity4}});
               s.nodes[0].skin = 0;
               prim(s).joints = std::vector<Joints4>(8, Joints4{0, 1, 0, 0});
               prim(s).weights = std::vector<Vec4f>(8, Vec4f{1, 0, 0, 0});
               (*prim(s).joints)[6][3] = 2;  // weight 0 still counts
             },
             "joint index past the skin's joint list"},
        Case{"texture_image", [](Scene& s) { s.textures[0].image = 1; }, "texture image out of range"},
        Case{"material_texture",
             [](Scene& s) { s.materials[0].specular = Specular{.colour_texture = TextureRef{.texture = 3}}; },
             "material texture out of range"},
        Case{"channel_node", [](Scene& s) { s.animations[0].channels[0].node = 3; },
             "channel node out of range"},
        Case{"weights_channel_no_mesh",
             [](Scene& s) { s.animations[0].channels[0].path = ChannelPath::weights; },
             "weights channel on a node without a mesh"},
        Case{"weights_channel_values",
             [](Scene& s) {
               // The box has no morph targets: a weights channel needs no values.
               s.animations[0].channels.push_back(
                   test::channel(0, ChannelPath::weights, Interpolation::linear, {0}, {1}));
             },
             "channel key and value counts differ"},
        Case{"cubic_values",
             [](Scene& s) { s.animations[0].channels[0].interpolation = Interpolation::cubic_spline; },
             "channel key and value counts differ"},
        Case{"decreasing_times",
             [](Scene& s) {
               s.animations[0].channels[0].times = {0, 2, 1};
               // Three keys x 3 components = 9 values, which keeps the counts right so that the
               // order of the times is what fails.
               s.animations[0].channels[0].values.resize(9);
             },
             "channel times are not non-decreasing"},
        Case{"nan_time", [](Scene& s) { s.animations[0].channels[0].times[1] = std::nanf(""); },
             "channel times are not non-decreasing"},
        Case{"default_animation", [](Scene& s) { s.default_animation = 1; },
             "default animation out of range"},
        Case{"splat_no_sh", [](Scene& s) { s.splat_clouds[0].sh.clear(); }, "splat attribute counts differ"},
        Case{"splat_opacity", [](Scene& s) { s.splat_clouds[0].opacities.pop_back(); },
             "splat attribute counts differ"}),
    [](const auto& info) { return info.param.name; });

TEST(Validate, EmptySceneAndAcceptedEdgesPass) {
  EXPECT_TRUE(validate(Scene{}).has_value());

  Scene s = base_scene();
  // Equal key times, a one-key cubic spline, a weights channel with no values,
  // a points primitive without UVs, a node with both mesh and splats.
  s.animations[0].channels[0].times = {0, 1, 1, 2};
  // Four keys x 3 components = 12 values.
  s.animations[0].channels[0].values.resize(12);
  s.animations[0].channels.push_back(test::channel(0, ChannelPath::weights, Interpolation::step, {0}, {}));
  s.animations[0].channels.push_back(
      test::channel(0, ChannelPath::scale, Interpolation::cubic_spline, {0}, std::vector<float>(9, 1.0f)));
  s.meshes[0].primitives.push_back(test::points_primitive({{0, 0, 0}}));
  // Cloud 0 is now placed twice, by node 0 and by node 2, which is allowed.
  s.nodes[0].splat_cloud = 0;
  s.images[0].source.value = ImageSource::Missing{};
  EXPECT_TRUE(validate(s).has_value());
}

TEST(Validate, DepthLimitCountsTheRootAsLevelOne) {
  for (const std::size_t depth : {1024u, 1025u}) {
    Scene s;
    add_node(s, {});
    // Each node hangs under the one before it, so the chain has exactly depth levels with node 0
    // as level one.
    for (std::size_t i = 1; i < depth; ++i) add_node(s, {}, i - 1);
    const auto result = validate(s);
    if (depth == 1024) {
      EXPECT_TRUE(result.has_value());
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().text, "node hierarchy deeper than 1024");
    }
  }
}

TEST(Validate, HierarchyErrorsInWalkOrder) {
  // Node 0 heads a chain one level too deep; node 1025 is a second root.
  // The walk takes the last root first, so the listing decides which fault
  // is met first.
  struct Case {
    std::vector<Index> roots;
    std::string_view error;
  } cases[] = {
      {{0, 1025, 1025}, "node graph has a cycle or a shared root"},
      {{1025, 1025, 0}, "node hierarchy deeper than 1024"},
  };
  // With {0, 1025, 1025} the walk meets node 1025 twice before it reaches the chain; with {1025,
  // 1025, 0} it goes down the chain first and stops at the depth limit.
  for (const Case& c : cases) {
    Scene s;
    add_node(s, {});
    for (std::size_t i = 1; i < 1025; ++i) add_node(s, {}, i - 1);
    add_node(s, {});
    // Confirms the numbering that the root lists above rely on before they replace this one.
    ASSERT_EQ(s.roots, (std::vector<Index>{0, 1025}));
    s.roots = c.roots;
    const auto result = validate(s);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().text, c.error);
  }
}

TEST(Validate, DrawTotalsMultiplyPlacementsAndInstances) {
  // 100,000,000 triangles placed twice reach the limit exactly; one more is over.
  DrawTotals totals;
  const DrawTotals mesh{100'000'000, 3, 0, 1};
  ASSERT_TRUE(add_draw_estimate(totals, mesh, 1).has_value());
  ASSERT_TRUE(add_draw_estimate(totals, mesh, 1).has_value());
  EXPECT_EQ(totals, (DrawTotals{200'000'000, 6, 0, 2}));

  // Each placement has 100,000,001 triangles: the first fits, the second brings the sum to
  // 200,000,002.
  DrawTotals over;
  ASSERT_TRUE(add_draw_estimate(over, {100'000'001, 0, 0, 1}, 1).has_value());
  const auto refused = add_draw_estimate(over, {100'000'001, 0, 0, 1}, 1);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().kind == DecodeFailure::Kind::declined);
  EXPECT_EQ(refused.error().reason, RefusalReason::oversized);
  EXPECT_EQ(refused.error().text,
            "draws 200000002 triangles with placements and instances multiplied out, over 200000000");

  // Saturation instead of wrapping; vertices are checked after triangles.
  DrawTotals huge;
  // 2^40 vertices x 2^40 instances is 2^80, which would wrap to 0 in 64 bits and pass; clamped to
  // 2^64 - 1 it is refused.
  const auto sat = add_draw_estimate(huge, {0, 1ull << 40, 0, 0}, 1ull << 40);
  ASSERT_FALSE(sat.has_value());
  EXPECT_EQ(
      sat.error().text,
      "draws 18446744073709551615 vertices with placements and instances multiplied out, over 600000000");
}

TEST(Validate, ZeroInstancesDrawNothingAndSplatsCountPerPlacement) {
  Scene s = base_scene();
  // Three empty lists agree in length, so zero instances are valid.
  s.nodes[0].set_instances(Instances{});
  EXPECT_TRUE(validate(s).has_value());
  // A cloud of 300M splats would be refused; validate uses the same totals.
  DrawTotals totals;
  // One placement of 300,000,000 stays under the limit of 500,000,000; the second makes
  // 600,000,000.
  ASSERT_TRUE(add_draw_estimate(totals, {0, 0, 300'000'000, 1}, 1).has_value());
  const auto refused = add_draw_estimate(totals, {0, 0, 300'000'000, 1}, 1);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text,
            "draws 600000000 points or splats with placements and instances multiplied out, over 500000000");
}

TEST(Validate, FallibleListsNameTheList) {
  const auto ok = filled_byte_list(5, 7, "collision grid");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, Bytes(5, 7));

  // The memory ceiling refuses a list that fits the address space.
  CeilingAllocator::set_soft_ceiling(CeilingAllocator::allocated() + 1000);
  const auto ceiling = try_zeroed_floats(1000, "splat scales");
  // Lifted before the assertions, because a failing ASSERT returns at once and would leave the
  // ceiling in force for later tests.
  CeilingAllocator::set_soft_ceiling(CeilingAllocator::kNoCeiling);
  ASSERT_FALSE(ceiling.has_value());
  EXPECT_EQ(ceiling.error().text, "splat scales: 1000 elements exceed the memory limit");

  // 2^62 floats take 2^64 bytes, a size that wraps to 0 in 64 bits, so the refusal must not depend
  // on the multiplied byte count.
  const auto refused = try_zeroed_floats(std::size_t{1} << 62, "splat opacities");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text, "splat opacities: 4611686018427387904 elements exceed the memory limit");
}

TEST(Allocation, ReservationsAndGrowthNameTheListWhenRefused) {
  std::vector<float> list;
  ASSERT_TRUE(try_reserve(list, 10, "positions"));
  EXPECT_GE(list.capacity(), 10u);
  EXPECT_EQ(try_reserve(list, std::uint64_t{1} << 62, "positions").error(),
            DecodeFailure::declined(RefusalReason::oversized,
                                    "positions: 4611686018427387904 elements exceed the memory limit"));

  // A full list grows to twice its length, unless the ceiling refuses that.
  std::vector<std::uint32_t> grown(3000);
  // Growth happens only in a full list, so the test needs capacity equal to length here.
  ASSERT_EQ(grown.capacity(), 3000u);
  // Doubling needs room for 6000 four-byte values, 24,000 bytes, far above the 1000 left.
  CeilingAllocator::set_soft_ceiling(CeilingAllocator::allocated() + 1000);
  const auto refused = try_grow(grown, "indices");
  CeilingAllocator::set_soft_ceiling(CeilingAllocator::kNoCeiling);
  EXPECT_EQ(refused.error(), DecodeFailure::declined(RefusalReason::oversized, "indices: 3000 elements"));
  // The same list grows once the ceiling is gone, so the refusal left it usable.
  ASSERT_TRUE(try_grow(grown, "indices"));
  EXPECT_EQ(grown.capacity(), 6000u);
}

// The whole-list scans see a failing value wherever it lies: in the four-
// value steps or the tail after them, at the limit's edges.
TEST(ListScans, FindTheFailingValueAnywhere) {
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  const float big = std::numeric_limits<float>::max();
  // The rows place the bad value in the first step of four, in the tail, in the last place of a
  // full second step, and alone. The largest floats, negative zero and a denormal must still count
  // as finite.
  const struct {
    std::vector<float> values;
    bool finite;
  } floats[] = {{{}, true},
                {{big, -big, 0, -0.0f, 1e-45f, 1, 2, 3, 4}, true},
                {{1, nan, 3, 4, 5}, false},
                {{1, 2, 3, 4, -inf}, false},
                {{1, 2, 3, 4, 5, 6, 7, inf}, false},
                {{nan}, false}};
  for (const auto& c : floats)
    EXPECT_EQ(all_finite(c.values), c.finite) << ::testing::PrintToString(c.values);

  // Values around 0x80000000 would fail under a signed comparison. The limit is 64 bits wide
  // because only 2^32 lets 0xFFFFFFFF pass as below it.
  const struct {
    std::vector<std::uint32_t> indices;
    std::uint64_t limit;
    bool below;
  } lists[] = {{{}, 0, true},
               {{0}, 0, false},
               {{0, 1, 2, 3, 4}, 5, true},
               {{0, 1, 5, 3, 4}, 5, false},
               {{0, 1, 2, 3, 5}, 5, false},
               {{0, 0x7FFFFFFFu, 0x80000000u, 1}, 0x80000001u, true},
               {{0, 0x7FFFFFFFu, 0x80000000u, 1}, 0x80000000u, false},
               {{1, 2, 3, 0xFFFFFFFFu}, 0xFFFFFFFFu, false},
               {{1, 2, 3, 0xFFFFFFFFu, 0}, std::uint64_t{1} << 32, true}};
  for (const auto& c : lists)
    EXPECT_EQ(all_below(c.indices, c.limit), c.below)
        << ::testing::PrintToString(c.indices) << " below " << c.limit;
}

}  // namespace
}  // namespace rovuvirod::scene
