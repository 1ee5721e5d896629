// Property metadata that schemas decide over authored opinions, attribute
// existence counting declared attributes, and definition-only metadata.
#include <gtest/gtest.h>

#include "rovuvirod/common/expected.h"
#include "rovuvirod/usd/objects/objects.h"
#include "stage_fixture.h"

namespace rovuvirod::usd::usd {
namespace {

using test_stage::P;
using test_stage::StageFiles;
using VT = vt::ValueType;

void write_scene(StageFiles& f) {
  f.write("/s/root.usda",
          R"(def "X" ( prepend apiSchemas = ["CollectionAPI:c", "ColorSpaceDefinitionAPI:d"] ) {
  custom uniform double colorSpaceDefinition:d:gamma = 1
  custom double extra = 1
  uniform int u = 2
  varying int v = 3
  custom rel r
  int collection:c:mode = 4
}
def "Untyped" { double d = 1 }
)");
}

std::string show(const common::Expected<std::optional<vt::Value>, Error>& r) {
  if (!r) return "error: " + r.error().display();
  if (!*r) return "none";
  const vt::Value& v = **r;
  if (const bool* b = v.get<VT::Bool>()) return *b ? "true" : "false";
  if (const tf::Token* t = v.get<VT::Token>()) return std::string(t->str());
  if (const vt::Variability* x = v.get<VT::Variability>())
    return *x == vt::Variability::Uniform ? "uniform" : "varying";
  return std::string(v.type_name());
}

TEST(PropertyMetadata, SchemaDecidesOverAuthoredOpinions) {
  StageFiles f;
  write_scene(f);
  Stage stage = f.open_stage("/s/root.usda");
  struct Case {
    const char* path;
    const char* custom;
    const char* variability;
    const char* type_name;
  } cases[] = {
      // Declared by an applied schema: authored custom, uniform and double lose.
      {"/X.colorSpaceDefinition:d:gamma", "false", "varying", "float"},
      {"/X.colorSpaceDefinition:d:redChroma", "false", "varying", "float2"},
      {"/X.collection:c:mode", "false", "uniform", "token"},
      {"/X.collection:c:includes", "false", "uniform", "none"},
      // Only authored: the composed opinions (varying is never stored).
      {"/X.extra", "true", "none", "double"},
      {"/X.u", "false", "uniform", "int"},
      {"/X.v", "false", "none", "int"},
      {"/X.r", "true", "uniform", "none"},
      {"/Untyped.d", "false", "none", "double"},
      // Nothing anywhere.
      {"/X.missing", "false", "none", "none"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const Attribute a{stage, P(c.path)};
    EXPECT_EQ(show(attribute_metadata(a, "custom")), c.custom);
    EXPECT_EQ(show(attribute_metadata(a, "variability")), c.variability);
    EXPECT_EQ(show(attribute_metadata(a, "typeName")), c.type_name);
  }
  // Any other name has no opinion here, authored or declared.
  EXPECT_EQ(show(attribute_metadata(Attribute{stage, P("/X.collection:c:mode")}, "allowedTokens")), "none");
  EXPECT_EQ(show(attribute_metadata(Attribute{stage, P("/X.extra")}, "default")), "none");
}

TEST(PropertyMetadata, ExistenceAndSchemaProperty) {
  StageFiles f;
  write_scene(f);
  Stage stage = f.open_stage("/s/root.usda");
  struct Case {
    const char* path;
    bool exists;
    bool declared;
  } cases[] = {
      {"/X.colorSpaceDefinition:d:gamma", true, true},      // authored and declared
      {"/X.colorSpaceDefinition:d:redChroma", true, true},  // declared only
      {"/X.collection:c:includeRoot", true, true},
      {"/X.collection:c:includes", false, true},  // declared, but a relationship
      {"/X.r", false, false},                     // authored relationship
      {"/X.extra", true, false},                  // authored only
      {"/X.missing", false, false},
      {"/X.collection:other:includeRoot", false, false},
      {"/Untyped.collection:c:includeRoot", false, false},
      {"/X", false, false},  // no property part
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const Attribute a{stage, P(c.path)};
    auto exists = attribute_exists(a);
    ASSERT_TRUE(exists) << exists.error().display();
    EXPECT_EQ(*exists, c.exists);
    auto declared = schema_property(a);
    ASSERT_TRUE(declared) << declared.error().display();
    ASSERT_EQ(declared->has_value(), c.declared);
    if (c.declared) {
      EXPECT_EQ((*declared)->name.str(), P(c.path).split_property()->second);
      EXPECT_NE((*declared)->info->definition().has_property((*declared)->name), nullptr);
    }
  }
}

TEST(PropertyMetadata, DefinitionMetadataReadsNoOpinion) {
  StageFiles f;
  write_scene(f);
  Stage stage = f.open_stage("/s/root.usda");
  auto allowed = definition_metadata(stage, P("/X.collection:c:mode"), "allowedTokens");
  ASSERT_TRUE(allowed && *allowed);
  const auto* tokens = (*allowed)->get<VT::TokenVec>();
  ASSERT_NE(tokens, nullptr);
  EXPECT_EQ(tokens->size(), 3u);
  // The authored double is not read: the definition's float stands.
  EXPECT_EQ(show(definition_metadata(stage, P("/X.colorSpaceDefinition:d:gamma"), "typeName")), "float");
  // A prim path reads the prim's own entry.
  // A prim path reads the prim's own entry, which API schemas alone do not make.
  EXPECT_EQ(show(definition_metadata(stage, P("/X"), "typeName")), "none");
  // Authored-only properties, untyped prims and missing fields give nothing.
  EXPECT_EQ(show(definition_metadata(stage, P("/X.extra"), "typeName")), "none");
  EXPECT_EQ(show(definition_metadata(stage, P("/Untyped.d"), "typeName")), "none");
  EXPECT_EQ(show(definition_metadata(stage, P("/X.collection:c:mode"), "documentation")), "none");
}

// The prim-level entry answers prim paths; property paths never fall back to it.
TEST(PropertyMetadata, DefinitionEntriesByPath) {
  PrimDefinition def;
  auto entry = [&](const char* name, const char* doc) {
    SpecFields spec;
    spec.fields.emplace_back(tf::Token::from_static("documentation"), vt::Value::make<VT::String>(doc));
    spec.spec_type = *name ? sdf::SpecType::Attribute : sdf::SpecType::Prim;
    auto made = def.composed_properties_path(tf::Token::from_str(name), std::move(spec), nullptr);
    ASSERT_TRUE(made);
    def.set_property(tf::Token::from_str(name), std::move(*made));
  };
  entry("", "the prim");
  entry("size", "a size");
  auto doc = [&](const char* path) -> std::string {
    std::optional<vt::Value> v = def.property_metadata(P(path), "documentation");
    if (!v) return "none";
    const std::string* text = v->get<VT::String>();
    return text ? *text : "not a string";
  };
  EXPECT_EQ(doc("/A"), "the prim");
  EXPECT_EQ(doc("/A.size"), "a size");
  EXPECT_EQ(doc("/A.other"), "none");
  EXPECT_FALSE(def.property_metadata(P("/A.size"), "default"));
}

}  // namespace
}  // namespace rovuvirod::usd::usd
