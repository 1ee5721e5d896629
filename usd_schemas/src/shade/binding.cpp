/*
 * Finds the material bound to a prim by looking at the bindings on the prim and its ancestors.
 * compute_bound_material asks nearest_binding for the closest prim that binds something, then
 * follows the up links towards the root and settles which binding wins by purpose, strength and
 * collection membership. compute_prim_bindings reads the relationships of a single prim, and
 * CollectionMembership::build prepares the test for a collection target. Results are kept per
 * stage in MaterialBindingCache, whose links and chain hold pointers to one another, so a link
 * must keep its address while the record is in use.
 */
#include "rovuvirod/usd_schemas/shade/binding.h"

#include <algorithm>
#include <array>
#include <span>

#include "rovuvirod/common/expected.h"
#include "rovuvirod/usd/objects/collection.h"
#include "rovuvirod/usd/objects/predicates.h"
#include "rovuvirod/usd/tf/text.h"
#include "rovuvirod/usd/usd/prim_definition.h"
#include "rovuvirod/usd_schemas/metadata.h"

namespace rovuvirod::usd_schemas::shade {

namespace vt = usd::vt;
namespace tf = usd::tf;
namespace path_expr = usd::sdf::path_expr;
using VT = vt::ValueType;
using usd::usd::Stage;

namespace {

constexpr std::string_view kDirect = "material:binding";
constexpr std::string_view kCollection = "material:binding:collection";
constexpr std::string_view kStronger = "strongerThanDescendants";

// The shared metadata reads fail only with the stage's own errors, wrapped;
// this reader's callers take them as they are.
Error stage_error(const lib::SchemaError& error) {
  // Dereferences the wrapped error, so this may be called only for an error that wraps one from
  // the stage, not for a table condition.
  return *error.usd_error();
}

// A collection instance named by a property: "collection:" + an instance
// name of identifiers whose first part is no property of the schema itself.
std::optional<std::pair<Path, std::string>> split_collection_path(const Path& collection) {
  auto split = collection.split_property();
  if (!split) return std::nullopt;
  constexpr std::string_view kPrefix = "collection:";
  const std::string_view name = split->second;
  if (!name.starts_with(kPrefix)) return std::nullopt;
  const std::string_view instance = name.substr(kPrefix.size());
  if (instance.empty()) return std::nullopt;
  const std::string_view first = instance.substr(0, instance.find(':'));
  // Only the first part is compared: "includes:x" is refused, while "x:includes" is accepted as an
  // instance name.
  for (std::string_view own :
       {"mode", "includes", "excludes", "includeRoot", "expansionRule", "membershipExpression"})
    if (first == own) return std::nullopt;
  // The bound is inclusive so that a trailing colon is noticed. For "a:" the first pass checks "a"
  // and sets at to 2, which equals the size, and the second pass checks an empty part, which is no
  // identifier. For "a:b" at ends at 4 and the loop stops.
  for (size_t at = 0; at <= instance.size();) {
    const size_t end = std::min(instance.find(':', at), instance.size());
    if (!tf::is_valid_identifier(instance.substr(at, end - at))) return std::nullopt;
    at = end + 1;
  }
  return std::pair{std::move(split->first), std::string(instance)};
}

usd::usd::Attribute instance_property(const Prim& prim, std::string_view name_template,
                                      std::string_view instance) {
  return usd::usd::collection::property_path(
      prim, usd::usd::SchemaRegistry::instance_property_name(name_template, instance));
}

// "mode" at the default time with the schema's fallback.
common::Expected<CollectionMode, Error> read_mode(const usd::usd::Attribute& attribute) {
  // An attribute without a path, an absent value, a value that is not a token and an unknown token
  // all give Automatic; only a failed read is an error.
  if (attribute.path.is_empty()) return CollectionMode::Automatic;
  Stage stage = attribute.stage;
  auto read = usd::usd::composition::read_attribute_value(stage, attribute.path, std::nullopt);
  if (!read) return std::unexpected(std::move(read.error()));
  auto value = usd::usd::value_or_fallback(attribute, std::move(*read));
  if (!value) return std::unexpected(std::move(value.error()));
  if (*value)
    if (const tf::Token* t = (*value)->get<VT::Token>()) {
      if (t->str() == "relationship") return CollectionMode::Relationship;
      if (t->str() == "expression") return CollectionMode::Expression;
    }
  return CollectionMode::Automatic;
}

std::string_view property_name(const Path& path) {
  auto split = path.split_property();
  return split ? split->second : std::string_view();
}

}  // namespace

// ---- collection membership ------------------------------------------------------------------

common::Expected<CollectionMembership, Error> CollectionMembership::build(const Stage& stage,
                                                                          const Path& collection) {
  // This record, returned unfilled, means that there is no collection here. A path that names
  // none, an invalid prim and a schema that is not applied give it without an error, and is_member
  // then answers false.
  CollectionMembership record;
  auto named = split_collection_path(collection);
  if (!named) return record;
  const Prim prim = usd::usd::object_at(stage, named->first);
  if (!prim.is_valid()) return record;
  const std::string& instance = named->second;

  auto info = usd::usd::prim_type_info(prim);
  if (!info) return std::unexpected(std::move(info.error()));
  const std::string api = "CollectionAPI:" + instance;
  auto holds = [&](const std::vector<tf::Token>& names) {
    return std::any_of(names.begin(), names.end(), [&](const tf::Token& t) { return t.str() == api; });
  };
  // The schema counts as applied if either the prim definition or the prim's own type information
  // lists it.
  if (!holds((*info)->definition().applied_api_schemas()) && !holds((*info)->applied_api_schemas()))
    return record;

  auto mode = read_mode(instance_property(prim, "collection:__INSTANCE_NAME__:mode", instance));
  if (!mode) return std::unexpected(std::move(mode.error()));
  auto rule = usd::usd::collection::read_expansion_rule(
      instance_property(prim, "collection:__INSTANCE_NAME__:expansionRule", instance));
  if (!rule) return std::unexpected(std::move(rule.error()));
  record.expansion_rule = static_cast<uint8_t>(*rule);

  const usd::usd::Collection c{tf::Token::from_str(instance), prim};
  // Automatic passes this test and the one for expressions below, so it gathers both rules and
  // expression; the other two modes gather one each.
  if (*mode != CollectionMode::Expression) {
    auto own = usd::usd::collection::collection_path(c);
    if (!own) return std::unexpected(std::move(own.error()));
    usd::usd::PathSet visited;
    // The collection counts as visited from the start, so that includes leading back to it do not
    // begin it again. The in_progress key below does the same for expressions.
    usd::usd::path_set_insert(visited, std::move(*own));
    usd::usd::CollectionRuleMap rules;
    if (auto r = usd::usd::collection::collect_rules(c, rules, visited); !r)
      return std::unexpected(std::move(r.error()));
    record.query.rules.reserve(rules.size());
    for (auto& [path, code] : rules)
      record.query.rules.emplace(path, static_cast<path_expr::MembershipRule>(code));
  }
  if (*mode != CollectionMode::Relationship) {
    usd::usd::MembershipExpressionContext context;
    context.in_progress.insert(usd::usd::MembershipKey{prim.path, instance});
    auto membership = usd::usd::collection::compute_membership(c, context);
    if (!membership) return std::unexpected(std::move(membership.error()));
    const usd::sdf::PathExpression& expression = membership->expression;
    // An expression that still refers elsewhere cannot be evaluated here;
    // nor can one that failed to compile: such a collection has no members
    // by expression, and that is not an error.
    if (const usd::sdf::PathExpressionNode* root = expression.root();
        root != nullptr && !expression.contains_references() && !expression.has_relative_paths()) {
      const path_expr::PredicateLibrary library =
          usd::usd::predicates::predicate_library(stage.state().schema_registry);
      if (auto evaluator = path_expr::build_evaluator(*root, library)) {
        record.query.expression = path_expr::CollectionMembershipQuery::Expression{
            std::move(*evaluator), std::make_shared<const Stage>(stage)};
        // Holds its own Stage, because the query outlives this call, and copies it again inside
        // since the read needs one that is not const. A failed read counts as an object that does
        // not exist.
        record.query.exists = [stage](const path_expr::ObjectHandle& object) {
          Stage s = stage;
          auto spec = usd::usd::composition::object_has_spec(s, object.path);
          return spec && *spec;
        };
      }
    }
  }
  return record;
}

bool CollectionMembership::is_member(const Path& path) const {
  if (!is_collection()) return false;
  // The handle carries the stage kept with the expression, or null when the query has rules only.
  return query.is_path_included(
      path_expr::ObjectHandle{query.expression ? query.expression->stage : nullptr, path});
}

// ---- the cache ------------------------------------------------------------------------------

MaterialBindingCache::StageRecord& MaterialBindingCache::record(const Stage& stage) {
  // Shortcut for repeated questions about one stage. Stages are compared by the address of their
  // state, so copies of a Stage share a record. last_ points into records_, so adding a record
  // must not move the others.
  if (last_ != nullptr && &last_->stage.state() == &stage.state()) return *last_;
  auto it = records_.find(&stage.state());
  if (it == records_.end())
    it = records_.emplace(&stage.state(), StageRecord{stage, {}, {}, {}, {}, {}, {}, {}}).first;
  last_ = &it->second;
  return *last_;
}

const MaterialBindingCache::StageRecord* MaterialBindingCache::find(const Stage& stage) const {
  auto it = records_.find(&stage.state());
  return it == records_.end() ? nullptr : &it->second;
}

bool MaterialBinding::is_collection_binding_name(std::string_view name) {
  // Something must follow the prefix: the bare "material:binding:collection" is not a collection
  // binding name.
  return name.size() > kCollection.size() && name.starts_with(kCollection) && name[kCollection.size()] == ':';
}

bool MaterialBinding::is_direct_binding_name(std::string_view name) {
  if (name == kDirect) return true;
  if (name.size() <= kDirect.size() || !name.starts_with(kDirect) || name[kDirect.size()] != ':')
    return false;
  // At most one part may follow the prefix: "material:binding:full" is a direct name,
  // "material:binding:a:b" is not.
  return name.substr(kDirect.size() + 1).find(':') == std::string_view::npos;
}

// An empty result stands for all purposes, and also for a name that is no binding.
// "material:binding:collection:preview:x" gives "preview", while "material:binding:collection:x"
// gives an empty purpose because x is then the binding's own name. The view points into name and
// must not outlive it.
std::string_view MaterialBinding::purpose_of_binding_name(std::string_view name) {
  if (is_collection_binding_name(name)) {
    const std::string_view rest = name.substr(kCollection.size() + 1);
    const size_t colon = rest.find(':');
    return colon == std::string_view::npos ? std::string_view() : rest.substr(0, colon);
  }
  if (is_direct_binding_name(name) && name.size() > kDirect.size()) return name.substr(kDirect.size() + 1);
  return {};
}

common::Expected<BindingStrength, Error> MaterialBinding::read_binding_strength(
    const Relationship& relationship) {
  if (relationship.path.is_empty()) return BindingStrength::WeakerThanDescendants;
  Stage stage = relationship.stage;
  auto read = lib::read_token_metadata(stage, relationship.path, "bindMaterialAs");
  if (!read) return std::unexpected(stage_error(read.error()));
  // Missing metadata and any token other than kStronger mean weaker, so only an explicit opinion
  // lets an ancestor override.
  const tf::Token* token = *read ? &**read : nullptr;
  return token != nullptr && token->str() == kStronger ? BindingStrength::StrongerThanDescendants
                                                       : BindingStrength::WeakerThanDescendants;
}

// Both lists keep the prim's property order. That order carries meaning: compute_bound_material
// takes the first entry of a list that fits, so reordering them could change the material chosen.
common::Expected<PrimBindings, Error> MaterialBinding::compute_prim_bindings(const Prim& prim) {
  Stage stage = prim.stage;
  // Binding names all lie in the "material:" namespace: most prims list none.
  auto listed = usd::usd::composition::read_property_names(stage, prim.path, false, false, "material:");
  if (!listed) return std::unexpected(std::move(listed.error()));
  // Only binding names are ordered: sorting and reordering commute with
  // leaving the others out, and fewer than two names need no order.
  std::vector<tf::Token> names;
  for (tf::Token& name : *listed)
    if (is_collection_binding_name(name.str()) || is_direct_binding_name(name.str()))
      names.push_back(std::move(name));
  PrimBindings out;
  if (names.empty()) return out;
  if (names.size() > 1) {
    std::sort(names.begin(), names.end(), [](const tf::Token& a, const tf::Token& b) {
      return tf::dictionary_less_than(a.str(), b.str());
    });
    auto order = lib::read_metadata_value(stage, prim.path, "propertyOrder");
    if (!order) return std::unexpected(stage_error(order.error()));
    if (*order)
      if (const auto* tokens = (*order)->get<VT::TokenVec>()) usd::usd::apply_ordering(names, *tokens);
  }

  for (const tf::Token& name : names) {
    const bool collection = is_collection_binding_name(name.str());
    auto path = prim.path.append_property(name);
    // If the name cannot be appended, the path is empty, no targets are read and the binding drops
    // out below without an error.
    const Relationship rel{stage, path ? std::move(*path) : Path::empty()};
    std::vector<Path> targets;
    if (!rel.path.is_empty()) {
      auto read = usd::usd::composition::read_forwarded_targets(rel);
      if (!read) return std::unexpected(std::move(read.error()));
      targets = std::move(*read);
    }
    auto is_prim = [](const Path& p) { return Path::text_is_prim_path(p.str()); };
    if (!collection) {
      // A direct binding needs exactly one target and it must be a prim; otherwise the
      // relationship is skipped, as if it were not there.
      if (targets.size() == 1 && is_prim(targets[0])) out.direct.push_back({rel, std::move(targets[0])});
    } else if (targets.size() == 2 && is_prim(targets[0]) != is_prim(targets[1])) {
      // The two targets may come in either order, and the prim path is the material. If the first
      // is the collection, material is 1 and the collection is targets[0].
      const size_t material = is_prim(targets[0]) ? 0 : 1;
      out.collection.push_back({rel, std::move(targets[1 - material]), std::move(targets[material])});
    }
  }
  return out;
}

namespace {

using BindingLink = MaterialBindingCache::BindingLink;

// A prim path of names only: its parent is its text up to the last '/'.
bool names_only(std::string_view t) {
  // The caller cuts such a path at its last slash to get the parent, which would be wrong for text
  // with variant selections, targets or properties. Those go through Path::parent instead.
  if (t.size() < 2 || t[0] != '/') return false;
  for (const char c : t)
    if (c == '{' || c == '}' || c == '[' || c == ']' || c == '.') return false;
  return true;
}

// The nearest binding link of a prim. Its bindings and those of its
// ancestors are computed from the prim upward until one the last resolution
// read or one that binds (the first failure is the answer and none of them
// is kept), then filed from the top down. A parent the last resolution read
// is found by its text: no path is made for it. Prims the stage's layers
// cannot bind are not read.
common::Expected<const BindingLink*, Error> nearest_binding(MaterialBindingCache::StageRecord& record,
                                                            const Stage& stage, const Path& prim) {
  // Holds the ancestors read by the last resolution from the top down, each with the nearest link
  // at or above it, or null if nothing there binds. Neighbouring prims share most of it, so
  // searches start at the deep end.
  auto& chain = record.nearest_binding;
  auto& missing = record.unfiled;
  auto& bindings = record.unfiled_bindings;
  missing.clear();
  bindings.clear();
  const auto in_chain = [&](std::string_view text) {
    return std::find_if(chain.rbegin(), chain.rend(), [&](const auto& e) { return e.first.str() == text; });
  };
  const BindingLink* above = nullptr;
  size_t kept = 0;  // the chain's entries that are ancestors of the prim
  Path at = prim;
  while (!at.is_empty() && !at.is_absolute_root()) {
    const auto seen = std::find_if(chain.rbegin(), chain.rend(), [&](const auto& e) { return e.first == at; });
    if (seen != chain.rend()) {
      // The prim itself was resolved before. Its entry is the answer even when it is null, and the
      // chain stays as it is.
      if (missing.empty()) return seen->second;
      above = seen->second;
      // Counts the entries up to and including the match. With a chain of /A, /A/B, /A/B/C and a
      // request for /A/B/D, the parent /A/B gives 3 - 1 = 2, so /A/B/C is dropped later and /A/B/D
      // is appended.
      kept = static_cast<size_t>(chain.rend() - seen);
      break;
    }
    if (auto it = record.links.find(at); it != record.links.end()) {
      above = &it->second;
      // The chain shares no ancestor with this prim, so it starts afresh here. Ancestors further
      // up need not be added, as the link already leads to those that bind.
      chain.clear();
      chain.emplace_back(at, above);
      kept = 1;
      break;
    }
    missing.push_back(at);
    const std::string_view text = at.str();
    const size_t slash = text.rfind('/');
    if (slash == 0 && names_only(text)) break;  // a root prim: the parent is the absolute root
    if (slash != std::string_view::npos && slash != 0) {
      const auto seen = in_chain(text.substr(0, slash));
      if (seen != chain.rend() && names_only(text)) {
        above = seen->second;
        kept = static_cast<size_t>(chain.rend() - seen);
        break;
      }
    }
    std::optional<Path> up = at.parent();
    if (!up) break;
    at = std::move(*up);
  }

  if (!missing.empty()) {
    // Once a layer lists a binding name, every prim is read.
    bool unbound = false;
    if (!record.binding_names.listed) {
      Stage reader = stage;
      auto none =
          usd::usd::composition::lists_no_property_name_with(reader, missing, kDirect, record.binding_names);
      if (!none) {
        missing.clear();
        return std::unexpected(std::move(none.error()));
      }
      unbound = *none;
    }
    // Gives each missing prim an empty set of bindings at the same index, which is what remains
    // when no layer lists a binding name.
    bindings.resize(missing.size());
    if (!unbound)
      for (size_t i = 0; i < missing.size(); ++i) {
        auto computed = MaterialBinding::compute_prim_bindings(Prim{stage, missing[i]});
        if (!computed) {
          // The chain has not been cut yet, so its entries still hold after a failure; only the
          // scratch lists are emptied.
          missing.clear();
          bindings.clear();
          return std::unexpected(std::move(computed.error()));
        }
        bindings[i] = std::move(*computed);
      }
  }
  // Drops entries that are not ancestors of the prim. If the walk met nothing known, kept is 0 and
  // the whole chain goes.
  chain.resize(kept);
  // The list was gathered from the prim upward, so it is read backwards: a parent's link must
  // exist before a child can point to it. For /A/B and /A that both bind, /A is filed first with
  // the link above it, then /A/B with up set to the link of /A.
  for (size_t i = missing.size(); i-- > 0;) {
    PrimBindings& own = bindings[i];
    // Only prims that bind get a link; the others pass on the one above. The path is copied as the
    // key here, before the chain takes it by move below.
    if (!own.direct.empty() || !own.collection.empty())
      above = &record.links.try_emplace(missing[i], BindingLink{std::move(own), above}).first->second;
    chain.emplace_back(std::move(missing[i]), above);
  }
  bindings.clear();
  missing.clear();
  return above;
}

}  // namespace

common::Expected<std::optional<BoundMaterial>, Error> MaterialBinding::compute_bound_material(
    const Prim& prim, std::string_view purpose, MaterialBindingCache& cache) {
  if (prim.path.is_empty() || prim.path.is_absolute_root()) return std::nullopt;
  MaterialBindingCache::StageRecord& record = cache.record(prim.stage);
  auto found = nearest_binding(record, prim.stage, prim.path);
  if (!found) return std::unexpected(std::move(found.error()));
  if (*found == nullptr) return std::nullopt;

  // Strength is read only when a binding from a descendant already leads, and then kept by
  // relationship path. A failed read is not kept.
  auto strength_of = [&](const Relationship& rel) -> common::Expected<BindingStrength, Error> {
    if (auto it = record.strengths.find(rel.path); it != record.strengths.end()) return it->second;
    auto read = read_binding_strength(rel);
    if (!read) return std::unexpected(std::move(read.error()));
    record.strengths.emplace(rel.path, *read);
    return *read;
  };

  // The purpose, then all purposes when it found nothing.
  const std::array<std::string_view, 2> passes{purpose, {}};
  // The purposes are not mixed in one pass: a "preview" binding on a distant ancestor beats an
  // all-purpose binding on the prim itself. An empty purpose needs only the one pass.
  for (std::string_view pass : std::span(passes.data(), purpose.empty() ? 1 : 2)) {
    // The first binding met leads, and one further up replaces it only if it is stronger than
    // descendants. If /A/B binds M1 and /A binds M2 as stronger, M2 wins; among several stronger
    // ones the topmost wins, since the walk ends there.
    std::optional<BoundMaterial> winner;
    // Prims that bind nothing take no part.
    for (const BindingLink* at = *found; at != nullptr; at = at->up) {
      const PrimBindings& bindings = at->bindings;

      // Remembers that the leader comes from this same prim, so a collection binding here is not
      // held to the strength test meant for descendants.
      bool direct_won_here = false;
      for (const DirectBinding& d : bindings.direct) {
        if (purpose_of_binding_name(property_name(d.relationship.path)) != pass) continue;
        if (winner) {
          auto strength = strength_of(d.relationship);
          if (!strength) return std::unexpected(std::move(strength.error()));
          // Only the first direct binding of this purpose on a prim is considered; a weak one ends
          // the search instead of passing on to the next.
          if (*strength != BindingStrength::StrongerThanDescendants) break;
        }
        winner = BoundMaterial{d.relationship, d.material};
        direct_won_here = true;
        break;
      }

      for (const CollectionBinding& c : bindings.collection) {
        if (purpose_of_binding_name(property_name(c.relationship.path)) != pass) continue;
        // A collection's membership is built on first use and kept under its path, so several
        // prims can share it. A failure to build ends the whole resolution.
        auto member = record.memberships.find(c.collection);
        if (member == record.memberships.end()) {
          auto built = CollectionMembership::build(prim.stage, c.collection);
          if (!built) return std::unexpected(std::move(built.error()));
          member = record.memberships.emplace(c.collection, std::move(*built)).first;
        }
        // The prim asked about must be a member, not the ancestor that carries the binding.
        if (!member->second.is_member(prim.path)) continue;
        if (winner && !direct_won_here) {
          auto strength = strength_of(c.relationship);
          if (!strength) return std::unexpected(std::move(strength.error()));
          // Unlike the direct case, a weak binding is passed over and later collections on this
          // prim still get their chance.
          if (*strength != BindingStrength::StrongerThanDescendants) continue;
        }
        winner = BoundMaterial{c.relationship, c.material};
        break;
      }
    }
    if (winner) return winner;
  }
  return std::nullopt;
}

}  // namespace rovuvirod::usd_schemas::shade
