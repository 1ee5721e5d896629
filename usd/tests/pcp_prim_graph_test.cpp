// Prim graphs built by hand: node links, depths below the arc's namespace,
// and the strength order of nodes.
#include "rovuvirod/usd/pcp/prim_graph.h"

#include <gtest/gtest.h>

namespace rovuvirod::usd::pcp {
namespace {

Path P(std::string_view t) {
  return Path::from_text_unchecked(t);
}

SiteEntry site_at(std::string_view path, uint8_t has_specs = 1) {
  SiteEntry s;
  s.path = P(path);
  s.has_specs = has_specs;
  return s;
}

// Nodes are numbered in the order they are added. The constructor takes 0 and 1, so a test's first
// own node is 2, and parent 1 means directly below the root node.
struct Builder {
  PrimGraph g;
  uint64_t copies = 0;

  // The inert top node and the root node at the prim path.
  explicit Builder(std::string_view prim) {
    add(kNoNode, ArcKind::Root, prim);
    g.sites[0].site_flags = kSiteInert;
    add(0, ArcKind::Root, prim);
  }
  uint32_t add(uint32_t parent, ArcKind arc, std::string_view site, uint16_t namespace_depth = 0,
               uint16_t sibling = 0, uint32_t origin = kNoNode, uint8_t flags = 0, uint32_t stack = 0) {
    GraphNode n;
    n.parent = parent;
    n.arc = arc;
    n.namespace_depth = namespace_depth;
    n.sibling_number = sibling;
    // kNoNode as origin stands for "same as the parent". For the top node the parent is kNoNode
    // too, so its origin stays unset.
    n.origin = origin == kNoNode ? parent : origin;
    n.node_flags = flags;
    n.layer_stack = stack;
    return g.add_node(n, site_at(site), copies);
  }
};

TEST(PrimGraph, ChildrenLinkInSiblingOrderAndPreorderVisitsSubtreesFirst) {
  Builder b("/A");
  uint32_t r1 = b.add(1, ArcKind::Reference, "/R1", 1, 0, kNoNode, 0, 1);
  uint32_t r2 = b.add(1, ArcKind::Reference, "/R2", 1, 1, kNoNode, 0, 2);
  uint32_t i = b.add(r1, ArcKind::Inherit, "/C", 1, 0, kNoNode, 0, 1);
  EXPECT_EQ(b.g.node(1).first_child, r1);
  EXPECT_EQ(b.g.node(1).last_child, r2);
  EXPECT_EQ(b.g.node(r1).next_sibling, r2);
  // r1, r2 and i are nodes 2, 3 and 4. The inherit was added last but is visited before r2,
  // because it hangs below r1.
  EXPECT_EQ(b.g.preorder_nodes(), (std::vector<uint32_t>{0, 1, r1, i, r2}));
  EXPECT_EQ(b.g.local_root_child(), 1u);
  EXPECT_EQ(b.g.path_to_root(i), (std::vector<uint32_t>{i, r1, 1, 0}));
}

TEST(PrimGraph, DepthBeyondNamespaceNeverGoesNegative) {
  Builder b("/A/B/C");
  uint32_t n1 = b.add(1, ArcKind::Reference, "/R", 1);
  uint32_t n5 = b.add(1, ArcKind::Reference, "/S", 5);
  // Root nodes give 0 whatever the prim's depth; their namespace depth of 0 would otherwise yield
  // 3 here.
  EXPECT_EQ(b.g.node_depth_beyond_namespace(0), 0);
  // /A/B/C has three elements: 3 - 1 = 2 for this node. For the next, 3 - 5 would be -2 and is
  // held at 0.
  EXPECT_EQ(b.g.node_depth_beyond_namespace(n1), 2);
  EXPECT_EQ(b.g.node_depth_beyond_namespace(n5), 0);
}

TEST(PrimGraph, StrengthOrderFollowsArcKindDepthSiblingAndIndex) {
  Builder b("/A/B");
  // The nodes are added roughly from weak to strong, so an order that merely followed the index
  // would fail.
  uint32_t spec = b.add(1, ArcKind::Specialize, "/S", 2);
  uint32_t pay = b.add(1, ArcKind::Payload, "/P", 2);
  uint32_t ref_shallow = b.add(1, ArcKind::Reference, "/R1", 1);
  uint32_t ref_b = b.add(1, ArcKind::Reference, "/R2", 2, 1);
  uint32_t ref_a = b.add(1, ArcKind::Reference, "/R3", 2, 0);
  uint32_t ref_a2 = b.add(1, ArcKind::Reference, "/R4", 2, 0);
  uint32_t var = b.add(1, ArcKind::Variant, "/A/B{v=x}", 2);
  uint32_t inh = b.add(1, ArcKind::Inherit, "/C", 2);
  b.g.compute_order(b.copies);
  // The arc kind decides first. Among the references the greater namespace depth wins, so
  // ref_shallow comes last, then the lower sibling number puts ref_a and ref_a2 before ref_b. The
  // two that tie in all of this, nodes 6 and 7, fall back to the index.
  EXPECT_EQ(b.g.order(),
            (std::vector<uint32_t>{0, 1, inh, var, ref_a, ref_a2, ref_b, ref_shallow, pay, spec}));
  // -1 means that the first argument is the stronger one.
  EXPECT_EQ(b.g.compare_strength(ref_a, ref_a2), -1);
  EXPECT_EQ(b.g.compare_strength(ref_a2, ref_a), 1);
  EXPECT_EQ(b.g.compare_strength(ref_a, ref_a), 0);
}

TEST(PrimGraph, AncestorsAreStrongerAndOriginsDecideByAncestry) {
  Builder b("/A");
  uint32_t r1 = b.add(1, ArcKind::Reference, "/R1", 1, 0);
  uint32_t r2 = b.add(1, ArcKind::Reference, "/R2", 1, 1);
  uint32_t under1 = b.add(r1, ArcKind::Reference, "/X", 1, 5);
  uint32_t under2 = b.add(r2, ArcKind::Reference, "/Y", 1, 0);
  EXPECT_EQ(b.g.compare_by_ancestry(under1, r1), 1);
  EXPECT_EQ(b.g.compare_by_ancestry(r1, under1), -1);
  // Below a stronger reference wins over a lower sibling number below a weaker one.
  EXPECT_EQ(b.g.compare_by_ancestry(under1, under2), -1);
  // Nodes whose origins differ are ordered by their origins' ancestry.
  uint32_t implied = b.add(1, ArcKind::Inherit, "/C", 1, 0, under2);
  uint32_t direct = b.add(1, ArcKind::Inherit, "/D", 1, 0, under1);
  // The two inherits tie on kind, depth and sibling number, and the index (6 against 7) would
  // favour `implied`. Its origin lies below r2 and that of `direct` below the stronger r1, which
  // turns the result round.
  EXPECT_EQ(b.g.compare_strength(implied, direct), 1);
}

TEST(PrimGraph, OriginOrderedClassesByClassDepthAndSteps) {
  // An inherit below a reference and the class arc it implies at the root:
  // the implied arc is stronger unless the reference came from deeper
  // namespace than the prim's own (class depth above 0).
  for (uint16_t ref_depth : {0, 1}) {
    SCOPED_TRACE(ref_depth);
    Builder b("/A");
    uint32_t ref = b.add(1, ArcKind::Reference, "/Ref", ref_depth, 0, kNoNode, 0, 1);
    uint32_t in_ref = b.add(ref, ArcKind::Inherit, "/Class", 1, 0, kNoNode, kOriginOrdered, 1);
    uint32_t implied = b.add(1, ArcKind::Inherit, "/Class", 1, 0, in_ref, kOriginOrdered, 0);
    // The pair names the node that the run of class arcs hangs from, then the first class node of
    // that run.
    EXPECT_EQ(b.g.class_chain(in_ref), (std::pair<uint32_t, uint32_t>{ref, in_ref}));
    // in_ref has namespace depth 1 in both rounds, so this value can only come from the reference
    // above it.
    EXPECT_EQ(b.g.class_chain_depth(in_ref), ref_depth);
    const int expected = ref_depth == 0 ? -1 : 1;
    EXPECT_EQ(b.g.compare_strength(implied, in_ref), expected);
    // Swapping the arguments must flip the sign, or sorting by this comparison would have no
    // consistent order.
    EXPECT_EQ(b.g.compare_strength(in_ref, implied), -expected);
  }
}

TEST(PrimGraph, PropagatedSpecializeIsAMirrorOfItsOrigin) {
  Builder b("/A");
  uint32_t ref = b.add(1, ArcKind::Reference, "/Ref", 1, 0, kNoNode, 0, 1);
  uint32_t s = b.add(ref, ArcKind::Specialize, "/S", 1, 0, kNoNode, 0, 1);
  // A mirror sits below the root node and repeats the site of its origin, layer stack included.
  // `other` has the same path and origin but stack 0, which is the root node's own.
  uint32_t mirror = b.add(1, ArcKind::Specialize, "/S", 1, 0, s, 0, 1);
  uint32_t other = b.add(1, ArcKind::Specialize, "/S", 1, 0, s, 0, 0);
  EXPECT_TRUE(b.g.is_propagated_specialize(mirror));
  EXPECT_FALSE(b.g.is_propagated_specialize(other));  // another layer stack
  EXPECT_FALSE(b.g.is_propagated_specialize(s));      // not below the root node
  EXPECT_TRUE(b.g.shares_local_stack(other));
  EXPECT_FALSE(b.g.shares_local_stack(mirror));
  // Both sides are given the same origin s, so the origin cannot separate them. The mirror has the
  // lower index and still loses, so the index is not what decides.
  EXPECT_EQ(b.g.compare_same_site(mirror, s, other, s), 1);
}

TEST(PrimGraph, CopyOnWriteCountsTheCopiedRecords) {
  Builder b("/A");
  PrimGraph shared = b.g;
  EXPECT_TRUE(b.g.shares_storage());
  uint64_t copies = 0;
  GraphNode ref;
  ref.parent = 1;
  ref.arc = ArcKind::Reference;
  b.g.add_node(ref, site_at("/R"), copies);
  // Adding to shared storage first copies the two records already there. The new node is not
  // counted.
  EXPECT_EQ(copies, 2u);
  EXPECT_EQ(shared.size(), 2u);
  EXPECT_EQ(b.g.size(), 3u);
}

// Reads through operator[] only, so the comparison is the same whichever storage the marks use.
std::vector<uint8_t> marks_of(const NodeMarks& marks) {
  std::vector<uint8_t> out;
  for (size_t n = 0; n < marks.size(); ++n) out.push_back(marks[n]);
  return out;
}

TEST(PrimGraph, DepthTableSelectsRootsAndNodesFromDeeperArcs) {
  // The same graph with no padding and with more own arcs than the marks
  // keep in place, so that both of their storages are read.
  for (uint32_t padding : {0u, 40u}) {
    SCOPED_TRACE(padding);
    Builder b("/I/C");
    uint32_t ancestral = b.add(1, ArcKind::Reference, "/R/C", 1);  // from /I's reference
    b.add(1, ArcKind::Reference, "/S", 2);                         // authored on /I/C
    b.add(ancestral, ArcKind::Inherit, "/K/C", 1);
    for (uint32_t i = 0; i < padding; ++i) b.add(1, ArcKind::Reference, "/S", 2);
    const uint32_t late = b.add(ancestral, ArcKind::Inherit, "/L/C", 1);
    // Entries stand for nodes 0 to 4, with namespace depths 0, 0, 1, 2 and 1. Roots are marked in
    // both tables. With 2 as second argument the depth 1 nodes are marked as well; with 1 they are
    // not.
    std::vector<uint8_t> same_depth{1, 1, 1, 0, 1}, shallower{1, 1, 0, 0, 0};
    // The padding nodes have depth 2 and are marked in neither table, so zeros fill the gap up to
    // `late`.
    same_depth.resize(late + 1, 0);
    shallower.resize(late + 1, 0);
    same_depth[late] = 1;
    EXPECT_EQ(marks_of(b.g.node_depth_table(2, 2)), same_depth);
    EXPECT_EQ(marks_of(b.g.node_depth_table(2, 1)), shallower);
  }
}

TEST(SiteList, EntriesSurviveGrowthResizingCopiesAndMoves) {
  const Path a = P("/Sites/A"), b = P("/Sites/B");
  const int64_t uses = a.use_count();
  auto paths = [](const SiteList& l) {
    std::string out;
    for (const SiteEntry& e : l) out += std::string(e.path.str()) + (e.has_specs != 0 ? "+ " : " ");
    return out;
  };
  {
    SiteList list;
    EXPECT_TRUE(list.empty());
    EXPECT_EQ(list.begin(), list.end());
    for (int i = 0; i < 5; ++i) {
      SiteEntry s;
      s.path = i % 2 == 0 ? a : b;
      s.has_specs = i % 2;
      list.push_back(std::move(s));
    }
    EXPECT_EQ(paths(list), "/Sites/A /Sites/B+ /Sites/A /Sites/B+ /Sites/A ");
    // Entries 0, 2 and 4 hold `a`.
    EXPECT_EQ(a.use_count(), uses + 3);
    SiteList copy = list;
    copy[0].has_specs = 1;
    list.resize(2);
    EXPECT_EQ(paths(list), "/Sites/A /Sites/B+ ");
    EXPECT_EQ(paths(copy), "/Sites/A+ /Sites/B+ /Sites/A /Sites/B+ /Sites/A ");
    list.resize(3);
    // The entry added by resize() is a default one with an empty path, which prints as a lone
    // space.
    EXPECT_EQ(paths(list), "/Sites/A /Sites/B+  ");
    list.shrink_to_fit();
    list.reserve(8);
    EXPECT_EQ(paths(list), "/Sites/A /Sites/B+  ");
    SiteList moved = std::move(copy);
    EXPECT_TRUE(copy.empty());
    EXPECT_EQ(moved.size(), 5u);
    // One reference is left in `list` after the cut to two entries, and three came over from
    // `copy`. The move itself adds none.
    EXPECT_EQ(a.use_count(), uses + 4);
    moved = list;
    EXPECT_EQ(paths(moved), paths(list));
    list.resize(0);
    list.shrink_to_fit();
    EXPECT_TRUE(list.empty());
    // Assigning `list` made `moved` drop its three references and take one. That one is left now
    // that `list` is empty.
    EXPECT_EQ(a.use_count(), uses + 1);
  }
  EXPECT_EQ(a.use_count(), uses);
}

TEST(SortTextPairs, BytewiseWithPrefixFirst) {
  // The texts are compared one after the other, not joined: "a","z" goes before "ab","a", although
  // "aba" would sort before "az".
  std::vector<std::pair<std::string, std::string>> pairs{{"ab", "a"}, {"a", "z"}, {"a", "c"}, {"a", "b"}};
  sort_text_pairs(pairs);
  EXPECT_EQ(pairs, (std::vector<std::pair<std::string, std::string>>{
                       {"a", "b"}, {"a", "c"}, {"a", "z"}, {"ab", "a"}}));
}

}  // namespace
}  // namespace rovuvirod::usd::pcp
