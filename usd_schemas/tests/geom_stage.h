// Stages over text layers held in memory whose prims are typed by the
// generated schema registry (Mesh, PointInstancer and the other geometry
// types), opened the way the scene import opens them.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include "rovuvirod/usd_schemas/registration.h"
#include "stage_fixture.h"

namespace rovuvirod::usd_schemas::test {

struct GeomStage : usd::test_stage::StageFiles {
  // Typed by the generated registry, or by the one given.
  usd::usd::Stage open_geom(const std::string& root,
                            std::shared_ptr<const usd::usd::SchemaRegistry> registry = nullptr) {
    usd::usd::StageOpenContext c = context();
    c.schema_registry = registry ? std::move(registry) : lib::generated_registry();
    return open_with(std::move(c), root);
  }

 protected:
  // A stage over the root layer and the layers it loads, opened with c.
  usd::usd::Stage open_with(usd::usd::StageOpenContext c, const std::string& root) {
    const usd::sdf::LoadingContext env = c.loading_context();
    auto layer = usd::usd::open_layer(env, root);
    if (!layer) throw std::runtime_error(layer.error().display());
    auto variables = usd::usd::layer_expression_variables(*layer);
    if (!variables) throw std::runtime_error(variables.error().display());
    auto tree = usd::usd::load_layer_tree(env, *layer, *variables, c.muted_layers);
    if (!tree) throw std::runtime_error(tree.error().display());
    std::vector<usd::sdf::LayerRef> layers;
    usd::usd::append_refs(layers, std::move(tree->layers));
    usd::pcp::CompositionErrorSet errors;
    usd::pcp::insert_composition_errors(errors, std::move(tree->errors));
    return usd::usd::Stage::open(std::move(c), std::move(layers), 0, std::move(errors),
                                 std::move(tree->records));
  }
};

inline usd::sdf::Path P(std::string_view text) {
  return usd::sdf::Path::from_text_unchecked(text);
}

}  // namespace rovuvirod::usd_schemas::test
