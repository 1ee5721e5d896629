// The prim indexer: builds the graph of one prim's sites by following its
// composition arcs. Work is a queue of tasks; a node entering the graph
// queues the tasks its own opinions call for, and the task of the highest
// kind runs first, so relocations, references, payloads, inherits,
// specializes and variants are taken in that order. Children of a node are
// put in strength order when the graph is finished, and the strength order
// of the whole index is the pre-order walk from the top node.
//
// A prim below the root reuses its parent's graph: every site path is
// extended by the prim's name and the nodes are scanned again for arcs of
// their own, which is how ancestral arcs reach descendants. An arc to a
// prim below a root prim first builds that target's own index (a nested
// build) so the target's ancestral opinions come along, and grafts it.
#include <algorithm>
#include <array>
#include <cmath>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <variant>

#include "pcp/layer_graph_state.h"
#include "pcp/prim_indexer.h"
#include "pcp/relocates.h"
#include "rovuvirod/common/error.h"
#include "rovuvirod/usd/pcp/index_cache.h"
#include "rovuvirod/usd/pcp/prim_index.h"
#include "rovuvirod/usd/sdf/list_op.h"
#include "rovuvirod/usd/tf/text.h"

namespace rovuvirod::usd::pcp {
namespace {

using VTT = vt::ValueType;

// Builds nested deeper than this yield no graph.
constexpr uint64_t kMaxBuildDepth = 100;
// Arc chains longer than this count as cycles.
constexpr size_t kMaxArcChain = 100;
// Generated input can make graphs grow exponentially (each layer
// referencing the next twice); arcs beyond this many nodes are not added,
// and the index records that they were left out.
constexpr size_t kMaxNodes = 20000;

enum Kind : uint8_t {
  kArcTargetCheck = 0,
  kVariantUnresolved = 1,
  kVariantFallback = 2,
  kVariantSelection = 3,
  kVariantSets = 4,
  kAncestorVariantUnresolved = 5,
  kAncestorVariantFallback = 6,
  kAncestorVariantSelection = 7,
  kAncestorVariantSets = 8,
  kClassPropagation = 9,
  kSpecializes = 11,
  kInherits = 12,
  kPayloads = 13,
  kReferences = 14,
  kRelocationPropagation = 15,
  kRelocations = 16,
};

struct VariantTask {
  std::string set;
  Path path;
  uint16_t position = 0;
};

struct Task {
  std::optional<VariantTask> variant;
  uint32_t node = 0;
  uint8_t kind = 0;
};

// One task heap per kind.
using TaskHeaps = std::array<std::vector<Task>, 17>;

// The queued tasks, one heap per kind: the highest kind is taken first,
// and within a kind the task that ranks highest (`RanksHigher(b, c)`: b
// ranks strictly above c). A rank compares nodes by index or by strength,
// which never changes for two nodes once they are in the graph, so the
// heaps stay ordered while the graph grows.
template <class RanksHigher>
class TaskQueue {
 public:
  // `kept`, when given, holds the heaps in place of the queue's own: lists
  // kept from one build to the next make their room once.
  TaskQueue(RanksHigher ranks, TaskHeaps* kept)
      : ranks_(std::move(ranks)), lists_(kept != nullptr ? *kept : own_) {
    for (std::vector<Task>& list : lists_) list.clear();
  }
  bool empty() const { return count_ == 0; }
  void push(Task t) {
    std::vector<Task>& list = lists_[t.kind];
    list.push_back(std::move(t));
    std::push_heap(list.begin(), list.end(), lower());
    ++count_;
  }
  // Every task of kind `from` becomes one of kind `to`.
  void rekind(uint8_t from, uint8_t to) {
    std::vector<Task> moved = std::exchange(lists_[from], {});
    count_ -= moved.size();
    for (Task& t : moved) {
      t.kind = to;
      push(std::move(t));
    }
  }
  Task pop() {
    size_t kind = lists_.size() - 1;
    while (lists_[kind].empty()) --kind;
    std::vector<Task>& list = lists_[kind];
    std::pop_heap(list.begin(), list.end(), lower());
    Task t = std::move(list.back());
    list.pop_back();
    --count_;
    return t;
  }

 private:
  auto lower() const {
    return [this](const Task& a, const Task& b) { return ranks_(b, a); };
  }

  RanksHigher ranks_;
  TaskHeaps own_;
  TaskHeaps& lists_;
  size_t count_ = 0;
};

struct BuildOutput {
  std::optional<PrimGraph> graph;
  CompositionErrorSet errors;
  std::vector<LayerRequest> requests;
  VariableUses uses;
  Counted<LayerDependencies> dependencies;
  bool cycle = false;
  bool payload_present = false;
  bool own_specs_only = false;
  uint64_t copies = 0;
};

// The arc fields a node's specs are tested for, one bit each.
constexpr sdf::FieldKey kArcKeys[] = {sdf::FieldKey::References, sdf::FieldKey::Payload,
                                      sdf::FieldKey::InheritPaths, sdf::FieldKey::Specializes,
                                      sdf::FieldKey::VariantSetNames};
constexpr std::string_view kArcFields[] = {"references", "payload", "inheritPaths", "specializes",
                                           "variantSetNames"};

uint32_t arc_fields_of(const sdf::Layer& layer, const sdf::SpecLookup& spec, const Path& path) {
  return spec.fields != nullptr ? spec.fields->has_keys(kArcKeys) : layer.data().has_fields(path, kArcFields);
}

bool has_selection_outside_brackets(std::string_view text) {
  int depth = 0;
  for (char c : text) {
    if (c == '[') ++depth;
    if (c == ']' && depth > 0) --depth;
    if (c == '{' && depth == 0) return true;
  }
  return false;
}

bool paths_overlap(const Path& a, const Path& b) {
  return path_covers(a.str(), b.str()) || path_covers(b.str(), a.str());
}

// Whether a layer comes twice in the stack (its opinions then count once):
// the stack's layer set is smaller than its list.
bool repeats_layers(const LayerStack& s) {
  return s.layer_set.size() != s.layers.size();
}

bool usable_offset(const sdf::LayerOffset& o) {
  return std::isfinite(o.offset) && std::isfinite(o.scale) && o.scale > 0;
}

struct Shared {
  const CompositionReadGuard& read;
  const PrimTable* prims;
  const VariantFallbacks* fallbacks;
  bool load_payloads;
  Path* joined_site;  // the table's
};

// What a nested build knows of the build that started it: the node the arc
// hangs from, the path the nested build was started for, whether sites the
// enclosing builds already hold are skipped, and whether it indexes a
// relocation source (not top level).
struct ArcContext {
  const class Build* enclosing = nullptr;
  uint32_t node = kNoNode;
  Path target;
  bool duplicate_skip = false;
};

class Build {
 public:
  // `kept_tasks`: task heaps that outlive the build (see TaskQueue).
  Build(const Shared& shared, uint32_t stack, const ArcContext& context, uint64_t depth,
        bool top_level = true, TaskHeaps* kept_tasks = nullptr)
      : sh_(shared),
        lg_(shared.read.graph()),
        stack_(stack),
        enclosing_(context.enclosing),
        enclosing_node_(context.node),
        context_(context),
        depth_(depth),
        top_level_(top_level),
        tasks_(Ranks{this}, kept_tasks) {}

  // `parent_path`, when given, is the path's parent (not made again).
  common::Expected<BuildOutput, StageError> run(const Path& path, const Path* parent_path = nullptr);

 private:
  using Pairs = std::vector<std::pair<Path, Path>>;

  const GraphNode& node(uint32_t n) const { return g_.node(n); }
  GraphNode& mut(uint32_t n) { return g_.mutable_nodes(copies_).node_records[n]; }
  SiteEntry& site(uint32_t n) { return g_.sites[n]; }
  bool inert(uint32_t n) const { return (g_.sites[n].site_flags & (kSiteInert | kSiteCulled)) != 0; }

  // The node repeats its Relocate parent's site (same root layer and path)
  // without having been made from it.
  bool relocated_duplicate(uint32_t n) const {
    const uint32_t p = node(n).parent;
    return p != kNoNode && p != node(n).origin && node(p).arc == ArcKind::Relocate &&
           root_layer_id(node(p).layer_stack) == root_layer_id(node(n).layer_stack) &&
           g_.sites[p].path == g_.sites[n].path;
  }
  // A relocation source's build leaves its own relocation out of arc maps.
  std::optional<Path> relocation_skip() const {
    return top_level_ ? std::nullopt : std::optional<Path>(current_);
  }
  uint32_t root_layer_id(uint32_t stack) const {
    const LayerStack* s = lg_.state().stacks.find(stack);
    return s == nullptr || s->layers.empty() ? kNoNode : s->layers.front().layer_id;
  }
  std::string root_layer_identifier(uint32_t stack) const {
    const LayerStack* s = lg_.state().stacks.find(stack);
    if (s == nullptr || s->layers.empty()) return {};
    return lg_.identifier_text(s->layers.front().layer_id);
  }

  // First layer of the stack with a spec at the path.
  std::optional<uint16_t> spec_layer(uint32_t stack, const Path& path) const {
    const LayerStack* s = lg_.state().stacks.find(stack);
    if (s == nullptr) return std::nullopt;
    for (size_t i = 0; i < s->layers.size(); ++i)
      if (auto layer = sh_.read.held_layer(s->layers[i].layer_id); layer && layer->data().has_spec(path))
        return static_cast<uint16_t>(i < 65536 ? i : 0);
    return std::nullopt;
  }
  // Where the node's specs are, for a node whose arcs do not count; the
  // same scan, so that its prim stack is made from the answer too.
  void scan_specs(uint32_t n) { scan_specs_and_arcs(n); }
  // Where the node's specs are (has_specs, first_layer, spec_scan) and, in
  // the same pass over the stack, its arcs: bit f of the answer is set when
  // some layer's spec has kArcFields[f]. One look-up per layer, its fields
  // tested in place where the store keeps them.
  uint32_t scan_specs_and_arcs(uint32_t n);
  // Where reading the node's own opinions starts; none when past the stack.
  std::optional<size_t> first_opinion_layer(uint32_t n, const LayerStack& s) const {
    const SiteEntry& e = g_.sites[n];
    size_t k = e.has_specs ? e.first_layer : 0;
    if (k > s.layers.size()) return std::nullopt;
    return k;
  }

  uint32_t insert(uint32_t parent, ArcKind arc, uint32_t stack, Path path, MapFunction map, uint32_t origin,
                  uint16_t namespace_depth, uint16_t sibling) {
    GraphNode n;
    n.map_to_root = parent == kNoNode ? map : MapFunction::compose(node(parent).map_to_root, map);
    n.map_to_parent = std::move(map);
    n.layer_stack = stack;
    n.parent = parent;
    n.origin = origin;
    n.namespace_depth = namespace_depth;
    n.sibling_number = sibling;
    n.arc = arc;
    // Specializes order among themselves by their origin chains.
    if (arc == ArcKind::Specialize) n.node_flags |= kOriginOrdered;
    SiteEntry e;
    e.path = std::move(path);
    e.has_specs = 1;
    order_valid_ = false;
    const uint32_t x = g_.add_node(std::move(n), std::move(e), copies_);
    note_mirror(x);
    return x;
  }
  uint32_t add_root_node(const Path& path) {
    return insert(g_.root(), ArcKind::Root, stack_, path, MapFunction::identity(), g_.root(), 0, 0);
  }

  // Whether adding `count` nodes would pass the node limit; if so the
  // prim being composed records it.
  bool at_node_limit(size_t count) {
    if (g_.size() + count <= kMaxNodes) return false;
    const Build* outermost = this;
    while (outermost->enclosing_ != nullptr) outermost = outermost->enclosing_;
    push_unique_composition_error(errors_,
                                  CompositionError::PrimIndexTooLarge{outermost->current_, kMaxNodes});
    return true;
  }

  void queue(uint32_t n, uint8_t kind, std::optional<VariantTask> v = std::nullopt) {
    tasks_.push({std::move(v), n, kind});
  }
  // The tasks of the arc fields scan_specs_and_arcs found.
  void queue_arc_tasks(uint32_t n, uint32_t found);
  // Tasks of a node entering the graph: its arcs when it has specs, else it
  // is culled.
  void enter(uint32_t n) {
    const uint32_t found = scan_specs_and_arcs(n);
    if (site(n).has_specs)
      queue_arc_tasks(n, found);
    else
      site(n).site_flags |= kSiteCulled;
    if (lg_.state().any_relocations && !site(n).inert()) queue(n, kRelocations);
  }

  size_t strength_position(uint32_t n);
  bool ranks_higher(const Task& b, const Task& c);
  common::Expected<void, StageError> run_task(const Task& t);

  common::Expected<void, StageError> references(uint32_t n, bool payloads);
  // `asset_layer` is the layer the graph holds under a non-empty `asset`.
  common::Expected<void, StageError> add_reference_arc(uint32_t p, std::string asset,
                                                       std::optional<uint32_t> asset_layer,
                                                       const Path& target, ArcKind arc,
                                                       sdf::LayerOffset offset);
  common::Expected<void, StageError> class_arcs(uint32_t n, std::string_view field, ArcKind arc);
  // The node that stands for the class below n (one already there, or the
  // new one); kNoNode when none was added. `implied` for a class carried up
  // from below, whose origin is the class node it comes from.
  common::Expected<uint32_t, StageError> add_class_arc(uint32_t n, const Path& cls, MapFunction map,
                                                       uint16_t sibling, ArcKind arc, uint32_t origin,
                                                       bool implied);
  // Copies an inert specialize below the root node, where it is weakest.
  common::Expected<void, StageError> propagate_specializes(uint32_t s);

  bool class_based(uint32_t n) const {
    return node(n).arc == ArcKind::Inherit || node(n).arc == ArcKind::Specialize;
  }
  bool has_class_child(uint32_t n) const {
    for (uint32_t c = node(n).first_child; c != kNoNode; c = node(c).next_sibling)
      if (class_based(c)) return true;
    return false;
  }
  // A specialize found below another node contributes through its copy
  // below the root node, which holds the classes it brings.
  uint32_t mirror_or_self(uint32_t n) const;
  // Records x when it is such a copy (the first for its origin counts).
  void note_mirror(uint32_t x) {
    if (node(x).arc == ArcKind::Specialize && g_.is_propagated_specialize(x))
      mirrors_.try_emplace(node(x).origin, x);
  }
  void queue_propagation_task(uint32_t n) {
    if (pending_propagation_.insert(n).second) queue(n, kClassPropagation);
  }
  // After a node enters: the node from which its classes are carried up.
  void queue_class_propagation(uint32_t x);
  uint32_t climb_class_chain(uint32_t x) const;
  common::Expected<void, StageError> class_propagation(uint32_t n);
  // Carries the classes below n, and the classes they bring in turn, to
  // p; `transfer` maps n's namespace to p's.
  common::Expected<void, StageError> propagate_classes(uint32_t p, uint32_t n, const MapFunction& transfer,
                                                       bool first_level);
  // Variant sets authored at the path: the node's own site path, or in
  // ancestor mode an ancestor of it.
  common::Expected<void, StageError> variant_sets(uint32_t n, const Path& path, bool ancestor);
  common::Expected<void, StageError> ancestor_variant_sets(uint32_t n);
  bool skips_variant_task(uint32_t n, bool ancestor) const {
    if (ancestor) return g_.sites[n].culled() || (g_.sites[n].inert() && g_.sites[n].indexer_value == 0);
    return inert(n) || !g_.sites[n].has_specs;
  }
  common::Expected<void, StageError> variant_selection(uint32_t n, const VariantTask& v, bool ancestor);
  common::Expected<void, StageError> variant_fallback(uint32_t n, const VariantTask& v, bool ancestor);
  common::Expected<void, StageError> add_variant_child(uint32_t n, const VariantTask& v,
                                                       const std::string& selection, bool ancestor);
  void arc_target_check(uint32_t n);

  bool is_cycle(uint32_t p, uint32_t stack, const Path& target) const;
  static bool holds_site(const Build& b, uint32_t stack, const Path& path);
  bool site_in_use(uint32_t stack, const Path& path) const;
  void cull_subtree(uint32_t n);
  void cull_relocation_sources(uint32_t r);
  common::Expected<void, StageError> relocations(uint32_t n);
  void propagate_relocation(uint32_t n);
  CompositionError cycle_error(uint32_t p, ArcKind arc, uint32_t target_stack, const Path& target) const;
  // A nested build of (stack, path) for an arc from node p.
  common::Expected<BuildOutput, StageError> index_arc_target(uint32_t p, uint32_t stack, const Path& path,
                                                             bool duplicate_skip, bool top_level);
  // Copies a nested graph below p (its top node left out); returns the
  // node standing for the nested root, kNoNode when nothing was grafted.
  uint32_t graft(const PrimGraph& sub, uint32_t p, ArcKind arc, MapFunction map, uint32_t origin,
                 uint16_t sibling, uint8_t extra_flags, std::vector<uint32_t>& added);
  common::Expected<void, StageError> queue_grafted_tasks(uint32_t k, const std::vector<uint32_t>& added);
  // Runs a nested build for (stack, path) and grafts it under p: the node
  // standing for the target, kNoNode when nothing was grafted, and whether
  // the nested build met a cycle.
  struct Grafted {
    uint32_t node = kNoNode;
    bool cycle = false;
  };
  common::Expected<Grafted, StageError> graft_target(uint32_t p, uint32_t stack, const Path& path,
                                                     ArcKind arc, MapFunction map, uint32_t origin,
                                                     uint16_t sibling, bool duplicate_skip);
  void absorb(BuildOutput& nested);
  void request(std::string identifier, uint32_t stack, uint8_t flag) {
    requests_.push_back({std::move(identifier), stack, flag});
  }
  LayerDependencies& dependencies() {
    if (!deps_) deps_ = Counted<LayerDependencies>::make();
    return *deps_;
  }
  void finalize();
  BuildOutput output(bool with_graph) {
    BuildOutput out;
    if (with_graph) out.graph = std::move(g_);
    out.errors = std::move(errors_);
    out.requests = std::move(requests_);
    out.uses = std::move(uses_);
    out.dependencies = std::move(deps_);
    out.cycle = cycle_;
    out.payload_present = payload_present_;
    out.own_specs_only = own_specs_only_;
    out.copies = copies_;
    return out;
  }

  const Shared& sh_;
  const LayerGraph& lg_;
  uint32_t stack_;
  const Build* enclosing_;
  uint32_t enclosing_node_;
  ArcContext context_;
  uint64_t depth_;
  bool top_level_;

  PrimGraph g_;
  Path current_;
  uint64_t copies_ = 0;
  struct Ranks {
    Build* build;
    bool operator()(const Task& b, const Task& c) const { return build->ranks_higher(b, c); }
  };
  TaskQueue<Ranks> tasks_;
  std::set<uint32_t> pending_propagation_;
  std::unordered_map<uint32_t, uint32_t> mirrors_;  // specialize node -> its copy below the root node
  CompositionErrorSet errors_;
  std::vector<LayerRequest> requests_;
  VariableUses uses_;
  Counted<LayerDependencies> deps_;
  bool cycle_ = false;
  bool payload_present_ = false;
  // Whether the build has followed from the prim's own specs in the root
  // stack alone: its graph started as the prim's site there, no task but
  // its references ran, and each of them named a layer not loaded.
  bool own_specs_only_ = false;
  bool order_valid_ = false;
  std::vector<uint32_t> position_;
  // Errors that stand only if their node is still live when the build ends.
  std::vector<std::pair<uint32_t, CompositionError>> deferred_;
};

// ---- the build ------------------------------------------------------------------------------

common::Expected<BuildOutput, StageError> Build::run(const Path& path, const Path* parent_path) {
  if (depth_ > kMaxBuildDepth) return output(false);
  current_ = path;
  std::optional<Path> parent = parent_path != nullptr ? std::optional<Path>(*parent_path) : path.parent();
  const bool fresh = !parent || path.str().ends_with('}') || parent->is_absolute_root();
  if (fresh) {
    GraphNode top;
    top.map_to_parent = top.map_to_root = MapFunction::identity();
    top.layer_stack = stack_;
    SiteEntry e;
    e.path = path;
    e.site_flags = kSiteInert;
    e.has_specs = 1;
    g_.add_node(std::move(top), std::move(e), copies_);
    add_root_node(path);
    own_specs_only_ = stack_ == 0;
  } else {
    const IndexCacheEntry* cached = nullptr;
    if (enclosing_ == nullptr && stack_ == 0 && sh_.prims != nullptr) cached = sh_.prims->find(*parent);
    if (cached != nullptr && cached->prim_index.graph.root() != kNoNode) {
      const PrimGraph& from = cached->prim_index.graph;
      // Below a parent that no arc reaches, a prim comes to the indexer for
      // arcs of its own: its sites get room for the first one's node.
      g_.sites = SiteList(from.sites, from.only_root_arcs() ? 1 : 0);
      g_.nodes = from.nodes;
      g_.dependencies = from.dependencies;
      deps_ = g_.dependencies ? Counted<LayerDependencies>::make(*g_.dependencies) : nullptr;
      own_specs_only_ = true;
      for (uint32_t n = 0; n < g_.size(); ++n)
        own_specs_only_ = own_specs_only_ && node(n).layer_stack == 0 && g_.sites[n].path == *parent;
    } else {
      // No cached parent to start from: build the parent here, in the same
      // context but as a build of its own site.
      Build parent_build(sh_, stack_, context_, depth_ + 1);
      auto built = parent_build.run(*parent);
      if (!built) return std::unexpected(std::move(built.error()));
      absorb(*built);
      if (!built->graph || built->graph->root() == kNoNode) return output(false);
      g_ = std::move(*built->graph);
    }
    const std::string_view name = path.name().value_or(std::string_view{});
    // The name is checked once; each site then gets it joined as
    // append_path joins it (after a variant selection without a slash). An
    // identifier is a valid path: only other names make one to check.
    const bool plain_name = !name.empty() && name[0] != '.' && name[0] != '/' &&
                            (tf::is_valid_identifier(name) || Path::parse(name).has_value());
    std::string joined;
    for (SiteEntry& e : g_.sites) {
      const std::string_view t = e.path.str();
      if (e.path == *parent) {
        e.path = path;
      } else if (plain_name && t.size() > 1 && t[0] == '/' && !e.path.has_property_part()) {
        joined.assign(t);
        if (t.back() != '}') joined += '/';
        joined += name;
        Path& kept = *sh_.joined_site;
        if (kept.str() != joined) kept = Path::from_text_unchecked(joined);
        e.path = kept;
      } else if (auto extended = e.path.append_path(name)) {
        e.path = std::move(*extended);
      }
    }
    if (g_.local_root_child() == kNoNode) add_root_node(path);
    if (const uint32_t root = g_.local_root_child(); root != kNoNode)
      for (uint32_t c = node(root).first_child; c != kNoNode; c = node(c).next_sibling) note_mirror(c);
    order_valid_ = false;
  }

  // A relocation source is indexed for the opinions that move with it, never
  // for its own: its root node is inert, and the depth of its path bounds the
  // ancestral variant sets that still apply.
  if (!top_level_)
    if (const uint32_t root = g_.local_root_child(); root != kNoNode) {
      site(root).site_flags |= kSiteInert;
      if (!top_level_) site(root).indexer_value = static_cast<uint16_t>(path_element_count(path.str()));
    }

  // A prim at a relocation source has moved away: every site is culled.
  if (lg_.state().any_relocations)
    for (uint32_t n = 0; n < g_.size(); ++n) {
      if (!site(n).active() || !relocates::relocation_layer(lg_, node(n).layer_stack, site(n).path)) continue;
      for (uint32_t m = 0; m < g_.size(); ++m) {
        site(m).site_flags |= m == g_.root() ? kSiteInert : kSiteCulled;
        // Not scanned at this path: the scan carried is the parent's.
        site(m).spec_scan = 0;
      }
      own_specs_only_ = false;
      finalize();
      if (deps_) g_.dependencies = deps_;
      return output(true);
    }

  // Seeding: every node present now is scanned for its own arcs.
  const auto present = static_cast<uint32_t>(g_.size());
  for (uint32_t n = 0; n < present; ++n) {
    if ((site(n).site_flags & (kSiteInert | kSiteCulled)) != 0) {
      if (site(n).has_specs) scan_specs(n);
      continue;
    }
    if (site(n).has_specs)
      if (const uint32_t found = scan_specs_and_arcs(n); site(n).has_specs) queue_arc_tasks(n, found);
    if (lg_.state().any_relocations) queue(n, kRelocations);
  }

  while (!tasks_.empty()) {
    Task t = tasks_.pop();
    if (auto r = run_task(t); !r) return std::unexpected(std::move(r.error()));
  }

  for (auto& [n, error] : deferred_)
    if (!site(n).culled()) push_unique_composition_error(errors_, std::move(error));
  deferred_.clear();
  // A prim that waits for a layer is built again once it loads: only its
  // requests are read, so its children stay unsorted.
  if (depth_ == 0 && enclosing_ == nullptr && waits_for_layer(requests_)) return output(true);
  finalize();
  if (deps_) g_.dependencies = deps_;
  return output(true);
}

void Build::absorb(BuildOutput& nested) {
  insert_composition_errors(errors_, std::move(nested.errors));
  cycle_ = cycle_ || nested.cycle;
  payload_present_ = payload_present_ || nested.payload_present;
  for (LayerRequest& r : nested.requests) requests_.push_back(std::move(r));
  for (auto& [stack, names] : nested.uses)
    if (!names.empty()) uses_[stack].insert(names.begin(), names.end());
  if (nested.dependencies) {
    LayerDependencies& d = dependencies();
    const LayerDependencies& n = *nested.dependencies;
    d.identifier_layer_ids.insert(d.identifier_layer_ids.end(), n.identifier_layer_ids.begin(),
                                  n.identifier_layer_ids.end());
    d.identifiers.insert(d.identifiers.end(), n.identifiers.begin(), n.identifiers.end());
    d.layer_ids.insert(d.layer_ids.end(), n.layer_ids.begin(), n.layer_ids.end());
  }
  copies_ += nested.copies;
}

uint32_t Build::scan_specs_and_arcs(uint32_t n) {
  SiteEntry& e = site(n);
  e.has_specs = 0;
  e.first_layer = 0;
  e.spec_scan = 0;
  const LayerStack* s = lg_.state().stacks.find(node(n).layer_stack);
  if (s == nullptr) return 0;
  uint32_t found = 0;
  uint32_t scan = kScanKnown;
  for (size_t i = 0; i < s->layers.size(); ++i) {
    auto layer = sh_.read.held_layer(s->layers[i].layer_id);
    if (!layer) continue;
    const sdf::SpecLookup spec = layer->data().lookup_spec(e.path);
    if (!spec.exists) continue;
    if (e.has_specs == 0) {
      e.has_specs = 1;
      e.first_layer = static_cast<uint16_t>(i < 65536 ? i : 0);
    }
    const uint32_t fields = spec.fields != nullptr ? spec.fields->has_keys(kScanKeys)
                                                   : layer->data().has_fields(e.path, scan_field_names());
    found |= fields & kArcBits;
    const size_t k = i - e.first_layer;
    if (k < kScanLayers && i < 65536)
      scan |= 1u << k;
    else
      scan = 0;
    if ((fields & ~kArcBits) != 0) scan |= kScanClips;
  }
  if (e.has_specs != 0 && (scan & kScanKnown) != 0) e.spec_scan = static_cast<uint8_t>(scan);
  return found;
}

void Build::queue_arc_tasks(uint32_t n, uint32_t found) {
  if ((found & 1) != 0) queue(n, kReferences);
  if ((found & 2) != 0) {
    payload_present_ = true;
    if (sh_.load_payloads) queue(n, kPayloads);
  }
  if ((found & 4) != 0) queue(n, kInherits);
  if ((found & 8) != 0) queue(n, kSpecializes);
  if ((found & 16) != 0 && enclosing_ == nullptr) queue(n, kVariantSets);
}

size_t Build::strength_position(uint32_t n) {
  if (!order_valid_ || position_.size() != g_.size()) {
    position_.assign(g_.size(), 0);
    std::vector<uint32_t> stack{g_.root()};
    size_t at = 0;
    while (!stack.empty()) {
      uint32_t x = stack.back();
      stack.pop_back();
      position_[x] = at++;
      std::vector<uint32_t> children;
      for (uint32_t c = node(x).first_child; c != kNoNode; c = node(c).next_sibling) children.push_back(c);
      g_.sort_by_strength(children);
      stack.insert(stack.end(), children.rbegin(), children.rend());
    }
    order_valid_ = true;
  }
  return position_[n];
}

// Whether the current best task b ranks strictly higher than c.
bool Build::ranks_higher(const Task& b, const Task& c) {
  if (b.kind != c.kind) return b.kind > c.kind;
  const bool variant_kind = (b.kind >= kVariantUnresolved && b.kind <= kVariantSelection) ||
                            (b.kind >= kAncestorVariantUnresolved && b.kind <= kAncestorVariantSelection);
  if (variant_kind) {
    if (b.node == c.node) {
      ROVU_CHECK(b.variant && c.variant, "variant task carries a VariantTask");
      if (b.variant->path != c.variant->path) return b.variant->path.str() < c.variant->path.str();
      return b.variant->position < c.variant->position;
    }
    return g_.compare_by_ancestry(b.node, c.node) < 0;
  }
  if (b.kind == kClassPropagation) return g_.compare_by_ancestry(b.node, c.node) < 0;
  return b.node > c.node;
}

common::Expected<void, StageError> Build::run_task(const Task& t) {
  if (t.kind != kReferences) own_specs_only_ = false;
  switch (t.kind) {
    case kReferences:
      return references(t.node, false);
    case kPayloads:
      return references(t.node, true);
    case kInherits:
      return class_arcs(t.node, "inheritPaths", ArcKind::Inherit);
    case kSpecializes:
      return class_arcs(t.node, "specializes", ArcKind::Specialize);
    case kClassPropagation:
      return class_propagation(t.node);
    case kVariantSets:
      if (skips_variant_task(t.node, false)) return {};
      return variant_sets(t.node, site(t.node).path, false);
    case kAncestorVariantSets:
      return ancestor_variant_sets(t.node);
    case kVariantSelection:
    case kAncestorVariantSelection:
      if (!t.variant) return {};
      return variant_selection(t.node, *t.variant, t.kind == kAncestorVariantSelection);
    case kVariantFallback:
    case kAncestorVariantFallback:
      if (!t.variant) return {};
      return variant_fallback(t.node, *t.variant, t.kind == kAncestorVariantFallback);
    case kArcTargetCheck:
      arc_target_check(t.node);
      return {};
    case kRelocations:
      return relocations(t.node);
    case kRelocationPropagation:
      propagate_relocation(t.node);
      return {};
    default:
      return {};
  }
}

// Sibling chains in strength order and the pre-order walk as `order`. A
// child prim's graph starts out sharing its parent's records: they are
// written (and so copied) only where something moved.
void Build::finalize() {
  if (g_.root() == kNoNode) return;
  std::vector<uint32_t> chain, sorted;
  for (uint32_t n = 0; n < g_.size(); ++n) {
    if (node(n).first_child == kNoNode || node(n).first_child == node(n).last_child) continue;
    chain.clear();
    for (uint32_t c = node(n).first_child; c != kNoNode; c = node(c).next_sibling) chain.push_back(c);
    sorted = chain;
    g_.sort_by_strength(sorted);
    if (sorted == chain) continue;
    NodeStorage& s = g_.mutable_nodes(copies_);
    s.node_records[n].first_child = sorted.front();
    s.node_records[n].last_child = sorted.back();
    for (size_t i = 0; i < sorted.size(); ++i)
      s.node_records[sorted[i]].next_sibling = i + 1 < sorted.size() ? sorted[i + 1] : kNoNode;
  }
  // Most graphs are in preorder already: that is checked without a list.
  const std::vector<uint32_t>& order = g_.order();
  size_t at = 0;
  bool same = true;
  g_.for_each_preorder([&](uint32_t n) {
    same = same && at < order.size() && order[at] == n;
    ++at;
  });
  if (!same || at != order.size()) {
    std::vector<uint32_t>& fresh = g_.mutable_nodes(copies_).order;
    fresh.clear();
    fresh.reserve(g_.size());
    g_.for_each_preorder([&](uint32_t n) { fresh.push_back(n); });
  }
}

// ---- cycles and nested builds ----------------------------------------------------------------

// A cycle when the target overlaps a site on the way up from p, in this
// graph or in the builds this one works for. The chain's length counts the
// arc being added, every node from p up to the top node and one per
// enclosing build; a chain longer than kMaxArcChain counts as a cycle too,
// so a nested chain ends with its error before the build depth runs out.
bool Build::is_cycle(uint32_t p, uint32_t stack, const Path& target) const {
  size_t arcs = 1;  // the arc being added
  for (uint32_t x = p; x != kNoNode; x = node(x).parent) {
    if (x != g_.root() && node(x).layer_stack == stack && paths_overlap(g_.sites[x].path, target))
      return true;
    ++arcs;
    if (arcs > g_.size() + 1) break;
  }
  for (const Build* b = this; b->enclosing_ != nullptr; b = b->enclosing_) {
    const Build& e = *b->enclosing_;
    ++arcs;
    for (uint32_t x = b->enclosing_node_; x != kNoNode && x < e.g_.size() && x != e.g_.root();
         x = e.node(x).parent)
      if (e.node(x).layer_stack == stack && !e.inert(x) && paths_overlap(e.g_.sites[x].path, target))
        return true;
  }
  return arcs > kMaxArcChain;
}

CompositionError Build::cycle_error(uint32_t p, ArcKind arc, uint32_t target_stack,
                                    const Path& target) const {
  CycleChain chain;
  chain.composing = current_;
  chain.root_layer = root_layer_identifier(0);
  std::vector<CycleHop> hops;
  for (uint32_t x = p; x != kNoNode && hops.size() <= g_.size(); x = node(x).parent) {
    if (x == g_.root()) break;
    hops.push_back({g_.sites[x].path, node(x).arc, root_layer_identifier(node(x).layer_stack)});
  }
  std::reverse(hops.begin(), hops.end());
  hops.push_back({target, arc, root_layer_identifier(target_stack)});
  chain.hops = std::move(hops);
  return CompositionError::ArcCycle{std::move(chain)};
}

common::Expected<BuildOutput, StageError> Build::index_arc_target(uint32_t p, uint32_t stack,
                                                                  const Path& path, bool duplicate_skip,
                                                                  bool top_level) {
  Build nested(sh_, stack, ArcContext{this, p, path, duplicate_skip}, depth_ + 1, top_level);
  return nested.run(path);
}

uint32_t Build::graft(const PrimGraph& sub, uint32_t p, ArcKind arc, MapFunction map, uint32_t origin,
                      uint16_t sibling, uint8_t extra_flags, std::vector<uint32_t>& added) {
  const uint32_t sub_root = sub.local_root_child();
  if (sub_root == kNoNode || at_node_limit(sub.size() - 1)) return kNoNode;
  const auto depth = static_cast<uint16_t>(site(p).path.prim_depth());
  std::vector<uint32_t> renumber(sub.size(), kNoNode);
  // What a specialize brings is ordered as a specialize throughout.
  const uint8_t specialized = arc == ArcKind::Specialize ? kOriginOrdered : 0;
  sub.for_each_preorder([&](uint32_t n) {
    if (n == sub.root()) return;
    const GraphNode& src = sub.node(n);
    uint32_t x;
    if (n == sub_root) {
      x = insert(p, arc, src.layer_stack, sub.sites[n].path, std::move(map), origin, depth, sibling);
      if (extra_flags != 0) mut(x).node_flags |= extra_flags;
    } else {
      const uint32_t parent = renumber[src.parent];
      if (parent == kNoNode) return;
      const uint32_t o =
          src.origin != kNoNode && renumber[src.origin] != kNoNode ? renumber[src.origin] : parent;
      x = insert(parent, src.arc, src.layer_stack, sub.sites[n].path, src.map_to_parent, o,
                 src.namespace_depth, src.sibling_number);
      mut(x).node_flags = src.node_flags | specialized;
    }
    renumber[n] = x;
    const SiteEntry& e = sub.sites[n];
    site(x).has_specs = e.has_specs;
    site(x).first_layer = e.has_specs ? e.first_layer : 0;
    site(x).spec_scan = e.has_specs ? e.spec_scan : 0;
    site(x).site_flags = e.site_flags;
    site(x).indexer_value = e.indexer_value;
    added.push_back(x);
  });
  return renumber[sub_root];
}

common::Expected<void, StageError> Build::queue_grafted_tasks(uint32_t k,
                                                              const std::vector<uint32_t>& added) {
  // Classes that the grafted site inherits apply, mapped, where the arc
  // lands as well.
  queue_class_propagation(k);
  if (lg_.state().any_relocations)
    for (uint32_t x : added)
      if (!site(x).inert()) queue(x, kRelocations);
  // Variant sets are chosen with every opinion of the final index in view,
  // so only the outermost build evaluates them.
  if (enclosing_ == nullptr) {
    for (uint32_t x : added) {
      const bool source_root = site(x).inert() && !site(x).culled() && site(x).indexer_value != 0;
      if (source_root && site(x).path.prim_depth() > 1) queue(x, kAncestorVariantSets);
      if (inert(x) || !site(x).has_specs) continue;
      const LayerStack* s = lg_.state().stacks.find(node(x).layer_stack);
      std::optional<size_t> start = s ? first_opinion_layer(x, *s) : std::nullopt;
      bool sets = false;
      for (size_t i = start.value_or(s ? s->layers.size() : 0); s && i < s->layers.size() && !sets; ++i)
        if (auto layer = sh_.read.held_layer(s->layers[i].layer_id))
          sets = layer->data().has_field(site(x).path, "variantSetNames");
      if (sets) queue(x, kVariantSets);
      if (site(x).path.prim_depth() > 1) queue(x, kAncestorVariantSets);
      if (node(x).arc == ArcKind::Reference || node(x).arc == ArcKind::Payload) queue(x, kArcTargetCheck);
    }
    // A copy that a relocation made of a site its parent already holds, and
    // everything below it, is not propagated again.
    std::vector<uint8_t> duplicate(g_.size(), 0);
    for (uint32_t x : added) {
      const uint32_t parent = node(x).parent;
      duplicate[x] = relocated_duplicate(x) || (parent < duplicate.size() && duplicate[parent]);
      if (!duplicate[x] && node(x).arc == ArcKind::Specialize && parent != g_.local_root_child())
        if (auto r = propagate_specializes(x); !r) return std::unexpected(std::move(r.error()));
    }
  }
  return {};
}

common::Expected<Build::Grafted, StageError> Build::graft_target(uint32_t p, uint32_t stack, const Path& path,
                                                                 ArcKind arc, MapFunction map,
                                                                 uint32_t origin, uint16_t sibling,
                                                                 bool duplicate_skip) {
  auto built = index_arc_target(p, stack, path, duplicate_skip, true);
  if (!built) return std::unexpected(std::move(built.error()));
  Grafted out{kNoNode, built->cycle};
  std::optional<PrimGraph> sub = std::move(built->graph);
  absorb(*built);
  if (!sub || sub->root() == kNoNode) return out;
  std::vector<uint32_t> added;
  out.node = graft(*sub, p, arc, std::move(map), origin, sibling, 0, added);
  if (out.node == kNoNode) return out;
  if (auto r = queue_grafted_tasks(out.node, added); !r) return std::unexpected(std::move(r.error()));
  return out;
}

// ---- relocations ----------------------------------------------------------------------------

bool Build::holds_site(const Build& b, uint32_t stack, const Path& path) {
  for (uint32_t n = 0; n < b.g_.size() && n < b.g_.sites.size(); ++n)
    if (b.g_.sites[n].active() && b.node(n).layer_stack == stack && b.g_.sites[n].path == path) return true;
  return false;
}

// Whether a live node of this graph, or of a build this one works for,
// already holds the site; the path is carried into each enclosing build's
// namespace through the targets the nested builds were started for.
bool Build::site_in_use(uint32_t stack, const Path& path) const {
  if (holds_site(*this, stack, path)) return true;
  Path carried = path;
  Path current = current_;
  for (const Build* b = this; b->enclosing_ != nullptr; b = b->enclosing_) {
    const Path& target = b->context_.target;
    std::optional<Path> moved;
    if (carried != current && relocates::is_prefix(current, target))
      moved = replace_path_prefix(target, current, carried);
    carried = moved ? std::move(*moved) : target;
    current = b->enclosing_->current_;
    if (holds_site(*b->enclosing_, stack, carried)) return true;
  }
  return false;
}

void Build::cull_subtree(uint32_t n) {
  std::vector<uint32_t> stack{n};
  while (!stack.empty()) {
    const uint32_t x = stack.back();
    stack.pop_back();
    site(x).site_flags |= kSiteCulled;
    if (site(x).indexer_value == 0) site(x).indexer_value = 1;
    for (uint32_t c = node(x).first_child; c != kNoNode; c = node(c).next_sibling) stack.push_back(c);
  }
}

// Opinions found at a relocation source do not contribute: below a newly
// grafted relocation, every live site that its own stack relocates away is
// culled with its subtree. Relocations below keep their own marks.
void Build::cull_relocation_sources(uint32_t r) {
  if (!lg_.state().any_relocations) return;
  std::vector<uint32_t> stack;
  for (uint32_t c = node(r).first_child; c != kNoNode; c = node(c).next_sibling) stack.push_back(c);
  while (!stack.empty()) {
    const uint32_t x = stack.back();
    stack.pop_back();
    if (node(x).arc == ArcKind::Relocate) continue;
    if (site(x).active() && relocates::relocation_layer(lg_, node(x).layer_stack, site(x).path)) {
      cull_subtree(x);
      continue;
    }
    for (uint32_t c = node(x).first_child; c != kNoNode; c = node(c).next_sibling) stack.push_back(c);
  }
}

// A node whose site a relocation of its stack targets composes the
// relocation source's opinions: the source is indexed as a nested build
// (its own site inert) and grafted below the node through a Relocate arc.
common::Expected<void, StageError> Build::relocations(uint32_t n) {
  if (inert(n)) return {};
  uint32_t existing = kNoNode;
  for (uint32_t c = node(n).first_child; c != kNoNode && existing == kNoNode; c = node(c).next_sibling)
    if (node(c).arc == ArcKind::Relocate) existing = c;
  const uint32_t stack = node(n).layer_stack;
  const Path site_path = site(n).path;
  std::optional<Path> source;
  for (const Relocation& r : relocates::relocations_for_stack(lg_, stack))
    if (!r.target.is_empty() && r.target == site_path) {
      source = r.source;
      break;
    }
  if (!source) return {};

  std::optional<std::string> opinion_layer;
  if (existing == kNoNode)
    if (const LayerStack* s = lg_.state().stacks.find(stack))
      for (const StackLayer& l : s->layers)
        if (auto layer = sh_.read.held_layer(l.layer_id); layer && layer->data().has_spec(*source)) {
          opinion_layer = lg_.identifier_text(l.layer_id);
          break;
        }

  // What composed at the target before came from its old namespace
  // position; only variants chosen here stay.
  std::vector<uint32_t> children;
  for (uint32_t c = node(n).first_child; c != kNoNode; c = node(c).next_sibling)
    if (node(c).arc != ArcKind::Variant) children.push_back(c);
  for (uint32_t c : children) cull_subtree(c);

  if (at_node_limit(1)) return {};
  auto built = index_arc_target(n, stack, *source, context_.duplicate_skip, false);
  if (!built) return std::unexpected(std::move(built.error()));
  std::optional<PrimGraph> sub = std::move(built->graph);
  absorb(*built);
  if (!sub || sub->root() == kNoNode) return {};

  // A source whose referenced prim is itself relocated away in the
  // referenced stack cannot be relocated.
  const size_t depth = source->prim_depth();
  uint32_t cursor = 0;
  if (auto moved = relocates::next_relocated_ref(cursor, static_cast<uint32_t>(sub->size()), *sub, *source,
                                                 depth, lg_)) {
    push_unique_composition_error(errors_,
                                  CompositionError::ProhibitedRelocationSource{
                                      ArcKind::Relocate, site_path, root_layer_identifier(stack), *source,
                                      root_layer_identifier(stack), moved->first, moved->second, current_});
    return {};
  }

  std::vector<uint32_t> added;
  const uint32_t k = graft(*sub, n, ArcKind::Relocate, MapFunction::make(*source, site_path, true), n, 0,
                           kKeepWhenInert, added);
  if (k == kNoNode) return {};
  if (opinion_layer)
    deferred_.emplace_back(k, CompositionError::OpinionAtRelocationSource{*source, *opinion_layer, current_});
  if (auto r = queue_grafted_tasks(k, added); !r) return r;
  queue(k, kRelocationPropagation);
  cull_relocation_sources(k);
  return {};
}

// A relocation found below an arc is also a relocation in the namespace the
// arc lands in: an inert Relocate node there records the moved site, and
// the step repeats further up.
void Build::propagate_relocation(uint32_t n) {
  const uint32_t p = node(n).parent;
  if (p == kNoNode) return;
  const uint32_t gp = node(p).parent;
  if (gp == kNoNode || gp == g_.root()) return;
  std::optional<Path> x = node(p).map_to_parent.map_path(site(n).path);
  if (!x) return;
  for (uint32_t c = node(gp).first_child; c != kNoNode; c = node(c).next_sibling)
    if (node(c).arc == ArcKind::Relocate && site(c).path == *x) return;
  if (at_node_limit(1)) return;
  const uint32_t stack = node(gp).layer_stack;
  std::optional<uint16_t> k = spec_layer(stack, *x);
  const auto depth = static_cast<uint16_t>(site(gp).path.prim_depth());
  const uint32_t r = insert(gp, ArcKind::Relocate, stack, *x, MapFunction::identity(), n, depth, 0);
  mut(r).node_flags |= kKeepWhenInert | kRelocationLink;
  site(r).site_flags |= kSiteInert;
  site(r).indexer_value = 1;
  site(r).has_specs = k ? 1 : 0;
  site(r).first_layer = k.value_or(0);
  queue(r, kRelocationPropagation);
}

// ---- references and payloads -----------------------------------------------------------------

// One composed reference or payload.
struct ArcItem {
  std::string asset;
  Path prim;
  sdf::LayerOffset offset;
  // The layer the graph holds under `asset`, found when the path is resolved;
  // it follows from the asset, so it takes no part in comparing items.
  std::optional<uint32_t> asset_layer;
  friend bool operator==(const ArcItem& a, const ArcItem& b) {
    return a.asset == b.asset && a.prim == b.prim && a.offset == b.offset;
  }
};
// The authoring layer's offset and time-code ratio, kept for an item.
struct OffsetRecord {
  ArcItem item;
  sdf::LayerOffset layer;
  double ratio = 1;
};

// Duplicates removed from each list by its rule; the lists are short, so a
// quadratic scan does.
template <class Item>
void unique_lists(sdf::ListOp<Item>& op) {
  for (auto kind : {sdf::ListOpKind::Explicit, sdf::ListOpKind::Added, sdf::ListOpKind::Prepended,
                    sdf::ListOpKind::Appended, sdf::ListOpKind::Deleted, sdf::ListOpKind::Ordered}) {
    const sdf::UniqueMode mode = sdf::unique_mode_of(kind);
    if (mode == sdf::UniqueMode::KeepAll) continue;
    std::vector<Item>& items = op.items(kind);
    if (items.size() < 2) continue;  // nothing to repeat
    if (mode == sdf::UniqueMode::KeepLast) std::reverse(items.begin(), items.end());
    std::vector<Item> kept;
    kept.reserve(items.size());
    for (Item& item : items)
      if (std::find(kept.begin(), kept.end(), item) == kept.end()) kept.push_back(std::move(item));
    if (mode == sdf::UniqueMode::KeepLast) std::reverse(kept.begin(), kept.end());
    items = std::move(kept);
  }
}

common::Expected<void, StageError> Build::references(uint32_t n, bool payloads) {
  if (inert(n)) return {};
  const uint32_t stack_id = node(n).layer_stack;
  const LayerStack& s = lg_.state().stacks.at(stack_id);
  const Path site_path = site(n).path;
  const ArcKind arc = payloads ? ArcKind::Payload : ArcKind::Reference;

  // The strongest opinion is held apart, as most prims have that one alone:
  // the list of them is made when a second comes.
  std::optional<sdf::ListOp<ArcItem>> strongest;
  std::vector<sdf::ListOp<ArcItem>> opinions;
  std::vector<OffsetRecord> records;
  CompositionErrorSet errors;
  std::set<std::string> used;
  std::unordered_set<uint32_t> visited;
  const bool repeats = repeats_layers(s);
  const size_t start = first_opinion_layer(n, s).value_or(s.layers.size());
  for (size_t i = start; i < s.layers.size(); ++i) {
    const StackLayer& l = s.layers[i];
    if (repeats && !visited.insert(l.layer_id).second) continue;
    auto layer = sh_.read.held_layer(l.layer_id);
    if (!layer) continue;
    auto field = layer->data().get_field(site_path, payloads ? "payload" : "references");
    if (!field) return std::unexpected(StageError(std::move(field.error())));
    if (!*field) continue;
    const vt::Value& v = (*field)->get();
    sdf::ListOp<ArcItem> op;
    auto convert = [&](auto& from, std::vector<ArcItem>& to) {
      for (const auto& r : from) to.push_back({r.asset_path, r.prim_path, r.layer_offset, std::nullopt});
    };
    if (payloads) {
      if (const auto* list = v.get<VTT::PayloadListOp>()) {
        op.is_explicit = list->is_explicit;
        convert(list->explicit_items, op.explicit_items);
        convert(list->added_items, op.added_items);
        convert(list->prepended_items, op.prepended_items);
        convert(list->appended_items, op.appended_items);
        convert(list->deleted_items, op.deleted_items);
        convert(list->ordered_items, op.ordered_items);
      } else if (const auto* one = v.get<VTT::Payload>()) {
        op.is_explicit = true;
        op.explicit_items.push_back({one->asset_path, one->prim_path, one->layer_offset, std::nullopt});
      } else {
        continue;
      }
    } else if (const auto* list = v.get<VTT::ReferenceListOp>()) {
      op.is_explicit = list->is_explicit;
      convert(list->explicit_items, op.explicit_items);
      convert(list->added_items, op.added_items);
      convert(list->prepended_items, op.prepended_items);
      convert(list->appended_items, op.appended_items);
      convert(list->deleted_items, op.deleted_items);
      convert(list->ordered_items, op.ordered_items);
    } else {
      continue;
    }
    for (auto kind : {sdf::ListOpKind::Explicit, sdf::ListOpKind::Added, sdf::ListOpKind::Prepended,
                      sdf::ListOpKind::Appended, sdf::ListOpKind::Deleted, sdf::ListOpKind::Ordered}) {
      for (ArcItem& item : op.items(kind)) {
        const LayerGraph::ArcAsset resolved = lg_.resolve_arc_asset_path(
            item.asset, l.layer_id, s.expression_variables,
            payloads ? ExpressionContext::Payload : ExpressionContext::Reference, site_path, &errors, &used);
        item.asset_layer = resolved.layer_id;
        const double ratio = resolved.ok ? resolved.time_scale : 1.0;
        if (l.offset != 0 || l.scale != 1 || ratio != 1.0) {
          bool known = false;
          for (const OffsetRecord& r : records) known = known || r.item == item;
          if (!known) records.push_back({item, {l.offset, l.scale}, ratio});
        }
      }
    }
    unique_lists(op);
    if (!strongest) {
      strongest = std::move(op);
    } else {
      if (opinions.empty()) opinions.push_back(std::move(*strongest));
      opinions.push_back(std::move(op));
    }
  }
  // A strongest opinion that is explicit is the list, as it stands: it is
  // taken, not folded with the weaker ones and copied.
  std::vector<ArcItem> items;
  sdf::ListOp<ArcItem>* first = !opinions.empty() ? &opinions.front() : strongest ? &*strongest : nullptr;
  if (first != nullptr && first->is_explicit && first->ordered_items.empty())
    items = std::move(first->explicit_items);
  else if (!opinions.empty())
    items = sdf::apply_list_ops(opinions);
  else if (strongest)
    items = sdf::apply_list_op(*strongest, {});
  for (ArcItem& item : items) {
    for (const OffsetRecord& r : records) {
      if (!(r.item == item)) continue;
      if (r.ratio != 1.0) item.offset.scale *= r.ratio;
      if (!r.layer.is_identity()) {
        item.offset.offset = r.layer.offset + item.offset.offset * r.layer.scale;
        item.offset.scale = r.layer.scale * item.offset.scale;
      }
      break;
    }
    if (!usable_offset(item.offset)) item.offset = {};
  }
  insert_composition_errors(errors_, std::move(errors));
  if (!used.empty()) uses_[stack_id].insert(used.begin(), used.end());
  for (ArcItem& item : items)
    if (auto r = add_reference_arc(n, std::move(item.asset), item.asset_layer, item.prim, arc, item.offset);
        !r)
      return r;
  return {};
}

common::Expected<void, StageError> Build::add_reference_arc(uint32_t p, std::string asset,
                                                            std::optional<uint32_t> asset_layer,
                                                            const Path& target_in, ArcKind arc,
                                                            sdf::LayerOffset offset) {
  const Path site_path = site(p).path;
  const uint32_t p_stack = node(p).layer_stack;
  // Only errors name the layer that introduced the arc.
  auto introduced_by = [&] { return root_layer_identifier(p_stack); };
  if (has_selection_outside_brackets(target_in.str())) {
    push_unique_composition_error(errors_, CompositionError::InvalidPrimPath{arc, target_in, site_path});
    return {};
  }
  const bool external = !asset.empty();
  uint32_t stack = p_stack;
  // The asset's layer, when it is loaded: an arc past this step has one.
  if (external) {
    if (asset_layer) {
      std::optional<uint32_t> found = lg_.lookup_layer_stack_id(*asset_layer, p_stack);
      if (!found) {
        request(std::move(asset), p_stack, 0);
        return {};
      }
      stack = *found;
    } else {
      if (std::optional<std::string> listed = lg_.find_listed_identifier(asset)) {
        dependencies().identifiers.push_back(*listed);
        push_unique_composition_error(
            errors_, CompositionError::MutedAssetPath{asset, arc, introduced_by(), site_path});
        return {};
      }
      if (auto failed = lg_.state().failed_identifiers.find(asset);
          failed != lg_.state().failed_identifiers.end()) {
        if (failed->second) {
          push_unique_composition_error(
              errors_, CompositionError::MalformedLayer{asset, arc, introduced_by(), site_path,
                                                        failed->second->display()});
        } else {
          request(asset, p_stack, 1);
          push_unique_composition_error(
              errors_, CompositionError::UnresolvedLayer{asset, arc, introduced_by(), site_path});
        }
        return {};
      }
      request(std::move(asset), p_stack, 0);
      return {};
    }
  }
  // From here on the arc reaches a site, which depends on the prim's path.
  own_specs_only_ = false;
  const LayerStack* s = lg_.state().stacks.find(stack);
  bool muted = s == nullptr || s->layers.empty();
  // A muted root layer leaves the stack without its opinions.
  if (!muted && external) muted = lg_.state().muted_layer_ids.contains(*asset_layer);
  if (muted) {
    if (external) {
      dependencies().layer_ids.push_back(*asset_layer);
      push_unique_composition_error(errors_,
                                    CompositionError::MutedAssetPath{asset, arc, introduced_by(), site_path});
    }
    return {};
  }
  uint32_t default_layer = s->layers.front().layer_id;
  if (stack == 0 && lg_.state().session_layer_id)
    if (std::optional<uint32_t> root = lg_.root_layer()) default_layer = *root;

  Path target = target_in;
  if (target.is_empty()) {
    dependencies().layer_ids.push_back(default_layer);
    std::optional<Path> parsed;
    if (auto layer = sh_.read.held_layer(default_layer)) {
      auto field = layer->data().get_field(Path::absolute_root(), "defaultPrim");
      if (!field) return std::unexpected(StageError(std::move(field.error())));
      if (*field)
        if (const auto* token = (*field)->get().get<VTT::Token>())
          parsed = Path::parse_anchored_at_root(token->str());
    }
    if (!parsed || parsed->prim_depth() == 0) {
      push_unique_composition_error(errors_, CompositionError::UnresolvedDefaultPrim{
                                                 lg_.identifier_text(default_layer), arc, site_path});
      return {};
    }
    target = std::move(*parsed);
  }
  const size_t target_depth = target.is_absolute() ? target.prim_depth() : 0;
  if (target_depth == 0 || target.has_property_part()) {
    push_unique_composition_error(errors_, CompositionError::InvalidPrimPath{arc, target, site_path});
    return {};
  }
  // Inside a nested build for a class, a site the enclosing builds already
  // compose is not brought in a second time.
  if (context_.duplicate_skip && site_in_use(stack, target)) return {};
  if (is_cycle(p, stack, target)) {
    cycle_ = true;
    push_unique_composition_error(errors_, cycle_error(p, arc, stack, target));
    return {};
  }
  if (at_node_limit(1)) return {};
  // A prim that relocations move away is referred to at its new place only.
  if (lg_.state().any_relocations)
    if (auto source = relocates::nearest_relocation_source(lg_, stack, target)) {
      push_unique_composition_error(
          errors_, CompositionError::ProhibitedRelocationSource{
                       arc, site_path, root_layer_identifier(node(p).layer_stack), target,
                       lg_.identifier_text(default_layer), source->first, source->second, Path()});
      return {};
    }

  MapFunction map = relocates::map_with_relocations(
      lg_,
      MapFunction::make(target, site_path.strip_all_variant_selections(), false, offset.offset, offset.scale),
      site_path, node(p).layer_stack, relocation_skip());
  if (!external) map.add_flags(MapFunction::kRootIdentity);
  const auto depth = static_cast<uint16_t>(site_path.prim_depth());
  if (target_depth == 1) {
    const uint32_t x = insert(p, arc, stack, target, std::move(map), p, depth, 0);
    if (enclosing_ == nullptr) queue(x, kArcTargetCheck);
    enter(x);
    return {};
  }
  auto grafted = graft_target(p, stack, target, arc, std::move(map), p, 0, context_.duplicate_skip);
  if (!grafted) return std::unexpected(std::move(grafted.error()));
  if (grafted->node == kNoNode && grafted->cycle)
    push_unique_composition_error(
        errors_, CompositionError::UnresolvedPrimPath{arc, lg_.identifier_text(default_layer), target,
                                                      introduced_by(), site_path});
  return {};
}

void Build::arc_target_check(uint32_t n) {
  if (node(n).parent == kNoNode) return;
  // Whether the node or anything below it holds a spec. An arc's target
  // mostly has specs of its own: that answers without a walk.
  if (g_.sites[n].has_specs != 0) return;
  bool found = false;
  std::vector<uint32_t> stack{n};
  while (!stack.empty() && !found) {
    uint32_t x = stack.back();
    stack.pop_back();
    found = g_.sites[x].has_specs != 0;
    for (uint32_t c = node(x).first_child; c != kNoNode; c = node(c).next_sibling) stack.push_back(c);
  }
  if (found) return;
  const uint32_t parent = node(n).parent;
  push_unique_composition_error(errors_,
                                CompositionError::UnresolvedPrimPath{
                                    node(n).arc, root_layer_identifier(node(n).layer_stack), site(n).path,
                                    root_layer_identifier(node(parent).layer_stack), site(parent).path});
}

// ---- inherits and specializes ---------------------------------------------------------------

common::Expected<void, StageError> Build::class_arcs(uint32_t n, std::string_view field, ArcKind arc) {
  if (inert(n)) return {};
  const LayerStack* s = lg_.state().stacks.find(node(n).layer_stack);
  if (s == nullptr) return {};
  const Path site_path = site(n).path;
  std::vector<sdf::ListOp<Path>> opinions;
  std::unordered_set<uint32_t> visited;
  const bool repeats = repeats_layers(*s);
  for (size_t i = first_opinion_layer(n, *s).value_or(s->layers.size()); i < s->layers.size(); ++i) {
    const uint32_t id = s->layers[i].layer_id;
    if (repeats && !visited.insert(id).second) continue;
    auto layer = sh_.read.held_layer(id);
    if (!layer) continue;
    auto value = layer->data().get_field(site_path, field);
    if (!value) return std::unexpected(StageError(std::move(value.error())));
    if (!*value) continue;
    const auto* op = (*value)->get().get<VTT::PathListOp>();
    if (op == nullptr) continue;
    sdf::ListOp<Path> copy = *op;
    unique_lists(copy);
    opinions.push_back(std::move(copy));
  }
  const std::vector<Path> classes = sdf::apply_list_ops(opinions);
  const Path stripped_site = site_path.strip_all_variant_selections();
  for (size_t j = 0; j < classes.size(); ++j) {
    const Path cls = classes[j].make_absolute(site_path);
    if (cls.str().ends_with('}') || !cls.is_absolute() || cls.prim_depth() == 0 || cls.has_property_part())
      continue;
    if (lg_.state().any_relocations)
      if (auto source = relocates::nearest_relocation_source(lg_, node(n).layer_stack, cls)) {
        const std::string layer = root_layer_identifier(node(n).layer_stack);
        push_unique_composition_error(
            errors_, CompositionError::ProhibitedRelocationSource{arc, site_path, layer, cls, layer,
                                                                  source->first, source->second, Path()});
        continue;
      }
    MapFunction map = relocates::map_with_relocations(
        lg_, MapFunction::make(cls.strip_all_variant_selections(), stripped_site, false), site_path,
        node(n).layer_stack, relocation_skip());
    map.add_flags(MapFunction::kRootIdentity);
    const auto sibling = static_cast<uint16_t>(std::min<size_t>(j, 0xFFFF));
    if (auto r = add_class_arc(n, cls, std::move(map), sibling, arc, n, false); !r)
      return std::unexpected(std::move(r.error()));
  }
  return {};
}

common::Expected<uint32_t, StageError> Build::add_class_arc(uint32_t n, const Path& cls, MapFunction map,
                                                            uint16_t sibling, ArcKind arc, uint32_t origin,
                                                            bool implied) {
  const uint32_t stack = node(n).layer_stack;
  for (uint32_t c = node(n).first_child; c != kNoNode; c = node(c).next_sibling)
    if (node(c).arc == arc && node(c).layer_stack == stack && g_.sites[c].path == cls) return c;
  // An implied class repeats an arc that passed this check where it was
  // authored.
  if (!implied && is_cycle(n, stack, cls)) {
    cycle_ = true;
    push_unique_composition_error(errors_, cycle_error(n, arc, stack, cls));
    return kNoNode;
  }
  if (at_node_limit(1)) return kNoNode;
  const auto depth = static_cast<uint16_t>(site(n).path.prim_depth());
  if (arc == ArcKind::Specialize && (n != g_.local_root_child() || enclosing_ != nullptr)) {
    // Specializes are weaker than everything else: the authored node stays
    // inert and a copy below the root node contributes.
    const uint32_t x = insert(n, arc, stack, cls, std::move(map), origin, depth, sibling);
    scan_specs(x);
    site(x).site_flags |= kSiteInert;
    queue_class_propagation(x);
    if (enclosing_ == nullptr && !relocated_duplicate(x))
      if (auto r = propagate_specializes(x); !r) return std::unexpected(std::move(r.error()));
    return x;
  }
  // A class that lands on the node's own site, or an implied class that
  // lands on the site of the class it comes from, adds no opinions of its
  // own: it is kept inert. Any other class whose site a live node already
  // holds is not added twice.
  const bool same_site =
      cls == site(n).path || (origin != n && origin < g_.size() && site(origin).path == cls &&
                              root_layer_id(node(origin).layer_stack) == root_layer_id(stack));
  uint32_t x = kNoNode;
  if (same_site) {
    if (context_.duplicate_skip && site_in_use(stack, cls)) return kNoNode;
    x = insert(n, arc, stack, cls, std::move(map), origin, depth, sibling);
    site(x).site_flags |= kSiteInert;
    scan_specs(x);
    if (!site(x).has_specs) site(x).site_flags |= kSiteCulled;
  } else if (site_in_use(stack, cls)) {
    return kNoNode;
  } else if (cls.prim_depth() == 1) {
    x = insert(n, arc, stack, cls, std::move(map), origin, depth, sibling);
    enter(x);
  } else {
    auto grafted = graft_target(n, stack, cls, arc, std::move(map), origin, sibling, true);
    if (!grafted) return std::unexpected(std::move(grafted.error()));
    return grafted->node;  // the graft queued what its nodes call for
  }
  queue_class_propagation(x);
  return x;
}

common::Expected<void, StageError> Build::propagate_specializes(uint32_t s) {
  const uint32_t root = g_.local_root_child();
  if (root == kNoNode || at_node_limit(1)) return {};
  const uint32_t stack = node(s).layer_stack;
  const Path path = site(s).path;
  for (uint32_t c = node(root).first_child; c != kNoNode; c = node(c).next_sibling)
    if (node(c).arc == ArcKind::Specialize && node(c).layer_stack == stack && g_.sites[c].path == path)
      return {};
  // A site the graph composes already is not composed a second time.
  if (site_in_use(stack, path)) return {};
  MapFunction map = node(s).map_to_root;
  const auto depth = static_cast<uint16_t>(site(root).path.prim_depth());
  const uint16_t sibling = node(s).sibling_number;
  if (path.prim_depth() == 1) {
    const uint32_t x = insert(root, ArcKind::Specialize, stack, path, std::move(map), s, depth, sibling);
    enter(x);
    queue_class_propagation(x);
    return {};
  }
  auto grafted = graft_target(root, stack, path, ArcKind::Specialize, std::move(map), s, sibling, true);
  if (!grafted) return std::unexpected(std::move(grafted.error()));
  return {};
}

uint32_t Build::mirror_or_self(uint32_t n) const {
  if (node(n).arc != ArcKind::Specialize) return n;
  auto it = mirrors_.find(n);
  return it == mirrors_.end() ? n : it->second;
}

// From a class node up through the chain of classes it belongs to (nodes of
// one depth below their arcs' introduction, a mirror copy standing for its
// origin) to the first node above that is no class, or a class whose own
// namespace holds the chain: classes are carried up from there, once, and
// each level of the chain goes along with them.
uint32_t Build::climb_class_chain(uint32_t x) const {
  auto own = [&](uint32_t n) { return g_.is_propagated_specialize(n) ? node(n).origin : n; };
  uint32_t at = own(x);
  for (size_t chains = 0; chains <= g_.size(); ++chains) {
    const uint16_t depth = g_.node_depth_beyond_namespace(at);
    uint32_t last = at;
    uint32_t above = node(at).parent;
    for (size_t steps = 0; above != kNoNode && steps <= g_.size(); ++steps) {
      above = own(above);
      if (!class_based(above) || g_.node_depth_beyond_namespace(above) != depth) break;
      last = above;
      above = node(above).parent;
    }
    if (above == kNoNode) return kNoNode;
    if (!class_based(above)) return above;
    const Path cut = g_.sites[above].path.ancestor_skipping_variants(g_.node_depth_beyond_namespace(above));
    if (path_covers(cut.str(), g_.sites[last].path.str())) return above;
    at = above;
  }
  return kNoNode;
}

void Build::queue_class_propagation(uint32_t x) {
  if (class_based(x)) {
    if (const uint32_t at = climb_class_chain(x); at != kNoNode) queue_propagation_task(at);
  } else if (has_class_child(mirror_or_self(x))) {
    queue_propagation_task(x);
  }
}

common::Expected<void, StageError> Build::class_propagation(uint32_t n) {
  pending_propagation_.erase(n);
  const uint32_t p = node(n).parent;
  if (p == kNoNode || p == g_.root() || !has_class_child(mirror_or_self(n))) return {};
  MapFunction transfer = node(n).map_to_parent;
  transfer.add_flags(MapFunction::kRootIdentity);
  return propagate_classes(p, n, transfer, true);
}

common::Expected<void, StageError> Build::propagate_classes(uint32_t p, uint32_t n,
                                                            const MapFunction& transfer_in,
                                                            bool first_level) {
  MapFunction transfer = transfer_in;
  // Classes below a relocation apply where the relocated prim is composed;
  // the Relocate node then carries its own classes further up.
  std::vector<uint32_t> relocations;
  while (p != kNoNode && node(p).arc == ArcKind::Relocate && node(p).parent != kNoNode &&
         relocations.size() <= g_.size()) {
    transfer = MapFunction::compose(node(p).map_to_parent, transfer);
    relocations.push_back(p);
    p = node(p).parent;
  }
  for (uint32_t r : relocations) queue_propagation_task(r);
  if (p == kNoNode || p == g_.root()) return {};
  // The root of a relocation source's build is inert, yet the classes found
  // below it move with the source.
  if (first_level && inert(p) && !(!top_level_ && p == g_.local_root_child())) return {};
  // A class of a class at the same depth is carried up with the chain it
  // belongs to, not on its own.
  const bool class_parent = first_level && class_based(p);
  const uint16_t own_depth = g_.node_depth_beyond_namespace(n);
  std::vector<uint32_t> classes;
  for (uint32_t c = node(mirror_or_self(n)).first_child; c != kNoNode; c = node(c).next_sibling)
    if (class_based(c) && !(class_parent && g_.node_depth_beyond_namespace(c) == own_depth))
      classes.push_back(c);
  const Path parent_site = site(p).path.strip_all_variant_selections();
  for (uint32_t c : classes) {
    std::optional<Path> mapped = transfer.map_path(site(c).path.strip_all_variant_selections());
    if (!mapped || mapped->prim_depth() == 0) continue;
    // The class implied at p: one made from c before, or a new one.
    uint32_t e = kNoNode;
    for (uint32_t x = node(p).first_child; x != kNoNode && e == kNoNode; x = node(x).next_sibling)
      if (node(x).origin == c && !g_.is_propagated_specialize(x)) e = x;
    if (e == kNoNode) {
      MapFunction map = MapFunction::make(*mapped, parent_site, true);
      auto added = add_class_arc(p, *mapped, std::move(map), node(c).sibling_number, node(c).arc, c, true);
      if (!added) return std::unexpected(std::move(added.error()));
      e = *added;
      if (e == kNoNode) continue;
    }
    // The classes c brings follow it, below the class implied for it.
    if (has_class_child(mirror_or_self(c)))
      if (auto r = propagate_classes(mirror_or_self(e), c, transfer, false); !r) return r;
  }
  return {};
}

// ---- variants --------------------------------------------------------------------------------

common::Expected<void, StageError> Build::variant_sets(uint32_t n, const Path& path, bool ancestor) {
  const LayerStack* s = lg_.state().stacks.find(node(n).layer_stack);
  if (s == nullptr) return {};
  std::vector<sdf::ListOp<std::string>> opinions;
  const size_t start = path == site(n).path ? first_opinion_layer(n, *s).value_or(s->layers.size()) : 0;
  for (size_t i = start; i < s->layers.size(); ++i) {
    auto layer = sh_.read.held_layer(s->layers[i].layer_id);
    if (!layer) continue;
    auto value = layer->data().get_field(path, "variantSetNames");
    if (!value) return std::unexpected(StageError(std::move(value.error())));
    if (!*value) continue;
    if (const auto* op = (*value)->get().get<VTT::StringListOp>()) opinions.push_back(*op);
  }
  const std::vector<std::string> names = sdf::apply_list_ops(opinions);
  for (size_t k = 0; k < names.size() && k <= 0xFFFF; ++k)
    queue(n, ancestor ? kAncestorVariantSelection : kVariantSelection,
          VariantTask{names[k], path, static_cast<uint16_t>(k)});
  return {};
}

// Variant sets on the ancestors of a grafted node's site, up to the nearest
// variant selection: the nested build that made the node did not choose them.
// The root of a relocation source's build is inert but carries the depth of
// the source's path: the variant sets of the source's ancestors still apply
// to it.
common::Expected<void, StageError> Build::ancestor_variant_sets(uint32_t n) {
  if (site(n).culled()) return {};
  const uint16_t limit = site(n).indexer_value;
  if (limit == 0 && inert(n)) return {};
  for (std::optional<Path> a = site(n).path.parent(); a && !a->is_absolute_root(); a = a->parent()) {
    if (limit == 0 || path_element_count(a->str()) < limit)
      if (auto r = variant_sets(n, *a, true); !r) return r;
    if (a->str().ends_with('}')) break;
  }
  return {};
}

common::Expected<void, StageError> Build::variant_selection(uint32_t n, const VariantTask& v, bool ancestor) {
  if (skips_variant_task(n, ancestor)) return {};
  // The highest node the set's path maps to; every node below it is asked.
  uint32_t top = n;
  Path p = v.path.strip_all_variant_selections();
  const uint32_t root = g_.local_root_child();
  while (top != root && top != g_.root() && node(top).parent != kNoNode) {
    std::optional<Path> up = node(top).map_to_parent.map_path(p);
    if (!up) break;
    p = std::move(*up);
    top = node(top).parent;
  }
  // The subtree of `top`, with the set's path in each node's namespace.
  std::vector<std::pair<uint32_t, Path>> candidates;
  std::vector<std::pair<uint32_t, Path>> stack{{top, p}};
  while (!stack.empty()) {
    auto [y, q] = std::move(stack.back());
    stack.pop_back();
    for (uint32_t c = node(y).first_child; c != kNoNode; c = node(c).next_sibling)
      if (auto down = node(c).map_to_parent.map_path(q, MapDirection::TargetToSource))
        stack.emplace_back(c, *down);
    if (!inert(y)) candidates.emplace_back(y, std::move(q));
  }
  std::sort(candidates.begin(), candidates.end(), [&](const auto& a, const auto& b) {
    return strength_position(a.first) < strength_position(b.first);
  });
  for (auto& [y, q] : candidates) {
    const Path& own = g_.sites[y].path;
    size_t start = 0;
    if (own.strip_all_variant_selections() == q) {
      if (!g_.sites[y].has_specs) continue;
      q = own;
      start = g_.sites[y].first_layer;
    } else if (node(y).arc == ArcKind::Variant) {
      // Inside a variant the set's path carries the variant's selection.
      const std::string_view text = own.str();
      const Path selected = Path::from_text_unchecked(text.substr(0, text.rfind('}') + 1));
      const Path plain = selected.strip_all_variant_selections();
      if (path_covers(plain.str(), q.str()))
        if (auto with = replace_path_prefix(q, plain, selected)) q = std::move(*with);
    }
    const LayerStack* s = lg_.state().stacks.find(node(y).layer_stack);
    if (s == nullptr) continue;
    for (size_t i = start; i < s->layers.size(); ++i) {
      auto layer = sh_.read.held_layer(s->layers[i].layer_id);
      if (!layer) continue;
      auto value = layer->data().get_field(q, "variantSelection");
      if (!value) return std::unexpected(StageError(std::move(value.error())));
      if (!*value) continue;
      const auto* map = (*value)->get().get<VTT::VariantSelectionMap>();
      if (map == nullptr) continue;
      auto it = map->find(v.set);
      if (it == map->end()) continue;
      // A selection may be an expression over the stack's variables; one
      // that fails lets the next weaker opinion decide.
      std::set<std::string> used;
      AssetExpressionResult evaluated =
          evaluate_asset_expression(it->second, s->expression_variables, ExpressionContext::Variant,
                                    lg_.identifier_text(s->layers[i].layer_id), q, &errors_, &used);
      if (!used.empty()) uses_[node(y).layer_stack].insert(used.begin(), used.end());
      const auto* selection = std::get_if<std::string>(&evaluated);
      if (selection == nullptr) continue;
      if (selection->empty()) {
        queue(n, ancestor ? kAncestorVariantFallback : kVariantFallback, v);
        return {};
      }
      return add_variant_child(n, v, *selection, ancestor);
    }
  }
  queue(n, ancestor ? kAncestorVariantFallback : kVariantFallback, v);
  return {};
}

common::Expected<void, StageError> Build::variant_fallback(uint32_t n, const VariantTask& v, bool ancestor) {
  if (skips_variant_task(n, ancestor)) return {};
  std::vector<std::string> authored;
  if (auto set_path = v.path.append_variant_selection(v.set, "")) {
    const LayerStack* s = lg_.state().stacks.find(node(n).layer_stack);
    for (size_t i = 0; s != nullptr && i < s->layers.size(); ++i) {
      auto layer = sh_.read.held_layer(s->layers[i].layer_id);
      if (!layer) continue;
      auto value = layer->data().get_field(*set_path, "variantChildren");
      if (!value) return std::unexpected(StageError(std::move(value.error())));
      if (!*value) continue;
      if (const auto* names = (*value)->get().get<VTT::TokenVec>())
        for (const tf::Token& t : *names)
          if (std::find(authored.begin(), authored.end(), t.str()) == authored.end())
            authored.emplace_back(t.str());
    }
  }
  if (sh_.fallbacks != nullptr && !authored.empty())
    if (auto it = sh_.fallbacks->find(v.set); it != sh_.fallbacks->end())
      for (const std::string& choice : it->second)
        if (std::find(authored.begin(), authored.end(), choice) != authored.end())
          return add_variant_child(n, v, choice, ancestor);
  queue(n, ancestor ? kAncestorVariantUnresolved : kVariantUnresolved, v);
  return {};
}

common::Expected<void, StageError> Build::add_variant_child(uint32_t n, const VariantTask& v,
                                                            const std::string& selection, bool ancestor) {
  auto variant_path = v.path.append_variant_selection(v.set, selection);
  if (!variant_path) {
    push_unique_composition_error(errors_, CompositionError::InvalidVariantSelection{
                                               v.set, selection, ancestor ? v.path : site(n).path});
    return {};
  }
  std::optional<Path> path = *variant_path;
  if (ancestor) path = replace_path_prefix(site(n).path, v.path, *variant_path);
  if (!path) return {};
  for (uint32_t c = node(n).first_child; c != kNoNode; c = node(c).next_sibling)
    if (node(c).arc == ArcKind::Variant && g_.sites[c].path == *path) return {};
  if (at_node_limit(1)) return {};
  if (!ancestor) {
    const auto depth = static_cast<uint16_t>(site(n).path.prim_depth());
    enter(insert(n, ArcKind::Variant, node(n).layer_stack, *path, MapFunction::identity(), n, depth,
                 v.position));
  } else {
    auto grafted = graft_target(n, node(n).layer_stack, *path, ArcKind::Variant, MapFunction::identity(), n,
                                v.position, context_.duplicate_skip);
    if (!grafted) return std::unexpected(std::move(grafted.error()));
  }
  // Sets still waiting may find a selection inside the new variant.
  for (uint8_t from : {kVariantUnresolved, kVariantFallback}) tasks_.rekind(from, kVariantSelection);
  for (uint8_t from : {kAncestorVariantUnresolved, kAncestorVariantFallback})
    tasks_.rekind(from, kAncestorVariantSelection);
  return {};
}

}  // namespace

struct IndexerTable::TaskLists {
  TaskHeaps heaps;
};

void IndexerTable::TaskListsDelete::operator()(TaskLists* lists) const noexcept {
  delete lists;
}

// ---- the public indexer -----------------------------------------------------------------------

namespace {

// Calls f(spec, arc fields, references) for each layer of the root stack,
// as the indexer reads them, until f returns false; false on a field that
// cannot be read.
template <class F>
bool visit_own_arc_specs(const CompositionReadGuard& read, const Path& path, F&& f) {
  const LayerStack* s = read.graph().state().stacks.find(0);
  if (s == nullptr) return true;
  for (const StackLayer& l : s->layers) {
    auto layer = read.held_layer(l.layer_id);
    if (!layer) {
      if (!f(false, 0u, nullptr)) return true;
      continue;
    }
    const sdf::SpecLookup spec = layer->data().lookup_spec(path);
    auto field = layer->data().get_field(path, "references");
    if (!field) return false;
    const vt::Value* references = *field ? &(*field)->get() : nullptr;
    if (!f(spec.exists, spec.exists ? arc_fields_of(*layer, spec, path) : 0u, references)) return true;
  }
  return true;
}

}  // namespace

std::optional<OwnArcSpecs> read_own_arc_specs(const CompositionReadGuard& read, const Path& path) {
  OwnArcSpecs out;
  const bool read_all =
      visit_own_arc_specs(read, path, [&](bool spec, uint32_t fields, const vt::Value* refs) {
        out.layers.push_back(
            {spec, fields, refs != nullptr ? std::optional<vt::Value>(*refs) : std::nullopt});
        return true;
      });
  if (!read_all) return std::nullopt;
  return out;
}

bool own_arc_specs_match(const CompositionReadGuard& read, const Path& path, const OwnArcSpecs& kept) {
  size_t i = 0;
  bool same = true;
  const bool read_all =
      visit_own_arc_specs(read, path, [&](bool spec, uint32_t fields, const vt::Value* refs) {
        same = i < kept.layers.size() && kept.layers[i].spec == spec && kept.layers[i].arc_fields == fields &&
               (refs == nullptr ? !kept.layers[i].references
                                : kept.layers[i].references && *kept.layers[i].references == *refs);
        ++i;
        return same;
      });
  return read_all && same && i == kept.layers.size();
}

PrimIndexer::PrimIndexer(const CompositionReadGuard& read, EntryFlags parent, IndexerTable& table,
                         const PrimTable& prim_table, bool load_flag)
    : read_(read), parent_(parent), table_(table), prim_table_(prim_table), load_flag_(load_flag) {}

common::Expected<IndexerResult, StageError> PrimIndexer::run(const Path& path, const Path* parent_path) {
  (void)parent_;
  Shared shared{read_, &prim_table_, fallbacks_, load_flag_, &table_.joined_site};
  if (!table_.task_lists) table_.task_lists.reset(new IndexerTable::TaskLists());
  Build build(shared, 0, ArcContext{}, 0, true, &table_.task_lists->heaps);
  auto built = build.run(path, parent_path);
  if (!built) return std::unexpected(std::move(built.error()));
  IndexerResult out;
  out.graph = std::move(built->graph);
  out.errors = std::move(built->errors);
  out.requests = std::move(built->requests);
  out.variable_uses = std::move(built->uses);
  out.copy_count = built->copies;
  out.own_specs_only = built->own_specs_only;
  out.cycle = built->cycle;
  out.payload_present = built->payload_present;
  return out;
}

}  // namespace rovuvirod::usd::pcp
