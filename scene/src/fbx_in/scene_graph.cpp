// The conversion's order of work and the scene graph: level-of-detail
// groups, inherited visibility, which nodes draw and which become nodes,
// the nothing-to-draw refusal, the notes on what is left out, the node
// records with their children, and the cameras.
#include <cmath>
#include <numbers>

#include <fmt/format.h>

#include "fbx_in/fbx_in.h"
#include "rovuvirod/common/error.h"
#include "rovuvirod/scene/allocation.h"

namespace rovuvirod::scene::fbx_in {
namespace {

using job::FeatureCategory;
using job::NoteCode;

// Marks a node that no level-of-detail group drops. Any other level excludes the node, so
// kDroppedLevel must never equal 255.
constexpr std::uint8_t kShownLevel = 255;
constexpr std::uint8_t kDroppedLevel = static_cast<std::uint8_t>(NoteCode::lod_level);

// Per-node working state, indexed like the loader's nodes. It is filled in stages: level, then the
// visibility walk, then drawable and selected, and last scene_index, which is set exactly for the
// selected nodes other than the root.
struct NodeState {
  std::uint8_t level = kShownLevel;
  bool reached = false;  // below the root through child lists
  bool excluded = false;
  bool visible = true;
  bool drawable = false;
  bool selected = false;
  // Empty for a node that is left out of the scene.
  OptIndex scene_index{};
};

bool valid(std::uint32_t index, std::size_t size) {
  return index != fbx::kNone && index < size;
}

// Depth first from the root; a node reached twice keeps its first visit.
void walk_visibility(const fbx::Scene& in, std::vector<NodeState>& state) {
  const std::size_t n = in.nodes.size();
  if (!valid(in.root_node, n)) return;
  struct Visit {
    std::uint32_t node;
    bool parent_excluded, parent_visible;
  };
  // An explicit stack, so a deep hierarchy does not use up the call stack.
  std::vector<Visit> stack{{in.root_node, false, true}};
  while (!stack.empty()) {
    const Visit v = stack.back();
    stack.pop_back();
    NodeState& s = state[v.node];
    // Also what ends the walk if the child lists form a cycle.
    if (s.reached) continue;
    s.reached = true;
    const fbx::Node& node = in.nodes[v.node];
    // Exclusion passes down without exception, unlike visibility, which a node can detach from its
    // parent with the property read below.
    s.excluded = v.parent_excluded || s.level != kShownLevel;
    bool inherited = v.parent_visible;
    if (const fbx::Prop* p = fbx::find_prop(node.props, "Visibility Inheritance"); p && p->value_int == 0)
      inherited = true;
    // With inheritance switched off, a visible node under a hidden parent is shown; a node that is
    // itself hidden stays hidden either way.
    s.visible = node.visible && inherited;
    // Pushed in reverse so that the first child is popped, and therefore visited, first.
    for (auto it = node.children.rbegin(); it != node.children.rend(); ++it)
      if (valid(*it, n)) stack.push_back({*it, s.excluded, s.visible});
  }
}

bool is_bone(const fbx::Node& node) {
  return node.bone != fbx::kNone || node.attrib_type == fbx::AttribType::bone;
}

// A mesh of points or lines alone does not count as something to draw.
bool has_triangles(const fbx::Scene& in, const fbx::Node& node) {
  return valid(node.mesh, in.meshes.size()) && in.meshes[node.mesh].num_triangles > 0;
}

// Bones are kept even when hidden or in a dropped level, because the skin needs them as joints.
// Bones that the walk did not reach are left out, and make_skin then uses the mesh's own node.
void select_skin_bones(const fbx::Scene& in, const fbx::Mesh& mesh, std::vector<NodeState>& state) {
  for (std::uint32_t d : mesh.skin_deformers) {
    if (!valid(d, in.skin_deformers.size())) continue;
    for (std::uint32_t c : in.skin_deformers[d].clusters) {
      if (!valid(c, in.skin_clusters.size())) continue;
      const std::uint32_t bone = in.skin_clusters[c].bone_node;
      if (valid(bone, state.size()) && state[bone].reached) state[bone].selected = true;
    }
  }
}

bool is_locator(fbx::AttribType type) {
  return type == fbx::AttribType::none || type == fbx::AttribType::bone || type == fbx::AttribType::empty ||
         type == fbx::AttribType::marker;
}

// Writes at most one note per node; the order of the tests decides which. Runs after the selection
// is complete, since a locator kept as a joint or an ancestor gets no note.
void record_notes(job::ConversionContext& ctx, const fbx::Scene& in, const std::vector<NodeState>& state) {
  for (std::uint32_t i = 0; i < in.nodes.size(); ++i) {
    if (i == in.root_node || !state[i].reached) continue;
    const fbx::Node& node = in.nodes[i];
    const NodeState& s = state[i];
    const std::string subject = job::cap_text(node.name);
    // Used to note a dropped level once, at its top node, and not again for dropped levels nested
    // within it.
    const bool parent_excluded = valid(node.parent, state.size()) && state[node.parent].excluded;
    if (s.level != kShownLevel && !parent_excluded) {
      ctx.add_note(FeatureCategory::excluded, NoteCode::lod_level, subject, std::nullopt);
    } else if (node.mesh != fbx::kNone && !s.visible && !s.excluded) {
      ctx.add_note(FeatureCategory::excluded, NoteCode::hidden_node, subject, std::nullopt);
    } else if (node.light != fbx::kNone) {
      ctx.add_note(FeatureCategory::unsupported, NoteCode::light, subject,
                   "lights are not carried; the presentation lights the scene");
    } else if (!s.selected && !s.excluded && is_locator(node.attrib_type)) {
      ctx.add_note(FeatureCategory::excluded, NoteCode::locator, subject, std::nullopt);
    }
  }
}

// The node's local transform; non-finite values (which only arithmetic
// overflow can leave) read as neutral and are counted.
Node make_node(const fbx::Node& in, std::uint64_t& non_finite) {
  Node node;
  node.name = job::cap_text(in.name);
  const fbx::Transform& t = in.local_transform;
  node.translation = {t.translation.x, t.translation.y, t.translation.z};
  node.scale = {t.scale.x, t.scale.y, t.scale.z};
  for (int a = 0; a < 3; ++a) {
    if (!std::isfinite(node.translation[a])) node.translation[a] = 0, ++non_finite;
    if (!std::isfinite(node.scale[a])) node.scale[a] = 1, ++non_finite;
  }
  const fbx::Quat& q = t.rotation;
  const double length = std::sqrt(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w);
  // The square is tested as well as the length: a length of 1e-170 is not zero, but its square
  // underflows to 0, and such a quaternion reads as no rotation. Components near 1e200 overflow to
  // infinity and end the same way.
  if (length * length == 0 || !std::isfinite(length))
    node.rotation = {0, 0, 0, 1};
  else
    node.rotation = {q.x / length, q.y / length, q.z / length, q.w / length};
  return node;
}

// At least `lo`, NaN included.
double at_least(double value, double lo) {
  // The comparison is false for NaN, which therefore yields lo; std::max(value, lo) would return
  // the NaN.
  return value > lo ? value : lo;
}

Camera make_camera(const fbx::Camera& c, std::string name) {
  Camera camera;
  camera.name = std::move(name);
  if (c.projection_mode == fbx::ProjectionMode::orthographic) {
    Orthographic o;
    // The loader gives the full width and height, the camera record takes half of each.
    o.xmag = c.orthographic_size.x / 2;
    o.ymag = c.orthographic_size.y / 2;
    o.znear = at_least(c.near_plane, 0);
    // Keeps far beyond near: near 5 with far 2 gives 5.001.
    o.zfar = at_least(c.far_plane, o.znear + 0.001);
    if (!std::isfinite(o.xmag)) o.xmag = 1;
    if (!std::isfinite(o.ymag)) o.ymag = 1;
    if (!std::isfinite(o.zfar)) o.zfar = o.znear + 0.001;
    camera.projection = o;
  } else {
    Perspective p;
    const double lo = 0.0001, hi = std::numbers::pi - 0.0001;
    const double yfov = c.field_of_view_deg.y * std::numbers::pi / 180;
    // Limits the angle to the open range between 0 and pi. 200 degrees is about 3.49 and becomes
    // hi; 0, negative angles and NaN become lo.
    p.yfov = yfov > hi ? hi : at_least(yfov, lo);
    if (c.aspect_ratio > 0 && std::isfinite(c.aspect_ratio)) p.aspect_ratio = c.aspect_ratio;
    p.znear = at_least(c.near_plane, 0.0001);
    // Left unset when the planes are out of order or not finite, so the projection then has no far
    // limit.
    if (c.near_plane < c.far_plane && std::isfinite(c.far_plane)) p.zfar = c.far_plane;
    if (!std::isfinite(p.znear)) p.znear = 0.0001;
    camera.projection = p;
  }
  if (c.focal_length_mm > 0 && std::isfinite(c.focal_length_mm)) camera.focal_length_mm = c.focal_length_mm;
  // Inches to millimetres: an aperture of 1 by 0.5 becomes 25.4 by 12.7. The sensor is stored only
  // if both sides are usable.
  const double w = c.aperture_size_inch.x * 25.4, h = c.aperture_size_inch.y * 25.4;
  if (w > 0 && h > 0 && std::isfinite(w) && std::isfinite(h)) camera.sensor_mm = std::array<double, 2>{w, h};
  return camera;
}

// Each kept node gets its own camera record, even where several nodes refer to one loaded camera,
// because the record carries the node's name.
DecodeStatus add_cameras(const fbx::Scene& in, const std::vector<NodeState>& state, Scene& scene) {
  std::uint64_t count = 0;
  for (std::uint32_t i = 0; i < in.nodes.size(); ++i)
    count += state[i].scene_index && valid(in.nodes[i].camera, in.cameras.size()) ? 1 : 0;
  ROVU_TRY(try_reserve(scene.cameras, count, "FBX cameras"));
  const std::string_view active = in.settings.default_camera;
  for (std::uint32_t i = 0; i < in.nodes.size(); ++i) {
    const fbx::Node& node = in.nodes[i];
    if (!state[i].scene_index || !valid(node.camera, in.cameras.size())) continue;
    const Index at = *state[i].scene_index;
    scene.cameras.push_back(make_camera(in.cameras[node.camera], job::cap_text(node.name)));
    scene.nodes[at].camera = scene.cameras.size() - 1;
    // The default camera is matched by node name; if several nodes bear it, the last one wins.
    if (!active.empty() && active == node.name) scene.camera_node = at;
  }
  return {};
}

}  // namespace

// The steps depend on their order: levels before the visibility walk, selection before notes and
// indices, all nodes before meshes, and meshes before animations, which need the channel map.
DecodeResult<Scene> convert_scene(FbxReadContext& rc) {
  const fbx::Scene& in = rc.loaded;
  const std::size_t n = in.nodes.size();
  std::vector<NodeState> state = ROVU_TRY(try_filled(n, NodeState{}, "FBX nodes"));

  // Level-of-detail groups show their first child only.
  for (const fbx::Node& node : in.nodes)
    if (node.attrib_type == fbx::AttribType::lod_group && node.children.size() >= 2)
      for (std::size_t c = 1; c < node.children.size(); ++c)
        if (valid(node.children[c], n)) state[node.children[c]].level = kDroppedLevel;

  // Reads the levels set above and passes the exclusion down to everything below a dropped child.
  walk_visibility(in, state);

  bool any_drawable = false;
  for (std::uint32_t i = 0; i < n; ++i) {
    if (i == in.root_node || !state[i].reached) continue;
    const fbx::Node& node = in.nodes[i];
    NodeState& s = state[i];
    if (has_triangles(in, node) && s.visible && !s.excluded) {
      s.drawable = s.selected = any_drawable = true;
      select_skin_bones(in, in.meshes[node.mesh], state);
    }
    // A camera node is kept even when hidden; only a dropped level removes it.
    if (node.camera != fbx::kNone && !s.excluded) s.selected = true;
  }

  // Nothing to draw: a skeleton is still worth showing.
  bool skeleton_mode = false;
  // Hidden bones count here too. Cameras alone do not make a file worth converting, so without a
  // bone it is refused.
  if (!any_drawable) {
    for (std::uint32_t i = 0; i < n; ++i)
      if (i != in.root_node && state[i].reached && is_bone(in.nodes[i]) && !state[i].excluded)
        state[i].selected = skeleton_mode = true;
    if (!skeleton_mode) {
      const std::size_t lights = in.lights.size(), cameras = in.cameras.size();
      return std::unexpected(DecodeFailure::declined(
          RefusalReason::no_renderable_geometry,
          lights != 0 || cameras != 0
              ? fmt::format("the file has {} lights and {} cameras and no drawable mesh", lights, cameras)
              : std::string("the file has no drawable mesh")));
    }
  }

  // Ancestors of what is kept are kept (the root itself is not a node).
  for (std::uint32_t i = 0; i < n; ++i) {
    if (!state[i].selected) continue;
    std::uint32_t p = in.nodes[i].parent;
    // The climb can stop at a selected ancestor because that node's own turn in the outer loop, or
    // the climb that selected it, covers the rest of the way up. The step count ends a climb
    // through a parent cycle.
    for (std::size_t steps = 0; steps < n && valid(p, n) && p != in.root_node && !state[p].selected;
         ++steps) {
      state[p].selected = true;
      p = in.nodes[p].parent;
    }
  }

  record_notes(rc.ctx, in, state);

  Scene scene;
  std::uint64_t kept = 0, drawable = 0;
  for (std::uint32_t i = 0; i < n; ++i) {
    if (i == in.root_node) continue;
    kept += state[i].selected ? 1 : 0;
    drawable += state[i].drawable ? 1 : 0;
  }
  // Room for a geometry child under every drawable node as well.
  ROVU_TRY(try_reserve(scene.nodes, kept + drawable, "FBX nodes"));
  std::uint64_t non_finite = 0;
  for (std::uint32_t i = 0; i < n; ++i) {
    if (i == in.root_node || !state[i].selected) continue;
    // The index is taken before the push_back, so it names the node about to be added.
    state[i].scene_index = scene.nodes.size();
    scene.nodes.push_back(make_node(in.nodes[i], non_finite));
  }
  if (non_finite > 0)
    rc.ctx.add_note(FeatureCategory::excluded, NoteCode::non_finite_dropped, std::nullopt,
                    fmt::format("{} non-finite transform values read as neutral", non_finite));

  // A separate pass, as a child can come later in the loader's order than its parent and every
  // index must be known first. Children of the root become the scene's roots.
  for (std::uint32_t i = 0; i < n; ++i) {
    const bool root = i == in.root_node;
    if (!root && !state[i].scene_index) continue;
    std::vector<Index>& children = root ? scene.roots : scene.nodes[*state[i].scene_index].children;
    for (std::uint32_t c : in.nodes[i].children)
      if (valid(c, n) && c != in.root_node && state[c].scene_index) children.push_back(*state[c].scene_index);
  }

  // A plain copy of the indices for the other steps, which do not see NodeState.
  std::vector<OptIndex> scene_index = ROVU_TRY(try_filled(n, OptIndex{}, "FBX nodes"));
  std::vector<std::uint32_t> drawables;
  ROVU_TRY(try_reserve(drawables, drawable, "FBX nodes"));
  for (std::uint32_t i = 0; i < n; ++i) {
    scene_index[i] = state[i].scene_index;
    if (state[i].drawable) drawables.push_back(i);
  }
  ChannelMap channels;
  ROVU_TRY(place_meshes(rc, scene, drawables, scene_index, channels));

  if (skeleton_mode) {
    std::vector<std::pair<std::uint32_t, Index>> bones;
    // Takes every bone that was kept, including one kept as the ancestor of a camera.
    for (std::uint32_t i = 0; i < n; ++i)
      if (is_bone(in.nodes[i]) && state[i].scene_index) bones.emplace_back(i, *state[i].scene_index);
    ROVU_TRY(add_skeleton_display(rc.ctx, in, bones, scene));
  }

  ROVU_TRY(add_cameras(in, state, scene));
  // Runs last: it needs the node indices and the mesh and target that place_meshes recorded for
  // each morph channel.
  ROVU_TRY(convert_animations(rc.ctx, in, scene_index, channels, scene));
  return scene;
}

}  // namespace rovuvirod::scene::fbx_in
