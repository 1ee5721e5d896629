// Value clips and attribute values across a layer stack: clip set records
// (explicit and template), their composition over the stack's opinions,
// time mapping, manifests (authored and generated) and evaluation, and
// the strong-to-weak value walk through composed offsets.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "layer_stack_fixture.h"
#include "pcp/layer_graph_state.h"
#include "rovuvirod/usd/pcp/clip.h"
#include "rovuvirod/usd/pcp/value_resolution.h"
#include "rovuvirod/usd/vt/reference.h"

namespace rovuvirod::usd::pcp {
namespace {

using test_stage::Stage;
using VT = vt::ValueType;
using Pairs = std::vector<std::pair<double, double>>;

// Checks value clips and attribute values from single records up to whole layer stacks. The record
// tests build dictionaries and read them through definition without a stage. The others write
// layer text into a ClipStage, open it, then ask for clip sets, values or sample timelines. A
// ClipStage keeps its graph, clip state and error list across queries, so a later query sees the
// manifests, pending loads and errors that earlier ones left behind.
Path P(std::string_view t) {
  return Path::from_text_unchecked(t);
}

// Keeps the given order and duplicates, so a test can feed unsorted or clashing lists to the
// reader.
vt::Value vec2d(const Pairs& pairs) {
  std::vector<gf::Vec2d> v;
  for (auto [x, y] : pairs) v.push_back(gf::Vec2d{{x, y}});
  return vt::Value::make<VT::Vec2dVec>(std::move(v));
}
vt::Value assets(std::vector<std::string> texts) {
  std::vector<vt::AssetPath> v;
  for (auto& t : texts) v.push_back(vt::AssetPath::from_authored(t));
  return vt::Value::make<VT::AssetPathVec>(std::move(v));
}
vt::Value dbl(double d) {
  return vt::Value::make<VT::Double>(d);
}
vt::Value str(std::string s) {
  return vt::Value::make<VT::String>(std::move(s));
}

// Files the set under "a" in a clips dictionary and reads the same name back. An empty result
// means the set was rejected.
std::optional<ClipSet> definition(vt::Dictionary set) {
  vt::Dictionary clips;
  clips.insert("a", vt::Value::make<VT::Dictionary>(std::move(set)));
  return clip::read_clip_set_definition("a", clips);
}

// Compares authored text, so no resolver or layer is needed.
std::vector<std::string> texts(const ClipSet& s) {
  std::vector<std::string> out;
  for (const auto& a : s.asset_paths) out.push_back(a.authored_path);
  return out;
}
// Clip indexes become doubles so that activations compare directly with the same pair literals
// that went in.
Pairs active_of(const ClipSet& s) {
  Pairs out;
  for (auto [t, i] : s.active) out.emplace_back(t, static_cast<double>(i));
  return out;
}

TEST(ClipSetRecords, ExplicitListsAreCheckedAndSorted) {
  struct Case {
    const char* name;
    Pairs active;
    // No value leaves the "times" field out of the dictionary altogether, which is different from
    // inserting an empty list.
    std::optional<Pairs> times;
    bool accepted;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // Two clips are listed, so the valid indexes are 0 and 1. That refuses 1.5, -1 and 2, while -0.0
  // passes because it equals zero. A stage time may appear twice in "times", which makes a jump,
  // but a third entry at 10 is refused. In "active" even a second entry at one time is refused.
  const Case cases[] = {
      {"sorted", {{20, 1}, {10, 0}}, std::nullopt, true},
      {"fractional index", {{10, 1.5}}, std::nullopt, false},
      {"negative index", {{10, -1}}, std::nullopt, false},
      {"minus zero index", {{10, -0.0}}, std::nullopt, true},
      {"infinite time", {{inf, 0}}, std::nullopt, false},
      {"index past the clips", {{10, 2}}, std::nullopt, false},
      {"two activations at one time", {{10, 0}, {10, 1}}, std::nullopt, false},
      {"a jump in times", {{0, 0}}, Pairs{{10, 1}, {10, 5}, {20, 15}}, true},
      {"three times at one stage time", {{0, 0}}, Pairs{{10, 1}, {10, 5}, {10, 15}}, false},
      {"infinite clip time", {{0, 0}}, Pairs{{10, inf}}, false},
  };
  for (const Case& c : cases) {
    vt::Dictionary set;
    set.insert("assetPaths", assets({"c0.usda", "c1.usda"}));
    set.insert("active", vec2d(c.active));
    if (c.times) set.insert("times", vec2d(*c.times));
    auto def = definition(std::move(set));
    // Checks acceptance only. The sorted result itself is checked on the set built after the loop.
    EXPECT_EQ(def.has_value(), c.accepted) << c.name;
  }
  vt::Dictionary set;
  set.insert("assetPaths", assets({"c0.usda", "c1.usda"}));
  set.insert("active", vec2d({{20, 1}, {10, 0}}));
  // An invalid prim path does not reject the whole set. The set is accepted and its prim_path
  // stays empty.
  set.insert("primPath", str("/has space"));
  auto def = definition(std::move(set));
  ASSERT_TRUE(def);
  // Sorting by stage time must move each index with its time: (20, 1), (10, 0) becomes (10, 0),
  // (20, 1).
  EXPECT_EQ(active_of(*def), (Pairs{{10, 0}, {20, 1}}));
  EXPECT_FALSE(def->prim_path);
  EXPECT_TRUE(def->times.empty());
}

TEST(ClipSetRecords, TemplatesGenerateClipsTimesAndActivations) {
  struct Case {
    // The digit runs set the padding. Time 0.5 in "##.#" gives 00.5, but in a plain "###" it gives
    // 000, so a stride of 0.5 lists clip.000.usd twice and the indexes still run 0 to 3. A minus
    // sign takes one place in "###", so -2 becomes -02, whereas -1.5 in "###.#" becomes -001.5.
    const char* tmpl;
    double start, end, stride;
    // Shifts activations and leaves the clip files alone. With 0.5, times 1 and 2 activate at 1.5
    // and 2.5, and with -0.5 at 0.5 and 1.5. In both cases "times" gains an entry half a unit
    // before the first and after the last, so the shifted range is still mapped.
    std::optional<double> active_offset;
    std::vector<std::string> paths;  // empty: rejected
    Pairs times, active;
  };
  // The last seven cases are rejections. An offset of 2 exceeds the stride of 1. Adding 1e-9 to
  // 1e17 gives 1e17 again in a double, so stepping would never end. A range of 1e7 at a stride of
  // 1e-4 would mean about 1e11 clips.
  const Case cases[] = {
      {"clip.###.usd",
       1,
       3,
       1,
       {},
       {"clip.001.usd", "clip.002.usd", "clip.003.usd"},
       {{1, 1}, {2, 2}, {3, 3}},
       {{1, 0}, {2, 1}, {3, 2}}},
      {"clip.##.#.usd",
       0,
       1,
       0.5,
       {},
       {"clip.00.0.usd", "clip.00.5.usd", "clip.01.0.usd"},
       {{0, 0}, {0.5, 0.5}, {1, 1}},
       {{0, 0}, {0.5, 1}, {1, 2}}},
      {"clip.###.usd",
       0,
       1.5,
       0.5,
       {},
       {"clip.000.usd", "clip.000.usd", "clip.001.usd", "clip.001.usd"},
       {{0, 0}, {0.5, 0.5}, {1, 1}, {1.5, 1.5}},
       {{0, 0}, {0.5, 1}, {1, 2}, {1.5, 3}}},
      {"c.###.usd",
       -2,
       0,
       1,
       {},
       {"c.-02.usd", "c.-01.usd", "c.000.usd"},
       {{-2, -2}, {-1, -1}, {0, 0}},
       {{-2, 0}, {-1, 1}, {0, 2}}},
      {"n.###.#.usd", -1.5, -1.5, 1, {}, {"n.-001.5.usd"}, {{-1.5, -1.5}}, {{-1.5, 0}}},
      {"a##.x", 1, 1, 1, {}, {"a01.x"}, {{1, 1}}, {{1, 0}}},
      {"c.#.usd",
       1,
       2,
       1,
       0.5,
       {"c.1.usd", "c.2.usd"},
       {{0.5, 0.5}, {1, 1}, {2, 2}, {2.5, 2.5}},
       {{1.5, 0}, {2.5, 1}}},
      {"c.#.usd",
       1,
       2,
       1,
       -0.5,
       {"c.1.usd", "c.2.usd"},
       {{0.5, 0.5}, {1, 1}, {2, 2}, {2.5, 2.5}},
       {{0.5, 0}, {1.5, 1}}},
      {"c.#.usd", 1, 2, 1, 2, {}, {}, {}},            // offset beyond the stride
      {"c.#.usd", 1, 2, 0, {}, {}, {}, {}},           // no stride
      {"c.#.usd", 5, 4, 1, {}, {}, {}, {}},           // start after end
      {"c.usd", 1, 2, 1, {}, {}, {}, {}},             // no digits
      {"a#b#.usd", 1, 2, 1, {}, {}, {}, {}},          // a second run
      {"c.#.usd", 1e17, 2e17, 1e-9, {}, {}, {}, {}},  // a stride that never advances
      {"c.#.usd", 0, 1e7, 1e-4, {}, {}, {}, {}},      // too many clips
  };
  for (const Case& c : cases) {
    vt::Dictionary set;
    set.insert("templateAssetPath", str(c.tmpl));
    set.insert("templateStartTime", dbl(c.start));
    set.insert("templateEndTime", dbl(c.end));
    set.insert("templateStride", dbl(c.stride));
    // Absent and zero are kept apart: the field is inserted only for the cases that name an
    // offset.
    if (c.active_offset) set.insert("templateActiveOffset", dbl(*c.active_offset));
    auto def = definition(std::move(set));
    // An empty path list stands for an expected rejection, so one table serves both outcomes.
    ASSERT_EQ(def.has_value(), !c.paths.empty()) << c.tmpl << " " << c.stride;
    // A rejected case is finished here, since the checks below read through the result.
    if (!def) continue;
    EXPECT_EQ(texts(*def), c.paths) << c.tmpl;
    EXPECT_EQ(def->times, c.times) << c.tmpl;
    EXPECT_EQ(active_of(*def), c.active) << c.tmpl;
  }
  // A single AssetPath "assetPaths" is no explicit list, and there is no template.
  vt::Dictionary single;
  single.insert("assetPaths", vt::Value::make<VT::AssetPath>(vt::AssetPath::from_authored("c.usda")));
  EXPECT_FALSE(definition(std::move(single)));
}

TEST(ClipSetRecords, CompletionMapsTemplateTimesThroughItsLayerOffset) {
  vt::Dictionary set;
  set.insert("templateAssetPath", str("c.#.usd"));
  set.insert("templateStartTime", dbl(1));
  set.insert("templateEndTime", dbl(3));
  set.insert("templateStride", dbl(1));
  auto def = definition(std::move(set));
  ASSERT_TRUE(def);
  // Both tables start empty and are keyed by clip set name. Completion needs an asset path source
  // under "a" before it accepts the set.
  clip::ClipSideTables tables;
  EXPECT_FALSE(clip::complete_clip_set(*def, tables));  // no source: rejected
  // The 7 is the layer that comes back as source_layer.
  tables.asset_path_sources["a"] = {P("/A"), 7, 0};
  // Offset 10 with scale -1 maps a time t to 10 - t, which reverses the order of the generated
  // times.
  tables.template_offsets["a"] = {10, -1};
  auto done = clip::complete_clip_set(*def, tables);
  ASSERT_TRUE(done);
  // Template times 1, 2, 3 land on 9, 8, 7 and are sorted again afterwards. Stage time 7 therefore
  // carries the last clip, index 2, and clip time 3.
  EXPECT_EQ(active_of(*done), (Pairs{{7, 2}, {8, 1}, {9, 0}}));
  EXPECT_EQ(done->times, (Pairs{{7, 3}, {8, 2}, {9, 1}}));
  EXPECT_EQ(done->layer_offset.offset, 10);
  EXPECT_EQ(done->layer_offset.scale, -1);
  EXPECT_EQ(done->source_layer, 7u);
  EXPECT_TRUE(ClipSet::eq(*done, *done));
  ClipSet other = *done;
  // A NaN never equals itself, so a set that holds one differs even from itself. Equality has to
  // compare the values and must not take a shortcut for the same object.
  other.times[0].first = std::nan("");
  EXPECT_FALSE(ClipSet::eq(other, other));
}

TEST(ClipTimes, StageToClipTimeWithJumps) {
  // Stage 0 to 10 covers clip 0 to 100, so 5 gives 50. Times outside are held at the ends: -3
  // gives 0 and 12 gives 100.
  const Pairs ramp{{0, 0}, {10, 100}};
  EXPECT_EQ(clip::stage_to_clip_time(ramp, 5), 50);
  EXPECT_EQ(clip::stage_to_clip_time(ramp, -3), 0);
  EXPECT_EQ(clip::stage_to_clip_time(ramp, 12), 100);
  // With no mapping the stage time is used unchanged.
  EXPECT_EQ(clip::stage_to_clip_time({}, 7), 7);
  // Stage time 10 appears twice, so the segments meet in a jump. At exactly 10 the second entry
  // wins and gives 0, while 9.9 still lies on the first segment and gives 99.
  const Pairs jump{{0, 0}, {10, 100}, {10, 0}, {20, 100}};
  EXPECT_EQ(clip::stage_to_clip_time(jump, 10), 0);
  EXPECT_DOUBLE_EQ(clip::stage_to_clip_time(jump, 9.9), 99);
  EXPECT_TRUE(clip::has_jump_between(jump, 9, 11));
  // A jump at the start of the interval does not count, unlike one strictly inside it as in 9 to
  // 11.
  EXPECT_FALSE(clip::has_jump_between(jump, 10, 11));
}

// ---- over layers ------------------------------------------------------------------------------

struct ClipStage {
  Stage s;
  // Null until open() or a direct compose fills it. The query methods dereference it without a
  // check.
  std::unique_ptr<LayerGraph> g;
  // Holds generated manifests and queued loads between queries, which lets tests check that a
  // manifest is reused and a load is queued once.
  ClipState state;
  CompositionErrorSet errors;

  void open() {
    g = s.compose("/s/root.usda");
    // Clip layers enter the graph as the composition pass admits them.
    for (const auto& [path, body] : s.files->files)
      if (path.find("/clips/") != std::string::npos) g->admit_layer(s.open(path), true, nullptr);
  }
  // A time asks for the value at that stage time and no time asks for the default. The flag picks
  // linear or held interpolation. The null argument means no filter on value types.
  ResolvedValue value(std::string_view attr, std::optional<double> t, bool linear = true) {
    CompositionReadGuard read(*g);
    AttributeQuery q{P(attr), t, stage_interpolator(linear), nullptr, false};
    return resolve_attribute_value(state, read, 0, q, errors);
  }
  // A failed composition is reported as a test failure and gives an empty list, so callers do not
  // read through a missing result.
  std::vector<ClipSet> sets(std::string_view prim) {
    CompositionReadGuard read(*g);
    auto out = clip::compose_clip_sets(layer_stack_sites(*g, read, 0, P(prim)), read, errors);
    EXPECT_TRUE(out.has_value());
    return out ? *out : std::vector<ClipSet>{};
  }
};

// Blocked, unauthored and non-numeric results become NaN, which compares equal to nothing, so a
// wrong kind of result fails the caller's check. A time code yields its time.
double as_double(const ResolvedValue& r) {
  const auto* v = std::get_if<vt::Value>(&r.v);
  if (v == nullptr) return std::nan("");
  if (const double* d = v->get<VT::Double>()) return *d;
  if (const auto* tc = v->get<VT::TimeCode>()) return tc->time;
  return std::nan("");
}

TEST(ClipSetComposition, KeysComposeStrongestFirstThroughLayerOffsets) {
  ClipStage c;
  // The root authors "active" and a string named "b", and the weaker layer authors the rest of "a"
  // and a dictionary named "b". Set "a" thus has to be assembled key by key from two layers.
  c.s.write("/s/root.usda",
            "(\n subLayers = [@weak.usda@ (offset = 5; scale = 2)]\n)\n"
            "over \"P\" (\n clips = {\n dictionary a = {\n double2[] active = [(0, 1)]\n }\n"
            " string b = \"hidden\"\n }\n clipSets = [\"b\", \"a\", \"x\"]\n) {}\n");
  c.s.write("/s/weak.usda",
            "over \"P\" (\n clips = {\n dictionary a = {\n asset[] assetPaths = [@c0.usda@, "
            "@c1.usda@]\n double2[] active = [(0, 0)]\n double2[] times = [(0, 0), (10, 10)]\n }\n"
            " dictionary b = {\n asset[] assetPaths = [@c0.usda@]\n }\n }\n) {}\n");
  c.open();
  auto sets = c.sets("/P");
  // b is hidden by the stronger string; x has no set; a takes "active" from the root.
  ASSERT_EQ(sets.size(), 1u);
  EXPECT_EQ(sets[0].name, "a");
  EXPECT_EQ(active_of(sets[0]), (Pairs{{0, 1}}));
  // Only "times" went through the sublayer offset: stage = 2 * t + 5, so 0 becomes 5 and 10
  // becomes 25. The clip times, the second numbers, stay as authored.
  EXPECT_EQ(sets[0].times, (Pairs{{5, 0}, {25, 10}}));
  // The source layer is the one that authored "assetPaths", here the weak layer, even though
  // "active" came from the root.
  EXPECT_EQ(sets[0].source_layer, *c.g->find_layer_id("/s/weak.usda"));
  EXPECT_EQ(sets[0].layer_offset.offset, 0);  // "active" came from the root layer

  ClipStage sorted;
  // No "clipSets" list here, so the names themselves give the order. They are authored as b, B, a
  // and come back with the upper-case name first.
  sorted.s.write("/s/root.usda",
                 "over \"P\" (\n clips = {\n dictionary b = {\n asset[] assetPaths = [@c.usda@]\n }\n"
                 " dictionary B = {\n asset[] assetPaths = [@c.usda@]\n }\n dictionary a = {\n"
                 " asset[] assetPaths = [@c.usda@]\n }\n }\n) {}\n");
  sorted.open();
  std::vector<std::string> names;
  for (const auto& s : sorted.sets("/P")) names.push_back(s.name);
  EXPECT_EQ(names, (std::vector<std::string>{"B", "a", "b"}));
}

TEST(ClipSetComposition, ExpressionsEvaluateWithTheStackVariablesAndDropFailedSets) {
  ClipStage c;
  // V is "one", so the path of "a" evaluates to c_one.usda. The expression in "b" is never closed
  // and cannot be evaluated.
  c.s.write("/s/root.usda",
            "(\n expressionVariables = {\n string V = \"one\"\n }\n)\n"
            "over \"P\" (\n clips = {\n dictionary a = {\n asset[] assetPaths = [@`\"c_${V}.usda\"`@]\n"
            " double2[] active = [(0, 0)]\n }\n dictionary b = {\n asset[] assetPaths = [@`${NOPE`@]\n"
            " double2[] active = [(0, 0)]\n }\n }\n) {}\n");
  c.open();
  auto sets = c.sets("/P");
  // The failed expression costs just its own set. "a" survives and one error is recorded.
  ASSERT_EQ(sets.size(), 1u);
  EXPECT_EQ(sets[0].name, "a");
  EXPECT_EQ(effective_asset_text(sets[0].asset_paths[0]), "c_one.usda");
  ASSERT_EQ(c.errors.errors.size(), 1u);
  // The error text quotes the authored expression, so the broken value can be found in the layer.
  EXPECT_NE(c.errors.errors[0].display().find("${NOPE"), std::string::npos);
}

// Two clips of a prim's "x": c0 from stage time 0 with samples 0..10, c1
// from stage time 10 with samples at 100..110 (times map stage 10 to 100).
void write_two_clips(ClipStage& c, std::string_view set_extra = "") {
  // The extra text is spliced into dictionary "a" just before its closing brace, so it must be
  // complete field lines for that set. Stage time 10 appears twice in "times", with clip times 10
  // and 100, which makes the mapping jump where c1 takes over.
  c.s.write("/s/root.usda",
            "over \"P\" (\n clips = {\n dictionary a = {\n asset[] assetPaths = [@clips/c0.usda@, "
            "@clips/c1.usda@]\n double2[] active = [(0, 0), (10, 1)]\n double2[] times = [(0, 0), (10, 10), "
            "(10, 100), (20, 110)]\n string primPath = \"/Clip\"\n" +
                std::string(set_extra) + " }\n }\n) {\n double x\n double own = 3\n uniform double u\n}\n");
  // The uniform u has a sample here on purpose, to show that a generated manifest skips it all the
  // same.
  c.s.write("/s/clips/c0.usda",
            "over \"Clip\" {\n double x.timeSamples = { 0: 0, 10: 10 }\n"
            " uniform double u.timeSamples = { 0: 1 }\n}\n");
  c.s.write("/s/clips/c1.usda", "over \"Clip\" {\n double x.timeSamples = { 100: 100, 110: 110 }\n}\n");
}

TEST(ClipEvaluation, ActiveClipsTimeMappingAndAGeneratedManifest) {
  ClipStage c;
  write_two_clips(c);
  c.open();
  EXPECT_EQ(as_double(c.value("/P.x", 5)), 5);
  EXPECT_EQ(as_double(c.value("/P.x", -4)), 0);    // before the first activation: the first clip
  EXPECT_EQ(as_double(c.value("/P.x", 10)), 100);  // the clip that activates there
  // Between (10, 100) and (20, 110), stage time 15 maps to clip time 105, and c1 interpolates 100
  // to 110 there.
  EXPECT_EQ(as_double(c.value("/P.x", 15)), 105);
  // The generated manifest declares x once and leaves the uniform u out.
  ASSERT_EQ(c.state.generated_layers.size(), 1u);
  const auto& manifest = c.state.generated_layers.begin()->second;
  EXPECT_TRUE(manifest->identifier().starts_with("anon:"));
  EXPECT_TRUE(manifest->identifier().ends_with(":generated_manifest.usda"));
  EXPECT_EQ(manifest->data().spec_type(P("/Clip.x")), sdf::SpecType::Attribute);
  // The prim declares u without a value, so once clips skip it there is nothing left to return.
  EXPECT_TRUE(std::holds_alternative<ResolvedValue::NotAuthored>(c.value("/P.u", 0).v));
  // Outside clips the prim's own opinions hold; no spec means nothing authored.
  EXPECT_EQ(as_double(c.value("/P.own", 5)), 3);
  EXPECT_TRUE(std::holds_alternative<ResolvedValue::NotAuthored>(c.value("/P.none", 5).v));
  EXPECT_EQ(c.state.generated_layers.size(), 1u);  // reused, not regenerated
}

TEST(ClipEvaluation, AnAuthoredManifestDecidesWhichAttributesClipsServe) {
  ClipStage c;
  // Names the authored manifest inside the clip set, which is what replaces the generated one.
  write_two_clips(c, " asset manifestAssetPath = @clips/manifest.usda@\n");
  // Declares x as uniform although c0 and c1 hold samples of it, so the result shows that the
  // manifest decides and not the clips.
  c.s.write("/s/clips/manifest.usda", "over \"Clip\" {\n double y\n uniform double x\n}\n");
  c.open();
  // x is uniform in the manifest: clips ignore it and the prim's own spec has no value.
  EXPECT_TRUE(std::holds_alternative<ResolvedValue::NotAuthored>(c.value("/P.x", 5).v));
  EXPECT_TRUE(c.state.generated_layers.empty());
}

TEST(ClipEvaluation, MissingClipLayersAreQueuedOnceAndUnresolvedOnesReported) {
  ClipStage c;
  write_two_clips(c);
  // Must come before open(), which admits whatever clip files still exist.
  c.s.files->files.erase("/s/clips/c1.usda");
  c.open();
  // c1 was never asked for: pending, so no manifest yet and no value from clips.
  EXPECT_TRUE(std::holds_alternative<ResolvedValue::NotAuthored>(c.value("/P.x", 5).v));
  // Asks again at another time, to show that a second miss does not queue the same layer twice.
  c.value("/P.x", 6);
  EXPECT_EQ(c.state.pending_loads, std::vector<std::string>{"/s/clips/c1.usda"});
  // Once its load failed without an error the manifest is built from c0 alone.
  c.g->state().failed_identifiers.emplace("/s/clips/c1.usda", nullptr);
  // Stage time 5 lies in c0's range, so the value is available although c1 is still reported as an
  // error.
  EXPECT_EQ(as_double(c.value("/P.x", 5)), 5);
  ASSERT_EQ(c.errors.errors.size(), 1u);
  EXPECT_EQ(c.errors.errors[0].display(),
            "unreadable clip layer @clips/c1.usda@ for clip set \"a\" at /P: asset path did not resolve");
}

TEST(ClipEvaluation, MissingValuesBlockOrInterpolateAcrossClips) {
  // The middle clip has no samples of x.
  auto write = [](ClipStage& c, bool interpolate) {
    // With no "times", stage time is used as clip time, and with no "primPath" the clips are read
    // at /P itself.
    c.s.write(
        "/s/root.usda",
        std::string("over \"P\" (\n clips = {\n dictionary a = {\n asset[] assetPaths = [@clips/c0.usda@, "
                    "@clips/c1.usda@, @clips/c2.usda@]\n double2[] active = [(0, 0), (10, 1), (20, 2)]\n") +
            (interpolate ? " bool interpolateMissingClipValues = 1\n" : "") + " }\n }\n) {\n double x\n}\n");
    c.s.write("/s/clips/c0.usda", "over \"P\" {\n double x.timeSamples = { 0: 0 }\n}\n");
    c.s.write("/s/clips/c1.usda", "over \"P\" {\n double y.timeSamples = { 0: 0 }\n}\n");
    c.s.write("/s/clips/c2.usda", "over \"P\" {\n double x.timeSamples = { 20: 20 }\n}\n");
  };
  ClipStage held;
  write(held, false);
  held.open();
  // Stage time 15 falls to c1, which has no x. The result is a block and not the value last held
  // by c0.
  EXPECT_TRUE(std::holds_alternative<ResolvedValue::Blocked>(held.value("/P.x", 15).v));
  ClipStage lerp;
  write(lerp, true);
  lerp.open();
  // With interpolation on, c1 is passed over and the neighbours bracket the time: 0 at 0 and 20 at
  // 20 give 15 at 15.
  EXPECT_EQ(as_double(lerp.value("/P.x", 15)), 15);
  // Across the activation at 10, values bracket between the clips' samples.
  EXPECT_EQ(as_double(lerp.value("/P.x", 5)), 5);
}

TEST(ClipEvaluation, ClipsOfAnAncestorCountAtTheStrengthOfTheirLayer) {
  ClipStage c;
  // The root's samples of "strong" sit above the layer that authors the clips, and the samples of
  // "weak" sit below it, so one stage checks both sides.
  c.s.write("/s/root.usda",
            "(\n subLayers = [@mid.usda@, @weak.usda@]\n)\n"
            "over \"P\" {\n over \"C\" {\n double strong.timeSamples = { 0: 42 }\n }\n}\n");
  // The clips are authored on /P, yet they serve attributes of its child /P/C. The layer that
  // holds them sets their strength.
  c.s.write("/s/mid.usda",
            "over \"P\" (\n clips = {\n dictionary a = {\n asset[] assetPaths = [@clips/c.usda@]\n"
            " double2[] active = [(0, 0)]\n }\n }\n) {\n over \"C\" {\n double strong\n }\n}\n");
  c.s.write("/s/weak.usda", "over \"P\" {\n over \"C\" {\n double weak.timeSamples = { 0: 1 }\n }\n}\n");
  c.s.write("/s/clips/c.usda",
            "over \"P\" {\n over \"C\" {\n double strong.timeSamples = { 0: 7 }\n"
            " double weak.timeSamples = { 0: 8 }\n }\n}\n");
  c.open();
  EXPECT_EQ(as_double(c.value("/P/C.strong", 0)), 42);  // the root layer's own samples win
  EXPECT_EQ(as_double(c.value("/P/C.weak", 0)), 8);     // clips beat the weak layer's samples
}

// A clip layer whose identifier /s/clips/c.usda resolves to /disk/c.usda;
// the root stack's variables name the folder of the clip's textures.
void write_relocated_clip(ClipStage& c) {
  // The layer keeps its identifier under /s/clips while its content is read from /disk, so the two
  // possible anchors give different results.
  c.s.files->aliases["/s/clips/c.usda"] = "/disk/c.usda";
  c.s.write("/s/root.usda",
            "(\n expressionVariables = {\n string DIR = \"maps\"\n }\n)\n"
            "over \"P\" (\n clips = {\n dictionary a = {\n asset[] assetPaths = [@clips/c.usda@]\n"
            " double2[] active = [(0, 0)]\n string primPath = \"/Clip\"\n }\n }\n) {\n asset tex\n}\n");
  c.s.write("/disk/c.usda", "over \"Clip\" {\n asset tex.timeSamples = { 0: @`\"${DIR}/t.png\"`@ }\n}\n");
  c.s.write("/disk/maps/t.png", "");
  // Composed here and not through open(). The stored file is /disk/c.usda, which has no clips
  // folder in its path, so open() would not admit it. The layer is admitted under its /s/clips
  // identifier on the next line.
  c.g = c.s.compose("/s/root.usda");
  c.g->admit_layer(c.s.open("/s/clips/c.usda"), true, nullptr);
}

TEST(ClipEvaluation, ClipValuesAnchorAtTheLayersResolvedPathWithTheStackVariables) {
  ClipStage c;
  write_relocated_clip(c);
  ResolvedValue r = c.value("/P.tex", 0);
  const auto* v = std::get_if<vt::Value>(&r.v);
  ASSERT_NE(v, nullptr);
  const auto* asset = v->get<VT::AssetPath>();
  ASSERT_NE(asset, nullptr);
  // DIR comes from the root layer's variables, not from the clip layer that holds the expression.
  EXPECT_EQ(asset->evaluated_path, "maps/t.png");
  // Anchoring at the identifier would have given a path under /s/clips.
  EXPECT_EQ(asset->resolved_path, "/disk/maps/t.png");
  EXPECT_TRUE(c.errors.errors.empty());
}

TEST(ClipEvaluation, LayerValuesToStageForm) {
  ClipStage c;
  write_relocated_clip(c);
  auto asset = [](std::string_view text) {
    return vt::Value::make<VT::AssetPath>(vt::AssetPath::from_authored(text));
  };
  vt::Dictionary nested;
  // A single inner asset, because describe reports one asset per value and would keep the last of
  // several.
  nested.insert("k", asset("t.png"));
  const vt::Value dict = vt::Value::make<VT::Dictionary>(nested);
  // The value as "authored|resolved" (the inner asset of a dictionary).
  auto describe = [](const vt::Value& v) -> std::string {
    const vt::AssetPath* a = v.get<VT::AssetPath>();
    if (const auto* d = v.get<VT::Dictionary>())
      for (const auto& [k, inner] : *d) a = inner.get<VT::AssetPath>();
    if (a == nullptr) return "?";
    return a->authored_path + "|" + a->resolved_path.value_or("-");
  };
  struct Case {
    const char* name;
    std::string identifier;
    vt::Value value;
    // Passed both to the evaluation and to the call, so the two stay in step for each case.
    bool deep;
    std::string expected;
  };
  // The same layer is found by its identifier and by its resolved path. A layer that is not loaded
  // leaves the value as authored. Assets inside a dictionary are left alone unless the flag is
  // set. With it, the inner text itself becomes /disk/t.png and its resolved path stays unset,
  // unlike a top-level asset.
  const Case cases[] = {
      {"top-level asset, resolved-path anchor", "/s/clips/c.usda", asset("maps/t.png"), false,
       "maps/t.png|/disk/maps/t.png"},
      {"expression with the stack's variables", "/s/clips/c.usda", asset("`\"${DIR}/t.png\"`"), false,
       "`\"${DIR}/t.png\"`|/disk/maps/t.png"},
      {"layer looked up by its resolved path", "/disk/c.usda", asset("maps/t.png"), false,
       "maps/t.png|/disk/maps/t.png"},
      {"layer not loaded", "/s/clips/other.usda", asset("maps/t.png"), false, "maps/t.png|-"},
      {"dictionary without the all-assets flag", "/s/clips/c.usda", dict, false, "t.png|-"},
      {"dictionary with the all-assets flag", "/s/clips/c.usda", dict, true, "/disk/t.png|-"},
  };
  // Stays in scope for the whole loop and the sampling below, since each evaluation reads the
  // graph through it.
  CompositionReadGuard read(*c.g);
  const clip::Interpolator held = stage_interpolator(false);
  for (const Case& k : cases) {
    clip::Evaluation e{c.state, read, c.errors, held, k.deep};
    EXPECT_EQ(describe(clip::layer_value_to_stage(e, k.identifier, 0, P("/Clip.tex"), k.value, k.deep)),
              k.expected)
        << k.name;
  }
  // The layer's samples evaluated at a clip time, with the layer that held them.
  clip::Evaluation e{c.state, read, c.errors, held, false};
  // The layer has one sample, at 0, and asking at 3 returns it. The value is still in authored
  // form, as the "-" below shows. Anchoring it is the separate step tested above.
  auto sampled = clip::evaluate_layer_samples(e, "/s/clips/c.usda", P("/Clip.tex"), 3);
  // Two levels are checked: the outer one says the layer could be evaluated, the inner one that it
  // had a sample for this attribute.
  ASSERT_TRUE(sampled && *sampled);
  EXPECT_EQ((*sampled)->identifier, "/s/clips/c.usda");
  EXPECT_EQ(describe((*sampled)->value), "`\"${DIR}/t.png\"`|-");
  auto absent = clip::evaluate_layer_samples(e, "/s/clips/c.usda", P("/Clip.other"), 3);
  ASSERT_TRUE(absent.has_value());
  // The layer was read, so the outer result is set, but it holds no samples of this attribute.
  // That is not an error, and the list below stays empty.
  EXPECT_FALSE(absent->has_value());
  EXPECT_TRUE(c.errors.errors.empty());
}

TEST(ClipManifest, DeclaresSampledAttributesUnderTheClipPrimOnce) {
  // Builds layers directly from specs instead of parsing text, so names that are not valid
  // identifiers can be put in as well.
  auto clip_layer = [](std::vector<std::tuple<std::string, std::string, bool>> attrs) {
    auto data = std::make_unique<sdf::Data>();
    data->create_spec(Path::absolute_root(), sdf::SpecType::PseudoRoot);
    for (const auto& [path, type, sampled] : attrs) {
      const Path p = P(path);
      // Runs again for each attribute, so prims shared by several attributes, such as /Clip, are
      // created repeatedly.
      data->create_spec(p.prim_path(), sdf::SpecType::Prim);
      data->create_spec(p, sdf::SpecType::Attribute);
      data->set_field(p, "typeName", vt::Value::make<VT::Token>(tf::Token::from_str(type)));
      vt::TimeSamples samples;
      // An attribute without samples still gets the "timeSamples" field, with an empty list. The
      // manifest must look at the samples and not just at whether the field exists.
      if (sampled) samples.push_back({0, dbl(1)});
      data->set_field(p, "timeSamples", vt::Value::make<VT::TimeSamples>(std::move(samples)));
    }
    return std::make_shared<sdf::Layer>("c.usda", std::nullopt, std::move(data), nullptr, std::nullopt);
  };
  // Three of these must be left out: /Other.z lies outside the clip prim, /Clip.empty has no
  // samples and /Clip.bad-name is not a valid property name.
  auto first = clip_layer({{"/Clip.x", "double", true},
                           {"/Clip/Child.y", "float", true},
                           {"/Other.z", "double", true},
                           {"/Clip.empty", "double", false},
                           {"/Clip.bad-name", "double", true}});
  // Declares x again with another type, so the type check below can tell which layer was used.
  auto second = clip_layer({{"/Clip.x", "float", true}, {"/Clip.w", "int", true}});
  // Passes the first layer twice, as a clip set may list one file repeatedly. Its attributes must
  // still be declared once.
  auto made = clip_manifest::generate_clip_manifest({first, second, first}, P("/Clip"));
  ASSERT_TRUE(made);
  const sdf::LayerData& m = (*made)->data();
  std::vector<std::string> declared;
  for (const Path& p : m.spec_paths())
    if (m.spec_type(p) == sdf::SpecType::Attribute) declared.emplace_back(p.str());
  // The paths come back sorted, with w from the second layer ahead of x from the first. The
  // attribute on the child prim is included.
  EXPECT_EQ(declared, (std::vector<std::string>{"/Clip.w", "/Clip.x", "/Clip/Child.y"}));
  // The first clip that declares x sets its type.
  EXPECT_EQ(m.get_field(P("/Clip.x"), "typeName").value()->get(),
            vt::Value::make<VT::Token>(tf::Token::from_str("double")));
  // Having no clips is not a failure and still gives a manifest. Each generated manifest needs its
  // own identifier, even for the same clip prim.
  auto again = clip_manifest::generate_clip_manifest({}, P("/Clip"));
  ASSERT_TRUE(again);
  EXPECT_NE((*again)->identifier(), (*made)->identifier());
}

// ---- values across a stack ----------------------------------------------------------------------

TEST(ValueResolution, TimesAndTimeCodesCrossComposedOffsets) {
  ClipStage c;
  // Layer a maps to stage time as 2 * t + 10, while b has no offset. The second sample of
  // "blocked" is None, which later checks against b's default of 4.
  c.s.write("/s/root.usda",
            "(\n subLayers = [@a.usda@ (offset = 10; scale = 2), @b.usda@]\n)\n"
            "over \"P\" {\n double blocked.timeSamples = { 0: 1, 10: None }\n}\n");
  c.s.write("/s/a.usda",
            "over \"P\" {\n double x.timeSamples = { 0: 0, 20: 20 }\n timecode tc = 5\n"
            " double both.timeSamples = { 0: 1 }\n double both = 2\n}\n");
  c.s.write("/s/b.usda", "over \"P\" {\n double x.timeSamples = { 0: 99 }\n double blocked = 4\n}\n");
  c.open();
  EXPECT_EQ(as_double(c.value("/P.x", 30)), 10);  // layer time (30 - 10) / 2
  EXPECT_EQ(as_double(c.value("/P.x", 0)), 0);    // held before the first sample
  // Stage 20 is layer time 5. Linear interpolation would give 5, but held interpolation keeps the
  // sample at 0.
  EXPECT_EQ(as_double(c.value("/P.x", 20, false)), 0);
  // The authored time code 5 becomes 2 * 5 + 10 = 20. It moves with the layer although no time was
  // asked for.
  EXPECT_EQ(as_double(c.value("/P.tc", std::nullopt)), 20);  // a time code moves to stage time
  // With a time, samples win over the default in the same layer. Without one, the samples are
  // ignored and the default 2 is returned.
  EXPECT_EQ(as_double(c.value("/P.both", 0)), 1);
  EXPECT_EQ(as_double(c.value("/P.both", std::nullopt)), 2);
  // A None sample ends the search, so b's weaker default does not show through at that time.
  EXPECT_TRUE(std::holds_alternative<ResolvedValue::Blocked>(c.value("/P.blocked", 10).v));
  // A default query skips the root's samples altogether, block included, and reaches b.
  EXPECT_EQ(as_double(c.value("/P.blocked", std::nullopt)), 4);
  EXPECT_EQ(layer_time(3, {0, -1}), -3);
  // A scale of zero cannot be inverted. The time comes back unchanged, with the offset of 5 not
  // applied either.
  EXPECT_EQ(layer_time(3, {5, 0}), 3);
}

TEST(ValueResolution, BlocksDictionariesAndTypeFilters) {
  ClipStage c;
  c.s.write("/s/root.usda",
            "(\n subLayers = [@a.usda@, @b.usda@]\n)\n"
            "over \"P\" {\n double d = None\n double m\n token t = \"x\"\n double s\n}\n");
  c.s.write("/s/a.usda",
            "over \"P\" {\n double d = 1\n int m = 3\n token[] t = [\"y\"]\n"
            " double s.timeSamples = { 0: 5 }\n}\n");
  c.s.write("/s/b.usda", "over \"P\" {\n double m\n double s = 6\n}\n");
  c.open();
  // Dictionary defaults (no text form for attributes): root {k: 1}, a 3, b {k: 2, j: 3}.
  auto dict_of = [](std::vector<std::pair<std::string, int>> entries) {
    vt::Dictionary d;
    for (auto& [k, v] : entries) d.insert(k, vt::Value::make<VT::Int>(v));
    return vt::Value::make<VT::Dictionary>(std::move(d));
  };
  // Set on the open layers after composition, so the queries below must read the layer data as it
  // is now.
  c.s.layer("/s/root.usda")->data().set_field(P("/P.m"), "default", dict_of({{"k", 1}}));
  c.s.layer("/s/b.usda")->data().set_field(P("/P.m"), "default", dict_of({{"k", 2}, {"j", 3}}));
  // Replaces the whole field with a block, which is different from a sample whose value is None.
  c.s.layer("/s/root.usda")->data().set_field(P("/P.s"), "timeSamples", vt::Value::make<VT::ValueBlock>());
  // A blocked default hides a's value of 1 and reads as not authored, whereas a blocked sample is
  // reported as Blocked.
  EXPECT_TRUE(std::holds_alternative<ResolvedValue::NotAuthored>(c.value("/P.d", std::nullopt).v));
  auto m = c.value("/P.m", std::nullopt);
  const auto* dict = std::get<vt::Value>(m.v).get<VT::Dictionary>();
  ASSERT_NE(dict, nullptr);
  // Dictionaries merge key by key with the stronger value kept: k stays 1 and b adds j. The
  // integer 3 in the layer between them neither joins the merge nor stops it.
  EXPECT_EQ(*dict->find("k")->get<VT::Int>(), 1);
  EXPECT_EQ(*dict->find("j")->get<VT::Int>(), 3);
  // A stronger "timeSamples" of None hides weaker samples; weaker defaults still count.
  EXPECT_EQ(as_double(c.value("/P.s", 0)), 6);

  CompositionReadGuard read(*c.g);
  // The filter accepts token arrays only, so the stronger single token "x" is passed over and the
  // weaker layer's array is found.
  AttributeQuery q{P("/P.t"), std::nullopt, stage_interpolator(true),
                   [](vt::ValueType t) { return t == VT::TokenVec; }, false};
  auto filtered = resolve_attribute_value(c.state, read, 0, q, c.errors);
  ASSERT_TRUE(std::holds_alternative<vt::Value>(filtered.v));
  EXPECT_TRUE(std::get<vt::Value>(filtered.v).is<VT::TokenVec>());
}

// ---- sample timelines ---------------------------------------------------------------------------

SampleTimeline timeline(ClipStage& c, std::string_view attr, TimelineMode mode = TimelineMode::Timeline) {
  // Taken here because the timeline is resolved directly on the graph, not through a ClipStage
  // method.
  CompositionReadGuard read(*c.g);
  return resolve_sample_timeline(c.state, read, 0, P(attr), mode, c.errors);
}

TEST(SampleTimeline, TimesOfTheStrongestSamplesThroughOffsets) {
  ClipStage c;
  // Layer a halves its times and b adds 100, so a time in a result shows which layer it came from.
  c.s.write("/s/root.usda",
            "(\n subLayers = [@a.usda@ (scale = 0.5), @b.usda@ (offset = 100)]\n)\n"
            "over \"P\" {\n double d = 1\n double blocks.timeSamples = { 1: None, 2: None }\n"
            " double dict\n}\n");
  c.s.write("/s/a.usda",
            "over \"P\" {\n double neg.timeSamples = { 1: 1, 3: 3 }\n double d.timeSamples = { 1: 1 }\n"
            " double blocks.timeSamples = { 7: 7 }\n}\n");
  c.s.write("/s/b.usda",
            "over \"P\" {\n double neg.timeSamples = { 50: 1 }\n double only.timeSamples = { 1: 1 }\n"
            " double dict\n}\n");
  c.open();
  // Each dictionary gets a key of its own, so a weaker one always has something to add to the
  // merge.
  auto dict = [](int k) {
    vt::Dictionary d;
    d.insert("k" + std::to_string(k), vt::Value::make<VT::Int>(k));
    return vt::Value::make<VT::Dictionary>(std::move(d));
  };
  c.s.layer("/s/root.usda")
      ->data()
      .set_field(P("/P.dict"), "timeSamples",
                 vt::Value::make<VT::TimeSamples>(vt::TimeSamples{{1, dict(1)}, {2, dict(2)}}));
  // With the offset of 100, these samples land on stage times 2 and 3. Time 2 is also in the root
  // layer and must appear once in the merged list.
  c.s.layer("/s/b.usda")
      ->data()
      .set_field(P("/P.dict"), "timeSamples",
                 vt::Value::make<VT::TimeSamples>(vt::TimeSamples{{-98, dict(3)}, {-97, dict(4)}}));
  using Times = std::vector<double>;
  EXPECT_EQ(timeline(c, "/P.none").times(), Times{});
  EXPECT_EQ(timeline(c, "/P.d").times(), Times{});              // the stronger default ends the walk
  // Times 1 and 3 are halved to 0.5 and 1.5. The sample at 50 in the weaker layer adds nothing,
  // since these values are not dictionaries.
  EXPECT_EQ(timeline(c, "/P.neg").times(), (Times{0.5, 1.5}));  // the stronger layer, scaled
  auto blocks = timeline(c, "/P.blocks");
  EXPECT_EQ(blocks.times(), Times{});
  // Both samples are blocks, so no times are listed, but the flag records that samples were found.
  // They still hide the weaker sample at 7.
  EXPECT_TRUE(blocks.samples_seen);
  EXPECT_EQ(timeline(c, "/P.dict").times(), (Times{1, 2, 3}));  // weaker dictionaries add times
  auto strongest = timeline(c, "/P.only", TimelineMode::StrongestSamples);
  ASSERT_TRUE(strongest.strongest_samples);
  // The samples are already in stage time: 1 in layer b plus its offset of 100.
  EXPECT_EQ(strongest.strongest_samples->front().time, 101);
  EXPECT_EQ(strongest.strongest_site->layer, *c.g->find_layer_id("/s/b.usda"));
}

TEST(SampleTimeline, ClipSamplesCountInsideTheirActiveRanges) {
  ClipStage c;
  // Both clips hold samples at 0 and 5, and c1 takes over at 10. With no "times", the samples of
  // c1 lie before its own range.
  c.s.write("/s/root.usda",
            "over \"P\" (\n clips = {\n dictionary a = {\n asset[] assetPaths = [@clips/c0.usda@, "
            "@clips/c1.usda@]\n double2[] active = [(0, 0), (10, 1)]\n }\n }\n) {\n double x\n}\n");
  c.s.write("/s/clips/c0.usda", "over \"P\" {\n double x.timeSamples = { 0: 0, 5: 5 }\n}\n");
  c.s.write("/s/clips/c1.usda", "over \"P\" {\n double x.timeSamples = { 0: 0, 5: 5 }\n}\n");
  c.open();
  auto t = timeline(c, "/P.x");
  EXPECT_FALSE(t.error);
  // 0 and 5 come from c0. The 10 is c1's activation time, not a sample, because the value can
  // change there.
  EXPECT_EQ(t.times(), (std::vector<double>{0, 5, 10}));
  EXPECT_TRUE(t.samples_seen);
  // Clip time rises to 10 and falls back to 0, so clip time 5 is reached twice, at stage times 5
  // and 15.
  EXPECT_EQ(clip::clip_times_to_stage_times({{0, 0}, {10, 10}, {20, 0}}, 5), (std::vector<double>{5, 15}));
  // The turning point belongs to both segments and is reported once for each, so callers have to
  // expect duplicates.
  EXPECT_EQ(clip::clip_times_to_stage_times({{0, 0}, {10, 10}, {20, 0}}, 10), (std::vector<double>{10, 10}));
  // The mapping never reaches clip time 11, so there is no stage time for it and nothing is
  // extrapolated.
  EXPECT_TRUE(clip::clip_times_to_stage_times({{0, 0}, {10, 10}, {20, 0}}, 11).empty());
}

}  // namespace
}  // namespace rovuvirod::usd::pcp
