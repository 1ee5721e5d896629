/*
 * Builds small triangle meshes with normals and UVs for the reducer's tests, and asks a Node
 * script for reference answers. The grid generators write vertices row by row, with one more
 * column than cells, and then index the cells; faceted and with_island derive meshes from a given
 * one, and to_primitive converts one to the scene model. The oracle exchange sends JSON through a
 * temporary file and parses the script's output.
 */
#include "reduce_test_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <fstream>
#include <map>

#include "rovuvirod/testing/oracle.h"
#include "rovuvirod/testing/process.h"
#include "rovuvirod/testing/temp_dir.h"

namespace rovuvirod::scene::test {

std::optional<nlohmann::json> ask_reduce_oracle(const nlohmann::json& requests) {
  const auto oracle = test_support::find_node_oracle("meshoptimizer");
  if (oracle.node.empty()) return std::nullopt;
  const auto tangents = test_support::find_node_oracle("mikktspace");
  if (tangents.node.empty()) return std::nullopt;
  test_support::TempDir dir;
  const auto file = dir / "requests.json";
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the script opens the file.
  std::ofstream(file) << requests.dump();
  const std::string script = std::string(ROVUVIROD_SOURCE_ROOT) + "/scene/tests/scripts/reduce_oracle.mjs";
  auto run = test_support::run_process({oracle.node, script, oracle.node_modules, file.string()});
  if (!run || !run->ok()) {
    ADD_FAILURE() << "oracle script failed: " << (run ? run->err : run.error().message);
    return std::nullopt;
  }
  return nlohmann::json::parse(run->out);
}

// Both vertex loops include their upper bound, so each ring repeats its first point with u = 1
// instead of 0, which makes the seam: uv_sphere(8, 4) has 9 * 5 = 45 vertices. Both counts are
// divisors and must be positive.
TestMesh uv_sphere(int segments, int rings) {
  TestMesh m;
  for (int r = 0; r <= rings; ++r)
    for (int s = 0; s <= segments; ++s) {
      const double theta = M_PI * r / rings, phi = 2 * M_PI * s / segments;
      const float n[3] = {float(std::sin(theta) * std::cos(phi)), float(std::cos(theta)),
                          float(std::sin(theta) * std::sin(phi))};
      m.positions.insert(m.positions.end(), {n[0], n[1], n[2]});
      m.normals.insert(m.normals.end(), {n[0], n[1], n[2]});
      m.uvs.insert(m.uvs.end(), {float(s) / segments, float(r) / rings});
    }
  auto at = [&](int r, int s) { return std::uint32_t(r * (segments + 1) + s); };
  for (int r = 0; r < rings; ++r)
    for (int s = 0; s < segments; ++s) {
      // At a pole one edge of the cell shrinks to a point, so the triangle on it is skipped. With
      // 8 segments and 4 rings, 8 * (2 * 4 - 2) = 48 triangles remain.
      if (r > 0) m.indices.insert(m.indices.end(), {at(r, s), at(r, s + 1), at(r + 1, s)});
      if (r + 1 < rings) m.indices.insert(m.indices.end(), {at(r, s + 1), at(r + 1, s + 1), at(r + 1, s)});
    }
  return m;
}

TestMesh turned_prop(int i) {
  TestMesh m;
  // For i = 5: 6 + 35 % 11 = 8 segments, 5 + 15 % 8 = 12 rings, scale 0.2 + 0.8 * 0.84 = 0.872 and
  // 2 lobes. The ranges hold for i >= 0.
  const int segments = 6 + (i * 7) % 11, rings = 5 + (i * 3) % 8;
  const double scale = 0.2 + 0.8 * ((i * 37) % 101) / 100.0, lobes = 1 + i % 4;
  // The first sine closes the profile at both ends, and the second factor stays between 0.3 and
  // 0.9, so the radius is positive in between.
  const auto radius = [&](double v) { return std::sin(M_PI * v) * (0.6 + 0.3 * std::sin(lobes * M_PI * v)); };
  for (int r = 0; r <= rings; ++r)
    for (int s = 0; s <= segments; ++s) {
      const double v = double(r) / rings, a = 2 * M_PI * s / segments, rad = radius(v), dv = 1e-4;
      // A difference quotient of the radius, one-sided where v is clamped at the ends. Height runs
      // as 2v - 1, so halving turns change per v into change per unit of height. The uniform scale
      // cancels out.
      const double slope = (radius(std::min(v + dv, 1.0)) - radius(std::max(v - dv, 0.0))) /
                           (std::min(v + dv, 1.0) - std::max(v - dv, 0.0)) / 2;
      double n[3] = {std::cos(a), -slope, std::sin(a)};
      // Pole vertices share a point but not an angle, so their tilted normals would disagree; they
      // take the axis direction instead, down at v = 0 and up at v = 1.
      if (r == 0 || r == rings) n[0] = 0, n[1] = r == 0 ? -1 : 1, n[2] = 0;
      const double len = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
      m.positions.insert(m.positions.end(), {float(scale * rad * std::cos(a)), float(scale * (2 * v - 1)),
                                             float(scale * rad * std::sin(a))});
      m.normals.insert(m.normals.end(), {float(n[0] / len), float(n[1] / len), float(n[2] / len)});
      m.uvs.insert(m.uvs.end(), {float(double(s) / segments), float(v)});
    }
  const auto at = [&](int r, int s) { return std::uint32_t(r * (segments + 1) + s); };
  for (int r = 0; r < rings; ++r)
    for (int s = 0; s < segments; ++s) {
      // Rows climb in y here but descend in uv_sphere, so the corner order is swapped to keep the
      // faces turned outward.
      if (r > 0) m.indices.insert(m.indices.end(), {at(r, s), at(r + 1, s), at(r, s + 1)});
      if (r + 1 < rings) m.indices.insert(m.indices.end(), {at(r, s + 1), at(r + 1, s), at(r + 1, s + 1)});
    }
  return m;
}

TestMesh terrain(int cells) {
  TestMesh m;
  auto height = [](double x, double y) {
    return 0.08 * std::sin(7 * x) * std::cos(5 * y) + 0.03 * std::sin(23 * x + 11 * y);
  };
  for (int j = 0; j <= cells; ++j)
    for (int i = 0; i <= cells; ++i) {
      const double x = double(i) / cells, y = double(j) / cells, e = 1e-4;
      const double z = height(x, y);
      // height is defined beyond the unit square, so central differences need no clamping at the
      // borders, unlike the slope in turned_prop.
      const double dx = (height(x + e, y) - height(x - e, y)) / (2 * e);
      const double dy = (height(x, y + e) - height(x, y - e)) / (2 * e);
      const double len = std::sqrt(dx * dx + dy * dy + 1);
      m.positions.insert(m.positions.end(), {float(x), float(y), float(z)});
      m.normals.insert(m.normals.end(), {float(-dx / len), float(-dy / len), float(1 / len)});
      m.uvs.insert(m.uvs.end(), {float(x), float(y)});
    }
  auto at = [&](int j, int i) { return std::uint32_t(j * (cells + 1) + i); };
  for (int j = 0; j < cells; ++j)
    for (int i = 0; i < cells; ++i)
      m.indices.insert(m.indices.end(),
                       {at(j, i), at(j, i + 1), at(j + 1, i + 1), at(j, i), at(j + 1, i + 1), at(j + 1, i)});
  return m;
}

TestMesh faceted(const TestMesh& mesh) {
  TestMesh m;
  for (std::size_t t = 0; t + 3 <= mesh.indices.size(); t += 3) {
    const float* p[3];
    for (int c = 0; c < 3; ++c) p[c] = &mesh.positions[3 * std::size_t(mesh.indices[t + c])];
    const double e1[3] = {p[1][0] - p[0][0], p[1][1] - p[0][1], p[1][2] - p[0][2]};
    const double e2[3] = {p[2][0] - p[0][0], p[2][1] - p[0][1], p[2][2] - p[0][2]};
    const double n[3] = {e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2],
                         e1[0] * e2[1] - e1[1] * e2[0]};
    // The faces need some area: at length 0 the division below gives NaN normals.
    const double len = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
    for (int c = 0; c < 3; ++c) {
      const std::size_t v = mesh.indices[t + c];
      // Read before the position is appended, the vertex count is the new vertex's index, so the
      // indices come out as 0, 1, 2 and so on.
      m.indices.push_back(std::uint32_t(m.vertex_count()));
      m.positions.insert(m.positions.end(), p[c], p[c] + 3);
      for (double x : n) m.normals.push_back(float(x / len));
      m.uvs.insert(m.uvs.end(), {mesh.uvs[2 * v], mesh.uvs[2 * v + 1]});
    }
  }
  return m;
}

TestMesh with_island(TestMesh mesh, float scale) {
  const TestMesh small = uv_sphere(8, 4);
  const auto base = std::uint32_t(mesh.vertex_count());
  // The appended part is a sphere centred on (1.5, 1.5, 0.5), with i % 3 == 2 picking out z.
  // terrain ends at x = y = 1, so a scale below 0.5 keeps the two apart.
  for (std::size_t i = 0; i < small.positions.size(); ++i)
    mesh.positions.push_back(small.positions[i] * scale + (i % 3 == 2 ? 0.5f : 1.5f));
  mesh.normals.insert(mesh.normals.end(), small.normals.begin(), small.normals.end());
  mesh.uvs.insert(mesh.uvs.end(), small.uvs.begin(), small.uvs.end());
  for (std::uint32_t i : small.indices) mesh.indices.push_back(base + i);
  return mesh;
}

Primitive to_primitive(const TestMesh& m) {
  Primitive p;
  const std::size_t n = m.vertex_count();
  p.normals.emplace();
  p.uv_sets.emplace_back();
  for (std::size_t v = 0; v < n; ++v) {
    p.positions.push_back({m.positions[3 * v], m.positions[3 * v + 1], m.positions[3 * v + 2]});
    p.normals->push_back({m.normals[3 * v], m.normals[3 * v + 1], m.normals[3 * v + 2]});
    p.uv_sets[0].push_back({m.uvs[2 * v], m.uvs[2 * v + 1]});
  }
  p.indices = m.indices;
  return p;
}

std::vector<std::uint32_t> position_groups(const float* positions, std::size_t n) {
  std::map<std::array<std::uint32_t, 3>, std::uint32_t> first;
  std::vector<std::uint32_t> groups(n);
  for (std::size_t v = 0; v < n; ++v) {
    std::array<std::uint32_t, 3> key;
    std::memcpy(key.data(), positions + 3 * v, sizeof key);
    // Clears the sign of -0, which arises at the first pole of uv_sphere where 0 is multiplied by
    // a negative cosine.
    for (std::uint32_t& word : key)
      if (word == 0x80000000u) word = 0;
    // try_emplace keeps an existing entry, so the lowest index wins: positions A, B, A give 0, 1,
    // 0.
    groups[v] = first.try_emplace(key, std::uint32_t(v)).first->second;
  }
  return groups;
}

}  // namespace rovuvirod::scene::test
