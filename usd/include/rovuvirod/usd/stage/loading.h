// Loading the layers of a stage before it opens: the root (and session)
// layer, its expression variables, and its sublayer tree with the failed
// sublayer loads as records and composition errors. The same tree loader
// serves the layer requests of composed reads.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "rovuvirod/common/expected.h"
#include "rovuvirod/usd/pcp/composition_error.h"
#include "rovuvirod/usd/sdf/layer_store.h"
#include "rovuvirod/usd/usd/error.h"

namespace rovuvirod::usd::usd {

// A sublayer that failed to load while the layers of an opening were loaded.
struct LayerLoadRecord {
  std::string asset_path;
  std::string referencing_layer;
  std::shared_ptr<const sdf::LayerError> error;  // none: it did not resolve
};

struct LayerTree {
  std::vector<sdf::LayerRef> layers;  // the layer first, then what it pulled in
  std::vector<LayerLoadRecord> records;
  pcp::CompositionErrorSet errors;
};

// Called with each sublayer that does not load.
using SublayerOutcome = std::function<void(sdf::SublayerError)>;
// 2: list the layer but do not descend into its sublayers; 0 otherwise.
using MuteTest = std::function<uint8_t(std::string_view identifier)>;

// The layer of an asset path, opened into the store when not loaded yet.
common::Expected<sdf::LayerRef, sdf::LayerError> open_layer(const sdf::LoadingContext& env,
                                                            std::string_view asset_path);
// The layer's "expressionVariables", owned.
common::Expected<vt::Dictionary, Error> layer_expression_variables(const sdf::LayerRef& layer);
// Opens the layer's sublayer tree with its own expression variables merged
// over `variables`; the layers opened below it.
common::Expected<std::vector<sdf::LayerRef>, sdf::LayerError> open_layer_tree(const sdf::LoadingContext& env,
                                                                              const sdf::LayerRef& layer,
                                                                              const vt::Dictionary& variables,
                                                                              const SublayerOutcome* outcome,
                                                                              const MuteTest* mute);
// The loaded tree of a layer with its failed sublayers as records and
// composition errors; muted identifiers are listed but not descended into.
common::Expected<LayerTree, Error> load_layer_tree(const sdf::LoadingContext& env, const sdf::LayerRef& layer,
                                                   const vt::Dictionary& variables,
                                                   const std::set<std::string>& muted);

inline void append_refs(std::vector<sdf::LayerRef>& to, std::vector<sdf::LayerRef> from) {
  for (sdf::LayerRef& r : from) to.push_back(std::move(r));
}

}  // namespace rovuvirod::usd::usd
