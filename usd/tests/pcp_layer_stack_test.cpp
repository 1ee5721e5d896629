// Layer stacks composed from text layers: offsets and scales through nested
// sublayers, strength order, cycles, muting, expressions, unresolved
// sublayers, the stack table's ids and variable sets.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "layer_stack_fixture.h"
#include "pcp/layer_graph_state.h"
#include "rovuvirod/usd/vt/reference.h"

namespace rovuvirod::usd::pcp {
namespace {

using test_stage::describe_stack;
using test_stage::error_texts;
using test_stage::Stage;
using VT = vt::ValueType;

TEST(LayerStack, OffsetsAndScalesComposeThroughThreeLevels) {
  Stage s;
  // Neither the root nor a.usda authors a rate, so both count as 24 and the edge between them
  // keeps its authored scale of 2.
  s.write("/s/root.usda", "(\n subLayers = [@a.usda@ (offset = 10; scale = 2), @e.usda@]\n)\n");
  s.write("/s/a.usda", "(\n subLayers = [@sub/b.usda@ (offset = 5; scale = 3)]\n)\n");
  // b counts 48 time codes per second, c 24: the edge from b to c doubles.
  s.write("/s/sub/b.usda",
          "(\n timeCodesPerSecond = 48\n subLayers = [@c.usda@ (offset = 1; scale = 0.5)]\n)\n");
  s.write("/s/sub/c.usda", "");
  // With no timeCodesPerSecond authored, framesPerSecond serves as the layer's rate.
  s.write("/s/e.usda", "(\n framesPerSecond = 12\n)\n");
  auto g = s.compose("/s/root.usda");
  // a: 10, 2. b: 5*2+10 = 20, (24/48)*3*2 = 3. c: 1*3+20 = 23, (48/24)*0.5*3 = 3. e: 24/12 = 2.
  EXPECT_EQ(describe_stack(*g, 0),
            "/s/root.usda@0*1 /s/a.usda@10*2 /s/sub/b.usda@20*3 /s/sub/c.usda@23*3 /s/e.usda@0*2");
  EXPECT_TRUE(g->state().stack_errors.empty());
  EXPECT_TRUE(g->state().root_stack_errors.errors.empty());
}

TEST(LayerStack, OffsetsThatAreNotUsableBecomeTheIdentity) {
  Stage s;
  s.write("/s/root.usda",
          "(\n timeCodesPerSecond = 0\n subLayers = [@a.usda@, @b.usda@, @c.usda@, @d.usda@]\n)\n");
  for (const char* name : {"/s/a.usda", "/s/b.usda", "/s/c.usda", "/s/d.usda"}) s.write(name, "");
  // The reference stays in scope through the composition, so the layer whose data is edited below
  // is still open when the stack is built.
  sdf::LayerRef root = s.open("/s/root.usda");
  const double inf = std::numeric_limits<double>::infinity();
  // The first entry has a scale of zero, the second an infinite offset and the third a negative
  // scale. An entry with one bad part is replaced whole: the third gives 0*1, not 3*1.
  root.layer()->data().set_field(
      Path::absolute_root(), "subLayerOffsets",
      vt::Value::make<VT::LayerOffsetVec>(std::vector<sdf::LayerOffset>{{-0.0, 0}, {inf, 2}, {3, -1}}));
  auto g = s.compose("/s/root.usda");
  // A rate of 0 counts as 24; the missing fourth offset is the identity too.
  EXPECT_EQ(describe_stack(*g, 0),
            "/s/root.usda@0*1 /s/a.usda@0*1 /s/b.usda@0*1 /s/c.usda@0*1 /s/d.usda@0*1");
  // Negative zero compares equal to zero, so only the sign bit can show that the offset was really
  // replaced and not passed through.
  EXPECT_FALSE(std::signbit(g->state().stacks.at(0).layers[1].offset));
}

TEST(LayerStack, StrengthOrderRepeatsCyclesAndMutes) {
  Stage s;
  s.write("/s/root.usda", "(\n subLayers = [@a.usda@, @b.usda@]\n)\n");
  s.write("/s/a.usda", "(\n subLayers = [@d.usda@]\n)\n");
  s.write("/s/b.usda", "(\n subLayers = [@a.usda@, @root.usda@]\n)\n");
  s.write("/s/d.usda", "");
  auto g = s.compose("/s/root.usda");
  // The order is depth first, each layer before its sublayers. Layers a and d appear twice because
  // a repeat on another branch is no cycle. Only b naming root, which is already above it on the
  // same branch, is left out and reported.
  EXPECT_EQ(describe_stack(*g, 0),
            "/s/root.usda@0*1 /s/a.usda@0*1 /s/d.usda@0*1 /s/b.usda@0*1 /s/a.usda@0*1 /s/d.usda@0*1");
  EXPECT_EQ(error_texts(g->state().root_stack_errors),
            std::vector<std::string>{"sublayer cycle: /s/b.usda re-includes /s/root.usda"});

  auto muted = s.compose("/s/root.usda", {.muted = {"/s/a.usda"}, .session = {}});
  // Muting a removes it at both places where it is listed, and d with it, since d is reached
  // through a alone.
  EXPECT_EQ(describe_stack(*muted, 0), "/s/root.usda@0*1 /s/b.usda@0*1");
}

// Layers that each list the next one twice flatten to 2^n entries: the stack
// stops at the limit with its error, and the cycle check's walk stops there.
TEST(LayerStack, FlatteningStopsAtTheLayerLimit) {
  Stage s;
  // Layer i is reached 2^i times, so the full tree would have 2^24 - 1 = 16777215 entries, far
  // past the limit. The last layer lists nothing, which ends the chain.
  constexpr int kLayers = 24;
  for (int i = 0; i < kLayers; ++i) {
    const std::string next = "@l" + std::to_string(i + 1) + ".usda@";
    s.write("/s/l" + std::to_string(i) + ".usda",
            i + 1 < kLayers ? "(\n subLayers = [" + next + ", " + next + "]\n)\n" : "");
  }
  auto g = s.compose("/s/l0.usda");
  // The stack is filled exactly up to the limit, not emptied or refused. The message below spells
  // the limit out as 16384, so a change to the constant must change that text as well.
  EXPECT_EQ(g->state().stacks.at(0).layers.size(), kMaxStackLayers);
  ASSERT_TRUE(g->state().stack_errors.contains(0));
  EXPECT_EQ(
      error_texts(g->state().stack_errors.at(0)),
      std::vector<std::string>{"the layer stack of /s/l0.usda flattens to more than 16384 layers; the rest "
                               "is not composed"});
  // The repeats are not ancestors of themselves, so cutting the stack short must not be reported
  // as a cycle.
  EXPECT_TRUE(g->state().root_stack_errors.errors.empty());
}

TEST(LayerStack, SelfSublayerIsOneCycle) {
  Stage s;
  s.write("/s/root.usda", "(\n subLayers = [@root.usda@]\n)\n");
  auto g = s.compose("/s/root.usda");
  // The layer is kept once as the root of the stack, and its second appearance is skipped and
  // reported.
  EXPECT_EQ(describe_stack(*g, 0), "/s/root.usda@0*1");
  EXPECT_EQ(error_texts(g->state().root_stack_errors),
            std::vector<std::string>{"sublayer cycle: /s/root.usda re-includes /s/root.usda"});
}

TEST(LayerStack, ExpressionSublayersEvaluateWithTheStackVariables) {
  Stage s;
  // The first sublayer expression yields shot_s1.usda from the root's own variable. The second
  // names a variable that is defined nowhere, so it fails without stopping the first.
  s.write("/s/root.usda",
          "(\n expressionVariables = {\n string SHOT = \"s1\"\n }\n"
          " subLayers = [@`\"shot_${SHOT}.usda\"`@, @`${MISSING}`@]\n)\n");
  s.write("/s/shot_s1.usda", "");
  s.write("/s/shot_s2.usda", "");
  auto g = s.compose("/s/root.usda");
  EXPECT_TRUE(g->state().any_expression_sublayers);
  EXPECT_EQ(describe_stack(*g, 0), "/s/root.usda@0*1 /s/shot_s1.usda@0*1");
  ASSERT_TRUE(g->state().stack_errors.contains(0));
  const auto& errors = g->state().stack_errors.at(0).errors;
  ASSERT_EQ(errors.size(), 1u);
  // The error is a variant: get_if gives null for another kind, which the assertion catches before
  // the fields are read.
  const auto* invalid = std::get_if<CompositionError::InvalidExpression>(&errors[0].v);
  ASSERT_NE(invalid, nullptr);
  EXPECT_EQ(invalid->context, ExpressionContext::Sublayer);
  EXPECT_EQ(invalid->source_layer, "/s/root.usda");
  EXPECT_EQ(errors[0].display(),
            "invalid sublayer expression `${MISSING}` in /s/root.usda at /: No value for variable 'MISSING'");
  // A name counts as used even when its lookup failed. That ties the stack to MISSING, so that
  // defining it later can matter to this stack.
  EXPECT_EQ(g->state().stacks.at(0).used_variable_names,
            (std::unordered_set<std::string>{"SHOT", "MISSING"}));

  // A derived stack rooted at the same layer with other variables picks another shot.
  s.write("/s/ref.usda", "(\n expressionVariables = {\n string SHOT = \"s2\"\n }\n)\n");
  auto g2 = s.compose("/s/ref.usda");
  const uint32_t root = *g2->find_layer_id("/s/ref.usda");
  sdf::LayerRef shot_root = s.open("/s/root.usda");
  // The shot layer enters this graph as a layer that an arc would open, not as its root, so its
  // stack has to be asked for by identity further down.
  const uint32_t shot = g2->admit_layer(shot_root, false, nullptr).layer_id;
  s.load_tree(*g2, shot_root);
  g2->admit_layer(s.open("/s/shot_s2.usda"), false, nullptr);  // the stage loads what the variables name
  // The admitted layers are refreshed into the graph before the derived stack is minted from them.
  g2->refresh(LayerGraphRefreshMode::Full, {});
  // No source stack is given, so the new stack starts from the variables of the root stack, where
  // SHOT is "s2". The flag says that the identity had no stack until this call.
  auto [id, minted] = g2->stack_for_identity(LayerStackIdentity::derived(shot, std::nullopt));
  EXPECT_TRUE(minted);
  EXPECT_NE(root, shot);
  // The root stack's SHOT wins over the referenced layer's own.
  EXPECT_EQ(describe_stack(*g2, id), "/s/root.usda@0*1 /s/shot_s2.usda@0*1");
}

TEST(LayerStack, UnresolvedSublayersArePendingUntilTheStoreFailedThem) {
  Stage s;
  s.write("/s/root.usda",
          "(\n subLayers = [@missing.usda@, @missing.usda@, @broken.usda@, @muted.usda@]\n)\n");
  // The broken text goes straight into the file map. The file exists but cannot be parsed, which
  // must give the "malformed" message and not the "unresolved" one.
  s.files->files["/s/broken.usda"] = "#usda 1.0\n(((";
  auto g = s.compose("/s/root.usda", {.muted = {"/s/muted.usda"}, .session = {}});
  EXPECT_EQ(describe_stack(*g, 0), "/s/root.usda@0*1");
  ASSERT_TRUE(g->state().stack_errors.contains(0));
  std::vector<std::string> texts = error_texts(g->state().stack_errors.at(0));
  ASSERT_EQ(texts.size(), 2u);  // the missing layer once, the muted one not at all
  EXPECT_EQ(texts[0], "unresolved sublayer @missing.usda@ introduced by @/s/root.usda@");
  EXPECT_TRUE(texts[1].starts_with("malformed sublayer @broken.usda@ introduced by @/s/root.usda@: "))
      << texts[1];
  EXPECT_TRUE(g->state().open_reference_stacks.contains(0));
  // The store has tried both layers by now, so their failures are errors and nothing is left
  // waiting.
  EXPECT_TRUE(g->state().pending_unresolved_sublayers.empty());

  // Never attempted by the store: pending, twice, and no error.
  g->state().failed_identifiers.clear();
  g->recompose_layer_stacks(nullptr, {});
  EXPECT_FALSE(g->state().stack_errors.contains(0));
  // The missing layer is listed twice and the broken one once. Errors are reported once per layer,
  // but pending entries are kept per listing, and the muted layer again gives none.
  ASSERT_EQ(g->state().pending_unresolved_sublayers.size(), 3u);
  EXPECT_EQ(g->state().pending_unresolved_sublayers[0],
            (PendingSublayer{"missing.usda", *g->root_layer(), 0}));
  EXPECT_TRUE(g->state().open_reference_stacks.contains(0));
}

TEST(LayerStack, DerivedStacksShareVariableSetsAndNameTheirOrigin) {
  Stage s;
  s.write("/s/root.usda", "(\n expressionVariables = {\n string X = \"1\"\n }\n)\n");
  s.write("/s/plain.usda", "");
  s.write("/s/other.usda", "");
  s.write("/s/adds.usda", "(\n expressionVariables = {\n string Y = \"2\"\n }\n)\n");
  auto g = s.compose("/s/root.usda");
  std::vector<uint32_t> ids;
  for (const char* name : {"/s/plain.usda", "/s/other.usda", "/s/adds.usda"})
    ids.push_back(g->admit_layer(s.open(name), false, nullptr).layer_id);
  g->refresh(LayerGraphRefreshMode::Full, {});
  // The four stacks cover the cases: two that add no variables, one that adds Y, and one rooted at
  // the first layer again but with the Y stack as its source. The root layer and the source
  // together make up the identity.
  const uint32_t plain = g->stack_for_identity(LayerStackIdentity::derived(ids[0], std::nullopt)).first;
  const uint32_t other = g->stack_for_identity(LayerStackIdentity::derived(ids[1], std::nullopt)).first;
  const uint32_t adds = g->stack_for_identity(LayerStackIdentity::derived(ids[2], std::nullopt)).first;
  const uint32_t below = g->stack_for_identity(LayerStackIdentity::derived(ids[0], adds)).first;
  // Asking again for a known identity returns the existing id and a false flag; no second stack is
  // minted.
  EXPECT_EQ(g->stack_for_identity(LayerStackIdentity::derived(ids[0], std::nullopt)),
            (std::pair<uint32_t, bool>{plain, false}));

  const LayerStackTable& t = g->state().stacks;
  EXPECT_EQ(t.at(plain).variable_set_index, t.at(0).variable_set_index);  // {X: 1} interned once
  EXPECT_EQ(t.at(other).variable_set_index, t.at(plain).variable_set_index);
  EXPECT_NE(t.at(adds).variable_set_index, t.at(0).variable_set_index);
  // No origin stands for the root stack's variables. A stack that adds some of its own becomes its
  // own origin, as `adds` does with {X, Y}.
  EXPECT_EQ(t.at(0).variables_origin, std::nullopt);
  EXPECT_EQ(t.at(plain).variables_origin, std::nullopt);
  EXPECT_EQ(t.at(adds).variables_origin, adds);
  EXPECT_EQ(t.at(below).variables_origin, adds);  // inherits its source's origin
  EXPECT_EQ(t.at(below).expression_variables.size(), 2u);
  std::vector<uint32_t> listed;
  // Derived stacks are listed in the order they were minted, and the root stack is not among them.
  for (const auto& d : t.list_derived_stacks()) listed.push_back(d.id);
  EXPECT_EQ(listed, (std::vector<uint32_t>{plain, other, adds, below}));
  // The stack with the identity of `adds` (from the root stack) rooted elsewhere.
  EXPECT_EQ(g->lookup_layer_stack_id(ids[0], adds), plain);
  // The lookup keeps the source of the given stack and swaps in the given layer. From `below`,
  // whose source is `adds`, layer ids[0] finds `below` again, while ids[1] has no such stack and
  // the lookup does not mint one.
  EXPECT_EQ(g->lookup_layer_stack_id(ids[0], below), below);
  EXPECT_EQ(g->lookup_layer_stack_id(ids[1], below), std::nullopt);
  EXPECT_EQ(g->lookup_layer_stack_id(*g->root_layer(), 0), 0u);
}

TEST(LayerStackTable, RecomposeReportsVariableChangesAndKeepsTheLayerIndex) {
  LayerStackTable t;
  vt::Dictionary x1, x2;
  x1.insert("X", vt::Value::make<VT::String>("1"));
  x2.insert("X", vt::Value::make<VT::String>("2"));
  // The table is driven directly here, with bare layer numbers, each followed by offset 0 and
  // scale 1. The root identity gets id 0.
  EXPECT_EQ(t.mint(LayerStackIdentity::root(), {{1, 0, 1}, {2, 0, 1}}, x1), 0u);
  EXPECT_EQ(t.mint(LayerStackIdentity::derived(5, std::nullopt), {{5, 0, 1}}, x1), 1u);
  // Other layers, same variables: no change record, but the index follows.
  EXPECT_EQ(t.recompose(0, {{1, 0, 1}, {3, 0, 1}}, x1), std::nullopt);
  // Once no stack holds a layer, its index entry is gone: the result is null, not an empty set.
  EXPECT_EQ(t.stacks_with_layer(2), nullptr);
  ASSERT_NE(t.stacks_with_layer(3), nullptr);
  EXPECT_TRUE(t.stacks_with_layer(3)->contains(0));
  // New variables on the root: its set index changes; the derived stack's
  // origin moves from none to itself when it is recomposed.
  auto change = t.recompose(0, {{1, 0, 1}}, x2);
  ASSERT_TRUE(change);
  EXPECT_EQ(*change, (LayerStackChange{0, 0, 0, 0, 0, 0, 1}));
  // The root must be recomposed first, because the derived stack is compared with the root's new
  // variables. Its own {X: 1} is unchanged but no longer equals the root's {X: 2}, which is enough
  // for a change record.
  auto derived = t.recompose(1, {{5, 0, 1}}, x1);
  ASSERT_TRUE(derived);
  EXPECT_EQ(*derived, (LayerStackChange{0, 0, 1, 1, 1, 0, 0}));
  EXPECT_EQ(t.variable_set_count(), 2u);  // {X: 1}, {X: 2}
  // The name stands in both sets, so it is reported for its changed value.
  EXPECT_EQ(changed_variable_names(t.variable_set(0), t.variable_set(1)),
            (std::unordered_set<std::string>{"X"}));
}

TEST(LayerStackTable, FreeingKeepsWhatLiveStacksReachAndRenumbersVariableSets) {
  LayerStackTable t;
  vt::Dictionary none, x, y;
  x.insert("X", vt::Value::make<VT::String>("1"));
  y.insert("Y", vt::Value::make<VT::String>("2"));
  EXPECT_EQ(t.mint(LayerStackIdentity::root(), {{1, 0, 1}}, none), 0u);
  EXPECT_EQ(t.mint(LayerStackIdentity::derived(5, std::nullopt), {{5, 0, 1}}, y), 1u);
  // The sources form a chain: 4 was reached from 2, 2 from 1, and 1 from the root. Stack 3 is
  // nobody's source, and it shares layer 5 with stack 1.
  EXPECT_EQ(t.mint(LayerStackIdentity::derived(6, 1), {{6, 0, 1}}, x), 2u);
  EXPECT_EQ(t.mint(LayerStackIdentity::derived(7, std::nullopt), {{7, 0, 1}, {5, 0, 1}}, y), 3u);
  EXPECT_EQ(t.mint(LayerStackIdentity::derived(8, 2), {{8, 0, 1}}, x), 4u);
  EXPECT_EQ(t.variable_set_count(), 3u);  // {}, {Y}, {X}

  // 4 keeps its source 2, which keeps its source 1, though 1 comes first.
  EXPECT_EQ(t.free_unused({4}), std::vector<uint32_t>{3});
  for (uint32_t id : {0u, 1u, 2u, 4u}) EXPECT_NE(t.find(id), nullptr) << id;
  // Layer 7 was held by the freed stack alone, so its entry goes. Layer 5 loses stack 3 but keeps
  // stack 1.
  EXPECT_EQ(t.stacks_with_layer(7), nullptr);
  EXPECT_EQ(*t.stacks_with_layer(5), std::unordered_set<uint32_t>{1});
  EXPECT_FALSE(t.find_identity(LayerStackIdentity::derived(7, std::nullopt)));
  EXPECT_EQ(t.variable_set_count(), 3u);  // every set still in use

  EXPECT_EQ(t.free_unused({}), (std::vector<uint32_t>{1, 2, 4}));
  // With the derived stacks gone, {Y} and {X} have no user left and are dropped, leaving the
  // root's empty set at index 0.
  EXPECT_EQ(t.variable_set_count(), 1u);
  EXPECT_EQ(t.at(0).variable_set_index, 0u);
  // Stack ids are not reused: the next is 5 although 1 to 4 are free, so an id held from before
  // cannot come to mean another stack. Variable set indices do close up, and {X} now gets 1 where
  // it had 2.
  EXPECT_EQ(t.mint(LayerStackIdentity::derived(6, std::nullopt), {{6, 0, 1}}, x), 5u);
  EXPECT_EQ(t.at(5).variable_set_index, 1u);
}

TEST(LayerGraph, ReferencedLayersAreMemoizedOnlyWhenLoaded) {
  Stage s;
  s.write("/s/root.usda", "(\n subLayers = [@sub.usda@]\n)\n");
  s.write("/s/sub.usda", "");
  auto g = s.compose("/s/root.usda");
  const uint32_t root = *g->root_layer();
  const uint32_t sub = *g->find_layer_id("/s/sub.usda");
  // The caller owns the memo. It maps a layer id to authored paths and the identifiers they were
  // anchored to.
  LayerGraph::ReferenceMemo memo;
  auto loaded = g->find_referenced_layer(root, "sub.usda", memo);
  EXPECT_EQ(loaded.loaded, sub);
  EXPECT_EQ(loaded.identifier, "/s/sub.usda");
  auto missing = g->find_referenced_layer(root, "missing.usda", memo);
  EXPECT_EQ(missing.loaded, std::nullopt);
  EXPECT_EQ(missing.identifier, "/s/missing.usda");
  // The missing layer is absent from the memo although its identifier was worked out, because only
  // a layer found in the graph is recorded.
  EXPECT_EQ(memo.at(root), (std::unordered_map<std::string, std::string>{{"sub.usda", "/s/sub.usda"}}));

  // A memoized path is not anchored again.
  memo[root]["elsewhere.usda"] = "/s/sub.usda";
  // Anchoring this text would give "/s/elsewhere.usda", so getting sub back proves that the
  // planted entry was used.
  EXPECT_EQ(g->find_referenced_layer(root, "elsewhere.usda", memo).loaded, sub);
  // A memoized identifier does not prove that the layer is there. The graph is still asked, so a
  // layer it does not hold gives no id but keeps its identifier.
  memo[root]["gone.usda"] = "/s/gone.usda";
  auto gone = g->find_referenced_layer(root, "gone.usda", memo);
  EXPECT_EQ(gone.loaded, std::nullopt);
  EXPECT_EQ(gone.identifier, "/s/gone.usda");
}

TEST(LayerGraph, AssetPathsAreAnchoredOncePerLayerAndText) {
  Stage s;
  s.write("/s/root.usda", "(\n subLayers = [@sub/sub.usda@]\n)\n");
  s.write("/s/sub/sub.usda", "");
  auto g = s.compose("/s/root.usda");
  const uint32_t root = *g->root_layer();
  const uint32_t sub = *g->find_layer_id("/s/sub/sub.usda");
  // This name is found by searching, not by its place beside the layer, and such a result must not
  // be remembered.
  s.files->searched = {"found.usda"};
  struct Case {
    uint32_t layer;
    std::string_view text, anchored;
    size_t made;  // identifiers the resolver made for it
  };
  // The rows run in order on one graph, and the second of each pair depends on the first. "a.usda"
  // costs one identifier and then none, separately for each layer. The searched name costs one
  // both times.
  const Case cases[] = {
      {root, "a.usda", "/s/a.usda", 1},         {root, "a.usda", "/s/a.usda", 0},
      {sub, "a.usda", "/s/sub/a.usda", 1},      {sub, "a.usda", "/s/sub/a.usda", 0},
      {root, "found.usda", "/s/found.usda", 1}, {root, "found.usda", "/s/found.usda", 1},
  };
  for (const Case& c : cases) {
    // The counter runs on through the test, so each row is judged by the difference.
    const size_t before = s.files->identifiers_made;
    EXPECT_EQ(g->anchor_at_layer(c.layer, c.text), c.anchored) << c.text;
    EXPECT_EQ(s.files->identifiers_made - before, c.made) << c.layer << " " << c.text;
  }
}

}  // namespace
}  // namespace rovuvirod::usd::pcp
