// Materials: the loader's physically based view of each material (from FBX
// Lambert and Phong, the known shader models and MTL) onto metallic-
// roughness, with occlusion, roughness and metalness packed into one image.
#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "fbx_in/fbx_in.h"
#include "rovuvirod/common/error.h"
#include "rovuvirod/scene/allocation.h"

namespace rovuvirod::scene::fbx_in {
namespace {

using job::FeatureCategory;
using job::NoteCode;

// Numbers from the file that reach the output: NaN reads as the fallback.
float number(double value, float fallback) {
  // Only NaN is replaced, after the narrowing to float; an infinity passes through and is left to
  // the caller, as the clamp on opacity does.
  const float f = static_cast<float>(value);
  return std::isnan(f) ? fallback : f;
}

const fbx::Texture* enabled_texture(const fbx::Scene& in, const fbx::MaterialMap& map) {
  // A map with no texture, one switched off and an index past the texture list all read as no map,
  // so callers need just a null test before they fall back to the plain value.
  if (map.texture == fbx::kNone || !map.texture_enabled || map.texture >= in.textures.size()) return nullptr;
  return &in.textures[map.texture];
}

std::string_view shader_word(fbx::ShaderType type) {
  switch (type) {
    case fbx::ShaderType::fbx_lambert:
      return "FbxLambert";
    case fbx::ShaderType::fbx_phong:
      return "FbxPhong";
    case fbx::ShaderType::blender_phong:
      return "BlenderPhong";
    default:
      return "Unknown";
  }
}

bool has_maya_props(const fbx::Material& m) {
  return std::any_of(m.props.props.begin(), m.props.props.end(),
                     [](const fbx::Prop& p) { return p.name.size() >= 5 && p.name.starts_with("Maya|"); });
}

DecodeResult<std::optional<TextureRef>> optional_ref(FbxReadContext& rc, Scene& scene,
                                                     const fbx::Texture* t) {
  // A missing map is a success with an empty optional; a failure comes solely from texture_ref,
  // and ROVU_TRY in convert_material then ends the whole material.
  if (t == nullptr) return std::optional<TextureRef>{};
  return texture_ref(rc, scene, *t);
}

}  // namespace

DecodeResult<Index> convert_material(FbxReadContext& rc, Scene& scene, const fbx::Material& material) {
  const fbx::Scene& in = rc.loaded;
  const fbx::MaterialPbr& pbr = material.pbr;
  const fbx::MaterialFeatures& features = material.features;
  const std::string name = job::cap_text(material.name);
  job::ConversionContext& ctx = rc.ctx;

  Material m;
  m.name = name;
  // An absent factor counts as 1 so that it leaves the colour or texture it multiplies unchanged.
  const float base_factor = pbr.base_factor.has_value ? number(pbr.base_factor.value_real(), 1) : 1.0f;
  float opacity = 1;
  if (pbr.opacity.has_value) opacity = std::clamp(number(pbr.opacity.value_real(), 1), 0.0f, 1.0f);
  const float emission_factor =
      pbr.emission_factor.has_value ? number(pbr.emission_factor.value_real(), 1) : 1.0f;
  m.metallic_factor = pbr.metalness.has_value ? number(pbr.metalness.value_real(), 0) : 0.0f;
  // The middle value 0.5 stands both for a material without roughness and for one whose roughness
  // is NaN.
  m.roughness_factor = 0.5f;
  if (pbr.roughness.has_value) {
    const float r = number(pbr.roughness.value_real(), 0.5f);
    // Glossiness runs the other way from roughness, so a glossiness of 0.8 is stored as a
    // roughness of 0.2. The packed image needs the same flip, done through invert_green below.
    m.roughness_factor = features.roughness_as_glossiness ? 1 - r : r;
  }
  m.double_sided = features.double_sided;
  m.unlit = features.unlit;

  const fbx::Texture* base_texture = enabled_texture(in, pbr.base_color);
  m.base_colour_texture = ROVU_TRY(optional_ref(rc, scene, base_texture));
  if (m.base_colour_texture) {
    // With a texture the material's own colour is ignored and just the scalar factor tints the
    // image. The alpha of 1 here and in the other branch is provisional; the final opacity
    // replaces it further down.
    m.base_colour_factor = {base_factor, base_factor, base_factor, 1};
  } else {
    const fbx::Vec4& c = pbr.base_color.value_vec4;
    m.base_colour_factor = {number(c.x, 1) * base_factor, number(c.y, 1) * base_factor,
                            number(c.z, 1) * base_factor, 1};
  }
  m.normal_texture = ROVU_TRY(optional_ref(rc, scene, enabled_texture(in, pbr.normal_map)));
  const fbx::Texture* emission_texture = enabled_texture(in, pbr.emission_color);
  m.emissive_texture = ROVU_TRY(optional_ref(rc, scene, emission_texture));
  if (m.emissive_texture) {
    m.emissive_factor = {emission_factor, emission_factor, emission_factor};
  } else {
    const fbx::Vec4& c = pbr.emission_color.value_vec4;
    // A NaN component falls back to 0 here but to 1 for the base colour, so a bad value gives no
    // glow on one side and plain white on the other.
    m.emissive_factor = {number(c.x, 0) * emission_factor, number(c.y, 0) * emission_factor,
                         number(c.z, 0) * emission_factor};
  }

  // Occlusion, roughness and metalness, packed into one image.
  const fbx::Texture* ao = enabled_texture(in, pbr.ambient_occlusion);
  const fbx::Texture* rough = enabled_texture(in, pbr.roughness);
  const fbx::Texture* metal = enabled_texture(in, pbr.metalness);
  if (ao || rough || metal) {
    ImageSource::Packed packed;
    // The order of the sources is the channel order: occlusion in red, roughness in green,
    // metalness in blue. invert_green depends on roughness being second.
    packed.sources = {texture_bytes(rc, ao), texture_bytes(rc, rough), texture_bytes(rc, metal)};
    packed.invert_green = features.roughness_as_glossiness;
    // A texture can be set and still give no bytes. When all three come back empty no image is
    // made, and the scalar factors set above stay in force.
    if (packed.sources[0] || packed.sources[1] || packed.sources[2]) {
      // Both lists get their room before either is pushed to, so a refusal for the second cannot
      // leave an image that no texture uses.
      ROVU_TRY(try_grow(scene.images, "FBX images"));
      ROVU_TRY(try_grow(scene.textures, "FBX textures"));
      Image image;
      image.name = job::cap_text(std::string(material.name) + "_ORM");
      image.uri = image.name;
      image.source.value = std::move(packed);
      image.origin = "embedded";
      scene.images.push_back(std::move(image));
      Texture texture;
      texture.image = scene.images.size() - 1;
      scene.textures.push_back(texture);
      // Occlusion shares this reference with metallic-roughness because both are read from
      // different channels of the one image.
      const TextureRef ref{scene.textures.size() - 1, 0, std::nullopt};
      m.metallic_roughness_texture = ref;
      if (ao) m.occlusion_texture = ref;
      // The factor multiplies the map, so it becomes 1 to let the map's values through unscaled.
      // Where there is no map the scalar factor keeps carrying the value.
      if (rough) m.roughness_factor = 1;
      if (metal) m.metallic_factor = 1;
      ctx.add_note(FeatureCategory::synthesized, NoteCode::orm_packed, name, std::nullopt);
    }
  }

  const float strongest = std::max({m.emissive_factor[0], m.emissive_factor[1], m.emissive_factor[2], 0.0f});
  // Factors above 1 are scaled back into range and the excess moves to the strength. For example
  // (2, 1, 0) becomes (1, 0.5, 0) with strength 2, and the product is unchanged.
  if (strongest > 1) {
    for (float& c : m.emissive_factor) c /= strongest;
    m.emissive_strength = strongest;
  }

  const fbx::Texture* opacity_texture = enabled_texture(in, pbr.opacity);
  if (opacity_texture != nullptr) {
    // An enabled opacity map forces blending even when the scalar opacity is 1, since the map may
    // hold lower values.
    m.alpha_mode = AlphaMode::blend;
    // When the opacity map is the same texture element as the base colour, its alpha is already in
    // use and nothing is lost; the note is for a missing or different base texture.
    if (base_texture == nullptr || base_texture->element_id != opacity_texture->element_id)
      ctx.add_note(FeatureCategory::approximated, NoteCode::opacity_map, name,
                   "a separate opacity map is not packed; base color alpha is used");
  } else {
    m.alpha_mode = opacity < 1 ? AlphaMode::blend : AlphaMode::opaque;
  }

  const auto shader = static_cast<int>(material.shader_type);
  const double transmission = pbr.transmission_factor.value_real();
  if (pbr.transmission_factor.has_value && transmission > 0 && features.transmission && shader >= 3 &&
      shader <= 10) {
    // The cap keeps the factor below from falling under 0.25, so transmission alone never makes a
    // surface vanish. With an opacity of 0.8 and a transmission of 0.5 the result is 0.8 * 0.625 =
    // 0.5.
    const double t = std::min(1.0, transmission);
    ctx.add_note(FeatureCategory::approximated, NoteCode::transmission, name,
                 fmt::format("transmission {:.2f} drawn as alpha blend", t));
    opacity *= static_cast<float>(1 - 0.75 * t);
    m.alpha_mode = AlphaMode::blend;
  }
  // This must come after the transmission step, which lowers opacity, and after the base colour
  // branches, which both write 1 here.
  m.base_colour_factor[3] = opacity;

  // From here to the push the code only adds notes; the values in m are final.
  switch (material.shader_type) {
    case fbx::ShaderType::unknown:
    case fbx::ShaderType::fbx_lambert:
    case fbx::ShaderType::fbx_phong:
    case fbx::ShaderType::blender_phong:
      ctx.add_note(
          FeatureCategory::approximated, NoteCode::legacy_shading_model, name,
          fmt::format("{} parameters mapped to metallic-roughness", shader_word(material.shader_type)));
      break;
    case fbx::ShaderType::shaderfx_graph:
      ctx.add_note(FeatureCategory::unsupported, NoteCode::shaderfx_graph, name,
                   "ShaderFX graph not evaluated; FBX fallback values used");
      break;
    default:
      break;
  }
  if (has_maya_props(material))
    ctx.add_note(FeatureCategory::approximated, NoteCode::stingray_pbs, name,
                 "Stingray PBS properties are not mapped; FBX fallback values used");
  if (features.sheen || features.coat)
    ctx.add_note(FeatureCategory::approximated, NoteCode::layered_material, name,
                 "sheen and coat layers from FBX are not carried");
  if (pbr.displacement_map.texture != fbx::kNone)
    ctx.add_note(FeatureCategory::unsupported, NoteCode::displacement_map, name, std::nullopt);
  if (pbr.subsurface_factor.has_value && pbr.subsurface_factor.value_real() > 0 && features.pbr)
    ctx.add_note(FeatureCategory::unsupported, NoteCode::subsurface, name, std::nullopt);

  // The material is pushed last, so its index is the new size less one. A failure before this
  // point leaves the material list as it was, though images and textures already added remain.
  ROVU_TRY(try_grow(scene.materials, "FBX materials"));
  scene.materials.push_back(std::move(m));
  return scene.materials.size() - 1;
}

}  // namespace rovuvirod::scene::fbx_in
