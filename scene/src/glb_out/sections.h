// The sections of write_glb, in the order the writer runs them. Each returns
// the JSON values of its array and fills the maps that later sections read.
#pragma once

#include <span>
#include <string>
#include <utility>
#include <vector>

#include "glb_out/builder.h"
#include "glb_out/glb_out.h"
#include "rovuvirod/common/json_value.h"

namespace rovuvirod::scene::glb_out {

// Numbers as the document writes them: single precision widened exactly.
Json float_array(std::span<const float> values);
Json double_array(std::span<const double> values);

// Puts a list that may be long under `key` as the last step of building a
// tree: the key first, then the list, so that no allocation can be refused
// once the list sits in a tree that would go as the refusal unwinds (see
// common::release_json_value).
template <class List>
void put_list_last(Json& tree, const std::string& key, List&& list) {
  Json& slot = tree[key];
  slot = Json(std::forward<List>(list));
}

// What glTF has no valid form for is left out, and so are the references
// to it: a primitive without a vertex, or without a triangle unless it draws
// points; a mesh with no primitive left; a mesh drawn through GPU instancing
// with no instance; a splat cloud without splats; a skin without joints, or
// on a mesh none of whose written primitives is skinned.
bool is_written(const Primitive& primitive);
// The mesh's first written primitive, if any.
const Primitive* first_written(const Mesh& mesh);
// What a node draws and binds, as written.
OptIndex drawn_mesh(const Scene& scene, const Node& node);
OptIndex drawn_splat_cloud(const Scene& scene, const Node& node);
OptIndex drawn_skin(const Scene& scene, const Node& node);

// The scene indices that `select` gives for the nodes, each once, in order
// of first reference while the nodes are walked in scene order; `map`
// numbers them 0, 1, 2 ...
using NodeSelect = OptIndex (*)(const Scene&, const Node&);
std::vector<Index> number_by_first_reference(const Scene& scene, NodeSelect select, IndexMap& map);

// One mesh per scene mesh that a node references, in order of first
// reference; fills `mesh_map`.
std::vector<Json> write_meshes(const Scene& scene, GlbBuilder& builder, IndexMap& mesh_map);

// One mesh per referenced splat cloud, ascending, numbered from `first`;
// fills `splat_map`.
std::vector<Json> write_splat_meshes(const Scene& scene, GlbBuilder& builder, Index first,
                                     IndexMap& splat_map);

// One skin per scene skin that a node references, in order of first
// reference; fills `skin_map`.
std::vector<Json> write_skins(const Scene& scene, GlbBuilder& builder, IndexMap& skin_map);

// Every node, in scene order.
std::vector<Json> write_nodes(const Scene& scene, GlbBuilder& builder, const IndexMap& mesh_map,
                              const IndexMap& splat_map, const IndexMap& skin_map);

// Every animation that has a channel, in scene order; `written` maps a scene
// animation to its position in the array.
struct AnimationSection {
  std::vector<Json> animations;
  IndexMap written;
};
AnimationSection write_animations(const Scene& scene, GlbBuilder& builder);

// The textures, samplers and images that the materials reach.
struct TextureSection {
  std::vector<Json> textures;
  std::vector<Json> samplers;
  std::vector<Json> images;
  IndexMap texture_map;
};
TextureSection write_textures(const Scene& scene, GlbBuilder& builder);

}  // namespace rovuvirod::scene::glb_out
