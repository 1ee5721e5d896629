// Schema registration, the registry build, the core-only registry, prim
// type keys and applied-schema names.
#include "rovuvirod/usd/usd/schema_registry.h"

#include <gtest/gtest.h>

#include "rovuvirod/usd/tf/hash.h"

namespace rovuvirod::usd::usd {
namespace {

using VT = vt::ValueType;
using E = SchemaRegistryError;

tf::Token tok(std::string_view s) {
  return tf::Token::from_str(s);
}

std::vector<std::string> texts(const std::vector<tf::Token>& tokens) {
  std::vector<std::string> out;
  for (const auto& t : tokens) out.emplace_back(t.str());
  return out;
}

// Gives a text in both cases, so a builder without an error fails the comparison with a readable
// message instead of a null dereference.
std::string error_of(const SchemaRegistryBuilder& b) {
  return b.error ? b.error->display() : "no error";
}

constexpr std::string_view kApiBase[] = {"APISchemaBase"};
constexpr std::string_view kTyped[] = {"Typed"};

// Families that break one rule each.
SchemaFamily one_schema_family(std::string_view family, const SchemaSpec* schema) {
  return SchemaFamily{family, std::span<const SchemaSpec>(schema, 1), {}, {}};
}

// Looks at the registry made of the core schemas alone, where no concrete prim type exists. It is
// also the reference for what other families add.
TEST(SchemaRegistration, CoreOnlyRegistry) {
  const auto r = SchemaRegistry::get();
  // Each call gives the same object, so callers may compare registries by pointer.
  EXPECT_EQ(r.get(), SchemaRegistry::get().get());
  std::vector<std::string> names;
  for (const auto& [name, record] : r->records()) names.emplace_back(name.str());
  // Sorted so that the check does not depend on the iteration order of the records.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"APISchemaBase", "ClipsAPI", "CollectionAPI", "ColorSpaceAPI",
                                             "ColorSpaceDefinitionAPI", "ModelAPI", "SchemaBase", "Typed"}));
  // None of the eight core schemas is a concrete type, so there is no typed definition even though
  // Typed itself is a record.
  EXPECT_TRUE(r->typed_definitions().empty());
  std::vector<std::string> api;
  for (const auto& [name, def] : r->api_definitions()) api.emplace_back(name.str());
  std::sort(api.begin(), api.end());
  // ClipsAPI and ModelAPI have records but no definition here, because they are not applied
  // schemas. Trying to apply ModelAPI is an error, as a later test shows.
  EXPECT_EQ(api, (std::vector<std::string>{"CollectionAPI", "ColorSpaceAPI", "ColorSpaceDefinitionAPI"}));
  EXPECT_TRUE(r->field_definitions().empty());
  // The five kinds are built in and come from no family: an empty builder gives the same count.
  EXPECT_EQ(r->kinds().size(), 5u);
  EXPECT_EQ(r->field_fallback("upAxis"), nullptr);
  // A Mesh names no registered schema here.
  auto mesh = r->prim_type_info({tok("Mesh"), std::nullopt, {}});
  // The schema name is empty while the authored type name below is kept, so an unregistered type
  // can still be told apart from an untyped prim.
  EXPECT_EQ(mesh->schema_type_name(), "");
  EXPECT_EQ(mesh->shared_definition(), r->empty_definition());
  EXPECT_EQ(mesh->type_name(), "Mesh");
  // The multiple-apply definition names itself by its template.
  EXPECT_EQ(texts(r->api_definition("CollectionAPI")->applied_api_schemas()),
            std::vector<std::string>{"CollectionAPI:__INSTANCE_NAME__"});
  const auto* record = r->find_record("CollectionAPI");
  ASSERT_NE(record, nullptr);
  // The prefix is stored without the colon or the placeholder that follow it in property names.
  EXPECT_EQ(record->instance_prefix, tok("collection"));
  EXPECT_EQ(record->kind, SchemaKind::MultipleApplyApi);
}

// A registry without even the core family is valid, and its lookups must cope with having no
// records.
TEST(SchemaRegistration, EmptyBuilderBuildsAnEmptyRegistry) {
  auto r = SchemaRegistry::build(SchemaRegistry::new_tables());
  ASSERT_TRUE(r);
  EXPECT_TRUE((*r)->records().empty());
  EXPECT_EQ((*r)->kinds().size(), 5u);
  // A type is not even itself when it has no record, so an equal name does not count as a match.
  EXPECT_FALSE((*r)->type_is_a(tok("Typed"), tok("Typed")));
  EXPECT_EQ((*r)->prim_type_info({}).get(), (*r)->empty_type_info().get());
}

// The builder carries its first error along, so registrations can be chained and checked once at
// the end.
TEST(SchemaRegistration, DuplicateFamilyIsKeptAsTheFirstError) {
  auto b = SchemaRegistry::register_families(SchemaRegistry::new_tables(), schema_registry::USD_FAMILY);
  b = SchemaRegistry::register_families(std::move(b), schema_registry::USD_FAMILY);
  EXPECT_EQ(error_of(b), "Schema family usd is already registered");
  // The name starts with a digit, so registering it would raise an error of its own if the builder
  // were still working. The message must stay the earlier one.
  static constexpr SchemaSpec kBad{.name = "1Bad", .kind = SchemaKind::AbstractTyped};
  b = SchemaRegistry::register_families(std::move(b), one_schema_family("other", &kBad));
  EXPECT_EQ(error_of(b), "Schema family usd is already registered");
  // After an error later families are skipped whole and leave no trace in the tables.
  EXPECT_FALSE(b.families.contains("other"));
  auto r = SchemaRegistry::build(std::move(b));
  ASSERT_FALSE(r);
  // The build hands back the error stored during registration.
  EXPECT_EQ(r.error().display(), "Schema family usd is already registered");
}

// Reserved fields are refused on the prim as well as on properties: this one is used on the schema
// itself, the custom field below on a property.
constexpr FieldValueSpec kKindField[] = {{ValueSpec::token("component"), "kind"}};
constexpr FieldValueSpec kCustomField[] = {
    {ValueSpec::built(+[] { return vt::Value::make<VT::Bool>(true); }), "custom"}};
constexpr PropertySpec kCustomProperty[] = {{"size", kCustomField, "double", 0, 0}};
constexpr PropertySpec kUnknownType[] = {{"size", {}, "double7", 0, 0}};
// Both entries are valid when taken alone. The clash shows when the second size is authored, which
// is why the error speaks of authoring.
constexpr PropertySpec kTwice[] = {{"size", {}, "double", 0, 0}, {"size", {}, "double", 0, 0}};
// A single token where a list of names is required. It is read for API schemas, while for a
// concrete schema the same entry passes untouched, as a later test shows.
constexpr FieldValueSpec kTokenPlugInfo[] = {{ValueSpec::token("Mesh"), "apiSchemaCanOnlyApplyTo"}};

// Each case breaks one rule and names the exact message.
TEST(SchemaRegistration, RegistrationErrors) {
  // The version suffix has one valid spelling. Zero is written by leaving the suffix out, so _0
  // fails, as do the leading zero in _01 and the two suffixes in _1_2. 4294967296 is 2 to the
  // power of 32, one more than an unsigned 32-bit version can hold.
  struct Case {
    SchemaSpec schema;
    std::string message;
  } cases[] = {
      {{.name = "Thing", .bases = kTyped, .prim_fields = kKindField, .kind = SchemaKind::ConcreteTyped},
       "/Thing of family test declares the reserved field kind"},
      {{.name = "Thing", .bases = kTyped, .properties = kCustomProperty, .kind = SchemaKind::ConcreteTyped},
       "/Thing.size of family test declares the reserved field custom"},
      {{.name = "Thing", .bases = kTyped, .properties = kUnknownType, .kind = SchemaKind::ConcreteTyped},
       "/Thing.size of family test declares the unknown value type double7"},
      {{.name = "Thing", .bases = kTyped, .properties = kTwice, .kind = SchemaKind::ConcreteTyped},
       "Unable to author the schematics of family test"},
      {{.name = "ThingAPI",
        .bases = kApiBase,
        .extra_plug_info = kTokenPlugInfo,
        .kind = SchemaKind::SingleApplyApi},
       "Unable to read schema ThingAPI of family test: plug info apiSchemaCanOnlyApplyTo must be a list of "
       "names, not "
       "a Token"},
      {{.name = "Thing_0", .kind = SchemaKind::ConcreteTyped},
       "Schema identifier Thing_0 of family test is not a valid identifier"},
      {{.name = "Thing_01", .kind = SchemaKind::ConcreteTyped},
       "Schema identifier Thing_01 of family test is not a valid identifier"},
      {{.name = "Thing_1_2", .kind = SchemaKind::ConcreteTyped},
       "Schema identifier Thing_1_2 of family test is not a valid identifier"},
      {{.name = "Thing_4294967296", .kind = SchemaKind::ConcreteTyped},
       "Schema identifier Thing_4294967296 of family test is not a valid identifier"},
      {{.name = "Typed", .kind = SchemaKind::AbstractBase},
       "Duplicate schema identifier Typed registering family test"},
  };
  for (const auto& c : cases) {
    // Every case needs a fresh builder, because the first error would stick and hide the later
    // ones. The core family has to be there for the last case, where Typed is declared a second
    // time.
    auto b = SchemaRegistry::register_families(SchemaRegistry::new_tables(), schema_registry::USD_FAMILY);
    b = SchemaRegistry::register_families(std::move(b), one_schema_family("test", &c.schema));
    EXPECT_EQ(error_of(b), c.message) << c.schema.name;
  }
  // A schema name that forms no prim path.
  static constexpr SchemaSpec kSpaced{.name = "Collection API", .kind = SchemaKind::ConcreteTyped};
  auto b =
      SchemaRegistry::register_families(SchemaRegistry::new_tables(), one_schema_family("test", &kSpaced));
  ASSERT_TRUE(b.error);
  // Looks into the variant directly to be sure of the kind of error, which the text alone would
  // not prove.
  const auto* path_error = std::get_if<sdf::PathParseError>(&b.error->v);
  ASSERT_NE(path_error, nullptr);
  // The input is the bare schema name, without a leading slash.
  EXPECT_EQ(path_error->input, "Collection API");
  // Checks the start alone, since the rest is the path parser's own reason.
  EXPECT_TRUE(error_of(b).starts_with("invalid path Collection API: ")) << error_of(b);
}

// Shows how a name splits into family and version, and which plug info entries survive
// registration.
TEST(SchemaRegistration, IdentifiersAndPlugInfo) {
  static constexpr FieldValueSpec kPlug[] = {{ValueSpec::token("Mesh"), "apiSchemaCanOnlyApplyTo"},
                                             {ValueSpec::token("yes"), "schemaKind"},
                                             {ValueSpec::token("kept"), "other"}};
  static constexpr SchemaSpec kSchemas[] = {
      {.name = "Thing_", .kind = SchemaKind::ConcreteTyped},
      {.name = "Thing2", .kind = SchemaKind::ConcreteTyped},
      {.name = "Thing_12", .extra_plug_info = kPlug, .kind = SchemaKind::ConcreteTyped},
  };
  auto b =
      SchemaRegistry::register_families(SchemaRegistry::new_tables(), SchemaFamily{"test", kSchemas, {}, {}});
  ASSERT_FALSE(b.error) << error_of(b);
  // An underscore with no digits after it is no version suffix, so the whole name is the family.
  EXPECT_EQ(b.records.at(tok("Thing_")).family, "Thing_");
  // Digits without an underscore belong to the name, and the version stays 0.
  EXPECT_EQ(b.records.at(tok("Thing2")).version, 0u);
  const SchemaRecord& versioned = b.records.at(tok("Thing_12"));
  // Thing_12 splits at the underscore into the family Thing and the version 12.
  EXPECT_EQ(versioned.family, "Thing");
  EXPECT_EQ(versioned.version, 12u);
  // A concrete schema's applicability key is not read and stays; the
  // registry's own keys go.
  EXPECT_NE(versioned.plug_info.find("apiSchemaCanOnlyApplyTo"), nullptr);
  EXPECT_EQ(versioned.plug_info.find("schemaKind"), nullptr);
  EXPECT_NE(versioned.plug_info.find("other"), nullptr);
}

// A metadata field may belong to one family alone, even when both declarations are identical as
// they are here.
TEST(SchemaRegistration, DuplicateMetadataFieldNamesBothFamilies) {
  static constexpr FieldSpec kFields[] = {{std::nullopt, "upAxis", "token", 1}};
  auto b =
      SchemaRegistry::register_families(SchemaRegistry::new_tables(), SchemaFamily{"first", {}, kFields, {}});
  b = SchemaRegistry::register_families(std::move(b), SchemaFamily{"second", {}, kFields, {}});
  // The order of registration decides which family is named first.
  EXPECT_EQ(error_of(b), "Metadata field upAxis is declared by both first and second");
  std::string debug;
  b.error->fmt_debug(debug, false);
  EXPECT_EQ(debug, "DuplicateMetadataField { field: \"upAxis\", first: \"first\", second: \"second\" }");
}

TEST(SchemaRegistration, KindDeclarationsReachTheKindRegistry) {
  // The new kind set is placed under assembly and counts as a group by way of that parent.
  static constexpr KindSpec kKinds[] = {{"set", "assembly"}};
  // Declares model again, which is built in, so the message names the built-in hierarchy as the
  // first owner.
  static constexpr KindSpec kBad[] = {{"model", std::nullopt}};
  auto good = SchemaRegistry::build(
      SchemaRegistry::register_families(SchemaRegistry::new_tables(), SchemaFamily{"test", {}, {}, kKinds}));
  ASSERT_TRUE(good);
  EXPECT_TRUE((*good)->kinds().is_group("set"));
  auto bad = SchemaRegistry::build(
      SchemaRegistry::register_families(SchemaRegistry::new_tables(), SchemaFamily{"test", {}, {}, kBad}));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(), "kind `model` is declared by the built-in hierarchy and again by `test`");
}

// Keys that differ must not feed the same bytes to the hash, so the pairs here are chosen to look
// alike when their texts are simply joined.
TEST(PrimTypeKeys, HashFeedsPresenceCountsAndTerminators) {
  // An empty fallback and no fallback have the same text. They differ because the hash is also fed
  // whether a fallback is present.
  const PrimTypeKey with_empty_fallback{tok("A"), tok(""), {}};
  const PrimTypeKey without_fallback{tok("A"), std::nullopt, {}};
  EXPECT_NE(with_empty_fallback, without_fallback);
  EXPECT_NE(hash_prim_type_key(1, 2, with_empty_fallback), hash_prim_type_key(1, 2, without_fallback));
  // X, Y and XY give the same letters in a row. The count and the terminator after each text keep
  // the two lists apart.
  const PrimTypeKey split{tok("A"), std::nullopt, {tok("X"), tok("Y")}};
  const PrimTypeKey joined{tok("A"), std::nullopt, {tok("XY")}};
  EXPECT_NE(split, joined);
  EXPECT_NE(hash_prim_type_key(1, 2, split), hash_prim_type_key(1, 2, joined));
  // Only texts are fed: a static and a shared token hash alike.
  const PrimTypeKey static_text{tf::Token::from_static("A"), std::nullopt, {tf::Token::from_static("X")}};
  const PrimTypeKey shared_text{tok("A"), std::nullopt, {tok("X")}};
  EXPECT_EQ(static_text, shared_text);
  EXPECT_EQ(hash_prim_type_key(7, 9, static_text), hash_prim_type_key(7, 9, shared_text));
  // The two leading numbers are the hash keys, and changing one of them changes the result.
  EXPECT_NE(hash_prim_type_key(7, 9, static_text), hash_prim_type_key(7, 10, static_text));
}

// Fixes the exact byte stream, so a change in the order or width of what is fed fails here even if
// the hash would still tell keys apart.
TEST(PrimTypeKeys, HashIsKeyedSipHash13) {
  // SipHash-1-3 of "A" 0xFF, 0 (8 bytes LE), 0 (8 bytes LE) with zero keys,
  // against the same bytes hashed whole.
  const uint8_t bytes[] = {'A', 0xFF, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  // Uses the same two keys, 3 and 4, that are passed to the function below. Feeding all the bytes
  // at once gives the same hash as feeding them piece by piece.
  tf::Hasher h(3, 4);
  h.update(bytes, sizeof bytes);
  EXPECT_EQ(hash_prim_type_key(3, 4, {tok("A"), std::nullopt, {}}), h.finish());
}

// Follows an applied schema name from splitting, through the lookup of its record, to the property
// names of the instance.
TEST(AppliedSchemaNames, SplitResolveAndInstanceNames) {
  // The split is at the first colon, so an instance name may hold colons of its own, as in a:b.
  // Nothing after the colon means no instance, and nothing before it gives an empty schema name,
  // which is not an error at this stage.
  struct Split {
    const char* name;
    const char* schema;
    std::optional<std::string> instance;
  } splits[] = {{"CollectionAPI", "CollectionAPI", std::nullopt},
                {"CollectionAPI:a:b", "CollectionAPI", "a:b"},
                {"CollectionAPI:", "CollectionAPI", std::nullopt},
                {":x", "", "x"}};
  for (const auto& s : splits) {
    auto [schema, instance] = split_applied_schema_name(tok(s.name));
    EXPECT_EQ(schema, s.schema) << s.name;
    EXPECT_EQ(instance ? std::optional<std::string>(instance->str()) : std::nullopt, s.instance) << s.name;
  }

  const auto r = SchemaRegistry::get();
  // The result has two levels: an empty outer value means no such schema is registered, and an
  // inner error means the schema exists but cannot be applied under this name.
  EXPECT_FALSE(resolve_applied_schema(r->records(), tok("NoSuchAPI")));
  const std::pair<const char*, const char*> errors[] = {
      {"ModelAPI", "ModelAPI is not an applied API schema"},
      {"CollectionAPI", "multiple-apply schema CollectionAPI needs an instance name"},
      {"ColorSpaceAPI:x", "single-apply schema ColorSpaceAPI takes no instance name, got x"},
  };
  for (const auto& [name, message] : errors) {
    auto resolved = resolve_applied_schema(r->records(), tok(name));
    // The outer level has to be tested first, since reading the inner one needs a value there.
    ASSERT_TRUE(resolved) << name;
    ASSERT_FALSE(*resolved) << name;
    EXPECT_EQ(resolved->error().display(), message);
  }
  auto ok = resolve_applied_schema(r->records(), tok("CollectionAPI:lights:key"));
  ASSERT_TRUE(ok && *ok);
  EXPECT_EQ((*ok)->record->identifier, "CollectionAPI");
  // Everything after the first colon is the instance, including the second colon.
  EXPECT_EQ((*ok)->instance, tok("lights:key"));

  // The placeholder is replaced where it fills a whole component, and just the first time. With an
  // x attached to it the name stays as it is, and a name without a placeholder comes back
  // unchanged.
  const std::tuple<const char*, const char*, const char*> names[] = {
      {"collection:__INSTANCE_NAME__:includes", "lights", "collection:lights:includes"},
      {"__INSTANCE_NAME__", "a:b", "a:b"},
      {"collection:__INSTANCE_NAME__:__INSTANCE_NAME__", "x", "collection:x:__INSTANCE_NAME__"},
      {"collection:__INSTANCE_NAME__x:includes", "lights", "collection:__INSTANCE_NAME__x:includes"},
      {"plain:name", "lights", "plain:name"},
  };
  for (const auto& [name_template, instance, expected] : names)
    EXPECT_EQ(SchemaRegistry::instance_property_name(name_template, instance), expected) << name_template;
}

// The two numbers form the state the entries belong to, and a lookup finds a path when both match.
// The cache holds entries for one state at a time.
TEST(PrimTypeInfoCache, CountersHideAndStoresEmpty) {
  PrimTypeInfoCache cache;
  const auto info = SchemaRegistry::get()->empty_type_info();
  const sdf::Path a = sdf::Path::from_text_unchecked("/A");
  const sdf::Path b = sdf::Path::from_text_unchecked("/B.size");
  cache.store(1, 1, a, info);
  EXPECT_EQ(cache.lookup(1, 1, a), info);
  EXPECT_EQ(cache.lookup(1, 1, b), nullptr);
  // Changing either number hides the entry, though it is still the one stored.
  EXPECT_EQ(cache.lookup(2, 1, a), nullptr);
  EXPECT_EQ(cache.lookup(1, 2, a), nullptr);
  // Storing under a new pair drops what was kept for the old one. The size stays 1 and /A is gone,
  // not carried over to the new state.
  cache.store(1, 2, b, info);
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_EQ(cache.lookup(1, 2, a), nullptr);
  EXPECT_EQ(cache.lookup(1, 2, b), info);
}

// Many paths, two kinds of information among them, and a path stored
// again: each path answers what it was last stored with.
TEST(PrimTypeInfoCache, ManyPathsKeepTheirLastStore) {
  const auto registry = SchemaRegistry::get();
  const auto empty = registry->empty_type_info();
  // Mesh is not registered here and shares the empty definition, but its info is an object of its
  // own because it keeps the type name.
  const auto mesh = registry->prim_type_info({tok("Mesh"), std::nullopt, {}});
  // If the two were the same object, the loops below could not tell an old entry from an
  // overwritten one.
  ASSERT_NE(empty, mesh);
  PrimTypeInfoCache cache;
  constexpr int kPaths = 1000;
  const auto path = [](int i) { return sdf::Path::from_text_unchecked("/P" + std::to_string(i)); };
  // The first pass gives mesh to the multiples of 3 and empty to the others.
  for (int i = 0; i < kPaths; ++i) cache.store(3, 4, path(i), i % 3 == 0 ? mesh : empty);
  // The second pass writes mesh over every even path, so 4 changes from empty to mesh, 6 is stored
  // again with the same value, and 5 is left alone.
  for (int i = 0; i < kPaths; i += 2) cache.store(3, 4, path(i), mesh);
  // Storing a path again replaces its entry, so the 500 repeated stores add nothing to the count.
  EXPECT_EQ(cache.size(), size_t{kPaths});
  for (int i = 0; i < kPaths; ++i)
    EXPECT_EQ(cache.lookup(3, 4, path(i)), i % 2 == 0 || i % 3 == 0 ? mesh : empty) << i;
  // Path 1000 is the first one that was not stored, so a full cache must still report a miss.
  EXPECT_EQ(cache.lookup(3, 4, path(kPaths)), nullptr);
  // One store with a changed second number discards all 1000 earlier entries.
  cache.store(3, 5, path(1), mesh);
  EXPECT_EQ(cache.size(), 1u);
  // Path 2 was stored under the old numbers, and none of that may show through after the switch.
  EXPECT_EQ(cache.lookup(3, 5, path(2)), nullptr);
  EXPECT_EQ(cache.lookup(3, 5, path(1)), mesh);
}

}  // namespace
}  // namespace rovuvirod::usd::usd
