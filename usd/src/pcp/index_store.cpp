// Filing of computed prim indexes with what they depend on, and the change
// records and invalidation that undo it.
#include <algorithm>
#include <array>
#include <limits>
#include <span>
#include <unordered_set>
#include <utility>

#include "pcp/index_cache_state.h"
#include "pcp/layer_graph_state.h"
#include "rovuvirod/common/error.h"
#include "rovuvirod/usd/pcp/index_cache.h"

namespace rovuvirod::usd::pcp {
namespace {

// Removes the prim from the set at key; the key goes when its set empties.
template <class Map, class Key>
void remove_from(Map& map, const Key& key, const Path& prim) {
  // A key that isn't in the map is left alone, so callers may pass keys whose entry has already
  // gone.
  auto it = map.find(key);
  if (it == map.end()) return;
  it->second.erase(prim);
  if (it->second.empty()) map.erase(it);
}

// Removes every listed prim from a site's list; the site, and then the
// stack's table, go when they empty. True when the site keeps a list.
bool remove_from_site(std::unordered_map<uint32_t, PathTable<std::vector<Path>>>& sites_by_stack,
                      const DependencyPair& pair, const auto& is_removed) {
  // The pair is (layer stack id, site path). The result is also false when there was no list to
  // begin with, so false means that no list remains for the site, not that something was removed.
  auto table = sites_by_stack.find(pair.first);
  if (table == sites_by_stack.end()) return false;
  std::vector<Path>* list = table->second.find(pair.second);
  if (list == nullptr) return false;
  // The predicate may match many prims, which lets invalidate_paths clear a whole batch from the
  // list in one pass.
  std::erase_if(*list, is_removed);
  if (!list->empty()) return true;
  table->second.remove_value(pair.second);
  if (table->second.valued_count() == 0) sites_by_stack.erase(table);
  return false;
}

}  // namespace

const CompositionErrorSet IndexCacheEntry::kNoErrors;
const IndexCacheEntry::ErrorGroups IndexCacheEntry::kNoGroups;

// Errors and error groups live behind `rare_`, which is null for an entry that never had any. The
// copy gets its own Rare, so changing the groups of one entry never shows in the other.
IndexCacheEntry::IndexCacheEntry(const IndexCacheEntry& other)
    : prim_index(other.prim_index),
      in_instance(other.in_instance),
      instance_depth(other.instance_depth),
      clips_in_scope(other.clips_in_scope),
      instance_state(other.instance_state),
      revision(other.revision),
      rare_(other.rare_ ? std::make_unique<Rare>(*other.rare_) : nullptr) {}

IndexCacheEntry& IndexCacheEntry::operator=(const IndexCacheEntry& other) {
  // The copy is finished before this entry is touched and is then moved in, so a failed allocation
  // leaves the entry as it was.
  if (this != &other) *this = IndexCacheEntry(other);
  return *this;
}

void IndexCacheEntry::set_errors(CompositionErrorSet errors) {
  // An entry without a Rare already reads as having no errors, so storing an empty set allocates
  // nothing. Once a Rare exists, an empty set does overwrite the old one, which is how errors are
  // cleared.
  if (!rare_ && errors.empty()) return;
  if (!rare_) rare_ = std::make_unique<Rare>();
  rare_->errors = std::move(errors);
}

void IndexCacheEntry::set_property_errors(CompositionErrorSet errors) {
  if (!rare_ && errors.empty()) return;
  if (!rare_) rare_ = std::make_unique<Rare>();
  rare_->property_errors = std::move(errors);
}

IndexCacheEntry::ErrorGroups& IndexCacheEntry::mutable_error_groups() {
  // Allocates even if the caller only looks. Callers that may find nothing to change should test
  // error_groups() first, as stamp_revision does.
  if (!rare_) rare_ = std::make_unique<Rare>();
  return rare_->error_groups;
}

// Lists distinct ids in the order the node numbers first reach them, leaving out 0, the id that
// store_prim_index treats as the root stack. Nodes on stacks 0, 3, 5, 3 give {3, 5}.
std::vector<uint32_t> collect_layer_stack_ids(const PrimIndex& index) {
  std::vector<uint32_t> out;
  const PrimGraph& g = index.graph;
  for (uint32_t n = 0; n < g.size(); ++n) {
    uint32_t id = g.node(n).layer_stack;
    if (id != 0 && std::find(out.begin(), out.end(), id) == out.end()) out.push_back(id);
  }
  return out;
}

namespace {

// Calls f(id) for each id collect_layer_stack_ids lists, in its order. Most
// indexes reach a stack or two besides the root's: those take no list.
template <class F>
void for_each_layer_stack_id(const PrimIndex& index, F&& f) {
  // Distinct ids collect here and f runs only once the scan is over. When a ninth distinct id
  // turns up the scan is given up and the full list is used instead; as f has not run yet, no id
  // is passed to it twice.
  std::array<uint32_t, 8> ids;
  size_t count = 0;
  const PrimGraph& g = index.graph;
  for (uint32_t n = 0; n < g.size(); ++n) {
    const uint32_t id = g.node(n).layer_stack;
    if (id == 0 || std::find(ids.begin(), ids.begin() + count, id) != ids.begin() + count) continue;
    if (count == ids.size()) {
      for (uint32_t each : collect_layer_stack_ids(index)) f(each);
      return;
    }
    ids[count++] = id;
  }
  for (size_t i = 0; i < count; ++i) f(ids[i]);
}

}  // namespace

// Replaces whatever was filed for the prim: the old dependencies are forgotten, the new ones are
// gathered from the graph, the culled nodes and the variable uses, and both directions of the
// tables are filled before the entry goes in. Returns true when a change record was waiting for
// the path.
bool IndexCache::store_prim_index(const LayerGraph& graph, const Path& path, PrimIndex index, uint64_t flags,
                                  CompositionErrorSet errors, VariableUses variable_uses,
                                  const Path* parent) {
  // The new index's stacks are counted before take_change_record releases those of the dropped
  // one. A stack used by both goes 1, 2, 1; in the other order it would reach 0, lose its count
  // and be reported as released.
  for_each_layer_stack_id(index, [&](uint32_t id) { ++state_->layer_stack_uses[id]; });
  const bool had_record = take_change_record(path);

  // forget_prim_dependencies leaves the site lists to its caller, so the prim is taken out of them
  // here. Otherwise a site read both before and after would list the prim twice.
  if (auto old = forget_prim_dependencies(path))
    for (const DependencyPair& pair : *old)
      remove_from_site(state_->sites_by_stack, pair, [&](const Path& p) { return p == path; });
  // Marked filed before any table takes the prim, so that a filing cut short
  // is still forgotten in full.
  const uint32_t slot = state_->filed_prims.acquire(path);
  // The slot is acquired after the old one was released above. It is the prim's key in
  // `indexed_prims`, `root_stack_prims`, `sites_by_prim` and `stacks_by_prim`, while the remaining
  // tables use the path.
  state_->indexed_prims.insert(slot);

  // The sites the index reads, each pair once.
  std::vector<DependencyPair> pairs;
  // The stacks it reaches and those its variables were read in: most
  // indexes have a few, listed in place; a vector takes them past those.
  std::array<uint32_t, 8> few_ids;
  size_t few_count = 0;
  std::vector<uint32_t> many_ids;
  // The first eight ids go into the array. The ninth copies those eight to the vector, and from
  // then on the vector alone is complete and the array is stale. Duplicates are let in here and
  // removed after sorting.
  auto add_stack = [&](uint32_t id) {
    if (many_ids.empty() && few_count < few_ids.size()) {
      few_ids[few_count++] = id;
      return;
    }
    if (many_ids.empty()) many_ids.assign(few_ids.begin(), few_ids.end());
    many_ids.push_back(id);
  };
  bool root_stack = false;
  // Id 0 from a node or culled record is kept as a flag and ends up in `root_stack_prims`, not in
  // the stack list.
  auto note = [&](uint32_t id) {
    if (id == 0)
      root_stack = true;
    else
      add_stack(id);
  };
  // A linear search keeps the pairs unique, so the prim is added to a site's list once however
  // many nodes read that site.
  auto record = [&](uint32_t id, const Path& site) {
    for (const DependencyPair& p : pairs)
      if (p.first == id && p.second == site) return;
    pairs.emplace_back(id, site);
  };
  const PrimGraph& g = index.graph;
  for (uint32_t n : g.order()) {
    const GraphNode& node = g.node(n);
    // An inert node counts as a dependency only when it carries kKeepWhenInert; otherwise neither
    // its stack nor its site is filed.
    if (g.sites[n].inert() && (node.node_flags & kKeepWhenInert) == 0) continue;
    note(node.layer_stack);
    // The root node at the prim's own path is not paired, so `sites_by_stack` doesn't show a prim
    // as a reader of itself through that node. Its stack has still been noted above.
    if (!(node.arc == ArcKind::Root && g.sites[n].path == path)) record(node.layer_stack, g.sites[n].path);
  }
  // Culled nodes are filed without an inert test. They are held apart from the graph's nodes, so
  // the loop above doesn't cover them.
  for (const CulledNodeRecord& c : index.culled_nodes) {
    note(c.layer_stack);
    record(c.layer_stack, c.site_path);
  }
  for (const DependencyPair& p : pairs) {
    std::vector<Path>& list = state_->sites_by_stack[p.first].value_or_insert(p.second, {});
    list.push_back(path);
  }
  if (root_stack) state_->root_stack_prims.insert(slot);
  // Variables may be read in a stack that no node reached, so the id is added to the prim's stacks
  // too: forget_prim_dependencies finds the entries of `variable_uses_by_stack` through that list.
  // The id bypasses `note`, so a 0 here is listed like any other and doesn't mark the prim as a
  // root stack user.
  for (auto& [id, names] : variable_uses) {
    add_stack(id);
    state_->variable_uses_by_stack[id][path] = std::move(names);
  }
  std::span<uint32_t> stack_ids;
  // The span views whichever local container is complete, and sorting and deduplicating happen in
  // place: 5, 2, 5 becomes 2, 5, 5 and then 2, 5. StackIds is built from it below, while the
  // container is still alive.
  if (few_count != 0) {  // the first ids listed are among the few
    stack_ids =
        many_ids.empty() ? std::span<uint32_t>(few_ids.data(), few_count) : std::span<uint32_t>(many_ids);
    std::sort(stack_ids.begin(), stack_ids.end());
    stack_ids = stack_ids.first(
        static_cast<size_t>(std::unique(stack_ids.begin(), stack_ids.end()) - stack_ids.begin()));
  }

  std::set<std::string> identifiers;
  std::set<uint32_t> layers;
  // Layer ids recorded for identifiers are turned into their text first, so an identifier known
  // both as text and by id is filed once.
  if (g.dependencies) {
    identifiers.insert(g.dependencies->identifiers.begin(), g.dependencies->identifiers.end());
    for (uint32_t id : g.dependencies->identifier_layer_ids) identifiers.insert(graph.identifier_text(id));
    layers.insert(g.dependencies->layer_ids.begin(), g.dependencies->layer_ids.end());
  }
  // These tables go from dependency to prim; `identifiers_by_prim` and `layers_by_prim` below go
  // the other way. Both directions must hold the same facts, because forgetting a prim walks its
  // own lists to find what to erase here.
  for (const std::string& t : identifiers) state_->prims_by_identifier[t].insert(path);
  for (uint32_t id : layers) state_->prims_by_layer[id].insert(path);

  // A prim that reads only its own site (most do) keeps no list.
  if (!pairs.empty()) state_->sites_by_prim.assign(slot, std::move(pairs));
  if (!stack_ids.empty()) state_->stacks_by_prim.assign(slot, StackIds(stack_ids));
  if (!identifiers.empty()) state_->identifiers_by_prim[path] = std::move(identifiers);
  if (!layers.empty()) state_->layers_by_prim[path] = std::move(layers);

  // Revisions must keep rising for a comparison to mean anything, so the counter stops with an
  // error instead of wrapping round to 0.
  ROVU_CHECK(state_->prim_revision != std::numeric_limits<uint64_t>::max(),
             "prim revision counter exhausted");
  ++state_->prim_revision;
  const EntryFlags f = EntryFlags::unpack(flags);
  IndexCacheEntry entry;
  // `g` refers into `index`, so the move has to wait until everything has been read from the
  // graph.
  entry.prim_index = std::move(index);
  // Tested before the errors are moved away. The flag is only ever raised here; storing an index
  // without errors doesn't lower it.
  if (!errors.empty()) state_->entry_errors_stored = true;
  entry.set_errors(std::move(errors));
  entry.revision = state_->prim_revision;
  entry.in_instance = f.in_instance;
  entry.instance_depth = f.instance_depth;
  entry.clips_in_scope = f.clips_in_scope ? 1 : 0;
  state_->prim_table.insert(path, std::move(entry), parent);
  return had_record;
}

// ---- change records ---------------------------------------------------------------------------

std::optional<IndexCacheEntry> IndexCache::take_prim_index(const Path& path) {
  // Only the entry leaves. The prim's dependencies and its stack use counts stay, and no change
  // record is made, unlike in drop_prim_subtrees.
  return state_->prim_table.remove_value(path);
}

// The record takes over the stack uses of the dropped index: the counts aren't lowered here but
// when take_change_record consumes the record. A stack that the recomputed index uses again is
// therefore not released in between. Identifiers of layers that failed to load are queued for
// apply_identifier_queue.
void IndexCache::collect_changed_ids(const Path& path, const IndexCacheEntry& dropped) {
  ChangeRecord r;
  r.layer_stacks = collect_layer_stack_ids(dropped.prim_index);
  for (const CompositionError& e : dropped.errors().errors) {
    if (const auto* u = std::get_if<CompositionError::UnresolvedLayer>(&e.v))
      state_->identifier_queue.push_back(u->asset_path);
    else if (const auto* m = std::get_if<CompositionError::MalformedLayer>(&e.v))
      state_->identifier_queue.push_back(m->asset_path);
  }
  state_->change_records.insert(path, std::move(r));
}

void IndexCache::release_layer_stacks(const std::vector<uint32_t>& ids) {
  for (uint32_t id : ids) {
    auto it = state_->layer_stack_uses.find(id);
    // An id without a count is skipped, so the decrement below can't wrap below zero.
    if (it == state_->layer_stack_uses.end()) continue;
    // Reaching zero only drops the count and signals that a stack went stale; the stack itself is
    // not freed here.
    if (--it->second == 0) {
      state_->layer_stack_uses.erase(it);
      state_->layer_stack_released = true;
      ++state_->stale_stack_count;
    }
  }
}

bool IndexCache::take_change_record(const Path& path) {
  // The record is removed before its stacks are released, so its uses can't be given back twice.
  std::optional<ChangeRecord> r = state_->change_records.remove_value(path);
  if (!r) return false;
  release_layer_stacks(r->layer_stacks);
  return true;
}

void IndexCache::set_record_message(const Path& path, std::string text) {
  // A message is kept only while a change record exists for the path; otherwise the text is
  // dropped. The epoch notes which recheck it belongs to.
  if (ChangeRecord* r = state_->change_records.find(path)) {
    r->message = std::move(text);
    r->epoch = state_->recheck_epoch;
  }
}

std::vector<std::pair<Path, ChangeRecord>> IndexCache::drain_change_records(const Path& path) {
  // Without a record at the path itself, records further down are left in place. The use counts of
  // the returned records are still raised, so whoever takes them also takes on releasing their
  // stacks.
  if (state_->change_records.get(path) == nullptr) return {};
  return state_->change_records.drain_subtree(path);
}

// Undoes the filing, except for the site lists, which the caller clears using the returned pairs.
// No value means the prim was not filed; an empty vector means it was filed but had no pairs.
std::optional<std::vector<DependencyPair>> IndexCache::forget_prim_dependencies(const Path& prim) {
  // Every table below is filed after `indexed_prims`: a prim not in it (one
  // indexed for the first time) has nothing to forget.
  const uint32_t slot = state_->filed_prims.find(prim);
  // The slot found is not checked first: for an unfiled prim, erase must simply report that
  // nothing was there.
  if (!state_->indexed_prims.erase(slot)) return std::nullopt;
  state_->root_stack_prims.erase(slot);
  if (auto it = state_->identifiers_by_prim.find(prim); it != state_->identifiers_by_prim.end()) {
    for (const std::string& t : it->second) remove_from(state_->prims_by_identifier, t, prim);
    state_->identifiers_by_prim.erase(it);
  }
  if (auto it = state_->layers_by_prim.find(prim); it != state_->layers_by_prim.end()) {
    for (uint32_t id : it->second) remove_from(state_->prims_by_layer, id, prim);
    state_->layers_by_prim.erase(it);
  }
  // The list covers the stacks of the nodes as well as those where variables were read, so many
  // ids have no variable table and are passed over.
  if (const std::optional<StackIds> ids = state_->stacks_by_prim.take(slot))
    for (uint32_t id : *ids) {
      if (auto uses = state_->variable_uses_by_stack.find(id); uses != state_->variable_uses_by_stack.end()) {
        uses->second.erase(prim);
        if (uses->second.empty()) state_->variable_uses_by_stack.erase(uses);
      }
    }
  std::optional<std::vector<DependencyPair>> pairs = state_->sites_by_prim.take(slot);
  // The slot is given up last, after the tables keyed by it have let go of it, so nothing stays
  // filed under a number that no longer belongs to this prim.
  state_->filed_prims.release(prim);
  return pairs ? std::move(pairs) : std::optional<std::vector<DependencyPair>>(std::in_place);
}

// Site lists are cleared in batches. If A and B are being removed and both read a site listing A,
// B and C, the turn of A leaves just C, and the turn of B skips the site.
void IndexCache::invalidate_paths(const std::vector<Path>& paths) {
  if (paths.empty()) return;
  state_->prototype_answers = {};
  const PathSet removed(paths.begin(), paths.end());
  std::set<std::pair<uint32_t, Path>> seen;
  for (const Path& prim : paths) {
    auto pairs = forget_prim_dependencies(prim);
    if (!pairs) continue;
    for (const DependencyPair& pair : *pairs) {
      // Only pairs whose list survived are remembered. Where the list went altogether,
      // remove_from_site returns after a lookup anyway.
      if (seen.contains(pair)) continue;
      if (remove_from_site(state_->sites_by_stack, pair, [&](const Path& p) { return removed.contains(p); }))
        seen.insert(pair);
    }
  }
}

}  // namespace rovuvirod::usd::pcp

namespace rovuvirod::usd::pcp {
namespace {

// The identifier of the layer an unresolved or malformed layer error names.
const std::string* failed_layer_of(const CompositionError& e) {
  // Covers the same two error kinds that collect_changed_ids queues, so queued identifiers can be
  // matched against stored errors. The pointer is into the error and is valid only as long as it
  // is.
  if (const auto* u = std::get_if<CompositionError::UnresolvedLayer>(&e.v)) return &u->asset_path;
  if (const auto* m = std::get_if<CompositionError::MalformedLayer>(&e.v)) return &m->asset_path;
  return nullptr;
}

}  // namespace

// Returns the prims actually dropped, descendants included. When the given paths overlap, the
// first drain empties the shared subtree, so no prim is listed twice.
std::vector<Path> IndexCache::drop_prim_subtrees(const std::vector<Path>& paths) {
  std::vector<Path> taken;
  for (const Path& path : paths)
    for (auto& [p, entry] : state_->prim_table.drain_subtree(path)) {
      // Must come before the move below, which gives the path away.
      collect_changed_ids(p, entry);
      taken.push_back(std::move(p));
    }
  // Done once for all the prims, so that a site shared by many of them is cleaned in one pass.
  invalidate_paths(taken);
  return taken;
}

// Returns the prims whose own errors named a queued identifier. Their descendants are dropped with
// them but aren't in the result.
std::vector<Path> IndexCache::apply_identifier_queue(LayerGraph& graph) {
  std::unordered_set<std::string> identifiers;
  // Both queues are emptied as they are read, and the set merges identifiers that were queued more
  // than once.
  for (std::string& t : std::exchange(state_->identifier_queue, {})) identifiers.insert(std::move(t));
  for (std::string& t : std::exchange(state_->clips.pending_loads, {})) identifiers.insert(std::move(t));
  if (identifiers.empty()) return {};
  // Forgetting the recorded failure comes first and happens even when no prim turns out to be
  // affected.
  for (const std::string& t : identifiers) graph.state().failed_identifiers.erase(t);

  std::vector<Path> dropped;
  state_->prim_table.for_each([&](const Path& path, const IndexCacheEntry& entry) {
    for (const CompositionError& e : entry.errors().errors)
      if (const std::string* id = failed_layer_of(e); id != nullptr && identifiers.contains(*id)) {
        dropped.push_back(path);
        // Leaves the callback, not the function: one matching error is enough, and the prim is
        // listed once. Dropping waits until the walk is over, because it removes entries from the
        // table being walked.
        return;
      }
  });
  if (dropped.empty()) return dropped;

  drop_prim_subtrees(dropped);
  // Dropping the prims queued the identifiers from their errors again through collect_changed_ids.
  // Left there, they would make the next call drop the same prims once more if they failed again.
  state_->identifier_queue.clear();
  ROVU_CHECK(state_->edit_epoch != std::numeric_limits<uint64_t>::max(), "edit epoch exhausted");
  ++state_->edit_epoch;
  state_->pass_errors.clear();
  ++state_->instance_table_generation;
  state_->activity_table.clear();
  return dropped;
}

}  // namespace rovuvirod::usd::pcp

// ---- value clips and revisions ------------------------------------------------------------------

namespace rovuvirod::usd::pcp {

// Clip assets are anchored to the set's source layer, the manifest to its own layer when it has
// one. The result may repeat an identifier; the index sets absorb that.
std::vector<std::string> ClipCache::identifiers_of(const LayerGraph& graph, const ClipSet& set) {
  std::vector<std::string> out;
  for (const vt::AssetPath& a : set.asset_paths) {
    std::string_view text = effective_asset_text(a);
    if (!text.empty()) out.push_back(graph.canonical_asset_identifier(text, set.source_layer));
  }
  if (set.manifest_asset_path && !set.manifest_asset_path->empty())
    out.push_back(graph.canonical_asset_identifier(*set.manifest_asset_path,
                                                   set.manifest_layer.value_or(set.source_layer)));
  return out;
}

void ClipCache::register_clip_dependencies(const LayerGraph& graph, const Path& prim, const ClipSet& set) {
  auto& sets = prim_clip_sets[prim];
  // An unchanged set returns early, which also keeps its cached manifest data.
  if (auto it = sets.find(set.name); it != sets.end() && ClipSet::eq(it->second.set, set)) return;
  StoredClipSet stored{set, identifiers_of(graph, set)};
  // The old set must be released before the new one is registered, as both use the same key. Going
  // from {a, b} to {b, c}, releasing removes a and b, and registering then adds b and c; the other
  // way round, b would be lost.
  if (auto it = sets.find(set.name); it != sets.end()) release_clip_set(prim, it->second);
  for (const std::string& id : stored.identifiers) identifier_index[id].insert({set.name, prim});
  sets.insert_or_assign(set.name, std::move(stored));
}

// Drops cached manifest data for the users but leaves their registrations in `identifier_index`. A
// prim appears once per clip set that uses the layer, so the result can repeat it.
std::vector<Path> ClipCache::take_layer_users(const std::string& identifier) {
  auto it = identifier_index.find(identifier);
  if (it == identifier_index.end()) return {};
  std::vector<Registration> users(it->second.begin(), it->second.end());
  std::vector<Path> out;
  out.reserve(users.size());
  for (const Registration& r : users) out.push_back(r.second);
  for (const Registration& r : users) remove_clip_data(r);
  return out;
}

void ClipCache::remove_clip_data(const Registration& key) {
  auto it = manifest_cache.find(key);
  if (it == manifest_cache.end()) return;
  // The identifier is moved out before its entry is erased, because the generated layer is then
  // erased by it.
  std::string identifier = std::move(it->second.identifier);
  manifest_cache.erase(it);
  if (!identifier.empty()) generated_layers.erase(identifier);
}

void ClipCache::release_clip_set(const Path& prim, const StoredClipSet& stored) {
  const Registration key{stored.set.name, prim};
  for (const std::string& id : stored.identifiers) {
    auto it = identifier_index.find(id);
    if (it == identifier_index.end()) continue;
    // `changed` is raised only when a registration really went. The stored set itself stays in
    // `prim_clip_sets` for the caller to replace or remove.
    if (it->second.erase(key) != 0) changed = true;
    if (it->second.empty()) identifier_index.erase(it);
  }
  remove_clip_data(key);
}

std::optional<std::map<std::string, ClipCache::StoredClipSet>> ClipCache::take_prim_clip_sets(
    const Path& prim) {
  auto it = prim_clip_sets.find(prim);
  if (it == prim_clip_sets.end()) return std::nullopt;
  // Takes the sets out without unregistering them; the caller still has to call release_clip_set
  // for each, as forget_prim does.
  auto sets = std::move(it->second);
  prim_clip_sets.erase(it);
  return sets;
}

void ClipCache::forget_prim(const Path& prim) {
  pending_prims.erase(prim);
  if (auto sets = take_prim_clip_sets(prim))
    for (const auto& [name, stored] : *sets) release_clip_set(prim, stored);
}

std::vector<Path> IndexCache::invalidate_clip_users(const std::vector<std::string>& identifiers) {
  std::vector<Path> users;
  for (const std::string& id : identifiers) {
    std::vector<Path> more = state_->clips.take_layer_users(id);
    users.insert(users.end(), more.begin(), more.end());
  }
  if (users.empty()) return users;
  // A prim can come back for several identifiers or clip sets. Removing repeats avoids stamping
  // its subtree again for each.
  std::sort(users.begin(), users.end());
  users.erase(std::unique(users.begin(), users.end()), users.end());
  // No keys are passed, so the entries get new revisions but keep their error groups.
  for (const Path& p : users) invalidate_subtree(p, {});
  state_->pass_errors.clear();
  return users;
}

// Entries stay in the table; those filled at or below the path each get a new revision and lose
// the error groups named by the keys. Paths are gathered first and then looked up one by one.
void IndexCache::invalidate_subtree(const Path& path, const std::set<ErrorGroupKey>& keys) {
  std::vector<Path> filled;
  for (auto& [p, entry] : state_->prim_table.collect_subtree(path)) filled.push_back(p);
  for (const Path& p : filled) stamp_revision(p, keys);
}

void IndexCache::stamp_revision(const Path& path, const std::set<ErrorGroupKey>& keys) {
  IndexCacheEntry* entry = state_->prim_table.find(path);
  if (entry == nullptr) return;
  ROVU_CHECK(state_->prim_revision != std::numeric_limits<uint64_t>::max(),
             "prim revision counter exhausted");
  // Shares its counter with store_prim_index, so a stamped entry always has a higher revision than
  // any handed out before.
  entry->revision = ++state_->prim_revision;
  // The read-only test comes first because mutable_error_groups would allocate a Rare for an entry
  // that has none.
  if (!entry->error_groups().empty())
    for (const ErrorGroupKey& k : keys) entry->mutable_error_groups().erase(k);
}

// Queues the identifiers of the prim's clip sets for the next apply_identifier_queue; their
// registrations stay. The prim is marked pending even when it has no clip sets, until forget_prim
// clears it.
void IndexCache::enqueue_path_identifiers(const Path& prim) {
  if (auto it = state_->clips.prim_clip_sets.find(prim); it != state_->clips.prim_clip_sets.end())
    for (const auto& [name, stored] : it->second)
      state_->clips.pending_loads.insert(state_->clips.pending_loads.end(), stored.identifiers.begin(),
                                         stored.identifiers.end());
  state_->clips.pending_prims.insert(prim);
}

}  // namespace rovuvirod::usd::pcp

// ---- layer-graph upkeep --------------------------------------------------------------------------

namespace rovuvirod::usd::pcp {

// Works as a resumable search: the position moves on before the tests, so the next call continues
// after the id returned. With layers 4, 7, 9, where 4 is reached and 7 has unsaved changes, the
// first call returns 7 and the second starts at 9.
std::optional<uint32_t> next_retained_layer(RetentionFilter& filter, const CompositionReadGuard& read) {
  while (filter.at < filter.layers.size()) {
    const uint32_t id = filter.layers[filter.at++];
    if (filter.reached->contains(id) || filter.referenced->contains(id)) continue;
    std::shared_ptr<sdf::Layer> layer = read.graph().layer_data(read, id);
    // Only layers held by the host or with unsaved changes are added to `retained`. Anonymous or
    // never-saved ones are returned below without being added. A host-held id counts even if its
    // layer data is null.
    if (filter.host_held().contains(id) || (layer && layer->has_unsaved_changes())) {
      filter.retained.push_back(id);
      return id;
    }
    if (!layer) continue;
    if (layer->identifier().starts_with("anon:") || layer->saved_stamp() == 0) return id;
  }
  return std::nullopt;
}

// Removed layers leave the graph and their nodes are handed to the caller; demoted ones keep a
// node but lose their sublayer edges. Names and mutes are settled first, then nodes, then clip
// data and layer errors, since the early steps still need the nodes and the later ones the removed
// texts.
UpkeepResult drop_and_demote_layers(LayerGraph& graph, const LayerChanges& changes, IndexCache& cache) {
  UpkeepResult out;
  graph.state().recompose_pending = changes.recompose_pending;
  graph.state().retained_layer_ids = changes.retained;
  const auto& removed = changes.removed;
  const auto& demoted = changes.demoted;

  if (!removed.empty() || !demoted.empty()) {
    // Texts that named removed layers; muted ones keep theirs as aliases.
    std::unordered_map<uint32_t, std::vector<std::string>> aliases;
    for (auto it = graph.state().identifier_ids.begin(); it != graph.state().identifier_ids.end();) {
      if (!removed.contains(it->second)) {
        ++it;
        continue;
      }
      // Only identifier texts are reported. Resolved paths, handled in the next loop, can become
      // aliases but aren't added to the result.
      out.removed_texts.push_back(it->first);
      if (graph.state().muted_layer_ids.contains(it->second)) aliases[it->second].push_back(it->first);
      it = graph.state().identifier_ids.erase(it);
    }
    for (auto it = graph.state().resolved_path_ids.begin(); it != graph.state().resolved_path_ids.end();) {
      if (!removed.contains(it->second)) {
        ++it;
        continue;
      }
      if (graph.state().muted_layer_ids.contains(it->second)) aliases[it->second].push_back(it->first);
      it = graph.state().resolved_path_ids.erase(it);
    }
    std::erase_if(graph.state().order, [&](uint32_t id) { return removed.contains(id); });
    for (uint32_t id : removed) graph.state().demoted_layer_ids.erase(id);
    for (uint32_t id : removed) {
      // A mute held by id would be lost with the layer, so it is turned into one held by
      // identifier, with the other texts as aliases of it. This has to follow the two loops above,
      // which test `muted_layer_ids`, and precede the erasing of the nodes.
      if (!graph.state().muted_layer_ids.erase(id) || !graph.state().nodes.contains(id)) continue;
      std::string identifier = graph.layer_identifier(id);
      for (std::string& text : aliases[id])
        if (text != identifier) graph.state().muted_aliases.insert_or_assign(std::move(text), identifier);
      graph.state().muted_identifiers.insert(std::move(identifier));
    }

    std::unordered_set<uint32_t> touched;
    // Collects surviving layers that directly list a removed or demoted layer as a sublayer; one
    // such edge is enough.
    for (const auto& [id, node] : graph.state().nodes) {
      if (removed.contains(id) || demoted.contains(id)) continue;
      for (const SublayerEdge& e : node.sublayer_edges)
        if (removed.contains(e.layer_id) || demoted.contains(e.layer_id)) {
          touched.insert(id);
          break;
        }
    }

    bool expression_flag_lost = false;
    bool relocations_lost = false;
    for (uint32_t id : demoted) {
      // A layer that was demoted earlier has already been stripped and is skipped.
      if (!graph.state().demoted_layer_ids.insert(id).second) continue;
      auto it = graph.state().nodes.find(id);
      ROVU_CHECK(it != graph.state().nodes.end(), "a demoted layer is in the graph");
      LayerNode& node = it->second;
      // Swapping with an empty vector gives the memory back, which clear() need not do.
      std::vector<SublayerEdge>().swap(node.sublayer_edges);
      relocations_lost = relocations_lost || !node.relocations.empty();
      expression_flag_lost = expression_flag_lost || node.expression_sublayers;
      node.expression_sublayers = false;
      graph.state().unresolved_sublayers.erase(id);
      graph.state().recorded_layers.erase(id);
    }
    for (uint32_t id : removed) {
      auto it = graph.state().nodes.find(id);
      if (it == graph.state().nodes.end()) continue;
      // The flags are read before the node is moved into the result.
      relocations_lost = relocations_lost || !it->second.relocations.empty();
      expression_flag_lost = expression_flag_lost || it->second.expression_sublayers;
      out.removed_nodes.push_back(std::move(it->second));
      graph.state().nodes.erase(it);
    }
    // The graph-wide flag is recomputed only if a layer that had it was lost; other layers may
    // still keep it true.
    if (expression_flag_lost) {
      graph.state().any_expression_sublayers = false;
      for (const auto& [id, node] : graph.state().nodes)
        graph.state().any_expression_sublayers |= node.expression_sublayers;
    }
    std::erase_if(graph.state().sublayer_resolution_cache,
                  [&](const auto& e) { return removed.contains(e.first.first); });
    for (uint32_t id : removed) graph.state().anchored_paths.erase(id);
    for (uint32_t id : removed) {
      graph.state().unresolved_sublayers.erase(id);
      graph.state().recorded_layers.erase(id);
    }
    if (!touched.empty())
      (void)graph.update_affected(touched);
    else if (relocations_lost || !graph.state().relocation_errors.empty())
      (void)graph.refresh_relocations();
  }

  // What the clip cache keeps of removed layers goes; registrations are
  // dropped without marking the cache changed.
  auto names_removed = [&](const ClipSet& set) {
    return removed.contains(set.source_layer) ||
           (set.manifest_layer && removed.contains(*set.manifest_layer));
  };
  ClipCache& clips = cache.state().clips;
  for (auto it = clips.prim_clip_sets.begin(); it != clips.prim_clip_sets.end();) {
    for (auto s = it->second.begin(); s != it->second.end();) {
      if (!names_removed(s->second.set)) {
        ++s;
        continue;
      }
      // Unregisters by hand instead of through release_clip_set, which would raise `changed`.
      const ClipCache::Registration key{s->first, it->first};
      for (const std::string& id : s->second.identifiers) {
        auto entry = clips.identifier_index.find(id);
        if (entry == clips.identifier_index.end()) continue;
        entry->second.erase(key);
        if (entry->second.empty()) clips.identifier_index.erase(entry);
      }
      s = it->second.erase(s);
    }
    it = it->second.empty() ? clips.prim_clip_sets.erase(it) : std::next(it);
  }
  if (!removed.empty()) {
    // Keys are gathered first because remove_clip_data erases from the map being walked. The test
    // uses the set stored with the manifest, so it doesn't depend on the registrations erased
    // above.
    std::vector<ClipCache::Registration> keys;
    for (const auto& [key, entry] : clips.manifest_cache)
      if (names_removed(entry.set)) keys.push_back(key);
    for (const auto& key : keys) clips.remove_clip_data(key);
  }

  // Layer errors name their layers by text, not id, so they are matched against the removed texts.
  // Invalid expressions go only when they come from a sublayer context.
  const std::unordered_set<std::string> texts(out.removed_texts.begin(), out.removed_texts.end());
  if (!texts.empty() && !cache.state().layer_errors.empty()) {
    CompositionErrorSet kept;
    for (CompositionError& e : cache.state().layer_errors.errors) {
      bool drop = false;
      if (const auto* u = std::get_if<CompositionError::UnresolvedSublayer>(&e.v))
        drop = texts.contains(u->introduced_by);
      else if (const auto* m = std::get_if<CompositionError::MalformedSublayer>(&e.v))
        drop = texts.contains(m->introduced_by);
      else if (const auto* x = std::get_if<CompositionError::InvalidExpression>(&e.v))
        drop = x->context == ExpressionContext::Sublayer && texts.contains(x->source_layer);
      if (!drop) kept.errors.push_back(std::move(e));
    }
    cache.state().layer_errors.errors = std::move(kept.errors);
  }
  cache.state().layer_errors.lookup.reset();
  (void)cache.invalidate_clip_users(out.removed_texts);
  return out;
}

}  // namespace rovuvirod::usd::pcp
