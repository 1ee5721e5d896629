// The small reads the skeleton readers stand on: the is-a test, property
// handles, metadata by field name and the primvar fields of joint
// influences. Failures are the stage's errors, passed on unchanged.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "rovuvirod/usd/objects/objects.h"

namespace rovuvirod::usd_schemas::skel::reads {

using usd::usd::Attribute;
using usd::usd::Error;
using usd::usd::Prim;

// Whether the prim's type is the schema or derives from it.
std::expected<bool, Error> is_a(const Prim& prim, const usd::tf::Token& schema);
// Whether the token is among the applied API schemas of the prim's
// definition, or else of its type information.
std::expected<bool, Error> has_applied_schema(const Prim& prim, std::string_view schema);

// The property path of the prim; the empty path when the name is refused.
usd::sdf::Path property_path(const usd::sdf::Path& prim, std::string_view name);

// Whether the prim authors "targetPaths" on its relationship of that name.
std::expected<bool, Error> has_authored_targets(const usd::usd::Relationship& rel);

// The first forwarded target of a relationship as a prim that exists;
// none for no target or no object there.
std::expected<std::optional<Prim>, Error> first_target_prim(const usd::usd::Relationship& rel);

// "elementSize": an authored Int, else the definition's fallback Int; none
// otherwise. An authored value of another type is a cast error.
std::expected<std::optional<int32_t>, Error> element_size_metadata(const Attribute& attribute);
// "interpolation" as a token; "constant" when no token is there.
std::expected<usd::tf::Token, Error> interpolation_token(const Attribute& attribute);
// 0 "constant", 1 "vertex", 2 any other text.
uint8_t interpolation_token_class(const usd::tf::Token& token);

}  // namespace rovuvirod::usd_schemas::skel::reads
