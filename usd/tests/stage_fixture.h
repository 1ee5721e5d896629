// Stages over text layers held in memory: the layer-stack fixture's files
// and resolver, loaded and opened the way the scene import does it.
#pragma once

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "layer_stack_fixture.h"
#include "rovuvirod/usd/stage/stage.h"

namespace rovuvirod::usd::test_stage {

// The base Stage is a fixture type, not usd::Stage, and supplies handle, holder and ctx. Stages
// opened from one StageFiles share its layer store, so a later one sees edits made through an
// earlier one. The fields are copied when a stage is opened, so set them before that.
struct StageFiles : Stage {
  bool linear = true;                                   // the stages' interpolation: linear, else held
  std::shared_ptr<const usd::SchemaRegistry> registry;  // none: the core-only one
  std::vector<sdf::Path> population_mask{sdf::Path::absolute_root()};

  usd::StageOpenContext context(std::set<std::string> muted = {}) const {
    usd::StageOpenContext c;
    c.resolver = handle;
    c.store_cell = holder;
    c.formats = ctx.formats;
    c.muted_layers = std::move(muted);
    c.linear_interpolation = linear;
    c.schema_registry = registry;
    c.population_mask = population_mask;
    return c;
  }

  // Loads the root's tree (and a session layer's first) and opens a stage.
  usd::Stage open_stage(const std::string& root, std::set<std::string> muted = {},
                        std::optional<std::string> session = std::nullopt, bool load_nothing = false) {
    usd::StageOpenContext c = context(muted);
    c.load_nothing = load_nothing;
    // Taken while c is whole; c is moved into the stage at the end, so all loading has to come
    // before that.
    const sdf::LoadingContext env = c.loading_context();
    std::vector<sdf::LayerRef> layers;
    std::vector<usd::LayerLoadRecord> records;
    pcp::CompositionErrorSet errors;
    size_t root_index = 0;
    // Loads one layer and its sublayers. Failures of the layer itself throw, which ends the test,
    // while a missing sublayer goes into records and errors and the stage still opens.
    auto load = [&](const std::string& path) {
      auto layer = usd::open_layer(env, path);
      if (!layer) throw std::runtime_error(layer.error().display());
      auto variables = usd::layer_expression_variables(*layer);
      if (!variables) throw std::runtime_error(variables.error().display());
      auto tree = usd::load_layer_tree(env, *layer, *variables, c.muted_layers);
      if (!tree) throw std::runtime_error(tree.error().display());
      usd::append_refs(layers, std::move(tree->layers));
      for (auto& r : tree->records) records.push_back(std::move(r));
      pcp::insert_composition_errors(errors, std::move(tree->errors));
    };
    if (session) {
      load(*session);
      // The root follows whatever the session tree brought: one session layer without sublayers
      // puts it at index 1.
      root_index = layers.size();
    }
    load(root);
    return usd::Stage::open(std::move(c), std::move(layers), root_index, std::move(errors),
                            std::move(records));
  }
};

inline sdf::Path P(std::string_view t) {
  return sdf::Path::from_text_unchecked(t);
}

// A composed field as text: "-" when absent, "error: ..." on failure.
inline std::string read(usd::Stage& stage, std::string_view path, std::string_view field) {
  // The result has two levels: a failed lookup, and a successful one that found nothing.
  auto v = stage.composed_field(P(path), field);
  if (!v) return "error: " + v.error().display();
  if (!*v) return "-";
  const vt::Value& value = **v;
  // std::to_string prints six decimals, so 1 reads as "1.000000" in the tests.
  if (const double* d = value.get<vt::ValueType::Double>()) return std::to_string(*d);
  if (const float* f = value.get<vt::ValueType::Float>()) return std::to_string(*f);
  if (const int* i = value.get<vt::ValueType::Int>()) return std::to_string(*i);
  if (const tf::Token* t = value.get<vt::ValueType::Token>()) return std::string(t->str());
  if (const std::string* s = value.get<vt::ValueType::String>()) return *s;
  if (const vt::Specifier* s = value.get<vt::ValueType::Specifier>())
    return "specifier " + std::to_string(int(*s));
  // Types not handled above all read alike, so this text shows that a value is present but not
  // which one.
  return "value";
}

}  // namespace rovuvirod::usd::test_stage
