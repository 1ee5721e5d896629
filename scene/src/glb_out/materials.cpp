// The "materials", "textures", "samplers" and "images" arrays. Only what the
// materials reach is written; a slot whose image has no encoded bytes is left
// out, so the material falls back to its factors.
#include <algorithm>
#include <cstring>

#include "glb_out/sections.h"
#include "rovuvirod/scene/context.h"

namespace rovuvirod::scene::glb_out {
namespace {

// Turns the scene's materials, and the textures, samplers and images they reach, into glTF JSON.
// The texture pass has to run first: it walks the materials' texture references, pushes encoded
// image bytes into the builder and records in an index map where each texture landed. The material
// pass then looks its slots up in that map, and a slot without an entry is dropped. Both passes
// report the extensions they use, the first through the builder and the second through a set the
// caller passes in.
constexpr std::string_view kWebp = "EXT_texture_webp";
constexpr std::string_view kTextureTransform = "KHR_texture_transform";

// The length is checked before the compare, so input too short to hold the prefix at that offset
// gives false and is not read past its end.
bool starts_with(std::span<const std::uint8_t> bytes, std::size_t at, std::string_view prefix) {
  return bytes.size() >= at + prefix.size() &&
         std::memcmp(bytes.data() + at, prefix.data(), prefix.size()) == 0;
}

// The last component of a path written with either kind of slash.
std::string image_name(const Image& image) {
  // The conditional yields a temporary string, which binding to a const reference keeps alive to
  // the end of the function; the views taken below point into it. With neither a URI nor a name
  // the result starts from an empty string.
  const std::string& reference = image.uri ? *image.uri : image.name ? *image.name : std::string();
  const std::size_t slash = reference.find_last_of("/\\");
  // "maps\wood/oak.png" gives "oak.png"; a reference ending in a slash gives an empty name.
  return job::cap_text(slash == std::string::npos ? std::string_view(reference)
                                                  : std::string_view(reference).substr(slash + 1));
}

// Unset filters are left out while both wraps are written, so textures with equal settings give
// equal objects. write_textures relies on that to share samplers.
Json sampler_json(const Texture& texture) {
  Json json = Json::object();
  if (texture.mag_filter) json["magFilter"] = *texture.mag_filter;
  if (texture.min_filter) json["minFilter"] = *texture.min_filter;
  json["wrapS"] = texture.wrap_s;
  json["wrapT"] = texture.wrap_t;
  return json;
}

// Adds the slot's texture info under `key` when its texture was written.
void add_slot(Json& object, std::string_view key, const std::optional<TextureRef>& ref,
              const IndexMap& texture_map, std::set<std::string>& used) {
  if (!ref) return;
  if (auto info = texture_info_json(*ref, texture_map, used)) object[std::string(key)] = std::move(*info);
}

void add_extension(Json& extensions, std::string_view name, Json value, std::set<std::string>& used) {
  extensions[std::string(name)] = std::move(value);
  used.emplace(name);
}

}  // namespace

// The tests run in order and the first match wins. The size guard has to stand before the JPEG
// test, which indexes the first two bytes directly.
std::string_view mime_type_from_bytes(std::span<const std::uint8_t> bytes) {
  if (starts_with(bytes, 0, "\x89PNG")) return "image/png";
  if (bytes.size() < 2) return "application/octet-stream";
  if (bytes[0] == 0xFF && bytes[1] == 0xD8) return "image/jpeg";
  // The tag sits at bytes 8 to 11, after the RIFF tag and length. At least one byte must follow
  // it: 12 bytes ending in the tag are not taken for WebP.
  if (bytes.size() >= 13 && starts_with(bytes, 8, "WEBP")) return "image/webp";
  if (starts_with(bytes, 0, "\xABKTX 20")) return "image/ktx2";
  return "application/octet-stream";
}

std::optional<Json> texture_info_json(const TextureRef& ref, const IndexMap& texture_map,
                                      std::set<std::string>& extensions_used) {
  const std::optional<Index> index = texture_map.find(ref.texture);
  // Returning here leaves the extension set untouched, so a transform on an unwritten texture does
  // not get its extension listed.
  if (!index) return std::nullopt;
  Json info = Json::object();
  info["index"] = *index;
  if (ref.tex_coord != 0) info["texCoord"] = ref.tex_coord;
  if (ref.transform) {
    Json transform = Json::object();
    transform["offset"] = float_array(ref.transform->offset);
    transform["rotation"] = static_cast<double>(ref.transform->rotation);
    transform["scale"] = float_array(ref.transform->scale);
    // This set overrides the one on the texture info for readers that apply the transform, so it
    // is written even when it is 0.
    if (ref.transform->tex_coord) transform["texCoord"] = *ref.transform->tex_coord;
    info["extensions"] = Json::object({{std::string(kTextureTransform), std::move(transform)}});
    extensions_used.emplace(kTextureTransform);
  }
  return info;
}

Json material_json(const Material& m, const IndexMap& texture_map, std::set<std::string>& used) {
  Json pbr = Json::object();
  pbr["baseColorFactor"] = float_array(m.base_colour_factor);
  pbr["metallicFactor"] = static_cast<double>(m.metallic_factor);
  pbr["roughnessFactor"] = static_cast<double>(m.roughness_factor);
  add_slot(pbr, "baseColorTexture", m.base_colour_texture, texture_map, used);
  add_slot(pbr, "metallicRoughnessTexture", m.metallic_roughness_texture, texture_map, used);

  Json json = Json::object();
  json["pbrMetallicRoughness"] = std::move(pbr);
  if (m.name) json["name"] = *m.name;
  if (m.normal_texture) {
    if (auto info = texture_info_json(*m.normal_texture, texture_map, used)) {
      // Scale 1 is the glTF default and is left out. The negated equality also holds for NaN, so a
      // NaN is not mistaken for the default.
      if (!(m.normal_scale == 1.0f)) (*info)["scale"] = static_cast<double>(m.normal_scale);
      json["normalTexture"] = std::move(*info);
    }
  }
  if (m.occlusion_texture) {
    if (auto info = texture_info_json(*m.occlusion_texture, texture_map, used)) {
      if (!(m.occlusion_strength == 1.0f)) (*info)["strength"] = static_cast<double>(m.occlusion_strength);
      json["occlusionTexture"] = std::move(*info);
    }
  }
  if (std::any_of(m.emissive_factor.begin(), m.emissive_factor.end(), [](float v) { return !(v == 0.0f); }))
    json["emissiveFactor"] = float_array(m.emissive_factor);
  add_slot(json, "emissiveTexture", m.emissive_texture, texture_map, used);
  // Any other mode writes nothing, which a reader takes as opaque. The cutoff has meaning in mask
  // mode alone.
  if (m.alpha_mode == AlphaMode::mask) {
    json["alphaMode"] = "MASK";
    json["alphaCutoff"] = static_cast<double>(m.alpha_cutoff);
  } else if (m.alpha_mode == AlphaMode::blend) {
    json["alphaMode"] = "BLEND";
  }
  if (m.double_sided) json["doubleSided"] = true;

  // Gathered apart so that a material using none gets no empty "extensions" object.
  Json extensions = Json::object();
  if (m.unlit) add_extension(extensions, "KHR_materials_unlit", Json::object(), used);
  if (!(m.emissive_strength == 1.0f))
    add_extension(extensions, "KHR_materials_emissive_strength",
                  Json::object({{"emissiveStrength", static_cast<double>(m.emissive_strength)}}), used);
  // Presence decides here, not the value: an index equal to the glTF default is still written.
  if (m.ior)
    add_extension(extensions, "KHR_materials_ior", Json::object({{"ior", static_cast<double>(*m.ior)}}),
                  used);
  if (const auto& c = m.clearcoat) {
    Json e = Json::object({{"clearcoatFactor", static_cast<double>(c->factor)},
                           {"clearcoatRoughnessFactor", static_cast<double>(c->roughness_factor)}});
    add_slot(e, "clearcoatTexture", c->texture, texture_map, used);
    add_slot(e, "clearcoatRoughnessTexture", c->roughness_texture, texture_map, used);
    add_slot(e, "clearcoatNormalTexture", c->normal_texture, texture_map, used);
    add_extension(extensions, "KHR_materials_clearcoat", std::move(e), used);
  }
  if (const auto& s = m.sheen) {
    Json e = Json::object({{"sheenColorFactor", float_array(s->colour_factor)},
                           {"sheenRoughnessFactor", static_cast<double>(s->roughness_factor)}});
    add_slot(e, "sheenColorTexture", s->colour_texture, texture_map, used);
    add_slot(e, "sheenRoughnessTexture", s->roughness_texture, texture_map, used);
    add_extension(extensions, "KHR_materials_sheen", std::move(e), used);
  }
  if (const auto& s = m.specular) {
    Json e = Json::object({{"specularFactor", static_cast<double>(s->factor)},
                           {"specularColorFactor", float_array(s->colour_factor)}});
    add_slot(e, "specularTexture", s->texture, texture_map, used);
    add_slot(e, "specularColorTexture", s->colour_texture, texture_map, used);
    add_extension(extensions, "KHR_materials_specular", std::move(e), used);
  }
  if (!extensions.empty()) json["extensions"] = std::move(extensions);
  return json;
}

// Numbers textures by first use: if the first material names texture 5 and then 2, both with
// encoded bytes, they become 0 and 1. material_texture_refs has to cover the slots material_json
// writes, since a texture it misses gets no map entry and its slot vanishes.
TextureSection write_textures(const Scene& scene, GlbBuilder& builder) {
  TextureSection section{{}, {}, {}, IndexMap(scene.textures.size())};
  IndexMap image_map(scene.images.size());
  for (const Material& material : scene.materials) {
    for (const MaterialTextureUse& use : material_texture_refs(material)) {
      const Index t = use.ref.texture;
      // Already written through an earlier slot. An out-of-range index also finds nothing here and
      // so reaches the check below.
      if (section.texture_map.find(t)) continue;
      require(t < scene.textures.size(), "material texture out of range");
      const Texture& texture = scene.textures[t];
      require(texture.image < scene.images.size(), "texture image out of range");
      const Image& image = scene.images[texture.image];
      const Bytes* encoded = image.source.encoded();
      // No map entry is made, which is what later makes texture_info_json drop the slot.
      if (encoded == nullptr || encoded->empty()) continue;

      // Textures that share an image share one buffer view and one image object.
      std::optional<Index> written_image = image_map.find(texture.image);
      if (!written_image) {
        Json json = Json::object();
        json["bufferView"] = builder.push_view(*encoded, std::nullopt, std::nullopt);
        // A type stated by the image wins; the bytes are examined only when it is empty.
        json["mimeType"] =
            image.mime_type.empty() ? std::string(mime_type_from_bytes(*encoded)) : image.mime_type;
        json["name"] = image_name(image);
        written_image = section.images.size();
        image_map.set(texture.image, *written_image);
        section.images.push_back(std::move(json));
      }

      const Json sampler = sampler_json(texture);
      auto found = std::find(section.samplers.begin(), section.samplers.end(), sampler);
      // When nothing matched, this distance equals the list's size, the very position the push
      // below fills. It is taken before the push, which may invalidate the iterator.
      const Index sampler_index = static_cast<Index>(found - section.samplers.begin());
      if (found == section.samplers.end()) section.samplers.push_back(sampler);

      Json json = Json::object();
      json["sampler"] = sampler_index;
      // Reads the type just written, so stated and detected WebP are treated alike. The image
      // index then goes inside the extension and the texture has no plain "source".
      if (section.images[*written_image]["mimeType"] == "image/webp") {
        builder.use_extension(kWebp, true);
        json["extensions"] = Json::object({{std::string(kWebp), Json::object({{"source", *written_image}})}});
      } else {
        json["source"] = *written_image;
      }
      // The size before the push is the new texture's index, so this line must come first.
      section.texture_map.set(t, section.textures.size());
      section.textures.push_back(std::move(json));
    }
  }
  return section;
}

}  // namespace rovuvirod::scene::glb_out
