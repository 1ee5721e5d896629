// Instancing keys, prototype registration and the prototype's own index.
#include "rovuvirod/usd/pcp/instancing.h"

#include <algorithm>
#include <bit>
#include <limits>
#include <unordered_set>

#include "pcp/index_cache_state.h"
#include "rovuvirod/common/error.h"

namespace rovuvirod::usd::pcp {

bool operator==(const InstanceKey& a, const InstanceKey& b) {
  if (a.nodes.size() != b.nodes.size()) return false;
  for (size_t i = 0; i < a.nodes.size(); ++i) {
    const InstanceKeyNode& x = a.nodes[i];
    const InstanceKeyNode& y = b.nodes[i];
    if (x.arc != y.arc || x.layer_stack != y.layer_stack || x.site != y.site ||
        std::bit_cast<uint64_t>(x.offset) != std::bit_cast<uint64_t>(y.offset) ||
        std::bit_cast<uint64_t>(x.scale) != std::bit_cast<uint64_t>(y.scale))
      return false;
  }
  return a.variant_selections == b.variant_selections && a.load_rules == b.load_rules && a.mask == b.mask;
}

size_t InstanceKeyHash::operator()(const InstanceKey& key) const noexcept {
  size_t h = key.nodes.size();
  auto mix = [&](size_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
  for (const InstanceKeyNode& n : key.nodes) {
    mix(static_cast<size_t>(n.arc));
    mix(n.layer_stack);
    mix(std::hash<std::string>{}(n.site));
    mix(std::bit_cast<uint64_t>(n.offset));
    mix(std::bit_cast<uint64_t>(n.scale));
  }
  for (const auto& [set, selection] : key.variant_selections) {
    mix(std::hash<std::string>{}(set));
    mix(std::hash<std::string>{}(selection));
  }
  for (const auto& [path, rule] : key.load_rules) {
    mix(path.hash());
    mix(rule);
  }
  for (const Path& path : key.mask) mix(path.hash());
  return h;
}

std::vector<Path> IndexCache::retire_affected_prototypes(const std::vector<Path>& changed) {
  state_->prototype_answers = {};
  // Closure over prototypes: those on or under a visited path, and those
  // serving instances on or under it.
  std::unordered_set<Path> visited;
  std::vector<Path> stack(changed.begin(), changed.end());
  auto collect = [&](const Path& p) {
    if (visited.insert(p).second) stack.push_back(p);
  };
  while (!stack.empty()) {
    const Path p = std::move(stack.back());
    stack.pop_back();
    for (std::optional<Path> a = p; a; a = a->parent()) {
      if (auto it = state_->prototype_roots.find(*a); it != state_->prototype_roots.end() && it->second)
        collect(*a);
      if (auto it = state_->instance_table.find(*a); it != state_->instance_table.end()) collect(it->second);
    }
    for (const auto& [root, record] : state_->prototype_roots)
      if (record && path_covers(p.str(), root.str())) collect(root);
    for (const auto& [instance, root] : state_->instance_table)
      if (path_covers(p.str(), instance.str())) collect(root);
  }

  std::vector<PrototypeRequest> requests;
  for (const Path& root : visited) {
    auto it = state_->prototype_roots.find(root);
    if (it == state_->prototype_roots.end() || !it->second) continue;
    PrototypeRecord record = std::move(*it->second);
    state_->prototype_roots.erase(it);
    for (const Path& instance : record.instances) state_->instance_table.erase(instance);
    state_->instance_keys.erase(record.key);
    state_->retired_prototypes.insert_or_assign(record.key, std::pair{root, record.number});
    requests.push_back({std::nullopt, std::move(record.instances), root});
  }
  std::sort(requests.begin(), requests.end(),
            [](const PrototypeRequest& a, const PrototypeRequest& b) { return a.path.str() < b.path.str(); });

  std::vector<Path> out;
  std::vector<Path> roots;
  for (const PrototypeRequest& r : requests) {
    out.push_back(r.path);
    roots.push_back(r.path);
  }
  for (const PrototypeRequest& r : requests) out.insert(out.end(), r.instances.begin(), r.instances.end());
  (void)drop_prim_subtrees(roots);

  for (PrototypeRequest& r : requests) {
    if (auto known = state_->prototype_request_index.find(r.path);
        known != state_->prototype_request_index.end()) {
      PrototypeRequest& old = state_->prototype_requests[known->second];
      for (Path& instance : r.instances)
        if (std::find(old.instances.begin(), old.instances.end(), instance) == old.instances.end())
          old.instances.push_back(std::move(instance));
      old.served_epoch.reset();  // none is the earliest: served again
    } else {
      state_->prototype_request_index.emplace(r.path, state_->prototype_requests.size());
      state_->prototype_requests.push_back(std::move(r));
    }
  }
  return out;
}

std::vector<Path> IndexCache::drop_changed_subtrees(std::vector<Path> changed) {
  if (changed.empty()) return changed;
  std::vector<Path> retired = retire_affected_prototypes(changed);
  (void)drop_prim_subtrees(changed);
  changed.insert(changed.end(), retired.begin(), retired.end());
  return changed;
}

namespace instancing {
namespace {

// Maps that reach the instance reach the prototype root instead.
MapFunction retarget(const MapFunction& m, const Path& from, const Path& to) {
  if (m.is_identity()) return MapFunction::make(from, to, false, m.offset(), m.scale());
  bool applies = false;
  for (const auto& pair : m.pairs()) applies = applies || path_covers(from.str(), pair.second.str());
  if (!applies) return m;
  std::vector<std::pair<Path, Path>> pairs;
  pairs.reserve(m.pairs().size());
  for (const auto& [source, target] : m.pairs()) {
    std::optional<Path> moved = replace_path_prefix(target, from, to);
    pairs.emplace_back(source, moved && path_covers(from.str(), target.str()) ? *moved : target);
  }
  return MapFunction::make(std::move(pairs), m.has_root_identity(), m.offset(), m.scale());
}

}  // namespace

std::vector<std::pair<std::string, std::string>> variant_selections_of(const PrimIndex& index) {
  std::vector<std::pair<std::string, std::string>> out;
  const PrimGraph& g = index.graph;
  for (uint32_t n : g.order()) {
    if (g.sites[n].inert()) continue;
    std::string_view text = g.sites[n].path.str();
    if (!text.ends_with('}')) continue;
    const size_t open = text.rfind('{');
    const size_t eq = text.find('=', open);
    if (open == std::string_view::npos || eq == std::string_view::npos) continue;
    std::string set(text.substr(open + 1, eq - open - 1));
    std::string selection(text.substr(eq + 1, text.size() - eq - 2));
    bool known = false;
    for (const auto& p : out) known = known || p.first == set;
    if (!known) out.emplace_back(std::move(set), std::move(selection));
  }
  std::sort(out.begin(), out.end());  // one pair per set
  return out;
}

void minimise_load_rules(std::map<Path, uint8_t>& rules) {
  LoadRules whole;
  whole.rules = rules;
  std::map<Path, uint8_t> recorded;
  for (const auto& [path, rule] : whole.rules) recorded.emplace(path, whole.load_state(path));
  std::vector<Path> keys;
  for (const auto& [path, rule] : whole.rules) keys.push_back(path);
  for (const Path& k : keys) {
    auto it = whole.rules.find(k);
    ROVU_CHECK(it != whole.rules.end(), "a candidate is an authored entry");
    const uint8_t rule = it->second;
    whole.rules.erase(it);
    bool needed = whole.load_state(k) != recorded.at(k);
    if (!needed)
      for (std::optional<Path> a = k.parent(); a; a = a->parent())
        if (whole.rules.contains(*a)) {
          needed = whole.load_state(*a) != recorded.at(*a);
          break;
        }
    if (needed) whole.rules.emplace(k, rule);
  }
  rules = std::move(whole.rules);
}

InstanceKey make_instance_key(const IndexCache& cache, const Path& instance, const PrimIndex& index) {
  InstanceKey key;
  IndexCache::PrototypeScope scope = cache.prototype_scope_of(instance);
  key.load_rules.emplace(Path::absolute_root(), scope.load_rules->load_state(scope.path));
  for (const auto& [path, rule] : scope.load_rules->rules)
    if (path != scope.path && path_covers(scope.path.str(), path.str()))
      if (auto moved = replace_path_prefix(path, scope.path, Path::absolute_root()))
        key.load_rules.emplace(std::move(*moved), rule);

  minimise_load_rules(key.load_rules);

  // The population mask of the subtree in its scope, re-rooted.
  if (sdf::path_list_includes(*scope.population_mask, scope.path, true)) {
    key.mask = {Path::absolute_root()};
  } else {
    for (const Path& m : *scope.population_mask)
      if (path_covers(scope.path.str(), m.str()))
        if (auto moved = replace_path_prefix(m, scope.path, Path::absolute_root()))
          key.mask.push_back(*moved);
  }

  const PrimGraph& g = index.graph;
  if (g.root() != kNoNode) {
    const size_t depth = instance.prim_depth();
    const NodeMarks ancestral = g.node_depth_table(depth, depth);
    bool payload = false;
    for (uint32_t n = 0; n < g.size(); ++n) payload = payload || g.node(n).arc == ArcKind::Payload;
    std::vector<uint32_t> stack{g.root()};
    while (!stack.empty()) {
      const uint32_t n = stack.back();
      stack.pop_back();
      const SiteEntry& site = g.sites[n];
      if (site.culled()) continue;
      const bool contributes = !ancestral[n] && site.active() && site.has_specs != 0;
      if (contributes) {
        const MapFunction& m = g.node(n).map_to_root;
        key.nodes.push_back(
            {std::string(site.path.str()), m.offset(), m.scale(), g.node(n).layer_stack, g.node(n).arc});
        if (!payload) continue;
      }
      const size_t mark = stack.size();
      for (uint32_t c = g.node(n).first_child; c != kNoNode; c = g.node(c).next_sibling) stack.push_back(c);
      std::reverse(stack.begin() + static_cast<std::ptrdiff_t>(mark), stack.end());
    }
  }
  key.variant_selections = variant_selections_of(index);
  return key;
}

common::Expected<Path, StageError> prototype_for_instance(IndexCache& cache, const LayerGraph& graph,
                                                          const Path& instance) {
  if (auto known = cache.state().prototype_answers.served.find(instance);
      known != cache.state().prototype_answers.served.end())
    return known->second;
  auto mapped = map_to_prototype(cache, graph, instance);
  if (!mapped) return mapped;
  const Path inst = std::move(*mapped);
  if (auto r = cache.ensure_prim_index(graph, inst); !r) return std::unexpected(std::move(r.error()));
  const IndexCacheEntry* entry = cache.find_entry(inst);
  // Not composed yet (a layer it needs is still loading): nothing serves it.
  if (entry == nullptr) return inst;

  InstanceKey key = make_instance_key(cache, inst, entry->prim_index);
  if (auto known = cache.state().instance_keys.find(key); known != cache.state().instance_keys.end()) {
    const Path root = known->second;
    cache.state().prototype_answers.served.emplace(instance, root);
    auto served = cache.state().instance_table.find(inst);
    if (served != cache.state().instance_table.end() && served->second == root) return root;
    auto record = cache.state().prototype_roots.find(root);
    ROVU_CHECK(record != cache.state().prototype_roots.end() && record->second,
               "key index points to a prototype");
    record->second->instances.push_back(inst);
    cache.state().instance_table[inst] = root;
    return root;
  }

  uint64_t number = 0;
  Path root;
  if (auto retired = cache.state().retired_prototypes.find(key);
      retired != cache.state().retired_prototypes.end()) {
    // A prototype retired after a change comes back under its old name.
    root = retired->second.first;
    number = retired->second.second;
    cache.state().retired_prototypes.erase(retired);
  } else {
    ROVU_CHECK(cache.state().prototype_counter != std::numeric_limits<uint64_t>::max(),
               "prototype counter exhausted");
    number = ++cache.state().prototype_counter;
    root = Path::from_text_unchecked("/__Prototype_" + std::to_string(number));
  }
  PrototypeRecord record;
  record.key = key;
  record.load_rules.rules = key.load_rules;
  record.instances = {inst};
  record.number = number;
  cache.state().prototype_roots[root] = std::move(record);
  cache.state().prototype_roots.try_emplace(Path::absolute_root(), std::nullopt);
  cache.state().instance_table[inst] = root;
  cache.state().instance_keys.emplace(std::move(key), root);

  // The prototype's index: the instance's, with what the instance got from
  // its ancestors inert and every map that reached the instance reaching
  // the prototype root.
  PrimIndex index = entry->prim_index.clone();
  CompositionErrorSet errors = entry->errors();
  const size_t depth = inst.prim_depth();
  const NodeMarks ancestral = index.graph.node_depth_table(depth, depth);
  uint64_t copies = 0;
  NodeStorage& nodes = index.graph.mutable_nodes(copies);
  for (uint32_t n = 0; n < nodes.node_records.size(); ++n) {
    if (ancestral[n]) index.graph.sites[n].site_flags |= kSiteInert;
    GraphNode& node = nodes.node_records[n];
    node.map_to_parent = retarget(node.map_to_parent, inst, root);
    node.map_to_root = retarget(node.map_to_root, inst, root);
  }
  for (CulledNodeRecord& c : index.culled_nodes) c.map_to_root = retarget(c.map_to_root, inst, root);
  cache.state().copied_node_total += copies;
  cache.store_prim_index(graph, root, std::move(index), EntryFlags{}.pack(), std::move(errors), {});
  cache.state().prototype_answers.served.emplace(instance, root);
  return root;
}

common::Expected<Path, StageError> map_to_prototype(IndexCache& cache, const LayerGraph& graph,
                                                    const Path& path, const IndexCacheEntry* own) {
  // An indexed prim with no instance at or above it maps to itself: its
  // ancestors were indexed before it and passed their flags down.
  if (own != nullptr && own->in_instance == 0) return path;
  if (auto known = cache.state().prototype_answers.mapped.find(path);
      known != cache.state().prototype_answers.mapped.end())
    return known->second;
  // Nor does a prim whose parent is such a prim (a child listed before its
  // own index is made): only the ancestors decide where a path maps.
  if (std::optional<Path> parent = cache.parent_of(path); parent && !parent->is_absolute_root())
    if (const IndexCacheEntry* e = cache.find_entry(*parent); e != nullptr && e->in_instance == 0) {
      // An indexed prim here is an instance: every read of it asks again.
      if (own != nullptr) cache.state().prototype_answers.mapped.emplace(path, path);
      return path;
    }
  Path current = path;
  // Each step moves the path into a prototype; prototypes nest only as deep
  // as the path is.
  for (size_t steps = 0; steps <= path.prim_depth(); ++steps) {
    std::vector<Path> ancestors;
    for (std::optional<Path> p = current.parent(); p && !p->is_absolute_root(); p = p->parent())
      ancestors.push_back(*p);
    bool moved = false;
    for (auto it = ancestors.rbegin(); it != ancestors.rend() && !moved; ++it) {
      if (auto r = cache.ensure_prim_index(graph, *it); !r) return std::unexpected(std::move(r.error()));
      const IndexCacheEntry* e = cache.find_entry(*it);
      if (e == nullptr || e->instance_state != InstanceState::Instance) continue;
      auto root = prototype_for_instance(cache, graph, *it);
      if (!root) return root;
      if (*root == *it) return current;  // not served yet
      if (auto next = replace_path_prefix(current, *it, *root)) {
        current = std::move(*next);
        moved = true;
      }
    }
    if (!moved) break;
  }
  if (!current.same_record(path)) cache.state().prototype_answers.mapped.emplace(path, current);
  return current;
}

}  // namespace instancing
}  // namespace rovuvirod::usd::pcp
