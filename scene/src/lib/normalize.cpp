// The normalize phase: one consistent scene for measurement, posing,
// presentation and reduction.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <map>

#include <fmt/format.h>

#include "lib/scene_phases.h"
#include "rovuvirod/scene/animation.h"
#include "rovuvirod/scene/graph.h"
#include "rovuvirod/scene/pose.h"

namespace rovuvirod::scene::lib {
namespace {

using job::FeatureCategory;
using job::NoteCode;

// Points need only a position; any other primitive needs at least three indices.
bool drawable(const Primitive& p) {
  return p.points ? !p.positions.empty() : p.indices.size() > 2;
}

bool draws(const Scene& scene, const Node& node) {
  if (node.mesh) {
    const auto& prims = scene.meshes[*node.mesh].primitives;
    if (std::any_of(prims.begin(), prims.end(), drawable)) return true;
  }
  return node.splat_cloud && !scene.splat_clouds[*node.splat_cloud].positions.empty();
}

// The prefix match is case-sensitive and looks at the start of the name only.
std::optional<NoteCode> helper_mark(std::string_view name) {
  static constexpr std::pair<std::string_view, NoteCode> kPrefixes[] = {{"UBX_", NoteCode::collision_helper},
                                                                        {"UCX_", NoteCode::collision_helper},
                                                                        {"USP_", NoteCode::collision_helper},
                                                                        {"UCP_", NoteCode::collision_helper},
                                                                        {"SOCKET_", NoteCode::socket_helper}};
  for (const auto& [prefix, code] : kPrefixes)
    if (name.starts_with(prefix)) return code;
  return std::nullopt;
}

// Works on one sibling group in two passes, because the lowest level of each base name must be
// known before any node is marked. With Rock_LOD1 and Rock_LOD2 as siblings, LOD1 stays and LOD2
// is marked, even though there is no LOD0. A mark set earlier, such as a helper prefix, is kept.
void mark_lod_siblings(const Scene& scene, std::span<const Index> group,
                       std::vector<std::optional<NoteCode>>& mark) {
  std::map<std::string, std::uint32_t> lowest;
  for (Index n : group) {
    if (!scene.nodes[n].name) continue;
    if (auto lod = parse_lod_name(*scene.nodes[n].name)) {
      auto [it, fresh] = lowest.emplace(lod->first, lod->second);
      if (!fresh) it->second = std::min(it->second, lod->second);
    }
  }
  for (Index n : group) {
    if (!scene.nodes[n].name) continue;
    if (auto lod = parse_lod_name(*scene.nodes[n].name); lod && lod->second > lowest[lod->first] && !mark[n])
      mark[n] = NoteCode::lod_level;
  }
}

// Marks helper and higher LOD nodes, spreads the marks down their subtrees, then empties those
// nodes. The nodes themselves stay in the list, so node indices held by children, roots and
// animation channels remain valid.
void exclude(Scene& scene, job::ConversionContext& ctx) {
  std::vector<std::optional<NoteCode>> mark(scene.nodes.size());
  for (std::size_t i = 0; i < scene.nodes.size(); ++i)
    if (scene.nodes[i].name) mark[i] = helper_mark(*scene.nodes[i].name);
  mark_lod_siblings(scene, scene.roots, mark);
  for (const Node& node : scene.nodes) mark_lod_siblings(scene, node.children, mark);
  if (std::none_of(mark.begin(), mark.end(), [](const auto& m) { return m.has_value(); })) return;

  std::vector<std::uint8_t> removed(scene.nodes.size(), 0);
  std::vector<Index> top;
  std::vector<std::pair<Index, bool>> stack;
  for (Index r : scene.roots) stack.emplace_back(r, false);
  while (!stack.empty()) {
    const auto [node, inherited] = stack.back();
    stack.pop_back();
    removed[node] = inherited || mark[node];
    // Only the topmost marked node of a subtree is listed, so a marked node below another one adds
    // no second note.
    if (mark[node] && !inherited) top.push_back(node);
    for (Index c : scene.nodes[node].children) stack.emplace_back(c, removed[node] != 0);
  }

  // Checked before anything is changed: if the exclusions would leave nothing to draw, the scene
  // stays whole and a single note gives the number of subtrees kept.
  bool kept_draws = false;
  for (std::size_t i = 0; i < scene.nodes.size() && !kept_draws; ++i)
    kept_draws = !removed[i] && draws(scene, scene.nodes[i]);
  if (!kept_draws) {
    ctx.add_note(FeatureCategory::excluded, NoteCode::exclusions_skipped, std::nullopt,
                 fmt::format("{} helper or LOD subtrees kept", top.size()));
    return;
  }
  for (Index n : top) {
    const auto& name = scene.nodes[n].name;
    ctx.add_note(FeatureCategory::excluded, *mark[n],
                 name ? std::optional<std::string_view>(*name) : std::nullopt, std::nullopt);
  }
  for (std::size_t i = 0; i < scene.nodes.size(); ++i) {
    if (!removed[i]) continue;
    Node& node = scene.nodes[i];
    node.mesh.reset();
    node.skin.reset();
    node.splat_cloud.reset();
    node.set_instances(std::nullopt);
    node.set_weights({});
  }
  // Has to follow the loop above, since clearing the nodes is what leaves meshes without a user.
  drop_unused_meshes(scene);
}

// Turns the scene so that the given axis, taken through the scene basis, points along +Y. The turn
// is a new root node above the old roots, so their own transforms and animation channels need no
// change. The override is recorded even when the axis already points up and no node is added.
void override_up_axis(Scene& scene, Axis axis) {
  const Vec3d u = axis_vector(axis);
  const Mat3d& b = scene.basis;
  Vec3d v;
  for (int i = 0; i < 3; ++i) v[i] = b[3 * i] * u[0] + b[3 * i + 1] * u[1] + b[3 * i + 2] * u[2];
  if (!(v[1] > 0.999999)) {
    Quatd q{0, 0, 0, 1};
    if (v[1] < -0.999999) {
      // For an axis pointing straight down the formula below would divide by a length near zero,
      // so a half turn about X is used.
      q = {1, 0, 0, 0};
    } else {
      const double n = std::sqrt(v[0] * v[0] + (1 + v[1]) * (1 + v[1]) + v[2] * v[2]);
      // The shortest rotation from v to +Y, as x, y, z, w. For v = (0, 0, 1), n is about 1.414 and
      // q is (-0.707, 0, 0, 0.707), a quarter turn about X. If n is zero, infinite or NaN, q stays
      // the identity.
      if (n > 0 && !std::isinf(n)) q = {-v[2] / n, 0, v[0] / n, (1 + v[1]) / n};
    }
    Node up;
    up.name = "up axis override";
    up.rotation = q;
    // The old roots must be copied as children before the root list is replaced by the new node.
    up.children = scene.roots;
    scene.nodes.push_back(std::move(up));
    scene.roots = {scene.nodes.size() - 1};
  }
  scene.up_axis_override = axis;
}

// Moves a scene that lies far from the origin so that its rest-pose box is centred there. Only
// root translations change, and the nodes below follow. Without a box nothing happens.
void recentre(Scene& scene) {
  const auto box = posed_bounds(scene, rest_pose(scene.nodes));
  if (!box) return;
  Vec3d c, half;
  for (int a = 0; a < 3; ++a)
    c[a] = (box->min[a] + box->max[a]) / 2, half[a] = (box->max[a] - box->min[a]) / 2;
  const double r = std::hypot(half[0], half[1], half[2]);
  const double d = std::hypot(c[0], c[1], c[2]);
  // Stays put if the centre is within four times the box's half diagonal and no farther than 10000
  // units. With a half diagonal of 1, a centre at distance 3 stays and one at 5 is moved. DBL_MIN
  // stands in for the zero size of a single point.
  if (std::max(r, DBL_MIN) * 4 >= d && d <= 10000) return;

  std::vector<std::uint8_t> is_root(scene.nodes.size(), 0);
  for (Index root : scene.roots) {
    is_root[root] = 1;
    for (int a = 0; a < 3; ++a) scene.nodes[root].translation[a] -= c[a];
  }
  for (Animation& anim : scene.animations)
    for (Channel& ch : anim.channels) {
      // An animated translation replaces the node's own, so root channels need the same shift or
      // the scene would jump back when played.
      if (ch.path != ChannelPath::translation || !is_root[ch.node]) continue;
      const bool cubic = ch.interpolation == Interpolation::cubic_spline;
      // A cubic spline key holds in-tangent, value and out-tangent, three floats each. Only the
      // value at offset 3 is a position; the tangents are rates of change and must not be shifted.
      const std::size_t group = cubic ? 9 : 3, at = cubic ? 3 : 0;
      for (std::size_t k = 0; k + group <= ch.values.size(); k += group)
        for (int a = 0; a < 3; ++a)
          ch.values[k + at + a] = static_cast<float>(static_cast<double>(ch.values[k + at + a]) - c[a]);
    }
  scene.origin_offset = c;
}

// The product q * r with components in x, y, z, w order: the result rotates by r first, then by q.
Quatd hamilton(const Quatd& q, const Quatd& r) {
  return {q[3] * r[0] + q[0] * r[3] + q[1] * r[2] - q[2] * r[1],
          q[3] * r[1] - q[0] * r[2] + q[1] * r[3] + q[2] * r[0],
          q[3] * r[2] + q[0] * r[1] - q[1] * r[0] + q[2] * r[3],
          q[3] * r[3] - q[0] * r[0] - q[1] * r[1] - q[2] * r[2]};
}

// Bakes each splat placement into one world-space cloud under a new root node. A single cloud on a
// node without a mesh is left as it is. After the merge the splats no longer follow the nodes they
// came from, so their place is fixed at the pose of the default animation.
void merge_splats(Scene& scene, job::ConversionContext& ctx) {
  std::vector<Index> listed;
  for (Index i = 0; i < scene.nodes.size(); ++i)
    if (scene.nodes[i].splat_cloud) listed.push_back(i);
  if (!(listed.size() >= 2 || (listed.size() == 1 && scene.nodes[listed[0]].mesh))) return;

  const std::vector<Mat4d> world = world_matrices(scene, pose_default_animation(scene).node_transforms);
  std::size_t h = std::numeric_limits<std::size_t>::max(), total = 0;
  // The smallest number of SH sets among the clouds, so that each merged list gets a value for
  // every splat.
  for (const SplatCloud& c : scene.splat_clouds) h = std::min(h, c.sh.size());
  // Counts per placement, not per cloud: a cloud of 100 splats used by two nodes adds 200.
  for (Index n : listed) total += scene.splat_clouds[*scene.nodes[n].splat_cloud].size();

  SplatCloud merged;
  merged.colour_space = scene.splat_clouds[*scene.nodes[listed[0]].splat_cloud].colour_space;
  for (const SplatCloud& c : scene.splat_clouds)
    if (c.antialiased) {
      merged.antialiased = c.antialiased;
      break;
    }
  merged.positions.reserve(total);
  merged.rotations.reserve(total);
  merged.scales.reserve(total);
  merged.opacities.reserve(total);
  merged.sh.resize(h);
  for (auto& list : merged.sh) list.reserve(total);

  bool non_uniform = false, sh_not_rotated = false;
  for (Index n : listed) {
    const SplatCloud& cloud = scene.splat_clouds[*scene.nodes[n].splat_cloud];
    const Mat4d& m = world[n];
    const NodeTransform t = decompose_affine(m);
    const Vec3d& s = t.scale;
    // A w of 1 or -1 means no rotation, as q and -q are the same turn. Only under a rotation can
    // an uneven scale or SH sets beyond the first make the merge inexact, which the note then
    // reports.
    if (std::fabs(std::fabs(t.rotation[3]) - 1) > 1e-9) {
      non_uniform = non_uniform || std::fabs(s[0] - s[1]) > std::fabs(s[0]) * 1e-9 ||
                    std::fabs(s[1] - s[2]) > std::fabs(s[1]) * 1e-9;
      sh_not_rotated = sh_not_rotated || h >= 2;
    }
    for (std::size_t i = 0; i < cloud.size(); ++i) {
      const Vec3f& p = cloud.positions[i];
      const Vec3d w = transform_point(m, {p[0], p[1], p[2]});
      merged.positions.push_back(
          {static_cast<float>(w[0]), static_cast<float>(w[1]), static_cast<float>(w[2])});
      const Vec4f& r = cloud.rotations[i];
      const Quatd q = hamilton(t.rotation, {r[0], r[1], r[2], r[3]});
      merged.rotations.push_back({static_cast<float>(q[0]), static_cast<float>(q[1]),
                                  static_cast<float>(q[2]), static_cast<float>(q[3])});
      const Vec3f& sc = cloud.scales[i];
      // The absolute value keeps splat sizes from turning negative under a mirroring node scale.
      merged.scales.push_back({static_cast<float>(sc[0] * std::fabs(s[0])),
                               static_cast<float>(sc[1] * std::fabs(s[1])),
                               static_cast<float>(sc[2] * std::fabs(s[2]))});
      merged.opacities.push_back(cloud.opacities[i]);
      for (std::size_t k = 0; k < h; ++k) merged.sh[k].push_back(cloud.sh[k][i]);
    }
  }
  if (non_uniform || sh_not_rotated) {
    std::string detail = fmt::format("{} splat placements merged into one cloud", listed.size());
    if (non_uniform) detail += "; a non-uniform scale under a rotation is approximated";
    if (sh_not_rotated) detail += "; SH bands are not rotated";
    ctx.add_note(FeatureCategory::approximated, NoteCode::splat_placements_baked, std::nullopt,
                 std::move(detail));
  }
  // The nodes must let go of their clouds first, because the old cloud indices mean nothing once
  // the list holds just the merged one.
  for (Index n : listed) scene.nodes[n].splat_cloud.reset();
  scene.splat_clouds.clear();
  scene.splat_clouds.push_back(std::move(merged));
  Node splats;
  splats.name = "splats";
  splats.splat_cloud = 0;
  scene.nodes.push_back(std::move(splats));
  // Added as a root, since the positions are already in world space and a parent's transform would
  // be applied twice.
  scene.roots.push_back(scene.nodes.size() - 1);
}

// Sets the opening time and moves the chosen clip to the front. The first clip with the selected
// name wins; a name that matches none leaves the scene's own default in place.
void select_clip(Scene& scene, const job::Selection& selection) {
  scene.opening_time.reset();
  if (selection.time_seconds) scene.opening_time = static_cast<float>(*selection.time_seconds);
  if (selection.clip)
    for (std::size_t i = 0; i < scene.animations.size(); ++i)
      if (scene.animations[i].name == *selection.clip) {
        scene.default_animation = i;
        break;
      }
  if (scene.default_animation && *scene.default_animation > 0) {
    const auto first = scene.animations.begin();
    // Moves one clip forward and keeps the order of the others: A, B, C, D with default 2 becomes
    // C, A, B, D.
    std::rotate(first, first + static_cast<std::ptrdiff_t>(*scene.default_animation),
                first + static_cast<std::ptrdiff_t>(*scene.default_animation) + 1);
    scene.default_animation = 0;
  }
}

// Applies only if no material refers to a texture and every primitive of a mesh in use has vertex
// colours. A single primitive without them leaves the whole scene lit.
void unlit_vertex_colours(Scene& scene, job::ConversionContext& ctx) {
  for (const Material& m : scene.materials)
    if (!material_texture_refs(m).empty()) return;
  bool any = false;
  for (const Node& node : scene.nodes) {
    if (!node.mesh) continue;
    for (const Primitive& p : scene.meshes[*node.mesh].primitives) {
      if (!p.colours) return;
      any = true;
    }
  }
  if (!any) return;
  for (Material& m : scene.materials) m.unlit = true;
  std::optional<Index> vertex_colour;
  for (Mesh& mesh : scene.meshes)
    for (Primitive& p : mesh.primitives) {
      if (p.material) continue;
      // Created at the first primitive without a material and then shared by the rest, so a scene
      // that needs none gets no extra material.
      if (!vertex_colour) {
        Material m;
        m.name = "vertex color";
        m.metallic_factor = 0;
        m.roughness_factor = 1;
        m.unlit = true;
        scene.materials.push_back(std::move(m));
        vertex_colour = scene.materials.size() - 1;
      }
      p.material = vertex_colour;
    }
  ctx.add_note(FeatureCategory::approximated, NoteCode::vertex_colour_unlit, std::nullopt,
               "vertex-color-only asset drawn unlit");
}

}  // namespace

// Splits a name at its last "_lod", ignoring ASCII case: "Rock_LOD2" gives "rock" and 2,
// "Tree_lod+1" gives "tree" and 1. "Rock_LOD" and "Rock_LOD2b" give nothing, as digits alone must
// follow. The base comes back in lower case, so siblings that differ only in case share a group.
std::optional<std::pair<std::string, std::uint32_t>> parse_lod_name(std::string_view name) {
  std::string lower(name);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  const std::size_t at = lower.rfind("_lod");
  if (at == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(lower).substr(at + 4);
  if (rest.starts_with('+')) rest.remove_prefix(1);
  if (rest.empty()) return std::nullopt;
  std::uint64_t level = 0;
  for (const char c : rest) {
    if (c < '0' || c > '9') return std::nullopt;
    level = level * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked at each digit, so level cannot overflow its 64 bits however long the number is, and
    // the later cast to 32 bits loses nothing.
    if (level > 4294967295u) return std::nullopt;
  }
  return std::pair{lower.substr(0, at), static_cast<std::uint32_t>(level)};
}

// The order matters. Exclusions come first, so that the drawable check and the box see only what
// is left. The axis override precedes the recentring, which shifts whatever roots exist by then.
// The splat merge follows both because it bakes world matrices. With a carried report, exclusions
// and the axis override are skipped.
job::JobStatus normalize(Scene& scene, const job::Job& job, job::ConversionContext& ctx) {
  const bool carried = ctx.carried_report != nullptr;
  if (!carried) exclude(scene, ctx);
  if (!std::any_of(scene.nodes.begin(), scene.nodes.end(), [&](const Node& n) { return draws(scene, n); }))
    return job::fail(job::JobFailure::declined(job::RefusalReason::no_renderable_geometry,
                                               "nothing drawable after exclusions"));
  if (job.view && job.view->up_axis && !carried) override_up_axis(scene, *job.view->up_axis);
  recentre(scene);
  merge_splats(scene, ctx);
  select_clip(scene, job.selection);
  unlit_vertex_colours(scene, ctx);
  make_values_valid(scene, ctx);
  return {};
}

}  // namespace rovuvirod::scene::lib
