// Prim index computation over text layers: the local index of a prim, its
// prim stack through composed offsets, and the culling and compaction of
// hand-built graphs.
#include "rovuvirod/usd/pcp/prim_index.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "layer_stack_fixture.h"
#include "pcp/layer_graph_state.h"
#include "pcp/prim_indexer.h"
#include "rovuvirod/usd/pcp/index_cache.h"

namespace rovuvirod::usd::pcp {
namespace {

using test_stage::Stage;

Path P(std::string_view t) {
  return Path::from_text_unchecked(t);
}

std::string describe_prim_stack(const LayerGraph& g, const PrimIndex& index) {
  std::string out;
  for (const PrimStackEntry& e : index.prim_stack) {
    // The inert top node carries the same entries as the root node. Without this test each local
    // opinion would be listed twice.
    if (!index.graph.sites[e.node].active()) continue;
    char buf[64];
    std::snprintf(buf, sizeof buf, "@%g*%g", e.offset, e.scale);
    out += (out.empty() ? "" : " ") + g.identifier_text(e.layer_id) + buf;
  }
  return out;
}

// A prim stack is a value: a copy shares the entries until one side
// changes, and equality reads offsets bit for bit.
TEST(PrimIndex, PrimStackCopiesShareUntilChangedAndCompareBitwise) {
  PrimStack a;
  // The fields are offset, scale, node and layer id, in that order.
  a.push_back({0, 1, 0, 7});
  PrimStack b = a;
  EXPECT_TRUE(b.shares(a));
  // Adding to a shared stack must split it first; otherwise `a` would grow to two entries as well.
  b.push_back({2, 3, 1, 8});
  EXPECT_FALSE(b.shares(a));
  ASSERT_EQ(a.size(), 1u);
  ASSERT_EQ(b.size(), 2u);
  EXPECT_EQ(a[0].layer_id, 7u);
  EXPECT_EQ(b[1].offset, 2);
  EXPECT_EQ(b.rbegin()->layer_id, 8u);
  PrimStack c;
  c.push_back({0, 1, 0, 7});
  EXPECT_EQ(a, c);
  EXPECT_NE(a, b);
  PrimStack negative_zero;
  negative_zero.push_back({-0.0, 1, 0, 7});
  EXPECT_NE(a, negative_zero);
  a = b;
  EXPECT_TRUE(a.shares(b));
  EXPECT_EQ(a.size(), 2u);
}

// Culled-node records copy with their index, each copy its own.
TEST(PrimIndex, CulledNodeRecordsCopyApart) {
  PrimIndex index;
  EXPECT_TRUE(index.culled_nodes.empty());
  index.culled_nodes.push_back({MapFunction::identity(), P("/A"), P("/B"), 3, 1, ArcKind::Reference});
  PrimIndex copy = index.clone();
  // The copy is changed both in place and by growth, since either could reach back into `index` if
  // the records were shared.
  copy.culled_nodes[0].site_path = P("/C");
  copy.culled_nodes.push_back({});
  ASSERT_EQ(index.culled_nodes.size(), 1u);
  EXPECT_EQ(index.culled_nodes[0].site_path, P("/A"));
  EXPECT_EQ(copy.culled_nodes.size(), 2u);
  EXPECT_EQ(copy.culled_nodes[0].site_path, P("/C"));
}

// Composes the prims in turn into `prims`, each entry holding its index.
void compose_in_turn(std::initializer_list<const char*> paths, CompositionReadGuard& read, PrimTable& prims) {
  // One indexer table and one prim table last for the whole run, so each prim is computed with
  // what the earlier ones left there. Callers list a parent before its children.
  IndexerTable table;
  for (const char* p : paths) {
    auto c = compute_and_finalize(P(p), read, {}, table, prims, true);
    // A failed ASSERT leaves only this function, so callers wrap the call in
    // ASSERT_NO_FATAL_FAILURE to stop the test as well.
    ASSERT_TRUE(c.has_value()) << p;
    prims.insert(P(p), IndexCacheEntry{});
    prims.find(P(p))->prim_index = std::move(c->index);
  }
}

// Prims that no arc reaches and whose stacks come out equal share one.
TEST(PrimIndex, PlainPrimsWithEqualStacksShareThem) {
  Stage s;
  s.write("/s/root.usda",
          "(\n subLayers = [@sub.usda@]\n)\ndef \"A\" {\n def \"B\" {}\n def \"C\" {}\n def \"D\" {}\n}\n");
  s.write("/s/sub.usda", "over \"A\" {\n over \"D\" {}\n}\n");
  auto g = s.compose("/s/root.usda");
  CompositionReadGuard read(*g);
  PrimTable prims;
  ASSERT_NO_FATAL_FAILURE(compose_in_turn({"/A", "/A/B", "/A/C", "/A/D"}, read, prims));
  const PrimIndex& b = prims.find(P("/A/B"))->prim_index;
  const PrimIndex& c = prims.find(P("/A/C"))->prim_index;
  const PrimIndex& d = prims.find(P("/A/D"))->prim_index;
  EXPECT_EQ(describe_prim_stack(*g, c), "/s/root.usda@0*1");
  EXPECT_EQ(describe_prim_stack(*g, d), "/s/root.usda@0*1 /s/sub.usda@0*1");
  // B and C have their specs in the same single layer, so their entries are equal although the
  // prims differ. D has a second spec in the sublayer and needs a stack of its own.
  EXPECT_TRUE(c.prim_stack.shares(b.prim_stack));
  EXPECT_FALSE(d.prim_stack.shares(c.prim_stack));
}

// Referencing prims and the children their arc brings come in turn; each
// shares the stack of the last one composed alike.
TEST(PrimIndex, AlternatingPrimsWithEqualStacksShareThem) {
  Stage s;
  s.write("/s/root.usda",
          "def \"Asset\" {\n def \"M\" {}\n}\n"
          "def \"X0\" (\n references = </Asset>\n) {}\n"
          "def \"X1\" (\n references = </Asset>\n) {}\n");
  auto g = s.compose("/s/root.usda");
  CompositionReadGuard read(*g);
  PrimTable prims;
  ASSERT_NO_FATAL_FAILURE(compose_in_turn({"/X0", "/X0/M", "/X1", "/X1/M"}, read, prims));
  const PrimIndex& x0 = prims.find(P("/X0"))->prim_index;
  const PrimIndex& m0 = prims.find(P("/X0/M"))->prim_index;
  const PrimIndex& x1 = prims.find(P("/X1"))->prim_index;
  const PrimIndex& m1 = prims.find(P("/X1/M"))->prim_index;
  // The same layer appears twice because two nodes have a spec in it: /X1 itself and the
  // referenced /Asset. /X1/M exists only below /Asset and has one entry.
  EXPECT_EQ(describe_prim_stack(*g, x1), "/s/root.usda@0*1 /s/root.usda@0*1");
  EXPECT_EQ(describe_prim_stack(*g, m1), "/s/root.usda@0*1");
  EXPECT_TRUE(x1.prim_stack.shares(x0.prim_stack));
  // The index of /X1, with a different stack, was computed between these two. Remembering just the
  // latest stack would not be enough to share here.
  EXPECT_TRUE(m1.prim_stack.shares(m0.prim_stack));
  EXPECT_FALSE(m0.prim_stack.shares(x0.prim_stack));
}

// Stacks of more entries than are gathered in place keep every one, in
// order, whether the indexer built them or not, and share as short ones do.
TEST(PrimIndex, LongStacksKeepEveryEntryInOrder) {
  Stage s;
  std::string sublayers, stack = "/s/root.usda@0*1";
  for (int i = 0; i < 10; ++i) {
    const std::string name = "l" + std::to_string(i) + ".usda";
    // Every sublayer gets its own offset, so an entry that is lost, doubled or out of place shows
    // in the described text.
    sublayers += (i == 0 ? "@" : ", @") + name + "@ (offset = " + std::to_string(i) + ")";
    s.write("/s/" + name, "over \"A\" {}\nover \"B\" {}\n");
    stack += " /s/" + name + "@" + std::to_string(i) + "*1";
  }
  s.write("/s/root.usda", "(\n subLayers = [" + sublayers +
                              "]\n)\ndef \"A\" {}\ndef \"B\" {}\ndef \"R\" (\n references = </A>\n) {}\n");
  auto g = s.compose("/s/root.usda");
  CompositionReadGuard read(*g);
  PrimTable prims;
  ASSERT_NO_FATAL_FAILURE(compose_in_turn({"/A", "/B", "/R"}, read, prims));
  const PrimIndex& a = prims.find(P("/A"))->prim_index;
  const PrimIndex& b = prims.find(P("/B"))->prim_index;
  const PrimIndex& r = prims.find(P("/R"))->prim_index;
  EXPECT_EQ(describe_prim_stack(*g, a), stack);
  EXPECT_EQ(describe_prim_stack(*g, b), stack);
  // /R has its own spec only in the root layer. The whole stack of /A follows through the
  // reference, with its offsets unchanged.
  EXPECT_EQ(describe_prim_stack(*g, r), "/s/root.usda@0*1 " + stack);
  // The root layer and ten sublayers make 11 entries for each of the two nodes.
  EXPECT_EQ(a.prim_stack.size(), 22u);  // the inert top node holds the same entries
  EXPECT_TRUE(b.prim_stack.shares(a.prim_stack));
}

// The indexer's scan of a stack gives the prim stack: layers skipped
// between specs, a spec past the few layers the scan lists, and clips on a
// weaker layer all come out as a look-up of every layer finds them.
TEST(PrimIndex, BuiltStacksHoldTheLayersTheScanFound) {
  Stage s;
  std::string sublayers;
  for (int i = 0; i < 8; ++i) {
    const std::string name = "l" + std::to_string(i) + ".usda";
    sublayers += (i == 0 ? "@" : ", @") + name + "@ (offset = " + std::to_string(i) + ")";
    std::string text;
    // The gaps are deliberate: /A skips l0 and l2, and /B has nothing between l0 and l7. The root
    // layer has no prims, so neither stack starts there.
    if (i == 1 || i == 3) text += "over \"A\" {}\n";
    if (i == 0 || i == 7) text += "over \"B\" {}\n";
    s.write("/s/" + name, text);
  }
  s.write("/s/root.usda", "(\n subLayers = [" + sublayers + "]\n)\n");
  auto g = s.compose("/s/root.usda");
  // The field is put on l3, the weaker of the two layers with a spec for /A, so a look at the
  // strongest spec alone would miss it.
  s.layer("/s/l3.usda")->data().set_field(P("/A"), "clipSets", vt::Value::make<vt::ValueType::Bool>(true));
  CompositionReadGuard read(*g);
  IndexerTable table;
  // These prims have no arcs and would otherwise take the direct index, leaving the indexer's scan
  // untested.
  table.plain_indexes = false;
  PrimTable prims;
  auto a = compute_and_finalize(P("/A"), read, {}, table, prims, true);
  auto b = compute_and_finalize(P("/B"), read, {}, table, prims, true);
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(describe_prim_stack(*g, a->index), "/s/l1.usda@1*1 /s/l3.usda@3*1");
  EXPECT_EQ(a->index.has_clips, 1);
  EXPECT_EQ(describe_prim_stack(*g, b->index), "/s/l0.usda@0*1 /s/l7.usda@7*1");
  EXPECT_EQ(b->index.has_clips, 0);
}

TEST(PrimIndex, LocalOpinionsInStackOrderWithComposedOffsets) {
  Stage s;
  s.write("/s/root.usda",
          "(\n subLayers = [@sub.usda@ (offset = 10; scale = 2), @empty.usda@]\n)\nover \"A\" {}\n");
  s.write("/s/sub.usda", "def \"A\" {\n def \"B\" {}\n}\n");
  s.write("/s/empty.usda", "");
  auto g = s.compose("/s/root.usda");
  CompositionReadGuard read(*g);
  IndexerTable table;
  PrimTable prims;
  auto a = compute_and_finalize(P("/A"), read, {}, table, prims, true);
  ASSERT_TRUE(a.has_value());
  const PrimGraph& graph = a->index.graph;
  // Without arcs the graph is just the inert top node and the local root node.
  ASSERT_EQ(graph.size(), 2u);
  EXPECT_TRUE(graph.sites[0].inert());
  EXPECT_EQ(graph.local_root_child(), 1u);
  EXPECT_EQ(graph.order(), (std::vector<uint32_t>{0, 1}));
  EXPECT_EQ(describe_prim_stack(*g, a->index), "/s/root.usda@0*1 /s/sub.usda@10*2");
  EXPECT_EQ(a->index.has_clips, 0);

  auto b = compute_and_finalize(P("/A/B"), read, {}, table, prims, true);
  ASSERT_TRUE(b.has_value());
  // The only spec of /A/B is in the sublayer, so its one entry carries that layer's offset 10 and
  // scale 2.
  EXPECT_EQ(describe_prim_stack(*g, b->index), "/s/sub.usda@10*2");
  auto none = compute_and_finalize(P("/Nothing"), read, {}, table, prims, true);
  // A prim without any spec is no error: it gets an index with the usual two nodes, no specs and
  // an empty stack.
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->index.graph.sites[1].has_specs, 0);
  EXPECT_EQ(describe_prim_stack(*g, none->index), "");

  // The layer data changes without the layer stack being composed again. Computing /A once more is
  // enough to find the clips.
  s.layer("/s/sub.usda")->data().set_field(P("/A"), "clipSets", vt::Value::make<vt::ValueType::Bool>(true));
  auto clipped = compute_and_finalize(P("/A"), read, {}, table, prims, true);
  ASSERT_TRUE(clipped.has_value());
  EXPECT_EQ(clipped->index.has_clips, 1);
}

// Every field of an index that readers or the index store look at.
std::string describe_index(const IndexComputation& c) {
  const PrimGraph& g = c.index.graph;
  // Node numbers and links are part of the text, so two graphs with the same nodes in another
  // numbering count as different. Maps enter by pair count, flags and offset, and the dependencies
  // only by whether they are there.
  std::string out = "root " + std::to_string(g.root()) + " order";
  for (uint32_t n : g.order()) out += " " + std::to_string(n);
  for (uint32_t n = 0; n < g.size(); ++n) {
    const GraphNode& x = g.node(n);
    const SiteEntry& e = g.sites[n];
    out += "\n node " + std::to_string(n) + " " + std::string(name(x.arc)) + " stack " +
           std::to_string(x.layer_stack) + " parent " + std::to_string(x.parent) + " origin " +
           std::to_string(x.origin) + " children " + std::to_string(x.first_child) + "-" +
           std::to_string(x.last_child) + " next " + std::to_string(x.next_sibling) + " depth " +
           std::to_string(x.namespace_depth) + " flags " + std::to_string(x.node_flags) + " maps " +
           std::to_string(x.map_to_root.pairs().size()) + "/" + std::to_string(x.map_to_root.flags()) + "@" +
           std::to_string(x.map_to_root.offset()) + " site " + std::string(e.path.str()) + " " +
           std::to_string(e.site_flags) + " specs " + std::to_string(e.has_specs) + " from " +
           std::to_string(e.first_layer) + " value " + std::to_string(e.indexer_value);
  }
  for (const PrimStackEntry& e : c.index.prim_stack)
    out += "\n spec " + std::to_string(e.node) + " layer " + std::to_string(e.layer_id) + " @" +
           std::to_string(e.offset) + "*" + std::to_string(e.scale);
  out += "\n culled " + std::to_string(c.index.culled_nodes.size()) + " clips " +
         std::to_string(c.index.has_clips) + " errors " + std::to_string(c.errors.errors.size()) +
         " requests " + std::to_string(c.requests.size()) + " dependencies " +
         std::to_string(g.dependencies != nullptr);
  return out;
}

// Prims that no arc reaches take a direct index; it must be the one the
// indexer builds, for them and for the prims around them that do have arcs.
TEST(PrimIndex, PrimsWithoutArcsIndexAsTheIndexerWould) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> files;  // the first is the root layer
    std::vector<std::string> prims;                          // parents first
    size_t plain;                                            // how many take the direct index
  };
  // The counts follow from which prims have an arc on themselves or above. In the first case none
  // has, and missing prims count too. In the second /T, /T/Child and /P are plain, while /R/Own
  // and /P/Q/Deep are not, because an arc on their parent reaches them. In the third only /K and
  // /K/Child are left: clips do not rule out the direct index.
  const std::vector<Case> cases = {
      {{{"/s/root.usda",
         "(\n subLayers = [@sub.usda@ (offset = 10; scale = 2), @empty.usda@]\n)\nover \"A\" {}\n"},
        {"/s/sub.usda", "def \"A\" {\n def \"B\" {\n def \"C\" {}\n }\n}\ndef \"D\" {}\n"},
        {"/s/empty.usda", ""}},
       {"/A", "/A/B", "/A/B/C", "/A/Missing", "/A/Missing/Below", "/D", "/Nothing"},
       7},
      {{{"/s/root.usda",
         "def \"T\" {\n def \"Child\" {}\n}\ndef \"R\" (\n references = </T>\n) {\n def \"Own\" {}\n}\n"
         "def \"P\" {\n def \"Q\" (\n inherits = </T>\n) {\n def \"Deep\" {}\n }\n}\n"}},
       {"/T", "/T/Child", "/R", "/R/Child", "/R/Own", "/P", "/P/Q", "/P/Q/Child", "/P/Q/Deep"},
       3},
      {{{"/s/root.usda",
         R"(def "V" ( variants = { string v = "x" } prepend variantSets = "v" ) {
  variantSet "v" = { "x" { def "In" {} } }
  def "Out" {}
}
def "K" ( clips = { dictionary a = { asset[] assetPaths = [@c.usda@] } } ) { def "Child" {} }
def "L" ( payload = @other.usda@</X> ) { def "M" {} }
)"},
        {"/s/other.usda", R"(def "X" { def "M" {} })"}},
       {"/V", "/V/In", "/V/Out", "/K", "/K/Child", "/L", "/L/M"},
       2},
  };
  for (const Case& c : cases) {
    Stage s;
    for (const auto& [file, text] : c.files) s.write(file, text);
    auto g = s.compose(c.files.front().first);
    CompositionReadGuard read(*g);
    // Each way of computing has its own indexer table and prim table, so neither run can pick up
    // results of the other.
    IndexerTable direct, full;
    full.plain_indexes = false;
    PrimTable direct_prims, full_prims;
    size_t plain = 0;
    for (const std::string& text : c.prims) {
      SCOPED_TRACE(text);
      const Path path = P(text);
      // Top-level prims have "/" as parent, which is never inserted here, so they start from
      // default flags. The dereference relies on every listed path having a parent.
      auto parent_flags = [&](const PrimTable& prims) {
        const IndexCacheEntry* e = prims.find(*path.parent());
        return e != nullptr ? e->flags() : EntryFlags{};
      };
      auto a = compute_and_finalize(path, read, parent_flags(direct_prims), direct, direct_prims, true);
      auto b = compute_and_finalize(path, read, parent_flags(full_prims), full, full_prims, true);
      ASSERT_TRUE(a.has_value() && b.has_value());
      EXPECT_EQ(describe_index(*a), describe_index(*b));
      // The contents are meant to be equal in both runs, so the direct index is recognised by its
      // node storage being the very one the table keeps. The null test covers the time before that
      // storage exists.
      if (direct.plain_nodes != nullptr && a->index.graph.nodes == direct.plain_nodes) ++plain;
      for (auto [prims, computed] : {std::pair{&direct_prims, &*a}, std::pair{&full_prims, &*b}}) {
        IndexCacheEntry entry;
        // Clips apply to everything below the prim that has them. /K/Child has none of its own and
        // learns of those on /K through this flag.
        entry.clips_in_scope = parent_flags(*prims).clips_in_scope || computed->index.has_clips != 0;
        entry.prim_index = computed->index.clone();
        // The entry goes in before the next path is computed, because a child looks up its
        // parent's flags in this table.
        prims->insert(path, std::move(entry));
      }
    }
    EXPECT_EQ(plain, c.plain) << c.files.front().second;
  }
}

// A graph for /A/B with arcs from above the prim (namespace depth 1) and
// from the prim itself (depth 2).
struct Fixture {
  // The tests name nodes by their position in the list of add() calls below, so putting a node in
  // the middle shifts the numbers they expect.
  PrimIndex index;
  uint64_t copies = 0;
  uint32_t add(uint32_t parent, ArcKind arc, std::string_view site, uint16_t depth, uint8_t specs,
               uint16_t site_flags = 0, uint32_t origin = kNoNode) {
    GraphNode n;
    n.parent = parent;
    // As for any node without an origin of its own, the parent stands in. Only node 8 names
    // another one, node 7.
    n.origin = origin == kNoNode ? parent : origin;
    n.arc = arc;
    n.namespace_depth = depth;
    SiteEntry e;
    e.path = P(site);
    e.has_specs = specs;
    e.site_flags = site_flags;
    return index.graph.add_node(n, e, copies);
  }
  Fixture() {
    add(kNoNode, ArcKind::Root, "/A/B", 0, 1, kSiteInert);
    add(0, ArcKind::Root, "/A/B", 0, 1);
    add(1, ArcKind::Reference, "/R/B", 1, 0);              // 2: nothing there: removed
    add(1, ArcKind::Reference, "/S/B", 1, 1, kSiteInert);  // 3: specs but inert: culled, kept
    add(1, ArcKind::Reference, "/T", 2, 0);                // 4: the prim's own arc: kept
    add(1, ArcKind::Inherit, "/K/B", 1, 0);                // 5: root-level class: removed
    add(1, ArcKind::Inherit, "/N/K/B", 1, 0);              // 6: nested class: kept
    add(1, ArcKind::Reference, "/O/B", 1, 0);              // 7: origin of a kept node: culled, kept
    add(1, ArcKind::Inherit, "/Q", 2, 1, 0, 7);            // 8
    // Finalizing reads the strength order to place the records of removed nodes, so the order has
    // to be computed first.
    index.graph.compute_order(copies);
  }
};

TEST(PrimIndexFinalize, CullsAndRemovesWhatAncestralArcsLeftEmpty) {
  Stage s;
  s.write("/s/root.usda", "def \"A\" {\n def \"B\" {}\n}\n");
  auto g = s.compose("/s/root.usda");
  CompositionReadGuard read(*g);
  Fixture f;
  // Inherits come before references. Within each kind the arcs of depth 2 lead, 8 before 5 and 6,
  // and 4 before 2, 3 and 7. Nodes that tie keep their index order.
  EXPECT_EQ(f.index.graph.order(), (std::vector<uint32_t>{0, 1, 8, 5, 6, 4, 2, 3, 7}));
  PrimGraph before = f.index.graph;  // shares the storage
  uint64_t copies = finalize_prim_index(read, f.index, false);
  // `before` still holds the storage, so the graph cannot be changed in place. Nine nodes less the
  // two removed leave seven records to copy.
  EXPECT_EQ(copies, 7u);
  EXPECT_EQ(before.size(), 9u);

  const PrimGraph& graph = f.index.graph;
  ASSERT_EQ(graph.size(), 7u);
  std::vector<std::string> sites;
  std::vector<bool> culled;
  for (const SiteEntry& e : graph.sites) {
    sites.emplace_back(e.path.str());
    culled.push_back(e.culled());
  }
  // The old nodes 0, 1, 3, 4, 6, 7 and 8 close up to 0 to 6. Of these the old 3 and 7 are marked
  // culled but stay in the graph.
  EXPECT_EQ(sites, (std::vector<std::string>{"/A/B", "/A/B", "/S/B", "/T", "/N/K/B", "/O/B", "/Q"}));
  EXPECT_EQ(culled, (std::vector<bool>{false, false, true, false, false, true, false}));
  // This is the old order with 5 and 2 taken out and the rest renumbered: 8 becomes 6, 6 becomes
  // 4, 4 becomes 3, 3 becomes 2 and 7 becomes 5.
  EXPECT_EQ(graph.order(), (std::vector<uint32_t>{0, 1, 6, 4, 3, 2, 5}));
  EXPECT_EQ(graph.node(1).first_child, 2u);
  EXPECT_EQ(graph.node(1).last_child, 6u);
  std::vector<uint32_t> children;
  // Removed nodes sat between the kept ones in the sibling chain. The walk shows that the links
  // were joined across them and that parents still match.
  for (uint32_t c = graph.node(1).first_child; c != kNoNode; c = graph.node(c).next_sibling) {
    children.push_back(c);
    EXPECT_EQ(graph.node(c).parent, 1u);
  }
  EXPECT_EQ(children, (std::vector<uint32_t>{2, 3, 4, 5, 6}));
  // Origins are renumbered like parents: the old origin 7 is now 5. This reference is also why
  // that node, empty as it is, could not be removed.
  EXPECT_EQ(graph.node(6).origin, 5u);

  ASSERT_EQ(f.index.culled_nodes.size(), 2u);
  // Records follow the node index, not strength: node 2 comes before node 5, although the inherit
  // is the stronger.
  EXPECT_EQ(f.index.culled_nodes[0].site_path, P("/R/B"));
  // The position counts only kept nodes. /R/B was at place 6 of the old order, but the removed
  // /K/B stood before it, so 5 nodes remain ahead. /K/B has 0, 1 and 8 ahead of it, which gives 3.
  EXPECT_EQ(f.index.culled_nodes[0].strength_position, 5u);
  EXPECT_EQ(f.index.culled_nodes[0].arc, ArcKind::Reference);
  EXPECT_EQ(f.index.culled_nodes[1].site_path, P("/K/B"));
  EXPECT_EQ(f.index.culled_nodes[1].strength_position, 3u);
  // The prim stack comes from the local layers only.
  EXPECT_EQ(describe_prim_stack(*g, f.index), "/s/root.usda@0*1");
}

TEST(PrimIndexFinalize, ClipsAboveOrNoLocalRootKeepEveryNode) {
  Stage s;
  s.write("/s/root.usda", "");
  auto g = s.compose("/s/root.usda");
  CompositionReadGuard read(*g);
  Fixture clipped;
  // With clips in scope from above, even nodes without specs have to stay, so neither removal nor
  // the culled mark may happen.
  finalize_prim_index(read, clipped.index, true);
  EXPECT_EQ(clipped.index.graph.size(), 9u);
  EXPECT_TRUE(clipped.index.culled_nodes.empty());
  for (const SiteEntry& e : clipped.index.graph.sites) EXPECT_FALSE(e.culled());

  Fixture no_local;
  GraphNode& local = no_local.index.graph.mutable_nodes(no_local.copies).node_records[1];
  // With its arc changed, node 1 no longer counts as the local root. Finalizing then leaves the
  // graph at its full nine nodes.
  local.arc = ArcKind::Reference;
  finalize_prim_index(read, no_local.index, false);
  EXPECT_EQ(no_local.index.graph.size(), 9u);
}

TEST(PrimIndexFinalize, RelocationLinksNameTheirParentAsSource) {
  Stage s;
  s.write("/s/root.usda", "");
  auto g = s.compose("/s/root.usda");
  CompositionReadGuard read(*g);
  Fixture f;
  GraphNode reloc;
  // Node 2 is the empty reference to /R/B that finalizing removes. The link hangs below it and is
  // recorded as well, in spite of its kKeepWhenInert flag.
  reloc.parent = 2;
  reloc.origin = 2;
  reloc.arc = ArcKind::Relocate;
  reloc.namespace_depth = 1;
  reloc.node_flags = kRelocationLink | kKeepWhenInert;
  // The offset of 3 here and of 7 on the parent differ so that the record shows which map it took.
  reloc.map_to_root.set_offset(3, 1);
  SiteEntry e;
  e.path = P("/R/X");
  e.site_flags = kSiteInert;
  MapFunction& source_map = f.index.graph.mutable_nodes(f.copies).node_records[2].map_to_root;
  source_map.set_offset(7, source_map.scale());
  f.index.graph.add_node(reloc, e, f.copies);
  // The new node is missing from the order the fixture computed, so it is computed again before
  // finalizing.
  f.index.graph.compute_order(f.copies);
  finalize_prim_index(read, f.index, false);
  ASSERT_EQ(f.index.culled_nodes.size(), 3u);
  // The first two records are those of nodes 2 and 5; the link was added last and comes third.
  const CulledNodeRecord& r = f.index.culled_nodes[2];
  EXPECT_EQ(r.site_path, P("/R/X"));
  EXPECT_EQ(r.source_site_path, P("/R/B"));
  // A relocation link keeps its own site path in the record but takes the map of its parent, hence
  // 7 and not 3.
  EXPECT_EQ(r.map_to_root.offset(), 7);
  EXPECT_EQ(r.arc, ArcKind::Relocate);
}

}  // namespace
}  // namespace rovuvirod::usd::pcp

namespace rovuvirod::usd::pcp {
namespace {

TEST(ValueSource, NamesTheStackByItsRootLayersOutermostFirst) {
  Stage s;
  s.write("/s/root.usda", "(\n subLayers = [@a.usda@, @b.usda@, @c.usda@]\n)\n");
  for (const char* f : {"/s/a.usda", "/s/b.usda", "/s/c.usda"}) s.write(f, "");
  auto g = s.compose("/s/root.usda");
  const uint32_t a = *g->find_layer_id("/s/a.usda"), b = *g->find_layer_id("/s/b.usda"),
                 c = *g->find_layer_id("/s/c.usda");
  // Each stack names the one it was reached through: s1 has none, s2 lies in s1 and s3 in s2. No
  // node uses s2, so its layer can only be found by following that chain.
  const uint32_t s1 = g->state().stacks.mint(LayerStackIdentity::derived(a, std::nullopt), {}, {});
  const uint32_t s2 = g->state().stacks.mint(LayerStackIdentity::derived(b, s1), {}, {});
  const uint32_t s3 = g->state().stacks.mint(LayerStackIdentity::derived(c, s2), {}, {});

  PrimIndex index;
  uint64_t copies = 0;
  for (uint32_t stack : {0u, s1, s3}) {
    GraphNode n;
    n.layer_stack = stack;
    n.arc = stack == 0 ? ArcKind::Root : ArcKind::Reference;
    // /R to /A alone would send /R/x to /A/x, so the second pair is kept. The map then has two
    // pairs and an offset to compare.
    n.map_to_root = MapFunction::make({{P("/R"), P("/A")}, {P("/R/x"), P("/A/y")}}, false, 2);
    SiteEntry e;
    e.path = P("/R");
    index.graph.add_node(n, e, copies);
  }
  struct Case {
    uint32_t node;
    std::optional<CanonicalSource> source;
  } cases[] = {{0, std::nullopt},
               {1, CanonicalSource{"/s/a.usda", {}}},
               {2, CanonicalSource{"/s/c.usda", {"/s/a.usda", "/s/b.usda"}}}};
  for (const Case& k : cases) {
    ValueSourceDescription d;
    describe_value_source(d, *g, index, k.node, "x", "y",
                          k.node == 2 ? std::optional<std::string_view>("z") : std::nullopt);
    // The pointer is set even for the root stack, where it leads to an empty optional. Readers
    // test the optional, not the pointer.
    ASSERT_NE(d.canonical_source, nullptr);
    EXPECT_EQ(*d.canonical_source, k.source) << k.node;
    EXPECT_EQ(d.map_to_root, index.graph.node(k.node).map_to_root);
    // same_record() asks for more than equal text: the description must refer to the path record
    // the graph itself holds.
    EXPECT_TRUE(d.site_path.same_record(index.graph.sites[k.node].path));
    EXPECT_EQ(d.arc, index.graph.node(k.node).arc);
    EXPECT_EQ(d.context_a, "x");
    EXPECT_EQ(d.context_c.has_value(), k.node == 2);
  }
}

}  // namespace
}  // namespace rovuvirod::usd::pcp
