// The single gate between the readers and the phases: every invariant the
// later phases rely on without checking again.
#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "rovuvirod/scene/failure.h"
#include "rovuvirod/scene/model.h"
#include "rovuvirod/scene/validate.h"
#include "scene/ask_ahead.h"
#include "scene/scan.h"

namespace rovuvirod::scene {
namespace {

// Both limits are inclusive: a scene of exactly 1,000,000 nodes and a hierarchy of exactly 1024
// levels still pass. Too many nodes is reported as declined, too much depth as corrupt.
constexpr std::uint64_t kMaxNodes = 1'000'000;
constexpr std::uint64_t kMaxDepth = 1024;
constexpr std::uint64_t kSaturated = std::numeric_limits<std::uint64_t>::max();

// Compares against the room left above b before adding, so the test itself can't wrap. A sum past
// 64 bits sticks at kSaturated instead of coming out small and slipping under a limit.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  return a > kSaturated - b ? kSaturated : a + b;
}
std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) {
  // A zero factor returns early because the overflow test below divides by b.
  if (a == 0 || b == 0) return 0;
  return a > kSaturated / b ? kSaturated : a * b;
}

std::unexpected<DecodeFailure> corrupt(std::string text) {
  return std::unexpected(DecodeFailure::corrupt(std::move(text)));
}

// An absent optional list never differs; only one that is present must have v entries. An empty
// list that is present therefore fails unless v is 0.
template <class List>
bool count_differs(const std::optional<List>& list, std::size_t v) {
  return list && list->size() != v;
}

// Fills has_parent, which validate passes zeroed with one byte per node, for check_hierarchy to
// read. The mesh, skin, camera and splat indices it bounds here are used as plain subscripts by
// the skin, animation and draw total checks, so it has to run before them.
DecodeStatus check_nodes(const Scene& scene, std::vector<std::uint8_t>& has_parent) {
  const std::uint64_t n = scene.nodes.size();
  for (std::uint64_t i = 0; i < n; ++i) {
    const Node& node = scene.nodes[i];
    for (Index c : node.children) {
      if (c >= n || c == i) return corrupt(fmt::format("node {} child {} out of range", i, c));
      // The range test above must come first, as c subscripts has_parent. A child listed twice
      // under the same node ends here too, since the second mention finds the byte already set.
      if (has_parent[c]) return corrupt(fmt::format("node {} has two parents", c));
      has_parent[c] = 1;
    }
    const struct {
      const OptIndex& index;
      std::size_t size;
      std::string_view word;
    } refs[] = {{node.mesh, scene.meshes.size(), "mesh"},
                {node.skin, scene.skins.size(), "skin"},
                {node.camera, scene.cameras.size(), "camera"},
                {node.splat_cloud, scene.splat_clouds.size(), "splats"}};
    for (const auto& ref : refs)
      if (ref.index && *ref.index >= ref.size)
        return corrupt(fmt::format("node {} {} {} out of range", i, ref.word, *ref.index));
    if (node.skin && !node.mesh) return corrupt(fmt::format("node {} has a skin and no mesh", i));
    // Translations set the instance count, and rotations and scales must match it even when they
    // are empty.
    if (node.instances()) {
      const auto count = node.instances()->translations.size();
      if (node.instances()->rotations.size() != count || node.instances()->scales.size() != count)
        return corrupt(fmt::format("node {} instance attribute counts differ", i));
    }
  }
  return {};
}

// Relies on check_nodes having given each node at most one parent. With parentless roots, a walk
// from them can't run into a cycle: if node 0 holds 1 and 1 holds 0, both have parents, neither
// can be a root, and the pair is caught at the end as unreachable.
DecodeStatus check_hierarchy(const Scene& scene, const std::vector<std::uint8_t>& has_parent) {
  const std::uint64_t n = scene.nodes.size();
  for (Index r : scene.roots)
    if (r >= n || has_parent[r]) return corrupt(fmt::format("root {} is out of range or has a parent", r));

  std::vector<std::uint8_t> visited(n, 0);
  // Depth first, the last root and the last child first. One frame per
  // level (the node and how many of its children are still to enter) keeps
  // the stack as deep as the hierarchy rather than as wide.
  struct Frame {
    Index node;
    std::size_t left;
  };
  std::vector<Frame> path;
  const auto enter = [&](Index node) -> DecodeStatus {
    // Since children have a single parent and roots have none, what trips this is a root listed
    // twice.
    if (visited[node]) return corrupt("node graph has a cycle or a shared root");
    visited[node] = 1;
    // The path holds the ancestors of the node being entered. A root sees size 0 and the 1024th
    // level sees 1023, so the 1025th level is the first refused.
    if (path.size() >= kMaxDepth) return corrupt(fmt::format("node hierarchy deeper than {}", kMaxDepth));
    path.push_back({node, scene.nodes[node].children.size()});
    return {};
  };
  for (auto r = scene.roots.rbegin(); r != scene.roots.rend(); ++r) {
    if (auto ok = enter(*r); !ok) return ok;
    while (!path.empty()) {
      Frame& top = path.back();
      if (top.left == 0) {
        path.pop_back();
        continue;
      }
      // Counts down before subscripting: with three children, left goes from 3 to 2 and child 2 is
      // entered first. The decrement has to happen before enter, whose push_back may move the
      // frames and leave top dangling.
      const Index child = scene.nodes[top.node].children[--top.left];
      if (auto ok = enter(child); !ok) return ok;
    }
  }
  // An empty scene passes, having no nodes to miss. Otherwise each node must hang under some
  // listed root.
  if (std::find(visited.begin(), visited.end(), 0) != visited.end())
    return corrupt("a node is unreachable from the roots");
  return {};
}

// The position count v is the yardstick for each per-vertex list, morph target lists included. The
// flags in proof skip only the two scans over whole lists, indices and positions; the count
// comparisons run regardless.
DecodeStatus check_primitive(std::size_t m, const Primitive& p, std::size_t materials,
                             std::size_t mesh_weights, ReaderProof proof) {
  const std::size_t v = p.positions.size();
  auto differs = [&](std::string_view word) {
    return corrupt(fmt::format("mesh {} {} count differs from POSITION", m, word));
  };
  if (count_differs(p.normals, v)) return differs("NORMAL");
  if (count_differs(p.tangents, v)) return differs("TANGENT");
  for (const auto& set : p.uv_sets)
    if (set.size() != v) return differs("TEXCOORD");
  if (count_differs(p.colours, v)) return differs("COLOR");
  if (count_differs(p.joints, v) || count_differs(p.weights, v)) return differs("JOINTS/WEIGHTS");
  // The line above passes absent lists, so one of the pair without the other has to be caught
  // separately.
  if (p.joints.has_value() != p.weights.has_value())
    return corrupt(fmt::format("mesh {} has joints without weights or the reverse", m));
  for (const auto& target : p.morph_targets)
    if (count_differs(target.positions, v) || count_differs(target.normals, v) ||
        count_differs(target.tangents, v))
      return differs("morph target");
  if (!p.points) {
    if (p.indices.size() % 3 != 0)
      return corrupt(fmt::format("mesh {} index count is not a multiple of 3", m));
    // With v at 0, all_below accepts only an empty index list, so triangles without vertices are
    // refused.
    if (!proof.indices_in_range && !all_below(p.indices, v))
      return corrupt(fmt::format("mesh {} index past the vertex count", m));
  } else if (!p.indices.empty()) {
    return corrupt(fmt::format("mesh {} points carry indices", m));
  }
  if (p.material && *p.material >= materials) return corrupt(fmt::format("mesh {} material out of range", m));
  // Positions are scanned as one flat run of 3 floats each, 10 positions giving 30 values. The
  // emptiness test guards front(), which is undefined on an empty list.
  if (!proof.positions_finite && !p.positions.empty() &&
      !all_finite({p.positions.front().data(), 3 * p.positions.size()}))
    return corrupt(fmt::format("mesh {} has a non-finite position", m));
  // A mesh may leave its default weights out; once it has some, there must be one per morph target
  // of the primitive.
  if (mesh_weights != 0 && mesh_weights != p.morph_targets.size())
    return corrupt(fmt::format("mesh {} weights do not match its targets", m));
  return {};
}

DecodeStatus check_meshes(const Scene& scene, ReaderProof proof) {
  for (std::size_t m = 0; m < scene.meshes.size(); ++m) {
    // A few meshes ahead (see ask_ahead.h): the primitives, nearer their
    // texture coordinates' list.
    if (m + 8 < scene.meshes.size()) ask_for_primitives(scene.meshes[m + 8]);
    if (m + 4 < scene.meshes.size())
      for (const Primitive& p : scene.meshes[m + 4].primitives)
        if (!p.uv_sets.empty()) ask_for(p.uv_sets.data());
    const Mesh& mesh = scene.meshes[m];
    for (const Primitive& p : mesh.primitives)
      if (auto ok = check_primitive(m, p, scene.materials.size(), mesh.weights.size(), proof); !ok) return ok;
    // Taking front() is fine inside this loop, which doesn't run for a mesh without primitives.
    // check_animations relies on the agreement when it sizes weights channels from the first
    // primitive alone.
    for (const Primitive& p : mesh.primitives)
      if (p.morph_targets.size() != mesh.primitives.front().morph_targets.size())
        return corrupt(fmt::format("mesh {} primitives disagree on morph target count", m));
  }
  return {};
}

DecodeStatus check_skins(const Scene& scene) {
  const std::size_t n = scene.nodes.size();
  for (std::size_t s = 0; s < scene.skins.size(); ++s) {
    const Skin& skin = scene.skins[s];
    const bool joints_ok =
        std::all_of(skin.joints.begin(), skin.joints.end(), [&](Index j) { return j < n; });
    if (!joints_ok || skin.inverse_binds.size() != skin.joints.size())
      return corrupt(fmt::format("skin {} joints out of range or inverse binds missing", s));
    if (skin.joints.size() > 65535) return corrupt(fmt::format("skin {} has more than 65535 joints", s));
  }
  // The largest joint slot of a mesh, computed once per mesh.
  constexpr std::int32_t kNotComputed = -2, kNoJoints = -1;
  // Several nodes can pair one mesh with different skins. The joint scan is done at the first such
  // node, while the comparison with the skin's length is repeated for each node.
  std::vector<std::int32_t> largest(scene.meshes.size(), kNotComputed);
  for (const Node& node : scene.nodes) {
    if (!node.mesh || !node.skin) continue;
    std::int32_t& slot = largest[*node.mesh];
    if (slot == kNotComputed) {
      slot = kNoJoints;
      for (const Primitive& p : scene.meshes[*node.mesh].primitives) {
        if (!p.joints) continue;
        std::uint16_t top = 0;
        bool any = false;
        // All four slots of a vertex count, whatever their weights, so an out-of-range joint is
        // refused even where its weight is zero.
        for (const Joints4& j : *p.joints) {
          top = std::max({top, j[0], j[1], j[2], j[3]});
          any = true;
        }
        if (any) slot = std::max<std::int32_t>(slot, top);
      }
    }
    // The sign test comes first because kNoJoints cast to size_t would be huge and fail each mesh
    // without joints. A largest slot of 4 needs a skin of at least 5 joints.
    if (slot >= 0 && static_cast<std::size_t>(slot) >= scene.skins[*node.skin].joints.size())
      return corrupt("joint index past the skin's joint list");
  }
  return {};
}

DecodeStatus check_materials(const Scene& scene) {
  for (const Texture& t : scene.textures)
    if (t.image >= scene.images.size()) return corrupt("texture image out of range");
  for (const Material& m : scene.materials)
    for (const MaterialTextureUse& use : material_texture_refs(m))
      if (use.ref.texture >= scene.textures.size()) return corrupt("material texture out of range");
  return {};
}

// Needs check_nodes and check_meshes to have passed: it follows a node's mesh index unchecked and
// takes the first primitive's target count for the whole mesh.
DecodeStatus check_animations(const Scene& scene) {
  for (const Animation& a : scene.animations) {
    for (const Channel& ch : a.channels) {
      if (ch.node >= scene.nodes.size()) return corrupt("channel node out of range");
      // Values per key: 3 unless the path is rotation, with 4, or weights, with one per morph
      // target.
      std::size_t n = 3;
      if (ch.path == ChannelPath::rotation) n = 4;
      if (ch.path == ChannelPath::weights) {
        const Node& target = scene.nodes[ch.node];
        if (!target.mesh) return corrupt("weights channel on a node without a mesh");
        const Mesh& mesh = scene.meshes[*target.mesh];
        n = mesh.primitives.empty() ? 0 : mesh.primitives.front().morph_targets.size();
      }
      const std::size_t k = ch.times.size();
      // Cubic splines store three sets per key, so a rotation channel with 5 keys needs 5 * 12 =
      // 60 values, against 20 with other interpolations.
      const std::size_t per_key = ch.interpolation == Interpolation::cubic_spline ? 3 * n : n;
      if (k == 0 || ch.values.size() != k * per_key) return corrupt("channel key and value counts differ");
      // Equal neighbouring times are allowed. The finiteness test is needed besides the order
      // test, because comparisons with NaN are false and would let it through.
      for (std::size_t i = 0; i < k; ++i)
        if (!std::isfinite(ch.times[i]) || (i > 0 && ch.times[i] < ch.times[i - 1]))
          return corrupt("channel times are not non-decreasing");
    }
  }
  if (scene.default_animation && *scene.default_animation >= scene.animations.size())
    return corrupt("default animation out of range");
  return {};
}

DecodeStatus check_splats(const Scene& scene) {
  for (const SplatCloud& c : scene.splat_clouds) {
    const std::size_t n = c.positions.size();
    // At least one sh list is required, and each must be as long as the positions. A cloud with no
    // splats passes if its lists are all empty.
    bool ok = c.rotations.size() == n && c.scales.size() == n && c.opacities.size() == n && !c.sh.empty();
    for (const auto& list : c.sh) ok = ok && list.size() == n;
    if (!ok) return corrupt("splat attribute counts differ");
  }
  return {};
}

DecodeStatus check_draw_totals(const Scene& scene) {
  // Sums each mesh once, then charges that sum to each node placing it, so the cost stays at
  // primitives plus nodes however often a mesh is reused. A mesh no node places adds nothing.
  std::vector<DrawTotals> per_mesh(scene.meshes.size());
  for (std::size_t m = 0; m < scene.meshes.size(); ++m) {
    DrawTotals& t = per_mesh[m];
    for (const Primitive& p : scene.meshes[m].primitives) {
      if (p.points) {
        t.points += p.positions.size();
      } else {
        // The division is exact, as check_primitive refused triangle lists whose index count isn't
        // a multiple of 3.
        t.triangles += p.indices.size() / 3;
        t.vertices += p.positions.size();
      }
      t.primitives += 1;
    }
  }
  DrawTotals totals;
  for (const Node& node : scene.nodes) {
    if (node.mesh)
      if (auto ok = add_draw_estimate(totals, per_mesh[*node.mesh], node.multiplicity()); !ok) return ok;
    if (node.splat_cloud) {
      // A cloud counts its splats as points and itself as one primitive, once per node that places
      // it; the node's multiplicity isn't applied.
      const DrawTotals cloud{0, 0, scene.splat_clouds[*node.splat_cloud].positions.size(), 1};
      if (auto ok = add_draw_estimate(totals, cloud, 1); !ok) return ok;
    }
  }
  return {};
}

}  // namespace

// Adds record times multiplier to the caller's running totals, then tests the sums. The totals are
// updated before the test, so after a failure they already include the refused record. A total
// equal to its limit passes, and if several are over, the first in the table is the one reported.
DecodeStatus add_draw_estimate(DrawTotals& totals, const DrawTotals& record, std::uint64_t multiplier) {
  totals.triangles = sat_add(totals.triangles, sat_mul(record.triangles, multiplier));
  totals.vertices = sat_add(totals.vertices, sat_mul(record.vertices, multiplier));
  totals.points = sat_add(totals.points, sat_mul(record.points, multiplier));
  totals.primitives = sat_add(totals.primitives, sat_mul(record.primitives, multiplier));
  const struct {
    std::uint64_t total, limit;
    std::string_view word;
  } checks[] = {{totals.triangles, kDrawLimits.triangles, "triangles"},
                {totals.vertices, kDrawLimits.vertices, "vertices"},
                {totals.points, kDrawLimits.points, "points or splats"},
                {totals.primitives, kDrawLimits.primitives, "primitives"}};
  for (const auto& c : checks)
    if (c.total > c.limit)
      return std::unexpected(DecodeFailure::declined(
          RefusalReason::oversized,
          fmt::format("draws {} {} with placements and instances multiplied out, over {}", c.total, c.word,
                      c.limit)));
  return {};
}

// The order of the checks matters: later ones subscript with indices that earlier ones bounded.
// The node limit comes first so that an oversized scene is declined before anything is allocated
// per node. The first failure ends validation and is returned as it is.
DecodeStatus validate(const Scene& scene, ReaderProof proof) {
  if (scene.nodes.size() > kMaxNodes)
    return std::unexpected(DecodeFailure::declined(
        RefusalReason::oversized, fmt::format("{} nodes, over {}", scene.nodes.size(), kMaxNodes)));
  // Only whether a node has a parent matters, not which: a byte per node.
  std::vector<std::uint8_t> has_parent(scene.nodes.size(), 0);
  if (auto ok = check_nodes(scene, has_parent); !ok) return ok;
  if (auto ok = check_hierarchy(scene, has_parent); !ok) return ok;
  if (auto ok = check_meshes(scene, proof); !ok) return ok;
  if (auto ok = check_skins(scene); !ok) return ok;
  if (auto ok = check_materials(scene); !ok) return ok;
  if (auto ok = check_animations(scene); !ok) return ok;
  if (auto ok = check_splats(scene); !ok) return ok;
  return check_draw_totals(scene);
}

}  // namespace rovuvirod::scene
