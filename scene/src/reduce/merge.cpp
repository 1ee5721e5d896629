// The draw-call budget: static primitives that share a material and a vertex
// layout are joined, in the space of a common anchor, until the draw calls
// fit.
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <tuple>

#include "reduce/internal.h"
#include "reduce/reduce.h"
#include "rovuvirod/common/error.h"
#include "rovuvirod/scene/graph.h"
#include "rovuvirod/scene/pose.h"

namespace rovuvirod::scene::reduce {
namespace {

// Only primitives with equal keys are joined, so the output can hold every vertex list its members
// have. `joints` separates groups, yet append_member carries no joints over: no member's node has
// a skin.
struct MergeKey {
  OptIndex anchor;
  OptIndex material;
  bool normals;
  bool tangents;
  std::size_t uv_sets;
  bool colours;
  bool joints;
  std::size_t morph_targets;

  // Both the order and the grouping in the map rest on this tuple: a field left out of it would
  // let primitives that differ there fall into one group.
  auto tie() const {
    return std::tie(anchor, material, normals, tangents, uv_sets, colours, joints, morph_targets);
  }
  friend bool operator<(const MergeKey& a, const MergeKey& b) { return a.tie() < b.tie(); }
};

// Held by index, not by pointer, because merging appends to `scene.meshes` and `scene.nodes` and
// may move their elements. `matrix` takes the primitive's vertices into the anchor's space.
struct Member {
  Index node;
  std::size_t primitive;
  Mat4d matrix;
};

std::uint64_t draw_calls(const Scene& scene) {
  return count_drawn(scene).draw_calls;
}

// Appends make(i) for each i below n, made a block at a time on the stack:
// pushed one by one, the growth call in the loop had the matrices read
// again from memory every vertex, and room made at once is zeroed first.
template <class T, class Make>
void append_made(std::vector<T>& list, std::size_t n, Make&& make) {
  constexpr std::size_t kBlock = 64;
  T block[kBlock];
  // The last block may be short: n = 150 appends 64, 64 and 22.
  for (std::size_t i = 0; i < n; i += kBlock) {
    const std::size_t k = std::min(kBlock, n - i);
    for (std::size_t j = 0; j < k; ++j) block[j] = make(i + j);
    list.insert(list.end(), block, block + k);
  }
}

void append_member(Primitive& out, const Primitive& p, const Mat4d& m) {
  const double det = detail::det3(m);
  // The inverse transpose keeps normals perpendicular under uneven scale. With x scaled by 2 it is
  // diag(0.5, 1, 1): normal (1, 1, 0) becomes (0.5, 1, 0), still at right angles to the edge (1,
  // -1, 0), now (2, -1, 0).
  const Mat4d normal = detail::normal_matrix(m);
  // Taken before the positions grow: the member's index 0 must land on its own first vertex.
  const std::size_t base = out.positions.size();
  const Vec3f* const from = p.positions.data();
  append_made(out.positions, p.positions.size(), [&](std::size_t v) {
    const Vec3d q = transform_point(m, {from[v][0], from[v][1], from[v][2]});
    return Vec3f{static_cast<float>(q[0]), static_cast<float>(q[1]), static_cast<float>(q[2])};
  });
  if (out.normals && p.normals) {
    const Vec3f* const from_normal = p.normals->data();
    append_made(*out.normals, p.normals->size(), [&](std::size_t v) {
      const Vec3f& f = from_normal[v];
      const Vec3d q = detail::apply3(normal, {f[0], f[1], f[2]});
      return detail::unit_or_up(q[0], q[1], q[2]);
    });
  }
  if (out.tangents && p.tangents)
    for (const Vec4f& v : *p.tangents) {
      // Tangents lie in the surface, so they go through the matrix itself. A mirroring matrix
      // flips the cross product of normal and tangent, which the sign in the fourth component
      // makes up for.
      const Vec3d q = detail::apply3(m, {v[0], v[1], v[2]});
      const Vec3f t = detail::unit_or_up(q[0], q[1], q[2]);
      out.tangents->push_back({t[0], t[1], t[2], det < 0 ? -v[3] : v[3]});
    }
  for (std::size_t s = 0; s < std::min(out.uv_sets.size(), p.uv_sets.size()); ++s)
    out.uv_sets[s].insert(out.uv_sets[s].end(), p.uv_sets[s].begin(), p.uv_sets[s].end());
  if (out.colours && p.colours) out.colours->insert(out.colours->end(), p.colours->begin(), p.colours->end());
  const std::uint32_t b = static_cast<std::uint32_t>(base);
  // A mirroring placement turns each triangle back: one loop for each way.
  const std::size_t whole = p.indices.size() / 3 * 3, at = out.indices.size();
  out.indices.resize(at + whole);
  std::uint32_t* const o = out.indices.data() + at;
  const std::uint32_t* const in = p.indices.data();
  // With b = 10, the triangle 0 1 2 becomes 10 12 11 when mirrored and 10 11 12 otherwise.
  if (det < 0)
    for (std::size_t i = 0; i < whole; i += 3)
      o[i] = in[i] + b, o[i + 1] = in[i + 2] + b, o[i + 2] = in[i + 1] + b;
  else
    for (std::size_t i = 0; i < whole; i += 3)
      o[i] = in[i] + b, o[i + 1] = in[i + 1] + b, o[i + 2] = in[i + 2] + b;
}

}  // namespace

void fit_draw_calls(Scene& scene, std::uint64_t budget, job::ConversionContext& ctx) {
  const std::uint64_t before = draw_calls(scene);
  if (before <= budget) return;
  // The first pass joins only primitives of nodes under the same parent. The second, run when that
  // is not enough, also reaches across static ancestors and can join the first pass's results
  // again. A pass merges every group it finds without looking at the budget, so the count may end
  // well below it.
  merge_for_draw_calls(scene, false);
  if (draw_calls(scene) > budget) merge_for_draw_calls(scene, true);
  drop_unused_meshes(scene);
  const std::uint64_t after = draw_calls(scene);
  if (after < before) ctx.merged_parts = std::pair{before, after};
  if (after > budget) {
    ctx.budget_unmet = true;
    ctx.add_note(job::FeatureCategory::approximated, job::NoteCode::draw_call_budget_unmet, std::nullopt,
                 fmt::format("{} draw calls remain over {}", after, budget));
  }
}

// Finds each node's anchor and its matrix into the anchor's space, groups the primitives by key,
// adds one mesh and node per group, and last takes the merged primitives out of their old meshes.
void merge_for_draw_calls(Scene& scene, bool bake) {
  const std::size_t count = scene.nodes.size();
  const std::vector<std::uint8_t> animated = animated_node_flags(scene);
  std::vector<std::uint8_t> joint(count, 0);
  for (const Skin& skin : scene.skins)
    for (Index j : skin.joints) joint[j] = 1;
  // A mesh placed by two nodes must stay whole: taking a primitive out for one would take it from
  // the other.
  std::vector<std::uint64_t> mesh_use(scene.meshes.size(), 0);
  for (const Node& node : scene.nodes)
    if (node.mesh) ++mesh_use[*node.mesh];

  std::vector<OptIndex> parent(count);
  for (std::size_t i = 0; i < count; ++i)
    for (Index c : scene.nodes[i].children) parent[c] = i;

  // The node whose space the merged vertices are given in; empty stands for the scene's root.
  std::vector<OptIndex> anchor(count);
  std::vector<Mat4d> matrix(count, kIdentity4);
  std::vector<std::uint8_t> reached(count, 0);  // nodes off the tree draw nothing: never merged
  std::vector<Index> stack(scene.roots.begin(), scene.roots.end());
  while (!stack.empty()) {
    const Index h = stack.back();
    stack.pop_back();
    reached[h] = 1;
    const Node& node = scene.nodes[h];
    const Mat4d local = compose_trs(node.translation, node.rotation, node.scale);
    const OptIndex p = parent[h];
    // A parent is popped before its children are pushed, so its anchor and matrix are final here.
    // Baking passes through a static parent and stops below an animated or joint one, whose motion
    // the merged node then follows as its child. Under a static root scaled by 2, a node moved by
    // (1, 0, 0) gets the root's empty anchor and puts its origin at (2, 0, 0).
    if (bake && p && !animated[*p] && !joint[*p]) {
      anchor[h] = anchor[*p];
      matrix[h] = mat_mul(matrix[*p], local);
    } else {
      anchor[h] = p;
      matrix[h] = local;
    }
    for (Index c : node.children) stack.push_back(c);
  }

  auto mergeable = [&](Index i) {
    const Node& node = scene.nodes[i];
    if (!reached[i] || animated[i] || joint[i] || node.skin || node.instances() || !node.mesh ||
        mesh_use[*node.mesh] != 1)
      return false;
    // One primitive with morph targets or points keeps the node's whole mesh out.
    for (const Primitive& p : scene.meshes[*node.mesh].primitives)
      if (!p.morph_targets.empty() || p.points) return false;
    return true;
  };

  // Keys in order of first appearance, so merged nodes are added in the order of the scene's
  // nodes, not the map's.
  std::vector<MergeKey> keys;
  std::map<MergeKey, std::vector<Member>> groups;
  for (std::size_t i = 0; i < count; ++i) {
    if (!mergeable(i)) continue;
    ROVU_CHECK(scene.nodes[i].mesh.has_value(), "mergeable has a mesh");
    const Mesh& mesh = scene.meshes[*scene.nodes[i].mesh];
    for (std::size_t k = 0; k < mesh.primitives.size(); ++k) {
      const Primitive& p = mesh.primitives[k];
      const MergeKey key{anchor[i],
                         p.material,
                         p.normals.has_value(),
                         p.tangents.has_value(),
                         p.uv_sets.size(),
                         p.colours.has_value(),
                         p.joints.has_value(),
                         p.morph_targets.size()};
      auto [it, fresh] = groups.try_emplace(key);
      if (fresh) keys.push_back(key);
      it->second.push_back({i, k, matrix[i]});
    }
  }

  // Erasing waits until all groups are built, since later members still name primitives by their
  // place in these meshes.
  std::vector<std::pair<Index, std::size_t>> removals;
  for (const MergeKey& key : keys) {
    const auto it = groups.find(key);
    ROVU_CHECK(it != groups.end(), "mergeable");
    const std::vector<Member>& members = it->second;
    if (members.size() < 2) continue;
    Primitive out;
    out.material = key.material;
    if (key.normals) out.normals.emplace();
    if (key.tangents) out.tangents.emplace();
    out.uv_sets.resize(key.uv_sets);
    if (key.colours) out.colours.emplace();
    // Each list at its final size at once: grown member by member, a large
    // group would be copied over and over.
    std::size_t vertices = 0, indices = 0;
    for (const Member& member : members) {
      const Primitive& p = scene.meshes[*scene.nodes[member.node].mesh].primitives[member.primitive];
      vertices += p.positions.size();
      indices += p.indices.size() / 3 * 3;
    }
    out.positions.reserve(vertices);
    if (out.normals) out.normals->reserve(vertices);
    if (out.tangents) out.tangents->reserve(vertices);
    for (auto& set : out.uv_sets) set.reserve(vertices);
    if (out.colours) out.colours->reserve(vertices);
    out.indices.reserve(indices);
    for (const Member& member : members) {
      append_member(out, scene.meshes[*scene.nodes[member.node].mesh].primitives[member.primitive],
                    member.matrix);
      removals.emplace_back(member.node, member.primitive);
    }
    std::string name = "merged";
    if (key.material && scene.materials[*key.material].name)
      name += " " + *scene.materials[*key.material].name;
    Mesh mesh;
    mesh.name = name;
    mesh.primitives.push_back(std::move(out));
    scene.meshes.push_back(std::move(mesh));
    // No placement is set, as the vertices already lie in the anchor's space.
    Node node;
    node.name = std::move(name);
    node.mesh = scene.meshes.size() - 1;
    scene.nodes.push_back(std::move(node));
    const Index added = scene.nodes.size() - 1;
    if (key.anchor)
      scene.nodes[*key.anchor].children.push_back(added);
    else
      scene.roots.push_back(added);
  }

  // Highest primitive first within a node, so an erase never shifts one still to go: for 0 and 2
  // of three, erasing 0 first would leave 2 past the end.
  std::sort(removals.begin(), removals.end(), std::greater<>());
  for (const auto& [node, k] : removals) {
    Mesh& mesh = scene.meshes[*scene.nodes[node].mesh];
    mesh.primitives.erase(mesh.primitives.begin() + k);
    // The node itself stays, as it may have children; fit_draw_calls drops the unused meshes
    // afterwards.
    if (mesh.primitives.empty()) scene.nodes[node].mesh.reset();
  }
}

}  // namespace rovuvirod::scene::reduce
