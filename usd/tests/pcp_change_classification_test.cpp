// The classification of layer changes, against a prim-index cache double
// whose dependencies are tables.
#include "rovuvirod/usd/pcp/change_classification.h"

#include <gtest/gtest.h>

#include "pcp/layer_graph_state.h"

namespace rovuvirod::usd::pcp {
namespace {

// Feeds hand-built change records to classify_layer_changes and is_prim_info_change and compares
// the resulting bits, flags and path sets with expected ones. An entry describes one changed path,
// input wraps entries into a shared record for one layer, and classify runs that on a fresh
// ChangeClassification, so no result carries over between calls. Cache answers the dependency
// questions from tables the test fills first, and paths turns a result set into text that can be
// compared in one line.
Path P(std::string_view t) {
  return Path::from_text_unchecked(t);
}

// Plays both dependency roles at once, since dependency_table returns the object itself. Lookups
// match the exact site text and ignore the graph, the index and the flag, so a site that was not
// entered has no dependents, even when its parent was.
class Cache final : public ChangeDependents, public DependencyTable {
 public:
  std::map<std::string, std::vector<Path>> dependents;  // site -> stage paths
  std::map<std::string, std::vector<Path>> recorded;    // site -> paths in the table
  std::set<std::string> path_set;
  // Returned whatever entry is asked about, so "/Further" in an expected list shows that this
  // source was consulted.
  std::vector<Path> further;
  std::vector<Path> dependent_paths(const LayerGraph&, uint32_t, const Path& site, bool) const override {
    auto it = dependents.find(std::string(site.str()));
    return it == dependents.end() ? std::vector<Path>{} : it->second;
  }
  const DependencyTable& dependency_table() const override { return *this; }
  std::vector<Path> lookup(const LayerGraph&, uint32_t, const Path& site) const override {
    auto it = recorded.find(std::string(site.str()));
    return it == recorded.end() ? std::vector<Path>{} : it->second;
  }
  std::vector<Path> further_dependents(const LayerGraph&, uint32_t, const sdf::ChangeEntry&) const override {
    return further;
  }
  bool contains(const Path& path) const override { return path_set.contains(std::string(path.str())); }
};

// The number beside each field name is its change mode. The "clips" cases below rely on it: 0 is
// an added field, 1 a changed one.
sdf::ChangeEntry entry(std::string_view path, std::vector<std::pair<std::string, uint8_t>> fields,
                       uint16_t flags = 0) {
  sdf::ChangeEntry e{P(path), {}};
  for (auto& [name, mode] : fields) e.summary.fields.emplace(name, mode);
  e.summary.flags = flags;
  return e;
}

// The "World" token goes with each input and comes back in default_prim_changes, so that check
// reads it from here and not from the entry.
LayerChangeInput input(std::vector<sdf::ChangeEntry> entries, uint32_t layer = 1, uint8_t rebuild = 0) {
  auto record = std::make_shared<sdf::ChangeRecord>();
  record->entries = std::move(entries);
  // A nonzero value here makes a record count as a rebuild even when its entry list is empty.
  record->flags[1] = rebuild;
  return LayerChangeInput{tf::Token::from_str("World"), std::move(record), layer};
}

std::string paths(const std::set<Path>& set) {
  std::string out;
  // Follows the set's own order, and an empty set gives empty text, so expected strings must list
  // paths in Path order.
  for (const Path& p : set) out += (out.empty() ? "" : ",") + std::string(p.str());
  return out;
}

ChangeClassification classify(const Cache& cache, const LayerGraph& graph,
                              std::vector<LayerChangeInput> inputs, bool collect = false) {
  ChangeClassification c;
  // Has to be set before the classification runs. Tests that read kind_paths or path_layers pass
  // true.
  c.collect_kind_paths = c.collect_path_layers = collect;
  classify_layer_changes(c, cache, graph, inputs);
  return c;
}

TEST(ChangeClassification, LayerStackFieldsOnThePseudoRoot) {
  Cache cache;
  LayerGraph graph;
  struct Case {
    std::string_view field;
    // Exact masks, not minimum ones. 0x09, 0x0A, 0x0C and 0x18 share bit 0x08, while 0x20 stands
    // without it, so a stray shared bit on expressionVariables would fail.
    uint8_t bits;
    bool sublayers_changed;
  } cases[] = {
      {"subLayers", 0x09, true},        {"subLayerOffsets", 0x0A, false},
      {"layerRelocates", 0x0C, false},  {"timeCodesPerSecond", 0x18, false},
      {"framesPerSecond", 0x18, false}, {"expressionVariables", 0x20, true},
      {"documentation", 0x00, false},
  };
  for (const Case& c : cases) {
    auto out = classify(cache, graph, {input({entry("/", {{std::string(c.field), 1}})})});
    EXPECT_EQ(out.layer_stack_bits, c.bits) << c.field;
    EXPECT_EQ(out.sublayers_changed, c.sublayers_changed) << c.field;
    // The layer joins this set just when some bit is raised. "documentation" raises none, yet the
    // next check still expects a path change at "/".
    EXPECT_EQ(out.layer_stack_layers.contains(1), c.bits != 0) << c.field;
    EXPECT_TRUE(out.path_changes.contains(P("/"))) << c.field;
  }
  auto prim_order = classify(cache, graph, {input({entry("/", {{"defaultPrim", 1}})})});
  // Stops the test before the index below could read an empty list.
  ASSERT_EQ(prim_order.default_prim_changes.size(), 1u);
  EXPECT_EQ(prim_order.default_prim_changes[0].second, tf::Token::from_str("World"));
  // A record marked for rebuild rebuilds even without entries.
  auto rebuild = classify(cache, graph, {input({}, 7, 1)});
  // The same mask that a "subLayers" change gives.
  EXPECT_EQ(rebuild.layer_stack_bits, 0x09);
  EXPECT_TRUE(rebuild.layer_stack_layers.contains(7));
  EXPECT_TRUE(rebuild.changed_layers.contains(7));
}

TEST(ChangeClassification, FallbackTypesCountOnlyOnTheRootOrSessionLayer) {
  Cache cache;
  LayerGraph graph;
  // Layer 1 is the root and 2 the session layer, which leaves 3 as a layer that is neither.
  graph.state().root_layer_ids = {1};
  graph.state().root_layer_count = 1;
  graph.state().session_layer_id = 2;
  // Captures the graph by reference, so the muting further down affects the next call without a
  // new lambda.
  auto on = [&](uint32_t layer) {
    return classify(cache, graph, {input({entry("/", {{"fallbackPrimTypes", 1}})}, layer)}, true);
  };
  EXPECT_TRUE(on(1).type_info_changed);
  EXPECT_EQ(paths(on(1).kind_paths[index_of(ChangeKind::PrimInfo)].sites), "/");
  EXPECT_TRUE(on(2).type_info_changed);
  EXPECT_FALSE(on(3).type_info_changed);
  // The identical entry on layer 1 counted before. Muting the layer is the one difference, so a
  // muted root layer no longer contributes.
  graph.state().muted_layer_ids = {1};
  EXPECT_FALSE(on(1).type_info_changed);
}

TEST(ChangeClassification, PrimAndPropertyEntries) {
  Cache cache;
  cache.dependents["/A/B"] = {P("/Stage/B")};
  // Listed twice on purpose: the results are sets, so "/Stage" must show up once.
  cache.dependents["/A"] = {P("/Stage"), P("/Stage")};
  // A different path from the one in dependents, so the checks can tell which of the two lookups
  // produced a result.
  cache.recorded["/A"] = {P("/Recorded")};
  cache.path_set = {"/A"};
  cache.further = {P("/Further")};
  LayerGraph graph;

  // Children fields alone with no bits: nothing but the layer joins.
  auto quiet = classify(cache, graph, {input({entry("/A", {{"primChildren", 1}, {"propertyChildren", 2}})})});
  EXPECT_TRUE(quiet.changed_layers.contains(1));
  EXPECT_TRUE(quiet.path_changes.empty() && quiet.recompose_paths.empty() && quiet.flagged_specs.empty());

  // "references" on a path with a variant selection: for the path and without the selection.
  auto refs = classify(cache, graph, {input({entry("/A{v=x}B", {{"references", 1}})})});
  // The site without the selection sorts first. Both forms are kept because opinions may be
  // recorded under either.
  EXPECT_EQ(paths(refs.significant_sites), "/A/B,/A{v=x}B");
  EXPECT_EQ(paths(refs.recompose_paths), "/A/B,/Further,/Stage/B");  // /A/B sits below a recorded /A
  EXPECT_TRUE(refs.path_changes.empty());

  // Significant on /A itself: the dependency table holds /A, so /A recomposes too.
  auto active = classify(cache, graph, {input({entry("/A", {{"active", 1}})})});
  EXPECT_EQ(paths(active.recompose_paths), "/A,/Further,/Stage");

  // Targets and connections on a property.
  auto targets =
      classify(cache, graph, {input({entry("/A.rel", {{"targetPaths", 1}}, sdf::kConnectionPathsRecorded)})});
  // A property change is filed under its owning prim, with the property name moved into the key.
  ASSERT_TRUE(targets.path_changes.contains(P("/A")));
  // One entry yields two keys: the "targetPaths" field gives the relationship key and the
  // recorded-connections flag gives the other.
  const PathChange& change = targets.path_changes.at(P("/A"));
  EXPECT_EQ(change.keys, (std::set<ErrorGroupKey>{{".rel", TargetKind::RelationshipTargets},
                                                  {".rel", TargetKind::Connections}}));
  EXPECT_TRUE(targets.path_changes.contains(P("/Recorded")));
  EXPECT_TRUE(targets.path_changes.contains(P("/Stage")));

  // "clips": added is significant, changed only sets the clips flags.
  auto clips_added = classify(cache, graph, {input({entry("/A/B", {{"clips", 0}})})});
  EXPECT_EQ(paths(clips_added.significant_sites), "/A/B");
  auto clips_changed = classify(cache, graph, {input({entry("/A/B", {{"clips", 1}})})});
  EXPECT_TRUE(clips_changed.significant_sites.empty());
  ASSERT_TRUE(clips_changed.path_changes.contains(P("/A/B")));
  EXPECT_TRUE(clips_changed.path_changes.at(P("/A/B")).subtree);
  EXPECT_TRUE(clips_changed.path_changes.at(P("/A/B")).clips);

  // An over prim held before with a plain field lands in the flagged specs.
  auto flagged = classify(cache, graph,
                          {input({entry("/A/B", {{"documentation", 1}}, sdf::kHeldOverPrim),
                                  entry("/A/B", {{"comment", 1}}, sdf::kHeldOverPrim)})},
                          true);
  EXPECT_EQ(flagged.flagged_count, 1u);
  EXPECT_TRUE(flagged.path_changes.empty());
  ASSERT_TRUE(flagged.path_layers.contains(P("/A/B")));
  EXPECT_EQ(flagged.path_layers.at(P("/A/B"))[index_of(ChangeCategory::Plain)], std::vector<uint32_t>{1});
  EXPECT_EQ(flagged.path_layer_count, 1u);
}

TEST(ChangeClassification, PrimInformationTest) {
  // Flags and field names both decide. "typeName" needs the created bit beside the held one, while
  // "kind" and "clips" count with no flags. "clipSetsX" shows that a longer name starting with
  // clipSets is not accepted.
  struct Case {
    uint16_t bits;
    std::string_view field;
    bool info;
  } cases[] = {
      {sdf::kPrimOrderChanged, "x", true},
      {sdf::kHeldDefPrim, "typeName", false},  // held before, not created: not by name
      {sdf::kHeldDefPrim | sdf::kCreatedDefPrim, "typeName", true},
      {0, "kind", true},
      {0, "clips", true},
      {0, "clipSetsX", false},
      {0, "documentation", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(is_prim_info_change(entry("/A", {{std::string(c.field), 1}}, c.bits)), c.info)
        << c.field << " " << c.bits;
}

}  // namespace
}  // namespace rovuvirod::usd::pcp
