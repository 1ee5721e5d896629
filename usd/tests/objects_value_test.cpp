// Attribute values over composed stages: default and timed reads through
// layer offsets, blocks, type filters, dictionaries, time-sample lists, the
// authored-value test and the stage's own metadata.
#include <gtest/gtest.h>

#include "rovuvirod/common/expected.h"
#include "rovuvirod/usd/objects/attribute.h"
#include "rovuvirod/usd/objects/objects.h"
#include "rovuvirod/usd/objects/reads_together.h"
#include "rovuvirod/usd/path/path_expression.h"
#include "rovuvirod/usd/usd/schema_tables.h"
#include "rovuvirod/usd/vt/convert.h"
#include "stage_fixture.h"

namespace rovuvirod::usd::usd {
namespace {

using test_stage::P;
using test_stage::StageFiles;
using VT = vt::ValueType;

void write_scene(StageFiles& f) {
  f.write("/s/root.usda", R"((
  subLayers = [@sub.usda@ (offset = 10; scale = 2)]
  timeCodesPerSecond = 30
  startTimeCode = 1
  defaultPrim = "A"
  customLayerData = { int a = 1 int both = 1 }
)
def "A" ( references = @asset.usda@</Asset> ) {
  double d = 1
  double blocked = None
  token t = "strong"
  float f.timeSamples = { 0: 0, 10: 10, 20: None, 30: 30 }
  double held.timeSamples = { 0: None }
}
def "Off" ( active = false ) { def "C" { double d = 1 } }
)");
  f.write("/s/sub.usda", R"((
  timeCodesPerSecond = 30
)
over "A" {
  double d = 2
  double blocked = 5
  double sub.timeSamples = { 0: 100, 1: 200 }
  double held.timeSamples = { 0: 7 }
}
)");
  f.write("/s/asset.usda", R"(def "Asset" {
  string t = "weak string"
  float onlyAsset = 4
}
)");
  f.write("/s/session.usda", R"((
  timeCodesPerSecond = 48
  framesPerSecond = 12
  customLayerData = { int s = 1 int both = 2 }
  defaultPrim = "Off"
)
)");
}

std::string show(const common::Expected<ResolvedValue, Error>& r) {
  if (!r) return "error: " + r.error().display();
  if (std::holds_alternative<ResolvedValue::Blocked>(r->v)) return "blocked";
  if (std::holds_alternative<ResolvedValue::NotAuthored>(r->v)) return "not authored";
  const vt::Value& v = std::get<vt::Value>(r->v);
  if (const double* d = v.get<VT::Double>()) return std::to_string(*d);
  if (const float* x = v.get<VT::Float>()) return std::to_string(*x);
  if (const tf::Token* t = v.get<VT::Token>()) return "token " + std::string(t->str());
  if (const std::string* s = v.get<VT::String>()) return "string " + *s;
  return std::string(v.type_name());
}

TEST(AttributeValues, DefaultAndTimedReads) {
  StageFiles f;
  write_scene(f);
  Stage stage = f.open_stage("/s/root.usda");
  struct Case {
    const char* attr;
    std::optional<double> time;
    const char* want;
  } cases[] = {
      {"/A.d", std::nullopt, "1.000000"},            // the stronger layer
      {"/A.blocked", std::nullopt, "not authored"},  // a block hides the weaker value
      {"/A.t", std::nullopt, "token strong"},
      {"/A.onlyAsset", std::nullopt, "4.000000"},  // through the reference
      {"/A.missing", std::nullopt, "not authored"},
      {"/A.f", 5.0, "5.000000"},
      {"/A.f", 15.0, "blocked"},  // next to a blocked sample
      {"/A.f", 20.0, "blocked"},
      {"/A.f", 35.0, "30.000000"},
      {"/A.f", std::nullopt, "not authored"},  // samples do not count without a time
      {"/A.d", 3.0, "1.000000"},               // a default at a time
      // The sublayer's time 0 and 1 are stage times 10 and 12.
      {"/A.sub", 11.0, "150.000000"},
      {"/A.sub", 0.0, "100.000000"},
      {"/A.held", 0.0, "blocked"},  // the stronger list blocks the weaker one
      {"/Off/C.d", std::nullopt, "not authored"},
      {"/A", std::nullopt, "not authored"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(show(composition::read_attribute_value(stage, P(c.attr), c.time)), c.want)
        << c.attr << " at " << c.time.value_or(-1);

  // The filter passes over what the caller cannot use, only without a time.
  ValueTypeFilter strings = [](vt::ValueType t) { return t == VT::String; };
  EXPECT_EQ(show(composition::read_attribute_value(stage, P("/A.t"), std::nullopt, &strings)),
            "string weak string");
  EXPECT_EQ(show(composition::read_attribute_value(stage, P("/A.t"), 1.0, &strings)), "token strong");

  // The stage's interpolation flag decides between blending and holding.
  EXPECT_EQ(show(composition::read_attribute_value(stage, P("/A.f"), 2.5)), "2.500000");
  stage.state().linear_interpolation = false;
  EXPECT_EQ(show(composition::read_attribute_value(stage, P("/A.f"), 2.5)), "0.000000");
}

TEST(AttributeValues, DictionariesComposeAndFallbacksSettle) {
  StageFiles f;
  write_scene(f);
  Stage stage = f.open_stage("/s/root.usda");
  // Dictionary defaults in both layers: {a, nested {x}} over {b, nested {y}}.
  auto dictionary = [](std::vector<std::pair<std::string, vt::Value>> entries) {
    vt::Dictionary d;
    for (auto& [k, v] : entries) d.insert(k, v);
    return vt::Value::make<VT::Dictionary>(std::move(d));
  };
  const vt::Value one = vt::Value::make<VT::Int>(1);
  const std::pair<const char*, vt::Value> layers[] = {
      {"/s/root.usda", dictionary({{"a", one}, {"nested", dictionary({{"x", one}})}})},
      {"/s/sub.usda", dictionary({{"b", one}, {"nested", dictionary({{"y", one}})}})},
  };
  for (const auto& [layer, value] : layers) {
    LayerEdit edit(f.open(layer));
    edit.data().create_spec(P("/A.dict"), sdf::SpecType::Attribute);
    edit.data().set_field(P("/A.dict"), "default", value);
    edit.commit();
  }
  auto r = composition::read_attribute_value(stage, P("/A.dict"), std::nullopt);
  ASSERT_TRUE(r);
  const vt::Dictionary* dict = std::get<vt::Value>(r->v).get<VT::Dictionary>();
  ASSERT_NE(dict, nullptr);
  EXPECT_EQ(dict->size(), 3u);
  const vt::Dictionary* nested = dict->find("nested")->get<VT::Dictionary>();
  ASSERT_NE(nested, nullptr);
  EXPECT_EQ(nested->size(), 2u);

  const Attribute attr{stage, P("/A.f")};
  EXPECT_EQ(value_or_fallback(attr, ResolvedValue{ResolvedValue::Blocked{}}).value(), std::nullopt);
  EXPECT_EQ(value_or_fallback(attr, ResolvedValue{ResolvedValue::NotAuthored{}}).value(), std::nullopt);
  // A weaker-expression reference nothing filled is settled as empty.
  auto expr = vt::into_path_expression(vt::Value::make<VT::String>("/A + %_"));
  ASSERT_TRUE(expr);
  ASSERT_TRUE(expr->references_weaker());
  auto settled = value_or_fallback(attr, ResolvedValue{vt::Value::make<VT::PathExpression>(*expr)});
  ASSERT_TRUE(settled && *settled);
  EXPECT_FALSE((*settled)->get<VT::PathExpression>()->references_weaker());
}

// The schema's "default" applies where nothing is authored, through an
// applied multiple-apply API schema of the prim.
TEST(AttributeValues, SchemaFallbacks) {
  StageFiles f;
  f.write("/s/root.usda", R"(def "Lights" ( prepend apiSchemas = ["CollectionAPI:lights"] ) {
  uniform token collection:lights:expansionRule.timeSamples = { 0: None }
}
def "Set" ( prepend apiSchemas = ["CollectionAPI:set"] ) {
  uniform token collection:set:expansionRule = "explicitOnly"
}
def "Plain" {}
)");
  Stage stage = f.open_stage("/s/root.usda");
  auto info = prim_type_info(Prim{stage, P("/Lights")});
  ASSERT_TRUE(info) << info.error().display();
  EXPECT_EQ((*info)->applied_api_schemas(),
            std::vector<tf::Token>{tf::Token::from_str("CollectionAPI:lights")});
  auto read = [&](const char* attr, std::optional<double> time) -> std::string {
    auto r = composition::read_attribute_value(stage, P(attr), time);
    if (!r) return "error: " + r.error().display();
    auto v = value_or_fallback(Attribute{stage, P(attr)}, std::move(*r));
    if (!v) return "error: " + v.error().display();
    if (!*v) return "-";
    const tf::Token* t = (*v)->get<VT::Token>();
    return t != nullptr ? std::string(t->str()) : std::string((*v)->type_name());
  };
  EXPECT_EQ(read("/Lights.collection:lights:expansionRule", std::nullopt), "expandPrims");
  EXPECT_EQ(read("/Lights.collection:lights:expansionRule", 0.0), "-");  // blocked at the time
  EXPECT_EQ(read("/Set.collection:set:expansionRule", std::nullopt), "explicitOnly");
  EXPECT_EQ(read("/Set.collection:lights:expansionRule", std::nullopt), "-");  // another instance
  EXPECT_EQ(read("/Plain.collection:set:expansionRule", std::nullopt), "-");
  // Samples that are all blocks author no value.
  EXPECT_EQ(has_authored_value(Attribute{stage, P("/Lights.collection:lights:expansionRule")}), false);
  EXPECT_EQ(has_authored_value(Attribute{stage, P("/Set.collection:set:expansionRule")}), true);
  EXPECT_EQ(has_authored_value(Attribute{stage, P("/Set.collection:set:includeRoot")}), false);
}

TEST(Properties, AttributesInANamespaceInDictionaryAndAuthoredOrder) {
  StageFiles f;
  f.write("/s/root.usda", R"(def "P" ( prepend apiSchemas = ["CollectionAPI:c"] ) {
  float b2 = 1
  float b10 = 1
  float a = 1
  float primvars:st = 1
  float primvars:displayColor = 1
  float primvarsX = 1
  rel r = </P>
}
def "Q" {
  float z = 1
  float y = 1
  float x = 1
  reorder properties = ["z", "x"]
  def "C" {
    float m = 1
    float n = 1
    reorder properties = ["n"]
  }
}
def "R" ( references = </Q> ) {
  reorder properties = ["y"]
}
def "I" ( instanceable = true
          references = </Q> ) {
}
)");
  Stage stage = f.open_stage("/s/root.usda");
  auto names = [&](const char* prim, std::string_view ns) {
    std::vector<std::string> out;
    auto attrs = attributes_in_namespace(Prim{stage, P(prim)}, ns);
    if (!attrs) return std::vector<std::string>{"error: " + attrs.error().display()};
    for (const Attribute& a : *attrs) out.emplace_back(a.path.str());
    return out;
  };
  using Texts = std::vector<std::string>;
  // Digit runs compare by value; the schema's attributes join the authored
  // ones, its relationships do not.
  EXPECT_EQ(names("/P", ""),
            (Texts{"/P.a", "/P.b2", "/P.b10", "/P.collection:c", "/P.collection:c:expansionRule",
                   "/P.collection:c:includeRoot", "/P.collection:c:membershipExpression",
                   "/P.collection:c:mode", "/P.primvars:displayColor", "/P.primvars:st", "/P.primvarsX"}));
  EXPECT_EQ(names("/P", "primvars:"), (Texts{"/P.primvars:displayColor", "/P.primvars:st"}));
  EXPECT_EQ(names("/P", "primvars"), (Texts{"/P.primvars:displayColor", "/P.primvars:st"}));
  EXPECT_EQ(names("/Q", ""), (Texts{"/Q.z", "/Q.x", "/Q.y"}));
  // The strongest order wins over a referenced one; an instance proxy
  // takes its prototype's.
  EXPECT_EQ(names("/R", ""), (Texts{"/R.y", "/R.x", "/R.z"}));
  EXPECT_EQ(names("/I/C", ""), (Texts{"/I/C.n", "/I/C.m"}));
  EXPECT_EQ(names("/Nowhere", ""), Texts{});

  auto children = composition::read_property_children(stage, P("/P"), true, true);
  ASSERT_TRUE(children);
  ASSERT_EQ(children->size(), 7u);
  EXPECT_EQ((*children)[6].name.str(), "r");
  EXPECT_EQ((*children)[6].spec_type, static_cast<int32_t>(sdf::SpecType::Relationship));

  auto key = schema_property_key(stage, P("/P.collection:c:expansionRule"));
  ASSERT_TRUE(key && *key);
  const PrimDefinition& def = (*key)->info->definition();
  const PropertyEntry* entry = def.has_property((*key)->name);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(schema_property_spec_type(def, *entry), sdf::SpecType::Attribute);
  const vt::Value* fallback = schema_property_definition(def, *entry, sdf::FieldKey::Default);
  ASSERT_NE(fallback, nullptr);
  EXPECT_EQ(fallback->get<VT::Token>()->str(), "expandPrims");
  EXPECT_EQ(schema_property_definition(def, *entry, sdf::FieldKey::Kind), nullptr);
  EXPECT_FALSE(schema_property_key(stage, P("/P")).value());
}

// Each definition answers for itself and each namespace for itself, also
// when many definitions are asked in turn and asked again.
TEST(Properties, AttributesInANamespaceOfManyDefinitionsInTurn) {
  StageFiles f;
  std::string text;
  for (int k = 0; k < 12; ++k)
    text += "def \"P" + std::to_string(k) + "\" ( prepend apiSchemas = [\"CollectionAPI:c" + std::to_string(k) +
            "\"] ) {\n  float primvars:p" + std::to_string(k) + " = 1\n}\n";
  f.write("/s/root.usda", text);
  Stage stage = f.open_stage("/s/root.usda");
  auto names = [&](const std::string& prim, std::string_view ns) {
    std::string out;
    auto attrs = attributes_in_namespace(Prim{stage, P(prim.c_str())}, ns);
    if (!attrs) return "error: " + attrs.error().display();
    for (const Attribute& a : *attrs) out += std::string(a.path.str()) + " ";
    return out;
  };
  for (int round = 0; round < 2; ++round) {
    for (int k = 0; k < 12; ++k) {
      const std::string prim = "/P" + std::to_string(k);
      const std::string c = prim + ".collection:c" + std::to_string(k);
      EXPECT_EQ(names(prim, "collection:"), c + " " + c + ":expansionRule " + c + ":includeRoot " + c +
                                                ":membershipExpression " + c + ":mode ");
      EXPECT_EQ(names(prim, "primvars:"), prim + ".primvars:p" + std::to_string(k) + " ");
    }
  }
}

// The names alone come in the listing's order (weakest opinion first, each
// once), also past the length where a name's place is looked up in a map.
TEST(Properties, NamesAloneAsTheListingGivesThem) {
  StageFiles f;
  std::string many = "def \"Many\" ( references = @asset.usda@</Many> ) {\n";
  for (int i = 0; i < 40; ++i) many += "  float n" + std::to_string(i % 25) + " = 1\n";
  f.write("/s/asset.usda",
          "def \"A\" {\n  float w = 1\n  float shared = 1\n}\n"
          "def \"Many\" {\n  float n3 = 1\n  float base = 1\n}\n");
  f.write("/s/root.usda",
          "def \"P\" ( references = @asset.usda@</A> ) {\n"
          "  float shared = 2\n  float s = 1\n  rel r = </P>\n}\n" +
              many + "}\n");
  Stage stage = f.open_stage("/s/root.usda");
  for (const char* prim : {"/P", "/Many", "/Nowhere"}) {
    SCOPED_TRACE(prim);
    auto children = composition::read_property_children(stage, P(prim), true, true);
    auto names = composition::read_property_names(stage, P(prim), true, true);
    ASSERT_TRUE(children && names);
    std::vector<std::string> expected, got;
    for (const PropertyChild& c : *children) expected.emplace_back(c.name.str());
    for (const tf::Token& n : *names) got.emplace_back(n.str());
    EXPECT_EQ(got, expected);
  }
  auto p = composition::read_property_names(stage, P("/P"), true, true);
  ASSERT_TRUE(p);
  std::vector<std::string> texts;
  for (const tf::Token& n : *p) texts.emplace_back(n.str());
  EXPECT_EQ(texts, (std::vector<std::string>{"w", "shared", "s", "r"}));
  auto many_names = composition::read_property_names(stage, P("/Many"), true, true);
  ASSERT_TRUE(many_names);
  ASSERT_EQ(many_names->size(), 26u);  // n3 and base from the asset, then n0..n24 less n3
  EXPECT_EQ((*many_names)[0].str(), "n3");
  EXPECT_EQ((*many_names)[1].str(), "base");
  EXPECT_EQ((*many_names)[25].str(), "n24");
}

// Names kept to a namespace are the full listing's names in it, in its
// order: the namespace's own name and look-alikes outside it are left out.
TEST(Properties, NamesInANamespaceAsTheFullListingOrdersThem) {
  StageFiles f;
  f.write("/s/asset.usda",
          "def \"A\" {\n  rel material:binding:full = </M>\n  float materials:x = 1\n}\n");
  f.write("/s/root.usda",
          "def \"P\" ( references = @asset.usda@</A> ) {\n"
          "  float material = 1\n  rel material:binding = </M>\n  float w = 1\n"
          "  rel material:binding:collection:c = [</P.collection:c>, </M>]\n}\n");
  Stage stage = f.open_stage("/s/root.usda");
  const auto texts = [](const std::vector<tf::Token>& names) {
    std::vector<std::string> out;
    for (const tf::Token& n : names) out.emplace_back(n.str());
    return out;
  };
  struct Case {
    const char* within;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {"material:", {"material:binding:full", "material:binding", "material:binding:collection:c"}},
      {"material:binding", {"material:binding:full", "material:binding:collection:c"}},
      {"w", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.within);
    auto names = composition::read_property_names(stage, P("/P"), true, true, c.within);
    ASSERT_TRUE(names);
    EXPECT_EQ(texts(*names), c.names);
  }
  auto all = composition::read_property_names(stage, P("/P"), true, true);
  ASSERT_TRUE(all);
  EXPECT_EQ(texts(*all), (std::vector<std::string>{"material:binding:full", "materials:x", "material",
                                                    "material:binding", "w", "material:binding:collection:c"}));
  EXPECT_TRUE(composition::read_property_names(stage, P("/Nowhere"), true, true, "material:").value().empty());
}

TEST(AttributeSamples, StrongestListInStageTimeAndTheAuthoredTest) {
  StageFiles f;
  write_scene(f);
  Stage stage = f.open_stage("/s/root.usda");
  auto times = [&](const char* attr) -> std::string {
    auto s = sample_times(Attribute{stage, P(attr)});
    if (!s) return "error: " + s.error().display();
    if (!*s) return "-";
    std::string out;
    for (const vt::TimeSample& t : **s) out += std::to_string(static_cast<int>(t.time)) + " ";
    return out;
  };
  EXPECT_EQ(times("/A.sub"), "10 12 ");
  EXPECT_EQ(times("/A.f"), "0 10 20 30 ");
  EXPECT_EQ(times("/A.held"), "-");  // only blocks in the strongest list
  EXPECT_EQ(times("/A.d"), "-");
  EXPECT_EQ(times("/Off/C.d"), "-");

  // The list as a value: shared with the layer where no offset maps its
  // times, a mapped copy where one does.
  const auto list = [&](const char* attr) { return sample_list(Attribute{stage, P(attr)}).value(); };
  const auto f1 = list("/A.f"), f2 = list("/A.f");
  ASSERT_TRUE(f1 && f2);
  EXPECT_TRUE(f1->shares_payload_with(*f2));
  EXPECT_EQ(*f1->get<VT::TimeSamples>(), *sample_times(Attribute{stage, P("/A.f")}).value());
  const auto sub1 = list("/A.sub"), sub2 = list("/A.sub");
  ASSERT_TRUE(sub1 && sub2);
  EXPECT_FALSE(sub1->shares_payload_with(*sub2));
  ASSERT_EQ(sub1->get<VT::TimeSamples>()->size(), 2u);
  EXPECT_EQ(sub1->get<VT::TimeSamples>()->back().time, 12);
  EXPECT_FALSE(list("/A.held"));

  struct Case {
    const char* attr;
    bool authored;
  } cases[] = {{"/A.d", true},        {"/A.f", true},        {"/A.onlyAsset", true},
               {"/A.blocked", false}, {"/A.missing", false}, {"/Off/C.d", false}};
  for (const Case& c : cases)
    EXPECT_EQ(has_authored_value(Attribute{stage, P(c.attr)}), c.authored) << c.attr;
}

TEST(StageMetadata, SessionOverRootAndTheRootsOwnFields) {
  StageFiles f;
  write_scene(f);
  Stage alone = f.open_stage("/s/root.usda");
  Stage both = f.open_stage("/s/root.usda", {}, "/s/session.usda");
  EXPECT_EQ(metadata_as_f64(alone, "timeCodesPerSecond"), 30);
  EXPECT_EQ(metadata_as_f64(both, "timeCodesPerSecond"), 48);
  EXPECT_EQ(metadata_as_f64(alone, "startTimeCode"), 1);
  EXPECT_EQ(metadata_as_f64(alone, "framesPerSecond"), std::nullopt);
  EXPECT_EQ(metadata_as_f64(alone, "defaultPrim"), std::nullopt);

  auto data = read_stage_metadata(both, "customLayerData");
  ASSERT_TRUE(data && *data);
  const vt::Dictionary* d = (**data).get<VT::Dictionary>();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->size(), 3u);
  EXPECT_EQ(*d->find("both")->get<VT::Int>(), 2);

  // The session layer's default prim is never read.
  EXPECT_EQ(default_prim_name(both).value()->str(), "A");
  EXPECT_EQ(has_authored_metadata(both, "timeCodesPerSecond"), true);
  EXPECT_EQ(has_authored_metadata(alone, "upAxis"), false);
  // A muted session layer is skipped.
  EXPECT_EQ(has_authored_metadata(both, "framesPerSecond"), true);
  Stage muted = f.open_stage("/s/root.usda", {"/s/session.usda"}, "/s/session.usda");
  EXPECT_EQ(has_authored_metadata(muted, "framesPerSecond"), false);
  EXPECT_EQ(metadata_as_f64(muted, "timeCodesPerSecond"), 30);

  StageFiles text;
  text.write("/s/root.usda", "(\n  defaultPrim = \"A\"\n  startTimeCode = 1\n)\n");
  Stage stage = text.open_stage("/s/root.usda");
  {
    LayerEdit edit(text.open("/s/root.usda"));
    edit.data().set_field(P("/"), "defaultPrim", vt::Value::make<VT::String>("A"));
    edit.data().set_field(P("/"), "startTimeCode", vt::Value::make<VT::Int>(1));
    edit.commit();
  }
  EXPECT_EQ(default_prim_name(stage).value(), std::nullopt);
  EXPECT_EQ(metadata_as_f64(stage, "startTimeCode"), std::nullopt);
}

}  // namespace
}  // namespace rovuvirod::usd::usd

namespace rovuvirod::usd::usd {
namespace {

constexpr std::string_view kTypedBase[] = {"Typed"};
constexpr FieldValueSpec kTexture[] = {
    {ValueSpec::built(
         +[] { return vt::Value::make<VT::AssetPath>(vt::AssetPath::from_authored("tex.png")); }),
     "default"}};
constexpr FieldValueSpec kTextures[] = {
    {ValueSpec::built(+[] {
       return vt::Value::make<VT::AssetPathVec>(std::vector<vt::AssetPath>{
           vt::AssetPath::from_authored("tex.png"), vt::AssetPath::from_authored("missing.png")});
     }),
     "default"}};
constexpr PropertySpec kLampProperties[] = {{"tex", kTexture, "asset", 0, 0},
                                            {"texs", kTextures, "asset[]", 0, 0}};
constexpr SchemaSpec kLamp[] = {
    {.name = "Lamp", .bases = kTypedBase, .properties = kLampProperties, .kind = SchemaKind::ConcreteTyped}};

// The core registry with one more family; null when it does not build.
std::shared_ptr<const SchemaRegistry> registry_with(SchemaFamily family) {
  auto b = SchemaRegistry::register_families(SchemaRegistry::new_tables(), schema_registry::USD_FAMILY);
  b = SchemaRegistry::register_families(std::move(b), std::move(family));
  auto registry = SchemaRegistry::build(std::move(b));
  if (!registry) return nullptr;
  return *registry;
}

TEST(AttributeValues, SchemaAssetFallbacksAnchorAtTheirSchema) {
  // The family's name is where its asset fallbacks are anchored.
  StageFiles f;
  f.registry = registry_with(SchemaFamily{"/s/schemas/lamp.usda", kLamp, {}, {}});
  ASSERT_NE(f.registry, nullptr);
  f.write("/s/schemas/tex.png", "png");
  f.write("/s/root.usda", "def Lamp \"L\" {}\ndef Lamp \"Authored\" { asset tex = @other.png@ }\n");
  Stage stage = f.open_stage("/s/root.usda");
  auto fallback = [&](const char* attr) -> std::vector<vt::AssetPath> {
    auto r = composition::read_attribute_value(stage, P(attr), std::nullopt);
    EXPECT_TRUE(r.has_value());
    auto v = value_or_fallback(Attribute{stage, P(attr)}, std::move(*r));
    EXPECT_TRUE(v.has_value() && v->has_value());
    if (!v || !*v) return {};
    if (const auto* a = (*v)->get<VT::AssetPath>()) return {*a};
    return *(*v)->get<VT::AssetPathVec>();
  };
  std::vector<vt::AssetPath> tex = fallback("/L.tex");
  ASSERT_EQ(tex.size(), 1u);
  EXPECT_EQ(tex[0].authored_path, "tex.png");
  EXPECT_EQ(tex[0].resolved_path.value_or("-"), "/s/schemas/tex.png");
  // Each element of a list; one that does not resolve is no error.
  std::vector<vt::AssetPath> texs = fallback("/L.texs");
  ASSERT_EQ(texs.size(), 2u);
  EXPECT_EQ(texs[0].resolved_path.value_or("-"), "/s/schemas/tex.png");
  EXPECT_EQ(texs[1].resolved_path.value_or("-"), "-");
  // An authored value is anchored at its layer, not the schema.
  std::vector<vt::AssetPath> authored = fallback("/Authored.tex");
  ASSERT_EQ(authored.size(), 1u);
  EXPECT_EQ(authored[0].authored_path, "other.png");
  EXPECT_EQ(authored[0].resolved_path.value_or("-"), "-");
}

constexpr FieldValueSpec kOne[] = {
    {ValueSpec::built(+[] { return vt::Value::make<VT::Double>(1.0); }), "default"}};
constexpr FieldValueSpec kBlockDefault[] = {
    {ValueSpec::built(+[] { return vt::Value::make<VT::ValueBlock>(); }), "default"}};
constexpr PropertySpec kGaugeProperties[] = {{"level", kOne, "double", 0, 0},
                                             {"bare", {}, "double", 0, 0},
                                             {"blocked", kBlockDefault, "double", 0, 0}};
constexpr SchemaSpec kGauge[] = {{.name = "Gauge",
                                  .bases = kTypedBase,
                                  .properties = kGaugeProperties,
                                  .kind = SchemaKind::ConcreteTyped}};

// A yes-or-no question asked of attributes, each answer as wanted.
struct Answer {
  const char* attr;
  bool want;
};
void expect_answers(const Stage& stage, common::Expected<bool, Error> (*question)(const Attribute&),
                    std::initializer_list<Answer> answers) {
  for (const Answer& a : answers) {
    SCOPED_TRACE(a.attr);
    auto r = question(Attribute{stage, P(a.attr)});
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(*r, a.want);
  }
}

TEST(AttributeValues, SchemaFallbackDeclarations) {
  StageFiles f;
  f.registry = registry_with(SchemaFamily{"/s/schemas/gauge.usda", kGauge, {}, {}});
  ASSERT_NE(f.registry, nullptr);
  f.write("/s/root.usda", R"(def Gauge "G" { double level = 3 }
def "Untyped" { double level = 3 }
)");
  Stage stage = f.open_stage("/s/root.usda");
  expect_answers(stage, has_schema_fallback,
                 {
                     {"/G.level", true},         // declared with a default (authored or not)
                     {"/G.bare", false},         // declared without one
                     {"/G.blocked", false},      // a block is no value
                     {"/G.other", false},        // not declared
                     {"/Untyped.level", false},  // no type name
                     {"/G", false},              // no property
                 });
}

constexpr FieldValueSpec kTwo[] = {
    {ValueSpec::built(+[] { return vt::Value::make<VT::Double>(2.0); }), "default"}};
constexpr PropertySpec kDialProperties[] = {{"level", kTwo, "double", 0, 0}};
constexpr SchemaSpec kGaugeAndDial[] = {
    {.name = "Gauge", .bases = kTypedBase, .properties = kGaugeProperties, .kind = SchemaKind::ConcreteTyped},
    {.name = "Dial", .bases = kTypedBase, .properties = kDialProperties, .kind = SchemaKind::ConcreteTyped}};

// Each prim's fallback is its own type's, however the reads of the types
// and their properties interleave.
TEST(AttributeValues, FallbacksFollowEachPrimsType) {
  StageFiles f;
  f.registry = registry_with(SchemaFamily{"/s/schemas/gauge.usda", kGaugeAndDial, {}, {}});
  ASSERT_NE(f.registry, nullptr);
  f.write("/s/root.usda", R"(def Gauge "G1" {}
def Dial "D1" {}
def Gauge "G2" {}
def Dial "D2" {}
def Gauge "Held" { double level = 3 }
)");
  Stage stage = f.open_stage("/s/root.usda");
  const auto fallback = [&](const std::string& attr) -> std::optional<double> {
    auto r = composition::read_attribute_value(stage, P(attr), std::nullopt);
    EXPECT_TRUE(r.has_value());
    auto v = value_or_fallback(Attribute{stage, P(attr)}, std::move(*r));
    EXPECT_TRUE(v.has_value());
    if (!v || !*v) return std::nullopt;
    return *(*v)->get<VT::Double>();
  };
  const std::pair<const char*, std::optional<double>> reads[] = {
      {"/G1.level", 1.0}, {"/D1.level", 2.0},   {"/G1.bare", std::nullopt}, {"/G2.level", 1.0},
      {"/D2.level", 2.0}, {"/Held.level", 3.0}, {"/D1.bare", std::nullopt}, {"/G2.level", 1.0},
  };
  for (const auto& [attr, want] : reads) EXPECT_EQ(fallback(attr), want) << attr;
  // So does each declared field, read among other reads (an authored value
  // leaves the declaration as it is).
  const auto declared = [&](const std::string& attr) -> std::optional<double> {
    std::optional<double> out;
    const auto read = [&](AttributeReads& r) -> common::Expected<void, pcp::StageError> {
      auto v = r.definition_metadata(P(attr), "default");
      if (!v) return std::unexpected(std::move(v.error()));
      if (*v) out = *(*v)->get<VT::Double>();
      return {};
    };
    EXPECT_TRUE(composition::read_together(stage, P(attr), read).has_value()) << attr;
    return out;
  };
  for (const auto& [attr, want] : reads)
    EXPECT_EQ(declared(attr), std::string_view(attr) == "/Held.level" ? std::optional<double>(1.0) : want)
        << attr;
}

// A schema fallback is one value for every time: it neither makes an
// attribute vary nor stops its own samples from varying.
TEST(AttributeValues, ASchemaFallbackNeverMakesAnAttributeVary) {
  StageFiles f;
  f.registry = registry_with(SchemaFamily{"/s/schemas/gauge.usda", kGauge, {}, {}});
  ASSERT_NE(f.registry, nullptr);
  f.write("/s/root.usda", R"(def Gauge "Unauthored" {}
def Gauge "OneSample" { double level.timeSamples = { 0: 5 } }
def Gauge "TwoSamples" { double level.timeSamples = { 0: 5, 10: 6 } }
def Gauge "Blocked" { double level = None }
def Gauge "BlockedSample" { double level.timeSamples = { 0: None } }
)");
  Stage stage = f.open_stage("/s/root.usda");
  for (const char* prim : {"/Unauthored", "/OneSample", "/TwoSamples", "/Blocked", "/BlockedSample"}) {
    auto fallback = has_schema_fallback(Attribute{stage, P(std::string(prim) + ".level")});
    ASSERT_TRUE(fallback && *fallback) << prim;
  }
  expect_answers(stage, is_time_varying,
                 {
                     {"/Unauthored.level", false},
                     {"/OneSample.level", false},
                     {"/TwoSamples.level", true},
                     {"/Blocked.level", false},
                     {"/BlockedSample.level", false},
                 });
}

TEST(AttributeValues, TimeVariance) {
  StageFiles f;
  f.write("/s/root.usda", R"((
  subLayers = [@sub.usda@ (offset = 10)]
)
def "V" {
  double constant = 1
  double one.timeSamples = { 0: 5 }
  double two.timeSamples = { 0: 5, 10: 6 }
  double overSamples = 1
}
)");
  f.write("/s/sub.usda", R"(over "V" {
  double overSamples.timeSamples = { 0: 1, 1: 2 }
  double weakTwo.timeSamples = { 0: 1, 1: 2 }
}
)");
  Stage stage = f.open_stage("/s/root.usda");
  expect_answers(stage, is_time_varying,
                 {
                     {"/V.constant", false},
                     {"/V.one", false},
                     {"/V.two", true},
                     {"/V.overSamples", false},  // a stronger default hides the samples
                     {"/V.weakTwo", true},
                     {"/V.unauthored", false},
                 });
}

}  // namespace
}  // namespace rovuvirod::usd::usd
