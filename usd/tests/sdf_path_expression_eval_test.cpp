// Predicates, globs, compiled path expressions and collection membership.
#include "rovuvirod/usd/path/path_expression_eval.h"

#include <gtest/gtest.h>

#include <set>

namespace rovuvirod::usd::sdf::path_expr {
namespace {

// No grammar check happens here, so a mistyped path in a table shows up as a wrong match and not
// as a parse error.
Path P(std::string_view t) {
  return Path::from_text_unchecked(t);
}

// A predicate true on the listed paths, counting its calls.
struct Marked {
  // Looked up by full path text at call time, so a test may change the set after the function has
  // been registered.
  std::set<std::string> paths;
  int calls = 0;
  // Works in two layers: the outer function receives the call's arguments and binds them, the
  // inner one tests objects. Both capture this, so the Marked must outlive the libraries and
  // evaluators that call the result.
  std::shared_ptr<const PredicateFunction> function() {
    return std::make_shared<const PredicateFunction>([this](const std::vector<FnArg>& args) {
      // A null result refuses the arguments; build_evaluator turns it into the "Invalid arguments"
      // error that "{a:1}" expects below.
      if (!args.empty()) return std::shared_ptr<const BoundPredicate>();
      return std::make_shared<const BoundPredicate>([this](const ObjectHandle& o) {
        ++calls;
        return paths.contains(std::string(o.path.str()));
      });
    });
  }
};

// Relative patterns are anchored at the root before compiling. A failed build is reported with
// EXPECT and yields an empty evaluator, because ASSERT cannot be used in a function that returns a
// value.
PathExpressionEvaluator compile(std::string_view text, const PredicateLibrary& library = {}) {
  PathExpression e = PathExpression::parse(text).make_absolute(Path::absolute_root());
  EXPECT_TRUE(e.is_expr()) << text;
  auto evaluator = build_evaluator(*e.root(), library);
  EXPECT_TRUE(evaluator) << text << ": " << evaluator.error().message;
  return evaluator ? std::move(*evaluator) : PathExpressionEvaluator{};
}

// Asks the single pattern directly instead of the whole evaluator, so that both parts of the
// MatchResult can be checked. A text with two patterns, such as "/a + /b", fails the size check.
MatchResult match(std::string_view pattern, std::string_view path, const PredicateLibrary& library = {}) {
  PathExpressionEvaluator e = compile(pattern, library);
  EXPECT_EQ(e.patterns.size(), 1u) << pattern;
  return e.patterns.empty() ? MatchResult{} : e.patterns[0].match_path(P(path), nullptr);
}

TEST(Globs, MatchCharacterByCharacter) {
  // "?" takes one character, not one byte, so it matches the two-byte name. An unclosed "[abc" and
  // a trailing backslash stand for themselves. In "[a-c-e]" the dash after the finished range is
  // literal, which is why "b" and "-" match but "d" does not. "[!]" needs exactly one character:
  // "q" matches, the empty name does not.
  struct Case {
    std::string_view glob, name;
    bool match;
  } cases[] = {
      {"*", "anything", true},  {"*", "", true},         {"a*b*c", "abbbc", true}, {"a*b*c", "abxc", true},
      {"a*b*c", "abcx", false}, {"*a", "ba", true},      {"*a", "aa", true},       {"?", "\xC3\xA9", true},
      {"?", "ab", false},       {"", "", true},          {"", "a", false},         {"[abc", "[abc", true},
      {"[]x]", "x]", false},    {"[]x]", "]x]", false},  {"[!]", "q", true},       {"[!]", "", false},
      {"[a-]", "a", true},      {"[a-]", "-", true},     {"[a-]", "b", false},     {"\\*", "*", true},
      {"\\*", "a", false},      {"[a-c-e]", "b", true},  {"[a-c-e]", "-", true},   {"[a-c-e]", "d", false},
      {"[c-a]", "b", false},    {"[!a-c]x", "dx", true}, {"[!a-c]x", "bx", false}, {"a\\", "a\\", true},
      {"**b", "ab", true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(glob_match(compile_glob(c.glob), c.name), c.match) << c.glob << " on " << c.name;
  // Four characters give three parts: "a", one star and "b".
  EXPECT_EQ(compile_glob("a**b").size(), 3u);  // runs of stars collapse
}

TEST(Predicates, LibraryBindingAndPrograms) {
  PredicateLibrary library;
  Marked a, b;
  // Null means that the name had no function before.
  EXPECT_EQ(library.register_predicate("a", a.function()), nullptr);
  auto first = b.function();
  library.register_predicate("b", first);
  EXPECT_EQ(library.register_predicate("b", b.function()), first);  // the first comes back, the second stays
  // The variable first still owns the replaced function, so its address cannot have been reused
  // and comparing pointers is meaningful.
  EXPECT_NE(library.find("b"), first.get());

  // The texts given here must parse, since root() is dereferenced without a check. They start with
  // "//" and so need no anchoring.
  auto error = [&](std::string_view text) {
    PathExpression e = PathExpression::parse(text);
    auto r = build_evaluator(*e.root(), library);
    if (r) return std::string("ok");
    EXPECT_EQ(r.error().kind, common::ErrorKind::invalid_argument) << text;
    return r.error().message;
  };
  EXPECT_EQ(error("//{nope}"), "No registered predicate function 'nope'");
  EXPECT_EQ(error("//{a:1}"), "Invalid arguments to predicate function 'a'");
  EXPECT_EQ(error("//{a b}"), "ok");

  // Implied and: both run; "or" with a true left side never calls the right one.
  a.paths = {"/x"};
  b.paths = {"/x"};
  // The second flag is false because a predicate may answer differently for a path below "/x",
  // even though both hold here.
  EXPECT_EQ(match("//{a b}", "/x", library), (MatchResult{true, false}));
  EXPECT_EQ(match("//{a and b}", "/y", library), (MatchResult{false, false}));
  // The matches above have already called both predicates, so the counts restart before the
  // short-circuit is measured.
  a.calls = b.calls = 0;
  EXPECT_TRUE(match("//{a or b}", "/x", library).value);
  EXPECT_EQ(b.calls, 0);
  EXPECT_FALSE(match("//{not a}", "/x", library).value);
  EXPECT_TRUE(match("//{not a}", "/y", library).value);
}

TEST(Predicates, VariantBinding) {
  // One entry per call of the bound predicate, holding the matchers in argument order: seen[0][1]
  // is the "lod" matcher of the first call.
  std::vector<std::vector<VariantSelectionMatcher>> seen;
  VariantTest record = [&](const std::vector<VariantSelectionMatcher>& m, const ObjectHandle&) {
    seen.push_back(m);
    return true;
  };
  auto arg = [](std::optional<std::string> name, FnArgValue v) {
    return FnArg{std::move(name), std::move(v)};
  };
  auto red = bind_variant_predicate(
      {arg("shadingVariant", {std::string("red")}), arg("lod", {std::string("hi*")})}, record);
  // Must stop the test here, as the next line dereferences the result.
  ASSERT_TRUE(red);
  (*red)(ObjectHandle{nullptr, P("/A")});
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0][0].matches("red"));
  // A selection is compared as a whole, so "red" does not accept a longer name that starts with
  // it; "hi*" below accepts "high" through its star.
  EXPECT_FALSE(seen[0][0].matches("redder"));
  EXPECT_TRUE(seen[0][1].matches("high"));
  // Binding refuses three shapes of call: no arguments, an argument without a variant set name,
  // and a value that is not a string.
  EXPECT_FALSE(bind_variant_predicate({}, record));
  EXPECT_FALSE(bind_variant_predicate({arg(std::nullopt, {std::string("red")})}, record));
  EXPECT_FALSE(bind_variant_predicate({arg("lod", {int64_t{2}})}, record));
}

TEST(PathExpressionEvaluation, PatternsAndTheirConstancy) {
  // The first flag is the answer for the path itself, the second says whether that answer also
  // holds for everything below it. A walk may skip a subtree on the second flag, so a wrong true
  // there loses matches.
  const MatchResult yes_all{true, true}, yes_here{true, false}, no_all{false, true}, no_here{false, false};
  struct Case {
    std::string_view pattern, path;
    MatchResult result;
  } cases[] = {
      {"//", "/", yes_all},
      {"//", "/a/b", yes_all},
      {"//", "/a.b", yes_all},
      {"//", "/a{v=x}", no_all},
      {"/a", "/a", yes_here},
      {"/a", "/a/b", no_all},
      {"/a", "/", no_here},
      {"/a/b*", "/a/bc", yes_here},
      {"/a/b*", "/a/bc/d", no_here},
      {"/a/b*", "/a/x", no_here},
      {"/a/b*//", "/a/bc/d", yes_all},
      {"/a//c", "/a/c", yes_here},
      {"/a//c", "/a/x/y/c", yes_here},
      {"/a//c", "/a/c/x", no_here},
      {"/a//c//", "/a/x/c/y", yes_all},
      {"/a/*", "/a{v=x}b", no_all},
      {"/a//*", "/a/b.r[/c]", no_all},
      {"/a/b", "/c", no_all},
      {"/a/*.x", "/a/b.x", yes_here},
      {"/a/*.x", "/a/b", no_here},
      {"/a/*", "/a/b.x", no_all},
  };
  for (const Case& c : cases) EXPECT_EQ(match(c.pattern, c.path), c.result) << c.pattern << " on " << c.path;
}

TEST(PathExpressionEvaluation, PredicateOnlyStepsAfterAStretch) {
  PredicateLibrary library;
  Marked model;
  // The root is marked on purpose: the "//{isModel}" check below would otherwise fail to match
  // simply because "/" was not listed.
  model.paths = {"/World", "/World/Set/Chair", "/"};
  library.register_predicate("isModel", model.function());
  // The stretch may be empty, so the predicate is tried on "/World" itself as well as on prims
  // below it.
  EXPECT_TRUE(match("/World//{isModel}", "/World", library).value);
  EXPECT_TRUE(match("/World//{isModel}", "/World/Set/Chair", library).value);
  EXPECT_FALSE(match("/World//{isModel}", "/World/Set", library).value);
  model.calls = 0;
  EXPECT_FALSE(match("//{isModel}", "/", library).value);  // the root itself is never tested
  EXPECT_EQ(model.calls, 0);
}

TEST(PathExpressionEvaluation, OperatorsSkipOnlyConstantDecisions) {
  PredicateLibrary library;
  // Its path set stays empty, so this predicate is false wherever it runs and the true unions
  // below owe their result to the left operand.
  Marked right;
  library.register_predicate("r", right.function());
  // "//" decides a union for every descendant: the right operand is skipped.
  EXPECT_TRUE(compile("// + //{r}", library).matches(P("/a"), nullptr));
  EXPECT_EQ(right.calls, 0);
  // "/a" decides only for itself: the right operand still runs.
  EXPECT_TRUE(compile("/a + //{r}", library).matches(P("/a"), nullptr));
  EXPECT_GT(right.calls, 0);
  // Both sides match "/a/b", so the difference removes it.
  EXPECT_FALSE(compile("/a/b - /a//", library).matches(P("/a/b"), nullptr));
  // "/a/c" passes both sides; "/a/b" passes the left one and is then rejected by the complement.
  EXPECT_TRUE(compile("/a// & ~/a/b", library).matches(P("/a/c"), nullptr));
  EXPECT_FALSE(compile("/a// & ~/a/b", library).matches(P("/a/b"), nullptr));
}

TEST(CollectionMembership, RulesDecideWhenThereAreAny) {
  auto query = [](std::vector<std::pair<std::string_view, MembershipRule>> rules) {
    CollectionMembershipQuery q;
    // The paths are keys, so emplace would keep the first of two rules given for the same path.
    for (auto [path, rule] : rules) q.rules.emplace(P(path), rule);
    return q;
  };
  auto in = [](const CollectionMembershipQuery& q, std::string_view path) {
    return q.is_path_included(ObjectHandle{nullptr, P(path)});
  };
  auto expand = query({{"/a", MembershipRule::ExpandPrims}});
  EXPECT_TRUE(in(expand, "/a"));
  EXPECT_TRUE(in(expand, "/a/b"));
  // ExpandPrims reaches prims below "/a" but neither properties, not even those of "/a" itself,
  // nor paths through a variant selection.
  EXPECT_FALSE(in(expand, "/a.x"));
  EXPECT_FALSE(in(expand, "/a/b.x"));
  EXPECT_FALSE(in(expand, "/a{v=x}b"));
  auto excluded = query({{"/a", MembershipRule::ExpandPrims}, {"/a/b", MembershipRule::Exclude}});
  EXPECT_FALSE(in(excluded, "/a/b"));
  // The nearest rule above the path wins: "/a/b" excludes "/a/b/c", while "/a/c" has only the
  // expanding rule of "/a" above it.
  EXPECT_FALSE(in(excluded, "/a/b/c"));
  EXPECT_TRUE(in(excluded, "/a/c"));
  auto farther =
      query({{"/a", MembershipRule::ExpandPrimsAndProperties}, {"/a/b", MembershipRule::ExpandPrims}});
  // The nearest rule, ExpandPrims at "/a/b", does not cover a property, and it does not block it
  // either. The search goes on to "/a", whose rule does include properties.
  EXPECT_TRUE(in(farther, "/a/b/c.x"));
  auto only = query({{"/a", MembershipRule::ExplicitOnly}});
  EXPECT_TRUE(in(only, "/a"));
  EXPECT_FALSE(in(only, "/a/b"));

  // Without rules: the expression, for objects that exist.
  CollectionMembershipQuery q;
  // With neither rules nor an expression the query includes nothing.
  EXPECT_FALSE(in(q, "/a"));
  q.expression = CollectionMembershipQuery::Expression{compile("/a//"), nullptr};
  // "/a/ghost" matches "/a//" and is refused by this callback alone, which shows that a match is
  // not enough for membership.
  q.exists = [](const ObjectHandle& o) { return o.path.str() != "/a/ghost"; };
  EXPECT_TRUE(in(q, "/a/b"));
  EXPECT_FALSE(in(q, "/a/ghost"));
  EXPECT_FALSE(in(q, "/b"));
}

}  // namespace
}  // namespace rovuvirod::usd::sdf::path_expr
