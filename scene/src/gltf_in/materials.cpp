// Materials with their extensions, texture references with samplers and
// transforms, and images: each glTF texture and image is read once, on its
// first reference, and appended to the scene in that order.
#include <algorithm>
#include <cmath>
#include <unordered_map>

#include <fmt/format.h>

#include "gltf_in/internal.h"

namespace rovuvirod::scene::gltf_in {
namespace {

using job::FeatureCategory;
using job::NoteCode;

// The texture state of one read_materials call.
struct TextureState {
  // The three spans view arrays inside import.root, so the document tree must stay in place while
  // a TextureState is in use. A texture, image or sampler index in the document is a position in
  // one of them and is checked against its size before use.
  std::span<const Json> textures;
  std::span<const Json> images;
  std::span<const Json> samplers;
  // Keyed by the glTF texture index. An entry without a value records a texture already found to
  // have no usable source, so later references return none at once and its note is added a single
  // time. Only indices that passed the range check get in.
  std::unordered_map<std::uint64_t, std::optional<Index>> texture_cache;  // none: unusable
  // From a glTF image index to the position in scene.images. The two differ as soon as images are
  // first referenced out of document order.
  std::unordered_map<std::uint64_t, Index> image_map;
  const DependencyResolver& dependencies;
};

float f32(double v) {
  return static_cast<float>(v);
}
Vec3f f32(const std::array<double, 3>& v) {
  return {f32(v[0]), f32(v[1]), f32(v[2])};
}
Vec4f f32(const std::array<double, 4>& v) {
  return {f32(v[0]), f32(v[1]), f32(v[2]), f32(v[3])};
}

// Three outcomes have to stay apart: an absent member gives an empty optional, a listed code gives
// its value, and any other number fails the read. The cast to 32 bits loses nothing because it
// comes after the list test.
DecodeResult<std::optional<std::uint32_t>> filter_member(const Json& sampler, std::string_view key) {
  const auto value = ROVU_TRY(index_member(sampler, key));
  if (!value) return std::optional<std::uint32_t>{};
  static constexpr std::uint64_t kFilters[] = {9728, 9729, 9984, 9985, 9986, 9987};
  if (std::find(std::begin(kFilters), std::end(kFilters), *value) == std::end(kFilters))
    return std::unexpected(corrupt(fmt::format("sampler filter {}", *value)));
  return std::optional(static_cast<std::uint32_t>(*value));
}

// Unlike a filter, a wrap mode always has a value: an absent member becomes kWrapRepeat, which
// then passes through the same test as a written one.
DecodeResult<std::uint32_t> wrap_member(const Json& sampler, std::string_view key) {
  const std::uint64_t value = ROVU_TRY(uint_field(sampler, key, kWrapRepeat));
  if (value != 10497 && value != 33071 && value != 33648)
    return std::unexpected(corrupt(fmt::format("sampler wrap {}", value)));
  return static_cast<std::uint32_t>(value);
}

// Turns one textureInfo object into a reference to a scene texture, adding the texture and its
// image on first use. An empty result means that there is no texture to use, either because the
// member is absent or because the texture has no source; malformed references are errors.
// `subject` is the material name that goes into the note.
DecodeResult<std::optional<TextureRef>> read_texture_ref(GltfImport& import, TextureState& state,
                                                         Scene& scene, const Json& info,
                                                         const std::optional<std::string>& subject) {
  if (!info.is_object()) return std::optional<TextureRef>{};
  const auto index = ROVU_TRY(index_member(info, "index"));
  if (!index) return std::unexpected(corrupt("textureInfo without index"));
  std::optional<Index> texture;
  // The cache is asked before the range check, which is sound because an index is stored only
  // after passing that check. A hit still goes on to read the transform and texCoord below, since
  // these belong to the reference and not to the texture.
  if (const auto cached = state.texture_cache.find(*index); cached != state.texture_cache.end()) {
    if (!cached->second) return std::optional<TextureRef>{};
    texture = cached->second;
  } else {
    if (*index >= state.textures.size()) return std::unexpected(out_of_range("texture"));
    const Json& t = state.textures[*index];
    const Json& extensions = member(t, "extensions");
    // The WebP source wins when a texture names both; the plain `source` is then a fallback that
    // is not read.
    auto source = ROVU_TRY(index_member(member(extensions, "EXT_texture_webp"), "source"));
    if (!source) source = ROVU_TRY(index_member(t, "source"));
    if (!source) {
      const bool basisu = member(extensions, "KHR_texture_basisu").is_object();
      import.ctx.add_note(FeatureCategory::unsupported, NoteCode::khr_texture_basisu, subject,
                          basisu ? "KTX2/Basis textures are not decoded; the material factor is used"
                                 : "texture has no source image");
      // Recorded before returning, so that ten materials using this texture give one note, under
      // the name of the first.
      state.texture_cache.emplace(*index, std::nullopt);
      return std::optional<TextureRef>{};
    }
    Texture made;
    // Two textures may share an image. If textures 4 and 7 both name image 2, the scene gets two
    // textures with the same made.image, and the image bytes are read once.
    if (const auto image = state.image_map.find(*source); image != state.image_map.end()) {
      made.image = image->second;
    } else {
      if (*source >= state.images.size()) return std::unexpected(out_of_range("image"));
      scene.images.push_back(
          ROVU_TRY(read_image(import, state.images[*source], *source, state.dependencies)));
      // The position is taken after the push, so it is that of the image just added. It must not
      // be replaced by *source: if image 5 is the first one referenced in an empty scene, its
      // position is 0.
      made.image = scene.images.size() - 1;
      state.image_map.emplace(*source, made.image);
    }
    // Without a sampler the filter and wrap fields keep the defaults of Texture. A sampler is
    // parsed again for each new texture that names it; no scene entry is made for it.
    if (const auto sampler = ROVU_TRY(index_member(t, "sampler"))) {
      if (*sampler >= state.samplers.size()) return std::unexpected(out_of_range("sampler"));
      const Sampler s = ROVU_TRY(read_sampler(state.samplers[*sampler]));
      made.mag_filter = s.mag_filter;
      made.min_filter = s.min_filter;
      made.wrap_s = s.wrap_s;
      made.wrap_t = s.wrap_t;
    }
    scene.textures.push_back(made);
    texture = scene.textures.size() - 1;
    state.texture_cache.emplace(*index, texture);
  }

  TextureRef ref;
  ref.texture = *texture;
  if (const Json& transform = member(member(info, "extensions"), "KHR_texture_transform");
      transform.is_object()) {
    // An empty KHR_texture_transform object still sets ref.transform, with offset 0, scale 1 and
    // rotation 0. An absent one leaves it unset, so the two cases can be told apart later.
    UvTransform t;
    const auto offset = ROVU_TRY(vec_field<2>(transform, "offset", {0, 0}));
    const auto scale = ROVU_TRY(vec_field<2>(transform, "scale", {1, 1}));
    t.rotation = f32(ROVU_TRY(number_field(transform, "rotation", 0)));
    t.offset = {f32(offset[0]), f32(offset[1])};
    t.scale = {f32(scale[0]), f32(scale[1])};
    // The transform's own texCoord is optional and is kept beside ref.tex_coord. Nothing is merged
    // here, so whoever uses the reference has to look at both.
    if (const auto uv = ROVU_TRY(index_member(transform, "texCoord")))
      t.tex_coord = static_cast<std::uint32_t>(*uv);
    ref.transform = t;
  }
  ref.tex_coord = static_cast<std::uint32_t>(ROVU_TRY(uint_field(info, "texCoord")));
  return std::optional(ref);
}

// The transmission approximation: alpha blend with a quarter of the alpha
// kept at full transmission.
DecodeStatus apply_transmission(GltfImport& import, Material& m, const Json& ext) {
  // The factor is held to 0..1 before use, so 1.7 counts as 1 and -0.2 as 0.
  const double factor = std::min(std::max(ROVU_TRY(number_field(ext, "transmissionFactor", 0)), 0.0), 1.0);
  const float t = f32(factor);
  // Nothing to approximate at zero: the material keeps its alpha mode and gets no note. Written as
  // a negation so that a NaN, which passes through min and max, also returns here.
  if (!(t > 0)) return {};
  import.ctx.add_note(FeatureCategory::approximated, NoteCode::khr_materials_transmission, m.name,
                      fmt::format("transmission {:.2f} drawn as alpha blend", t));
  // Replaces whatever alphaMode gave, including MASK, because the extensions are read after it.
  m.alpha_mode = AlphaMode::blend;
  // The multiplier is 1 - 0.75t: full transmission leaves 0.25 of the alpha and t = 0.5 leaves
  // 0.625. It scales the alpha already in the material, so the base colour must be final by now.
  m.base_colour_factor[3] *= (t * -0.75f) + 1.0f;
  return {};
}

// Applies one extension to a material whose core fields are already read, so that an assignment
// here overrides the core value. Names without a branch are noted and do not fail the import.
DecodeStatus read_extension(GltfImport& import, TextureState& state, Scene& scene, Material& m,
                            std::string_view name, const Json& ext) {
  const auto dropped = [&](FeatureCategory category, NoteCode code) {
    import.ctx.add_note(category, code, m.name, std::string(name) + " dropped");
  };
  // Looks the key up in the extension object and goes through the same caches as the core
  // textures, so an image shared between the two is still read once.
  const auto texture = [&](std::string_view key) {
    return read_texture_ref(import, state, scene, member(ext, key), m.name);
  };
  if (name == "KHR_materials_anisotropy") {
    dropped(FeatureCategory::unsupported, NoteCode::khr_materials_anisotropy);
  } else if (name == "KHR_materials_clearcoat") {
    Clearcoat c;
    c.factor = f32(ROVU_TRY(number_field(ext, "clearcoatFactor", 0)));
    c.texture = ROVU_TRY(texture("clearcoatTexture"));
    c.roughness_factor = f32(ROVU_TRY(number_field(ext, "clearcoatRoughnessFactor", 0)));
    c.roughness_texture = ROVU_TRY(texture("clearcoatRoughnessTexture"));
    c.normal_texture = ROVU_TRY(texture("clearcoatNormalTexture"));
    // Set whenever the extension is present, even with both factors at 0, so a value here does not
    // mean that the coat is visible.
    m.clearcoat = c;
  } else if (name == "KHR_materials_diffuse_transmission") {
    dropped(FeatureCategory::unsupported, NoteCode::khr_materials_diffuse_transmission);
  } else if (name == "KHR_materials_dispersion") {
    dropped(FeatureCategory::unsupported, NoteCode::khr_materials_dispersion);
  } else if (name == "KHR_materials_emissive_strength") {
    m.emissive_strength = f32(ROVU_TRY(number_field(ext, "emissiveStrength", 1)));
  } else if (name == "KHR_materials_ior") {
    m.ior = f32(ROVU_TRY(number_field(ext, "ior", 1.5)));
  } else if (name == "KHR_materials_iridescence") {
    dropped(FeatureCategory::unsupported, NoteCode::khr_materials_iridescence);
  } else if (name == "KHR_materials_pbrSpecularGlossiness") {
    import.ctx.add_note(FeatureCategory::approximated, NoteCode::khr_materials_pbrspecularglossiness, m.name,
                        "diffuse factor used as base color");
    // Overwrites the base colour from pbrMetallicRoughness even when diffuseFactor is absent; the
    // result is then opaque white and not the earlier colour.
    m.base_colour_factor = f32(ROVU_TRY(vec_field<4>(ext, "diffuseFactor", {1, 1, 1, 1})));
    // Glossiness is the complement of roughness: 0.75 becomes 0.25, and the default of 1 becomes a
    // roughness of 0.
    m.roughness_factor = 1.0f - f32(ROVU_TRY(number_field(ext, "glossinessFactor", 1)));
    m.metallic_factor = 0;
    // Also replaces the earlier texture, with none if there is no diffuseTexture.
    m.base_colour_texture = ROVU_TRY(texture("diffuseTexture"));
  } else if (name == "KHR_materials_sheen") {
    Sheen s;
    s.colour_factor = f32(ROVU_TRY(vec_field<3>(ext, "sheenColorFactor", {0, 0, 0})));
    s.colour_texture = ROVU_TRY(texture("sheenColorTexture"));
    s.roughness_factor = f32(ROVU_TRY(number_field(ext, "sheenRoughnessFactor", 0)));
    s.roughness_texture = ROVU_TRY(texture("sheenRoughnessTexture"));
    m.sheen = s;
  } else if (name == "KHR_materials_specular") {
    Specular s;
    s.factor = f32(ROVU_TRY(number_field(ext, "specularFactor", 1)));
    s.texture = ROVU_TRY(texture("specularTexture"));
    s.colour_factor = f32(ROVU_TRY(vec_field<3>(ext, "specularColorFactor", {1, 1, 1})));
    s.colour_texture = ROVU_TRY(texture("specularColorTexture"));
    m.specular = s;
  } else if (name == "KHR_materials_transmission") {
    ROVU_TRY(apply_transmission(import, m, ext));
  } else if (name == "KHR_materials_unlit") {
    // The presence of the extension is the whole signal; its object is not looked at.
    m.unlit = true;
  } else if (name == "KHR_materials_variants") {
    // Variants are noted once for the whole file.
  } else if (name == "KHR_materials_volume") {
    import.ctx.add_note(FeatureCategory::approximated, NoteCode::khr_materials_volume, m.name,
                        "thickness and attenuation dropped");
  } else {
    dropped(FeatureCategory::unsupported, NoteCode::material_extension);
  }
  return {};
}

DecodeResult<Material> read_material(GltfImport& import, TextureState& state, Scene& scene,
                                     const Json& object) {
  Material m;
  // The name comes first because the notes added while textures and extensions are read carry
  // m.name.
  m.name = read_name(object);
  const auto texture = [&](const Json& parent, std::string_view key) {
    return read_texture_ref(import, state, scene, member(parent, key), m.name);
  };
  const Json& pbr = member(object, "pbrMetallicRoughness");
  m.base_colour_factor = f32(ROVU_TRY(vec_field<4>(pbr, "baseColorFactor", {1, 1, 1, 1})));
  // The order of these texture reads fixes the order in which new textures and images enter the
  // scene. Moving one changes the scene indices of a document, though not its look.
  m.base_colour_texture = ROVU_TRY(texture(pbr, "baseColorTexture"));
  m.metallic_factor = f32(ROVU_TRY(number_field(pbr, "metallicFactor", 1)));
  m.roughness_factor = f32(ROVU_TRY(number_field(pbr, "roughnessFactor", 1)));
  m.metallic_roughness_texture = ROVU_TRY(texture(pbr, "metallicRoughnessTexture"));
  m.normal_texture = ROVU_TRY(texture(object, "normalTexture"));
  // Scale, like the occlusion strength below, sits inside the textureInfo object, so it is read
  // from there a second time; read_texture_ref does not return it.
  m.normal_scale = f32(ROVU_TRY(number_field(member(object, "normalTexture"), "scale", 1)));
  m.occlusion_texture = ROVU_TRY(texture(object, "occlusionTexture"));
  m.occlusion_strength = f32(ROVU_TRY(number_field(member(object, "occlusionTexture"), "strength", 1)));
  m.emissive_factor = f32(ROVU_TRY(vec_field<3>(object, "emissiveFactor", {0, 0, 0})));
  m.emissive_texture = ROVU_TRY(texture(object, "emissiveTexture"));
  const Json& double_sided = member(object, "doubleSided");
  // A doubleSided that is not a boolean counts as false and does not fail the read.
  m.double_sided = double_sided.is_boolean() && double_sided.get<bool>();
  // An absent or non-string alphaMode and "OPAQUE" both leave the default of Material. Only an
  // unknown string is an error, and alphaCutoff is read only for MASK.
  if (const Json& mode = member(object, "alphaMode"); mode.is_string()) {
    const std::string_view text = mode.string();
    if (text == "BLEND") {
      m.alpha_mode = AlphaMode::blend;
    } else if (text == "MASK") {
      m.alpha_mode = AlphaMode::mask;
      m.alpha_cutoff = f32(ROVU_TRY(number_field(object, "alphaCutoff", 0.5)));
    } else if (text != "OPAQUE") {
      return std::unexpected(corrupt("alphaMode " + job::cap_text(text)));
    }
  }
  // Must stay last, since extensions override core fields. The members come in ascending byte
  // order of their names, so pbrSpecularGlossiness sets the base colour before transmission scales
  // its alpha, whatever order the document wrote them in.
  if (const Json& extensions = member(object, "extensions"); extensions.is_object())
    for (const JsonMember& e : extensions.items())
      ROVU_TRY(read_extension(import, state, scene, m, e.key(), e.value));
  return m;
}

// Cuts at either kind of slash. Text without one is returned whole, and text ending in one gives
// an empty name. The result is a view into the argument and must be used while that text lives.
std::string_view last_segment(std::string_view text) {
  const std::size_t at = text.find_last_of("/\\");
  return at == text.npos ? text : text.substr(at + 1);
}

}  // namespace

// Only the four sampler fields are filled; read_texture_ref copies them into the texture, which
// thus carries its sampler by value.
DecodeResult<Sampler> read_sampler(const Json& sampler) {
  Sampler s;
  s.mag_filter = ROVU_TRY(filter_member(sampler, "magFilter"));
  s.min_filter = ROVU_TRY(filter_member(sampler, "minFilter"));
  s.wrap_s = ROVU_TRY(wrap_member(sampler, "wrapS"));
  s.wrap_t = ROVU_TRY(wrap_member(sampler, "wrapT"));
  return s;
}

// Tries the sources in a fixed order: bufferView, data URI, then a URI handed to the dependency
// resolver. An image that cannot be found is still returned, marked missing, so that the textures
// naming it keep a valid index.
DecodeResult<Image> read_image(GltfImport& import, const Json& object, std::uint64_t index,
                               const DependencyResolver& dependencies) {
  Image image;
  const std::optional<std::string> name = read_name(object);
  // Embedded images have no file name, so an unnamed one is called by its glTF index, for example
  // "image 3", in both name and uri.
  const std::string own_name = name ? *name : fmt::format("image {}", index);
  if (const auto view = ROVU_TRY(index_member(object, "bufferView"))) {
    const SharedView bytes = ROVU_TRY(view_bytes(import, *view));
    image.name = own_name;
    image.uri = own_name;
    // The bytes are copied out of the buffer view, so the image does not depend on the buffer
    // afterwards.
    image.source.value = ImageSource::Encoded{Bytes(bytes.bytes.begin(), bytes.bytes.end())};
    image.origin = "embedded";
    return image;
  }
  const Json& uri = member(object, "uri");
  if (!uri.is_string())
    return std::unexpected(corrupt(fmt::format("image {} has neither uri nor bufferView", index)));
  const std::string_view text = uri.string();
  if (is_data_uri(text)) {
    image.name = own_name;
    image.uri = own_name;
    image.source.value = ImageSource::Encoded{ROVU_TRY(decode_data_uri(text))};
    image.origin = "embedded";
    return image;
  }
  // Decoded before it is cut, so "maps/wood%20oak.png" gives "wood oak.png". The object's own name
  // is not used for an external file, and uri below keeps the text as written.
  image.name = job::cap_text(last_segment(percent_decode(text)));
  image.uri = text;
  const auto bytes = ROVU_TRY(resolve_uri(text, dependencies));
  // An empty result is a dependency that was not found, which is recorded and not fatal. An error
  // from resolve_uri has already left the function above.
  if (bytes) {
    image.source.value = ImageSource::Encoded{Bytes(bytes->bytes.begin(), bytes->bytes.end())};
    image.origin = "resolved";
  } else {
    image.source.value = ImageSource::Missing{};
    image.origin = "missing";
  }
  return image;
}

// Appends one scene material per glTF material, in document order. Textures and images that no
// material refers to are never read, so a broken one among them goes unnoticed.
DecodeStatus read_materials(GltfImport& import, Scene& scene, const DependencyResolver& dependencies) {
  TextureState state{.textures = {},
                     .images = {},
                     .samplers = {},
                     .texture_cache = {},
                     .image_map = {},
                     .dependencies = dependencies};
  state.images = ROVU_TRY(array_member(import.root, "images"));
  state.textures = ROVU_TRY(array_member(import.root, "textures"));
  state.samplers = ROVU_TRY(array_member(import.root, "samplers"));
  const auto materials = ROVU_TRY(array_member(import.root, "materials"));
  for (const Json& material : materials)
    scene.materials.push_back(ROVU_TRY(read_material(import, state, scene, material)));
  return {};
}

}  // namespace rovuvirod::scene::gltf_in
