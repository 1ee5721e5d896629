/*
 * Decides whether a glTF document stays within a fixed set of extensions, attributes, primitive
 * modes and image types, and returns text naming the first thing that does not. Nodes and meshes
 * are first condensed into a ProfileShapes, which is then checked together with the document's
 * other arrays. What a primitive breaks on its own is settled as it is noted, while rules that
 * depend on its material wait until the materials can be read. A document that holds its own
 * meshes and nodes is turned into the same notes, so both ways in share one set of rules. Mesh,
 * primitive and node numbers in the messages are counted from the calls, so notes must come in
 * document order.
 */
#include "glb_out/profile.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "glb_out/builder.h"

namespace rovuvirod::scene::glb_out {
namespace {

// Applies to extensionsUsed and extensionsRequired alike. EXT_mesh_gpu_instancing is not among
// them, so a document that lists it fails on the extension before its nodes are looked at.
constexpr std::array<std::string_view, 8> kAllowedExtensions = {
    "EXT_texture_webp",        "KHR_materials_unlit",
    "KHR_materials_sheen",     "KHR_texture_transform",
    "KHR_materials_specular",  "KHR_gaussian_splatting",
    "KHR_materials_clearcoat", "KHR_materials_emissive_strength"};
constexpr std::array<std::string_view, 3> kAllowedImageTypes = {"image/png", "image/jpeg", "image/webp"};
// JOINTS_0 and WEIGHTS_0 are absent, so a primitive with skinning attributes fails even in a
// document without skins; so does one with TEXCOORD_2.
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
  // Static because a reference to it is returned. A member of the wrong type reads as an empty
  // list, so callers can loop without testing.
  static const Json kEmpty = Json::array();
  const Json* found = member(value, key);
  return found != nullptr && found->is_array() ? *found : kEmpty;
}

// The member `key` when it is a non-negative integer.
std::optional<std::uint64_t> unsigned_member(const Json& value, std::string_view key) {
  const Json* found = member(value, key);
  // The JSON library keeps signed and unsigned integers apart, and a value set from code may be
  // signed though not negative, so both are read. -1 and 4.0 both give none.
  if (found == nullptr || !found->is_number_integer()) return std::nullopt;
  if (found->is_number_unsigned()) return found->get<std::uint64_t>();
  const auto signed_value = found->get<std::int64_t>();
  if (signed_value < 0) return std::nullopt;
  return static_cast<std::uint64_t>(signed_value);
}

std::string subject(std::size_t mesh, std::size_t primitive) {
  return fmt::format("meshes[{}].primitives[{}]", mesh, primitive);
}

bool allowed_attribute(const PrimitiveShape& shape, std::string_view name) {
  // Coefficient attributes are matched by prefix alone, whatever degree and number follow; 33 is
  // the length of that prefix.
  if (shape.splat)
    return listed(kSplatAttributes, name) || (name.size() >= 33 && name.starts_with(kShPrefix));
  return shape.mode == 4 ? listed(kTriangleAttributes, name) : listed(kPointAttributes, name);
}

bool has_name(std::span<const std::string_view> names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

void ProfileShapes::note_node(bool extended) {
  // nodes_ is not yet advanced here, so it is this node's index. Only the first such node is kept,
  // as only one is reported.
  if (extended && !extended_node_) extended_node_ = nodes_;
  ++nodes_;
}

void ProfileShapes::note_mesh(bool weighted) {
  // Takes this mesh's index and advances the count, so that note_primitive finds the current mesh
  // at meshes_ - 1.
  const std::size_t mesh = meshes_++;
  primitives_ = 0;
  if (weighted && !mesh_fault_) mesh_fault_ = fmt::format("meshes[{}] morph weights", mesh);
}

void ProfileShapes::note_primitive(const PrimitiveShape& shape,
                                   std::span<const std::string_view> attributes) {
  // Needs an earlier note_mesh: with no mesh noted, meshes_ - 1 would wrap round to the largest
  // size_t.
  const std::size_t mesh = meshes_ - 1, primitive = primitives_++;
  // Nothing after the first fault can be the first reason found, so later primitives need no
  // notes. Those already in lit_ come before the fault and are still checked against their
  // materials.
  if (mesh_fault_) return;
  const auto fault = [&](std::string_view what) {
    mesh_fault_ = subject(mesh, primitive) + " " + std::string(what);
  };
  if (shape.targets) return fault("morph targets");
  // The conditional picks the rule: a splat must have mode 0, any other primitive 4 or 0. Lines,
  // mode 1, fail either way, and so does a splat with mode 4.
  if (shape.splat ? shape.mode != 0 : shape.mode != 4 && shape.mode != 0)
    return fault(fmt::format("mode {}", shape.mode));
  for (const std::string_view name : attributes)
    if (!allowed_attribute(shape, name)) return fault(fmt::format("attribute {}", name));
  if (shape.splat || shape.mode != 4) return;
  // Keeps flags and a count instead of the names, whose views need not outlive this call.
  lit_.push_back(Lit{.mesh = mesh,
                     .primitive = primitive,
                     .material = shape.material,
                     .normal = has_name(attributes, "NORMAL"),
                     .tangent = has_name(attributes, "TANGENT"),
                     .texcoord_sets = leading_texcoord_sets(attributes)});
}

std::uint32_t leading_texcoord_sets(std::span<const std::string_view> attributes) {
  constexpr std::string_view kSets[] = {"TEXCOORD_0", "TEXCOORD_1"};
  // A gap ends the count: TEXCOORD_1 without TEXCOORD_0 gives 0, so any texture the material reads
  // is then reported.
  std::uint32_t n = 0;
  while (n < 2 && has_name(attributes, kSets[n])) ++n;
  return n;
}

std::vector<std::uint64_t> material_texcoord_sets(const Json& material) {
  std::vector<std::uint64_t> sets;
  // Walks the material with its own stack instead of recursion. Textures directly in an object are
  // taken before those in nested objects: a normalTexture on set 1 beside a baseColorTexture
  // without texCoord, nested in pbrMetallicRoughness, gives 1, 0. Arrays are not searched, and a
  // set read twice appears twice.
  std::vector<const Json*> stack{&material};
  while (!stack.empty()) {
    const Json* value = stack.back();
    stack.pop_back();
    if (!value->is_object()) continue;
    for (const auto& [key, child] : value->items()) {
      if (std::string_view(key).ends_with("Texture") && child.is_object() && has_member(child, "index")) {
        // A texCoord inside KHR_texture_transform overrides the texture's own, and without either
        // glTF's default is set 0. With 0 on the texture and 1 in the transform, the result is 1.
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

std::optional<std::string> check_render_profile(const Json& document, const ProfileShapes& shapes) {
  for (const char* list : {"extensionsUsed", "extensionsRequired"}) {
    for (const Json& entry : array_member(document, list)) {
      // An entry that is not a string is refused too, with an empty name in the message.
      const std::string name = entry.is_string() ? entry.get<std::string>() : std::string();
      if (!entry.is_string() || !listed(kAllowedExtensions, name)) return "extension " + name;
    }
  }
  for (const char* key : {"skins", "animations"})
    if (!array_member(document, key).empty()) return std::string(key) + " present";
  if (array_member(document, "buffers").size() > 1) return "more than one buffer";

  if (shapes.extended_node_)
    return fmt::format("nodes[{}] skinned, morphed or extended", *shapes.extended_node_);

  const Json& images = array_member(document, "images");
  for (std::size_t i = 0; i < images.size(); ++i) {
    const Json* mime = member(images[i], "mimeType");
    const std::string type = mime != nullptr && mime->is_string() ? mime->get<std::string>() : std::string();
    // An image must state an allowed mimeType and have no uri, so its bytes have to come from a
    // buffer view. A missing mimeType reads as empty text, which is not on the list.
    if (has_member(images[i], "uri") || !listed(kAllowedImageTypes, type))
      return fmt::format("images[{}] {} or external", i, type);
  }

  // Every primitive noted before the meshes' own fault comes first. Most
  // primitives share a few materials: what each needs is read once.
  const Json& materials = array_member(document, "materials");
  struct Needs {
    bool unlit = false;
    bool normal_map = false;
    std::vector<std::uint64_t> texcoord_sets;
  };
  // One slot per material, empty until a primitive first uses it; without triangle primitives no
  // slots are made.
  std::vector<std::optional<Needs>> needs(shapes.lit_.empty() ? 0 : materials.size());
  for (const ProfileShapes::Lit& p : shapes.lit_) {
    // Without a usable material index the default material applies. It is lit and has no textures,
    // so only NORMAL is needed.
    if (!p.material || *p.material >= materials.size()) {
      if (!p.normal) return subject(p.mesh, p.primitive) + " lit without NORMAL";
      continue;
    }
    std::optional<Needs>& n = needs[*p.material];
    if (!n) {
      const Json& m = materials[*p.material];
      const Json* m_extensions = member(m, "extensions");
      const Json* clearcoat =
          m_extensions != nullptr ? member(*m_extensions, "KHR_materials_clearcoat") : nullptr;
      n = Needs{.unlit = m_extensions != nullptr && has_member(*m_extensions, "KHR_materials_unlit"),
                .normal_map = has_member(m, "normalTexture") ||
                              (clearcoat != nullptr && has_member(*clearcoat, "clearcoatNormalTexture")),
                .texcoord_sets = material_texcoord_sets(m)};
    }
    // Unlit lifts only the need for normals: an unlit material with a normal map still needs
    // TANGENT, and its textures still need their UV sets.
    if (!n->unlit && !p.normal) return subject(p.mesh, p.primitive) + " lit without NORMAL";
    if (n->normal_map && !p.tangent) return subject(p.mesh, p.primitive) + " normal map without TANGENT";
    // Sets are numbered from 0, so a primitive with one set passes for set 0 and fails for set 1.
    // The count is at most 2, so a texture reading set 2 or higher fails on every primitive.
    for (std::uint64_t set : n->texcoord_sets)
      if (set >= p.texcoord_sets)
        return fmt::format("{} a texture reads TEXCOORD_{}", subject(p.mesh, p.primitive), set);
  }
  return shapes.mesh_fault_;
}

std::optional<std::string> check_render_profile(const Json& document) {
  ProfileShapes shapes;
  // The presence of a member is enough: an empty extensions object marks the node as extended.
  for (const Json& node : array_member(document, "nodes"))
    shapes.note_node(has_member(node, "skin") || has_member(node, "weights") ||
                     has_member(node, "extensions"));
  std::vector<std::string_view> names;
  for (const Json& mesh : array_member(document, "meshes")) {
    shapes.note_mesh(has_member(mesh, "weights"));
    for (const Json& primitive : array_member(mesh, "primitives")) {
      const Json* extensions = member(primitive, "extensions");
      // A missing mode, or one that is not a non-negative integer, counts as 4, glTF's default of
      // triangles.
      const PrimitiveShape shape{
          .targets = has_member(primitive, "targets"),
          .splat = extensions != nullptr && has_member(*extensions, "KHR_gaussian_splatting"),
          .mode = unsigned_member(primitive, "mode").value_or(4),
          .material = unsigned_member(primitive, "material")};
      names.clear();
      // The views point at keys stored in the document, which outlives them. The JSON library's
      // default object iterates in sorted key order, which gives the byte order that
      // note_primitive expects.
      if (const Json* attributes = member(primitive, "attributes");
          attributes != nullptr && attributes->is_object())
        for (const auto& [key, value] : attributes->items()) names.push_back(key);
      shapes.note_primitive(shape, names);
    }
  }
  return check_render_profile(document, shapes);
}

}  // namespace rovuvirod::scene::glb_out
