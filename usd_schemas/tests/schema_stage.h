// Stages over text layers held in memory, typed by the generated schema
// registry, for the schema readers' tests.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include "rovuvirod/usd_schemas/registration.h"
#include "stage_fixture.h"

namespace rovuvirod::usd_schemas::test {

struct SchemaStage : usd::test_stage::StageFiles {
  // Writes the text as the root layer and opens a stage over it.
  usd::usd::Stage open(std::string_view body, bool linear = true) {
    write("/s/root.usda", body);
    usd::usd::StageOpenContext c = context();
    c.linear_interpolation = linear;
    c.schema_registry = lib::generated_registry();
    const usd::sdf::LoadingContext env = c.loading_context();
    auto layer = usd::usd::open_layer(env, "/s/root.usda");
    if (!layer) throw std::runtime_error(layer.error().display());
    auto variables = usd::usd::layer_expression_variables(*layer);
    if (!variables) throw std::runtime_error(variables.error().display());
    auto tree = usd::usd::load_layer_tree(env, *layer, *variables, c.muted_layers);
    if (!tree) throw std::runtime_error(tree.error().display());
    std::vector<usd::sdf::LayerRef> layers;
    usd::usd::append_refs(layers, std::move(tree->layers));
    usd::pcp::CompositionErrorSet errors;
    usd::pcp::insert_composition_errors(errors, std::move(tree->errors));
    std::vector<usd::usd::LayerLoadRecord> records;
    for (auto& r : tree->records) records.push_back(std::move(r));
    return usd::usd::Stage::open(std::move(c), std::move(layers), 0, std::move(errors), std::move(records));
  }
};

inline usd::sdf::Path P(std::string_view text) {
  return usd::sdf::Path::from_text_unchecked(text);
}

}  // namespace rovuvirod::usd_schemas::test
