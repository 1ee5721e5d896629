/*
 * Answers schema questions about a prim and reads attribute values for the geom code; a read goes
 * to stage composition first, optionally restricted by value type, and then through the fallback
 * step.
 */
#include "rovuvirod/usd_schemas/geom/read.h"
#include "rovuvirod/common/expected.h"

namespace rovuvirod::usd_schemas::geom {

using usd::usd::Attribute;
using usd::usd::Error;
using VT = usd::vt::ValueType;

common::Expected<bool, Error> is_a(const usd::usd::Prim& prim, std::string_view schema) {
  auto info = usd::usd::prim_type_info(prim);
  if (!info) return std::unexpected(std::move(info.error()));
  const usd::tf::Token name = usd::tf::Token::from_str(schema);
  return prim.stage.state().schema_registry->type_is_a((*info)->type_name(), name);
}

// A name that cannot be appended yields the empty path, not an error, so an Attribute built from
// it may name no property.
usd::sdf::Path property_path(const usd::sdf::Path& prim, std::string_view name) {
  auto appended = prim.append_property(name);
  return appended ? std::move(*appended) : usd::sdf::Path::empty();
}

Attribute attribute(const usd::usd::Prim& prim, std::string_view name) {
  return Attribute{prim.stage, property_path(prim.path, name)};
}

bool any_value(VT) {
  return true;
}
bool token_array(VT type) {
  return type == VT::TokenVec;
}
bool float3_array(VT type) {
  return type == VT::Vec3fVec;
}

usd::usd::ReadResult read_attribute_value(const Attribute& attribute, std::optional<double> time,
                                          bool (*check)(VT)) {
  usd::usd::Stage stage = attribute.stage;
  // A null check reads with no filter at all. Otherwise the filter is a local passed by address,
  // valid only until this function returns.
  if (check == nullptr) return usd::usd::composition::read_attribute_value(stage, attribute.path, time);
  const usd::usd::ValueTypeFilter filter = check;
  return usd::usd::composition::read_attribute_value(stage, attribute.path, time, &filter);
}

common::Expected<std::optional<usd::vt::Value>, Error> read_value_or_fallback(const Attribute& attribute,
                                                                              std::optional<double> time,
                                                                              bool (*check)(VT)) {
  auto read = read_attribute_value(attribute, time, check);
  // A failed read returns here, before the fallback step, so a fallback never hides an error.
  if (!read) return std::unexpected(std::move(read.error()));
  return usd::usd::value_or_fallback(attribute, std::move(*read));
}

}  // namespace rovuvirod::usd_schemas::geom
