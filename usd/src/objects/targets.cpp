// Relationship targets and attribute connections: the path list ops of one
// property folded over the owning prim's index, each authored path made
// absolute at the node's site and carried into the stage namespace by the
// node's map function.
#include <algorithm>
#include <unordered_set>

#include "access.h"
#include "rovuvirod/common/expected.h"
#include "rovuvirod/usd/pcp/instancing.h"
#include "rovuvirod/usd/sdf/list_op.h"

namespace rovuvirod::usd::usd {

using objects::access;
using objects::Step;
using VT = vt::ValueType;

namespace {

// A target dropped while the layers are read, held back because a deletion in a layer read later
// can still cancel its report. Without `mapped` the target could not be carried into the stage
// namespace and no deletion can cancel it. `instance` picks which of the two composition errors it
// becomes.
struct PendingError {
  std::optional<Path> mapped;
  Path target;
  Path anchor;
  Path arc_root;
  uint32_t layer = 0;
  pcp::ArcKind arc = pcp::ArcKind::Root;
  bool instance = false;
};

// A path-list value as a list op: a vector is an explicit one; none for
// any other value.
std::optional<sdf::ListOp<Path>> as_list_op(const vt::Value& v) {
  // A plain vector becomes an explicit op with repeats removed, so [A, B, A] reads as [A, B]. A
  // stored list op is returned as authored.
  if (const auto* vec = v.get<VT::PathVec>()) {
    sdf::ListOp<Path> op;
    op.is_explicit = true;
    op.explicit_items = *vec;
    sdf::make_unique_items(op.explicit_items, sdf::UniqueMode::KeepFirst);
    return op;
  }
  if (const auto* list = v.get<VT::PathListOp>()) return *list;
  return std::nullopt;
}

// An authored path carried from a node's namespace into the stage's.
std::optional<Path> map_authored(const pcp::GraphNode& g, const Path& absolute) {
  // An empty path is what a failed make_absolute leaves, so it counts as unmappable. Variant
  // selections are stripped before the mapping, which therefore sees plain namespace paths.
  if (absolute.is_empty()) return std::nullopt;
  return g.map_to_root.map_path(absolute.strip_all_variant_selections(), pcp::MapDirection::SourceToTarget,
                                true);
}

// The node's site cut back to where its arc was introduced.
Path introduction_path(const pcp::PrimGraph& graph, uint32_t n) {
  // With the site at /A/B/C and one level beyond the arc, the target depth is 3 - 1 = 2 and the
  // loop stops at /A/B. The comparison before the subtraction keeps the unsigned depth from
  // wrapping when the node lies further beyond than its path is deep.
  Path p = graph.sites[n].path.prim_path();
  const size_t beyond = graph.node_depth_beyond_namespace(n);
  const size_t depth = p.prim_depth() > beyond ? p.prim_depth() - beyond : 0;
  while (p.prim_depth() > depth)
    if (std::optional<Path> parent = p.parent())
      p = std::move(*parent);
    else
      break;
  return p;
}

// The ids keep the order of the stack. class_instance_targets compares whole vectors, so two
// stacks match when they hold the same layers in the same order.
std::vector<uint32_t> stack_layer_ids(const pcp::LayerGraph& graph, uint32_t stack_id) {
  std::vector<uint32_t> out;
  for (const pcp::StackLayer& l : graph.stack_layers(stack_id)) out.push_back(l.layer_id);
  return out;
}

// Picks the nodes whose targets class_instance_targets collects. Its second pass does not call
// this: there an inherit node counts even when the has_specs bit is clear.
bool takes_inherit(const pcp::PrimGraph& graph, uint32_t n) {
  const pcp::SiteEntry& site = graph.sites[n];
  return !site.inert() && graph.node(n).arc == pcp::ArcKind::Inherit && (site.has_specs & 1) != 0;
}

using TargetKey = std::pair<Path, Path>;  // (absolute target, anchor)
// The factor 31 makes the two halves count differently, so swapping target and anchor normally
// gives another hash.
struct TargetKeyHash {
  size_t operator()(const TargetKey& k) const noexcept {
    return std::hash<Path>{}(k.first) * 31 + std::hash<Path>{}(k.second);
  }
};
using TargetKeySet = std::unordered_set<TargetKey, TargetKeyHash>;

// Targets authored in an inherited class that point outside the class at a
// prim inheriting the same class: such a target names an instance of the
// class, not something the class owns.
struct ClassInstances {
  // Keys hold the target as authored and made absolute, before mapping and with its variant
  // selections. A lookup must build its key the same way or it finds nothing.
  TargetKeySet targets;
  bool candidates = false;  // the answer looked at other prims' indexes
};

// Works in two passes. The first collects targets authored in inherited classes that point outside
// them; the second composes the index of the prim each one maps to and looks for an inherit node
// from the same layer stack at or below the class. The order matters: composing other prims can
// move the cache's entries, so `index` must not be touched once the second pass starts.
common::Expected<ClassInstances, StageError> class_instance_targets(objects::Step& s,
                                                                    const pcp::PrimIndex& index,
                                                                    const pcp::CompositionReadGuard& read,
                                                                    std::string_view property,
                                                                    std::string_view field) {
  struct Candidate {
    // Owns copies of all that the second pass needs, so nothing here refers back into the prim's
    // graph.
    std::vector<uint32_t> layers;
    Path target, anchor, mapped, introduction;
  };
  std::vector<Candidate> candidates;
  TargetKeySet seen;
  const pcp::PrimGraph& graph = index.graph;
  for (uint32_t n = 0; n < graph.size(); ++n) {
    if (!takes_inherit(graph, n)) continue;
    const Path introduction = introduction_path(graph, n);
    const Path stripped = introduction.strip_all_variant_selections();
    const std::vector<uint32_t> layers = stack_layer_ids(s.graph, graph.node(n).layer_stack);
    // `property` carries its leading dot, so the site /Class and ".rel" join to /Class.rel.
    auto anchor = Path::parse(std::string(graph.sites[n].path.str()) + std::string(property));
    if (!anchor) return std::unexpected(StageError::from_path_error(anchor.error()));
    for (uint32_t id : layers) {
      auto layer = read.held_layer(id);
      if (!layer) continue;
      auto value = layer->data().get_field(*anchor, field);
      if (!value) return std::unexpected(StageError(std::move(value.error())));
      if (!*value) continue;
      std::optional<sdf::ListOp<Path>> op = as_list_op((*value)->get());
      if (!op) continue;
      // Deleted and ordered items are left out, since they bring no target of their own into the
      // list.
      for (const std::vector<Path>* items :
           {&op->explicit_items, &op->prepended_items, &op->appended_items, &op->added_items})
        for (const Path& item : *items) {
          Path absolute = item.make_absolute(*anchor);
          // With the class at /Class, a target /Class/Geom belongs to it and is passed over, while
          // /Model goes on. Both sides are compared without variant selections.
          if (absolute.is_empty() || absolute.prim_path().strip_all_variant_selections().has_prefix(stripped))
            continue;
          // The same target authored in several layers or lists of one node makes one candidate. A
          // target that does not map makes none; compose_path_list_field reports it as an external
          // one.
          if (!seen.emplace(absolute, *anchor).second) continue;
          if (std::optional<Path> mapped = map_authored(graph.node(n), absolute))
            candidates.push_back({layers, std::move(absolute), *anchor, std::move(*mapped), introduction});
        }
    }
  }
  ClassInstances out;
  out.candidates = !candidates.empty();
  for (const Candidate& c : candidates) {
    // A target inside an instance is looked up in the prototype, where the index that holds its
    // arcs is composed.
    auto prim = pcp::instancing::map_to_prototype(s.cache, s.graph, c.mapped.prim_path());
    if (!prim) return std::unexpected(std::move(prim.error()));
    if (auto r = s.cache.ensure_prim_index(s.graph, *prim); !r) return std::unexpected(std::move(r.error()));
    const pcp::PrimGraph& other = s.cache.entry(*prim).graph;
    for (uint32_t n = 0; n < other.size(); ++n) {
      if (other.sites[n].inert() || other.node(n).arc != pcp::ArcKind::Inherit) continue;
      // The introduction path is compared with its variant selections here, unlike the stripped
      // copy used in the first pass.
      if (!other.sites[n].path.has_prefix(c.introduction)) continue;
      if (stack_layer_ids(s.graph, other.node(n).layer_stack) != c.layers) continue;
      out.targets.emplace(c.target, c.anchor);
      break;
    }
  }
  return out;
}

}  // namespace

namespace objects {

// The composed path list of a property field; empty for a path that names
// no property.
common::Expected<std::vector<Path>, StageError> compose_path_list_field(Step& s, const Path& object,
                                                                        std::string_view field) {
  // Runs in fixed steps: find the prim that really composes, try the memo, collect the ops from
  // strongest to weakest while mapping their paths, fold them from the weakest up, turn what was
  // dropped into errors, and move the result back under the instance.
  std::vector<Path> result;
  if (!has_property_name(object)) return result;
  const bool is_connection = field == "connectionPaths";
  Split split = split_object(object);
  if (split.prim.is_empty() || split.property.empty()) return result;
  // Kept apart from `prim`, which may move into a prototype, so that errors name the prim the
  // caller asked about.
  const Path composing_prim = split.prim;

  // A prim inside an instance composes in the prototype.
  Path prim = split.prim;
  std::optional<std::pair<Path, Path>> reroot;  // (instance, prototype)
  auto instance = nearest_instance_ancestor(s, split.prim);
  if (!instance) return std::unexpected(std::move(instance.error()));
  if (*instance) {
    auto root = pcp::instancing::prototype_for_instance(s.cache, s.graph, **instance);
    if (!root) return std::unexpected(std::move(root.error()));
    // With the instance /Inst and its prototype /P, the prim /Inst/Geom composes as /P/Geom. The
    // pair is kept so that results under /P can return to /Inst at the end.
    if (auto moved = split.prim.replace_prefix(**instance, *root)) prim = std::move(*moved);
    reroot.emplace(**instance, *root);
  }
  if (auto r = s.cache.ensure_prim_index(s.graph, prim); !r) return std::unexpected(std::move(r.error()));
  StageState::PathListMemos& memos = s.state.path_lists;
  // One edit or invalidation drops the memos of both fields at once; the revision stored in each
  // entry then guards against a change of that prim's index alone.
  if (memos.epoch != s.cache.edit_epoch() || memos.invalidations != s.c.invalidations) {
    memos = {s.cache.edit_epoch(), s.c.invalidations, {}};
  }
  auto& memo = memos.lists[is_connection ? 1 : 0];
  const std::optional<uint64_t> revision = entry_revision(s.cache, prim);
  if (!reroot && revision)
    if (auto it = memo.find(object); it != memo.end() && it->second.revision == *revision) {
      // The errors are replayed with the paths, so a read answered from the memo reports the same
      // as one that composes.
      s.cache.add_pass_errors(pcp::CompositionErrorSet(it->second.errors));
      return it->second.paths;
    }
  pcp::CompositionReadGuard read(s.graph);
  auto class_instances = class_instance_targets(s, s.cache.entry(prim), read, split.property, field);
  if (!class_instances) return std::unexpected(std::move(class_instances.error()));
  // The other prims' indexes may have moved the cache's entries.
  const pcp::PrimIndex& index = s.cache.entry(prim);

  std::vector<sdf::ListOp<Path>> ops;  // strongest first
  std::vector<PendingError> pending;
  // Gathers mapped deletions from each op read, strong or weak, and is consulted only after the
  // loop.
  std::unordered_set<Path> deleted;
  // Once an explicit op has been read, weaker ones lose their say in the list, so their dropped
  // targets are no longer reported. They are still read, and their deletions can still cancel a
  // pending error.
  bool stronger_explicit = false;
  uint32_t node = pcp::kNoNode;
  Path anchor;
  for (const pcp::PrimStackEntry& e : index.prim_stack) {
    const pcp::SiteEntry& site = index.graph.sites[e.node];
    if (!site.active()) continue;
    auto layer = read.held_layer(e.layer_id);
    if (!layer) continue;
    // The anchor depends on the node alone, so it is parsed again only when the node changes from
    // one entry to the next.
    if (e.node != node) {
      node = e.node;
      auto parsed = Path::parse(std::string(site.path.str()) + std::string(split.property));
      if (!parsed) return std::unexpected(StageError::from_path_error(parsed.error()));
      anchor = std::move(*parsed);
    }
    auto value = layer->data().get_field(anchor, field);
    if (!value) return std::unexpected(StageError(std::move(value.error())));
    if (!*value) continue;
    const vt::Value& v = (*value)->get();
    // A block hides the weaker layers but leaves the ops already collected in force. A value that
    // is no path list is merely skipped, and weaker layers are still read.
    if (v.is<VT::ValueBlock>()) break;
    std::optional<sdf::ListOp<Path>> authored = as_list_op(v);
    if (!authored) continue;
    sdf::ListOp<Path>& op = *authored;
    // Read before this op can set the flag below, so an explicit op still reports its own bad
    // targets.
    const bool report = !stronger_explicit;
    const pcp::GraphNode& g = index.graph.node(e.node);
    const Path arc_root = g.parent == pcp::kNoNode ? Path::absolute_root() : index.graph.sites[g.parent].path;
    // Rewrites one item list in place in the stage namespace, leaving out paths that do not map
    // and, for reporting lists, those that name instances of the class.
    auto map_list = [&](std::vector<Path>& items, bool reports) {
      std::vector<Path> out;
      for (const Path& item : items) {
        Path absolute = item.make_absolute(anchor);
        std::optional<Path> mapped = map_authored(g, absolute);
        if (!mapped) {
          if (reports && report)
            pending.push_back({std::nullopt, absolute, anchor, arc_root, e.layer_id, g.arc, false});
          continue;
        }
        if (reports && !class_instances->targets.empty() &&
            class_instances->targets.contains(TargetKey{absolute, anchor})) {
          if (report)
            pending.push_back({std::move(*mapped), absolute, anchor, arc_root, e.layer_id, g.arc, true});
          continue;
        }
        out.push_back(std::move(*mapped));
      }
      items = std::move(out);
    };
    map_list(op.explicit_items, true);
    map_list(op.added_items, true);
    map_list(op.prepended_items, true);
    map_list(op.appended_items, true);
    // Deletions also skip the instance test. A deleted instance target therefore stays in the
    // list, reaches `deleted` and cancels its pending error.
    map_list(op.deleted_items, false);
    map_list(op.ordered_items, false);
    // Mapping can make two authored paths one.
    for (auto kind : {sdf::ListOpKind::Explicit, sdf::ListOpKind::Prepended, sdf::ListOpKind::Appended,
                      sdf::ListOpKind::Deleted})
      sdf::make_unique_items(op.items(kind), sdf::unique_mode_of(kind));
    for (const Path& p : op.deleted_items) deleted.insert(p);
    if (op.is_explicit) stronger_explicit = true;
    ops.push_back(std::move(op));
  }
  // Each op acts on the result of the weaker ones. If the weak op is explicit [A, B] and the
  // strong one deletes A and appends C, the result is [B, C].
  for (auto it = ops.rbegin(); it != ops.rend(); ++it) result = sdf::apply_list_op(*it, result);

  pcp::CompositionErrorSet errors;
  for (PendingError& p : pending) {
    if (p.mapped && deleted.contains(*p.mapped)) continue;
    if (p.instance)
      pcp::push_unique_composition_error(
          errors, pcp::CompositionError::InvalidInstanceTargetPath{
                      is_connection, p.target, p.anchor, s.graph.layer_identifier(p.layer), composing_prim});
    else
      pcp::push_unique_composition_error(
          errors, pcp::CompositionError::InvalidExternalTargetPath{is_connection, p.target, p.anchor,
                                                                   s.graph.layer_identifier(p.layer), p.arc,
                                                                   p.arc_root, composing_prim});
  }
  if (reroot)
    for (Path& p : result)
      if (auto back = p.replace_prefix(reroot->second, reroot->first)) p = std::move(*back);
  // Kept only when nothing but the prim's own index decided it.
  if (!reroot && !class_instances->candidates && revision)
    memo.insert_or_assign(object, StageState::PathListMemo{*revision, result, errors});
  // The memo has taken its copy of the errors by now, so they can be moved. Moving them earlier
  // would store an empty set.
  s.cache.add_pass_errors(std::move(errors));
  return result;
}

}  // namespace objects

namespace composition {
namespace {

// Access is asked for the owning prim, not the property. A prim that is not populated, or that is
// a prototype's root, yields an empty list rather than an error.
common::Expected<std::vector<Path>, Error> read_path_list(Stage& stage, const Path& path,
                                                          std::string_view field) {
  using R = std::vector<Path>;
  const Path prim = objects::split_object(path).prim;
  return access<R>(stage, prim, [&](Step& s) -> common::Expected<R, StageError> {
    auto in = objects::populated(s, prim);
    if (!in) return std::unexpected(std::move(in.error()));
    if (!*in || objects::is_prototype_root(s, prim)) return R{};
    return objects::compose_path_list_field(s, path, field);
  });
}

}  // namespace

common::Expected<std::vector<Path>, Error> read_relationship_targets(const Relationship& rel) {
  // A local handle is needed because `rel` is const while the reading functions take a mutable
  // Stage.
  Stage stage = rel.stage;
  return read_path_list(stage, rel.path, "targetPaths");
}

common::Expected<std::vector<Path>, Error> read_attribute_connections(const Attribute& attr) {
  Stage stage = attr.stage;
  return read_path_list(stage, attr.path, "connectionPaths");
}

// Follows relationships depth first and returns the paths that are not relationships, in order of
// first arrival. If the start targets [/B.rel, /X] and /B.rel targets [/Y, /X], the result is [/Y,
// /X].
common::Expected<std::vector<Path>, Error> read_forwarded_targets(const Relationship& rel) {
  using R = std::vector<Path>;
  Stage stage = rel.stage;
  const Path prim = objects::split_object(rel.path).prim;
  return access<R>(stage, prim, [&](Step& s) -> common::Expected<R, StageError> {
    auto in = objects::populated(s, prim);
    if (!in) return std::unexpected(std::move(in.error()));
    if (!*in || objects::is_prototype_root(s, prim)) return R{};
    // The starting relationship counts as visited, so a chain that leads back to it ends there and
    // does not loop.
    std::unordered_set<Path> visited{rel.path}, emitted;
    R out;
    auto first = objects::compose_path_list_field(s, rel.path, "targetPaths");
    if (!first) return first;
    // Pushed in reverse, so the first target is popped first and the authored order survives.
    std::vector<Path> stack(first->rbegin(), first->rend());
    while (!stack.empty()) {
      Path p = std::move(stack.back());
      stack.pop_back();
      // Stays false for prims, for attributes and for properties of unpopulated prims; those paths
      // are emitted as they are.
      bool relationship = false;
      const Path owner = objects::split_object(p).prim;
      if (objects::has_property_name(p) && !owner.is_empty()) {
        auto present = objects::populated(s, owner);
        if (!present) return std::unexpected(std::move(present.error()));
        if (*present && !objects::is_prototype_root(s, owner)) {
          auto kind = objects::strongest_spec_type(s, p);
          if (!kind) return std::unexpected(std::move(kind.error()));
          relationship = *kind == sdf::SpecType::Relationship;
        }
      }
      if (!relationship) {
        if (emitted.insert(p).second) out.push_back(std::move(p));
        continue;
      }
      // A relationship reached a second time is neither expanded nor emitted.
      if (!visited.insert(p).second) continue;
      auto next = objects::compose_path_list_field(s, p, "targetPaths");
      if (!next) return next;
      stack.insert(stack.end(), next->rbegin(), next->rend());
    }
    return out;
  });
}

}  // namespace composition
}  // namespace rovuvirod::usd::usd
