// Authored time samples as animation keys: the key times of a channel, its
// times in seconds, and one element of a list of vector samples at a time,
// held or blended. Shared by the transform, skeletal and blend-shape
// animation of the import.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "rovuvirod/scene/context.h"
#include "rovuvirod/usd/vt/value.h"
#include "usd_in/input.h"

namespace rovuvirod::scene::usd_in {

inline constexpr std::size_t kMaxAnimationKeys = 100'000;

// t0, then the finite, distinct times after it in ascending order; more
// than 99,999 are thinned by index (noted `animation_resampled`).
std::vector<double> animation_sample_times(double t0, std::span<const double> times,
                                           job::ConversionContext& context, std::string_view subject);
std::vector<float> key_times_in_seconds(std::span<const double> keys, double t0,
                                        double time_codes_per_second);

using Vec4 = Vec4d;
enum class SampleConversion : std::uint8_t { quaternion, vec3 };
// Quaternions (real, i, j, k) become (i, j, k, real); 3-vectors (x, y, z, 0).
// Samples that do not convert are dropped.
std::vector<VectorSample> convert_samples(std::vector<usd::vt::TimeSample> samples,
                                          SampleConversion conversion);
// One element at time x: held before the first and after the last sample,
// blended between (rotations by normalised slerp in single precision).
std::optional<Vec4> sample_vec4_at(std::span<const VectorSample> samples, double x, std::size_t element,
                                   bool rotation);
Mat4d lerp_matrix4d(const Mat4d& a, const Mat4d& b, double s);
Vec4 lerp_vec4d(const Vec4& a, const Vec4& b, double s);

}  // namespace rovuvirod::scene::usd_in
