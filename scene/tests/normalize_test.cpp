/*
 * Builds small scenes in memory, runs them through normalize and checks both the edited scene and
 * the notes left in the ConversionContext. The scene is changed in place, so expectations name
 * nodes by the order in which add_node appended them, counting from 0. A job and a context go in
 * with the scene: the job carries overrides such as the up axis or the clip, and a carried report
 * in the context switches some steps off. The name rule for LOD levels is checked by itself in a
 * table first.
 */
#include <cmath>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/scene_phases.h"
#include "scene_test_util.h"

namespace rovuvirod::scene::lib {
namespace {

using job::FeatureCategory;
using job::NoteCode;
using test::add_node;

TEST(ParseLodName, Table) {
  struct Case {
    const char* name;
    std::optional<std::pair<std::string, std::uint32_t>> expected;
  };
  // The stem comes back in lower case and only the last marker is split off, so "rock_lod_lod3" is
  // level 3 of "rock_lod". An empty stem is accepted, as are a plus sign and leading zeros.
  // 4294967295 is the largest 32-bit level; one more gives no result instead of wrapping to 0.
  const Case cases[] = {{"Tree_LOD1", std::pair{"tree", 1u}},
                        {"rock_lod_lod3", std::pair{"rock_lod", 3u}},
                        {"tree_lod+2", std::pair{"tree", 2u}},
                        {"tree_lod007", std::pair{"tree", 7u}},
                        {"_lod4294967295", std::pair{"", 4294967295u}},
                        {"tree_lod", std::nullopt},
                        {"tree_lod-1", std::nullopt},
                        {"tree_lod+", std::nullopt},
                        {"tree_lod4294967296", std::nullopt},
                        {"tree_lod1a", std::nullopt},
                        {"treelod1", std::nullopt}};
  for (const Case& c : cases) EXPECT_EQ(parse_lod_name(c.name), c.expected) << c.name;
}

Node named_mesh(const std::string& name, Index mesh = 0) {
  Node n;
  n.name = name;
  n.mesh = mesh;
  return n;
}

// Every mesh is the same unit box centred on the origin, so tests can tell meshes apart only by
// index, and none of them is far enough out to be recentred.
Scene cube_meshes(std::size_t count) {
  Scene s;
  for (std::size_t i = 0; i < count; ++i)
    s.meshes.push_back({.primitives = {test::box_primitive({0, 0, 0}, {1, 1, 1})}});
  return s;
}

// Keeps the order in which the notes were written, which the callers compare. The subject is
// preferred, the detail is the fallback, and a note with neither still yields an entry with an
// empty string.
std::vector<std::pair<NoteCode, std::string>> excluded_notes(const job::ConversionContext& ctx) {
  std::vector<std::pair<NoteCode, std::string>> out;
  for (const job::Note& n : ctx.notes)
    if (n.category == FeatureCategory::excluded)
      out.emplace_back(n.code, n.subject.value_or(n.detail.value_or("")));
  return out;
}

// The helper prefix is matched by case, so "ucx_box" stays while "UCX_" goes, but LOD stems are
// compared without case, so the three rocks form one family. Only levels coarser than the finest
// sibling go: the two "a_lod1" nodes are equally fine and both stay. "UCX_tree_lod1" would pass
// both rules and is noted once, as a collision helper.
TEST(Normalize, ExclusionMarksHelpersAndCoarserLods) {
  Scene s = cube_meshes(7);
  const Index group = add_node(s, {});
  add_node(s, named_mesh("Rock_LOD0", 0), group);
  add_node(s, named_mesh("rock_lod1", 1), group);
  add_node(s, named_mesh("ROCK_lod2", 2), group);
  add_node(s, named_mesh("a_lod1", 3), group);
  add_node(s, named_mesh("a_lod1", 3), group);
  const Index hull = add_node(s, named_mesh("UCX_tree_lod1", 4));
  add_node(s, named_mesh("UBX_inner", 5), hull);  // removed with its parent, no note of its own
  add_node(s, named_mesh("ucx_box", 6));
  add_node(s, named_mesh("SOCKET", 6));
  add_node(s, named_mesh("UCX_", 6));
  job::ConversionContext ctx;
  ASSERT_TRUE(normalize(s, {}, ctx).has_value());

  // The walk pops the last root first.
  EXPECT_THAT(excluded_notes(ctx),
              ::testing::ElementsAre(std::pair{NoteCode::collision_helper, std::string("UCX_")},
                                     std::pair{NoteCode::collision_helper, std::string("UCX_tree_lod1")},
                                     std::pair{NoteCode::lod_level, std::string("ROCK_lod2")},
                                     std::pair{NoteCode::lod_level, std::string("rock_lod1")}));
  // The group is node 0, so the rocks are 1 to 3, the hull is 6 and its child is 7. Exclusion
  // takes the mesh away but erases no node, which is why these indices still hold after the call.
  for (Index removed : {2u, 3u, 6u, 7u, 10u}) EXPECT_FALSE(s.nodes[removed].mesh.has_value()) << removed;
  for (Index kept : {1u, 4u, 5u, 8u, 9u}) EXPECT_TRUE(s.nodes[kept].mesh.has_value()) << kept;
  // Meshes 1, 2, 4 and 5 lost every user and are dropped; the rest renumbered.
  EXPECT_EQ(s.meshes.size(), 3u);
  // Meshes 0, 3 and 6 survive and become 0, 1 and 2, so the node that used mesh 6 must now name 2.
  EXPECT_EQ(s.nodes[8].mesh, 2u);
  EXPECT_EQ(s.nodes[7].name, "UBX_inner");  // the node itself stays
}

// The lamp has no mesh and does not count as something drawn. Removing the hull would leave an
// empty picture, so the exclusion is given up as a whole and a single note reports how many
// subtrees were kept.
TEST(Normalize, ExclusionIsSkippedWhenNothingElseDraws) {
  Scene s = cube_meshes(1);
  add_node(s, named_mesh("UCX_hull"));
  Node empty;
  empty.name = "lamp";
  add_node(s, empty);
  job::ConversionContext ctx;
  ASSERT_TRUE(normalize(s, {}, ctx).has_value());
  ASSERT_EQ(ctx.notes.size(), 1u);
  EXPECT_EQ(ctx.notes[0].code, NoteCode::exclusions_skipped);
  EXPECT_EQ(ctx.notes[0].detail, "1 helper or LOD subtrees kept");
  EXPECT_TRUE(s.nodes[0].mesh.has_value());
}

TEST(Normalize, NothingDrawableIsRefused) {
  Scene s;
  // Each primitive fails to draw for its own reason: the first has no data at all, the second is a
  // point list without points, and the third has two indices, one short of a triangle. A mesh on a
  // node is therefore not enough to count as drawable.
  s.meshes.push_back({.primitives = {Primitive{}, test::points_primitive({})}});
  Primitive two = test::triangle_primitive({0, 0, 0}, {1, 0, 0}, {0, 1, 0});
  two.indices.resize(2);
  s.meshes[0].primitives.push_back(two);
  add_node(s, named_mesh("thing"));
  job::ConversionContext ctx;
  const auto result = normalize(s, {}, ctx);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), job::JobFailure::declined(job::RefusalReason::no_renderable_geometry,
                                                      "nothing drawable after exclusions"));
  // A scene without any node ends in a refusal too, not in an empty success.
  Scene empty;
  EXPECT_FALSE(normalize(empty, {}, ctx).has_value());
}

// Quaternions are stored x, y, z, w. {1, 0, 0, 0} is thus a half turn about x, which takes -Y to
// +Y, and {-h, 0, 0, h} is a quarter turn of -90 degrees about x, which takes +Z to +Y.
TEST(Normalize, UpAxisOverride) {
  struct Case {
    Axis axis;
    Mat3d basis;
    std::optional<Quatd> rotation;  // none: no node is added
  };
  const double h = std::sqrt(0.5);
  const Case cases[] = {{Axis::pos_y, kIdentity3, std::nullopt},
                        {Axis::neg_y, kIdentity3, Quatd{1, 0, 0, 0}},
                        {Axis::pos_z, kIdentity3, Quatd{-h, 0, 0, h}},
                        // A splat basis diag(1, -1, -1) turns -Y into +Y already.
                        {Axis::neg_y, {1, 0, 0, 0, -1, 0, 0, 0, -1}, std::nullopt}};
  for (const Case& c : cases) {
    Scene s = cube_meshes(1);
    add_node(s, named_mesh("a"));
    add_node(s, named_mesh("b"));
    s.basis = c.basis;
    job::Job job;
    job.view = job::ViewOverride{.presentation_class = {}, .start = {}, .up_axis = c.axis};
    job::ConversionContext ctx;
    ASSERT_TRUE(normalize(s, job, ctx).has_value());
    // The override is recorded even when the axis already points up and no node had to be added.
    EXPECT_EQ(s.up_axis_override, c.axis);
    if (!c.rotation) {
      EXPECT_EQ(s.nodes.size(), 2u);
      continue;
    }
    // The turning node is appended, so nodes 0 and 1 keep their indices. It becomes the only root
    // and adopts the former roots in their order, which turns the whole scene at once.
    ASSERT_EQ(s.nodes.size(), 3u);
    EXPECT_EQ(s.nodes[2].name, "up axis override");
    EXPECT_EQ(s.roots, (std::vector<Index>{2}));
    EXPECT_EQ(s.nodes[2].children, (std::vector<Index>{0, 1}));
    for (int i = 0; i < 4; ++i) EXPECT_DOUBLE_EQ(s.nodes[2].rotation[i], (*c.rotation)[i]);
  }
}

// Without the carried report "a_lod1" would lose its mesh to the finer "a_lod0", and -Y would add
// a node. A default-constructed report is enough to stop both, so its presence decides and not its
// contents.
TEST(Normalize, CarriedReportSkipsExclusionAndUpAxis) {
  Scene s = cube_meshes(1);
  add_node(s, named_mesh("a_lod0"));
  add_node(s, named_mesh("a_lod1"));
  job::Job job;
  job.view = job::ViewOverride{.presentation_class = {}, .start = {}, .up_axis = Axis::neg_y};
  job::ConversionContext ctx;
  ctx.carried_report = std::make_unique<job::ConvertedReport>();
  ASSERT_TRUE(normalize(s, job, ctx).has_value());
  EXPECT_TRUE(s.nodes[1].mesh.has_value());
  EXPECT_EQ(s.nodes.size(), 2u);
  EXPECT_FALSE(s.up_axis_override.has_value());
}

// A scene moves when its centre is further out than 4r, or further than a fixed limit whatever its
// size. Edge 5 gives 4r of about 17, well under 100, so it moves. Edge 100000 gives 4r of about
// 346410, far more than 10001, so only the fixed limit can explain that move.
TEST(Normalize, RecentringFromTheWorkedExamples) {
  struct Case {
    double edge;
    Vec3d centre;
    bool recentred;
  };
  // Edge 5 at 100: r = 2.5 sqrt 3, 4r < 100. Edge 1000 at 2000: 4r ~ 3464.
  // A centre 10001 away is always moved.
  for (const Case& c :
       {Case{5, {100, 0, 0}, true}, Case{1000, {2000, 0, 0}, false}, Case{100000, {0, 10001, 0}, true}}) {
    Scene s;
    s.meshes.push_back({.primitives = {test::box_primitive({0, 0, 0}, {c.edge, c.edge, c.edge})}});
    Node n = named_mesh("cube");
    n.translation = c.centre;
    add_node(s, n);
    job::ConversionContext ctx;
    ASSERT_TRUE(normalize(s, {}, ctx).has_value());
    if (c.recentred) {
      // The removed shift is kept in origin_offset, so the position in the source can still be
      // recovered.
      EXPECT_EQ(s.origin_offset, c.centre);
      EXPECT_EQ(s.nodes[0].translation, (Vec3d{0, 0, 0}));
    } else {
      EXPECT_FALSE(s.origin_offset.has_value());
      EXPECT_EQ(s.nodes[0].translation, c.centre);
    }
  }
}

// A translation key replaces the node's own translation, so keys of a moved root need the same
// shift or the animation would jump back to 100. The child's keys are relative to its parent and
// already follow it; shifting them would move the child twice.
TEST(Normalize, RecentringShiftsRootTranslationKeysOnly) {
  Scene s = cube_meshes(1);
  Node root = named_mesh("cube");
  root.translation = {100, 0, 0};
  add_node(s, root);
  const Index child = add_node(s, {}, 0);
  Animation a;
  a.channels.push_back(test::channel(0, ChannelPath::translation, Interpolation::linear, {0, 1},
                                     {100, 0, 0, 101, 0, 0, 7}));  // a partial group stays
  a.channels.push_back(test::channel(child, ChannelPath::translation, Interpolation::step, {0}, {100, 0, 0}));
  // One target per clip: the cubic spline goes in a second clip.
  Animation b;
  // Each cubic spline key holds an in-tangent, a value and an out-tangent. Only the values move,
  // 100 to 0 and 102 to 2; tangents are rates of change, which a constant shift leaves alone.
  b.channels.push_back(test::channel(0, ChannelPath::translation, Interpolation::cubic_spline, {0, 1},
                                     {1, 1, 1, 100, 2, 3, 1, 1, 1, 4, 4, 4, 102, 5, 6, 4, 4, 4}));
  s.animations = {a, b};
  job::ConversionContext ctx;
  ASSERT_TRUE(normalize(s, {}, ctx).has_value());
  EXPECT_EQ(s.origin_offset, (Vec3d{100, 0, 0}));
  EXPECT_THAT(s.animations[0].channels[0].values, ::testing::ElementsAre(0, 0, 0, 1, 0, 0, 7));
  EXPECT_THAT(s.animations[0].channels[1].values, ::testing::ElementsAre(100, 0, 0));
  EXPECT_THAT(s.animations[1].channels[0].values,
              ::testing::ElementsAre(1, 1, 1, 0, 2, 3, 1, 1, 1, 4, 4, 4, 2, 5, 6, 4, 4, 4));
}

Node splat_node(Index cloud) {
  Node n;
  n.splat_cloud = cloud;
  return n;
}

TEST(Normalize, SplatMergeBakesPlacements) {
  // One splat node alone: no merge.
  {
    Scene s;
    s.splat_clouds.push_back(test::splat_cloud({{0, 0, 0}}));
    add_node(s, splat_node(0));
    job::ConversionContext ctx;
    ASSERT_TRUE(normalize(s, {}, ctx).has_value());
    EXPECT_EQ(s.nodes.size(), 1u);
  }
  // Two placements, a cloud of 16 lists and one of 1, a rotated and scaled
  // parent, and instances that do not multiply the splats.
  Scene s;
  SplatCloud rich = test::splat_cloud({{1, 0, 0}}, 0.5f);
  // The merged cloud needs one list count for all its splats. It takes the smaller, so 16 lists
  // next to a cloud of 1 leave 1.
  rich.sh.resize(16, rich.sh[0]);
  rich.antialiased = true;
  rich.colour_space = "lin_rec709_display";
  s.splat_clouds.push_back(rich);
  s.splat_clouds.push_back(test::splat_cloud({{0, 0, 2}, {0, 0, 3}}));
  Node turned = splat_node(0);
  turned.rotation = {0, std::sqrt(0.5), 0, std::sqrt(0.5)};  // 90 degrees about y
  turned.scale = {2, 1, 1};
  add_node(s, turned);
  Node plain = splat_node(1);
  // Three instances of a two-splat cloud would make six splats if they were multiplied out. The
  // merged size of 3 is 1 + 2, so the instances are ignored.
  plain.set_instances(Instances{std::vector<Vec3f>(3), std::vector<Vec4f>(3, Vec4f{0, 0, 0, 1}),
                                std::vector<Vec3f>(3, Vec3f{1, 1, 1})});
  add_node(s, plain);
  job::ConversionContext ctx;
  ASSERT_TRUE(normalize(s, {}, ctx).has_value());

  ASSERT_EQ(s.splat_clouds.size(), 1u);
  const SplatCloud& merged = s.splat_clouds[0];
  EXPECT_EQ(merged.size(), 3u);
  EXPECT_EQ(merged.sh.size(), 1u);
  EXPECT_EQ(merged.colour_space, "lin_rec709_display");
  EXPECT_EQ(merged.antialiased, true);
  // (1, 0, 0) scaled by 2 then turned about y lands on (0, 0, -2).
  EXPECT_NEAR(merged.positions[0][0], 0, 1e-6);
  EXPECT_NEAR(merged.positions[0][2], -2, 1e-6);
  EXPECT_FLOAT_EQ(merged.scales[0][0], 1.0f);  // 0.5 x |2|
  EXPECT_FLOAT_EQ(merged.rotations[0][1], std::sqrt(0.5f));
  // Splats follow the order of the nodes, then their order within a cloud: index 2 is the second
  // splat of the unturned node.
  EXPECT_EQ(merged.positions[2], (Vec3f{0, 0, 3}));
  EXPECT_EQ(s.nodes.back().name, "splats");
  EXPECT_EQ(s.roots.back(), s.nodes.size() - 1);
  EXPECT_FALSE(s.nodes[0].splat_cloud.has_value());
  ASSERT_EQ(ctx.notes.size(), 1u);
  EXPECT_EQ(ctx.notes[0].code, NoteCode::splat_placements_baked);
  EXPECT_EQ(ctx.notes[0].detail,
            "2 splat placements merged into one cloud; a non-uniform scale under a rotation is "
            "approximated");
}

// The chosen clip is moved to the front and the others keep their order: idle, walk, run becomes
// run, idle, walk.
TEST(Normalize, ClipSelectionMovesTheDefaultFirst) {
  Scene s = cube_meshes(1);
  add_node(s, named_mesh("cube"));
  for (const char* name : {"idle", "walk", "run"}) s.animations.push_back({.name = std::string(name)});
  job::Job job;
  job.selection.clip = "run";
  job.selection.time_seconds = 0.25;
  job::ConversionContext ctx;
  ASSERT_TRUE(normalize(s, job, ctx).has_value());
  EXPECT_EQ(s.default_animation, 0u);
  EXPECT_EQ(s.animations[0].name, "run");
  EXPECT_EQ(s.animations[1].name, "idle");
  EXPECT_EQ(s.animations[2].name, "walk");
  EXPECT_EQ(s.opening_time, 0.25f);

  job.selection.clip = "swim";
  job.selection.time_seconds.reset();
  // The list is now run, idle, walk, so default 1 is idle. No clip is called "swim", and the
  // scene's own default is moved to the front instead. The opening time of the first run must not
  // survive a job that sets none.
  s.default_animation = 1;
  ASSERT_TRUE(normalize(s, job, ctx).has_value());
  EXPECT_EQ(s.animations[0].name, "idle");
  EXPECT_FALSE(s.opening_time.has_value());
}

TEST(Normalize, VertexColourOnlyAssetsAreDrawnUnlit) {
  Scene s = cube_meshes(1);
  s.meshes[0].primitives[0].colours = std::vector<Vec4f>(8, Vec4f{1, 0, 0, 1});
  s.materials.push_back({.name = std::string("paint")});
  // The copy shares the colours, so the two primitives differ only in material: the first has none
  // and receives the new one, the second keeps "paint", which is made unlit.
  s.meshes[0].primitives.push_back(s.meshes[0].primitives[0]);
  s.meshes[0].primitives[1].material = 0;
  add_node(s, named_mesh("cube"));
  // Copied before normalize edits the scene, so the second half starts from the same input.
  Scene textured = s;
  job::ConversionContext ctx;
  ASSERT_TRUE(normalize(s, {}, ctx).has_value());
  ASSERT_EQ(s.materials.size(), 2u);
  EXPECT_TRUE(s.materials[0].unlit);
  EXPECT_EQ(s.materials[1].name, "vertex color");
  EXPECT_TRUE(s.materials[1].unlit);
  EXPECT_EQ(s.materials[1].metallic_factor, 0);
  EXPECT_EQ(s.meshes[0].primitives[0].material, 1u);
  ASSERT_EQ(ctx.notes.size(), 1u);
  EXPECT_EQ(ctx.notes[0].code, NoteCode::vertex_colour_unlit);
  EXPECT_EQ(ctx.notes[0].detail, "vertex-color-only asset drawn unlit");

  // Any texture reference, even an unused one, stops the adaptation.
  textured.materials.push_back({.emissive_texture = TextureRef{}});
  textured.textures.push_back({});
  textured.images.push_back({});
  // A new context, since the first one already holds the unlit note and would spoil the check for
  // no notes.
  job::ConversionContext ctx2;
  ASSERT_TRUE(normalize(textured, {}, ctx2).has_value());
  EXPECT_FALSE(textured.materials[0].unlit);
  EXPECT_TRUE(ctx2.notes.empty());
}

}  // namespace
}  // namespace rovuvirod::scene::lib
