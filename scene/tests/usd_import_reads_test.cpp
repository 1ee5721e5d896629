// The typed attribute reads over a composed stage.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "usd_in/driver.h"
#include "usd_in/reads.h"

namespace rovuvirod::scene::usd_in {
namespace {

// The text is copied into bytes that the slots share. The layer must be complete in itself: the
// references in these tests name prims of the same text, so no other file is needed.
usdo::Stage open_text(std::string_view text) {
  ReservedBytes b = ReservedBytes::reserve(text.size());
  std::memcpy(b.data(), text.data(), text.size());
  auto slots = std::make_shared<SlotsState>(ByteRequestSender{}, "./reads.usda",
                                            std::make_shared<const ReservedBytes>(std::move(b)),
                                            std::unordered_set<std::string>{});
  auto stage = open_stage(slots);
  EXPECT_TRUE(stage) << (stage ? "" : stage.error().message);
  return std::move(*stage);
}

usdo::Attribute attribute(const usdo::Stage& stage, std::string_view path) {
  return usdo::Attribute{stage, usd::sdf::Path::from_text_unchecked(path)};
}

TEST(UsdReads, TypedReadsTakeTheirKindOrNone) {
  // /A references /Base, and opinions written on /A itself are stronger than those that come
  // through the reference. That puts a float st in front of the float2 st.
  const usdo::Stage stage = open_text(R"(#usda 1.0
def Xform "Base"
{
    float2 st = (0.25, 0.75)
}
def Xform "A" (
    prepend references = </Base>
)
{
    float st = 3
    double nan = nan
    double inf = inf
    int count = 7
    bool flag = true
    double3[] wide = [(0.1, 1e40, 2)]
    token mode = "on"
    string label = "text"
    double sampled.timeSamples = { 1: 5, 3: 7 }
}
)");
  const usdo::Prim a{stage, usd::sdf::Path::from_text_unchecked("/A")};
  // The weaker opinion of the filtered kind wins over a stronger one of another kind.
  const auto st = read_vec2f_at(attribute(stage, "/A.st"), 0);
  ASSERT_TRUE(st);
  ASSERT_TRUE(*st);
  EXPECT_EQ(st->value(), (Vec2f{0.25f, 0.75f}));

  // The last argument is the fallback. NaN and infinity are treated like an absent attribute and
  // give 4, while an int is accepted as a number and gives 7.
  EXPECT_EQ(read_f64_or(a, "nan", 0, 4).value(), 4.0);
  EXPECT_EQ(read_f64_or(a, "inf", 0, 4).value(), 4.0);
  EXPECT_EQ(read_f64_or(a, "count", 0, 4).value(), 7.0);
  EXPECT_EQ(read_f64_or(a, "absent", 0, 4).value(), 4.0);
  // A read of the wrong kind succeeds with no value: the int 7 is not taken as true. The outer
  // result is kept for failures, the inner optional for absence.
  EXPECT_EQ(read_bool_at(attribute(stage, "/A.count"), 0).value(), std::optional<bool>{});
  EXPECT_EQ(read_bool_at(attribute(stage, "/A.flag"), 0).value(), std::optional<bool>{true});
  EXPECT_EQ(read_token_at(attribute(stage, "/A.mode"), 0), "on");
  EXPECT_EQ(read_token_at(attribute(stage, "/A.label"), 0), "text");
  EXPECT_EQ(read_token_at(attribute(stage, "/A.count"), 0), std::nullopt);

  const auto wide = read_vec3f_array_at(attribute(stage, "/A.wide"), 0);
  ASSERT_TRUE(wide && *wide);
  ASSERT_EQ((*wide)->size(), 1u);
  // The doubles are narrowed to float: 0.1 becomes 0.1f, and 1e40, beyond the float maximum of
  // about 3.4e38, becomes infinity. Unlike the scalar read above, the array read keeps it.
  EXPECT_EQ((**wide)[0][0], 0.1f);
  EXPECT_TRUE(std::isinf((**wide)[0][1]));
  EXPECT_EQ(read_int_array_at(attribute(stage, "/A.count"), 0).value(),
            std::optional<std::vector<std::int32_t>>{});

  // Samples only: none as a default value, interpolated at a time.
  const auto sampled = attribute(stage, "/A.sampled");
  // The time of 2 lies between the samples but has no effect in this mode. Read at that time, the
  // same attribute gives 5 + (7 - 5) x (2 - 1) / (3 - 1) = 6.
  const auto by_default = read_attribute_value(sampled, ReadMode::default_value, 2, OpinionFilter::any);
  ASSERT_TRUE(by_default);
  EXPECT_FALSE(*by_default);
  EXPECT_EQ(read_f64_at(sampled, 2).value(), std::optional<double>{6.0});
}

// Reads sharing one composed access answer each as on its own: filters,
// the filtered default behind a sample of another kind, schema fallbacks,
// and a read of another prim.
TEST(UsdReads, ReadsTogetherAnswerAsEachAlone) {
  // On /A the stronger opinions have the wrong kind for two filters: st is a float in front of a
  // float2, and ids has float samples in front of an int[] default. The filtered reads must reach
  // past them to /Base, while unfiltered reads of the same attributes stop at /A.
  const usdo::Stage stage = open_text(R"(#usda 1.0
def Xform "Base"
{
    float2 st = (0.25, 0.75)
    int[] ids = [1, 2]
}
def Mesh "A" (
    prepend references = </Base>
)
{
    float st = 3
    float ids.timeSamples = { 1: 2.5 }
    token mode = "on"
}
def Xform "B"
{
    token visibility = "invisible"
}
)");
  struct Case {
    std::string_view path;
    ReadMode mode;
    OpinionFilter filter;
  };
  const Case cases[] = {
      {"/A.st", ReadMode::at_time, OpinionFilter::vec2f},
      {"/A.st", ReadMode::at_time, OpinionFilter::any},
      {"/A.ids", ReadMode::at_time, OpinionFilter::int_vec},
      {"/A.ids", ReadMode::at_time, OpinionFilter::any},
      {"/A.mode", ReadMode::default_value, OpinionFilter::any},
      {"/A.orientation", ReadMode::at_time, OpinionFilter::any},
      {"/A.absent", ReadMode::at_time, OpinionFilter::any},
      {"/B.visibility", ReadMode::at_time, OpinionFilter::any},
  };
  std::vector<LibraryResult> together;
  const usdo::Prim a{stage, usd::sdf::Path::from_text_unchecked("/A")};
  read_values_together(a.stage, a.path, [&](ValueReads& r) {
    // Starting from an empty list keeps one answer per case, in case order, even if the callback
    // is run again.
    together.clear();
    // The shared access is opened on /A, yet the last case asks for an attribute of /B, which must
    // still be answered.
    for (const Case& c : cases) together.push_back(r.value(attribute(stage, c.path), c.mode, 1, c.filter));
  });
  ASSERT_EQ(together.size(), std::size(cases));
  for (std::size_t i = 0; i < together.size(); ++i) {
    const Case& c = cases[i];
    // The reference answer comes from a separate read with the same mode, time and filter. For the
    // absent attribute both sides hold no value and compare equal.
    const LibraryResult alone = read_attribute_value(attribute(stage, c.path), c.mode, 1, c.filter);
    ASSERT_TRUE(alone && together[i]) << c.path;
    EXPECT_EQ(*alone, *together[i]) << c.path;
  }
  // The answers themselves: the weaker float2, the int[] default, the fallback.
  EXPECT_TRUE(together[0]->value().is<vt::ValueType::Vec2f>());
  EXPECT_TRUE(together[1]->value().is<vt::ValueType::Float>());
  EXPECT_EQ(int_array_of(together[2]), (std::vector<std::int32_t>{1, 2}));
  EXPECT_TRUE(together[3]->value().is<vt::ValueType::Float>());
  EXPECT_EQ(token_of(together[4]), "on");
  // Nothing in the text sets orientation. The value is the fallback of the Mesh schema, so it
  // depends on /A being defined as a Mesh.
  EXPECT_EQ(token_of(together[5]), "rightHanded");
  EXPECT_FALSE(together[6]->has_value());
  EXPECT_EQ(token_of(together[7]), "invisible");
}

// Each primvar's value, indices and metadata: an int[] opinion of the
// indices only, the weaker one where a stronger opinion is of another kind.
TEST(UsdReads, PrimvarsTakeTheirValueIndicesAndMetadata) {
  // Two primvars test the rule for indices in opposite ways. For mixed, the float[] opinion on /A
  // is skipped and the int[] [1, 0] of /Base is used. For blocked, None is a block and not a value
  // of another kind, so the result has no indices.
  const usdo::Stage stage = open_text(R"(#usda 1.0
def Mesh "Base"
{
    int[] primvars:mixed:indices = [1, 0]
}
def Mesh "A" (
    prepend references = </Base>
)
{
    float2[] primvars:st = [(0, 0), (1, 1)] (interpolation = "faceVarying")
    int[] primvars:st:indices = [0, 1, 1, 0]
    float[] primvars:mixed = [1, 2]
    float[] primvars:mixed:indices = [0.5]
    float[] primvars:blocked = [3]
    int[] primvars:blocked:indices = None
    float[] primvars:wide = [1, 2, 3, 4] (elementSize = 2)
    int[] primvars:displayColor:indices = [0]
}
)");
  const usdo::Prim a{stage, usd::sdf::Path::from_text_unchecked("/A")};
  const auto primvars = read_primvars(a, 0);
  ASSERT_TRUE(primvars);
  // Returns a pointer into primvars, or null if the name is not listed; it stays valid as long as
  // that list is unchanged.
  const auto find = [&](std::string_view name) -> const PrimvarInput* {
    for (const PrimvarInput& p : *primvars)
      if (p.name == name) return &p;
    return nullptr;
  };
  using Indices = std::optional<std::vector<std::int32_t>>;
  struct Case {
    std::string_view name;
    Indices indices;
    std::optional<std::string> interpolation;
    std::optional<std::int64_t> element_size;
  };
  const Case cases[] = {
      {"st", std::vector<std::int32_t>{0, 1, 1, 0}, "faceVarying", std::nullopt},
      {"mixed", std::vector<std::int32_t>{1, 0}, std::nullopt, std::nullopt},
      {"blocked", std::nullopt, std::nullopt, std::nullopt},
      {"wide", std::nullopt, std::nullopt, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PrimvarInput* p = find(c.name);
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(p->value);
    EXPECT_EQ(p->indices, c.indices);
    EXPECT_EQ(p->interpolation, c.interpolation);
    // Three of the four cases have no interpolation written, and that must read as none, not as
    // unreadable.
    EXPECT_FALSE(p->interpolation_unreadable);
    EXPECT_EQ(p->element_size, c.element_size);
  }
  EXPECT_EQ(find("st")->value, (Value{std::vector<Vec2f>{{0, 0}, {1, 1}}}));
  // The schema's own primvars are listed without a value of their own.
  const PrimvarInput* opacity = find("displayOpacity");
  ASSERT_NE(opacity, nullptr);
  EXPECT_FALSE(opacity->value);
  EXPECT_FALSE(opacity->indices);
  // A schema primvar with only its indices authored keeps them.
  const PrimvarInput* colour = find("displayColor");
  ASSERT_NE(colour, nullptr);
  EXPECT_FALSE(colour->value);
  EXPECT_EQ(colour->indices, (Indices{std::vector<std::int32_t>{0}}));
}

// A mesh's normals come with its primvars, whether every primvar is
// answered by their shared read or one must be read on its own.
TEST(UsdReads, MeshNormalsAreReadWithThePrimvarsOrOnTheirOwn) {
  // /Shared has no opinion of a wrong kind. /Alone repeats the float[] indices in front of an
  // int[] opinion, the clash that needs a read of its own, and its normals must still arrive.
  // /None has primvars but no normals, which is an empty result and not a failure.
  const usdo::Stage stage = open_text(R"(#usda 1.0
def Mesh "Base"
{
    int[] primvars:mixed:indices = [1, 0]
}
def Mesh "Shared"
{
    normal3f[] normals = [(0, 0, 1), (0, 1, 0)] (interpolation = "faceVarying")
    float2[] primvars:st = [(0, 0), (1, 1)]
}
def Mesh "Alone" (
    prepend references = </Base>
)
{
    normal3f[] normals = [(1, 0, 0)]
    float[] primvars:mixed = [1, 2]
    float[] primvars:mixed:indices = [0.5]
}
def Mesh "None"
{
    float2[] primvars:st = [(0, 0)]
}
)");
  struct Case {
    std::string_view path;
    std::optional<NormalsAttribute> normals;
    std::string_view primvar;
    std::optional<std::vector<std::int32_t>> indices;
  };
  const Case cases[] = {
      {"/Shared", NormalsAttribute{{{0, 0, 1}, {0, 1, 0}}, "faceVarying"}, "st", std::nullopt},
      {"/Alone", NormalsAttribute{{{1, 0, 0}}, std::nullopt}, "mixed", std::vector<std::int32_t>{1, 0}},
      {"/None", std::nullopt, "st", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // A new cache for each mesh, so no case depends on what an earlier one left behind.
    BindingCache bindings;
    const usdo::Prim prim{stage, usd::sdf::Path::from_text_unchecked(c.path)};
    auto mesh = read_mesh_input(prim, 0, bindings);
    ASSERT_TRUE(mesh);
    std::vector<PrimvarInput> primvars;
    std::optional<NormalsAttribute> normals;
    // The mesh is read in two steps: read_mesh_input first, then this call, which fills both
    // outputs together. Normals without an interpolation, as on /Alone, keep it empty instead of
    // taking a default.
    ASSERT_TRUE(mesh->read_shading(primvars, normals));
    EXPECT_EQ(normals, c.normals);
    const auto named = std::ranges::find(primvars, c.primvar, &PrimvarInput::name);
    // Checked first, because the lines below dereference the iterator.
    ASSERT_NE(named, primvars.end());
    EXPECT_TRUE(named->value);
    EXPECT_EQ(named->indices, c.indices);
  }
}

}  // namespace
}  // namespace rovuvirod::scene::usd_in
