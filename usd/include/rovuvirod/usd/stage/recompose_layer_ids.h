// The set of layer ids a recomposition asks about: the store ids of the
// layers the stage names plus the ids its listeners contribute. Built at
// most once per recompose, on first use.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_set>
#include <variant>
#include <vector>

namespace rovuvirod::usd::sdf {
class LayerStore;
}

namespace rovuvirod::usd::usd::composition {

using LayerIdSet = std::unordered_set<uint32_t>;

// What the stage tells the computation.
class LayerIdSource {
 public:
  virtual ~LayerIdSource() = default;
  // Identifier texts of the layers the stage names.
  virtual std::vector<std::string> named_layer_identifiers() = 0;
  // The ids the stage's registered listeners add.
  virtual LayerIdSet listener_layer_ids() = 0;
};

// A lazy cell: pending (store and stage), being computed, or computed.
class LazyLayerIds {
 public:
  LazyLayerIds(std::shared_ptr<sdf::LayerStore> store, LayerIdSource& stage)
      : state_(Pending{std::move(store), &stage}) {}
  LazyLayerIds(const LazyLayerIds&) = delete;
  LazyLayerIds& operator=(const LazyLayerIds&) = delete;

  bool computed() const { return std::holds_alternative<LayerIdSet>(state_); }

 private:
  friend const LayerIdSet& recompose_layer_ids(LazyLayerIds& cell);
  struct Pending {
    std::shared_ptr<sdf::LayerStore> store;
    LayerIdSource* stage;
  };
  struct Computing {};
  std::variant<Pending, Computing, LayerIdSet> state_;
};

// Forces the cell; only the first call asks the stage. Identifiers that
// name no live layer of the store are skipped.
const LayerIdSet& recompose_layer_ids(LazyLayerIds& cell);

}  // namespace rovuvirod::usd::usd::composition
