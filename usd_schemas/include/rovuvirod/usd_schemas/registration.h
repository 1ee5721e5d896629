// The generated schema registry: the registry over the compiled-in
// families usd, usdGeom, usdShade and usdSkel, built once per process on
// first demand and shared by every stage opened for an import. It shares
// nothing with the core-only registry (usd::SchemaRegistry::get).
#pragma once

#include <memory>
#include <optional>

#include "rovuvirod/usd/usd/schema_registry.h"

namespace rovuvirod::usd_schemas::lib {

// Fills the once-cell's empty slot with the built registry; a registration
// or build error stops the program with "the generated schema data
// registers and composes: " and the error's debug text.
void register_generated(std::optional<std::shared_ptr<const usd::usd::SchemaRegistry>>& slot);

// The generated registry (a new reference on every call; the first call,
// from any thread, builds it and later callers wait for that build).
std::shared_ptr<const usd::usd::SchemaRegistry> generated_registry();

}  // namespace rovuvirod::usd_schemas::lib
