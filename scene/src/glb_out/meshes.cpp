// The "meshes" array, written as text: scene meshes with their primitives and
// morph targets, then one point mesh per splat cloud.
#include <algorithm>
#include <cmath>
#include <string>
#include <tuple>

#include "glb_out/sections.h"
#include "rovuvirod/common/json_writer.h"

namespace rovuvirod::scene::glb_out {
namespace {

constexpr std::string_view kSplatting = "KHR_gaussian_splatting";

// Where meshes are written: the text, and the notes for the profile check.
struct MeshText {
  JsonWriter& w;
  ProfileShapes& shapes;
  // A primitive's attributes and their names, kept from one to the next
  // with their blocks.
  NamedAccessors attributes{};
  // These are views into the strings held by attributes, so they hold good only until that list is
  // next cleared, added to or sorted; note() refills them for each primitive.
  std::vector<std::string_view> names{};

  // Hands out the same list each time, emptied, so a primitive must have its attributes written
  // and noted before the next one starts.
  NamedAccessors& next_attributes() {
    attributes.clear();
    return attributes;
  }
  // Call this after attributes.write(), which sorts the entries: the profile notes expect the
  // names in byte order.
  void note(const PrimitiveShape& shape) {
    attributes.names(names);
    shapes.note_primitive(shape, names);
  }
};

// Position, normal and similar accessors are written with the primitive's vertex count rather than
// the list's own, so a list of another length has to be stopped before it reaches the builder.
template <class List>
void require_per_vertex(const List& list, std::size_t vertices) {
  require(list.size() == vertices, "per-vertex list length differs from the vertex count");
}

// A morph target's members: the deltas it moves, each written as an accessor.
void write_morph_target(JsonWriter& w, const MorphTarget& target, const Primitive& primitive, GlbBuilder& b) {
  const std::size_t vertices = primitive.vertex_count();
  NamedAccessors moved;
  if (target.positions) {
    require_per_vertex(*target.positions, vertices);
    moved.add("POSITION",
              b.write_vec3(flat(*target.positions), vertices, VectorKind::SharedExponent, true, true));
  }
  // A target moves only what its primitive has.
  for (const auto& [name, deltas, base] :
       {std::tuple{"NORMAL", &target.normals, primitive.normals.has_value()},
        std::tuple{"TANGENT", &target.tangents, primitive.tangents.has_value()}}) {
    // deltas points to an optional: *deltas asks whether the target has the list, **deltas is the
    // list. Normal deltas on a primitive without normals are skipped here, before their length is
    // checked.
    if (!*deltas || !base) continue;
    require_per_vertex(**deltas, vertices);
    moved.add(name, b.write_vec3(flat(**deltas), vertices, VectorKind::SharedExponent, true, false));
  }
  // A target must move something: one whose deltas are all left out (or
  // that has none) moves the positions by nothing, so that the primitive
  // keeps as many targets as the mesh has weights.
  if (moved.empty()) {
    // Three zeros per vertex, so 4 vertices give 12 floats: glTF wants a target's accessor to have
    // as many elements as the primitive's own.
    const std::span<const float> none = b.keep_floats(std::vector<float>(vertices * 3, 0.0f));
    moved.add("POSITION", b.write_vec3(none, vertices, VectorKind::SharedExponent, true, true));
  }
  moved.write(w);
}

// Makes the accessors first, then writes the members in byte order of their keys: attributes,
// indices, material, mode, targets. A new member has to go in at its sorted place, because the
// text writer emits keys in call order.
void write_primitive(MeshText& out, const Primitive& p, GlbBuilder& b) {
  JsonWriter& w = out.w;
  const std::size_t v = p.vertex_count();
  NamedAccessors& attributes = out.next_attributes();
  attributes.add("POSITION", b.write_vec3(flat(p.positions), v, VectorKind::SharedExponent, true, true));
  if (p.normals) {
    require_per_vertex(*p.normals, v);
    attributes.add("NORMAL", b.write_vec3(flat(*p.normals), v, VectorKind::Direction, true, false));
  }
  if (p.tangents) {
    require_per_vertex(*p.tangents, v);
    attributes.add("TANGENT", b.write_vec4(flat(*p.tangents), v, VectorKind::Direction, true));
  }
  // Uncompressed output stops at two UV sets, which are also all that the render profile accepts
  // on triangles. With three sets, it gets TEXCOORD_0 and TEXCOORD_1, while compressed output gets
  // TEXCOORD_2 as well.
  const std::size_t uv_sets = b.compressed() ? p.uv_sets.size() : std::min<std::size_t>(p.uv_sets.size(), 2);
  for (std::size_t n = 0; n < uv_sets; ++n) {
    require_per_vertex(p.uv_sets[n], v);
    attributes.add("TEXCOORD_" + std::to_string(n), b.write_texcoords(p.uv_sets[n]));
  }
  if (p.colours) {
    require_per_vertex(*p.colours, v);
    attributes.add("COLOR_0", b.write_vec4(flat(*p.colours), v, VectorKind::UnitRange, true));
  }
  // Skinning needs both lists, so joints without weights, or weights without joints, are left out.
  if (p.joints && p.weights) {
    require_per_vertex(*p.joints, v);
    require_per_vertex(*p.weights, v);
    attributes.add("JOINTS_0", b.write_joints(*p.joints));
    attributes.add("WEIGHTS_0", b.write_weights(*p.weights));
  }

  w.begin_object().key("attributes");
  attributes.write(w);
  // Mode 0 is POINTS and 4 is TRIANGLES in glTF. The mode noted here must agree with the one
  // written below, since the profile check sees only the note.
  out.note({.targets = !p.morph_targets.empty(),
            .mode = p.points ? 0u : 4u,
            .material = p.material ? std::optional<std::uint64_t>(*p.material) : std::nullopt});
  if (!p.points) w.key("indices").u64(b.write_indices(p.indices, v));
  if (p.material) w.key("material").u64(*p.material);
  w.key("mode").u64(p.points ? 0 : 4);
  if (!p.morph_targets.empty()) {
    w.key("targets").begin_array();
    for (const MorphTarget& t : p.morph_targets) write_morph_target(w, t, p, b);
    w.end_array();
  }
  w.end_object();
}

void write_mesh(MeshText& out, const Mesh& mesh, GlbBuilder& b) {
  JsonWriter& w = out.w;
  // Weights mean something only if there are targets to weigh, so a mesh with weights but no
  // targets on its first written primitive gets neither weights nor targetNames. The pointer is
  // used without a test: the mesh must have at least one written primitive, which drawn_mesh
  // selects for.
  const bool weighted = !mesh.weights.empty() && !first_written(mesh)->morph_targets.empty();
  // Has to come before the primitives, as it restarts their numbering in the notes.
  out.shapes.note_mesh(weighted);
  w.begin_object();
  if (weighted && !mesh.target_names.empty()) {
    w.key("extras").begin_object().key("targetNames").begin_array();
    for (const std::string& name : mesh.target_names) w.string(name);
    w.end_array().end_object();
  }
  if (mesh.name) w.key("name").string(*mesh.name);
  w.key("primitives").begin_array();
  // A skipped primitive is not noted either, so the notes number primitives as they stand in the
  // output.
  for (const Primitive& p : mesh.primitives)
    if (is_written(p)) write_primitive(out, p, b);
  w.end_array();
  if (weighted) write_floats(w.key("weights"), mesh.weights);
  w.end_object();
}

float srgb_to_linear(float v) {
  // The sRGB decoding curve: a straight line near black, a power above it. 0.5 becomes (0.555 /
  // 1.055)^2.4, about 0.214.
  return v <= 0.04045f ? v / 12.92f : std::pow((v + 0.055f) / 1.055f, 2.4f);
}

// The colour a client without the splatting extension draws: the degree-0
// coefficients as RGB (linear), the opacity as alpha.
std::vector<float> fallback_colours(const SplatCloud& cloud) {
  // The shorter of the two lists sets the count, so both can be indexed by i; without coefficient
  // lists the result is empty.
  const std::size_t n = cloud.sh.empty() ? 0 : std::min(cloud.opacities.size(), cloud.sh.front().size());
  const bool srgb = cloud.colour_space == "srgb_rec709_display";
  std::vector<float> colours(n * 4);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t c = 0; c < 3; ++c) {
      // 0.282095 is the constant degree-0 spherical harmonic, 1 / (2√π). A coefficient of 0 gives
      // mid-grey 0.5, 1 gives about 0.782, and 2 gives 1.064, which is clamped to 1. Clamping
      // comes before the sRGB step, so the curve gets values from 0 to 1 only.
      float v = std::clamp(0.5f + 0.282095f * cloud.sh.front()[i][c], 0.0f, 1.0f);
      colours[i * 4 + c] = srgb ? srgb_to_linear(v) : v;
    }
    colours[i * 4 + 3] = cloud.opacities[i];
  }
  return colours;
}

void write_splat_primitive(MeshText& out, const SplatCloud& cloud, GlbBuilder& b) {
  JsonWriter& w = out.w;
  NamedAccessors& attributes = out.next_attributes();
  attributes.add("POSITION", b.write_vec3(flat(cloud.positions), cloud.positions.size(),
                                          VectorKind::SharedExponent, true, true));
  attributes.add("KHR_gaussian_splatting:ROTATION",
                 b.write_vec4(flat(cloud.rotations), cloud.rotations.size(), VectorKind::Rotation, true));
  attributes.add("KHR_gaussian_splatting:SCALE", b.write_vec3(flat(cloud.scales), cloud.scales.size(),
                                                              VectorKind::SeparateExponent, true, false));
  attributes.add("KHR_gaussian_splatting:OPACITY",
                 b.write_scalar(cloud.opacities, cloud.opacities.size(), true));
  // (degree + 1)² lists, named by degree l and coefficient m.
  const std::uint32_t degree = sh_degree(cloud.sh.size());
  const std::size_t lists = cloud.sh.empty() ? 0 : sh_lists(degree);
  // k runs through the lists across all degrees, with 2l + 1 of them for degree l. Four lists give
  // degree 0 with k = 0, then degree 1 with m = 0 to 2 and k = 1 to 3. Only the outer loop tests k
  // against lists, so lists must cover whole degrees: 1, 4, 9, 16.
  std::size_t k = 0;
  for (std::uint32_t l = 0; k < lists; ++l) {
    for (std::uint32_t m = 0; m <= 2 * l; ++m, ++k) {
      const auto& list = cloud.sh[k];
      attributes.add("KHR_gaussian_splatting:SH_DEGREE_" + std::to_string(l) + "_COEF_" + std::to_string(m),
                     b.write_vec3(flat(list), list.size(), VectorKind::SharedExponent, true, false));
    }
  }
  // A cloud without coefficient lists has no colour to fall back to.
  if (b.compressed() && !cloud.sh.empty()) {
    // Four floats make one RGBA element, so 100 splats give 400 floats and an accessor count of
    // 100.
    const std::vector<float> colours = fallback_colours(cloud);
    attributes.add("COLOR_0", b.write_vec4(colours, colours.size() / 4, VectorKind::UnitRange, true));
  }

  w.begin_object().key("attributes");
  attributes.write(w);
  // Targets and material keep their defaults, none. The profile takes a splat primitive only with
  // mode 0.
  out.note({.splat = true, .mode = 0});
  w.key("extensions").begin_object().key(kSplatting).begin_object();
  w.key("colorSpace").string(cloud.colour_space);
  w.key("kernel").string("ellipse");
  w.key("projection").string("perspective");
  w.key("sortingMethod").string("cameraDistance");
  w.end_object().end_object();
  // Tests whether the optional is set, not its value: a known false is written, an unknown one is
  // left out.
  if (cloud.antialiased)
    w.key("extras").begin_object().key("antialiased").boolean(*cloud.antialiased).end_object();
  w.key("mode").u64(0);
  w.end_object();
}

}  // namespace

void NamedAccessors::add(std::string name, Index accessor) {
  entries_.emplace_back(std::move(name), accessor);
}

void NamedAccessors::write(JsonWriter& w) {
  // Byte order is not numeric order: TEXCOORD_10 would come before TEXCOORD_2.
  std::sort(entries_.begin(), entries_.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
  w.begin_object();
  for (const auto& [name, accessor] : entries_) w.key(name).u64(accessor);
  w.end_object();
}

// The views refer to the entries' own strings. Short strings keep their characters inside the
// string object, so even moving the entries, as a sort or a growing vector does, invalidates them.
void NamedAccessors::names(std::vector<std::string_view>& out) const {
  out.clear();
  for (const auto& entry : entries_) out.push_back(entry.first);
}

void write_floats(JsonWriter& w, std::span<const float> values) {
  w.begin_array();
  for (const float v : values) w.f64(v);
  w.end_array();
}

std::string write_meshes(const Scene& scene, GlbBuilder& builder, IndexMap& mesh_map, IndexMap& splat_map,
                         ProfileShapes& shapes) {
  // Fills mesh_map as well, which write_nodes later reads to turn scene indices into written ones.
  const std::vector<Index> order = number_by_first_reference(scene, drawn_mesh, mesh_map);
  std::string text;
  JsonWriter w(text);
  MeshText out{w, shapes};
  w.begin_array();
  for (Index m : order) write_mesh(out, scene.meshes[m], builder);
  // One flag per cloud, so a cloud drawn by several nodes is written once, and the loop below
  // meets the clouds in ascending order.
  std::vector<bool> referenced(scene.splat_clouds.size(), false);
  for (const Node& node : scene.nodes)
    if (const OptIndex cloud = drawn_splat_cloud(scene, node)) referenced[*cloud] = true;
  // Splat meshes share the array with scene meshes, so their numbers carry on from them: after 3
  // meshes, referenced clouds 1 and 4 become meshes 3 and 4.
  Index written = order.size();
  for (Index c = 0; c < referenced.size(); ++c) {
    if (!referenced[c]) continue;
    splat_map.set(c, written++);
    shapes.note_mesh(false);
    w.begin_object().key("name").string("splats").key("primitives").begin_array();
    write_splat_primitive(out, scene.splat_clouds[c], builder);
    w.end_array().end_object();
    builder.use_extension(kSplatting, false);
  }
  w.end_array();
  // glTF does not allow an empty top-level array, so the caller gets empty text instead of a pair
  // of brackets.
  if (written == 0) text.clear();
  return text;
}

}  // namespace rovuvirod::scene::glb_out
