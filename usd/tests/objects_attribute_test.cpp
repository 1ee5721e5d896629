// Attribute values at time codes through queries and full reads: held and
// linear samples across sublayer offsets, value clips, kept sources and
// their invalidation, sample times and opinion summaries.
#include <gtest/gtest.h>

#include <cstdio>

#include "rovuvirod/usd/objects/attribute.h"
#include "rovuvirod/usd/path/path_expression.h"
#include "rovuvirod/usd/vt/list_op.h"
#include "rovuvirod/usd/vt/reference.h"
#include "stage_fixture.h"

namespace rovuvirod::usd::usd {
namespace {

using test_stage::P;
using test_stage::StageFiles;
using VT = vt::ValueType;

// Folds a read into one string for the tables below. Doubles are cut after two decimals, not
// rounded: "25.000000" becomes "25.00". A type without a branch shows its type name, so a float
// reads "Float" whatever its number.
std::string show(const ReadResult& r) {
  if (!r) return "error: " + r.error().display();
  if (std::holds_alternative<ResolvedValue::Blocked>(r->v)) return "blocked";
  if (std::holds_alternative<ResolvedValue::NotAuthored>(r->v)) return "unauthored";
  const vt::Value& v = std::get<vt::Value>(r->v);
  if (const double* d = v.get<VT::Double>())
    return std::to_string(*d).substr(0, std::to_string(*d).find('.') + 3);
  // Five characters give two decimals only for a time with two digits before the point, as in
  // "12.00".
  if (const vt::TimeCode* t = v.get<VT::TimeCode>()) return "time " + std::to_string(t->time).substr(0, 5);
  if (const vt::AssetPath* a = v.get<VT::AssetPath>())
    return "asset " + a->authored_path + " | " + a->evaluated_path.value_or("-") + " | " +
           a->resolved_path.value_or("-");
  if (const vt::Dictionary* d = v.get<VT::Dictionary>()) return "dict " + std::to_string(d->size());
  return std::string(v.type_name());
}

// Reports what the query has kept without making it resolve anything: before the first read the
// source is null and the answer is "none". The final return covers the alternative that the three
// checks leave over.
std::string source_kind(const AttributeQuery& q) {
  const ValueSource* s = q.source();
  if (s == nullptr) return "none";
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, ValueSource::Constant>) return "constant";
        if constexpr (std::is_same_v<T, SampleSource>) return "samples";
        if constexpr (std::is_same_v<T, ValueSource::Uncached>) return "uncached";
        return "unauthored";
      },
      s->v);
}

// Authors a field the text form cannot write ("timeSamples" of None).
void author(StageFiles& f, const char* layer, const char* path, const char* field, vt::Value value) {
  // Opening by identifier reaches the layer that an open stage is using, so tests also call this
  // for plain edits and expect the next read to see them.
  LayerEdit edit(f.open(layer));
  edit.data().set_field(P(path), field, std::move(value));
  edit.commit();
}

// Holds a single entry, so merging two dictionaries with different keys shows up as a size of 2.
vt::Value dictionary(const char* key) {
  vt::Dictionary d;
  d.insert(key, vt::Value::make<VT::Int>(1));
  return vt::Value::make<VT::Dictionary>(std::move(d));
}

// The root layer is the stronger one. The sublayer's times map to the stage as 10 + 2 * time, so
// its samples at 0, 1 and 2 land at 10, 12 and 14. The attributes blockedSamples and dict are only
// declared in the root text; tests author their values once the stage is open.
void write_offsets(StageFiles& f) {
  f.write("/s/root.usda", R"((
  subLayers = [@sub.usda@ (offset = 10; scale = 2)]
)
def "A" {
  double d = 1
  double blockedSamples
  double emptySamples.timeSamples = { }
  double defaultBlock = None
  double gap.timeSamples = { 0: 0, 1: None, 2: 2 }
  double dict
}
def "Off" ( active = false ) { def "C" { double d.timeSamples = { 0: 1 } } }
)");
  f.write("/s/sub.usda", R"(over "A" {
  double d.timeSamples = { 0: 5 }
  double s.timeSamples = { 0: 0, 1: 10, 2: 40 }
  timecode tc.timeSamples = { 0: 1 }
  double blockedSamples = 7
  double blockedSamples.timeSamples = { 0: 8 }
  double emptySamples.timeSamples = { 0: 9 }
  double defaultBlock = 4
}
)");
}

// A query and the full read agree at every time; the query keeps the source.
TEST(AttributeQuery, MatchesTheFullReadThroughSublayerOffsets) {
  for (bool linear : {true, false}) {
    StageFiles f;
    f.linear = linear;
    write_offsets(f);
    Stage stage = f.open_stage("/s/root.usda");
    // An empty value in place of the sample map hides the sublayer's samples but not its default,
    // so the read finds 7 and not 8.
    author(f, "/s/root.usda", "/A.blockedSamples", "timeSamples", vt::Value());
    author(f, "/s/root.usda", "/A.dict", "timeSamples",
           vt::Value::make<VT::TimeSamples>(vt::TimeSamples{{0, dictionary("a")}}));
    // At stage time 13 the layer time is 1.5: linear reading gives 10 + 0.5 * (40 - 10) = 25, held
    // reading keeps 10. Stage times 0 and 100 fall outside the samples, at layer times -5 and 45,
    // and take the first and the last value.
    struct Case {
      const char* attr;
      double time;
      const char* linear;
      const char* held;
    } cases[] = {
        // Layer time = (stage time - 10) / 2.
        {"/A.s", 11, "5.00", "0.00"},
        {"/A.s", 12, "10.00", "10.00"},
        {"/A.s", 13, "25.00", "10.00"},
        {"/A.s", 0, "0.00", "0.00"},
        {"/A.s", 100, "40.00", "40.00"},
        {"/A.tc", 0, "time 12.00", "time 12.00"},   // a time value lands in stage time
        {"/A.d", 50, "1.00", "1.00"},               // the stronger default wins over weaker samples
        {"/A.blockedSamples", 10, "7.00", "7.00"},  // weaker samples hidden, weaker default found
        {"/A.emptySamples", 10, "9.00", "9.00"},    // an empty list counts as absent
        {"/A.defaultBlock", 1, "unauthored", "unauthored"},
        {"/A.gap", 0.5, "blocked", "blocked"},
        {"/A.gap", 2, "2.00", "2.00"},
        {"/A.missing", 1, "unauthored", "unauthored"},
        {"/Off/C.d", 0, "unauthored", "unauthored"},
        {"/A.dict", 0, "dict 1", "dict 1"},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.attr) + " at " + std::to_string(c.time) + (linear ? " linear" : " held"));
      const char* want = linear ? c.linear : c.held;
      // A new query for each row makes the first get() resolve from nothing, while the second must
      // give the same answer from what was kept.
      AttributeQuery q(stage, P(c.attr));
      EXPECT_EQ(show(q.get(c.time)), want);
      EXPECT_EQ(show(q.get(c.time)), want);  // from the kept source
      EXPECT_EQ(show(composition::read_attribute_value(stage, P(c.attr), c.time)), want);
    }
  }
}

TEST(AttributeQuery, KeepsOneSourceAndResolvesAgainAfterAnEdit) {
  StageFiles f;
  write_offsets(f);
  Stage stage = f.open_stage("/s/root.usda");
  author(f, "/s/root.usda", "/A.dict", "timeSamples",
         vt::Value::make<VT::TimeSamples>(vt::TimeSamples{{0, dictionary("a")}}));
  AttributeQuery samples(stage, P("/A.s"));
  EXPECT_EQ(source_kind(samples), "none");
  EXPECT_EQ(show(samples.get(12)), "10.00");
  EXPECT_EQ(source_kind(samples), "samples");
  // This reference points into the query. It is used only before the edit below, and the source is
  // fetched again afterwards, because resolving anew may replace it.
  const SampleSource& kept = std::get<SampleSource>(samples.source()->v);
  // The kept samples stay in layer time beside their offset, so a read at stage time 12 converts
  // to (12 - 10) / 2 = 1 and finds 10.
  EXPECT_EQ(kept.offset, 10);
  EXPECT_EQ(kept.scale, 2);
  EXPECT_EQ(kept.samples.size(), 3u);

  AttributeQuery constant(stage, P("/A.d"));
  EXPECT_EQ(show(constant.get(0)), "1.00");
  EXPECT_EQ(source_kind(constant), "constant");
  AttributeQuery dict(stage, P("/A.dict"));
  EXPECT_EQ(show(dict.get(0)), "dict 1");
  // A dictionary can still merge with weaker opinions, so no single sample list stands for its
  // value.
  EXPECT_EQ(source_kind(dict), "uncached");
  AttributeQuery missing(stage, P("/A.missing"));
  EXPECT_EQ(show(missing.get(0)), "unauthored");
  EXPECT_EQ(source_kind(missing), "unauthored");
  // A prim off the stage has no entry to key a source to: never kept.
  AttributeQuery off(stage, P("/Off/C.d"));
  EXPECT_EQ(show(off.get(0)), "unauthored");
  EXPECT_EQ(source_kind(off), "none");

  {
    LayerEdit edit(f.open("/s/sub.usda"));
    // Two samples replace three, so both the value and the count show whether the query resolved
    // again: stage time 11 is layer time 0.5, halfway between 100 and 200.
    vt::TimeSamples list{{0, vt::Value::make<VT::Double>(100.0)}, {1, vt::Value::make<VT::Double>(200.0)}};
    edit.data().set_field(P("/A.s"), "timeSamples", vt::Value::make<VT::TimeSamples>(std::move(list)));
    edit.commit();
  }
  EXPECT_EQ(show(samples.get(11)), "150.00");
  EXPECT_EQ(std::get<SampleSource>(samples.source()->v).samples.size(), 2u);
  author(f, "/s/root.usda", "/A.d", "default", vt::Value::make<VT::Double>(2.0));
  // A kept constant must give way as well; the query object is the same one that returned 1.00
  // before the edit.
  EXPECT_EQ(show(constant.get(0)), "2.00");
}

// Clips supply "x" of /World/P: c0 from stage time 0 (samples 0..10), c1
// from 10 on, mapped so that stage time 10 is clip time 100.
void write_clips(StageFiles& f) {
  // The two entries of the times list at stage time 10 make a jump: the mapping reaches clip time
  // 10 there and continues from 100. The primPath "/Clip" stands in for /World, so /World/P.x is
  // looked up as /Clip/P.x. The prim /WorldX only shares the first letters of the name and must
  // not be taken for a child of /World.
  f.write("/s/root.usda", R"((
  subLayers = [@weak.usda@]
)
def "World" (
  clips = {
    dictionary a = {
      asset[] assetPaths = [@clips/c0.usda@, @clips/c1.usda@]
      double2[] active = [(0, 0), (10, 1)]
      double2[] times = [(0, 0), (10, 10), (10, 100), (20, 110)]
      string primPath = "/Clip"
    }
  }
) {
  def "P" { double own = 3 }
}
def "WorldX" { double x = 1 }
)");
  f.write("/s/weak.usda", R"(over "World" { over "P" { double x = 42 } }
)");
  f.write("/s/clips/c0.usda", R"(over "Clip" { over "P" { double x.timeSamples = { 0: 0, 10: 10 } } }
)");
  f.write("/s/clips/c1.usda", R"(over "Clip" { over "P" { double x.timeSamples = { 100: 100, 110: 110 } } }
)");
}

TEST(AttributeValues, ValueClipsAnswerBeforeWeakerLayers) {
  StageFiles f;
  write_clips(f);
  Stage stage = f.open_stage("/s/root.usda");
  // Stage time 15 lies halfway between (10, 100) and (20, 110), which gives clip time 105 in the
  // second clip. Time -3 comes before the first active entry and still reads the first clip, at
  // its first sample.
  struct Case {
    const char* attr;
    std::optional<double> time;
    const char* want;
  } cases[] = {
      {"/World/P.x", 5, "5.00"},   {"/World/P.x", 15, "105.00"},
      {"/World/P.x", -3, "0.00"},  {"/World/P.x", std::nullopt, "42.00"},  // clips count only at a time code
      {"/World/P.own", 5, "3.00"}, {"/WorldX.x", 5, "1.00"},               // not under /World
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.attr) + " at " + std::to_string(c.time.value_or(-1)));
    EXPECT_EQ(show(composition::read_attribute_value(stage, P(c.attr), c.time)), c.want);
    // The query's get() is given a time code here, so the row without one is checked through the
    // full read alone.
    if (!c.time) continue;
    AttributeQuery q(stage, P(c.attr));
    EXPECT_EQ(show(q.get(*c.time)), c.want);
  }
  // One query crosses from the first clip to the second. Keeping the first clip's samples would
  // give 10 at time 15, not 105.
  AttributeQuery clipped(stage, P("/World/P.x"));
  EXPECT_EQ(show(clipped.get(5)), "5.00");
  EXPECT_EQ(source_kind(clipped), "uncached");
  EXPECT_EQ(show(clipped.get(15)), "105.00");

  auto times = time_samples(Attribute{stage, P("/World/P.x")});
  ASSERT_TRUE(times) << times.error().display();
  // Sample times come back in stage time: 0 and 10 from the first clip, then clip times 100 and
  // 110 as 10 and 20. The shared 10 is listed once.
  EXPECT_EQ(*times, (std::vector<double>{0, 10, 20}));

  auto summary = summarize_opinions(Attribute{stage, P("/World/P.x")});
  ASSERT_TRUE(summary) << summary.error().display();
  EXPECT_EQ(summary->kind, OpinionSummary::ValueClips);
  EXPECT_EQ(summary->blocked, 0);
  ASSERT_TRUE(summary->strongest);
  EXPECT_EQ(summary->strongest->clip_set, "a");
  EXPECT_EQ(has_authored_value(Attribute{stage, P("/World/P.x")}), true);
}

// A clip layer, once loaded, is composition's like any layer it reaches:
// an edit elsewhere keeps it, so a clip file changed on disk since is not
// read behind the stage's back.
TEST(AttributeValues, LoadedClipLayersOutliveUnrelatedEdits) {
  StageFiles f;
  write_clips(f);
  Stage stage = f.open_stage("/s/root.usda");
  // Reads afresh on each call, so the later checks see the state after each edit and not a stored
  // result.
  auto x_at_5 = [&] { return show(composition::read_attribute_value(stage, P("/World/P.x"), 5)); };
  ASSERT_EQ(x_at_5(), "5.00");
  // Replaces the file after its layer was loaded. If the clip were opened again, time 5 would read
  // 550, halfway between 500 and 600.
  f.write("/s/clips/c0.usda", R"(over "Clip" { over "P" { double x.timeSamples = { 0: 500, 10: 600 } } }
)");
  // Two different values make both passes real changes, and the first check in the loop proves
  // that the edit arrived before the clip is looked at again.
  for (double v : {2.0, 3.0}) {
    author(f, "/s/root.usda", "/WorldX.x", "default", vt::Value::make<VT::Double>(v));
    EXPECT_EQ(show(composition::read_attribute_value(stage, P("/WorldX.x"), 5)), v == 2 ? "2.00" : "3.00");
    EXPECT_EQ(x_at_5(), "5.00");
  }
}

TEST(AttributeQuery, AssetPathSamplesAnchorAtTheirLayer) {
  StageFiles f;
  f.write("/s/root.usda", R"((
  subLayers = [@sub/layer.usda@]
)
def "A" {}
)");
  f.write("/s/sub/layer.usda", R"(over "A" {
  asset tex.timeSamples = { 0: @tex.png@ }
  asset bad.timeSamples = { 0: @`eq(${A}, 1)`@ }
}
)");
  f.write("/s/sub/tex.png", "png");
  Stage stage = f.open_stage("/s/root.usda");
  AttributeQuery tex(stage, P("/A.tex"));
  // The path is anchored at the folder of the sublayer that authored it; from the root layer it
  // would have been /s/tex.png. The middle field is "-" because a plain path has no expression to
  // evaluate.
  EXPECT_EQ(show(tex.get(0)), "asset tex.png | - | /s/sub/tex.png");
  EXPECT_EQ(source_kind(tex), "samples");
  AttributeQuery bad(stage, P("/A.bad"));
  // An expression that cannot be evaluated does not fail the read: the authored text survives and
  // the problem goes to the stage's composition errors. Only the 22 characters up to the first
  // separator are compared.
  EXPECT_EQ(show(bad.get(0)).substr(0, 22), "asset `eq(${A}, 1)` | ");  // kept, errors recorded
  auto errors = stage.composition_errors();
  ASSERT_TRUE(errors);
  std::string text;
  for (const auto& e : errors->errors) text += e.display() + "\n";
  EXPECT_NE(text.find("No value for variable 'A'"), std::string::npos) << text;
}

TEST(AttributeValues, ClipAssetPathsAnchorAtTheClipLayersResolvedPath) {
  StageFiles f;
  // The clip's identifier /s/clips/c.usda resolves to /disk/c.usda; the
  // root stack's variables name the texture folder.
  f.files->aliases["/s/clips/c.usda"] = "/disk/c.usda";
  f.write("/s/root.usda", R"((
  expressionVariables = { string DIR = "maps" }
)
def "P" (
  clips = { dictionary a = { asset[] assetPaths = [@clips/c.usda@]
    double2[] active = [(0, 0)] } }
) { asset tex }
)");
  f.write("/disk/c.usda", R"(over "P" { asset tex.timeSamples = { 0: @`"${DIR}/t.png"`@ } }
)");
  f.write("/disk/maps/t.png", "png");
  Stage stage = f.open_stage("/s/root.usda");
  // Evaluating the expression with the root's DIR gives maps/t.png, which is then anchored at
  // /disk. Anchoring at the clip's identifier would lead to /s/clips/maps/t.png, where no file
  // exists.
  const std::string want = "asset `\"${DIR}/t.png\"` | maps/t.png | /disk/maps/t.png";
  EXPECT_EQ(show(composition::read_attribute_value(stage, P("/P.tex"), 0.0)), want);
  AttributeQuery q(stage, P("/P.tex"));
  EXPECT_EQ(show(q.get(0)), want);
}

TEST(OpinionSummary, ClipsWithoutSamplesOrDefaultBlock) {
  StageFiles f;
  f.write("/s/root.usda", R"((
  subLayers = [@weak.usda@]
)
def "P" (
  clips = {
    dictionary a = {
      asset[] assetPaths = [@c0.usda@]
      double2[] active = [(0, 0)]
      asset manifestAssetPath = @manifest.usda@
      string primPath = "/Clip"
    }
  }
) {}
)");
  f.write("/s/weak.usda", "over \"P\" { double x = 42 }\n");
  f.write("/s/manifest.usda", "over \"Clip\" { double x }\n");
  f.write("/s/c0.usda", "over \"Clip\" { double y.timeSamples = { 0: 1 } }\n");
  Stage stage = f.open_stage("/s/root.usda");
  // The manifest declares x, but the only clip has samples for y alone. The clip set therefore
  // counts as an opinion that blocks: one was seen, no value results, and the default 42 of the
  // weaker layer is not reached.
  auto s = summarize_opinions(Attribute{stage, P("/P.x")});
  ASSERT_TRUE(s) << s.error().display();
  EXPECT_EQ(s->kind, OpinionSummary::None);
  EXPECT_EQ(s->blocked, 1);
  EXPECT_TRUE(s->opinion_seen);
  EXPECT_EQ(has_authored_value(Attribute{stage, P("/P.x")}), false);
  // Without a time code the clips are passed over, so the weaker default answers.
  EXPECT_EQ(show(composition::read_attribute_value(stage, P("/P.x"), std::nullopt)), "42.00");
}

TEST(AttributeSamples, StageTimesThroughOffsets) {
  StageFiles f;
  write_offsets(f);
  // Replaces the sublayer text that write_offsets() has just stored. This has to happen before the
  // stage opens and loads it.
  f.write("/s/sub.usda", R"(over "A" {
  double s.timeSamples = { 0: 0, 1: 10, 2: 40 }
  double d.timeSamples = { 0: 5 }
}
)");
  Stage stage = f.open_stage("/s/root.usda");
  // Casting to int is lossless here, since the expected times are whole numbers; an attribute
  // without samples gives an empty string, distinct from an error.
  auto times = [&](const char* attr) -> std::string {
    auto t = time_samples(Attribute{stage, P(attr)});
    if (!t) return "error: " + t.error().display();
    std::string out;
    for (double x : *t) out += std::to_string(static_cast<int>(x)) + " ";
    return out;
  };
  EXPECT_EQ(times("/A.s"), "10 12 14 ");
  // The None at time 1 supplies no value but is still a sample time.
  EXPECT_EQ(times("/A.gap"), "0 1 2 ");
  EXPECT_EQ(times("/A.d"), "");  // a stronger default
  EXPECT_EQ(times("/Off/C.d"), "");
  EXPECT_EQ(times("/A.missing"), "");
}

TEST(OpinionSummary, StrongestOpinionKinds) {
  StageFiles f;
  f.write("/s/root.usda", R"((
  subLayers = [@weak.usda@ (offset = 10; scale = 2)]
)
def "A" {
  double d = 1
  double samplesOverDefault.timeSamples = { 0: 1 }
  double allBlocked.timeSamples = { 0: None, 1: None }
  double blockedDefault = None
  double noneSamples
  double dict
}
def "Off" ( active = false ) { def "C" { double d = 1 } }
)");
  f.write("/s/weak.usda", R"(over "A" {
  double samplesOverDefault = 2
  double noneSamples = 3
  double noneSamples.timeSamples = { 0: 4 }
  double dict
  double weakSamples.timeSamples = { 0: 1 }
}
)");
  Stage stage = f.open_stage("/s/root.usda");
  // Hides the weaker samples only. The summary is expected to go on to the weaker layer's default
  // and to report that layer's path and its offset of 10 with scale 2.
  author(f, "/s/root.usda", "/A.noneSamples", "timeSamples", vt::Value());
  author(f, "/s/root.usda", "/A.dict", "default", dictionary("a"));
  author(f, "/s/weak.usda", "/A.dict", "default", dictionary("b"));
  // In these rows kind is 0 for no usable opinion, 1 for a default and 2 for samples. The blocked
  // column is 0 where an opinion was found, 1 where a block ended the search and 2 where nothing
  // was found, which includes a prim below an inactive one.
  struct Case {
    const char* attr;
    int kind;
    int blocked;
    bool authored;
    size_t contributors;
    const char* read;  // the strongest opinion's read context: "layer path @offset*scale"
  } cases[] = {
      {"/A.d", 1, 0, true, 0, "/s/root.usda /A.d @0*1"},
      {"/A.samplesOverDefault", 2, 0, true, 0, "/s/root.usda /A.samplesOverDefault @0*1"},
      {"/A.allBlocked", 0, 1, false, 0, "-"},
      {"/A.blockedDefault", 0, 1, false, 0, "-"},
      {"/A.noneSamples", 1, 0, true, 0, "/s/weak.usda /A.noneSamples @10*2"},
      {"/A.dict", 1, 0, true, 1, "/s/root.usda /A.dict @0*1"},  // the weaker dictionary merges in
      {"/A.weakSamples", 2, 0, true, 0, "/s/weak.usda /A.weakSamples @10*2"},
      {"/A.missing", 0, 2, false, 0, "-"},
      {"/Off/C.d", 0, 2, false, 0, "-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.attr);
    auto s = summarize_opinions(Attribute{stage, P(c.attr)});
    ASSERT_TRUE(s) << s.error().display();
    EXPECT_EQ(s->kind, c.kind);
    EXPECT_EQ(s->blocked, c.blocked);
    EXPECT_EQ(s->contributors.size(), c.contributors);
    std::string read = "-";
    // Rows without a usable opinion leave strongest empty, so "-" also checks that no read context
    // is reported for them.
    if (s->strongest) {
      const pcp::LayerReadContext& r = s->strongest->read;
      char offset[64];
      std::snprintf(offset, sizeof offset, " @%g*%g", r.offset.offset, r.offset.scale);
      read = r.identifier() + " " + std::string(r.path.str()) + offset;
    }
    EXPECT_EQ(read, c.read);
    EXPECT_EQ(has_authored_value(Attribute{stage, P(c.attr)}), c.authored);
  }
}

}  // namespace
}  // namespace rovuvirod::usd::usd

namespace rovuvirod::usd::usd {
namespace {

TEST(AttributeQuery, InstanceProxiesReadThroughTheirPrototype) {
  // Both instances reference the same asset, and their children exist only as proxies. The query
  // on /I/Child.x must report itself as mapped, and the times asked for under /J must match the
  // asset's samples.
  StageFiles f;
  f.write("/s/root.usda", R"(def "I" ( instanceable = true references = @asset.usda@</Asset> ) {}
def "J" ( instanceable = true references = @asset.usda@</Asset> ) {}
)");
  f.write("/s/asset.usda", R"(def "Asset" { def "Child" { double x.timeSamples = { 0: 0, 10: 10 } } }
)");
  Stage stage = f.open_stage("/s/root.usda");
  AttributeQuery proxy(stage, P("/I/Child.x"));
  EXPECT_EQ(show(proxy.get(5)), "5.00");
  EXPECT_TRUE(proxy.mapped());
  EXPECT_EQ(show(proxy.get(20)), "10.00");
  auto times = time_samples(Attribute{stage, P("/J/Child.x")});
  ASSERT_TRUE(times) << times.error().display();
  EXPECT_EQ(*times, (std::vector<double>{0, 10}));
}

// A proxy's reads go to the prototype that serves its instance now: an
// edit that gives the instance other content moves them, and one that ends
// the instance brings the prim's own opinions back.
TEST(AttributeQuery, ProxyReadsFollowEditsOfTheirInstance) {
  StageFiles f;
  f.write("/s/root.usda", R"(def "Src" { def "C" { double v = 4 } }
def "Src2" { def "C" { double v = 7 } }
def "J" ( instanceable = true references = </Src2> ) {}
def "I" ( instanceable = true references = </Src> ) { over "C" { double v = 5 } }
)");
  Stage stage = f.open_stage("/s/root.usda");
  const auto value = [&] {
    return show(composition::read_attribute_value(stage, P("/I/C.v"), 0.0, nullptr));
  };
  EXPECT_EQ(value(), "4.00");
  // The repeated read gives anything kept for the proxy a chance to be used, so the edits below
  // must also get past kept results.
  EXPECT_EQ(value(), "4.00");
  {
    LayerEdit edit(f.open("/s/root.usda"));
    sdf::ListOp<sdf::Reference> refs;
    refs.prepended_items = {sdf::Reference{"", P("/Src2"), {}, {}}};
    // Setting the field replaces the whole authored list, so Src is no longer referenced at all.
    edit.data().set_field(P("/I"), "references", vt::Value::make<VT::ReferenceListOp>(refs));
    edit.commit();
  }
  EXPECT_EQ(value(), "7.00");
  {
    LayerEdit edit(f.open("/s/root.usda"));
    edit.data().set_field(P("/I"), "instanceable", vt::Value::make<VT::Bool>(false));
    edit.commit();
  }
  EXPECT_EQ(value(), "5.00");
}

// Opinions on nodes sited at the prim and on nodes sited elsewhere (a
// reference, an instance's prototype): values, spec kinds and metadata all
// find the spec at each node's own site.
TEST(AttributeQuery, DefaultsAtSitesOfOtherNames) {
  StageFiles f;
  f.write("/s/root.usda", R"(def "R" ( references = @src.usda@</Src> ) {
  double own = 1
  double both = 2
}
def "N" ( instanceable = true references = @src.usda@</Src> ) {}
)");
  f.write("/s/src.usda", R"(def "Src" {
  double both = 20
  float deep = 30
  def "Child" { double x = 4 }
}
)");
  Stage stage = f.open_stage("/s/root.usda");
  // The rows cover an opinion at /R alone, one at both sites, where the local 2 beats the 20, and
  // one found only at /Src. The last of these is a float, so its value column holds the type name
  // that show() returns.
  struct Case {
    const char* attr;
    const char* value;
    const char* type;  // "" for no spec
  } cases[] = {
      {"/R.own", "1.00", "double"},     {"/R.both", "2.00", "double"}, {"/R.deep", "Float", "float"},
      {"/N/Child.x", "4.00", "double"}, {"/R.none", "unauthored", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.attr);
    AttributeQuery q(stage, P(c.attr));
    EXPECT_EQ(show(q.get(0)), c.value);
    EXPECT_EQ(show(q.get(0)), c.value);
    EXPECT_EQ(show(composition::read_attribute_value(stage, P(c.attr), 0)), c.value);
    auto kind = composition::read_property_spec_kind(stage, P(c.attr));
    ASSERT_TRUE(kind) << kind.error().display();
    auto type = composition::read_metadata_by_name(stage, P(c.attr), "typeName");
    ASSERT_TRUE(type) << type.error().display();
    // A missing spec is not an error: both reads must succeed and return an empty optional.
    if (*c.type == 0) {
      EXPECT_FALSE(*kind);
      EXPECT_FALSE(*type);
      continue;
    }
    EXPECT_EQ(*kind, sdf::SpecType::Attribute);
    ASSERT_TRUE(*type && (*type)->is<VT::Token>());
    EXPECT_EQ((*type)->get<VT::Token>()->str(), c.type);
  }
}

}  // namespace
}  // namespace rovuvirod::usd::usd

namespace rovuvirod::usd::usd {
namespace {

vt::Value expression(const char* text) {
  return vt::Value::make<VT::PathExpression>(sdf::PathExpression::parse(text));
}

// Shows what still waits for weaker opinions: "none" when nothing does, the entry count for a
// dictionary, and the text for an expression, so that substitutions can be seen.
std::string show_pending(const std::optional<vt::Value>& v) {
  if (!v) return "none";
  if (const vt::Dictionary* d = v->get<VT::Dictionary>()) return "dict " + std::to_string(d->size());
  if (const auto* e = v->get<VT::PathExpression>()) return e->to_text();
  return std::string(v->type_name());
}

TEST(SampleComposition, WhatStillComposesAtOneTime) {
  // In these expressions %_ refers to the next weaker one. "/A + %_" over "/B" has nothing left to
  // ask for, while over "/B + %_" it becomes "/A + (/B + %_)" and stays open. Dictionaries remain
  // open after merging, since a weaker one may add further keys.
  const struct {
    const char* what;
    std::optional<vt::Value> stronger;
    pcp::TimelineValue weaker;
    std::string want;
  } cases[] = {
      {"nothing pending", std::nullopt, dictionary("b"), "none"},
      {"an unusable weaker keeps the stronger", dictionary("a"), pcp::TimelineComplete{}, "dict 1"},
      {"a blocked weaker ends it", dictionary("a"), pcp::TimelineBlocked{}, "none"},
      {"dictionaries merge and stay open", dictionary("a"), dictionary("b"), "dict 2"},
      {"a value of another kind does not apply", dictionary("a"), vt::Value::make<VT::Double>(1), "dict 1"},
      {"an expression completed", expression("/A + %_"), expression("/B"), "none"},
      {"an expression still referring on", expression("/A + %_"), expression("/B + %_"), "/A + (/B + %_)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(show_pending(compose_sample_value(c.stronger, c.weaker)), c.want);
  }
}

TEST(SampleComposition, ATimelineStopsWhereEverySampleCompleted) {
  // Stronger samples wait for a weaker expression; the weaker samples
  // complete them at every time, so nothing weaker is asked for.
  pcp::SampleTimeline acc;
  // The sample at time 1 is still waiting, and the weaker side has its only sample at time 2. The
  // result of 2 reports that everything is complete, and the merged timeline holds the times of
  // both sides.
  acc.timeline_mode = true;
  acc.samples = {{1.0, expression("/A + %_")}};
  pcp::SampleSource weaker{{{2.0, expression("/B")}}, std::nullopt};
  EXPECT_EQ(pcp::clip::merge_weaker_sample_source(acc, weaker), 2);
  EXPECT_EQ(acc.times(), (std::vector<double>{1, 2}));
  // A weaker side that still refers on keeps the walk going.
  pcp::SampleTimeline open;
  open.timeline_mode = true;
  open.samples = {{1.0, expression("/A + %_")}};
  pcp::SampleSource referring{{{2.0, expression("/B + %_")}}, std::nullopt};
  // The result is 1 here because %_ is still present after the merge, so a caller has to go on to
  // weaker sources.
  EXPECT_EQ(pcp::clip::merge_weaker_sample_source(open, referring), 1);
}

}  // namespace
}  // namespace rovuvirod::usd::usd
