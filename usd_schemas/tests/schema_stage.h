// Stages over text layers held in memory, typed by the generated schema
// registry, for the schema readers' tests.
#pragma once

#include <string>
#include <string_view>

#include "geom_stage.h"

namespace rovuvirod::usd_schemas::test {

struct SchemaStage : GeomStage {
  // Writes the text as the root layer and opens a stage over it.
  usd::usd::Stage open(std::string_view body, bool linear = true) {
    write("/s/root.usda", body);
    usd::usd::StageOpenContext c = context();
    c.linear_interpolation = linear;
    c.schema_registry = lib::generated_registry();
    return open_with(std::move(c), "/s/root.usda");
  }
};

}  // namespace rovuvirod::usd_schemas::test
