// Asset paths inside values: before a layer's value is used by composition
// or handed out by an attribute read, a path written as a variable
// expression is evaluated against the layer stack's expression variables,
// anchored at the layer that authored it and, for attribute reads, resolved.
// Failed evaluations are collected and reported as composition errors of
// the site whose value it is. The same file anchors the path expressions a
// value holds at the prim that owns them.
//
// The names keep their modules (sdf::, vt::); the operations need the
// resolver, the layer store and composition errors, so they are built here.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "rovuvirod/usd/ar/resolver.h"
#include "rovuvirod/usd/pcp/composition_error.h"
#include "rovuvirod/usd/vt/value.h"

namespace rovuvirod::usd::sdf {

enum class AssetPathState : uint8_t {
  Failed,       // an expression whose evaluation gave errors
  Unevaluated,  // an expression not evaluated (no variables), or evaluated to nothing
  Usable,       // a plain path, or an expression that evaluated to a text
};

struct ExpressionErrorRecord {
  std::string asset_path;  // as authored
  std::string message;     // the evaluation's error texts joined by "; "
  friend bool operator==(const ExpressionErrorRecord&, const ExpressionErrorRecord&) = default;
};

// Evaluates an authored asset path (any evaluated or resolved text it
// carries is dropped); a failure appends one record.
std::pair<vt::AssetPath, AssetPathState> evaluate_asset_path_expression(
    vt::AssetPath path, const vt::Dictionary* variables, std::vector<ExpressionErrorRecord>& errors);

// Where a value came from: the authoring layer's identifier and the path of
// the object that holds the value.
struct ExpressionErrorSite {
  std::string layer;
  Path path;
};

// Each record becomes an InvalidExpression error (context AssetValue) of the
// site, unless an equal one is there; without a site the records are dropped.
void report_expression_errors(const std::optional<ExpressionErrorSite>& site,
                              std::vector<ExpressionErrorRecord> records, pcp::CompositionErrorSet& set);

}  // namespace rovuvirod::usd::sdf

namespace rovuvirod::usd::vt {

// What a rewrite of asset paths is given.
struct AssetPathMapping {
  std::shared_ptr<ar::ResolverHandle> resolver;
  std::optional<std::string> anchor;  // the identifier of the authoring layer
  const Dictionary* variables = nullptr;
  std::vector<sdf::ExpressionErrorRecord>& errors;  // failed evaluations are appended
};

// Evaluated, anchored and resolved: the authored and evaluated texts stay,
// the resolved path is filled when the resolver finds the asset.
AssetPath resolve_asset_path_value(const AssetPathMapping& mapping, AssetPath path);
// Evaluated and anchored: the anchored identifier becomes the authored text.
AssetPath anchor_evaluated_asset_path(const AssetPathMapping& mapping, AssetPath path);

// The resolving rewrite of an AssetPath or AssetPathVec value; other values
// (nested ones included) come back unchanged.
Value map_asset_paths(const AssetPathMapping& mapping, Value value);
// The anchoring rewrite, reaching into time samples, value vectors and
// dictionaries; none when the value holds nothing to rewrite.
std::optional<Value> map_nested_asset_paths(const Value& value, const AssetPathMapping& mapping);

// The anchor of a value's path expressions: computed once, from the owning
// object's path, at the first expression met.
struct AnchorPathSource {
  std::optional<sdf::Path> anchor;
  sdf::Path object_path;
};
// The value with its relative path expressions made absolute; none when it
// holds no path expression.
std::optional<Value> anchor_nested_path_expressions(const Value& value, AnchorPathSource& source);

}  // namespace rovuvirod::usd::vt
