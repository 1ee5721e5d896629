// The scene build: which scene is converted, the order in which the
// document's arrays are read, and how glTF indices become dense scene
// indices; then the whole road from the source bytes to a validated scene.
#include <algorithm>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "gltf_in/internal.h"
#include "present/carried_report.h"
#include "rovuvirod/scene/graph.h"
#include "rovuvirod/scene/validate.h"

namespace rovuvirod::scene::gltf_in {
namespace {

using job::FeatureCategory;
using job::NoteCode;

// glTF index -> scene index in order of first reference.
class FirstReferences {
 public:
  // The current size is the next free index, and try_emplace leaves a known key alone. Adding 7,
  // 3, 7 returns 0, 1, 0.
  Index add(std::uint64_t gltf) {
    const auto [it, added] = map_.try_emplace(gltf, map_.size());
    return it->second;
  }
  // (scene index, glTF index) in scene order.
  std::vector<std::pair<Index, std::uint64_t>> in_scene_order() const {
    std::vector<std::pair<Index, std::uint64_t>> out;
    out.reserve(map_.size());
    for (const auto& [gltf, index] : map_) out.emplace_back(index, gltf);
    // The hash map has no useful order. Indices are distinct, so sorting the pairs yields 0, 1, 2
    // and so on without a gap, which lets callers append results and still match the indices.
    std::sort(out.begin(), out.end());
    return out;
  }
  std::size_t size() const { return map_.size(); }

 private:
  std::unordered_map<std::uint64_t, Index> map_;
};

// The roots are glTF node indices, each listed once. Without scenes in the document index matches
// no entry, so test it against the scene count before use.
struct SceneChoice {
  std::uint64_t index = 0;  // g
  std::vector<std::uint64_t> roots;
  bool by_name = false;
};

// The choice falls to the scene with the selected name, then to the document's "scene" member,
// then to scene 0. A name that matches nothing is not an error; it falls through to the default.
DecodeResult<SceneChoice> choose_scene(const Json& root, std::span<const Json> nodes,
                                       std::span<const Json> scenes,
                                       const std::optional<std::string>& selected) {
  SceneChoice choice;
  bool found = false;
  if (selected && !scenes.empty()) {
    for (std::size_t g = 0; g < scenes.size(); ++g) {
      const Json& name = member(scenes[g], "name");
      // Names need not be unique in glTF; the first scene with the name wins.
      if (name.is_string() && name.string() == *selected) {
        choice.index = g;
        choice.by_name = found = true;
        break;
      }
    }
  }
  if (!found) choice.index = ROVU_TRY(index_member(root, "scene")).value_or(0);
  if (choice.index < scenes.size()) {
    // Each root once, in the order first given: a mark per node keeps a
    // scene of thousands of roots linear. A root past the nodes, which the
    // traversal refuses, is looked for in the list.
    std::vector<std::uint8_t> listed(nodes.size(), 0);
    for (const Json& entry : ROVU_TRY(array_member(scenes[choice.index], "nodes"))) {
      if (!entry.is_number_unsigned()) return std::unexpected(corrupt("scene nodes"));
      const std::uint64_t node = entry.get<std::uint64_t>();
      // exchange reads the old mark and sets it in one step, so a list of 4, 1, 4 gives the roots
      // 4, 1. This matters because traverse refuses a node it meets twice.
      const bool again = node < nodes.size() ? std::exchange(listed[node], 1) != 0
                                             : std::find(choice.roots.begin(), choice.roots.end(), node) !=
                                                   choice.roots.end();
      if (!again) choice.roots.push_back(node);
    }
  } else if (!scenes.empty()) {
    return std::unexpected(corrupt("scene index out of range"));
  } else {
    // With no scenes at all, a root is a node that no other node lists as a child. For three nodes
    // where node 0 has child 2, the roots are 0 and 1. Nodes on a closed cycle are all marked, so
    // they give no root and later count as outside the scene.
    std::vector<std::uint8_t> child(nodes.size(), 0);
    for (const Json& node : nodes)
      for (const Json& c : ROVU_TRY(array_member(node, "children")))
        if (c.is_number_unsigned() && c.get<std::uint64_t>() < nodes.size())
          child[c.get<std::uint64_t>()] = 1;
    for (std::uint64_t i = 0; i < nodes.size(); ++i)
      if (!child[i]) choice.roots.push_back(i);
  }
  return choice;
}

// The first n characters (code points) of a text.
std::string first_chars(std::string_view text, std::size_t n) {
  std::size_t at = 0;
  for (std::size_t chars = 0; at < text.size() && chars < n; ++chars) {
    // The first byte is taken whatever it is, so the loop advances even on malformed text; the
    // bytes of the form 10xxxxxx after it belong to the same character. For "éa" and n = 1 the cut
    // falls after 2 bytes, never inside the é.
    ++at;
    while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xc0) == 0x80) ++at;
  }
  return std::string(text.substr(0, at));
}

// What the carried report's reader looks at of a document, the asset's
// extras' "rovuvirod" member, as nlohmann's value.
nlohmann::json carried_document(const Json& root) {
  // Only this one member is converted, which spares copying the rest of the document; without it
  // the result is an empty object.
  nlohmann::json out = nlohmann::json::object();
  if (const Json& report = member(member(member(root, "asset"), "extras"), "rovuvirod"); !report.is_null())
    out["asset"]["extras"]["rovuvirod"] = to_nlohmann(report);
  return out;
}

// Fills the scene from optional extras and has no failure to return: a value of the wrong shape is
// passed over. read_gltf undoes what is set here when the carried report is refused, so a new
// field set here needs its reset there.
void read_review_extras(GltfImport& import, Scene& scene, const Json& gltf_scene) {
  const Json& extras = member(gltf_scene, "extras");
  if (const Json& offset = member(extras, "originOffset"); offset.is_array() && offset.size() >= 3 &&
                                                           offset[0].is_number() && offset[1].is_number() &&
                                                           offset[2].is_number())
    scene.origin_offset = Vec3d{offset[0].get<double>(), offset[1].get<double>(), offset[2].get<double>()};
  const Json& attachments = member(extras, "attachments");
  if (!attachments.is_object()) return;
  std::vector<std::pair<std::uint64_t, std::string>> named;
  for (const JsonMember& m : attachments.items())
    if (m.value.is_number_unsigned()) named.emplace_back(m.value.get<std::uint64_t>(), m.key());
  // Orders the attachments by view index, then by name, so the result does not depend on the order
  // of the keys.
  std::sort(named.begin(), named.end());
  for (const auto& [view, name] : named) {
    const auto bytes = view_bytes(import, view);
    if (!bytes) continue;  // an attachment that does not read is left out
    // The bytes are copied, so the attachment outlives the import and its buffers.
    scene.attachments.push_back({job::cap_text(name), Bytes(bytes->bytes.begin(), bytes->bytes.end())});
  }
}

}  // namespace

// Nodes are read first because they decide which meshes, skins and cameras are needed and in what
// order they are numbered. Those are then read from the collected references, so an object that no
// visited node uses is never decoded. Materials and animations come last, working on the scene
// built so far.
DecodeResult<Scene> read_scene(GltfImport& import, const DependencyResolver& dependencies,
                               const std::optional<std::string>& selected_scene) {
  const Json& root = import.root;
  const auto nodes = ROVU_TRY(array_member(root, "nodes"));
  const auto scenes = ROVU_TRY(array_member(root, "scenes"));
  const SceneChoice choice = ROVU_TRY(choose_scene(root, nodes, scenes, selected_scene));
  const Traversal traversal = ROVU_TRY(traverse(nodes, choice.roots));
  // Cannot wrap below zero, since traverse visits a node at most once.
  if (const std::size_t left = nodes.size() - traversal.visit_order.size(); left > 0)
    import.ctx.add_note(FeatureCategory::excluded, NoteCode::outside_default_scene, std::nullopt,
                        fmt::format("{} nodes not in scene {}", left, choice.index));
  const auto variants =
      ROVU_TRY(array_member(member(member(root, "extensions"), "KHR_materials_variants"), "variants"));
  if (!variants.empty())
    import.ctx.add_note(FeatureCategory::approximated, NoteCode::khr_materials_variants, std::nullopt,
                        fmt::format("{} variants; base materials shown", variants.size()));
  // Either condition implies that scenes exist, and choose_scene has already refused an index past
  // them, so the lookup is in range. The scene is reported only when there was a choice to make or
  // a name matched.
  if (scenes.size() > 1 || choice.by_name) {
    const Json& name = member(scenes[choice.index], "name");
    import.ctx.selected_scene =
        name.is_string() ? first_chars(name.string(), 256) : fmt::format("scene {}", choice.index);
  }

  Scene scene;
  FirstReferences meshes, skins, cameras;
  scene.nodes.reserve(traversal.visit_order.size());
  // Nodes are appended in visit order, so the position of each equals its value in node_map;
  // skipping a node here would shift all child, root and joint indices after it.
  for (const std::uint64_t g : traversal.visit_order) {
    const Json& object = nodes[g];
    Node node;
    node.name = read_name(object);
    node.set_transform(ROVU_TRY(read_node_transform(object)));
    // No type or range test is needed: traverse has checked these children and given each an
    // entry.
    for (const Json& c : ROVU_TRY(array_member(object, "children")))
      node.children.push_back(traversal.node_map[c.get<std::uint64_t>()]);
    node.set_weights(ROVU_TRY(read_morph_weights(object)));
    // Only the dense index is assigned here, and nodes that share a mesh get the same one. Whether
    // the glTF index exists is tested when the mesh itself is read.
    if (const auto m = ROVU_TRY(index_member(object, "mesh"))) node.mesh = meshes.add(*m);
    if (const auto s = ROVU_TRY(index_member(object, "skin"))) node.skin = skins.add(*s);
    if (const auto c = ROVU_TRY(index_member(object, "camera"))) node.camera = cameras.add(*c);
    const Json& extensions = member(object, "extensions");
    if (member(extensions, "KHR_lights_punctual").is_object())
      import.ctx.add_note(FeatureCategory::unsupported, NoteCode::khr_lights_punctual, node.name,
                          "lights are not carried; the presentation lights the scene");
    if (const Json& instancing = member(extensions, "EXT_mesh_gpu_instancing"); instancing.is_object())
      node.set_instances(ROVU_TRY(read_gpu_instancing(import, instancing, node.name)));
    scene.nodes.push_back(std::move(node));
  }
  for (const std::uint64_t r : choice.roots) scene.roots.push_back(traversal.node_map[r]);

  // Meshes, with the splat cloud a mesh may carry.
  const auto gltf_meshes = ROVU_TRY(array_member(root, "meshes"));
  scene.meshes.resize(meshes.size());
  // Clouds are numbered apart from meshes, as not every mesh has one. If meshes 0 and 2 of three
  // carry a cloud, this holds 0, none, 1.
  std::vector<std::optional<Index>> mesh_cloud(meshes.size());
  for (const auto& [index, gltf] : meshes.in_scene_order()) {
    if (gltf >= gltf_meshes.size()) return std::unexpected(out_of_range("mesh"));
    MeshRead read = ROVU_TRY(read_mesh(import, gltf_meshes[gltf]));
    scene.meshes[index] = std::move(read.mesh);
    if (read.cloud) {
      scene.splat_clouds.push_back(std::move(*read.cloud));
      mesh_cloud[index] = scene.splat_clouds.size() - 1;
    }
  }
  // Hands each mesh's cloud to the nodes that use it. The cloud must be copied before the mesh
  // index is cleared, because that index is the key to it.
  for (Node& node : scene.nodes) {
    if (!node.mesh || !mesh_cloud[*node.mesh]) continue;
    node.splat_cloud = mesh_cloud[*node.mesh];
    // A mesh that held nothing but splats has no geometry left to draw, so the node drops it,
    // along with the morph weights that would have no target. A mesh with both keeps both.
    if (scene.meshes[*node.mesh].primitives.empty()) {
      node.mesh.reset();
      node.set_weights({});
    }
  }

  const auto gltf_skins = ROVU_TRY(array_member(root, "skins"));
  scene.skins.resize(skins.size());
  for (const auto& [index, gltf] : skins.in_scene_order()) {
    if (gltf >= gltf_skins.size()) return std::unexpected(out_of_range("skin"));
    scene.skins[index] = ROVU_TRY(read_skin(import, gltf_skins[gltf], traversal));
  }
  const auto gltf_cameras = ROVU_TRY(array_member(root, "cameras"));
  for (const auto& [index, gltf] : cameras.in_scene_order()) {
    if (gltf >= gltf_cameras.size()) return std::unexpected(out_of_range("camera"));
    // Appending is enough because the references come in the order 0, 1, 2, so each camera lands
    // on the index its nodes hold.
    scene.cameras.push_back(ROVU_TRY(read_camera(gltf_cameras[gltf])));
  }
  // Has to follow the loop over the nodes above, which may have cleared the last reference to a
  // mesh.
  drop_unused_meshes(scene);

  ROVU_TRY(read_materials(import, scene, dependencies));
  ROVU_TRY(read_animations(import, scene, traversal.node_map));
  if (!scene.animations.empty()) scene.default_animation = 0;

  // The index is past the end when the document has no scenes, and then there are no scene extras
  // to read.
  if (import.review && choice.index < scenes.size()) {
    const Json& gltf_scene = scenes[choice.index];
    read_review_extras(import, scene, gltf_scene);
    const auto animation = ROVU_TRY(index_member(member(gltf_scene, "extras"), "defaultAnimation"));
    // An index past the animations that were read is ignored, leaving the first animation as the
    // default.
    if (animation && *animation < scene.animations.size()) scene.default_animation = *animation;
  }

  // glTF itself fixes +Y as up and metres as the unit, so both count as authored and no axis
  // conversion is recorded.
  scene.up_axis = Axis::pos_y;
  scene.up_axis_provenance = Provenance::authored;
  scene.meters_per_unit = 1.0;
  scene.unit_provenance = Provenance::authored;
  scene.axis_conversion.reset();
  scene.basis = kIdentity3;
  return scene;
}

// Runs the cheap checks on the document before any buffer is loaded, then builds and validates the
// scene. Outside the review recipe it ends there; for review it also tries the carried report. A
// null source is treated as empty input.
DecodeResult<Scene> read_gltf(const SharedBytes& source, const ReadOptions& options,
                              const DependencyResolver& dependencies, job::ConversionContext& ctx) {
  const std::span<const std::uint8_t> bytes = source ? source->bytes() : std::span<const std::uint8_t>{};
  const Document document = ROVU_TRY(open_document(bytes, ctx));
  ROVU_TRY(check_required_extensions(document.root()));
  ROVU_TRY(check_draw_totals(document.root()));
  std::optional<SharedView> bin;
  if (document.bin) bin = SharedView{source, *document.bin};

  // Declared outside the block so that it survives the import, whose buffer and view lists are
  // released before validation.
  Scene scene;
  {
    // Every accessor's list is read: the lists take about what they add up to.
    const std::uint64_t list_bytes = accessor_list_bytes(document.root());
    GltfImport import{.root = document.root(),
                      .buffers = {},
                      .views = {},
                      .ctx = ctx,
                      .review = options.recipe == job::Recipe::review,
                      .list_steps = HeapSteps(list_bytes, list_bytes)};
    import.buffers = ROVU_TRY(load_buffers(document.root(), std::move(bin), dependencies));
    scene = ROVU_TRY(read_scene(import, dependencies, options.selected_scene));
  }
  // read_primitive refused any index past its vertices and any position
  // that is not finite.
  ROVU_TRY(validate(scene, {.indices_in_range = true, .positions_finite = true}));

  // Clears what an earlier read may have left in the context, so that a report found there
  // afterwards belongs to this source.
  ctx.carried_report.reset();
  if (options.recipe != job::Recipe::review) return scene;
  present::ProxyScene proxy;
  proxy.origin_offset = scene.origin_offset;
  // Captures the scene by reference and returns spans into its attachments, so these must stay
  // unchanged while the report is being read. An unknown name gives no value; of equal names the
  // first is taken.
  proxy.attachment = [&scene](std::string_view name) -> std::optional<std::span<const std::uint8_t>> {
    for (const Attachment& a : scene.attachments)
      if (a.key == name) return std::span<const std::uint8_t>(a.bytes);
    return std::nullopt;
  };
  auto carried = present::read_carried_report(carried_document(document.root()), proxy);
  if (carried) {
    ctx.carried_report = std::move(*carried);
    return scene;
  }
  // A refused report does not fail the conversion. Attachments, origin offset and default
  // animation came from the same extras, so they go back to what a file without them would have,
  // and a note records why.
  scene.attachments.clear();
  scene.origin_offset.reset();
  scene.default_animation = scene.animations.empty() ? std::nullopt : OptIndex(0);
  ctx.add_note(FeatureCategory::approximated, NoteCode::carried_report_ignored, std::nullopt,
               carried.error().message + "; presentation and report computed from the proxy");
  return scene;
}

}  // namespace rovuvirod::scene::gltf_in
