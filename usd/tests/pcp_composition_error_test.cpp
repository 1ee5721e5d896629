// Composition error texts, load rules and the layer-graph lookups.
#include "rovuvirod/usd/pcp/composition_error.h"

#include <gtest/gtest.h>

#include "pcp/layer_graph_state.h"
#include "rovuvirod/usd/ar/default_resolver.h"
#include "rovuvirod/usd/pcp/layer_graph.h"
#include "rovuvirod/usd/pcp/load_rules.h"
#include "rovuvirod/usd/pcp/stage_error.h"

namespace rovuvirod::usd::pcp {
namespace {

using E = CompositionError;

// Builds a path straight from text. Nothing here reports a failure, so the texts in the tables
// have to be well formed as written.
Path P(std::string_view t) {
  return Path::from_text_unchecked(t);
}

// Renders the error into an empty string, since fmt_debug writes into a string the caller owns.
// With multi set, the fields go on lines of their own, as the SublayerCycle check below shows.
std::string debug(const E& e, bool multi = false) {
  std::string out;
  e.fmt_debug(out, multi);
  return out;
}

// Pins the exact one-line text of each kind of error in the table. The wording, the @...@ around
// assets and the <...> around some paths are all part of what is compared.
TEST(CompositionErrors, OneLineTexts) {
  const Path a = P("/A"), b = P("/B");
  struct Case {
    E error;
    std::string_view text;
  } cases[] = {
      {E::ArcCycle{{P("/W"), "root.usda", {{a, ArcKind::Reference, "x.usda"}}}},
       "composition arc cycle at /W"},
      {E::UnresolvedLayer{"a.usda", ArcKind::Reference, "r.usda", P("/World")},
       "unresolved Reference layer @a.usda@ at /World"},
      {E::MalformedLayer{"a.usda", ArcKind::Payload, "r.usda", a, "bad"},
       "malformed Payload layer @a.usda@ at /A: bad"},
      {E::UnreadableClip{"c.usda", "default \"set\"", a, "gone"},
       "unreadable clip layer @c.usda@ for clip set \"default \\\"set\\\"\" at /A: gone"},
      {E::MutedAssetPath{"m.usda", ArcKind::Inherit, "r.usda", a}, "muted Inherit layer @m.usda@ at /A"},
      {E::InvalidPrimPath{ArcKind::Specialize, b, a}, "invalid Specialize prim path </B> at /A"},
      {E::InvalidVariantSelection{"lod", "high", a}, "invalid variant selection {lod=high} at /A"},
      {E::UnresolvedPrimPath{ArcKind::Reference, "t.usda", b, "r.usda", a},
       "unresolved Reference prim path @t.usda@</B> at /A"},
      {E::UnresolvedDefaultPrim{"t.usda", ArcKind::Payload, a},
       "Payload target @t.usda@ defaultPrim does not resolve to a prim (at /A)"},
      {E::InvalidExpression{"`x`", ExpressionContext::AssetValue, "l.usda", a, "no"},
       "invalid asset value expression `x` in l.usda at /A: no"},
      {E::ProhibitedRelocationSource{ArcKind::Reference, a, "s.usda", b, "t.usda", P("/C"), "r.usda",
                                     P("/D")},
       "Reference at /A targets prohibited relocation source /B"},
      {E::InvalidExternalTargetPath{true, b, P("/A.r"), "l", ArcKind::Inherit, a, a},
       "invalid external target /B on /A.r"},
      {E::InvalidInstanceTargetPath{false, b, P("/A.r"), "l", a},
       "class target /B on /A.r names an instance of the class"},
      {E::InconsistentPropertyType{P("/A.x"), "l1", P("/A.x"), true, "l2", P("/A.x"), false, a},
       "inconsistent spec types for property /A.x"},
      {E::OpinionAtRelocationSource{a, "l.usda", b},
       "invalid opinion at relocation source /A in layer l.usda"},
      {E::UnresolvedSublayer{"s.usda", "r.usda"}, "unresolved sublayer @s.usda@ introduced by @r.usda@"},
      {E::MalformedSublayer{"s.usda", "r.usda", "why"},
       "malformed sublayer @s.usda@ introduced by @r.usda@: why"},
      {E::SublayerCycle{"r.usda", "s.usda"}, "sublayer cycle: r.usda re-includes s.usda"},
      {E::LayerStackTooLarge{"r.usda", 16384},
       "the layer stack of r.usda flattens to more than 16384 layers; the rest is not composed"},
      {E::SameTargetRelocations{b, {{a, "l1"}, {P("/C"), "l2"}}}, "multiple relocations target /B"},
      {E::ConflictingRelocation{a, b, "l", P("/C"), P("/D"), "m",
                                ConflictingRelocationReason::SourceIsTarget},
       "conflicting relocation from /A to /B"},
      {E::InvalidRelocate{a, b, "l.usda", InvalidRelocateReason::RootPrimSource},
       "invalid relocate from /A to /B authored in l.usda: Root prims cannot be the source of a relocate."},
      {E::SettlementFailed{a, "why"}, "/A could not be composed again: why"},
      {E::PrimIndexTooLarge{a, 20000},
       "the prim index of /A grows past 20000 nodes; the arcs beyond them are not composed"},
  };
  // The count guards the table itself: a row added or dropped fails here until the number is
  // changed with it.
  ASSERT_EQ(std::size(cases), 24u);
  // EXPECT lets the loop go on after a mismatch, so one run shows all the texts that differ.
  for (const Case& c : cases) EXPECT_EQ(c.error.display(), c.text);
}

TEST(CompositionErrors, DebugTextsAndUniqueCollections) {
  E expr = E::InvalidExpression{"`x`", ExpressionContext::AssetValue, "l.usda", P("/A"), "no"};
  // The debug form keeps the enumerator name AssetValue where display() says "asset value", and it
  // wraps paths as Path { path: ... }.
  EXPECT_EQ(debug(expr),
            "InvalidExpression { expression: \"`x`\", context: AssetValue, source_layer: \"l.usda\", "
            "site_path: Path "
            "{ path: \"/A\" }, message: \"no\" }");
  // The chain is an unnamed payload, so it prints in parentheses rather than in braces, and its
  // hops print as a bracketed list.
  E cycle = E::ArcCycle{{P("/W"), "r", {{P("/A"), ArcKind::Reference, "x"}}}};
  EXPECT_EQ(debug(cycle),
            "ArcCycle(CycleChain { composing: Path { path: \"/W\" }, root_layer: \"r\", hops: [CycleHop { "
            "path: Path "
            "{ path: \"/A\" }, arc: Reference, layer: \"x\" }] })");
  // A source is a pair of path and layer, and prints as a tuple without field names.
  E same = E::SameTargetRelocations{P("/B"), {{P("/A"), "l1"}}};
  EXPECT_EQ(
      debug(same),
      "SameTargetRelocations { target: Path { path: \"/B\" }, sources: [(Path { path: \"/A\" }, \"l1\")] }");
  // The multi-line form indents by four spaces, ends the last field with a comma too, and puts no
  // newline after the closing brace.
  EXPECT_EQ(debug(E::SublayerCycle{"r", "s"}, true),
            "SublayerCycle {\n    root_layer: \"r\",\n    seen_layer: \"s\",\n}");

  // Three pushes, two kept: the second equals the first in all its fields, while the third differs
  // in the context alone, and that is enough to make it another error.
  CompositionErrorSet group;
  push_unique_composition_error(group, expr);
  push_unique_composition_error(
      group, E::InvalidExpression{"`x`", ExpressionContext::AssetValue, "l.usda", P("/A"), "no"});
  push_unique_composition_error(
      group, E::InvalidExpression{"`x`", ExpressionContext::Sublayer, "l.usda", P("/A"), "no"});
  ASSERT_EQ(group.errors.size(), 2u);
  EXPECT_EQ(group.errors[0], expr);
  EXPECT_FALSE(group.errors[0] == group.errors[1]);
}

// A path takes its state from the nearest rule at or above it, and 0 when there is none. With /A
// at 2 and /A/B at 0, /A itself reads 1, /A/B/C reads 0 and /A/D reads 2. A rule of 1 holds for
// its own path: /A/B below it reads 2, or 1 when a 0 sits deeper at /A/B/C. In the row with a 2 of
// its own at /A/B, the 0 at /A/B/C no longer lowers /A. /A0/C and /A{v=x} begin with the same text
// as /A but do not count as below it.
TEST(LoadRules, NearestRuleAndTheLoadedRulesBelow) {
  struct Case {
    std::map<std::string_view, uint8_t> rules;
    std::string_view path;
    uint8_t state;
  } cases[] = {
      {{}, "/A", 0},
      {{{"/A", 2}}, "/A", 2},
      {{{"/A", 2}}, "/A/B", 2},
      {{{"/A", 2}}, "/C", 0},
      {{{"/A", 2}, {"/A/B", 0}}, "/A", 1},
      {{{"/A", 2}, {"/A/B", 0}}, "/A/B/C", 0},
      {{{"/A", 2}, {"/A/B", 0}}, "/A/D", 2},
      {{{"/A", 1}}, "/A", 1},
      {{{"/A", 1}}, "/A/B", 2},
      {{{"/A", 1}, {"/A/B/C", 0}}, "/A/B", 1},
      {{{"/", 2}, {"/A/B", 2}, {"/A/B/C", 0}}, "/A", 2},
      {{{"/A", 2}, {"/A/B", 2}, {"/A0/C", 0}, {"/A{v=x}", 0}}, "/A", 2},
  };
  for (const Case& c : cases) {
    LoadRules rules;
    for (const auto& [path, rule] : c.rules) rules.rules.emplace(P(path), rule);
    // The rules are not printed on a failure, so the message gives the path and the number of
    // rules to find the row by.
    EXPECT_EQ(rules.load_state(P(c.path)), c.state) << c.path << " with " << c.rules.size() << " rules";
  }
}

// Fills the graph's lookup tables by hand, so each answer can be traced to the one table that
// gives it.
TEST(LayerGraph, SublayerWalkAnswersAndUnmaskedIds) {
  LayerGraph g;
  g.state().identifier_ids = {{"a.usda", 1}, {"b.usda", 2}, {"c.usda", 3}};
  g.state().resolved_path_ids = {{"/abs/d.usda", 4}};
  g.state().canonical_forms = {{"new.usda", "/abs/new.usda"}};
  // Id 3 is put both here and among the demoted ids on purpose: c.usda then shows which of the two
  // sets is asked first.
  g.state().skip_ids = {1, 3};
  g.state().demoted_layer_ids = {2, 3};
  g.state().skip_forms = {"/abs/new.usda"};
  EXPECT_EQ(g.classify_for_sublayer_walk("a.usda"), sdf::WalkAnswer::RecordOnly);
  EXPECT_EQ(g.classify_for_sublayer_walk("c.usda"), sdf::WalkAnswer::RecordOnly);  // skip wins over mask
  // Id 2 is demoted but not skipped, and gets the same answer as other.usda, which no table knows.
  EXPECT_EQ(g.classify_for_sublayer_walk("b.usda"), sdf::WalkAnswer::RecordAndWalk);
  // This text is missing from identifier_ids and is found through its resolved path. Id 4 is in
  // neither set, so it is walked without being recorded again.
  EXPECT_EQ(g.classify_for_sublayer_walk("/abs/d.usda"), sdf::WalkAnswer::WalkOnly);
  // new.usda has no id at all. Its canonical form /abs/new.usda is in skip_forms, and that
  // decides.
  EXPECT_EQ(g.classify_for_sublayer_walk("new.usda"), sdf::WalkAnswer::RecordOnly);
  EXPECT_EQ(g.classify_for_sublayer_walk("other.usda"), sdf::WalkAnswer::RecordAndWalk);

  using Found = LayerGraph::UnmaskedLookup;
  // Id 1 is in skip_ids, yet it is found: this lookup passes over demoted layers, not skipped
  // ones.
  EXPECT_EQ(g.find_unmasked_layer_id("a.usda", "x"), std::pair(1u, Found::ByIdentifier));
  // b.usda has an id, but a demoted one, so the lookup turns to the second text. That one is not
  // registered yet, and the result is id 0 with NotFound.
  EXPECT_EQ(g.find_unmasked_layer_id("b.usda", "anon:a.usda"), std::pair(0u, Found::NotFound));
  g.state().identifier_ids["anon:a.usda"] = 9;
  EXPECT_EQ(g.find_unmasked_layer_id("b.usda", "anon:a.usda"), std::pair(9u, Found::BySecondText));
  g.state().resolver = std::make_shared<ar::DefaultResolver>();
  g.state().identifier_ids["dir/x.usda"] = 5;
  // The text dir\.\x.usda is no key itself. With a resolver set, the lookup still ends at
  // dir/x.usda, so the backslashes and the lone dot are normalised on the way.
  EXPECT_EQ(g.find_unmasked_layer_id("b.usda", "dir\\.\\x.usda"), std::pair(5u, Found::BySecondText));

  // mint numbers the stacks from 0 in call order: the root stack is 0, the one derived from layer
  // 10 is 1 and the one from layer 12 is 2. Removing layer 10 ends stack 1 and leaves stack 2
  // alone.
  LayerStackTable stacks;
  stacks.mint(LayerStackIdentity::root(), {{10, 0, 1}}, {});
  stacks.mint(LayerStackIdentity::derived(10, std::nullopt), {{10, 0, 1}}, {});
  stacks.mint(LayerStackIdentity::derived(12, std::nullopt), {{12, 0, 1}}, {});
  EXPECT_TRUE(LayerGraph::layer_stack_survives(stacks, {}, 1));
  EXPECT_FALSE(LayerGraph::layer_stack_survives(stacks, {10}, 1));
  EXPECT_TRUE(LayerGraph::layer_stack_survives(stacks, {10}, 0));  // the root stack always survives
  EXPECT_TRUE(LayerGraph::layer_stack_survives(stacks, {10}, 2));
}

}  // namespace
}  // namespace rovuvirod::usd::pcp

namespace rovuvirod::usd::pcp {
namespace {

// Up to 32 errors are kept without a lookup table; the 33rd brings one. Order and uniqueness must
// not change at that step.
TEST(CompositionErrorSet, KeepsFirstOfEachInInsertionOrderAcrossTheLookupThreshold) {
  // The number is part of the asset name, so equal numbers give equal errors and different numbers
  // different ones.
  auto error = [](int i) {
    return CompositionError(
        CompositionError::UnresolvedSublayer{"l" + std::to_string(i) + ".usda", "root.usda"});
  };
  CompositionErrorSet set;
  for (int i = 0; i < 32; ++i) ASSERT_NE(push_unique_composition_error(set, error(i)), nullptr);
  // Null means an equal error was already held. It is recognised here while there is still no
  // lookup table.
  EXPECT_EQ(push_unique_composition_error(set, error(5)), nullptr);
  EXPECT_EQ(set.lookup, nullptr);
  CompositionError* stored = push_unique_composition_error(set, error(32));
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(*stored, error(32));
  ASSERT_NE(set.lookup, nullptr);
  // The new table takes in the 32 earlier errors as well. With the newest alone in it, error(0)
  // below would be stored a second time.
  EXPECT_EQ(set.lookup->size(), 33u);
  EXPECT_EQ(push_unique_composition_error(set, error(0)), nullptr);
  ASSERT_EQ(set.size(), 33u);
  for (int i = 0; i < 33; ++i) EXPECT_EQ(set.errors[i], error(i));

  CompositionErrorSet copy = set;
  EXPECT_EQ(push_unique_composition_error(copy, error(7)), nullptr);
  // Clearing has to drop the lookup table too: a leftover one would reject error(0) below as a
  // duplicate of an error no longer held.
  set.clear();
  EXPECT_TRUE(set.empty());
  EXPECT_EQ(set.lookup, nullptr);
  EXPECT_NE(push_unique_composition_error(set, error(0)), nullptr);
}

// The hops are compared in sequence, so the same two hops in the other order make a second error.
TEST(CompositionErrorSet, CycleHopsInAnotherOrderAreAnotherError) {
  const Path a = Path::from_text_unchecked("/A"), b = Path::from_text_unchecked("/B");
  CycleHop ha{a, ArcKind::Reference, "a.usda"}, hb{b, ArcKind::Reference, "b.usda"};
  CompositionErrorSet set;
  push_unique_composition_error(set, CompositionError::ArcCycle{{a, "root.usda", {ha, hb}}});
  push_unique_composition_error(set, CompositionError::ArcCycle{{a, "root.usda", {hb, ha}}});
  EXPECT_EQ(set.size(), 2u);
}

}  // namespace
}  // namespace rovuvirod::usd::pcp

namespace rovuvirod::usd::pcp {
namespace {

// The Cast rows show how the argument order depends on the kind: the target type comes second in
// both, and the third is the value for OutOfRange but the source type for NotCastable. A null
// cause in ClipLayer adds nothing to the text.
TEST(StageErrorText, EachVariantItsText) {
  struct Case {
    StageError error;
    std::string_view text;
  } cases[] = {
      {StageError::Poisoned{12},
       "the stage is poisoned: a panic interrupted applying transaction 12's change"},
      {StageError::Poisoned{std::nullopt}, "the stage is poisoned: a panic interrupted composing it"},
      {StageError::InvalidPath{"a//b", "empty element", 0}, "invalid path a//b: empty element (at byte 0)"},
      {StageError::Cast{StageError::CastKind::OutOfRange, "Int", "300000000000"},
       "300000000000 value is out of range for Int"},
      {StageError::Cast{StageError::CastKind::NotCastable, "Int", "String"}, "cannot cast String to Int"},
      {StageError::EditRejected{"read only"}, "edit rejected by sink: read only"},
      {StageError::ClipManifest{"default", Path::from_text_unchecked("/A")},
       "cannot generate a complete manifest for clip set default on /A"},
      {StageError::ClipLayer{"/s/clip.usda", nullptr}, "failed to load clip layer /s/clip.usda"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.error.display(), c.text);
}

}  // namespace
}  // namespace rovuvirod::usd::pcp
