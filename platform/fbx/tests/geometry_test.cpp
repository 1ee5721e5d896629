// Triangulation, generated normals and material parts.
#include <gtest/gtest.h>

#include <cmath>

#include "fbx_test_util.h"

namespace rovuvirod::platform::fbx {
namespace {

using testing::bytes_of;
using testing::converter_options;

// Writes the points as OBJ vertices at z = 0 and joins them into one face in the given order, so
// the face keeps the winding of the list. OBJ indices start at 1, hence the loop from 1 up to and
// including the size.
Scene polygon(const std::vector<Vec2>& points) {
  std::string obj;
  for (const Vec2& p : points) obj += "v " + std::to_string(p.x) + " " + std::to_string(p.y) + " 0\n";
  obj += "f";
  for (size_t i = 1; i <= points.size(); ++i) obj += " " + std::to_string(i);
  obj += "\n";
  auto r = load_memory(bytes_of(obj), converter_options(FileFormat::obj));
  EXPECT_TRUE(r.has_value());
  return std::move(*r);
}

// Signed area: half the sum of cross products of neighbouring points, the last wrapping round to
// the first. Counter-clockwise is positive. The unit square (0,0) (1,0) (1,1) (0,1) sums 0 + 1 + 1
// + 0, giving 1; listed backwards it gives -1.
double shoelace(const std::vector<Vec2>& p) {
  double a = 0;
  for (size_t i = 0; i < p.size(); ++i)
    a += p[i].x * p[(i + 1) % p.size()].y - p[(i + 1) % p.size()].x * p[i].y;
  return a / 2;
}

// Two checks work together: no triangle may turn against the face's winding, and the signed areas
// must add up to the polygon's. A triangle lying across a notch would break one of them.
TEST(Triangulation, ConcaveFacesCoverTheirAreaWithTrianglesOfTheirWinding) {
  std::vector<std::vector<Vec2>> cases = {
      {{0, 0}, {2, 0}, {2, 1}, {1, 1}, {1, 2}, {0, 2}},  // L
      {{0, 0}, {1, 0.2}, {0, 1}, {-1, 0.2}},             // concave quad (dart)
      {{0, 2},
       {0.5, 0.5},
       {2, 0.3},
       {0.6, -0.3},
       {1, -2},
       {0, -0.8},  // star, clockwise
       {-1, -2},
       {-0.6, -0.3},
       {-2, 0.3},
       {-0.5, 0.5}},
      {{0, 0}, {3, 0}, {3, 3}, {2, 3}, {2, 1}, {1, 1}, {1, 3}, {0, 3}},  // U
  };
  for (const auto& pts : cases) {
    Scene s = polygon(pts);
    const Mesh& m = s.meshes[0];
    std::vector<uint32_t> tri(3 * m.max_face_triangles);
    uint32_t n = triangulate_face(tri, m, m.faces[0]);
    // A simple polygon with n corners splits into n - 2 triangles: 4 for the L, 8 for the
    // ten-cornered star.
    ASSERT_EQ(n, pts.size() - 2);
    double area = 0;
    double sign = shoelace(pts) < 0 ? -1 : 1;  // the face's own winding
    for (uint32_t t = 0; t < n; ++t) {
      // The output holds positions in the mesh's index array, not vertex numbers, so a corner is
      // looked up through indices first and then values.
      Vec3 a = m.vertex_position.values[m.vertex_position.indices[tri[3 * t]]];
      Vec3 b = m.vertex_position.values[m.vertex_position.indices[tri[3 * t + 1]]];
      Vec3 c = m.vertex_position.values[m.vertex_position.indices[tri[3 * t + 2]]];
      double ta = ((b.x - a.x) * (c.y - a.y) - (c.x - a.x) * (b.y - a.y)) / 2;
      // Multiplying by the sign lets the clockwise star pass, whose areas are negative. The small
      // tolerance admits triangles with no area.
      EXPECT_GE(ta * sign, -1e-12) << "triangle " << t << " of " << pts.size() << " corners turns over";
      area += ta;
    }
    EXPECT_NEAR(area, shoelace(pts), 1e-9) << pts.size() << " corners";
  }
}

// Clipping takes its corner tests from the caller's budget; once that is
// spent, the rest of the face is cut without them.
TEST(Triangulation, ClippingSpendsTheCallersBudget) {
  const std::vector<Vec2> u = {{0, 0}, {3, 0}, {3, 3}, {2, 3}, {2, 1}, {1, 1}, {1, 3}, {0, 3}};
  Scene s = polygon(u);
  const Mesh& m = s.meshes[0];
  std::vector<uint32_t> clipped(3 * m.max_face_triangles), blind(3 * m.max_face_triangles);
  // The budget is passed by pointer and counted down in place, so both variables are read again
  // after the calls.
  uint64_t plenty = 1000, none = 0;
  ASSERT_EQ(triangulate_face(clipped, m, m.faces[0], &plenty), 6u);
  ASSERT_EQ(triangulate_face(blind, m, m.faces[0], &none), 6u);
  EXPECT_LT(plenty, 1000u);
  // The counter is unsigned, so a decrement at zero would wrap to a huge value and show up here.
  EXPECT_EQ(none, 0u);
  std::vector<uint32_t> unbudgeted(3 * m.max_face_triangles);
  ASSERT_EQ(triangulate_face(unbudgeted, m, m.faces[0]), 6u);
  EXPECT_EQ(clipped, unbudgeted);
  // The blind cut still returns six triangles, but they must differ. This shows that the U really
  // needs the corner tests and that the budget had an effect.
  EXPECT_NE(blind, unbudgeted);
}

TEST(Triangulation, ShortFacesAndSmallBuffers) {
  Scene s = polygon({{0, 0}, {1, 0}, {1, 1}, {0, 1}});
  const Mesh& m = s.meshes[0];
  std::vector<uint32_t> small(5);
  // A quad needs 2 * 3 = 6 entries. With five the call writes no partial result and reports 0.
  EXPECT_EQ(triangulate_face(small, m, m.faces[0]), 0u);
  std::vector<uint32_t> buf(6);
  EXPECT_EQ(triangulate_face(buf, m, Face{0, 2}), 0u);
  EXPECT_EQ(triangulate_face(buf, m, Face{0, 3}), 1u);
  // The mesh has four indices, and this face would read positions 2, 3 and 4.
  EXPECT_EQ(triangulate_face(buf, m, Face{2, 3}), 0u);  // past the indices
}

TEST(Normals, GeneratedSmoothNormalsPointOutOfAClosedCube) {
  std::string obj;
  // The bits of i are the coordinates: bit 0 is x, bit 1 is y, bit 2 is z. So i = 5 is (1, 0, 1),
  // which OBJ calls vertex 6.
  for (int i = 0; i < 8; ++i)
    obj += "v " + std::to_string(i & 1) + " " + std::to_string((i >> 1) & 1) + " " + std::to_string(i >> 2) +
           "\n";
  // The faces are wound counter-clockwise seen from outside. The first one, at z = 0, therefore
  // faces -Z.
  obj += "f 1 3 4 2\nf 5 6 8 7\nf 1 2 6 5\nf 3 7 8 4\nf 1 5 7 3\nf 2 4 8 6\n";
  auto r = load_memory(bytes_of(obj), converter_options(FileFormat::obj));
  ASSERT_TRUE(r.has_value());
  const Mesh& m = r->meshes[0];
  ASSERT_TRUE(m.generated_normals);
  for (size_t i = 0; i < m.vertex_indices.size(); ++i) {
    Vec3 p = m.vertex_position.values[m.vertex_position.indices[i]];
    Vec3 n = m.vertex_normal.values[m.vertex_normal.indices[i]];
    // Three equal faces meet at a corner, so by symmetry the smooth normal runs from the cube's
    // centre through that corner. At (1, 1, 1) that is about 0.577 on each axis.
    Vec3 out{p.x - 0.5, p.y - 0.5, p.z - 0.5};
    double len = std::sqrt(out.x * out.x + out.y * out.y + out.z * out.z);
    EXPECT_NEAR(n.x, out.x / len, 1e-9);
    EXPECT_NEAR(n.y, out.y / len, 1e-9);
    EXPECT_NEAR(n.z, out.z / len, 1e-9);
  }
}

TEST(Parts, OneForEverySlotAndFaceCounts) {
  std::string_view obj =
      "v 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\nusemtl A\nf 1 2 3 4\nusemtl B\nf 1 2 3\nl 1 2\nusemtl A\nf 1 2 3 "
      "4\n";
  auto r = load_memory(bytes_of(obj), converter_options(FileFormat::obj));
  ASSERT_TRUE(r.has_value());
  const Mesh& m = r->meshes[0];
  ASSERT_EQ(m.material_parts.size(), 2u);
  // Slot A owns faces 0 and 3, two quads of two triangles. Returning to A with a second usemtl
  // extends its part instead of opening a third.
  EXPECT_EQ(m.material_parts[0].num_triangles, 4u);
  EXPECT_EQ(m.material_parts[0].face_indices, (List<uint32_t>{0, 3}));
  // The line counts as a face of slot B but adds no triangle, so B has two faces and one triangle.
  EXPECT_EQ(m.material_parts[1].num_faces, 2u);
  EXPECT_EQ(m.material_parts[1].num_triangles, 1u);
  EXPECT_EQ(m.max_face_triangles, 2u);
  EXPECT_EQ(m.num_line_faces, 1u);
  EXPECT_EQ(m.num_triangles, 5u);
}

}  // namespace
}  // namespace rovuvirod::platform::fbx
