#include <algorithm>

#include "access.h"
#include "rovuvirod/usd/pcp/value_resolution.h"
#include "rovuvirod/usd/vt/convert.h"

namespace rovuvirod::usd::usd {

using objects::access;
using objects::Step;
using VT = vt::ValueType;

namespace {

bool no_value(const vt::Value& v) {
  return v.is<VT::None>() || v.is<VT::ValueBlock>();
}

bool identity(const pcp::PrimStackEntry& e) {
  return e.offset == 0 && e.scale == 1;
}

// The specs of an attribute over its prim's index, strongest first: each
// contributing (node, layer) pair with the attribute's path at the node's
// site. The walk reads through `read`.
class AttributeSpecs {
 public:
  AttributeSpecs(const pcp::CompositionReadGuard& read, const pcp::PrimIndex& index,
                 std::string_view property)
      : read_(read), index_(index), property_(property) {}

  struct Spec {
    const pcp::PrimStackEntry* entry;
    std::shared_ptr<sdf::Layer> layer;
    Path path;
  };
  std::optional<Spec> next() {
    while (at_ < index_.prim_stack.size()) {
      const pcp::PrimStackEntry& e = index_.prim_stack[at_++];
      const pcp::SiteEntry& site = index_.graph.sites[e.node];
      if (!site.active()) continue;
      auto layer = read_.layer(e.layer_id);
      if (!layer) continue;
      if (e.node != node_) {
        node_ = e.node;
        path_ = Path::from_text_unchecked(std::string(site.path.str()) + std::string(property_));
      }
      return Spec{&e, std::move(layer), path_};
    }
    return std::nullopt;
  }

 private:
  const pcp::CompositionReadGuard& read_;
  const pcp::PrimIndex& index_;
  std::string_view property_;
  size_t at_ = 0;
  uint32_t node_ = pcp::kNoNode;
  Path path_;
};

// Where an attribute's specs are: its prim's index (an instance proxy's in
// the prototype) and the property part; none when the prim is not on the
// stage or is a prototype root.
struct AttributeSite {
  Path prim;
  std::string property;
};
std::expected<std::optional<AttributeSite>, StageError> attribute_site(Step& s, const Path& attribute) {
  objects::Split split = objects::split_object(attribute);
  if (split.prim.is_empty() || split.property.empty()) return std::nullopt;
  auto in = objects::populated(s, split.prim);
  if (!in) return std::unexpected(std::move(in.error()));
  if (!*in || objects::is_prototype_root(s, split.prim)) return std::nullopt;
  auto mapped = objects::map_object(s, split.prim);
  if (!mapped) return std::unexpected(std::move(mapped.error()));
  if (auto r = s.cache.ensure_prim_index(s.graph, *mapped); !r) return std::unexpected(std::move(r.error()));
  return AttributeSite{*mapped, std::string(split.property)};
}

// A layer's value in stage form: times through the layer's offset, asset
// paths anchored at the layer (their errors go to the cache's list).
vt::Value to_stage(Step& s, const AttributeSpecs::Spec& spec, const pcp::PrimIndex& index, vt::Value v) {
  if (!identity(*spec.entry))
    if (auto mapped = vt::apply_layer_offset(v, sdf::LayerOffset{spec.entry->offset, spec.entry->scale}))
      v = std::move(*mapped);
  if (!v.is<VT::AssetPath>() && !v.is<VT::AssetPathVec>()) return v;
  pcp::CompositionErrorSet errors;
  const uint32_t stack = index.graph.node(spec.entry->node).layer_stack;
  v = pcp::layer_value_to_stage(s.graph, std::move(v),
                                s.graph.layer_site(stack, spec.entry->layer_id, spec.path), 0, &errors);
  pcp::insert_composition_errors(s.cache.pass_errors, std::move(errors));
  return v;
}

std::expected<ResolvedValue, StageError> resolve(Step& s, const Path& attribute, std::optional<double> time,
                                                 const ValueTypeFilter* filter,
                                                 const interp::SampleInterpolator& sample) {
  auto site = attribute_site(s, attribute);
  if (!site) return std::unexpected(std::move(site.error()));
  if (!*site) return ResolvedValue{ResolvedValue::NotAuthored{}};
  const pcp::PrimIndex& index = s.cache.entry((*site)->prim);
  pcp::CompositionReadGuard read(s.graph);
  AttributeSpecs specs(read, index, (*site)->property);
  std::optional<vt::Value> held;
  auto done = [&]() -> ResolvedValue {
    if (held) return ResolvedValue{std::move(*held)};
    return ResolvedValue{ResolvedValue::NotAuthored{}};
  };
  while (std::optional<AttributeSpecs::Spec> spec = specs.next()) {
    sdf::LayerData& data = spec->layer->data();
    if (time) {
      auto samples = data.get_field(spec->path, "timeSamples");
      if (!samples) return std::unexpected(StageError(std::move(samples.error())));
      if (*samples)
        if (const vt::TimeSamples* list = (*samples)->get().get<VT::TimeSamples>(); list && !list->empty()) {
          const sdf::LayerOffset offset{spec->entry->offset, spec->entry->scale};
          std::optional<vt::Value> v = sample(*list, pcp::layer_time(*time, offset));
          if (!v) return held ? done() : ResolvedValue{ResolvedValue::Blocked{}};
          if (pcp::compose_value_over(held, to_stage(s, *spec, index, std::move(*v))) % 2 == 1) return done();
          continue;
        }
    }
    auto value = data.get_field(spec->path, "default");
    if (!value) return std::unexpected(StageError(std::move(value.error())));
    if (!*value) continue;
    const vt::Value& v = (*value)->get();
    if (no_value(v)) break;
    if (!held && !time && filter != nullptr && *filter && !(*filter)(v.type()) && !pcp::wants_weaker(v))
      continue;
    if (pcp::compose_value_over(held, to_stage(s, *spec, index, v)) % 2 == 1) break;
  }
  return done();
}

}  // namespace

namespace composition {

std::expected<ResolvedValue, Error> read_attribute_value(Stage& stage, const Path& attribute,
                                                         std::optional<double> time,
                                                         const ValueTypeFilter* filter) {
  const uint8_t linear = stage.state().linear_interpolation ? 1 : 0;
  const interp::SampleInterpolator sample(linear);
  return access<ResolvedValue>(stage, attribute,
                               [&](Step& s) { return resolve(s, attribute, time, filter, sample); });
}

}  // namespace composition

std::expected<std::shared_ptr<const PrimTypeInfo>, Error> prim_type_info(const Prim& prim) {
  Stage stage = prim.stage;
  return access<std::shared_ptr<const PrimTypeInfo>>(
      stage, prim.path, [&](Step& s) { return objects::prim_type_info(s, prim.path); });
}

std::expected<std::optional<vt::Value>, Error> value_or_fallback(const Attribute& attribute,
                                                                 ResolvedValue resolved) {
  if (std::holds_alternative<ResolvedValue::Blocked>(resolved.v)) return std::nullopt;
  std::optional<vt::Value> held;
  if (vt::Value* v = std::get_if<vt::Value>(&resolved.v)) {
    held = std::move(*v);
    // Only what still composes with a weaker opinion meets the fallback.
    if (!held->is<VT::Dictionary>() && !pcp::wants_weaker(*held)) return vt::resolve_weaker_references(*held);
  }
  objects::Split split = objects::split_object(attribute.path);
  if (!split.property.empty() && !split.prim.is_empty()) {
    auto info = prim_type_info(Prim{attribute.stage, split.prim});
    if (!info) return std::unexpected(std::move(info.error()));
    const PrimDefinition& def = (*info)->definition();
    const PropertyEntry* entry = def.has_property(split.property.substr(1));
    if (entry != nullptr && def.spec_type(*entry) == sdf::SpecType::Attribute)
      if (const vt::Value* fallback = def.spec_field(*entry, "default");
          fallback != nullptr && !no_value(*fallback))
        pcp::compose_value_over(held, *fallback);
  }
  if (!held) return std::nullopt;
  return vt::resolve_weaker_references(*held);
}

std::expected<std::optional<vt::TimeSamples>, Error> sample_times(const Attribute& attribute) {
  using R = std::optional<vt::TimeSamples>;
  Stage stage = attribute.stage;
  return access<R>(stage, attribute.path, [&](Step& s) -> std::expected<R, StageError> {
    auto site = attribute_site(s, attribute.path);
    if (!site) return std::unexpected(std::move(site.error()));
    if (!*site) return std::nullopt;
    const pcp::PrimIndex& index = s.cache.entry((*site)->prim);
    pcp::CompositionReadGuard read(s.graph);
    AttributeSpecs specs(read, index, (*site)->property);
    while (std::optional<AttributeSpecs::Spec> spec = specs.next()) {
      auto samples = spec->layer->data().get_field(spec->path, "timeSamples");
      if (!samples) return std::unexpected(StageError(std::move(samples.error())));
      if (!*samples) continue;
      const vt::TimeSamples* list = (*samples)->get().get<VT::TimeSamples>();
      if (list == nullptr || list->empty()) continue;
      if (std::all_of(list->begin(), list->end(), [](const vt::TimeSample& t) { return no_value(t.value); }))
        return std::nullopt;
      vt::TimeSamples out = *list;
      if (!identity(*spec->entry))
        vt::apply_to_time_samples(sdf::LayerOffset{spec->entry->offset, spec->entry->scale}, out);
      return out;
    }
    return std::nullopt;
  });
}

std::expected<bool, Error> has_authored_value(const Attribute& attribute) {
  Stage stage = attribute.stage;
  return access<bool>(stage, attribute.path, [&](Step& s) -> std::expected<bool, StageError> {
    auto site = attribute_site(s, attribute.path);
    if (!site) return std::unexpected(std::move(site.error()));
    if (!*site) return false;
    const pcp::PrimIndex& index = s.cache.entry((*site)->prim);
    pcp::CompositionReadGuard read(s.graph);
    AttributeSpecs specs(read, index, (*site)->property);
    while (std::optional<AttributeSpecs::Spec> spec = specs.next()) {
      sdf::LayerData& data = spec->layer->data();
      auto samples = data.get_field(spec->path, "timeSamples");
      if (!samples) return std::unexpected(StageError(std::move(samples.error())));
      if (*samples)
        if (const vt::TimeSamples* list = (*samples)->get().get<VT::TimeSamples>(); list && !list->empty())
          return true;
      auto value = data.get_field(spec->path, "default");
      if (!value) return std::unexpected(StageError(std::move(value.error())));
      if (*value) return !no_value((*value)->get());
    }
    return false;
  });
}

// ---- stage metadata -------------------------------------------------------------------------

namespace {

// The session layer, then the root layer, those not muted.
std::vector<uint32_t> stage_layers(const pcp::LayerGraph& graph) {
  std::vector<uint32_t> out;
  for (std::optional<uint32_t> id : {graph.session_layer_id, graph.root_layer()})
    if (id && !graph.muted_layer_ids.contains(*id)) out.push_back(*id);
  return out;
}

}  // namespace

std::expected<std::optional<vt::Value>, Error> read_stage_metadata(Stage& stage, std::string_view field) {
  using R = std::optional<vt::Value>;
  const Path root = Path::absolute_root();
  return access<R>(stage, root, [&](Step& s) -> std::expected<R, StageError> {
    pcp::CompositionReadGuard read(s.graph);
    R held;
    for (uint32_t id : stage_layers(s.graph)) {
      auto layer = read.layer(id);
      if (!layer) continue;
      auto value = layer->data().get_field(root, field);
      if (!value) return std::unexpected(StageError(std::move(value.error())));
      if (!*value) continue;
      vt::Value v = (*value)->get();
      if (v.is<VT::AssetPath>() || v.is<VT::AssetPathVec>()) {
        pcp::CompositionErrorSet errors;
        v = pcp::layer_value_to_stage(s.graph, std::move(v), s.graph.layer_site(0, id, root), 0, &errors);
        pcp::insert_composition_errors(s.cache.pass_errors, std::move(errors));
      }
      if (pcp::compose_value_over(held, v) % 2 == 1) break;
    }
    return held;
  });
}

std::expected<std::optional<tf::Token>, Error> default_prim_name(Stage& stage) {
  using R = std::optional<tf::Token>;
  const Path root = Path::absolute_root();
  return access<R>(stage, root, [&](Step& s) -> std::expected<R, StageError> {
    std::optional<uint32_t> id = s.graph.root_layer();
    if (!id) return std::nullopt;
    pcp::CompositionReadGuard read(s.graph);
    auto layer = read.layer(*id);
    if (!layer || layer->data().spec_type(root) != sdf::SpecType::PseudoRoot) return std::nullopt;
    auto value = layer->data().get_field(root, "defaultPrim");
    if (!value || !*value) return std::nullopt;
    if (const tf::Token* t = (*value)->get().get<VT::Token>()) return *t;
    return std::nullopt;
  });
}

std::optional<double> metadata_as_f64(Stage& stage, std::string_view field) {
  auto v = read_stage_metadata(stage, field);
  if (!v) return std::nullopt;
  const FieldDefinition* def = stage.state().schema_registry->find_field_definition(field);
  const vt::Value* fallback = def != nullptr && def->fallback ? &*def->fallback : nullptr;
  std::optional<vt::Value> value = std::move(*v);
  if (!value) {
    if (fallback == nullptr) return std::nullopt;
    value = *fallback;
  } else if (fallback != nullptr && value->is<VT::Dictionary>()) {
    pcp::compose_value_over(value, *fallback);
  }
  if (const double* d = value->get<VT::Double>()) return *d;
  return std::nullopt;
}

std::expected<bool, Error> has_authored_metadata(Stage& stage, std::string_view field) {
  const Path root = Path::absolute_root();
  return access<bool>(stage, root, [&](Step& s) -> std::expected<bool, StageError> {
    pcp::CompositionReadGuard read(s.graph);
    for (uint32_t id : stage_layers(s.graph))
      if (auto layer = read.layer(id); layer && layer->data().has_field(root, field)) return true;
    return false;
  });
}

}  // namespace rovuvirod::usd::usd
