// Curves, layers and baking.
#include "rovuvirod/platform/fbx/bake.h"

#include <gtest/gtest.h>

#include <cmath>

#include "fbx_test_util.h"

namespace rovuvirod::platform::fbx {
namespace {

using testing::ascii_fbx;
using testing::bytes_of;
using testing::converter_options;
using testing::model;
using testing::node_named;

// Ticks per second. The helpers take seconds, multiply by this and cast to whole ticks, so 0.5 s
// is written as 23093079000.
constexpr int64_t kSec = 46186158000;

// A curve record: keys (seconds, value) with one shared flag word.
std::string curve(int64_t id, std::vector<std::pair<double, double>> keys, int flags = 4) {
  // The flag word sets the interpolation of the whole curve: the tests below expect straight lines
  // from 4, steps from 2 and cubic segments from 8.
  std::string times, values;
  for (auto [t, v] : keys) {
    // The cast drops any fraction of a tick, an error below 2.2e-11 s and so well within the
    // tolerances used for key times.
    times += (times.empty() ? "" : ",") + std::to_string(static_cast<int64_t>(t * kSec));
    values += (values.empty() ? "" : ",") + std::to_string(v);
  }
  // KeyAttrRefCount says how many keys share an attribute entry. Setting it to the full key count
  // lets one flag word and one group of four data values cover the curve.
  return "  AnimationCurve: " + std::to_string(id) + ", \"AnimCurve::\", \"\" {\n    KeyTime: *" +
         std::to_string(keys.size()) + " { a: " + times + " }\n    KeyValueFloat: *" +
         std::to_string(keys.size()) + " { a: " + values +
         " }\n    KeyAttrFlags: *1 { a: " + std::to_string(flags) +
         " }\n    KeyAttrDataFloat: *4 { a: 0,0,0,0 }\n    KeyAttrRefCount: *1 { a: " +
         std::to_string(keys.size()) + " }\n  }\n";
}

// The id is fixed at 100 because animated() names it in its connections. The begin and end become
// the range that is baked.
std::string stack(double begin, double end) {
  return "  AnimationStack: 100, \"AnimStack::Take\", \"\" {\n    Properties70:  {\n      P: \"LocalStart\", "
         "\"KTime\", "
         "\"Time\", \"\"," +
         std::to_string(static_cast<int64_t>(begin * kSec)) +
         "\n      P: \"LocalStop\", \"KTime\", \"Time\", \"\"," +
         std::to_string(static_cast<int64_t>(end * kSec)) + "\n    }\n  }\n";
}

// The weight is a percentage, so 50 means half. The layer tests use mode 1 for override and mode 0
// for additive.
std::string layer(int64_t id, double weight, int blend_mode) {
  return "  AnimationLayer: " + std::to_string(id) +
         ", \"AnimLayer::L\", \"\" {\n    Properties70:  {\n      P: \"Weight\", "
         "\"Number\", \"\", \"A\"," +
         std::to_string(weight) + "\n      P: \"BlendMode\", \"enum\", \"\", \"\"," +
         std::to_string(blend_mode) + "\n    }\n  }\n";
}

// All three channels start at 0. Only d|X gets a curve in these scenes, so Y and Z stay at that
// default.
std::string curve_node(int64_t id) {
  return "  AnimationCurveNode: " + std::to_string(id) +
         ", \"AnimCurveNode::T\", \"\" {\n    Properties70:  {\n"
         "      P: \"d|X\", \"Number\", \"\", \"A\",0\n      P: \"d|Y\", \"Number\", \"\", \"A\",0\n"
         "      P: \"d|Z\", \"Number\", \"\", \"A\",0\n    }\n  }\n";
}

// A node "N" whose X translation (centimetres) follows curve 300 in layer
// 200 of stack 100, and optionally curve 301 in layer 201.
Scene animated(const std::string& curves, double begin, double end, bool second_layer = false,
               double weight = 100, int mode = 1) {
  std::string objects =
      model(1, "N", "Null") + stack(begin, end) + layer(200, 100, 1) + curve_node(250) + curves;
  // Each connection names the child first and the parent second. OO joins two objects, while OP
  // attaches an object to the named property of its parent.
  std::string conns =
      "C: \"OO\",1,0\nC: \"OO\",200,100\nC: \"OO\",250,200\nC: \"OP\",250,1, \"Lcl Translation\"\n"
      "C: \"OP\",300,250, \"d|X\"\n";
  // The caller must put curve 301 into the curves text when it asks for the second layer, since
  // only the layer and its curve node are added here.
  if (second_layer) {
    objects += layer(201, weight, mode) + curve_node(251);
    conns +=
        "C: \"OO\",201,100\nC: \"OO\",251,201\nC: \"OP\",251,1, \"Lcl Translation\"\nC: \"OP\",301,251, "
        "\"d|X\"\n";
  }
  auto r = load_memory(bytes_of(ascii_fbx(objects, conns)), converter_options(FileFormat::fbx));
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text());
  // EXPECT does not stop the test, and ASSERT cannot be used in a function that returns a value,
  // so a failed load yields an empty scene.
  return r ? std::move(*r) : Scene{};
}

BakedAnim bake(const Scene& s, double rate, bool trim = true) {
  BakeOptions o;
  o.resample_rate = rate;
  o.trim_start_time = trim;
  auto b = bake_anim(s, 0, o);
  EXPECT_TRUE(b.has_value()) << (b ? "" : b.error().text());
  return b ? std::move(*b) : BakedAnim{};
}

TEST(Bake, KeysOnTheGridAndAtTheEnd) {
  // The range lasts 1.1 s, which is no multiple of the 0.25 s step, so the end needs a key of its
  // own after the one at 1.0.
  Scene s = animated(curve(300, {{1.0, 0}, {2.1, 110}}), 1.0, 2.1);
  BakedAnim b = bake(s, 4);
  ASSERT_EQ(b.nodes.size(), 1u);
  const BakedNode& n = b.nodes[0];
  EXPECT_EQ(n.typed_id, node_named(s, "N")->typed_id);
  ASSERT_EQ(n.translation_keys.size(), 6u);  // 0, .25, .5, .75, 1, and the end 1.1
  EXPECT_DOUBLE_EQ(n.translation_keys[0].time, 0.0);
  EXPECT_NEAR(n.translation_keys[4].time, 1.0, 1e-12);
  EXPECT_NEAR(n.translation_keys[5].time, 1.1, 1e-9);
  EXPECT_NEAR(n.translation_keys[2].value.x, 0.5 * 1.0 / 1.1 * 1.1, 1e-9);  // 55 cm at 0.5 s
  EXPECT_NEAR(n.translation_keys[5].value.x, 1.1, 1e-9);
  EXPECT_FALSE(n.constant_translation);
  EXPECT_TRUE(n.constant_rotation);
  EXPECT_TRUE(n.constant_scale);
  // Without trimming, keys keep the stack's own time and start at 1.0. With it, the begin time is
  // subtracted and they start at 0.
  BakedAnim untrimmed = bake(s, 4, false);
  EXPECT_DOUBLE_EQ(untrimmed.nodes[0].translation_keys[0].time, 1.0);
}

TEST(Bake, StepsKeepTheirShape) {
  Scene s = animated(curve(300, {{0, 0}, {0.5, 100}, {1, 100}}, 2), 0, 1);
  BakedAnim b = bake(s, 2);
  // Readers interpolate linearly between baked keys. Without the extra key just before the jump,
  // the value would ramp from 0 to 1 over the first half second.
  const auto& k = b.nodes[0].translation_keys;
  // 0, 0.5 - 1/2000, 0.5, 1.
  ASSERT_EQ(k.size(), 4u);
  EXPECT_NEAR(k[1].time, 0.5 - 0.0005, 1e-12);
  EXPECT_DOUBLE_EQ(k[1].value.x, 0.0);
  EXPECT_DOUBLE_EQ(k[2].value.x, 1.0);
}

TEST(Bake, CubicKeysFollowTheirTangents) {
  // Flat tangents at both ends: the Hermite ease 3u^2 - 2u^3.
  Scene s = animated(curve(300, {{0, 0}, {1, 100}}, 8), 0, 1);
  BakedAnim b = bake(s, 4);
  const auto& k = b.nodes[0].translation_keys;
  ASSERT_EQ(k.size(), 5u);
  // At u = 0.25 the ease gives 0.1875 - 0.03125 = 0.15625 m, where a straight line would give
  // 0.25. The midpoint is 0.5 for both, so this check tells them apart.
  EXPECT_NEAR(k[1].value.x, 1.0 * (3 * 0.0625 - 2 * 0.015625), 1e-9);
  EXPECT_NEAR(k[2].value.x, 0.5, 1e-9);
}

TEST(Bake, LayersOverrideAndAdd) {
  std::string curves = curve(300, {{0, 100}, {1, 100}}) + curve(301, {{0, 200}, {1, 200}});
  // The base layer holds 1 m and the upper one 2 m. Override at 50 percent mixes them to 0.5 + 1.0
  // = 1.5, additive at 50 percent gives 1 + 0.5 * 2 = 2.0, and additive at zero leaves the base.
  struct Case {
    double weight;
    int mode;
    double want;  // metres
  } cases[] = {{100, 1, 2.0}, {50, 1, 1.5}, {50, 0, 2.0}, {0, 0, 1.0}};
  for (const Case& c : cases) {
    Scene s = animated(curves, 0, 1, true, c.weight, c.mode);
    BakedAnim b = bake(s, 1);
    ASSERT_EQ(b.nodes.size(), 1u);
    EXPECT_NEAR(b.nodes[0].translation_keys[0].value.x, c.want, 1e-9) << c.weight << " " << c.mode;
  }
}

TEST(Bake, LimitsAndErrors) {
  // A million seconds at 30 samples a second would need about 30 million keys, which is refused by
  // count.
  Scene s = animated(curve(300, {{0, 0}, {1000000, 1}}), 0, 1000000);
  BakeOptions o;
  o.resample_rate = 30;
  auto b = bake_anim(s, 0, o);
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(b.error().type, ErrorType::allocation_limit);
  // The slower rate brings the same range down to about a thousand samples, so the count passes
  // and the 1000 byte limit is what fails.
  o.resample_rate = 0.001;
  o.memory_limit = 1000;
  b = bake_anim(s, 0, o);
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(b.error().type, ErrorType::memory_limit);
  // The scene has a single stack, so index 7 must come back as an error.
  EXPECT_FALSE(bake_anim(s, 7, BakeOptions{}).has_value());
}

TEST(Bake, EvaluateBakedVec3) {
  List<BakedVec3> keys;
  keys.push_back({0, {0, 0, 0}});
  keys.push_back({1, {10, 20, 30}});
  // The repeated time makes a span of zero length, which must not lead to a division by zero. At
  // time 2 the result is halfway from the second of the pair to the last key.
  keys.push_back({1, {10, 20, 30}});
  keys.push_back({3, {30, 0, 0}});
  // Times outside the keys clamp to the first or last value, and an empty list gives a zero
  // vector.
  EXPECT_EQ(evaluate_baked_vec3(keys, -1), (Vec3{0, 0, 0}));
  EXPECT_EQ(evaluate_baked_vec3(keys, 0.5), (Vec3{5, 10, 15}));
  EXPECT_EQ(evaluate_baked_vec3(keys, 2), (Vec3{20, 10, 15}));
  EXPECT_EQ(evaluate_baked_vec3(keys, 9), (Vec3{30, 0, 0}));
  EXPECT_EQ(evaluate_baked_vec3({}, 1), (Vec3{}));
}

}  // namespace
}  // namespace rovuvirod::platform::fbx
