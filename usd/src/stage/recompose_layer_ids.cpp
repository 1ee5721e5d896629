#include "rovuvirod/usd/stage/recompose_layer_ids.h"

#include "rovuvirod/common/error.h"
#include "rovuvirod/usd/sdf/layer_store.h"

namespace rovuvirod::usd::usd::composition {

const LayerIdSet& recompose_layer_ids(LazyLayerIds& cell) {
  if (LayerIdSet* done = std::get_if<LayerIdSet>(&cell.state_)) return *done;
  auto* pending = std::get_if<LazyLayerIds::Pending>(&cell.state_);
  // A force from inside the computation would see a half-built set.
  ROVU_CHECK(pending != nullptr, "internal error: entered unreachable code");
  LazyLayerIds::Pending taken = std::move(*pending);
  cell.state_ = LazyLayerIds::Computing{};
  LayerIdSet ids;
  {
    // Held across the look-ups; its end applies releases deferred meanwhile.
    sdf::LayerStoreRead read(taken.store);
    for (const std::string& identifier : taken.stage->named_layer_identifiers())
      if (std::optional<uint32_t> id = taken.store->find_live_slot(identifier, identifier)) ids.insert(*id);
    ids.merge(taken.stage->listener_layer_ids());
  }
  cell.state_ = std::move(ids);
  return std::get<LayerIdSet>(cell.state_);
}

}  // namespace rovuvirod::usd::usd::composition
