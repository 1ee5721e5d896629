// Prim definitions: lookups, composing applied API schemas into a typed
// definition, and the prim type information the registry composes.
#include "rovuvirod/usd/usd/prim_definition.h"

#include <gtest/gtest.h>

#include "rovuvirod/usd/sdf/list_op.h"
#include "rovuvirod/usd/usd/schema_registry.h"

namespace rovuvirod::usd::usd {
namespace {

using VT = vt::ValueType;

tf::Token tok(std::string_view s) {
  return tf::Token::from_str(s);
}
// Keeps order and duplicates, which the tests on repeated schemas and on ordering rely on.
std::vector<tf::Token> toks(std::initializer_list<std::string_view> list) {
  std::vector<tf::Token> out;
  for (auto s : list) out.push_back(tok(s));
  return out;
}
// Turns tokens into strings so that a failed comparison prints readable names.
std::vector<std::string> texts(const std::vector<tf::Token>& tokens) {
  std::vector<std::string> out;
  for (const auto& t : tokens) out.emplace_back(t.str());
  return out;
}

// A small family whose schemas clash on purpose.
constexpr std::string_view kTyped[] = {"Typed"};
constexpr std::string_view kApiBase[] = {"APISchemaBase"};
constexpr std::string_view kOrderB[] = {"b"};
constexpr std::string_view kOrderCB[] = {"c", "b"};
// Thing orders b first, while AlphaAPI below asks for c then b. The two lists overlap in b, so
// merging them has to settle both the duplicate and the order.
constexpr FieldValueSpec kThingPrim[] = {{ValueSpec::tokens(kOrderB), "propertyOrder"}};
constexpr FieldValueSpec kAlphaPrim[] = {{ValueSpec::tokens(kOrderCB), "propertyOrder"}};
constexpr FieldValueSpec kTypedA[] = {{ValueSpec::token("typed"), "default"}};
// Each field meets a different rule when composed under Thing's a: the default loses to the typed
// one, hidden is taken over, and documentation is dropped although Thing has none.
constexpr FieldValueSpec kApiA[] = {
    {ValueSpec::token("api"), "default"},
    {ValueSpec::built(+[] { return vt::Value::make<VT::Bool>(true); }), "hidden"},
    {ValueSpec::string("from the API"), "documentation"}};
// Shared by c, by d and by the BetaAPI template. Whether the default of 1 shows up therefore
// depends on the property that carries it, not on the value.
constexpr FieldValueSpec kApiC[] = {
    {ValueSpec::built(+[] { return vt::Value::make<VT::Float>(1); }), "default"}};
constexpr FieldValueSpec kApiZ[] = {
    {ValueSpec::built(+[] { return vt::Value::make<VT::Int>(2); }), "default"}};
// Each property clashes with AlphaAPI in its own way: a in its default, b in being an attribute
// rather than a relationship, and d in its type name.
constexpr PropertySpec kThingProperties[] = {
    {"a", kTypedA, "token", 0, 0},
    {"b", {}, "float", 0, 0},
    {"d", {}, "double", 0, 0},
};
constexpr PropertySpec kAlphaProperties[] = {
    {"a", kApiA, "token", 0, 0},
    {"b", {}, std::nullopt, 1, 0},  // a relationship where Thing has an attribute
    {"c", kApiC, "float", 0, 0},
    {"d", kApiC, "float", 0, 0},  // another type name than Thing's
};
// Only this version declares z, so finding z in a composed definition proves that AlphaAPI_2 was
// applied.
constexpr PropertySpec kAlpha2Properties[] = {{"z", kApiZ, "int", 0, 0}};
// The placeholder is a whole component between colons, which is what lets the instance name take
// its place: for instance one the property becomes beta:one:x.
constexpr PropertySpec kBetaProperties[] = {{"beta:__INSTANCE_NAME__:x", kApiC, "float", 0, 0}};
// AlphaAPI and AlphaAPI_2 are two versions of one schema family, since a numeric suffix after the
// underscore is read as a version. Other has no properties and serves as a fallback type that
// differs from Thing.
constexpr SchemaSpec kSchemas[] = {
    {.name = "Thing",
     .bases = kTyped,
     .properties = kThingProperties,
     .prim_fields = kThingPrim,
     .kind = SchemaKind::ConcreteTyped},
    {.name = "Other", .bases = kTyped, .kind = SchemaKind::ConcreteTyped},
    {.name = "AlphaAPI",
     .bases = kApiBase,
     .properties = kAlphaProperties,
     .prim_fields = kAlphaPrim,
     .kind = SchemaKind::SingleApplyApi},
    {.name = "AlphaAPI_2",
     .bases = kApiBase,
     .properties = kAlpha2Properties,
     .kind = SchemaKind::SingleApplyApi},
    {.name = "BetaAPI",
     .bases = kApiBase,
     .properties = kBetaProperties,
     .property_namespace_prefix = "beta",
     .kind = SchemaKind::MultipleApplyApi},
};

// Built once and shared by the tests that call it, so type infos cached by one test are still
// there in the next. Tests must compare cache sizes with a starting count, not with a fixed
// number.
std::shared_ptr<const SchemaRegistry> test_registry() {
  static const auto registry = [] {
    // The core family goes in as well, because the test schemas name Typed and APISchemaBase as
    // their bases and the test family does not declare them.
    auto b = SchemaRegistry::register_families(SchemaRegistry::new_tables(), schema_registry::USD_FAMILY);
    b = SchemaRegistry::register_families(std::move(b), SchemaFamily{"test", kSchemas, {}, {}});
    auto r = SchemaRegistry::build(std::move(b));
    EXPECT_TRUE(r) << (r ? "" : r.error().display());
    return *r;
  }();
  return registry;
}

// Null means that either the property or the field is missing. An empty property name addresses
// the prim's own entry, which is how propertyOrder is read below.
const vt::Value* field(const PrimDefinition& def, std::string_view property, std::string_view name) {
  const PropertyEntry* entry = def.has_property(property);
  return entry != nullptr ? def.spec_field(*entry, name) : nullptr;
}

// Walks the properties of Thing and AlphaAPI one by one to pin down who wins. The typed schema is
// the stronger side, and the API schema fills in what it lacks where the two declarations agree.
TEST(PrimDefinitions, ApiSchemaComposesUnderTheTypedSchema) {
  const auto r = test_registry();
  // The key holds, in order, the authored type name, an optional fallback type and the applied
  // schemas.
  const auto info = r->prim_type_info({tok("Thing"), std::nullopt, toks({"AlphaAPI"})});
  const PrimDefinition& def = info->definition();
  EXPECT_EQ(texts(def.applied_api_schemas()), std::vector<std::string>{"AlphaAPI"});
  // a: the typed default wins, the API's hidden is added, its documentation is not.
  ASSERT_NE(field(def, "a", "default"), nullptr);
  // The typed schema's value stays and the API's "api" is not used.
  EXPECT_EQ(*field(def, "a", "default"), vt::Value::make<VT::Token>(tok("typed")));
  ASSERT_NE(field(def, "a", "hidden"), nullptr);
  EXPECT_EQ(field(def, "a", "documentation"), nullptr);
  const PropertyEntry* a = def.has_property(std::string_view("a"));
  // Taking over hidden gives a field set that neither schema has by itself, so the entry is marked
  // composed and points to a merged spec under /ComposedProperties instead of /Thing.a.
  EXPECT_TRUE(a->composed);
  EXPECT_EQ(a->spec_path.str(), "/ComposedProperties.a");
  // b stays Thing's attribute; d keeps Thing's double without the API's default.
  EXPECT_EQ(def.spec_type(*def.has_property(std::string_view("b"))), sdf::SpecType::Attribute);
  // With float against double the API's declaration of d is ignored as a whole. Its default of 1
  // must not leak in, as it would be a float on a double attribute.
  EXPECT_EQ(*field(def, "d", "typeName"), vt::Value::make<VT::Token>(tok("double")));
  EXPECT_EQ(field(def, "d", "default"), nullptr);
  // c only the API declares: the entry shares the API's source and spec.
  const PropertyEntry* c = def.has_property(std::string_view("c"));
  ASSERT_NE(c, nullptr);
  EXPECT_FALSE(c->composed);
  EXPECT_EQ(c->spec_path.str(), "/AlphaAPI.c");
  // Comparing the source pointers shows that the spec is shared with the API definition rather
  // than copied for this prim type.
  EXPECT_EQ(c->source, r->api_definition("AlphaAPI")->has_property(std::string_view("c"))->source);
  // propertyOrder [b] over [c, b] merges to [b, c]: the names end as b, c, a, d.
  EXPECT_EQ(texts(def.property_names()), (std::vector<std::string>{"b", "c", "a", "d"}));
  // The merged order is also stored as the prim's own field, so it agrees with the order of
  // property_names.
  EXPECT_EQ(*field(def, "", "propertyOrder"), vt::Value::make<VT::TokenVec>(toks({"b", "c"})));
  // The typed definition itself is untouched.
  EXPECT_EQ(r->typed_definition("Thing")->has_property(std::string_view("c")), nullptr);
  // Composition has to work on a copy. The typed definition is shared by prims without applied
  // schemas, and a change to it would show up on them too.
  EXPECT_FALSE(r->typed_definition("Thing")->has_property(std::string_view("a"))->composed);
}

// Covers which of several versions takes effect, and how instance names and malformed names are
// handled.
TEST(PrimDefinitions, VersionsAndInstances) {
  const auto r = test_registry();
  // The same family at another version is ignored whole; at the same version it adds nothing.
  auto twice = r->prim_type_info({tok("Thing"), std::nullopt, toks({"AlphaAPI", "AlphaAPI_2", "AlphaAPI"})});
  EXPECT_EQ(texts(twice->definition().applied_api_schemas()), std::vector<std::string>{"AlphaAPI"});
  EXPECT_EQ(twice->definition().has_property(std::string_view("z")), nullptr);
  // The type info keeps the list exactly as requested, repeats included, while the definition
  // lists what was really applied.
  EXPECT_EQ(texts(twice->applied_api_schemas()),
            (std::vector<std::string>{"AlphaAPI", "AlphaAPI_2", "AlphaAPI"}));
  // Reversing the list reverses the result, so position decides and not the version number.
  auto newer = r->prim_type_info({tok("Thing"), std::nullopt, toks({"AlphaAPI_2", "AlphaAPI"})});
  EXPECT_EQ(texts(newer->definition().applied_api_schemas()), std::vector<std::string>{"AlphaAPI_2"});
  EXPECT_NE(newer->definition().has_property(std::string_view("z")), nullptr);

  // A multiple-apply instance substitutes its name; malformed names apply nothing but stay in the key.
  auto beta =
      r->prim_type_info({tok(""), std::nullopt, toks({"BetaAPI:one", "BetaAPI", "AlphaAPI:x", "Nope"})});
  // The empty type name resolves to no schema, yet the API schemas are still composed, on top of
  // an empty definition.
  EXPECT_EQ(beta->schema_type_name(), "");
  // The other three names fail for different reasons: BetaAPI lacks an instance, AlphaAPI:x gives
  // one to a single-apply schema, and Nope is not registered.
  EXPECT_EQ(texts(beta->definition().applied_api_schemas()), std::vector<std::string>{"BetaAPI:one"});
  EXPECT_EQ(texts(beta->definition().property_names()), std::vector<std::string>{"beta:one:x"});
  EXPECT_EQ(*field(beta->definition(), "beta:one:x", "default"), vt::Value::make<VT::Float>(1));
  // All four requested names are still there, so a prim with the malformed ones has a different
  // key from a prim without them.
  EXPECT_EQ(beta->applied_api_schemas().size(), 4u);
}

TEST(PrimDefinitions, TypeInfoSharingAndFallbackTypes) {
  const auto r = test_registry();
  // Taken as a baseline because the registry is shared and earlier tests may already have filled
  // its cache.
  const size_t cached = r->cached_type_infos();
  // The empty key gives back the registry's one empty type info, so comparing pointers is enough
  // to recognise it.
  EXPECT_EQ(r->prim_type_info({}).get(), r->empty_type_info().get());
  EXPECT_EQ(r->cached_type_infos(), cached);  // the empty key is never cached
  auto thing = r->prim_type_info({tok("Thing"), std::nullopt, {}});
  // With no schema to apply there is nothing to compose, and the info hands out the registry's
  // typed definition itself.
  EXPECT_EQ(thing->shared_definition(), r->typed_definition("Thing"));
  // An equal key built anew finds the cached info, so the same object comes back.
  EXPECT_EQ(thing.get(), r->prim_type_info({tok("Thing"), std::nullopt, {}}).get());

  vt::Dictionary fallbacks;
  // Candidates are tried in order. Unknown is skipped because it is not registered, and Other is
  // taken before Thing is reached.
  fallbacks.insert("Future", vt::Value::make<VT::TokenVec>(toks({"Unknown", "Other", "Thing"})));
  // Holds a plain string instead of a token list. Although it names a registered type it offers no
  // candidates, so Odd gets no fallback.
  fallbacks.insert("Odd", vt::Value::make<VT::String>("Thing"));
  const auto value = vt::Value::make<VT::Dictionary>(fallbacks);
  EXPECT_EQ(r->choose_fallback_type(tok("Future"), &value), tok("Other"));
  EXPECT_EQ(r->choose_fallback_type(tok("Thing"), &value), std::nullopt);  // registered: never consulted
  EXPECT_EQ(r->choose_fallback_type(tok("Odd"), &value), std::nullopt);
  // The fallback table itself has to be a dictionary. A bare token list, or no value at all, means
  // no fallback.
  const auto not_dict = vt::Value::make<VT::TokenVec>(toks({"Thing"}));
  EXPECT_EQ(r->choose_fallback_type(tok("Future"), &not_dict), std::nullopt);
  EXPECT_EQ(r->choose_fallback_type(tok("Future"), nullptr), std::nullopt);

  // A fallback is needed for a name that is given but not registered. The empty name means untyped
  // and needs none.
  EXPECT_TRUE(r->needs_fallback_type(tok("Future")));
  EXPECT_FALSE(r->needs_fallback_type(tok("Thing")));
  EXPECT_FALSE(r->needs_fallback_type(tok("")));

  // The fallback is passed in the key, already chosen by the caller. The info keeps Future as its
  // type name and takes the schema and the definition from Other.
  auto future = r->prim_type_info({tok("Future"), tok("Other"), {}});
  EXPECT_EQ(future->type_name(), "Future");
  EXPECT_EQ(future->fallback_type(), tok("Other"));
  EXPECT_EQ(future->schema_type_name(), "Other");
  EXPECT_EQ(future->shared_definition(), r->typed_definition("Other"));
  auto unknown = r->prim_type_info({tok("Future"), std::nullopt, {}});
  // Without a fallback an unregistered type has no schema type and shares the registry's empty
  // definition.
  EXPECT_EQ(unknown->schema_type_name(), "");
  EXPECT_EQ(unknown->shared_definition(), r->empty_definition());
}

// These helpers read composed field values. A null pointer or a value of the wrong type gives an
// empty result rather than an error.
TEST(PrimDefinitions, TypeNamesAndAppliedSchemasFromComposedValues) {
  const auto token = vt::Value::make<VT::Token>(tok("Thing"));
  const auto text = vt::Value::make<VT::String>("Thing");
  EXPECT_EQ(type_name_from_value(&token), "Thing");
  EXPECT_EQ(type_name_from_value(&text), "");  // a String is no type name
  EXPECT_EQ(type_name_from_value(nullptr), "");

  // Both edit lists are resolved into one, prepended items before appended ones, each in its own
  // order.
  sdf::ListOp<tf::Token> edits;
  edits.prepended_items = toks({"BetaAPI:one", "AlphaAPI"});
  edits.appended_items = toks({"AlphaAPI_2"});
  const auto composed = vt::Value::make<VT::TokenListOp>(edits);
  EXPECT_EQ(texts(applied_schemas_from_value(&composed)),
            (std::vector<std::string>{"BetaAPI:one", "AlphaAPI", "AlphaAPI_2"}));
  // An explicit list loses its repeats, and the first occurrence keeps its place: A, B, A becomes
  // A, B.
  const auto explicit_op = vt::Value::make<VT::TokenListOp>(sdf::explicit_tokens(toks({"A", "B", "A"})));
  EXPECT_EQ(texts(applied_schemas_from_value(&explicit_op)), (std::vector<std::string>{"A", "B"}));
  // A plain token list is not a list operation, so nothing is read from it even though it holds
  // names.
  const auto list = vt::Value::make<VT::TokenVec>(toks({"A"}));
  EXPECT_TRUE(applied_schemas_from_value(&list).empty());
  EXPECT_TRUE(applied_schemas_from_value(nullptr).empty());
}

// Builds a definition by hand around one spec, so that fields are present in the spec but must not
// be visible through the definition.
TEST(PrimDefinitions, SpecFieldsLeaveOutStructuralFields) {
  auto source = std::make_shared<SchemaSource>();
  const sdf::Path path = sdf::Path::from_text_unchecked("/S.p");
  sdf::SpecData& spec = source->specs.create_spec_mut(path, sdf::SpecType::Attribute);
  // The number is no real set of time samples. The lookup refuses the field by its name, so the
  // type of the value plays no part.
  spec.set_field_by_name("timeSamples", vt::Value::make<VT::Double>(1));
  spec.set_field_by_name("customData", vt::Value::make<VT::Dictionary>());
  spec.set_field_by_name("default", vt::Value::make<VT::Double>(2));
  PrimDefinition def;
  // The entry is marked as not composed, so its fields are looked up in the source's specs and not
  // in the definition's private ones.
  def.set_property(tok("p"), PropertyEntry{source, path, false});
  const PropertyEntry* p = def.has_property(std::string_view("p"));
  ASSERT_NE(p, nullptr);
  // The field was set above, so null here comes from the filter and not from a missing value.
  EXPECT_EQ(def.spec_field(*p, "timeSamples"), nullptr);
  EXPECT_EQ(def.spec_field(*p, "customData"), nullptr);
  ASSERT_NE(def.spec_field(*p, "default"), nullptr);
  const SpecFields filtered = PrimDefinition::filtered_spec_fields(&source->specs, path);
  // Of the three fields that were set, two are structural, which leaves default.
  ASSERT_EQ(filtered.fields.size(), 1u);
  EXPECT_EQ(filtered.fields[0].name(), "default");
  // Missing specs are accepted and reported as the Unknown spec type.
  EXPECT_EQ(PrimDefinition::filtered_spec_fields(nullptr, path).spec_type, sdf::SpecType::Unknown);
  EXPECT_TRUE(is_prim_metadata("variantSetChildren"));
  EXPECT_FALSE(is_prim_metadata("Kind"));
  EXPECT_FALSE(is_prim_metadata("default"));
}

// Many of the negative names are near misses: another case (Kind, timesamples), a last letter
// changed (variantSetNamez), or one letter too few or too many around variantSetChildren. A check
// on length, prefix or first letter alone would let some of them through.
TEST(PrimDefinitions, StructuralFieldsAreKnownByTheirWholeName) {
  // Every structural name, and names of the same lengths that are not one.
  constexpr std::string_view kStructural[] = {"kind",
                                              "clips",
                                              "active",
                                              "payload",
                                              "clipSets",
                                              "specifier",
                                              "references",
                                              "customData",
                                              "specializes",
                                              "targetPaths",
                                              "timeSamples",
                                              "inheritPaths",
                                              "instanceable",
                                              "primChildren",
                                              "variantSetNames",
                                              "connectionPaths",
                                              "variantChildren",
                                              "variantSelection",
                                              "propertyChildren",
                                              "variantSetChildren"};
  constexpr std::string_view kOthers[] = {"",
                                          "k",
                                          "kinds",
                                          "Kind",
                                          "actives",
                                          "typeName",
                                          "variability",
                                          "timesamples",
                                          "primOrder",
                                          "propertyOrder",
                                          "variantSetNamez",
                                          "variantSetChildre",
                                          "variantSetChildrens",
                                          "default"};
  // A new structural field has to be added to the list above as well as to the code, because this
  // loop checks just the names it is given.
  for (const std::string_view name : kStructural) EXPECT_TRUE(is_prim_metadata(name)) << name;
  for (const std::string_view name : kOthers) EXPECT_FALSE(is_prim_metadata(name)) << name;
}

// Names listed in the order move to the front in that order. The rest follow in the order they
// already had.
TEST(PrimDefinitions, OrderingMovesNamedEntriesToTheFront) {
  struct Case {
    std::initializer_list<std::string_view> names, order;
    // In the first case d moves to the front, x is skipped because no entry has that name, b
    // follows, and the second d changes nothing. That leaves a and c in their old order.
    std::vector<std::string> expected;
  } cases[] = {
      {{"a", "b", "c", "d"}, {"d", "x", "b", "d"}, {"d", "b", "a", "c"}},
      {{"a", "b"}, {}, {"a", "b"}},
      {{"a", "b"}, {"x", "y"}, {"a", "b"}},
      {{"b", "c", "a"}, {"c", "b", "c"}, {"c", "b", "a"}},
  };
  for (const auto& c : cases) {
    // The list is reordered in place, so each case works on its own copy.
    std::vector<tf::Token> names = toks(c.names);
    apply_ordering(names, toks(c.order));
    EXPECT_EQ(texts(names), c.expected);
  }
}

// Composed specs live in a store private to the definition. A copy must get its own store, or
// editing the copy would change the definition that the registry shares.
TEST(PrimDefinitions, CopiesOwnTheirPrivateSpecs) {
  const auto r = test_registry();
  const auto info = r->prim_type_info({tok("Thing"), std::nullopt, toks({"AlphaAPI"})});
  PrimDefinition copy(info->definition());
  const PropertyEntry* a = copy.has_property(std::string_view("a"));
  // AlphaAPI made a a composed property, so the definition has private specs to copy. Without them
  // the comparison of the two pointers below would prove nothing.
  ASSERT_NE(copy.private_specs(), nullptr);
  ASSERT_NE(copy.private_specs(), info->definition().private_specs());
  // Writes a spec with no fields for a, whose composed path the copied entry already points to.
  // That replaces the merged fields in the copy.
  auto composed =
      copy.composed_properties_path(tok("a"), SpecFields{{}, sdf::SpecType::Attribute}, a->source);
  ASSERT_TRUE(composed);
  // Read through the entry fetched before the write: the hidden taken from the API is gone from
  // the copy.
  EXPECT_EQ(copy.spec_field(*a, "hidden"), nullptr);
  EXPECT_NE(field(info->definition(), "a", "hidden"), nullptr);  // the shared one is unchanged
  // A name with a space forms no property path, so the call reports failure instead of writing a
  // spec.
  EXPECT_FALSE(copy.composed_properties_path(tok("not valid"), SpecFields{}, a->source));
}

}  // namespace
}  // namespace rovuvirod::usd::usd
