// The physically based view of a material, per shader model.
//
// The shader model is told by the properties the material carries: the 3ds
// Max models by their "3dsMax|..." parameter names, Maya's Arnold surface by
// "Maya|specularRoughness", ShaderFX by a "ShaderGraph" property, OBJ/MTL
// by its origin, Blender's Phong by the exporter, else FBX Lambert or Phong
// by "ShadingModel". Each model maps its own parameters to the maps below;
// a map has_value when the material states the parameter (a template's
// default counts), and its texture is the one connected to that parameter.
// Phong shininess s becomes roughness sqrt(2 / (s + 2)); Blender's
// shininess ((10 x (1 - roughness))^2) is undone.
#include <cmath>
#include <initializer_list>

#include "build_internal.h"

namespace rovuvirod::platform::fbx {
namespace {

// Fills the physically based maps of a material from its named properties and texture bindings.
// Mapper does the lookups and copies what it finds into one map at a time. map_material first
// picks the shader model from which properties exist, then runs that model's list of names through
// the Mapper, and at the end derives feature flags and default colours from the filled maps. OBJ
// materials take a branch of their own that returns early, and models without a dedicated list
// share fbx_classic.
struct Mapper {
  Material& m;
  std::span<const TextureBinding> bindings;

  const Prop* prop(std::string_view name) const { return find_prop(m.props, name); }

  // Tries the names in order and takes the first one the material has, so the preferred spelling
  // goes first. When none is found the map stays as it was and the result is false.
  bool value(MaterialMap& map, std::initializer_list<std::string_view> names) {
    for (std::string_view n : names) {
      if (const Prop* p = prop(n)) {
        map.value_vec4 = p->value_vec4;
        // Colours and vectors state three components, so the fourth is set to 1 here.
        if (p->type == PropType::color || p->type == PropType::vector) map.value_vec4.w = 1;
        map.has_value = true;
        return true;
      }
    }
    return false;
  }

  // The order of names outranks the order of bindings, and among bindings of one name the first
  // wins. Without a match the map is left alone, so a second call with other names can add a
  // texture without losing one found earlier.
  void texture(MaterialMap& map, std::initializer_list<std::string_view> names) {
    for (std::string_view n : names) {
      for (const TextureBinding& b : bindings) {
        if (b.prop != n) continue;
        map.texture = b.texture;
        map.texture_enabled = true;
        // 3ds Max switches a map off with "<name>_on" (or "<name>On") = 0.
        char buf[256];
        // The suffix and the terminator need four bytes beyond the name. For a name too long for
        // the buffer the switch is not looked up and the texture stays enabled.
        if (n.size() + 4 < sizeof buf) {
          std::snprintf(buf, sizeof buf, "%.*s_on", static_cast<int>(n.size()), n.data());
          // A switched-off map keeps its texture index; only the enabled flag tells that it is not
          // in use.
          if (const Prop* on = prop(buf); on != nullptr && on->value_int == 0) map.texture_enabled = false;
        }
        return;
      }
    }
  }

  bool has_prefix(std::string_view prefix) const {
    for (const Prop& p : m.props.props) {
      if (p.name.starts_with(prefix)) return true;
    }
    return false;
  }

  // For models where a texture is connected to the very property whose value it replaces. Where
  // the texture has a name of its own, such as Kd and map_Kd, a separate texture call follows.
  void both(MaterialMap& map, std::initializer_list<std::string_view> names) {
    value(map, names);
    texture(map, names);
  }
};

// Repeats the number in x, y and z, so the map reads the same as a scalar or as a grey colour.
void set_real(MaterialMap& map, double v) {
  map.value_vec4 = {v, v, v, 1};
  map.has_value = true;
}

void fbx_classic(Mapper& mp, bool phong, bool blender) {
  MaterialPbr& p = mp.m.pbr;
  mp.both(p.base_color, {"DiffuseColor", "Diffuse"});
  mp.texture(p.base_color, {"DiffuseColor", "Diffuse"});
  mp.both(p.base_factor, {"DiffuseFactor"});
  mp.both(p.specular_color, {"SpecularColor", "Specular"});
  mp.both(p.specular_factor, {"SpecularFactor"});
  mp.both(p.emission_color, {"EmissiveColor", "Emissive"});
  mp.both(p.emission_factor, {"EmissiveFactor"});
  mp.texture(p.normal_map, {"NormalMap", "Bump"});
  mp.texture(p.displacement_map, {"DisplacementColor", "DisplacementFactor", "VectorDisplacementColor"});
  // Opacity: "Opacity" when stated, else 1 - transparency.
  if (const Prop* op = mp.prop("Opacity")) {
    set_real(p.opacity, op->value_real());
  } else if (const Prop* tf = mp.prop("TransparencyFactor")) {
    // Transparency is the factor times the mean of the colour: factor 1 with colour (0.2, 0.2,
    // 0.2) gives opacity 0.8. A black colour means fully opaque whatever the factor says, and
    // without a colour the factor counts alone. If the material states neither opacity nor a
    // factor, the map gets no value.
    double f = tf->value_real();
    if (const Prop* tc = mp.prop("TransparentColor")) {
      Vec3 c = tc->value_vec3();
      double avg = (c.x + c.y + c.z) / 3.0;
      if (avg > 0)
        f *= avg;
      else
        f = 0;
    }
    set_real(p.opacity, 1.0 - f);
  }
  mp.texture(p.opacity, {"TransparentColor", "TransparencyFactor", "Opacity"});
  if (blender) {
    if (const Prop* s = mp.prop("Shininess")) {
      // Shininess 25 has the root 5, which gives roughness 1 - 5 / 10 = 0.5. Negative input is
      // raised to 0 before the root to avoid a NaN, and values above 100 end at roughness 0.
      set_real(p.roughness, std::clamp(1.0 - std::sqrt(std::max(0.0, s->value_real())) / 10.0, 0.0, 1.0));
    }
    // Read as metalness for Blender files alone; other materials of this kind get at most a
    // metalness texture.
    if (const Prop* r = mp.prop("ReflectionFactor"))
      set_real(p.metalness, std::clamp(r->value_real(), 0.0, 1.0));
  } else if (phong) {
    // The exponent is preferred when both properties exist.
    const Prop* s = mp.prop("ShininessExponent");
    if (s == nullptr) s = mp.prop("Shininess");
    if (s != nullptr) {
      // With the exponent held at 0 or more, the divisor is at least 2 and roughness stays within
      // 0 to 1: exponent 0 gives 1 and exponent 6 gives sqrt(2 / 8) = 0.5.
      double e = std::max(0.0, s->value_real());
      set_real(p.roughness, std::sqrt(2.0 / (e + 2.0)));
    }
  }
  mp.texture(p.roughness, {"ShininessExponent"});
  mp.texture(p.metalness, {"ReflectionFactor"});
}

}  // namespace

// For materials outside OBJ libraries, shader_type must be settled before the switch, which reads
// it to choose the property names. m is changed in place, and maps without a matching property
// keep what they held before.
void map_material(Material& m, std::span<const TextureBinding> bindings, bool blender, bool mtl) {
  Mapper mp{m, bindings};
  MaterialPbr& p = m.pbr;
  MaterialFeatures& f = m.features;
  auto prop_pos = [&](std::string_view n) {
    const Prop* x = mp.prop(n);
    return x != nullptr && x->value_real() > 0;
  };
  if (mtl) {
    m.shader_type = ShaderType::wavefront_mtl;
    mp.both(p.base_color, {"Kd"});
    mp.texture(p.base_color, {"map_Kd"});
    mp.both(p.specular_color, {"Ks"});
    mp.texture(p.specular_color, {"map_Ks"});
    mp.both(p.emission_color, {"Ke"});
    mp.texture(p.emission_color, {"map_Ke"});
    // The names read here include no emission strength, so a stated colour or texture gets the
    // full factor 1.
    if (p.emission_color.has_value || p.emission_color.texture != kNone) set_real(p.emission_factor, 1.0);
    // Opacity d wins over Tr, which counts the other way: Tr 0.3 becomes opacity 0.7.
    if (const Prop* d = mp.prop("d"))
      set_real(p.opacity, d->value_real());
    else if (const Prop* tr = mp.prop("Tr"))
      set_real(p.opacity, 1.0 - tr->value_real());
    mp.texture(p.opacity, {"map_d"});
    // A stated roughness is used as it is. Otherwise the specular exponent is converted, so Ns 198
    // gives sqrt(2 / 200) = 0.1.
    if (const Prop* pr = mp.prop("Pr")) {
      set_real(p.roughness, pr->value_real());
    } else if (const Prop* ns = mp.prop("Ns")) {
      set_real(p.roughness, std::sqrt(2.0 / (std::max(0.0, ns->value_real()) + 2.0)));
    }
    mp.texture(p.roughness, {"map_Pr"});
    mp.both(p.metalness, {"Pm"});
    mp.texture(p.metalness, {"map_Pm"});
    mp.both(p.sheen_factor, {"Ps"});
    mp.both(p.coat_factor, {"Pc"});
    // The dedicated normal map comes first, then the bump spellings, which differ in case between
    // files.
    mp.texture(p.normal_map, {"norm", "map_Bump", "bump", "map_bump"});
    mp.texture(p.displacement_map, {"disp"});
    mp.texture(p.ambient_occlusion, {"map_Ka"});
    // A roughness derived from Ns does not count here, since plain materials carry that exponent
    // too; it takes one of the physically based parameters or textures.
    f.pbr = mp.prop("Pr") || mp.prop("Pm") || mp.prop("Ps") || mp.prop("Pc") ||
            p.roughness.texture != kNone || p.metalness.texture != kNone;
    f.sheen = prop_pos("Ps");
    f.coat = prop_pos("Pc");
    f.unlit = mp.prop("illum") != nullptr && mp.prop("illum")->value_int == 0;
    // The grey is written without setting has_value, so a reader can still tell a default from a
    // stated colour.
    if (!p.base_color.has_value) p.base_color.value_vec4 = {0.8, 0.8, 0.8, 1};
    if (!p.base_factor.has_value) p.base_factor.value_vec4 = {1, 1, 1, 1};
    return;
  }
  const std::string_view P = "3dsMax|Parameters|";
  (void)P;
  // The order of these tests matters, because the models share parameter names. The OpenPBR
  // mapping below also reads specular_roughness and base_weight, so testing for those first would
  // take such a material for Arnold or the physical material. Likewise the glTF mapping reads the
  // same metalness name that marks the metal/rough model, so glTF is tested before it.
  if (mp.prop("3dsMax|Parameters|base_metalness") != nullptr) {
    m.shader_type = ShaderType::openpbr_material;
  } else if (mp.prop("3dsMax|Parameters|OSLCode") != nullptr ||
             mp.prop("3dsMax|Parameters|OSLPath") != nullptr) {
    m.shader_type = ShaderType::osl_standard_surface;
  } else if (mp.prop("3dsMax|Parameters|specular_roughness") != nullptr ||
             mp.prop("Maya|specularRoughness") != nullptr) {
    m.shader_type = ShaderType::arnold_standard_surface;
  } else if (mp.prop("3dsMax|Parameters|base_weight") != nullptr ||
             mp.prop("3dsMax|Parameters|roughness_inv") != nullptr) {
    m.shader_type = ShaderType::max_physical_material;
  } else if (mp.prop("3dsMax|main|alphaMode") != nullptr || mp.prop("3dsMax|main|baseColorMap") != nullptr) {
    m.shader_type = ShaderType::gltf_material;
  } else if (mp.prop("3dsMax|main|metalness") != nullptr) {
    m.shader_type = ShaderType::max_pbr_metal_rough;
  } else if (mp.prop("3dsMax|main|glossiness") != nullptr) {
    m.shader_type = ShaderType::max_pbr_spec_gloss;
  } else if (mp.has_prefix("ShaderGraph") || mp.has_prefix("3dsMax|ShaderFX") || mp.has_prefix("ShaderFX")) {
    m.shader_type = ShaderType::shaderfx_graph;
  } else {
    // Without a telling property the shading model name decides, matched exactly in two spellings.
    // Any other name gives unknown, which is still mapped by fbx_classic but gets no roughness
    // value.
    std::string_view sm = m.shading_model_name;
    bool phong = sm == "Phong" || sm == "phong";
    bool lambert = sm == "Lambert" || sm == "lambert";
    if (blender && (phong || lambert))
      m.shader_type = ShaderType::blender_phong;
    else if (phong)
      m.shader_type = ShaderType::fbx_phong;
    else if (lambert)
      m.shader_type = ShaderType::fbx_lambert;
    else
      m.shader_type = ShaderType::unknown;
  }
  switch (m.shader_type) {
    case ShaderType::osl_standard_surface:
    case ShaderType::arnold_standard_surface:
    case ShaderType::openpbr_material: {
      // One block serves both naming schemes; this property decides which prefix and which of the
      // two names n puts together.
      bool maya = mp.prop("Maya|specularRoughness") != nullptr;
      // Builds the full property name: n("base_color", "baseColor") gives "Maya|baseColor" or
      // "3dsMax|Parameters|base_color". The result points into one of two buffers used in turn, so
      // it is valid until the second call after it. No more than two names may be in use at once,
      // and none may be kept.
      auto n = [&](const char* max_name, const char* maya_name) -> std::string_view {
        static thread_local char buf[2][128];
        static thread_local int slot = 0;
        slot ^= 1;
        std::snprintf(buf[slot], sizeof buf[slot], "%s%s", maya ? "Maya|" : "3dsMax|Parameters|",
                      maya ? maya_name : max_name);
        return buf[slot];
      };
      bool openpbr = m.shader_type == ShaderType::openpbr_material;
      {
        std::string_view a = n(openpbr ? "base_weight" : "base", "base");
        mp.both(p.base_factor, {a});
      }
      {
        std::string_view a = n("base_color", "baseColor");
        mp.both(p.base_color, {a});
        // In the 3ds Max scheme a texture sits on a separate "_map" parameter. In the Maya scheme
        // it is connected to the value's own attribute, so both lookups use the same name there.
        std::string_view am = n("base_color_map", "baseColor");
        mp.texture(p.base_color, {am});
      }
      {
        std::string_view a = n("specular_roughness", "specularRoughness");
        mp.both(p.roughness, {a});
        std::string_view am = n("specular_roughness_map", "specularRoughness");
        mp.texture(p.roughness, {am});
      }
      {
        std::string_view a = n(openpbr ? "base_metalness" : "metalness", "metalness");
        mp.both(p.metalness, {a});
        std::string_view am = n(openpbr ? "base_metalness_map" : "metalness_map", "metalness");
        mp.texture(p.metalness, {am});
      }
      {
        std::string_view a = n(openpbr ? "transmission_weight" : "transmission", "transmission");
        mp.both(p.transmission_factor, {a});
      }
      {
        std::string_view a = n(openpbr ? "emission_luminance" : "emission", "emission");
        mp.both(p.emission_factor, {a});
        std::string_view b = n("emission_color", "emissionColor");
        mp.both(p.emission_color, {b});
        std::string_view bm = n("emission_color_map", "emissionColor");
        mp.texture(p.emission_color, {bm});
      }
      {
        std::string_view a = n(openpbr ? "coat_weight" : "coat", "coat");
        mp.both(p.coat_factor, {a});
        std::string_view b = n(openpbr ? "fuzz_weight" : "sheen", "sheen");
        mp.both(p.sheen_factor, {b});
        std::string_view c = n(openpbr ? "subsurface_weight" : "subsurface", "subsurface");
        mp.both(p.subsurface_factor, {c});
      }
      {
        std::string_view a = n("opacity", "opacity");
        if (mp.value(p.opacity, {a}))
          p.opacity.value_vec4.x =
              (p.opacity.value_vec4.x + p.opacity.value_vec4.y + p.opacity.value_vec4.z) / 3;
        std::string_view am = n("opacity_map", "opacity");
        mp.texture(p.opacity, {am});
        // These two names are in use together, which is the most the two buffers allow. In the 3ds
        // Max scheme a normal map wins over a bump map; in the Maya scheme both names are the
        // same.
        std::string_view nm = n("normal_map", "normalCamera");
        std::string_view bm = n("bump_map", "normalCamera");
        mp.texture(p.normal_map, {nm, bm});
        std::string_view dm = n("displacement_map", "displacementShader");
        mp.texture(p.displacement_map, {dm});
      }
      f.pbr = true;
      break;
    }
    case ShaderType::max_physical_material:
      mp.both(p.base_factor, {"3dsMax|Parameters|base_weight"});
      mp.both(p.base_color, {"3dsMax|Parameters|base_color"});
      mp.texture(p.base_color, {"3dsMax|Parameters|base_color_map"});
      mp.both(p.roughness, {"3dsMax|Parameters|roughness"});
      mp.texture(p.roughness, {"3dsMax|Parameters|roughness_map"});
      // The number in the roughness map is not converted. A non-zero inversion property only
      // raises the flag, and whoever reads the map must then treat 0.8 as glossiness, that is as
      // roughness 0.2.
      f.roughness_as_glossiness = mp.prop("3dsMax|Parameters|roughness_inv") != nullptr &&
                                  mp.prop("3dsMax|Parameters|roughness_inv")->value_int != 0;
      mp.both(p.metalness, {"3dsMax|Parameters|metalness"});
      mp.texture(p.metalness, {"3dsMax|Parameters|metalness_map"});
      mp.both(p.transmission_factor, {"3dsMax|Parameters|transparency"});
      mp.both(p.emission_factor, {"3dsMax|Parameters|emission"});
      mp.both(p.emission_color, {"3dsMax|Parameters|emit_color"});
      mp.texture(p.emission_color, {"3dsMax|Parameters|emit_color_map"});
      mp.both(p.coat_factor, {"3dsMax|Parameters|coating"});
      mp.both(p.sheen_factor, {"3dsMax|Parameters|sheen"});
      mp.both(p.subsurface_factor, {"3dsMax|Parameters|scattering"});
      // Only a texture is looked up for opacity here; the transparency parameter goes to the
      // transmission factor instead.
      mp.texture(p.opacity, {"3dsMax|Parameters|cutout_map"});
      mp.texture(p.normal_map, {"3dsMax|Parameters|bump_map"});
      mp.texture(p.displacement_map, {"3dsMax|Parameters|displacement_map"});
      f.pbr = true;
      break;
    case ShaderType::max_pbr_metal_rough:
    case ShaderType::max_pbr_spec_gloss:
    case ShaderType::gltf_material: {
      // The three models have the same structure but spell some parameters differently,
      // baseColorMap against base_color_map for example, so this flag picks the name in each line.
      bool gltf = m.shader_type == ShaderType::gltf_material;
      mp.both(p.base_color, {gltf ? "3dsMax|main|baseColor" : "3dsMax|main|basecolor"});
      mp.texture(p.base_color, {gltf ? "3dsMax|main|baseColorMap" : "3dsMax|main|base_color_map"});
      if (m.shader_type == ShaderType::max_pbr_spec_gloss) {
        mp.both(p.specular_color, {"3dsMax|main|Specular", "3dsMax|main|specular"});
        mp.texture(p.specular_color, {"3dsMax|main|specular_map"});
        // Glossiness is stored in the roughness map as stated, with the flag below telling readers
        // to invert it. This model has specular colour in place of metalness, whose map is left
        // alone.
        mp.both(p.roughness, {"3dsMax|main|glossiness"});
        mp.texture(p.roughness, {"3dsMax|main|glossiness_map"});
        f.roughness_as_glossiness = true;
      } else {
        mp.both(p.metalness, {"3dsMax|main|metalness"});
        mp.texture(p.metalness, {gltf ? "3dsMax|main|metalnessMap" : "3dsMax|main|metalness_map"});
        mp.both(p.roughness, {"3dsMax|main|roughness"});
        mp.texture(p.roughness, {gltf ? "3dsMax|main|roughnessMap" : "3dsMax|main|roughness_map"});
        f.roughness_as_glossiness = mp.prop("3dsMax|main|useGlossiness") != nullptr &&
                                    mp.prop("3dsMax|main|useGlossiness")->value_int == 2;
      }
      mp.texture(p.ambient_occlusion, {gltf ? "3dsMax|main|ambientOcclusionMap" : "3dsMax|main|ao_map"});
      mp.texture(p.normal_map, {gltf ? "3dsMax|main|normalMap" : "3dsMax|main|norm_map"});
      mp.both(p.emission_color, {gltf ? "3dsMax|main|emissionColor" : "3dsMax|main|emit_color"});
      mp.texture(p.emission_color, {gltf ? "3dsMax|main|emissionMap" : "3dsMax|main|emit_color_map"});
      mp.texture(p.opacity, {gltf ? "3dsMax|main|alphaMap" : "3dsMax|main|opacity_map"});
      mp.texture(p.displacement_map, {"3dsMax|main|displacement_map"});
      if (gltf) {
        // Of the three models in this case, only glTF gets an opacity value; the others get at
        // most an opacity texture.
        if (const Prop* a = mp.prop("3dsMax|main|alpha")) set_real(p.opacity, a->value_real());
        f.double_sided = mp.prop("3dsMax|main|DoubleSided") != nullptr &&
                         mp.prop("3dsMax|main|DoubleSided")->value_int != 0;
        f.unlit = mp.prop("3dsMax|main|unlit") != nullptr && mp.prop("3dsMax|main|unlit")->value_int != 0;
      }
      f.pbr = true;
      break;
    }
    case ShaderType::fbx_phong:
    case ShaderType::blender_phong:
      fbx_classic(mp, true, m.shader_type == ShaderType::blender_phong);
      break;
    // Reached by Lambert, ShaderFX graphs and unknown models: the classic FBX properties are read,
    // but no shininess is turned into roughness.
    default:
      fbx_classic(mp, false, false);
      break;
  }
  if (!p.base_color.has_value) p.base_color.value_vec4 = {0.8, 0.8, 0.8, 1};
  if (!p.base_factor.has_value) p.base_factor.value_vec4 = {1, 1, 1, 1};
  // Stating a parameter is not enough, because exporters also write unused ones: a coat weight of
  // 0 fills the map but leaves the feature off. fbx_classic fills none of these three factors.
  f.transmission = p.transmission_factor.has_value && p.transmission_factor.value_real() > 0;
  f.coat = p.coat_factor.has_value && p.coat_factor.value_real() > 0;
  f.sheen = p.sheen_factor.has_value && p.sheen_factor.value_real() > 0;
}

}  // namespace rovuvirod::platform::fbx
