// Relationship targets and attribute connections: the path list ops of one
// property folded over the owning prim's index, each authored path made
// absolute at the node's site and carried into the stage namespace by the
// node's map function.
#include <algorithm>
#include <unordered_set>

#include "access.h"
#include "rovuvirod/usd/pcp/instancing.h"
#include "rovuvirod/usd/sdf/list_op.h"

namespace rovuvirod::usd::usd {

using objects::access;
using objects::Step;
using VT = vt::ValueType;

namespace {

void remove_all(std::vector<Path>& list, const Path& p) {
  std::erase(list, p);
}

bool contains(const std::vector<Path>& list, const Path& p) {
  return std::find(list.begin(), list.end(), p) != list.end();
}

// Applies one mapped op onto the list the weaker ones produced.
void apply_op(std::vector<Path>& list, const sdf::ListOp<Path>& op) {
  if (op.is_explicit) {
    list = op.explicit_items;
  } else {
    for (const Path& p : op.deleted_items) remove_all(list, p);
    for (const Path& p : op.added_items)
      if (!contains(list, p)) list.push_back(p);
    for (auto it = op.prepended_items.rbegin(); it != op.prepended_items.rend(); ++it) {
      remove_all(list, *it);
      list.insert(list.begin(), *it);
    }
    for (const Path& p : op.appended_items) {
      remove_all(list, p);
      list.push_back(p);
    }
  }
  if (!op.ordered_items.empty()) sdf::reorder(list, op.ordered_items);
}

// Duplicates removed keeping the first (or the last) occurrence.
void unique_paths(std::vector<Path>& list, bool keep_last) {
  std::vector<Path> out;
  if (keep_last) std::reverse(list.begin(), list.end());
  for (Path& p : list)
    if (!contains(out, p)) out.push_back(std::move(p));
  if (keep_last) std::reverse(out.begin(), out.end());
  list = std::move(out);
}

struct PendingError {
  std::optional<Path> mapped;
  Path target;
  Path anchor;
  Path arc_root;
  uint32_t layer = 0;
  pcp::ArcKind arc = pcp::ArcKind::Root;
};

}  // namespace

namespace objects {

// The composed path list of a property field; empty for a path that names
// no property.
std::expected<std::vector<Path>, StageError> compose_path_list_field(Step& s, const Path& object,
                                                                     std::string_view field) {
  std::vector<Path> result;
  if (!has_property_name(object)) return result;
  const bool is_connection = field == "connectionPaths";
  Split split = split_object(object);
  if (split.prim.is_empty() || split.property.empty()) return result;
  const Path composing_prim = split.prim;

  // A prim inside an instance composes in the prototype.
  Path prim = split.prim;
  std::optional<std::pair<Path, Path>> reroot;  // (instance, prototype)
  auto instance = nearest_instance_ancestor(s, split.prim);
  if (!instance) return std::unexpected(std::move(instance.error()));
  if (*instance) {
    auto root = pcp::instancing::prototype_for_instance(s.cache, s.graph, **instance);
    if (!root) return std::unexpected(std::move(root.error()));
    if (auto moved = split.prim.replace_prefix(**instance, *root)) prim = std::move(*moved);
    reroot.emplace(**instance, *root);
  }
  if (auto r = s.cache.ensure_prim_index(s.graph, prim); !r) return std::unexpected(std::move(r.error()));
  const pcp::PrimIndex& index = s.cache.entry(prim);
  pcp::CompositionReadGuard read(s.graph);

  std::vector<sdf::ListOp<Path>> ops;  // strongest first
  std::vector<PendingError> pending;
  std::unordered_set<Path> deleted;
  bool stronger_explicit = false;
  uint32_t node = pcp::kNoNode;
  Path anchor;
  for (const pcp::PrimStackEntry& e : index.prim_stack) {
    const pcp::SiteEntry& site = index.graph.sites[e.node];
    if (!site.active()) continue;
    auto layer = read.layer(e.layer_id);
    if (!layer) continue;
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
    if (v.is<VT::ValueBlock>()) break;
    sdf::ListOp<Path> op;
    if (const auto* vec = v.get<VT::PathVec>()) {
      op.is_explicit = true;
      op.explicit_items = *vec;
      unique_paths(op.explicit_items, false);
    } else if (const auto* list = v.get<VT::PathListOp>()) {
      op = *list;
    } else {
      continue;
    }
    const bool report = !stronger_explicit;
    const pcp::GraphNode& g = index.graph.node(e.node);
    const Path arc_root = g.parent == pcp::kNoNode ? Path::absolute_root() : index.graph.sites[g.parent].path;
    auto map_list = [&](std::vector<Path>& items, bool reports) {
      std::vector<Path> out;
      for (const Path& item : items) {
        Path absolute = item.make_absolute(anchor);
        std::optional<Path> mapped = absolute.is_empty()
                                         ? std::nullopt
                                         : g.map_to_root.map_path(absolute.strip_all_variant_selections(),
                                                                  pcp::MapDirection::SourceToTarget, true);
        if (!mapped) {
          if (reports && report)
            pending.push_back({std::nullopt, absolute, anchor, arc_root, e.layer_id, g.arc});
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
    map_list(op.deleted_items, false);
    map_list(op.ordered_items, false);
    unique_paths(op.explicit_items, false);
    unique_paths(op.prepended_items, false);
    unique_paths(op.appended_items, true);
    unique_paths(op.deleted_items, false);
    for (const Path& p : op.deleted_items) deleted.insert(p);
    if (op.is_explicit) stronger_explicit = true;
    ops.push_back(std::move(op));
  }
  for (auto it = ops.rbegin(); it != ops.rend(); ++it) apply_op(result, *it);

  pcp::CompositionErrorSet errors;
  for (PendingError& p : pending) {
    if (p.mapped && deleted.contains(*p.mapped)) continue;
    pcp::push_unique_composition_error(
        errors, pcp::CompositionError::InvalidExternalTargetPath{is_connection, p.target, p.anchor,
                                                                 s.graph.layer_identifier(p.layer), p.arc,
                                                                 p.arc_root, composing_prim});
  }
  if (reroot)
    for (Path& p : result)
      if (auto back = p.replace_prefix(reroot->second, reroot->first)) p = std::move(*back);
  pcp::insert_composition_errors(s.cache.pass_errors, std::move(errors));
  return result;
}

}  // namespace objects

namespace composition {
namespace {

std::expected<std::vector<Path>, Error> read_path_list(Stage& stage, const Path& path,
                                                       std::string_view field) {
  using R = std::vector<Path>;
  const Path prim = objects::split_object(path).prim;
  return access<R>(stage, prim, [&](Step& s) -> std::expected<R, StageError> {
    auto in = objects::populated(s, prim);
    if (!in) return std::unexpected(std::move(in.error()));
    if (!*in || objects::is_prototype_root(s, prim)) return R{};
    return objects::compose_path_list_field(s, path, field);
  });
}

}  // namespace

std::expected<std::vector<Path>, Error> read_relationship_targets(const Relationship& rel) {
  Stage stage = rel.stage;
  return read_path_list(stage, rel.path, "targetPaths");
}

std::expected<std::vector<Path>, Error> read_attribute_connections(const Attribute& attr) {
  Stage stage = attr.stage;
  return read_path_list(stage, attr.path, "connectionPaths");
}

std::expected<std::vector<Path>, Error> read_forwarded_targets(const Relationship& rel) {
  using R = std::vector<Path>;
  Stage stage = rel.stage;
  const Path prim = objects::split_object(rel.path).prim;
  return access<R>(stage, prim, [&](Step& s) -> std::expected<R, StageError> {
    auto in = objects::populated(s, prim);
    if (!in) return std::unexpected(std::move(in.error()));
    if (!*in || objects::is_prototype_root(s, prim)) return R{};
    std::unordered_set<Path> visited{rel.path}, emitted;
    R out;
    auto first = objects::compose_path_list_field(s, rel.path, "targetPaths");
    if (!first) return first;
    std::vector<Path> stack(first->rbegin(), first->rend());
    while (!stack.empty()) {
      Path p = std::move(stack.back());
      stack.pop_back();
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
