// The compiled-in schema families beyond the core family "usd": usdGeom,
// usdShade and usdSkel, in the order the generated registration registers
// them (after "usd").
#pragma once

#include <span>

#include "rovuvirod/usd/usd/schema_tables.h"

namespace rovuvirod::usd_schemas::lib {

extern const std::span<const usd::usd::SchemaFamily> GENERATED_FAMILIES;

}  // namespace rovuvirod::usd_schemas::lib
