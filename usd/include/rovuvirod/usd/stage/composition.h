// The stage's composition machinery: the record of everything a stage
// composes with (its layer graph, index cache and queues), the access rules
// every composed read follows, and the passes that turn queued layer edits
// into recomposition and notices.
//
// How the borrowed-cell, panic and poison idioms map onto C++ here:
// - every mutable part of the record sits in a BorrowCell; a conflicting
//   borrow is a misuse that ends the process ("already borrowed");
// - a broken invariant ends the process with a fixed message (ROVU_CHECK);
// - a "panic" is a C++ exception that escapes composition work: a user
//   callback (resolver, file format, listener, query) or an allocation
//   failure. It never leaves the stage: the guarded pass and the composed
//   access catch it, poison the stage and answer the poisoned error;
// - a poisoned stage stays poisoned: every later read answers the poisoned
//   error, and settling discards queued work instead of doing it;
// - "the thread is unwinding" is std::uncaught_exceptions() > 0;
// - the layer store's read count is the layer graph's own read guard
//   (CompositionReadGuard), taken wherever layer data is read; the store's
//   open edits are its LayerStoreBatch count (LayerEdit holds one).
//
// One thread owns a stage and everything reached from it; nothing locks.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <variant>
#include <vector>

#include "rovuvirod/common/expected.h"
#include "rovuvirod/usd/pcp/index_cache.h"
#include "rovuvirod/usd/pcp/layer_graph.h"
#include "rovuvirod/usd/pcp/load_rules.h"
#include "rovuvirod/usd/pcp/prim_graph.h"
#include "rovuvirod/usd/pcp/stage_error.h"
#include "rovuvirod/usd/sdf/layer_store.h"
#include "rovuvirod/usd/stage/borrow_cell.h"
#include "rovuvirod/usd/stage/recompose_layer_ids.h"

namespace rovuvirod::usd::usd {

using pcp::StageError;
using sdf::Path;

// ---- notices ------------------------------------------------------------------------------

// A notice with kind 0 (nothing), 1-3 (two path lists; 3 is the resync
// notice, 2 the full-resync notice) or 4 (a text, a flag and two lists).
struct Notice {
  uint8_t kind = 0;
  std::vector<Path> first, second;
  std::string text;
  bool flag = false;
};

// How a batch's changed layer paths map into stage namespace.
struct EditMapping {
  enum Kind : uint8_t { None = 0, Identity = 1, Function = 2 } kind = None;
  pcp::MapFunction function;
};

// The record change processing builds for one change batch.
struct LargeNotice {
  struct LayerEntry {
    std::string identifier;
    std::vector<sdf::ChangeEntry> entries;
    uint8_t flags[2] = {0, 0};
  };
  std::optional<uint64_t> edit_value;
  std::optional<tf::Token> default_prim;
  std::string first_layer;
  std::vector<LayerEntry> layers;
  std::vector<sdf::ChangeEntry> merged;  // one entry per path, in order of first appearance
  uint8_t flags[2] = {0, 0};
  EditMapping mapping;
  std::vector<std::pair<uint32_t, std::shared_ptr<const sdf::ChangeRecord>>> commits;
  uint64_t edit_id = 0;
  bool made_by_this_stage = false;
  std::vector<Path> resynced;            // minimal roots of the recomposed subtrees
  std::vector<Path> changed;             // stage paths of the changed specs
  std::vector<Path> outside_root_stack;  // changed paths of layers outside the root layer stack
};

struct ValueNotice {
  uint64_t value = 0;
};
using QueuedNotice = std::variant<Notice, std::unique_ptr<LargeNotice>, ValueNotice>;

// ---- change records ---------------------------------------------------------------------------

// The originating edit of a change made through this stage.
struct EditRecord {
  EditMapping mapping;
};

struct LayerChange {
  std::optional<uint64_t> edit_value;
  std::optional<tf::Token> default_prim;
  // What "defaultPrim" held before the edit (read under the edit overlay);
  // the change driver searches the dependents of that site.
  std::optional<tf::Token> previous_default_prim;
  std::shared_ptr<const sdf::ChangeRecord> changes;  // entries and whole-layer flags
  uint64_t edit_id = 0;
  std::shared_ptr<const EditRecord> edit_record;
  std::shared_ptr<const sdf::ChangeRecord> commit_record;  // kept only while layer listeners exist
  uint32_t layer_id = 0;
  bool made_by_this_stage = false;
};
struct DroppedEdit {
  uint64_t edit_id = 0;
};
struct ForwardedNotice {
  QueuedNotice notice;
};
using ChangeRecord = std::variant<LayerChange, DroppedEdit, ForwardedNotice>;

// ---- the host --------------------------------------------------------------------------------

// The operations through which composition reaches the stage that owns it.
// The stage also tells the recompose step which layers it names and which
// its listeners hold (LayerIdSource): those stay live.
class CompositionHost : public composition::LayerIdSource {
 public:
  virtual ~CompositionHost() = default;
  // Registers the stage's watch on a layer that joins it; the answer keeps
  // the registration (dropping it unregisters).
  virtual pcp::LayerHandle watch_layer(uint32_t layer_id, const std::shared_ptr<sdf::LayerLease>& lease) = 0;
  virtual bool has_observers() const = 0;
  virtual bool has_listeners() const = 0;
  virtual void deliver_boxed_notice(std::unique_ptr<LargeNotice> notice) = 0;
  virtual void deliver_value_notice(uint64_t value) = 0;
  virtual void send_notice(const Notice& notice) = 0;
  virtual void forward_boxed_notice(const LargeNotice& notice) = 0;
  virtual void forward_value_notice(uint64_t value) = 0;
  virtual void forward_set_notice(const std::unordered_set<uint32_t>& layers) = 0;
  virtual std::vector<std::string> layer_ids_in_use() const = 0;
  virtual std::map<std::string, std::string> collect_from_layer_listeners() = 0;
};

// ---- the record -------------------------------------------------------------------------------

struct Poison {
  static constexpr uint32_t kLive = 2;
  static constexpr uint32_t kComposing = 1;
  static constexpr uint32_t kTransaction = 0;
  uint32_t state = kLive;
  uint64_t payload = 0;
  bool live() const { return state == kLive; }
};

// A run of composed reads sharing one composed access (composition::
// read_batch): the index cache and layer graph its step borrowed.
struct OpenBatch {
  pcp::IndexCache* cache = nullptr;
  const pcp::LayerGraph* graph = nullptr;
  bool refused = false;  // a read needed an access of its own
};

class Composition {
 public:
  Composition(std::shared_ptr<sdf::LayerStore> store, sdf::LoadingContext loading, pcp::LoadRules rules,
              pcp::CompositionErrorSet load_errors);
  // The graph's layer nodes go first, then the store's queued releases are flushed.
  ~Composition();
  Composition(const Composition&) = delete;
  Composition& operator=(const Composition&) = delete;

  BorrowCell<pcp::LayerGraph> layer_graph;
  std::shared_ptr<sdf::LayerStore> store;
  std::shared_ptr<sdf::LayerStore> batch_store;
  // The index cache reads its load rules through a pointer: they live here.
  std::unique_ptr<pcp::LoadRules> load_rules;
  BorrowCell<pcp::IndexCache> index_cache;
  BorrowCell<std::vector<ChangeRecord>> queued_edits;
  BorrowCell<std::deque<QueuedNotice>> notices;
  BorrowCell<std::vector<Path>> resync_roots;
  BorrowCell<std::vector<uint32_t>> pending_stack_ids;
  Poison poison;
  uint64_t edit_batches_taken = 0;
  uint64_t reset_count = 0;
  // Advanced whenever cached prim indexes are invalidated; a composed read
  // that sees it move settles again.
  uint64_t invalidations = 0;
  bool compaction_pending = false;
  bool recompose_pending[2] = {false, false};
  bool delivering_notices = false;
  bool composing = false;
  bool loading_layers = false;
  // Set while a read batch's step runs: composed reads then run inside it.
  OpenBatch* open_batch = nullptr;

  // What loads layers for the stage: its resolver, store cell and formats.
  sdf::LoadingContext loading;
  std::map<std::string, std::vector<std::string>> variant_fallbacks;
  std::vector<Path> population_mask;

  // The store's edit-batch count: non-zero while an edit of its layers is open.
  bool store_edit_open() const;
};

// ---- paths ------------------------------------------------------------------------------------

// A set of root paths that answers whether one of them covers a path: the
// path itself, "/" for every absolute path, or a path below a member.
class RootPathSet {
 public:
  void insert(const Path& path) { paths_.insert(path); }
  bool covers(const Path& path) const;
  size_t size() const { return paths_.size(); }

 private:
  std::unordered_set<Path> paths_;
};

// The text rule of covers(): `path` is `root` or lies below it.
bool root_covers(const Path& root, const Path& path);

namespace composition {

// Sorts the paths by text and keeps only those no earlier kept path
// covers (duplicates included); the set of the kept roots.
RootPathSet minimal_roots(std::vector<Path>& paths);
// The resync payload of a roots list: its minimal roots and an empty second list.
Notice roots_notice(std::vector<Path> paths, uint8_t kind = 3);

// ---- the access rules -------------------------------------------------------------------------

StageError poisoned_error(const Composition& c);
StageError busy_error();
// A layer-registry error as the stage reports it.
StageError into_error(sdf::LayerRegistryError error);

// The settle step: applies queued edits through a guarded pass, delivers
// the queued notices in order, then runs owed compaction and recomposition.
void settle_pending(Composition& c, CompositionHost& host);
// The access gate every composed read passes right after settling.
common::Expected<void, StageError> check_accessible(const Composition& c);
// Ends the process on reads that can only come from misuse.
void assert_readable(const Composition& c);
// Runs the root composition pass under the composing flag.
common::Expected<void, StageError> compose_guarded(Composition& c, bool settle, CompositionHost& host);

// The loop at the heart of a composed read: runs the query against the
// index cache until the follow-up work it leaves (layer-stack requests,
// layer loads) changes nothing more. Roots of recomposed subtrees go to
// `roots`. Used by composed_access and the settle fixpoint.
using QueryStep = std::function<void(pcp::IndexCache&, const pcp::LayerGraph&)>;
common::Expected<void, StageError> query_loop(Composition& c, CompositionHost& host, std::vector<Path>& roots,
                                              const QueryStep& step, bool within_pass = false,
                                              bool* stopped = nullptr);
// Applies the identifier queues after invalidations; within a pass its
// roots are appended to `roots`.
void settle_fixpoint(Composition& c, bool within_pass, CompositionHost& host, std::vector<Path>& roots);
// Hands composed roots to the next pass's resync notice (when anyone listens).
void publish(Composition& c, std::vector<Path> roots, bool has_listeners);
// The index cache's revision, read on a settled stage.
uint64_t revision(Composition& c, CompositionHost& host);
// Advances the index cache's validation stamp: records whose last check
// failed are due again in the next reconcile pass.
void restamp_index_cache(Composition& c);

// The population test of the reconcile passes: the path, re-rooted into its
// prototype scope, lies in the scope's population mask and its parent is active.
common::Expected<bool, StageError> parent_is_active(pcp::IndexCache& cache, const pcp::LayerGraph& graph,
                                                    const Path& path);
// Whether the path is a registered prototype root ("/__Prototype_<n>").
bool is_prototype_path(const pcp::IndexCache& cache, const Path& path);
// The stage's answers to the index cache's reconcile passes.
class StageQueryAdapter final : public pcp::StageQueries {
 public:
  common::Expected<bool, StageError> find_prim_index(pcp::IndexCache& cache, const pcp::LayerGraph& graph,
                                                     const Path& path) override {
    return parent_is_active(cache, graph, path);
  }
  bool is_prototype_path(const pcp::IndexCache& cache, const Path& path) const override {
    return composition::is_prototype_path(cache, path);
  }
};

// ---- the passes ------------------------------------------------------------------------------

common::Expected<void, StageError> compose_roots(Composition& c, bool settle, CompositionHost& host);
// One change group: records of one edit id, in order. True when the layer
// stacks changed.
bool apply_change_batch(Composition& c, std::vector<LayerChange>& group, RootPathSet& announced,
                        CompositionHost& host);
void compact(Composition& c);
// Mode 1 is opening's initial composition, mode 0 the incremental one.
void recompose(Composition& c, CompositionHost& host, bool mode);

// ---- layer requests of reads ----------------------------------------------------------------

// The invalidation sequence: the cached indexes at and below each path go,
// the identifier queue empties, the epoch and revision advance.
void invalidate_paths(Composition& c, pcp::IndexCache& cache, const std::vector<Path>& paths,
                      std::vector<Path>& roots);
// Serves the layer-stack requests a query left.
bool process_pending_edits(Composition& c, const std::vector<pcp::LayerRequest>& requests,
                           CompositionHost& host, std::vector<Path>& roots);
// Loads the identifiers a query found unloaded.
bool run_pass(Composition& c, const std::vector<std::string>& identifiers, CompositionHost& host,
              std::vector<Path>& roots);
// Records a load's failure (or a resolvable identifier that did not load);
// true when the identifier was new to the table or its outcome flipped.
bool record_load_outcome(Composition& c, const std::string& identifier,
                         std::shared_ptr<const sdf::LayerError> error, std::vector<Path>& roots);
// What to record for an identifier the store did not open: none when it
// does not resolve.
std::shared_ptr<const sdf::LayerError> missing_layer_error(Composition& c, const std::string& identifier);

// ---- layer-graph upkeep ----------------------------------------------------------------------

// Resolves and loads the pending sublayers of the graph's stacks; true
// when a pass ran (something joined or failed).
bool update_layer_graph(Composition& c, std::vector<pcp::PendingSublayer> pending, CompositionHost& host,
                        std::vector<Path>& roots);
bool upkeep_pending_sublayers(Composition& c, CompositionHost& host, std::vector<Path>& roots);

}  // namespace composition
}  // namespace rovuvirod::usd::usd
