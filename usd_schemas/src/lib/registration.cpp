/*
 * Builds one schema registry from the USD family and the generated families, then shares it with
 * later callers through a static shared pointer.
 */
#include "rovuvirod/usd_schemas/registration.h"

#include <string>

#include "rovuvirod/common/error.h"
#include "rovuvirod/usd_schemas/tables.h"

namespace rovuvirod::usd_schemas::lib {

using usd::usd::SchemaRegistry;

void register_generated(std::optional<std::shared_ptr<const SchemaRegistry>>& slot) {
  // The builder is moved through each registration in turn, with the USD family first; build
  // consumes it once the families are in.
  auto builder =
      SchemaRegistry::register_families(SchemaRegistry::new_tables(), usd::usd::schema_registry::USD_FAMILY);
  for (const auto& family : GENERATED_FAMILIES)
    builder = SchemaRegistry::register_families(std::move(builder), family);
  auto built = SchemaRegistry::build(std::move(builder));
  if (!built) {
    std::string message = "the generated schema data registers and composes: ";
    built.error().fmt_debug(message, false);
    // The caller gets no error to handle: failure is fatal, so slot is filled whenever this
    // function returns.
    common::fatal(message, __FILE__, __LINE__);
  }
  slot = std::move(*built);
}

std::shared_ptr<const SchemaRegistry> generated_registry() {
  // A function-local static: its initialisation runs once, and callers
  // that arrive meanwhile wait for it.
  static const std::shared_ptr<const SchemaRegistry> registry = [] {
    std::optional<std::shared_ptr<const SchemaRegistry>> slot;
    register_generated(slot);
    return std::move(*slot);
  }();
  return registry;
}

}  // namespace rovuvirod::usd_schemas::lib
