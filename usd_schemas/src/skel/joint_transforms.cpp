/*
 * Composes joint matrices from separate translation, rotation and scale arrays and, independently,
 * reads an attribute at a given time as a Vec3f array.
 */
#include "rovuvirod/usd_schemas/skel/joint_transforms.h"

#include "rovuvirod/common/expected.h"
#include "rovuvirod/usd/vt/convert.h"

namespace rovuvirod::usd_schemas::skel {

namespace gf = usd::gf;
namespace vt = usd::vt;
using VT = vt::ValueType;

std::optional<std::vector<gf::Matrix4d>> make_joint_transforms(std::span<const gf::Vec3f> translations,
                                                               std::span<const gf::Quatf> rotations,
                                                               std::span<const gf::Vec3f> scales) {
  // Unequal lengths give no result, while three empty arrays give an empty list, so callers can
  // tell the two apart.
  if (translations.size() != rotations.size() || rotations.size() != scales.size()) return std::nullopt;
  std::vector<gf::Matrix4d> out(translations.size());
  for (size_t n = 0; n < out.size(); ++n) {
    const double tx = translations[n][0], ty = translations[n][1], tz = translations[n][2];
    const double r = rotations[n][0], i = rotations[n][1], j = rotations[n][2], k = rotations[n][3];
    const double sx = scales[n][0], sy = scales[n][1], sz = scales[n][2];

    gf::Matrix4d s;
    s.at(0, 0) = sx;
    s.at(1, 1) = sy;
    s.at(2, 2) = sz;
    s.at(3, 3) = 1.0;
    // The quaternion enters as authored: a non-unit one scales and shears.
    gf::Matrix4d rot;
    // Laid out for row vectors: with r and k both about 0.7071, the first row becomes (0, 1, 0),
    // so a quarter turn about z takes x to y.
    rot.m = {1.0 - 2.0 * (j * j + k * k),
             2.0 * (i * j + r * k),
             2.0 * (i * k - r * j),
             0.0,
             2.0 * (i * j - r * k),
             1.0 - 2.0 * (k * k + i * i),
             2.0 * (r * i + j * k),
             0.0,
             2.0 * (r * j + i * k),
             2.0 * (j * k - r * i),
             1.0 - 2.0 * (j * j + i * i),
             0.0,
             0.0,
             0.0,
             0.0,
             1.0};
    gf::Matrix4d t = gf::Matrix4d::identity();
    t.at(3, 0) = tx;
    t.at(3, 1) = ty;
    t.at(3, 2) = tz;
    // Scale comes first and translation last, so the offset is neither scaled nor turned. Scale 2,
    // no rotation and translation (1, 2, 3) give the diagonal 2, 2, 2, 1 with 1, 2, 3 in the last
    // row.
    out[n] = gf::mul(gf::mul(s, rot), t);
  }
  return out;
}

common::Expected<std::optional<std::vector<gf::Vec3f>>, lib::SchemaError> read_vec3f_array_at(
    const usd::usd::Attribute& attribute, double time) {
  usd::usd::Stage stage = attribute.stage;
  auto read = usd::usd::composition::read_attribute_value(stage, attribute.path, time);
  if (!read) return std::unexpected(lib::SchemaError(std::move(read.error())));
  auto value = usd::usd::value_or_fallback(attribute, std::move(*read));
  if (!value) return std::unexpected(lib::SchemaError(std::move(value.error())));
  if (!*value) return std::nullopt;
  vt::Value v = std::move(**value);
  if (v.type() == VT::Vec3fVec) return std::move(v).take<VT::Vec3fVec>();
  // Half and double vectors are converted; other types count as no value, as does a failed cast.
  // Errors are kept for the read and the fallback.
  if (v.type() != VT::Vec3hVec && v.type() != VT::Vec3dVec) return std::nullopt;
  auto cast = vt::cast_to(std::move(v), VT::Vec3fVec);
  if (!cast) return std::nullopt;
  return std::move(*cast).take<VT::Vec3fVec>();
}

}  // namespace rovuvirod::usd_schemas::skel
