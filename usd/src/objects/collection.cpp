/*
 * Works out what a collection contains, from path rules and from a path expression.
 * compute_collection_membership runs both halves: collect_rules fills one rule map, recursing
 * through included collections with a shared visited set, and compute_membership replaces
 * references to other collections with their expressions. For the second half, Resolver and
 * compute_membership call each other through one context that holds finished expressions and the
 * keys still being resolved. make_query then turns the resolved expression into an evaluator.
 * Order matters in the rule map, where a later rule replaces the code an earlier one gave the same
 * path.
 */
#include "rovuvirod/usd/objects/collection.h"

#include <string>

#include "rovuvirod/usd/objects/predicates.h"
#include "rovuvirod/usd/tf/text.h"

namespace rovuvirod::usd::usd {

using VT = vt::ValueType;

// Returns true when the path was already in the set, the reverse of what the set's own insert
// reports, so a caller can skip on true.
bool path_set_insert(PathSet& set, Path path) {
  return !set.insert(std::move(path)).second;
}

size_t MembershipKeyHash::operator()(const MembershipKey& k) const noexcept {
  // The name's hash is offset by shifted copies of the prim's hash before the xor, so that equal
  // hashes of prim and name do not cancel to zero as in a plain xor.
  const size_t h = std::hash<Path>{}(k.prim);
  return h ^ (std::hash<std::string>{}(k.name) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}

namespace collection {

namespace {

tf::Token instance_property(const Collection& c, std::string_view field) {
  const std::string name_template = "collection:__INSTANCE_NAME__:" + std::string(field);
  return SchemaRegistry::instance_property_name(name_template, c.name.str());
}

// The default-time value completed with the schema's fallback.
std::expected<std::optional<vt::Value>, Error> default_value(const Attribute& attribute) {
  Stage stage = attribute.stage;
  auto resolved = composition::read_attribute_value(stage, attribute.path, std::nullopt);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  return value_or_fallback(attribute, std::move(*resolved));
}

// Tests each piece between colons on its own: "a:b" is tested as "a" and then "b". A trailing
// colon leaves an empty last piece, which is tested too.
bool is_namespaced_identifier(std::string_view name) {
  for (;;) {
    const size_t colon = name.find(':');
    // Without a colon the count is npos, so substr takes the whole rest as the last piece.
    if (!tf::is_valid_identifier(name.substr(0, colon))) return false;
    if (colon == std::string_view::npos) return true;
    name.remove_prefix(colon + 1);
  }
}

}  // namespace

// The property path that stands for the collection as a whole, such as /World.collection:lights
// for lights on /World. collect_rules uses it as the collection's identity in the visited set.
std::expected<Path, Error> collection_path(const Collection& c) {
  auto path = c.prim.path.append_property("collection:" + std::string(c.name.str()));
  if (!path) return std::unexpected(Error(std::move(path.error())));
  return std::move(*path);
}

// A name that cannot be appended gives an attribute with the empty path instead of an error, so
// the outcome is left to the read that follows.
Attribute property_path(const Prim& prim, const tf::Token& name) {
  return Attribute{prim.stage, prim.path.append_property(name).value_or(Path::empty())};
}

// A missing value, a value that is not a token and an unknown token all mean ExpandPrims; a failed
// read is the one case that returns an error.
std::expected<ExpansionRule, Error> read_expansion_rule(const Attribute& attribute) {
  auto v = default_value(attribute);
  if (!v) return std::unexpected(std::move(v.error()));
  if (*v)
    if (const tf::Token* t = (*v)->get<VT::Token>()) {
      if (t->str() == "explicitOnly") return ExpansionRule::ExplicitOnly;
      if (t->str() == "expandPrimsAndProperties") return ExpansionRule::ExpandPrimsAndProperties;
    }
  return ExpansionRule::ExpandPrims;
}

std::expected<bool, Error> read_include_root(const Attribute& attribute) {
  auto v = default_value(attribute);
  if (!v) return std::unexpected(std::move(v.error()));
  if (!*v) return false;
  const bool* b = (*v)->get<VT::Bool>();
  return b != nullptr && *b;
}

// Splits /World.collection:a:b into /World and the name a:b. An empty result is no error: it tells
// collect_rules to treat the target as an ordinary path.
std::optional<std::pair<Path, tf::Token>> parse_collection_path(Path target) {
  auto split = target.split_property();
  if (!split) return std::nullopt;
  const std::string_view name = split->second;
  if (!is_namespaced_identifier(name)) return std::nullopt;
  constexpr std::string_view kPrefix = "collection:";
  if (!name.starts_with(kPrefix) || name.size() == kPrefix.size()) return std::nullopt;
  const std::string_view rest = name.substr(kPrefix.size());
  // The last piece alone decides whether this is one of a collection's own properties:
  // collection:a:includes is refused, while collection:includes:a names the collection includes:a.
  const size_t colon = rest.rfind(':');
  const std::string_view last = colon == std::string_view::npos ? rest : rest.substr(colon + 1);
  for (std::string_view own :
       {"mode", "includes", "excludes", "includeRoot", "expansionRule", "membershipExpression"})
    if (last == own) return std::nullopt;
  return std::pair{std::move(split->first), tf::Token::from_str(rest)};
}

void rule_map_insert(CollectionRuleMap& rules, Path path, uint8_t code) {
  // A present key keeps its stored path; only the code changes.
  if (auto it = rules.find(path); it != rules.end()) {
    it->second = code;
    return;
  }
  rules.emplace(std::move(path), code);
}

// The caller must have put c's own path into visited, or a cycle back to c would collect it again.
// On an error the map keeps the rules added so far.
std::expected<void, Error> collect_rules(const Collection& c, CollectionRuleMap& rules, PathSet& visited) {
  auto rule = read_expansion_rule(property_path(c.prim, instance_property(c, "expansionRule")));
  if (!rule) return std::unexpected(std::move(rule.error()));
  auto include_root = read_include_root(property_path(c.prim, instance_property(c, "includeRoot")));
  if (!include_root) return std::unexpected(std::move(include_root.error()));
  const auto code = static_cast<uint8_t>(*rule);
  // With explicitOnly the flag has no effect.
  if (*include_root && *rule != ExpansionRule::ExplicitOnly)
    rule_map_insert(rules, Path::absolute_root(), code);

  auto relationship = [&](std::string_view field) {
    Attribute a = property_path(c.prim, instance_property(c, field));
    return Relationship{std::move(a.stage), std::move(a.path)};
  };
  // Includes are applied in target order, so a plain target listed after a nested collection
  // overrides a code the nested one set for the same path.
  auto includes = composition::read_relationship_targets(relationship("includes"));
  if (!includes) return std::unexpected(std::move(includes.error()));
  for (Path& target : *includes) {
    std::optional<std::pair<Path, tf::Token>> named = parse_collection_path(target);
    if (!named) {
      rule_map_insert(rules, std::move(target), code);
      continue;
    }
    // The nested collection is looked up on the same stage, and its targets get the code of its
    // own expansion rule, not of this one.
    const Collection nested{std::move(named->second), Prim{c.prim.stage, std::move(named->first)}};
    auto path = collection_path(nested);
    if (!path) return std::unexpected(std::move(path.error()));
    // A collection reached a second time, by any route, adds nothing more.
    if (path_set_insert(visited, std::move(*path))) continue;
    if (auto r = collect_rules(nested, rules, visited); !r) return std::unexpected(std::move(r.error()));
  }
  // Excludes come last so that they win within this collection: /A both included and excluded ends
  // as kExcluded. Their targets are entered as plain paths, without a test for collection names.
  auto excludes = composition::read_relationship_targets(relationship("excludes"));
  if (!excludes) return std::unexpected(std::move(excludes.error()));
  for (Path& target : *excludes) rule_map_insert(rules, std::move(target), kExcluded);
  return {};
}

namespace {

// Resolves the references of one collection's expression. The rebuild callback can return nothing
// but an expression, so failure and incompleteness are left in the two fields, which the caller
// reads afterwards.
struct Resolver {
  const Collection& c;
  MembershipExpressionContext& context;
  std::optional<Error> error;
  bool complete = true;

  sdf::PathExpression resolve(const sdf::PathExpressionNode& node) {
    return sdf::rebuild_expression(node, [&](const sdf::PathExpressionNode& leaf) {
      if (const auto* ref = std::get_if<sdf::ExpressionReference>(&leaf.v)) return reference(*ref);
      return sdf::PathExpression(leaf);
    });
  }

  sdf::PathExpression reference(const sdf::ExpressionReference& ref) {
    // After a failure nothing more is read.
    if (error || ref.name.empty()) return {};
    // A collection has no weaker expression.
    if (ref.is_weaker()) return {};
    MembershipKey key{ref.path.is_empty() ? c.prim.path : ref.path, ref.name};
    // Cached expressions were complete when stored, so a hit leaves the complete flag alone.
    if (auto it = context.cache.find(key); it != context.cache.end()) return it->second;
    // With a referring to b and b back to a, the inner a is found in progress and becomes an empty
    // expression. Both b and a then count as incomplete, and b is not cached.
    if (!context.in_progress.insert(key).second) {
      complete = false;  // a cycle: this result must not be cached
      return {};
    }
    const Collection nested{tf::Token::from_str(key.name), Prim{c.prim.stage, key.prim}};
    auto r = compute_membership(nested, context);
    if (!r) {
      error = std::move(r.error());
      return {};
    }
    // The key is erased before the next line moves it into the cache.
    context.in_progress.erase(key);
    if (r->complete) context.cache.insert_or_assign(std::move(key), r->expression);
    complete = complete && r->complete;
    return std::move(r->expression);
  }
};

}  // namespace

// The caller must already have entered c's key in context.in_progress; that entry is what stops a
// reference leading back to c.
std::expected<MembershipExpressionResult, Error> compute_membership(const Collection& c,
                                                                    MembershipExpressionContext& context) {
  auto v = default_value(property_path(c.prim, instance_property(c, "membershipExpression")));
  if (!v) return std::unexpected(std::move(v.error()));
  sdf::PathExpression expression;
  if (*v) {
    if (const auto* e = (*v)->get<VT::PathExpression>())
      expression = *e;
    else if (const auto* s = (*v)->get<VT::String>())
      expression = sdf::PathExpression::parse(*s);
    else if (const auto* t = (*v)->get<VT::Token>())
      expression = sdf::PathExpression::parse(t->str());
  }
  if (!expression.is_expr()) return MembershipExpressionResult{std::move(expression), true};
  // Relative paths are anchored to this collection's prim now, because the result may be placed
  // into the expression of a collection on another prim.
  expression = expression.make_absolute(c.prim.path);
  const sdf::PathExpressionNode* root = expression.root();
  if (root == nullptr) return MembershipExpressionResult{std::move(expression), true};
  Resolver resolver{c, context, std::nullopt};
  sdf::PathExpression resolved = resolver.resolve(*root);
  // After a failure the rebuilt expression has empty parts where references stood, so the error is
  // looked at before the result is used.
  if (resolver.error) return std::unexpected(std::move(*resolver.error));
  return MembershipExpressionResult{std::move(resolved), resolver.complete};
}

// A null query is a successful result: it means there is no expression to evaluate, or one that
// still has references or relative paths.
common::Result<std::shared_ptr<const CollectionQuery>> make_query(const Stage& stage,
                                                                  sdf::PathExpression expression) {
  const sdf::PathExpressionNode* root = expression.root();
  if (root == nullptr || expression.contains_references() || expression.has_relative_paths())
    return std::shared_ptr<const CollectionQuery>();
  // root was obtained from expression, so the evaluator is built before expression is moved into
  // the query.
  auto evaluator =
      sdf::path_expr::build_evaluator(*root, predicates::predicate_library(stage.state().schema_registry));
  if (!evaluator) return std::unexpected(std::move(evaluator.error()));
  return std::make_shared<const CollectionQuery>(
      CollectionQuery{std::move(*evaluator), std::move(expression), std::make_shared<const Stage>(stage)});
}

std::expected<CollectionMembership, Error> compute_collection_membership(const Collection& c) {
  CollectionMembership out;
  auto own = collection_path(c);
  if (!own) return std::unexpected(std::move(own.error()));
  PathSet visited;
  // The collection's own path here, and its own key further down, are entered first so that a
  // nested collection leading back to it stops there.
  path_set_insert(visited, std::move(*own));
  if (auto r = collect_rules(c, out.rules, visited); !r) return std::unexpected(std::move(r.error()));
  MembershipExpressionContext context;
  context.in_progress.insert(MembershipKey{c.prim.path, std::string(c.name.str())});
  auto membership = compute_membership(c, context);
  if (!membership) return std::unexpected(std::move(membership.error()));
  auto query = make_query(c.prim.stage, std::move(membership->expression));
  // make_query reports a different error type, of which the message is carried over.
  if (!query) return std::unexpected(Error(Error::Message{std::move(query.error().message)}));
  out.query = std::move(*query);
  return out;
}

}  // namespace collection
}  // namespace rovuvirod::usd::usd
