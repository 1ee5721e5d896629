// The sections of write_glb, in the order the writer runs them. Each returns
// its array, as JSON values or, for the lists a document holds thousands of
// entries of, as text, and fills the maps that later sections read.
#pragma once

#include <span>
#include <string>
#include <utility>
#include <vector>

#include "glb_out/builder.h"
#include "glb_out/glb_out.h"
#include "glb_out/profile.h"
#include "rovuvirod/common/json_value.h"
#include "rovuvirod/common/json_writer.h"

namespace rovuvirod::scene::glb_out {

using common::JsonWriter;

// Numbers as the document writes them: single precision widened exactly.
Json float_array(std::span<const float> values);
Json double_array(std::span<const double> values);

// The same floats written as text.
void write_floats(JsonWriter& w, std::span<const float> values);

// An object of accessors by name ("attributes" and the like), written in
// byte order of the names, as a JSON object keeps its keys, whatever order
// the accessors were made in.
class NamedAccessors {
 public:
  void add(std::string name, Index accessor);
  bool empty() const { return entries_.empty(); }
  void clear() { entries_.clear(); }
  // Sorts the entries by name and writes them.
  void write(JsonWriter& w);
  // The names, in byte order once written.
  void names(std::vector<std::string_view>& out) const;

 private:
  std::vector<std::pair<std::string, Index>> entries_;
};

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
// The same once `mesh_map` numbers the drawn meshes, read from the map
// rather than from the mesh's primitives (far in memory by then).
OptIndex drawn_mesh(const Node& node, const IndexMap& mesh_map);
OptIndex drawn_splat_cloud(const Scene& scene, const Node& node);
OptIndex drawn_skin(const Scene& scene, const Node& node);

// The scene indices that `select` gives for the nodes, each once, in order
// of first reference while the nodes are walked in scene order; `map`
// numbers them 0, 1, 2 ...
using NodeSelect = OptIndex (*)(const Scene&, const Node&);
std::vector<Index> number_by_first_reference(const Scene& scene, NodeSelect select, IndexMap& map);

// The "meshes" array's text: one mesh per scene mesh that a node
// references, in order of first reference, then one per referenced splat
// cloud, ascending; fills `mesh_map` and `splat_map`. Empty when it has no
// mesh.
// Notes each mesh and primitive in `shapes`.
std::string write_meshes(const Scene& scene, GlbBuilder& builder, IndexMap& mesh_map, IndexMap& splat_map,
                         ProfileShapes& shapes);

// One skin per scene skin that a node references, in order of first
// reference; fills `skin_map`.
std::vector<Json> write_skins(const Scene& scene, GlbBuilder& builder, IndexMap& skin_map);

// The "nodes" array's text: every node, in scene order.
// Notes each node in `shapes`.
std::string write_nodes(const Scene& scene, GlbBuilder& builder, const IndexMap& mesh_map,
                        const IndexMap& splat_map, const IndexMap& skin_map, ProfileShapes& shapes);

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
