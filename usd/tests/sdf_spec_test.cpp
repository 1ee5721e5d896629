// Spec creation and the commit comparison, over the in-memory store.
#include "rovuvirod/usd/sdf/spec.h"

#include <gtest/gtest.h>

#include "rovuvirod/usd/sdf/commit.h"
#include "rovuvirod/usd/sdf/layer_store.h"
#include "rovuvirod/usd/vt/debug.h"

namespace rovuvirod::usd::sdf {
namespace {

using VT = vt::ValueType;

Path P(std::string_view t) {
  return Path::from_text_unchecked(t);
}

vt::Value tokens(std::vector<std::string_view> names) {
  std::vector<tf::Token> out;
  for (auto n : names) out.push_back(tf::Token::from_str(n));
  return vt::Value::make<VT::TokenVec>(std::move(out));
}

// "<path> <type> field=value ...;" for every spec.
std::string dump(const LayerData& d) {
  std::string out;
  for (const Path& p : d.spec_paths()) {
    out += std::string(p.str()) + " " + std::string(name(*d.spec_type(p)));
    const std::vector<std::string> fields = d.list_fields(p).value_or(std::vector<std::string>());
    for (const std::string& f : fields)
      out += " " + f + "=" + vt::value_debug_text(**d.get_field(p, f).value());
    out += ";";
  }
  return out;
}

std::string create_error(Data& d, std::string_view path) {
  auto r = Layer::create_prim_spec(d, P(path));
  return r ? "ok" : r.error().display();
}

TEST(SpecCreation, PrimSpecsWithTheirAncestors) {
  Data d;
  ASSERT_TRUE(Layer::create_prim_spec(d, P("/A/B")));
  EXPECT_EQ(dump(d),
            "/ PseudoRoot primChildren=TokenVec([\"A\"]);"
            "/A Prim specifier=Specifier(Over) primChildren=TokenVec([\"B\"]);"
            "/A/B Prim specifier=Specifier(Over);");
  const std::string before = dump(d);
  ASSERT_TRUE(Layer::create_prim_spec(d, P("/A/B")));  // nothing changes
  EXPECT_EQ(dump(d), before);

  Data v;
  ASSERT_TRUE(Layer::create_prim_spec(v, P("/A{v=x}B")));
  EXPECT_EQ(dump(v),
            "/ PseudoRoot primChildren=TokenVec([\"A\"]);"
            "/A Prim specifier=Specifier(Over) variantSetChildren=TokenVec([\"v\"]);"
            "/A{v=x} Variant primChildren=TokenVec([\"B\"]);"
            "/A{v=x}B Prim specifier=Specifier(Over);"
            "/A{v=} VariantSet variantChildren=TokenVec([\"x\"]);");
}

TEST(SpecCreation, RefusalsLeaveTheDataUnchanged) {
  struct Case {
    std::string_view path, error;
  } cases[] = {
      {"/", "path / is not valid here: expected absolute non-root prim path"},
      {"A/B", "path A/B is not valid here: expected absolute non-root prim path"},
      {"", "path  is not valid here: expected absolute non-root prim path"},
      {"/A.b", "path /A.b is not valid here: expected prim path, got property path"},
      {"/A{v=}", "path /A{v=} is not valid here: variant selection is not a valid variant identifier"},
      {"/A{=x}", "path /A{=x} is not valid here: variant set name is not a valid variant identifier"},
      {"/1A", "path /1A is not valid here: prim path component is not a USD identifier"},
  };
  for (const Case& c : cases) {
    Data d;
    EXPECT_EQ(create_error(d, c.path), c.error);
    EXPECT_EQ(d.size(), 0u) << c.path;
  }
  Data attr;
  attr.create_spec(P("/A"), SpecType::Attribute);
  EXPECT_EQ(create_error(attr, "/A/B"),
            "path /A is not valid here: spec exists with an incompatible SpecType");
  EXPECT_EQ(attr.size(), 1u);
  Data wrong_list;
  wrong_list.create_spec(Path::absolute_root(), SpecType::PseudoRoot);
  wrong_list.set_field(Path::absolute_root(), "primChildren",
                       vt::Value::make<VT::Token>(tf::Token::from_str("A")));
  EXPECT_EQ(create_error(wrong_list, "/A"),
            "path / is not valid here: child-list field exists with non-TokenVec value");
  Data prim_root;
  prim_root.create_spec(Path::absolute_root(), SpecType::Prim);
  EXPECT_EQ(create_error(prim_root, "/A"),
            "path / is not valid here: root spec exists with a non-PseudoRoot SpecType");
}

TEST(SpecCreation, PropertySpecs) {
  Data d;
  ASSERT_TRUE(Layer::create_property_spec(d, P("/A.b"), SpecType::Attribute, tf::Token::from_str("float"),
                                          vt::Variability::Varying, false));
  EXPECT_EQ(dump(d),
            "/ PseudoRoot primChildren=TokenVec([\"A\"]);"
            "/A Prim specifier=Specifier(Over) propertyChildren=TokenVec([\"b\"]);"
            "/A.b Attribute typeName=Token(\"float\");");
  ASSERT_TRUE(Layer::create_property_spec(d, P("/A.primvars:st"), SpecType::Attribute, std::nullopt,
                                          vt::Variability::Uniform, true));
  EXPECT_EQ(read_variability_field(d, P("/A.primvars:st")), vt::Variability::Uniform);
  EXPECT_EQ(read_variability_field(d, P("/A.b")), vt::Variability::Varying);
  auto error = [&](std::string_view path) {
    auto r = Layer::create_property_spec(d, P(path), SpecType::Relationship, std::nullopt,
                                         vt::Variability::Varying, false);
    return r ? "ok" : r.error().display();
  };
  EXPECT_EQ(error("/A.a::b"),
            "path /A.a::b is not valid here: property name must be a colon-separated identifier");
  EXPECT_EQ(error("/A.b"), "path /A.b is not valid here: a property spec already exists here");
  EXPECT_EQ(error("/A"), "path /A is not valid here: expected property path");
  EXPECT_EQ(error("/1.x"), "path /1 is not valid here: prim path component is not a USD identifier");
}

TEST(CommitComparison, FieldsAndFlagsPerSpec) {
  Data base;
  base.create_spec(P("/A"), SpecType::Prim);
  base.set_field(P("/A"), "primChildren", tokens({"a", "b"}));
  base.set_field(P("/A"), "kind", vt::Value::make<VT::Token>(tf::Token::from_str("group")));
  SpecChangeSummary s;
  s.record_field(base, P("/A"), "primChildren", tokens({"b", "a"}));
  EXPECT_EQ(s.fields.at("primChildren"), kFieldReordered);
  EXPECT_EQ(s.flags, kPrimOrderChanged);
  s.record_field(base, P("/A"), "kind", vt::Value::make<VT::Token>(tf::Token::from_str("group")));  // equal
  EXPECT_FALSE(s.fields.contains("kind"));
  s.record_field(base, P("/A"), "kind", vt::Value::make<VT::Token>(tf::Token::from_str("model")));
  EXPECT_EQ(s.fields.at("kind"), kFieldChanged);
  s.record_field(base, P("/A"), "targetPaths", vt::Value::make<VT::Bool>(true));
  EXPECT_EQ(s.fields.at("targetPaths"), kFieldAdded);
  s.record_field(base, P("/A"), "targetPaths", vt::Value::make<VT::Bool>(false));
  EXPECT_EQ(s.fields.at("targetPaths"), kFieldAdded);  // stays 0
  EXPECT_EQ(s.flags, kPrimOrderChanged | kTargetPathsRecorded);

  SpecChangeSummary t;
  t.record_field(base, P("/A"), "primChildren", tokens({"a", "c"}));
  EXPECT_EQ(t.fields.at("primChildren"), kFieldChanged);
  EXPECT_EQ(t.flags, 0);
  t.record_field(base, P("/A"), "primChildren", tokens({"b", "a"}));
  EXPECT_EQ(t.fields.at("primChildren"), kFieldChanged);  // a recorded mode stays unless the new one is 0
  SpecChangeSummary u;
  base.set_field(P("/A"), "primChildren", tokens({"a", "a", "b"}));
  u.record_field(base, P("/A"), "primChildren", tokens({"a", "b", "b"}));
  EXPECT_EQ(u.fields.at("primChildren"), kFieldReordered);  // same length, same names
  t.record_field(base, P("/A"), "kind", vt::Value::make<VT::Bool>(true));
  t.record_field(base, P("/A"), "propertyOrder", tokens({"x"}));
  t.flags |= u.flags;
  EXPECT_EQ(t.flags, kPrimOrderChanged | kPropertyOrderChanged);
  std::string order;
  for (const auto& [name, mode] : t.fields) order += name + ",";
  EXPECT_EQ(order, "kind,primChildren,propertyOrder,");

  Data kinds;
  kinds.create_spec(P("/Def"), SpecType::Prim);
  kinds.set_field(P("/Def"), "specifier", vt::Value::make<VT::Specifier>(vt::Specifier::Class));
  kinds.create_spec(P("/Over"), SpecType::Prim);
  kinds.create_spec(P("/Over.x"), SpecType::Relationship);
  EXPECT_EQ(spec_kind_bits(kinds, P("/Def")), kHeldDefPrim);
  EXPECT_EQ(spec_kind_bits(kinds, P("/Over")), kHeldOverPrim);
  EXPECT_EQ(spec_kind_bits(kinds, P("/Over.x")), kHeldProperty);
  EXPECT_EQ(spec_kind_bits(kinds, P("/None")), std::nullopt);
  EXPECT_EQ(fields_without_specifier(kinds, P("/Def")), std::vector<std::string>{});
  EXPECT_EQ(fields_without_specifier(kinds, P("/None")), std::vector<std::string>{});
}

}  // namespace
}  // namespace rovuvirod::usd::sdf
