/*
 * Keeps a stage's layer graph and its cache of prim indexes in step with edits to the layers
 * below. Edits and notices wait in queues. settle_pending drains them: compose_guarded sets the
 * busy flag and calls compose_roots, which takes the queued records batch by batch, applies them
 * and queues notices, and the notices then go to the host with no pass running. Layer loading,
 * compaction and recomposition hang off that pass and share the same borrow cells, so they release
 * a borrow before opening layers, and compaction and recomposition leave a pending mark when they
 * cannot run. An exception during a pass poisons the stage, after which queued work is thrown away
 * rather than applied.
 */
#include "rovuvirod/usd/stage/composition.h"

#include <algorithm>
#include <exception>
#include <limits>
#include <set>
#include <utility>

#include "rovuvirod/common/expected.h"
#include "rovuvirod/usd/ar/cache_scope.h"
#include "rovuvirod/usd/pcp/change_classification.h"
#include "rovuvirod/usd/pcp/layer_changes.h"
#include "rovuvirod/usd/stage/loading.h"

namespace rovuvirod::usd::usd {

// Members are initialised in the order the class declares them, not in the order written here.
// index_cache dereferences load_rules, so load_rules has to be declared before it, and loading
// takes l by move, so it has to come after layer_graph, which still reads l.resolver. The rules
// live on the heap, so the reference given to the cache does not depend on where the Composition
// sits.
Composition::Composition(std::shared_ptr<sdf::LayerStore> s, sdf::LoadingContext l, pcp::LoadRules rules,
                         pcp::CompositionErrorSet load_errors)
    : layer_graph(l.resolver, s),
      store(s),
      batch_store(s),
      load_rules(std::make_unique<pcp::LoadRules>(std::move(rules))),
      index_cache(*load_rules, std::move(load_errors)),
      loading(std::move(l)) {}

Composition::~Composition() {
  // The nodes hold the layers' leases and the watch registrations; their
  // release only queues slots, which the flush then vacates.
  layer_graph.unguarded().drop_layer_nodes();
  // The nodes must already be gone here, because dropping them is what fills the release queue. A
  // null store or an empty queue needs no flush.
  if (store && store->release_queue_size() != 0) store->flush_deferred();
}

// While this is true, passes that would open requested layers or rebuild stacks back off:
// compose_roots and query_loop answer busy, and compact and recompose leave their pending marks.
bool Composition::store_edit_open() const {
  return batch_store->edit_batches() != 0;
}

// Tests namespace containment on the path text, where a plain prefix test is not enough: "/A"
// covers "/A/B", "/A.x" and "/A{v=a}", but not "/AB", because the character after the prefix must
// be a separator. An empty root covers only the empty path.
bool root_covers(const Path& root, const Path& path) {
  const std::string_view r = root.str(), p = path.str();
  if (r == p) return true;
  if (r.empty() || p.size() <= r.size() || !p.starts_with(r)) return r == "/" && p.starts_with('/');
  // After a closing brace a child name follows with no separator, as in "/A{v=a}B", so the check
  // of the next character is skipped.
  if (r == "/" || r.back() == '}') return true;
  const char next = p[r.size()];
  return next == '.' || next == '/' || next == '{';
}

bool RootPathSet::covers(const Path& path) const {
  // A small set is scanned whole. With more than 8 members the path's ancestors are looked up
  // instead, so the usual cost follows the depth of the path rather than the size of the set.
  if (paths_.size() <= 8) {
    for (const Path& r : paths_)
      if (root_covers(r, path)) return true;
    return false;
  }
  // The walk starts at the path itself, so a member covers itself. For "/A/B/C" it looks up
  // "/A/B/C", then "/A/B", then "/A". A hit is still confirmed with root_covers, so both branches
  // follow one definition of covering.
  for (std::optional<Path> p = path; p; p = p->parent())
    if (auto it = paths_.find(*p); it != paths_.end() && root_covers(*it, path)) return true;
  // A member ending in a variant selection can cover a path its parent walk skips.
  for (const Path& r : paths_)
    if (r.str().ends_with('}') && root_covers(r, path)) return true;
  return false;
}

namespace composition {
namespace {

using pcp::CompositionError;

// Restores a flag on every way out, unwinding included.
class FlagScope {
 public:
  // The earlier value is saved rather than assumed to be false, so a scope nested in another
  // leaves the flag as the outer one set it.
  FlagScope(bool& flag, bool value) : flag_(flag), saved_(flag) { flag = value; }
  ~FlagScope() { flag_ = saved_; }
  FlagScope(const FlagScope&) = delete;
  FlagScope& operator=(const FlagScope&) = delete;

 private:
  bool& flag_;
  bool saved_;
};

// Moves the content out and leaves a fresh T in the cell. The borrow ends on return, so the caller
// can work through the result while new items are queued in the same cell.
template <class T>
T take(BorrowCell<T>& cell) {
  auto b = cell.borrow_mut();
  return std::exchange(*b, T{});
}

// Calling this while holding the edit queue mutably trips the check, so release that borrow first.
bool queued_empty(const Composition& c) {
  ROVU_CHECK(!c.queued_edits.exclusively_borrowed(), "already mutably borrowed");
  return c.queued_edits.borrow()->empty();
}

void append(std::vector<Path>& to, std::vector<Path> from) {
  to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
}

// These roots have no notice yet. compose_roots collects them at the start and again at the end of
// each cycle, and an empty list returns before the cell is borrowed.
void append_resync_roots(Composition& c, std::vector<Path> paths) {
  if (paths.empty()) return;
  append(*c.resync_roots.borrow_mut(), std::move(paths));
}

// Applies the identifier queues; the dropped roots.
std::vector<Path> apply_identifier_queue(Composition& c, pcp::LayerGraph& graph, pcp::IndexCache& cache) {
  std::vector<Path> paths = cache.apply_identifier_queue(graph);
  if (!paths.empty()) ++c.invalidations;
  return paths;
}

// The asset path or identifier an unresolved or malformed layer error names.
const std::string* named_layer(const CompositionError& e) {
  if (const auto* u = std::get_if<CompositionError::UnresolvedLayer>(&e.v)) return &u->asset_path;
  if (const auto* m = std::get_if<CompositionError::MalformedLayer>(&e.v)) return &m->asset_path;
  return nullptr;
}

// Cached prim indexes, in table order, holding an unresolved or malformed
// layer error that names one of the identifiers (any, when `names` is null).
std::vector<Path> paths_naming(const pcp::IndexCache& cache, const std::unordered_set<std::string>* names) {
  std::vector<Path> out;
  cache.for_each_entry([&](const Path& path, const pcp::IndexCacheEntry& entry) {
    for (const CompositionError& e : entry.errors().errors) {
      const std::string* n = named_layer(e);
      if (n != nullptr && (names == nullptr || names->contains(*n))) {
        out.push_back(path);
        // One match is enough: leaving the callback here lists a path once, however many of its
        // errors name the identifiers.
        return;
      }
    }
  });
  // Sorting by path text makes the result independent of the order in which the cache walks its
  // entries.
  std::sort(out.begin(), out.end(), [](const Path& a, const Path& b) { return a.str() < b.str(); });
  return out;
}

// The factory holds the host by reference, so it must not be kept beyond the host's lifetime.
pcp::HandleFactory handle_factory(CompositionHost& host) {
  return [&host](uint32_t id, const std::shared_ptr<sdf::LayerLease>& lease) {
    return host.watch_layer(id, lease);
  };
}

// Registers an opened layer and the tree below it; the new layer ids.
std::vector<uint32_t> register_tree(Composition& c, CompositionHost& host, const sdf::LayerRef& layer,
                                    const vt::Dictionary& variables) {
  std::vector<sdf::LayerRef> refs{layer};
  auto tree = open_layer_tree(c.loading, layer, variables, nullptr, nullptr);
  // If the tree below cannot be opened, the layer itself is still registered, alone.
  if (tree) append_refs(refs, std::move(*tree));
  std::vector<uint32_t> ids;
  // Borrowed only after the tree is open, because opening can run resolver or file format code
  // that may look at the graph.
  auto graph = c.layer_graph.borrow_mut();
  for (sdf::LayerRef& ref : refs) {
    pcp::LayerAdmission a = graph->admit_layer(std::move(ref), false, handle_factory(host));
    // Layers the graph already knew are admitted again but not reported, so the returned ids are
    // just the new ones.
    if (a.entered) ids.push_back(a.layer_id);
  }
  return ids;
}

// The error pointer picks the kind: null means nothing was found and gives an unresolved sublayer,
// while a non-null error gives a malformed one carrying its display text.
void push_stack_error(pcp::LayerGraph& graph, uint32_t stack, const std::string& asset_path,
                      const std::string& introduced_by, const std::shared_ptr<const sdf::LayerError>& error) {
  CompositionError e =
      error
          ? CompositionError(CompositionError::MalformedSublayer{asset_path, introduced_by, error->display()})
          : CompositionError(CompositionError::UnresolvedSublayer{asset_path, introduced_by});
  graph.add_stack_error(stack, std::move(e));
}

// Failed sublayers of the graph's stacks whose introducing layer is loaded.
std::vector<pcp::PendingSublayer> reopenable_sublayers(const pcp::LayerGraph& graph) {
  std::vector<pcp::PendingSublayer> out;
  for (const auto& [stack, group] : graph.stack_errors())
    for (const CompositionError& e : group.errors) {
      const std::string* asset = nullptr;
      const std::string* by = nullptr;
      if (const auto* u = std::get_if<CompositionError::UnresolvedSublayer>(&e.v)) {
        asset = &u->asset_path;
        by = &u->introduced_by;
      } else if (const auto* m = std::get_if<CompositionError::MalformedSublayer>(&e.v)) {
        asset = &m->asset_path;
        by = &m->introduced_by;
      }
      if (asset == nullptr) continue;
      // Errors of other kinds were skipped above. A sublayer whose introducing layer is no longer
      // in the graph is left out too, since there is no layer left to anchor its asset path at.
      if (auto id = graph.find_layer_id(*by)) out.push_back({*asset, *id, stack});
    }
  return out;
}

// Clears the failures of the reopenable sublayers and invalidates the
// indexes that reported them; the cleared identifiers.
void clear_reopenable(Composition& c, const std::vector<pcp::PendingSublayer>& entries,
                      std::vector<Path>& roots) {
  // Has to run before update_layer_graph, which repeats a recorded failure instead of trying to
  // open the layer again. Only identifiers that really had a recorded failure are collected, so
  // indexes are not invalidated for nothing.
  std::unordered_set<std::string> cleared;
  {
    auto graph = c.layer_graph.borrow_mut();
    for (const pcp::PendingSublayer& e : entries) {
      std::string id = graph->anchor_at_layer(e.layer_id, e.asset_path);
      if (graph->forget_failed_identifier(id)) cleared.insert(std::move(id));
    }
  }
  if (cleared.empty()) return;
  auto cache = c.index_cache.borrow_mut();
  invalidate_paths(c, *cache, paths_naming(*cache, &cleared), roots);
}

}  // namespace

// Sorting puts a path before the paths that extend its text, so an ancestor is kept before its
// descendants are tested. From "/A/B", "/AB", "/A", "/A" the result is "/A", "/AB". Rewrites the
// list in place and returns the same roots as a set for later covers queries.
RootPathSet minimal_roots(std::vector<Path>& paths) {
  std::sort(paths.begin(), paths.end(), [](const Path& a, const Path& b) { return a.str() < b.str(); });
  RootPathSet kept;
  std::vector<Path> out;
  for (Path& p : paths) {
    if (kept.covers(p)) continue;
    // The set takes its copy first, because the next line moves the path away.
    kept.insert(p);
    out.push_back(std::move(p));
  }
  paths = std::move(out);
  return kept;
}

Notice roots_notice(std::vector<Path> paths, uint8_t kind) {
  (void)minimal_roots(paths);
  Notice n;
  n.kind = kind;
  n.first = std::move(paths);
  return n;
}

// The transaction id is filled in only if applying one particular edit failed. When the
// composition itself was interrupted, the payload means nothing and is left out.
StageError poisoned_error(const Composition& c) {
  StageError::Poisoned p;
  if (c.poison.state == Poison::kTransaction) p.transaction = c.poison.payload;
  return StageError(p);
}

StageError busy_error() {
  return StageError(sdf::LayerRegistryError(sdf::LayerRegistryError::Busy{}));
}

StageError into_error(sdf::LayerRegistryError error) {
  // A field read error becomes a StageError of its own kind, and other registry errors stay
  // wrapped as such.
  if (auto* d = std::get_if<sdf::FieldReadError>(&error.v)) return StageError(std::move(*d));
  return StageError(std::move(error));
}

// ---- settling ------------------------------------------------------------------------------------

namespace {

void deliver_notices(Composition& c, CompositionHost& host) {
  FlagScope delivering(c.delivering_notices, true);
  for (;;) {
    // Checked again before every notice, because a listener may run code that poisons the stage.
    // The rest of the queue is then dropped undelivered.
    if (!c.poison.live()) {
      auto dropped = take(c.notices);
      return;
    }
    // The notice is taken off the queue and the borrow released before the host is called, so a
    // listener can queue further notices. The loop picks those up in turn, in queue order.
    std::optional<QueuedNotice> next;
    {
      auto queue = c.notices.borrow_mut();
      if (queue->empty()) return;
      next.emplace(std::move(queue->front()));
      queue->pop_front();
    }
    if (auto* n = std::get_if<Notice>(&*next)) {
      host.send_notice(*n);
    } else if (auto* boxed = std::get_if<std::unique_ptr<LargeNotice>>(&*next)) {
      host.deliver_boxed_notice(std::move(*boxed));
    } else {
      host.deliver_value_notice(std::get<ValueNotice>(*next).value);
    }
  }
}

}  // namespace

// Brings the stage up to date: applies queued edits, delivers the notices and then does owed
// compaction and recomposition. On a poisoned stage it empties the queues and clears the marks
// instead, as that work can no longer be applied.
void settle_pending(Composition& c, CompositionHost& host) {
  if (!c.poison.live()) {
    auto edits = take(c.queued_edits);
    auto notices = take(c.notices);
    auto roots = take(c.resync_roots);
    c.compaction_pending = false;
    c.recompose_pending[0] = c.recompose_pending[1] = false;
    return;
  }
  const bool idle = queued_empty(c) && c.notices.borrow()->empty();
  if (!idle) {
    // Repeats because listeners may edit layers while notices go out. It ends when the edit queue
    // stays empty after delivery, or when a pass is refused or fails, in which case the edits that
    // pass did not take stay queued.
    for (;;) {
      if (!compose_guarded(c, true, host)) break;
      // When a listener calls back into this function, only the composing is done here. The outer
      // deliver_notices is still looping and will reach the new notices itself.
      if (!c.delivering_notices) deliver_notices(c, host);
      if (queued_empty(c) || c.delivering_notices) break;
    }
  }
  if (c.composing || !(c.compaction_pending || c.recompose_pending[0] || c.recompose_pending[1])) return;
  // The marks are read before the work starts. Compaction runs first, even if only a recomposition
  // was owed, and a step that still cannot run sets its own mark again for the next settling.
  const bool mode0 = c.recompose_pending[0], mode1 = c.recompose_pending[1];
  compact(c);
  if (mode0) recompose(c, host, false);
  if (mode1) recompose(c, host, true);
}

// The form of the access check that returns an error: poisoned is reported before busy, and edits
// still waiting in the queue count as busy. assert_readable is the counterpart that stops on a
// failed check.
common::Expected<void, StageError> check_accessible(const Composition& c) {
  if (!c.poison.live()) return std::unexpected(poisoned_error(c));
  if (!c.composing && !c.loading_layers && !c.layer_graph.exclusively_borrowed() &&
      !c.index_cache.borrowed() && queued_empty(c))
    return {};
  return std::unexpected(busy_error());
}

void assert_readable(const Composition& c) {
  if (!c.poison.live()) {
    // During unwinding a poisoned stage is let through, so a destructor that reads it does not
    // reach the fatal call.
    if (std::uncaught_exceptions() > 0) return;
    common::fatal(poisoned_error(c).display(), __FILE__, __LINE__);
  }
  ROVU_CHECK(!c.composing && !c.loading_layers,
             "the stage is read by user code a layer load runs (a resolver, a file format), while it is "
             "part-composed");
  ROVU_CHECK(!c.layer_graph.exclusively_borrowed(),
             "the stage is read by user code its composition runs (a resolver), while it is part-composed");
  // With the queue empty the stage is settled. Otherwise both remaining exits are failures, and
  // the check only selects the message: an edit or read still open on the store, or a caller that
  // did not settle first.
  if (queued_empty(c)) return;
  ROVU_CHECK(!c.store_edit_open(),
             "the stage is read from inside a composition read or an edit of its registry's layers, with "
             "edits queued");
  common::fatal(
      "settled composition access with edits still queued: drain through Stage::process_pending first",
      __FILE__, __LINE__);
}

// Entry point for a composition pass. It refuses to start while another pass, a load or a borrow
// of the graph or cache is active, so compose_roots can borrow both freely. Exceptions do not
// leave it: they turn into a poisoned stage and an error value.
common::Expected<void, StageError> compose_guarded(Composition& c, bool settle, CompositionHost& host) {
  if (!c.poison.live()) return std::unexpected(poisoned_error(c));
  if (c.composing || c.loading_layers || c.layer_graph.borrowed() || c.index_cache.borrowed())
    return std::unexpected(busy_error());
  try {
    FlagScope composing(c.composing, true);
    if (settle) restamp_index_cache(c);
    return compose_roots(c, settle, host);
  } catch (...) {
    // The pass sets the transaction it was applying; anything else
    // interrupted the composition itself.
    if (c.poison.live()) c.poison.state = Poison::kComposing;
    return std::unexpected(poisoned_error(c));
  }
}

// Runs a step over the cache, loads the layers the step asked for and runs it again, until it asks
// for nothing or the loads change nothing. Callers outside a pass have queued edits composed
// between rounds, while callers inside one get stopped set instead.
common::Expected<void, StageError> query_loop(Composition& c, CompositionHost& host, std::vector<Path>& roots,
                                              const QueryStep& step, bool within_pass, bool* stopped) {
  std::optional<ar::CacheScope> scope;
  for (;;) {
    std::vector<pcp::LayerRequest> requests;
    std::vector<std::string> loads;
    {
      auto graph = c.layer_graph.borrow();
      auto cache = c.index_cache.borrow_mut();
      // Marks how many pass errors existed before this step, so that a rerun can discard just the
      // ones this step added.
      const size_t noted = cache->pass_errors().size();
      {
        struct StepScope {
          pcp::IndexCache& cache;
          explicit StepScope(pcp::IndexCache& c) : cache(c) { cache.open_step(); }
          ~StepScope() { cache.close_step(); }
        } step_scope(*cache);
        step(*cache, *graph);
      }
      // The requests are moved out so that both borrows can end with this block. Loading needs the
      // graph and the cache mutably and would collide with them.
      requests = cache->take_request_log();
      loads = cache->take_pending_clip_loads();
      // The step runs again once the clip layers are loaded: what it met meanwhile goes.
      if (!loads.empty()) cache->drop_pass_errors_from(noted);
    }
    if (requests.empty() && loads.empty()) return {};
    if (c.store_edit_open()) {
      // The layers cannot be opened now, so the requests go back into the log for a later attempt.
      c.index_cache.borrow_mut()->restore_request_log(std::move(requests));
      return std::unexpected(busy_error());
    }
    // Created on the first round that has something to load and kept for the following ones, so
    // the loads of one query share a resolver cache scope.
    if (!scope) scope.emplace(ar::current_scoped_cache());
    bool changed = process_pending_edits(c, requests, host, roots);
    // run_pass stands on the left of the || so that it runs even when the requests have already
    // changed something.
    changed = run_pass(c, loads, host, roots) || changed;
    // Loading can run user code that edits layers. Inside a pass the composing flag is already set
    // and compose_guarded would answer busy, so the loop stops and leaves the edits to the next
    // cycle of compose_roots.
    if (!queued_empty(c)) {
      if (within_pass) {
        if (stopped != nullptr) *stopped = true;
        return {};
      }
      // The requests are back in the log while the queued edits are composed and are cleared
      // afterwards. The step then runs again and logs what it still needs.
      c.index_cache.borrow_mut()->restore_request_log(std::move(requests));
      auto composed = compose_guarded(c, false, host);
      c.index_cache.borrow_mut()->clear_request_log();
      if (!composed) return composed;
      continue;
    }
    // Without this exit, a request that keeps failing the same way would be loaded and asked for
    // forever.
    if (!changed) return {};
  }
}

void settle_fixpoint(Composition& c, bool within_pass, CompositionHost& host, std::vector<Path>& roots) {
  // Reconcile work may stay owed (a record waiting for a layer, a failed
  // check stamped with the current epoch): a pass that changes nothing ends it.
  std::optional<uint64_t> progress;
  for (bool first = true;; first = false) {
    {
      auto cache = c.index_cache.borrow();
      const bool queues = cache->identifiers_queued();
      // progress is empty in the first round, so owed work gets at least one attempt. Later rounds
      // go on only if the previous one moved the counter or identifiers are queued.
      const bool owed = cache->reconcile_work_owed() && progress != cache->reconcile_progress();
      if (!queues && !owed) return;
      progress = cache->reconcile_progress();
    }
    if (!within_pass) {
      // Outside a pass the edits queued earlier must be composed first, since assert_readable
      // would stop on them. If that composition fails, settling is given up.
      if (first && !queued_empty(c) && !compose_guarded(c, false, host)) return;
      assert_readable(c);
      ROVU_CHECK(!c.index_cache.borrowed(),
                 "the stage is composed by user code its composition runs (a resolver), while it is "
                 "part-composed");
    }
    bool stopped = false;
    (void)query_loop(
        c, host, roots,
        [](pcp::IndexCache& cache, const pcp::LayerGraph& graph) {
          StageQueryAdapter queries;
          (void)cache.reconcile(graph, queries);
        },
        within_pass, &stopped);
    if (stopped) return;
    // The queue is applied twice under one borrow. Roots from the first application go to the
    // caller, and those from the second join resync_roots, where the end of a cycle collects them.
    std::vector<Path> a, b;
    {
      auto graph = c.layer_graph.borrow_mut();
      auto cache = c.index_cache.borrow_mut();
      a = apply_identifier_queue(c, *graph, *cache);
      b = apply_identifier_queue(c, *graph, *cache);
    }
    append_resync_roots(c, std::move(b));
    append(roots, std::move(a));
  }
}

void publish(Composition& c, std::vector<Path> roots, bool has_listeners) {
  if (!has_listeners || roots.empty()) return;
  append_resync_roots(c, std::move(roots));
}

// Settles first, so the number reflects edits made just before the call. If settling was refused
// and edits are still queued, assert_readable stops instead of returning an outdated revision.
uint64_t revision(Composition& c, CompositionHost& host) {
  settle_pending(c, host);
  assert_readable(c);
  ROVU_CHECK(
      !c.index_cache.exclusively_borrowed(),
      "the stage is composed by user code its composition runs (a resolver), while it is part-composed");
  return c.index_cache.borrow()->prim_revision();
}

void restamp_index_cache(Composition& c) {
  c.index_cache.borrow_mut()->advance_recheck_epoch();
}

// A path outside the population mask answers false before its parent is looked at, and a path
// without a parent answers true. Otherwise the parent's own state decides, and its error is passed
// on.
common::Expected<bool, StageError> parent_is_active(pcp::IndexCache& cache, const pcp::LayerGraph& graph,
                                                    const Path& path) {
  if (!cache.in_population_mask(path)) return false;
  std::optional<Path> parent = path.parent();
  if (!parent) return true;
  return cache.is_active(graph, *parent);
}

bool is_prototype_path(const pcp::IndexCache& cache, const Path& path) {
  return cache.is_registered_prototype_root(path);
}

// ---- the root composition pass ------------------------------------------------------------------

namespace {

void full_reset(Composition& c, CompositionHost& host) {
  // Layers cannot be reopened while an edit is open on the store, so nothing is touched, not even
  // the recorded failures.
  if (c.store_edit_open()) return;
  {
    auto graph = c.layer_graph.borrow_mut();
    graph->forget_failed_identifiers();
    ++c.reset_count;
  }
  // Roots that were waiting before the reset get a notice of their own, queued ahead of the one
  // for the reset.
  if (std::vector<Path> early = take(c.resync_roots); !early.empty() && host.has_listeners())
    c.notices.borrow_mut()->push_back(roots_notice(std::move(early)));
  // Remembers where the reset's notice belongs. It is built last, when its roots are known, but
  // goes in front of whatever was queued in the meantime.
  const size_t insertion = c.notices.borrow()->size();
  std::vector<Path> collected;
  {
    auto cache = c.index_cache.borrow_mut();
    invalidate_paths(c, *cache, paths_naming(*cache, nullptr), collected);
  }
  compact(c);
  std::vector<pcp::PendingSublayer> reopen = reopenable_sublayers(*c.layer_graph.borrow());
  (void)update_layer_graph(c, std::move(reopen), host, collected);
  settle_fixpoint(c, true, host, collected);
  compact(c);
  // The compactions and the fixpoint leave roots in resync_roots. Taking them here puts them into
  // the reset's notice, and this happens even without listeners so that they do not pile up.
  append(collected, take(c.resync_roots));
  if (collected.empty() || !host.has_listeners() || !c.poison.live()) return;
  auto queue = c.notices.borrow_mut();
  // The remembered position is limited to the queue's current size, because an iterator beyond the
  // end would be invalid if the queue became shorter.
  queue->insert(queue->begin() + static_cast<std::ptrdiff_t>(std::min(insertion, queue->size())),
                roots_notice(std::move(collected), 2));
}

void reopen_after_edits(Composition& c, bool settle, CompositionHost& host, std::vector<Path>& cycle_roots) {
  // The list is made before failures are cleared, and the same list is then retried. Clearing
  // comes first because update_layer_graph does not open an identifier with a recorded failure.
  std::vector<pcp::PendingSublayer> reopen = reopenable_sublayers(*c.layer_graph.borrow());
  clear_reopenable(c, reopen, cycle_roots);
  (void)update_layer_graph(c, std::move(reopen), host, cycle_roots);
  if (settle) settle_fixpoint(c, true, host, cycle_roots);
}

}  // namespace

// Each cycle takes the whole edit queue, applies it in order, settles and queues one notice for
// the roots not announced yet. Edits queued meanwhile are taken by the next cycle, and the
// function returns success once a cycle starts with an empty queue.
common::Expected<void, StageError> compose_roots(Composition& c, bool settle, CompositionHost& host) {
  for (bool first_cycle = true;; first_cycle = false) {
    if (queued_empty(c)) return {};
    if (c.store_edit_open()) return std::unexpected(busy_error());
    std::vector<ChangeRecord> taken = take(c.queued_edits);
    ++c.edit_batches_taken;

    bool had_layer_changes = false, reset = false;
    for (const ChangeRecord& r : taken)
      if (const auto* l = std::get_if<LayerChange>(&r)) {
        had_layer_changes = true;
        // Only the first cycle of a settling pass can ask for a full reset, so changes that arrive
        // during the pass cannot trigger one reset after another.
        if (first_cycle && settle && l->changes && (l->changes->flags[0] != 0 || l->changes->flags[1] != 0))
          reset = true;
      }
    std::vector<Path> cycle_roots = take(c.resync_roots);
    RootPathSet announced;
    bool any_changed = false;

    for (size_t i = 0; i < taken.size();) {
      // Consecutive layer changes with the same edit id form one batch: ids 7, 7, 8 give two
      // batches. A record of another kind in between also ends a batch, which keeps notices in the
      // order of the edits.
      if (auto* first = std::get_if<LayerChange>(&taken[i])) {
        // Copied before the record is moved into the group, because the handler below needs the id
        // after a failure.
        const uint64_t edit = first->edit_id;
        std::vector<LayerChange> group;
        for (; i < taken.size(); ++i) {
          auto* l = std::get_if<LayerChange>(&taken[i]);
          if (l == nullptr || l->edit_id != edit) break;
          group.push_back(std::move(*l));
        }
        try {
          any_changed = apply_change_batch(c, group, announced, host) || any_changed;
        } catch (...) {
          // Names the failed edit in the poison state and throws on. compose_guarded turns the
          // exception into an error and leaves this state as it is.
          if (c.poison.live()) {
            c.poison.state = Poison::kTransaction;
            c.poison.payload = edit;
          }
          throw;
        }
      } else if (auto* dropped = std::get_if<DroppedEdit>(&taken[i])) {
        const uint64_t edit = dropped->edit_id;
        // A run of dropped records with the same id is skipped as a whole, so the edit is reported
        // once.
        for (; i < taken.size(); ++i) {
          auto* d = std::get_if<DroppedEdit>(&taken[i]);
          if (d == nullptr || d->edit_id != edit) break;
        }
        host.forward_value_notice(edit);
        if (host.has_listeners()) c.notices.borrow_mut()->push_back(ValueNotice{edit});
      } else {
        c.notices.borrow_mut()->push_back(std::move(std::get<ForwardedNotice>(taken[i]).notice));
        ++i;
      }
    }

    if (settle) settle_fixpoint(c, true, host, cycle_roots);
    if (reset) {
      full_reset(c, host);
    } else {
      if (had_layer_changes) compact(c);
      if (any_changed) reopen_after_edits(c, settle, host, cycle_roots);
    }

    append(cycle_roots, take(c.resync_roots));
    // Batches with observers have announced their roots in their own notices. Removing what those
    // cover avoids telling listeners twice about one subtree.
    std::erase_if(cycle_roots, [&](const Path& p) { return announced.covers(p); });
    if (!cycle_roots.empty() && host.has_listeners())
      c.notices.borrow_mut()->push_back(roots_notice(std::move(cycle_roots)));
  }
}

// ---- change processing -------------------------------------------------------------------------

namespace {

// The index cache as the change classifier asks it: the stage paths whose
// cached indexes draw on a site of a layer.
class CacheDependents final : public pcp::ChangeDependents, public pcp::DependencyTable {
 public:
  // Keeps a reference to the cache, so it must not outlive the borrow it was made from. It serves
  // both as the classifier's source of dependents and as the dependency table that source hands
  // out.
  explicit CacheDependents(pcp::IndexCache& cache) : cache_(cache) {}

  std::vector<Path> dependent_paths(const pcp::LayerGraph& graph, uint32_t layer, const Path& site,
                                    bool) const override {
    return pcp::cached_dependent_paths(cache_, graph, layer, site);
  }
  const pcp::DependencyTable& dependency_table() const override { return *this; }
  std::vector<Path> lookup(const pcp::LayerGraph& graph, uint32_t layer, const Path& site) const override {
    return dependent_paths(graph, layer, site, false);
  }
  std::vector<Path> further_dependents(const pcp::LayerGraph&, uint32_t,
                                       const sdf::ChangeEntry&) const override {
    // The cached dependents of the changed site are the whole answer here, so no further paths are
    // added.
    return {};
  }
  bool contains(const Path& path) const override { return cache_.holds_live_path(path); }

 private:
  pcp::IndexCache& cache_;
};

// Translates a path of the edited layer into a stage path. With a function mapping, the first pair
// whose source is a prefix wins: given "/Src" to "/World/Ref", "/Src/Geo" becomes
// "/World/Ref/Geo". Without a match, or for another kind of mapping, the path only loses its
// variant selections.
Path map_path(const EditMapping& m, const Path& path) {
  if (m.kind != EditMapping::Function) return path.strip_all_variant_selections();
  for (const auto& [source, target] : m.function.pairs())
    if (auto mapped = path.replace_prefix(source, target)) return *mapped;
  return path.strip_all_variant_selections();
}

void sort_unique(std::vector<Path>& paths) {
  std::sort(paths.begin(), paths.end(), [](const Path& a, const Path& b) { return a.str() < b.str(); });
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
}

}  // namespace

// Applies the layer changes of one edit in a fixed order: classify, fill the notice, apply, load
// pending sublayers, announce. The group must not be empty, as its first record supplies the
// values shared by the batch. Returns whether layer stacks changed, which tells compose_roots to
// retry failed sublayers.
bool apply_change_batch(Composition& c, std::vector<LayerChange>& group, RootPathSet& announced,
                        CompositionHost& host) {
  std::vector<std::pair<uint32_t, std::shared_ptr<const sdf::ChangeRecord>>> commits;
  for (LayerChange& r : group)
    if (r.commit_record) commits.emplace_back(r.layer_id, std::move(r.commit_record));

  EditMapping mapping;
  std::unordered_set<uint32_t> root_stack_layers;
  {
    auto graph = c.layer_graph.borrow();
    for (const pcp::StackLayer& l : graph->stack_layers(0)) root_stack_layers.insert(l.layer_id);
  }
  auto edit =
      std::find_if(group.begin(), group.end(), [](const LayerChange& r) { return r.edit_record != nullptr; });
  // The mapping comes from the first record that has an edit record. Without one, the paths count
  // as stage paths if every changed layer belongs to the root stack, and as unmapped otherwise.
  if (edit != group.end()) {
    mapping = edit->edit_record->mapping;
  } else {
    const bool all_root = std::all_of(group.begin(), group.end(), [&](const LayerChange& r) {
      return root_stack_layers.contains(r.layer_id);
    });
    mapping.kind = all_root ? EditMapping::Identity : EditMapping::None;
  }

  std::vector<pcp::LayerChangeInput> inputs;
  for (const LayerChange& r : group) inputs.push_back({r.default_prim, r.changes, r.layer_id});
  const bool notify = host.has_observers();

  std::unordered_set<uint32_t> whole_layer;
  for (const LayerChange& r : group)
    if (r.changes && r.changes->flags[0] != 0 && !r.changes->entries.empty()) whole_layer.insert(r.layer_id);
  if (!whole_layer.empty()) host.forward_set_notice(whole_layer);

  pcp::ChangeClassification cls;
  {
    // Classification must come before application: it asks which cached indexes depend on the
    // changed sites, and application drops those very indexes.
    auto graph = c.layer_graph.borrow();
    auto cache = c.index_cache.borrow_mut();
    CacheDependents dependents(*cache);
    pcp::classify_layer_changes(cls, dependents, *graph, inputs);
  }

  std::unique_ptr<LargeNotice> notice;
  if (notify) {
    notice = std::make_unique<LargeNotice>();
    auto graph = c.layer_graph.borrow();
    const LayerChange& first = group.front();
    notice->edit_value = first.edit_value;
    notice->default_prim = first.default_prim;
    notice->first_layer = graph->layer_identifier(first.layer_id);
    notice->edit_id = first.edit_id;
    notice->made_by_this_stage = first.made_by_this_stage;
    notice->mapping = mapping;
    notice->commits = std::move(commits);
    for (const LayerChange& r : group) {
      LargeNotice::LayerEntry e{graph->layer_identifier(r.layer_id), {}, {0, 0}};
      if (r.changes) {
        e.entries = r.changes->entries;
        e.flags[0] = r.changes->flags[0];
        e.flags[1] = r.changes->flags[1];
        notice->flags[0] |= e.flags[0];
        notice->flags[1] |= e.flags[1];
        for (const sdf::ChangeEntry& entry : r.changes->entries) {
          // Entries for the same path from several layers are merged into one. A field named twice
          // keeps the mode seen first, and the flag bits are combined.
          auto m = std::find_if(notice->merged.begin(), notice->merged.end(),
                                [&](const sdf::ChangeEntry& x) { return x.path == entry.path; });
          if (m == notice->merged.end()) {
            notice->merged.push_back(entry);
          } else {
            for (const auto& [name, mode] : entry.summary.fields) m->summary.fields.try_emplace(name, mode);
            m->summary.flags |= entry.summary.flags;
          }
          notice->changed.push_back(map_path(mapping, entry.path));
          // A path is listed here only if the edit gave no mapping and its layer is outside the
          // root stack, so it may not be a path on the stage at all.
          if (mapping.kind == EditMapping::None && !root_stack_layers.contains(r.layer_id))
            notice->outside_root_stack.push_back(entry.path);
        }
      }
      notice->layers.push_back(std::move(e));
    }
  }

  // Application: the change driver recomposes stacks and drops or re-stamps
  // what the changes make stale; what is left cached under the paths it
  // names for recomposition goes too. The announced roots stay those of the
  // classification: the whole stage when stacks or types changed, else the
  // dependents of changed sites and the subtrees of field changes.
  const bool stacks_changed =
      cls.sublayers_changed || cls.layer_stack_bits != 0 || !cls.layer_stack_layers.empty();
  std::vector<Path> resynced;
  if (stacks_changed || cls.type_info_changed) {
    resynced.push_back(Path::absolute_root());
  } else {
    resynced.assign(cls.recompose_paths.begin(), cls.recompose_paths.end());
    for (const auto& [path, change] : cls.path_changes)
      if (change.subtree) resynced.push_back(path.prim_path_without_variant_selection());
  }
  {
    auto graph = c.layer_graph.borrow_mut();
    auto cache = c.index_cache.borrow_mut();
    // cls is only read here, so its conclusions above stay valid while the stacks are rebuilt and
    // the caches dropped.
    pcp::LayerChangeSet changes = pcp::layer_change_set(cls);
    for (pcp::ChangedLayer& changed : changes.changed_layers)
      for (const LayerChange& r : group)
        if (r.layer_id == changed.layer_id) changed.previous_default_prim = r.previous_default_prim;
    pcp::LayerChangeOutcome outcome = pcp::apply_layer_changes(std::move(changes), *cache, *graph);
    std::vector<Path> drop = std::move(outcome.recompose_paths);
    std::erase_if(drop, [](const Path& p) { return p.is_empty(); });
    sort_unique(drop);
    (void)minimal_roots(drop);
    std::vector<Path> cached = drop;
    // Only roots with something cached below them are invalidated, so the invalidation count does
    // not rise for nothing. The full list is still announced, because uncached prims may have
    // changed as well.
    std::erase_if(cached, [&](const Path& p) { return !cache->holds_subtree(p); });
    // The invalidated paths are all part of drop, which is appended just below, so this list is
    // not needed.
    std::vector<Path> ignored;
    invalidate_paths(c, *cache, cached, ignored);
    append(resynced, std::move(drop));
    sort_unique(resynced);
    (void)minimal_roots(resynced);
    append_resync_roots(c, apply_identifier_queue(c, *graph, *cache));
  }
  // Runs after the block above has ended, because loading sublayers borrows the graph and the
  // cache again.
  std::vector<Path> upkeep;
  (void)upkeep_pending_sublayers(c, host, upkeep);

  if (notify) {
    append(resynced, std::move(upkeep));
    (void)minimal_roots(resynced);
    notice->resynced = std::move(resynced);
    sort_unique(notice->changed);
    sort_unique(notice->outside_root_stack);
    RootPathSet covering;
    for (const Path& p : notice->resynced) covering.insert(p);
    // A changed path below a resynced root adds nothing for the receiver. With "/A" resynced,
    // "/A/B" is removed and "/C" stays.
    std::erase_if(notice->changed, [&](const Path& p) { return covering.covers(p); });
    const bool listeners = host.has_listeners();
    // Only what listeners will really be told counts as announced. Without listeners the set stays
    // as it is.
    if (listeners)
      for (const Path& p : notice->resynced) announced.insert(p);
    // The host gets the notice by reference first, because the next line may move it into the
    // queue.
    host.forward_boxed_notice(*notice);
    if (listeners) c.notices.borrow_mut()->push_back(std::move(notice));
  } else {
    // No notice is built without observers, so the roots wait in resync_roots for the end of the
    // cycle.
    append_resync_roots(c, std::move(resynced));
    append_resync_roots(c, std::move(upkeep));
  }
  return stacks_changed;
}

// ---- compaction and recomposition ---------------------------------------------------------------

void compact(Composition& c) {
  // Freeing stacks needs both cells exclusively and no load or store edit under way. Otherwise
  // only the mark is set, and settle_pending tries again.
  if (c.loading_layers || c.layer_graph.borrowed() || c.index_cache.borrowed() || !c.poison.live() ||
      c.store_edit_open()) {
    c.compaction_pending = true;
    return;
  }
  c.compaction_pending = false;
  std::vector<Path> roots;
  {
    auto graph = c.layer_graph.borrow_mut();
    auto cache = c.index_cache.borrow_mut();
    const size_t stacks = graph->stack_count();
    // The threshold handed to compaction_due grows with the graph: up to 131 stacks it is 32, 132
    // give 33 and 400 give 100. The two branches meet without a jump, as 131 / 4 is also 32.
    const uint64_t threshold = stacks <= 131 ? 32 : stacks / 4;
    if (cache->compaction_due(threshold)) {
      auto keep = c.pending_stack_ids.borrow();
      // A forced compaction stays marked while requests still hold stacks, since those stacks
      // survive this round and may become free later.
      if (keep->empty()) cache->clear_forced_compaction();
      // Live: what cached indexes and their change records use, and what
      // requests of the stage wait for.
      std::unordered_set<uint32_t> live(keep->begin(), keep->end());
      for (uint32_t id : cache->used_layer_stacks()) live.insert(id);
      cache->reset_stale_stack_count();
      graph->free_unused_stacks(std::move(live));
    }
    // The identifier queue is applied even when no compaction was due.
    roots = apply_identifier_queue(c, *graph, *cache);
  }
  append_resync_roots(c, std::move(roots));
}

void recompose(Composition& c, CompositionHost& host, bool mode) {
  const size_t slot = mode ? 1 : 0;
  // Unlike compaction, this also waits while notices are being delivered, because it may drop
  // layers and calls the host at the end. The mark is kept per mode.
  if (c.delivering_notices || c.loading_layers || c.layer_graph.borrowed() || c.index_cache.borrowed() ||
      !c.poison.live() || c.store_edit_open()) {
    c.recompose_pending[slot] = true;
    return;
  }
  c.recompose_pending[slot] = false;

  std::vector<pcp::LayerNode> removed_nodes;
  std::unordered_set<uint32_t> changed;
  {
    auto graph = c.layer_graph.borrow_mut();
    auto cache = c.index_cache.borrow_mut();
    // Layers the stage names or its listeners hold; asked only when needed.
    LazyLayerIds named(c.store, host);
    auto host_held = [&]() -> const LayerIdSet& { return recompose_layer_ids(named); };
    // Both marks are taken whatever the other says.
    const bool released = cache->take_layer_stack_released();
    const bool clips_released = cache->take_clip_registrations_changed();
    bool stale = released || clips_released || graph->recompose_pending();
    // In this mode a clean state can end the work early: it goes on only if a layer retained last
    // time is still in the graph, is no longer held by the host, and has no unsaved changes or no
    // data to read.
    if (mode && !stale) {
      // A layer kept last time that is neither held nor changed any more.
      pcp::CompositionReadGuard read(*graph);
      stale = std::any_of(graph->retained_layer_ids().begin(), graph->retained_layer_ids().end(),
                          [&](uint32_t id) {
                            if (!graph->holds_layer(id) || host_held().contains(id)) return false;
                            std::shared_ptr<sdf::Layer> layer = graph->layer_data(read, id);
                            return !layer || !layer->has_unsaved_changes();
                          });
      if (!stale) return;
    }

    // Live: what the roots reach along sublayer edges, the layers of stacks
    // that cached indexes still use, and the layers still waiting for a
    // sublayer that did not resolve.
    std::vector<uint32_t> start = graph->root_layer_ids();
    if (graph->session_layer_id()) start.push_back(*graph->session_layer_id());
    for (uint32_t stack : cache->used_layer_stacks())
      for (const pcp::StackLayer& l : graph->stack_layers(stack)) start.push_back(l.layer_id);
    for (uint32_t id : graph->layers_with_unresolved_sublayers()) start.push_back(id);
    // Starts as a copy of the starting layers, then grows along the sublayer edges.
    std::unordered_set<uint32_t> reached(start.begin(), start.end());
    graph->extend_reachable(reached, start);
    // Layers only cached composition names are demoted, not dropped.
    const std::unordered_set<uint32_t> referenced = cache->referenced_layers(*graph);
    // Of the rest, the retention filter keeps what is held, has unsaved
    // changes or could not be read back, with what those reach.
    pcp::RetentionFilter filter{graph->admission_order(), 0, &reached, &referenced, host_held, {}};
    {
      pcp::CompositionReadGuard read(*graph);
      // The filter points at reached, so a layer kept in one step, with everything below it,
      // already counts when the next candidate is chosen.
      while (std::optional<uint32_t> kept = pcp::next_retained_layer(filter, read)) {
        reached.insert(*kept);
        graph->extend_reachable(reached, {*kept});
      }
    }

    pcp::LayerChanges changes;
    changes.retained = std::move(filter.retained);
    // Being reached wins over being referenced: a reached layer is left alone, one that only
    // cached composition names is demoted unless it already is, and the rest are removed.
    for (uint32_t id : graph->admission_order()) {
      if (reached.contains(id)) {
        continue;
      } else if (referenced.contains(id)) {
        if (!graph->is_demoted(id)) changes.demoted.insert(id);
      } else {
        changes.removed.insert(id);
      }
    }
    if (!stale && changes.removed.empty() && changes.demoted.empty()) return;
    pcp::UpkeepResult upkeep = pcp::drop_and_demote_layers(*graph, changes, *cache);
    removed_nodes = std::move(upkeep.removed_nodes);
    append_resync_roots(c, apply_identifier_queue(c, *graph, *cache));
    changed = changes.removed;
    changed.insert(changes.demoted.begin(), changes.demoted.end());
  }
  // The nodes carry the layers' leases and watch registrations, so they are destroyed only here,
  // after the borrows of the graph and the cache have ended.
  removed_nodes.clear();
  if (!changed.empty()) host.forward_set_notice(changed);
}

// ---- layer requests ---------------------------------------------------------------------------------

void invalidate_paths(Composition& c, pcp::IndexCache& cache, const std::vector<Path>& paths,
                      std::vector<Path>& roots) {
  // An empty list must leave the invalidation count alone. Otherwise the paths are added to roots,
  // which collects over several calls and may hold duplicates.
  if (paths.empty()) return;
  cache.invalidate(paths);
  ++c.invalidations;
  roots.insert(roots.end(), paths.begin(), paths.end());
}

std::shared_ptr<const sdf::LayerError> missing_layer_error(Composition& c, const std::string& identifier) {
  std::shared_ptr<ar::Resolver> resolver = c.layer_graph.borrow()->resolver();
  // Separates two outcomes of a failed open. If the identifier does not resolve, the answer is
  // null and counts as not found. If it resolves but no layer came back, an error is returned and
  // the failure is treated as malformed.
  if (!resolver || !resolver->resolve(identifier)) return nullptr;
  return std::make_shared<const sdf::LayerError>(sdf::LayerError::Unresolved{identifier});
}

// Records a failed load and returns whether that is news. A first failure is news, a repeat of the
// same kind is not, and a change between not found and malformed is. In the last case the indexes
// that reported the old kind are invalidated so that they report the new one.
bool record_load_outcome(Composition& c, const std::string& identifier,
                         std::shared_ptr<const sdf::LayerError> error, std::vector<Path>& roots) {
  bool answer = true, flipped = false;
  {
    auto graph = c.layer_graph.borrow_mut();
    if (auto it = graph->failed_identifiers().find(identifier); it != graph->failed_identifiers().end()) {
      flipped = (it->second != nullptr) != (error != nullptr);
      answer = flipped;
    }
    graph->record_failed_identifier(identifier, std::move(error));
  }
  if (flipped) {
    const std::unordered_set<std::string> names{identifier};
    auto cache = c.index_cache.borrow_mut();
    invalidate_paths(c, *cache, paths_naming(*cache, &names), roots);
  }
  return answer;
}

// Opens the layers that a query step asked for and gives them their stacks. Returns whether
// anything changed that could make the step come out differently, which is what keeps query_loop
// going.
bool process_pending_edits(Composition& c, const std::vector<pcp::LayerRequest>& requests,
                           CompositionHost& host, std::vector<Path>& roots) {
  if (requests.empty()) return false;
  FlagScope loading(c.loading_layers, true);
  ar::CacheScope scope = ar::current_scoped_cache();
  std::vector<uint32_t> added;
  bool changed = false;
  for (const pcp::LayerRequest& r : requests) {
    const std::string& identifier = r.description;
    {
      auto graph = c.layer_graph.borrow();
      // A failure already on record is not tried again here. It has to be forgotten first, as the
      // full reset and the reopening of sublayers do.
      if (graph->failed_identifiers().contains(identifier)) continue;
      auto id = graph->find_layer_id(identifier);
      if (id && !graph->is_muted(*id)) continue;  // loaded: nothing to open
    }
    if (c.store_edit_open()) continue;
    std::shared_ptr<const sdf::LayerError> outcome;
    // An empty identifier is not given to the store and goes on to the failure path below.
    if (!identifier.empty()) {
      auto opened = sdf::LayerStore::find_or_open(c.loading, identifier);
      if (opened && *opened) {
        // The sublayer tree is opened with the variables of the requesting stack, as they can
        // decide which sublayers are named.
        const vt::Dictionary variables = c.layer_graph.borrow()->stack_variables(r.layer_id);
        std::vector<uint32_t> ids = register_tree(c, host, **opened, variables);
        added.insert(added.end(), ids.begin(), ids.end());
        changed = changed || r.satisfied == 0;
        continue;
      }
      if (!opened) {
        // A busy registry says nothing about the layer itself, so no failure is recorded and the
        // identifier can be tried again later.
        if (std::holds_alternative<sdf::LayerRegistryError>(opened.error().v) &&
            std::holds_alternative<sdf::LayerRegistryError::Busy>(
                std::get<sdf::LayerRegistryError>(opened.error().v).v))
          continue;
        outcome = std::make_shared<const sdf::LayerError>(std::move(opened.error()));
      }
    }
    if (!outcome) outcome = missing_layer_error(c, identifier);
    // The call comes first in the expression, so the outcome is recorded even if changed is
    // already true.
    changed = record_load_outcome(c, identifier, std::move(outcome), roots) || changed;
  }
  if (!added.empty()) {
    std::unordered_set<std::string> cleared;
    {
      auto graph = c.layer_graph.borrow_mut();
      // New layers can make identifiers that failed earlier findable. Those failures are
      // forgotten, and the indexes that reported them are invalidated below, once the graph borrow
      // has ended.
      cleared = graph->forget_resolvable_failures();
      (void)graph->update_affected(std::unordered_set<uint32_t>(added.begin(), added.end()));
    }
    if (!cleared.empty()) {
      auto cache = c.index_cache.borrow_mut();
      invalidate_paths(c, *cache, paths_naming(*cache, &cleared), roots);
    }
  }
  // The requested stacks: rooted at each loaded layer in its request's
  // context (the root stack's context is no source). A layer loaded
  // before the request still needs its stack in that context.
  bool minted = false;
  {
    auto graph = c.layer_graph.borrow_mut();
    for (const pcp::LayerRequest& r : requests) {
      const std::optional<uint32_t> id = graph->find_layer_id(r.description);
      if (!id || graph->is_muted(*id) || graph->root_layer() == id) continue;
      // The identity the indexer looks the stack up by.
      minted = graph->intern_layer_stack(*id, r.layer_id).second || minted;
    }
  }
  return changed || minted || !added.empty();
}

// Loads the clip layers a step asked for. A recorded failure does not stop the attempt here,
// unlike for layer requests: a success clears it, and a repeated failure of the same kind reports
// no change.
bool run_pass(Composition& c, const std::vector<std::string>& identifiers, CompositionHost& host,
              std::vector<Path>& roots) {
  if (identifiers.empty()) return false;
  FlagScope loading(c.loading_layers, true);
  bool changed = false;
  std::vector<std::string> reloaded;
  for (const std::string& identifier : identifiers) {
    auto opened = sdf::LayerStore::find_or_open(c.loading, identifier);
    if (opened && *opened) {
      c.layer_graph.borrow_mut()->forget_failed_identifier(identifier);
      (void)register_tree(c, host, **opened, {});
      reloaded.push_back(identifier);
      changed = true;
    } else if (opened) {
      changed = record_load_outcome(c, identifier, missing_layer_error(c, identifier), roots) || changed;
    } else {
      const auto* reg = std::get_if<sdf::LayerRegistryError>(&opened.error().v);
      if (reg != nullptr && std::holds_alternative<sdf::LayerRegistryError::Busy>(reg->v)) continue;
      changed =
          record_load_outcome(c, identifier,
                              std::make_shared<const sdf::LayerError>(std::move(opened.error())), roots) ||
          changed;
    }
  }
  // Invalidation waits until all loads are done, so a prim naming several of the loaded layers is
  // dropped once.
  if (!reloaded.empty()) {
    auto cache = c.index_cache.borrow_mut();
    std::vector<Path> paths;
    for (const std::string& id : reloaded) {
      std::vector<Path> naming = cache->prims_naming_identifier(id);
      paths.insert(paths.end(), naming.begin(), naming.end());
    }
    (void)cache->invalidate_clip_users(reloaded);
    sort_unique(paths);
    invalidate_paths(c, *cache, paths, roots);
  }
  return changed;
}

// ---- layer-graph upkeep -----------------------------------------------------------------------

bool update_layer_graph(Composition& c, std::vector<pcp::PendingSublayer> pending, CompositionHost& host,
                        std::vector<Path>& roots) {
  // Works in rounds: open the pending sublayers, rebuild the stacks of the layers that introduced
  // them, then take the sublayers the rebuilt stacks still miss. The flag keeps the stage from
  // being read or composed by code the loads run.
  FlagScope loading(c.loading_layers, true);
  ar::CacheScope scope = ar::current_scoped_cache();
  bool ran = false;
  // Pairs of identifier and stack that were already tried. They bound the rounds, since a sublayer
  // that cannot be attached would otherwise come back as pending each time.
  std::set<std::pair<std::string, uint32_t>> attempted;
  while (!pending.empty()) {
    std::unordered_set<uint32_t> changed_layers;
    for (const pcp::PendingSublayer& p : pending) {
      std::string identifier;
      std::string introduced_by;
      {
        auto graph = c.layer_graph.borrow_mut();
        pcp::LayerGraph::ReferencedLayer found = graph->find_referenced_layer(p.layer_id, p.asset_path);
        identifier = std::move(found.identifier);
        introduced_by = graph->layer_identifier(p.layer_id);
        if (found.loaded) {
          // Nothing has to be opened, but the stacks containing the introducing layer must still
          // be rebuilt to take the sublayer in.
          changed_layers.insert(p.layer_id);
          continue;
        }
        if (auto f = graph->failed_identifiers().find(identifier); f != graph->failed_identifiers().end()) {
          // The failure is known, yet this stack may not have reported it, so the recorded error
          // is added to it without another open.
          push_stack_error(*graph, p.stack_id, p.asset_path, introduced_by, f->second);
          continue;
        }
      }
      if (!attempted.emplace(identifier, p.stack_id).second || c.store_edit_open()) continue;
      auto opened = sdf::LayerStore::find_or_open(c.loading, identifier);
      if (opened && *opened) {
        (void)register_tree(c, host, **opened, {});
        changed_layers.insert(p.layer_id);
        continue;
      }
      // Stays null if the store answered without a layer, which push_stack_error reports as
      // unresolved rather than malformed.
      std::shared_ptr<const sdf::LayerError> error;
      if (!opened) error = std::make_shared<const sdf::LayerError>(std::move(opened.error()));
      auto graph = c.layer_graph.borrow_mut();
      push_stack_error(*graph, p.stack_id, p.asset_path, introduced_by, error);
      graph->record_failed_identifier(identifier, std::move(error));
    }
    // No sublayer became available in this round, so rebuilding the stacks would yield the same
    // result.
    if (changed_layers.empty()) break;
    ran = true;
    auto graph = c.layer_graph.borrow_mut();
    auto cache = c.index_cache.borrow_mut();
    (void)graph->update_affected(changed_layers);
    // The stacks changed under the cached indexes: the root stack's prims recompose.
    if (cache->entry_count() != 0) invalidate_paths(c, *cache, {Path::absolute_root()}, roots);
    pending = graph->take_pending_sublayers();
    // The identifier is anchored again to match the key used when the sublayer was tried. What
    // remains are new pairs, such as the sublayers of a layer loaded in this round.
    std::erase_if(pending, [&](const pcp::PendingSublayer& p) {
      return attempted.contains({graph->anchor_at_layer(p.layer_id, p.asset_path), p.stack_id});
    });
  }
  return ran;
}

bool upkeep_pending_sublayers(Composition& c, CompositionHost& host, std::vector<Path>& roots) {
  // The graph is borrowed mutably here and again inside update_layer_graph, so callers must have
  // released theirs, as apply_change_batch does by closing its block first.
  ROVU_CHECK(!c.layer_graph.borrowed(), "already borrowed");
  std::vector<pcp::PendingSublayer> pending = c.layer_graph.borrow_mut()->take_pending_sublayers();
  if (pending.empty()) return false;
  return update_layer_graph(c, std::move(pending), host, roots);
}

}  // namespace composition
}  // namespace rovuvirod::usd::usd
