// The layer graph: the record of every layer a stage composes, each known by
// a 32-bit layer id that is never reused. Per layer it holds a node with the
// layer's lease in the layer store, its sublayer edges (offset and scale of
// each sublayer arc), its valid relocations and whether its sublayer list
// holds expressions. Around the nodes it keeps what lets it rescan only what
// may have changed after edits, the registered layer stacks with their
// diagnostics, the relocation errors, and the muting state.
//
// How a stage drives it:
//   opening    admit_layer (direct) for its layers, refresh(Initial),
//              refresh_relocations;
//   after edits update_affected(edited layers) (or refresh(Incremental));
//   recompose   drop_and_demote_layers (index_cache.h) with the layers no
//              root reaches, then refresh(Full) and refresh_relocations.
// Layers are read under a CompositionReadGuard, a shared read of the layer
// store; meeting the store borrowed for writing is a broken invariant.
//
// Single-threaded: the graph belongs to the thread that composes the stage.
// Ids handed in always come from the graph; an unknown id ends the process
// ("no entry found for key"), as do the other invariant texts named below.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "rovuvirod/common/error.h"
#include "rovuvirod/usd/ar/resolver.h"
#include "rovuvirod/usd/pcp/composition_error.h"
#include "rovuvirod/usd/sdf/layer_store.h"
#include "rovuvirod/usd/vt/reference.h"
#include "rovuvirod/usd/vt/value.h"

namespace rovuvirod::usd::pcp {

// What keeps a graph layer's slot filled beyond its lease; made by the
// stage's handle factory, opaque here.
using LayerHandle = std::shared_ptr<const void>;
using HandleFactory = std::function<LayerHandle(uint32_t layer_id, const std::shared_ptr<sdf::LayerLease>&)>;

using RelocationPairs = std::vector<std::pair<Path, Path>>;

// One layer of a stack.
struct StackLayer {
  uint32_t layer_id = 0;
  double offset = 0;
  double scale = 1;
  friend bool operator==(const StackLayer&, const StackLayer&) = default;
};

// One entry of a layer's sublayer list, in authored order; the scale already
// holds the ratio of the two layers' time codes per second.
struct SublayerEdge {
  uint32_t layer_id = 0;
  double offset = 0;
  double scale = 1;
};

// A recomposition that changed a stack's variable identity.
struct LayerStackChange {
  uint32_t old_origin_flag = 0, old_origin_id = 0;
  uint32_t new_origin_flag = 0, new_origin_id = 0;
  uint32_t stack_id = 0;
  uint32_t old_variable_set = 0, new_variable_set = 0;
  friend bool operator==(const LayerStackChange&, const LayerStackChange&) = default;
};

struct LayerNode {
  uint32_t layer_id = 0;
  std::vector<SublayerEdge> sublayer_edges;  // authored order; empty for demoted layers
  RelocationPairs relocations;               // the layer's valid relocations, authored order
  // Its "layerRelocates" as the last assembly read it.
  std::optional<RelocationPairs> authored_relocations;
  bool authored_relocations_recorded = false;
  std::shared_ptr<sdf::LayerLease> lease;
  std::shared_ptr<sdf::LayerStore> store;
  LayerHandle handle;
  bool expression_sublayers = false;
  // The layer's time codes per second when the graph last read it (NaN:
  // never); an edit that changes it makes the parents' edge scales stale.
  double time_codes_per_second = std::numeric_limits<double>::quiet_NaN();

  const std::string& identifier() const { return lease->identifier(); }
  // Where the layer's relative asset paths are anchored (absent for "anon:").
  std::optional<std::string_view> anchor() const;
};

// The layer a value came from, for anchoring and error reports.
struct LayerSite {
  std::string identifier;
  std::optional<sdf::LayerLocation> resolved_path;
  Path path;
  uint32_t layer_stack = 0;
};

// Where a value or a time sample came from: the two records the graph
// keeps for the layer (its lease in the store and the stage's handle),
// the path read, and the composed offset of the (node, layer) pair that
// supplied it. Holding it keeps the layer's slot filled.
struct LayerReadContext {
  std::shared_ptr<sdf::LayerLease> lease;
  LayerHandle handle;
  Path path;
  sdf::LayerOffset offset;

  const std::string& identifier() const { return lease->identifier(); }
};

struct PendingSublayer {
  std::string asset_path;
  uint32_t layer_id = 0;  // the layer that names it
  uint32_t stack_id = 0;
  friend bool operator==(const PendingSublayer&, const PendingSublayer&) = default;
};

enum class LayerGraphRefreshMode : uint8_t { Initial = 0, Full = 1, Incremental = 2 };

struct LayerGraphRefresh {
  std::optional<std::unordered_set<uint32_t>> changed_layers;  // Full only
  std::vector<LayerStackChange> stack_changes;
};

struct LayerAdmission {
  uint32_t layer_id = 0;
  bool entered = false;
  std::vector<std::string> identifiers;  // for the clip users to recompose
};

// Where the sublayer resolution service found a sublayer.
struct SublayerResolution {
  uint32_t layer_id = 0;
  bool normalized = false;  // only under the resolver-normalized asset path
};
// The service's memo of anchored identifiers, per (layer, authored text).
using SublayerResolutionCache = std::map<std::pair<uint32_t, std::string>, std::string>;

// The outcome of evaluating an asset path written as an expression.
struct ExpressionFailed {
  bool with_messages = false;
};
using AssetExpressionResult = std::variant<std::string, ExpressionFailed>;

class CompositionReadGuard;

struct LayerGraphState;
struct LayerStackContent;
struct LayerStackIdentity;
struct SublayerDiagnostics;
class LayerStackTable;

// The graph's tables (the layer nodes, the id maps, the stack table, the
// muting and sublayer bookkeeping) are pcp's own, in LayerGraphState; its
// owner reads and changes them through the operations below.
class LayerGraph {
 public:
  // Per introducing layer: asset paths of sublayer references that resolved
  // to loaded layers, with the identifiers they were anchored to.
  using ReferenceMemo = std::unordered_map<uint32_t, std::unordered_map<std::string, std::string>>;

  LayerGraph();
  // The resolver that anchors the graph's asset paths and the store its
  // layers live in (the first admitted layer's store when none is given).
  explicit LayerGraph(std::shared_ptr<ar::Resolver> resolver,
                      std::shared_ptr<sdf::LayerStore> store = nullptr);
  ~LayerGraph();
  LayerGraph(LayerGraph&&) noexcept;
  LayerGraph& operator=(LayerGraph&&) noexcept;

  // ---- what the owner reads ------------------------------------------------------------
  const std::shared_ptr<ar::Resolver>& resolver() const;
  // Every layer, in admission order (the order every refresh visits them in).
  const std::vector<uint32_t>& admission_order() const;
  bool holds_layer(uint32_t layer_id) const;
  // The stage's own layers: its root layer first, then those it registered
  // ahead of it (the session layer).
  const std::vector<uint32_t>& root_layer_ids() const;
  std::optional<uint32_t> session_layer_id() const;
  // Held without maintained sublayers (admitted by the composition pass, or
  // demoted by the recompose step).
  bool is_demoted(uint32_t layer_id) const;
  // Muting: by id while the graph holds the layer, by identifier while it does not.
  bool is_muted(uint32_t layer_id) const;
  bool is_muted_identifier(std::string_view identifier) const;
  bool has_mutes() const;
  // The layers the graph holds whose sublayer lists name something that did not resolve.
  std::vector<uint32_t> layers_with_unresolved_sublayers() const;
  // The layers of a registered stack, strongest first; none for an unknown id.
  std::span<const StackLayer> stack_layers(uint32_t stack_id) const;
  // The interned expression variables of a registered stack; empty for an unknown id.
  vt::Dictionary stack_variables(uint32_t stack_id) const;
  size_t stack_count() const;
  const std::map<uint32_t, CompositionErrorSet>& stack_errors() const;
  const CompositionErrorSet& root_stack_errors() const;  // the root stack's sublayer cycles
  const CompositionErrorSet& relocation_errors() const;
  // The recompose step's memory: an upkeep left work for the next one, and
  // the layers the last one kept because they were held or unsaved.
  bool recompose_pending() const;
  const std::vector<uint32_t>& retained_layer_ids() const;
  // Identifiers the layer store failed to open, with its error when it kept one.
  const std::unordered_map<std::string, std::shared_ptr<const sdf::LayerError>>& failed_identifiers() const;

  // ---- what the owner changes ----------------------------------------------------------
  // The stage's root layer and its session layer; the only root layers.
  void set_root_layers(uint32_t root, std::optional<uint32_t> session);
  void record_failed_identifier(std::string identifier, std::shared_ptr<const sdf::LayerError> error);
  // True when the identifier had failed.
  bool forget_failed_identifier(const std::string& identifier);
  void forget_failed_identifiers();
  // Forgets the identifiers recorded without an error (they did not
  // resolve) that the resolver resolves now; the identifiers forgotten.
  std::unordered_set<std::string> forget_resolvable_failures();
  // Files a sublayer error of a stack (once).
  void add_stack_error(uint32_t stack_id, CompositionError error);
  // Sublayers the stacks could not find and the owner may load, taken.
  std::vector<PendingSublayer> take_pending_sublayers();
  // Frees the stacks the live set does not reach (a live stack keeps its
  // identity's source and its variables origin; the root stack always
  // stays), with the errors, open references and pending sublayers filed
  // for them.
  void free_unused_stacks(std::unordered_set<uint32_t> live);
  // The stack a layer request names: rooted at the layer in the requesting
  // stack's context (its own source; none for the root stack), composed and
  // minted when missing.
  std::pair<uint32_t, bool> intern_layer_stack(uint32_t layer_id, uint32_t requesting_stack);
  // Drops every layer node, and with them the layers' leases and handles.
  void drop_layer_nodes();

  // pcp's own tables (pcp/layer_graph_state.h).
  LayerGraphState& state() { return *state_; }
  const LayerGraphState& state() const { return *state_; }

  // ---- look-ups --------------------------------------------------------------------
  // Through the identifier ids, then the resolved-path ids.
  std::optional<uint32_t> find_layer_id(std::string_view text) const;
  const LayerNode& node(uint32_t layer_id) const;  // "no entry found for key"
  LayerNode& node(uint32_t layer_id);
  const std::string& identifier_text(uint32_t layer_id) const;
  std::string layer_identifier(uint32_t layer_id) const;
  LayerSite layer_site(uint32_t layer_stack, uint32_t layer_id, Path path) const;
  LayerReadContext read_context(uint32_t layer_id, Path path, sdf::LayerOffset offset) const;
  std::optional<uint32_t> root_layer() const;
  // The loaded layer of an id (through its lease, under the read).
  std::shared_ptr<sdf::Layer> layer_data(const CompositionReadGuard& read, uint32_t layer_id) const;
  // The id of the stack that has stack `stack`'s identity but is rooted at
  // `layer`; none when no such stack is registered.
  std::optional<uint32_t> lookup_layer_stack_id(uint32_t layer, uint32_t stack) const;
  // What a sublayer reference of a layer designates: the loaded layer's id,
  // or the identifier to load. Paths that resolved are memoized per layer,
  // unless the resolver calls them search-dependent ("anon:" ones always).
  struct ReferencedLayer {
    std::optional<uint32_t> loaded;
    std::string identifier;
  };
  ReferencedLayer find_referenced_layer(uint32_t layer, std::string_view asset_path,
                                        ReferenceMemo& memo) const;
  // The same through the graph's own memo.
  ReferencedLayer find_referenced_layer(uint32_t layer, std::string_view asset_path);
  // The registered stack of an identity, composed and minted when missing.
  std::pair<uint32_t, bool> stack_for_identity(const LayerStackIdentity& identity);

  // The sublayer walk's predicate and the unmasked look-up of the stage's opening.
  sdf::WalkAnswer classify_for_sublayer_walk(std::string_view identifier) const;
  std::string canonical_form(std::string_view identifier) const;
  // The layer of the identifier, else of the second text normalized by the
  // resolver, demoted layers left out; the id means nothing when neither is found.
  enum class UnmaskedLookup : uint8_t { BySecondText = 0, ByIdentifier = 1, NotFound = 2 };
  std::pair<uint32_t, UnmaskedLookup> find_unmasked_layer_id(std::string_view identifier,
                                                             std::string_view second) const;
  // Whether a layer stack survives the removal of the given layers.
  static bool layer_stack_survives(const LayerStackTable& stacks, const std::unordered_set<uint32_t>& removed,
                                   uint32_t stack_id);

  // ---- admission -------------------------------------------------------------------
  // A layer enters: found or minted from the texts that name it. Pass mode
  // (the composition pass) admits new layers demoted; direct mode promotes.
  // With clip registrations present (clip_identifier_count != 0), a direct
  // admission lists the identifiers whose clip users must be recomposed.
  LayerAdmission admit_layer(sdf::LayerRef ref, bool pass_mode, const HandleFactory& make_handle,
                             size_t clip_identifier_count = 0);
  std::pair<uint32_t, bool> intern_layer(sdf::LayerRef ref);
  // Remembered mutes whose texts now name a layer of the graph.
  std::vector<std::pair<std::string, uint32_t>> resolvable_muted_identifiers() const;

  // ---- muting ----------------------------------------------------------------------
  void promote_muted_identifiers();
  std::optional<std::string> muted_identifier_for_sublayer(std::string_view asset_path,
                                                           std::optional<std::string_view> anchor) const;
  std::string anchor_asset_path(std::string_view asset_path, std::optional<std::string_view> anchor) const;
  std::vector<std::string> identifier_candidates(std::string_view text,
                                                 std::optional<std::string_view> anchor) const;
  std::optional<std::string> find_listed_identifier(std::string_view text) const;
  std::string canonical_identifier(std::string_view text) const;
  // Mutes a text as the stage's opening does: its anchored candidates are
  // muted by id when the graph holds the layer, else remembered.
  void mute(std::string_view asset_path, std::optional<std::string_view> anchor = std::nullopt);

  // ---- sublayers and stacks --------------------------------------------------------
  // Not found when the path names no layer of the graph.
  common::Result<SublayerResolution> resolve_sublayer(uint32_t referencing, std::string_view asset_path,
                                                      SublayerResolutionCache& cache) const;
  std::vector<SublayerEdge> read_sublayers(uint32_t layer_id, const vt::Dictionary& variables,
                                           SublayerResolutionCache& cache,
                                           SublayerDiagnostics* diagnostics) const;
  std::map<uint32_t, std::vector<SublayerEdge>> expand_sublayer_tree(uint32_t root,
                                                                     const vt::Dictionary& variables,
                                                                     SublayerResolutionCache& cache,
                                                                     SublayerDiagnostics* diagnostics) const;
  bool reaches_expression_sublayers(uint32_t root) const;
  std::vector<StackLayer> flatten_layer_stack(uint32_t root, const vt::Dictionary& variables,
                                              SublayerResolutionCache& cache,
                                              SublayerDiagnostics* diagnostics) const;
  vt::Dictionary compose_expression_variables(uint32_t root, const vt::Dictionary& overrides) const;
  LayerStackContent compose_layer_stack(uint32_t root, const vt::Dictionary& overrides,
                                        SublayerDiagnostics* diagnostics);
  LayerStackContent compose_root_stack(SublayerDiagnostics* diagnostics);

  void refresh_expression_flags(const std::unordered_set<uint32_t>* layer_ids);
  std::vector<LayerStackChange> recompose_layer_stacks(const std::unordered_set<uint32_t>* changed,
                                                       const std::unordered_set<uint32_t>& forced);
  void file_stack_diagnostics(uint32_t stack_id, SublayerDiagnostics diagnostics);
  void check_root_sublayer_cycles();

  // ---- refreshes -------------------------------------------------------------------
  LayerGraphRefresh refresh(LayerGraphRefreshMode mode, const std::unordered_set<uint32_t>& extra_ids);
  // Re-reads every layer's relocations and assembles them; with the edited
  // layers of an edit that left the stacks standing, first checks whether
  // any of them authors something new and does nothing otherwise.
  std::unordered_set<uint32_t> refresh_relocations(const std::unordered_set<uint32_t>* edited = nullptr);
  // After edits of the given layers: the incremental refresh, then the
  // relocation refresh; the stack changes and every layer that changed
  // (edited, new sublayer edges, new relocations).
  std::pair<std::vector<LayerStackChange>, std::unordered_set<uint32_t>> update_affected(
      const std::unordered_set<uint32_t>& layer_ids);

  // ---- the recompose step's services -------------------------------------------------
  // Closes `reached` along recorded sublayer edges from the ids on the stack.
  void extend_reachable(std::unordered_set<uint32_t>& reached, std::vector<uint32_t> stack) const;

  // ---- asset paths of layer arcs ------------------------------------------------------
  // Anchored at the layer with the id (its node's anchor).
  std::string anchor_at_layer(uint32_t layer_id, std::string_view asset_path) const;
  // Evaluates and anchors an arc's asset path in place.
  struct ArcAsset {
    bool ok = true;                    // false when the expression failed
    double time_scale = 1.0;           // between the two layers, for a layer the graph knows
    std::optional<uint32_t> layer_id;  // the layer the graph holds under the final path
  };
  ArcAsset resolve_arc_asset_path(std::string& asset_path, uint32_t layer_id, const vt::Dictionary& variables,
                                  ExpressionContext context, const Path& site, CompositionErrorSet* errors,
                                  std::set<std::string>* used) const;
  std::string canonical_asset_identifier(std::string_view asset_path, uint32_t layer_id) const;

 private:
  std::unique_ptr<LayerGraphState> state_;
};

// A shared read of the graph's layer store for the time composition reads
// layers. Taking it while the store is borrowed for writing ends the process.
class CompositionReadGuard {
 public:
  explicit CompositionReadGuard(const LayerGraph& graph);
  // The layer of an id; none when the graph has no node for it.
  std::shared_ptr<sdf::Layer> layer(uint32_t layer_id) const;
  // As layer(), for use within this read's life (see LayerStoreRead).
  const sdf::Layer* held_layer(uint32_t layer_id) const;
  const LayerGraph& graph() const { return *graph_; }

 private:
  const LayerGraph* graph_;
  std::optional<sdf::LayerStoreRead> read_;
};

// ---- layer reads ------------------------------------------------------------------------

// A Double or Float field at the pseudo-root; none otherwise.
std::optional<double> read_root_number(const sdf::LayerData& data, std::string_view field);
// "timeCodesPerSecond", else "framesPerSecond", else 24; anything not
// positive and finite counts as 24.
double layer_time_codes_per_second(const sdf::LayerData& data);
// Whether "subLayers" holds an entry of at least three bytes between backquotes.
bool layer_has_expression_sublayers(const sdf::LayerData& data);
// The layer's "expressionVariables": absent or of another type gives an
// empty dictionary, a failed read its error.
common::Expected<vt::Dictionary, sdf::FieldReadError> layer_expression_variables(const sdf::LayerData& data);
// Copies every entry of source over target.
void dictionary_extend(vt::Dictionary& target, const vt::Dictionary& source);

// Evaluates an asset path written as an expression; a failure with messages
// adds an InvalidExpression error (once) to the list.
AssetExpressionResult evaluate_asset_expression(std::string_view expression, const vt::Dictionary& variables,
                                                ExpressionContext context, std::string_view layer_identifier,
                                                const Path& site, CompositionErrorSet* errors,
                                                std::set<std::string>* used);

}  // namespace rovuvirod::usd::pcp
