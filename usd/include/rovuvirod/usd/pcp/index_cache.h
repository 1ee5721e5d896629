// The index cache: every stage's store of composed prim indexes, keyed by
// prim path. Readers of composed data call ensure_prim_index for the path
// they need and then take the index with entry(). A missing index is
// computed on demand, ancestors first, finalised, filed with its
// composition errors and instancing flags, and its property types checked.
// An index computed while a layer it asked for is unavailable is not
// stored: the call succeeds and the entry stays empty until a later pass.
//
// Prototype roots "/__Prototype_<n>" re-root paths into the namespace of a
// prototype, whose own load rules then apply.
//
// The cache's tables (the entries, the prototypes and instancing keys, the
// dependency tables with their per-prim mirrors, the change records, the
// request queue and the per-pass answers) are pcp's own, in
// IndexCacheState; its owner reads and changes them through the operations
// of IndexCache, which keep them consistent with each other.
//
// Single-threaded: the cache belongs to the stage's reading thread.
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
#include <unordered_set>
#include <utility>
#include <vector>

#include "rovuvirod/common/expected.h"
#include "rovuvirod/usd/pcp/change_classification.h"
#include "rovuvirod/usd/pcp/clip.h"
#include "rovuvirod/usd/pcp/prim_index.h"
#include "rovuvirod/usd/sdf/layer_data.h"

namespace rovuvirod::usd::pcp {

class LoadRules;

// What instancing found of an entry's prim; not computed until its index is
// filed and judged.
enum class InstanceState : uint8_t { NotInstance = 0, Instance = 1, NotComputed = 2 };

struct IndexCacheEntry {
  using ErrorGroups = std::map<ErrorGroupKey, std::pair<std::vector<Path>, CompositionErrorSet>>;

  // The small fields below sit in the index's tail padding.
  [[no_unique_address]] PrimIndex prim_index;
  uint16_t in_instance = 0;
  uint16_t instance_depth = 0;
  uint8_t clips_in_scope = 0;
  InstanceState instance_state = InstanceState::NotComputed;
  uint64_t revision = 0;

  IndexCacheEntry() = default;
  IndexCacheEntry(const IndexCacheEntry& other);
  IndexCacheEntry& operator=(const IndexCacheEntry& other);
  IndexCacheEntry(IndexCacheEntry&&) noexcept = default;
  IndexCacheEntry& operator=(IndexCacheEntry&&) noexcept = default;

  EntryFlags flags() const { return {in_instance, instance_depth, clips_in_scope != 0}; }

  // The composition errors met computing the index, its property-type
  // conflicts and the error groups of its memoised results. Most prims have
  // none, so they live apart, made when one is first stored.
  const CompositionErrorSet& errors() const { return rare_ ? rare_->errors : kNoErrors; }
  const CompositionErrorSet& property_errors() const { return rare_ ? rare_->property_errors : kNoErrors; }
  const ErrorGroups& error_groups() const { return rare_ ? rare_->error_groups : kNoGroups; }
  void set_errors(CompositionErrorSet errors);
  void set_property_errors(CompositionErrorSet errors);
  ErrorGroups& mutable_error_groups();

 private:
  struct Rare {
    CompositionErrorSet errors;
    CompositionErrorSet property_errors;
    ErrorGroups error_groups;
  };
  static const CompositionErrorSet kNoErrors;
  static const ErrorGroups kNoGroups;
  std::unique_ptr<Rare> rare_;
};

// A site an index reads: (layer-stack id, site path).
using DependencyPair = std::pair<uint32_t, Path>;

// The distinct layer-stack ids of the index's nodes, without the root stack's 0.
std::vector<uint32_t> collect_layer_stack_ids(const PrimIndex& index);

class IndexCache;
struct IndexCacheState;
struct ChangeRecord;
struct CompositionRequest;
struct InstanceKey;

// What the reconcile and request passes ask of the stage that owns the
// cache: its population test (the path, re-rooted into its prototype
// scope, lies in the population mask and its parent is active) and its
// prototype-root test.
class StageQueries {
 public:
  virtual ~StageQueries() = default;
  virtual common::Expected<bool, StageError> find_prim_index(IndexCache& cache, const LayerGraph& graph,
                                                             const Path& path) = 0;
  virtual bool is_prototype_path(const IndexCache& cache, const Path& path) const = 0;
};

// How asset paths in a layer's value are brought into stage form: only a
// top-level AssetPath or AssetPathVec, anchored at the layer; every asset
// path inside the value, anchored; or every one, evaluated without anchor.
enum class AnchoringMode : uint8_t { TopLevel = 0, Nested = 1, NestedUnanchored = 2 };

// What the composed read of one field gives: absent, a value, or the
// failure of a layer read.
using ComposedField = common::Expected<std::optional<vt::Value>, StageError>;

// The field composed over the index's opinions, strongest first, with the
// rules of "specifier", "variability", "timeSamples" and "custom"; other
// fields take the strongest opinion, dictionaries merging key by key and
// path expressions carried into stage namespace, and list ops are composed
// (compose_list_op_field) except in the fields whose strongest opinion is
// the answer: "default", "payload", "references", "clipSets",
// "specializes", "targetPaths", "inheritPaths", "variantSetNames" and
// "connectionPaths".
// With a relative suffix (a property part), each node's spec is its site
// path followed by the suffix. `known` is an object path the caller holds:
// a node sited at its prim part reads it without building the path again.
// `specs`, when given, are find_stack_specs's for the same index, suffix
// and known path: the fields are read from the specs found there.
ComposedField read_spec_field(const CompositionReadGuard& read, const PrimIndex& index,
                              std::string_view field, std::string_view relative_suffix = {},
                              AnchoringMode mode = AnchoringMode::TopLevel,
                              CompositionErrorSet* errors = nullptr, const Path* known = nullptr,
                              std::span<const sdf::SpecLookup> specs = {});
// A field whose strongest opinion is `strongest`, composed as a list op of
// that opinion's type ("apiSchemas" always as a token list op): every
// opinion of the type from the strongest down to the first explicit one or
// a block, applied weakest first onto an empty list, duplicates removed
// (first kept), as one explicit list op. Opinions of other types are passed
// over; a strongest value of no list-op type comes back unchanged. The
// arguments after it are read_spec_field's.
ComposedField compose_list_op_field(const CompositionReadGuard& read, const PrimIndex& index,
                                    std::string_view field, vt::Value strongest,
                                    std::string_view relative_suffix = {}, const Path* known = nullptr,
                                    std::span<const sdf::SpecLookup> specs = {});
// The spec of the suffix at each prim-stack entry of the index, looked up
// once for reads of several fields (none at an inert site or an unloaded
// layer). Valid while the layers are unedited.
std::vector<sdf::SpecLookup> find_stack_specs(const CompositionReadGuard& read, const PrimIndex& index,
                                              std::string_view relative_suffix, const Path* known = nullptr);
// The same into `out`, one entry per prim-stack entry (out.size() must be
// the prim stack's): callers with inline room need no allocation.
void find_stack_specs_into(const CompositionReadGuard& read, const PrimIndex& index,
                           std::string_view relative_suffix, const Path* known,
                           std::span<sdf::SpecLookup> out);

// A layer's value in stage form, its asset paths anchored by the mode.
// Expressions use the stack's variables; failed ones are reported into
// `errors` at the site. Never fails.
vt::Value layer_value_to_stage(const LayerGraph& graph, vt::Value value, const std::optional<LayerSite>& site,
                               AnchoringMode mode, CompositionErrorSet* errors);
// Where a layer's asset paths are anchored: the layer (named by identifier
// in error reports), the anchor text (none for anonymous layers), the stack
// whose expression variables apply, and the path read.
struct AnchoringContext {
  std::string identifier;
  std::optional<std::string> anchor;
  uint32_t layer_stack = 0;
  Path path;
};
// The conversion above with the anchor given; null: no anchor, no variables.
vt::Value value_to_stage(const LayerGraph& graph, vt::Value value, const AnchoringContext* context,
                         AnchoringMode mode, CompositionErrorSet* errors);
// Whether an arc introduced at the prim itself (not above it) contributes specs.
bool has_own_arcs(const PrimIndex& index, size_t prim_depth);

class IndexCache {
 public:
  // Judges paths by the stage's load rules, which outlive the cache; the
  // errors met while the stage's layers were opened are its first.
  explicit IndexCache(const LoadRules& load_rules, CompositionErrorSet layer_errors = {});
  ~IndexCache();
  IndexCache(IndexCache&&) noexcept;
  IndexCache& operator=(IndexCache&&) noexcept;

  common::Expected<void, StageError> ensure_prim_index(const LayerGraph& graph, const Path& path);
  // The filled entry's index, else the empty index.
  const PrimIndex& entry(const Path& path) const;
  const IndexCacheEntry* find_entry(const Path& path) const;

  common::Expected<bool, StageError> property_has_spec(const LayerGraph& graph, const Path& path);
  bool names_unregistered_prototype(const Path& path) const;
  std::optional<Path> prototype_root_of(const Path& path) const;
  // The tables that judge a path: a prototype's own (re-rooted at "/")
  // for a path under a registered prototype root, else the stage's.
  struct PrototypeScope {
    const LoadRules* load_rules;
    bool under_prototype;
    Path path;
    const std::vector<Path>* population_mask;
  };
  PrototypeScope prototype_scope_of(const Path& path) const;
  // A new prototype root with its own load rules.
  Path register_prototype(LoadRules rules);

  // The composed value of a metadata field of the object at the path: the
  // root layer's own opinion for the pseudo-root (but its "primChildren"),
  // else the field over the owning prim's index. Errors met while
  // converting asset paths go to pass_errors.
  ComposedField composed_field(const LayerGraph& graph, const Path& path, std::string_view field,
                               AnchoringMode mode);
  // composed_field of several fields of one prim path, in order, with the
  // prim's specs looked up once; the reads end at the first that fails.
  // `out` holds one answer per field.
  void composed_fields(const LayerGraph& graph, const Path& prim, std::span<const std::string_view> fields,
                       AnchoringMode mode, std::span<ComposedField> out);
  // The prim's "active" and "specifier" as composed_fields gives them, read
  // in one walk over its filled index while every opinion met is a Bool or
  // a Specifier in a store's own fields. None where the walk meets anything
  // else: the caller then composes the fields.
  struct ActiveAndSpecifier {
    std::optional<bool> active;
    std::optional<vt::Specifier> specifier;
  };
  std::optional<ActiveAndSpecifier> plain_active_and_specifier(const LayerGraph& graph,
                                                               const Path& prim) const;

  // Replaces the prim's property_errors with its property-type conflicts.
  void compose_property_index(const LayerGraph& graph, const Path& prim);
  void compose_property_index(const LayerGraph& graph, const Path& prim, IndexCacheEntry& entry);

  // Files a computed index with everything it depends on; true when the
  // path had a change record (which it takes). `parent`, when given, is the
  // path's parent.
  bool store_prim_index(const LayerGraph& graph, const Path& path, PrimIndex index, uint64_t flags,
                        CompositionErrorSet errors, VariableUses variable_uses, const Path* parent = nullptr);

  // ---- dropping indexes --------------------------------------------------------------------
  // Every caller that drops indexes takes the entries out (take_prim_index,
  // or a subtree drain of prim_table), makes a change record of each with
  // collect_changed_ids, then calls invalidate_paths once with all paths.
  std::optional<IndexCacheEntry> take_prim_index(const Path& path);
  void collect_changed_ids(const Path& path, const IndexCacheEntry& dropped);
  bool take_change_record(const Path& path);
  void release_layer_stacks(const std::vector<uint32_t>& ids);
  void set_record_message(const Path& path, std::string text);
  std::vector<std::pair<Path, ChangeRecord>> drain_change_records(const Path& path);
  // Removes the prim from every dependency table but sites_by_stack; the
  // pairs it had recorded.
  std::optional<std::vector<DependencyPair>> forget_prim_dependencies(const Path& prim);
  void invalidate_paths(const std::vector<Path>& paths);
  // For each path, the filled entries at and below it become change
  // records; then all of them are invalidated together. The taken paths.
  std::vector<Path> drop_prim_subtrees(const std::vector<Path>& paths);

  // A filled entry or a change record at the path.
  bool holds_live_path(const Path& path) const;

  // ---- revisions ---------------------------------------------------------------------------
  // The prims whose clip registrations name any of the identifiers, sorted
  // and each once; their subtrees get new revisions.
  std::vector<Path> invalidate_clip_users(const std::vector<std::string>& identifiers);
  // New revisions for the filled entries at and below the path, the listed
  // error groups dropped from them.
  void invalidate_subtree(const Path& path, const std::set<ErrorGroupKey>& keys);
  void stamp_revision(const Path& path, const std::set<ErrorGroupKey>& keys);
  // After a store that took a change record: the prim's clip layers are
  // loaded again and its clip sets recomposed in the next pass.
  void enqueue_path_identifiers(const Path& prim);

  // ---- identifiers to resolve again -------------------------------------------------------------
  // The graph forgets its load failures of every queued identifier (indexes
  // and clip code both queue), and the indexes whose unresolved or malformed
  // layer is one of them are dropped; the dropped subtree roots.
  std::vector<Path> apply_identifier_queue(LayerGraph& graph);

  // ---- prototypes -----------------------------------------------------------------------------
  // Retires every prototype whose namespace or instances lie at, above or
  // below a changed path (and, in turn, the prototypes their namespaces
  // hold instances of), drops their indexes and files requests to compose
  // them again. Returns the retired roots in path order, then their instances.
  std::vector<Path> retire_affected_prototypes(const std::vector<Path>& changed);
  // The changed paths' subtrees dropped after the prototypes they affect are
  // retired; the paths followed by what the retirement returned.
  std::vector<Path> drop_changed_subtrees(std::vector<Path> changed);

  // ---- requests and reconciliation -------------------------------------------------------------
  // Re-checks the queued requests in nesting order, moving the change records
  // of instances to the prototypes that serve them. Only the busy registry
  // error is returned; other failures become record messages.
  common::Expected<void, StageError> process_requests(const LayerGraph& graph, StageQueries& stage);
  // One settle pass: the request pass, then every due change record is
  // confirmed, dropped with what hung on it, or given the error met; the
  // released-key table is emptied when no request is queued; pending clip
  // sets are recomposed.
  common::Expected<void, StageError> reconcile(const LayerGraph& graph, StageQueries& stage);
  // Whether the records, requests or clip prims leave reconcile work.
  bool reconcile_work_owed() const;
  // Advanced whenever a reconcile pass changed a record, a request or a clip
  // prim; the settle fixpoint stops once a pass leaves it where it was.
  uint64_t reconcile_progress() const;
  void merge_request(CompositionRequest request);

  // ---- activity and instances ----------------------------------------------------------------
  // Answers are kept only when computed cleanly (every layer request since
  // the start satisfied, no unregistered prototype).
  common::Expected<bool, StageError> is_active(const LayerGraph& graph, const Path& path);
  common::Expected<bool, StageError> is_instance(const LayerGraph& graph, const Path& path);
  // The composed "active" metadata: true without an opinion and for
  // registered prototype roots; a value that is not a bool is a cast error.
  common::Expected<bool, StageError> composed_active(const LayerGraph& graph, const Path& path);
  bool is_registered_prototype_root(const Path& path) const;
  // The prim's composed child names: "primChildren" of every contributing
  // spec, weakest first, each "primOrder" reordering what came before,
  // adjusted by the relocations of each node's layer stack and filtered by
  // the population mask. An instance lists only what its own arcs bring.
  common::Expected<std::vector<tf::Token>, StageError> compose_child_names(const LayerGraph& graph,
                                                                           const Path& path);
  // Whether the path, re-rooted into its prototype scope, lies in the scope's
  // population mask (a mask path equal to it, above it or below it).
  bool in_population_mask(const Path& path) const;
  // Whether the path, re-rooted into its prototype scope, is loaded by the
  // scope's load rules.
  bool is_loaded_by_rules(const Path& path) const;

  // One kept answer, or none, in a spare value of its storage: an answer
  // takes no engaged flag of its own.
  template <class T, class Stored, Stored kNone>
  class KeptAnswer {
   public:
    KeptAnswer() = default;
    KeptAnswer(std::nullopt_t) {}
    KeptAnswer(T v) { *this = v; }
    bool has_value() const { return v_ != kNone; }
    explicit operator bool() const { return has_value(); }
    T operator*() const { return static_cast<T>(v_); }
    T value_or(T other) const { return has_value() ? **this : other; }
    KeptAnswer& operator=(T v) {
      ROVU_CHECK(static_cast<Stored>(v) != kNone, "a kept answer is never the none value");
      v_ = static_cast<Stored>(v);
      return *this;
    }
    friend bool operator==(const KeptAnswer& a, const std::optional<T>& b) {
      return a.has_value() ? b.has_value() && *b == *a : !b.has_value();
    }

   private:
    Stored v_ = kNone;
  };
  // The answers kept per prim until the next invalidation, 8 bytes.
  struct ActivityAnswer {
    KeptAnswer<bool, uint8_t, 2> active;
    KeptAnswer<bool, uint8_t, 2> instance;
    // In its scope's population mask with its parent active.
    KeptAnswer<bool, uint8_t, 2> populated;
    // A composed prim's status word (active, defining, class, loaded).
    KeptAnswer<uint32_t, uint32_t, 0xFFFFFFFF> status;
  };
  // A kept or keeping place is valid until the next answer is kept: use it
  // at once.
  const ActivityAnswer* kept_answers(const Path& prim) const;
  // Where to keep an answer of the prim computed since `mark`; none when a
  // layer request logged since then went unserved, as the answer may change
  // once the layer is there.
  ActivityAnswer* answers_to_keep(const Path& prim, size_t mark);
  // The position in the log of layer requests that a computation starts at,
  // and whether a request logged since went unserved.
  size_t request_mark() const;
  bool requests_unserved_since(size_t mark) const;

  // ---- what the stage sets up, reads and asks ----------------------------------------------------
  // The stage's population mask, in path order (every path populated until set).
  void set_population_mask(std::vector<Path> mask);
  // Selections tried, in order, for variant sets that select nothing.
  void add_variant_fallbacks(const std::map<std::string, std::vector<std::string>>& fallbacks);
  // Visits every filled entry, in table order.
  void for_each_entry(const std::function<void(const Path&, const IndexCacheEntry&)>& visit) const;
  // False while no entry has been given errors or property errors: a
  // listing of them may skip the walk over every entry.
  bool entries_may_hold_errors() const;
  size_t entry_count() const;
  // A filled entry at or below the path, or a change record at it.
  bool holds_subtree(const Path& path) const;
  // The prims whose indexes looked the identifier up.
  std::vector<Path> prims_naming_identifier(const std::string& identifier) const;
  // The prims whose last settle check failed, with the error met, depth first.
  std::vector<std::pair<Path, std::string>> settlement_failures() const;
  // Layers that cached composition data names: the index store's records,
  // and the clip and manifest layers of the prims still composed.
  std::unordered_set<uint32_t> referenced_layers(const LayerGraph& graph) const;
  // The derived layer stacks that filled entries and change records use.
  std::vector<uint32_t> used_layer_stacks() const;

  // The stage's invalidation sequence: the filled entries at and below each
  // path become change records, the identifier queue empties, the edit epoch
  // and the revision advance, and the answers kept per pass (the pass
  // errors, the activity table) go.
  void invalidate(const std::vector<Path>& paths);
  // The revision of the cache's entries: advanced by every store and every
  // invalidation.
  uint64_t prim_revision() const;
  // Advanced by every invalidation of kept answers.
  uint64_t edit_epoch() const;
  // Advances the validation stamp: records whose last check failed are due
  // again in the next reconcile pass.
  void advance_recheck_epoch();
  // Whether identifiers wait to be resolved again (queued by dropped
  // indexes or by the clip code).
  bool identifiers_queued() const;

  // Bound one composition step, during which no layer changes: within it a
  // prim that waits for the layers another waits for, and reads alike, is
  // not built again.
  void open_step() {
    ++steps_;
    in_step_ = true;
  }
  void close_step() { in_step_ = false; }
  // The layer requests logged since they were last taken, taken; put back
  // when they cannot be served now.
  std::vector<LayerRequest> take_request_log();
  void restore_request_log(std::vector<LayerRequest> requests);
  void clear_request_log();
  // The clip layers wanted and not loaded yet, taken.
  std::vector<std::string> take_pending_clip_loads();
  // The value-clip state the attribute reads evaluate clips with.
  ClipState& clip_state();

  // Composition errors met by reads since the last invalidation, tied to no prim.
  const CompositionErrorSet& pass_errors() const;
  void add_pass_errors(CompositionErrorSet&& errors);
  // Drops the pass errors after the first `count`.
  void drop_pass_errors_from(size_t count);
  // Met while the stage's layers were opened, tied to no prim.
  const CompositionErrorSet& layer_errors() const;
  // Drops the layer errors that the given set reports too.
  void drop_layer_errors_in(const CompositionErrorSet& reported);

  // Compaction: due when forced or when enough stacks fell out of use.
  bool compaction_due(uint64_t threshold) const;
  void clear_forced_compaction();
  void reset_stale_stack_count();
  // Whether a layer stack fell out of use, or a clip registration was
  // removed, since last asked.
  bool take_layer_stack_released();
  bool take_clip_registrations_changed();

  // pcp's own tables (pcp/index_cache_state.h).
  IndexCacheState& state() { return *state_; }
  const IndexCacheState& state() const { return *state_; }

  // The path's parent as Path::parent gives it. The parent of a plain prim
  // path met last (or remembered) serves again: siblings make it once.
  std::optional<Path> parent_of(const Path& path);
  // Whether parent_of(path) gives `parent`, told without making a path.
  bool is_parent_of(const Path& parent, const Path& path) const;
  // The parent whose children are read next.
  void remember_parent(const Path& parent);

 private:
  // The prim path of that text, the one made last when it serves again.
  Path prim_part(std::string_view text);

  std::unique_ptr<IndexCacheState> state_;
  uint64_t steps_ = 0;  // opened so far
  bool in_step_ = false;
};

// The recompose step's decision.
struct LayerChanges {
  std::vector<uint32_t> retained;  // kept by the retention filter
  std::unordered_set<uint32_t> removed;
  std::unordered_set<uint32_t> demoted;  // named by cached data, reached by no root
  bool recompose_pending = false;
};

// The retention filter of the recompose step: of the graph's layers that
// nothing reaches or references, those still kept.
struct RetentionFilter {
  std::span<const uint32_t> layers;  // the graph's layers, visited in order
  size_t at = 0;                     // where the previous call stopped
  // The caller adds each kept layer, with what it reaches, before the next call.
  const std::unordered_set<uint32_t>* reached = nullptr;
  const std::unordered_set<uint32_t>* referenced = nullptr;
  // The layers the stage's owner still holds; asked once, when first needed.
  std::function<const std::unordered_set<uint32_t>&()> host_held;
  // The layers kept because they are held or have unsaved changes.
  std::vector<uint32_t> retained;
};
// The next layer to keep: one the host holds or one with unsaved changes
// (both listed as retained), or, unlisted, an anonymous layer or one never
// saved, which nothing could read back; none when the layers run out.
std::optional<uint32_t> next_retained_layer(RetentionFilter& filter, const CompositionReadGuard& read);

struct UpkeepResult {
  std::vector<std::string> removed_texts;  // identifier texts of removed layers
  // Dropped by the caller after it released its borrows: a node's lease may
  // queue slot releases in the layer store.
  std::vector<LayerNode> removed_nodes;
};

// Removes the layers the recompose step gave up and demotes those only
// cached data still names; remembers the mutes of removed muted layers,
// refreshes relocations when edges they rest on changed, and purges from
// the index cache what names a removed layer.
UpkeepResult drop_and_demote_layers(LayerGraph& graph, const LayerChanges& changes, IndexCache& cache);

}  // namespace rovuvirod::usd::pcp
