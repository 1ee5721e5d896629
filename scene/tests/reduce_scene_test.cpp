// The reducer's scene-wide steps: morph and clip budgets, the opening pose,
// merging for the draw-call budget and tangent generation.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "reduce/reduce.h"
#include "reduce_test_util.h"
#include "rovuvirod/scene/pose.h"
#include "scene_test_util.h"

namespace rovuvirod::scene::reduce {
namespace {

using ::testing::ElementsAre;
using ::testing::FloatNear;
using ::testing::Pointwise;

// Each note becomes "code[subject]: detail". The brackets appear only when there is a subject, and
// an absent detail leaves the text ending in ": ". The tests compare these strings whole and in
// order, so a change of wording or order in a note fails them.
std::vector<std::string> notes(const job::ConversionContext& ctx) {
  std::vector<std::string> out;
  for (const job::Note& n : ctx.notes)
    out.push_back(std::string(job::name(n.code)) + (n.subject ? "[" + *n.subject + "]" : "") + ": " +
                  n.detail.value_or(""));
  return out;
}

// A box whose three targets move its vertices by 3, 1 and 2, each with
// position, normal and tangent deltas: 3 x 3 x 8 x 12 = 864 morph bytes.
Scene morph_scene() {
  Primitive p = test::box_primitive({0, 0, 0}, {1, 1, 1});
  for (float d : {3.0f, 1.0f, 2.0f}) {
    MorphTarget t;
    t.positions = std::vector<Vec3f>(8, Vec3f{0, d, 0});
    t.normals = std::vector<Vec3f>(8, Vec3f{0, 0, 0});
    t.tangents = std::vector<Vec3f>(8, Vec3f{0, 0, 0});
    p.morph_targets.push_back(t);
  }
  Scene s = test::mesh_scene({p});
  s.meshes[0].weights = {0.1f, 0.2f, 0.3f};
  s.meshes[0].target_names = {"a", "b", "c"};
  s.nodes[0].set_weights({1, 2, 3});
  // The copy is taken once weights and names are set, then cut to one target with one weight. That
  // target has three lists of 8 x 12 bytes, so it adds 288 bytes and the scene holds 864 + 288 =
  // 1152 morph bytes.
  s.meshes.push_back(s.meshes[0]);  // drawn by node 1, never trimmed
  Node other;
  other.mesh = 1;
  test::add_node(s, other);
  s.meshes[1].primitives[0].morph_targets.resize(1);
  s.meshes[1].weights = {0.5f};
  Animation clip;
  // Weight values lie key by key, one per target: 1, 2, 3 at time 0 and 4, 5, 6 at time 1. Node
  // 1's channel has a single value per key because its mesh has a single target.
  clip.channels.push_back(
      test::channel(0, ChannelPath::weights, Interpolation::linear, {0, 1}, {1, 2, 3, 4, 5, 6}));
  clip.channels.push_back(test::channel(1, ChannelPath::weights, Interpolation::linear, {0, 1}, {7, 8}));
  s.animations.push_back(clip);
  return s;
}

// Every budget here is the exact size of what should stay, so a total equal to the budget has to
// count as fitting. The budget covers both meshes together.
TEST(MorphBudget, DropsTangentsThenNormalsThenTheLeastDisplacedTargets) {
  struct Case {
    std::uint64_t budget;
    bool tangents, normals;
    std::size_t targets;
    // The expected notes in the order they are made, as the notes helper spells them.
    std::vector<std::string> notes;
  };
  // One note covers both kinds of delta and appears only once the normals go. Losing the tangents
  // alone, as at 576 + 192 = 768 bytes, leaves no note.
  const std::string normals_note =
      "morph_normals_dropped: morph normal and tangent deltas dropped to meet the morph budget";
  const Case cases[] = {
      {864 + 288, true, true, 3, {}},  // mesh 1 adds one target of three lists
      {576 + 192, false, true, 3, {}},
      {288 + 96, false, false, 3, {normals_note}},
      {192,
       false,
       false,
       1,
       {normals_note,
        "morph_targets_dropped: 2 morph targets with the least displacement dropped to meet the "
        "morph budget"}},
  };
  for (const Case& c : cases) {
    Scene s = morph_scene();
    job::ConversionContext ctx;
    fit_morph_budget(s, c.budget, ctx);
    const auto& targets = s.meshes[0].primitives[0].morph_targets;
    SCOPED_TRACE(c.budget);
    // This has to stop the test on a mismatch, since the checks below read the first target.
    ASSERT_EQ(targets.size(), c.targets);
    EXPECT_EQ(targets[0].tangents.has_value(), c.tangents);
    EXPECT_EQ(targets[0].normals.has_value(), c.normals);
    EXPECT_EQ(notes(ctx), c.notes);
  }
  // The last case kept target 0 (displacement 3) and trimmed its companions.
  Scene s = morph_scene();
  job::ConversionContext ctx;
  // 192 bytes hold two position lists of 96 bytes, one for each mesh. Mesh 0 therefore keeps one
  // target of its three, and everything that runs parallel to its targets must shrink with it.
  fit_morph_budget(s, 192, ctx);
  EXPECT_EQ((*s.meshes[0].primitives[0].morph_targets[0].positions)[0], (Vec3f{0, 3, 0}));
  EXPECT_THAT(s.meshes[0].weights, ElementsAre(0.1f));
  EXPECT_THAT(s.meshes[0].target_names, ElementsAre("a"));
  EXPECT_THAT(s.nodes[0].weights(), ElementsAre(1));
  // The values are cut inside each key: 1, 2, 3, 4, 5, 6 with only target 0 kept leaves 1 and 4.
  // Cutting the list as a whole would mix up the keys.
  EXPECT_THAT(s.animations[0].channels[0].values, ElementsAre(1, 4));
  EXPECT_THAT(s.animations[0].channels[1].values, ElementsAre(7, 8));  // another mesh's node
  EXPECT_EQ(s.meshes[1].primitives[0].morph_targets.size(), 1u);
}

// A budget of zero leaves no room for any target of either mesh. Both weight channels then have
// nothing to drive and are removed, while the clip itself stays in the list, now without channels.
TEST(MorphBudget, EveryTargetGoneRemovesTheWeightChannels) {
  Scene s = morph_scene();
  job::ConversionContext ctx;
  fit_morph_budget(s, 0, ctx);
  EXPECT_TRUE(s.meshes[0].primitives[0].morph_targets.empty());
  EXPECT_TRUE(s.animations[0].channels.empty());
}

// The seven values hold two whole records of three, so the trailing 7 is left out even where the
// mask would keep its position. Mask 1, 0, 1 picks 1 and 3, then 4 and 6. A mask shorter than the
// record drops the positions it does not reach.
TEST(MaskedRecords, KeepMaskedPositionsOfWholeRecords) {
  const std::vector<float> values = {1, 2, 3, 4, 5, 6, 7};
  const std::uint8_t one_zero_one[] = {1, 0, 1}, first[] = {1}, none[] = {0, 0, 0};
  EXPECT_THAT(keep_masked_per_record(values, 3, one_zero_one), ElementsAre(1, 3, 4, 6));
  EXPECT_THAT(keep_masked_per_record(values, 3, first), ElementsAre(1, 4));
  EXPECT_TRUE(keep_masked_per_record(values, 3, none).empty());
  std::vector<float> list = {1, 2, 3};
  // The count given is the length the list must have for the mask to apply. The first call
  // shortens the list to two, so the same call again no longer matches and does nothing.
  keep_masked(3, one_zero_one, list);
  EXPECT_THAT(list, ElementsAre(1, 3));
  keep_masked(3, one_zero_one, list);  // another length: unchanged
  EXPECT_THAT(list, ElementsAre(1, 3));
}

TEST(ClipBudget, CountsBytesPerKeyAndPath) {
  Scene s = morph_scene();
  Animation a;
  // The value lists are left empty on purpose: the size must come from the number of keys, the
  // path, the interpolation and the node's target count, not from the stored values.
  a.channels.push_back(test::channel(0, ChannelPath::translation, Interpolation::linear, {0, 1}, {}));
  a.channels.push_back(test::channel(0, ChannelPath::rotation, Interpolation::cubic_spline, {0, 1, 2}, {}));
  a.channels.push_back(test::channel(0, ChannelPath::weights, Interpolation::step, {0, 1}, {}));
  // Each key has 4 bytes of time. A translation adds 12 bytes, a rotation 8, tripled for a cubic
  // spline's two tangents and value, and weights 4 for each of mesh 0's three targets. That makes
  // 32 + 84 + 32 = 148 bytes.
  EXPECT_EQ(clip_bytes(s, a), (12 + 4) * 2 + (3 * 8 + 4) * 3 + (4 * 3 + 4) * 2);
}

TEST(ClipBudget, ResamplesEveryClipThenDropsTheLargest) {
  Scene s;
  test::add_node(s, Node{});
  // Keys are spread evenly from 0 to the span, both ends included, so there must be at least two
  // or the division by keys - 1 breaks down. A translation key costs 16 bytes.
  auto clip = [](std::size_t keys, float span, const char* name) {
    Animation a;
    a.name = name;
    std::vector<float> times, values;
    for (std::size_t i = 0; i < keys; ++i) {
      times.push_back(span * float(i) / float(keys - 1));
      values.insert(values.end(), {float(i), 0, 0});
    }
    a.channels.push_back(test::channel(0, ChannelPath::translation, Interpolation::linear, times, values));
    return a;
  };
  s.animations = {clip(100, 0.5f, "long"), clip(2, 1.0f, "short"), clip(50, 0.5f, "mid")};
  s.default_animation = 0;
  // Read before the resampling, which replaces the key times, so that the end of the clip can be
  // compared exactly afterwards.
  const float last = s.animations[0].channels[0].times.back();

  job::ConversionContext ctx;
  // The budget is the exact size at 30 fps: 16 keys for each half-second clip and 2 for the short
  // one. A full second at 30 fps would take 31 keys, so the short clip keeps the fewer keys it
  // has.
  fit_clip_budget(s, 16 * (16 + 2 + 16), ctx);
  EXPECT_EQ(s.animations[0].channels[0].times.size(), 16u);  // ceil(0.5 x 30) + 1
  EXPECT_EQ(s.animations[0].channels[0].times.back(), last);
  EXPECT_EQ(s.animations[0].channels[0].values.size(), 48u);
  // The rate is recorded on each clip, even on the short one that gained no keys.
  for (const Animation& a : s.animations) EXPECT_EQ(a.resampled_fps, 30.0);
  EXPECT_EQ(ctx.resampled_fps, 30.0);
  EXPECT_TRUE(ctx.notes.empty());

  // Over even at 5 fps: the largest clip that is not the default goes first,
  // the default only when the rest is not enough.
  job::ConversionContext drop;
  // This goes on from the clips already resampled above. At 5 fps a half-second clip takes
  // ceil(2.5) + 1 = 4 keys, so the three need 64 + 64 + 32 = 160 bytes against a budget of 96.
  // Dropping one of the large clips meets it exactly.
  fit_clip_budget(s, 16 * 4 + 16 * 2, drop);  // 4 keys each at 5 fps, but the short clip's 2
  EXPECT_EQ(drop.resampled_fps, 5.0);
  EXPECT_THAT(notes(drop), ElementsAre("clip_dropped[mid]: over the animation budget at 5 fps"));
  ASSERT_EQ(s.animations.size(), 2u);
  // The default is stored as an index. The dropped clip stood after it, so the index still names
  // the same clip.
  EXPECT_EQ(s.default_animation, 0u);
  job::ConversionContext all;
  // With no bytes at all both remaining clips go, the default included, each with a note of its
  // own. The default index must be cleared too, or it would point into an empty list.
  fit_clip_budget(s, 0, all);
  EXPECT_TRUE(s.animations.empty());
  EXPECT_FALSE(s.default_animation.has_value());
  EXPECT_EQ(all.notes.size(), 2u);
}

// A skinned node, a morphed node and an instanced node under an animation.
Scene posed_scene() {
  Scene s;
  Primitive skinned = test::triangle_primitive({0, 0, 0}, {1, 0, 0}, {0, 1, 0});
  skinned.normals = std::vector<Vec3f>(3, Vec3f{0, 0, 1});
  skinned.joints = std::vector<Joints4>(3, Joints4{0, 0, 0, 0});
  skinned.weights = std::vector<Vec4f>(3, Vec4f{1, 0, 0, 0});
  s.meshes.push_back({.primitives = {skinned}});
  Primitive morphed = test::triangle_primitive({0, 0, 0}, {1, 0, 0}, {0, 1, 0});
  morphed.normals = std::vector<Vec3f>(3, Vec3f{0, 0, 1});
  morphed.tangents = std::vector<Vec4f>(3, Vec4f{1, 0, 0, 1});
  MorphTarget t;
  t.positions = std::vector<Vec3f>(3, Vec3f{0, 0, 2});
  // With the mesh weight at 1 the whole delta applies, and (0, 0, 1) + (0, 0, -1) has no direction
  // left to normalise.
  t.normals = std::vector<Vec3f>(3, Vec3f{0, 0, -1});  // cancels the normal: (0, 1, 0)
  morphed.morph_targets.push_back(t);
  s.meshes.push_back({.primitives = {morphed}, .weights = {1.0f}});

  // The joint rests at y = 5 but the clip puts it at 7 on its first key, at time 1, and at 9 on
  // its last. The three heights tell the rest pose, the opening pose and the end apart. Nodes are
  // numbered in the order added: joint 0, body 1, morph 2, crowd 3.
  Node joint = test::translated({0, 5, 0});
  const Index j = test::add_node(s, joint);
  Node body;
  body.mesh = 0;
  body.skin = 0;
  test::add_node(s, body);
  s.skins.push_back({.joints = {j}, .inverse_binds = {kIdentity4}});
  Node morph;
  morph.mesh = 1;
  test::add_node(s, morph);
  Node crowd;
  crowd.name = "crowd";
  // The crowd draws the same mesh as the morph node, so baking one must not disturb what the other
  // draws.
  crowd.mesh = 1;
  crowd.set_instances(
      Instances{{{1, 0, 0}, {2, 0, 0}}, {{0, 0, 0, 1}, {0, 0, 0, 1}}, {{1, 1, 1}, {1, 1, 1}}});
  test::add_node(s, crowd);
  Animation a;
  a.channels.push_back(
      test::channel(j, ChannelPath::translation, Interpolation::linear, {1, 2}, {0, 7, 0, 0, 9, 0}));
  s.animations.push_back(a);
  s.default_animation = 0;
  return s;
}

TEST(OpeningPose, BakesSkinsMorphsAndInstancesAtTheFirstFrame) {
  Scene s = posed_scene();
  // All primitives start out marked as welded, so that the check below shows baking takes the mark
  // off.
  for (Mesh& m : s.meshes)
    for (Primitive& p : m.primitives) p.welded = true;
  job::ConversionContext ctx;
  bake_opening_pose(s, ctx);
  EXPECT_TRUE(s.animations.empty() && s.skins.empty());
  EXPECT_EQ(s.nodes[0].translation, (Vec3d{0, 7, 0}));  // the joint at t = 1
  // The skinned triangle now sits where the joint put it, without a skin.
  const Primitive& body = s.meshes[*s.nodes[1].mesh].primitives[0];
  EXPECT_FALSE(s.nodes[1].skin.has_value());
  EXPECT_FALSE(body.joints.has_value());
  // The inverse bind is the identity and the joint carries the full weight, so the vertex (1, 0,
  // 0) simply moves up by the joint's 7.
  EXPECT_EQ(body.positions[1], (Vec3f{1, 7, 0}));
  EXPECT_FALSE(body.welded);  // its positions moved
  // The morph is applied, the normal falls back to up, the tangents go.
  const Primitive& morph = s.meshes[*s.nodes[2].mesh].primitives[0];
  EXPECT_EQ(morph.positions[0], (Vec3f{0, 0, 2}));
  EXPECT_EQ((*morph.normals)[0], (Vec3f{0, 1, 0}));
  EXPECT_TRUE(morph.morph_targets.empty());
  EXPECT_FALSE(morph.tangents.has_value());
  // The instances became named children drawing the unbaked mesh.
  EXPECT_FALSE(s.nodes[3].mesh.has_value());
  ASSERT_EQ(s.nodes[3].children.size(), 2u);
  // Instances are numbered from zero in the child names, so the second one is "crowd#1".
  const Node& second = s.nodes[s.nodes[3].children[1]];
  EXPECT_EQ(second.name, "crowd#1");
  EXPECT_EQ(second.translation, (Vec3d{2, 0, 0}));
  EXPECT_TRUE(s.meshes[*second.mesh].primitives[0].morph_targets.empty());
  EXPECT_THAT(notes(ctx), ElementsAre("instances_expanded[crowd]: 2 GPU instances drawn as nodes",
                                      "posed_at_t0: 1 clips; posed at the opening frame"));
  EXPECT_EQ(s.meshes.size(), 3u);  // the skinned and morphed originals are gone
}

TEST(OpeningPose, DeviceJobsKeepTheirAnimation) {
  Scene s = posed_scene();
  job::Budgets b;
  // The limits lie far above what the scene needs, four triangles drawn and 32 bytes of clip, so
  // no budget forces a change and what is checked depends on the recipe.
  b.triangles = b.vertices = b.points = b.splats = 1000;
  b.animation = job::AnimationBytes{1000, 1000};
  job::ConversionContext ctx;
  reduce_scene(s, job::Recipe::device, b, ctx);
  EXPECT_EQ(s.animations.size(), 1u);
  EXPECT_TRUE(s.nodes[3].instances() != nullptr);
  EXPECT_TRUE(s.nodes[1].skin.has_value());
}

// Two unit triangles on sibling nodes under one parent.
Scene sibling_scene() {
  // The parent is node 0 and the triangles hang on nodes 1 and 2, at x = 0 and x = 5, drawing
  // meshes 0 and 1. The tests below change the scene through these indices.
  Scene s;
  s.materials.push_back({.name = "steel"});
  const Index parent = test::add_node(s, Node{});
  for (double x : {0.0, 5.0}) {
    Primitive p = test::triangle_primitive({0, 0, 0}, {1, 0, 0}, {0, 1, 0});
    p.material = 0;
    p.normals = std::vector<Vec3f>(3, Vec3f{0, 0, 1});
    p.tangents = std::vector<Vec4f>(3, Vec4f{1, 0, 0, 1});
    s.meshes.push_back({.primitives = {p}});
    Node n = test::translated({x, 0, 0});
    n.mesh = s.meshes.size() - 1;
    test::add_node(s, n, parent);
  }
  return s;
}

TEST(MergeDrawCalls, JoinsSiblingsUnderTheirParent) {
  Scene s = sibling_scene();
  s.nodes[2].scale = {-1, 1, 1};  // mirrored: winding and handedness flip
  job::ConversionContext ctx;
  fit_draw_calls(s, 1, ctx);
  EXPECT_EQ(ctx.merged_parts, (std::pair<std::uint64_t, std::uint64_t>{2, 1}));
  EXPECT_FALSE(ctx.budget_unmet);
  ASSERT_EQ(s.meshes.size(), 1u);
  const Node& merged = s.nodes.back();
  EXPECT_EQ(merged.name, "merged steel");
  // The emptied nodes stay in the tree without a mesh and the merged node comes after them, so
  // existing node indices keep their meaning.
  EXPECT_THAT(s.nodes[0].children, ElementsAre(1, 2, 3));
  EXPECT_FALSE(s.nodes[1].mesh.has_value());
  const Primitive& p = s.meshes[*merged.mesh].primitives[0];
  // Vertex 4 is the second triangle's (1, 0, 0): scaled by -1 and moved by 5 it lands at x = 4.
  // The mirroring would turn the face over, so its last two indices are swapped, giving 3, 5, 4.
  EXPECT_EQ(p.positions[4], (Vec3f{4, 0, 0}));
  EXPECT_THAT(p.indices, ElementsAre(0, 1, 2, 3, 5, 4));
  EXPECT_EQ((*p.tangents)[3], (Vec4f{-1, 0, 0, -1}));
  EXPECT_EQ((*p.normals)[3], (Vec3f{0, 0, 1}));
}

// Members of more vertices than are made at a time come through whole, in
// order, each vertex placed.
TEST(MergeDrawCalls, LargeMembersComeThroughVertexForVertex) {
  const Primitive grid = test::to_primitive(test::terrain(12));  // 169 vertices
  Scene s;
  const Index parent = test::add_node(s, Node{});
  for (double x : {0.0, 5.0}) {
    s.meshes.push_back({.primitives = {grid}});
    Node n = test::translated({x, 0, 0});
    n.mesh = s.meshes.size() - 1;
    test::add_node(s, n, parent);
  }
  job::ConversionContext ctx;
  fit_draw_calls(s, 1, ctx);
  ASSERT_EQ(s.meshes.size(), 1u);
  const Primitive& p = s.meshes[*s.nodes.back().mesh].primitives[0];
  const std::size_t n = grid.positions.size();
  // The grid has 13 x 13 vertices. If the fixture shrank to 128 or fewer, this test would no
  // longer cover large members, so it stops here.
  ASSERT_GT(n, 128u);
  ASSERT_EQ(p.positions.size(), 2 * n);
  ASSERT_EQ(p.normals->size(), 2 * n);
  for (std::size_t v = 0; v < n; ++v) {
    const Vec3f& f = grid.positions[v];
    EXPECT_EQ(p.positions[v], f) << v;
    // The sum is made in double and rounded to float once, and the comparison is exact: adding in
    // float could round differently.
    EXPECT_EQ(p.positions[n + v], (Vec3f{static_cast<float>(f[0] + 5.0), f[1], f[2]})) << v;
    for (int a = 0; a < 3; ++a) EXPECT_NEAR((*p.normals)[v][a], (*grid.normals)[v][a], 1e-6) << v;
    // A translation leaves normals alone, so both copies must match exactly, although each may
    // differ a little from the source.
    EXPECT_EQ((*p.normals)[n + v], (*p.normals)[v]) << v;
  }
  std::vector<std::uint32_t> both = grid.indices;
  for (std::uint32_t i : grid.indices) both.push_back(i + static_cast<std::uint32_t>(n));
  EXPECT_EQ(p.indices, both);
}

TEST(MergeDrawCalls, KeepsWhatMustStayApartAndBakesAcrossParents) {
  struct Case {
    const char* what;
    void (*change)(Scene&);
    // Draw calls left with a budget of one: 2 means that the pair stayed apart and the budget is
    // reported as unmet.
    std::uint64_t after;
  };
  const Case cases[] = {
      {"shared mesh", [](Scene& s) { s.nodes[2].mesh = 0; }, 2},
      {"animated node",
       [](Scene& s) {
         // A single key holding the identity scale is enough: a node that any channel drives keeps
         // its own draw call, whatever the values are.
         s.animations.push_back({.channels = {test::channel(1, ChannelPath::scale, {}, {0}, {1, 1, 1})}});
       },
       2},
      {"points", [](Scene& s) { s.meshes[0].primitives[0].points = true; }, 2},
      {"different parents, baked at the root",
       [](Scene& s) {
         // The nodes become a chain, 0 over 1 over 2, so the two triangles no longer share a
         // parent.
         s.nodes[0].children = {1};
         s.nodes[1].children = {2};
       },
       1},
  };
  for (const Case& c : cases) {
    Scene s = sibling_scene();
    c.change(s);
    job::ConversionContext ctx;
    fit_draw_calls(s, 1, ctx);
    EXPECT_EQ(count_drawn(s).draw_calls, c.after) << c.what;
    EXPECT_EQ(ctx.budget_unmet, c.after > 1) << c.what;
  }
  Scene s = sibling_scene();
  s.nodes[0].children = {1};
  s.nodes[1].children = {2};
  s.nodes[1].scale = {2, 2, 2};
  job::ConversionContext ctx;
  fit_draw_calls(s, 1, ctx);
  // The merged node is added as a root of its own, so the scale of node 1 must be baked into the
  // vertices.
  EXPECT_THAT(s.roots, ElementsAre(0, 3));
  EXPECT_EQ(s.meshes[*s.nodes[3].mesh].primitives[0].positions[4], (Vec3f{12, 0, 0}));  // 2 x (5 + 1)

  Scene over = sibling_scene();
  over.nodes[2].mesh = 0;
  job::ConversionContext unmet;
  fit_draw_calls(over, 1, unmet);
  EXPECT_THAT(notes(unmet), ElementsAre("draw_call_budget_unmet: 2 draw calls remain over 1"));
  // When nothing was merged the pair stays unset rather than holding equal counts.
  EXPECT_FALSE(unmet.merged_parts.has_value());
}

// A unit quad in the z = 0 plane, two triangles over four vertices.
Primitive quad(bool normals) {
  Primitive p;
  p.positions = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}};
  if (normals) p.normals = std::vector<Vec3f>(4, Vec3f{0, 0, 1});
  p.uv_sets = {{{0, 0}, {1, 0}, {1, 1}, {0, 1}}, {{1, 0}, {0, 0}, {0, 1}, {1, 1}}};  // set 1 mirrored
  p.indices = {0, 1, 2, 0, 2, 3};
  p.material = 0;
  return p;
}

TEST(GenerateTangents, FollowsTheNormalMapsUvSet) {
  TextureRef set1{.texture = 0, .tex_coord = 1};
  // The texture transform names a UV set of its own, which takes precedence over the reference's
  // set 1.
  TextureRef override0{.texture = 0, .tex_coord = 1, .transform = UvTransform{.tex_coord = 0}};
  struct Case {
    const char* what;
    Material material;
    std::optional<float> w;  // handedness of the result, none: no tangents
  };
  const Case cases[] = {
      {"normal texture, override to set 0", {.normal_texture = override0}, 1.0f},
      {"normal texture on set 1", {.normal_texture = set1}, -1.0f},
      {"clearcoat normal on set 1", {.clearcoat = Clearcoat{.normal_texture = set1}}, -1.0f},
      {"no normal map", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    Scene s = test::mesh_scene({quad(true)});
    s.materials.push_back(c.material);
    job::ConversionContext ctx;
    generate_tangents(s, ctx);
    const Primitive& p = s.meshes[0].primitives[0];
    ASSERT_EQ(p.tangents.has_value(), c.w.has_value()) << c.what;
    if (!c.w) continue;
    EXPECT_EQ(ctx.tangents_generated, 1u) << c.what;
    EXPECT_EQ(p.positions.size(), 4u) << c.what;  // welded again
    for (const Vec4f& t : *p.tangents) {
      // In set 0 u grows along +x, in set 1 along -x. The tangent's x and its handedness therefore
      // change sign together, and one expected number serves for both.
      EXPECT_THAT(t, Pointwise(FloatNear(1e-6f), Vec4f{*c.w, 0, 0, *c.w})) << c.what;
    }
  }
}

TEST(GenerateTangents, SkipsWhatItMustAndMakesFlatNormals) {
  struct Case {
    const char* what;
    void (*change)(Primitive&);
    // Whether the primitive has tangents afterwards, not whether any were made: those already
    // there stay, and the count of generated ones is still zero.
    bool tangents;
  };
  const Case cases[] = {
      {"tangents already there", [](Primitive& p) { p.tangents = std::vector<Vec4f>(4, Vec4f{}); }, true},
      {"points", [](Primitive& p) { p.points = true, p.indices.clear(); }, false},
      {"no material", [](Primitive& p) { p.material.reset(); }, false},
      {"no UV set 1", [](Primitive& p) { p.uv_sets.resize(1); }, false},
      {"no indices", [](Primitive& p) { p.indices.clear(); }, false},
  };
  for (const Case& c : cases) {
    Scene s = test::mesh_scene({quad(true)});
    // The material reads UV set 1, so cutting the primitive down to one set takes away the
    // coordinates the tangents would need.
    s.materials.push_back({.normal_texture = TextureRef{.texture = 0, .tex_coord = 1}});
    c.change(s.meshes[0].primitives[0]);
    const Primitive before = s.meshes[0].primitives[0];
    job::ConversionContext ctx;
    generate_tangents(s, ctx);
    EXPECT_EQ(ctx.tangents_generated, 0u) << c.what;
    EXPECT_EQ(s.meshes[0].primitives[0].tangents.has_value(), c.tangents) << c.what;
    // A skipped primitive must also keep its vertex list as it was, neither split into corners nor
    // reordered.
    EXPECT_EQ(s.meshes[0].primitives[0].positions, before.positions) << c.what;
  }
  Scene s = test::mesh_scene({quad(false)});
  // Vertex 3 now coincides with vertex 2, so the triangle 0, 2, 3 collapses and has no normal of
  // its own. It gets the up vector, while the first triangle gets +z.
  s.meshes[0].primitives[0].positions[3] = {1, 1, 0};  // the second triangle has no area
  s.materials.push_back({.normal_texture = TextureRef{}});
  job::ConversionContext ctx;
  generate_tangents(s, ctx);
  const Primitive& p = s.meshes[0].primitives[0];
  ASSERT_TRUE(p.normals.has_value());
  // Vertices are looked up through the index list because the weld may renumber them. Index 0
  // belongs to the first triangle and index 5 to the second.
  EXPECT_EQ((*p.normals)[p.indices[0]], (Vec3f{0, 0, 1}));
  EXPECT_EQ((*p.normals)[p.indices[5]], (Vec3f{0, 1, 0}));
}

// Zero, NaN and a length of 1e-7 all count as vanishing. The replacement is perpendicular to the
// normal, +x for a normal along z and +y for one along x, and +x where the normal is zero too. The
// third tangent is parallel to its normal yet stays, handedness included, since only its length
// matters.
TEST(RepairTangents, ReplacesOnlyVanishingOnes) {
  std::vector<Vec4f> t = {{0, 0, 0, 1}, {NAN, 0, 0, 1}, {1, 0, 0, -1}, {1e-7f, 0, 0, 1}};
  const std::vector<Vec3f> n = {{0, 0, 1}, {1, 0, 0}, {1, 0, 0}, {0, 0, 0}};
  repair_tangents(t, n);
  EXPECT_THAT(t, ElementsAre(Vec4f{1, 0, 0, 1}, Vec4f{0, 1, 0, 1}, Vec4f{1, 0, 0, -1}, Vec4f{1, 0, 0, 1}));
}

}  // namespace
}  // namespace rovuvirod::scene::reduce
