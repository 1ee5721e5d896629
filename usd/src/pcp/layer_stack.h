// Layer stacks: what one root layer contributes to composition, the root
// layer and its sublayers flattened in strength order (strongest first),
// each with the offset and scale that carry its time codes into the root
// layer's (t * scale + offset), and the expression variables in force while
// the stack's asset paths are evaluated.
//
// The LayerStackTable registers stacks under stable 32-bit ids ("minting"),
// recomposes them in place after edits, interns their variable sets and
// keeps a reverse index from each layer to the stacks that hold it. Id 0 is
// always the stage's root stack; a derived stack is named by its root layer
// and the stack whose variables it inherits, which always has a smaller id.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "rovuvirod/usd/pcp/composition_error.h"
#include "rovuvirod/usd/pcp/layer_graph.h"
#include "rovuvirod/usd/vt/value.h"

namespace rovuvirod::usd::pcp {

// Same length and, entry by entry, the same layer and numerically equal
// offset and scale (a NaN equals nothing, -0 equals +0).
bool same_edges(const std::vector<SublayerEdge>& a, const std::vector<SublayerEdge>& b);

struct LayerStackContent {
  std::vector<StackLayer> layers;
  vt::Dictionary variables;
};

// The most entries a flattened stack holds. A layer listed twice enters
// twice with its whole subtree, so a few layers that each list the next one
// twice make a stack of 2^n entries; the walk stops here and the stack's
// LayerStackTooLarge error says so. Far above any stack written by hand,
// and small enough that flattening and the prim stacks composed over it
// stay cheap.
inline constexpr size_t kMaxStackLayers = 16384;

// What the graph's and the stack table's look-ups end the process with for
// an id they do not hold.
inline constexpr const char* kNoEntry = "no entry found for key";

// What composing a stack met on the way; filed per stack afterwards.
struct SublayerDiagnostics {
  struct Unresolved {
    uint32_t layer_id = 0;  // the layer that names the sublayer
    std::string asset_path;
  };
  struct ExpressionPart {
    std::vector<std::pair<uint32_t, CompositionError>> errors;
    std::vector<std::pair<uint32_t, std::string>> variables;  // names each expression consulted
  };
  std::vector<Unresolved> unresolved;
  std::vector<uint32_t> normalized;  // layers with a sublayer found only by its normalized path
  std::optional<ExpressionPart> expressions = ExpressionPart{};
  bool truncated = false;  // the flattening stopped at kMaxStackLayers
};

// The stack that references a derived stack's root layer, whose composed
// variables are the derived stack's overrides: none for the root stack.
struct LayerStackIdentity {
  bool root_stack = false;
  uint32_t root_layer = 0;
  std::optional<uint32_t> source_stack;  // none: the root stack (FromRoot)

  static LayerStackIdentity root() { return {true, 0, std::nullopt}; }
  static LayerStackIdentity derived(uint32_t layer, std::optional<uint32_t> source) {
    return {false, layer, source};
  }
  // A root-stack identity equals no identity, not even another.
  friend bool operator==(const LayerStackIdentity& a, const LayerStackIdentity& b) {
    return !a.root_stack && !b.root_stack && a.root_layer == b.root_layer && a.source_stack == b.source_stack;
  }
};
struct LayerStackIdentityHash {
  size_t operator()(const LayerStackIdentity& i) const noexcept;
};

struct LayerStack {
  std::vector<StackLayer> layers;
  // The nearest stack along the source chain whose variables differ from its
  // own source's; none when none does (always none for the root stack).
  std::optional<uint32_t> variables_origin;
  std::unordered_set<uint32_t> layer_set;
  vt::Dictionary expression_variables;
  std::unordered_set<std::string> used_variable_names;  // consulted by its sublayer expressions
  LayerStackIdentity identity;
  uint32_t variable_set_index = 0;
};

class LayerStackTable {
 public:
  using VariableSet = std::vector<std::pair<std::string, vt::Value>>;  // sorted by key bytes
  struct DerivedStack {
    uint32_t id = 0;
    uint32_t root_layer = 0;
    std::optional<uint32_t> source;
  };

  // The index of an equal interned set, or of the set appended now.
  uint32_t intern_variable_set(const vt::Dictionary& variables);
  uint32_t mint(const LayerStackIdentity& identity, std::vector<StackLayer> layers, vt::Dictionary variables);
  std::optional<LayerStackChange> recompose(uint32_t id, std::vector<StackLayer> layers,
                                            vt::Dictionary variables);
  // Every stack but the root stack, by ascending id.
  std::vector<DerivedStack> list_derived_stacks() const;

  // The stack of an id; a missing id ends the process ("no entry found for key").
  const LayerStack& at(uint32_t id) const;
  LayerStack& at(uint32_t id);
  const LayerStack* find(uint32_t id) const;
  // The stack most recently minted for an equal identity.
  std::optional<uint32_t> find_identity(const LayerStackIdentity& identity) const;
  const std::unordered_set<uint32_t>* stacks_with_layer(uint32_t layer_id) const;
  const VariableSet& variable_set(uint32_t index) const;

  // Frees every stack that the live set does not reach (a live stack keeps
  // its identity's source, or the root stack, and its variables origin),
  // then drops the variable sets no survivor uses, renumbering the rest in
  // order. The root stack always stays. The freed ids, ascending.
  std::vector<uint32_t> free_unused(std::unordered_set<uint32_t> live);

  const std::map<uint32_t, LayerStack>& stacks() const { return stacks_; }
  bool empty() const { return stacks_.empty(); }
  size_t variable_set_count() const { return variable_sets_.size(); }
  uint32_t next_id() const { return next_id_; }
  void set_next_id_for_tests(uint32_t id) { next_id_ = id; }

 private:
  std::optional<uint32_t> origin_for(const LayerStackIdentity& identity, uint32_t index, uint32_t self) const;
  void index_layers(uint32_t id, const std::unordered_set<uint32_t>& old_set,
                    const std::unordered_set<uint32_t>& new_set);

  std::vector<VariableSet> variable_sets_;
  std::unordered_map<LayerStackIdentity, uint32_t, LayerStackIdentityHash> identity_map_;
  std::unordered_map<uint32_t, std::unordered_set<uint32_t>> layer_index_;
  std::map<uint32_t, LayerStack> stacks_;
  uint32_t next_id_ = 0;
};

// The identity-map look-up.
std::optional<uint32_t> find_layer_stack_entry(const LayerStackTable& table,
                                               const LayerStackIdentity& identity);

// The names whose values differ between two interned sets (present in one
// only, or with unequal values).
std::unordered_set<std::string> changed_variable_names(const LayerStackTable::VariableSet& a,
                                                       const LayerStackTable::VariableSet& b);

}  // namespace rovuvirod::usd::pcp
