// The writer's files against oracles written by others: the Khronos validator
// on every file, the reference meshopt decoder on every compressed view
// (compared with the plain file of the same scene), and assimp on the plain
// files.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <fstream>
#include <memory>
#include <numbers>

#include "glb_out/glb_out.h"
#include "glb_test_util.h"
#include "rovuvirod/testing/oracle.h"
#include "rovuvirod/testing/process.h"
#include "rovuvirod/testing/temp_dir.h"
#include "scene_test_util.h"

namespace rovuvirod::scene {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const std::string kScripts = ROVUVIROD_SOURCE_ROOT "/scene/tests/scripts";

// Reads the PNG fixture as well as the written GLB files. A missing file gives empty bytes, not an
// error.
Bytes read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// A quad with everything a lit, normal-mapped, textured primitive carries.
Primitive textured_quad() {
  Primitive p;
  p.positions = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}};
  p.normals = std::vector<Vec3f>(4, Vec3f{0, 0, 1});
  // w is -1, the mirrored handedness; the clean scene of the checker's test uses +1.
  p.tangents = std::vector<Vec4f>(4, Vec4f{1, 0, 0, -1});
  // Set 1 runs from -0.5 to 3.25, outside the range an unsigned normalised format can hold, so a
  // compressed file that packed it that way would not match the plain one.
  p.uv_sets = {{{0, 0}, {1, 0}, {1, 1}, {0, 1}}, {{-0.5f, 0}, {2.5f, 0}, {2.5f, 3.25f}, {0, 3.25f}}};
  p.colours = std::vector<Vec4f>{{1, 0, 0, 1}, {0, 1, 0, 0.5f}, {0, 0, 1, 1}, {0.2f, 0.3f, 0.4f, 1}};
  // Two triangles over four shared vertices: the counts expected from assimp are 2 faces and 4
  // vertices.
  p.indices = {0, 1, 2, 0, 2, 3};
  p.material = 0;
  return p;
}

Scene textured_scene() {
  Scene s = test::mesh_scene({textured_quad()});
  // The values are given by position, so they must follow the order of Image's fields; a field
  // added in the middle shifts the rest.
  s.images.push_back(Image{std::nullopt,
                           "textures/red_green.png",
                           {ImageSource::Encoded{read_file(ROVUVIROD_TEST_DATA "/glb/red_green_2x2.png")}},
                           "resolved",
                           "",
                           false,
                           0});
  s.textures.push_back(Texture{0, 9729, 9987});
  Material m;
  m.name = "painted";
  m.base_colour_texture = TextureRef{0, 0, UvTransform{{0.5f, 0}, 0.25f, {2, 2}, std::nullopt}};
  m.normal_texture = TextureRef{0};
  m.emissive_strength = 2;
  m.clearcoat = Clearcoat{0.5f, TextureRef{0}, 0.1f, std::nullopt, std::nullopt};
  m.sheen = Sheen{{0.1f, 0.2f, 0.3f}, std::nullopt, 0.5f, std::nullopt};
  m.specular = Specular{0.5f, std::nullopt, {1, 1, 1}, std::nullopt};
  s.materials.push_back(m);
  // Becomes material 1. The quad uses material 0, so no primitive reads this one.
  Material unlit;
  unlit.unlit = true;
  unlit.alpha_mode = AlphaMode::mask;
  s.materials.push_back(unlit);
  Node camera_node = test::translated({0, 0, 5});
  // Names camera 0 before it exists; the index becomes valid when the first camera is pushed
  // below.
  camera_node.camera = 0;
  test::add_node(s, camera_node);
  Camera camera;
  camera.focal_length_mm = 35;
  camera.projection = Perspective{0.8, 1.5, 0.1, 100};
  s.cameras.push_back(camera);
  // Five bytes, not a multiple of four, so whatever follows in the buffer cannot simply start
  // where they end. The decoder test counts this view among the uncompressed ones.
  s.attachments.push_back({"collisionGrid", {9, 8, 7, 6, 5}});
  s.origin_offset = Vec3d{100, 0, -3};
  return s;
}

// A 256 × 256 grid: 65536 vertices, so its indices are 32-bit in both modes.
Scene grid_scene() {
  // The highest index is 65535, the one value glTF keeps out of 16-bit indices. One row fewer
  // would fit them and the 32-bit path would go untested.
  constexpr std::uint32_t n = 256;
  Primitive p;
  for (std::uint32_t y = 0; y < n; ++y)
    for (std::uint32_t x = 0; x < n; ++x) {
      const float h =
          0.25f * std::sin(0.1f * static_cast<float>(x)) * std::cos(0.07f * static_cast<float>(y));
      p.positions.push_back({static_cast<float>(x) * 0.01f, h, static_cast<float>(y) * -0.01f});
      // Makes the set on the first pass and changes nothing on later ones.
      p.uv_sets.resize(1);
      // Divides by 255, not 256, so the last row and column land on exactly 1.
      p.uv_sets[0].push_back({static_cast<float>(x) / (n - 1), static_cast<float>(y) / (n - 1)});
    }
  p.normals = std::vector<Vec3f>(p.positions.size(), Vec3f{0, 1, 0});
  // Stops one short in both directions, as each cell needs a right and a next-row neighbour: 255 ×
  // 255 cells of two triangles are 130050 faces.
  for (std::uint32_t y = 0; y + 1 < n; ++y)
    for (std::uint32_t x = 0; x + 1 < n; ++x) {
      // For x = 2, y = 1 this is 258, and the cell becomes 258, 514, 259 and 259, 514, 515.
      const std::uint32_t i = y * n + x;
      p.indices.insert(p.indices.end(), {i, i + n, i + 1, i + 1, i + n, i + n + 1});
    }
  return test::mesh_scene({std::move(p)});
}

// Skin, morph targets, every channel kind, GPU instances and a points mesh.
Scene animated_scene() {
  Scene s;
  // The order of the add_node calls fixes the numbers that the channels below use: root 0, skinned
  // mesh 1, joints 2 to 5, instanced points 6. A node added in between would send the channels to
  // the wrong targets.
  const Index root = test::add_node(s, Node{});
  Primitive p = test::triangle_primitive({0, 0, 0}, {1, 0, 0}, {0, 1, 0});
  p.normals = std::vector<Vec3f>(3, Vec3f{0, 0, 1});
  // Four different joints per vertex, even where a weight is zero, so no vertex names a joint
  // twice.
  p.joints = std::vector<Joints4>{{0, 1, 2, 3}, {1, 0, 2, 3}, {0, 1, 2, 3}};
  p.weights = std::vector<Vec4f>{{0.5f, 0.5f, 0, 0}, {1, 0, 0, 0}, {0.25f, 0.25f, 0.25f, 0.25f}};
  MorphTarget target;
  // The deltas are powers of two, which floats hold exactly.
  target.positions = std::vector<Vec3f>{{0, 0, 0.5f}, {0, 0, -0.25f}, {0.125f, 0, 0}};
  target.normals = std::vector<Vec3f>(3, Vec3f{0, 0.0625f, 0});
  p.morph_targets = {target, target};
  // Two targets, so two default weights and two names; the weights channel likewise needs two
  // values per key.
  s.meshes.push_back(Mesh{"skinned", {p}, {0.5f, 0.25f}, {"up", "down"}});
  Node skinned;
  skinned.mesh = 0;
  skinned.skin = 0;
  test::add_node(s, skinned, root);
  Skin skin;
  skin.name = "rig";
  skin.skeleton = root;
  for (int j = 0; j < 4; ++j) {
    Node joint = test::translated({0.25 * j, 0, 0});
    skin.joints.push_back(test::add_node(s, joint, root));
    Mat4d m = kIdentity4;
    // Element 12 is the x translation. Joint 2 stands at 0.5, so its inverse bind moves by -0.5.
    m[12] = -0.25 * j;
    skin.inverse_binds.push_back(m);
  }
  s.skins.push_back(skin);

  // No indices: each of the three points counts as a face, and only once, however many instances
  // the node draws.
  s.meshes.push_back(Mesh{"points", {test::points_primitive({{0, 0, 0}, {1, 2, 3}, {-1, 0.5f, 2}})}, {}, {}});
  s.meshes[1].primitives[0].colours = std::vector<Vec4f>(3, Vec4f{0.5f, 0.25f, 1, 1});
  Node instanced;
  instanced.mesh = 1;
  // Sine and cosine of 45°, so (0, half, 0, half) is a unit quaternion for a quarter turn about Y.
  const double half = std::numbers::sqrt2 / 2;
  instanced.rotation = {0, half, 0, half};
  instanced.set_instances(
      Instances{{{0, 0, 0}, {5, 0, 0}, {0, 5, -2}},
                {{0, 0, 0, 1}, {0, static_cast<float>(half), 0, static_cast<float>(half)}, {1, 0, 0, 0}},
                {{1, 1, 1}, {2, 2, 2}, {0.5f, 1, 3}}});
  test::add_node(s, instanced);

  using test::channel;
  const std::vector<float> unit_quats = {0, 0, 0, 1, 0, static_cast<float>(half), 0, static_cast<float>(half),
                                         0, 0, 0, 1};
  // A cubic spline stores an in-tangent, a value and an out-tangent per key: 3 keys × 3
  // quaternions × 4 floats = 36 values for the three times.
  std::vector<float> cubic;
  for (int k = 0; k < 3 * 3; ++k) cubic.insert(cubic.end(), {0, 0, 0, 1});
  Animation clip{"clip",
                 {channel(2, ChannelPath::translation, Interpolation::linear, {0, 0.5f, 1},
                          {0, 0, 0, 1, 2, 3, -1, 0.1f, 7}),
                  channel(3, ChannelPath::rotation, Interpolation::linear, {0, 1, 2}, unit_quats),
                  channel(4, ChannelPath::rotation, Interpolation::cubic_spline, {0, 1, 2}, cubic),
                  channel(5, ChannelPath::scale, Interpolation::step, {0, 2}, {1, 1, 1, 2, 2, 0.5f}),
                  channel(1, ChannelPath::weights, Interpolation::linear, {0, 1}, {0, 1, 1, 0})},
                 30.0,
                 24.0};
  // glTF wants at least one channel in an animation, so the empty clip cannot be written as it
  // stands. The default index 1 counts it, so it means "clip" in the scene's own numbering.
  s.animations = {Animation{"empty", {}, std::nullopt, std::nullopt}, clip};
  s.default_animation = 1;
  return s;
}

Scene splat_scene() {
  Scene s;
  SplatCloud cloud =
      test::splat_cloud({{0, 0, 0}, {1, 0.5f, -2}, {-3, 2, 0.25f}, {0.1f, 0.2f, 0.3f}}, 0.02f, 0.9f);
  // One splat spans 0.0001 to 2, so a format with one fixed step for all scales would lose the
  // small one.
  cloud.scales[1] = {0.5f, 1e-4f, 2};
  cloud.rotations[2] = {0.5f, 0.5f, 0.5f, 0.5f};
  cloud.opacities = {0.1f, 0.5f, 1, 0.75f};
  // Sixteen coefficients make degree 3 (1 + 3 + 5 + 7), each with one colour for each of the four
  // splats. The first is then replaced by values of its own.
  cloud.sh.assign(
      16, std::vector<Vec3f>{{0.1f, -0.2f, 0.3f}, {1.5f, 0, -1.5f}, {0, 0, 0}, {-0.01f, 0.02f, 0.003f}});
  cloud.sh[0] = {{0, 0, 0}, {1, -1, 0.5f}, {2, 2, 2}, {-0.3f, 0.1f, 0}};
  cloud.antialiased = true;
  s.splat_clouds.push_back(cloud);
  Node n;
  n.splat_cloud = 0;
  test::add_node(s, n);
  return s;
}

// Every scene in both modes, written once for the suite.
class GlbOracles : public ::testing::Test {
 protected:
  // The counts come from the scene, not from the files, so assimp's figures are held against a
  // source the writer had no part in.
  struct Pair {
    std::string name;
    std::string plain;
    std::string compressed;
    std::uint64_t vertices = 0;  // of the meshes, each counted once
    std::uint64_t faces = 0;     // triangles, and points of points primitives
  };

  // Runs once before the first test. The list is static and outlives a run of the suite, so it is
  // cleared here in case the suite is repeated in the same process.
  static void SetUpTestSuite() {
    dir_ = std::make_unique<test_support::TempDir>();
    pairs_.clear();
    const struct {
      const char* name;
      Scene scene;
      bool render;  // plain through the render recipe, with its profile check
    } scenes[] = {{"textured", textured_scene(), true},
                  {"grid", grid_scene(), true},
                  {"animated", animated_scene(), false},
                  {"splats", splat_scene(), true}};
    for (const auto& s : scenes) {
      // The animated scene goes round the recipe because the render profile refuses skins,
      // animations and morph targets.
      const auto plain =
          s.render ? glb_out::write_glb(s.scene, job::Recipe::render, json{{"kind", s.name}})
                   : glb_out::write_glb_mode(s.scene, glb_out::GlbMode::plain, json{{"kind", s.name}});
      const auto compressed = glb_out::write_glb(s.scene, job::Recipe::review, json{{"kind", s.name}});
      ASSERT_TRUE(plain && compressed) << s.name;
      Pair pair{s.name, (*dir_ / (std::string(s.name) + ".plain.glb")).string(),
                (*dir_ / (std::string(s.name) + ".compressed.glb")).string()};
      std::ofstream(pair.plain, std::ios::binary)
          .write(reinterpret_cast<const char*>(plain->data()), plain->size());
      std::ofstream(pair.compressed, std::ios::binary)
          .write(reinterpret_cast<const char*>(compressed->data()), compressed->size());
      // Gives 4 vertices and 2 faces for the quad, 65536 and 130050 for the grid, 6 and 4 for the
      // animated scene. Splat clouds are not meshes and add nothing.
      for (const Mesh& mesh : s.scene.meshes)
        for (const Primitive& p : mesh.primitives) {
          pair.vertices += p.positions.size();
          pair.faces += p.points ? p.positions.size() : p.indices.size() / 3;
        }
      pairs_.push_back(pair);
    }
  }
  static void TearDownTestSuite() { dir_.reset(); }

  // Runs a script on the files and parses what it prints. On failure the result is an empty
  // object, which the size checks in both callers then reject.
  static json run_node(const test_support::NodeOracles& node, const std::string& script,
                       const std::vector<std::string>& files) {
    std::vector<std::string> argv = {node.node, kScripts + "/" + script, node.node_modules};
    argv.insert(argv.end(), files.begin(), files.end());
    auto run = test_support::run_process(argv, "");
    EXPECT_TRUE(run && run->ok()) << (run ? run->err : run.error().message);
    if (!run || !run->ok()) return json::object();
    return json::parse(run->out);
  }

  // Static because each test gets a fixture object of its own, while the files are written only
  // once.
  static inline std::unique_ptr<test_support::TempDir> dir_;
  static inline std::vector<Pair> pairs_;
};

TEST_F(GlbOracles, KhronosValidatorFindsNoErrors) {
  const auto node = test_support::find_node_oracle("gltf-validator");
  if (node.node.empty()) return;
  std::vector<std::string> files;
  for (const Pair& p : pairs_) files.insert(files.end(), {p.plain, p.compressed});
  const json reports = run_node(node, "validate_glb.cjs", files);
  // Without this a run that reported on too few files could pass as free of errors.
  ASSERT_EQ(reports.size(), files.size());
  std::size_t allowed_errors = 0;
  for (const auto& [file, report] : reports.items()) {
    for (const json& error : report["errors"]) {
      // These errors are tolerated but counted, so the total below fails if an attribute goes
      // missing or an extra one appears.
      if (test::is_splat_attribute_error(error)) {
        ++allowed_errors;
        continue;
      }
      ADD_FAILURE() << file << ": " << error.dump();
    }
  }
  // Both splat files name all their splatting attributes: 3 + 16 each.
  EXPECT_EQ(allowed_errors, 2u * 19u);
}

TEST_F(GlbOracles, ReferenceDecoderReadsWhatThePlainFileHolds) {
  const auto node = test_support::find_node_oracle("meshoptimizer");
  if (node.node.empty()) return;
  std::vector<std::string> files;
  // The order matters: each plain file is followed by its compressed one. The script returns one
  // result per couple, keyed by the compressed path.
  for (const Pair& p : pairs_) files.insert(files.end(), {p.plain, p.compressed});
  const json results = run_node(node, "decode_compare.cjs", files);
  ASSERT_EQ(results.size(), pairs_.size());
  for (const Pair& p : pairs_) {
    const json& r = results[p.compressed];
    EXPECT_EQ(r["mismatches"], json::array()) << p.name;
    // Every view except attachments and images was compressed and decoded.
    const auto glb = read_file(p.compressed);
    // The JSON chunk's length is at byte 12, lowest byte first. Its text starts at byte 20, after
    // the 12-byte file header and the 8-byte chunk header.
    const std::uint32_t json_length = glb[12] | glb[13] << 8 | glb[14] << 16 | glb[15] << 24;
    const json doc = json::parse(std::string(glb.begin() + 20, glb.begin() + 20 + json_length));
    // For the textured scene this is one image and one attachment, so two views may stay
    // uncompressed.
    const std::size_t plain_views = doc.value("images", json::array()).size() +
                                    doc["scenes"][0]["extras"].value("attachments", json::object()).size();
    EXPECT_EQ(r["views"], doc["bufferViews"].size() - plain_views) << p.name;
    // Only the splats' fallback colour has no plain counterpart.
    const json unpaired =
        p.name == "splats" ? json{"meshes/0/primitives/0/attributes/COLOR_0"} : json::array();
    EXPECT_EQ(r["unpaired"], unpaired) << p.name;
    // Compared and unpaired accessors must add up to all of them, so the script cannot pass by
    // skipping one.
    EXPECT_EQ(r["accessors"].get<std::size_t>() + unpaired.size(), doc["accessors"].size()) << p.name;
  }
}

TEST_F(GlbOracles, AssimpReadsThePlainFiles) {
  ROVU_REQUIRE_ORACLE(assimp, "assimp");
  for (const Pair& p : pairs_) {
    if (p.name == "splats") continue;  // assimp reads no Gaussian splats
    auto run = test_support::run_process({assimp, "info", p.plain}, "");
    ASSERT_TRUE(run.has_value());
    EXPECT_TRUE(run->ok()) << p.name << "\n" << run->out << run->err;
    // Finds the label only at the start of a line and reads the number after the colon; stoull
    // skips the spaces. A missing label gives no value, so the comparison fails instead of
    // throwing.
    const auto figure = [&](const std::string& label) -> std::optional<std::uint64_t> {
      const std::size_t at = run->out.find("\n" + label + ":");
      if (at == std::string::npos) return std::nullopt;
      return std::stoull(run->out.substr(at + label.size() + 2));
    };
    EXPECT_EQ(figure("Vertices"), p.vertices) << p.name;
    EXPECT_EQ(figure("Faces"), p.faces) << p.name;
  }
}

}  // namespace
}  // namespace rovuvirod::scene
