// The render helper's profile: the subset of glTF that a "render" GLB may
// use. The check names the first rule a document breaks, in a fixed order:
// extensions, skins and animations, buffers, nodes, images, then meshes.
//
// The writer writes meshes and nodes straight as text, which the check does
// not read back: what it needs of them is noted in a ProfileShapes as they
// are written, in document order.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace rovuvirod::scene::glb_out {

// What a primitive is, apart from its attributes.
struct PrimitiveShape {
  bool targets = false;  // has morph targets
  bool splat = false;    // has the splatting extension
  std::uint64_t mode = 4;
  std::optional<std::uint64_t> material{};
};

// What the check reads of the meshes and nodes. A value; the first rule a
// mesh breaks on its own ends the meshes' notes.
class ProfileShapes {
 public:
  // The nodes in order: whether the node is skinned, morphed or extended.
  void note_node(bool extended);
  // The meshes in order, each before its primitives.
  void note_mesh(bool weighted);
  // A primitive of the last mesh noted, its attribute names in byte order.
  void note_primitive(const PrimitiveShape& shape, std::span<const std::string_view> attributes);

 private:
  friend std::optional<std::string> check_render_profile(const nlohmann::json&, const ProfileShapes&);
  // A triangle primitive, for the rules that read its material.
  struct Lit {
    std::size_t mesh = 0, primitive = 0;
    std::optional<std::uint64_t> material;
    bool normal = false, tangent = false;
    std::uint32_t texcoord_sets = 0;
  };
  std::size_t nodes_ = 0;
  std::optional<std::size_t> extended_node_;
  std::size_t meshes_ = 0, primitives_ = 0;  // of the last mesh
  std::optional<std::string> mesh_fault_;    // the reason, subject included
  std::vector<Lit> lit_;
};

// None when the document, with its meshes and nodes as `shapes` noted them,
// keeps to the profile; else the first reason found.
std::optional<std::string> check_render_profile(const nlohmann::json& document, const ProfileShapes& shapes);
// The same for a document that holds its meshes and nodes.
std::optional<std::string> check_render_profile(const nlohmann::json& document);

// How many of TEXCOORD_0 and TEXCOORD_1 a primitive's attribute names hold,
// counting from set 0 up to the first one missing.
std::uint32_t leading_texcoord_sets(std::span<const std::string_view> attributes);
// The UV sets that a material object's textures read, in search order.
std::vector<std::uint64_t> material_texcoord_sets(const nlohmann::json& material);

}  // namespace rovuvirod::scene::glb_out
