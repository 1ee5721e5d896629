// Start view and the eye a scene camera supplies.
#include <algorithm>
#include <cmath>
#include <numbers>

#include "present/internal.h"

namespace rovuvirod::scene::present {
namespace {
// Chooses the view a scene opens with. camera_eye reduces one scene camera to a position and unit
// forward vector, read from its node's world matrix. start_view takes that optional eye and tries
// an override, a kept walk in a space, the camera, then a planar normal, returning nothing if none
// applies.
constexpr double kDeg = 180.0 / std::numbers::pi;
}

std::optional<CameraEye> camera_eye(const Scene& scene, std::span<const Mat4d> world) {
  std::optional<Index> node;
  if (scene.camera_node && *scene.camera_node < scene.nodes.size() &&
      scene.nodes[*scene.camera_node].camera) {
    node = scene.camera_node;
  } else {
    // A node is animated when it or an ancestor is the target of a channel.
    std::vector<std::uint8_t> marked = animated_node_flags(scene);
    std::vector<Index> stack(scene.roots.begin(), scene.roots.end());
    // A parent's mark is settled before its children are pushed, so it reaches the whole subtree.
    while (!stack.empty()) {
      const Index n = stack.back();
      stack.pop_back();
      for (Index c : scene.nodes[n].children) {
        marked[c] = marked[c] || marked[n];
        stack.push_back(c);
      }
    }
    std::size_t found = 0;
    for (Index n = 0; n < scene.nodes.size(); ++n)
      if (marked[n] && scene.nodes[n].camera) ++found, node = n;
    // Two animated cameras yield no eye, just as none does.
    if (found != 1) return std::nullopt;
  }
  const Mat4d& m = world[*node];
  const double len = std::hypot(m[8], m[9], m[10]);
  // The negated test also rejects NaN, and a collapsed axis would divide by zero below.
  if (!(len > 1e-12) || !std::isfinite(len)) return std::nullopt;
  return CameraEye{{m[12], m[13], m[14]}, {-m[8] / len, -m[9] / len, -m[10] / len}};
}

std::optional<StartView> start_view(PresentationClass cls, const std::optional<StartView>& override_start,
                                    const WalkOutcome* kept_walk, const std::optional<CameraEye>& camera,
                                    const Vec3d& normal, const Vec3d& centre, double radius) {
  if (override_start) return override_start;
  const double distance = framing_distance(radius);
  if (cls == PresentationClass::space && kept_walk) {
    double heading = kept_walk->heading;
    // A camera looking almost straight up or down has no usable heading, so the walk's own stays.
    if (kept_walk->eye_from_camera && camera && std::hypot(camera->forward[0], camera->forward[2]) > 1e-6)
      heading = std::atan2(camera->forward[0], camera->forward[2]) * kDeg;
    const Vec3d& p = kept_walk->eye;
    const double h = heading / kDeg;
    // The target is one unit ahead at eye height, so camera pitch is dropped; heading 90 looks
    // along +x.
    return StartView{75, p, {p[0] + std::sin(h), p[1], p[2] + std::cos(h)}};
  }
  if (camera) {
    // Only the camera's direction from the centre is kept; the distance comes from the radius. A
    // camera at the centre backs off against its forward vector instead.
    Vec3d u{camera->position[0] - centre[0], camera->position[1] - centre[1],
            camera->position[2] - centre[2]};
    const double len = std::hypot(u[0], u[1], u[2]);
    if (len > 1e-12 && std::isfinite(len))
      u = {u[0] / len, u[1] / len, u[2] / len};
    else
      u = {-camera->forward[0], -camera->forward[1], -camera->forward[2]};
    return StartView{
        35, {centre[0] + distance * u[0], centre[1] + distance * u[1], centre[2] + distance * u[2]}, centre};
  }
  if (cls == PresentationClass::planar) {
    double elevation = std::clamp(std::asin(std::clamp(normal[1], -1.0, 1.0)) * kDeg, -85.0, 85.0);
    // Shallow angles of either sign become +5, so -3 also views from above.
    if (std::fabs(elevation) < 5) elevation = 5;
    const double azimuth =
        std::hypot(normal[0], normal[2]) > 1e-9 ? std::atan2(normal[0], normal[2]) * kDeg : 0.0;
    // Exact equality holds because 5 was assigned: normal (0, 0, 1) gives elevation 5, azimuth 0
    // and no view.
    if (elevation == 5 && std::fabs(azimuth) < 1e-6) return std::nullopt;
    const double el = elevation / kDeg, az = azimuth / kDeg;
    const Vec3d dir{std::cos(el) * std::sin(az), std::sin(el), std::cos(el) * std::cos(az)};
    return StartView{
        35,
        {centre[0] + distance * dir[0], centre[1] + distance * dir[1], centre[2] + distance * dir[2]},
        centre};
  }
  return std::nullopt;
}

}  // namespace rovuvirod::scene::present
