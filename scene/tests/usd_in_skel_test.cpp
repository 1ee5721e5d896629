// Skel roots, skeleton joints, mesh skinning and blend shapes, skin binding
// and skeletal and blend-shape animation, over hand-made skeleton records.
#include <gtest/gtest.h>

#include <cmath>

#include "rovuvirod/scene/graph.h"
#include "usd_skel_fixtures.h"

namespace rovuvirod::scene::usd_in {
namespace {

using job::NoteCode;
using test::translate;

// A read's failure as the readers give it.
std::unexpected<common::Error> read_error(std::string text) {
  // Tests that expect such an error to fail a conversion look for the same text as a corrupt
  // failure with "usd: " in front.
  return common::fail(common::ErrorKind::corrupt, std::move(text));
}

Vec3d apply(const Mat4d& m, Vec3d p) {
  return transform_point(m, p);
}

void expect_near(const Vec3d& a, const Vec3d& b, double tol = 1e-5) {
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(a[i], b[i], tol) << i;
}

// A state holding the stage node and one node for the skeleton prim.
struct SkelFixture : test::StateFixture {
  Index skeleton_node = 0;
  SkelFixture() {
    // The stage must be node 0, since the line below and the derived fixtures attach their nodes
    // to index 0.
    state.scene.roots.push_back(push_node(state, Node{}));
    skeleton_node = push_node(state, Node{});
    state.scene.nodes[0].children.push_back(skeleton_node);
  }
};

// An empty topology names no parents. Rest transforms and animation stay as SkeletonQueryInput
// sets them, so tests add what they need.
SkeletonQueryInput joints_only(std::vector<std::string> joints, std::vector<std::int32_t> topology = {}) {
  SkeletonQueryInput s;
  s.joints = std::move(joints);
  s.topology = std::move(topology);
  return s;
}

// ---------------------------------------------------------------------------
// Skel roots.

TEST(UsdSkelRoot, RegistersSkeletonsAndTheLastBindingOfAPrim) {
  SkelFixture fx;
  ASSERT_TRUE(register_skel_root(fx.state, test::arm_root()));
  // A second skel root binds the same skeleton (with a query that differs)
  // and the same mesh.
  std::vector<SkelBindingInput> second;
  // This binding lists two prims: the arm's mesh as target 0 and "/Arm/Other" as target 1.
  second.push_back(
      test::binding(std::string(test::kArmSkeleton), joints_only({"other"}),
                    {test::arm_influences(), test::vertex_influences("/Arm/Other", 1, {0}, {1})}));
  ASSERT_TRUE(register_skel_root(fx.state, SkelRootInput{"/Arm2", std::move(second)}));

  const SkelTables& t = fx.state.skel;
  ASSERT_EQ(t.skeletons.size(), 1u);
  // The first registration of a skeleton path wins: the second query's joint "other" doesn't
  // replace the two already stored.
  EXPECT_EQ(t.skeletons.at("/Arm/Skel").query.joints,
            (std::vector<std::string>{"shoulder", "shoulder/elbow"}));
  // Registering makes no joint nodes; they stay unset until convert_skeleton_joints runs for this
  // skeleton.
  EXPECT_FALSE(t.skeletons.at("/Arm/Skel").joint_nodes);
  ASSERT_EQ(t.bindings.size(), 2u);
  const SkinnedPrimEntry& mesh = t.skinned_prims.at(std::string(test::kArmMesh));
  EXPECT_EQ(mesh.skeleton, "/Arm/Skel");
  // Bindings work the other way round from skeletons: the prim's entry is overwritten, so it
  // points at binding 1, the second root's. The target is the prim's place in that binding's list
  // of skinning queries.
  EXPECT_EQ(mesh.binding, 1u);
  EXPECT_EQ(mesh.target, 0u);
  EXPECT_EQ(t.skinned_prims.at("/Arm/Other").target, 1u);
  // The state also keeps a set of skinned prim paths outside the skeleton tables, and registration
  // has to fill both.
  EXPECT_TRUE(fx.state.skinned_prims.contains("/Arm/Other"));
  EXPECT_TRUE(fx.context.notes.empty());
}

TEST(UsdSkelRoot, JointLimit) {
  // The two sides of the limit: 65535 joints are kept and one more is refused.
  for (const std::size_t joints : {std::size_t{65535}, std::size_t{65536}}) {
    SkelFixture fx;
    std::vector<SkelBindingInput> b;
    b.push_back(test::binding("/S", joints_only(std::vector<std::string>(joints, "j")),
                              {test::vertex_influences("/M", 1, {0}, {1})}));
    // Registration succeeds on both sides of the limit. Too many joints cost the skeleton, its
    // binding and its prims, and leave one note, but don't fail the import.
    ASSERT_TRUE(register_skel_root(fx.state, SkelRootInput{"/R", std::move(b)}));
    const bool kept = joints == 65535;
    EXPECT_EQ(fx.state.skel.skeletons.contains("/S"), kept);
    EXPECT_EQ(fx.state.skel.skinned_prims.contains("/M"), kept);
    EXPECT_EQ(fx.state.skel.bindings.size(), kept ? 1u : 0u);
    if (!kept) {
      ASSERT_EQ(fx.context.notes.size(), 1u);
      EXPECT_EQ(fx.context.notes[0].code, NoteCode::usd_skel_invalid);
      EXPECT_EQ(fx.context.notes[0].subject, "/S");
      EXPECT_EQ(fx.context.notes[0].detail, "more than 65535 joints");
    }
  }
}

TEST(UsdSkelRoot, BindingErrorsAndSkeletonsWithoutQuery) {
  SkelFixture fx;
  const std::string long_message(300, 'x');
  // An error in place of the whole binding list becomes a note on the skel root, and the call
  // still succeeds.
  ASSERT_TRUE(register_skel_root(fx.state, SkelRootInput{"/R", read_error(long_message)}));
  ASSERT_EQ(fx.context.notes.size(), 1u);
  EXPECT_EQ(fx.context.notes[0].subject, "/R");
  // The message is cut to 240 characters plus an ellipsis, and the note carries no "usd: " prefix,
  // unlike the returned failure below.
  EXPECT_EQ(fx.context.notes[0].detail, std::string(240, 'x') + "…");

  // A skeleton without a query is skipped silently; a failed query fails
  // the registration, keeping what came before it.
  std::vector<SkelBindingInput> b;
  // The query was read without error but holds no value, which is different from the read error
  // given to "/Bad".
  b.push_back(SkelBindingInput{
      "/None", std::optional<SkeletonQueryInput>{}, {test::vertex_influences("/A", 1, {0}, {1})}});
  b.push_back(test::binding("/Good", joints_only({"j"}), {test::vertex_influences("/B", 1, {0}, {1})}));
  b.push_back(
      SkelBindingInput{"/Bad", read_error("bad skeleton"), {test::vertex_influences("/C", 1, {0}, {1})}});
  // Bindings are handled in order, so "/B" is registered before "/Bad" stops the call, and nothing
  // is rolled back.
  const auto r = register_skel_root(fx.state, SkelRootInput{"/R2", std::move(b)});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), DecodeFailure::corrupt("usd: bad skeleton"));
  // Still the one note from the first call: neither the skipped skeleton nor the failed query adds
  // another.
  EXPECT_EQ(fx.context.notes.size(), 1u);
  EXPECT_FALSE(fx.state.skel.skinned_prims.contains("/A"));
  EXPECT_TRUE(fx.state.skel.skinned_prims.contains("/B"));
  EXPECT_FALSE(fx.state.skel.skinned_prims.contains("/C"));
  // "/B" has binding 0 although it came second in the list, because the skipped "/None" takes no
  // place in the table.
  EXPECT_EQ(fx.state.skel.skinned_prims.at("/B").binding, 0u);
}

// ---------------------------------------------------------------------------
// Skeleton joints.

TEST(UsdSkeletonJoints, HierarchyNamesAndRestPose) {
  SkelFixture fx;
  // Six joints with five parent entries and three rest transforms, so the tail of the joint list
  // runs past both. "D/" ends in a slash to give an empty last part.
  SkeletonQueryInput s = joints_only({"A", "A/B", "A/B/C", "D/", "E", "F"}, {-1, 0, 1, -1, 5});
  s.rest_transforms = std::vector<Mat4d>{translate(1, 0, 0), translate(0, 2, 0), translate(0, 0, 3)};
  std::vector<SkelBindingInput> b;
  b.push_back(test::binding("/S", std::move(s), {}));
  ASSERT_TRUE(register_skel_root(fx.state, SkelRootInput{"/R", std::move(b)}));
  ASSERT_TRUE(convert_skeleton_joints(fx.state, "/S", fx.skeleton_node));

  const auto& joints = *fx.state.skel.skeletons.at("/S").joint_nodes;
  ASSERT_EQ(joints.size(), 6u);
  const auto& nodes = fx.state.scene.nodes;
  std::vector<std::string> names;
  for (Index j : joints) names.emplace_back(nodes[j].name.value_or("<none>"));
  // A node is named after the last part of its joint path. For "D/" that is an empty string, which
  // is set and so differs from having no name.
  EXPECT_EQ(names, (std::vector<std::string>{"A", "B", "C", "", "E", "F"}));
  // E names a later parent and F is past the topology: both hang under the
  // skeleton's node with A and D.
  EXPECT_EQ(nodes[fx.skeleton_node].children,
            (std::vector<Index>{joints[0], joints[3], joints[4], joints[5]}));
  EXPECT_EQ(nodes[joints[0]].children, (std::vector<Index>{joints[1]}));
  EXPECT_EQ(nodes[joints[1]].children, (std::vector<Index>{joints[2]}));
  EXPECT_EQ(nodes[joints[1]].translation, (Vec3d{0, 2, 0}));
  EXPECT_EQ(nodes[joints[2]].translation, (Vec3d{0, 0, 3}));
  // Joints beyond the three rest transforms get the identity instead of being left out.
  EXPECT_EQ(nodes[joints[5]].transform(), NodeTransform{});  // past the rest transforms

  // Once per import; skeletons nobody registered get nothing.
  const std::size_t count = nodes.size();
  // The second call finds the joint nodes already made and adds none. Both calls report success,
  // so the walk may meet a skeleton twice or meet one without bindings.
  ASSERT_TRUE(convert_skeleton_joints(fx.state, "/S", fx.skeleton_node));
  ASSERT_TRUE(convert_skeleton_joints(fx.state, "/Unbound", fx.skeleton_node));
  EXPECT_EQ(fx.state.scene.nodes.size(), count);
  EXPECT_TRUE(fx.context.notes.empty());
}

TEST(UsdSkeletonJoints, AnimatedPose) {
  // A quarter turn about z, which is easy to follow: it takes (1, 0, 0) to (0, 1, 0).
  const usd::gf::Quatf turn = test::z_rotation(90);
  struct Case {
    const char* name;
    std::function<void(SkeletonQueryInput&)> edit;
    bool elbow_turned;
  };
  const Case cases[] = {
      {"the animation drives the elbow over the rest pose",
       [&](SkeletonQueryInput& s) { s.animation->rotations = std::optional{test::GfQuats{turn}}; }, true},
      {"no scales: the rest pose",
       [&](SkeletonQueryInput& s) {
         // The rotation is usable here, but the scales hold no value. The pose needs translations,
         // rotations and scales together, so the turn is discarded as well.
         s.animation->rotations = std::optional{test::GfQuats{turn}};
         s.animation->scales = std::optional<test::GfVec3s>{};
       },
       false},
      {"more translations than animation joints: the rest pose",
       [&](SkeletonQueryInput& s) {
         // All three lists have two entries, so they agree with each other and differ just from
         // the number of joints the animation drives.
         s.animation->rotations = std::optional{test::GfQuats{turn, turn}};
         s.animation->translations = std::optional{test::GfVec3s{{{0, 2, 0}}, {{0, 2, 0}}}};
         s.animation->scales = std::optional{test::GfVec3s{{{1, 1, 1}}, {{1, 1, 1}}}};
       },
       false},
  };
  for (const Case& c : cases) {
    // Each case edits a new copy of the arm's skeleton, so one edit can't leak into the next.
    SkeletonQueryInput s = test::arm_skeleton();
    c.edit(s);
    const auto pose = skeleton_pose(s);
    ASSERT_TRUE(pose) << c.name;
    ASSERT_EQ(pose->size(), 2u) << c.name;
    // The shoulder isn't turned in these cases, so its matrix stays the identity whichever way the
    // elbow's pose is chosen.
    EXPECT_EQ((*pose)[0], kIdentity4) << c.name;
    // The elbow sits 2 up the y axis. Turned, (1, 0, 0) becomes (0, 1, 0) and then moves to (0, 3,
    // 0); at rest it just moves to (1, 2, 0).
    expect_near(apply((*pose)[1], {1, 0, 0}), c.elbow_turned ? Vec3d{0, 3, 0} : Vec3d{1, 2, 0});
  }

  // Driving some joints without rest transforms poses nothing: identities.
  SkeletonQueryInput bare = test::arm_skeleton();
  // The animation drives the elbow alone, so without rest transforms nothing places the shoulder.
  // The whole pose then falls back to identities, the elbow's included.
  bare.rest_transforms.reset();
  EXPECT_EQ(skeleton_pose(bare), (std::vector<Mat4d>{kIdentity4, kIdentity4}));

  // A read error fails the skeleton before any joint node is made.
  SkelFixture fx;
  SkeletonQueryInput broken = test::arm_skeleton();
  // The error sits inside the query and goes unnoticed by registration; it comes out when
  // convert_skeleton_joints works out the pose.
  broken.animation->scales = read_error("scales unreadable");
  std::vector<SkelBindingInput> b;
  b.push_back(test::binding("/S", std::move(broken), {}));
  ASSERT_TRUE(register_skel_root(fx.state, SkelRootInput{"/R", std::move(b)}));
  // Taken before the failing call to show that the pose is worked out ahead of any change to the
  // scene.
  const std::size_t count = fx.state.scene.nodes.size();
  const auto r = convert_skeleton_joints(fx.state, "/S", fx.skeleton_node);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), DecodeFailure::corrupt("usd: scales unreadable"));
  EXPECT_EQ(fx.state.scene.nodes.size(), count);
  // Still unset, so the failed skeleton doesn't look converted to code that tests this field.
  EXPECT_FALSE(fx.state.skel.skeletons.at("/S").joint_nodes);
}

// ---------------------------------------------------------------------------
// Mesh skinning.

TEST(UsdMeshSkinning, ArmInfluencesAndInverseBinds) {
  SkelFixture fx;
  ASSERT_TRUE(register_skel_root(fx.state, test::arm_root()));
  // The point count is passed in because the influence arrays are measured against it.
  const auto skin = read_mesh_skinning(fx.state, test::kArmMesh, 6);
  ASSERT_TRUE(skin && *skin);
  EXPECT_EQ((*skin)->skeleton_path, "/Arm/Skel");
  // Unused slots are filled with joint 0 and weight 0, so they have no effect on the point.
  EXPECT_EQ((*skin)->joints[0], (Joints4{0, 0, 0, 0}));
  EXPECT_EQ((*skin)->weights[0], (Vec4f{1, 0, 0, 0}));
  // Point 2 lies at the elbow and is held by both joints by half. Points 0 and 4 each have a
  // single joint at full weight, the shoulder and the elbow.
  EXPECT_EQ((*skin)->weights[2], (Vec4f{0.5f, 0.5f, 0, 0}));
  EXPECT_EQ((*skin)->joints[4][0], 1);
  EXPECT_EQ((*skin)->weights[4], (Vec4f{1, 0, 0, 0}));
  ASSERT_EQ((*skin)->inverse_binds.size(), 2u);
  EXPECT_EQ((*skin)->inverse_binds[0], kIdentity4);
  // The elbow is bound 2 up the y axis, so its inverse bind moves a point down by 2, into the
  // joint's own space.
  EXPECT_EQ((*skin)->inverse_binds[1], translate(0, -2, 0));
  EXPECT_TRUE((*skin)->blend_shape_names.empty());
  EXPECT_TRUE(fx.context.notes.empty());

  // A mesh no skel root binds: nothing, no note.
  const auto elsewhere = read_mesh_skinning(fx.state, "/Elsewhere", 6);
  // Success with an empty optional means "not skinned", which callers must keep apart from a
  // failure.
  ASSERT_TRUE(elsewhere);
  EXPECT_FALSE(*elsewhere);
  EXPECT_TRUE(fx.context.notes.empty());
}

TEST(UsdMeshSkinning, InverseBindMatrices) {
  Mat4d g = translate(0, 0, 1);
  g[0] = g[5] = g[10] = 2;  // scale by 2, then move up z
  Mat4d singular = kIdentity4;
  // This matrix could be inverted in exact arithmetic, but a determinant this small counts as
  // singular. Its inverse is then left out and the result is g alone.
  singular[0] = 1e-13;  // determinant 1e-13
  // Worked through for the first joint: g takes (1, 0, 0) to (2, 0, 1), and undoing the bind at
  // (1, 2, 3) gives (1, -2, -2).
  const auto ibm = inverse_bind_matrices(std::vector<Mat4d>{translate(1, 2, 3), singular}, g);
  ASSERT_EQ(ibm.size(), 2u);
  // G first: a point of the mesh moved by G, then by the inverse bind.
  expect_near(apply(ibm[0], {1, 0, 0}), {1, -2, -2});
  EXPECT_EQ(ibm[1], g);
  EXPECT_TRUE(inverse_bind_matrices({}, g).empty());

  namespace vt = usd::vt;
  using VT = vt::ValueType;
  usd::gf::Matrix4d m;
  m.m = g;
  EXPECT_EQ(geom_bind_transform_of(vt::Value::make<VT::Matrix4d>(m)), g);
  // Sixteen doubles in a plain array aren't taken for a matrix. Like a missing value, they give
  // the identity.
  EXPECT_EQ(geom_bind_transform_of(vt::Value::make<VT::DoubleVec>(std::vector<double>(16, 2.0))), kIdentity4);
  EXPECT_EQ(geom_bind_transform_of(std::nullopt), kIdentity4);
}

TEST(UsdMeshSkinning, UnusableInfluencesDrawUnskinned) {
  const std::string unreadable = "joint influences unreadable; drawn unskinned";
  struct Case {
    const char* name;
    SkinningQueryInput query;
    std::string detail;
  };
  // The arrays themselves fit two points at one influence each, so the interpolation is the sole
  // reason for refusal.
  SkinningQueryInput unusable = test::vertex_influences("/M", 1, {0, 0}, {1, 1});
  unusable.interpolation = InfluenceInterpolation::unusable;
  // Constant interpolation needs exactly one element, here two values; three are one too many.
  SkinningQueryInput constant3 = test::vertex_influences("/M", 2, {0, 0, 0}, {1, 1, 1});
  constant3.interpolation = InfluenceInterpolation::constant;
  SkinningQueryInput no_weights = test::vertex_influences("/M", 1, {0, 0}, {});
  // An optional without a value means the weights aren't there. That draws the mesh unskinned,
  // whereas a read error would fail it.
  no_weights.joint_weights = std::optional<std::vector<float>>{};
  // Each query is checked against two points. The last case is well formed, with four values for
  // an element size of 4, but two points need eight, so it gets a message of its own. The cases
  // before it can't be split into elements at all or lack usable data.
  Case cases[] = {
      {"unusable interpolation", unusable, unreadable},
      {"no weights", no_weights, unreadable},
      {"7 indices, 8 weights",
       test::vertex_influences("/M", 1, std::vector<std::int32_t>(7, 0), std::vector<float>(8, 1)),
       unreadable},
      {"element size 0", test::vertex_influences("/M", 0, {0, 0}, {1, 1}), unreadable},
      {"not a multiple", test::vertex_influences("/M", 4, {0, 0, 0, 0, 0, 0}, {1, 1, 1, 1, 1, 1}),
       unreadable},
      {"constant with three values for two", constant3, unreadable},
      {"4 x points - 4",
       test::vertex_influences("/M", 4, std::vector<std::int32_t>(4, 0), std::vector<float>(4, 1)),
       "joint influence arrays are shorter than the points"},
  };
  for (Case& c : cases) {
    SkelFixture fx;
    std::vector<SkelBindingInput> b;
    b.push_back(test::binding("/S", joints_only({"j"}), {c.query}));
    ASSERT_TRUE(register_skel_root(fx.state, SkelRootInput{"/R", std::move(b)}));
    const auto r = read_mesh_skinning(fx.state, "/M", 2);
    // The read succeeds with nothing in it, so the mesh itself is still converted; the note is the
    // one trace of the lost skinning.
    ASSERT_TRUE(r) << c.name;
    EXPECT_FALSE(*r) << c.name;
    ASSERT_EQ(fx.context.notes.size(), 1u) << c.name;
    EXPECT_EQ(fx.context.notes[0].code, NoteCode::usd_skel_invalid) << c.name;
    EXPECT_EQ(fx.context.notes[0].subject, "/M") << c.name;
    EXPECT_EQ(fx.context.notes[0].detail, c.detail) << c.name;
  }
}

TEST(UsdMeshSkinning, ReadErrorsAndUnboundSkeletons) {
  SkelFixture fx;
  SkinningQueryInput q = test::vertex_influences("/M", 1, {0}, {1});
  // A read error is handled more strictly than the unusable arrays above: it fails the mesh
  // instead of drawing it unskinned.
  q.joint_indices = read_error("primvar </M.primvars:skel:jointIndices> has an index past the end");
  std::vector<SkelBindingInput> b;
  b.push_back(test::binding("/S", joints_only({"j"}), {q}));
  ASSERT_TRUE(register_skel_root(fx.state, SkelRootInput{"/R", std::move(b)}));
  const auto r = read_mesh_skinning(fx.state, "/M", 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "usd: primvar </M.primvars:skel:jointIndices> has an index past the end");

  // The prim's skeleton left the table: drawn unskinned with a note.
  fx.state.skel.skeletons.clear();
  // The prim's indices are still broken, yet this call succeeds: the skeleton is looked up first,
  // and without it the influences aren't read.
  const auto unbound = read_mesh_skinning(fx.state, "/M", 1);
  ASSERT_TRUE(unbound);
  EXPECT_FALSE(*unbound);
  ASSERT_NE(fx.note(NoteCode::usd_skel_unbound), nullptr);
  EXPECT_EQ(fx.note(NoteCode::usd_skel_unbound)->detail, "its skeleton is not drawn; drawn unskinned");
}

TEST(UsdMeshSkinning, JointOrderDroppedIndicesAndReduction) {
  // Skeleton A, B, C, D, E, F. The prim's own order is B, A, X (X unknown).
  SkelFixture fx;
  // Two influences for each of three points. The indices refer to the prim's own order, so 0 means
  // B, joint 1 of the skeleton, 1 means A, joint 0, and 2 means X, which the skeleton lacks.
  SkinningQueryInput own =
      test::vertex_influences("/Own", 2, {0, 1, 2, 1, -1, 0}, {0.75f, 0.25f, 1, 1, 1, 1});
  own.joint_order = std::vector<std::string>{"B", "A", "X"};
  // Six influences a point on a skeleton of six; point 1 has every
  // influence out of range.
  SkinningQueryInput six = test::vertex_influences("/Six", 6, {0, 1, 2, 3, 4, 5, -1, 6, 7, 9, -3, 6},
                                                   {1, 2, 3, 4, 5, 6, 1, 1, 1, 1, 1, 1});
  std::vector<SkelBindingInput> b;
  b.push_back(test::binding("/S", joints_only({"A", "B", "C", "D", "E", "F"}), {own, six}));
  ASSERT_TRUE(register_skel_root(fx.state, SkelRootInput{"/R", std::move(b)}));

  const auto o = read_mesh_skinning(fx.state, "/Own", 3);
  ASSERT_TRUE(o && *o);
  EXPECT_EQ((*o)->joints[0], (Joints4{1, 0, 0, 0}));  // B 0.75, A 0.25
  EXPECT_EQ((*o)->weights[0], (Vec4f{0.75f, 0.25f, 0, 0}));
  EXPECT_EQ((*o)->joints[1], (Joints4{0, 0, 0, 0}));  // X dropped, A kept
  // Dropping X leaves A alone, and its weight of 1 already fills the sum.
  EXPECT_EQ((*o)->weights[1], (Vec4f{1, 0, 0, 0}));
  EXPECT_EQ((*o)->joints[2], (Joints4{1, 0, 0, 0}));  // -1 dropped, B kept
  // Influences dropped for an unknown joint or a bad index leave no note.
  EXPECT_TRUE(fx.context.notes.empty());

  const auto s = read_mesh_skinning(fx.state, "/Six", 2);
  ASSERT_TRUE(s && *s);
  // The four strongest come first, in falling order: weights 6, 5, 4 and 3 belong to joints 5, 4,
  // 3 and 2.
  EXPECT_EQ((*s)->joints[0], (Joints4{5, 4, 3, 2}));
  // The kept weights are divided by their own sum, 18, so the first becomes 6 / 18 and the four
  // add up to 1 again.
  const float sum = 6 + 5 + 4 + 3;
  EXPECT_EQ((*s)->weights[0], (Vec4f{6 / sum, 5 / sum, 4 / sum, 3 / sum}));
  // A point left without a usable influence is tied to joint 0 at full weight, since weights that
  // are all zero would give it no position.
  EXPECT_EQ((*s)->joints[1], (Joints4{0, 0, 0, 0}));
  EXPECT_EQ((*s)->weights[1], (Vec4f{1, 0, 0, 0}));
  ASSERT_EQ(fx.context.notes.size(), 1u);
  EXPECT_EQ(fx.context.notes[0].code, NoteCode::skin_influences);
  // One vertex, not two: point 1 also lists six influences, but none is in range, so nothing was
  // reduced there.
  EXPECT_EQ(fx.context.notes[0].detail, "1 vertices had more than 4 influences; the 4 strongest kept");
}

TEST(UsdMeshSkinning, BlendShapes) {
  SkelFixture fx;
  SkelRootInput root = test::face_root();
  // A reference into root, so the edits below must be finished before root is moved into
  // register_skel_root.
  SkinningQueryInput& q = (*root.bindings)[0].skinning_queries[0];
  // Names and targets are matched by position, so "short" and "frown" are added to both lists in
  // the same order.
  q.blend_shape_names->push_back("short");
  q.blend_shape_names->push_back("frown");
  auto& targets = **q.blend_shape_targets;
  // Without point indices three offsets for four points: dropped.
  targets.push_back(test::blend_shape("/Face/Mesh/short", {{1, 0, 0}, {1, 0, 0}, {1, 0, 0}}));
  // Point indices past the points or the offsets are skipped; normal
  // offsets are noted.
  BlendShapeTargetInput frown = test::blend_shape("/Face/Mesh/frown", {{0, -1, 0}, {0, -2, 0}, {0, -3, 0}},
                                                  std::vector<std::int32_t>{3, 4, 1, 2});
  frown.normal_offsets_authored = true;
  targets.push_back(frown);
  ASSERT_TRUE(register_skel_root(fx.state, std::move(root)));

  const auto skin = read_mesh_skinning(fx.state, test::kFaceMesh, 4);
  ASSERT_TRUE(skin && *skin);
  const MeshSkinning& s = **skin;
  // "short" is gone from the names and the offsets alike, which keeps position i the same shape in
  // both lists and in the weights.
  EXPECT_EQ(s.blend_shape_names, (std::vector<std::string>{"smile", "blink", "frown"}));
  ASSERT_EQ(s.blend_shape_offsets.size(), 3u);
  // The offsets are spread out to one per point, with zero for the points that the shape doesn't
  // list.
  EXPECT_EQ(s.blend_shape_offsets[0], (std::vector<Vec3f>{{0, 1, 0}, {0, 0, 0}, {0, 2, 0}, {0, 0, 0}}));
  EXPECT_EQ(s.blend_shape_offsets[1], (std::vector<Vec3f>(4, Vec3f{0, 0, -1})));
  // The indices 3, 4, 1, 2 meet three offsets. Offset 0 goes to point 3, offset 1 is skipped
  // because there is no point 4, offset 2 goes to point 1, and the last index has no offset left.
  EXPECT_EQ(s.blend_shape_offsets[2], (std::vector<Vec3f>{{0, 0, 0}, {0, -3, 0}, {0, 0, 0}, {0, -1, 0}}));
  // The animation's smile and blink weights; frown keeps 0.
  EXPECT_EQ(s.blend_shape_weights, (std::vector<float>{0.25f, 1.0f, 0.0f}));
  EXPECT_EQ(s.joints, (std::vector<Joints4>(4, Joints4{0, 0, 0, 0})));

  // In-between shapes and normal offsets are noted, but "smile" and "frown" stay in the result; of
  // the three shapes noted, "short" alone is dropped.
  EXPECT_EQ(fx.note(NoteCode::blend_shape_inbetween)->subject, "/Face/Mesh/smile");
  EXPECT_EQ(fx.note(NoteCode::usd_skel_invalid)->subject, "/Face/Mesh/short");
  EXPECT_EQ(fx.note(NoteCode::usd_skel_invalid)->detail, "blend shape offsets do not match the points");
  EXPECT_EQ(fx.note(NoteCode::morph_normals_dropped)->subject, "/Face/Mesh/frown");
  EXPECT_EQ(fx.context.notes.size(), 3u);
}

TEST(UsdMeshSkinning, BlendShapeReadErrorFailsTheMesh) {
  SkelFixture fx;
  SkelRootInput root = test::face_root();
  (**(*root.bindings)[0].skinning_queries[0].blend_shape_targets)[1].offsets = read_error("offsets broken");
  ASSERT_TRUE(register_skel_root(fx.state, std::move(root)));
  // A read error in one blend shape fails the mesh as a whole, whereas offsets that merely don't
  // fit the points cost just that shape.
  const auto r = read_mesh_skinning(fx.state, test::kFaceMesh, 4);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), DecodeFailure::corrupt("usd: offsets broken"));
}

TEST(UsdSkinningUtilities, NamesInBetweensWeightsAndReservation) {
  const std::vector<std::string> names{"smile", "blink", "smile"};
  // With a repeated name the first position wins, and the comparison minds upper and lower case.
  EXPECT_EQ(position_of_name(names, "smile"), 0u);
  EXPECT_EQ(position_of_name(names, "blink"), 1u);
  EXPECT_EQ(position_of_name(names, "Smile"), std::nullopt);

  // What counts is a property that starts with "inbetweens:" and has a name after the colon. The
  // bare word, another case, an empty name and a path without a property dot are each turned down.
  EXPECT_TRUE(has_inbetweens(std::vector<std::string>{"/B.offsets", "/B.inbetweens:mid"}));
  EXPECT_FALSE(
      has_inbetweens(std::vector<std::string>{"/B.inbetweens", "/B.Inbetweens:mid", "/B.inbetweens:"}));
  EXPECT_FALSE(has_inbetweens(std::vector<std::string>{"/inbetweens:mid"}));

  namespace vt = usd::vt;
  using VT = vt::ValueType;
  // Doubles are narrowed to floats without clamping, so 2 stays 2. An integer array isn't
  // converted and gives no value.
  EXPECT_EQ(blend_shape_weights_of(vt::Value::make<VT::DoubleVec>(std::vector<double>{0.5, 2})),
            (std::vector<float>{0.5f, 2.0f}));
  EXPECT_EQ(blend_shape_weights_of(vt::Value::make<VT::IntVec>(std::vector<std::int32_t>{1})), std::nullopt);

  const auto empty = try_reserve_list(0, "USD weights");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->capacity(), 0u);
  // 2 to the power of 60 elements, the count spelled out in the message below. The request must
  // come back as a refusal and not as an allocation exception.
  const std::uint64_t huge = std::uint64_t{1} << 60;
  const auto refused = try_reserve_list(huge, "USD weights");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            DecodeFailure::declined(RefusalReason::oversized,
                                    "USD weights: 1152921504606846976 elements exceed the memory limit"));

  // The limit of 240 applies to the error's own text; the prefix and the ellipsis come on top of
  // it.
  EXPECT_EQ(schema_error_text(std::string(300, 'e')).text, "usd: " + std::string(240, 'e') + "…");
  EXPECT_EQ(primvar_flatten_error("/M.primvars:skel:jointWeights", "index 9 past 4 values"),
            "primvar /M.primvars:skel:jointWeights has index 9 past 4 values");
}

// ---------------------------------------------------------------------------
// Skins and animation after the walk.

// The arm walked: skeleton joints, then the mesh with its skinning.
struct ArmScene : SkelFixture {
  Index mesh_node = 0;
  // Passing false leaves the skeleton registered but without joint nodes, as when the walk never
  // reaches its prim.
  explicit ArmScene(bool convert_skeleton = true) {
    EXPECT_TRUE(register_skel_root(state, test::arm_root()));
    if (convert_skeleton) {
      EXPECT_TRUE(convert_skeleton_joints(state, test::kArmSkeleton, skeleton_node));
    }
    MeshInput mesh = test::arm_mesh();
    // This works without joint nodes too, because skinning is read from the registered queries.
    // The nodes are first needed in assemble_skins.
    auto skin = read_mesh_skinning(state, mesh.path, mesh.points->size());
    EXPECT_TRUE(skin && *skin);
    mesh.skinning = std::move(**skin);
    mesh_node = push_node(state, Node{});
    state.scene.nodes[0].children.push_back(mesh_node);
    // Attaching a mesh that carries skinning also adds a record to skinned_meshes, which
    // assemble_skins works through later.
    EXPECT_TRUE(attach_mesh(state, mesh, mesh_node));
  }
};

TEST(UsdSkinAssembly, BindsOrStripsSkinnedMeshes) {
  ArmScene arm;
  // A second mesh bound to the arm's skeleton, its record one matrix short.
  SkinnedMeshRecord short_record = arm.state.skinned_meshes.at(0);
  short_record.mesh_path = "/Arm/Short";
  // One matrix for a skeleton of two joints, so this record can't be bound.
  short_record.inverse_binds.pop_back();
  short_record.node = push_node(arm.state, Node{});
  // Both nodes draw the same mesh, so what happens to one record reaches the other's geometry.
  arm.state.scene.nodes[short_record.node].mesh = arm.state.scene.nodes[arm.mesh_node].mesh;
  arm.state.skinned_meshes.push_back(short_record);

  assemble_skins(arm.state);
  // The records are used up whether they were bound or not.
  EXPECT_TRUE(arm.state.skinned_meshes.empty());
  const Scene& scene = arm.state.scene;
  ASSERT_EQ(scene.skins.size(), 1u);
  EXPECT_EQ(scene.skins[0].name, "/Arm/Mesh");
  // The skin takes its joints from the node indices that convert_skeleton_joints stored, in
  // skeleton order, so the inverse binds must be in that order too.
  EXPECT_EQ(scene.skins[0].joints, *arm.state.skel.skeletons.at("/Arm/Skel").joint_nodes);
  EXPECT_EQ(scene.skins[0].inverse_binds, (std::vector<Mat4d>{kIdentity4, translate(0, -2, 0)}));
  EXPECT_EQ(scene.nodes[arm.mesh_node].skin, 0u);
  EXPECT_FALSE(scene.nodes[short_record.node].skin);
  // The shared mesh lost its joints with the unbound record.
  EXPECT_FALSE(scene.meshes[0].primitives[0].joints);
  EXPECT_FALSE(scene.meshes[0].primitives[0].weights);
  const job::Note* note = arm.note(NoteCode::usd_skel_unbound);
  ASSERT_NE(note, nullptr);
  EXPECT_EQ(note->subject, "/Arm/Short");
}

TEST(UsdSkinAssembly, SkeletonNeverWalked) {
  ArmScene arm(false);
  assemble_skins(arm.state);
  EXPECT_TRUE(arm.state.scene.skins.empty());
  // Without a skin the joint data would refer to nothing, so it is removed from the mesh, and the
  // note names the mesh.
  EXPECT_FALSE(arm.state.scene.meshes[0].primitives[0].joints);
  EXPECT_EQ(arm.note(NoteCode::usd_skel_unbound)->subject, "/Arm/Mesh");
}

TEST(UsdSkelAnimation, JointChannelsFollowTheAnimationOrder) {
  // Animation joints (A, A/B) over skeleton joints (A/B, A); element 1 has no
  // rotation at the second sample; scales are not sampled.
  SkelFixture fx;
  // The skeleton lists the child first and the animation lists it second, so a mix-up of the two
  // orders would put channels on the wrong nodes.
  SkeletonQueryInput s = joints_only({"A/B", "A"}, {1, -1});
  SkelAnimationInput a;
  a.joints = {"A", "A/B", "Z"};
  a.translation_samples = std::vector<VectorSample>{{0, {{1, 0, 0, 0}, {2, 0, 0, 0}, {3, 0, 0, 0}}},
                                                    {8, {{1, 4, 0, 0}, {2, 8, 0, 0}, {3, 0, 0, 0}}}};
  // The second sample has one element instead of two, so A is covered at both times and A/B just
  // at the first.
  a.rotation_samples = std::vector<VectorSample>{{0, {{0, 0, 0, 1}, {0, 0, 0, 0}}}, {4, {{0, 0, 0, -1}}}};
  s.animation = std::move(a);
  std::vector<SkelBindingInput> b;
  b.push_back(test::binding("/S", std::move(s), {}));
  ASSERT_TRUE(register_skel_root(fx.state, SkelRootInput{"/R", std::move(b)}));
  ASSERT_TRUE(convert_skeleton_joints(fx.state, "/S", fx.skeleton_node));
  const auto& joints = *fx.state.skel.skeletons.at("/S").joint_nodes;

  std::vector<Channel> channels;
  // At 4 time codes a second, the codes 0, 4 and 8 become 0, 1 and 2 seconds.
  ASSERT_TRUE(sample_skeletal_channels(fx.state, AnimationClock{0, 4}, channels));
  // Two channels for A and one for A/B. "Z" isn't a joint of the skeleton and gets none.
  ASSERT_EQ(channels.size(), 3u);
  // The times of the translation and rotation samples are merged, so a channel also has keys where
  // just the other one was sampled.
  const std::vector<float> seconds{0, 1, 2};
  // A: translation and rotation; the rotation held in one hemisphere.
  EXPECT_EQ(channels[0].node, joints[1]);
  EXPECT_EQ(channels[0].path, ChannelPath::translation);
  EXPECT_EQ(channels[0].times, seconds);
  // Time 4 has no translation sample; y is taken half-way between 0 at time 0 and 4 at time 8,
  // which gives 2.
  EXPECT_EQ(channels[0].values, (std::vector<float>{1, 0, 0, 1, 2, 0, 1, 4, 0}));
  EXPECT_EQ(channels[1].node, joints[1]);
  EXPECT_EQ(channels[1].path, ChannelPath::rotation);
  // The sample at time 4 is (0, 0, 0, -1), the same rotation with its sign flipped, so it is
  // negated. Time 8 lies past the last rotation sample and repeats it.
  EXPECT_EQ(channels[1].values, (std::vector<float>{0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1}));
  // A/B: translation only (its rotation is missing at time 4).
  EXPECT_EQ(channels[2].node, joints[0]);
  // y runs 0, 4, 8, again with the middle value interpolated.
  EXPECT_EQ(channels[2].values, (std::vector<float>{2, 0, 0, 2, 4, 0, 2, 8, 0}));
}

TEST(UsdSkelAnimation, ZeroQuaternionAndErrors) {
  SkelFixture fx;
  SkeletonQueryInput s = joints_only({"A"});
  SkelAnimationInput a;
  a.joints = {"A"};
  a.rotation_samples = std::vector<VectorSample>{{0, {{0, 0, 0, 0}}}};
  s.animation = std::move(a);
  std::vector<SkelBindingInput> b;
  b.push_back(test::binding("/S", std::move(s), {}));
  ASSERT_TRUE(register_skel_root(fx.state, SkelRootInput{"/R", std::move(b)}));
  ASSERT_TRUE(convert_skeleton_joints(fx.state, "/S", fx.skeleton_node));

  std::vector<Channel> channels;
  ASSERT_TRUE(sample_skeletal_channels(fx.state, AnimationClock{0, 24}, channels));
  // One sample is enough for a joint channel, unlike the blend-shape weights, where a single
  // sample gives none.
  ASSERT_EQ(channels.size(), 1u);
  EXPECT_EQ(channels[0].times, std::vector<float>{0});
  // A quaternion of length zero can't be normalised, so the identity rotation takes its place.
  EXPECT_EQ(channels[0].values, (std::vector<float>{0, 0, 0, 1}));

  // Set after the joints were converted, so the error is met by sampling alone, which passes it on
  // with the "usd: " prefix.
  fx.state.skel.skeletons.at("/S").query.animation->scale_samples = read_error("no scales");
  const auto r = sample_skeletal_channels(fx.state, AnimationClock{0, 24}, channels);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), DecodeFailure::corrupt("usd: no scales"));
}

TEST(UsdSkelAnimation, BlendShapeWeightChannel) {
  SkelFixture fx;
  SkelRootInput root = test::face_root();
  // Morph targets (smile, blink) driven by an animation of (blink, wink):
  // blink lands on target 1, wink nowhere.
  SkelAnimationInput& a = *(*root.bindings)[0].skeleton.value()->animation;
  a.blend_shapes = {"blink", "wink"};
  // The second sample has no value for "wink". That does no harm, because "wink" matches no morph
  // target.
  a.weight_samples = std::vector<WeightSample>{{2, {0.5f, 9}}, {6, {1.5f}}};
  ASSERT_TRUE(register_skel_root(fx.state, std::move(root)));
  ASSERT_TRUE(convert_skeleton_joints(fx.state, test::kFaceSkeleton, fx.skeleton_node));
  MeshInput mesh = test::face_mesh();
  mesh.skinning = std::move(*read_mesh_skinning(fx.state, mesh.path, 4).value());
  const Index node = push_node(fx.state, Node{});
  ASSERT_TRUE(attach_mesh(fx.state, mesh, node));
  // The mesh must be attached and the skins assembled before weights are sampled, in the same
  // order as in a full conversion.
  assemble_skins(fx.state);

  std::vector<Channel> channels;
  ASSERT_TRUE(sample_blend_shape_channels(fx.state, AnimationClock{0, 2}, channels));
  ASSERT_EQ(channels.size(), 1u);
  EXPECT_EQ(channels[0].node, node);
  EXPECT_EQ(channels[0].path, ChannelPath::weights);
  // With 2 time codes a second, the samples at 2 and 6 land on 1 and 3 seconds.
  EXPECT_EQ(channels[0].times, (std::vector<float>{0, 1, 3}));
  // Before the first sample its weights; after the last, the last one's.
  EXPECT_EQ(channels[0].values, (std::vector<float>{0, 0.5f, 0, 0.5f, 0, 1.5f}));

  // A single weight sample gives no channel.
  fx.state.skel.skeletons.at(std::string(test::kFaceSkeleton)).query.animation->weight_samples =
      std::vector<WeightSample>{{2, {1}}};
  // Sampling appends to the list it is given, so the channel from the first call has to go before
  // the list is checked for being empty.
  channels.clear();
  ASSERT_TRUE(sample_blend_shape_channels(fx.state, AnimationClock{0, 2}, channels));
  EXPECT_TRUE(channels.empty());
}

}  // namespace
}  // namespace rovuvirod::scene::usd_in
