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
// Single-threaded: the cache belongs to the stage's reading thread.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "rovuvirod/usd/pcp/change_classification.h"
#include "rovuvirod/usd/pcp/clip.h"
#include "rovuvirod/usd/pcp/load_rules.h"
#include "rovuvirod/usd/pcp/prim_index.h"
#include "rovuvirod/usd/sdf/layer_data.h"

namespace rovuvirod::usd::pcp {

struct IndexCacheEntry {
  PrimIndex prim_index;
  CompositionErrorSet errors;
  CompositionErrorSet property_errors;
  uint64_t instance_stamp = 0;
  uint8_t instance_state = 2;  // 2 not computed, 1 instance, 0 not an instance
  std::map<ErrorGroupKey, std::pair<std::vector<Path>, CompositionErrorSet>> error_groups;
  uint64_t revision = 0;
  uint64_t stored_revision = 0;
  uint16_t in_instance = 0;
  uint16_t instance_depth = 0;
  uint8_t clips_in_scope = 0;

  EntryFlags flags() const { return {in_instance, instance_depth, clips_in_scope != 0}; }
};

// What stays of a dropped prim index until the reconcile pass has checked
// its path again: the layer stacks it used stay counted as in use.
struct ChangeRecord {
  std::optional<std::string> message;  // the error the last check met
  uint64_t epoch = 0;                  // recheck_epoch when the message was set
  std::vector<uint32_t> layer_stacks;  // distinct, never 0
  bool reexamined = false;
};

// A site an index reads: (layer-stack id, site path).
using DependencyPair = std::pair<uint32_t, Path>;

// The distinct layer-stack ids of the index's nodes, without the root stack's 0.
std::vector<uint32_t> collect_layer_stack_ids(const PrimIndex& index);

// The index cache's value-clip state: besides the manifests and pending
// clip-layer loads, each prim's registered clip sets with the identifiers
// their assets were registered under, and the index from an identifier to
// the registrations that name it.
struct ClipCache : ClipState {
  struct StoredClipSet {
    ClipSet set;
    std::vector<std::string> identifiers;
  };
  using Registration = std::pair<std::string, Path>;  // (clip-set name, prim)
  std::unordered_map<Path, std::map<std::string, StoredClipSet>> prim_clip_sets;
  std::unordered_map<std::string, std::set<Registration>> identifier_index;
  PathSet pending_prims;  // clip sets to recompose in the next reconcile pass
  bool changed = false;   // a registration was removed

  // The identifiers of the set's clip and manifest assets, each anchored at
  // the layer that authored it.
  static std::vector<std::string> identifiers_of(const LayerGraph& graph, const ClipSet& set);
  // Registers the set's identifiers under (name, prim); an equal
  // registration stays.
  void register_clip_dependencies(const LayerGraph& graph, const Path& prim, const ClipSet& set);
  // The prims using the identifier; their manifest data is dropped.
  std::vector<Path> take_layer_users(const std::string& identifier);
  void forget_prim(const Path& prim);
  std::optional<std::map<std::string, StoredClipSet>> take_prim_clip_sets(const Path& prim);
  void release_clip_set(const Path& prim, const StoredClipSet& stored);
  void remove_clip_data(const Registration& key);
};

// What makes two instances' compositions equal: the sites their own arcs
// bring in with the offsets that reach them, their variant selections and
// the load rules of their subtree re-rooted at "/".
struct InstanceKeyNode {
  std::string site;
  double offset = 0;
  double scale = 1;
  uint32_t layer_stack = 0;
  ArcKind arc = ArcKind::Root;
};
struct InstanceKey {
  std::vector<InstanceKeyNode> nodes;
  std::vector<std::pair<std::string, std::string>> variant_selections;  // sorted, one per set
  std::map<Path, uint8_t> load_rules;                                   // minimised
  std::vector<Path> mask;  // the population mask of the subtree, re-rooted at "/"
  // Offsets compare as bit patterns, so 0.0 and -0.0 differ.
  friend bool operator==(const InstanceKey& a, const InstanceKey& b);
};
struct InstanceKeyHash {
  size_t operator()(const InstanceKey& key) const noexcept;
};

struct PrototypeRecord {
  LoadRules load_rules;
  std::vector<Path> instances;  // in registration order
  uint64_t number = 0;          // the n of "/__Prototype_<n>"
  InstanceKey key;              // the key that made it
};

// A retired prototype to compose again, with the instances it served.
struct PrototypeRequest {
  std::optional<uint64_t> served_epoch;  // none: never served
  std::vector<Path> instances;
  Path path;
};

// A queued composition request: the paths below `root` whose existence,
// instancing and prototype must be checked again. Requests never leave the
// queue; each pass re-queues them merged by root.
struct CompositionRequest {
  static constexpr uint64_t kToProcess = 0;
  static constexpr uint64_t kFailed = 1;  // at `epoch`; skipped while recheck_epoch equals it
  static constexpr uint64_t kTaken = 2;   // only during a pass
  uint64_t state = kToProcess;
  uint64_t epoch = 0;
  std::vector<Path> paths;
  Path root;
};

class IndexCache;

// What the reconcile and request passes ask of the stage that owns the
// cache: its population test (the path, re-rooted into its prototype
// scope, lies in the population mask and its parent is active) and its
// prototype-root test.
class StageQueries {
 public:
  virtual ~StageQueries() = default;
  virtual std::expected<bool, StageError> find_prim_index(IndexCache& cache, const LayerGraph& graph,
                                                          const Path& path) = 0;
  virtual bool is_prototype_path(const IndexCache& cache, const Path& path) const = 0;
};

// What the composed read of one field gives: absent, a value, or the
// failure of a layer read.
using ComposedField = std::expected<std::optional<vt::Value>, StageError>;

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
                              std::string_view field, std::string_view relative_suffix = {}, uint8_t mode = 0,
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

// How asset paths in a layer's value are brought into stage form (the
// `mode` above): 0 only a top-level AssetPath or AssetPathVec, anchored at
// the layer; 1 every asset path inside the value, anchored; 2 every one,
// evaluated without anchor. Expressions use the stack's variables; failed
// ones are reported into `errors` at the site. Never fails.
vt::Value layer_value_to_stage(const LayerGraph& graph, vt::Value value, const std::optional<LayerSite>& site,
                               uint8_t mode, CompositionErrorSet* errors);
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
                         uint8_t mode, CompositionErrorSet* errors);
// Whether an arc introduced at the prim itself (not above it) contributes specs.
bool has_own_arcs(const PrimIndex& index, size_t prim_depth);

class IndexCache {
 public:
  explicit IndexCache(const LoadRules& load_rules) : load_rules_(&load_rules) {}

  std::expected<void, StageError> ensure_prim_index(const LayerGraph& graph, const Path& path);
  // The filled entry's index, else the empty index.
  const PrimIndex& entry(const Path& path) const;
  const IndexCacheEntry* find_entry(const Path& path) const { return prim_table.find(path); }

  std::expected<bool, StageError> property_has_spec(const LayerGraph& graph, const Path& path);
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
                               uint8_t mode);

  // Replaces the prim's property_errors with its property-type conflicts.
  void compose_property_index(const LayerGraph& graph, const Path& prim);

  // Files a computed index with everything it depends on; true when the
  // path had a change record (which it takes).
  bool store_prim_index(const LayerGraph& graph, const Path& path, PrimIndex index, uint64_t flags,
                        CompositionErrorSet errors, VariableUses variable_uses);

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
  bool holds_live_path(const Path& path) const {
    return prim_table.find(path) != nullptr || change_records.find(path) != nullptr;
  }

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

  PrimIndex empty_index;
  PrimTable prim_table;
  uint64_t prim_revision = 0;
  std::vector<LayerRequest> request_log;
  IndexerTable indexer_table;
  std::unordered_map<Path, std::optional<PrototypeRecord>> prototype_roots;
  // Instancing (instancing.h): each live key's prototype root, and the
  // prototype serving each instance.
  std::unordered_map<InstanceKey, Path, InstanceKeyHash> instance_keys;
  std::unordered_map<Path, Path> instance_table;
  // What instancing::map_to_prototype and prototype_for_instance answered
  // for paths in and at served instances, kept until an index is dropped or
  // a prototype retired: every attribute read of an instance proxy asks again.
  struct PrototypeAnswers {
    std::unordered_map<Path, Path> mapped, served;
  } prototype_answers;
  // Retired prototypes keep their names for an equal key that comes back.
  std::unordered_map<InstanceKey, std::pair<Path, uint64_t>, InstanceKeyHash> retired_prototypes;
  std::vector<PrototypeRequest> prototype_requests;
  std::unordered_map<Path, size_t> prototype_request_index;

  // Retires every prototype whose namespace or instances lie at, above or
  // below a changed path (and, in turn, the prototypes their namespaces
  // hold instances of), drops their indexes and files requests to compose
  // them again. Returns the retired roots in path order, then their instances.
  std::vector<Path> retire_affected_prototypes(const std::vector<Path>& changed);
  // The changed paths' subtrees dropped after the prototypes they affect are
  // retired; the paths followed by what the retirement returned.
  std::vector<Path> drop_changed_subtrees(std::vector<Path> changed);
  uint64_t prototype_counter = 0;
  uint64_t computed_count = 0;
  uint64_t pending_request_total = 0;
  uint64_t copied_index_count = 0;
  uint64_t copied_node_total = 0;

  // ---- dependency tables, each with its per-prim mirror ----------------------------------------
  std::unordered_map<uint32_t, PathTable<std::vector<Path>>> sites_by_stack;
  std::unordered_map<Path, std::vector<DependencyPair>> sites_by_prim;
  PathSet indexed_prims;
  PathSet root_stack_prims;
  std::unordered_map<std::string, PathSet> prims_by_identifier;
  std::unordered_map<Path, std::set<std::string>> identifiers_by_prim;
  std::unordered_map<uint32_t, PathSet> prims_by_layer;
  std::unordered_map<Path, std::set<uint32_t>> layers_by_prim;
  std::unordered_map<uint32_t, PathSet> prims_by_stack;  // derived stacks only
  std::unordered_map<Path, std::set<uint32_t>> stacks_by_prim;
  std::unordered_map<uint32_t, std::unordered_map<Path, std::set<std::string>>> variable_uses_by_stack;

  // ---- change records -------------------------------------------------------------------------
  std::vector<std::string> identifier_queue;  // layer identifiers to resolve again
  // Filled entries and change records using each derived layer stack.
  std::unordered_map<uint32_t, uint64_t> layer_stack_uses;
  PathTable<ChangeRecord> change_records;
  uint64_t recheck_epoch = 0;
  bool layer_stack_released = false;
  // Stacks that fell out of use since compaction last freed; with the
  // force flag, what makes compaction free unused stacks.
  uint64_t stale_stack_count = 0;
  bool force_compaction = false;

  // ---- requests and reconciliation -------------------------------------------------------------
  // Re-checks the queued requests in nesting order, moving the change records
  // of instances to the prototypes that serve them. Only the busy registry
  // error is returned; other failures become record messages.
  std::expected<void, StageError> process_requests(const LayerGraph& graph, StageQueries& stage);
  // One settle pass: the request pass, then every due change record is
  // confirmed, dropped with what hung on it, or given the error met; the
  // released-key table is emptied when no request is queued; pending clip
  // sets are recomposed.
  std::expected<void, StageError> reconcile(const LayerGraph& graph, StageQueries& stage);
  // Whether the records, requests or clip prims leave reconcile work.
  bool reconcile_work_owed() const {
    return change_records.valued_count() != 0 || !request_queue.empty() || !clips.pending_prims.empty();
  }
  void merge_request(CompositionRequest request);

  std::vector<CompositionRequest> request_queue;
  std::unordered_map<Path, size_t> request_index;
  // Advanced whenever a reconcile pass changed a record, a request or a clip
  // prim; the settle fixpoint stops once a pass leaves it where it was.
  uint64_t reconcile_progress = 0;

  // ---- activity and instances ----------------------------------------------------------------
  // Answers are kept in activity_table only when computed cleanly (every
  // layer request since the start satisfied, no unregistered prototype).
  std::expected<bool, StageError> is_active(const LayerGraph& graph, const Path& path);
  std::expected<bool, StageError> is_instance(const LayerGraph& graph, const Path& path);
  // The composed "active" metadata: true without an opinion and for
  // registered prototype roots; a value that is not a bool is a cast error.
  std::expected<bool, StageError> composed_active(const LayerGraph& graph, const Path& path);
  bool is_registered_prototype_root(const Path& path) const;
  // The prim's composed child names: "primChildren" of every contributing
  // spec, weakest first, each "primOrder" reordering what came before,
  // adjusted by the relocations of each node's layer stack and filtered by
  // the population mask. An instance lists only what its own arcs bring.
  std::expected<std::vector<tf::Token>, StageError> compose_child_names(const LayerGraph& graph,
                                                                        const Path& path);
  // Whether the path, re-rooted into its prototype scope, lies in the scope's
  // population mask (a mask path equal to it, above it or below it).
  bool in_population_mask(const Path& path) const;
  // Selections tried, in order, for variant sets that select nothing.
  VariantFallbacks variant_fallbacks;
  // The stage's population mask, in path order; each prototype keeps the
  // mask its instances saw, re-rooted at "/" (its key's mask).
  std::vector<Path> population_mask{Path::absolute_root()};

  // ---- per-pass answers ----------------------------------------------------------------------
  ClipCache clips;
  uint64_t edit_epoch = 0;
  uint64_t type_opinion_epoch = 0;  // advanced by batches that change type opinions
  CompositionErrorSet pass_errors;
  CompositionErrorSet layer_errors;  // met while layers were opened, tied to no prim
  struct ActivityAnswer {
    std::optional<bool> active;
    std::optional<bool> instance;
    // A composed prim's status word (active, defining, class, loaded), 4 bytes.
    std::optional<uint32_t> status;
  };
  std::unordered_map<Path, ActivityAnswer> activity_table;
  uint64_t instance_table_generation = 0;

 private:
  const LoadRules* load_rules_;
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
