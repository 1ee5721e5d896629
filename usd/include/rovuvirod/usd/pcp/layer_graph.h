// The stage's graph of the layers it composes, as far as the layer store's
// lookups read it: layer ids by identifier and by resolved path, canonical
// forms, and the sets that steer incremental recomposition. The layer
// stacks (which fill it) add their own fields.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "rovuvirod/usd/ar/resolver.h"
#include "rovuvirod/usd/sdf/layer_store.h"

namespace rovuvirod::usd::pcp {

// The fields of a layer-stack record that compaction reads.
struct LayerStack {
  uint32_t state = 0;  // a stack in state 2 always survives
  uint32_t layer_id = 0;
};

struct LayerGraph {
  std::unordered_map<std::string, uint32_t> identifier_ids;
  std::unordered_map<std::string, uint32_t> resolved_path_ids;
  std::unordered_map<std::string, std::string> canonical_forms;
  std::unordered_set<uint32_t> skip_ids;       // layers the sublayer walk must not visit again
  std::unordered_set<std::string> skip_forms;  // canonical forms of such layers not numbered yet
  std::unordered_set<uint32_t> masked_ids;     // ids an identifier lookup must not answer with
  std::vector<uint32_t> root_layer_ids;
  size_t root_layer_count = 0;  // declared; the list holds at least this many
  std::optional<uint32_t> session_layer_id;
  std::unordered_set<uint32_t> excluded_layers;
  std::shared_ptr<ar::Resolver> resolver;

  // Through the identifier ids, then the resolved-path ids.
  std::optional<uint32_t> find_layer_id(std::string_view identifier) const;
  // The mapped form, or the identifier itself.
  std::string canonical_form(std::string_view identifier) const;

  // The sublayer walk's predicate: record-and-walk (0), walk only (1) or skip (2).
  sdf::WalkAnswer classify_for_sublayer_walk(std::string_view identifier) const;
  // The unmasked layer id of the identifier (state 1), else of the second
  // text normalized by the resolver (state 0); state 2 when neither (the id
  // is then meaningless).
  std::pair<uint32_t, uint8_t> find_unmasked_layer_id(std::string_view identifier,
                                                      std::string_view second) const;
  // Whether a layer stack survives the removal of the given layers (a
  // missing id ends the process).
  static bool layer_stack_survives(const std::map<uint32_t, LayerStack>& stacks,
                                   const std::unordered_set<uint32_t>& removed, uint32_t stack_id);
};

}  // namespace rovuvirod::usd::pcp
