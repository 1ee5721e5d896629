// The prim predicates of path expressions: which argument lists each
// binder accepts, and each evaluator's answer and descendant flag on the
// prims and properties of a small composed stage.
#include "rovuvirod/usd/objects/predicates.h"

#include <gtest/gtest.h>

#include "rovuvirod/usd/usd/schema_tables.h"
#include "stage_fixture.h"

namespace rovuvirod::usd::usd::predicates {
namespace {

using test_stage::P;
using test_stage::StageFiles;

// Exercises the prim predicates in two stages. A binder first turns a call's argument list into
// typed arguments or refuses it; an evaluator then takes those arguments and an object of the
// stage and returns its answer with a flag telling whether that answer also holds for everything
// below. The binder tests need no stage, while the evaluator tests share the Fixture, whose stage
// is composed with a registry holding a few test schemas. The last test goes through the predicate
// library, where a name is looked up, bound and evaluated as an expression would do it.
FnArg pos(sdf::FnArgValue v) {
  return FnArg{std::nullopt, std::move(v)};
}
FnArg named(std::string name, sdf::FnArgValue v) {
  return FnArg{std::move(name), std::move(v)};
}
// These wrappers fix the type an argument carries, which matters because binders tell types apart:
// a flag binder takes B(true) but refuses I(1) and S("true").
sdf::FnArgValue S(std::string s) {
  return {std::move(s)};
}
sdf::FnArgValue B(bool b) {
  return {b};
}
sdf::FnArgValue I(int64_t i) {
  return {i};
}
sdf::FnArgValue F(double d) {
  return {d};
}

constexpr std::string_view kTypedBase[] = {"Typed"};
constexpr std::string_view kShapeBase[] = {"Shape"};
constexpr std::string_view kApiBase[] = {"APISchemaBase"};
constexpr std::string_view kShiny[] = {"ShinyAPI"};
// Ball derives from Shape and has ShinyAPI built in. Box has neither, which makes it the
// counterexample in the isa and hasAPI cases.
constexpr SchemaSpec kSchemas[] = {
    {.name = "Shape", .bases = kTypedBase, .kind = SchemaKind::AbstractTyped},
    {.name = "Ball", .bases = kShapeBase, .api_schemas = kShiny, .kind = SchemaKind::ConcreteTyped},
    {.name = "Box", .bases = kTypedBase, .kind = SchemaKind::ConcreteTyped},
    {.name = "ShinyAPI", .bases = kApiBase, .kind = SchemaKind::SingleApplyApi},
    {.name = "TagAPI", .bases = kApiBase, .kind = SchemaKind::MultipleApplyApi},
};

std::shared_ptr<const SchemaRegistry> test_registry() {
  // kSchemas names Typed and APISchemaBase as bases without defining them, so the USD family is
  // registered along with it.
  auto b = SchemaRegistry::register_families(SchemaRegistry::new_tables(), schema_registry::USD_FAMILY);
  b = SchemaRegistry::register_families(std::move(b), SchemaFamily{"test", kSchemas, {}, {}});
  auto r = SchemaRegistry::build(std::move(b));
  EXPECT_TRUE(r.has_value());
  // If the build fails, the failure is recorded above and the default registry is returned, so
  // that the tests do not run on a null pointer.
  return r ? *r : SchemaRegistry::get();
}

// The stage is declared after the files it was opened from, so it is destroyed before them.
struct Fixture {
  StageFiles f;
  std::shared_ptr<const Stage> stage;

  Fixture() {
    // The registry must be in place before the stage is opened, so that types such as Ball and the
    // applied TagAPI are known to it.
    f.schema_registry = test_registry();
    f.write("/s/root.usda", R"(
def "World" ( kind = "assembly" ) {
  def Ball "Ball" ( kind = "component" prepend apiSchemas = ["TagAPI:x"] ) { double r = 1 }
  def Box "Box" ( kind = "subcomponent" ) {}
  over "Over" { def "Under" {} }
  class "Cls" { def "Inside" {} }
  def Mystery "Odd" {}
  def "Chosen" (
    variants = { string look = "red" string size = "big" }
    prepend variantSets = ["look", "size"]
  ) {
    variantSet "look" = { "red" {} "rough" {} "blue" {} }
    variantSet "size" = { "big" {} }
  }
}
)");
    stage = std::make_shared<const Stage>(f.open_stage("/s/root.usda"));
  }
  // The path is not checked for existence. Tests use this to ask about /World/Nowhere and about
  // properties that were never authored, such as /World.x.
  ObjectHandle at(std::string_view path) const { return ObjectHandle{stage, P(path)}; }
};

TEST(Predicates, FlagBindersTakeOneBoolUnderTheirName) {
  const struct {
    std::vector<FnArg> args;
    // An empty optional means that the binder must refuse the arguments, which is different from
    // binding to false.
    std::optional<bool> wanted;
  } cases[] = {
      {{}, true},
      {{pos(B(false))}, false},
      {{named("isDefined", B(false))}, false},
      {{named("isAbstract", B(true))}, std::nullopt},
      {{pos(I(1))}, std::nullopt},
      {{pos(S("true"))}, std::nullopt},
      {{pos(B(true)), pos(B(true))}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto bound = parse_defined_args(c.args);
    // Acceptance is compared first, and the bound value is read only where both sides have one, so
    // a mismatch fails without dereferencing nothing.
    EXPECT_EQ(bound.has_value(), c.wanted.has_value());
    if (bound && c.wanted) {
      EXPECT_EQ(bound->wanted, *c.wanted);
    }
  }
  // Each flag binder accepts only its own argument name, so isModel is refused by the group binder
  // even with a valid bool.
  EXPECT_TRUE(parse_abstract_args({named("isAbstract", B(true))}));
  EXPECT_TRUE(parse_model_args({named("isModel", B(true))}));
  EXPECT_TRUE(parse_group_args({named("isGroup", B(false))}));
  EXPECT_FALSE(parse_group_args({named("isModel", B(false))}));
}

TEST(Predicates, StrictArgumentForms) {
  const struct {
    sdf::FnArgValue value;
    // There are three outcomes: true, false, and empty for a type that cannot be read as a flag.
    // Nonzero integers count as true, -3 included. Among texts, "yes", "Y" and "1" count as true,
    // but "true" does not.
    std::optional<bool> strict;
  } cases[] = {
      {B(true), true}, {I(0), false},      {I(-3), true},  {S("yes"), true},       {S("Y"), true},
      {S("1"), true},  {S("true"), false}, {S(""), false}, {F(1.0), std::nullopt},
  };
  // The positional text ahead of it stands for an ordinary predicate argument and must not disturb
  // the search for "strict".
  for (const auto& c : cases) EXPECT_EQ(parse_strict_arg({pos(S("a")), named("strict", c.value)}), c.strict);
  // Leaving the argument out gives false rather than empty, so calls without it still bind.
  EXPECT_EQ(parse_strict_arg({pos(S("a"))}), false);
  // The first "strict" decides.
  EXPECT_EQ(parse_strict_arg({named("strict", B(true)), named("strict", F(2))}), true);
}

TEST(Predicates, TextArgumentsAndTheListBinders) {
  // Named arguments are passed over whatever their type, but one positional argument that is not
  // text refuses the whole list. An empty list gives an empty result, so a binder that needs a
  // name has to check for that itself.
  EXPECT_EQ(collect_text_args({pos(S("a")), named("k", I(1)), pos(S("b"))}),
            (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(collect_text_args({pos(S("a")), pos(I(1))}));
  EXPECT_EQ(collect_text_args({}), std::vector<std::string>{});

  // A type test needs at least one positional name, and "strict" is the one named argument it
  // takes.
  EXPECT_FALSE(parse_isa_args({}));
  EXPECT_FALSE(parse_isa_args({named("strict", B(true))}));
  EXPECT_FALSE(parse_isa_args({pos(S("Ball")), named("other", B(true))}));
  // A type name that no registry knows still binds, unlike an unknown kind; such a name simply
  // matches nothing later.
  auto isa = parse_isa_args({pos(S("Unregistered")), named("strict", S("y"))});
  ASSERT_TRUE(isa);
  EXPECT_TRUE(isa->strict);

  EXPECT_EQ(parse_specifier_args({pos(S("def")), pos(S("class"))}),
            (std::vector<std::string>{"def", "class"}));
  // Specifier names are case-sensitive.
  EXPECT_FALSE(parse_specifier_args({pos(S("Def"))}));
  EXPECT_FALSE(parse_specifier_args({named("x", S("def"))}));
  EXPECT_FALSE(parse_specifier_args({}));

  EXPECT_FALSE(parse_has_api_args({}));
  EXPECT_FALSE(parse_has_api_args({pos(S("A")), named("other", S("x"))}));
  EXPECT_FALSE(parse_has_api_args({pos(S("A")), named("instanceName", I(1))}));
  EXPECT_FALSE(parse_has_api_args({pos(B(true))}));
  // The instance name may stand between the schema names. Positional texts are gathered in order
  // around it.
  auto api = parse_has_api_args({pos(S("A")), named("instanceName", S("x")), pos(S("B"))});
  ASSERT_TRUE(api);
  EXPECT_EQ(api->schema_names, (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(api->instance_name, "x");
  // An applied instance is spelled as the schema name, a colon and the instance name, which is the
  // form that apiSchemas holds.
  EXPECT_EQ(api_schema_token("A", std::string("x")).str(), "A:x");
  EXPECT_EQ(api_schema_token("A", std::nullopt).str(), "A");
}

TEST(Predicates, KindBinderKeepsRegisteredKindsAndExpandsBases) {
  const kind::KindRegistry& kinds = SchemaRegistry::get()->kinds();
  // Without strict, a kind expands to itself and the kinds derived from it, in sorted order, so
  // evaluation needs only a lookup. The unknown name is dropped without refusing the call.
  auto loose = parse_kind_args({pos(S("model")), pos(S("nonsense"))}, kinds);
  ASSERT_TRUE(loose);
  EXPECT_EQ(loose->kinds, (std::vector<std::string>{"assembly", "component", "group", "model"}));
  // Strict skips the expansion, so only the registered name itself remains.
  auto strict = parse_kind_args({pos(S("nonsense")), pos(S("model")), named("strict", B(true))}, kinds);
  ASSERT_TRUE(strict);
  EXPECT_EQ(strict->kinds, std::vector<std::string>{"model"});
  // When no registered kind is left, the call is refused instead of binding to a predicate that
  // could never match.
  EXPECT_FALSE(parse_kind_args({pos(S("nonsense"))}, kinds));
  EXPECT_FALSE(parse_kind_args({pos(S("model")), named("strict", F(1.0))}, kinds));
}

TEST(Predicates, FlagEvaluators) {
  Fixture fx;
  const FlagArgs yes{true}, no{false};
  // The second member of each expected result is true when the answer is settled for all
  // descendants. Nothing under an undefined prim is defined, so Over gives {false, true}, and
  // {true, true} when false is wanted. A defined prim such as Ball may still have an undefined
  // child, so its flag stays false.
  const struct {
    const char* path;
    PredicateResult (*eval)(const FlagArgs&, const ObjectHandle&);
    bool wanted;
    PredicateResult expected;
  } cases[] = {
      {"/World/Over", eval_defined, true, {false, true}},
      {"/World/Over", eval_defined, false, {true, true}},
      {"/World/Ball", eval_defined, true, {true, false}},
      {"/World/Ball.r", eval_defined, true, {true, true}},  // answered for its prim
      {"/World/Ball", eval_abstract, true, {false, false}},
      {"/World/Cls", eval_abstract, true, {true, true}},
      {"/World/Cls/Inside", eval_abstract, true, {true, true}},
      {"/World", eval_model, true, {true, false}},
      {"/World", eval_group, true, {true, false}},
      {"/World/Ball", eval_group, false, {true, false}},
      {"/World/Box", eval_model, true, {false, false}},
      {"/World/Ball.r", eval_model, false, {false, true}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.eval(c.wanted ? yes : no, fx.at(c.path)), c.expected) << c.path << " " << c.wanted;
  // Without a stage nothing can be read: nothing is defined.
  EXPECT_EQ(eval_defined(no, ObjectHandle{nullptr, P("/World")}), (PredicateResult{true, true}));
}

TEST(Predicates, KindSpecifierAndTypeEvaluators) {
  Fixture fx;
  const kind::KindRegistry& kinds = fx.f.schema_registry->kinds();
  // The result is dereferenced unchecked, which relies on "model" being registered in the
  // fixture's registry.
  const KindArgs models = *parse_kind_args({pos(S("model"))}, kinds);
  const KindArgs strict_models = *parse_kind_args({pos(S("model")), named("strict", B(true))}, kinds);
  EXPECT_EQ(eval_kind_match(models, fx.at("/World/Ball")), (PredicateResult{true, false}));
  // Ball's kind is component. It matches model through the expansion, but not when only the name
  // itself counts.
  EXPECT_EQ(eval_kind_match(strict_models, fx.at("/World/Ball")), (PredicateResult{false, false}));
  // Box is a subcomponent, which is not among the kinds that model expands to. Chosen, next, has
  // no kind at all.
  EXPECT_EQ(eval_kind_match(models, fx.at("/World/Box")), (PredicateResult{false, false}));
  EXPECT_EQ(eval_kind_match(models, fx.at("/World/Chosen")), (PredicateResult{false, false}));
  // A property never matches a kind, and the flag is true because nothing below it could change
  // that.
  EXPECT_EQ(eval_kind_match(models, fx.at("/World.x")), (PredicateResult{false, true}));

  const std::vector<std::string> over_or_class{"over", "class"};
  EXPECT_EQ(eval_specifier(over_or_class, fx.at("/World/Over")), (PredicateResult{true, false}));
  EXPECT_EQ(eval_specifier(over_or_class, fx.at("/World/Cls")), (PredicateResult{true, false}));
  EXPECT_EQ(eval_specifier(over_or_class, fx.at("/World/Ball")), (PredicateResult{false, false}));
  // A path with no prim matches no specifier, and the flag stays false.
  EXPECT_EQ(eval_specifier(over_or_class, fx.at("/World/Nowhere")), (PredicateResult{false, false}));

  const IsaArgs shape{{"Shape"}, false}, shape_strict{{"Shape"}, true}, ball_strict{{"Ball"}, true};
  EXPECT_EQ(eval_isa(shape, fx.at("/World/Ball")), (PredicateResult{true, false}));
  // Strict compares the prim's own type and ignores its bases, so Shape fails for a Ball while
  // Ball itself passes.
  EXPECT_EQ(eval_isa(shape_strict, fx.at("/World/Ball")), (PredicateResult{false, false}));
  EXPECT_EQ(eval_isa(ball_strict, fx.at("/World/Ball")), (PredicateResult{true, false}));
  EXPECT_EQ(eval_isa(shape, fx.at("/World/Box")), (PredicateResult{false, false}));
  // Mystery is not a registered type, so the prim matches neither the base Typed nor its own type
  // name as written in the layer.
  EXPECT_EQ(eval_isa(IsaArgs{{"Typed", "Mystery"}, false}, fx.at("/World/Odd")),
            (PredicateResult{false, false}));
  // One matching name is enough, and an unknown name beside it does no harm.
  EXPECT_EQ(eval_isa(IsaArgs{{"Unregistered", "Box"}, false}, fx.at("/World/Box")),
            (PredicateResult{true, false}));
  EXPECT_EQ(eval_isa(shape, fx.at("/World/Ball.r")), (PredicateResult{false, true}));
}

TEST(Predicates, HasApiThroughTypeOrOwnOpinion) {
  Fixture fx;
  // Ball has TagAPI applied as instance x only. Asking for instance y fails, and so does asking
  // without an instance, since the bare token "TagAPI" is not the applied "TagAPI:x".
  const struct {
    std::vector<std::string> names;
    std::optional<std::string> instance;
    const char* path;
    PredicateResult expected;
  } cases[] = {
      {{"ShinyAPI"}, std::nullopt, "/World/Ball", {true, false}},    // from the type's definition
      {{"TagAPI"}, std::string("x"), "/World/Ball", {true, false}},  // from its own apiSchemas
      {{"TagAPI"}, std::nullopt, "/World/Ball", {false, false}},
      {{"TagAPI"}, std::string("y"), "/World/Ball", {false, false}},
      {{"Other", "ShinyAPI"}, std::nullopt, "/World/Ball", {true, false}},
      {{"ShinyAPI"}, std::nullopt, "/World/Box", {false, false}},
      {{"ShinyAPI"}, std::nullopt, "/World/Ball.r", {false, true}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(eval_has_api(HasApiArgs{c.names, c.instance}, fx.at(c.path)), c.expected) << c.path;
}

TEST(Predicates, VariantRequirementsMatchAppliedSelections) {
  Fixture fx;
  auto req = [](std::string set, std::string text, bool glob) {
    VariantRequirement q;
    q.set = std::move(set);
    // The matcher holds either a compiled pattern or plain text, so "r*" works as a wildcard only
    // when glob is set.
    if (glob)
      q.matcher = sdf::path_expr::compile_glob(text);
    else
      q.matcher = std::move(text);
    return q;
  };
  // All requirements must hold at once, even two on the same set: red satisfies both "red" and
  // "r*", but cannot be red and rough together. A set without a selection, such as shape, fails
  // even against "*".
  const struct {
    std::vector<VariantRequirement> q;
    const char* path;
    PredicateResult expected;
  } cases[] = {
      {{req("look", "red", false)}, "/World/Chosen", {true, false}},
      {{req("look", "r*", true)}, "/World/Chosen", {true, false}},
      {{req("look", "b*", true)}, "/World/Chosen", {false, false}},
      {{req("look", "red", false), req("size", "big", false)}, "/World/Chosen", {true, false}},
      {{req("look", "red", false), req("look", "r*", true)}, "/World/Chosen", {true, false}},
      {{req("look", "red", false), req("look", "rough", false)}, "/World/Chosen", {false, false}},
      {{req("shape", "*", true)}, "/World/Chosen", {false, false}},
      {{req("look", "red", false)}, "/World/Chosen.x", {false, true}},
  };
  // The rough variant exists in the asset text but is not selected. Only the selection in force
  // counts, not the variants on offer.
  for (const auto& c : cases) EXPECT_EQ(eval_variant(c.q, fx.at(c.path)), c.expected) << c.path;
}

TEST(Predicates, TheLibraryBindsEveryNameAndRefusesBadCalls) {
  Fixture fx;
  const sdf::path_expr::PredicateLibrary library = predicate_library(fx.f.schema_registry);
  const struct {
    const char* name;
    std::vector<FnArg> args;
    const char* path;
    std::optional<bool> answer;  // none: the call is refused
  } cases[] = {
      {"abstract", {}, "/World/Cls", true},
      {"defined", {pos(B(false))}, "/World/Over", true},
      {"model", {}, "/World/Ball", true},
      {"group", {}, "/World/Ball", false},
      {"kind", {pos(S("group"))}, "/World", true},
      {"kind", {pos(S("nonsense"))}, "/World", std::nullopt},
      {"specifier", {pos(S("class"))}, "/World/Cls", true},
      {"isa", {pos(S("Shape"))}, "/World/Ball", true},
      {"hasAPI", {pos(S("TagAPI")), named("instanceName", S("x"))}, "/World/Ball", true},
      {"hasAPI", {named("instanceName", S("x"))}, "/World/Ball", std::nullopt},
      {"variant", {named("look", S("ro*"))}, "/World/Chosen", false},
      {"variant", {pos(S("red"))}, "/World/Chosen", std::nullopt},
  };
  for (const auto& c : cases) {
    const sdf::path_expr::PredicateFunction* function = library.find(c.name);
    ASSERT_NE(function, nullptr) << c.name;
    // Calling the library's function binds the arguments and yields null when they are refused.
    // The bound predicate can then be run on any object.
    auto bound = (*function)(c.args);
    ASSERT_EQ(bound != nullptr, c.answer.has_value()) << c.name;
    if (bound) {
      // Only the yes or no answer is compared here. World passes kind "group" because its assembly
      // kind derives from group, and the pattern "ro*" binds but answers false, since red is the
      // selected look.
      EXPECT_EQ((*bound)(fx.at(c.path)), *c.answer) << c.name << " " << c.path;
    }
  }
}

}  // namespace
}  // namespace rovuvirod::usd::usd::predicates
