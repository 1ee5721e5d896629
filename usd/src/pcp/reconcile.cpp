// The settle passes of the index cache: queued composition requests, due
// change records and pending clip sets.
#include <algorithm>
#include <limits>
#include <unordered_set>

#include "pcp/index_cache_state.h"
#include "rovuvirod/common/error.h"
#include "rovuvirod/usd/pcp/clip.h"
#include "rovuvirod/usd/pcp/index_cache.h"
#include "rovuvirod/usd/pcp/instancing.h"

namespace rovuvirod::usd::pcp {
namespace {

// A busy registry is treated apart from other errors: process_requests hands the rest of its queue
// back and reconcile returns the error, while any other error is written to the change records as
// a message.
bool is_busy(const StageError& e) {
  const auto* registry = std::get_if<sdf::LayerRegistryError>(&e.v);
  return registry != nullptr && std::holds_alternative<sdf::LayerRegistryError::Busy>(registry->v);
}

bool text_less(const Path& a, const Path& b) {
  return a.str() < b.str();
}

// Whether a layer request logged since `start` is still unsatisfied.
bool unsatisfied_since(const std::vector<LayerRequest>& log, size_t start) {
  // Only entries from `start` on count, so a caller that takes the log size as its mark before a
  // lookup sees just what that lookup asked for. Nothing logged since then gives false.
  for (size_t i = start; i < log.size(); ++i)
    if (log[i].satisfied == 0) return true;
  return false;
}

// The path replaced by each alias of its root prim; the path alone when
// its root has none.
std::vector<Path> expand_request_path(const std::unordered_map<Path, std::vector<Path>>& aliases,
                                      const Path& path) {
  // With aliases {/A: [/P, /Q]}, the path /A/x becomes /P/x and /Q/x. An alias list that is
  // present but empty yields no path at all, unlike a root with no entry, which keeps the path as
  // it is.
  std::optional<Path> root = path.root_prim_path();
  if (!root) return {path};
  auto it = aliases.find(*root);
  if (it == aliases.end()) return {path};
  std::vector<Path> out;
  for (const Path& alias : it->second)
    if (std::optional<Path> p = path.replace_prefix(*root, alias)) out.push_back(std::move(*p));
  return out;
}

// Present: populated, and with a spec once mapped into prototype namespace.
common::Expected<bool, StageError> prim_present(IndexCache& cache, const LayerGraph& graph,
                                                StageQueries& stage, const Path& path) {
  // An error and a plain false both return here, so the mapping and the spec lookup run only for a
  // populated prim. Callers note the size of request_log first, because an answer reached with
  // layer requests still open is not final.
  auto populated = stage.find_prim_index(cache, graph, path);
  if (!populated || !*populated) return populated;
  auto mapped = instancing::map_to_prototype(cache, graph, path);
  if (!mapped) return std::unexpected(std::move(mapped.error()));
  return cache.property_has_spec(graph, *mapped);
}

bool names_unloaded_layer(const CompositionError& e) {
  return std::holds_alternative<CompositionError::UnresolvedLayer>(e.v) ||
         std::holds_alternative<CompositionError::MalformedLayer>(e.v);
}

}  // namespace

// Keeps one queued record per root. request_index holds positions in request_queue, so the two
// must change together, and the queue cannot be reordered or shortened while the index is in use.
void IndexCache::merge_request(CompositionRequest request) {
  auto it = state_->request_index.find(request.root);
  if (it == state_->request_index.end()) {
    // The size before the push is the position the new record gets, and request.root has to be
    // read before the request is moved away.
    state_->request_index.emplace(request.root, state_->request_queue.size());
    state_->request_queue.push_back(std::move(request));
    return;
  }
  CompositionRequest& queued = state_->request_queue[it->second];
  for (Path& p : request.paths)
    if (std::find(queued.paths.begin(), queued.paths.end(), p) == queued.paths.end())
      queued.paths.push_back(std::move(p));
  // A request already waiting to be processed keeps its state. A failed one is revived by a new
  // request to process. When both have failed the lower epoch stays: 7 and 5 give 5, and since
  // process_requests holds back only failures of the current epoch, say 7, the merged request is
  // tried again.
  if (queued.state == CompositionRequest::kFailed) {
    if (request.state == CompositionRequest::kToProcess) {
      queued.state = CompositionRequest::kToProcess;
      queued.epoch = request.epoch;
    } else {
      queued.epoch = std::min(queued.epoch, request.epoch);
    }
  }
}

// ---- the request pass -----------------------------------------------------------------------------

common::Expected<void, StageError> IndexCache::process_requests(const LayerGraph& graph,
                                                                StageQueries& stage) {
  // The positions in the index refer to the queue taken on the next line. Both start empty, so
  // whatever is merged during the pass builds a new queue from position 0.
  state_->request_index.clear();
  std::vector<CompositionRequest> work = std::exchange(state_->request_queue, {});
  // Read once, so that all requests of the pass are tested and stamped with the same epoch.
  const uint64_t epoch = state_->recheck_epoch;
  if (work.empty()) return {};

  // Nesting order: a request whose paths lie under another request's root
  // comes after it; members of cycles come last, in queue order.
  std::unordered_map<Path, size_t> root_positions;
  for (size_t i = 0; i < work.size(); ++i) root_positions[work[i].root] = i;
  std::vector<size_t> in_degree(work.size(), 0);
  std::vector<std::vector<size_t>> dependents(work.size());
  for (size_t i = 0; i < work.size(); ++i) {
    // Example: request 0 has root /B and path /A/x, request 1 has root /A. Request 0 then depends
    // on 1, in_degree[0] is 1 and dependents[1] is [0], which gives the order 1, 0. A path under
    // the request's own root is skipped, or the request would wait for itself.
    std::vector<size_t> deps;
    for (const Path& p : work[i].paths) {
      std::optional<Path> root = p.root_prim_path();
      if (!root) continue;
      auto it = root_positions.find(*root);
      if (it == root_positions.end() || it->second == i) continue;
      if (std::find(deps.begin(), deps.end(), it->second) == deps.end()) deps.push_back(it->second);
    }
    in_degree[i] = deps.size();
    for (size_t t : deps) dependents[t].push_back(i);
  }
  for (auto& d : dependents) std::sort(d.begin(), d.end());
  std::vector<size_t> order;
  order.reserve(work.size());
  for (size_t i = 0; i < work.size(); ++i)
    if (in_degree[i] == 0) order.push_back(i);
  // `order` serves as the work list and grows while it is walked. The test for zero keeps the
  // unsigned count from wrapping.
  for (size_t k = 0; k < order.size(); ++k)
    for (size_t d : dependents[order[k]])
      if (in_degree[d] != 0 && --in_degree[d] == 0) order.push_back(d);
  // Requests that merely wait on a cycle never reach zero either, so they are appended here along
  // with its members.
  for (size_t i = 0; i < work.size(); ++i)
    if (in_degree[i] != 0) order.push_back(i);

  // `handled` collects the roots already walked, deferred ones included; `root_aliases` has
  // entries only for roots whose targets were settled in this pass.
  std::unordered_set<Path> handled;
  std::unordered_map<Path, std::vector<Path>> root_aliases;
  std::optional<StageError> busy;

  for (size_t i : order) {
    ROVU_CHECK(work[i].state != CompositionRequest::kTaken, "the nesting order visits each record once");
    CompositionRequest request = std::move(work[i]);
    work[i].state = CompositionRequest::kTaken;

    // Once the registry is busy, the remaining requests pass through without lookups and go back
    // to the queue. A request that failed in this epoch is not tried again until the epoch
    // changes.
    bool deferred =
        busy.has_value() || (request.state == CompositionRequest::kFailed && request.epoch == epoch);
    // A path under a root walked earlier may have moved. Such a request is only re-rooted now and
    // looked up in a later pass: if /A was settled to [/P], a path /A/x goes back as /P/x.
    for (const Path& p : request.paths) {
      std::optional<Path> root = p.root_prim_path();
      if (root && handled.contains(*root)) deferred = true;
    }

    if (!deferred) {
      std::vector<Path> targets;
      bool incomplete = false;
      std::optional<StageError> failure;
      for (const Path& p : request.paths) {
        for (const Path& q : expand_request_path(root_aliases, p)) {
          const size_t mark = state_->request_log.size();
          // Three outcomes: an error, nullopt for a prim that is not present and so adds no
          // target, or the path that serves it. For the root itself that path is its prototype if
          // it is an instance, otherwise the root.
          auto target = [&]() -> common::Expected<std::optional<Path>, StageError> {
            auto present = prim_present(*this, graph, stage, q);
            if (!present) return std::unexpected(std::move(present.error()));
            if (!*present) return std::nullopt;
            // Records below the root move only when the root itself is served
            // elsewhere; a prim below it is served in place.
            if (q != request.root) return request.root;
            auto instance = is_instance(graph, q);
            if (!instance) return std::unexpected(std::move(instance.error()));
            if (!*instance) return q;
            auto prototype = instancing::prototype_for_instance(*this, graph, q);
            if (!prototype) return std::unexpected(std::move(prototype.error()));
            return *prototype;
          }();
          if (!target) {
            failure = std::move(target.error());
            break;
          }
          // The answer may still change once the layers load or the prototype is registered, so no
          // record is moved for this request. The loop goes on, which lets the remaining paths log
          // their layer requests in the same pass.
          if (unsatisfied_since(state_->request_log, mark) || names_unregistered_prototype(q))
            incomplete = true;
          if (*target) targets.push_back(std::move(**target));
        }
        if (failure) break;
      }

      if (failure) {
        // Busy says nothing about the request itself, so its state, its epoch and the progress
        // counter stay untouched.
        if (is_busy(*failure)) {
          busy = std::move(*failure);
        } else {
          // The message goes to each change record at or below the root. State and epoch together
          // make the deferral test above hold the request back for the rest of this epoch.
          const std::string text = failure->display();
          for (auto& [path, record] : state_->change_records.collect_subtree(request.root))
            set_record_message(path, text);
          request.state = CompositionRequest::kFailed;
          request.epoch = epoch;
          ++state_->reconcile_progress;
        }
      } else if (!incomplete) {
        // unique drops only adjacent equals, hence the sort. Equal targets are common: each
        // present path below the root yields request.root.
        std::sort(targets.begin(), targets.end(), text_less);
        targets.erase(std::unique(targets.begin(), targets.end()), targets.end());
        // A prototype root stays a target of its own even if no path led to it. Its drained
        // records are then put back, its clips are kept and paths under it survive the re-rooting
        // below.
        if (stage.is_prototype_path(*this, request.root) &&
            std::find(targets.begin(), targets.end(), request.root) == targets.end())
          targets.push_back(request.root);

        // Records move to where the prims are served now.
        std::vector<std::pair<Path, ChangeRecord>> drained = drain_change_records(request.root);
        for (const Path& target : targets) {
          for (const auto& [path, record] : drained) {
            std::optional<Path> moved = path.replace_prefix(request.root, target);
            // A prim that already has an index at the new path needs no record there.
            if (!moved || state_->prim_table.find(*moved) != nullptr) continue;
            ChangeRecord* existing = state_->change_records.find(*moved);
            // Only ids the existing record lacks are counted, so a record holds one use per id.
            // The new uses are added before the drained records give theirs up, which keeps a
            // stack that moves with its record in use throughout.
            std::vector<uint32_t> added;
            for (uint32_t id : record.layer_stacks)
              if (existing == nullptr ||
                  std::find(existing->layer_stacks.begin(), existing->layer_stacks.end(), id) ==
                      existing->layer_stacks.end())
                added.push_back(id);
            for (uint32_t id : added) ++state_->layer_stack_uses[id];
            if (existing != nullptr) {
              existing->layer_stacks.insert(existing->layer_stacks.end(), added.begin(), added.end());
              // Message and epoch travel as a pair, since reconcile reads the epoch to decide
              // whether the message still holds the prim back. A message already there wins.
              if (!existing->message) {
                existing->message = record.message;
                existing->epoch = record.epoch;
              }
            } else {
              state_->change_records.insert(
                  *moved, ChangeRecord{record.message, record.epoch, std::move(added), record.reexamined});
            }
          }
        }
        for (const auto& [path, record] : drained) release_layer_stacks(record.layer_stacks);
        // Clips are forgotten only when the root is no longer served at its old path.
        if (std::find(targets.begin(), targets.end(), request.root) == targets.end())
          for (const auto& [path, record] : drained) state_->clips.forget_prim(path);
        if (!drained.empty()) ++state_->reconcile_progress;
        // Comes last because it moves `targets` away. An empty list is stored too, and it removes
        // paths under this root from the requests that follow.
        root_aliases[request.root] = std::move(targets);
      }
    }

    // Re-queue, re-rooted where the prims are served now.
    std::vector<Path> paths;
    for (const Path& p : request.paths) {
      std::vector<Path> expanded = expand_request_path(root_aliases, p);
      paths.insert(paths.end(), std::make_move_iterator(expanded.begin()),
                   std::make_move_iterator(expanded.end()));
    }
    request.paths = std::move(paths);
    handled.insert(request.root);
    merge_request(std::move(request));
  }
  // Returned only after the loop, when the deferred requests are back in the queue; leaving
  // earlier would lose them.
  if (busy) return std::unexpected(std::move(*busy));
  return {};
}

// ---- the reconcile pass ---------------------------------------------------------------------------

common::Expected<void, StageError> IndexCache::reconcile(const LayerGraph& graph, StageQueries& stage) {
  // Runs first because it moves change records to other paths, and the list of due records below
  // must see them where they end up.
  if (auto r = process_requests(graph, stage); !r) return r;

  // The paths are copied, since the loop below adds and removes records. A record whose message
  // carries the current epoch is left out and waits for the epoch to change.
  std::vector<Path> due;
  for (auto& [path, record] : state_->change_records.collect_subtree(Path::absolute_root()))
    if (!record->message || record->epoch != state_->recheck_epoch) due.push_back(path);

  for (const Path& p : due) {
    ChangeRecord* record = state_->change_records.find(p);
    if (record == nullptr) continue;  // drained with an ancestor
    // Copied before the lookup, as the record pointer is not used again after prim_present.
    const bool reexamined = record->reexamined;
    const size_t mark = state_->request_log.size();
    auto present = prim_present(*this, graph, stage, p);
    if (!present) {
      if (is_busy(present.error())) return std::unexpected(std::move(present.error()));
      set_record_message(p, present.error().display());
      ++state_->reconcile_progress;
      continue;
    }
    // The record stays and no progress is counted, so a later pass asks again once the layers have
    // arrived.
    if (unsatisfied_since(state_->request_log, mark) || names_unregistered_prototype(p)) continue;
    ++state_->reconcile_progress;
    if (!*present) {
      // The index is taken out first but kept alive in `taken`, because the ids of the layer
      // stacks to release are read from it.
      if (std::optional<IndexCacheEntry> taken = take_prim_index(p)) {
        invalidate_paths({p});
        release_layer_stacks(collect_layer_stack_ids(taken->prim_index));
      }
      // Draining also removes the records below p. Their entries in `due` then find no record and
      // are skipped.
      std::vector<std::pair<Path, ChangeRecord>> drained = drain_change_records(p);
      for (const auto& [path, r] : drained) release_layer_stacks(r.layer_stacks);
      for (const auto& [path, r] : drained) state_->clips.forget_prim(path);
      continue;
    }
    if (take_change_record(p)) state_->clips.forget_prim(p);
    // An index already made again once for a missing layer is not made again here. Without this
    // flag a layer that never loads would cause a rebuild in each pass.
    if (reexamined) continue;
    const IndexCacheEntry* entry = state_->prim_table.find(p);
    if (entry == nullptr ||
        std::none_of(entry->errors().errors.begin(), entry->errors().errors.end(), names_unloaded_layer))
      continue;
    // Indexes that missed a layer are made again once it can load.
    if (std::optional<IndexCacheEntry> taken = take_prim_index(p)) {
      // The ids are collected while the removed entry is still at hand. If p has a record
      // afterwards, it is marked below so that the next pass settles it without another rebuild.
      collect_changed_ids(p, *taken);
      invalidate_paths({p});
    }
    if (ChangeRecord* fresh = state_->change_records.find(p)) fresh->reexamined = true;
  }

  if (state_->request_queue.empty()) state_->retired_prototypes.clear();

  // Clip sets of the pending prims, composed again.
  std::vector<Path> pending(state_->clips.pending_prims.begin(), state_->clips.pending_prims.end());
  // The loop walks a copy because it erases from pending_prims.
  for (const Path& q : pending) {
    const IndexCacheEntry* entry = state_->prim_table.find(q);
    if (entry == nullptr) {
      // With a change record the prim is still to be settled, so only the pending mark goes.
      // Without one, everything the clip cache holds for it is dropped.
      if (state_->change_records.find(q) != nullptr)
        state_->clips.pending_prims.erase(q);
      else
        state_->clips.forget_prim(q);
      ++state_->reconcile_progress;
      continue;
    }
    std::vector<ClipSet> sets;
    {
      // The read guard covers only the composing; it is released before the clip cache is changed.
      CompositionReadGuard read(graph);
      std::vector<OpinionSite> sites;
      const PrimIndex& index = entry->prim_index;
      for (const PrimStackEntry& s : index.prim_stack) {
        if (!index.graph.sites[s.node].active()) continue;
        sites.push_back({s.layer_id,
                         index.graph.node(s.node).layer_stack,
                         index.graph.sites[s.node].path,
                         {s.offset, s.scale}});
      }
      // Errors are not reported from here. If composing fails, `sets` stays empty and each stored
      // set counts as removed below.
      CompositionErrorSet discarded;
      auto composed = clip::compose_clip_sets(sites, read, discarded);
      if (composed) sets = std::move(*composed);
    }
    state_->clips.pending_prims.erase(q);
    ++state_->reconcile_progress;
    auto stored_it = state_->clips.prim_clip_sets.find(q);
    if (stored_it == state_->clips.prim_clip_sets.end()) continue;
    auto& stored = stored_it->second;
    std::vector<ClipCache::StoredClipSet> removed;
    // Removed sets are moved out before the erase because release_clip_set needs them afterwards.
    for (auto it = stored.begin(); it != stored.end();) {
      const bool kept =
          std::any_of(sets.begin(), sets.end(), [&](const ClipSet& s) { return s.name == it->first; });
      if (kept) {
        ++it;
      } else {
        removed.push_back(std::move(it->second));
        it = stored.erase(it);
      }
    }
    // Only sets that are both stored and composed are compared. With a and b stored and a
    // different a plus a new c composed, b is removed, a is changed and c is passed over.
    std::vector<ClipSet> changed;
    if (!sets.empty() && !stored.empty())
      for (const ClipSet& s : sets)
        if (auto it = stored.find(s.name); it != stored.end() && !ClipSet::eq(it->second.set, s))
          changed.push_back(s);
    // Must follow the comparison, since `stored` refers to the entry taken out here.
    if (stored.empty()) (void)state_->clips.take_prim_clip_sets(q);
    for (const ClipCache::StoredClipSet& r : removed) state_->clips.release_clip_set(q, r);
    for (const ClipSet& s : changed) {
      state_->clips.remove_clip_data({s.name, q});
      state_->clips.register_clip_dependencies(graph, q, s);
    }
  }
  return {};
}

}  // namespace rovuvirod::usd::pcp
