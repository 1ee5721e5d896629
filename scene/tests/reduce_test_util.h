// The npm mesh optimiser and tangent generator as test oracles, driven
// through scene/tests/scripts/reduce_oracle.mjs, and the generated meshes
// the reducer's tests run on.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "rovuvirod/scene/model.h"

namespace rovuvirod::scene::test {

// Answers the requests in one node process. Absent (after recording a skip,
// or a failure under CI=true) when node or the packages are missing.
std::optional<nlohmann::json> ask_reduce_oracle(const nlohmann::json& requests);

// A mesh as flat lists: 3 floats per position and normal, 2 per UV.
struct TestMesh {
  std::vector<float> positions, normals, uvs;
  std::vector<std::uint32_t> indices;
  std::size_t vertex_count() const { return positions.size() / 3; }
};

// A latitude-longitude sphere: a UV seam along one meridian, one vertex per
// segment at each pole.
TestMesh uv_sphere(int segments, int rings);
// Prop i of the benchmark's set-dressing kit: a profile turned about its
// axis (6 to 16 segments, 5 to 12 rings, a pole at each end), with normals
// and a UV seam along one meridian whose two sides lie a rounding apart.
TestMesh turned_prop(int i);
// A height field over the unit square with open borders, UVs = (x, y).
TestMesh terrain(int cells);
// The same surface with a vertex of its own at every corner, holding the
// face's normal (flat shading) and the corner's UV.
TestMesh faceted(const TestMesh& mesh);
// `mesh` with a small copy of it (scaled by `scale`) appended as a separate part.
TestMesh with_island(TestMesh mesh, float scale);
// The mesh as a primitive with normals and one UV set.
Primitive to_primitive(const TestMesh& mesh);
// For each of n positions (3 floats each) the first with the same bits,
// -0 and 0 alike: the simplifier's position groups, found by a map.
std::vector<std::uint32_t> position_groups(const float* positions, std::size_t n);

}  // namespace rovuvirod::scene::test
