// Collections of prims: paths, the collection-target test, expansion rules
// and the rule map gathered through nested collections.
#include <gtest/gtest.h>

#include <map>

#include "rovuvirod/usd/objects/collection.h"
#include "stage_fixture.h"

namespace rovuvirod::usd::usd {
namespace {

using test_stage::P;
using test_stage::StageFiles;

// Three tests open this scene, and the order of the paths in each list matters. /W nests
// collections, including one that includes itself, while /V mixes wrongly typed opinions with
// valid ones. Moving an entry in a list can change which rule wins in the map expected of /W.
void write_scene(StageFiles& f) {
  f.write(
      "/s/root.usda",
      R"(def "W" ( prepend apiSchemas = ["CollectionAPI:a", "CollectionAPI:b", "CollectionAPI:c", "CollectionAPI:x:y"] ) {
  uniform token collection:a:expansionRule = "explicitOnly"
  rel collection:a:includes = [</W/P1>, </W.collection:b>, </W.collection:c>, </W/Q>, </W.collection:x:y>, </W.collection:a:includes>]
  rel collection:a:excludes = [</W/Ex>, </W.collection:c>]
  uniform bool collection:b:includeRoot = true
  rel collection:b:includes = [</W.collection:c>, </W/B1>]
  rel collection:b:excludes = [</W/Q>]
  uniform token collection:c:expansionRule = "expandPrimsAndProperties"
  rel collection:c:includes = [</W/C1>, </W.collection:c>]
  uniform token collection:x:y:expansionRule = "ExpandPrims"
  rel collection:x:y:includes = [</W/XY>]
}
def "V" ( prepend apiSchemas = ["CollectionAPI:s", "CollectionAPI:i", "CollectionAPI:e", "CollectionAPI:p"] ) {
  uniform string collection:s:expansionRule = "explicitOnly"
  uniform int collection:i:includeRoot = 1
  uniform token collection:e:expansionRule = "explicitOnly"
  uniform bool collection:e:includeRoot = true
  uniform token collection:p:expansionRule = "expandPrimsAndProperties"
  uniform bool collection:p:includeRoot = true
}
def "Plain" {}
)");
}

// Gathers a collection's rules the way a top-level caller must: its own path goes into the visited
// set first, then collect_rules fills the map. Keys become strings so that expected maps can be
// written as literals. Failures are thrown because the gtest ASSERT macros need a function
// returning void; the exception fails the calling test.
std::map<std::string, int> rules_of(const Stage& stage, const char* prim, const char* name) {
  const Collection c{tf::Token::from_str(name), Prim{stage, P(prim)}};
  CollectionRuleMap rules;
  PathSet visited;
  auto own = collection::collection_path(c);
  if (!own) throw std::runtime_error(own.error().display());
  // False means the path was not in the set yet, which must hold for a fresh set.
  EXPECT_FALSE(path_set_insert(visited, *own));
  auto r = collection::collect_rules(c, rules, visited);
  if (!r) throw std::runtime_error(r.error().display());
  std::map<std::string, int> out;
  for (const auto& [path, code] : rules) out.emplace(path.str(), code);
  return out;
}

TEST(Collections, RulesFollowNestedCollectionsLastInsertionWins) {
  StageFiles f;
  write_scene(f);
  Stage stage = f.open_stage("/s/root.usda");
  // Codes: 0 is explicitOnly, 1 expandPrims, 2 expandPrimsAndProperties, 3 excluded. Take /W/Q:
  // a's includes run in order, so b is gathered second and its exclude writes 3; a's own entry for
  // /W/Q comes later and overwrites that with 0. Were /W/Q listed before b, the result would be 3.
  // Excludes of a itself come after its includes, hence the 3 for /W.collection:c.
  const std::map<std::string, int> want = {
      {"/W/P1", 0},
      {"/", 1},      // b's includeRoot with its schema-fallback rule
      {"/W/C1", 2},  // c gathered once, under b, with its own rule; its self-include stops
      {"/W/B1", 1},
      {"/W/Q", 0},                      // b excludes it, a includes it afterwards
      {"/W/XY", 1},                     // a token in other letter case is expandPrims
      {"/W.collection:a:includes", 0},  // a collection's own property is a plain target
      {"/W/Ex", 3},
      {"/W.collection:c", 3},  // excluding a collection excludes its path, not its members
  };
  EXPECT_EQ(rules_of(stage, "/W", "a"), want);
}

TEST(Collections, ExpansionRuleAndIncludeRoot) {
  StageFiles f;
  write_scene(f);
  Stage stage = f.open_stage("/s/root.usda");
  // Each row gives the values the two readers return and the rule map that follows from them. They
  // can differ: for e the includeRoot reader returns true, yet the map stays empty. For p the root
  // is added with that collection's own rule, giving {"/", 2}.
  struct Case {
    const char* prim;
    const char* name;
    ExpansionRule rule;
    bool include_root;
    std::map<std::string, int> rules;
  } cases[] = {
      {"/V", "s", ExpansionRule::ExpandPrims, false, {}},  // a string is no token
      {"/V", "i", ExpansionRule::ExpandPrims, false, {}},  // an int is no bool
      {"/V", "e", ExpansionRule::ExplicitOnly, true, {}},  // explicitOnly ignores includeRoot
      {"/V", "p", ExpansionRule::ExpandPrimsAndProperties, true, {{"/", 2}}},
      {"/Plain", "z", ExpansionRule::ExpandPrims, false, {}},  // no schema, nothing authored
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.prim) + " " + c.name);
    const Prim prim{stage, P(c.prim)};
    // Schema properties are named by prefix, collection name and property, so for e the reader is
    // given collection:e:expansionRule.
    const std::string base = std::string("collection:") + c.name + ":";
    auto rule = collection::read_expansion_rule(
        collection::property_path(prim, tf::Token::from_str(base + "expansionRule")));
    // A failed read ends the whole test here, since the value is dereferenced next; a mere
    // mismatch below lets the remaining rows run.
    ASSERT_TRUE(rule) << rule.error().display();
    EXPECT_EQ(*rule, c.rule);
    auto root = collection::read_include_root(
        collection::property_path(prim, tf::Token::from_str(base + "includeRoot")));
    ASSERT_TRUE(root) << root.error().display();
    EXPECT_EQ(*root, c.include_root);
    EXPECT_EQ(rules_of(stage, c.prim, c.name), c.rules);
  }
}

TEST(Collections, PathsAndCollectionTargets) {
  StageFiles f;
  write_scene(f);
  Stage stage = f.open_stage("/s/root.usda");
  // Collection names may contain colons, so the number of parts does not decide the outcome.
  // collection:a:b is a collection named a:b, while collection:lights:includes has the same shape
  // but ends in a schema property name and is refused.
  struct Case {
    const char* target;
    const char* prim;  // null: not a collection
    const char* name;
  } cases[] = {
      {"/World.collection:lights", "/World", "lights"},
      {"/World.collection:a:b", "/World", "a:b"},
      {"/World.collection:lights:includes", nullptr, nullptr},
      {"/World.collection:lights:membershipExpression", nullptr, nullptr},
      {"/World.collection", nullptr, nullptr},
      {"/World.size", nullptr, nullptr},
      {"/World", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    auto parsed = collection::parse_collection_path(P(c.target));
    ASSERT_EQ(parsed.has_value(), c.prim != nullptr);
    // Rows that are not collections hold null names and an empty result, so neither may be touched
    // below.
    if (!parsed) continue;
    EXPECT_EQ(parsed->first.str(), c.prim);
    EXPECT_EQ(parsed->second.str(), c.name);
  }
  // The opposite direction: a prim and a name with a colon are joined back into a property path.
  auto path = collection::collection_path(Collection{tf::Token::from_str("a:b"), Prim{stage, P("/W")}});
  ASSERT_TRUE(path) << path.error().display();
  EXPECT_EQ(path->str(), "/W.collection:a:b");
  // The root path cannot hold properties, so building the path returns an error and no path.
  auto on_root = collection::collection_path(Collection{tf::Token::from_str("x"), Prim{stage, P("/")}});
  ASSERT_FALSE(on_root);
  EXPECT_NE(on_root.error().display().find("path cannot own properties"), std::string::npos);
  // Unlike collection_path, property_path reports an impossible owner, here a path that is itself
  // a property, through an empty path.
  EXPECT_TRUE(collection::property_path(Prim{stage, P("/W.p")}, tf::Token::from_str("q")).path.is_empty());
}

// Inserting a rule for a known path replaces it, unlike std::map::insert, which would keep the
// first. Later opinions win in the gathered rules because of this. path_set_insert returns true
// when the path was already present, the reverse of the flag std::set::insert returns.
TEST(Collections, RuleMapAndVisitedSet) {
  CollectionRuleMap rules;
  collection::rule_map_insert(rules, P("/A"), 1);
  collection::rule_map_insert(rules, P("/A"), kExcluded);
  EXPECT_EQ(rules.size(), 1u);
  EXPECT_EQ(rules.at(P("/A")), kExcluded);
  PathSet visited;
  EXPECT_FALSE(path_set_insert(visited, P("/A.collection:c")));
  EXPECT_TRUE(path_set_insert(visited, P("/A.collection:c")));
}

struct Membership {
  std::string text;  // "error: ..." on failure
  // False when a reference cycle was cut while resolving, and also when the computation failed.
  bool complete = false;
  bool invalid = false;
};

// Resolves one collection's expression as a top-level call. Passing a shared context lets a test
// look at the cache and the in-progress set afterwards; otherwise a local one is dropped on
// return.
Membership membership_of(const Stage& stage, const char* prim, const char* name,
                         MembershipExpressionContext* shared = nullptr) {
  MembershipExpressionContext local;
  MembershipExpressionContext& context = shared ? *shared : local;
  // The starting collection must be marked before the call, so that a reference leading back to it
  // is recognised as a cycle. Nothing here removes the mark again.
  context.in_progress.insert(MembershipKey{P(prim), name});
  auto r =
      collection::compute_membership(Collection{tf::Token::from_str(name), Prim{stage, P(prim)}}, context);
  // Only the text is set on failure; both flags keep their false defaults.
  if (!r) return {"error: " + r.error().display()};
  return {r->expression.to_text(), r->complete, r->expression.is_invalid()};
}

TEST(Collections, MembershipExpressionsResolveReferences) {
  StageFiles f;
  f.write(
      "/s/root.usda",
      R"(def "M" ( prepend apiSchemas = ["CollectionAPI:rel", "CollectionAPI:ref", "CollectionAPI:other", "CollectionAPI:a", "CollectionAPI:b", "CollectionAPI:weak", "CollectionAPI:int", "CollectionAPI:empty", "CollectionAPI:bad", "CollectionAPI:plain"] ) {
  uniform pathExpression collection:rel:membershipExpression = "Child/* - ../Other"
  uniform pathExpression collection:ref:membershipExpression = "%:other + %/N:n + %:plain"
  uniform pathExpression collection:other:membershipExpression = "/X"
  uniform pathExpression collection:a:membershipExpression = "/A1 + %:b"
  uniform pathExpression collection:b:membershipExpression = "/B1 + %:a"
  uniform pathExpression collection:weak:membershipExpression = "%_"
  uniform int collection:int:membershipExpression = 5
  uniform string collection:empty:membershipExpression = ""
  uniform string collection:bad:membershipExpression = "/A +"
}
def "N" ( prepend apiSchemas = ["CollectionAPI:n"] ) {
  uniform token collection:n:membershipExpression = "~/Y"
}
)");
  Stage stage = f.open_stage("/s/root.usda");
  // For a, the reference to b brings in /B1, and b's reference back to a adds nothing because a is
  // in progress, leaving /A1 + /B1 marked incomplete. References that resolve to nothing, such as
  // plain in ref, vanish from the union without making it incomplete.
  struct Case {
    const char* name;
    const char* text;
    bool complete;
  } cases[] = {
      {"rel", "/M/Child/* - /Other", true},  // relative paths anchored at the prim
      {"ref", "/X + ~/Y", true},             // own prim, another prim; includes-only adds nothing
      {"a", "/A1 + /B1", false},             // the cycle back to a is cut
      {"weak", "", true},                    // no weaker expression
      {"int", "", true},                     // not an expression
      {"empty", "", true},
      {"plain", "", true},  // not authored
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Membership m = membership_of(stage, "/M", c.name);
    EXPECT_EQ(m.text, c.text);
    EXPECT_EQ(m.complete, c.complete);
  }
  // Text that does not parse is no error: the result is an invalid expression that keeps the
  // authored text and still counts as complete.
  const Membership bad = membership_of(stage, "/M", "bad");
  EXPECT_TRUE(bad.invalid);
  EXPECT_EQ(bad.text, "/A +");
  EXPECT_TRUE(bad.complete);

  // Complete results are cached for later references; cut ones are not.
  MembershipExpressionContext context;
  membership_of(stage, "/M", "ref", &context);
  EXPECT_TRUE(context.cache.contains(MembershipKey{P("/M"), "other"}));
  EXPECT_TRUE(context.cache.contains(MembershipKey{P("/N"), "n"}));
  MembershipExpressionContext cyclic;
  membership_of(stage, "/M", "a", &cyclic);
  // While a was in progress, b resolved without a's part, to /B1 alone. Caching that would give a
  // later direct query of b an answer lacking /A1.
  EXPECT_FALSE(cyclic.cache.contains(MembershipKey{P("/M"), "b"}));
  EXPECT_EQ(cyclic.in_progress.size(), 1u);  // only the top-level key remains
}

}  // namespace
}  // namespace rovuvirod::usd::usd

namespace rovuvirod::usd::usd {
namespace {

TEST(Collections, MembershipRecordsKeepRulesAndACompiledQuery) {
  StageFiles f;
  // The usda delimiter is needed because the expression text contains a closing parenthesis
  // followed by a quote, which would end a plain raw string.
  f.write(
      "/s/root.usda",
      R"usda(def "W" ( prepend apiSchemas = ["CollectionAPI:both", "CollectionAPI:rules", "CollectionAPI:unknown"] ) {
  rel collection:both:includes = [</W/R>]
  rel collection:both:excludes = [</W/R/X>]
  uniform pathExpression collection:both:membershipExpression = "/W/*{kind:component} + (K* - Kx)"
  rel collection:rules:includes = [</W/R>]
  uniform pathExpression collection:unknown:membershipExpression = "/W/*{noSuchPredicate}"
  def "K1" {}
  def "Kx" {}
  def "C" ( kind = "component" ) {}
  def "R" { def "X" {} }
}
)usda");
  f.registry = SchemaRegistry::get();  // with the kinds
  Stage stage = f.open_stage("/s/root.usda");
  auto membership = [&](const char* name) {
    return collection::compute_collection_membership(
        Collection{tf::Token::from_str(name), Prim{stage, P("/W")}});
  };
  auto both = membership("both");
  ASSERT_TRUE(both.has_value()) << both.error().display();
  // The relationships and the expression stay apart in the record. /W/R has a rule here, yet the
  // query below answers false for it, because the expression does not select it.
  EXPECT_EQ(both->rules, (CollectionRuleMap{{P("/W/R"), 1}, {P("/W/R/X"), kExcluded}}));
  ASSERT_NE(both->query, nullptr);
  // Relative patterns are anchored at the collection's prim, so K* becomes /W/K*. K1 matches it,
  // Kx matches too but is subtracted, and C enters through its kind.
  EXPECT_EQ(both->query->expression.to_text(), "/W/*{kind:component} + (/W/K* - /W/Kx)");
  const struct {
    const char* path;
    bool in;
  } cases[] = {{"/W/K1", true}, {"/W/Kx", false}, {"/W/C", true}, {"/W/R", false}, {"/Other", false}};
  for (const auto& c : cases) EXPECT_EQ(both->query->matches(P(c.path)), c.in) << c.path;

  // Without an expression the record holds the rules alone.
  auto rules = membership("rules");
  ASSERT_TRUE(rules.has_value());
  EXPECT_EQ(rules->rules.size(), 1u);
  // A null query means there is no expression, so callers must check it before matching.
  EXPECT_EQ(rules->query, nullptr);
  // A predicate the stage's library does not know cannot be compiled.
  auto unknown = membership("unknown");
  // The failure covers the whole result, so no record with rules alone comes back.
  ASSERT_FALSE(unknown.has_value());
  EXPECT_NE(unknown.error().display().find("noSuchPredicate"), std::string::npos)
      << unknown.error().display();
}

// A collection may list any number of paths: an expression of 1,002 of
// them (1,001 operators) is compiled and answers for the first and the last.
TEST(Collections, MembershipExpressionListingThousandsOfPaths) {
  std::string listed;
  // The space goes before every path but the first, so the list has no leading or trailing blank
  // and can be compared exactly with the text form below. Paths separated by spaces form a union.
  for (int i = 0; i < 1002; ++i) listed += (i ? " " : "") + std::string("/W/P") + std::to_string(i);
  StageFiles f;
  f.write("/s/root.usda", R"usda(def "W" ( prepend apiSchemas = ["CollectionAPI:many"] ) {
  uniform pathExpression collection:many:membershipExpression = ")usda" +
                              listed + R"usda("
}
)usda");
  Stage stage = f.open_stage("/s/root.usda");
  auto many = collection::compute_collection_membership(
      Collection{tf::Token::from_str("many"), Prim{stage, P("/W")}});
  ASSERT_TRUE(many.has_value()) << many.error().display();
  ASSERT_NE(many->query, nullptr);
  EXPECT_EQ(many->query->expression.to_text(), listed);
  // Numbering starts at 0, so P1001 is the last path listed and P1002 lies just past the end. /W
  // is only an ancestor of the listed paths and does not match.
  for (const auto& [path, in] : std::vector<std::pair<const char*, bool>>{
           {"/W/P0", true}, {"/W/P1001", true}, {"/W/P1002", false}, {"/W", false}})
    EXPECT_EQ(many->query->matches(P(path)), in) << path;
}

}  // namespace
}  // namespace rovuvirod::usd::usd
