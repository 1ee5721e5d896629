// The generated registry over usd, usdGeom, usdShade and usdSkel.
#include <gtest/gtest.h>

#include <thread>

#include "rovuvirod/usd/tf/text.h"
#include "rovuvirod/usd_schemas/registration.h"

namespace rovuvirod::usd_schemas::lib {
namespace {

namespace tf = ::rovuvirod::usd::tf;
namespace vt = ::rovuvirod::usd::vt;
namespace uu = ::rovuvirod::usd::usd;
using VT = vt::ValueType;

// Copies the texts into strings in the order given, so comparisons check the order as well and
// gtest can print a mismatch readably.
std::vector<std::string> texts(const std::vector<tf::Token>& tokens) {
  std::vector<std::string> out;
  for (const auto& t : tokens) out.emplace_back(t.str());
  return out;
}

tf::Token tok(std::string_view s) {
  return tf::Token::from_str(s);
}

// Both threads may be the first to ask for the registry. Each writes its own pointer, and the
// pointers are read only after both joins, so the test itself needs no lock.
TEST(GeneratedRegistry, OneRegistryPerProcessAcrossThreads) {
  std::shared_ptr<const uu::SchemaRegistry> a, b;
  std::thread t1([&] { a = generated_registry(); });
  std::thread t2([&] { b = generated_registry(); });
  t1.join();
  t2.join();
  EXPECT_EQ(a.get(), b.get());
  EXPECT_EQ(a.get(), generated_registry().get());
  // The generated registry is a separate object from the one SchemaRegistry::get returns, so code
  // that needs the generated types has to ask for the right one.
  EXPECT_NE(a.get(), uu::SchemaRegistry::get().get());
}

TEST(GeneratedRegistry, AncestryAndFamilyVersions) {
  const auto r = generated_registry();
  const auto* mesh = r->ancestry("Mesh");
  ASSERT_NE(mesh, nullptr);
  std::vector<std::string> names;
  for (const auto& t : *mesh) names.emplace_back(t.str());
  // Sorted because the test leaves the order of the ancestry open. The set includes the type
  // itself as well as its bases.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Boundable", "Gprim", "Imageable", "Mesh", "PointBased",
                                             "SchemaBase", "Typed", "Xformable"}));
  EXPECT_TRUE(r->derives_from("SkelRoot", "Boundable"));  // a base in another family
  EXPECT_FALSE(r->derives_from("Mesh", "Xform"));
  // An unknown name does not derive from anything, itself included, so this call can also be made
  // with names that were never registered.
  EXPECT_FALSE(r->derives_from("NoSuchType", "NoSuchType"));
  // Left unsorted on purpose: the highest version comes first, with "Cylinder_1" as version 1
  // before the unsuffixed "Cylinder" as version 0.
  EXPECT_EQ(texts(*r->family_versions("Cylinder")), (std::vector<std::string>{"Cylinder_1", "Cylinder"}));
  EXPECT_EQ(texts(*r->family_versions("Capsule")), (std::vector<std::string>{"Capsule_1", "Capsule"}));
  EXPECT_EQ(texts(*r->family_versions("Mesh")), std::vector<std::string>{"Mesh"});
  const auto* cylinder1 = r->find_record("Cylinder_1");
  ASSERT_NE(cylinder1, nullptr);
  EXPECT_EQ(cylinder1->family, "Cylinder");
  EXPECT_EQ(cylinder1->version, 1u);
  EXPECT_EQ(r->find_record("Cylinder")->version, 0u);
}

TEST(GeneratedRegistry, FieldFallbacksOnlyForLayerFields) {
  const auto r = generated_registry();
  ASSERT_NE(r->field_fallback("upAxis"), nullptr);
  EXPECT_EQ(*r->field_fallback("upAxis"), vt::Value::make<VT::Token>(tok("Y")));
  ASSERT_NE(r->field_fallback("metersPerUnit"), nullptr);
  EXPECT_EQ(*r->field_fallback("metersPerUnit"), vt::Value::make<VT::Double>(0.01));
  // A null here does not mean that the field has no fallback. The definition still holds Int 1;
  // only the lookup meant for layer fields leaves it out.
  EXPECT_EQ(r->field_fallback("elementSize"), nullptr);  // applies to attributes
  ASSERT_NE(r->find_field_definition("elementSize"), nullptr);
  EXPECT_EQ(*r->find_field_definition("elementSize")->fallback, vt::Value::make<VT::Int>(1));
  EXPECT_EQ(r->field_fallback("inactiveIds"), nullptr);  // no fallback
  EXPECT_EQ(r->field_fallback("renderSettingsPrimPath"), nullptr);
  const auto* inactive = r->find_field_definition("inactiveIds");
  ASSERT_NE(inactive, nullptr);
  // A type name that the value types do not know is kept as text, so the definition survives and
  // the name can still be read back.
  ASSERT_NE(inactive->value_type.unregistered(), nullptr);  // "int64listop" is no value-type name
  EXPECT_EQ(*inactive->value_type.unregistered(), "int64listop");
  EXPECT_EQ(inactive->family, "usdGeom");
}

TEST(GeneratedRegistry, DefinitionsWithFallbacks) {
  const auto r = generated_registry();
  const auto plane = r->typed_definition("Plane");
  ASSERT_NE(plane, nullptr);
  const auto* double_sided = plane->has_property(std::string_view("doubleSided"));
  ASSERT_NE(double_sided, nullptr);
  EXPECT_EQ(*plane->spec_field(*double_sided, "default"), vt::Value::make<VT::Bool>(true));
  // An abstract type has no definition of its own to hand out, so callers must check for null
  // before they look up properties.
  EXPECT_EQ(r->typed_definition("Imageable"), nullptr);  // abstract
  const auto subset = r->typed_definition("GeomSubset");
  const auto* family = subset->has_property(std::string_view("familyName"));
  ASSERT_NE(family, nullptr);
  EXPECT_EQ(*subset->spec_field(*family, "default"), vt::Value::make<VT::Token>(tok("")));
  const auto node_def = r->api_definition("NodeDefAPI");
  const auto* id = node_def->has_property(std::string_view("info:id"));
  ASSERT_NE(id, nullptr);
  // The property exists but has no fallback, which shows as a null field and not as an empty
  // value. Both pointers need their own check.
  EXPECT_EQ(node_def->spec_field(*id, "default"), nullptr);

  // Shader carries NodeDefAPI's properties and names it once.
  const auto shader = r->typed_definition("Shader");
  ASSERT_NE(shader, nullptr);
  EXPECT_EQ(texts(shader->applied_api_schemas()), std::vector<std::string>{"NodeDefAPI"});
  EXPECT_EQ(texts(shader->property_names()),
            (std::vector<std::string>{"info:id", "info:implementationSource"}));
  // The count includes inherited properties and changes whenever the tables of Mesh or one of its
  // bases do. The composed definition below starts from the same 25.
  EXPECT_EQ(r->typed_definition("Mesh")->property_names().size(), 25u);
}

// Builds a definition from a type and its applied schemas. The part after the colon in
// "CollectionAPI:lights" is an instance name, and it becomes part of the property names, as in
// "collection:lights:mode".
TEST(GeneratedRegistry, PrimTypeInfoComposesAppliedSchemas) {
  const auto r = generated_registry();
  auto info = r->prim_type_info({tok("Mesh"), std::nullopt, {tok("CollectionAPI:lights"), tok("MotionAPI")}});
  EXPECT_EQ(info->schema_type_name(), "Mesh");
  const auto& def = info->definition();
  EXPECT_EQ(texts(def.applied_api_schemas()),
            (std::vector<std::string>{"CollectionAPI:lights", "MotionAPI"}));
  const auto* mode = def.has_property(std::string_view("collection:lights:mode"));
  ASSERT_NE(mode, nullptr);
  EXPECT_EQ(*def.spec_field(*mode, "default"), vt::Value::make<VT::Token>(tok("automatic")));
  EXPECT_NE(def.has_property(std::string_view("motion:blurScale")), nullptr);
  EXPECT_NE(def.has_property(std::string_view("points")), nullptr);
  // Mesh brings 25 properties and the two applied schemas 7 and 3, so 35 in all. The plain sum
  // holds only because no name occurs twice.
  EXPECT_EQ(def.property_names().size(), 25u + 7u + 3u);
  // The merged names are in dictionary order as a whole, not one schema after another. The check
  // must use the same comparison as the registry, since a plain string comparison can order names
  // differently.
  EXPECT_TRUE(std::is_sorted(
      def.property_names().begin(), def.property_names().end(),
      [](const tf::Token& a, const tf::Token& b) { return tf::dictionary_less_than(a.str(), b.str()); }));
  // The same key gives the same shared info; the typed definition stays as it was.
  EXPECT_EQ(
      info.get(),
      r->prim_type_info({tok("Mesh"), std::nullopt, {tok("CollectionAPI:lights"), tok("MotionAPI")}}).get());
  EXPECT_EQ(r->typed_definition("Mesh")->has_property(std::string_view("motion:blurScale")), nullptr);
  // Without applied schemas the typed definition itself is shared.
  EXPECT_EQ(r->prim_type_info({tok("Mesh"), std::nullopt, {}})->shared_definition(),
            r->typed_definition("Mesh"));
}

}  // namespace
}  // namespace rovuvirod::usd_schemas::lib
