/*
 * Turns a prim path into a finished index: the graph, the stack of specs contributing to it, and
 * the nodes taken out on the way. compute_and_finalize tries a stored index first, then a short
 * path for prims without arcs that reuses shared node records, and last the full indexer followed
 * by finalize_prim_index. Finalizing culls, removes and renumbers nodes before it lists the specs,
 * because each stack entry names its node by number. The IndexerTable carries the shared plain
 * records and recent prim stacks from one call to the next.
 */
#include "rovuvirod/usd/pcp/prim_index.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <new>
#include <optional>
#include <span>
#include <string_view>

#include "pcp/layer_graph_state.h"
#include "pcp/prim_indexer.h"
#include "rovuvirod/common/error.h"
#include "rovuvirod/usd/pcp/index_cache.h"

namespace rovuvirod::usd::pcp {

// The first spill copies the kFirst entries held so far into all_, so from then on all_ has the
// whole sequence and not just the overflow. It must be called only when those kFirst places are
// filled.
void StackEntries::spill(const PrimStackEntry& entry) {
  if (all_.empty()) all_.assign(first(), first() + kFirst);
  all_.push_back(entry);
  ++size_;
}

namespace {

// A stack of the entries in a block of their number.
PrimStack stack_of(std::span<const PrimStackEntry> entries) {
  PrimStack stack;
  if (entries.empty()) return stack;
  stack.reserve(entries.size());
  for (const PrimStackEntry& e : entries) stack.push_back(e);
  return stack;
}

}  // namespace

PrimStack IndexerTable::RecentStacks::take(std::span<const PrimStackEntry> entries) {
  if (entries.empty()) return {};
  // Looks for an equal stack among the last few and returns it, else builds one and overwrites the
  // oldest slot. Empty input returned above, so unused slots cannot match.
  for (const PrimStack& s : stacks)
    if (std::equal(s.begin(), s.end(), entries.begin(), entries.end())) return s;
  PrimStack stack = stack_of(entries);
  stacks[next] = stack;
  next = static_cast<uint8_t>((next + 1) % stacks.size());
  return stack;
}

// Layers before first_layer are not asked, so the caller must know they hold no spec there. An
// unknown stack or a layer that is not held counts as having none.
bool stack_has_specs(const CompositionReadGuard& read, uint32_t stack, const Path& path,
                     uint16_t first_layer) {
  const LayerStack* s = read.graph().state().stacks.find(stack);
  if (s == nullptr) return false;
  for (size_t i = first_layer; i < s->layers.size(); ++i)
    if (auto layer = read.held_layer(s->layers[i].layer_id); layer && layer->data().has_spec(path)) return true;
  return false;
}

namespace {

// append_prim_stack asking each layer for the site's spec.
void look_up_prim_stack(const CompositionReadGuard& read, const PrimGraph& graph, uint32_t node,
                        const LayerStack* s, PrimIndex& index, StackEntries& stack) {
  const SiteEntry& site = graph.sites[node];
  const MapFunction& to_root = graph.node(node).map_to_root;
  for (size_t i = site.first_layer; i < s->layers.size(); ++i) {
    const StackLayer& l = s->layers[i];
    auto layer = read.held_layer(l.layer_id);
    if (!layer) continue;
    // One look-up of the spec; its clip fields are tested in place where the
    // store keeps them.
    const sdf::SpecLookup spec = layer->data().lookup_spec(site.path);
    if (!spec.exists) continue;
    // The layer's offset is applied first, then the map to the root: offset 10 and scale 2 under a
    // map of scale 3 and offset 5 give offset 35 and scale 6.
    stack.push_back(
        {l.offset * to_root.scale() + to_root.offset(), l.scale * to_root.scale(), node, l.layer_id});
    static constexpr sdf::FieldKey kClipKeys[] = {sdf::FieldKey::Clips, sdf::FieldKey::ClipSets};
    static constexpr std::string_view kClipFields[] = {"clips", "clipSets"};
    const uint32_t clips = spec.fields != nullptr ? spec.fields->has_keys(kClipKeys)
                                                  : layer->data().has_fields(site.path, kClipFields);
    if (clips != 0) index.has_clips = 1;
  }
}

}  // namespace

void append_prim_stack(const CompositionReadGuard& read, const PrimGraph& graph, uint32_t node,
                       PrimIndex& index, StackEntries& stack) {
  const LayerStack* s = read.graph().state().stacks.find(graph.node(node).layer_stack);
  if (s == nullptr) return;
  const SiteEntry& site = graph.sites[node];
  // Without a recorded scan each layer must be asked for the spec; with one, the bits below answer
  // without touching layer data.
  if ((site.spec_scan & kScanKnown) == 0) {
    look_up_prim_stack(read, graph, node, s, index, stack);
    return;
  }
  const MapFunction& to_root = graph.node(node).map_to_root;
  // Bit k stands for layer first_layer + k: with first_layer 2, bits 0 and 2 name layers 2 and 4.
  // The second bound keeps a short stack from being read past its end.
  for (size_t k = 0; k < kScanLayers && site.first_layer + k < s->layers.size(); ++k) {
    if ((site.spec_scan & (1u << k)) == 0) continue;
    const StackLayer& l = s->layers[site.first_layer + k];
    stack.push_back(
        {l.offset * to_root.scale() + to_root.offset(), l.scale * to_root.scale(), node, l.layer_id});
  }
  if ((site.spec_scan & kScanClips) != 0) index.has_clips = 1;
}

namespace {

// Calls visit(n) for the graph's nodes, each after its children, making no
// list of them: the walk climbs back by the parent links.
template <class Visit>
void for_each_postorder(const PrimGraph& g, Visit&& visit) {
  const uint32_t r = g.root();
  if (r == kNoNode) return;
  uint32_t n = r;
  while (g.node(n).first_child != kNoNode) n = g.node(n).first_child;
  // For a root 0 with children 1 and 2, where 1 has child 3, the visits run 3, 1, 2, 0. The
  // visitor must leave the links alone, as they are read again after each visit.
  while (true) {
    visit(n);
    if (n == r) return;
    if (g.node(n).next_sibling == kNoNode) {
      n = g.node(n).parent;
      continue;
    }
    n = g.node(n).next_sibling;
    while (g.node(n).first_child != kNoNode) n = g.node(n).first_child;
  }
}

// Marks culled every node introduced above the prim that leads to nothing
// with opinions. A node's marks depend on its children's alone, so children
// are visited before their parents.
void cull(PrimGraph& g) {
  const uint32_t local = g.local_root_child();
  // A graph without a local root child has nothing culled.
  if (local == kNoNode) return;
  const uint32_t local_stack = g.node(local).layer_stack;
  for_each_postorder(g, [&](uint32_t n) {
    if (n == g.root()) return;
    SiteEntry& site = g.sites[n];
    // Only an inert site or one without specs of its own is culled: that is
    // tested before the depth, which scans the parent's path.
    if (site.culled() || (!site.inert() && (site.has_specs & 1) != 0)) return;
    const GraphNode& node = g.node(n);
    // Nodes with arc Root and nodes introduced at the prim itself stay, whatever their children
    // are.
    if (node.arc == ArcKind::Root || g.node_depth_beyond_namespace(n) == 0) return;
    if (node.arc == ArcKind::Inherit && node.layer_stack == local_stack) {
      // A class at the root of the local stack stays visible to the prim's
      // own namespace descendants: only such inherits may go.
      uint32_t m = n;
      // Follows the origins back to the node whose origin is its own parent, or that has none: the
      // place where the class was first brought in.
      for (size_t steps = 0; steps <= g.size(); ++steps) {
        uint32_t o = g.node(m).origin;
        if (o == kNoNode || o == g.node(m).parent) break;
        m = o;
      }
      // Lifts the class path by the levels below its arc: /Class/Child one level beyond gives
      // /Class, of prim depth 1, which may be culled. Deeper results are kept.
      Path cls = g.sites[m].path.ancestor_skipping_variants(g.node_depth_beyond_namespace(m));
      if (cls.prim_depth() != 1) return;
    }
    // One child that is not culled keeps its parent. A leaf has no children to object, so it is
    // culled.
    bool children_culled = true;
    for (uint32_t c = node.first_child; c != kNoNode && children_culled; c = g.node(c).next_sibling)
      children_culled = g.sites[c].culled();
    // Culling only sets a flag on the site, which belongs to this graph alone, so shared node
    // records need no copy.
    if (children_culled) site.site_flags |= kSiteCulled;
  });
}

// Which culled nodes may leave the graph: none that a kept node needs as an
// ancestor or along its origin chain.
std::vector<uint8_t> removable_nodes(const PrimGraph& g) {
  const size_t count = g.size();
  auto culled_empty = [&](uint32_t n) {
    // Removal asks for more than culling does: has_specs must be zero altogether, not just in its
    // lowest bit.
    return g.sites[n].culled() && g.sites[n].has_specs == 0 && g.node_depth_beyond_namespace(n) > 0;
  };
  // Most graphs have no such node: they are screened without a list.
  uint32_t first = 0;
  while (first < count && !culled_empty(first)) ++first;
  if (first == count) return {};
  std::vector<uint8_t> removable(count, 0);
  for (uint32_t n = first; n < count; ++n) removable[n] = culled_empty(n);
  std::vector<uint32_t> work;
  auto keep = [&](uint32_t x) {
    if (removable[x]) {
      removable[x] = 0;
      work.push_back(x);
    }
  };
  // The ancestors of a kept node are kept too, as otherwise its parent link would lead to a
  // removed node.
  for (uint32_t n = 0; n < count; ++n)
    if (!removable[n])
      for (uint32_t p = g.node(n).parent; p != kNoNode && removable[p]; p = g.node(p).parent) keep(p);
  // Walks an origin chain and keeps what lies beyond the first kept node. If n is kept and its
  // origins a and b are removable, both are kept; if only b is kept, n and a may still go.
  auto chain = [&](uint32_t n) {
    if (g.node(n).origin == kNoNode) return;
    bool kept = false;
    uint32_t cur = n;
    for (size_t steps = 0; steps <= count; ++steps) {
      if (!removable[cur])
        kept = true;
      else if (kept)
        keep(cur);
      uint32_t o = g.node(cur).origin;
      if (o == kNoNode || o == g.node(cur).parent) break;
      cur = o;
    }
  };
  for (uint32_t n = 0; n < count; ++n) chain(n);
  // Each node kept late can hold on to further ancestors and origins. The loop ends because a mark
  // only goes from 1 to 0, so a node enters the list at most once.
  while (!work.empty()) {
    uint32_t x = work.back();
    work.pop_back();
    for (uint32_t p = g.node(x).parent; p != kNoNode && removable[p]; p = g.node(p).parent) keep(p);
    chain(x);
  }
  // An empty result tells the caller that nothing is to be removed, which spares rebuilding the
  // graph.
  if (std::none_of(removable.begin(), removable.end(), [](uint8_t r) { return r != 0; })) return {};
  return removable;
}

void remove_nodes(PrimIndex& index, const std::vector<uint8_t>& removable, uint64_t& copies) {
  PrimGraph& g = index.graph;
  const NodeStorage& old = *g.nodes;
  const size_t count = old.node_records.size();

  // A node's position is the number of kept nodes stronger than it, so a removed node remembers
  // where it stood. With order 0, 1, 2, 3 and nodes 1 and 2 removed, both get position 1.
  std::vector<uint64_t> position(count, 0);
  uint64_t kept_so_far = 0;
  for (uint32_t n : old.order) {
    position[n] = kept_so_far;
    if (!removable[n]) ++kept_so_far;
  }
  for (uint32_t n = 0; n < count; ++n) {
    if (!removable[n]) continue;
    // Inert nodes leave without a record unless kKeepWhenInert is set.
    if (g.sites[n].inert() && (old.node_records[n].node_flags & kKeepWhenInert) == 0) continue;
    // Climbs over linked relocations to the node they start from, whose map and path go into the
    // record. This reads g.sites, so it must run before the sites are moved out below.
    uint32_t source = n;
    for (size_t steps = 0; steps <= count; ++steps) {
      const GraphNode& s = old.node_records[source];
      if (s.arc != ArcKind::Relocate || (s.node_flags & kRelocationLink) == 0 || s.parent == kNoNode) break;
      source = s.parent;
    }
    index.culled_nodes.push_back({old.node_records[source].map_to_root, g.sites[n].path, g.sites[source].path,
                                  position[n], old.node_records[n].layer_stack, old.node_records[n].arc});
  }

  // Kept nodes close ranks in their old sequence: without node 1, the nodes 0, 2, 3 become 0, 1,
  // 2. Parents thus still precede their children.
  std::vector<uint32_t> renumber(count, kNoNode);
  uint32_t next = 0;
  for (uint32_t n = 0; n < count; ++n)
    if (!removable[n]) renumber[n] = next++;
  auto map = [&](uint32_t x) { return x == kNoNode ? kNoNode : renumber[x]; };

  auto fresh = Counted<NodeStorage>::make();
  fresh->node_records.reserve(next);
  SiteList sites;
  sites.reserve(next);
  for (uint32_t n = 0; n < count; ++n) {
    if (removable[n]) continue;
    GraphNode copy = PrimGraph::copy_node(old.node_records[n]);
    ROVU_CHECK(copy.parent == kNoNode || !removable[copy.parent], "a removed node has no kept child");
    copy.parent = map(copy.parent);
    copy.origin = map(copy.origin);
    // The old links may name removed siblings, so they are cleared and rebuilt once all kept nodes
    // are in place.
    copy.first_child = copy.last_child = copy.next_sibling = kNoNode;
    fresh->node_records.push_back(std::move(copy));
    sites.push_back(std::move(g.sites[n]));
  }
  for (uint32_t n = 0; n < count; ++n) {
    if (removable[n]) continue;
    GraphNode& parent = fresh->node_records[renumber[n]];
    // Children are linked again in their old sibling sequence, with the removed ones passed over.
    for (uint32_t c = old.node_records[n].first_child; c != kNoNode; c = old.node_records[c].next_sibling) {
      if (removable[c]) continue;
      uint32_t nc = renumber[c];
      if (parent.last_child == kNoNode)
        parent.first_child = nc;
      else
        fresh->node_records[parent.last_child].next_sibling = nc;
      parent.last_child = nc;
    }
  }
  // Filtering the old order keeps the strength order without another sort.
  for (uint32_t n : old.order)
    if (!removable[n]) fresh->order.push_back(renumber[n]);
  fresh->root = map(old.root);
  if (g.shares_storage()) copies += next;
  // The reference old points into the storage released here, so nothing may read it after this
  // assignment.
  g.nodes = std::move(fresh);
  g.sites = std::move(sites);
}

}  // namespace

// Returns the number of node records copied. The graph's order must be computed before the call,
// since removal and the prim stack both walk it.
uint64_t finalize_prim_index(const CompositionReadGuard& read, PrimIndex& index, bool parent_clips_in_scope,
                             IndexerTable::RecentStacks* recent) {
  uint64_t copies = 0;
  PrimGraph& g = index.graph;
  g.sites.shrink_to_fit();
  // Shared records are left as they are, since trimming them would change storage that other
  // graphs use.
  if (!g.shares_storage()) g.nodes->node_records.shrink_to_fit();
  // With the parent's clips in scope, culling and removal are skipped altogether and the nodes
  // stay in the graph.
  if (!parent_clips_in_scope && g.root() != kNoNode) {
    cull(g);
    std::vector<uint8_t> removable = removable_nodes(g);
    if (!removable.empty()) remove_nodes(index, removable, copies);
  }
  StackEntries stack;
  // Going by strength order puts the specs of stronger nodes first in the prim stack.
  for (uint32_t n : g.order())
    if (g.sites[n].has_specs != 0) append_prim_stack(read, g, n, index, stack);
  index.prim_stack = recent != nullptr ? recent->take(stack.items()) : stack_of(stack.items());
  return copies;
}

void describe_value_source(ValueSourceDescription& out, const LayerGraph& graph, const PrimIndex& index,
                           uint32_t node, std::string_view context_a, std::string_view context_b,
                           std::optional<std::string_view> context_c) {
  ROVU_CHECK(node < index.graph.size() && node < index.graph.sites.size(),
             "node index inside the node table");
  const GraphNode& n = index.graph.node(node);
  out.arc = n.arc;
  out.site_path = index.graph.sites[node].path;
  out.map_to_root = n.map_to_root;
  out.context_a = std::string(context_a);
  out.context_b = std::string(context_b);
  out.context_c = context_c ? std::optional<std::string>(std::string(*context_c)) : std::nullopt;
  // The outer pointer is set in each case; for a root stack it holds an empty optional.
  out.canonical_source = std::make_unique<std::optional<CanonicalSource>>();
  const LayerStack& stack = graph.state().stacks.at(n.layer_stack);
  if (stack.identity.root_stack) return;
  std::vector<uint32_t> chain;
  const LayerStackIdentity* identity = &stack.identity;
  // Follows the source stacks one by one. The count of stacks bounds the walk, so a loop among
  // them cannot hold it forever.
  for (size_t steps = 0; identity->source_stack && steps <= graph.state().stacks.stacks().size(); ++steps) {
    const LayerStack& source = graph.state().stacks.at(*identity->source_stack);
    ROVU_CHECK(!source.identity.root_stack, "a canonical source referent is a target stack");
    chain.push_back(source.identity.root_layer);
    identity = &source.identity;
  }
  CanonicalSource c;
  c.root_identifier = graph.identifier_text(stack.identity.root_layer);
  // The chain was gathered from the nearest source outward and is written the other way round:
  // sources A, then B give B, A.
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) c.chain.push_back(graph.identifier_text(*it));
  *out.canonical_source = std::move(c);
}

// The names keep the sequence of kScanKeys, because masks from names and from keys are both tested
// against the same kArcBits. They are built once, on the first call.
std::span<const std::string_view> scan_field_names() {
  static const auto names = [] {
    std::array<std::string_view, std::size(kScanKeys)> out;
    for (size_t i = 0; i < out.size(); ++i) out[i] = sdf::as_str(kScanKeys[i]);
    return out;
  }();
  return names;
}

namespace {

// The root stack at one path: the layers holding a spec (the first few
// listed with whether they author clips), and whether some spec there
// authors an arc.
struct RootStackScan {
  static constexpr size_t kListed = 8;
  struct SpecLayer {
    uint32_t position = 0;
    bool clips = false;
  };
  std::optional<uint16_t> first_layer;
  // Counts past kListed, so a larger value tells that listed does not cover all the layers with
  // specs.
  size_t spec_layers = 0;
  std::array<SpecLayer, kListed> listed{};
  // Once this is set the scan has stopped early, and the other fields describe only the layers
  // before that point and where the first spec was.
  bool arcs = false;
};

RootStackScan scan_root_stack(const CompositionReadGuard& read, const Path& path) {
  RootStackScan out;
  const LayerStack* s = read.graph().state().stacks.find(0);
  if (s == nullptr) return out;
  for (size_t i = 0; i < s->layers.size(); ++i) {
    auto layer = read.held_layer(s->layers[i].layer_id);
    if (!layer) continue;
    // One look-up of the spec; its fields are tested in place where the
    // store keeps them.
    const sdf::SpecLookup spec = layer->data().lookup_spec(path);
    if (!spec.exists) continue;
    // A position too large for 16 bits becomes 0; a later look-up then starts at the first layer
    // and passes more layers, but misses no spec.
    if (!out.first_layer) out.first_layer = static_cast<uint16_t>(i < 65536 ? i : 0);
    const uint32_t fields = spec.fields != nullptr ? spec.fields->has_keys(kScanKeys)
                                                   : layer->data().has_fields(path, scan_field_names());
    // One arc is enough to rule out the plain index, so the remaining layers are not asked.
    if ((fields & kArcBits) != 0) {
      out.arcs = true;
      break;
    }
    if (out.spec_layers < RootStackScan::kListed)
      out.listed[out.spec_layers] = {static_cast<uint32_t>(i), (fields & ~kArcBits) != 0};
    ++out.spec_layers;
  }
  return out;
}

// append_prim_stack for a node of the root stack from the scan of its site.
void append_scanned_prim_stack(const CompositionReadGuard& read, const PrimGraph& graph, uint32_t node,
                               const RootStackScan& scan, PrimIndex& index, StackEntries& stack) {
  const LayerStack* s = read.graph().state().stacks.find(0);
  if (s == nullptr) return;
  // A copied site's scan is of its parent's path: past the listed layers
  // the stack is looked up again.
  if (scan.spec_layers > RootStackScan::kListed) {
    look_up_prim_stack(read, graph, node, s, index, stack);
    return;
  }
  const MapFunction& to_root = graph.node(node).map_to_root;
  for (size_t k = 0; k < scan.spec_layers; ++k) {
    const StackLayer& l = s->layers[scan.listed[k].position];
    stack.push_back(
        {l.offset * to_root.scale() + to_root.offset(), l.scale * to_root.scale(), node, l.layer_id});
    if (scan.listed[k].clips) index.has_clips = 1;
  }
}

// Where the prim's index is the plain one: the graph the indexer would
// build, with no arc anywhere in it. The parent is the pseudo-root or a prim
// whose index holds the shared plain records.
enum class PlainStart : uint8_t { None, Fresh, FromParent };

// parent_entry is looked up only when the parent is not the pseudo-root, and may be set even if
// the answer is None. Use it only after FromParent.
PlainStart plain_start(const Path& path, const Path* parent_path, const CompositionReadGuard& read,
                       const IndexerTable& table, const PrimTable& prim_table,
                       const IndexCacheEntry*& parent_entry) {
  // A relocation anywhere in the graph turns the short path off for every prim.
  if (!table.plain_indexes || read.graph().state().any_relocations) return PlainStart::None;
  const std::string_view text = path.str();
  // Leaves out the pseudo-root itself, relative paths, variant selections and property paths.
  if (text.size() < 2 || text[0] != '/' || text.find('{') != std::string_view::npos ||
      path.has_property_part())
    return PlainStart::None;
  std::optional<Path> made;
  if (parent_path == nullptr) {
    made = path.parent();
    if (!made) return PlainStart::None;
    parent_path = &*made;
  }
  const Path* parent = parent_path;
  if (parent->is_absolute_root()) return PlainStart::Fresh;
  parent_entry = prim_table.find(*parent);
  if (parent_entry == nullptr || table.plain_nodes == nullptr) return PlainStart::None;
  const PrimIndex& p = parent_entry->prim_index;
  // Comparing the storage itself shows that the parent has the plain records without looking
  // through its nodes. The sites are the index's own and are checked one by one.
  if (p.graph.nodes != table.plain_nodes || p.graph.dependencies || !p.culled_nodes.empty() ||
      p.graph.sites.size() != 2 || !p.graph.sites[0].inert() || p.graph.sites[1].culled() ||
      p.graph.sites[0].path != *parent || p.graph.sites[1].path != *parent)
    return PlainStart::None;
  return PlainStart::FromParent;
}

// Whether a finished index has the plain shape whose records all plain
// prims may share.
bool plain_shape(const IndexComputation& c) {
  // Errors and requests are tested too, so the result must be fully moved into c before this is
  // asked.
  const PrimGraph& g = c.index.graph;
  if (g.size() != 2 || g.sites.size() != 2 || g.dependencies || !c.index.culled_nodes.empty() ||
      !c.errors.errors.empty() || !c.requests.empty() || g.root() != 0 ||
      g.order() != std::vector<uint32_t>{0, 1})
    return false;
  const GraphNode& top = g.node(0);
  const GraphNode& root = g.node(1);
  return top.layer_stack == 0 && top.parent == kNoNode && top.first_child == 1 && root.layer_stack == 0 &&
         root.parent == 0 && root.arc == ArcKind::Root && root.map_to_root.is_identity() &&
         root.map_to_root.has_identity_offset() && root.first_child == kNoNode;
}

}  // namespace

common::Expected<IndexComputation, StageError> compute_and_finalize(
    const Path& path, const CompositionReadGuard& read, EntryFlags parent, IndexerTable& table,
    const PrimTable& prim_table, bool load_flag, const VariantFallbacks* fallbacks, const Path* parent_path,
    bool absent) {
  IndexComputation out;
  // With absent set the caller vouches that the table has no entry for the path, and the look-up
  // is skipped.
  if (const IndexCacheEntry* existing = absent ? nullptr : prim_table.find(path)) {
    out.index = existing->prim_index.clone();
    return out;
  }

  // A prim that no arc reaches, at it or above it, composes to its specs in
  // stack order: the indexer would add nothing to the top and root nodes,
  // so they are set up here, their sites scanned as the indexer scans them.
  const IndexCacheEntry* parent_entry = nullptr;
  const PlainStart start = plain_start(path, parent_path, read, table, prim_table, parent_entry);
  bool keep_plain_nodes = false;
  if (start != PlainStart::None) {
    const RootStackScan scan = scan_root_stack(read, path);
    // The first plain prim under the pseudo-root finds no shared records yet and goes through the
    // indexer, which supplies them. FromParent implies that they exist.
    if (!scan.arcs && (start == PlainStart::FromParent || table.plain_nodes != nullptr)) {
      PrimGraph& g = out.index.graph;
      g.nodes = table.plain_nodes;
      if (start == PlainStart::Fresh) {
        g.sites.resize(2);
        g.sites[0].site_flags = kSiteInert;
        // A provisional 1 makes the loop below fill in both sites; the scan's answer then replaces
        // it.
        g.sites[0].has_specs = g.sites[1].has_specs = 1;
      } else {
        // Takes over the parent's flags; the loop below replaces the path, and the spec fields
        // where the parent's site had specs. A site with has_specs 0 in the parent stays at 0.
        g.sites = parent_entry->prim_index.graph.sites;
      }
      for (SiteEntry& e : g.sites) {
        e.path = path;
        if (e.has_specs == 0) continue;
        e.has_specs = scan.first_layer ? 1 : 0;
        e.first_layer = scan.first_layer.value_or(0);
      }
      StackEntries stack;
      for (uint32_t n : g.order())
        if (g.sites[n].has_specs != 0) append_scanned_prim_stack(read, g, n, scan, out.index, stack);
      out.index.prim_stack = table.recent_stacks.take(stack.items());
      return out;
    }
    keep_plain_nodes = !scan.arcs && start == PlainStart::Fresh;
  }

  PrimIndexer indexer(read, parent, table, prim_table, load_flag);
  indexer.set_variant_fallbacks(fallbacks);
  auto result = indexer.run(path, parent_path);
  if (!result) return std::unexpected(std::move(result.error()));
  // The caller drops an index that waits for a layer: it is not finished.
  if (waits_for_layer(result->requests)) {
    out.requests = std::move(result->requests);
    out.copy_count = result->copy_count;
    out.own_specs_only = result->own_specs_only;
    return out;
  }
  if (result->graph) out.index.graph = std::move(*result->graph);
  out.errors = std::move(result->errors);
  out.requests = std::move(result->requests);
  out.variable_uses = std::move(result->variable_uses);
  // Finalizing comes after the graph has been moved in, as it works on out.index in place, and its
  // copies are added to the indexer's.
  out.copy_count =
      result->copy_count + finalize_prim_index(read, out.index, parent.clips_in_scope, &table.recent_stacks);
  // Reached with the flag set only while no shared records exist, so this stores them once. The
  // new index and the table then hold the same storage, and mutable_nodes copies it before a
  // change.
  if (keep_plain_nodes && plain_shape(out)) table.plain_nodes = out.index.graph.nodes;
  return out;
}

}  // namespace rovuvirod::usd::pcp
