// Relocations: the validity and conflict rules, the relocations in effect for
// a stack, and the assembly's errors over text layers.
#include <gtest/gtest.h>

#include "layer_stack_fixture.h"
#include "pcp/layer_graph_state.h"
#include "pcp/relocates.h"

namespace rovuvirod::usd::pcp {
namespace {

using test_stage::error_texts;
using test_stage::Stage;

Path P(std::string_view text) {
  return Path::from_text_unchecked(text);
}

TEST(Relocates, InvalidReasons) {
  using R = InvalidRelocateReason;
  // Two rows fix what counts as an ancestor. /A/BC shares text with /A/B but is no descendant, so
  // that pair is valid, while an empty source counts as lying above /X. A variant selection on a
  // root prim leaves it a root prim. The root rule yields to an empty target: /A to nothing is
  // accepted, /A to /B is not.
  struct Case {
    std::string_view source, target;
    std::optional<R> reason;
  } cases[] = {
      {"/A/B", "/A/B/C", R::TargetIsDescendant},
      {"/A/B/C", "/A", R::TargetIsAncestor},
      {"/A/B", "/A/B", R::SourceEqualsTarget},
      {"/A", "/B", R::RootPrimSource},
      {"/A{v=s}", "/B/C", R::RootPrimSource},
      {"/A.x", "/B/C", R::RootPrimSource},
      {"/A", "", std::nullopt},
      {"", "/X", R::TargetIsDescendant},
      {"/A/B", "/C/D", std::nullopt},
      {"/A/B", "/A/BC", std::nullopt},
      {"/A{v=s}B", "/A{v=s}", R::TargetIsAncestor},
  };
  for (const Case& c : cases)
    EXPECT_EQ(relocates::invalid_relocate_reason(P(c.source), P(c.target)), c.reason)
        << c.source << " " << c.target;
}

TEST(Relocates, ConflictReasonsAreOneSided) {
  using K = ConflictingRelocationReason;
  // as and at are the pair being judged, bs and bt the other pair, and the reasons speak of the
  // first pair alone. Rows three and four are one pairing seen from both sides: /A/B/C lies under
  // the other source /A/B and gets SourceDescendant, while /A/B judged against /A/B/C gets
  // nothing. One pairing may give several reasons, and their order is compared too.
  struct Case {
    std::string_view as, at, bs, bt;
    std::vector<K> reasons;
  } cases[] = {
      {"/A/B", "/A/C", "/A/C", "/A/D", {K::TargetIsSource}},
      {"/A/C", "/A/D", "/A/B", "/A/C", {K::SourceIsTarget}},
      {"/A/B/C", "/X/Z", "/A/B", "/X/Y", {K::SourceDescendant}},
      {"/A/B", "/X/Y", "/A/B/C", "/X/Z", {}},
      {"/P/Q", "/A/B/C", "/A/B", "", {K::TargetDescendant}},
      {"/A/B/C", "/A/B", "/A/B", "/A/B/C", {K::TargetIsSource, K::SourceIsTarget, K::SourceDescendant}},
      {"/A/B", "", "/A/B", "", {}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(relocates::conflict_reasons(P(c.as), P(c.at), P(c.bs), P(c.bt)), c.reasons)
        << c.as << " " << c.bs;
}

// Relocations of the root stack after an opening over two layers.
struct Scenario {
  Stage s;
  std::unique_ptr<LayerGraph> g;
  // The two strings are pasted as entries into the relocates blocks of a root layer and its
  // sublayer, so those in root are the stronger ones. Both files are written before compose opens
  // the root.
  Scenario(std::string_view root, std::string_view sub) {
    s.write("/s/root.usda",
            "(\n subLayers = [@sub.usda@]\n relocates = {\n" + std::string(root) + "\n }\n)\n");
    s.write("/s/sub.usda", "(\n relocates = {\n" + std::string(sub) + "\n }\n)\n");
    g = s.compose("/s/root.usda");
  }
  // Stack 0 is the root stack. A deletion has an empty target and so shows nothing between > and
  // @.
  std::vector<std::string> effective() const {
    std::vector<std::string> out;
    for (const Relocation& r : relocates::relocations_for_stack(*g, 0))
      out.push_back(std::string(r.source.str()) + ">" + std::string(r.target.str()) + "@" +
                    g->identifier_text(r.layer));
    return out;
  }
};

TEST(Relocates, TheStrongerLayerWinsASourceAndSharedTargetsLoseTogether) {
  // /A/B is authored three times: the first entry in the root layer wins over its later duplicate
  // and over the sublayer. /A/X and /A/Y share /B/T across the layers, so neither remains. /A/M
  // and /A/N both have an empty target, which does not count as shared, and both stay.
  Scenario x("</A/B>: </A/C>, </A/B>: </A/Z>, </A/X>: </B/T>, </A/M>: <>, </A/N>: <>",
             "</A/B>: </A/D>, </A/Y>: </B/T>");
  EXPECT_EQ(x.effective(),
            (std::vector<std::string>{"/A/B>/A/C@/s/root.usda", "/A/M>@/s/root.usda", "/A/N>@/s/root.usda"}));
  EXPECT_EQ(relocates::relocation_layer(*x.g, 0, P("/A/B")), "/s/root.usda");
  EXPECT_EQ(relocates::relocation_layer(*x.g, 0, P("/A/C")), std::nullopt);  // a target, not a source
  EXPECT_TRUE(relocates::relocations_for_stack(*x.g, 7).empty());            // no such stack
}

TEST(Relocates, AssemblyReportsEachProblemOnceInItsOrder) {
  // /A/Q maps to itself twice yet is reported once. Invalid entries come first, then shared
  // targets, then conflicts ordered by source path rather than by layer, which is why the
  // sublayer's /A/B/C stands between two entries of the root layer.
  Scenario x("</A/B>: </A/C>, </A/C>: </A/D>, </A/X>: </B/T>, </A/Q>: </A/Q>, </A/Q>: </A/Q>",
             "</A/Y>: </B/T>, </R>: </S/T>, </A/B/C>: </X/Z>");
  EXPECT_EQ(
      error_texts(x.g->state().relocation_errors),
      (std::vector<std::string>{
          "invalid relocate from /A/Q to /A/Q authored in /s/root.usda: The target of a relocate cannot be "
          "the same as its source.",
          "invalid relocate from /R to /S/T authored in /s/sub.usda: Root prims cannot be the source of a "
          "relocate.",
          "multiple relocations target /B/T",
          "conflicting relocation from /A/B to /A/C",
          "conflicting relocation from /A/B/C to /X/Z",
          "conflicting relocation from /A/C to /A/D",
      }));
  const auto& errors = x.g->state().relocation_errors.errors;
  // std::get throws when the variant holds another type, so these indices rely on the order
  // checked above.
  const auto& same = std::get<CompositionError::SameTargetRelocations>(errors[2].v);
  EXPECT_EQ(same.sources, (std::vector<std::pair<Path, std::string>>{{P("/A/X"), "/s/root.usda"},
                                                                     {P("/A/Y"), "/s/sub.usda"}}));
  const auto& first = std::get<CompositionError::ConflictingRelocation>(errors[3].v);
  EXPECT_EQ(first.other_source_path, P("/A/C"));
  EXPECT_EQ(first.reason, ConflictingRelocationReason::TargetIsSource);
  EXPECT_EQ(std::get<CompositionError::ConflictingRelocation>(errors[4].v).reason,
            ConflictingRelocationReason::SourceDescendant);
  EXPECT_EQ(std::get<CompositionError::ConflictingRelocation>(errors[5].v).reason,
            ConflictingRelocationReason::SourceIsTarget);

  // Valid pairs stay with their layers whatever errors name them.
  const LayerNode& root = x.g->node(*x.g->root_layer());
  // The root layer keeps /A/B, /A/C and /A/X but not the invalid /A/Q; the sublayer keeps /A/Y and
  // /A/B/C but not /R.
  EXPECT_EQ(root.relocations.size(), 3u);
  EXPECT_EQ(x.g->node(*x.g->find_layer_id("/s/sub.usda")).relocations.size(), 2u);
  EXPECT_TRUE(x.g->state().any_relocations);
}

TEST(Relocates, AWeakerLayersSameSourceIsNoConflict) {
  Scenario x("</A/B>: </A/C>", "</A/B>: </A/D>");
  EXPECT_TRUE(x.g->state().relocation_errors.errors.empty());
  EXPECT_EQ(x.effective(), std::vector<std::string>{"/A/B>/A/C@/s/root.usda"});
}

TEST(Relocates, RefreshReportsTheLayersWhoseRelocationsChanged) {
  Scenario x("</A/B>: </A/C>", "</P/Q>: </P/R>");
  sdf::LayerRef sub = x.s.open("/s/sub.usda");
  const uint32_t sub_id = *x.g->find_layer_id("/s/sub.usda");
  sub.layer()->data().set_field(Path::absolute_root(), "layerRelocates",
                                vt::Value::make<vt::ValueType::Relocates>(sdf::Relocates{}));
  // Refreshing compares with what the graph last recorded: the emptied sublayer is named once, and
  // a second call has nothing to report. The flag stays true because the root layer still has a
  // relocation.
  EXPECT_EQ(x.g->refresh_relocations(), (std::unordered_set<uint32_t>{sub_id}));
  EXPECT_TRUE(x.g->state().any_relocations);
  EXPECT_TRUE(x.g->refresh_relocations().empty());
  sdf::LayerRef root = x.s.open("/s/root.usda");
  // Removing the field is a change just as storing an empty list was. With both layers bare the
  // flag falls.
  root.layer()->data().erase_field(Path::absolute_root(), "layerRelocates");
  EXPECT_EQ(x.g->refresh_relocations(), (std::unordered_set<uint32_t>{*x.g->root_layer()}));
  EXPECT_FALSE(x.g->state().any_relocations);
}

TEST(Relocates, EntryOrdersAndUniqueKeys) {
  // Entries hold indices into this table and are ordered by the texts they point at, not by the
  // numbers. /A stands at both 1 and 3, so {3, 2, 0} and {1, 2, 0} compare equal and keep their
  // order only under a stable sort. {1, 0, 0} follows them because its second text is /B.
  std::vector<Path> table{P("/B"), P("/A"), P("/A/X"), P("/A")};
  std::vector<relocates::SortedRelocationEntry> entries{
      {0, 1, 0}, {1, 2, 1}, {3, 2, 0}, {1, 0, 0}, {1, 2, 0}};
  relocates::sort_relocation_entries(entries, table);
  std::vector<std::tuple<uint64_t, uint64_t, uint8_t>> got;
  for (const auto& e : entries) got.emplace_back(e.first, e.second, e.flag);
  // Equal first texts by flag, then by second text; equal keys keep their order.
  EXPECT_EQ(got, (std::vector<std::tuple<uint64_t, uint64_t, uint8_t>>{
                     {3, 2, 0}, {1, 2, 0}, {1, 0, 0}, {1, 2, 1}, {0, 1, 0}}));

  std::unordered_set<uint64_t> seen;
  const std::vector<uint64_t> list{7, 9};
  // The three lists are read in turn and a key is kept at its first appearance, so the 7 of the
  // second and the 5 of the third are dropped.
  EXPECT_EQ(relocates::unique_keys({5, 7}, &list, {5, 11}, seen), (std::vector<uint64_t>{5, 7, 9, 11}));
}

}  // namespace
}  // namespace rovuvirod::usd::pcp

namespace rovuvirod::usd::pcp {
namespace {

std::vector<std::string> pair_texts(const RelocationPairs& pairs) {
  std::vector<std::string> out;
  for (const auto& [s, t] : pairs) out.push_back(std::string(s.str()) + ">" + std::string(t.str()));
  return out;
}

TEST(RelocationClosure, ChainsResolveAndChildrenAreDerived) {
  // A target is followed through further pairs: /A to /B and /B to /C give /A to /C. When a source
  // lies below another pair's target, a child pair is added at the end: with /A to /B and /B/x to
  // /C, /A/x must go to /C. A deletion stays as it is.
  const struct {
    RelocationPairs in;
    std::vector<std::string> out;
  } cases[] = {
      {{{P("/A"), P("/B")}, {P("/B"), P("/C")}}, {"/A>/C", "/B>/C"}},
      {{{P("/A"), P("/B")}, {P("/B/x"), P("/C")}}, {"/A>/B", "/B/x>/C", "/A/x>/C"}},
      {{{P("/A"), Path()}, {P("/B"), P("/C")}}, {"/A>", "/B>/C"}},
      // The longest source wins a chain step.
      {{{P("/M"), P("/B/x/y")}, {P("/B"), P("/Q")}, {P("/B/x"), P("/R")}}, {"/M>/R/y", "/B>/Q", "/B/x>/R"}},
      // A cycle ends within the bounds.
      {{{P("/A/x"), P("/B/x")}, {P("/B/x"), P("/A/x")}}, {"/A/x>/A/x", "/B/x>/A/x"}},
  };
  for (const auto& c : cases) EXPECT_EQ(pair_texts(relocates::close_relocation_pairs(c.in)), c.out);
}

TEST(RelocationClosure, RootPrimPaths) {
  EXPECT_TRUE(relocates::is_root_prim_path(P("/A")));
  EXPECT_TRUE(relocates::is_root_prim_path(P("/A{v=x}")));
  EXPECT_FALSE(relocates::is_root_prim_path(P("/")));
  EXPECT_FALSE(relocates::is_root_prim_path(P("/A/B")));
}

TEST(RelocationClosure, ArcMapsCarryPathsThroughTheNodesRelocations) {
  Stage s;
  s.write("/s/root.usda", "(\n relocates = {\n </Model/A>: </Model/B>,\n </Other/A>: </Other/B>\n }\n)\n");
  std::unique_ptr<LayerGraph> g = s.compose("/s/root.usda");
  ASSERT_TRUE(g->state().any_relocations);
  const MapFunction arc = MapFunction::make({{P("/Asset"), P("/Model")}}, false);

  const MapFunction relocated = relocates::map_with_relocations(*g, arc, P("/Model"), 0);
  // /Asset/A maps to /Model/A by the arc and is then relocated to /Model/B.
  EXPECT_EQ(relocated.map_path(P("/Asset/A")), P("/Model/B"));
  EXPECT_EQ(relocated.map_path(P("/Asset/C")), P("/Model/C"));
  // A site the relocations do not reach keeps the map; so does a skipped source.
  EXPECT_EQ(relocates::map_with_relocations(*g, arc, P("/Elsewhere"), 0), arc);
  // /Model/A is the one relocated source under /Model, so skipping it leaves nothing to apply.
  EXPECT_EQ(relocates::map_with_relocations(*g, arc, P("/Model{v=x}"), 0, P("/Model/A")), arc);

  // The nearest source is found above the property and its prim Child. Targets are not searched,
  // so /Model/B/Child below finds nothing.
  auto nearest = relocates::nearest_relocation_source(*g, 0, P("/Model/A/Child.attr"));
  ASSERT_TRUE(nearest);
  EXPECT_EQ(nearest->first, P("/Model/A"));
  EXPECT_EQ(nearest->second, "/s/root.usda");
  EXPECT_FALSE(relocates::nearest_relocation_source(*g, 0, P("/Model/B/Child")));
}

}  // namespace
}  // namespace rovuvirod::usd::pcp
