// The real rovuvirod-scene on the FBX and OBJ files Blender 3.4 wrote
// (platform/fbx/tests/data/blender), compared with what Blender itself
// reported for the same scenes (expected.json, Blender's Z-up space): world
// places of nodes and of the camera's view, every world vertex, and the skin
// weights of every vertex by joint name.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <meshoptimizer.h>
#include <unistd.h>
#include <zlib.h>

#include <array>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "glb_test_util.h"
#include "program_test_util.h"
#include "rovuvirod/testing/fbx_records.h"
#include "rovuvirod/testing/process.h"
#include "rovuvirod/testing/temp_dir.h"

namespace rovuvirod::scene {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::TempDir;

using program_test::kProgram;
const fs::path kData = fs::path(ROVUVIROD_SOURCE_ROOT) / "platform/fbx/tests/data/blender";
// Largest distance, in scene units, at which two points count as the same. It absorbs float
// rounding and has to stay well below the spacing of the fixtures' vertices, or neighbours would
// match each other.
constexpr double kTol = 1e-4;

using V3 = std::array<double, 3>;
using M4 = std::array<double, 16>;  // column-major

// Parsed on the first call and kept for the whole process, so references into it stay valid in
// every test.
const json& expected() {
  static const json j = json::parse(std::ifstream(kData / "expected.json"));
  return j;
}

// Blender's Z-up space in the converter's Y-up one.
V3 y_up(const json& v) {
  // Maps (x, y, z) to (x, z, -y), so (1, 2, 3) becomes (1, 3, -2). This is a pure rotation about
  // X, so it serves for directions as well as for points.
  return {v[0].get<double>(), v[2].get<double>(), -v[1].get<double>()};
}

// A file that cannot be opened gives an empty result, not an error.
Bytes read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Converts one fixture (and its material library) with the given recipe;
// the parsed GLB.
struct Converted {
  // Stays -1 if the program could not be run. The GLB is filled in only for exit status 0.
  int status = -1;
  json report;
  test::ParsedGlb glb;
};

// Runs the program as a child process: the job goes in as JSON on standard input, the source is
// descriptor 3, the output 4 and the optional material library 5. The report is read from its
// standard output. Failures to open or start are recorded without ending the test, so callers
// still check the status.
Converted run_converter(const TempDir& dir, const fs::path& folder, const std::string& name,
                        const std::string& family, const std::string& emit,
                        const std::optional<std::string>& mtl = std::nullopt,
                        std::uint64_t memory_limit = 2147483648) {
  json deps = json::array();
  // The slot number must be the descriptor under which the library is passed below.
  if (mtl) deps.push_back({{"slot", 5}, {"role", "material_library"}, {"reference", *mtl}});
  const json job = program_test::program_job(family, name, emit, deps, memory_limit);
  // The recipe is part of the name, so converting one fixture with both recipes in the same
  // directory keeps the two outputs apart.
  const fs::path glb = dir / (name + "." + emit + ".glb");
  test_support::ProcessOptions options;
  options.stdin_bytes = job.dump();
  // Each pair is the descriptor opened here and the number it gets in the child.
  options.fds = {{::open((folder / name).c_str(), O_RDONLY | O_CLOEXEC), 3},
                 {::open(glb.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644), 4}};
  if (mtl) options.fds.push_back({::open((folder / *mtl).c_str(), O_RDONLY | O_CLOEXEC), 5});
  for (const auto& [fd, slot] : options.fds) EXPECT_GE(fd, 0) << name;
  auto run = test_support::run_process({kProgram}, options);
  // Closed only after the child has finished, and on every path, since the early return comes
  // later.
  for (const auto& [fd, slot] : options.fds) ::close(fd);
  Converted out;
  EXPECT_TRUE(run) << name << ": " << (run ? "" : run.error().message);
  if (!run) return out;
  out.status = run->exit_code;
  // With exceptions turned off, output that is not JSON becomes a discarded value, and the
  // caller's status check can still report the case.
  out.report = json::parse(run->out, nullptr, false);
  if (out.status == 0) out.glb = test::parse_glb(read_file(glb));
  return out;
}

// A Blender fixture that must convert.
test::ParsedGlb convert(const TempDir& dir, const std::string& name, const std::string& family,
                        const std::string& emit, const std::optional<std::string>& mtl = std::nullopt) {
  Converted run = run_converter(dir, kData, name, family, emit, mtl);
  // A failed conversion is noted but does not stop the caller, which then gets an empty GLB.
  EXPECT_EQ(run.status, 0) << name << ": " << run.report.dump();
  // The move is explicit because a member of a local variable would otherwise be copied.
  return std::move(run.glb);
}

// Computes a times b, so applied to a point b acts first. Row r of column c is at index 4 * c + r.
M4 multiply(const M4& a, const M4& b) {
  M4 r{};
  for (int c = 0; c < 4; ++c)
    for (int row = 0; row < 4; ++row)
      for (int k = 0; k < 4; ++k) r[4 * c + row] += a[4 * k + row] * b[4 * c + k];
  return r;
}

// Uses the node's matrix if it has one, and otherwise composes translation, rotation and scale,
// with scale applied first. Properties left out take the glTF defaults: no translation, identity
// rotation, unit scale.
M4 local_matrix(const json& node) {
  if (node.contains("matrix")) {
    M4 m{};
    for (int i = 0; i < 16; ++i) m[i] = node["matrix"][i];
    return m;
  }
  const json t = node.value("translation", json{0, 0, 0}), q = node.value("rotation", json{0, 0, 0, 1}),
             s = node.value("scale", json{1, 1, 1});
  const double x = q[0], y = q[1], z = q[2], w = q[3];
  // Stored column by column from the quaternion in x, y, z, w order. For a quarter turn about Z, z
  // and w are both about 0.707, so the first column is (0, 1, 0): the X axis turns to Y.
  const double rot[9] = {1 - 2 * (y * y + z * z), 2 * (x * y + z * w),     2 * (x * z - y * w),
                         2 * (x * y - z * w),     1 - 2 * (x * x + z * z), 2 * (y * z + x * w),
                         2 * (x * z + y * w),     2 * (y * z - x * w),     1 - 2 * (x * x + y * y)};
  M4 m{};
  // Each rotation column is multiplied by the scale of its own axis, which is the product of
  // rotation and scale.
  for (int c = 0; c < 3; ++c)
    for (int row = 0; row < 3; ++row) m[4 * c + row] = rot[3 * c + row] * s[c].get<double>();
  for (int row = 0; row < 3; ++row) m[12 + row] = t[row];
  m[15] = 1;
  return m;
}

// Every node's world matrix.
std::vector<M4> world_matrices(const json& doc) {
  const json& nodes = doc["nodes"];
  // glTF nodes list their children but not their parent, so the links are inverted first.
  std::vector<std::optional<std::size_t>> parent(nodes.size());
  for (std::size_t i = 0; i < nodes.size(); ++i)
    for (const json& c : nodes[i].value("children", json::array())) parent.at(c.get<std::size_t>()) = i;
  std::vector<M4> world(nodes.size());
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    M4 m = local_matrix(nodes[i]);
    // Climbs to the root, putting each ancestor on the left. It ends because glTF nodes form
    // trees, where no node is its own ancestor.
    for (auto at = parent[i]; at; at = parent[*at]) m = multiply(local_matrix(nodes[*at]), m);
    world[i] = m;
  }
  return world;
}

// Returns the first match. Without one it records a failure and returns 0, so the caller carries
// on with the first node and may report further mismatches that follow from this one.
std::size_t node_named(const json& doc, const std::string& name) {
  for (std::size_t i = 0; i < doc["nodes"].size(); ++i)
    if (doc["nodes"][i].value("name", "") == name) return i;
  ADD_FAILURE() << "no node " << name;
  return 0;
}

// Treats p as a point, with an implied fourth coordinate of 1, and ignores the bottom row, so it
// suits affine matrices only.
V3 apply(const M4& m, const V3& p) {
  V3 r;
  for (int row = 0; row < 3; ++row)
    r[row] = m[row] * p[0] + m[4 + row] * p[1] + m[8 + row] * p[2] + m[12 + row];
  return r;
}

double distance(const V3& a, const V3& b) {
  return std::hypot(a[0] - b[0], a[1] - b[1], a[2] - b[2]);
}

// An accessor's components as doubles (normalised integers scaled to [0, 1]);
// compressed views are decoded and their exponential filter undone.
std::vector<std::vector<double>> accessor_values(const test::ParsedGlb& glb, std::size_t accessor) {
  const json& a = glb.document["accessors"][accessor];
  const std::size_t view = a["bufferView"];
  const json& v = glb.document["bufferViews"][view];
  Bytes bytes = test::decoded_view(glb, view);
  const json compression = v.contains("extensions") ? v["extensions"]["EXT_meshopt_compression"] : json();
  // For a compressed view the extension's stride describes the decoded bytes, so it is the one to
  // use.
  std::size_t stride = compression.is_object() ? compression["byteStride"].get<std::size_t>()
                                               : v.value("byteStride", std::size_t{0});
  const std::string filter = compression.is_object() ? compression.value("filter", "NONE") : "NONE";
  const std::size_t count = a["count"];
  // Works in place and leaves ordinary 32-bit floats, which the loop below reads as component type
  // 5126. It must therefore run before any value is read.
  if (filter == "EXPONENTIAL") meshopt_decodeFilterExp(bytes.data(), count, stride);
  EXPECT_TRUE(filter == "NONE" || filter == "EXPONENTIAL") << "filter " << filter;
  const std::map<std::string, int> widths = {{"SCALAR", 1}, {"VEC2", 2}, {"VEC3", 3}, {"VEC4", 4}};
  const int n = widths.at(a["type"]);
  const int type = a["componentType"];
  // 5126 and 5125 are the four-byte types, 5123 and 5122 the two-byte ones; the rest take one
  // byte.
  const std::size_t size = type == 5126 || type == 5125 ? 4 : type == 5123 || type == 5122 ? 2 : 1;
  // No stride means tightly packed elements: a VEC3 of floats advances 12 bytes.
  if (stride == 0) stride = n * size;
  const std::size_t offset = a.value("byteOffset", std::size_t{0});
  const bool normalized = a.value("normalized", false);
  std::vector<std::vector<double>> out(count, std::vector<double>(n));
  for (std::size_t i = 0; i < count; ++i)
    for (int k = 0; k < n; ++k) {
      const std::uint8_t* at = bytes.data() + offset + i * stride + k * size;
      double value = 0;
      if (type == 5126) {
        float f;
        // Copied instead of cast, because the address need not be aligned for the type.
        std::memcpy(&f, at, 4);
        value = f;
      } else if (type == 5123) {
        std::uint16_t u;
        std::memcpy(&u, at, 2);
        value = normalized ? u / 65535.0 : u;
      } else if (type == 5121) {
        value = normalized ? *at / 255.0 : *at;
      } else {
        // Types with a known size but no branch here, such as 5125, fail the test and read as 0.
        ADD_FAILURE() << "component type " << type;
      }
      out[i][k] = value;
    }
  return out;
}

// The world positions of every vertex of the node's mesh.
std::vector<V3> world_vertices(const test::ParsedGlb& glb, std::size_t node) {
  const json& doc = glb.document;
  const M4 world = world_matrices(doc)[node];
  std::vector<V3> out;
  for (const json& p : doc["meshes"][doc["nodes"][node]["mesh"].get<std::size_t>()]["primitives"])
    for (const auto& v : accessor_values(glb, p["attributes"]["POSITION"]))
      out.push_back(apply(world, {v[0], v[1], v[2]}));
  return out;
}

// Every vertex of `got` is one of `want` and every one of `want` is among `got`.
void expect_same_vertex_set(const std::vector<V3>& got, const json& want, const std::string& what) {
  // Compares sets, not lists: order and repeats do not matter, since a converter may split one
  // source vertex where normals or UVs differ. Both directions are needed, the first to find lost
  // vertices and the second to find stray ones.
  std::vector<V3> source;
  for (const json& v : want) source.push_back(y_up(v));
  for (const V3& s : source) {
    bool found = false;
    for (const V3& g : got) found = found || distance(g, s) < kTol;
    EXPECT_TRUE(found) << what << ": source vertex " << s[0] << " " << s[1] << " " << s[2] << " is missing";
  }
  for (const V3& g : got) {
    bool found = false;
    for (const V3& s : source) found = found || distance(g, s) < kTol;
    EXPECT_TRUE(found) << what << ": vertex " << g[0] << " " << g[1] << " " << g[2] << " is not the source's";
  }
}

TEST(FbxConversion, TexturedCubePlacesAndVerticesMatchTheSource) {
  TempDir dir;
  const json& e = expected()["textured"];
  // Both recipes have to keep the places, the vertices and the material.
  for (const std::string emit : {"render", "review"}) {
    const test::ParsedGlb glb = convert(dir, "textured.fbx", "fbx", emit);
    const json& doc = glb.document;
    ASSERT_TRUE(doc.contains("nodes")) << emit;
    const std::vector<M4> world = world_matrices(doc);
    for (const char* name : {"Pivot", "Cube"}) {
      const M4& m = world[node_named(doc, name)];
      const json& b = e["world"][name];
      // The expected matrices are nested rows, so the translation is the last entry of each row;
      // in the column-major world matrix it is at 12 to 14.
      const V3 want = y_up(json{b[0][3], b[1][3], b[2][3]});
      EXPECT_LT(distance({m[12], m[13], m[14]}, want), kTol) << emit << " " << name;
    }
    expect_same_vertex_set(world_vertices(glb, node_named(doc, "Cube")), e["vertices"],
                           "textured.fbx " + emit);
    // Blender's principled values, and its embedded texture, carried.
    const json& material = doc["materials"].at(0)["pbrMetallicRoughness"];
    // glTF lets a factor of 1 be left out, so a missing one is read as 1.
    EXPECT_NEAR(material.value("roughnessFactor", 1.0), e["roughness"].get<double>(), 1e-6) << emit;
    EXPECT_NEAR(material.value("metallicFactor", 1.0), e["metallic"].get<double>(), 1e-6) << emit;
    EXPECT_TRUE(material.contains("baseColorTexture")) << emit;
  }
}

TEST(FbxConversion, ObjWithItsMaterialLibraryMatchesTheSource) {
  TempDir dir;
  const test::ParsedGlb glb = convert(dir, "textured.obj", "obj", "render", "textured.mtl");
  const json& doc = glb.document;
  std::vector<V3> all;
  // Gathers every node that has a mesh, each in its own world space, so the test does not depend
  // on how the OBJ is split into nodes or named.
  for (std::size_t i = 0; i < doc["nodes"].size(); ++i)
    if (doc["nodes"][i].contains("mesh"))
      for (const V3& v : world_vertices(glb, i)) all.push_back(v);
  expect_same_vertex_set(all, expected()["textured"]["vertices"], "textured.obj");
  ASSERT_EQ(doc["materials"].size(), 1u);
  EXPECT_EQ(doc["materials"][0]["name"], "Checker");
}

TEST(FbxConversion, SkinnedColumnRestPoseAndWeightsMatchTheSource) {
  TempDir dir;
  const json& e = expected()["skinned"];
  // At rest (the render recipe's first frame) every vertex is where Blender had it.
  {
    const test::ParsedGlb glb = convert(dir, "skinned.fbx", "fbx", "render");
    expect_same_vertex_set(world_vertices(glb, node_named(glb.document, "Column")), e["rest_vertices"],
                           "skinned.fbx render");
  }
  // The review recipe keeps the skin: each vertex's weights by joint name.
  const test::ParsedGlb glb = convert(dir, "skinned.fbx", "fbx", "review");
  const json& doc = glb.document;
  const std::size_t column = node_named(doc, "Column");
  ASSERT_TRUE(doc["nodes"][column].contains("skin"));
  const json& skin = doc["skins"][doc["nodes"][column]["skin"].get<std::size_t>()];
  const std::vector<V3> positions = world_vertices(glb, column);
  const json& primitive = doc["meshes"][doc["nodes"][column]["mesh"].get<std::size_t>()]["primitives"][0];
  const auto joints = accessor_values(glb, primitive["attributes"]["JOINTS_0"]);
  const auto weights = accessor_values(glb, primitive["attributes"]["WEIGHTS_0"]);
  // Positions come from all primitives but joints and weights from the first alone, so equal sizes
  // also show that no vertices lie in another primitive.
  ASSERT_EQ(joints.size(), positions.size());
  ASSERT_EQ(weights.size(), positions.size());
  std::vector<V3> rest;
  for (const json& v : e["rest_vertices"]) rest.push_back(y_up(v));
  for (std::size_t i = 0; i < positions.size(); ++i) {
    // Vertices are paired by position, because the converter may reorder or split them. The index
    // found is the key of the expected weights.
    std::optional<std::size_t> source;
    for (std::size_t s = 0; s < rest.size(); ++s)
      if (distance(positions[i], rest[s]) < kTol) source = s;
    ASSERT_TRUE(source) << "vertex " << i << " is not the source's";
    std::map<std::string, double> got;
    for (int k = 0; k < 4; ++k) {
      // Unused slots have weight 0 and still hold some joint number; counting them would add
      // joints the source does not have.
      if (weights[i][k] == 0) continue;
      // A JOINTS_0 value is an index into the skin's joint list, and that entry is the node index.
      const std::size_t node = skin["joints"][static_cast<std::size_t>(joints[i][k])];
      // Adds up, in case two slots name the same joint.
      got[doc["nodes"][node]["name"]] += weights[i][k];
    }
    const json& want = e["weights"][std::to_string(*source)];
    // Must come before the loop below, where got[name] inserts a zero entry for a joint that is
    // missing. The count also catches extra joints, which the loop never visits.
    EXPECT_EQ(got.size(), want.size()) << "vertex " << *source;
    // Weights are stored as bytes.
    for (const auto& [name, w] : want.items()) EXPECT_NEAR(got[name], w.get<double>(), 2.0 / 255) << name;
  }
}

TEST(FbxConversion, CameraLooksWhereBlendersDid) {
  TempDir dir;
  const json& e = expected()["camera_light"];
  const test::ParsedGlb glb = convert(dir, "camera_light.fbx", "fbx", "render");
  const json& doc = glb.document;
  std::optional<std::size_t> camera;
  // With several camera nodes the last would be taken; the fixture is expected to yield one.
  for (std::size_t i = 0; i < doc["nodes"].size(); ++i)
    if (doc["nodes"][i].contains("camera")) camera = i;
  ASSERT_TRUE(camera);
  const M4 m = world_matrices(doc)[*camera];
  const json& c = e["camera_world"];
  EXPECT_LT(distance({m[12], m[13], m[14]}, y_up(json{c[0][3], c[1][3], c[2][3]})), kTol);
  // Both look down their local -Z.
  const V3 view = y_up(json{-c[0][2].get<double>(), -c[1][2].get<double>(), -c[2][2].get<double>()});
  // The third column is the local Z axis and may carry the node's scale, so it is divided by its
  // length before directions are compared.
  const double length = std::hypot(m[8], m[9], m[10]);
  EXPECT_LT(distance({-m[8] / length, -m[9] / length, -m[10] / length}, view), kTol);
  const json& perspective = doc["cameras"][doc["nodes"][*camera]["camera"].get<std::size_t>()]["perspective"];
  EXPECT_NEAR(perspective["znear"].get<double>(), e["near"].get<double>(), 1e-6);
  EXPECT_NEAR(perspective["zfar"].get<double>(), e["far"].get<double>(), 1e-6);
}

using test_support::fbx::emit;
using test_support::fbx::Record;

// A mesh whose vertex and polygon arrays claim `claimed` elements each and
// hold `zeros` zero bytes, compressed.
std::string claimed_mesh(std::uint32_t claimed, std::size_t zeros) {
  const std::vector<std::uint8_t> plain(zeros, 0);
  // compressBound gives the worst-case size for the buffer. compress2 then replaces n with the
  // size actually used, and the string is cut to it.
  uLongf n = compressBound(plain.size());
  std::string compressed(n, '\0');
  compress2(reinterpret_cast<Bytef*>(compressed.data()), &n, plain.data(), plain.size(), 1);
  compressed.resize(n);
  Record geometry{"Geometry"};
  // The name contains a zero byte, so its length is passed explicitly; built from a plain C string
  // it would end after "Big".
  geometry.i64(2).str(std::string("Big\x00\x01Geometry", 14)).str("Mesh");
  geometry.children = {Record{"Vertices"}.packed_array('d', claimed, compressed),
                       Record{"PolygonVertexIndex"}.packed_array('i', claimed, compressed)};
  Record model{"Model"};
  model.i64(1).str(std::string("Big\x00\x01Model", 11)).str("Mesh");
  Record objects{"Objects"};
  objects.children = {model, geometry};
  Record connections{"Connections"};
  // Links the model, id 1, to the root, id 0, and the geometry, id 2, to the model. These links
  // are what make the mesh part of the scene.
  connections.children = {Record{"C"}.str("OO").i64(1).i64(0), Record{"C"}.str("OO").i64(2).i64(1)};
  // The signature also contains zero bytes and needs its explicit length of 23. The version number
  // follows directly as four bytes.
  std::string out("Kaydara FBX Binary  \x00\x1a\x00", 23);
  const std::uint32_t v = 7400;
  out.append(reinterpret_cast<const char*>(&v), 4);
  for (const Record* r : {&objects, &connections}) emit(out, *r);
  // The zeros begin with the null record that ends the list of top-level records.
  out.append(13 + 160, '\0');
  return out;
}

TEST(FbxConversion, HostileFilesAreRefusedWithinTheJobsMemory) {
  TempDir dir;
  const struct {
    const char* name;
    std::uint32_t claimed;
    std::size_t zeros;
    // Exit status 2 goes with the outcome "declined" and 3 with "corrupt". Only a declined job
    // gives a reason, so a null reason marks the corrupt case.
    int status;
    const char* reason;
  } cases[] = {
      // 32 MiB that inflate from a few dozen kilobytes, in a job of 24 MiB.
      {"bomb.fbx", 4u << 20, 32u << 20, 2, "oversized"},
      // 10^9 elements claimed from a megabyte: more than deflate can give.
      {"billion.fbx", 1000000000u, 1u << 20, 3, nullptr},
  };
  for (const auto& c : cases) {
    std::ofstream(dir / c.name, std::ios::binary) << claimed_mesh(c.claimed, c.zeros);
    // The temporary directory is both source folder and output folder; the output's added suffix
    // keeps it from overwriting the input.
    const Converted run = run_converter(dir, dir.path(), c.name, "fbx", "review", std::nullopt, 24u << 20);
    EXPECT_EQ(run.status, c.status) << c.name << ": " << run.report.dump();
    // A report without a reason yields null here, which equals the null expected for the corrupt
    // case.
    EXPECT_EQ(run.report.value("reason", json()), c.reason ? json(c.reason) : json()) << c.name;
    EXPECT_EQ(run.report.value("outcome", ""), c.reason ? "declined" : "corrupt") << c.name;
  }
}

TEST(FbxConversion, MaterialLibraryCannotReachFilesOutsideTheJob) {
  TempDir dir;
  // The file really exists, so an attempt to open it by path would succeed and not merely look
  // like a missing texture.
  std::ofstream(dir / "secret.png", std::ios::binary) << "not for the converter";
  std::ofstream(dir / "scene.obj", std::ios::binary)
      << "mtllib scene.mtl\nv 0 0 0\nv 1 0 0\nv 0 1 0\nvt 0 0\nusemtl m\nf 1/1 2/1 3/1\n";
  // The library tries three kinds of path: an absolute one, one that climbs to the parent
  // directory, and a system file.
  const std::string outside = (dir / "secret.png").string();
  std::ofstream(dir / "scene.mtl", std::ios::binary)
      << "newmtl m\nKd 1 0 0\nmap_Kd " << outside << "\nmap_Ke ../secret.png\nnorm /etc/hostname\n";
  // The library itself is handed over as a dependency and can be read; the textures it names are
  // not part of the job.
  const Converted run = run_converter(dir, dir.path(), "scene.obj", "obj", "review", "scene.mtl");
  ASSERT_EQ(run.status, 0) << run.report.dump();
  // Each texture is named but missing: no path in the library opens a file.
  EXPECT_EQ(run.report["textures"]["missing"].size(), 3u) << run.report.dump();
  // The material may survive, but no texture may be left that refers to a file which was never
  // read.
  EXPECT_EQ(run.report["counts"]["after"]["textures"], 0) << run.report.dump();
  const json& doc = run.glb.document;
  EXPECT_FALSE(doc.contains("images")) << doc.dump();
}

}  // namespace
}  // namespace rovuvirod::scene
