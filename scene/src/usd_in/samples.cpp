// Key times and vector samples of the import's animation.
#include "usd_in/samples.h"

#include <algorithm>
#include <cmath>
#include <functional>

#include <fmt/format.h>

#include "rovuvirod/scene/animation.h"
#include "rovuvirod/usd/gf/math.h"
#include "rovuvirod/usd/vt/getters.h"

namespace rovuvirod::scene::usd_in {

namespace vt = ::rovuvirod::usd::vt;
using job::FeatureCategory;
using job::NoteCode;

// The result opens with t0 even when `times` is empty or holds nothing later, so callers get at
// least one key.
std::vector<double> animation_sample_times(double t0, std::span<const double> times,
                                           job::ConversionContext& context, std::string_view subject) {
  // Authored samples come in time order: strictly rising finite ones are
  // taken where they stand, the others filtered, sorted and made unique.
  std::vector<double> ordered;
  // `later` views either the caller's `times` or `ordered`, which is declared outside the branch
  // so the view stays valid after it.
  std::span<const double> later;
  // A pair that is equal or falling fails the test, as does a NaN or infinity, so one bad entry
  // sends the whole list to the slower path.
  if (std::all_of(times.begin(), times.end(), [](double t) { return std::isfinite(t); }) &&
      std::adjacent_find(times.begin(), times.end(), std::greater_equal<>()) == times.end()) {
    // `upper_bound` skips a sample exactly at t0, which would otherwise double the first key.
    later = times.subspan(
        static_cast<std::size_t>(std::upper_bound(times.begin(), times.end(), t0) - times.begin()));
  } else {
    for (double t : times)
      if (std::isfinite(t) && t > t0) ordered.push_back(t);
    std::sort(ordered.begin(), ordered.end());
    ordered.erase(std::unique(ordered.begin(), ordered.end()), ordered.end());
    later = ordered;
  }
  std::vector<double> keys{t0};
  const std::size_t n = later.size();
  // t0 takes one of the places, so 99,999 later times still fit and 100,000 are thinned.
  if (n < kMaxAnimationKeys) {
    keys.insert(keys.end(), later.begin(), later.end());
    return keys;
  }
  constexpr std::size_t kPicks = kMaxAnimationKeys - 1;
  keys.reserve(kMaxAnimationKeys);
  // The step is above 1 here, so the truncated indices strictly rise and stay below n: with n =
  // 199,998 it is 2 and the picks are 0, 2, 4 and so on.
  const double step = static_cast<double>(n) / static_cast<double>(kPicks);
  for (std::size_t i = 0; i < kPicks; ++i) keys.push_back(later[static_cast<std::size_t>(i * step)]);
  context.add_note(FeatureCategory::approximated, NoteCode::animation_resampled, subject,
                   fmt::format("{} keys thinned to {}", n, kMaxAnimationKeys));
  return keys;
}

// The subtraction and division run in double and only the result is narrowed, which keeps
// precision when t0 is large. With t0 = 24 and a rate of 24, keys 24 and 36 give 0 and 0.5. The
// rate must not be zero.
std::vector<float> key_times_in_seconds(std::span<const double> keys, double t0,
                                        double time_codes_per_second) {
  std::vector<float> out;
  out.reserve(keys.size());
  for (double t : keys) out.push_back(static_cast<float>((t - t0) / time_codes_per_second));
  return out;
}

// Takes the list by value so that each value can be moved into its conversion. Dropped samples
// leave no gap, so an output index need not match the input index; match by `time` instead.
std::vector<VectorSample> convert_samples(std::vector<vt::TimeSample> samples, SampleConversion conversion) {
  std::vector<VectorSample> out;
  out.reserve(samples.size());
  for (vt::TimeSample& s : samples) {
    VectorSample v{s.time, {}};
    if (conversion == SampleConversion::quaternion) {
      // Narrowed to single precision first, as the stored arrays are.
      auto list = vt::into_quatf_array(std::move(s.value));
      if (!list) continue;
      v.values.reserve(list->size());
      for (const usd::gf::Quatf& q : *list) v.values.push_back({q.c[1], q.c[2], q.c[3], q.c[0]});
    } else {
      auto list = vt::into_vec3f_array(std::move(s.value));
      if (!list) continue;
      v.values.reserve(list->size());
      for (const usd::gf::Vec3f& p : *list) v.values.push_back({p.c[0], p.c[1], p.c[2], 0});
    }
    out.push_back(std::move(v));
  }
  return out;
}

Vec4 lerp_vec4d(const Vec4& a, const Vec4& b, double s) {
  return {a[0] + (b[0] - a[0]) * s, a[1] + (b[1] - a[1]) * s, a[2] + (b[2] - a[2]) * s,
          a[3] + (b[3] - a[3]) * s};
}

// Blends element by element without splitting off rotation, so halfway between two rotations the
// result is in general not a pure rotation.
Mat4d lerp_matrix4d(const Mat4d& a, const Mat4d& b, double s) {
  Mat4d out{};
  for (std::size_t i = 0; i < 16; ++i) out[i] = a[i] + (b[i] - a[i]) * s;
  return out;
}

// Needs samples in ascending time order for the binary search. Returns none for an empty list, or
// when a sample it needs has no such element.
std::optional<Vec4> sample_vec4_at(std::span<const VectorSample> samples, double x, std::size_t element,
                                   bool rotation) {
  const std::size_t n = samples.size();
  if (n == 0) return std::nullopt;
  // Counts the samples at or before x. For times 0, 10, 20 and x = 15, p is 2, so lo is 1, hi is 2
  // and s becomes 0.5.
  const std::size_t p =
      static_cast<std::size_t>(std::upper_bound(samples.begin(), samples.end(), x,
                                                [](double t, const VectorSample& s) { return t < s.time; }) -
                               samples.begin());
  const std::size_t lo = p > 0 ? p - 1 : 0;
  const std::size_t hi = lo + 1;
  if (element >= samples[lo].values.size()) return std::nullopt;
  const Vec4 a = samples[lo].values[element];
  // `hi == n` must be tested first, as the last condition reads samples[hi]. An x before the first
  // sample or exactly on one returns that value unblended, and the last condition keeps the
  // divisor below positive.
  if (hi == n || samples[lo].time >= x || samples[lo].time >= samples[hi].time) return a;
  if (element >= samples[hi].values.size()) return std::nullopt;
  const Vec4 b = samples[hi].values[element];
  const double s = std::clamp((x - samples[lo].time) / (samples[hi].time - samples[lo].time), 0.0, 1.0);
  if (!rotation) return lerp_vec4d(a, b, s);
  // The pair becomes a two-key channel at times 0 and 1, so s itself serves as the sampling time.
  // The values are a's four components followed by b's, in the (i, j, k, real) order that
  // `convert_samples` produces.
  Channel channel;
  channel.path = ChannelPath::rotation;
  channel.interpolation = Interpolation::linear;
  channel.times = {0.0f, 1.0f};
  for (const Vec4* q : {&a, &b})
    for (double c : *q) channel.values.push_back(static_cast<float>(c));
  const std::vector<float> r = sample_channel(channel, 4, static_cast<float>(s));
  return Vec4{r[0], r[1], r[2], r[3]};
}

}  // namespace rovuvirod::scene::usd_in
