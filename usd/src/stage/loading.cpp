/*
 * Opens single layers and whole sublayer trees, and gathers what failed on the way. A layer is
 * first opened by asset path. Its tree is then walked from that layer with merged expression
 * variables, under two callbacks: one receives sublayer failures, the other decides whether an
 * identifier is walked into. The outermost call turns the failures into load records and
 * composition errors and puts the starting layer back at the front of the list. A sublayer failure
 * that reaches the callback is collected; errors returned by the walk itself end the load.
 */
#include "rovuvirod/usd/stage/loading.h"

#include <unordered_set>

#include "rovuvirod/common/expected.h"
#include "rovuvirod/usd/pcp/layer_graph.h"
#include "rovuvirod/usd/stage/borrow_cell.h"

namespace rovuvirod::usd::usd {

namespace {

sdf::LayerError busy() {
  return sdf::LayerError(sdf::LayerRegistryError(sdf::LayerRegistryError::Busy{}));
}

}  // namespace

// Gives up with Busy before any look-up when the holder's store exists and is borrowed in any way.
// Both ways of finding nothing, an empty identifier and an empty look-up result, report the asset
// path as the caller wrote it, not the anchored form.
common::Expected<sdf::LayerRef, sdf::LayerError> open_layer(const sdf::LoadingContext& env,
                                                            std::string_view asset_path) {
  if (env.holder) {
    if (std::shared_ptr<sdf::LayerStore> store = env.holder->cell.lock(); store && store->borrowed())
      return std::unexpected(busy());
  }
  const std::string identifier = ar::anchor_asset_path_for_layer(env.resolver, std::nullopt, asset_path);
  if (identifier.empty()) return std::unexpected(sdf::LayerError::Unresolved{std::string(asset_path)});
  auto found = sdf::LayerStore::find_or_open(env, identifier);
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found) return std::unexpected(sdf::LayerError::Unresolved{std::string(asset_path)});
  return std::move(**found);
}

common::Expected<vt::Dictionary, Error> layer_expression_variables(const sdf::LayerRef& layer) {
  // Only an exclusive borrow blocks this read, unlike open_layer, which asks the broader
  // borrowed().
  if (layer.store->exclusively_borrowed())
    return std::unexpected(Error(sdf::LayerRegistryError(sdf::LayerRegistryError::Busy{})));
  std::shared_ptr<sdf::Layer> data = layer.layer();
  auto variables = pcp::layer_expression_variables(data->data());
  if (!variables) return std::unexpected(Error(std::move(variables.error())));
  return std::move(*variables);
}

common::Expected<std::vector<sdf::LayerRef>, sdf::LayerError> open_layer_tree(const sdf::LoadingContext& env,
                                                                              const sdf::LayerRef& layer,
                                                                              const vt::Dictionary& variables,
                                                                              const SublayerOutcome* outcome,
                                                                              const MuteTest* mute) {
  vt::Dictionary merged = variables;
  // A failure to read the layer's own variables is dropped here; the walk then runs with the
  // caller's variables alone.
  if (auto own = pcp::layer_expression_variables(layer.layer()->data())) pcp::dictionary_extend(merged, *own);
  // The sink answers every failure with nullopt, so it raises no LayerError itself. With a null or
  // empty outcome the failure goes unreported.
  auto sink = [&](sdf::SublayerError error) -> std::optional<sdf::LayerError> {
    if (outcome != nullptr && *outcome) (*outcome)(std::move(error));
    return std::nullopt;
  };
  // Only the answer 2 gives RecordOnly. Any other number, or a null or empty test, lets the walk
  // go on into the layer.
  auto predicate = [&](std::string_view identifier) {
    return mute != nullptr && *mute && (*mute)(identifier) == 2 ? sdf::WalkAnswer::RecordOnly
                                                                : sdf::WalkAnswer::RecordAndWalk;
  };
  std::unordered_set<std::string> visited{layer.identifier};
  std::vector<sdf::LayerRef> out;
  auto walked = sdf::LayerStore::open_sublayer_tree(env, layer, merged, true, sink, predicate, visited, out);
  if (!walked) return std::unexpected(std::move(walked.error()));
  // The walk lists its root first.
  std::erase_if(out, [&](const sdf::LayerRef& r) { return r.identifier == layer.identifier; });
  return out;
}

common::Expected<LayerTree, Error> load_layer_tree(const sdf::LoadingContext& env, const sdf::LayerRef& layer,
                                                   const vt::Dictionary& variables,
                                                   const std::set<std::string>& muted) {
  BorrowCell<std::vector<LayerLoadRecord>> records;
  BorrowCell<pcp::CompositionErrorSet> errors;
  using CE = pcp::CompositionError;
  // An unresolved asset gets a record with a null error, an unreadable one a record carrying its
  // source. An invalid expression yields only a composition error, with no load record.
  SublayerOutcome outcome = [&](sdf::SublayerError e) {
    auto r = records.borrow_mut();
    auto set = errors.borrow_mut();
    if (auto* u = std::get_if<sdf::SublayerError::UnresolvedAsset>(&e.v)) {
      r->push_back({u->asset_path, u->referencing_layer, nullptr});
      pcp::push_unique_composition_error(*set,
                                         CE(CE::UnresolvedSublayer{u->asset_path, u->referencing_layer}));
    } else if (auto* m = std::get_if<sdf::SublayerError::UnreadableAsset>(&e.v)) {
      r->push_back({m->asset_path, m->referencing_layer, m->source});
      pcp::push_unique_composition_error(
          *set, CE(CE::MalformedSublayer{m->asset_path, m->referencing_layer,
                                         m->source ? m->source->display() : std::string()}));
    } else {
      const auto& x = std::get<sdf::SublayerError::InvalidExpression>(e.v);
      pcp::push_unique_composition_error(
          *set, CE(CE::InvalidExpression{x.expression, pcp::ExpressionContext::Sublayer, x.referencing_layer,
                                         sdf::Path::absolute_root(), x.reason}));
    }
  };
  // Muting compares exact text: with muted = {"a.usda"}, "a.usda" answers 2 and "./a.usda" answers
  // 0.
  MuteTest mute = [&](std::string_view identifier) -> uint8_t {
    return !muted.empty() && muted.contains(std::string(identifier)) ? 2 : 0;
  };
  auto tree = open_layer_tree(env, layer, variables, &outcome, &mute);
  if (!tree) return std::unexpected(Error::from_layer_error(std::move(tree.error())));
  LayerTree out;
  // open_layer_tree removed the starting layer from its result, so it is put first here: a layer L
  // with sublayers A and B gives L, A, B.
  out.layers.push_back(layer);
  append_refs(out.layers, std::move(*tree));
  // The walk is over and no callback holds a borrow any more, so the contents can be moved out
  // unguarded.
  out.records = std::move(records.unguarded());
  out.errors = std::move(errors.unguarded());
  return out;
}

}  // namespace rovuvirod::usd::usd
