// Small scenes built in code for the model, phase and presentation tests.
#pragma once

#include <initializer_list>

#include "rovuvirod/scene/model.h"

namespace rovuvirod::scene::test {

// An axis-aligned box of the given size centred at c, 8 vertices and 12
// triangles wound outwards (inwards when `inward`).
Primitive box_primitive(const Vec3d& c, const Vec3d& size, bool inward = false);
// One triangle.
Primitive triangle_primitive(const Vec3f& a, const Vec3f& b, const Vec3f& c);
// A points primitive.
Primitive points_primitive(std::vector<Vec3f> positions);

// A scene of one mesh of the given primitives placed by one root node.
Scene mesh_scene(std::vector<Primitive> primitives);
// Appends a node (a root unless a parent is given) and returns its index.
Index add_node(Scene& scene, Node node, OptIndex parent = std::nullopt);
Node translated(const Vec3d& t);

// A splat cloud with one DC coefficient list and the given positions, unit
// rotations, scales s and opacities o.
SplatCloud splat_cloud(std::vector<Vec3f> positions, float s = 0.01f, float o = 1.0f);

Channel channel(Index node, ChannelPath path, Interpolation interp, std::vector<float> times,
                std::vector<float> values);

}  // namespace rovuvirod::scene::test
