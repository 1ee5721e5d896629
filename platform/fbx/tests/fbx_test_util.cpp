/*
 * Builds input for the loader tests and finds results in the scenes that come back. An FBX test
 * joins object records from the model and geometry builders, and ascii_fbx wraps them with a
 * header, settings and connections. The finished text is then viewed as bytes and handed to
 * load_memory with the shared options. That view doesn't own the text, so the string behind it has
 * to live until loading ends. With the default settings a file is in centimetres and the target in
 * metres, so 100 in a record is expected as 1 in the scene.
 */
#include "fbx_test_util.h"

#include <fstream>
#include <iterator>

namespace rovuvirod::platform::fbx::testing {

std::vector<uint8_t> read_data_file(const std::string& name) {
  std::ifstream in(std::string(ROVUVIROD_TEST_DATA) + "/" + name, std::ios::binary);
  // A file that can't be opened yields an empty vector here rather than an error.
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::span<const uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

LoadOptions converter_options(FileFormat format) {
  LoadOptions o;
  o.file_format = format;
  o.generate_missing_normals = true;
  o.normalize_normals = true;
  o.node_depth_limit = 512;
  CoordinateAxes y_up{CoordinateAxis::positive_x, CoordinateAxis::positive_y, CoordinateAxis::positive_z};
  o.target_axes = o.target_camera_axes = o.target_light_axes = y_up;
  o.target_unit_meters = 1.0;
  o.obj_unit_meters = 1.0;
  o.obj_axes = y_up;
  return o;
}

const Node* node_named(const Scene& scene, std::string_view name) {
  // The first match wins. The pointer refers into scene.nodes, so it is valid only while that
  // scene lives unchanged.
  for (const Node& n : scene.nodes) {
    if (n.name == name) return &n;
  }
  return nullptr;
}

std::string ascii_fbx(std::string_view objects, std::string_view connections, std::string_view settings) {
  std::string out =
      "; FBX 7.4.0 project file\nFBXHeaderExtension:  {\n  FBXVersion: 7400\n  Creator: \"hand\"\n}\n";
  out += "GlobalSettings:  {\n  Properties70:  {\n";
  if (settings.empty()) {
    out +=
        "    P: \"UpAxis\", \"int\", \"Integer\", \"\",1\n    P: \"UpAxisSign\", \"int\", \"Integer\", "
        "\"\",1\n"
        "    P: \"FrontAxis\", \"int\", \"Integer\", \"\",2\n    P: \"FrontAxisSign\", \"int\", \"Integer\", "
        "\"\",1\n"
        "    P: \"CoordAxis\", \"int\", \"Integer\", \"\",0\n    P: \"CoordAxisSign\", \"int\", \"Integer\", "
        "\"\",1\n"
        "    P: \"UnitScaleFactor\", \"double\", \"Number\", \"\",1\n";
  } else {
    // The replacement is whole: no default axis or unit property is kept, so the caller's text
    // must carry those it relies on.
    out += settings;
  }
  out += "  }\n}\nObjects:  {\n";
  out += objects;
  out += "}\nConnections:  {\n";
  out += connections;
  out += "}\n";
  return out;
}

std::string model(int64_t id, std::string_view name, std::string_view cls, std::string_view props) {
  std::string out = "  Model: " + std::to_string(id) + ", \"Model::" + std::string(name) + "\", \"" +
                    std::string(cls) + "\" {\n    Properties70:  {\n";
  out += props;
  out += "    }\n  }\n";
  return out;
}

std::string quad_geometry(int64_t id, std::string_view name, double z) {
  std::string zs = std::to_string(z);
  // The last index of a polygon is stored as its bitwise complement to mark the end, so corner 3
  // is written as -4.
  return "  Geometry: " + std::to_string(id) + ", \"Geometry::" + std::string(name) +
         "\", \"Mesh\" {\n    Vertices: *12 { a: 0,0," + zs + ",1,0," + zs + ",1,1," + zs + ",0,1," + zs +
         " }\n    PolygonVertexIndex: *4 { a: 0,1,2,-4 }\n  }\n";
}

Vec3 world_point(const Scene&, const Node& node, Vec3 p) {
  return transform_position(node.geometry_to_world, p);
}

}  // namespace rovuvirod::platform::fbx::testing
