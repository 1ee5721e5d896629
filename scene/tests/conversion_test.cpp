// Runs the real rovuvirod-scene on every committed STL, PLY, splat, FBX, OBJ and glTF file,
// once per recipe and once more under tight budgets: each GLB must agree with
// the report on standard output and pass the Khronos validator; empty and
// damaged files must be refused with their exit status and a report, leaving
// the output empty.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "glb_test_util.h"
#include "rovuvirod/testing/oracle.h"
#include "rovuvirod/testing/process.h"
#include "rovuvirod/testing/temp_dir.h"

namespace rovuvirod::scene {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::TempDir;

const std::string kProgram = ROVUVIROD_BINARY_ROOT "/scene/rovuvirod-scene";
const fs::path kRoot = ROVUVIROD_SOURCE_ROOT;

// A file the job supplies beside the source.
struct Dependency {
  const char* path;  // under the source root
  const char* reference;
  const char* role;
};

// A file that converts, and what its source holds.
struct Convertible {
  const char* path;  // under the source root
  const char* family;
  const char* kind;
  std::uint64_t triangles, points, splats;
  std::vector<Dependency> dependencies = {};
  // Also under the tight budgets. The reducer's last resort (the sloppy
  // simplifier) may take an open mesh to no triangle at all, and the GLB
  // writer then writes empty accessors; the skinned columns are such meshes.
  bool tight = true;
};
const Convertible kConvertible[] = {
    {"scene/samples/cube.stl", "stl", "mesh", 12, 0, 0},
    {"fuzz/corpus/scene_stl/ascii_tetra.stl", "stl", "mesh", 4, 0, 0},
    {"fuzz/corpus/scene_stl/binary_tetra.stl", "stl", "mesh", 4, 0, 0},
    // The quad facet of the first solid; the second's only facet holds an infinity.
    {"fuzz/corpus/scene_stl/bom_two_solids.stl", "stl", "mesh", 2, 0, 0},
    // Declares 4 triangles and holds 2.
    {"fuzz/corpus/scene_stl/short_count.stl", "stl", "mesh", 2, 0, 0},
    // A quad; the two-corner face is no polygon.
    {"fuzz/corpus/scene_ply/ascii_mesh.ply", "ply", "mesh", 2, 0, 0},
    {"fuzz/corpus/scene_ply/big_endian_mesh.ply", "ply", "mesh", 1, 0, 0},
    {"fuzz/corpus/scene_ply/binary_points.ply", "ply", "points", 0, 5, 0},
    {"fuzz/corpus/scene_ply/gaussian.ply", "ply", "splat", 0, 0, 2},
    {"fuzz/corpus/scene_ply/compressed.ply", "ply", "splat", 0, 0, 2},
    {"fuzz/corpus/scene_splat/three.splat", "splat", "splat", 0, 0, 3},
    {"fuzz/corpus/scene_ksplat/level0.ksplat", "ksplat", "splat", 0, 0, 2},
    {"fuzz/corpus/scene_ksplat/level1.ksplat", "ksplat", "splat", 0, 0, 2},
    {"fuzz/corpus/scene_spz/gzip_v1.spz", "spz", "splat", 0, 0, 2},
    {"fuzz/corpus/scene_spz/gzip_v2.spz", "spz", "splat", 0, 0, 3},
    {"fuzz/corpus/scene_spz/plain_v4.spz", "spz", "splat", 0, 0, 2},
    // Written by Blender 3.4, by assimp and by hand (platform/fbx/tests/data).
    {"platform/fbx/tests/data/blender/textured.fbx", "fbx", "mesh", 12, 0, 0},
    {"platform/fbx/tests/data/blender/skinned.fbx", "fbx", "mesh", 72, 0, 0, {}, false},
    {"platform/fbx/tests/data/blender/camera_light.fbx", "fbx", "mesh", 2, 0, 0},
    {"platform/fbx/tests/data/blender/textured.obj",
     "obj",
     "mesh",
     12,
     0,
     0,
     {{"platform/fbx/tests/data/blender/textured.mtl", "textured.mtl", "material_library"}}},
    {"platform/fbx/tests/data/assimp/skinned_assimp.fbx", "fbx", "mesh", 72, 0, 0, {}, false},
    {"platform/fbx/tests/data/assimp/textured_assimp.fbx", "fbx", "mesh", 12, 0, 0},
    {"platform/fbx/tests/data/assimp/textured.obj",
     "obj",
     "mesh",
     12,
     0,
     0,
     {{"platform/fbx/tests/data/assimp/textured.mtl", "textured.mtl", "material_library"}}},
    // The shown level of detail and the child that ignores its hidden parent,
    // both drawing one quad mesh.
    {"platform/fbx/tests/data/hand/lod_visibility.fbx", "fbx", "mesh", 2, 0, 0},
    {"platform/fbx/tests/data/hand/two_skins.fbx", "fbx", "mesh", 1, 0, 0},
    // Its embedded image is no image: the texture is dropped as corrupt.
    {"platform/fbx/tests/data/hand/uv_transform.fbx", "fbx", "mesh", 2, 0, 0},
    {"fuzz/corpus/fbx_ascii/lod_visibility.fbx", "fbx", "mesh", 2, 0, 0},
    {"fuzz/corpus/fbx_ascii/two_skins.fbx", "fbx", "mesh", 1, 0, 0},
    {"fuzz/corpus/fbx_ascii/uv_transform.fbx", "fbx", "mesh", 2, 0, 0},
    {"fuzz/corpus/fbx_ascii/version6_records.fbx", "fbx", "mesh", 3, 0, 0},
    {"fuzz/corpus/fbx_binary/camera_light.fbx", "fbx", "mesh", 2, 0, 0},
    {"fuzz/corpus/fbx_binary/textured.fbx", "fbx", "mesh", 12, 0, 0},
    {"fuzz/corpus/scene_glb/triangle.glb", "gltf", "mesh", 1, 0, 0},
    // A camera and a translation clip beside the triangle.
    {"fuzz/corpus/scene_glb/animated_camera.glb", "gltf", "mesh", 1, 0, 0},
    {"fuzz/corpus/scene_gltf_json/animated_camera.gltf", "gltf", "mesh", 1, 0, 0},
    {"fuzz/corpus/scene_gltf_json/sparse_morph.gltf", "gltf", "mesh", 1, 0, 0},
    {"fuzz/corpus/scene_gltf_json/strip.gltf", "gltf", "mesh", 1, 0, 0},
    // Its one morph target moves only tangents, which its primitive lacks.
    {"fuzz/corpus/scene_gltf_json/tangent_morph.gltf", "gltf", "mesh", 1, 0, 0},
};

// Files whose box is framed over their animation or morph targets, which the
// written rest pose does not show.
const std::set<std::string> kMoving = {"fuzz/corpus/scene_glb/animated_camera.glb",
                                       "fuzz/corpus/scene_gltf_json/animated_camera.gltf",
                                       "fuzz/corpus/scene_gltf_json/sparse_morph.gltf"};

// A file that is refused, and how; damaged files are committed ones cut short.
struct Refused {
  const char* path;
  std::size_t keep;  // bytes of the file kept; npos: all of it
  const char* family;
  int status;
  const char* outcome;
  const char* reason;  // declined refusals only
};
constexpr std::size_t kAll = std::string::npos;
const Refused kRefused[] = {
    {"fuzz/corpus/scene_splat/empty.splat", kAll, "splat", 2, "declined", "no_renderable_geometry"},
    {"fuzz/corpus/scene_stl/ascii_tetra.stl", 200, "stl", 3, "corrupt", nullptr},
    {"fuzz/corpus/scene_ply/binary_points.ply", 200, "ply", 3, "corrupt", nullptr},
    {"fuzz/corpus/scene_ply/gaussian.ply", 700, "ply", 3, "corrupt", nullptr},
    {"fuzz/corpus/scene_splat/three.splat", 80, "splat", 3, "corrupt", nullptr},
    {"fuzz/corpus/scene_ksplat/level0.ksplat", 4500, "ksplat", 3, "corrupt", nullptr},
    {"fuzz/corpus/scene_spz/gzip_v2.spz", 40, "spz", 3, "corrupt", nullptr},
    {"fuzz/corpus/scene_spz/plain_v4.spz", 200, "spz", 3, "corrupt", nullptr},
    {"fuzz/corpus/fbx_ascii/version6_takes.fbx", kAll, "fbx", 2, "declined", "no_renderable_geometry"},
    {"platform/fbx/tests/data/blender/skinned.fbx", 5000, "fbx", 3, "corrupt", nullptr},
    {"platform/fbx/tests/data/hand/two_skins.fbx", 300, "fbx", 3, "corrupt", nullptr},
    // The family decides the format.
    {"platform/fbx/tests/data/blender/textured.obj", kAll, "fbx", 2, "declined", "unsupported_container"},
    {"platform/fbx/tests/data/assimp/textured.obj", 300, "obj", 2, "declined", "no_renderable_geometry"},
    {"fuzz/corpus/scene_glb/triangle.glb", 100, "gltf", 3, "corrupt", nullptr},
    // Its buffer is a file the job does not supply.
    {"fuzz/corpus/scene_gltf_json/external_buffer.gltf", kAll, "gltf", 2, "declined", "dependency_required"},
};

Bytes read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

struct Conversion {
  int status = -1;
  json report;  // the one report line, parsed; null when there is none
  std::string err;
  fs::path glb;
};

// A recipe and the geometry budgets of its job.
struct Recipe {
  const char* emit;
  std::uint64_t triangles, vertices, splats, points;
};
const Recipe kRecipes[] = {{"render", 500000, 500000, 1000000, 1000000},
                           {"device", 500000, 500000, 1000000, 1000000},
                           {"review", 500000, 500000, 1000000, 1000000},
                           // Below what most fixtures hold: the reducer has work to do.
                           {"device", 4, 4, 1, 2}};
void PrintTo(const Recipe& r, std::ostream* os) {
  *os << r.emit << " (triangles " << r.triangles << ", splats " << r.splats << ", points " << r.points << ")";
}

// Converts `source` into dir/<its name>.<emit>.glb; dependency i is slot 5 + i.
Conversion convert(const TempDir& dir, const fs::path& source, const std::string& family,
                   const Recipe& recipe, const std::vector<Dependency>& dependencies = {}) {
  const std::string emit = recipe.emit;
  const json animation =
      emit == "render" ? json("bake_t0") : json{{"clipBytes", 1 << 20}, {"morphBytes", 1 << 20}};
  json deps = json::array();
  for (std::size_t i = 0; i < dependencies.size(); ++i)
    deps.push_back(
        {{"slot", 5 + i}, {"role", dependencies[i].role}, {"reference", dependencies[i].reference}});
  const json job = {{"recipe", 1},
                    {"emit", emit},
                    {"family", family},
                    {"source", {{"slot", 3}, {"name", source.filename().string()}}},
                    {"dependencies", deps},
                    {"output", {{"slot", 4}}},
                    {"selection", json::object()},
                    {"budgets",
                     {{"triangles", recipe.triangles},
                      {"vertices", recipe.vertices},
                      {"textures", {{"count", 16}, {"maxEdgePx", 2048}, {"gpuBytes", 268435456}}},
                      {"splats", recipe.splats},
                      {"points", recipe.points},
                      {"animation", animation}}},
                    {"memoryLimitBytes", 2147483648}};
  Conversion c;
  // Named after the path under the source root: fixtures of one name in two folders keep two outputs.
  std::string stem = source.lexically_relative(kRoot).string();
  if (stem.empty() || stem.starts_with("..")) stem = source.filename().string();
  std::replace(stem.begin(), stem.end(), '/', '_');
  stem += "." + emit;
  c.glb = dir / (stem + ".glb");
  const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  const int out = ::open(c.glb.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  EXPECT_TRUE(in >= 0 && out >= 0) << source;
  test_support::ProcessOptions options;
  options.stdin_bytes = job.dump();
  options.fds = {{in, 3}, {out, 4}};
  for (std::size_t i = 0; i < dependencies.size(); ++i) {
    const int fd = ::open((kRoot / dependencies[i].path).c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0) << dependencies[i].path;
    options.fds.push_back({fd, static_cast<int>(5 + i)});
  }
  auto run = test_support::run_process({kProgram}, options);
  for (const auto& [fd, slot] : options.fds) ::close(fd);
  EXPECT_TRUE(run) << (run ? "" : run.error().message);
  if (!run) return c;
  c.status = run->exit_code;
  c.err = run->err;
  // Exactly one line on standard output.
  EXPECT_TRUE(!run->out.empty() && run->out.find('\n') == run->out.size() - 1) << stem << ": " << run->out;
  c.report = json::parse(run->out, nullptr, false);
  EXPECT_FALSE(c.report.is_discarded()) << stem << ": " << run->out;
  return c;
}

// What the GLB itself holds of what the report states: each mesh's triangles
// and vertices once, its points and splats once per placing node, and the box
// of every placed position.
struct Written {
  json counts;
  std::array<double, 3> min{}, max{};
  double magnitude = 0;  // of the stored coordinates, which quantised files hold to a few parts in 10^5
  bool exact = true;     // every drawing node is only moved, so the accessor boxes give the scene's box
};
Written written_in(const json& doc) {
  const json accessors = doc.value("accessors", json::array());
  const json meshes = doc.value("meshes", json::array());
  const json nodes = doc.value("nodes", json::array());
  std::uint64_t triangles = 0, vertices = 0, points = 0, splats = 0;
  Written w;
  w.min.fill(std::numeric_limits<double>::infinity());
  w.max.fill(-std::numeric_limits<double>::infinity());
  std::vector<std::uint64_t> placements(meshes.size());
  std::vector<std::optional<std::size_t>> parent(nodes.size());
  for (std::size_t i = 0; i < nodes.size(); ++i)
    for (const json& c : nodes[i].value("children", json::array())) parent.at(c.get<std::size_t>()) = i;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const json& node = nodes[i];
    if (!node.contains("mesh")) continue;
    const std::size_t m = node["mesh"];
    ++placements.at(m);
    // The world translation of a node that only moves; a turned or scaled
    // node (FBX files keep their rotations) has no box here.
    std::array<double, 3> translation{0, 0, 0};
    bool moved_only = true;
    for (std::optional<std::size_t> at = i; at; at = parent[*at]) {
      const json& n = nodes[*at];
      const json rotation = n.value("rotation", json{0, 0, 0, 1}), scale = n.value("scale", json{1, 1, 1});
      moved_only =
          moved_only && !n.contains("matrix") && rotation == json{0, 0, 0, 1} && scale == json{1, 1, 1};
      const json t = n.value("translation", json{0, 0, 0});
      for (std::size_t a = 0; a < 3; ++a) translation[a] += t[a].get<double>();
    }
    w.exact = w.exact && moved_only;
    for (const json& p : meshes[m]["primitives"]) {
      const json& position = accessors.at(p["attributes"]["POSITION"].get<std::size_t>());
      EXPECT_EQ(position["componentType"], 5126) << "positions are floats";
      for (std::size_t a = 0; a < 3 && moved_only; ++a) {
        const double low = position["min"][a], high = position["max"][a], t = translation[a];
        w.min[a] = std::min(w.min[a], low + t);
        w.max[a] = std::max(w.max[a], high + t);
        w.magnitude = std::max({w.magnitude, std::abs(low), std::abs(high), std::abs(t)});
      }
    }
  }
  for (std::size_t m = 0; m < meshes.size(); ++m)
    for (const json& p : meshes[m]["primitives"]) {
      const std::uint64_t n = accessors.at(p["attributes"]["POSITION"].get<std::size_t>())["count"];
      if (p.contains("extensions") && p["extensions"].contains("KHR_gaussian_splatting")) {
        splats += n * placements[m];
      } else if (p.value("mode", 4) == 0) {
        points += n * placements[m];
      } else {
        EXPECT_EQ(p.value("mode", 4), 4) << "primitive of mesh " << m;
        const std::uint64_t corners =
            p.contains("indices")
                ? accessors.at(p["indices"].get<std::size_t>())["count"].get<std::uint64_t>()
                : n;
        triangles += corners / 3;
        vertices += n;
      }
    }
  w.counts = {{"triangles", triangles}, {"vertices", vertices}, {"points", points}, {"splats", splats}};
  return w;
}

// The validator's errors on each file, besides the splat attribute names,
// which must be exactly the file's own.
void expect_valid(const std::vector<fs::path>& files) {
  const auto node = test_support::find_node_oracle("gltf-validator");
  if (node.node.empty()) return;
  std::vector<std::string> argv = {node.node, (kRoot / "scene/tests/scripts/validate_glb.cjs").string(),
                                   node.node_modules};
  for (const fs::path& f : files) argv.push_back(f.string());
  auto run = test_support::run_process(argv, "");
  ASSERT_TRUE(run && run->ok()) << (run ? run->err : run.error().message);
  const json reports = json::parse(run->out);
  ASSERT_EQ(reports.size(), files.size());
  for (const fs::path& f : files) {
    std::size_t splat_names = 0;
    for (const json& mesh : test::parse_glb(read_file(f)).document.value("meshes", json::array()))
      for (const json& p : mesh["primitives"])
        for (const auto& [name, accessor] : p["attributes"].items())
          splat_names += name.starts_with("KHR_gaussian_splatting:") ? 1 : 0;
    std::size_t allowed = 0;
    for (const json& error : reports.at(f.string())["errors"]) {
      if (test::is_splat_attribute_error(error))
        ++allowed;
      else
        ADD_FAILURE() << f.filename() << ": " << error.dump();
    }
    EXPECT_EQ(allowed, splat_names) << f.filename();
  }
}

// Files made by other programs (a modelling program's exporter, and a
// packer's quantised, meshopt-compressed and instanced variants of them),
// with skins, morph targets, clips, a camera, three UV sets and a texture.
struct RealWorld {
  const char* name;  // under scene/tests/data/gltf
  std::vector<Dependency> dependencies;
  std::uint64_t triangles, textures, clips;
  std::vector<std::string> missing;  // references of images the job did not supply
  const char* outcome;
};
const RealWorld kRealWorld[] = {
    {"figure.glb", {}, 188, 1, 2, {}, "ok"},
    {"figure_quantized.glb", {}, 188, 1, 2, {}, "ok"},
    {"figure_meshopt.glb", {}, 188, 1, 2, {}, "ok"},
    {"figure_external.gltf",
     {{"scene/tests/data/gltf/figure_external.bin", "figure_external.bin", "buffer"},
      {"scene/tests/data/gltf/checker.png", "checker.png", "texture"}},
     188,
     1,
     2,
     {},
     "ok"},
    {"figure_external.gltf",
     {{"scene/tests/data/gltf/figure_external.bin", "figure_external.bin", "buffer"}},
     188,
     0,
     2,
     {"checker.png"},
     "partial"},
    {"pebbles.glb", {}, 80, 0, 0, {}, "ok"},
    {"pebbles_instanced.glb", {}, 80, 0, 0, {}, "ok"},
    // Vertex codec version 1 with the octahedral and colour filters; its
    // vertex colours are drawn unlit, an approximation.
    {"grid_meshopt_v1.glb", {}, 128, 0, 0, {}, "partial"},
};

TEST(Conversion, EveryCommittedSceneFileIsInATable) {
  std::set<std::string> listed;
  for (const auto& f : kConvertible) listed.insert(f.path);
  for (const auto& f : kRefused) listed.insert(f.path);
  for (const auto& f : kRealWorld) listed.insert(std::string("scene/tests/data/gltf/") + f.name);
  const std::set<std::string> extensions = {".stl", ".ply", ".splat", ".ksplat", ".spz",
                                            ".fbx", ".obj", ".glb",   ".gltf"};
  std::size_t found = 0;
  for (const char* folder : {"scene", "fuzz/corpus", "testing", "bench", "platform/fbx/tests/data"})
    for (auto it = fs::recursive_directory_iterator(kRoot / folder); it != fs::recursive_directory_iterator();
         ++it) {
      // The hostile cases run from their own case.json (hostile_scene_test).
      if (it->path().filename() == "node_modules" || it->path() == kRoot / "scene/tests/data/hostile")
        it.disable_recursion_pending();
      std::string ext = it->path().extension().string();
      std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char ch) { return std::tolower(ch); });
      if (!it->is_regular_file() || !extensions.contains(ext)) continue;
      ++found;
      EXPECT_TRUE(listed.contains(fs::relative(it->path(), kRoot).string())) << it->path();
    }
  EXPECT_EQ(found, listed.size());
}

class ConversionByRecipe : public ::testing::TestWithParam<Recipe> {};

TEST_P(ConversionByRecipe, FixturesConvertToValidGlbsThatMatchTheirReports) {
  const Recipe& recipe = GetParam();
  TempDir dir;
  std::vector<fs::path> written;
  for (const Convertible& f : kConvertible) {
    if (!f.tight && recipe.triangles < 500000) continue;
    const std::string at = std::string(f.path) + " (" + recipe.emit + ")";
    const Conversion c = convert(dir, kRoot / f.path, f.family, recipe, f.dependencies);
    ASSERT_EQ(c.status, 0) << at << "\n" << c.err << c.report;
    json r = c.report;
    EXPECT_EQ(r["version"], 1) << at;
    EXPECT_EQ(r["family"], f.family) << at;
    EXPECT_EQ(r["kind"], f.kind) << at;
    json before = r["counts"]["before"];
    json after = r["counts"]["after"];
    EXPECT_EQ(before["triangles"], f.triangles) << at;
    EXPECT_EQ(before["points"], f.points) << at;
    EXPECT_EQ(before["splats"], f.splats) << at;
    const auto count = [](json& counts, const char* key) { return counts[key].get<std::uint64_t>(); };
    for (const char* key : {"triangles", "points", "splats"})
      EXPECT_LE(count(after, key), count(before, key)) << at << " " << key;
    EXPECT_GT(count(after, "triangles") + count(after, "points") + count(after, "splats"), 0u) << at;
    // Splats and points are cut to their budgets; a mesh may stay above its own.
    EXPECT_LE(count(after, "splats"), recipe.splats) << at;
    EXPECT_LE(count(after, "points"), recipe.points) << at;
    // Partial exactly when something was left out, approximated or not carried,
    // or a mesh budget stayed unmet.
    const bool noted = !r["excluded"].empty() || !r["approximated"].empty() || !r["unsupported"].empty() ||
                       !r["textures"]["missing"].empty();
    const bool unmet =
        count(after, "triangles") > recipe.triangles || count(after, "vertices") > recipe.vertices;
    EXPECT_EQ(r["outcome"], noted || unmet ? "partial" : "ok") << at;
    const bool reduced = count(after, "triangles") < count(before, "triangles") ||
                         count(after, "points") < count(before, "points") ||
                         count(after, "splats") < count(before, "splats");

    const test::ParsedGlb parsed = test::parse_glb(read_file(c.glb));  // its length field is the file's
    json doc = parsed.document;
    const Written w = written_in(doc);
    for (const auto& [key, value] : w.counts.items()) EXPECT_EQ(after[key], value) << at << " " << key;
    // The scene is framed before reduction: a mesh by its box, which holds a
    // reduced mesh; a cloud by a weighted quantile box inside its own.
    for (std::size_t a = 0; a < 3 && w.exact && !kMoving.contains(f.path); ++a) {
      const double size = r["dimensions"]["size"][a], centre = r["bounds"]["center"][a];
      const double extent = w.max[a] - w.min[a], tolerance = 1e-4 * std::max(1.0, w.magnitude);
      if (f.kind == std::string("mesh") && !reduced) {
        EXPECT_NEAR(size, extent, tolerance) << at << " axis " << a;
        EXPECT_NEAR(centre, (w.min[a] + w.max[a]) / 2, tolerance) << at << " axis " << a;
      } else if (f.kind == std::string("mesh")) {
        EXPECT_LE(extent, size + tolerance) << at << " axis " << a;
      } else if (!reduced) {
        EXPECT_LE(size, extent + tolerance) << at << " axis " << a;
        EXPECT_TRUE(centre >= w.min[a] - tolerance && centre <= w.max[a] + tolerance) << at << " axis " << a;
      }
    }
    // The GLB carries the same report, measures aside, and the scene's origin offset.
    json carried = doc["asset"]["extras"]["rovuvirod"];
    for (const char* key :
         {"outcome", "family", "kind", "counts", "bounds", "dimensions", "presentation", "originOffset"})
      EXPECT_EQ(carried[key], r[key]) << at << " " << key;
    EXPECT_EQ(doc["scenes"][0]["extras"].value("originOffset", json{0.0, 0.0, 0.0}), r["originOffset"]) << at;
    written.push_back(c.glb);
  }
  expect_valid(written);
}

TEST_P(ConversionByRecipe, EmptyAndDamagedFilesAreRefused) {
  const Recipe& recipe = GetParam();
  TempDir dir;
  for (const Refused& f : kRefused) {
    const fs::path source = dir / fs::path(f.path).filename();
    Bytes bytes = read_file(kRoot / f.path);
    ASSERT_TRUE(f.keep == kAll || f.keep < bytes.size()) << f.path;
    bytes.resize(std::min(bytes.size(), f.keep));
    std::ofstream(source, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    const std::string at = std::string(f.path) + " (" + recipe.emit + ")";
    const Conversion c = convert(dir, source, f.family, recipe);
    EXPECT_EQ(c.status, f.status) << at << "\n" << c.err;
    json r = c.report;
    EXPECT_EQ(r["outcome"], f.outcome) << at;
    EXPECT_EQ(r["family"], f.family) << at;
    EXPECT_EQ(r.contains("reason") ? r["reason"] : json(), f.reason ? json(f.reason) : json()) << at;
    EXPECT_TRUE(r["detail"].is_string() && !r["detail"].empty()) << at;
    EXPECT_EQ(fs::file_size(c.glb), 0u) << at;
  }
}

TEST(Conversion, RealWorldGltfFilesConvertToValidGlbs) {
  TempDir dir;
  std::vector<fs::path> written;
  for (const Recipe& recipe : {kRecipes[1], kRecipes[2]})
    for (const RealWorld& f : kRealWorld) {
      const std::string at = std::string(f.name) + " with " + std::to_string(f.dependencies.size()) +
                             " files (" + recipe.emit + ")";
      const Conversion c =
          convert(dir, kRoot / "scene/tests/data/gltf" / f.name, "gltf", recipe, f.dependencies);
      ASSERT_EQ(c.status, 0) << at << "\n" << c.err << c.report;
      const json& r = c.report;
      EXPECT_EQ(r["family"], "gltf") << at;
      EXPECT_EQ(r["outcome"], f.outcome) << at;
      EXPECT_EQ(r["counts"]["before"]["triangles"], f.triangles) << at;
      EXPECT_EQ(r["counts"]["before"]["textures"], f.textures) << at;
      EXPECT_EQ(r["animation"]["clips"].size(), f.clips) << at;
      std::vector<std::string> missing;
      for (const json& m : r["textures"]["missing"]) missing.push_back(m["reference"]);
      EXPECT_EQ(missing, f.missing) << at;
      const fs::path kept = dir / (std::to_string(written.size()) + ".glb");
      fs::rename(c.glb, kept);
      written.push_back(kept);
    }
  expect_valid(written);
}

// A review of the proxy a review wrote takes its report back: the source's
// family and counts, and no fresh presentation analysis; any other recipe
// analyses the proxy as a glTF file of its own.
TEST(Conversion, ReviewOfAProxyReadsItsCarriedReportBack) {
  TempDir dir;
  const Recipe& review = kRecipes[2];
  const Conversion first = convert(dir, kRoot / "scene/samples/cube.stl", "stl", review);
  ASSERT_EQ(first.status, 0) << first.err;
  const fs::path proxy = dir / "proxy.glb";
  fs::rename(first.glb, proxy);
  const Conversion again = convert(dir, proxy, "gltf", review);
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.report["family"], "stl");
  for (const char* key : {"dimensions", "bounds", "presentation", "originOffset"})
    EXPECT_EQ(again.report[key], first.report[key]) << key;
  EXPECT_EQ(again.report["counts"]["before"], first.report["counts"]["before"]);
  EXPECT_EQ(again.err.find("presentation "), std::string::npos) << again.err;

  const Conversion device = convert(dir, proxy, "gltf", kRecipes[1]);
  ASSERT_EQ(device.status, 0) << device.err;
  EXPECT_EQ(device.report["family"], "gltf");
  EXPECT_NE(device.err.find("presentation "), std::string::npos) << device.err;
}

INSTANTIATE_TEST_SUITE_P(Recipes, ConversionByRecipe, ::testing::ValuesIn(kRecipes),
                         [](const ::testing::TestParamInfo<Recipe>& info) {
                           return std::string(info.param.emit) +
                                  (info.param.triangles < 500000 ? "_tight" : "");
                         });

}  // namespace
}  // namespace rovuvirod::scene
