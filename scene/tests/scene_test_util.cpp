/*
 * Assembles model structs into small scenes, with each helper returning a finished value the
 * caller owns. Lists are taken by value and moved into place, so a caller can hand over a
 * temporary without a copy. Nodes enter a scene through one helper, which keeps the root and child
 * lists in step with the node array.
 */
#include "scene_test_util.h"

namespace rovuvirod::scene::test {

// The bits of a corner's number pick its side: 1 for x, 2 for y, 4 for z. Corner 5 is thus at +x,
// -y, +z.
Primitive box_primitive(const Vec3d& c, const Vec3d& size, bool inward) {
  Primitive p;
  for (int i = 0; i < 8; ++i)
    p.positions.push_back({static_cast<float>(c[0] + (i & 1 ? 0.5 : -0.5) * size[0]),
                           static_cast<float>(c[1] + (i & 2 ? 0.5 : -0.5) * size[1]),
                           static_cast<float>(c[2] + (i & 4 ? 0.5 : -0.5) * size[2])});
  // Faces wound counter-clockwise seen from outside.
  const std::uint32_t faces[12][3] = {{0, 2, 3}, {0, 3, 1}, {4, 5, 7}, {4, 7, 6}, {0, 1, 5}, {0, 5, 4},
                                      {2, 6, 7}, {2, 7, 3}, {0, 4, 6}, {0, 6, 2}, {1, 3, 7}, {1, 7, 5}};
  for (const auto& f : faces) {
    p.indices.push_back(f[0]);
    // Swapping the last two corners reverses the winding.
    p.indices.push_back(inward ? f[2] : f[1]);
    p.indices.push_back(inward ? f[1] : f[2]);
  }
  return p;
}

Primitive triangle_primitive(const Vec3f& a, const Vec3f& b, const Vec3f& c) {
  Primitive p;
  p.positions = {a, b, c};
  p.indices = {0, 1, 2};
  return p;
}

Primitive points_primitive(std::vector<Vec3f> positions) {
  Primitive p;
  p.positions = std::move(positions);
  p.points = true;
  return p;
}

Index add_node(Scene& scene, Node node, OptIndex parent) {
  // The size before the append is the new node's index. A parent must already be in the scene.
  const Index i = scene.nodes.size();
  scene.nodes.push_back(std::move(node));
  if (parent)
    scene.nodes[*parent].children.push_back(i);
  else
    scene.roots.push_back(i);
  return i;
}

Node translated(const Vec3d& t) {
  Node n;
  n.translation = t;
  return n;
}

Scene mesh_scene(std::vector<Primitive> primitives) {
  Scene s;
  Mesh mesh;
  mesh.primitives = std::move(primitives);
  s.meshes.push_back(std::move(mesh));
  Node node;
  node.mesh = 0;
  add_node(s, std::move(node));
  return s;
}

SplatCloud splat_cloud(std::vector<Vec3f> positions, float s, float o) {
  SplatCloud c;
  // Counted before the move, which leaves the vector without its elements.
  const std::size_t n = positions.size();
  c.positions = std::move(positions);
  c.rotations.assign(n, Vec4f{0, 0, 0, 1});
  c.scales.assign(n, Vec3f{s, s, s});
  c.opacities.assign(n, o);
  c.sh.assign(1, std::vector<Vec3f>(n, Vec3f{0.5f, 0.5f, 0.5f}));
  return c;
}

Channel channel(Index node, ChannelPath path, Interpolation interp, std::vector<float> times,
                std::vector<float> values) {
  Channel ch;
  ch.node = node;
  ch.path = path;
  ch.interpolation = interp;
  ch.times = std::move(times);
  ch.values = std::move(values);
  return ch;
}

}  // namespace rovuvirod::scene::test
