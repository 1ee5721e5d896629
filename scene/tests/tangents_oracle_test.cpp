// The tangent generator against the npm MikkTSpace package, corner by corner.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "reduce_test_util.h"
#include "tangents/mikktspace.h"

namespace rovuvirod::scene::tangents {
namespace {

using test::TestMesh;

// One vertex per corner, as the generator reads a mesh.
struct Corners {
  std::vector<float> positions, normals, uvs;

  void add(const TestMesh& m, std::uint32_t v) {
    positions.insert(positions.end(), &m.positions[3 * v], &m.positions[3 * v] + 3);
    normals.insert(normals.end(), &m.normals[3 * v], &m.normals[3 * v] + 3);
    uvs.insert(uvs.end(), &m.uvs[2 * v], &m.uvs[2 * v] + 2);
  }
  std::size_t corners() const { return positions.size() / 3; }
};

Corners expand(const TestMesh& m) {
  Corners c;
  for (std::uint32_t v : m.indices) c.add(m, v);
  return c;
}

class Flat final : public Geometry {
 public:
  explicit Flat(const Corners& c) : c_(c), out(4 * c.corners(), 0.0f) {}
  std::size_t face_count() const override { return c_.corners() / 3; }
  std::size_t corners_of_face(std::size_t) const override { return 3; }
  Float3 position(std::size_t f, std::size_t k) const override { return at3(c_.positions, f, k); }
  Float3 normal(std::size_t f, std::size_t k) const override { return at3(c_.normals, f, k); }
  Float2 texcoord(std::size_t f, std::size_t k) const override {
    return {c_.uvs[2 * (3 * f + k)], c_.uvs[2 * (3 * f + k) + 1]};
  }
  void set_tangent(std::size_t f, std::size_t k, const Float3& t, bool preserving) override {
    float* o = &out[4 * (3 * f + k)];
    o[0] = t[0], o[1] = t[1], o[2] = t[2], o[3] = preserving ? 1.0f : -1.0f;
  }

  const Corners& c_;
  std::vector<float> out;

 private:
  static Float3 at3(const std::vector<float>& list, std::size_t f, std::size_t k) {
    const float* p = &list[3 * (3 * f + k)];
    return {p[0], p[1], p[2]};
  }
};

// A sphere with mirrored texture space on one half, plus triangles the
// algorithm treats apart: one with two corners at one place (sharing a
// vertex with the sphere), one without texture area, one whose UVs are
// mirrored alone, and one without texture area joined to a healthy one,
// whose orientation it takes.
Corners awkward_sphere() {
  TestMesh m = test::uv_sphere(24, 12);
  for (std::size_t v = 0; v < m.vertex_count(); ++v)
    if (m.uvs[2 * v] > 0.5f) m.uvs[2 * v] = 1.0f - m.uvs[2 * v];
  Corners c = expand(m);
  const std::uint32_t shared = m.indices[30];
  c.add(m, shared), c.add(m, shared), c.add(m, m.indices[31]);
  TestMesh extra;
  extra.positions = {2, 0, 0, 3, 0, 0, 2, 1, 0, 4, 0, 0, 5, 0, 0, 4, 1, 0,
                     6, 0, 0, 7, 0, 0, 6, 1, 0, 6, 1, 0, 7, 0, 0, 7, 1, 0};
  extra.normals.resize(extra.positions.size());
  for (std::size_t i = 2; i < extra.normals.size(); i += 3) extra.normals[i] = 1;
  extra.uvs = {0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0, 0, -1, 0, 0,    1,
               0,    0,    1,    0,    0,    1,    0, 1, 1,  0, 0.5f, 0.5f};
  for (std::uint32_t v = 0; v < 12; ++v) c.add(extra, v);
  return c;
}

TEST(TangentsOracle, MatchesTheReferenceAtEveryCorner) {
  const Corners meshes[] = {expand(test::terrain(12)), awkward_sphere()};
  nlohmann::json requests = nlohmann::json::array();
  for (const Corners& c : meshes)
    requests.push_back(
        {{"op", "tangents"}, {"positions", c.positions}, {"normals", c.normals}, {"uvs", c.uvs}});
  const auto answers = test::ask_reduce_oracle(requests);
  if (!answers) return;
  for (std::size_t m = 0; m < std::size(meshes); ++m) {
    Flat flat(meshes[m]);
    ASSERT_TRUE(generate(flat));
    const std::vector<float> theirs = (*answers)[m]["tangents"];
    ASSERT_EQ(theirs.size(), flat.out.size());
    std::size_t mirrored = 0;
    for (std::size_t i = 0; i < flat.out.size(); i += 4) {
      SCOPED_TRACE(::testing::Message() << "mesh " << m << " corner " << i / 4);
      for (int k = 0; k < 3; ++k) ASSERT_NEAR(flat.out[i + k], theirs[i + k], 2e-5);
      ASSERT_EQ(flat.out[i + 3], theirs[i + 3]);
      mirrored += flat.out[i + 3] < 0;
    }
    if (m == 1) {
      EXPECT_GT(mirrored, flat.out.size() / 4 / 4);  // the mirrored half and the lone triangle
    }
  }
}

TEST(Tangents, NoTriangleNoFrame) {
  Corners none;
  Flat flat(none);
  EXPECT_FALSE(generate(flat));
}

}  // namespace
}  // namespace rovuvirod::scene::tangents
