// The layer change driver's pieces that stand on their own: the namespace
// prefix rule, folding of field changes, value sites under changed
// subtrees, the prim paths of a change set, and the batch start over an
// empty cache.
#include <gtest/gtest.h>

#include "pcp/index_cache_state.h"
#include "pcp/path_table.h"
#include "rovuvirod/usd/pcp/layer_changes.h"

namespace rovuvirod::usd::pcp {
namespace {

// Builds a path from text with no syntax check, so the tests can also use an empty text or a bare
// property such as ".x".
Path P(std::string_view t) {
  return Path::from_text_unchecked(t);
}

// Copies the paths out as owned strings in their given order, so that a comparison checks the
// order too and a failure prints readable text.
std::vector<std::string> texts(const std::vector<Path>& paths) {
  std::vector<std::string> out;
  for (const Path& p : paths) out.emplace_back(p.str());
  return out;
}

// A plain text prefix is not enough: what follows the prefix must begin a new path element. "/A"
// therefore covers "/A/B", "/A.x" and "/A{v=x}B" but not "/AB". A prefix that ends in a variant
// selection is followed directly by the child name, and an empty prefix does not cover "/A".
TEST(LayerChanges, PathIsAtOrBelow) {
  const struct {
    const char* prefix;
    const char* path;
    bool expected;
  } cases[] = {
      {"/A", "/A", true},         {"/A", "/A/B", true},          {"/A", "/A.x", true},
      {"/A", "/A{v=x}B", true},   {"/A", "/AB", false},          {"/A/B", "/A", false},
      {"/", "/anything", true},   {"/A{v=x}", "/A{v=x}B", true}, {"", "/A", false},
      {"/A/B", "/A/B/C.x", true}, {"/A.x", "/A.xy", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(path_is_at_or_below(P(c.prefix), P(c.path)), c.expected) << c.prefix << " " << c.path;
}

TEST(LayerChanges, PrimPathOfCutsThePropertyPart) {
  EXPECT_EQ(prim_path_of(P("/A/B.x")).str(), "/A/B");
  const Path prim = P("/A/B");
  // A path with no property part comes back as the same record, which is a stronger demand than
  // equal text.
  EXPECT_TRUE(prim_path_of(prim).same_record(prim));
  EXPECT_TRUE(prim_path_of(P(".x")).is_empty());
}

// Folding walks the list against the last kept entry, as phase order does.
std::vector<std::pair<Path, PathChange>> fold_all(std::vector<std::pair<Path, PathChange>> list) {
  std::vector<std::pair<Path, PathChange>> kept;
  for (auto& entry : list) {
    // A true result means the entry was merged into the last kept one and can be dropped. As
    // earlier kept entries are not looked at, a subtree must come directly before the paths it
    // covers.
    if (!kept.empty() && fold_path_change(entry, kept.back())) continue;
    kept.push_back(std::move(entry));
  }
  return kept;
}

TEST(LayerChanges, SubtreeEntriesFoldWhatTheyCover) {
  PathChange subtree;
  subtree.subtree = true;
  PathChange k1;
  k1.keys = {{".rel", TargetKind::RelationshipTargets}};
  PathChange types;
  types.property_types = true;
  PathChange k2;
  k2.keys = {{".other", TargetKind::Connections}};
  // "/A" absorbs "/A/B" and then "/A/B.x", since it stays the last kept entry. "/AB" shares its
  // letters but lies outside the subtree, so it starts a second entry.
  auto kept = fold_all({{P("/A"), subtree}, {P("/A/B"), k1}, {P("/A/B.x"), types}, {P("/AB"), k2}});
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].first.str(), "/A");
  // The covering entry takes over the keys and flags of what it absorbs; otherwise the
  // relationship key of "/A/B" would be lost with its entry.
  EXPECT_EQ(kept[0].second.keys, (std::set<ErrorGroupKey>{{".rel", TargetKind::RelationshipTargets}}));
  EXPECT_TRUE(kept[0].second.property_types);
  EXPECT_TRUE(kept[0].second.subtree);
  EXPECT_EQ(kept[1].first.str(), "/AB");
  EXPECT_EQ(kept[1].second.keys, k2.keys);

  // Without the subtree flag nothing folds; a variant path folds its clips flag in.
  EXPECT_EQ(fold_all({{P("/A"), PathChange{}}, {P("/A/B"), k1}}).size(), 2u);
  PathChange clips;
  clips.clips = true;
  kept = fold_all({{P("/A"), subtree}, {P("/A{v=x}"), clips}});
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_TRUE(kept[0].second.clips);
}

TEST(LayerChanges, ValueSitesUnderChangedSubtreesAreSkipped) {
  // The set sorts by layer number and then by path, and the expected lists below follow that
  // order.
  const std::set<std::pair<uint32_t, Path>> sites{
      {3, P("/A/B.x")}, {3, P("/AB.x")}, {3, P("/A{v=x}B")}, {4, P("/C.y")}};
  auto kept = [&](std::set<Path> subtrees) {
    std::vector<std::string> out;
    for (const auto& [layer, path] : value_sites_outside_subtrees(sites, subtrees))
      out.push_back(std::to_string(layer) + std::string(path.str()));
    return out;
  };
  EXPECT_EQ(kept({}), (std::vector<std::string>{"3/A/B.x", "3/AB.x", "3/A{v=x}B", "4/C.y"}));
  EXPECT_EQ(kept({P("/A")}), (std::vector<std::string>{"3/AB.x", "4/C.y"}));
  // A variant subtree takes out its own contents alone: "/A{v=x}B" goes, while "/A/B.x" lies
  // beside the variant and stays.
  EXPECT_EQ(kept({P("/A{v=x}")}), (std::vector<std::string>{"3/A/B.x", "3/AB.x", "4/C.y"}));
  EXPECT_TRUE(kept({P("/")}).empty());
}

TEST(LayerChanges, ChangedPrimPathsInPhaseOrder) {
  LayerChangeSet s;
  // The groups are filled so that the result shows their order: dependent subtrees, changed
  // subtrees, changed prims, value sites. "/A" stands in two groups but is listed once, property
  // parts are cut, and ".y" leaves the empty path.
  s.dependent_subtrees = {P("/A"), P("/C")};
  s.changed_subtrees = {P("/A"), P("/B")};
  s.changed_prims = {P("/D/E.x"), P(".y")};
  s.value_sites = {{1, P("/F.z")}};
  EXPECT_EQ(texts(s.changed_prim_paths()), (std::vector<std::string>{"/A", "/C", "/B", "", "/D/E", "/F"}));
}

TEST(LayerChanges, MergedPathChangesOrTheirFlags) {
  LayerChangeSet s;
  PathChange a;
  a.keys = {{".r", TargetKind::RelationshipTargets}};
  a.clips = true;
  PathChange b;
  b.keys = {{".r", TargetKind::RelationshipTargets}, {".c", TargetKind::Connections}};
  b.subtree = true;
  s.merge_path_change(P("/A"), a);
  s.merge_path_change(P("/A"), b);
  ASSERT_EQ(s.field_changes.size(), 1u);
  // The shared ".r" key counts once, giving two keys. A flag set on either side survives the
  // merge, and one set on neither stays false.
  const PathChange& m = s.field_changes.at(P("/A"));
  EXPECT_EQ(m.keys.size(), 2u);
  EXPECT_TRUE(m.subtree && m.clips && !m.property_types);
}

TEST(LayerChanges, PathSetCoverageSmallAndLarge) {
  PathSet small{P("/A"), P("/B/C")};
  EXPECT_TRUE(path_set_covers(small, P("/A/X.y")));
  EXPECT_TRUE(path_set_covers(small, P("/B/C")));
  EXPECT_FALSE(path_set_covers(small, P("/B")));
  EXPECT_FALSE(path_set_covers(small, P("/AB")));
  PathSet large{P("/B/C")};
  // Eleven entries against the two above, so both a small and a larger set must give the same
  // answers. "/N3" covers "/N3/X", but "/N33" is a different name.
  for (int i = 0; i < 10; ++i) large.insert(P("/N" + std::to_string(i)));
  EXPECT_TRUE(path_set_covers(large, P("/B/C/D")));
  EXPECT_TRUE(path_set_covers(large, P("/N3/X")));
  EXPECT_FALSE(path_set_covers(large, P("/B")));
  EXPECT_FALSE(path_set_covers(large, P("/N33")));
}

TEST(LayerChanges, AnEmptyBatchAdvancesTheEpochsOnly) {
  LoadRules rules;
  IndexCache cache(rules);
  LayerGraph graph;
  // One table entry and one pass error are planted so that the checks can tell what a batch clears
  // from what it keeps.
  cache.state().activity_table[P("/A")] = IndexCache::ActivityAnswer{true, false, std::nullopt, std::nullopt};
  push_unique_composition_error(cache.state().pass_errors, CompositionError{CompositionError::ArcCycle{}});

  LayerChangeSet quiet;
  quiet.type_opinions_changed = true;
  quiet.field_changes[P("/A")] = PathChange{};  // field changes alone change nothing here
  LayerChangeOutcome out = apply_layer_changes(std::move(quiet), cache, graph);
  // The quiet batch still counts as an edit and drops the old pass errors, but it keeps the
  // activity table and the instance table generation. The type epoch moves because the flag was
  // set.
  EXPECT_EQ(cache.state().edit_epoch, 1u);
  EXPECT_EQ(cache.state().type_opinion_epoch, 1u);
  EXPECT_EQ(cache.state().instance_table_generation, 0u);
  EXPECT_EQ(cache.state().activity_table.size(), 1u);
  EXPECT_TRUE(cache.state().pass_errors.empty());
  EXPECT_TRUE(out.recompose_paths.empty());

  // Changed subtrees all among the dependent ones still change something.
  LayerChangeSet structural;
  structural.dependent_subtrees = {P("/A")};
  structural.changed_subtrees = {P("/A")};
  out = apply_layer_changes(std::move(structural), cache, graph);
  // This batch runs on the same cache, so the counters go on from the first one. Without the type
  // flag that epoch stays at 1, while the structural change empties the activity table and raises
  // the generation.
  EXPECT_EQ(cache.state().edit_epoch, 2u);
  EXPECT_EQ(cache.state().type_opinion_epoch, 1u);
  EXPECT_EQ(cache.state().instance_table_generation, 1u);
  EXPECT_TRUE(cache.state().activity_table.empty());
}

}  // namespace
}  // namespace rovuvirod::usd::pcp
