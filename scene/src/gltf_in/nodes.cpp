// The node hierarchy of the chosen scene, node transforms, cameras and skins.
#include <cmath>
#include <numbers>

#include <fmt/format.h>

#include "gltf_in/internal.h"
#include "rovuvirod/scene/allocation.h"
#include "rovuvirod/scene/animation.h"

namespace rovuvirod::scene::gltf_in {

// Walks the graph depth first with its own stack, so deep nesting costs heap rather than call
// stack. visit_order maps scene index to glTF index and node_map maps back. With root 2 whose
// children are 0 and 1, visit_order is {2, 0, 1} and node_map is {1, 2, 0}.
DecodeResult<Traversal> traverse(std::span<const Json> nodes, std::span<const std::uint64_t> roots) {
  Traversal t;
  t.node_map.assign(nodes.size(), kNotInScene);
  // Filled in reverse because the stack pops from its end; the first root, and below the first
  // child, is thus visited first and order is kept.
  std::vector<std::uint64_t> stack(roots.rbegin(), roots.rend());
  while (!stack.empty()) {
    const std::uint64_t i = stack.back();
    stack.pop_back();
    if (i >= nodes.size()) return std::unexpected(out_of_range("node"));
    // A second arrival means a cycle, two parents, or a root that is also a child. Refusing it
    // here is what makes the loop end, and it also refuses a root listed twice, so the caller must
    // pass each root once.
    if (t.node_map[i] != kNotInScene)
      return std::unexpected(corrupt("node graph has a cycle or a shared child"));
    t.node_map[i] = t.visit_order.size();
    t.visit_order.push_back(i);
    const auto children = ROVU_TRY(array_member(nodes[i], "children"));
    // Every node is visited once, so the stack holds at most every child list once.
    for (auto it = children.rbegin(); it != children.rend(); ++it) {
      if (!it->is_number_unsigned()) return std::unexpected(corrupt("node child"));
      // The range is tested when the index is popped. After success every child of a visited node
      // is therefore unsigned and has an entry in node_map, which read_scene relies on.
      stack.push_back(it->get<std::uint64_t>());
    }
  }
  return t;
}

std::optional<std::string> read_name(const Json& object) {
  const Json& name = member(object, "name");
  if (!name.is_string()) return std::nullopt;
  return job::cap_text(name.string());
}

// A matrix takes precedence: when one is present, translation, rotation and scale are not looked
// at.
DecodeResult<NodeTransform> read_node_transform(const Json& node) {
  NodeTransform t;
  if (const Json& matrix = member(node, "matrix"); !matrix.is_null()) {
    if (!matrix.is_array() || matrix.size() != 16)
      return std::unexpected(corrupt("matrix is not an array of 16 numbers"));
    Mat4d m{};
    for (std::size_t i = 0; i < 16; ++i) {
      const Json& e = matrix[i];
      // Stores the element and tests it in one step; the type test must come first, since get
      // would throw on a text.
      if (!e.is_number() || !std::isfinite(m[i] = e.get<double>()))
        return std::unexpected(corrupt("matrix element is not a number"));
    }
    // glTF matrices are column-major, so elements 3, 7, 11 and 15 form the bottom row, which must
    // be 0, 0, 0, 1 before the matrix can be split into translation, rotation and scale.
    if (m[3] != 0 || m[7] != 0 || m[11] != 0 || m[15] != 1)
      return std::unexpected(corrupt("node matrix is not affine"));
    return decompose_affine(m);
  }
  t.translation = ROVU_TRY(vec_field<3>(node, "translation", {0, 0, 0}));
  Quatd q = ROVU_TRY(vec_field<4>(node, "rotation", {0, 0, 0, 1}));
  const double squared = q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3];
  const double length = std::sqrt(squared);
  // Scales the quaternion to unit length: {0, 0, 0, 2} has length 2 and becomes {0, 0, 0, 1}. A
  // zero quaternion, or one whose squares overflow, has no usable length and becomes the identity
  // instead of failing.
  if (squared > 0 && std::isfinite(length)) {
    for (double& c : q) c /= length;
  } else {
    q = {0, 0, 0, 1};
  }
  t.rotation = q;
  t.scale = ROVU_TRY(vec_field<3>(node, "scale", {1, 1, 1}));
  return t;
}

DecodeResult<std::vector<float>> read_morph_weights(const Json& node) {
  const auto weights = ROVU_TRY(array_member(node, "weights"));
  std::vector<float> out;
  ROVU_TRY(try_reserve(out, weights.size(), "weights"));
  // An entry that is not a number becomes 0 rather than being skipped, so the later weights stay
  // with their own morph targets.
  for (const Json& w : weights) out.push_back(w.is_number() ? static_cast<float>(w.get<double>()) : 0.0f);
  return out;
}

DecodeResult<Camera> read_camera(const Json& camera) {
  Camera c;
  const Json& type = member(camera, "type");
  const std::string_view kind = type.is_string() ? type.string() : "";
  if (kind == "perspective") {
    const Json& p = member(camera, "perspective");
    Perspective persp;
    if (member(p, "yfov").is_null()) return std::unexpected(corrupt("camera yfov"));
    persp.yfov = ROVU_TRY(number_field(p, "yfov", 0));
    // The angle must lie strictly between 0 and pi; written as negated comparisons, the tests
    // refuse NaN too.
    if (!(persp.yfov > 0) || !(persp.yfov < std::numbers::pi)) return std::unexpected(corrupt("camera yfov"));
    persp.aspect_ratio = positive_number(member(p, "aspectRatio"));
    // A near plane of zero or below is raised to 1e-6 instead of being refused.
    persp.znear = std::max(ROVU_TRY(number_field(p, "znear", 0.01)), 1e-6);
    persp.zfar = positive_number(member(p, "zfar"));
    c.projection = persp;
  } else if (kind == "orthographic") {
    const Json& o = member(camera, "orthographic");
    Orthographic ortho;
    ortho.xmag = ROVU_TRY(number_field(o, "xmag", 1.0));
    ortho.ymag = ROVU_TRY(number_field(o, "ymag", 1.0));
    ortho.znear = ROVU_TRY(number_field(o, "znear", 0.0));
    ortho.zfar = ROVU_TRY(number_field(o, "zfar", 100.0));
    c.projection = ortho;
  } else {
    return std::unexpected(corrupt("camera type " + fmt_optional_text(type)));
  }
  const Json& extras = member(camera, "extras");
  const Json& sensor = member(extras, "sensorMm");
  if (sensor.is_array()) c.sensor_mm = positive_pair(sensor.elements());
  c.focal_length_mm = positive_number(member(extras, "focalLengthMm"));
  c.name = read_name(camera);
  return c;
}

namespace {

// The matrices of an inverseBindMatrices accessor.
DecodeResult<std::vector<Mat4d>> read_inverse_bind_matrices(GltfImport& import, std::uint64_t accessor,
                                                            std::size_t joints) {
  const FloatAccessor values = ROVU_TRY(read_float_accessor(import, accessor));
  if (values.width != 16)
    return std::unexpected(
        corrupt(fmt::format("inverseBindMatrices accessor has {} components, needs 16", values.width)));
  for (float v : values.values)
    if (!std::isfinite(v)) return std::unexpected(corrupt("inverseBindMatrices has a non-finite value"));
  const std::size_t matrices = values.values.size() / 16;
  // Spare matrices are allowed and dropped, missing ones are not: 48 floats make 3 matrices, and a
  // skin of 2 joints takes the first two.
  if (matrices < joints) return std::unexpected(corrupt("fewer inverse bind matrices than joints"));
  std::vector<Mat4d> out;
  if (!try_make_room(out, joints))
    return std::unexpected(memory_limit_failure("inverseBindMatrices", matrices));
  for (std::size_t m = 0; m < joints; ++m) {
    Mat4d matrix{};
    for (std::size_t i = 0; i < 16; ++i) matrix[i] = values.values[m * 16 + i];
    out.push_back(matrix);
  }
  return out;
}

}  // namespace

// Joints keep their order but become scene indices, so the traversal must be the finished one of
// the same document. inverse_binds ends up with one matrix per joint, in the same order.
DecodeResult<Skin> read_skin(GltfImport& import, const Json& skin, const Traversal& traversal) {
  Skin s;
  const std::size_t n = traversal.node_map.size();
  const auto joints = ROVU_TRY(array_member(skin, "joints"));
  ROVU_TRY(try_reserve(s.joints, joints.size(), "joints"));
  for (const Json& j : joints) {
    if (!j.is_number_unsigned()) return std::unexpected(corrupt("skin joint"));
    const std::uint64_t node = j.get<std::uint64_t>();
    if (node >= n) return std::unexpected(out_of_range("skin joint"));
    if (traversal.node_map[node] == kNotInScene)
      return std::unexpected(corrupt("skin joint outside the converted scene"));
    s.joints.push_back(traversal.node_map[node]);
  }
  // Comes after the joints because their count decides how many matrices are taken; without an
  // accessor each joint gets the identity.
  if (const auto accessor = ROVU_TRY(index_member(skin, "inverseBindMatrices")))
    s.inverse_binds = ROVU_TRY(read_inverse_bind_matrices(import, *accessor, s.joints.size()));
  else
    s.inverse_binds = identity_matrices(s.joints.size());
  // An index past the nodes or outside the scene only leaves the skeleton unset, whereas a joint
  // with the same fault fails the skin.
  if (const auto skeleton = ROVU_TRY(index_member(skin, "skeleton"));
      skeleton && *skeleton < n && traversal.node_map[*skeleton] != kNotInScene)
    s.skeleton = traversal.node_map[*skeleton];
  s.name = read_name(skin);
  return s;
}

}  // namespace rovuvirod::scene::gltf_in
