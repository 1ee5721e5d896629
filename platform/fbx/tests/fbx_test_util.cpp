#include "fbx_test_util.h"

#include <fstream>
#include <iterator>

namespace rovuvirod::platform::fbx::testing {

std::vector<uint8_t> read_data_file(const std::string& name) {
  std::ifstream in(std::string(ROVUVIROD_TEST_DATA) + "/" + name, std::ios::binary);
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
  for (const Node& n : scene.nodes) {
    if (n.name == name) return &n;
  }
  return nullptr;
}

}  // namespace rovuvirod::platform::fbx::testing
