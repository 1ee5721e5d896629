/*
 * Makes the asset paths and path expressions held in values usable. Each asset path first goes
 * through evaluate_asset_path_expression, which reports a state, and just a usable one is then
 * anchored at its layer. map_asset_paths rewrites top-level values and stores the resolver's
 * answer beside the authored text, while map_nested_asset_paths walks containers and folds the
 * anchored text into a new authored path. anchor_nested_path_expressions walks the same way for
 * path expressions; both share rewrite_nested, where an empty result means nothing changed.
 */
#include "rovuvirod/usd/pcp/asset_values.h"

#include "rovuvirod/common/utf8.h"
#include "rovuvirod/usd/path/path_expression.h"
#include "rovuvirod/usd/sdf/layer_store.h"
#include "rovuvirod/usd/sdf/variable_expression.h"

namespace rovuvirod::usd::sdf {

// Both derived fields are cleared first, so a result from an earlier evaluation cannot survive on
// a path that is now plain, unevaluated or failed. Plain text is Usable as it stands; null
// variables mean the expression was not tried, which adds no error record.
std::pair<vt::AssetPath, AssetPathState> evaluate_asset_path_expression(
    vt::AssetPath path, const vt::Dictionary* variables, std::vector<ExpressionErrorRecord>& errors) {
  path.evaluated_path.reset();
  path.resolved_path.reset();
  if (!is_variable_expression(path.authored_path)) return {std::move(path), AssetPathState::Usable};
  if (variables == nullptr) return {std::move(path), AssetPathState::Unevaluated};
  VariableExpressionResult r = evaluate_variable_expression(path.authored_path, *variables);
  if (r.value) {
    path.evaluated_path = std::move(*r.value);
    return {std::move(path), AssetPathState::Usable};
  }
  // No value and no errors is not a failure: the caller sees Unevaluated and no record is added.
  if (r.errors.empty()) return {std::move(path), AssetPathState::Unevaluated};
  std::string message;
  // One record per path: the errors "a" and "b" become the message "a; b".
  for (const std::string& e : r.errors) message += (message.empty() ? "" : "; ") + e;
  errors.push_back(ExpressionErrorRecord{path.authored_path, std::move(message)});
  return {std::move(path), AssetPathState::Failed};
}

void report_expression_errors(const std::optional<ExpressionErrorSite>& site,
                              std::vector<ExpressionErrorRecord> records, pcp::CompositionErrorSet& set) {
  // Without a site there is nothing to attribute the errors to, so the records are dropped.
  if (!site) return;
  for (ExpressionErrorRecord& r : records)
    pcp::push_unique_composition_error(set, pcp::CompositionError(pcp::CompositionError::InvalidExpression{
                                                std::move(r.asset_path), pcp::ExpressionContext::AssetValue,
                                                site->layer, site->path, std::move(r.message)}));
}

}  // namespace rovuvirod::usd::sdf

namespace rovuvirod::usd::vt {
namespace {

using VT = ValueType;

// The nested rewrite of time samples, value vectors and dictionaries: copies
// start at the first element whose rewrite is present.
template <class Rewrite>
std::optional<Value> rewrite_nested(const Value& value, Rewrite&& rewrite) {
  if (const auto* samples = value.get<VT::TimeSamples>()) {
    std::optional<TimeSamples> out;
    for (size_t i = 0; i < samples->size(); ++i) {
      std::optional<Value> r = rewrite((*samples)[i].value);
      if (!out && !r) continue;
      // The first rewritten element triggers the copy of everything before it. With five samples
      // and the first rewrite at index 3, samples 0 to 2 are copied here and 3 and 4 are appended
      // below, so order and length are kept.
      if (!out) out.emplace(samples->begin(), samples->begin() + static_cast<ptrdiff_t>(i));
      out->push_back(TimeSample{(*samples)[i].time, r ? std::move(*r) : (*samples)[i].value});
    }
    if (!out) return std::nullopt;
    return Value::make<VT::TimeSamples>(std::move(*out));
  }
  if (const auto* values = value.get<VT::ValueVec>()) {
    std::optional<std::vector<Value>> out;
    for (size_t i = 0; i < values->size(); ++i) {
      std::optional<Value> r = rewrite((*values)[i]);
      if (!out && !r) continue;
      if (!out) out.emplace(values->begin(), values->begin() + static_cast<ptrdiff_t>(i));
      out->push_back(r ? std::move(*r) : (*values)[i]);
    }
    if (!out) return std::nullopt;
    return Value::make<VT::ValueVec>(std::move(*out));
  }
  if (const auto* dict = value.get<VT::Dictionary>()) {
    std::optional<Dictionary> out;
    for (const auto& [key, entry] : *dict) {
      std::optional<Value> r = rewrite(entry);
      if (!r) continue;
      // The copy supplies the untouched entries and the inserts replace the others. The loop walks
      // the source dictionary, so changing out does not disturb it.
      if (!out) out = *dict;
      out->insert(key, std::move(*r));
    }
    if (!out) return std::nullopt;
    return Value::make<VT::Dictionary>(std::move(*out));
  }
  return std::nullopt;
}

}  // namespace

AssetPath resolve_asset_path_value(const AssetPathMapping& m, AssetPath path) {
  auto [q, state] = sdf::evaluate_asset_path_expression(std::move(path), m.variables, m.errors);
  // The resolver is not asked about an empty path, an unusable one, or an expression that
  // evaluated to empty text; resolved_path then stays unset.
  if (q.authored_path.empty() || state != sdf::AssetPathState::Usable ||
      (q.evaluated_path && q.evaluated_path->empty()))
    return std::move(q);
  const std::string& text = q.evaluated_path ? *q.evaluated_path : q.authored_path;
  std::optional<std::string_view> anchor;
  if (m.anchor) anchor = *m.anchor;
  const std::string id = ar::anchor_asset_path_for_layer(m.resolver, anchor, text);
  if (std::optional<std::string> resolved = m.resolver->resolve(id))
    q.resolved_path = common::lossy_utf8(*resolved);
  return std::move(q);
}

// Unlike resolve_asset_path_value, the result keeps no trace of the expression: the evaluated and
// anchored text becomes the authored text. A path that is not Usable comes back with its authored
// text intact.
AssetPath anchor_evaluated_asset_path(const AssetPathMapping& m, AssetPath path) {
  auto [q, state] = sdf::evaluate_asset_path_expression(std::move(path), m.variables, m.errors);
  if (state != sdf::AssetPathState::Usable) return std::move(q);
  std::string text = q.evaluated_path ? *q.evaluated_path : q.authored_path;
  if (m.anchor && !text.empty() && !ar::is_absolute_looking(text))
    text = ar::anchor_asset_path_for_layer(m.resolver, *m.anchor, text);
  return AssetPath::from_authored(text);
}

Value map_asset_paths(const AssetPathMapping& m, Value value) {
  if (auto* p = value.get_mut<VT::AssetPath>()) {
    *p = resolve_asset_path_value(m, std::move(*p));
  } else if (auto* v = value.get_mut<VT::AssetPathVec>()) {
    for (AssetPath& a : *v) a = resolve_asset_path_value(m, std::move(a));
  }
  return value;
}

// An asset path leaf gives a value even when its text did not change, so a container holding one
// is rebuilt. A container without one yields nullopt, and the caller keeps the original.
std::optional<Value> map_nested_asset_paths(const Value& value, const AssetPathMapping& m) {
  if (const auto* p = value.get<VT::AssetPath>())
    return Value::make<VT::AssetPath>(anchor_evaluated_asset_path(m, *p));
  if (const auto* v = value.get<VT::AssetPathVec>()) {
    std::vector<AssetPath> out;
    out.reserve(v->size());
    for (const AssetPath& a : *v) out.push_back(anchor_evaluated_asset_path(m, a));
    return Value::make<VT::AssetPathVec>(std::move(out));
  }
  return rewrite_nested(value, [&](const Value& inner) { return map_nested_asset_paths(inner, m); });
}

std::optional<Value> anchor_nested_path_expressions(const Value& value, AnchorPathSource& source) {
  auto anchored = [&](const sdf::PathExpression& e) {
    // The anchor is computed on first need and kept in source, so the recursion and later calls
    // with the same source reuse it.
    if (!source.anchor) source.anchor = source.object_path.prim_path_without_variant_selection();
    return e.is_expr() ? e.make_absolute(*source.anchor) : e;
  };
  if (const auto* e = value.get<VT::PathExpression>()) return Value::make<VT::PathExpression>(anchored(*e));
  if (const auto* v = value.get<VT::PathExpressionVec>()) {
    std::vector<sdf::PathExpression> out;
    out.reserve(v->size());
    for (const sdf::PathExpression& e : *v) out.push_back(anchored(e));
    return Value::make<VT::PathExpressionVec>(std::move(out));
  }
  return rewrite_nested(value,
                        [&](const Value& inner) { return anchor_nested_path_expressions(inner, source); });
}

}  // namespace rovuvirod::usd::vt
