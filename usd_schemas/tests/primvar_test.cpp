// Primvar lookups and metadata over composed stages: the naming rule,
// existence, interpolation and element size with their cast errors, the
// ":indices" and ":idFrom" companions, values and flattened floats.
#include <gtest/gtest.h>

#include "geom_stage.h"
#include "rovuvirod/usd/usd/schema_tables.h"
#include "rovuvirod/usd_schemas/geom/primvar.h"
#include "rovuvirod/usd_schemas/metadata.h"

namespace rovuvirod::usd_schemas::geom {
namespace {

using test::GeomStage;
using test::P;
using usd::vt::Value;
using VT = usd::vt::ValueType;

// Authors one mesh for several tests, each primvar holding one case. In "pairs", six values at
// element size 2 make three tuples, so indices [2, 0] pick 5, 6 and then 1, 2. "bad" has the same
// three tuples and asks for tuple 3. The expected strings in the tests are worked out from these
// numbers, so a changed value here must be changed there too.
void write_scene(GeomStage& f) {
  f.write("/s/root.usda", R"((
  subLayers = [@weak.usda@]
)
def Mesh "M" {
  float[] primvars:st = [1, 2, 3] ( interpolation = "faceVarying" elementSize = 3 )
  float[] primvars:plain = [1, 2, 3, 4] ( elementSize = 0 )
  float[] primvars:pairs = [1, 2, 3, 4, 5, 6] ( elementSize = 2 )
  int[] primvars:pairs:indices = [2, 0]
  float[] primvars:bad = [1, 2, 3, 4, 5, 6] ( elementSize = 2 )
  int[] primvars:bad:indices = [0, 3]
  float[] primvars:zero = [1, 2] ( elementSize = 0 )
  int[] primvars:zero:indices = [0]
  float[] primvars:floatIdx = [1, 2]
  float[] primvars:floatIdx:indices = [0]
  float[] primvars:layered = [7, 8, 9]
  float[] primvars:layered:indices = [1]
  float[] primvars:timed.timeSamples = { 0: [0, 0], 10: [10, 20] }
  int[] primvars:timed:indices.timeSamples = { 0: [0], 10: [1, 1] }
  double[] primvars:d = [0.1, 2.5]
  half[] primvars:h = [1]
  int[] primvars:i = [1]
  rel primvars:r
  string primvars:one
  rel primvars:one:idFrom = </A>
  string primvars:two
  rel primvars:two:idFrom = [</A>, </B>]
  string[] primvars:many
  rel primvars:many:idFrom = [</B>, </A>]
  string[] primvars:none
  rel primvars:none:idFrom
  float[] primvars:f
  rel primvars:f:idFrom = </A>
  string primvars:attrFrom = "own"
  string primvars:attrFrom:idFrom = "x"
  string primvars:noFrom = "own"
}
def "A" {}
def "B" {}
)");
  // The weaker layer holds int[] indices for "layered" under the float[] indices of the root
  // layer. A reader that stopped at the strongest opinion would find a wrong type; the flattening
  // test expects [2, 0] to be used, which turns [7, 8, 9] into 9, 7.
  f.write("/s/weak.usda", R"(over "M" {
  int[] primvars:layered:indices = [2, 0]
}
)");
}

// Folds the three outcomes of a flattening into one string, so a table row can name an error, an
// absent value or the floats. An empty vector gives an empty string and so stays apart from
// "none".
std::string show(const SchemaResult<std::optional<std::vector<float>>>& r) {
  if (!r) return "error: " + r.error().display();
  if (!*r) return "none";
  std::string out;
  // Four characters of the fixed six-decimal text are kept: 1 prints as "1.00", 20 as "20.0" and
  // 0.1 as "0.10". Differences beyond that are invisible here, and a test that needs the exact
  // float must compare it directly.
  for (float x : **r) out += (out.empty() ? "" : " ") + std::to_string(x).substr(0, 4);
  return out;
}

// The prefix is added only where it is absent, so "st" and "primvars:st" lead to the same
// property. The refused names all end in the part "indices", with or without something before it,
// and the message quotes the name as the caller gave it.
TEST(PrimvarName, PrefixAndReservedSuffix) {
  struct Case {
    const char* name;
    const char* want;  // property name, or the error message
  } cases[] = {
      {"st", "primvars:st"},
      {"primvars:st", "primvars:st"},
      {"primvars:", "primvars:"},
      {"a:b", "primvars:a:b"},
      {"st:indices",
       "`st:indices` is not a primvar name: `indices` is reserved for a primvar's indices attribute"},
      {"primvars:st:indices",
       "`primvars:st:indices` is not a primvar name: `indices` is reserved for a primvar's indices "
       "attribute"},
      {"indices", "`indices` is not a primvar name: `indices` is reserved for a primvar's indices attribute"},
  };
  // A result and an error message are compared through the same column, so a name that is wrongly
  // accepted shows its property name in the failure output.
  for (const Case& c : cases) {
    auto r = primvar_attribute_name(c.name);
    EXPECT_EQ(r ? *r : r.error().display(), c.want) << c.name;
  }
}

// Existence is asked of the composed prim and its schema together. Names that could never be a
// primvar, such as "st:indices" or one with a space, answer false here and do not fail, unlike the
// handle lookup further down.
TEST(Primvars, ExistenceCountsAttributesOnly) {
  GeomStage f;
  write_scene(f);
  usd::usd::Stage stage = f.open_geom("/s/root.usda");
  const usd::usd::Prim mesh{stage, P("/M")};
  struct Case {
    const char* name;
    bool want;
  } cases[] = {
      {"st", true},           {"primvars:st", true},
      {"displayColor", true},                // declared by the Mesh schema only
      {"missing", false},     {"r", false},  // a relationship
      {"st:indices", false},  {"indices", false},
      {"bad name", false},
  };
  // The assertion comes before the dereference because the answer is a result around a bool: an
  // error would leave nothing to read, and the message names the row that failed.
  for (const Case& c : cases) {
    auto r = PrimvarsAPI::has_primvar(mesh, c.name);
    ASSERT_TRUE(r) << c.name << ": " << r.error().display();
    EXPECT_EQ(*r, c.want) << c.name;
  }
  // Making a handle does report the reserved suffix. The check is on the error code, so the
  // wording can change without touching this line.
  auto refused = PrimvarsAPI::primvar(mesh, "st:indices");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), lib::SchemaError::Code::ReservedPrimvarName);
  auto st = PrimvarsAPI::primvar(mesh, "st");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->path().str(), "/M.primvars:st");
  // A handle is made whether or not the primvar exists.
  EXPECT_EQ(PrimvarsAPI::primvar(mesh, "missing")->path().str(), "/M.primvars:missing");
  // A name that cannot form a path gives no error but a handle on the empty path. Reads through
  // such a handle find nothing, as the companions test shows.
  EXPECT_TRUE(PrimvarsAPI::primvar(mesh, "bad name")->path().is_empty());
}

// Compares the readers of interpolation: interpolation() must turn the metadata into an enumerator
// and fails on a value it cannot cast, while interpolation_token() hands back whatever token is
// authored and uses "constant" where the value is no token.
TEST(Primvars, InterpolationAndElementSize) {
  GeomStage f;
  write_scene(f);
  usd::usd::Stage stage = f.open_geom("/s/root.usda");
  {
    // Values of every kind the layers can hold, written into the root layer.
    usd::usd::LayerEdit edit(f.open("/s/root.usda"));
    // These fields replace what the scene text authored. The stage is already open, and the
    // expected results below depend on it seeing the edit once commit has run; the inner scope
    // ends the edit before the first read.
    auto& d = edit.data();
    auto tok = [](const char* t) { return Value::make<VT::Token>(usd::tf::Token::from_str(t)); };
    d.set_field(P("/M.primvars:st"), "interpolation", tok("faceVarying"));
    d.set_field(P("/M.primvars:pairs"), "interpolation", tok("Vertex"));
    d.set_field(P("/M.primvars:bad"), "interpolation", Value::make<VT::String>("vertex"));
    d.set_field(P("/M.primvars:zero"), "interpolation", Value::make<VT::Double>(3.0));
    d.set_field(P("/M.primvars:plain"), "interpolation", Value::make<VT::Dictionary>(usd::vt::Dictionary{}));
    d.set_field(P("/M.primvars:bad"), "elementSize", Value::make<VT::Double>(2.0));
    // A negative size is stored to show that element_size() reports the authored integer without a
    // range check. The lower bound of 1 is applied only when indexed values are flattened.
    d.set_field(P("/M.primvars:layered"), "elementSize", Value::make<VT::Int>(-2));
    edit.commit();
  }
  // The columns for one path can disagree. For "pairs" the token "Vertex" has the right type but
  // the wrong spelling, so the cast fails while the token column still shows "Vertex". For "bad"
  // the string "vertex" is spelled right but has the wrong type, so the cast fails and the token
  // column falls back to "constant".
  struct Case {
    const char* path;
    const char* interpolation;  // name or error
    const char* token;
    const char* element_size;  // size or error
  } cases[] = {
      {"/M.primvars:st", "faceVarying", "faceVarying", "3"},
      {"/M.primvars:pairs", "cannot cast Token to Interpolation", "Vertex", "2"},
      {"/M.primvars:bad", "cannot cast String to Interpolation", "constant", "cannot cast Double to Int"},
      {"/M.primvars:zero", "cannot cast Double to Interpolation", "constant", "0"},
      {"/M.primvars:plain", "cannot cast Dictionary to Interpolation", "constant", "0"},
      {"/M.primvars:layered", "constant", "constant", "-2"},
      {"/M.primvars:missing", "constant", "constant", "1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const Primvar pv(usd::usd::Attribute{stage, P(c.path)});
    auto interpolation = pv.interpolation();
    EXPECT_EQ(
        interpolation ? std::string(interpolation_name(*interpolation)) : interpolation.error().display(),
        c.interpolation);
    // Unlike the cast above, this read succeeds for every row, wrongly typed values included, so
    // success is asserted before the text is compared.
    auto token = pv.interpolation_token();
    ASSERT_TRUE(token);
    EXPECT_EQ(token->str(), c.token);
    auto size = pv.element_size();
    EXPECT_EQ(size ? std::to_string(*size) : size.error().display(), c.element_size);
  }
  // element_size() answers 1 for a missing primvar; the metadata read keeps "nothing authored"
  // apart from an authored 1 by returning an empty optional.
  auto unauthored = Primvar(usd::usd::Attribute{stage, P("/M.primvars:missing")}).element_size_metadata();
  ASSERT_TRUE(unauthored);
  EXPECT_FALSE(unauthored->has_value());
}

// Casting works on tokens only and is case sensitive: "faceVarying" is accepted, "facevarying" is
// not, and an integer is refused even where it equals the number of an enumerator.
TEST(Primvars, InterpolationFromValues) {
  struct Case {
    Value value;
    const char* want;
  } cases[] = {
      {Value::make<VT::Token>(usd::tf::Token::from_str("constant")), "constant"},
      {Value::make<VT::Token>(usd::tf::Token::from_str("uniform")), "uniform"},
      {Value::make<VT::Token>(usd::tf::Token::from_str("varying")), "varying"},
      {Value::make<VT::Token>(usd::tf::Token::from_str("vertex")), "vertex"},
      {Value::make<VT::Token>(usd::tf::Token::from_str("faceVarying")), "faceVarying"},
      {Value::make<VT::Token>(usd::tf::Token::from_str("facevarying")), "cannot cast Token to Interpolation"},
      {Value::make<VT::Int>(3), "cannot cast Int to Interpolation"},
  };
  // The loop variable is a non-const reference because the cast takes its value by move. Each row
  // can therefore be used once.
  for (Case& c : cases) {
    auto r = interpolation_from_value(std::move(c.value));
    EXPECT_EQ(r ? std::string(interpolation_name(*r)) : r.error().display(), c.want);
  }
  // Pins the number of the enumerator, so reordering the enum or inserting an entry before this
  // one fails here.
  EXPECT_EQ(static_cast<int>(Interpolation::FaceVarying), 4);
  // The class splits tokens more coarsely than the enum does: "constant" is 0, "vertex" is 1, and
  // 2 holds both the valid "faceVarying" and the misspelt "Vertex". Class 2 is therefore no proof
  // that a token is valid.
  EXPECT_EQ(interpolation_token_class(usd::tf::Token::from_str("constant")), 0);
  EXPECT_EQ(interpolation_token_class(usd::tf::Token::from_str("vertex")), 1);
  EXPECT_EQ(interpolation_token_class(usd::tf::Token::from_str("Vertex")), 2);
  EXPECT_EQ(interpolation_token_class(usd::tf::Token::from_str("faceVarying")), 2);
}

// Reads the same fields through the typed and the untyped reader. A present value of another type
// is an error for the token reader, not an absent result, while the untyped reader returns it as
// it is.
TEST(Primvars, MetadataReadsTellAuthoredFromFallback) {
  GeomStage f;
  write_scene(f);
  usd::usd::Stage stage = f.open_geom("/s/root.usda");
  {
    usd::usd::LayerEdit edit(f.open("/s/root.usda"));
    usd::vt::Dictionary dict;
    dict.insert("k", Value::make<VT::Int>(1));
    edit.data().set_field(P("/M.primvars:st"), "customData", Value::make<VT::Dictionary>(std::move(dict)));
    edit.commit();
  }
  // An authored dictionary is no token.
  auto dict = lib::read_token_metadata(stage, P("/M.primvars:st"), "customData");
  ASSERT_FALSE(dict);
  EXPECT_EQ(dict.error().display(), "cannot cast Dictionary to Token");
  // Two layers are checked in one assertion: the read itself and the optional inside it. Only then
  // is the value behind both dereferenced.
  auto value = lib::read_metadata_value(stage, P("/M.primvars:st"), "customData");
  ASSERT_TRUE(value && *value);
  EXPECT_EQ((*value)->get<VT::Dictionary>()->find("k")->get<VT::Int>()[0], 1);
  // The Mesh schema's fallback for "subdivisionScheme" is a token; nothing is authored.
  auto scheme = lib::read_token_metadata(stage, P("/M.subdivisionScheme"), "default");
  ASSERT_TRUE(scheme);
  ASSERT_TRUE(scheme->has_value());
  EXPECT_EQ((*scheme)->str(), "catmullClark");
  // The declared type of a property is readable as a token through the same function, so an
  // attribute's type needs no separate reader.
  auto typed = lib::read_token_metadata(stage, P("/M.primvars:st"), "typeName");
  ASSERT_TRUE(typed && *typed);
  EXPECT_EQ((*typed)->str(), "float[]");
}

// A schema whose primvars carry definition fallbacks of every kind.
usd::vt::Value fallback_dictionary() {
  // Shares keys with the dictionary that the fallback test authors, but with other numbers.
  // "shared" and "n1" are 1 here and 10 there, while "weak" and "n2" occur only here, so each
  // merged value shows which side it came from.
  usd::vt::Dictionary nested;
  nested.insert("n1", Value::make<VT::Int>(1));
  nested.insert("n2", Value::make<VT::Int>(2));
  usd::vt::Dictionary d;
  d.insert("shared", Value::make<VT::Int>(1));
  d.insert("weak", Value::make<VT::Int>(2));
  d.insert("nested", Value::make<VT::Dictionary>(std::move(nested)));
  return Value::make<VT::Dictionary>(std::move(d));
}
// The tables from here on are constexpr. Values that allocate, such as vectors and dictionaries,
// cannot live in them, so a spec holds a function that builds the value; the unary plus turns a
// captureless lambda into the plain function pointer.
constexpr std::string_view kTyped[] = {"Typed"};
constexpr usd::usd::FieldValueSpec kDeclaredFields[] = {
    {usd::usd::ValueSpec::token("vertex"), "interpolation"},
    {usd::usd::ValueSpec::built(+[] { return Value::make<VT::Int>(4); }), "elementSize"},
    {usd::usd::ValueSpec::built(+[] {
       return Value::make<VT::FloatVec>(std::vector<float>{1, 2});
     }),
     "default"},
    {usd::usd::ValueSpec::built(&fallback_dictionary), "sdrMetadata"}};
// Two different mistakes: "Vertex" is a token with an unknown spelling, while the element size is
// a Double where an Int is wanted. The fallback test expects both to read as if nothing had been
// declared.
constexpr usd::usd::FieldValueSpec kWrongFields[] = {
    {usd::usd::ValueSpec::token("Vertex"), "interpolation"},
    {usd::usd::ValueSpec::built(+[] { return Value::make<VT::Double>(2); }), "elementSize"}};
// These indices would be noticed if they were used. At element size 4 the two fallback values do
// not fill a single tuple, so index 1 would be out of range, and even at element size 1 the result
// would be 2, 2 and not 1, 2.
constexpr usd::usd::FieldValueSpec kIndicesFields[] = {
    {usd::usd::ValueSpec::built(+[] {
       return Value::make<VT::IntVec>(std::vector<int32_t>{1, 1});
     }),
     "default"}};
// The last row has no type name because it is a relationship, the others being attributes. The
// test later reads it as the id target of "primvars:name", although the layer never authors it.
constexpr usd::usd::PropertySpec kDeclaredProperties[] = {
    {"primvars:declared", kDeclaredFields, "float[]", 0, 0},
    {"primvars:declared:indices", kIndicesFields, "int[]", 0, 0},
    {"primvars:wrong", kWrongFields, "float[]", 0, 0},
    {"primvars:name:idFrom", {}, std::nullopt, 1, 0},
};
constexpr usd::usd::SchemaSpec kDeclaredSchemas[] = {
    {.name = "Declared",
     .bases = kTyped,
     .properties = kDeclaredProperties,
     .kind = usd::usd::SchemaKind::ConcreteTyped},
};

std::shared_ptr<const usd::usd::SchemaRegistry> declared_registry() {
  using usd::usd::SchemaRegistry;
  // The builder is moved into each registration and handed back, so b has to be reassigned each
  // time. Nothing can be looked up until build has turned it into a registry.
  auto b =
      SchemaRegistry::register_families(SchemaRegistry::new_tables(), usd::usd::schema_registry::USD_FAMILY);
  b = SchemaRegistry::register_families(std::move(b),
                                        usd::usd::SchemaFamily{"declared", kDeclaredSchemas, {}, {}});
  auto r = SchemaRegistry::build(std::move(b));
  // A fatal assertion may only be used in a function returning void, so the failure is recorded
  // with ADD_FAILURE and a null pointer is returned.
  if (!r) ADD_FAILURE() << r.error().display();
  return r ? *r : nullptr;
}

// Follows metadata and values from the definition when the layer authors the property without
// them. "primvars:wrong" is not authored at all and is reached through its schema alone.
TEST(Primvars, DefinitionFallbacks) {
  GeomStage f;
  f.write("/s/root.usda", R"(def Declared "D" {
  string primvars:name
  float[] primvars:declared
}
)");
  usd::usd::Stage stage = f.open_geom("/s/root.usda", declared_registry());
  {
    // Authored side of the merge. "strong" occurs only here, and the nested dictionary holds only
    // "n1", so a merge that replaced nested dictionaries whole would lose "n2".
    usd::vt::Dictionary nested;
    nested.insert("n1", Value::make<VT::Int>(10));
    usd::vt::Dictionary d;
    d.insert("shared", Value::make<VT::Int>(10));
    d.insert("strong", Value::make<VT::Int>(30));
    d.insert("nested", Value::make<VT::Dictionary>(std::move(nested)));
    usd::usd::LayerEdit edit(f.open("/s/root.usda"));
    edit.data().set_field(P("/D.primvars:declared"), "sdrMetadata",
                          Value::make<VT::Dictionary>(std::move(d)));
    edit.commit();
  }
  const Primvar declared(usd::usd::Attribute{stage, P("/D.primvars:declared")});
  EXPECT_EQ(interpolation_name(*declared.interpolation()), "vertex");
  EXPECT_EQ(declared.interpolation_token()->str(), "vertex");
  EXPECT_EQ(*declared.element_size(), 4);
  // Wrongly typed fallbacks read as absent, not as errors.
  const Primvar wrong(usd::usd::Attribute{stage, P("/D.primvars:wrong")});
  // An authored "Vertex" is a cast error in the interpolation test, but the same token as a
  // fallback gives "constant". The difference lies in where the value comes from, not in the
  // value.
  EXPECT_EQ(interpolation_name(*wrong.interpolation()), "constant");
  EXPECT_EQ(*wrong.element_size(), 1);
  // The token read checks no spelling, for a fallback as for an authored value, so the two readers
  // differ here too.
  EXPECT_EQ(wrong.interpolation_token()->str(), "Vertex");

  // The authored dictionary keeps its keys and gains the fallback's.
  auto dict = lib::read_metadata_value(stage, P("/D.primvars:declared"), "sdrMetadata");
  ASSERT_TRUE(dict && *dict);
  const usd::vt::Dictionary& d = *(*dict)->get<VT::Dictionary>();
  // The four keys are "shared", "strong", "weak" and "nested". The count catches a merge that adds
  // or drops a key, which the single lookups below would miss.
  ASSERT_EQ(d.size(), 4u);
  EXPECT_EQ(*d.find("shared")->get<VT::Int>(), 10);
  EXPECT_EQ(*d.find("strong")->get<VT::Int>(), 30);
  EXPECT_EQ(*d.find("weak")->get<VT::Int>(), 2);
  const usd::vt::Dictionary& n = *d.find("nested")->get<VT::Dictionary>();
  EXPECT_EQ(*n.find("n1")->get<VT::Int>(), 10);
  EXPECT_EQ(*n.find("n2")->get<VT::Int>(), 2);

  // The value falls back to the definition; indices only the schema
  // declares do not make it indexed.
  EXPECT_EQ(show(declared.compute_flattened_floats(0)), "1.00 2.00");
  EXPECT_TRUE(*PrimvarsAPI::has_primvar(usd::usd::Prim{stage, P("/D")}, "declared"));
  // A declared relationship serves as the id target.
  auto target = Primvar(usd::usd::Attribute{stage, P("/D.primvars:name")}).id_target();
  ASSERT_TRUE(target && *target);
  EXPECT_EQ((*target)->relationship.path.str(), "/D.primvars:name:idFrom");
}

TEST(Primvars, Companions) {
  GeomStage f;
  write_scene(f);
  usd::usd::Stage stage = f.open_geom("/s/root.usda");
  // The path is derived from the primvar's own path. "st" has no indices in the scene, so a handle
  // from here says nothing about whether the attribute exists.
  EXPECT_EQ(Primvar(usd::usd::Attribute{stage, P("/M.primvars:st")}).indices_attribute().path.str(),
            "/M.primvars:st:indices");
  // A handle on the empty path names nothing, and every read finds nothing.
  const Primvar nothing(usd::usd::Attribute{stage, usd::sdf::Path::empty()});
  EXPECT_TRUE(nothing.indices_attribute().path.is_empty());
  EXPECT_EQ(show(nothing.compute_flattened_floats(0)), "none");
  EXPECT_EQ(*nothing.element_size(), 1);
  EXPECT_FALSE(nothing.id_target()->has_value());

  // The array flag follows the primvar's type and not the number of targets: "none" is a string[]
  // whose relationship lists no targets, yet it is found and marked as an array.
  struct Case {
    const char* path;
    const char* want;  // the relationship and whether it is an array, or "none"
  } cases[] = {
      {"/M.primvars:one", "/M.primvars:one:idFrom single"},
      {"/M.primvars:many", "/M.primvars:many:idFrom array"},
      {"/M.primvars:none", "/M.primvars:none:idFrom array"},
      {"/M.primvars:f", "none"},         // float[] takes no id target
      {"/M.primvars:attrFrom", "none"},  // its ":idFrom" is an attribute
      {"/M.primvars:noFrom", "none"},
      {"/M.primvars:missing", "none"},
  };
  for (const Case& c : cases) {
    auto r = Primvar(usd::usd::Attribute{stage, P(c.path)}).id_target();
    ASSERT_TRUE(r) << c.path << ": " << r.error().display();
    const std::string got =
        *r ? std::string((*r)->relationship.path.str()) + ((*r)->is_array ? " array" : " single") : "none";
    EXPECT_EQ(got, c.want) << c.path;
  }
}

// A string primvar with an id relationship takes its value from the target path. The scene covers
// no target, one target and several, for both string and string[].
TEST(Primvars, ValuesFromIdTargets) {
  GeomStage f;
  write_scene(f);
  usd::usd::Stage stage = f.open_geom("/s/root.usda");
  // Names the type as well as the content, since a string and a one-element string list would
  // otherwise look alike. get returns null for another type, which lets the checks run in turn
  // down to the bare type name.
  auto value_of = [&](const char* path) -> std::string {
    auto r = Primvar(usd::usd::Attribute{stage, P(path)}).value_at(0);
    if (!r) return "error: " + r.error().display();
    if (!*r) return "none";
    if (const auto* s = (*r)->get<VT::String>()) return "string " + *s;
    if (const auto* v = (*r)->get<VT::StringVec>()) {
      std::string out = "strings";
      for (const std::string& s : *v) out += " " + s;
      return out;
    }
    return std::string((*r)->type_name());
  };
  EXPECT_EQ(value_of("/M.primvars:one"), "string /A");
  // A single string cannot stand for two targets, so the result is no value, and neither of them
  // is picked.
  EXPECT_EQ(value_of("/M.primvars:two"), "none");
  // The list holds only the first target as written. The scene puts </B> before </A>, so an answer
  // taken in sorted order would show up as "/A".
  EXPECT_EQ(value_of("/M.primvars:many"), "strings /B");
  EXPECT_EQ(value_of("/M.primvars:none"), "none");
  EXPECT_EQ(value_of("/M.primvars:noFrom"), "string own");
  EXPECT_EQ(value_of("/M.primvars:st"), "FloatVec");
  EXPECT_EQ(value_of("/M.primvars:missing"), "none");
  // An id-target primvar holds strings, which give no floats.
  EXPECT_EQ(show(Primvar(usd::usd::Attribute{stage, P("/M.primvars:one")}).compute_flattened_floats(0)),
            "none");
}

TEST(Primvars, FlattenedFloats) {
  GeomStage f;
  write_scene(f);
  usd::usd::Stage stage = f.open_geom("/s/root.usda");
  // Tuple i covers the values from i times the element size onward. For "pairs", index 2 at size 2
  // starts at value 4 and gives 5, 6. For "bad", 6 values at size 2 leave indices 0 to 2 valid, so
  // index 3 at position 1 is reported. The size matters only with indices, which is why size 0 is
  // harmless for "plain" and an error for "zero".
  struct Case {
    const char* path;
    double time;
    const char* want;
  } cases[] = {
      {"/M.primvars:st", 0, "1.00 2.00 3.00"},          // no indices, any element size
      {"/M.primvars:plain", 0, "1.00 2.00 3.00 4.00"},  // element size 0 is never read
      {"/M.primvars:pairs", 0, "5.00 6.00 1.00 2.00"},
      {"/M.primvars:bad", 0,
       "error: primvar /M.primvars:bad has 1 indices outside 6 values at element size 2: index 3 at position "
       "1;"},
      {"/M.primvars:zero", 0, "error: primvar /M.primvars:zero has element size 0, which must be at least 1"},
      {"/M.primvars:floatIdx", 0,
       "error: primvar /M.primvars:floatIdx is indexed, but its indices hold no `int[]` value at the time "
       "read"},
      {"/M.primvars:layered", 0, "9.00 7.00"},  // the weaker int[] opinion answers
      {"/M.primvars:timed", 0, "0.00"},
      {"/M.primvars:timed", 10, "20.0 20.0"},
      {"/M.primvars:d", 0, "0.10 2.50"},
      {"/M.primvars:h", 0, "none"},
      {"/M.primvars:i", 0, "none"},
      {"/M.primvars:missing", 0, "none"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(show(Primvar(usd::usd::Attribute{stage, P(c.path)}).compute_flattened_floats(c.time)), c.want);
  }
  // Doubles round to the nearest float.
  auto d = Primvar(usd::usd::Attribute{stage, P("/M.primvars:d")}).compute_flattened_floats(0);
  // Compared without show, whose four characters would hide a rounding error. The nearest float to
  // the double 0.1 is the literal 0.1f, so exact equality is the right test.
  ASSERT_TRUE(d && *d);
  EXPECT_EQ((**d)[0], 0.1f);
}

// Blocks, wrongly typed element sizes, interpolated samples and primvars
// read through references and instance proxies.
TEST(Primvars, FlattenedFloatsThroughComposition) {
  GeomStage f;
  // Opinions here are stronger than those of the referenced asset. "weakSize" has its values and
  // indices here but no element size, so the size must come across the reference. "I" is
  // instanceable and authors nothing of its own.
  f.write("/s/root.usda", R"(def Mesh "M" ( references = @asset.usda@</Asset> ) {
  float[] primvars:blocked = None
  float[] primvars:sized = [1, 2, 3, 4]
  int[] primvars:sized:indices = [1]
  float[] primvars:weakSize = [1, 2, 3, 4]
  int[] primvars:weakSize:indices = [1, 0]
}
def "I" ( instanceable = true references = @asset.usda@</Asset> ) {}
)");
  // "moving" is authored only here, and halfway between its samples it is [5, 20]; indices [1, 1,
  // 0] then give 20, 20, 5. Gathering first would give the same numbers only because the indices
  // do not change over time.
  f.write("/s/asset.usda", R"(def Mesh "Asset" {
  float[] primvars:weakSize ( elementSize = 2 )
  float[] primvars:moving.timeSamples = { 0: [0, 10], 10: [10, 30] }
  int[] primvars:moving:indices = [1, 1, 0]
  def Mesh "Child" {
    float[] primvars:c = [5, 6, 7] ( elementSize = 1 )
    int[] primvars:c:indices = [2, 0]
  }
}
)");
  usd::usd::Stage stage = f.open_geom("/s/root.usda");
  {
    usd::usd::LayerEdit edit(f.open("/s/root.usda"));
    // A Double is refused even though 2.0 is a whole number. The error appears in the flattening
    // because "sized" has indices, which is when the element size is read.
    edit.data().set_field(P("/M.primvars:sized"), "elementSize", Value::make<VT::Double>(2.0));
    edit.commit();
  }
  struct Case {
    const char* path;
    double time;
    const char* want;
  } cases[] = {
      {"/M.primvars:blocked", 0, "none"},
      {"/M.primvars:sized", 0, "error: cannot cast Double to Int"},
      {"/M.primvars:weakSize", 0, "3.00 4.00 1.00 2.00"},  // the referenced element size
      {"/M.primvars:moving", 5, "20.0 20.0 5.00"},         // samples interpolated, then gathered
      {"/I/Child.primvars:c", 0, "7.00 5.00"},             // an instance proxy reads its prototype
  };
  // A blocked value counts as absent and gives "none", while a wrongly typed element size makes
  // the entire read fail.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(show(Primvar(usd::usd::Attribute{stage, P(c.path)}).compute_flattened_floats(c.time)), c.want);
  }
}

}  // namespace
}  // namespace rovuvirod::usd_schemas::geom
