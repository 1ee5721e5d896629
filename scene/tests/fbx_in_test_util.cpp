/*
 * Supplies both ends of a reader test: input built from short strings, and searches through what
 * the reader leaves behind. The text builders return fragments that ascii_fbx sets into its
 * Objects and Connections sections, where numeric ids tie them together. A finished text goes
 * either through load_fbx, which stops at the loader's scene, or through read_text, which runs the
 * full reader with a MemoryFiles as its dependency source. The notes and tallies are then looked
 * up in the context that was passed along.
 */
#include "fbx_in_test_util.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include "rovuvirod/platform/fbx/load.h"

namespace rovuvirod::scene::fbx_in::test {

// Copies the bytes, and a second call with the same reference replaces the first entry. Returning
// the object lets calls be chained.
MemoryFiles& MemoryFiles::add(std::string reference, std::string_view bytes, job::DependencyRole role) {
  files_[std::move(reference)] = File{role, std::string(bytes)};
  return *this;
}

MemoryFiles& MemoryFiles::add_unreadable(std::string reference, job::DependencyRole role) {
  // The missing value marks the file as unreadable; an empty string would be a readable file of no
  // bytes.
  files_[std::move(reference)] = File{role, std::nullopt};
  return *this;
}

// There are three answers: an empty optional for an unknown reference, a corrupt failure for an
// unreadable one, and otherwise a new block with a copy of the bytes.
DecodeResult<std::optional<SharedBytes>> MemoryFiles::resolve(std::string_view reference) {
  // Recorded before the search, so misses and failures show up in the lookups too.
  lookups.emplace_back(reference);
  const auto it = files_.find(reference);
  if (it == files_.end()) return std::optional<SharedBytes>{};
  if (!it->second.bytes)
    return std::unexpected(
        DecodeFailure::corrupt(fmt::format("dependency: read: {} is unreadable", reference)));
  const std::string& bytes = *it->second.bytes;
  ReservedBytes block = ReservedBytes::reserve(bytes.size());
  // An empty block may have no address to give, and memcpy must not get a null pointer even for
  // zero bytes.
  if (!bytes.empty()) std::memcpy(block.data(), bytes.data(), bytes.size());
  return std::optional<SharedBytes>(std::make_shared<const ReservedBytes>(std::move(block)));
}

std::vector<DependencyEntry> MemoryFiles::list() const {
  std::vector<DependencyEntry> out;
  // The map is sorted, so entries come in byte order of their references and not in the order they
  // were added. Unreadable ones are listed as well.
  for (const auto& [reference, file] : files_) out.push_back({reference, file.role});
  return out;
}

// Only a view: the text has to outlive the span.
ByteSpan bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string text_of(const Bytes& bytes) {
  return {bytes.begin(), bytes.end()};
}

std::vector<std::uint8_t> read_file(const std::string& path_under_source_root) {
  std::ifstream in(std::string(ROVUVIROD_SOURCE_ROOT) + "/" + path_under_source_root, std::ios::binary);
  // A missing file marks the test as failed, but the function goes on and returns no bytes.
  EXPECT_TRUE(in.good()) << path_under_source_root;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string ascii_fbx(std::string_view objects, std::string_view connections,
                      std::optional<std::string_view> settings, std::string_view extra) {
  std::string out = "; FBX 7.4.0 project file\nFBXHeaderExtension:  {\n  FBXVersion: 7400\n}\n";
  out += "GlobalSettings:  {\n  Properties70:  {\n";
  if (settings) {
    out += *settings;
  } else {
    out +=
        "    P: \"UpAxis\", \"int\", \"Integer\", \"\",1\n"
        "    P: \"UpAxisSign\", \"int\", \"Integer\", \"\",1\n"
        "    P: \"FrontAxis\", \"int\", \"Integer\", \"\",2\n"
        "    P: \"FrontAxisSign\", \"int\", \"Integer\", \"\",1\n"
        "    P: \"CoordAxis\", \"int\", \"Integer\", \"\",0\n"
        "    P: \"CoordAxisSign\", \"int\", \"Integer\", \"\",1\n"
        "    P: \"UnitScaleFactor\", \"double\", \"Number\", \"\",100\n";
  }
  // Appended whether the default settings or the caller's were used.
  out += extra;
  out += "  }\n}\nObjects:  {\n";
  out += objects;
  out += "}\nConnections:  {\n";
  out += connections;
  out += "}\n";
  return out;
}

// The props are inserted as they are, so they must be whole lines ending in a newline, as
// translation makes them.
std::string model(std::int64_t id, std::string_view name, std::string_view cls, std::string_view props) {
  return fmt::format("  Model: {}, \"Model::{}\", \"{}\" {{\n    Properties70:  {{\n{}    }}\n  }}\n", id,
                     name, cls, props);
}

std::string quad_geometry(std::int64_t id, std::string_view name, std::string_view extra, const Vec3d& at) {
  std::string points;
  // Four corners of three numbers give the 12 values announced by the array. With `at` (2, 0, 1)
  // the first corner is 2,0,1 and the third 3,1,1.
  for (auto [x, y] : {std::pair{0, 0}, {1, 0}, {1, 1}, {0, 1}})
    points += fmt::format("{}{},{},{}", points.empty() ? "" : ",", x + at[0], y + at[1], at[2]);
  // FBX closes a polygon by storing its last index as the bitwise complement, so -4 stands for
  // corner 3.
  return fmt::format(
      "  Geometry: {}, \"Geometry::{}\", \"Mesh\" {{\n    Vertices: *12 {{ a: {} }}\n"
      "    PolygonVertexIndex: *4 {{ a: 0,1,2,-4 }}\n{}  }}\n",
      id, name, points, extra);
}

// Parent 0 is the root of the scene.
std::string connect(std::int64_t child, std::int64_t parent) {
  return fmt::format("C: \"OO\",{},{}\n", child, parent);
}

std::string connect_prop(std::int64_t child, std::int64_t parent, std::string_view prop) {
  return fmt::format("C: \"OP\",{},{}, \"{}\"\n", child, parent, prop);
}

std::string translation(const Vec3d& t) {
  return fmt::format("      P: \"Lcl Translation\", \"Lcl Translation\", \"\", \"A\",{},{},{}\n", t[0], t[1],
                     t[2]);
}

fbx::Scene load_fbx(std::string_view text) {
  fbx::LoadOptions o;
  o.file_format = fbx::FileFormat::fbx;
  o.generate_missing_normals = true;
  o.normalize_normals = true;
  o.node_depth_limit = 512;
  const fbx::CoordinateAxes y_up{fbx::CoordinateAxis::positive_x, fbx::CoordinateAxis::positive_y,
                                 fbx::CoordinateAxis::positive_z};
  o.target_axes = o.target_camera_axes = o.target_light_axes = y_up;
  // A document with UnitScaleFactor 100 is in metres already and keeps its numbers.
  o.target_unit_meters = 1;
  auto r = fbx::load_memory(bytes_of(text), o);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text());
  // After a failed load the caller gets an empty scene, so its own look-ups still run.
  return r ? std::move(*r) : fbx::Scene{};
}

DecodeResult<Scene> read_text(std::string_view text, job::Family family, job::ConversionContext& ctx,
                              DependencySource* files) {
  // Lives until read returns, which covers the reference handed to it.
  MemoryFiles none;
  return read(bytes_of(text), family, files ? *files : none, ctx);
}

const Node* node_named(const Scene& scene, std::string_view name) {
  // The first match wins. The pointer leads into the scene's own list, so the scene must outlive
  // it.
  for (const Node& n : scene.nodes)
    if (n.name && *n.name == name) return &n;
  return nullptr;
}

std::vector<job::Note> notes_of(const job::ConversionContext& ctx, job::NoteCode code) {
  std::vector<job::Note> out;
  for (const job::Note& n : ctx.notes)
    if (n.code == code) out.push_back(n);
  return out;
}

std::uint64_t tally(const job::ConversionContext& ctx, job::FeatureCategory category, job::NoteCode code) {
  // A pair that was not counted has no entry and reads as 0.
  const auto it = ctx.tallies.find({category, code});
  return it == ctx.tallies.end() ? 0 : it->second;
}

}  // namespace rovuvirod::scene::fbx_in::test
