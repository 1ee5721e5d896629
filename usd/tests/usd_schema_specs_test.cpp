// The registry-independent steps of schema spec building.
#include "rovuvirod/usd/usd/schema_specs.h"

#include <gtest/gtest.h>

#include "rovuvirod/usd/sdf/spec.h"

namespace rovuvirod::usd::usd {
namespace {

using VT = vt::ValueType;

// Copies the token texts into owned strings, in order, so that the expectations below can be
// written as plain string lists.
std::vector<std::string> texts(const std::vector<tf::Token>& tokens) {
  std::vector<std::string> out;
  for (const auto& t : tokens) out.emplace_back(t.str());
  return out;
}

TEST(SchemaSpecs, NamesAndVersions) {
  EXPECT_EQ(instance_template_name("BarAPI").str(), "BarAPI:__INSTANCE_NAME__");
  // With no type name the placeholder stands alone and the joining colon is left out.
  EXPECT_EQ(instance_template_name("").str(), "__INSTANCE_NAME__");
  using Split = std::pair<std::string_view, std::optional<std::string_view>>;
  // A version is a run of digits after an underscore, and both must be there. "CollectionAPI_2"
  // splits, while "A_" has no digits and "X2" has no underscore, so those two stay whole with no
  // version. An underscore at the very start still splits and leaves an empty name before "7".
  EXPECT_EQ(split_identifier_version("CollectionAPI_2"), (Split{"CollectionAPI", "2"}));
  EXPECT_EQ(split_identifier_version("Mesh"), (Split{"Mesh", std::nullopt}));
  EXPECT_EQ(split_identifier_version("A_"), (Split{"A_", std::nullopt}));
  EXPECT_EQ(split_identifier_version("X2"), (Split{"X2", std::nullopt}));
  EXPECT_EQ(split_identifier_version("_7"), (Split{"", "7"}));
}

TEST(SchemaSpecs, ClassPrimFields) {
  sdf::Data specs;
  const sdf::Path prim = sdf::Path::from_text_unchecked("/FooAPI");
  specs.create_spec(prim, sdf::SpecType::Prim);
  EXPECT_TRUE(read_property_children(specs, prim).empty());
  // A field of the wrong type reads like a missing one: an empty list and no error.
  specs.set_field(prim, "propertyChildren", vt::Value::make<VT::String>("not a list"));
  EXPECT_TRUE(read_property_children(specs, prim).empty());
  specs.set_field(prim, "propertyChildren",
                  vt::Value::make<VT::TokenVec>(std::vector<tf::Token>{tf::Token::from_str("size")}));
  EXPECT_EQ(texts(read_property_children(specs, prim)), std::vector<std::string>{"size"});
  EXPECT_FALSE(sdf::spec_field_by_key(specs, prim, sdf::FieldKey::CustomData));
  // An empty list is still a stored value, so the lookup by key must find it, unlike customData,
  // which was never set.
  specs.set_field(prim, "propertyOrder", vt::Value::make<VT::TokenVec>());
  auto order = sdf::spec_field_by_key(specs, prim, sdf::FieldKey::PropertyOrder);
  ASSERT_TRUE(order);
  EXPECT_TRUE(order->is<VT::TokenVec>());
}

TEST(SchemaSpecs, PlugInfoNameLists) {
  vt::Dictionary info;
  info.insert("apiSchemaAutoApplyTo",
              vt::Value::make<VT::StringVec>(std::vector<std::string>{"Mesh", "Xform"}));
  info.insert("apiSchemaCanOnlyApplyTo", vt::Value::make<VT::String>("Mesh"));
  std::vector<tf::Token> auto_apply;
  ASSERT_TRUE(read_plug_info_names(info, auto_apply, "apiSchemaAutoApplyTo"));
  EXPECT_EQ(texts(auto_apply), (std::vector<std::string>{"Mesh", "Xform"}));
  std::vector<tf::Token> only;
  auto bad = read_plug_info_names(info, only, "apiSchemaCanOnlyApplyTo");
  // A lone String is not taken as a list of one name. The read fails and leaves the output empty.
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(), "plug info apiSchemaCanOnlyApplyTo must be a list of names, not a String");
  EXPECT_TRUE(only.empty());
  // The same key failed just above with an empty output. A name already in the vector makes the
  // call succeed in spite of the bad value.
  std::vector<tf::Token> kept{tf::Token::from_str("Kept")};
  ASSERT_TRUE(read_plug_info_names(info, kept, "apiSchemaCanOnlyApplyTo"));  // already holds names: not read
  EXPECT_EQ(texts(kept), std::vector<std::string>{"Kept"});
  std::vector<tf::Token> missing;
  ASSERT_TRUE(read_plug_info_names(info, missing, "apiSchemaAllowedInstanceNames"));
  EXPECT_TRUE(missing.empty());

  vt::Dictionary lod, empty, bad_entry;
  lod.insert("apiSchemaCanOnlyApplyTo",
             vt::Value::make<VT::TokenVec>(std::vector<tf::Token>{tf::Token::from_str("Mesh")}));
  empty.insert("apiSchemaCanOnlyApplyTo", vt::Value::make<VT::TokenVec>());
  vt::Dictionary instances;
  instances.insert("lod", vt::Value::make<VT::Dictionary>(lod));
  instances.insert("none", vt::Value::make<VT::Dictionary>(empty));
  instances.insert("text", vt::Value::make<VT::String>("skipped"));
  info.insert("apiSchemaInstances", vt::Value::make<VT::Dictionary>(instances));
  const vt::Value* found = find_api_schema_instances(info);
  ASSERT_NE(found, nullptr);
  auto read = read_api_schema_instances(*found);
  ASSERT_TRUE(read);
  // One of the three entries survives: "none" holds an empty list and "text" is not a dictionary,
  // so both are dropped without an error.
  ASSERT_EQ(read->size(), 1u);
  EXPECT_EQ(texts(read->at("lod")), std::vector<std::string>{"Mesh"});
  // A value that is no dictionary at all gives an empty map, not a failure.
  EXPECT_TRUE(read_api_schema_instances(vt::Value::make<VT::Int>(1))->empty());
  // Inside an instance's dictionary a list of the wrong type is an error, and it fails the whole
  // read instead of being skipped as "text" was.
  bad_entry.insert("apiSchemaCanOnlyApplyTo", vt::Value::make<VT::Int>(3));
  vt::Dictionary broken;
  broken.insert("x", vt::Value::make<VT::Dictionary>(bad_entry));
  EXPECT_FALSE(read_api_schema_instances(vt::Value::make<VT::Dictionary>(broken)));
}

}  // namespace
}  // namespace rovuvirod::usd::usd
