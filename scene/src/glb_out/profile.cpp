// The render helper's profile: the subset of glTF that a "render" GLB may
// use. The check reads the finished document only and names the first rule
// it breaks.
#include <algorithm>
#include <array>
#include <string>

#include <fmt/format.h>

#include "glb_out/builder.h"
#include "glb_out/glb_out.h"

namespace rovuvirod::scene::glb_out {
namespace {

constexpr std::array<std::string_view, 8> kAllowedExtensions = {
    "EXT_texture_webp",        "KHR_materials_unlit",
    "KHR_materials_sheen",     "KHR_texture_transform",
    "KHR_materials_specular",  "KHR_gaussian_splatting",
    "KHR_materials_clearcoat", "KHR_materials_emissive_strength"};
constexpr std::array<std::string_view, 3> kAllowedImageTypes = {"image/png", "image/jpeg", "image/webp"};
constexpr std::array<std::string_view, 6> kTriangleAttributes = {"POSITION",   "NORMAL",     "TANGENT",
                                                                 "TEXCOORD_0", "TEXCOORD_1", "COLOR_0"};
constexpr std::array<std::string_view, 2> kPointAttributes = {"POSITION", "COLOR_0"};
constexpr std::array<std::string_view, 5> kSplatAttributes = {
    "POSITION", "COLOR_0", "KHR_gaussian_splatting:ROTATION", "KHR_gaussian_splatting:SCALE",
    "KHR_gaussian_splatting:OPACITY"};
constexpr std::string_view kShPrefix = "KHR_gaussian_splatting:SH_DEGREE_";

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// The member `key` of `value` when `value` is an object that has it.
const Json* member(const Json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  const auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

bool has_member(const Json& value, std::string_view key) {
  return member(value, key) != nullptr;
}

// The array member `key`, or an empty array when it is missing or not one.
const Json& array_member(const Json& value, std::string_view key) {
  static const Json kEmpty = Json::array();
  const Json* found = member(value, key);
  return found != nullptr && found->is_array() ? *found : kEmpty;
}

// The member `key` when it is a non-negative integer.
std::optional<std::uint64_t> unsigned_member(const Json& value, std::string_view key) {
  const Json* found = member(value, key);
  if (found == nullptr || !found->is_number_integer()) return std::nullopt;
  if (found->is_number_unsigned()) return found->get<std::uint64_t>();
  const auto signed_value = found->get<std::int64_t>();
  if (signed_value < 0) return std::nullopt;
  return static_cast<std::uint64_t>(signed_value);
}

// The primitive's name in a reason, made only once a rule is broken.
struct PrimitiveName {
  std::size_t mesh = 0, primitive = 0;
  std::string text() const { return fmt::format("meshes[{}].primitives[{}]", mesh, primitive); }
};

std::optional<std::string> check_primitive(const Json& primitive, const PrimitiveName& name,
                                           const Json& materials) {
  const auto subject = [&] { return name.text(); };
  if (has_member(primitive, "targets")) return subject() + " morph targets";
  const Json* extensions = member(primitive, "extensions");
  const bool splat = extensions != nullptr && has_member(*extensions, "KHR_gaussian_splatting");
  const std::uint64_t mode = unsigned_member(primitive, "mode").value_or(4);
  if (splat ? mode != 0 : mode != 4 && mode != 0) return fmt::format("{} mode {}", subject(), mode);

  static const Json kNoAttributes = Json::object();
  const Json* found = member(primitive, "attributes");
  const Json& attributes = found != nullptr && found->is_object() ? *found : kNoAttributes;
  for (const auto& [key, value] : attributes.items()) {
    const bool allowed = splat ? listed(kSplatAttributes, key) ||
                                     (key.size() >= 33 && std::string_view(key).starts_with(kShPrefix))
                         : mode == 4 ? listed(kTriangleAttributes, key)
                                     : listed(kPointAttributes, key);
    if (!allowed) return fmt::format("{} attribute {}", subject(), key);
  }
  if (splat || mode != 4) return std::nullopt;

  const std::optional<std::uint64_t> material = unsigned_member(primitive, "material");
  const bool has_normal = has_member(attributes, "NORMAL");
  if (!material || *material >= materials.size()) {
    if (!has_normal) return subject() + " lit without NORMAL";
    return std::nullopt;
  }
  const Json& m = materials[*material];
  const Json* m_extensions = member(m, "extensions");
  const bool unlit = m_extensions != nullptr && has_member(*m_extensions, "KHR_materials_unlit");
  if (!unlit && !has_normal) return subject() + " lit without NORMAL";
  const Json* clearcoat =
      m_extensions != nullptr ? member(*m_extensions, "KHR_materials_clearcoat") : nullptr;
  const bool normal_map = has_member(m, "normalTexture") ||
                          (clearcoat != nullptr && has_member(*clearcoat, "clearcoatNormalTexture"));
  if (normal_map && !has_member(attributes, "TANGENT")) return subject() + " normal map without TANGENT";
  const std::uint32_t sets = leading_texcoord_sets(attributes);
  for (std::uint64_t set : material_texcoord_sets(m))
    if (set >= sets) return fmt::format("{} a texture reads TEXCOORD_{}", subject(), set);
  return std::nullopt;
}

}  // namespace

std::uint32_t leading_texcoord_sets(const Json& attributes) {
  constexpr std::string_view kSets[] = {"TEXCOORD_0", "TEXCOORD_1"};
  std::uint32_t n = 0;
  while (n < 2 && has_member(attributes, kSets[n])) ++n;
  return n;
}

std::vector<std::uint64_t> material_texcoord_sets(const Json& material) {
  std::vector<std::uint64_t> sets;
  std::vector<const Json*> stack{&material};
  while (!stack.empty()) {
    const Json* value = stack.back();
    stack.pop_back();
    if (!value->is_object()) continue;
    for (const auto& [key, child] : value->items()) {
      if (std::string_view(key).ends_with("Texture") && child.is_object() && has_member(child, "index")) {
        std::optional<std::uint64_t> set;
        if (const Json* ext = member(child, "extensions"))
          if (const Json* transform = member(*ext, "KHR_texture_transform"))
            set = unsigned_member(*transform, "texCoord");
        if (!set) set = unsigned_member(child, "texCoord");
        sets.push_back(set.value_or(0));
      } else {
        stack.push_back(&child);
      }
    }
  }
  return sets;
}

std::optional<std::string> check_render_profile(const Json& document) {
  for (const char* list : {"extensionsUsed", "extensionsRequired"}) {
    for (const Json& entry : array_member(document, list)) {
      const std::string name = entry.is_string() ? entry.get<std::string>() : std::string();
      if (!entry.is_string() || !listed(kAllowedExtensions, name)) return "extension " + name;
    }
  }
  for (const char* key : {"skins", "animations"})
    if (!array_member(document, key).empty()) return std::string(key) + " present";
  if (array_member(document, "buffers").size() > 1) return "more than one buffer";

  const Json& nodes = array_member(document, "nodes");
  for (std::size_t i = 0; i < nodes.size(); ++i)
    if (has_member(nodes[i], "skin") || has_member(nodes[i], "weights") || has_member(nodes[i], "extensions"))
      return fmt::format("nodes[{}] skinned, morphed or extended", i);

  const Json& images = array_member(document, "images");
  for (std::size_t i = 0; i < images.size(); ++i) {
    const Json* mime = member(images[i], "mimeType");
    const std::string type = mime != nullptr && mime->is_string() ? mime->get<std::string>() : std::string();
    if (has_member(images[i], "uri") || !listed(kAllowedImageTypes, type))
      return fmt::format("images[{}] {} or external", i, type);
  }

  const Json& materials = array_member(document, "materials");
  const Json& meshes = array_member(document, "meshes");
  for (std::size_t m = 0; m < meshes.size(); ++m) {
    if (has_member(meshes[m], "weights")) return fmt::format("meshes[{}] morph weights", m);
    const Json& primitives = array_member(meshes[m], "primitives");
    for (std::size_t p = 0; p < primitives.size(); ++p) {
      if (auto reason = check_primitive(primitives[p], {m, p}, materials)) return reason;
    }
  }
  return std::nullopt;
}

}  // namespace rovuvirod::scene::glb_out
