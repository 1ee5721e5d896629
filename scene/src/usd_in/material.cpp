// A bound USD material into one scene material: UsdPreviewSurface inputs as
// constants or textures, metallic, roughness and occlusion maps used as one
// packed texture, the specular workflow, clearcoat and IOR; any other surface
// (MaterialX included) becomes the default material with a note.
#include <algorithm>
#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "rovuvirod/usd/vt/convert.h"
#include "usd_in/material.h"

namespace rovuvirod::scene::usd_in {
namespace {

namespace vt = ::rovuvirod::usd::vt;
using VT = vt::ValueType;
using job::FeatureCategory;
using job::NoteCode;

constexpr int kMaxHops = 32;

// The attribute an input's value comes from: the input itself, or the
// interface input its connections lead to; none when a shader drives it.
std::optional<AttributeRef> constant_holder(const MaterialNetwork& net, AttributeRef at) {
  for (int hops = 0; hops < kMaxHops; ++hops) {
    const ShadingAttribute* a = find_attribute(net, at);
    if (a == nullptr || a->connections.empty()) return at;
    const ConnectionTarget& target = a->connections.front();
    const auto prim = net.prims.find(target.prim);
    if (prim != net.prims.end() && prim->second.type_name == "Shader") return std::nullopt;
    if (!target.property) return std::nullopt;
    at = AttributeRef{target.prim, *target.property};
  }
  return std::nullopt;
}

std::optional<Vec3f> as_vec3f(const vt::Value& v) {
  auto three = [](const auto& c, auto convert) -> Vec3f {
    return {convert(c[0]), convert(c[1]), convert(c[2])};
  };
  const auto f = [](auto x) { return static_cast<float>(x); };
  if (const auto* p = v.get<VT::Vec3f>()) return three(*p, f);
  if (const auto* p = v.get<VT::Vec3d>()) return three(*p, f);
  if (const auto* p = v.get<VT::Vec3i>()) return three(*p, f);
  if (const auto* p = v.get<VT::Vec3h>())
    return three(*p, [](usd::gf::Half h) { return usd::gf::half_to_float(h); });
  return std::nullopt;
}

// The constant of an input (its texture already ruled out), converted.
template <class T, class Convert>
DecodeResult<std::optional<T>> read_constant(const MaterialNetwork& net, const AttributeRef& input,
                                             Convert convert) {
  const auto holder = constant_holder(net, input);
  if (!holder) return std::optional<T>{};
  const ShadingAttribute* a = find_attribute(net, *holder);
  if (a == nullptr) return std::optional<T>{};
  if (a->value_failure) return std::unexpected(error_to_string(*a->value_failure));
  if (!a->value) return std::optional<T>{};
  return convert(*a->value);
}

template <class Constant, class Convert>
MaterialInput<Constant> read_input(const MaterialNetwork& net, const AttributeRef& input, Convert convert) {
  using Result = std::variant<Constant, TextureRecord>;
  auto texture = ROVU_TRY(read_texture(net, input));
  if (texture) return Result{std::move(*texture)};
  using T = typename decltype(Constant::value)::value_type;
  return Result{Constant{ROVU_TRY(read_constant<T>(net, input, convert))}};
}

template <class Constant>
const TextureRecord* texture_of(const std::variant<Constant, TextureRecord>& input) {
  return std::get_if<TextureRecord>(&input);
}
template <class Constant>
auto constant_of(const std::variant<Constant, TextureRecord>& input) {
  const Constant* c = std::get_if<Constant>(&input);
  return c ? c->value : decltype(c->value){};
}

std::optional<std::string> prim_name(std::string_view path) {
  const auto at = path.rfind('/');
  const std::string_view name = at == std::string_view::npos ? path : path.substr(at + 1);
  if (name.empty()) return std::nullopt;
  return job::cap_text(name);
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The site is the material path or one of its ancestors.
bool site_covers(std::string_view site, std::string_view material) {
  if (site == material || site == "/") return true;
  if (!material.starts_with(site)) return false;
  if (site.ends_with('}')) return true;
  const char next = material.size() > site.size() ? material[site.size()] : '\0';
  return next == '/' || next == '.' || next == '{';
}

bool is_materialx(const MaterialNetwork& net, std::string_view material_path) {
  for (const LayerFailureSite& f : net.layer_failures)
    if (ascii_lower(f.asset_path).ends_with(".mtlx") && site_covers(f.site_path, material_path)) return true;
  const ShadingAttribute* output = find_attribute(net, {std::string(material_path), "outputs:mtlx:surface"});
  return output != nullptr && (output->time_varying || !output->connections.empty());
}

std::optional<ShaderOutput> surface_shader(const MaterialNetwork& net, std::string_view material_path) {
  for (std::string_view output : {"outputs:surface", "outputs:usd:surface"})
    if (auto found = find_shader_output(net, {std::string(material_path), std::string(output)})) return found;
  return std::nullopt;
}

Material initial_material(std::optional<std::string> name, bool double_sided) {
  Material m;
  m.name = std::move(name);
  m.base_colour_factor = {0.18f, 0.18f, 0.18f, 1.0f};
  m.metallic_factor = 0;
  m.roughness_factor = 0.5f;
  m.normal_scale = 1;
  m.occlusion_strength = 1;
  m.emissive_factor = {0, 0, 0};
  m.emissive_strength = 1;
  m.alpha_mode = AlphaMode::opaque;
  m.alpha_cutoff = 0;
  m.double_sided = double_sided;
  return m;
}

BoundMaterial append(UsdImportState& state, Material material, std::vector<std::string> uv_sets) {
  state.scene.materials.push_back(std::move(material));
  return BoundMaterial{std::move(uv_sets), state.scene.materials.size() - 1};
}

struct Inputs {
  std::variant<ColourConstant, TextureRecord> diffuse;
  std::variant<ScalarConstant, TextureRecord> opacity, metallic, roughness;
  std::variant<ColourConstant, TextureRecord> emissive;
  std::optional<TextureRecord> normal, occlusion;
  std::optional<std::int32_t> specular_workflow;
  std::optional<float> opacity_threshold, clearcoat, clearcoat_roughness, ior;
};

DecodeResult<Inputs> read_inputs(const MaterialNetwork& net, std::string_view shader) {
  const auto in = [&](std::string_view name) { return shader_input(shader, name); };
  Inputs i{};
  i.diffuse = ROVU_TRY(read_colour_input(net, in("diffuseColor")));
  i.opacity = ROVU_TRY(read_scalar_input(net, in("opacity")));
  i.metallic = ROVU_TRY(read_scalar_input(net, in("metallic")));
  i.roughness = ROVU_TRY(read_scalar_input(net, in("roughness")));
  i.emissive = ROVU_TRY(read_colour_input(net, in("emissiveColor")));
  i.normal = ROVU_TRY(read_texture(net, in("normal")));
  i.occlusion = ROVU_TRY(read_texture(net, in("occlusion")));
  i.specular_workflow = ROVU_TRY(read_int_input(net, in("useSpecularWorkflow")));
  i.opacity_threshold = ROVU_TRY(read_float_input(net, in("opacityThreshold")));
  i.clearcoat = ROVU_TRY(read_float_input(net, in("clearcoat")));
  i.clearcoat_roughness = ROVU_TRY(read_float_input(net, in("clearcoatRoughness")));
  i.ior = ROVU_TRY(read_float_input(net, in("ior")));
  return i;
}

// The metallic-roughness / occlusion texture: the template's own texture
// when the maps share one file in the glTF channel layout, else a packed
// image; none when no source can be read.
DecodeResult<std::optional<TextureRef>> orm_texture(UsdImportState& state, const TextureRecord* occlusion,
                                                    const TextureRecord* roughness,
                                                    const TextureRecord* metallic,
                                                    std::vector<std::string>& uv_sets,
                                                    const std::optional<std::string>& name) {
  const TextureRecord& tmpl = roughness ? *roughness : metallic ? *metallic : *occlusion;
  const std::uint32_t uv = uv_set_index(tmpl, uv_sets);
  const auto fits = [&](const TextureRecord* r, std::string_view output) {
    return r == nullptr || (same_resolved_file(*r, tmpl) && r->output_name == output);
  };
  if (fits(roughness, "g") && fits(metallic, "b") && fits(occlusion, "r"))
    return std::optional<TextureRef>{ROVU_TRY(add_texture(state, tmpl, uv, name, false))};

  ImageSource::Packed packed;
  packed.selectors = {0, 0, 0};
  const TextureRecord* sources[3] = {occlusion, roughness, metallic};
  bool any = false;
  for (std::size_t k = 0; k < 3; ++k) {
    packed.sources[k] = ROVU_TRY(
        read_channel_source(packed.selectors, name, state.texture_files, *state.context, sources[k], k));
    any |= packed.sources[k].has_value();
  }
  if (!any) return std::optional<TextureRef>{};

  Image image;
  const std::string image_name = job::cap_text(fmt::format("{}_ORM", name ? *name : "material"));
  image.name = image_name;
  image.uri = image_name;
  image.source.value = std::move(packed);
  image.origin = "embedded";
  state.scene.images.push_back(std::move(image));
  Texture texture;
  texture.image = state.scene.images.size() - 1;
  texture.wrap_s = tmpl.wrap_s;
  texture.wrap_t = tmpl.wrap_t;
  state.scene.textures.push_back(texture);
  state.context->add_note(FeatureCategory::synthesized, NoteCode::orm_packed, name, std::nullopt);
  return std::optional<TextureRef>{TextureRef{state.scene.textures.size() - 1, uv, tmpl.transform}};
}

}  // namespace

std::string shortest_float_text(float value) {
  // The shortest digits in scientific form, then spelled out without the
  // exponent (fixed form would print every digit of the binary value).
  char buffer[64];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  if (ec != std::errc{} || !std::isfinite(value)) return fmt::format("{}", value);
  const std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
  const std::size_t e = text.find('e');
  std::string_view mantissa = text.substr(0, e);
  const int exponent = std::stoi(std::string(text.substr(e + 1)));
  std::string out;
  if (mantissa.front() == '-') {
    out += '-';
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (char c : mantissa)
    if (c != '.') digits += c;
  // digits d0 d1 ... with the point after d0, moved by the exponent.
  const int point = 1 + exponent;
  if (point <= 0) {
    out += "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    out += digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0');
  } else {
    out += digits.substr(0, static_cast<std::size_t>(point)) + "." +
           digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

MaterialInput<ColourConstant> read_colour_input(const MaterialNetwork& net, const AttributeRef& input) {
  return read_input<ColourConstant>(net, input, [](const vt::Value& v) -> std::optional<Vec3f> {
    auto c = as_vec3f(v);
    if (c && !std::all_of(c->begin(), c->end(), [](float x) { return std::isfinite(x); }))
      return std::nullopt;
    return c;
  });
}

MaterialInput<ScalarConstant> read_scalar_input(const MaterialNetwork& net, const AttributeRef& input) {
  return read_input<ScalarConstant>(net, input, [](const vt::Value& v) -> std::optional<float> {
    const auto f = vt::as_f32(v);
    if (!f || !std::isfinite(*f)) return std::nullopt;
    return *f;
  });
}

DecodeResult<std::optional<std::int32_t>> read_int_input(const MaterialNetwork& net,
                                                         const AttributeRef& input) {
  const ShadingAttribute* a = find_attribute(net, input);
  if (a == nullptr) return std::optional<std::int32_t>{};
  if (a->value_failure) return std::unexpected(error_to_string(*a->value_failure));
  if (!a->value) return std::optional<std::int32_t>{};
  const auto i = vt::to_i32(*a->value);
  if (!i) return std::optional<std::int32_t>{};
  return std::optional<std::int32_t>{*i};
}

DecodeResult<BoundMaterial> convert_material(UsdImportState& state, const MaterialNetwork& net,
                                             std::string_view material_path, bool double_sided) {
  job::ConversionContext& context = *state.context;
  const std::optional<std::string> name = prim_name(material_path);
  Material m = initial_material(name, double_sided);
  std::vector<std::string> uv_sets;
  const auto note = [&](FeatureCategory category, NoteCode code, std::optional<std::string> detail) {
    context.add_note(category, code, name, std::move(detail));
  };

  const auto surface = surface_shader(net, material_path);
  if (!surface || read_shader_id(net, surface->shader) != "UsdPreviewSurface") {
    if (is_materialx(net, material_path))
      note(FeatureCategory::unsupported, NoteCode::materialx,
           "MaterialX surface not evaluated; base color drawn");
    else
      note(FeatureCategory::unsupported, NoteCode::usd_material_unmapped,
           "no UsdPreviewSurface; base color drawn");
    return append(state, std::move(m), {});
  }
  const std::string& shader = surface->shader;
  const Inputs in = ROVU_TRY(read_inputs(net, shader));

  // Constant factors.
  if (const auto c = constant_of(in.diffuse)) std::copy(c->begin(), c->end(), m.base_colour_factor.begin());
  if (const auto a = constant_of(in.opacity)) m.base_colour_factor[3] = std::clamp(*a, 0.0f, 1.0f);
  m.metallic_factor = std::clamp(constant_of(in.metallic).value_or(0.0f), 0.0f, 1.0f);
  m.roughness_factor = std::clamp(constant_of(in.roughness).value_or(0.5f), 0.0f, 1.0f);
  if (const auto e = constant_of(in.emissive)) {
    for (std::size_t k = 0; k < 3; ++k) m.emissive_factor[k] = std::max((*e)[k], 0.0f);
    const float peak = *std::max_element(m.emissive_factor.begin(), m.emissive_factor.end());
    if (peak > 1.0f) {
      m.emissive_strength = peak;
      for (float& f : m.emissive_factor) f /= peak;
    }
  }

  // Base colour and opacity.
  const TextureRecord* diffuse = texture_of(in.diffuse);
  if (diffuse) {
    m.base_colour_texture =
        ROVU_TRY(add_texture(state, *diffuse, uv_set_index(*diffuse, uv_sets), name, true));
    std::copy_n(diffuse->scale.begin(), 3, m.base_colour_factor.begin());
  }
  const TextureRecord* opacity = texture_of(in.opacity);
  if (opacity) {
    if (diffuse && is_alpha_of_same_image(*opacity, *diffuse)) {
      m.base_colour_factor[3] = std::clamp(opacity->scale[3], 0.0f, 1.0f);
      m.alpha_mode = AlphaMode::blend;
    } else {
      m.base_colour_factor[3] = 1.0f;
      note(FeatureCategory::approximated, NoteCode::opacity_map, "a separate opacity map is not packed");
    }
  }
  const float threshold = in.opacity_threshold.value_or(0.0f);
  const float alpha = m.base_colour_factor[3];
  if (threshold > 0 && (opacity || alpha < 1)) {
    m.alpha_mode = AlphaMode::mask;
    m.alpha_cutoff = std::min(threshold, 1.0f);
  } else if (alpha < 1) {
    m.alpha_mode = AlphaMode::blend;
  }

  // Emissive and normal maps.
  if (const TextureRecord* emissive = texture_of(in.emissive)) {
    m.emissive_texture =
        ROVU_TRY(add_texture(state, *emissive, uv_set_index(*emissive, uv_sets), name, true));
    std::copy_n(emissive->scale.begin(), 3, m.emissive_factor.begin());
    m.emissive_strength = 1.0f;
  }
  if (in.normal) {
    m.normal_texture =
        ROVU_TRY(add_texture(state, *in.normal, uv_set_index(*in.normal, uv_sets), name, false));
    const float s = in.normal->scale[0];
    const float b = in.normal->bias[0];
    if (s != 0 && std::fabs(b + s * 0.5f) < 0.001f) {
      m.normal_scale = s * 0.5f;
    } else {
      note(FeatureCategory::approximated, NoteCode::usd_normal_scale_bias,
           fmt::format("normal map scale {} bias {} is not (2, \u22121); read as a standard map",
                       shortest_float_text(s), shortest_float_text(b)));
    }
  }

  // Metallic, roughness and occlusion maps.
  const TextureRecord* roughness = texture_of(in.roughness);
  const TextureRecord* metallic = texture_of(in.metallic);
  const TextureRecord* occlusion = in.occlusion ? &*in.occlusion : nullptr;
  if (roughness || metallic || occlusion) {
    const auto ref = ROVU_TRY(orm_texture(state, occlusion, roughness, metallic, uv_sets, name));
    if (ref) {
      if (roughness || metallic) {
        m.metallic_roughness_texture = ref;
        if (roughness) m.roughness_factor = 1.0f;
        if (metallic) m.metallic_factor = 1.0f;
      }
      if (occlusion) m.occlusion_texture = ref;
    }
  }

  // Specular workflow.
  if (in.specular_workflow == 1) {
    const auto colour = ROVU_TRY(read_colour_input(net, shader_input(shader, "specularColor")));
    m.metallic_factor = 0.0f;
    if (!roughness) m.metallic_roughness_texture.reset();
    Specular specular;
    specular.factor = 1.0f;
    specular.colour_factor = constant_of(colour).value_or(Vec3f{0, 0, 0});
    m.specular = specular;
    note(FeatureCategory::approximated, NoteCode::usd_specular_workflow,
         "specular workflow mapped to metallic-roughness with KHR_materials_specular");
  }

  if (const float c = in.clearcoat.value_or(0.0f); c > 0) {
    Clearcoat clearcoat;
    clearcoat.factor = std::min(c, 1.0f);
    // A NaN roughness would survive the clamp into the output: it reads as unauthored.
    float roughness = in.clearcoat_roughness.value_or(0.01f);
    if (std::isnan(roughness)) roughness = 0.01f;
    clearcoat.roughness_factor = std::clamp(roughness, 0.0f, 1.0f);
    m.clearcoat = clearcoat;
  }
  if (const float n = in.ior.value_or(1.5f); std::isfinite(n) && n >= 1.0f && std::fabs(n - 1.5f) > 0.0001f)
    m.ior = n;

  if (const ShadingAttribute* d = find_attribute(net, shader_input(shader, "displacement"));
      d != nullptr && !d->connections.empty())
    note(FeatureCategory::unsupported, NoteCode::displacement_map, std::nullopt);

  return append(state, std::move(m), std::move(uv_sets));
}

}  // namespace rovuvirod::scene::usd_in
