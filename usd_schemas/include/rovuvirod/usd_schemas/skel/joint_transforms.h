// Joint matrices of a SkelAnimation from its per-joint translations,
// rotations (quaternions, real part first) and scales at one time.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "rovuvirod/common/expected.h"
#include "rovuvirod/usd/gf/math.h"
#include "rovuvirod/usd/objects/objects.h"
#include "rovuvirod/usd_schemas/errors.h"

namespace rovuvirod::usd_schemas::skel {

// One matrix per joint, scale then rotation then translation (row vectors:
// S·R·T); none unless the three lists have the same length. The rotation
// is used as authored, not normalised.
std::optional<std::vector<usd::gf::Matrix4d>> make_joint_transforms(
    std::span<const usd::gf::Vec3f> translations, std::span<const usd::gf::Quatf> rotations,
    std::span<const usd::gf::Vec3f> scales);

// The attribute's value at a time code as float3[] (half3[] and double3[]
// converted); none when it has no value or one of another type.
common::Expected<std::optional<std::vector<usd::gf::Vec3f>>, lib::SchemaError> read_vec3f_array_at(
    const usd::usd::Attribute& attribute, double time);

}  // namespace rovuvirod::usd_schemas::skel
