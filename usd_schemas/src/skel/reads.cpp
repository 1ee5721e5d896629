/*
 * Answers three yes-or-which questions about prims and relationships by asking the stage. A plain
 * "no" is kept apart from a failed read: an invalid prim, an empty path or a missing target gives
 * false or nullopt, while an error is moved out to the caller as it came. The three reads share no
 * state and can be called in any order.
 */
#include "skel/reads.h"
#include "rovuvirod/common/expected.h"

#include <algorithm>
#include <vector>

namespace rovuvirod::usd_schemas::skel::reads {

common::Expected<bool, Error> has_applied_schema(const Prim& prim, std::string_view schema) {
  if (!prim.is_valid()) return false;
  auto info = usd::usd::prim_type_info(prim);
  if (!info) return std::unexpected(std::move(info.error()));
  auto holds = [&](const std::vector<usd::tf::Token>& names) {
    return std::any_of(names.begin(), names.end(),
                       [&](const usd::tf::Token& t) { return t.str() == schema; });
  };
  return holds((*info)->definition().applied_api_schemas()) || holds((*info)->applied_api_schemas());
}

common::Expected<bool, Error> has_authored_targets(const usd::usd::Relationship& rel) {
  if (rel.path.is_empty()) return false;
  usd::usd::Stage stage = rel.stage;
  auto v = usd::usd::composition::read_metadata_by_name(stage, rel.path, "targetPaths");
  if (!v) return std::unexpected(std::move(v.error()));
  return v->has_value();
}

common::Expected<std::optional<Prim>, Error> first_target_prim(const usd::usd::Relationship& rel) {
  auto targets = usd::usd::composition::read_forwarded_targets(rel);
  if (!targets) return std::unexpected(std::move(targets.error()));
  if (targets->empty()) return std::nullopt;
  // Just the front target is tried: if nothing exists there the result is nullopt, even when a
  // later target would name a real prim.
  Prim target = usd::usd::object_at(rel.stage, targets->front());
  if (!target.is_valid()) return std::nullopt;
  usd::usd::Stage stage = rel.stage;
  auto exists = usd::usd::composition::object_has_spec(stage, target.path);
  if (!exists) return std::unexpected(std::move(exists.error()));
  if (!*exists) return std::nullopt;
  return target;
}

}  // namespace rovuvirod::usd_schemas::skel::reads
