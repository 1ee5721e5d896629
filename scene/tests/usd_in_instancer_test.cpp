// Point instancers over a prototype source built in the test: per-prototype
// selection with masks, the prototype walk's filters and transforms,
// nesting and the limits.
#include <gtest/gtest.h>

#include <map>

#include "usd_in/shapes.h"
#include "usd_in_test_util.h"

namespace rovuvirod::scene::usd_in {
namespace {

using job::NoteCode;
namespace vt = ::rovuvirod::usd::vt;
using VT = vt::ValueType;

// Prims by path; every read is counted so a test can see what was visited.
struct FakeSource : PrototypeSource {
  // The transparent std::less<> lets prim() search with the walk's string_view, without building a
  // std::string for each lookup.
  std::map<std::string, PrototypePrim, std::less<>> prims;
  // The order of each vector is the order the walk gets the children in, which fixes the k that
  // child(k) takes in the tests. A path with no entry is a leaf.
  std::map<std::string, std::vector<std::string>, std::less<>> kids;
  // Read through at(), like shapes and instancers: a prim whose type makes the walk ask for data
  // that was not registered throws std::out_of_range, not a DecodeFailure.
  std::map<std::string, MeshInput, std::less<>> meshes;
  std::map<std::string, ShapeInput, std::less<>> shapes;
  std::map<std::string, InstancerInput, std::less<>> instancers;
  // Filled by prim() alone, in call order; children, mesh, shape and instancer reads leave no
  // trace here.
  std::vector<std::string> visited;

  DecodeResult<PrototypePrim> prim(std::string_view path) override {
    // Recorded before the lookup, so a read that fails is listed as well.
    visited.emplace_back(path);
    const auto it = prims.find(path);
    // PrototypeErrorsEndTheInstancer compares this text word for word.
    if (it == prims.end()) return std::unexpected(DecodeFailure::corrupt("no prim " + std::string(path)));
    return it->second;
  }
  DecodeResult<std::vector<std::string>> children(std::string_view path) override {
    const auto it = kids.find(path);
    return it == kids.end() ? std::vector<std::string>{} : it->second;
  }
  DecodeResult<MeshInput> mesh(std::string_view path) override { return meshes.at(std::string(path)); }
  DecodeResult<ShapeInput> shape(std::string_view path, std::string_view) override {
    return shapes.at(std::string(path));
  }
  DecodeResult<InstancerInput> instancer(std::string_view path) override {
    return instancers.at(std::string(path));
  }

  // Without a parent the prim can be reached just by its own path, as a prototype root is. The
  // path is copied into the record and the parent's list first and moved into the map key last, so
  // the order of these lines matters.
  void add_prim(std::string path, std::string type, std::string parent = {}) {
    PrototypePrim p;
    p.path = path;
    p.type_name = std::move(type);
    if (!parent.empty()) kids[parent].push_back(path);
    prims[std::move(path)] = std::move(p);
  }
  // Registers the shape data and the prim together, since the walk needs both. The shape goes in
  // first because the call to add_prim moves the path away.
  void add_cube(std::string path, double size, std::string parent = {}) {
    ShapeInput s;
    s.path = path;
    s.type_name = "Cube";
    s.size = size;
    shapes[path] = s;
    add_prim(std::move(path), "Cube", std::move(parent));
  }
  // Call it after add_prim or add_cube for the same path: they store a fresh record and would drop
  // the translation set here.
  void translate(const std::string& path, usd::gf::Vec3d t) {
    // Replaces the whole op list, so a second call moves the prim to the new place instead of
    // adding to the old one.
    prims[path].xform.ops = {XformOpInput{"xformOp:translate", false, vt::Value::make<VT::Vec3d>(t), {}}};
  }
};

// Instance matrices that only move the prototypes to the positions.
std::vector<usd::gf::Matrix4d> placed_at(const std::vector<Vec3f>& positions) {
  std::vector<usd::gf::Matrix4d> out;
  for (const Vec3f& p : positions) {
    usd::gf::Matrix4d m = usd::gf::Matrix4d::identity();
    // The matrices use row vectors, so the translation sits in row 3: position (10, 0, 0) gives
    // at(3, 0) = 10 and leaves the rest identity.
    for (int c = 0; c < 3; ++c) m.at(3, c) = p[c];
    out.push_back(m);
  }
  return out;
}

// Entry i of indices and of positions describe the same instance, so both lists need the same
// length. The mask is left at its default, which draws every instance.
InstancerInput instancer(std::string path, std::vector<std::string> prototypes,
                         std::vector<std::int32_t> indices, std::vector<Vec3f> positions) {
  InstancerInput in;
  in.path = std::move(path);
  in.prototypes = std::move(prototypes);
  in.proto_indices = std::move(indices);
  in.instance_matrices = placed_at(positions);
  return in;
}

// An instancer with two prototypes: a cube, and a group whose child cube is
// moved by (0, 0, 1).
struct TwoPrototypes {
  test::StateFixture fx;
  FakeSource source;
  Index node = 0;

  TwoPrototypes() {
    // "/W/I" itself gets no prim record: the tests pass its path straight to
    // convert_point_instancer, and it does not appear in visited.
    source.add_cube("/W/I/Box", 2);
    source.add_prim("/W/I/Group", "Xform");
    // The two cubes differ in size and name so that a test can tell which prototype a mesh came
    // from.
    source.add_cube("/W/I/Group/Small", 0.5, "/W/I/Group");
    source.translate("/W/I/Group/Small", {{0, 0, 1}});
    // Indices {1, 0, 1} give instances 0 and 2, at x = 10 and 30, to the group and instance 1, at
    // x = 20, to the box.
    source.instancers["/W/I"] =
        instancer("/W/I", {"/W/I/Box", "/W/I/Group"}, {1, 0, 1}, {{10, 0, 0}, {20, 0, 0}, {30, 0, 0}});
    node = push_node(fx.state, Node{});
  }
  // The reference points into scene.nodes, so take it once the conversion has finished adding
  // nodes. A missing child throws from at() instead of reading past the end.
  const Node& child(std::size_t k) {
    return fx.state.scene.nodes.at(fx.state.scene.nodes[node].children.at(k));
  }
};

TEST(PointInstancer, TwoPrototypesGetAChildEach) {
  TwoPrototypes t;
  ASSERT_TRUE(convert_point_instancer(t.fx.state, t.source, "/W/I", t.node));
  ASSERT_EQ(t.fx.state.scene.nodes[t.node].children.size(), 2u);
  const Node& box = t.child(0);
  const Node& small = t.child(1);
  // The name joins the last element of the instancer's path, a fixed middle part and a running
  // number.
  EXPECT_EQ(box.name, "I_prototype_0");
  EXPECT_EQ(small.name, "I_prototype_1");
  // Both are checked before they are dereferenced below; an ASSERT ends the test here instead of
  // crashing it.
  ASSERT_TRUE(box.instances() && small.instances());
  // Prototype 0 has instance 1; prototype 1 instances 0 and 2, moved by the
  // child's own translation.
  EXPECT_EQ(box.instances()->translations, (std::vector<Vec3f>{{20, 0, 0}}));
  // Instance 0 at (10, 0, 0) plus the child's (0, 0, 1) gives (10, 0, 1); instance 2 gives (30, 0,
  // 1) the same way.
  EXPECT_EQ(small.instances()->translations, (std::vector<Vec3f>{{10, 0, 1}, {30, 0, 1}}));
  // Quaternions are stored x, y, z, w, so (0, 0, 0, 1) means no rotation.
  EXPECT_EQ(small.instances()->rotations, (std::vector<Vec4f>{{0, 0, 0, 1}, {0, 0, 0, 1}}));
  EXPECT_EQ(small.instances()->scales, (std::vector<Vec3f>{{1, 1, 1}, {1, 1, 1}}));
  // The placement lives in the instance arrays; the node's own transform stays at the origin, or
  // the offset would be applied twice.
  EXPECT_EQ(box.translation, (Vec3d{0, 0, 0}));
  // The meshes are the prototypes' own, tessellated once per visit.
  const auto& meshes = t.fx.state.scene.meshes;
  // Three instances share two meshes: the group's second instance adds no geometry.
  ASSERT_EQ(meshes.size(), 2u);
  EXPECT_EQ(meshes[*box.mesh].name, "Box");
  EXPECT_EQ(meshes[*small.mesh].name, "Small");
  // A cube of size 0.5 reaches 0.25 from its centre on each axis, where the box of size 2 would
  // give 1.
  EXPECT_FLOAT_EQ(meshes[*small.mesh].primitives[0].positions[0][0], 0.25f);
}

TEST(PointInstancer, MaskedInstancesAndUnusedPrototypesAreNotVisited) {
  TwoPrototypes t;
  // Instance 1 hidden: prototype 0 is used by nobody and never read.
  t.source.instancers["/W/I"].mask = {true, false, true};
  ASSERT_TRUE(convert_point_instancer(t.fx.state, t.source, "/W/I", t.node));
  ASSERT_EQ(t.fx.state.scene.nodes[t.node].children.size(), 1u);
  EXPECT_EQ(t.child(0).name, "I_prototype_0");  // k counts records, not prototypes
  EXPECT_EQ(t.child(0).instances()->translations, (std::vector<Vec3f>{{10, 0, 1}, {30, 0, 1}}));
  // The group is read before its child, and "/W/I/Box" is missing because no visible instance
  // selects it.
  EXPECT_EQ(t.source.visited, (std::vector<std::string>{"/W/I/Group", "/W/I/Group/Small"}));
  // The prim count grows with the prims the walk reads, so it matches the two visited paths and
  // not the two drawn instances.
  EXPECT_EQ(t.fx.state.prim_count, 2u);
}

TEST(PointInstancer, WalkFilters) {
  struct Case {
    const char* label;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    void (*change)(PrototypePrim&);
  };
  const Case cases[] = {
      {"inactive", [](PrototypePrim& p) { p.active = false; }},
      {"invisible", [](PrototypePrim& p) { p.invisible = true; }},
      {"guide purpose", [](PrototypePrim& p) { p.purpose = Purpose{3}; }},
  };
  for (const Case& c : cases) {
    // A new fixture for each case, so nodes, notes and visited paths of one case do not leak into
    // the next.
    TwoPrototypes t;
    // The change is made on the prototype's root alone. The child keeps its default flags, so its
    // absence shows that a filtered prim cuts off everything below it.
    c.change(t.source.prims["/W/I/Group"]);
    ASSERT_TRUE(convert_point_instancer(t.fx.state, t.source, "/W/I", t.node)) << c.label;
    ASSERT_EQ(t.fx.state.scene.nodes[t.node].children.size(), 1u) << c.label;
    EXPECT_EQ(t.child(0).instances()->translations, (std::vector<Vec3f>{{20, 0, 0}})) << c.label;
    // The whole subtree is gone: its child is never read.
    for (const std::string& p : t.source.visited) EXPECT_NE(p, "/W/I/Group/Small") << c.label;
  }
  // A render purpose is drawn; a proxy one when the driver adds it.
  TwoPrototypes proxy;
  proxy.source.prims["/W/I/Group"].purpose = Purpose{2};
  // Added to the default list before the conversion, not in place of it, so the box with its
  // unchanged purpose is still drawn and the count below is two.
  proxy.fx.state.drawn_purposes.push_back(2);
  ASSERT_TRUE(convert_point_instancer(proxy.fx.state, proxy.source, "/W/I", proxy.node));
  EXPECT_EQ(proxy.fx.state.scene.nodes[proxy.node].children.size(), 2u);
}

TEST(PointInstancer, ResetXformStackIgnoresTheParent) {
  TwoPrototypes t;
  // The group's own offset is what separates the two children: Small discards it and Moved
  // inherits it.
  t.source.translate("/W/I/Group", {{5, 0, 0}});
  t.source.prims["/W/I/Group/Small"].xform.resets_xform_stack = true;
  t.source.add_cube("/W/I/Group/Moved", 1, "/W/I/Group");
  ASSERT_TRUE(convert_point_instancer(t.fx.state, t.source, "/W/I", t.node));
  ASSERT_EQ(t.fx.state.scene.nodes[t.node].children.size(), 3u);
  // Small keeps its own (0, 0, 1) and drops the group's 5, so instance 0 lands at (10, 0, 1) and
  // not (15, 0, 1). The reset stops at the prototype: the instance position still applies.
  EXPECT_EQ(t.child(1).instances()->translations, (std::vector<Vec3f>{{10, 0, 1}, {30, 0, 1}}));
  // Moved has no transform of its own and takes the group's: 10 + 5 = 15 and 30 + 5 = 35.
  EXPECT_EQ(t.child(2).instances()->translations, (std::vector<Vec3f>{{15, 0, 0}, {35, 0, 0}}));
}

TEST(PointInstancer, InvalidInstancersAreNotedAndDrawNothing) {
  TwoPrototypes t;
  t.source.instancers["/W/I"].proto_indices.reset();
  // The matrices can hold an error in place of a list, and its message becomes the detail of the
  // note below.
  t.source.instancers["/W/I"].instance_matrices =
      common::fail(common::ErrorKind::corrupt, "/W/I.protoIndices holds no value to compute from");
  // The call still succeeds: a broken instancer costs its own drawing and a note, not the whole
  // conversion.
  ASSERT_TRUE(convert_point_instancer(t.fx.state, t.source, "/W/I", t.node));
  EXPECT_TRUE(t.fx.state.scene.nodes[t.node].children.empty());
  const job::Note* note = t.fx.note(NoteCode::usd_instancer_invalid);
  ASSERT_NE(note, nullptr);
  EXPECT_EQ(note->subject, "/W/I");
  EXPECT_EQ(note->detail, "/W/I.protoIndices holds no value to compute from");
  // The matrices are judged before any prototype is read, so an invalid instancer spends no prim
  // reads.
  EXPECT_TRUE(t.source.visited.empty());

  // No prototypes at all: nothing, and no note.
  TwoPrototypes bare;
  // The indices and matrices stay filled in; the empty prototype list alone is enough to draw
  // nothing.
  bare.source.instancers["/W/I"].prototypes.clear();
  ASSERT_TRUE(convert_point_instancer(bare.fx.state, bare.source, "/W/I", bare.node));
  EXPECT_TRUE(bare.fx.state.scene.nodes[bare.node].children.empty());
  EXPECT_TRUE(bare.fx.context.notes.empty());
}

TEST(PointInstancer, PrototypeErrorsEndTheInstancer) {
  TwoPrototypes t;
  // The path is listed as a child but has no prim record, so prim() fails on it. Small stands
  // before it in the list and has been read by then.
  t.source.kids["/W/I/Group"].push_back("/W/I/Group/Missing");
  const auto failed = convert_point_instancer(t.fx.state, t.source, "/W/I", t.node);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text, "no prim /W/I/Group/Missing");
  // Though some prims were read before the failure, no child node was attached, so the caller's
  // node is not left half filled.
  EXPECT_TRUE(t.fx.state.scene.nodes[t.node].children.empty());
}

TEST(PointInstancer, SkinnedPrototypeIsDrawnUnskinned) {
  TwoPrototypes t;
  MeshInput mesh = test::cube("/W/I/Group/Skinned");
  MeshSkinning skin;
  skin.skeleton_path = "/W/Skel";
  // One entry for each of the cube's eight corners, all with full weight on joint 0, whose inverse
  // bind is the identity.
  skin.joints.assign(8, Joints4{0, 0, 0, 0});
  skin.weights.assign(8, Vec4f{1, 0, 0, 0});
  skin.inverse_binds = {kIdentity4};
  mesh.skinning = skin;
  t.source.meshes["/W/I/Group/Skinned"] = mesh;
  // The walk learns the type "Mesh" from this record and then fetches the data from meshes, so
  // both registrations are needed.
  t.source.add_prim("/W/I/Group/Skinned", "Mesh", "/W/I/Group");
  ASSERT_TRUE(convert_point_instancer(t.fx.state, t.source, "/W/I", t.node));
  ASSERT_EQ(t.fx.state.scene.nodes[t.node].children.size(), 3u);
  const Mesh& drawn = t.fx.state.scene.meshes[*t.child(2).mesh];
  // The joint data is gone from the drawn primitive, and the next check shows that the mesh was
  // not queued for skinning either.
  EXPECT_FALSE(drawn.primitives[0].joints);
  EXPECT_TRUE(t.fx.state.skinned_meshes.empty());
  const job::Note* note = t.fx.note(NoteCode::usd_instanced_skin);
  ASSERT_NE(note, nullptr);
  EXPECT_EQ(note->subject, "/W/I/Group/Skinned");
  EXPECT_EQ(note->detail, "a skinned prototype is drawn unskinned");
}

TEST(PointInstancer, RecentredPrototypeMeshKeepsItsPlace) {
  TwoPrototypes t;
  MeshInput far = test::mesh("/W/I/Group/Far", {{9000, 0, 0}, {9002, 0, 0}, {9002, 2, 0}, {9000, 2, 0}}, {4},
                             {0, 1, 2, 3});
  t.source.meshes["/W/I/Group/Far"] = far;
  t.source.add_prim("/W/I/Group/Far", "Mesh", "/W/I/Group");
  ASSERT_TRUE(convert_point_instancer(t.fx.state, t.source, "/W/I", t.node));
  const Node& placed = t.child(2);
  // The mesh is centred on (9001, 1, 0); the instances carry the offset.
  EXPECT_EQ(placed.instances()->translations, (std::vector<Vec3f>{{9011, 1, 0}, {9031, 1, 0}}));
  // Relative to that centre the first corner (9000, 0, 0) becomes (-1, -1, 0). Adding the offset
  // to the instance at x = 10 gives 9011, so each corner keeps its place.
  EXPECT_EQ(t.fx.state.scene.meshes[*placed.mesh].primitives[0].positions[0], (Vec3f{-1, -1, 0}));
}

// A chain of instancers /L0 .. /L{n-1}, each placing its one prototype, the
// next instancer, twice (at x = 0 and x = 1); the last one places a cube.
FakeSource chain(int n) {
  FakeSource s;
  for (int k = 0; k < n; ++k) {
    // For the last k, next is "/L" followed by n, the cube added after the loop, so the chain ends
    // in something drawable.
    const std::string self = "/L" + std::to_string(k), next = "/L" + std::to_string(k + 1);
    s.add_prim(self, "PointInstancer");
    s.instancers[self] = instancer(self, {next}, {0, 0}, {{0, 0, 0}, {1, 0, 0}});
  }
  s.add_cube("/L" + std::to_string(n), 1);
  return s;
}

TEST(PointInstancer, NestedInstancersMultiply) {
  test::StateFixture fx;
  FakeSource s = chain(8);  // depths 0 to 7 are drawn
  const Index node = push_node(fx.state, Node{});
  ASSERT_TRUE(convert_point_instancer(fx.state, s, "/L0", node));
  // The nesting is flattened: eight levels of two copies end in one child with 2 to the power 8 =
  // 256 instances, not in a tree of nodes.
  ASSERT_EQ(fx.state.scene.nodes[node].children.size(), 1u);
  const Instances& copies = *fx.state.scene.nodes[fx.state.scene.nodes[node].children[0]].instances();
  ASSERT_EQ(copies.translations.size(), 256u);
  // Every sum of eight steps of 0 or 1, each once.
  std::vector<int> per_x(9, 0);
  // An x outside 0 to 8 throws from at(), so a wrong matrix product cannot pass unseen.
  for (const Vec3f& t : copies.translations) ++per_x.at(static_cast<std::size_t>(t[0]));
  // These are the binomial coefficients of 8: x = 2, for example, can be reached by choosing 2 of
  // the 8 steps, in 28 ways.
  EXPECT_EQ(per_x, (std::vector<int>{1, 8, 28, 56, 70, 56, 28, 8, 1}));
  // The total adds up the copies at each level, 510 in all, and not just the 256 that are drawn.
  EXPECT_EQ(fx.state.instance_total, 2u + 4 + 8 + 16 + 32 + 64 + 128 + 256);
  EXPECT_TRUE(fx.context.notes.size() == 1 && fx.context.notes[0].code == NoteCode::usd_implicit_gprim);

  test::StateFixture deep;
  // One level more: /L8 would be at depth 8, the first that is refused.
  FakeSource d = chain(9);
  const Index top = push_node(deep.state, Node{});
  ASSERT_TRUE(convert_point_instancer(deep.state, d, "/L0", top));
  // The cube hangs below the refused instancer, so nothing is left to draw; the call still
  // succeeds and leaves a note that names /L8, not /L0.
  EXPECT_TRUE(deep.state.scene.nodes[top].children.empty());
  const job::Note* note = deep.note(NoteCode::usd_instancer_depth);
  ASSERT_NE(note, nullptr);
  EXPECT_EQ(note->subject, "/L8");
  EXPECT_EQ(note->detail, "instancers nested past 8");
}

TEST(PointInstancer, Limits) {
  {
    // 4000 inner copies placed 4001 times pass 16,000,000 before any matrix
    // of the product is made.
    test::StateFixture fx;
    // The chain supplies the prims and the cube; both instancers are then replaced by ones with
    // many more instances.
    FakeSource s = chain(2);
    // 4001 times 4000 is 16,004,000, just past the limit, though each list alone is far below it.
    // The positions can all be zero because the count alone matters.
    s.instancers["/L0"] = instancer("/L0", {"/L1"}, std::vector<std::int32_t>(4001, 0),
                                    std::vector<Vec3f>(4001, Vec3f{0, 0, 0}));
    s.instancers["/L1"] = instancer("/L1", {"/L2"}, std::vector<std::int32_t>(4000, 0),
                                    std::vector<Vec3f>(4000, Vec3f{0, 0, 0}));
    const Index node = push_node(fx.state, Node{});
    const auto failed = convert_point_instancer(fx.state, s, "/L0", node);
    ASSERT_FALSE(failed);
    // Passing a limit is reported as declined, unlike the corrupt failure that a missing prim
    // gives.
    EXPECT_EQ(failed.error().kind, DecodeFailure::Kind::declined);
    EXPECT_EQ(failed.error().reason, RefusalReason::oversized);
    EXPECT_EQ(failed.error().text, "more than 16000000 point instances");
  }
  TwoPrototypes t;
  t.fx.state.prim_count = 10;
  // The cap applies to the running count of the whole state, not to each instancer. Box, Group and
  // Small would bring the count from 10 to 13, past 11.
  t.fx.state.prim_cap = 11;
  const auto capped = convert_point_instancer(t.fx.state, t.source, "/W/I", t.node);
  ASSERT_FALSE(capped);
  EXPECT_EQ(capped.error().text, "stage composes more than 11 prims");
  EXPECT_EQ(capped.error().reason, RefusalReason::oversized);
}

}  // namespace
}  // namespace rovuvirod::scene::usd_in
