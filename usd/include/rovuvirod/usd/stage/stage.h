// The stage: the composed view of one root layer, optionally under a
// session layer. Opening registers the loaded layers with a layer graph,
// mutes, records failed sublayer loads and runs the initial composition.
// Composed reads go through composed_access (settle, gate, query, serve the
// follow-up work, publish); committed edits of the stage's layers reach it
// through its layer watches and are composed by the next settle.
//
// Ownership: a Stage is a handle to shared state (std::shared_ptr, the
// strong count); copies share it, the last handle destroys it. Layer
// watches, pending changes and deferred settles hold the state weakly
// (std::weak_ptr) and do nothing once it is gone. A stage is live until a
// failure interrupted its composition (composition.h says how failures
// poison it); a poisoned stage answers every composed read with the
// poisoned error.
//
// One thread owns a stage and everything reached from it; only the
// process-wide serial counter is atomic.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "rovuvirod/common/expected.h"
#include "rovuvirod/usd/stage/composition.h"
#include "rovuvirod/usd/stage/loading.h"
#include "rovuvirod/usd/usd/schema_registry.h"

namespace rovuvirod::usd::usd {

class Stage;
struct StageState;

// The next number of the process-wide serial counter (stage serials and
// listener registration ids; never two equal within a process).
uint64_t next_serial();

struct StageOptions {
  struct Record {
    std::string text;
    std::optional<std::string> first, second;
  };
  std::optional<Record> record;
  std::optional<tf::Token> token;
};

struct StageKey {
  std::string root_identifier;
  std::optional<std::string> session_identifier;
  std::string resolver_context_text;
  friend bool operator==(const StageKey&, const StageKey&) = default;
};

struct EditTarget {
  std::string layer_identifier;
  StageKey key;
  pcp::MapFunction mapping;  // identity: no pairs, offset 0, scale 1
  std::optional<std::pair<std::string, std::vector<std::string>>> extra;
};

struct StageOpenContext {
  std::shared_ptr<ar::ResolverHandle> resolver;
  std::shared_ptr<sdf::LayerStoreHolder> store_cell;
  const sdf::FileFormats* formats = nullptr;
  std::map<std::string, std::vector<std::string>> variant_fallbacks;
  std::optional<std::string> session_asset_path;  // read by the caller before opening
  std::vector<Path> population_mask{Path::absolute_root()};
  std::set<std::string> muted_layers;
  StageOptions options;
  bool load_nothing = false;
  bool linear_interpolation = false;
  // The schemas the stage's prims are typed by; none: the core registry.
  std::shared_ptr<const SchemaRegistry> schema_registry;

  sdf::LoadingContext loading_context() const { return {resolver, store_cell, formats}; }
};

// What a layer-change announcement carries.
struct ChangeAnnouncement {
  std::optional<uint64_t> edit_value;
  uint32_t layer_id = 0;
  std::string layer_identifier;
  std::optional<uint64_t> origin_serial;
  uint64_t edit_id = 0;
  std::optional<pcp::MapFunction> mapping;
  bool made_by_this_stage = false;
};

// A stage listener. Every operation defaults to nothing.
class StageListener {
 public:
  virtual ~StageListener() = default;
  virtual void boxed_notice(const Stage&, const LargeNotice&) {}
  virtual void change_announced(const Stage&, const ChangeAnnouncement&) {}
  virtual void value_notice(const Stage&, uint64_t) {}
  virtual void notice0(const Stage&) {}
  virtual void notice4(const Stage&, std::string_view, bool, std::span<const Path>, std::span<const Path>) {}
  virtual void notice1(const Stage&, std::span<const Path>, std::span<const Path>) {}
  virtual void notice2(const Stage&, std::span<const Path>, std::span<const Path>) {}
  virtual void notice3(const Stage&, std::span<const Path>, std::span<const Path>) {}
};

// A layer-event listener. Every operation defaults to nothing.
class LayerEventListener {
 public:
  virtual ~LayerEventListener() = default;
  virtual void change_announced(const Stage&, const ChangeAnnouncement&, uint32_t) {}
  virtual void boxed_notice(const Stage&, const LargeNotice&) {}
  virtual void value_notice(uint64_t) {}
  virtual void set_notice(const std::unordered_set<uint32_t>&) {}
  virtual void contribute(std::map<std::string, std::string>&) {}
  // Ids of layers the listener keeps in use: a recompose does not drop them.
  virtual void add_layer_ids(std::unordered_set<uint32_t>&) {}
};

struct OpenEdit {
  uint64_t id = 0;
  std::optional<uint64_t> value;
  std::shared_ptr<const EditRecord> record;
};

struct StageState {
  // Declaration order is teardown order: C++ destroys members in reverse,
  // so the destructor releases the leases and the composition first.
  ~StageState();

  std::optional<std::pair<std::shared_ptr<sdf::LayerLease>, std::shared_ptr<sdf::LayerStore>>> root_layer;
  std::optional<std::pair<std::shared_ptr<sdf::LayerLease>, std::shared_ptr<sdf::LayerStore>>> session_layer;
  std::unique_ptr<Composition> composition;
  BorrowCell<EditTarget> edit_target;
  BorrowCell<std::vector<std::string>> pinned_layer_ids;
  StageKey key;
  BorrowCell<std::vector<std::pair<uint64_t, std::shared_ptr<StageListener>>>> listeners;
  BorrowCell<std::vector<std::pair<uint64_t, std::shared_ptr<LayerEventListener>>>> layer_listeners;
  BorrowCell<std::vector<OpenEdit>> open_edits;
  StageOptions options;
  uint64_t serial = 0;
  std::optional<uint64_t> prototypes_walked_at;
  bool load_nothing = false;
  bool linear_interpolation = false;
  std::shared_ptr<const SchemaRegistry> schema_registry;  // never null

  // Prim type information of composed reads, kept while the index cache's
  // edit epoch and the invalidation count stay where they were.
  PrimTypeInfoCache type_infos;
  // What prim definitions decide: fallbacks of unauthored properties (asset
  // paths left out: the resolver completes them) and declared fields.
  DefinitionAnswers definition_answers;

  // Composed target and connection lists of properties of prims outside
  // instances, with the errors met composing them; each kept with its
  // prim's index-cache entry revision, all while the edit epoch and the
  // invalidation count stay where they were. Index 1 holds connections.
  struct PathListMemo {
    uint64_t revision = 0;
    std::vector<Path> paths;
    pcp::CompositionErrorSet errors;
  };
  struct PathListMemos {
    uint64_t epoch = 0;
    uint64_t invalidations = 0;
    std::unordered_map<Path, PathListMemo> lists[2];
  } path_lists;
};

// ---- the watch protocol ---------------------------------------------------------------------

// A change to one layer, as the edit that made it announces it.
struct ChangeEvent {
  std::shared_ptr<const sdf::ChangeRecord> changes;
  std::optional<uint64_t> origin_serial;  // the stage whose edit made it
  uint64_t edit_id = 0;
};

class DeferredSettle {
 public:
  explicit DeferredSettle(std::weak_ptr<StageState> stage) : stage_(std::move(stage)) {}
  // Settles, compacts and recomposes the stage when it still exists.
  void run();

 private:
  std::weak_ptr<StageState> stage_;
};

// What a watch answers for an announced change: committed, it queues a
// layer-change record; dropped uncommitted, a dropped-edit record.
class PendingChange {
 public:
  PendingChange(std::weak_ptr<StageState> stage, uint32_t layer_id, uint64_t edit_id);
  ~PendingChange();
  PendingChange(PendingChange&& other) noexcept;
  PendingChange& operator=(PendingChange&&) = delete;
  PendingChange(const PendingChange&) = delete;

  std::optional<DeferredSettle> commit(std::shared_ptr<const sdf::ChangeRecord> info);

  std::optional<uint64_t> edit_value;
  std::optional<tf::Token> default_prim;
  std::optional<tf::Token> previous_default_prim;
  std::shared_ptr<const EditRecord> edit_record;
  bool made_by_this_stage = false;
  uint64_t edit_id() const { return edit_id_; }

 private:
  std::weak_ptr<StageState> stage_;
  uint64_t edit_id_;
  uint32_t layer_id_;
  bool committed_ = false;
};

// The stage's listener on one layer.
class LayerWatch {
 public:
  LayerWatch(std::weak_ptr<StageState> stage, uint32_t layer_id)
      : stage_(std::move(stage)), layer_id_(layer_id) {}
  std::optional<PendingChange> announce(const sdf::Layer& layer, const ChangeEvent& event);
  uint32_t layer_id() const { return layer_id_; }

 private:
  std::weak_ptr<StageState> stage_;
  uint32_t layer_id_;
};

// The watches registered on a layer (through its listener list).
std::vector<std::shared_ptr<LayerWatch>> watches_of(sdf::Layer& layer);

// ---- edits ----------------------------------------------------------------------------------

// One edit of one layer, playing the layer store's part of the watch
// protocol: while it is open the store counts an open edit; commit()
// announces the change to the layer's watches, commits the layer's edit
// overlay, commits their pending changes and, once the edit is over, runs
// the deferred settles. Plain listeners of the layer get the committed
// record. An edit closed without commit drops the pending changes it announced.
class LayerEdit {
 public:
  explicit LayerEdit(sdf::LayerRef layer, std::optional<uint64_t> origin_serial = std::nullopt);
  ~LayerEdit();
  LayerEdit(const LayerEdit&) = delete;
  LayerEdit& operator=(const LayerEdit&) = delete;

  sdf::OverlayData& data();
  // Builds the change record of the overlay, announces it and commits.
  std::shared_ptr<const sdf::ChangeRecord> commit();
  uint64_t id() const { return id_; }

 private:
  sdf::LayerRef ref_;
  std::shared_ptr<sdf::Layer> layer_;
  std::optional<sdf::LayerStoreBatch> batch_;
  std::optional<uint64_t> origin_;
  uint64_t id_;
};

// The change record of a layer's uncommitted overlay entries.
std::shared_ptr<sdf::ChangeRecord> overlay_changes(const sdf::OverlayData& data);

// ---- the stage ------------------------------------------------------------------------------

class Stage final : public CompositionHost {
 public:
  // Opens a stage over loaded layers (the session layer and its tree
  // first when root_index > 0, then the root layer and its tree). A broken
  // argument ends the process.
  static Stage open(StageOpenContext context, std::vector<sdf::LayerRef> layers, size_t root_index,
                    pcp::CompositionErrorSet load_errors, std::vector<LayerLoadRecord> records);

  explicit Stage(std::shared_ptr<StageState> state) : state_(std::move(state)) {}

  // The settle step. A failure escaping it poisons the stage.
  void process_pending();
  bool live() const { return state_->composition->poison.live(); }
  uint64_t serial() const { return state_->serial; }
  const StageKey& key() const { return state_->key; }
  StageState& state() const { return *state_; }
  Composition& composition() const { return *state_->composition; }
  std::weak_ptr<StageState> weak() const { return state_; }
  long use_count() const { return state_.use_count(); }

  // Listener lists (ids from the process-wide serial counter).
  uint64_t add_listener(std::shared_ptr<StageListener> listener);
  uint64_t add_layer_listener(std::shared_ptr<LayerEventListener> listener);
  bool remove_listener(uint64_t id);

  // ---- composed reads ----------------------------------------------------------------------
  // The composed value of a metadata field of the object at the path.
  common::Expected<std::optional<vt::Value>, StageError> composed_field(const Path& path,
                                                                        std::string_view field);
  // Whether a prim has a spec in some layer its index draws on.
  common::Expected<bool, StageError> has_prim(const Path& path);
  common::Expected<double, StageError> time_codes_per_second();
  // The layer graph's composition errors beside the index cache's.
  common::Expected<pcp::CompositionErrorSet, StageError> composition_errors();

  // ---- the host ----------------------------------------------------------------------------
  pcp::LayerHandle watch_layer(uint32_t layer_id, const std::shared_ptr<sdf::LayerLease>& lease) override;
  bool has_observers() const override;
  bool has_listeners() const override;
  void deliver_boxed_notice(std::unique_ptr<LargeNotice> notice) override;
  void deliver_value_notice(uint64_t value) override;
  void send_notice(const Notice& notice) override;
  void forward_boxed_notice(const LargeNotice& notice) override;
  void forward_value_notice(uint64_t value) override;
  void forward_set_notice(const std::unordered_set<uint32_t>& layers) override;
  std::vector<std::string> layer_ids_in_use() const override;
  std::map<std::string, std::string> collect_from_layer_listeners() override;
  // What the recompose step keeps: the layers in use, then the listeners' ids.
  std::vector<std::string> named_layer_identifiers() override { return layer_ids_in_use(); }
  composition::LayerIdSet listener_layer_ids() override;

  // Appends a change record while the stage is live; drops it otherwise.
  static void enqueue_change(Composition& c, ChangeRecord record);

 private:
  std::shared_ptr<StageState> state_;
};

// A fresh set of the graph's composition errors: its stack lists, root
// cycles and relocation errors; duplicates dropped.
pcp::CompositionErrorSet layer_graph_errors(const pcp::LayerGraph& graph);
// Whether the stage's error report includes a sublayer error: not for a
// loaded referring layer outside `layers`, nor for a muted sublayer.
bool sublayer_error_applies(const pcp::LayerGraph& graph, const std::unordered_set<uint32_t>& layers,
                            const pcp::CompositionError& error);

// ---- composed access --------------------------------------------------------------------------

namespace composition {

// Settle, pass the gate, run the query against the index cache until its
// follow-up work changes nothing, settle again when indexes were
// invalidated meanwhile, publish. The query: (IndexCache&, const
// LayerGraph&) -> common::Expected<T, StageError>. A failure escaping the
// query poisons the stage.
template <class T, class Query>
common::Expected<T, StageError> composed_access(Stage& stage, const Path& path, Query&& query);

// Makes every instancing prototype known: walks the whole namespace once
// per index-cache revision, each instance's prototype instead of its own
// subtree. Composed reads of paths inside a prototype run it first.
common::Expected<void, StageError> discover_prototypes(Stage& stage);

namespace detail {
common::Expected<void, StageError> enter_access(Stage& stage, const Path& path);
void poison_composing(Composition& c);
// Whether the path's first component looks like a prototype root's name.
bool names_prototype(const Path& path);
template <class T, class Query>
common::Expected<T, StageError> access(Stage& stage, const Path& path, Query&& query);
}  // namespace detail

// Runs `reads` with the composed reads it makes sharing one composed
// access, settled once. A read of a path inside a prototype needs an access
// of its own: `reads` then runs again, each read on its own. `reads` may
// run more than once, so it only reads the stage and keeps what it found.
void read_batch(Stage& stage, const std::function<void()>& reads);

template <class T, class Query>
common::Expected<T, StageError> composed_access(Stage& stage, const Path& path, Query&& query) {
  OpenBatch* batch = stage.composition().open_batch;
  if (detail::names_prototype(path)) {
    if (batch != nullptr) {
      batch->refused = true;
      return std::unexpected(busy_error());
    }
    if (auto walked = discover_prototypes(stage); !walked) return std::unexpected(std::move(walked.error()));
  }
  if (batch != nullptr) return query(*batch->cache, *batch->graph);
  return detail::access<T>(stage, path, std::forward<Query>(query));
}

template <class T, class Query>
common::Expected<T, StageError> detail::access(Stage& stage, const Path& path, Query&& query) {
  Composition& c = stage.composition();
  try {
    if (auto gate = detail::enter_access(stage, path); !gate) return std::unexpected(gate.error());
    std::vector<Path> roots;
    std::optional<common::Expected<T, StageError>> answer;
    for (;;) {
      const uint64_t before = c.invalidations;
      assert_readable(c);
      ROVU_CHECK(!c.index_cache.borrowed(),
                 "the stage is composed by user code its composition runs (a resolver), while it is "
                 "part-composed");
      auto loop = query_loop(c, stage, roots, [&](pcp::IndexCache& cache, const pcp::LayerGraph& graph) {
        answer.emplace(query(cache, graph));
      });
      if (!loop) {
        answer.emplace(std::unexpected(loop.error()));
        break;
      }
      ROVU_CHECK(answer.has_value(),
                 "internal error: entered unreachable code: a settled fixpoint reconciles new work itself");
      if (c.invalidations == before) break;
      const uint64_t batches = c.edit_batches_taken;
      settle_fixpoint(c, false, stage, roots);
      if (c.edit_batches_taken == batches) break;
      answer.reset();
    }
    publish(c, std::move(roots), stage.has_listeners());
    return std::move(*answer);
  } catch (...) {
    detail::poison_composing(c);
    return std::unexpected(poisoned_error(c));
  }
}

}  // namespace composition
}  // namespace rovuvirod::usd::usd
