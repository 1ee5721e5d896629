// The index cache over text layers: ancestors first, prototype roots,
// property specs and property-type conflicts, composed fields.
#include "rovuvirod/usd/pcp/index_cache.h"

#include <gtest/gtest.h>

#include "layer_stack_fixture.h"

namespace rovuvirod::usd::pcp {
namespace {

using test_stage::Stage;
using VT = vt::ValueType;

Path P(std::string_view t) {
  return Path::from_text_unchecked(t);
}

TEST(IndexCache, AncestorsFirstOnceEach) {
  Stage s;
  s.write("/s/root.usda", "def \"A\" {\n def \"B\" {\n  def \"C\" {}\n }\n}\n");
  auto g = s.compose("/s/root.usda");
  LoadRules rules;
  IndexCache cache(rules);
  EXPECT_TRUE(cache.ensure_prim_index(*g, P("/A/B/C")).has_value());
  EXPECT_EQ(cache.computed_count, 3u);
  for (const char* p : {"/A", "/A/B", "/A/B/C"}) EXPECT_NE(cache.find_entry(P(p)), nullptr) << p;
  EXPECT_EQ(cache.find_entry(P("/")), nullptr);
  EXPECT_EQ(cache.prim_revision, 3u);
  EXPECT_EQ(cache.find_entry(P("/A"))->revision, 1u);
  EXPECT_EQ(cache.find_entry(P("/A/B/C"))->instance_state, 0);

  EXPECT_TRUE(cache.ensure_prim_index(*g, P("/A/B/C")).has_value());
  EXPECT_TRUE(cache.ensure_prim_index(*g, Path::empty()).has_value());
  EXPECT_EQ(cache.computed_count, 3u);
  EXPECT_EQ(cache.entry(P("/A/B")).graph.size(), 2u);
  EXPECT_TRUE(cache.entry(P("/Elsewhere")).graph.empty());

  EXPECT_TRUE(cache.ensure_prim_index(*g, P("/")).has_value());
  EXPECT_NE(cache.find_entry(P("/")), nullptr);
}

TEST(IndexCache, PrototypeRootsAndTheirScopes) {
  Stage s;
  s.write("/s/root.usda", "def \"A\" {}\n");
  auto g = s.compose("/s/root.usda");
  LoadRules rules;
  IndexCache cache(rules);
  struct Case {
    const char* path;
    bool unregistered;
  } cases[] = {{"/__Prototype_7/A", true}, {"/__Prototype_", true},     {"/__Prototype_1.x", true},
               {"/__Prototyp", false},     {"/A/__Prototype_1", false}, {"", false}};
  for (const Case& c : cases)
    EXPECT_EQ(cache.names_unregistered_prototype(P(c.path)), c.unregistered) << c.path;

  EXPECT_TRUE(cache.ensure_prim_index(*g, P("/__Prototype_1/A")).has_value());
  EXPECT_EQ(cache.find_entry(P("/__Prototype_1/A")), nullptr);
  EXPECT_EQ(cache.computed_count, 0u);

  LoadRules own;
  own.rules[P("/A")] = LoadRules::kNone;
  EXPECT_EQ(cache.register_prototype(own), P("/__Prototype_1"));
  EXPECT_FALSE(cache.names_unregistered_prototype(P("/__Prototype_1/A")));
  EXPECT_EQ(cache.prototype_root_of(P("/__Prototype_1/A/B")), P("/__Prototype_1"));
  auto scope = cache.prototype_scope_of(P("/__Prototype_1/A/B"));
  EXPECT_TRUE(scope.under_prototype);
  EXPECT_EQ(scope.path, P("/A/B"));
  EXPECT_EQ(scope.load_rules->load_state(scope.path), 2);
  EXPECT_EQ(cache.prototype_scope_of(P("/__Prototype_1")).path, P("/"));
  auto plain = cache.prototype_scope_of(P("/A"));
  EXPECT_FALSE(plain.under_prototype);
  EXPECT_EQ(plain.load_rules, &rules);

  EXPECT_TRUE(cache.ensure_prim_index(*g, P("/__Prototype_1/A")).has_value());
  EXPECT_NE(cache.find_entry(P("/__Prototype_1/A")), nullptr);
}

TEST(IndexCache, PropertySpecsThroughTheStack) {
  Stage s;
  s.write("/s/root.usda", "(\n subLayers = [@sub.usda@]\n)\ndef \"A\" {\n float x = 1\n}\n");
  s.write("/s/sub.usda", "over \"A\" {\n rel r\n}\n");
  auto g = s.compose("/s/root.usda");
  LoadRules rules;
  IndexCache cache(rules);
  struct Case {
    const char* path;
    bool has;
  } cases[] = {{"/A.x", true}, {"/A.r", true},   {"/A.y", false},
               {"/A", true},   {"/Nope", false}, {"/Nope.x", false}};
  for (const Case& c : cases) {
    auto r = cache.property_has_spec(*g, P(c.path));
    ASSERT_TRUE(r.has_value()) << c.path;
    EXPECT_EQ(*r, c.has) << c.path;
  }
}

TEST(IndexCache, PropertyTypeConflictsAgainstTheStrongestSpec) {
  struct Case {
    const char* kinds;  // per layer, strongest first: a attribute, r relationship, - nothing
    std::vector<std::string> errors;
  } cases[] = {
      {"ar-", {"/s/l0.usda /A.p attr vs /s/l1.usda rel"}},
      {"arr", {"/s/l0.usda /A.p attr vs /s/l1.usda rel", "/s/l0.usda /A.p attr vs /s/l2.usda rel"}},
      {"raa", {"/s/l0.usda /A.p rel vs /s/l1.usda attr", "/s/l0.usda /A.p rel vs /s/l2.usda attr"}},
      {"aa-", {}},
      {"a--", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kinds);
    Stage s;
    s.write("/s/root.usda", "(\n subLayers = [@l0.usda@, @l1.usda@, @l2.usda@]\n)\n");
    for (int i = 0; i < 3; ++i) {
      std::string body = "over \"A\" {\n";
      if (c.kinds[i] == 'a') body += " float p = 1\n";
      if (c.kinds[i] == 'r') body += " rel p\n";
      s.write("/s/l" + std::to_string(i) + ".usda", body + " float only" + std::to_string(i) + " = 1\n}\n");
    }
    auto g = s.compose("/s/root.usda");
    LoadRules rules;
    IndexCache cache(rules);
    ASSERT_TRUE(cache.ensure_prim_index(*g, P("/A")).has_value());
    const IndexCacheEntry* e = cache.find_entry(P("/A"));
    ASSERT_NE(e, nullptr);
    std::vector<std::string> got;
    for (const CompositionError& err : e->property_errors.errors) {
      const auto& t = std::get<CompositionError::InconsistentPropertyType>(err.v);
      EXPECT_EQ(t.composing, P("/A"));
      EXPECT_EQ(t.property, P("/A.p"));
      got.push_back(t.defining_layer + " " + std::string(t.defining_path.str()) +
                    (t.defining_is_attribute ? " attr" : " rel") + " vs " + t.conflicting_layer +
                    (t.conflicting_is_attribute ? " attr" : " rel"));
    }
    EXPECT_EQ(got, c.errors);
    // A second run replaces the first.
    cache.compose_property_index(*g, P("/A"));
    EXPECT_EQ(cache.find_entry(P("/A"))->property_errors.size(), c.errors.size());
  }
}

TEST(IndexCache, ComposedFieldsFollowTheirRules) {
  Stage s;
  s.write("/s/root.usda", "(\n subLayers = [@sub.usda@]\n)\nover \"A\" {}\nover \"B\" {}\n");
  s.write("/s/sub.usda", "def \"A\" {}\nover \"B\" {}\n");
  auto g = s.compose("/s/root.usda");
  auto strong = s.layer("/s/root.usda");
  auto weak = s.layer("/s/sub.usda");
  const Path a = P("/A");
  strong->data().set_field(a, "custom", vt::Value::make<VT::Bool>(false));
  weak->data().set_field(a, "custom", vt::Value::make<VT::Bool>(true));
  strong->data().set_field(a, "variability", vt::Value::make<VT::Variability>(vt::Variability::Varying));
  weak->data().set_field(a, "variability", vt::Value::make<VT::Variability>(vt::Variability::Uniform));
  vt::Dictionary sd, wd;
  sd.insert("shared", vt::Value::make<VT::Int>(1));
  wd.insert("shared", vt::Value::make<VT::Int>(2));
  wd.insert("weak", vt::Value::make<VT::Int>(3));
  strong->data().set_field(a, "customData", vt::Value::make<VT::Dictionary>(sd));
  weak->data().set_field(a, "customData", vt::Value::make<VT::Dictionary>(wd));
  strong->data().set_field(P("/B"), "custom", vt::Value::make<VT::ValueBlock>());
  weak->data().set_field(P("/B"), "custom", vt::Value::make<VT::Bool>(true));

  LoadRules rules;
  IndexCache cache(rules);
  ASSERT_TRUE(cache.ensure_prim_index(*g, a).has_value());
  ASSERT_TRUE(cache.ensure_prim_index(*g, P("/B")).has_value());
  CompositionReadGuard read(*g);
  auto field = [&](const char* prim, const char* name) {
    auto r = read_spec_field(read, cache.entry(P(prim)), name);
    EXPECT_TRUE(r.has_value());
    return r ? *r : std::nullopt;
  };
  EXPECT_EQ(field("/A", "specifier"), vt::Value::make<VT::Specifier>(vt::Specifier::Def));
  EXPECT_EQ(field("/B", "specifier"), vt::Value::make<VT::Specifier>(vt::Specifier::Over));
  EXPECT_EQ(field("/A", "custom"), vt::Value::make<VT::Bool>(true));
  EXPECT_EQ(field("/B", "custom"), std::nullopt);
  EXPECT_EQ(field("/A", "variability"), vt::Value::make<VT::Variability>(vt::Variability::Uniform));
  EXPECT_EQ(field("/A", "nothing"), std::nullopt);
  vt::Dictionary merged;
  merged.insert("shared", vt::Value::make<VT::Int>(1));
  merged.insert("weak", vt::Value::make<VT::Int>(3));
  EXPECT_EQ(field("/A", "customData"), vt::Value::make<VT::Dictionary>(merged));
}

TEST(IndexCache, InstanceableNeedsArcsOfItsOwn) {
  Stage s;
  s.write("/s/root.usda", "def \"I\" (\n instanceable = true\n) {\n def \"C\" {}\n}\n");
  auto g = s.compose("/s/root.usda");
  LoadRules rules;
  IndexCache cache(rules);
  ASSERT_TRUE(cache.ensure_prim_index(*g, P("/I/C")).has_value());
  const IndexCacheEntry* i = cache.find_entry(P("/I"));
  ASSERT_NE(i, nullptr);
  EXPECT_EQ(i->instance_state, 0);
  EXPECT_EQ(i->in_instance, 0);
  EXPECT_FALSE(has_own_arcs(i->prim_index, 1));
}

}  // namespace
}  // namespace rovuvirod::usd::pcp
