// Cameras: USD's physical description (focal length and apertures in tenths
// of a scene unit, clipping range in scene units) into the model's glTF-style
// projection in metres, plus the physical data in millimetres.
#include <algorithm>
#include <cmath>

#include "usd_in/shapes.h"

namespace rovuvirod::scene::usd_in {
namespace {

using job::FeatureCategory;
using job::NoteCode;

constexpr double kDefaultFocalLength = 50.0;
constexpr double kDefaultHorizontalAperture = 20.955;
constexpr double kDefaultVerticalAperture = 15.2908;
constexpr double kDefaultFar = 1'000'000.0;
constexpr double kTiny = 0.000001;
constexpr double kFovLimit = 0.0001;
constexpr double kPi = 3.141592653589793;

// Absent, NaN and infinite values take the fallback, so the arithmetic below starts from finite
// numbers. Zero and negative values pass through, which is why convert_camera still tests f, h and
// v for being positive.
double scalar(const std::optional<double>& value, double fallback) {
  return value && std::isfinite(*value) ? *value : fallback;
}

std::string_view path_name(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

DecodeStatus convert_camera(UsdImportState& state, const CameraInput& input, Index node) {
  const double m = state.meters_per_unit.value_or(0.01);
  const double f = scalar(input.focal_length, kDefaultFocalLength);
  const double h = scalar(input.horizontal_aperture, kDefaultHorizontalAperture);
  const double v = scalar(input.vertical_aperture, kDefaultVerticalAperture);

  // near starts as one scene unit already in metres, while far_units stays in scene units until it
  // is scaled below. An authored range replaces both or neither.
  double near = m, far_units = kDefaultFar;
  if (const auto& range = input.clipping_range) {
    const double lo = (*range)[0], hi = (*range)[1];
    if (std::isfinite(lo) && std::isfinite(hi) && hi > lo && lo > 0) {
      near = lo * m;
      far_units = hi;
    }
  }
  const double far = far_units * m;

  Camera camera;
  if (input.projection == "orthographic") {
    // The magnifications are half the view's size in metres: with m = 0.01 the default aperture of
    // 20.955 gives 20.955 * 0.1 * 0.01 * 0.5 = 0.0104775.
    camera.projection =
        Orthographic{std::max(h * 0.1 * m * 0.5, kTiny), std::max(v * 0.1 * m * 0.5, kTiny), near, far};
  } else {
    Perspective p;
    // Aperture and focal length share a unit, so it cancels: the defaults give 2 * atan(15.2908 /
    // 100), about 0.303 radians. The limits keep the angle strictly between 0 and pi, even for a
    // zero aperture or focal length.
    p.yfov = std::min(kPi - kFovLimit, std::max(kFovLimit, 2 * std::atan(v / (2 * std::max(f, kTiny)))));
    if (h > 0 && v > 0) p.aspect_ratio = h / v;
    p.znear = std::max(near, kTiny);
    p.zfar = far;
    camera.projection = p;
  }

  const double mm = m * 0.1 * 1000;  // millimetres per aperture unit
  if (f > 0) camera.focal_length_mm = f * mm;
  if (h > 0 && v > 0) camera.sensor_mm = std::array<double, 2>{h * mm, v * mm};

  if (input.fstop_authored)
    state.context->add_note(FeatureCategory::approximated, NoteCode::usd_camera_fstop, input.path,
                            "f-stop and focus distance are not carried by the IR camera");

  const std::string_view name = path_name(input.path);
  if (!name.empty()) camera.name = job::cap_text(name);
  state.scene.cameras.push_back(std::move(camera));
  state.scene.nodes[node].camera = state.scene.cameras.size() - 1;
  // The table maps the prim's path to its node, not to the camera's index; pick_render_camera
  // looks the render camera up here.
  state.camera_table.insert_or_assign(input.path, node);
  return {};
}

}  // namespace rovuvirod::scene::usd_in
