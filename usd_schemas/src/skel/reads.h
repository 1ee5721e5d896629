// The small reads the skeleton readers stand on beyond the shared ones of
// geom/read.h and geom/primvar.h: applied API schemas and relationship
// targets. Failures are the stage's errors, passed on unchanged.
#pragma once

#include <expected>
#include <optional>
#include <string_view>

#include "rovuvirod/common/expected.h"
#include "rovuvirod/usd/objects/objects.h"

namespace rovuvirod::usd_schemas::skel::reads {

using usd::usd::Error;
using usd::usd::Prim;

// Whether the token is among the applied API schemas of the prim's
// definition, or else of its type information.
common::Expected<bool, Error> has_applied_schema(const Prim& prim, std::string_view schema);

// Whether the prim authors "targetPaths" on its relationship of that name.
common::Expected<bool, Error> has_authored_targets(const usd::usd::Relationship& rel);

// The first forwarded target of a relationship as a prim that exists;
// none for no target or no object there.
common::Expected<std::optional<Prim>, Error> first_target_prim(const usd::usd::Relationship& rel);

}  // namespace rovuvirod::usd_schemas::skel::reads
