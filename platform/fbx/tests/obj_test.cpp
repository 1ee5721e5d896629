// OBJ and MTL.
#include <gtest/gtest.h>

#include "fbx_test_util.h"

namespace rovuvirod::platform::fbx {
namespace {

using testing::bytes_of;
using testing::converter_options;

// Loads OBJ text with an optional material library. A failed load is reported with the loader's
// message and gives an empty scene, so callers check sizes with ASSERT before they index.
Scene load_obj(std::string_view obj, std::string_view mtl = {},
               LoadOptions o = converter_options(FileFormat::obj)) {
  // The library is handed over as bytes, so no file is opened for it here. The options hold a
  // view, and the text behind it must last until load_memory returns.
  o.obj_mtl_data = bytes_of(mtl);
  auto r = load_memory(bytes_of(obj), o);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text());
  return r ? std::move(*r) : Scene{};
}

TEST(Obj, GroupsMaterialsColoursAndNegativeIndices) {
  std::string_view obj = R"(# two groups
mtllib lib.mtl
v 0 0 0 1 0 0
v 1 0 0 0 1 0
v 1 1 0 0 0 1
v 0 1 0 1 1 1
vt 0 0
vt 1 0
vt 1 1
vn 0 0 1
o First
usemtl Red
f 1/1/1 2/2/1 3/3/1
usemtl Blue
f -4/1/1 -2/3/1 -1/2/1
g Second
usemtl Red
f 1 3 \
  4
)";
  std::string_view mtl = "newmtl Red\nKd 1 0 0\nnewmtl Blue\nKd 0 0 1\nd 0.5\n";
  Scene s = load_obj(obj, mtl);
  EXPECT_EQ(s.metadata.obj_material_library, "lib.mtl");
  // `o` and `g` each begin a new mesh here, while usemtl only switches the material slot within
  // the current one.
  ASSERT_EQ(s.meshes.size(), 2u);
  const Mesh& first = s.meshes[0];
  EXPECT_EQ(first.name, "First");
  ASSERT_EQ(first.materials.size(), 2u);
  EXPECT_EQ(s.materials[first.materials[0]].name, "Red");
  EXPECT_EQ(s.materials[first.materials[1]].name, "Blue");
  EXPECT_EQ(first.face_material[1], 1u);
  ASSERT_EQ(first.material_parts.size(), 2u);
  EXPECT_EQ(first.material_parts[1].face_indices.size(), 1u);
  // -4 -2 -1 are vertices 1 3 4.
  EXPECT_EQ(first.vertices.size(), 4u);
  // Corners 0 to 2 belong to the first triangle, so 4 is the middle corner of the second. Counting
  // back from four vertices, -2 is vertex 3, at (1, 1, 0).
  EXPECT_EQ(first.vertex_position.values[first.vertex_position.indices[4]], (Vec3{1, 1, 0}));
  EXPECT_EQ(first.vertex_position.values[first.vertex_position.indices[5]], (Vec3{0, 1, 0}));
  ASSERT_TRUE(first.vertex_color.exists);
  // The three numbers after a position are its colour. The file gives no alpha, so 1 is filled in.
  EXPECT_EQ(first.vertex_color.values[first.vertex_color.indices[1]], (Vec4{0, 1, 0, 1}));
  EXPECT_EQ(first.vertex_uv.values[first.vertex_uv.indices[2]], (Vec2{1, 1}));
  EXPECT_FALSE(first.generated_normals);
  const Mesh& second = s.meshes[1];
  EXPECT_EQ(second.name, "Second");
  ASSERT_EQ(second.faces.size(), 1u);
  EXPECT_EQ(second.faces[0].num_indices, 3u);  // the continued line
  // Normals are generated per mesh: First brings its own through vn, while the face in Second
  // names none.
  EXPECT_TRUE(second.generated_normals);
  // MTL values.
  const Material& red = s.materials[first.materials[0]];
  EXPECT_EQ(red.shader_type, ShaderType::wavefront_mtl);
  EXPECT_EQ(red.pbr.base_color.value_vec4, (Vec4{1, 0, 0, 1}));
  // Red has neither `d` nor a roughness entry. The view must report both as absent instead of
  // passing off a default as a value from the file.
  EXPECT_FALSE(red.pbr.opacity.has_value);
  EXPECT_FALSE(red.pbr.roughness.has_value);
  EXPECT_DOUBLE_EQ(s.materials[first.materials[1]].pbr.opacity.value_real(), 0.5);
}

TEST(Obj, GroupNamesOnContinuedLinesOutliveTheLine) {
  std::string obj = "v 0 0 0\nv 1 0 0\nv 0 1 0\ng first \\\n part\nf 1 2 3\n";
  // A longer continued line afterwards reuses the joining buffer.
  obj += "f 1 \\\n 2 \\\n 3" + std::string(300, ' ') + "\\\n\n";
  Scene s = load_obj(obj);
  EXPECT_EQ(s.metadata.obj_material_library, "");
  ASSERT_EQ(s.meshes.size(), 1u);
  // Two spaces remain: one stood before the backslash, the other begins the next line. Joining
  // drops the backslash and the line break but leaves the spaces alone.
  EXPECT_EQ(s.meshes[0].name, "first  part");
  EXPECT_EQ(s.meshes[0].faces.size(), 2u);
}

TEST(Obj, PointsLinesAndClampedIndices) {
  std::string_view obj = "v 0 0 0\nv 1 0 0\nv 2 0 0\np 1 2\nl 1 2 3\nf 1 2 99\n";
  Scene s = load_obj(obj);
  ASSERT_EQ(s.meshes.size(), 1u);
  const Mesh& m = s.meshes[0];
  // `p 1 2` makes one face per point and `l 1 2 3` one per segment, (1,2) and (2,3). Neither adds
  // to the triangle count.
  EXPECT_EQ(m.num_point_faces, 2u);
  EXPECT_EQ(m.num_line_faces, 2u);
  EXPECT_EQ(m.num_triangles, 1u);
  // 99 is clamped to the last vertex.
  const Face& tri = m.faces.back();
  EXPECT_EQ(m.vertex_position.values[m.vertex_position.indices[tri.index_begin + 2]], (Vec3{2, 0, 0}));
}

TEST(Obj, MaterialLibraryTexturesAndOptions) {
  std::string_view mtl = R"(newmtl Skin
Kd 0.5 0.5 0.5
Pr 0.3
Pm 0.7
map_Kd -s 2 2 1 -clamp on textures/skin base.png
map_Bump -bm 0.5 normal.png
norm n2.png
map_Pr rough.png
map_d ../../../etc/passwd
newmtl Plain
)";
  std::string_view obj = "v 0 0 0\nv 1 0 0\nv 0 1 0\nusemtl Skin\nf 1 2 3\nusemtl Missing\nf 1 2 3\n";
  Scene s = load_obj(obj, mtl);
  ASSERT_EQ(s.materials.size(), 3u);  // Skin, Plain, and Missing named by usemtl only
  const Material& skin = s.materials[0];
  EXPECT_TRUE(skin.features.pbr);
  EXPECT_DOUBLE_EQ(skin.pbr.roughness.value_real(), 0.3);
  EXPECT_DOUBLE_EQ(skin.pbr.metalness.value_real(), 0.7);
  ASSERT_NE(skin.pbr.base_color.texture, kNone);
  const Texture& base = s.textures[skin.pbr.base_color.texture];
  // The options before the name are consumed along with their arguments, and what is left is the
  // file name, including its inner space.
  EXPECT_EQ(base.filename, "textures/skin base.png");
  EXPECT_EQ(base.wrap_u, WrapMode::clamp);
  EXPECT_TRUE(base.has_uv_transform);
  EXPECT_EQ(base.uv_transform.scale, (Vec3{2, 2, 1}));
  EXPECT_EQ(s.textures[skin.pbr.normal_map.texture].filename, "n2.png");  // "norm" before "map_Bump"
  EXPECT_EQ(s.textures[skin.pbr.roughness.texture].filename, "rough.png");
  // The path is kept as written, with no step resolved or removed.
  EXPECT_EQ(s.textures[skin.pbr.opacity.texture].filename, "../../../etc/passwd");
  // Library materials come first in their own order, so the one known just from usemtl lands at
  // index 2.
  const Material& missing = s.materials[2];
  EXPECT_EQ(missing.name, "Missing");
  EXPECT_FALSE(missing.pbr.base_color.has_value);
  // A placeholder grey is filled in, but has_value stays false so that a reader can tell it from a
  // colour in the file.
  EXPECT_EQ(missing.pbr.base_color.value_vec4, (Vec4{0.8, 0.8, 0.8, 1}));
}

TEST(Obj, AxesAndUnitOfTheFile) {
  LoadOptions o = converter_options(FileFormat::obj);
  // The order is right, up, front, as in the shared options. This describes a Z-up file whose
  // front is -Y.
  o.obj_axes = {CoordinateAxis::positive_x, CoordinateAxis::positive_z, CoordinateAxis::negative_y};
  o.obj_unit_meters = 0.01;
  Scene s = load_obj("v 0 0 100\nv 100 0 0\nv 0 100 0\nf 1 2 3\n", {}, o);
  ASSERT_EQ(s.meshes.size(), 1u);
  // 100 units of 0.01 m are 1 m, so unit and axes are checked in one comparison.
  EXPECT_EQ(s.meshes[0].vertices[0], (Vec3{0, 1, 0}));   // +Z up becomes +Y
  // The file's +Y points away from its front, and the target's front is +Z, so the point ends up
  // behind at -1.
  EXPECT_EQ(s.meshes[0].vertices[2], (Vec3{0, 0, -1}));  // +Y becomes -Z
}

TEST(Obj, EmptyAndNonsense) {
  // Input of no bytes is an error, whereas text without usable content below still loads and gives
  // a scene with no meshes.
  auto empty = load_memory({}, converter_options(FileFormat::obj));
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().type, ErrorType::empty_file);
  Scene s = load_obj("f 1 2 3\nv nan inf -inf\nf 0 0 0\nvt\nvn 1\nusemtl\n");
  // The first face has no vertex yet and index 0 names none: no faces.
  EXPECT_TRUE(s.meshes.empty());
}

}  // namespace
}  // namespace rovuvirod::platform::fbx
