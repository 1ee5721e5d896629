// Named collections of a prim (instances of the multiple-apply collection
// API schema) and the rule map of their members: every explicitly included
// or excluded path with the expansion rule that applies to it, following
// included collections. Testing paths against the map is the caller's.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "rovuvirod/common/error.h"
#include "rovuvirod/usd/objects/objects.h"
#include "rovuvirod/usd/path/path_expression.h"
#include "rovuvirod/usd/path/path_expression_eval.h"

namespace rovuvirod::usd::usd {

// The collection `name` carried by `prim`; the name may itself hold ':'.
struct Collection {
  tf::Token name;
  Prim prim;
};

enum class ExpansionRule : uint8_t { ExplicitOnly = 0, ExpandPrims = 1, ExpandPrimsAndProperties = 2 };

// Codes 0..2 include a path with that expansion rule; kExcluded excludes it.
// The last insertion for a path decides.
inline constexpr uint8_t kExcluded = 3;
using CollectionRuleMap = std::unordered_map<Path, uint8_t>;
using PathSet = std::unordered_set<Path>;

// True when the path was already in the set.
bool path_set_insert(PathSet& set, Path path);

// A collection by its prim path and instance name.
struct MembershipKey {
  Path prim;
  std::string name;
  friend bool operator==(const MembershipKey&, const MembershipKey&) = default;
};
struct MembershipKeyHash {
  size_t operator()(const MembershipKey& k) const noexcept;
};

// Shared by the nested computations of one top-level membership expression:
// the collections on the current chain, and finished complete results.
struct MembershipExpressionContext {
  std::unordered_set<MembershipKey, MembershipKeyHash> in_progress;
  std::unordered_map<MembershipKey, sdf::PathExpression, MembershipKeyHash> cache;
};

// `complete` is false when a reference cycle was cut on the way.
struct MembershipExpressionResult {
  sdf::PathExpression expression;
  bool complete = true;
};

// A membership expression compiled for one stage; shared by its holders.
struct CollectionQuery {
  sdf::path_expr::PathExpressionEvaluator evaluator;
  sdf::PathExpression expression;
  std::shared_ptr<const Stage> stage;

  // Whether the object at the path is in the expression's set.
  bool matches(const Path& path) const { return evaluator.matches(path, stage); }
};

// What a caller keeps of one computed collection: the rule map of its
// includes and excludes, and its compiled membership expression (none when
// the expression matches nothing).
struct CollectionMembership {
  CollectionRuleMap rules;
  std::shared_ptr<const CollectionQuery> query;
};

namespace collection {

// Compiles a resolved membership expression with the stage's predicates.
// Nothing, an invalid expression, or one that still holds references or
// relative paths (a cut cycle) gives none; a predicate the library cannot
// bind is the compiler's message (an invalid argument).
common::Result<std::shared_ptr<const CollectionQuery>> make_query(const Stage& stage,
                                                                  sdf::PathExpression expression);

// prim path + ".collection:" + name; fails where the prim path cannot own
// properties or the name is no namespaced identifier.
common::Expected<Path, Error> collection_path(const Collection& c);
// The property of the prim; the invalid (empty) path when none can be formed.
Attribute property_path(const Prim& prim, const tf::Token& name);
// The composed expansionRule with the schema's fallback; expandPrims for
// anything that is no known token.
common::Expected<ExpansionRule, Error> read_expansion_rule(const Attribute& attribute);
// The composed includeRoot with the schema's fallback; false unless a bool says true.
common::Expected<bool, Error> read_include_root(const Attribute& attribute);
// A relationship target that names a collection ("/P.collection:name"),
// as its prim path and instance name; none for any other target.
std::optional<std::pair<Path, tf::Token>> parse_collection_path(Path target);
void rule_map_insert(CollectionRuleMap& rules, Path path, uint8_t code);
// Adds the collection's includes (nested collections first reached here
// gathered in place), then its excludes. The caller puts the collection's
// own path into `visited` first, so a collection that includes itself stops.
common::Expected<void, Error> collect_rules(const Collection& c, CollectionRuleMap& rules, PathSet& visited);

// The membershipExpression, anchored at the prim, with references to other
// collections replaced by their expressions. The caller puts the
// collection's own key into the context's in_progress set first.
common::Expected<MembershipExpressionResult, Error> compute_membership(const Collection& c,
                                                                       MembershipExpressionContext& context);

// Both descriptions of the collection's members, each computed in the
// calling order above. A membership expression that does not compile is
// the path-expression error.
common::Expected<CollectionMembership, Error> compute_collection_membership(const Collection& c);

}  // namespace collection
}  // namespace rovuvirod::usd::usd
