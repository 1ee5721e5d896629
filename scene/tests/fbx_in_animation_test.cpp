// Animation stacks baked into channels, on small ASCII files and the
// skinned Blender fixture.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include <fmt/format.h>

#include "fbx_in_test_util.h"
#include "rovuvirod/scene/animation.h"

namespace rovuvirod::scene::fbx_in {
namespace {

using job::Family;
using job::NoteCode;
using test::connect;
using test::connect_prop;
using test::model;
using test::node_named;
using test::notes_of;

// FBX time counts 46186158000 ticks to the second. The builders below take seconds and multiply by
// this, so a key at 0.5 is written as 23093079000. The tests then compare baked times in seconds
// again.
constexpr std::int64_t kSecond = 46186158000;

// Builds the text of one AnimationCurve from (seconds, value) pairs. The attribute arrays hold a
// single record whose reference count is the number of keys, so one interpolation setting covers
// the whole curve. Doubled braces in the format string come out as single ones.
std::string curve(std::int64_t id, const std::vector<std::pair<double, double>>& keys) {
  std::string times, values;
  for (auto [t, v] : keys) {
    // The separator depends on whether the list already has an entry, so no comma leads or trails.
    // The cast cuts off any fraction of a tick.
    times += (times.empty() ? "" : ",") + std::to_string(static_cast<std::int64_t>(t * kSecond));
    values += (values.empty() ? "" : ",") + std::to_string(v);
  }
  return fmt::format(
      "  AnimationCurve: {}, \"AnimCurve::\", \"\" {{\n    KeyTime: *{} {{ a: {} }}\n"
      "    KeyValueFloat: *{} {{ a: {} }}\n    KeyAttrFlags: *1 {{ a: 4 }}\n"
      "    KeyAttrDataFloat: *4 {{ a: 0,0,0,0 }}\n    KeyAttrRefCount: *1 {{ a: {} }}\n  }}\n",
      id, keys.size(), times, keys.size(), values, keys.size());
}

// LocalStart is fixed at 0, so the clip length in seconds equals `end`.
std::string stack(std::int64_t id, std::string_view name, double end) {
  return fmt::format(
      "  AnimationStack: {}, \"AnimStack::{}\", \"\" {{\n    Properties70:  {{\n"
      "      P: \"LocalStart\", \"KTime\", \"Time\", \"\",0\n"
      "      P: \"LocalStop\", \"KTime\", \"Time\", \"\",{}\n    }}\n  }}\n",
      id, name, static_cast<std::int64_t>(end * kSecond));
}

std::string layer(std::int64_t id) {
  return fmt::format("  AnimationLayer: {}, \"AnimLayer::Base\", \"\" {{\n  }}\n", id);
}

// The name alone does not bind the curve node to anything. Its target is set by the property
// connection the caller adds, such as "Lcl Translation" or "DeformPercent".
std::string curve_node(std::int64_t id, std::string_view name) {
  return fmt::format("  AnimationCurveNode: {}, \"AnimCurveNode::{}\", \"\" {{\n  }}\n", id, name);
}

// Returns property lines for the settings argument of ascii_fbx, the last one passed. The custom
// rate is written in both uses, but mode 11 bakes at 24 with it left at 0, while mode 14 with a
// custom rate of 2 bakes two keys a second.
std::string frame_rate(int time_mode, double custom = 0) {
  return fmt::format(
      "    P: \"TimeMode\", \"enum\", \"\", \"\",{}\n"
      "    P: \"CustomFrameRate\", \"double\", \"Number\", \"\",{}\n",
      time_mode, custom);
}

// A stack `stack_id` with one layer moving node `node` along X by the keys.
std::string x_motion(std::int64_t stack_id, std::string_view name, std::int64_t node,
                     const std::vector<std::pair<double, double>>& keys, std::string& conns) {
  // The three ids after the stack's are taken as well, so callers must space their stacks: 100
  // uses 100 to 103, and the next one here starts at 200.
  const std::int64_t l = stack_id + 1, cn = stack_id + 2, c = stack_id + 3;
  // Connections read child first, then parent. The curve node is linked twice: to its layer, which
  // puts it in the stack, and to the node's property, which says what it moves. The links are
  // appended to the caller's string, while the objects are returned.
  conns += connect(l, stack_id) + connect(cn, l) + connect_prop(cn, node, "Lcl Translation") +
           connect_prop(c, cn, "d|X");
  // The stack stops at the last key, so keys must be non-empty and in rising time order.
  return stack(stack_id, name, keys.back().first) + layer(l) + curve_node(cn, "T") + curve(c, keys);
}

// A gtest ASSERT cannot be used in a function that returns a value, so a failed read is recorded
// with EXPECT and an empty scene is handed back. The size assertions in the callers then stop the
// test before anything is indexed.
Scene read_ok(const std::string& text, job::ConversionContext& ctx) {
  auto scene = test::read_text(text, Family::fbx, ctx);
  EXPECT_TRUE(scene) << scene.error().text;
  return scene ? std::move(*scene) : Scene{};
}

// Mover carries a mesh, so its stack becomes a clip. Idle is an empty Null that leaves no node
// behind, so the stack that moves it yields no clip at all.
TEST(FbxAnimation, StacksBakeAtTheFileRate) {
  std::string conns = connect(1, 0) + connect(2, 1) + connect(3, 0);
  std::string objects = model(1, "Mover", "Mesh") + test::quad_geometry(2, "Q") + model(3, "Idle", "Null");
  objects += x_motion(100, "Walk", 1, {{0, 0}, {1, 2}}, conns);
  // The second stack moves only a node that is no scene node.
  objects += x_motion(200, "Nothing", 3, {{0, 0}, {1, 1}}, conns);
  // The context gathers the conversion notes, which notes_of reads back by code after the read.
  job::ConversionContext ctx;
  const Scene scene = read_ok(test::ascii_fbx(objects, conns, std::nullopt, frame_rate(11)), ctx);
  ASSERT_EQ(scene.animations.size(), 1u);
  const Animation& a = scene.animations[0];
  EXPECT_EQ(a.name, "Walk");
  EXPECT_EQ(a.authored_fps, 24.0);
  EXPECT_FALSE(a.resampled_fps);
  EXPECT_EQ(scene.default_animation, Index{0});
  // Rotation and scale do not move: translation only, 24 keys a second.
  ASSERT_EQ(a.channels.size(), 1u);
  // One second at 24 fps gives 24 steps and both end points, so 25 keys. Key 12 lies at 12/24 =
  // 0.5 s, halfway from 0 to 2, so X is 1. Values are packed three to a key, which puts that X at
  // 3 * 12.
  const Channel& ch = a.channels[0];
  EXPECT_EQ(ch.path, ChannelPath::translation);
  EXPECT_EQ(ch.interpolation, Interpolation::linear);
  // node_named points into the scene's own node array, so subtracting the array's start gives the
  // node index.
  EXPECT_EQ(ch.node, static_cast<Index>(node_named(scene, "Mover") - scene.nodes.data()));
  ASSERT_EQ(ch.times.size(), 25u);
  EXPECT_NEAR(ch.times[12], 0.5f, 1e-6);
  EXPECT_NEAR(ch.values[3 * 12], 1.0f, 1e-5);
  EXPECT_TRUE(notes_of(ctx, NoteCode::frame_rate).empty());
}

// Neither stack comes with a frame rate, so the fallback of 30 applies: the two-second clip gets 2
// * 30 + 1 = 61 keys. The default clip follows the active stack's name and not the stack order,
// hence index 1.
TEST(FbxAnimation, WithoutAFrameRateClipsBakeAt30) {
  std::string conns = connect(1, 0) + connect(2, 1);
  std::string objects = model(1, "Mover", "Mesh") + test::quad_geometry(2, "Q");
  objects += x_motion(100, "First", 1, {{0, 0}, {1, 2}}, conns);
  objects += x_motion(200, "Second", 1, {{0, 0}, {2, 2}}, conns);
  const std::string documents =
      "Documents:  {\n  Document: 9, \"\", \"Scene\" {\n    Properties70:  {\n"
      "      P: \"ActiveAnimStackName\", \"KString\", \"\", \"\", \"Second\"\n    }\n  }\n}\n";
  job::ConversionContext ctx;
  const Scene scene = read_ok(documents + test::ascii_fbx(objects, conns), ctx);
  ASSERT_EQ(scene.animations.size(), 2u);
  EXPECT_EQ(scene.default_animation, Index{1});
  EXPECT_FALSE(scene.animations[0].authored_fps);
  EXPECT_EQ(scene.animations[1].channels[0].times.size(), 61u);
  // Two clips fall back, yet one note is expected. It has no subject because it concerns the file
  // and not a node.
  const auto notes = notes_of(ctx, NoteCode::frame_rate);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_FALSE(notes[0].subject);
  EXPECT_EQ(notes[0].detail, "no authored frame rate; clips baked at 30 fps");
}

// Channels A and B are animated and C just holds an authored 30 percent. Percentages become
// weights from 0 to 1, and both nodes use geometry 10, so there is one mesh but two places to
// animate.
TEST(FbxAnimation, DeformPercentDrivesMorphWeights) {
  const std::string shapes =
      "  Deformer: 20, \"Deformer::Blend\", \"BlendShape\" {\n  }\n"
      "  Deformer: 21, \"SubDeformer::A\", \"BlendShapeChannel\" {\n    FullWeights: *1 { a: 100 }\n  }\n"
      "  Deformer: 22, \"SubDeformer::B\", \"BlendShapeChannel\" {\n    FullWeights: *1 { a: 100 }\n  }\n"
      "  Deformer: 23, \"SubDeformer::C\", \"BlendShapeChannel\" {\n    FullWeights: *1 { a: 100 }\n"
      "    Properties70:  {\n      P: \"DeformPercent\", \"Number\", \"\", \"A\",30\n    }\n  }\n"
      "  Geometry: 31, \"Geometry::SA\", \"Shape\" {\n    Indexes: *1 { a: 0 }\n    Vertices: *3 { a: 0,0,1 "
      "}\n  }\n"
      "  Geometry: 32, \"Geometry::SB\", \"Shape\" {\n    Indexes: *1 { a: 1 }\n    Vertices: *3 { a: 0,0,1 "
      "}\n  }\n"
      "  Geometry: 33, \"Geometry::SC\", \"Shape\" {\n    Indexes: *1 { a: 2 }\n    Vertices: *3 { a: 0,0,1 "
      "}\n  }\n";
  std::string objects =
      model(1, "Face", "Mesh") + model(2, "Twin", "Mesh") + test::quad_geometry(10, "Q") + shapes;
  std::string conns = connect(1, 0) + connect(2, 0) + connect(10, 1) + connect(10, 2) + connect(20, 10) +
                      connect(21, 20) + connect(22, 20) + connect(23, 20) + connect(31, 21) +
                      connect(32, 22) + connect(33, 23);
  objects += stack(100, "Talk", 1) + layer(101) + curve_node(102, "DeformPercent") +
             curve_node(103, "DeformPercent") + curve(104, {{0, 0}, {0.5, 80}, {1, 100}}) +
             curve(105, {{0, 0}, {1, 100}});
  conns += connect(101, 100) + connect(102, 101) + connect(103, 101) +
           connect_prop(102, 21, "DeformPercent") + connect_prop(103, 22, "DeformPercent") +
           connect_prop(104, 102, "d|DeformPercent") + connect_prop(105, 103, "d|DeformPercent");
  job::ConversionContext ctx;
  // Two keys a second: the baked times are 0, 0.5 and 1.
  const Scene scene = read_ok(test::ascii_fbx(objects, conns, std::nullopt, frame_rate(14, 2)), ctx);
  ASSERT_EQ(scene.meshes.size(), 1u);
  // The resting weights come from DeformPercent: A and B state none and rest at 0, C rests at 0.3.
  EXPECT_EQ(scene.meshes[0].weights, (std::vector<float>{0, 0, 0.3f}));
  ASSERT_EQ(scene.animations.size(), 1u);
  const auto& channels = scene.animations[0].channels;
  ASSERT_EQ(channels.size(), 2u);  // one per node that carries the mesh
  for (const Channel& ch : channels) {
    EXPECT_EQ(ch.path, ChannelPath::weights);
    EXPECT_EQ(ch.times, (std::vector<float>{0, 0.5f, 1}));
    ASSERT_EQ(ch.values.size(), 9u);
    // Laid out key by key, with the weights of A, B and C together. At 0.5 s A is on its own key
    // of 80, B is halfway to 100, and C repeats its resting 0.3, because a weights channel must
    // hold a value for each target even when that target never moves.
    const float expected[] = {0, 0, 0.3f, 0.8f, 0.5f, 0.3f, 1, 1, 0.3f};
    for (int k = 0; k < 9; ++k) EXPECT_NEAR(ch.values[k], expected[k], 1e-6) << k;
  }
  EXPECT_NE(channels[0].node, channels[1].node);
}

// Reads a binary asset from disk and checks the pose at both ends of the clip instead of single
// keys.
TEST(FbxAnimation, BlenderRigMatchesItsSourcePoses) {
  const auto bytes = test::read_file("platform/fbx/tests/data/blender/skinned.fbx");
  test::MemoryFiles files;
  job::ConversionContext ctx;
  auto scene = read(bytes, Family::fbx, files, ctx);
  ASSERT_TRUE(scene) << scene.error().text;
  ASSERT_EQ(scene->animations.size(), 1u);
  const Animation& a = scene->animations[0];
  EXPECT_EQ(a.authored_fps, 30.0);
  const Node* mid = node_named(*scene, "Mid");
  ASSERT_TRUE(mid);
  const Index mid_index = static_cast<Index>(mid - scene->nodes.data());
  const Channel* rotation = nullptr;
  const Channel* weights = nullptr;
  // The pointers refer into the clip's channel list and stay null when nothing matches, which the
  // assertion after the loop catches.
  for (const Channel& ch : a.channels) {
    if (ch.node == mid_index && ch.path == ChannelPath::rotation) rotation = &ch;
    if (ch.path == ChannelPath::weights) weights = &ch;
  }
  ASSERT_TRUE(rotation && weights);
  // Frames 1 to 21: 0.8 rad about the bone's X at the end; the shape key
  // goes from 0 to 1.
  ASSERT_EQ(rotation->times.size(), 21u);
  const std::vector<float> end = sample_channel(*rotation, 4, rotation->times.back());
  const std::vector<float> start = sample_channel(*rotation, 4, 0);
  // For unit quaternions the angle between two rotations is 2 * acos(|dot|), so 0.8 rad means a
  // dot of about cos(0.4) = 0.921. The absolute value is needed because q and -q are the same
  // rotation, and the clamp keeps rounding above 1 from turning acos into NaN.
  const double dot = start[0] * end[0] + start[1] * end[1] + start[2] * end[2] + start[3] * end[3];
  EXPECT_NEAR(2 * std::acos(std::min(1.0, std::abs(dot))), 0.8, 1e-4);
  EXPECT_NEAR(weights->values.front(), 0, 1e-6);
  EXPECT_NEAR(weights->values.back(), 1, 1e-6);
}

}  // namespace
}  // namespace rovuvirod::scene::fbx_in
