// Mesh conversion, skin weights and blend shapes, on meshes built in code.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "fbx_in_test_util.h"

namespace rovuvirod::scene::fbx_in {
namespace {

using job::FeatureCategory;
using job::NoteCode;
using test::notes_of;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// A mesh of polygons over control points, all in one material part.
fbx::Mesh polygons(std::vector<fbx::Vec3> points, const std::vector<std::vector<std::uint32_t>>& faces) {
  // The counts and ranges that a loader would supply are filled in by hand and must agree with the
  // index lists. A test that edits faces or parts afterwards has to keep them in step, unless the
  // mismatch is what it tests.
  fbx::Mesh m;
  m.name = "Shape";
  // Holds the values and index lists that attribute() adds later, so it must exist before that
  // helper is called.
  m.storage = std::make_unique<fbx::MeshStorage>();
  m.vertices.assign(points.begin(), points.end());
  fbx::MeshPart part;
  for (const auto& face : faces) {
    const auto n = static_cast<std::uint32_t>(face.size());
    // Taken before the push below, so the size is the index of the face about to be added. The
    // next line finds the face's first corner in the same way.
    part.face_indices.push_back(static_cast<std::uint32_t>(m.faces.size()));
    m.faces.push_back({static_cast<std::uint32_t>(m.vertex_indices.size()), n});
    m.vertex_indices.insert(m.vertex_indices.end(), face.begin(), face.end());
    // A polygon of n corners makes n - 2 triangles: 2 for a quad, none for a line or a point. The
    // test for 3 also keeps the unsigned subtraction from wrapping.
    const std::uint32_t triangles = n >= 3 ? n - 2 : 0;
    part.num_triangles += triangles;
    m.max_face_triangles = std::max(m.max_face_triangles, triangles);
  }
  part.num_faces = static_cast<std::uint32_t>(faces.size());
  // Read before the part is moved into the list below.
  m.num_triangles = part.num_triangles;
  m.num_indices = m.vertex_indices.size();
  m.material_parts.push_back(std::move(part));
  m.vertex_position = {true, m.vertices, m.vertex_indices};
  return m;
}

// A per-index attribute with its own values and index list, kept by the mesh.
template <class T>
fbx::VertexAttrib<T> attribute(fbx::Mesh& m, fbx::List<T>& store, std::vector<T> values,
                               std::vector<std::uint32_t> indices) {
  // The attribute is put together from the stored values and the list just added, not from the
  // arguments, which end with this call. Give each attribute its own store, since assigning
  // replaces what was there.
  store.assign(values.begin(), values.end());
  m.storage->index_lists.emplace_back(indices.begin(), indices.end());
  return {true, store, m.storage->index_lists.back()};
}

// Four control points and one face, hence 2 triangles and 6 indices. It has no normals or UVs
// until a test adds them.
fbx::Mesh quad() {
  return polygons({{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}}, {{0, 1, 2, 3}});
}

struct Converted {
  job::ConversionContext ctx;
  // Starts out as a failure, so a result that was never assigned cannot pass for an empty mesh.
  DecodeResult<FbxMeshResult> result = std::unexpected(DecodeFailure::corrupt("not run"));
};

// Converts the scene's first mesh with the given material list.
std::unique_ptr<Converted> convert(const fbx::Scene& scene, std::vector<std::uint32_t> materials = {}) {
  // Each call has a context of its own, so tests can count notes from zero.
  auto c = std::make_unique<Converted>();
  c->result = convert_mesh(c->ctx, scene, scene.meshes.at(0), materials);
  return c;
}

fbx::Scene scene_of(fbx::Mesh mesh) {
  fbx::Scene s;
  s.meshes.push_back(std::move(mesh));
  return s;
}

TEST(FbxMesh, RecentringOffset) {
  // A point with any NaN or infinite coordinate is left out whole: NaN, 5000, 5000 gives no offset
  // at all, not 5000 on the other two axes. With no usable point the offset is zero. In the last
  // row the two ends add up to more than a double can hold, so the midpoint cannot be had by
  // summing first.
  const struct {
    std::vector<fbx::Vec3> points;
    Vec3d offset;
  } cases[] = {
      {{{19999.5, -0.5, 0}, {20000.5, 0.5, 1}}, {20000, 0, 0.5}},
      // Centre 50 away: a diagonal of 30 (4r = 60) stays, one of 20 (4r = 40) moves.
      {{{35, 0, 0}, {65, 0, 0}}, {0, 0, 0}},
      {{{40, 0, 0}, {60, 0, 0}}, {50, 0, 0}},
      {{{3, 0, 0}}, {3, 0, 0}},
      {{}, {0, 0, 0}},
      {{{kNaN, 5000, 5000}}, {0, 0, 0}},
      {{{kNaN, kNaN, kNaN}, {20000, 0, 0}}, {20000, 0, 0}},
      {{{kInf, 0, 0}, {20000, 0, 0}}, {20000, 0, 0}},
      {{{1e308, 0, 0}, {1.7e308, 0, 0}}, {1.35e308, 0, 0}},
  };
  for (const auto& c : cases) {
    const Vec3d o = recentre_offset(c.points);
    for (int a = 0; a < 3; ++a)
      EXPECT_DOUBLE_EQ(o[a], c.offset[a]) << c.points.size() << " points, axis " << a;
  }
}

TEST(FbxMesh, CornersWeldOnTheirAttributeIndices) {
  // Two quads sharing the edge 1-2; normals per control point, then per
  // corner: in corner order (welded by mesh index alone) and in reverse
  // order (welded through the key map), which must give the same vertices.
  const std::vector<fbx::Vec3> points{{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}, {2, 0, 0}, {2, 1, 0}};
  const std::vector<std::vector<std::uint32_t>> faces{{0, 1, 2, 3}, {1, 4, 5, 2}};
  std::vector<std::vector<std::uint32_t>> hard_indices;
  std::vector<std::vector<Vec3f>> hard_positions;
  for (const int normals : {0, 1, 2}) {
    const bool hard = normals != 0;
    fbx::Mesh m = polygons(points, faces);
    // Starts as a copy of the control point indices, which the first pass keeps. The two quads
    // then agree at both ends of the shared edge, and 8 corners weld into 6 vertices.
    std::vector<std::uint32_t> normal_index(m.vertex_indices.begin(), m.vertex_indices.end());
    // Each corner gets a normal index of its own, i or 7 - i. The eight normals are all equal in
    // value, so the expected 8 vertices show that welding compares indices, not values.
    for (std::uint32_t i = 0; i < normal_index.size() && hard; ++i)
      normal_index[i] = normals == 1 ? i : static_cast<std::uint32_t>(normal_index.size()) - 1 - i;
    m.vertex_normal = attribute(m, m.storage->normals, std::vector<fbx::Vec3>(8, {0, 0, 1}), normal_index);
    m.vertex_uv =
        attribute(m, m.storage->uvs.emplace_back(), {{0.25, 0.25}}, std::vector<std::uint32_t>(8, 0));
    const fbx::Scene s = scene_of(std::move(m));
    const auto c = convert(s);
    ASSERT_TRUE(c->result) << c->result.error().text;
    const Primitive& p = c->result->mesh.primitives.at(0);
    EXPECT_EQ(p.positions.size(), hard ? 8u : 6u);
    EXPECT_EQ(p.indices.size(), 12u);
    ASSERT_EQ(p.uv_sets.size(), 1u);
    // V is flipped on the way: 1 - 0.25 = 0.75, while U is unchanged.
    EXPECT_EQ(p.uv_sets[0][0], (Vec2f{0.25f, 0.75f}));
    EXPECT_FALSE(p.colours);
    EXPECT_FALSE(p.joints);
    EXPECT_FALSE(p.material);
    EXPECT_FALSE(c->result->recentred);
    if (hard) {
      hard_indices.push_back(p.indices);
      hard_positions.push_back(p.positions);
    }
  }
  // Compares the two hard passes, whose normal indices run in opposite directions. Vertex
  // numbering must follow the corners and not the order of the attribute indices.
  EXPECT_EQ(hard_indices[0], hard_indices[1]);
  EXPECT_EQ(hard_positions[0], hard_positions[1]);
  const fbx::Scene single = scene_of(quad());
  const auto c = convert(single);
  ASSERT_TRUE(c->result);
  EXPECT_EQ(c->result->mesh.primitives[0].positions.size(), 4u);
  EXPECT_EQ(c->result->mesh.primitives[0].indices.size(), 6u);
  EXPECT_FALSE(c->result->mesh.primitives[0].normals);
  EXPECT_EQ(c->result->mesh.name, "Shape");
}

TEST(FbxMesh, AtMostFourUvSetsOfThoseThatExist) {
  fbx::Mesh m = quad();
  for (int k = 0; k < 6; ++k) {
    fbx::UvSet& set = m.uv_sets.emplace_back();
    set.name = "set";
    // This set still takes one of the four places. Of the first four, three have values, so three
    // come out; sets 4 and 5 are not moved up to fill the gap.
    if (k == 1) continue;  // named, without values
    set.vertex_uv =
        attribute(m, m.storage->uvs.emplace_back(), {{k * 0.125, 0}}, std::vector<std::uint32_t>(4, 0));
  }
  const fbx::Scene s = scene_of(std::move(m));
  const auto c = convert(s);
  ASSERT_TRUE(c->result);
  const Primitive& p = c->result->mesh.primitives[0];
  ASSERT_EQ(p.uv_sets.size(), 3u);
  // U is k * 0.125, so 0.25 identifies k = 2: the empty set is skipped and the later ones close
  // ranks.
  EXPECT_EQ(p.uv_sets[1][0][0], 0.25f);  // the third set
  const auto notes = notes_of(c->ctx, NoteCode::uv_set);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].detail, "6 UV sets; the first 4 kept");
  EXPECT_EQ(notes[0].subject, "Shape");
}

TEST(FbxMesh, MaterialPartsHolesAndDroppedFaces) {
  fbx::Mesh m =
      polygons({{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}}, {{0, 1, 2}, {0, 2, 3}, {0, 1}, {3}, {1, 2, 3}});
  // Part 0: face 0; part 3: face 1, a hole; part 1: the line and the point.
  m.material_parts.clear();
  m.material_parts.push_back({0, 1, 1, {0}});
  m.material_parts.push_back({3, 1, 1, {1}});
  m.material_parts.push_back({1, 2, 0, {2, 3}});
  m.material_parts.push_back({2, 1, 1, {4}});
  // Faces 2 to 4 have no entry. They must count as solid, without a read past the end of the list.
  m.face_hole = {0, 1};  // shorter than the face list
  m.num_line_faces = 1;
  m.num_point_faces = 1;
  m.subdivision_display_mode = fbx::SubdivisionDisplayMode::smooth;
  m.subdivision_preview_levels = 2;
  const fbx::Scene s = scene_of(std::move(m));
  const auto c = convert(s, {7, 8, 9});
  ASSERT_TRUE(c->result) << c->result.error().text;
  const auto& prims = c->result->mesh.primitives;
  // Four parts give three primitives. The part with no triangles yields none, whereas the part
  // holding only the hole still yields one, with no vertices.
  ASSERT_EQ(prims.size(), 3u);
  EXPECT_EQ(prims[0].material, Index{7});
  EXPECT_EQ(prims[0].indices.size(), 3u);
  EXPECT_FALSE(prims[1].material);  // part 3 of three slots
  EXPECT_TRUE(prims[1].positions.empty());
  // The last part names slot 2, and the third entry of the list 7, 8, 9 is 9.
  EXPECT_EQ(prims[2].material, Index{9});
  EXPECT_EQ(notes_of(c->ctx, NoteCode::point_or_line_faces).at(0).detail, "2 faces dropped");
  EXPECT_EQ(notes_of(c->ctx, NoteCode::subdivision).at(0).detail, "control cage drawn without subdivision");

  fbx::Mesh bad = quad();
  // The quad has just face 0, so index 1 points past the end. That is an error for the whole mesh,
  // not a face to skip.
  bad.material_parts[0].face_indices = {0, 1};
  const fbx::Scene sb = scene_of(std::move(bad));
  const auto failed = convert(sb);
  ASSERT_FALSE(failed->result);
  EXPECT_EQ(failed->result.error(), DecodeFailure::corrupt("FBX face out of range"));
}

TEST(FbxMesh, NonFiniteTrianglesAreDropped) {
  fbx::Mesh m = polygons({{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {kNaN, 1, 0}, {kInf, 0, 0}},
                         {{0, 1, 2}, {0, 2, 3}, {0, 1, 4}});
  const fbx::Scene s = scene_of(std::move(m));
  const auto c = convert(s);
  ASSERT_TRUE(c->result);
  const Primitive& p = c->result->mesh.primitives[0];
  EXPECT_EQ(p.indices.size(), 3u);
  // Points 3 and 4 leave along with their triangles. Vertices that only dropped triangles used
  // must not remain, or they would carry NaN and infinity into the result.
  EXPECT_EQ(p.positions.size(), 3u);
  EXPECT_EQ(notes_of(c->ctx, NoteCode::non_finite_dropped).at(0).detail,
            "2 triangles with NaN or infinite coordinates dropped");
}

// A skinned triangle: control point v has the influences of `weights[v]`
// as (cluster, weight); clusters bind to nodes 1.. of a chain of nodes.
fbx::Scene skinned(const std::vector<std::vector<fbx::SkinWeight>>& weights, std::uint32_t clusters,
                   const std::vector<std::uint32_t>& bone_parent = {}) {
  fbx::Mesh m = polygons({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {{0, 1, 2}});
  // Index of the one deformer added below; the scene has no other.
  m.skin_deformers = {0};
  fbx::Scene s = scene_of(std::move(m));
  fbx::SkinDeformer& d = s.skin_deformers.emplace_back();
  for (const auto& list : weights) {
    // The start is the number of weights stored so far, so it must be read before this vertex's
    // own are appended. A vertex with an empty list gets a count of 0.
    d.vertices.push_back(
        {static_cast<std::uint32_t>(d.weights.size()), static_cast<std::uint32_t>(list.size())});
    d.weights.insert(d.weights.end(), list.begin(), list.end());
  }
  s.nodes.emplace_back();  // the root
  for (std::uint32_t c = 0; c < clusters; ++c) {
    fbx::Node& bone = s.nodes.emplace_back();
    // Bones without an entry hang directly under the root, node 0. Cluster c always binds to node
    // c + 1, so the values in bone_parent are node numbers, not cluster numbers.
    bone.parent = c < bone_parent.size() ? bone_parent[c] : 0;
    s.skin_clusters.emplace_back().bone_node = c + 1;
    d.clusters.push_back(c);
  }
  return s;
}

TEST(FbxSkin, InfluencesPerVertex) {
  // The first vertex names cluster 2 twice, and 0.5 + 0.25 merge into 0.75. The second has six
  // influences: 0.6, 0.5, 0.4 and 0.3 survive, strongest first, and are divided by their sum of
  // 1.8. The third has only a zero and a negative weight, neither of which counts.
  const fbx::Scene s = skinned({{{2, 0.5}, {2, 0.25}, {5, 0.25}},
                                {{0, 0.1}, {1, 0.2}, {2, 0.3}, {3, 0.4}, {4, 0.5}, {5, 0.6}},
                                {{1, 0}, {3, -1}}},
                               6);
  const auto c = convert(s);
  ASSERT_TRUE(c->result) << c->result.error().text;
  const Primitive& p = c->result->mesh.primitives[0];
  ASSERT_TRUE(p.joints && p.weights);
  EXPECT_EQ((*p.joints)[0], (Joints4{2, 5, 0, 0}));
  EXPECT_EQ((*p.weights)[0], (Vec4f{0.75f, 0.25f, 0, 0}));
  EXPECT_EQ((*p.joints)[1], (Joints4{5, 4, 3, 2}));
  EXPECT_NEAR((*p.weights)[1][0], 0.6 / 1.8, 1e-6);
  // Nothing usable: bound wholly to the first root cluster.
  EXPECT_EQ((*p.joints)[2], (Joints4{0, 0, 0, 0}));
  EXPECT_EQ((*p.weights)[2], (Vec4f{1, 0, 0, 0}));
  const auto notes = notes_of(c->ctx, NoteCode::skin_influences);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].detail, "1 vertices had more than 4 influences; the 4 strongest kept");
}

TEST(FbxSkin, UnweightedVerticesBindToTheSkeletonRoot) {
  // Clusters: 0 spine (child of hips), 1 head (child of spine), 2 hips
  // (child of a node no cluster uses, node 4).
  fbx::Scene s = skinned({{}, {}, {}}, 3, {3, 1, 4});
  s.nodes.emplace_back();  // node 4, under the root
  const auto c = convert(s);
  ASSERT_TRUE(c->result) << c->result.error().text;
  for (const Joints4& j : *c->result->mesh.primitives[0].joints) EXPECT_EQ(j, (Joints4{2, 0, 0, 0}));
}

TEST(FbxSkin, ClusterPast65535IsCorrupt) {
  // One more than 16 bits can hold. Cut down to that width it would become 0 and bind the vertex
  // to the wrong bone unnoticed, so an error is expected.
  const fbx::Scene s = skinned({{{65536, 1}}, {}, {}}, 1);
  const auto c = convert(s);
  ASSERT_FALSE(c->result);
  EXPECT_EQ(c->result.error(), DecodeFailure::corrupt("skin cluster out of range"));
}

// Adds a blend channel to the scene's mesh.
fbx::BlendChannel& add_channel(fbx::Scene& s, std::string_view name, double weight) {
  // The first call creates the deformer and ties it to the mesh; later calls only add channels to
  // it.
  if (s.blend_deformers.empty()) {
    s.blend_deformers.emplace_back();
    s.meshes[0].blend_deformers = {0};
  }
  // Must come before the channel is added, while the size still equals its index. The id further
  // down uses the size afterwards, so ids start at 101.
  s.blend_deformers[0].channels.push_back(static_cast<std::uint32_t>(s.blend_channels.size()));
  fbx::BlendChannel& c = s.blend_channels.emplace_back();
  c.name = name;
  c.weight = weight;
  c.element_id = 100 + static_cast<std::uint32_t>(s.blend_channels.size());
  return c;
}

// Offsets and normals run parallel to the vertex list. Leaving normals out makes a shape that
// moves positions only. The index returned is what channels and keyframes refer to.
std::uint32_t add_shape(fbx::Scene& s, std::vector<std::uint32_t> vertices, std::vector<fbx::Vec3> offsets,
                        std::vector<fbx::Vec3> normals = {}) {
  fbx::BlendShape& shape = s.blend_shapes.emplace_back();
  shape.offset_vertices.assign(vertices.begin(), vertices.end());
  shape.position_offsets.assign(offsets.begin(), offsets.end());
  shape.normal_offsets.assign(normals.begin(), normals.end());
  return static_cast<std::uint32_t>(s.blend_shapes.size() - 1);
}

TEST(FbxBlend, ChannelsBecomeMorphTargets) {
  fbx::Scene s = scene_of(quad());
  // Moves control point 1, which the full shape leaves alone. A zero delta there later proves that
  // the in-between was not mixed in.
  const std::uint32_t half = add_shape(s, {1}, {{0, 0, 5}}, {{0, 0, 0}});
  const std::uint32_t full = add_shape(s, {0, 2}, {{0, 0, 1}, {0, 0, 2}}, {{0, 1, 0}, {-0.0, 0, 0}});
  const std::uint32_t only = add_shape(s, {3}, {{1, 0, 0}});
  // In-betweens at 0.5 and 1.0 without a full-weight shape: the 1.0 one.
  fbx::BlendChannel& smile = add_channel(s, "Smile", 1.5);
  smile.keyframes = {{half, 0.5}, {full, 1.0}};
  add_channel(s, "Flat", -2).target_shape = only;
  // No shape and no usable weight. The target is kept with zero deltas, so that targets, names,
  // weights and channel ids stay aligned by position.
  add_channel(s, "Nothing", kNaN);
  const auto c = convert(s);
  ASSERT_TRUE(c->result) << c->result.error().text;
  const FbxMeshResult& r = *c->result;
  EXPECT_EQ(r.mesh.target_names, (std::vector<std::string>{"Smile", "Flat", "Nothing"}));
  // Weights are limited to the range -1 to 1, so 1.5 becomes 1 and -2 becomes -1. NaN becomes 0.
  EXPECT_EQ(r.mesh.weights, (std::vector<float>{1, -1, 0}));
  EXPECT_EQ(r.channel_ids, (std::vector<std::uint32_t>{101, 102, 103}));
  const Primitive& p = r.mesh.primitives[0];
  ASSERT_EQ(p.morph_targets.size(), 3u);
  // The vertex of control point k of the quad, found by its position.
  auto at = [&](std::uint32_t k) {
    const Vec3f corner[4] = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}};
    for (std::size_t v = 0; v < p.positions.size(); ++v)
      if (p.positions[v] == corner[k]) return v;
    ADD_FAILURE() << "no vertex for control point " << k;
    // Spelled as std::size_t so that both returns give the lambda the same type. The failure is
    // already recorded above, and index 0 just lets the test finish.
    return std::size_t{0};
  };
  EXPECT_EQ((*p.morph_targets[0].positions)[at(0)], (Vec3f{0, 0, 1}));
  EXPECT_EQ((*p.morph_targets[0].positions)[at(1)], (Vec3f{0, 0, 0}));
  EXPECT_EQ((*p.morph_targets[0].positions)[at(2)], (Vec3f{0, 0, 2}));
  ASSERT_TRUE(p.morph_targets[0].normals);
  EXPECT_EQ((*p.morph_targets[0].normals)[at(0)], (Vec3f{0, 1, 0}));
  // Positions only: no normal deltas; no shape: zero deltas kept.
  EXPECT_FALSE(p.morph_targets[1].normals);
  EXPECT_EQ((*p.morph_targets[1].positions)[at(3)], (Vec3f{1, 0, 0}));
  ASSERT_TRUE(p.morph_targets[2].positions);
  EXPECT_EQ(p.morph_targets[2].positions->size(), 4u);
  const auto notes = notes_of(c->ctx, NoteCode::blend_shape_inbetween);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].subject, "Smile");
  EXPECT_EQ(notes[0].detail, "in-between shapes reduced to the full-weight shape");
}

}  // namespace
}  // namespace rovuvirod::scene::fbx_in
