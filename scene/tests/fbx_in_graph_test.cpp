// The scene graph, cameras, the skeleton display, and mesh and skin
// placement.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <string>

#include <fmt/format.h>

#include "fbx_in_test_util.h"
#include "rovuvirod/scene/graph.h"

namespace rovuvirod::scene::fbx_in {
namespace {

using job::Family;
using job::FeatureCategory;
using job::NoteCode;
using test::connect;
using test::model;
using test::node_named;
using test::notes_of;
using test::quad_geometry;
using test::read_text;

// Parses FBX text and gives the scene to tests that expect success. A refusal is recorded as a
// failure with its message and an empty scene is returned, so the callers' assertions on sizes and
// named nodes fail next. Tests that expect a refusal call read_text directly, and the fixtures on
// disk go through read.
Scene read_ok(const std::string& text, job::ConversionContext& ctx) {
  auto scene = read_text(text, Family::fbx, ctx);
  EXPECT_TRUE(scene) << scene.error().text;
  return scene ? std::move(*scene) : Scene{};
}

// Collects the subjects of the notes with one code, in the order notes_of returns them. A note
// without a subject shows up as an empty string, so comparing with a full list also catches extra,
// missing and reordered notes.
std::vector<std::string> subjects(const job::ConversionContext& ctx, NoteCode code) {
  std::vector<std::string> out;
  for (const job::Note& n : notes_of(ctx, code)) out.push_back(n.subject.value_or(""));
  return out;
}

// Builds a NodeAttribute whose class is repeated as its TypeFlags. It takes effect through a
// connection to its model. `props` is pasted right before the closing brace of the property block,
// so it must consist of whole lines that end in a newline.
std::string attribute(std::int64_t id, std::string_view cls, std::string_view props = {}) {
  return fmt::format(
      "  NodeAttribute: {}, \"NodeAttribute::\", \"{}\" {{\n    TypeFlags: \"{}\"\n"
      "    Properties70:  {{\n{}    }}\n  }}\n",
      id, cls, cls, props);
}

TEST(FbxGraph, LevelsOfDetailAndInheritedVisibility) {
  const auto bytes = test::read_file("platform/fbx/tests/data/hand/lod_visibility.fbx");
  test::MemoryFiles files;
  job::ConversionContext ctx;
  auto scene = read(bytes, Family::fbx, files, ctx);
  ASSERT_TRUE(scene) << scene.error().text;
  std::vector<std::string> names;
  // Unnamed nodes become "?", which would break the list comparison below instead of being
  // skipped.
  for (const Node& n : scene->nodes) names.emplace_back(n.name.value_or("?"));
  // The shown level, and the hidden parent kept for the child that ignores it.
  EXPECT_EQ(names, (std::vector<std::string>{"Lods", "Lod0", "Hidden", "Shown"}));
  // The indexes refer to the name list above: Lods and Hidden are the roots, and Lod0 is the child
  // of Lods.
  EXPECT_EQ(scene->roots, (std::vector<Index>{0, 2}));
  EXPECT_EQ(scene->nodes[0].children, std::vector<Index>{1});
  EXPECT_TRUE(scene->nodes[1].mesh);
  // Hidden survives as a bare transform: its child needs the placement, but its own mesh must not
  // be drawn.
  EXPECT_FALSE(scene->nodes[2].mesh);
  EXPECT_TRUE(scene->nodes[3].mesh);
  EXPECT_NEAR(scene->nodes[0].translation[0], 0.05, 1e-12);  // 5 cm
  EXPECT_EQ(subjects(ctx, NoteCode::lod_level), (std::vector<std::string>{"Lod1", "Lod2"}));
  // Inherits is dropped along with its parent's visibility and gets the note. Hidden gets none,
  // since it is still in the scene.
  EXPECT_EQ(subjects(ctx, NoteCode::hidden_node), std::vector<std::string>{"Inherits"});
  EXPECT_TRUE(notes_of(ctx, NoteCode::locator).empty());
}

// Near is the first level connected to the group and is kept. Far is dropped together with Inner
// below it, which leaves Group and Near. Inner has a mesh of its own but is covered by the note
// for Far, so one dropped branch gives one note.
TEST(FbxGraph, NestedDroppedLevelsNoteTheirTopOnly) {
  const std::string objects = attribute(90, "LodGroup") + model(1, "Group", "LodGroup") +
                              model(2, "Near", "Mesh") + model(3, "Far", "Null") + model(4, "Inner", "Mesh") +
                              quad_geometry(50, "Q");
  const std::string conns = connect(1, 0) + connect(90, 1) + connect(2, 1) + connect(3, 1) + connect(4, 3) +
                            connect(50, 2) + connect(50, 4);
  job::ConversionContext ctx;
  const Scene scene = read_ok(test::ascii_fbx(objects, conns), ctx);
  EXPECT_EQ(scene.nodes.size(), 2u);
  EXPECT_EQ(subjects(ctx, NoteCode::lod_level), std::vector<std::string>{"Far"});
  EXPECT_TRUE(notes_of(ctx, NoteCode::hidden_node).empty());
}

// Each case must be refused as a whole, and the message mentions lights and cameras just when the
// file has them. The first case has two lights and one camera, and the count does not change the
// wording: "1 cameras".
TEST(FbxGraph, NothingToDrawIsDeclined) {
  const std::string lamp = model(1, "Lamp", "Light") + attribute(2, "Light");
  const std::string conns_lamp = connect(1, 0) + connect(2, 1);
  const struct {
    std::string objects, conns, detail;
  } cases[] = {
      {lamp + model(3, "Lamp2", "Light") + attribute(4, "Light") + model(5, "Cam", "Camera") +
           attribute(6, "Camera"),
       conns_lamp + connect(3, 0) + connect(4, 3) + connect(5, 0) + connect(6, 5),
       "the file has 2 lights and 1 cameras and no drawable mesh"},
      {model(1, "Empty", "Null"), connect(1, 0), "the file has no drawable mesh"},
      // A mesh without faces draws nothing; a bone inside a dropped level is no skeleton.
      {model(1, "M", "Mesh") +
           "  Geometry: 2, \"Geometry::M\", \"Mesh\" {\n    Vertices: *3 { a: 0,0,0 }\n  }\n" +
           attribute(9, "LodGroup") + model(3, "G", "LodGroup") + model(4, "L0", "Null") +
           model(5, "L1", "LimbNode") + attribute(6, "LimbNode"),
       connect(1, 0) + connect(2, 1) + connect(3, 0) + connect(9, 3) + connect(4, 3) + connect(5, 3) +
           connect(6, 5),
       "the file has no drawable mesh"},
  };
  for (const auto& c : cases) {
    // A fresh context for each case keeps the notes of one read out of the next.
    job::ConversionContext ctx;
    auto scene = read_text(test::ascii_fbx(c.objects, c.conns), Family::fbx, ctx);
    ASSERT_FALSE(scene) << c.detail;
    // Compares the complete failure, so both the refusal reason and the exact message are pinned.
    EXPECT_EQ(scene.error(), DecodeFailure::declined(RefusalReason::no_renderable_geometry, c.detail));
  }
}

// One file mixes empty nodes, a light, a hidden parent, a level-of-detail group and three cameras,
// to check which of them leave a note, which stay as nodes and which camera becomes the scene's.
TEST(FbxGraph, LocatorsLightsAndCameras) {
  // The angle and the lens disagree here: 35 mm on a film 0.945 inches high would give about 38
  // degrees vertically, but FieldOfView says 60. The test expects 60, so the stated angle wins and
  // the lens data is merely carried along.
  const std::string cam_props =
      "      P: \"FieldOfView\", \"FieldOfView\", \"\", \"A\",60\n"
      "      P: \"AspectWidth\", \"double\", \"Number\", \"\",16\n"
      "      P: \"AspectHeight\", \"double\", \"Number\", \"\",9\n"
      "      P: \"NearPlane\", \"double\", \"Number\", \"\",0.5\n"
      "      P: \"FarPlane\", \"double\", \"Number\", \"\",200\n"
      "      P: \"FocalLength\", \"Number\", \"\", \"A\",35\n"
      "      P: \"FilmWidth\", \"double\", \"Number\", \"\",1.417\n"
      "      P: \"FilmHeight\", \"double\", \"Number\", \"\",0.945\n";
  // The far plane at 2 lies in front of the near plane at 3, which the reader has to repair.
  const std::string ortho_props =
      "      P: \"CameraProjectionType\", \"enum\", \"\", \"\",1\n"
      "      P: \"NearPlane\", \"double\", \"Number\", \"\",3\n"
      "      P: \"FarPlane\", \"double\", \"Number\", \"\",2\n";
  // Holder is empty itself but has a mesh below it, so it counts as a group. Lone has nothing
  // below it and is reported as a locator.
  const std::string objects =
      model(1, "Lone", "Null") + model(2, "Holder", "Null") + model(3, "Body", "Mesh") +
      quad_geometry(4, "Q") + model(5, "Lamp", "Light") + attribute(6, "Light") +
      model(7, "Hidden", "Null",
            "      P: \"Visibility\", \"Visibility\", \"\", "
            "\"A\",0\n") +
      model(8, "Shot", "Camera") + attribute(9, "Camera", cam_props) + model(10, "Plan", "Camera") +
      attribute(11, "Camera", ortho_props) + attribute(12, "LodGroup") + model(13, "G", "LodGroup") +
      model(14, "G0", "Null") + model(15, "G1", "Camera") + attribute(16, "Camera");
  // The order of links matters for the level-of-detail group: G0 is connected before G1 and is the
  // level shown.
  const std::string conns = connect(1, 0) + connect(2, 0) + connect(3, 2) + connect(4, 3) + connect(5, 0) +
                            connect(6, 5) + connect(7, 0) + connect(8, 7) + connect(9, 8) + connect(10, 0) +
                            connect(11, 10) + connect(13, 0) + connect(12, 13) + connect(14, 13) +
                            connect(15, 13) + connect(16, 15);
  // The default camera is given by name, and the reader has to resolve it to a node index.
  const std::string settings = "    P: \"DefaultCamera\", \"KString\", \"\", \"\", \"Shot\"\n";
  job::ConversionContext ctx;
  const Scene scene = read_ok(test::ascii_fbx(objects, conns, std::nullopt, settings), ctx);

  // A group is no locator; a level-of-detail group's shown empty level is.
  EXPECT_EQ(subjects(ctx, NoteCode::locator), (std::vector<std::string>{"Lone", "G0"}));
  EXPECT_EQ(subjects(ctx, NoteCode::light), std::vector<std::string>{"Lamp"});
  EXPECT_EQ(notes_of(ctx, NoteCode::light)[0].detail,
            "lights are not carried; the presentation lights the scene");
  EXPECT_EQ(subjects(ctx, NoteCode::lod_level), std::vector<std::string>{"G1"});
  // The camera under a hidden parent is kept; the one in a dropped level is not.
  ASSERT_EQ(scene.cameras.size(), 2u);
  // Shot hangs under a node with visibility 0. Its parent must stay in the scene too, or the
  // camera would lose its placement.
  const Node* shot = node_named(scene, "Shot");
  ASSERT_TRUE(shot && shot->camera);
  ASSERT_TRUE(node_named(scene, "Hidden"));
  EXPECT_FALSE(node_named(scene, "G1"));
  EXPECT_EQ(scene.camera_node, static_cast<Index>(shot - scene.nodes.data()));

  const Camera& persp = scene.cameras[*shot->camera];
  EXPECT_EQ(persp.name, "Shot");
  // std::get throws when the projection is of the other kind, so the test fails here if the camera
  // was read as orthographic.
  const auto& p = std::get<Perspective>(persp.projection);
  // The 60 degrees are taken as the vertical angle, in radians. Read as horizontal at 16:9 they
  // would come out near 36.
  EXPECT_NEAR(p.yfov, 60 * std::numbers::pi / 180, 1e-9);
  EXPECT_NEAR(*p.aspect_ratio, 16.0 / 9, 1e-12);
  EXPECT_NEAR(p.znear, 0.5, 1e-12);
  EXPECT_NEAR(*p.zfar, 200, 1e-12);
  EXPECT_EQ(persp.focal_length_mm, 35);
  ASSERT_TRUE(persp.sensor_mm);
  // Film sizes are given in inches and stored in millimetres: 1.417 * 25.4 is about 35.99.
  EXPECT_NEAR((*persp.sensor_mm)[0], 1.417 * 25.4, 1e-9);

  const auto& o = std::get<Orthographic>(scene.cameras[*node_named(scene, "Plan")->camera].projection);
  EXPECT_NEAR(o.znear, 3, 1e-12);
  EXPECT_NEAR(o.zfar, 3.001, 1e-12);  // never in front of the near plane
  // The file gives no orthographic size, so this checks that a usable, positive one is filled in.
  EXPECT_GT(o.ymag, 0);
}

// A chain of three bones without any mesh. The file is not declined; each bone gets a drawn shape,
// and the three share one material.
TEST(FbxGraph, SkeletonOnlyFilesDrawTheirBones) {
  const std::string objects =
      model(1, "Root", "LimbNode") + attribute(11, "LimbNode") +
      model(2, "Mid", "LimbNode", test::translation({0, 2, 0})) + attribute(12, "LimbNode") +
      model(3, "Tip", "LimbNode", test::translation({0, 2, 0})) + attribute(13, "LimbNode");
  const std::string conns =
      connect(1, 0) + connect(11, 1) + connect(2, 1) + connect(12, 2) + connect(3, 2) + connect(13, 3);
  job::ConversionContext ctx;
  const Scene scene = read_ok(test::ascii_fbx(objects, conns), ctx);
  ASSERT_EQ(scene.meshes.size(), 3u);
  ASSERT_EQ(scene.materials.size(), 1u);
  EXPECT_EQ(scene.materials[0].name, "synthesized bone");
  EXPECT_EQ(scene.materials[0].base_colour_factor, (Vec4f{0.62f, 0.62f, 0.6f, 1.0f}));
  EXPECT_FLOAT_EQ(scene.materials[0].roughness_factor, 0.7f);
  EXPECT_FLOAT_EQ(scene.materials[0].metallic_factor, 0);
  // m = 2: Root and Mid reach their child; Tip points along its own offset, m / 2 long.
  const float expected_tip[] = {2, 2, 1};
  // Relies on the nodes keeping the file order Root, Mid, Tip, so that index b matches
  // expected_tip.
  for (int b = 0; b < 3; ++b) {
    const Node& node = scene.nodes[b];
    ASSERT_TRUE(node.mesh);
    const Mesh& mesh = scene.meshes[*node.mesh];
    EXPECT_EQ(mesh.name, "synthesized bone");
    const Primitive& p = mesh.primitives.at(0);
    ASSERT_EQ(p.positions.size(), 24u);
    ASSERT_EQ(p.indices.size(), 24u);
    float top = 0;
    // The bones point along +Y, so the largest Y is the drawn length.
    for (const Vec3f& v : p.positions) top = std::max(top, v[1]);
    EXPECT_FLOAT_EQ(top, expected_tip[b]) << *node.name;
    // The 24 positions are eight triangles with unshared corners, read in threes. The cross
    // product of two edges gives the facing implied by the corner order, and the stored normal has
    // to agree with it. Reversed winding would flip the sign and fail.
    for (std::size_t t = 0; t < 24; t += 3) {
      const Vec3f &a = p.positions[t], &b1 = p.positions[t + 1], &c = p.positions[t + 2];
      const Vec3f e1{b1[0] - a[0], b1[1] - a[1], b1[2] - a[2]}, e2{c[0] - a[0], c[1] - a[1], c[2] - a[2]};
      const Vec3f n{e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2],
                    e1[0] * e2[1] - e1[1] * e2[0]};
      const float len = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
      for (int k = 0; k < 3; ++k) EXPECT_NEAR((*p.normals)[t][k], n[k] / len, 1e-5);
    }
  }
  const auto notes = notes_of(ctx, NoteCode::skeleton_bones);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].detail, "skeleton only; 3 bones drawn for the preview");
  // The note appears once for the file, while the tally counts the bones, hence 1 above and 3
  // here.
  EXPECT_EQ(test::tally(ctx, FeatureCategory::synthesized, NoteCode::skeleton_bones), 3u);
}

// Checks which middle value is used for an even number of lengths, and what a bone gets that has
// neither a child nor an offset.
TEST(FbxGraph, BoneLengthsMedianAndFallbacks) {
  // Lengths 1, 2, 3 and 4 under four roots: m = 3; a lone bone at its
  // parent's origin points up by m / 2.
  std::string objects, conns;
  // Ids stay apart by design of the numbering: b = 3 gives parent 31 and child 32, with attributes
  // 131 and 132, which leaves 50 and 150 free for the lone bone. Its child is b + 1 away, so the
  // lengths run from 1 to 4.
  for (int b = 0; b < 4; ++b) {
    const int parent = 10 * b + 1, child = 10 * b + 2;
    objects += model(parent, "P" + std::to_string(b), "LimbNode") + attribute(parent + 100, "LimbNode") +
               model(child, "C" + std::to_string(b), "LimbNode", test::translation({b + 1.0, 0, 0})) +
               attribute(child + 100, "LimbNode");
    conns += connect(parent, 0) + connect(parent + 100, parent) + connect(child, parent) +
             connect(child + 100, child);
  }
  objects += model(50, "Lone", "LimbNode") + attribute(150, "LimbNode");
  conns += connect(50, 0) + connect(150, 50);
  job::ConversionContext ctx;
  const Scene scene = read_ok(test::ascii_fbx(objects, conns), ctx);
  const Node* lone = node_named(scene, "Lone");
  ASSERT_TRUE(lone && lone->mesh);
  float top = 0;
  for (const Vec3f& v : scene.meshes[*lone->mesh].primitives[0].positions) top = std::max(top, v[1]);
  // Of 1, 2, 3 and 4 the upper middle value 3 is used, and half of it is 1.5. Averaging the two
  // middle values would give 2.5 and a top of 1.25.
  EXPECT_FLOAT_EQ(top, 1.5f);
}

// A bare lambert material without colours; the placement test tells two of them apart by which
// node uses which.
std::string material(std::int64_t id, std::string_view name) {
  return fmt::format("  Material: {}, \"Material::{}\", \"\" {{\n    ShadingModel: \"lambert\"\n  }}\n", id,
                     name);
}

// Three nodes share one geometry. A and B also share the material Red, so they can use the same
// mesh, but C is Blue and needs a second one, because the material is stored on the mesh's
// primitives and not on the node.
TEST(FbxPlacement, InstancesShareMeshesPerMaterialList) {
  const std::string objects = model(1, "A", "Mesh") + model(2, "B", "Mesh") + model(3, "C", "Mesh") +
                              quad_geometry(10, "Q") + material(20, "Red") + material(21, "Blue");
  const std::string conns = connect(1, 0) + connect(2, 0) + connect(3, 0) + connect(10, 1) + connect(10, 2) +
                            connect(10, 3) + connect(20, 1) + connect(20, 2) + connect(21, 3);
  job::ConversionContext ctx;
  const Scene scene = read_ok(test::ascii_fbx(objects, conns), ctx);
  ASSERT_EQ(scene.meshes.size(), 2u);
  EXPECT_EQ(node_named(scene, "A")->mesh, node_named(scene, "B")->mesh);
  EXPECT_NE(node_named(scene, "A")->mesh, node_named(scene, "C")->mesh);
  EXPECT_EQ(scene.materials.size(), 2u);
  // Blue is the second material in the file, so C's primitive refers to index 1.
  EXPECT_EQ(scene.meshes[*node_named(scene, "C")->mesh].primitives[0].material, Index{1});
}

// Builds one skin cluster: vertex indexes, their weights in the same order, and the bind matrices.
// `link` is the bone's world matrix at bind time, with the translation in entries 12 to 14; the
// default is the identity. The mesh's own matrix is always written as the identity.
std::string cluster(std::int64_t id, std::string_view name, std::string_view indexes,
                    std::string_view weights, std::string_view link = "1,0,0,0,0,1,0,0,0,0,1,0,0,0,0,1") {
  // Array lengths are commas plus one, so "0,1,2,3" is 4. The lists must have at least one entry
  // and no trailing comma.
  const auto count = [](std::string_view list) { return std::count(list.begin(), list.end(), ',') + 1; };
  return fmt::format(
      "  Deformer: {}, \"SubDeformer::{}\", \"Cluster\" {{\n    Indexes: *{} {{ a: {} }}\n    Weights: *{} "
      "{{ a: {} }}\n"
      "    Transform: *16 {{ a: 1,0,0,0,0,1,0,0,0,0,1,0,0,0,0,1 }}\n    TransformLink: *16 {{ a: {} }}\n  "
      "}}\n",
      id, name, count(indexes), indexes, count(weights), weights, link);
}

// Floats near 20000 are about 0.002 apart, so vertices stored there would lose detail. The test
// expects small vertices around the quad's centre, with the large offset moved into the
// double-precision translation of an added child node.
TEST(FbxPlacement, FarMeshesHangOnAGeometryChild) {
  // Two nodes use one skinned quad 20 km away; the bone sits at its corner.
  const std::string objects =
      model(1, "Far", "Mesh") + model(2, "Twin", "Mesh") + quad_geometry(10, "Q", {}, {20000, 0, 0}) +
      model(3, "Bone", "LimbNode", test::translation({20000, 0, 0})) + attribute(4, "LimbNode") +
      "  Deformer: 20, \"Deformer::Skin\", \"Skin\" {\n  }\n" +
      cluster(21, "C", "0,1,2,3", "1,1,1,1", "1,0,0,0,0,1,0,0,0,0,1,0,20000,0,0,1");
  const std::string conns = connect(1, 0) + connect(2, 0) + connect(10, 1) + connect(10, 2) + connect(3, 0) +
                            connect(4, 3) + connect(20, 10) + connect(21, 20) + connect(3, 21);
  job::ConversionContext ctx;
  const Scene scene = read_ok(test::ascii_fbx(objects, conns), ctx);
  ASSERT_EQ(scene.meshes.size(), 1u);
  ASSERT_EQ(scene.skins.size(), 1u);
  // Both instances need their own geometry child, yet the two children refer to the same mesh and
  // skin.
  for (const char* name : {"Far", "Twin"}) {
    const Node* n = node_named(scene, name);
    ASSERT_TRUE(n);
    EXPECT_FALSE(n->mesh) << name;
    ASSERT_FALSE(n->children.empty()) << name;
    // The geometry child is expected as the last child, and the original node gives up its mesh.
    const Node& g = scene.nodes[n->children.back()];
    EXPECT_EQ(g.name, std::string(name) + "_geometry");
    EXPECT_EQ(g.mesh, Index{0});
    EXPECT_EQ(g.skin, Index{0});
    // The quad spans 20000 to 20001 in X and 0 to 1 in Y, so its centre is (20000.5, 0.5, 0). Both
    // values are exact in binary, which allows an exact comparison.
    EXPECT_EQ(g.translation, (Vec3d{20000.5, 0.5, 0}));
  }
  for (const Vec3f& p : scene.meshes[0].primitives[0].positions) {
    EXPECT_LE(std::abs(p[0]), 0.5f);
    EXPECT_LE(std::abs(p[1]), 0.5f);
  }
  // Bind: bone^-1 x the offset, so the skinned corners land where they were.
  const Skin& skin = scene.skins[0];
  ASSERT_EQ(skin.joints.size(), 1u);
  EXPECT_EQ(skin.joints[0], static_cast<Index>(node_named(scene, "Bone") - scene.nodes.data()));
  // The bone's inverse shifts by -20000 and the offset by +20000.5, which leaves 0.5. Without the
  // offset in the bind matrix, the skinned quad would be drawn half a unit away from its place.
  EXPECT_NEAR(skin.inverse_binds[0][12], 0.5, 1e-9);
  EXPECT_NEAR(skin.inverse_binds[0][13], 0.5, 1e-9);
}

// The fixture has two skin deformers on one mesh. The joints must come from the first alone, and
// the second must leave a note naming the mesh's node.
TEST(FbxPlacement, OnlyTheFirstSkinDeformerBinds) {
  const auto bytes = test::read_file("platform/fbx/tests/data/hand/two_skins.fbx");
  test::MemoryFiles files;
  job::ConversionContext ctx;
  auto scene = read(bytes, Family::fbx, files, ctx);
  ASSERT_TRUE(scene) << scene.error().text;
  ASSERT_EQ(scene->skins.size(), 1u);
  const Skin& skin = scene->skins[0];
  EXPECT_EQ(skin.name, "First");
  ASSERT_EQ(skin.joints.size(), 2u);
  EXPECT_EQ(scene->nodes[skin.joints[0]].name, "A");
  EXPECT_EQ(scene->nodes[skin.joints[1]].name, "B");
  EXPECT_NEAR(skin.inverse_binds[1][13], -0.02, 1e-12);  // B bound 2 cm up
  // The second deformer's bone is still a node, with no note of its own.
  EXPECT_TRUE(node_named(*scene, "C"));
  EXPECT_TRUE(notes_of(ctx, NoteCode::locator).empty());
  const auto extra = notes_of(ctx, NoteCode::extra_skin_deformer);
  ASSERT_EQ(extra.size(), 1u);
  EXPECT_EQ(extra[0].subject, "Tri");
  EXPECT_EQ(extra[0].detail, "only the first skin deformer is applied");
  const Primitive& p = scene->meshes[0].primitives[0];
  ASSERT_TRUE(p.joints && p.weights);
  // Corner 2: A 0.25, B 0.75.
  for (std::size_t v = 0; v < p.positions.size(); ++v) {
    // Picks out the raised corner by its height and skips the others. A position may occur several
    // times in the primitive, so the loop checks every copy.
    if (p.positions[v][1] < 0.005f) continue;
    // Influences are ordered by falling weight and not by joint index: B is joint 1 with 0.75 and
    // comes first, then A as joint 0 with 0.25. The two unused slots hold 0.
    EXPECT_EQ((*p.joints)[v], (Joints4{1, 0, 0, 0}));
    EXPECT_FLOAT_EQ((*p.weights)[v][0], 0.75f);
    EXPECT_FLOAT_EQ((*p.weights)[v][1], 0.25f);
  }
}

// A skin deformer with no clusters names no bones, but the mesh still gets a skin. Its own node
// becomes the single joint.
TEST(FbxPlacement, ASkinWithoutClustersFollowsItsOwnNode) {
  const std::string objects = model(1, "M", "Mesh", test::translation({1, 2, 3})) + quad_geometry(10, "Q") +
                              "  Deformer: 20, \"Deformer::Empty\", \"Skin\" {\n  }\n";
  const std::string conns = connect(1, 0) + connect(10, 1) + connect(20, 10);
  job::ConversionContext ctx;
  const Scene scene = read_ok(test::ascii_fbx(objects, conns), ctx);
  ASSERT_EQ(scene.skins.size(), 1u);
  EXPECT_EQ(scene.skins[0].joints, std::vector<Index>{0});
  // World of the joint x its bind = the node's world: the mesh stays where it was.
  const Mat4d world = compose_trs(scene.nodes[0].translation, scene.nodes[0].rotation, scene.nodes[0].scale);
  // The product can equal the node's world matrix just when the bind is the identity, since that
  // world matrix is an invertible translation by (1, 2, 3).
  const Mat4d placed = mat_mul(world, scene.skins[0].inverse_binds[0]);
  for (int k = 0; k < 16; ++k) EXPECT_NEAR(placed[k], world[k], 1e-12) << k;
  const Primitive& p = scene.meshes[0].primitives[0];
  // The skin has a single joint, so index 0 is the one valid entry for each vertex slot.
  for (const Joints4& j : *p.joints) EXPECT_EQ(j, (Joints4{0, 0, 0, 0}));
}

}  // namespace
}  // namespace rovuvirod::scene::fbx_in
