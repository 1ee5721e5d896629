/*
 * Builds and orders the node graph of one prim: node records and their order sit in counted
 * storage that several graphs may share, while the sites lie in a separate list kept parallel to
 * the records by index. Writers make their own copy of shared storage first and add the records
 * copied to the caller's counter. add_node links nodes parent before child but leaves the order
 * alone, so compute_order has to run once the nodes are in. That order comes from
 * compare_strength, which falls back on compare_by_ancestry, which in turn compares the siblings
 * where two chains part. A negative result means the first node is stronger.
 */
#include "rovuvirod/usd/pcp/prim_graph.h"

#include <algorithm>
#include <memory>
#include <new>

#include "rovuvirod/common/error.h"

namespace rovuvirod::usd::pcp {
namespace {

// Compares rather than subtracts, as an unsigned difference would wrap when x is smaller than y.
int cmp(uint64_t x, uint64_t y) {
  return x < y ? -1 : (x > y ? 1 : 0);
}

}  // namespace

// An empty source leaves this list without a block, whatever the spare. The size is written only
// after the entries are constructed, since relocate starts a new block at size 0 here.
SiteList::SiteList(const SiteList& other, size_t spare) {
  if (other.empty()) return;
  relocate(other.size() + spare);
  std::uninitialized_copy_n(other.begin(), other.size(), block_->entries());
  block_->size = other.block_->size;
}

// Moves the entries to a block of exactly this capacity, which may be smaller than the old one but
// not smaller than the size. Pointers and references to entries are dead afterwards.
void SiteList::relocate(size_t capacity) {
  ROVU_CHECK(capacity >= size() && capacity < kNoNode, "site list capacity");
  void* memory = ::operator new(sizeof(Block) + capacity * sizeof(SiteEntry));
  auto* fresh = new (memory) Block{static_cast<uint32_t>(size()), static_cast<uint32_t>(capacity)};
  if (block_ != nullptr) {
    std::uninitialized_move_n(block_->entries(), block_->size, fresh->entries());
    // Ends the moved-from entries and frees the old block; it also nulls block_, so the new block
    // is stored after it.
    destroy();
  }
  block_ = fresh;
}

void SiteList::destroy() noexcept {
  if (block_ == nullptr) return;
  std::destroy_n(block_->entries(), block_->size);
  ::operator delete(block_);
  block_ = nullptr;
}

void SiteList::reserve(size_t count) {
  if (count > (block_ == nullptr ? 0 : block_->capacity)) relocate(count);
}

// The site comes by value, so pushing an entry of this same list still works when relocate frees
// the block it lay in. Capacity grows 1, 2, 4, 8.
void SiteList::push_back(SiteEntry site) {
  const size_t n = size();
  if (block_ == nullptr || n == block_->capacity) relocate(n == 0 ? 1 : 2 * n);
  new (block_->entries() + n) SiteEntry(std::move(site));
  ++block_->size;
}

void SiteList::resize(size_t count) {
  const size_t n = size();
  // Shrinking destroys the tail but keeps the block and its capacity; shrink_to_fit gives the room
  // back.
  if (count <= n) {
    if (block_ != nullptr) {
      std::destroy_n(block_->entries() + count, n - count);
      block_->size = static_cast<uint32_t>(count);
    }
    return;
  }
  // Growth at least doubles: going from 4 entries to 5 makes room for 8, going from 4 to 20 makes
  // room for 20.
  if (block_ == nullptr || count > block_->capacity) relocate(std::max(count, 2 * n));
  std::uninitialized_value_construct_n(block_->entries() + n, count - n);
  block_->size = static_cast<uint32_t>(count);
}

void SiteList::shrink_to_fit() {
  if (block_ == nullptr || block_->size == block_->capacity) return;
  if (block_->size == 0) {
    destroy();
    return;
  }
  relocate(block_->size);
}

// The static keeps one reference for good, so a graph holding this storage sees a use count above
// 1 and mutable_nodes copies it before a write.
Counted<NodeStorage> PrimGraph::shared_empty_storage() {
  static const Counted<NodeStorage> empty = Counted<NodeStorage>::make();
  return empty;
}

// Call this before changing records or order. References taken from the old storage go on naming
// the shared one, not the copy returned here.
NodeStorage& PrimGraph::mutable_nodes(uint64_t& copies) {
  if (nodes.use_count() > 1) {
    nodes = Counted<NodeStorage>::make(*nodes);
    copies += nodes->node_records.size();
  }
  return *nodes;
}

uint32_t PrimGraph::add_node(GraphNode node, SiteEntry site, uint64_t& copies) {
  // A graph taken from its parent's mostly gains one node (a prim's one
  // arc): room for just that spares the growth, and finalize's shrink, a
  // move each. The order gets the room too: finalize makes it again in place.
  if (shares_storage()) {
    auto copy = Counted<NodeStorage>::make();
    copy->node_records.reserve(nodes->node_records.size() + 1);
    copy->node_records.assign(nodes->node_records.begin(), nodes->node_records.end());
    copy->order.reserve(nodes->order.size() + 1);
    copy->order.assign(nodes->order.begin(), nodes->order.end());
    copy->root = nodes->root;
    copies += copy->node_records.size();
    nodes = std::move(copy);
    sites.reserve(sites.size() + 1);
  }
  NodeStorage& s = *nodes;
  ROVU_CHECK(s.node_records.size() < kNoNode - 1, "node table full");
  const auto n = static_cast<uint32_t>(s.node_records.size());
  // The links are reset because the node may be a copy from another graph, where they named other
  // nodes.
  node.first_child = node.last_child = node.next_sibling = kNoNode;
  // A second node without a parent goes under the existing root, so the graph keeps a single root.
  // The parent is read out before the node is moved into the table.
  if (node.parent == kNoNode && s.root != kNoNode) node.parent = s.root;
  const uint32_t parent = node.parent;
  s.node_records.push_back(std::move(node));
  sites.push_back(std::move(site));
  if (parent == kNoNode) {
    s.root = n;
  } else {
    // Parents have smaller numbers than their children; node_depth_table relies on this to finish
    // in one pass.
    ROVU_CHECK(parent < n, "node links stay inside the node table");
    GraphNode& p = s.node_records[parent];
    if (p.last_child == kNoNode)
      p.first_child = n;
    else
      s.node_records[p.last_child].next_sibling = n;
    p.last_child = n;
  }
  return n;
}

// Sorts against the current records first and takes writable storage only to store the finished
// list.
void PrimGraph::compute_order(uint64_t& copies) {
  std::vector<uint32_t> all(size());
  for (uint32_t i = 0; i < all.size(); ++i) all[i] = i;
  sort_by_strength(all);
  mutable_nodes(copies).order = std::move(all);
}

std::vector<uint32_t> PrimGraph::preorder_nodes() const {
  std::vector<uint32_t> out;
  out.reserve(size());
  for_each_preorder([&](uint32_t n) { out.push_back(n); });
  return out;
}

// Counts how many levels the parent's site path lies below the depth where the arc was made: prim
// depth 3 with namespace_depth 1 gives 2. Zero means the arc was made at the prim itself, or that
// there is no parent.
uint16_t PrimGraph::node_depth_beyond_namespace(uint32_t n) const {
  const GraphNode& g = node(n);
  if (g.parent == kNoNode) return 0;
  size_t depth = sites[g.parent].path.prim_depth();
  return depth > g.namespace_depth ? static_cast<uint16_t>(depth - g.namespace_depth) : 0;
}

std::vector<uint32_t> PrimGraph::path_to_root(uint32_t n) const {
  std::vector<uint32_t> out;
  // The size bound ends the walk even if the parent links form a loop.
  for (uint32_t x = n; x != kNoNode && out.size() <= size(); x = node(x).parent) out.push_back(x);
  return out;
}

bool PrimGraph::same_site(uint32_t a, uint32_t b) const {
  // A missing node matches nothing, not even another missing node.
  if (a == kNoNode || b == kNoNode) return false;
  return node(a).layer_stack == node(b).layer_stack && sites[a].path == sites[b].path;
}

uint32_t PrimGraph::local_root_child() const {
  if (root() == kNoNode) return kNoNode;
  for (uint32_t c = node(root()).first_child; c != kNoNode; c = node(c).next_sibling)
    if (node(c).arc == ArcKind::Root) return c;
  return kNoNode;
}

// Such a node hangs directly below the local root child and repeats the site of its origin; walks
// up the graph go to that origin instead of the parent.
bool PrimGraph::is_propagated_specialize(uint32_t n) const {
  const GraphNode& g = node(n);
  return g.arc == ArcKind::Specialize && g.parent != kNoNode && g.parent == local_root_child() &&
         same_site(n, g.origin);
}

bool PrimGraph::shares_local_stack(uint32_t n) const {
  uint32_t local = local_root_child();
  return local != kNoNode && node(local).layer_stack == node(n).layer_stack;
}

// Climbs through inherits and specializes of equal depth beyond namespace. Returns the node where
// the run ends and the last class node passed; for a node that is no class arc that is the node
// itself and kNoNode.
std::pair<uint32_t, uint32_t> PrimGraph::class_chain(uint32_t n) const {
  if (n == kNoNode) return {kNoNode, kNoNode};
  if (is_propagated_specialize(n)) n = node(n).origin;
  const uint16_t d = node_depth_beyond_namespace(n);
  uint32_t last = kNoNode;
  uint32_t cur = n;
  for (size_t steps = 0; steps <= size(); ++steps) {
    const GraphNode& g = node(cur);
    if ((g.arc != ArcKind::Inherit && g.arc != ArcKind::Specialize) || node_depth_beyond_namespace(cur) != d)
      return {cur, last};
    last = cur;
    uint32_t p = g.parent;
    if (p == kNoNode) return {cur, last};
    if (is_propagated_specialize(p)) p = node(p).origin;
    cur = p;
  }
  return {cur, last};
}

uint16_t PrimGraph::class_chain_depth(uint32_t n) const {
  uint32_t x = class_chain(n).first;
  for (size_t steps = 0; x != kNoNode && steps <= size(); ++steps, x = node(x).parent)
    if (node(x).arc != ArcKind::Relocate) return node(x).namespace_depth;
  return 0;
}

// The node that repeats its origin's site is the weaker one; if both or neither do, this decides
// nothing.
int PrimGraph::compare_same_site(uint32_t a, uint32_t oa, uint32_t b, uint32_t ob) const {
  bool s1 = same_site(a, oa), s2 = same_site(b, ob);
  if (s1 == s2) return 0;
  return s1 ? 1 : -1;
}

// The chains from the root are compared where they part: both nodes are
// lifted to the same depth, then together until their parents meet.
int PrimGraph::compare_by_ancestry(uint32_t a, uint32_t b) const {
  if (a == b) return 0;
  auto depth = [&](uint32_t x) {
    size_t d = 0;
    for (; x != kNoNode && d <= size(); x = node(x).parent) ++d;
    return d;
  };
  const size_t da = depth(a), db = depth(b);
  uint32_t x = a, y = b;
  for (size_t d = da; d > db; --d) x = node(x).parent;
  for (size_t d = db; d > da; --d) y = node(y).parent;
  // One node is an ancestor of the other, and the one nearer the root is stronger: with depths 4
  // and 2 the result is 1, so b comes first.
  if (x == y) return cmp(da, db);
  for (size_t steps = 0; node(x).parent != node(y).parent && steps <= size(); ++steps) {
    x = node(x).parent;
    y = node(y).parent;
  }
  return compare_strength(x, y);
}

uint32_t PrimGraph::up_for_relation(uint32_t x) const {
  return is_propagated_specialize(x) ? node(x).origin : node(x).parent;
}

int PrimGraph::compare_strength(uint32_t a, uint32_t b) const {
  if (a == b) return 0;
  const GraphNode& na = node(a);
  const GraphNode& nb = node(b);
  // The arc kind decides before all else, so the numeric order of ArcKind is part of the strength
  // order.
  if (na.arc != nb.arc) return cmp(static_cast<uint8_t>(na.arc), static_cast<uint8_t>(nb.arc));

  const bool ordered = (na.node_flags & kOriginOrdered) && (nb.node_flags & kOriginOrdered);
  if (!ordered) {
    // An arc made deeper in namespace is stronger: 2 goes before 1.
    if (na.namespace_depth != nb.namespace_depth) return na.namespace_depth > nb.namespace_depth ? -1 : 1;
    uint32_t oa = na.origin == kNoNode ? a : na.origin;
    uint32_t ob = nb.origin == kNoNode ? b : nb.origin;
    // When both nodes stand for their own origin this step is skipped: for siblings,
    // compare_by_ancestry would call back with the same pair without end.
    if (oa != ob && !(oa == a && ob == b))
      if (int r = compare_by_ancestry(oa, ob); r != 0) return r;
    if (int r = cmp(na.sibling_number, nb.sibling_number); r != 0) return r;
    return cmp(a, b);
  }

  // Origin roots and the steps taken to reach them.
  auto origin_root = [&](uint32_t x, uint64_t& k) {
    for (size_t steps = 0; steps <= size(); ++steps) {
      const GraphNode& g = node(x);
      if (g.origin == kNoNode || g.origin == g.parent) break;
      x = g.origin;
      ++k;
    }
    return x;
  };
  uint64_t ka = 0, kb = 0;
  const uint32_t ra = origin_root(a, ka);
  const uint32_t rb = origin_root(b, kb);

  auto meets = [&](uint32_t from, uint32_t target) {
    for (size_t steps = 0; from != kNoNode && steps <= size(); ++steps) {
      if (from == target) return true;
      from = up_for_relation(from);
    }
    return false;
  };
  if (ra != rb && !meets(ra, rb) && !meets(rb, ra) && na.namespace_depth != nb.namespace_depth)
    return na.namespace_depth > nb.namespace_depth ? -1 : 1;

  const uint32_t oa = na.origin, ob = nb.origin;
  const uint32_t pa = na.parent, pb = nb.parent;
  // More origin steps win: 2 against 0 returns -1.
  auto more_steps = [&]() { return ka > kb ? -1 : (ka < kb ? 1 : 0); };
  auto tail = [&]() {
    if (int r = more_steps(); r != 0) return r;
    if (int r = compare_by_ancestry(oa, ob); r != 0) return r;
    return cmp(a, b);
  };
  if (oa != ob) {
    if (ra != rb) {
      if (int r = compare_by_ancestry(ra, rb); r != 0) return r;
      return cmp(a, b);
    }
    if (oa == pa && ob == pb) return tail();
    // Here a comes straight from its parent and b does not, so a wins unless b's origin has class
    // chain depth 0; then tail decides. The next branch mirrors this.
    if (oa == pa) {
      uint16_t db = class_chain_depth(ob);
      if (db != 0) return -1;
      return tail();
    }
    if (ob == pb) {
      if (class_chain_depth(oa) == 0) return tail();
      return 1;
    }
    uint16_t da = class_chain_depth(oa), db = class_chain_depth(ob);
    if (da != db) return da < db ? -1 : 1;
    if (int r = more_steps(); r != 0) return r;
    if (shares_local_stack(a) && shares_local_stack(b))
      if (int r = compare_same_site(a, oa, b, ob); r != 0) return r;
    if (int r = compare_by_ancestry(oa, ob); r != 0) return r;
    return cmp(a, b);
  }
  // Both origins are equal here, so oa serves for b as well.
  if (oa != pa && ob != pb) {
    bool s1 = same_site(a, oa), s2 = same_site(b, oa);
    if (s1 && !s2) return 1;
    if (s2 && !s1) return -1;
    return cmp(a, b);
  }
  if (int r = cmp(na.sibling_number, nb.sibling_number); r != 0) return r;
  return cmp(a, b);
}

void PrimGraph::sort_by_strength(std::vector<uint32_t>& indices) const {
  std::stable_sort(indices.begin(), indices.end(),
                   [this](uint32_t x, uint32_t y) { return compare_strength(x, y) < 0; });
}

NodeMarks PrimGraph::node_depth_table(size_t prim_depth, size_t instance_depth) const {
  NodeMarks selected(size());
  // With prim_depth 5 and instance_depth 2 the limit is 3, so a node needs 4 levels or more beyond
  // namespace, and a selected parent.
  const size_t limit = prim_depth > instance_depth ? prim_depth - instance_depth : 0;
  for (uint32_t n = 0; n < size(); ++n) {
    const GraphNode& g = node(n);
    if (g.arc == ArcKind::Root)
      selected[n] = 1;
    else if (g.parent != kNoNode && selected[g.parent] && node_depth_beyond_namespace(n) > limit)
      selected[n] = 1;
  }
  return selected;
}

void sort_text_pairs(std::vector<std::pair<std::string, std::string>>& pairs) {
  std::stable_sort(pairs.begin(), pairs.end());
}

}  // namespace rovuvirod::usd::pcp
