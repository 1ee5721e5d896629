#include "rovuvirod/usd/objects/collection.h"

#include <string>

#include "rovuvirod/usd/tf/text.h"

namespace rovuvirod::usd::usd {

using VT = vt::ValueType;

bool path_set_insert(PathSet& set, Path path) {
  return !set.insert(std::move(path)).second;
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

bool is_namespaced_identifier(std::string_view name) {
  for (;;) {
    const size_t colon = name.find(':');
    if (!tf::is_valid_identifier(name.substr(0, colon))) return false;
    if (colon == std::string_view::npos) return true;
    name.remove_prefix(colon + 1);
  }
}

}  // namespace

std::expected<Path, Error> collection_path(const Collection& c) {
  auto path = c.prim.path.append_property("collection:" + std::string(c.name.str()));
  if (!path) return std::unexpected(Error(std::move(path.error())));
  return std::move(*path);
}

Attribute property_path(const Prim& prim, const tf::Token& name) {
  return Attribute{prim.stage, prim.path.append_property(name).value_or(Path::empty())};
}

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

std::optional<std::pair<Path, tf::Token>> parse_collection_path(Path target) {
  auto split = target.split_property();
  if (!split) return std::nullopt;
  const std::string_view name = split->second;
  if (!is_namespaced_identifier(name)) return std::nullopt;
  constexpr std::string_view kPrefix = "collection:";
  if (!name.starts_with(kPrefix) || name.size() == kPrefix.size()) return std::nullopt;
  const std::string_view rest = name.substr(kPrefix.size());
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
  auto includes = composition::read_relationship_targets(relationship("includes"));
  if (!includes) return std::unexpected(std::move(includes.error()));
  for (Path& target : *includes) {
    std::optional<std::pair<Path, tf::Token>> named = parse_collection_path(target);
    if (!named) {
      rule_map_insert(rules, std::move(target), code);
      continue;
    }
    const Collection nested{std::move(named->second), Prim{c.prim.stage, std::move(named->first)}};
    auto path = collection_path(nested);
    if (!path) return std::unexpected(std::move(path.error()));
    // A collection reached a second time, by any route, adds nothing more.
    if (path_set_insert(visited, std::move(*path))) continue;
    if (auto r = collect_rules(nested, rules, visited); !r) return r;
  }
  auto excludes = composition::read_relationship_targets(relationship("excludes"));
  if (!excludes) return std::unexpected(std::move(excludes.error()));
  for (Path& target : *excludes) rule_map_insert(rules, std::move(target), kExcluded);
  return {};
}

}  // namespace collection
}  // namespace rovuvirod::usd::usd
