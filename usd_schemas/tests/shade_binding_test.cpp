// Material binding resolution: direct and collection bindings along the
// prim's ancestors, purposes with the all-purpose fallback, binding
// strength, collection membership by rules and by expression, and the
// per-stage cache.
#include "rovuvirod/usd_schemas/shade/binding.h"

#include <gtest/gtest.h>

#include "schema_stage.h"

namespace rovuvirod::usd_schemas::shade {
namespace {

using test::P;
using test::SchemaStage;
using usd::usd::Stage;

constexpr std::string_view kScene = R"(def Xform "W" {
  def Material "M1" {
  }
  def Material "M2" {
  }
  def Material "M3" {
  }
  def Xform "Strong" (prepend apiSchemas = ["MaterialBindingAPI"]) {
    rel material:binding = </W/M1> (bindMaterialAs = "strongerThanDescendants")
    def Mesh "B" (prepend apiSchemas = ["MaterialBindingAPI"]) {
      rel material:binding = </W/M2>
    }
  }
  def Xform "Weak" (prepend apiSchemas = ["MaterialBindingAPI"]) {
    rel material:binding = </W/M1> (bindMaterialAs = "weakerThanDescendants")
    def Mesh "B" (prepend apiSchemas = ["MaterialBindingAPI"]) {
      rel material:binding = </W/M2>
    }
    def Mesh "C" {
    }
  }
  def Xform "Purposes" (prepend apiSchemas = ["MaterialBindingAPI"]) {
    rel material:binding = </W/M1>
    def Mesh "Full" (prepend apiSchemas = ["MaterialBindingAPI"]) {
      rel material:binding:full = </W/M2>
    }
    def Mesh "Odd" (prepend apiSchemas = ["MaterialBindingAPI"]) {
      rel material:binding:a:b = </W/M3>
    }
    def Mesh "Bad" (prepend apiSchemas = ["MaterialBindingAPI"]) {
      rel material:binding = [</W/M2>, </W/M3>]
      rel material:binding:full = </W/M3.outputs:surface>
    }
  }
  def Xform "OnlyPreview" {
    def Mesh "Mesh" (prepend apiSchemas = ["MaterialBindingAPI"]) {
      rel material:binding:preview = </W/M3>
    }
  }
  def Xform "Col" (prepend apiSchemas = ["MaterialBindingAPI", "CollectionAPI:sel", "CollectionAPI:self"]) {
    rel collection:sel:includes = </W/Col/B/C>
    uniform token collection:sel:expansionRule = "explicitOnly"
    uniform token collection:self:expansionRule = "explicitOnly"
    rel collection:self:includes = </W/Col>
    rel material:binding = </W/M1>
    rel material:binding:collection:sel = [</W/Col.collection:sel>, </W/M2>]
    rel material:binding:collection:full:flipped = [</W/M3>, </W/Col.collection:self>]
    rel material:binding:collection:mine = [</W/Col.collection:self>, </W/M3>]
    def Xform "B" {
      def Mesh "C" {
      }
    }
  }
  def Xform "NotApplied" (prepend apiSchemas = ["MaterialBindingAPI"]) {
    rel collection:sel:includes = </W/NotApplied/X>
    rel material:binding:collection:sel = [</W/NotApplied.collection:sel>, </W/M2>]
    rel material:binding:collection:mode = [</W/NotApplied.collection:mode>, </W/M2>]
    def Mesh "X" {
    }
  }
  def Xform "Expr" (prepend apiSchemas = ["MaterialBindingAPI", "CollectionAPI:auto", "CollectionAPI:rel", "CollectionAPI:ex"]) {
    uniform pathExpression collection:auto:membershipExpression = "/W/Expr/E*"
    uniform token collection:rel:mode = "relationship"
    uniform pathExpression collection:rel:membershipExpression = "/W/Expr/E*"
    uniform token collection:ex:mode = "expression"
    uniform pathExpression collection:ex:membershipExpression = "/W/Expr/R*"
    rel collection:ex:includes = </W/Expr/E1>
    rel material:binding:collection:a = [</W/Expr.collection:auto>, </W/M1>]
    rel material:binding:collection:b = [</W/Expr.collection:rel>, </W/M2>]
    rel material:binding:collection:c = [</W/Expr.collection:ex>, </W/M3>]
    def Mesh "E1" {
    }
    def Mesh "R1" {
    }
    def Mesh "Z" {
    }
  }
  def Xform "Ordered" (prepend apiSchemas = ["MaterialBindingAPI", "CollectionAPI:all"]) {
    reorder properties = ["material:binding:collection:z", "material:binding:collection:a"]
    uniform pathExpression collection:all:membershipExpression = "/W/Ordered//"
    rel material:binding:collection:a = [</W/Ordered.collection:all>, </W/M1>]
    rel material:binding:collection:z = [</W/Ordered.collection:all>, </W/M2>]
    def Xform "Between" {
      def Mesh "X" {
      }
    }
  }
  def Xform "Chain" (prepend apiSchemas = ["MaterialBindingAPI", "CollectionAPI:all"]) {
    uniform pathExpression collection:all:membershipExpression = "/W/Chain//"
    rel material:binding:collection:all = [</W/Chain.collection:all>, </W/M1>] (bindMaterialAs = "strongerThanDescendants")
    def Xform "Mid" (prepend apiSchemas = ["MaterialBindingAPI", "CollectionAPI:weak"]) {
      uniform pathExpression collection:weak:membershipExpression = "/W/Chain/Mid/Leaf"
      rel material:binding:collection:weak = [</W/Chain/Mid.collection:weak>, </W/M3>]
      def Mesh "Leaf" (prepend apiSchemas = ["MaterialBindingAPI"]) {
        rel material:binding = </W/M2>
      }
    }
  }
}
)";

struct Resolved {
  std::string material;  // "-" when none
  std::string binding;
  friend bool operator==(const Resolved&, const Resolved&) = default;
};
std::ostream& operator<<(std::ostream& os, const Resolved& r) {
  return os << r.material << " by " << r.binding;
}

Resolved resolve(const Stage& stage, const char* prim, std::string_view purpose,
                 MaterialBindingCache& cache) {
  auto r = MaterialBinding::compute_bound_material(Prim{stage, P(prim)}, purpose, cache);
  if (!r) return {"error: " + r.error().display(), ""};
  if (!*r) return {"-", ""};
  return {std::string((*r)->material.str()), std::string((*r)->relationship.path.str())};
}

TEST(MaterialBinding, PurposeOfBindingName) {
  struct Case {
    std::string_view name, purpose;
  } cases[] = {
      {"material:binding", ""},
      {"material:binding:full", "full"},
      {"material:binding:", ""},
      {"material:binding:a:b", ""},
      {"material:binding:collection", "collection"},
      {"material:binding:collection:looks", ""},
      {"material:binding:collection:full:looks", "full"},
      {"material:binding:collection:full:looks:more", "full"},
      {"material:bindingX", ""},
      {"primvars:st", ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(MaterialBinding::purpose_of_binding_name(c.name), c.purpose) << c.name;
}

TEST(MaterialBinding, ResolvesAlongAncestors) {
  SchemaStage f;
  Stage stage = f.open(kScene);
  MaterialBindingCache cache;
  struct Case {
    const char* prim;
    std::string_view purpose;
    Resolved want;
  } cases[] = {
      // Strength decides between an ancestor and a descendant.
      {"/W/Strong/B", "", {"/W/M1", "/W/Strong.material:binding"}},
      {"/W/Weak/B", "", {"/W/M2", "/W/Weak/B.material:binding"}},
      {"/W/Weak/C", "", {"/W/M1", "/W/Weak.material:binding"}},
      // The purpose first; the all-purpose binding only when it finds nothing.
      {"/W/Purposes/Full", "full", {"/W/M2", "/W/Purposes/Full.material:binding:full"}},
      {"/W/Purposes/Full", "", {"/W/M1", "/W/Purposes.material:binding"}},
      {"/W/Purposes/Full", "preview", {"/W/M1", "/W/Purposes.material:binding"}},
      {"/W/OnlyPreview/Mesh", "full", {"-", ""}},
      {"/W/OnlyPreview/Mesh", "preview", {"/W/M3", "/W/OnlyPreview/Mesh.material:binding:preview"}},
      // "material:binding:a:b" is no binding at all; malformed targets are passed over.
      {"/W/Purposes/Odd", "", {"/W/M1", "/W/Purposes.material:binding"}},
      {"/W/Purposes/Bad", "", {"/W/M1", "/W/Purposes.material:binding"}},
      {"/W/Purposes/Bad", "full", {"/W/M1", "/W/Purposes.material:binding"}},
      {"/W/M1", "", {"-", ""}},
      {"/", "", {"-", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.prim << " '" << c.purpose << "'");
    EXPECT_EQ(resolve(stage, c.prim, c.purpose, cache), c.want);
  }
  // Backwards through the same cache, and each on a cache of its own: the
  // order of resolutions and what the cache kept change no answer.
  for (auto c = std::rbegin(cases); c != std::rend(cases); ++c) {
    SCOPED_TRACE(testing::Message() << "again " << c->prim << " '" << c->purpose << "'");
    EXPECT_EQ(resolve(stage, c->prim, c->purpose, cache), c->want);
    MaterialBindingCache fresh;
    EXPECT_EQ(resolve(stage, c->prim, c->purpose, fresh), c->want);
  }
}

TEST(MaterialBinding, CollectionBindings) {
  SchemaStage f;
  Stage stage = f.open(kScene);
  MaterialBindingCache cache;
  struct Case {
    const char* prim;
    std::string_view purpose;
    Resolved want;
  } cases[] = {
      // Membership is tested with the resolved prim's path, not the binding prim's.
      {"/W/Col/B/C", "", {"/W/M2", "/W/Col.material:binding:collection:sel"}},
      {"/W/Col/B", "", {"/W/M1", "/W/Col.material:binding"}},
      // On the same prim a member collection binding beats the direct one;
      // material-first target order works the same.
      {"/W/Col", "", {"/W/M3", "/W/Col.material:binding:collection:mine"}},
      {"/W/Col", "full", {"/W/M3", "/W/Col.material:binding:collection:full:flipped"}},
      // Not a collection instance, or not applied: never a binding.
      {"/W/NotApplied/X", "", {"-", ""}},
      // Automatic mode answers from the expression when there are no rules;
      // relationship mode ignores its expression; expression mode ignores
      // its includes.
      {"/W/Expr/E1", "", {"/W/M1", "/W/Expr.material:binding:collection:a"}},
      {"/W/Expr/R1", "", {"/W/M3", "/W/Expr.material:binding:collection:c"}},
      {"/W/Expr/Z", "", {"-", ""}},
      // A stronger ancestor collection binding beats a descendant's direct
      // binding; a weaker one between them does not.
      {"/W/Chain/Mid/Leaf", "", {"/W/M1", "/W/Chain.material:binding:collection:all"}},
      // Of two member bindings on one prim, the first in property order wins.
      {"/W/Ordered/Between/X", "", {"/W/M2", "/W/Ordered.material:binding:collection:z"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.prim << " '" << c.purpose << "'");
    EXPECT_EQ(resolve(stage, c.prim, c.purpose, cache), c.want);
  }

  const MaterialBindingCache::StageRecord* record = cache.find(stage);
  ASSERT_NE(record, nullptr);
  const CollectionMembership& not_applied = record->memberships.at(P("/W/NotApplied.collection:sel"));
  EXPECT_FALSE(not_applied.is_collection());
  EXPECT_FALSE(record->memberships.at(P("/W/NotApplied.collection:mode")).is_collection());
  const CollectionMembership& by_rel = record->memberships.at(P("/W/Expr.collection:rel"));
  EXPECT_TRUE(by_rel.is_collection());
  EXPECT_FALSE(by_rel.has_expression());
  EXPECT_TRUE(record->memberships.at(P("/W/Expr.collection:ex")).has_expression());
}

TEST(MaterialBinding, MembershipEdgeCases) {
  SchemaStage f;
  Stage stage = f.open(
      R"(def Xform "A" (prepend apiSchemas = ["CollectionAPI:ref", "CollectionAPI:bad", "CollectionAPI:both", "CollectionAPI:pred"]) {
  uniform pathExpression collection:ref:membershipExpression = "%/A:missing"
  uniform pathExpression collection:bad:membershipExpression = "/A/*{nosuch}"
  uniform pathExpression collection:both:membershipExpression = "/A/X"
  rel collection:both:includes = </A/Y>
  uniform pathExpression collection:pred:membershipExpression = "/A//{isa:Mesh}"
  def Mesh "X" {
  }
  def Xform "Y" {
  }
}
)");
  struct Case {
    const char* collection;
    bool is_collection;
    bool x, y;
  } cases[] = {
      {"/A.collection:ref", true, false, false},    // an unresolved reference: no members
      {"/A.collection:bad", true, false, false},    // an unknown predicate does not compile
      {"/A.collection:both", true, false, true},    // rules decide alone
      {"/A.collection:none", false, false, false},  // not applied
      {"/A.collection:includes", false, false, false}, {"/A.material:binding", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.collection);
    auto m = CollectionMembership::build(stage, P(c.collection));
    ASSERT_TRUE(m) << m.error().display();
    EXPECT_EQ(m->is_collection(), c.is_collection);
    EXPECT_EQ(m->is_member(P("/A/X")), c.x);
    EXPECT_EQ(m->is_member(P("/A/Y")), c.y);
  }
}

TEST(MaterialBinding, CacheReadsEachPrimOnce) {
  SchemaStage f;
  Stage stage = f.open(kScene);
  MaterialBindingCache cache;
  EXPECT_EQ(resolve(stage, "/W/Weak/B", "", cache).material, "/W/M2");
  EXPECT_EQ(resolve(stage, "/W/Weak/C", "", cache).material, "/W/M1");
  const MaterialBindingCache::StageRecord* record = cache.find(stage);
  ASSERT_NE(record, nullptr);
  // /W/Weak/B, /W/Weak and /W, then /W/Weak/C below the /W/Weak kept from
  // the first: the shared ancestors once. Of them /W/Weak/B and /W/Weak
  // bind and are kept; the chain holds the last prim and its ancestors.
  EXPECT_EQ(record->links.size(), 2u);
  const MaterialBindingCache::BindingLink* weak = &record->links.at(P("/W/Weak"));
  EXPECT_EQ(weak->bindings.direct.size(), 1u);
  EXPECT_EQ(weak->up, nullptr);
  EXPECT_EQ(record->links.at(P("/W/Weak/B")).up, weak);
  using Entry = std::pair<Path, const MaterialBindingCache::BindingLink*>;
  const std::vector<Entry> chain{{P("/W"), nullptr}, {P("/W/Weak"), weak}, {P("/W/Weak/C"), weak}};
  EXPECT_EQ(record->nearest_binding, chain);
  // The strength was read once, when a winner already existed.
  EXPECT_EQ(record->strengths.size(), 1u);
  EXPECT_EQ(record->strengths.at(P("/W/Weak.material:binding")), BindingStrength::WeakerThanDescendants);

  // A prim elsewhere: its ancestors that bind nothing are read again, the
  // binding one is met in the links and not filed twice.
  EXPECT_EQ(resolve(stage, "/W/Strong/B", "", cache).material, "/W/M1");
  EXPECT_EQ(resolve(stage, "/W/Weak/B", "", cache).material, "/W/M2");
  EXPECT_EQ(record->links.size(), 4u);
  const std::vector<Entry> met{{P("/W/Weak/B"), &record->links.at(P("/W/Weak/B"))}};
  EXPECT_EQ(record->nearest_binding, met);

  // Records are per stage.
  SchemaStage other;
  Stage second = other.open(kScene);
  EXPECT_EQ(cache.find(second), nullptr);
}

TEST(MaterialBinding, LayersThatBindNothing) {
  // The root layer lists no binding; the layer /R references binds.
  SchemaStage f;
  f.write("/s/ref.usda", R"(def Xform "X" (prepend apiSchemas = ["MaterialBindingAPI"]) {
  rel material:binding = </X/M>
  def Material "M" {
  }
  def Mesh "Leaf" {
  }
}
)");
  Stage stage = f.open(R"(def Xform "A" {
  def Mesh "B" {
    rel material:other = </A>
  }
}
def Xform "R" (references = @./ref.usda@</X>) {
  def Mesh "C" {
  }
}
)");
  MaterialBindingCache cache;
  EXPECT_EQ(resolve(stage, "/A/B", "full", cache), (Resolved{"-", ""}));
  EXPECT_TRUE(cache.find(stage)->links.empty());
  // Bindings the referenced layer lists are found, whenever it is met.
  EXPECT_EQ(resolve(stage, "/R/C", "full", cache), (Resolved{"/R/M", "/R.material:binding"}));
  EXPECT_EQ(resolve(stage, "/R/Leaf", "", cache), (Resolved{"/R/M", "/R.material:binding"}));
  EXPECT_TRUE(cache.find(stage)->binding_names.listed);
  EXPECT_EQ(resolve(stage, "/A/B", "", cache), (Resolved{"-", ""}));

  // A stage of layers that list no binding name resolves none without
  // reading its prims, and says so.
  SchemaStage plain;
  Stage unbound = plain.open(R"(def Xform "A" {
  def Mesh "B" {
    rel material:other = </A>
  }
}
)");
  MaterialBindingCache fresh;
  EXPECT_EQ(resolve(unbound, "/A/B", "", fresh), (Resolved{"-", ""}));
  const MaterialBindingCache::StageRecord* record = fresh.find(unbound);
  ASSERT_NE(record, nullptr);
  EXPECT_FALSE(record->binding_names.listed);
  EXPECT_GT(record->binding_names.searched, 0u);
}

}  // namespace
}  // namespace rovuvirod::usd_schemas::shade
