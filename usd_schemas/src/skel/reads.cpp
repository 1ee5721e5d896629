#include "skel/reads.h"

#include <algorithm>

#include "rovuvirod/usd/pcp/stage_error.h"

namespace rovuvirod::usd_schemas::skel::reads {

namespace vt = usd::vt;
using VT = vt::ValueType;
using usd::sdf::Path;

namespace {

Error cast_error(std::string_view target, const vt::Value& found) {
  return Error(usd::pcp::StageError(
      usd::pcp::StageError::Cast{0, std::string(target), std::string(found.type_name())}));
}

// An authored value of the field, else the prim definition's fallback.
struct Metadata {
  std::optional<vt::Value> value;
  bool authored = false;
};
std::expected<Metadata, Error> read_metadata(const usd::usd::Stage& handle, const Path& path,
                                             std::string_view field) {
  if (path.is_empty()) return Metadata{};
  usd::usd::Stage stage = handle;
  auto authored = usd::usd::composition::read_metadata_by_name(stage, path, field);
  if (!authored) return std::unexpected(std::move(authored.error()));
  if (*authored) return Metadata{std::move(*authored), true};
  auto fallback = usd::usd::definition_metadata(stage, path, field);
  if (!fallback) return std::unexpected(std::move(fallback.error()));
  return Metadata{std::move(*fallback), false};
}

}  // namespace

std::expected<bool, Error> is_a(const Prim& prim, const usd::tf::Token& schema) {
  if (!prim.is_valid()) return false;
  auto info = usd::usd::prim_type_info(prim);
  if (!info) return std::unexpected(std::move(info.error()));
  return prim.stage.state().schema_registry->derives_from((*info)->type_name().str(), schema.str());
}

std::expected<bool, Error> has_applied_schema(const Prim& prim, std::string_view schema) {
  if (!prim.is_valid()) return false;
  auto info = usd::usd::prim_type_info(prim);
  if (!info) return std::unexpected(std::move(info.error()));
  auto holds = [&](const std::vector<usd::tf::Token>& names) {
    return std::any_of(names.begin(), names.end(),
                       [&](const usd::tf::Token& t) { return t.str() == schema; });
  };
  return holds((*info)->definition().applied_api_schemas()) || holds((*info)->applied_api_schemas());
}

Path property_path(const Path& prim, std::string_view name) {
  if (prim.is_empty()) return Path::empty();
  auto p = prim.append_property(name);
  return p ? std::move(*p) : Path::empty();
}

std::expected<bool, Error> has_authored_targets(const usd::usd::Relationship& rel) {
  if (rel.path.is_empty()) return false;
  usd::usd::Stage stage = rel.stage;
  auto v = usd::usd::composition::read_metadata_by_name(stage, rel.path, "targetPaths");
  if (!v) return std::unexpected(std::move(v.error()));
  return v->has_value();
}

std::expected<std::optional<Prim>, Error> first_target_prim(const usd::usd::Relationship& rel) {
  auto targets = usd::usd::composition::read_forwarded_targets(rel);
  if (!targets) return std::unexpected(std::move(targets.error()));
  if (targets->empty()) return std::nullopt;
  Prim target = usd::usd::object_at(rel.stage, targets->front());
  if (!target.is_valid()) return std::nullopt;
  usd::usd::Stage stage = rel.stage;
  auto exists = usd::usd::composition::object_has_spec(stage, target.path);
  if (!exists) return std::unexpected(std::move(exists.error()));
  if (!*exists) return std::nullopt;
  return target;
}

std::expected<std::optional<int32_t>, Error> element_size_metadata(const Attribute& attribute) {
  auto m = read_metadata(attribute.stage, attribute.path, "elementSize");
  if (!m) return std::unexpected(std::move(m.error()));
  if (!m->value) return std::nullopt;
  if (const int32_t* n = m->value->get<VT::Int>()) return *n;
  if (m->authored) return std::unexpected(cast_error("Int", *m->value));
  return std::nullopt;
}

std::expected<usd::tf::Token, Error> interpolation_token(const Attribute& attribute) {
  auto m = read_metadata(attribute.stage, attribute.path, "interpolation");
  if (!m) return std::unexpected(std::move(m.error()));
  if (m->value)
    if (const usd::tf::Token* t = m->value->get<VT::Token>()) return *t;
  return usd::tf::Token::from_str("constant");
}

uint8_t interpolation_token_class(const usd::tf::Token& token) {
  if (token.str() == "constant") return 0;
  if (token.str() == "vertex") return 1;
  return 2;
}

}  // namespace rovuvirod::usd_schemas::skel::reads
