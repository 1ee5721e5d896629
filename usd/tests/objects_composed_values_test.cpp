// Values composed over several opinions: dictionaries merged key by key
// down to a block, and path expressions read in stage namespace, each
// opinion's paths made absolute at its spec's prim and carried through its
// node's map function, "%_" filled by the next weaker expression or by a
// weaker text that parses as one.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "rovuvirod/common/expected.h"
#include "rovuvirod/usd/objects/attribute.h"
#include "rovuvirod/usd/objects/objects.h"
#include "rovuvirod/usd/path/path_expression.h"
#include "stage_fixture.h"

namespace rovuvirod::usd::usd {
namespace {

using test_stage::P;
using test_stage::StageFiles;
using VT = vt::ValueType;

// Checks what a read of one attribute gives when the root layer, its sublayer and a referenced
// asset each hold an opinion. open_with writes the three layers around the fragments a test passes
// in and opens the stage; the tests then read /R.expr, and shown with the two text_of overloads
// turns the outcome into one string to compare. The path expression cases author their values in
// the layer text, while the dictionary cases open the stage first and then edit each layer's
// default in place.
std::string text_of(const vt::Value& v);

// A dictionary's entries in key order: {a=1 n={x=1}}.
std::string text_of(const vt::Dictionary& d) {
  // Going through a std::map sorts the keys, so the text does not depend on the order in which the
  // dictionary iterates. Nested dictionaries are sorted the same way, because each value passes
  // through text_of again.
  std::map<std::string, std::string> entries;
  for (const auto& [key, value] : d) entries[key] = text_of(value);
  std::string out;
  for (const auto& [key, value] : entries) out += (out.empty() ? "" : " ") + key + "=" + value;
  return "{" + out + "}";
}

std::string text_of(const vt::Value& v) {
  // Only Int and Dictionary are spelled out. Any other type shows as its type name, so two
  // different doubles would read alike here.
  if (const int* i = v.get<VT::Int>()) return std::to_string(*i);
  if (const auto* d = v.get<VT::Dictionary>()) return text_of(*d);
  return std::string(v.type_name());
}

// The attribute's default as text: an expression's text, a list of them
// joined by " | ", a dictionary, or what else the read gave.
std::string shown(const common::Expected<ResolvedValue, Error>& r) {
  // The error case has to come first, since the lines after it dereference r.
  if (!r) return "error: " + r.error().display();
  if (std::holds_alternative<ResolvedValue::NotAuthored>(r->v)) return "not authored";
  if (std::holds_alternative<ResolvedValue::Blocked>(r->v)) return "blocked";
  const vt::Value& v = std::get<vt::Value>(r->v);
  if (const auto* e = v.get<VT::PathExpression>()) return e->to_text();
  if (const auto* list = v.get<VT::PathExpressionVec>()) {
    std::string out;
    // The separator depends on the text gathered so far, not on the index. An empty expression at
    // the end therefore still leaves its " | ", as in "/R/A | /R/B | ", whereas an empty first one
    // would leave no trace.
    for (const sdf::PathExpression& e : *list) out += (out.empty() ? "" : " | ") + e.to_text();
    return out;
  }
  return text_of(v);
}

// /R references /Asset in asset.usda; the root's sublayer sits between.
Stage open_with(StageFiles& f, const char* root, const char* sub, const char* asset) {
  // The fragments land inside the prim's braces, so each must be a body of property or variant set
  // statements, or empty. Strength runs root, sub, asset, the order of the parameters.
  f.write("/s/root.usda", std::string("(\n  subLayers = [@sub.usda@]\n)\n") +
                              "def \"R\" ( references = @asset.usda@</Asset> ) {\n" + root + "\n}\n");
  f.write("/s/sub.usda", std::string("over \"R\" {\n") + sub + "\n}\n");
  f.write("/s/asset.usda", std::string("def \"Asset\" (\n  variants = { string v = \"a\" }\n") +
                               "  prepend variantSets = \"v\"\n) {\n" + asset + "\n}\n");
  return f.open_stage("/s/root.usda");
}

TEST(ComposedValues, AnExpressionInAReferencedLayerReadsInStageNamespace) {
  StageFiles f;
  Stage stage = open_with(f, "", "", "pathExpression expr = \"/Asset/Child\"");
  EXPECT_EQ(shown(composition::read_attribute_value(stage, P("/R.expr"), std::nullopt)), "/R/Child");
  // No time samples are authored, so a read at time 1 falls back to the default and must map its
  // paths in the same way.
  EXPECT_EQ(shown(composition::read_attribute_value(stage, P("/R.expr"), 1.0)), "/R/Child");
  // The composed "default" field maps the same way.
  auto field = stage.composed_field(P("/R.expr"), "default");
  // Two layers are checked: the read succeeded, and it found a value. Only then may the value be
  // dereferenced twice.
  ASSERT_TRUE(field && *field);
  EXPECT_EQ((*field)->get<VT::PathExpression>()->to_text(), "/R/Child");
  // So does a value read through an attribute query, and the fallback step.
  AttributeQuery query(stage, P("/R.expr"));
  EXPECT_EQ(shown(query.get(0)), "/R/Child");
  auto settled =
      value_or_fallback(Attribute{stage, P("/R.expr")},
                        composition::read_attribute_value(stage, P("/R.expr"), std::nullopt).value());
  ASSERT_TRUE(settled && *settled);
  EXPECT_EQ((*settled)->get<VT::PathExpression>()->to_text(), "/R/Child");
}

TEST(ComposedValues, WeakerOpinionsFillTheWeakerReference) {
  struct Case {
    const char* name;
    const char* root;
    const char* sub;
    const char* asset;
    const char* want;
  } cases[] = {
      {"relative to the spec's prim", "", "", "pathExpression expr = \"Child\"", "/R/Child"},
      {"inside a variant of the asset", "", "",
       "variantSet \"v\" = {\n  \"a\" { pathExpression expr = \"Child\" }\n}", "/R/Child"},
      {"in the root stack", "pathExpression expr = \"Child\"", "", "", "/R/Child"},
      {"a weaker expression in place of %_", "pathExpression expr = \"/R/A + %_\"", "",
       "pathExpression expr = \"/Asset/B\"", "/R/A + /R/B"},
      {"a weaker string that parses", "pathExpression expr = \"%_\"", "", "string expr = \"/Asset/B\"",
       "/R/B"},
      {"a weaker token that parses", "pathExpression expr = \"%_\"", "", "token expr = \"B\"", "/R/B"},
      {"a weaker string that does not parse is passed over", "pathExpression expr = \"%_\"",
       "string expr = \"/A +\"", "pathExpression expr = \"/Asset/C\"", "/R/C"},
      {"the substitute's own %_ reaches further", "pathExpression expr = \"/R/A + %_\"",
       "pathExpression expr = \"/R/B + %_\"", "pathExpression expr = \"/Asset/C\"", "/R/A + (/R/B + /R/C)"},
      {"nothing weaker keeps %_", "pathExpression expr = \"Child + %_\"", "", "", "/R/Child + %_"},
      {"no %_ ends the walk", "pathExpression expr = \"/R/A\"", "", "pathExpression expr = \"/Asset/B\"",
       "/R/A"},
      {"outside every arc's namespace", "", "", "pathExpression expr = \"/Elsewhere\"", ""},
      {"one part outside", "", "", "pathExpression expr = \"/Elsewhere + /Asset/In\"", "/R/In"},
      {"the empty expression", "", "", "pathExpression expr = \"\"", ""},
      {"a list of expressions", "", "", "pathExpression[] expr = [\"/Asset/A\", \"B\", \"/Elsewhere\"]",
       "/R/A | /R/B | "},
  };
  // Every case writes the same three paths, so each gets a StageFiles of its own and no layer
  // carries over.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StageFiles f;
    Stage stage = open_with(f, c.root, c.sub, c.asset);
    // With "/R/A + %_" in the root, "/R/B + %_" in the sublayer and "/Asset/C" in the asset, the
    // first %_ takes the sublayer's expression, whose own %_ takes the asset's, mapped to /R/C.
    // The substitute stays grouped: "/R/A + (/R/B + /R/C)".
    EXPECT_EQ(shown(composition::read_attribute_value(stage, P("/R.expr"), std::nullopt)), c.want);
  }
}

vt::Value dictionary(std::vector<std::pair<std::string, vt::Value>> entries) {
  vt::Dictionary d;
  for (auto& [key, value] : entries) d.insert(key, std::move(value));
  return vt::Value::make<VT::Dictionary>(std::move(d));
}

TEST(ComposedValues, DictionariesMergeWithWeakerDictionariesDownToABlock) {
  const auto one = vt::Value::make<VT::Int>(1);
  const auto two = vt::Value::make<VT::Int>(2);
  const auto block = vt::Value::make<VT::ValueBlock>();
  struct Case {
    const char* name;
    // The position in this list picks the layer, so the order must match that of the sites below,
    // and a case can hold three values at most.
    std::vector<vt::Value> values;  // root, sub, asset
    const char* want;
  } cases[] = {
      {"a value between dictionaries is passed over",
       {dictionary({{"a", one}, {"n", dictionary({{"x", one}})}}), vt::Value::make<VT::Double>(2),
        dictionary({{"a", two}, {"b", two}, {"n", dictionary({{"y", two}})}})},
       "{a=1 b=2 n={x=1 y=2}}"},
      {"a block ends the merge", {dictionary({{"a", one}}), block, dictionary({{"b", two}})}, "{a=1}"},
      {"a block as the strongest opinion",
       {block, dictionary({{"a", one}}), dictionary({{"b", two}})},
       "not authored"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StageFiles f;
    // The double is a placeholder: it gives each layer an expr spec whose default can then be
    // replaced by a value of any type, including one that disagrees with the declared type.
    Stage stage = open_with(f, "double expr = 0", "double expr = 0", "double expr = 0");
    // Composed once, so that the stage holds the referenced layer edited below.
    ASSERT_TRUE(composition::read_attribute_value(stage, P("/R.expr"), std::nullopt));
    // The asset's site is /Asset.expr, because an edit addresses the layer's own namespace and not
    // the stage's.
    const std::pair<const char*, const char*> sites[] = {
        {"/s/root.usda", "/R.expr"}, {"/s/sub.usda", "/R.expr"}, {"/s/asset.usda", "/Asset.expr"}};
    for (size_t i = 0; i < c.values.size(); ++i) {
      LayerEdit edit(f.open(sites[i].first));
      edit.data().set_field(P(sites[i].second), "default", c.values[i]);
      edit.commit();
    }
    // The stage is not reopened, so this read also relies on the committed edits being visible
    // through it. In the first case the root gives a=1 and n.x=1, the sublayer's double is
    // skipped, and the asset adds b=2 and n.y=2, while its a=2 loses to the stronger a.
    EXPECT_EQ(shown(composition::read_attribute_value(stage, P("/R.expr"), std::nullopt)), c.want);
  }
}

}  // namespace
}  // namespace rovuvirod::usd::usd
