// The layer graph's tables, pcp's own: the layer nodes and the maps that
// find them, the registered stacks with their diagnostics, the muting state,
// the sublayer and relocation bookkeeping and the recompose step's memory.
// LayerGraph's operations keep them consistent with each other; code
// outside pcp reaches them only through those operations.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "pcp/layer_stack.h"
#include "rovuvirod/usd/pcp/layer_graph.h"

namespace rovuvirod::usd::pcp {

struct LayerGraphState {
  // ---- layers ----------------------------------------------------------------
  std::vector<uint32_t> order;  // admission order; every refresh visits layers in it
  std::unordered_map<uint32_t, LayerNode> nodes;
  std::unordered_map<std::string, uint32_t> identifier_ids;     // every text a layer was admitted under
  std::unordered_map<std::string, uint32_t> resolved_path_ids;  // resolved paths of admitted layers
  uint32_t next_layer_id = 0;
  // The stage's own layers: its root layer first, then those it registered
  // ahead of it (the session layer).
  std::vector<uint32_t> root_layer_ids;
  size_t root_layer_count = 0;  // declared; the list holds at least this many
  std::optional<uint32_t> session_layer_id;
  // Layers held without maintained sublayers (admitted by the composition
  // pass, or demoted by the recompose step): never rescanned, no expression
  // flag, not found by the sublayer resolution.
  std::unordered_set<uint32_t> demoted_layer_ids;
  // Muting: by id while the graph holds the layer, by identifier (and other
  // texts that named it) while it does not.
  std::unordered_set<uint32_t> muted_layer_ids;
  std::unordered_set<std::string> muted_identifiers;
  std::unordered_map<std::string, std::string> muted_aliases;

  // ---- sublayer bookkeeping ------------------------------------------------------
  std::unordered_map<uint32_t, std::vector<std::string>> unresolved_sublayers;
  std::unordered_set<uint32_t> alias_resolved_layer_ids;
  std::unordered_set<uint32_t> recorded_layers;  // layers whose sublayers are recorded
  // Identifiers the layer store failed to open, with its error when it kept one.
  std::unordered_map<std::string, std::shared_ptr<const sdf::LayerError>> failed_identifiers;
  SublayerResolutionCache sublayer_resolution_cache;
  LayerGraph::ReferenceMemo reference_memo;
  // Asset paths anchored at a layer, by its id and the text. Kept only for
  // a layer with an anchor and a text no search finds, when the anchoring
  // read no package listing: such an answer holds while the layer does.
  std::unordered_map<uint32_t, std::unordered_map<std::string, std::string, vt::StringHash, std::equal_to<>>>
      anchored_paths;
  bool any_expression_sublayers = false;

  // ---- stacks -------------------------------------------------------------------
  LayerStackTable stacks;
  std::map<uint32_t, CompositionErrorSet> stack_errors;
  CompositionErrorSet root_stack_errors;  // the root stack's sublayer cycles
  std::vector<PendingSublayer> pending_unresolved_sublayers;
  std::unordered_set<uint32_t> open_reference_stacks;

  // ---- relocations ----------------------------------------------------------------
  bool any_relocations = false;
  CompositionErrorSet relocation_errors;

  // ---- the recompose step's memory ----------------------------------------------
  std::vector<uint32_t> retained_layer_ids;
  bool recompose_pending = false;

  // ---- older lookups of the stage's sublayer walk ---------------------------------
  std::unordered_map<std::string, std::string> canonical_forms;
  std::unordered_set<uint32_t> skip_ids;       // layers the sublayer walk must not visit again
  std::unordered_set<std::string> skip_forms;  // canonical forms of such layers not numbered yet

  std::shared_ptr<ar::Resolver> resolver;
  std::shared_ptr<sdf::LayerStore> layer_store;
};

}  // namespace rovuvirod::usd::pcp
