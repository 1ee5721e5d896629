/*
 * Computes values between time samples by finding the neighbours of a time and blending them.
 * sample_value_at goes from the search to blend_values, which picks a blend by value type and
 * applies one Blend to a single value or to each array element; blend_or_hold falls back to the
 * lower value where no blend exists. Searching and sorting compare times by their integer
 * vt::time_key, while the weight comes from the times themselves. The searches need ascending
 * keys, the order that sort_sample_times produces.
 */
#include "rovuvirod/usd/objects/interp.h"

#include <cmath>

#include "rovuvirod/common/error.h"

// Built with -ffp-contract=off: every product and sum rounds on its own.

namespace rovuvirod::usd::usd::interp {
namespace {

using VT = vt::ValueType;

// An empty value and an explicit block are treated alike: neither can be returned or blended.
bool no_value(const vt::Value& v) {
  return v.is<VT::None>() || v.is<VT::ValueBlock>();
}

std::optional<vt::Value> usable(const vt::Value& v) {
  if (no_value(v)) return std::nullopt;
  return v;
}

// One blend of two operands of one element type at the read's weights.
struct Blend {
  // The weight is kept at both precisions: float and half elements use w32, while double elements
  // and quaternions use w.
  double w;
  float w32;

  // With a = 2, b = 6 and a weight of 0.25 this gives 4 * 0.25 + 2 = 3. Rewriting the formula as a
  // weighted sum would round differently and change results.
  float operator()(float a, float b) const { return (b - a) * w32 + a; }
  double operator()(double a, double b) const { return (b - a) * w + a; }
  gf::Half operator()(gf::Half a, gf::Half b) const { return lerp_half(a, b, w32); }
  vt::TimeCode operator()(vt::TimeCode a, vt::TimeCode b) const { return {(*this)(a.time, b.time)}; }
  template <class T, size_t N>
  gf::Vec<T, N> operator()(const gf::Vec<T, N>& a, const gf::Vec<T, N>& b) const {
    gf::Vec<T, N> r;
    for (size_t i = 0; i < N; ++i) r[i] = (*this)(a[i], b[i]);
    return r;
  }
  template <size_t N>
  gf::Matrix<N> operator()(const gf::Matrix<N>& a, const gf::Matrix<N>& b) const {
    gf::Matrix<N> r;
    for (size_t i = 0; i < N * N; ++i) r.m[i] = (*this)(a.m[i], b.m[i]);
    return r;
  }
  template <class T>
  gf::Quat<T> operator()(const gf::Quat<T>& a, const gf::Quat<T>& b) const {
    return interp::slerp(a, b, w);
  }
};

// Both values must hold type K, since the pointers are used untested; blend_values ensures it by
// comparing the types before its switch.
template <VT K>
std::optional<vt::Value> blend_one(const vt::Value& a, const vt::Value& b, const Blend& f) {
  return vt::Value::make<K>(f(*a.get<K>(), *b.get<K>()));
}

template <VT K>
std::optional<vt::Value> blend_array(const vt::Value& a, const vt::Value& b, const Blend& f) {
  const auto& x = *a.get<K>();
  const auto& y = *b.get<K>();
  // Arrays of different lengths have no element pairing, so there is no blend and blend_or_hold
  // keeps the lower array. Two empty arrays blend to an empty one.
  if (x.size() != y.size()) return std::nullopt;
  vt::PayloadOf<K> out(x.size());
  for (size_t i = 0; i < x.size(); ++i) out[i] = f(x[i], y[i]);
  return vt::Value::make<K>(std::move(out));
}

gf::Quatd widen(const gf::Quatf& q) {
  return gf::Quatd{{q[0], q[1], q[2], q[3]}};
}

gf::Quatd widen(const gf::Quath& q) {
  gf::Quatd r;
  for (size_t i = 0; i < 4; ++i) r[i] = static_cast<double>(gf::half_to_float(q[i]));
  return r;
}

}  // namespace

// Works in single precision and rounds to half once at the end.
gf::Half lerp_half(gf::Half a, gf::Half b, float w) {
  const float fa = gf::half_to_float(a);
  const float fb = gf::half_to_float(b);
  return gf::float_to_half((fb - fa) * w + fa);
}

gf::Quatd slerp(const gf::Quatd& a, const gf::Quatd& b, double w) {
  const double dot = ((a[1] * b[1] + a[0] * b[0]) + a[2] * b[2]) + a[3] * b[3];
  // A quaternion and its negation are the same rotation, so a negative dot flips b and the blend
  // takes the shorter way round.
  const double s = dot < 0 ? -1.0 : 1.0;
  gf::Quatd r;
  // Near-parallel inputs are blended linearly and normalised, because sin(theta) would be close to
  // zero as a divisor. This branch also catches a dot that rounding pushed above 1, for which acos
  // has no result.
  if (std::fabs(dot) > 0.9995) {
    for (size_t i = 0; i < 4; ++i) r[i] = (s * b[i] - a[i]) * w + a[i];
    const double len2 = ((r[1] * r[1] + r[0] * r[0]) + r[2] * r[2]) + r[3] * r[3];
    if (len2 == 0) return gf::Quatd{{1, 0, 0, 0}};
    const double len = std::sqrt(len2);
    for (size_t i = 0; i < 4; ++i) r[i] = r[i] / len;
    return r;
  }
  const double theta = std::acos(std::fabs(dot));
  const double st = std::sin(theta);
  // For a dot of 0 and w = 0.5, theta is a quarter turn, st is 1 and both factors are about
  // 0.7071. This branch does not normalise, so it relies on unit inputs.
  const double k0 = std::sin((1 - w) * theta) / st;
  const double k1 = s * std::sin(w * theta) / st;
  for (size_t i = 0; i < 4; ++i) r[i] = k1 * b[i] + k0 * a[i];
  return r;
}

gf::Quatf slerp(const gf::Quatf& a, const gf::Quatf& b, double w) {
  const gf::Quatd r = interp::slerp(widen(a), widen(b), w);
  gf::Quatf out;
  for (size_t i = 0; i < 4; ++i) out[i] = static_cast<float>(r[i]);
  return out;
}

gf::Quath slerp(const gf::Quath& a, const gf::Quath& b, double w) {
  const gf::Quatd r = interp::slerp(widen(a), widen(b), w);
  gf::Quath out;
  // Two roundings in a row: to single precision, then to half.
  for (size_t i = 0; i < 4; ++i) out[i] = gf::float_to_half(static_cast<float>(r[i]));
  return out;
}

// An empty result means that the pair cannot be blended, not that the read failed: the types
// differ, the type has no case below, or array lengths differ.
std::optional<vt::Value> blend_values(const vt::Value& lower, const vt::Value& upper, double w) {
  if (lower.type() != upper.type()) return std::nullopt;
  const Blend f{w, static_cast<float>(w)};
  switch (lower.type()) {
#define ROVU_ONE(name) \
  case VT::name:       \
    return blend_one<VT::name>(lower, upper, f);
#define ROVU_ARRAY(name) \
  case VT::name:         \
    return blend_array<VT::name>(lower, upper, f);
    ROVU_ONE(Half)
    ROVU_ONE(Vec2h)
    ROVU_ONE(Vec3h)
    ROVU_ONE(Vec4h)
    ROVU_ARRAY(HalfVec)
    ROVU_ARRAY(Vec2hVec)
    ROVU_ARRAY(Vec3hVec)
    ROVU_ARRAY(Vec4hVec)
    ROVU_ONE(Float)
    ROVU_ONE(Vec2f)
    ROVU_ONE(Vec3f)
    ROVU_ONE(Vec4f)
    ROVU_ARRAY(FloatVec)
    ROVU_ARRAY(Vec2fVec)
    ROVU_ARRAY(Vec3fVec)
    ROVU_ARRAY(Vec4fVec)
    ROVU_ONE(Double)
    ROVU_ONE(TimeCode)
    ROVU_ONE(Vec2d)
    ROVU_ONE(Vec3d)
    ROVU_ONE(Vec4d)
    ROVU_ONE(Matrix2d)
    ROVU_ONE(Matrix3d)
    ROVU_ONE(Matrix4d)
    ROVU_ARRAY(DoubleVec)
    ROVU_ARRAY(TimeCodeVec)
    ROVU_ARRAY(Vec2dVec)
    ROVU_ARRAY(Vec3dVec)
    ROVU_ARRAY(Vec4dVec)
    ROVU_ARRAY(Matrix2dVec)
    ROVU_ARRAY(Matrix3dVec)
    ROVU_ARRAY(Matrix4dVec)
    ROVU_ONE(Quatd)
    ROVU_ONE(Quatf)
    ROVU_ONE(Quath)
    ROVU_ARRAY(QuatdVec)
    ROVU_ARRAY(QuatfVec)
    ROVU_ARRAY(QuathVec)
#undef ROVU_ONE
#undef ROVU_ARRAY
    default:
      return std::nullopt;
  }
}

// Holding a lower value that is empty or a block gives no value.
std::optional<vt::Value> blend_or_hold(std::optional<vt::Value> blended, const vt::Value& lower) {
  if (blended) return blended;
  return usable(lower);
}

namespace {

// The largest index i of a list in sample-time order with key(i) <= key,
// for a key strictly inside the list's range.
template <class KeyAt>
size_t floor_index(size_t n, KeyAt key_at, int64_t key) {
  // The answer stays within size entries from base. For keys 0, 10, 20, 30, 40 and key 25, base
  // moves to 2, then 30 is refused twice while size falls from 3 to 1, and 2 is returned.
  size_t base = 0;
  size_t size = n;
  while (size > 1) {
    const size_t half = size / 2;
    const size_t mid = base + half;
    if (key_at(mid) <= key) base = mid;
    size -= half;
  }
  return base;
}

}  // namespace

std::optional<vt::Value> sample_value_at(const vt::TimeSamples& samples, double t, bool linear) {
  if (samples.empty()) return std::nullopt;
  const int64_t key = vt::time_key(t);
  // Times at or before the first sample take its value, and times at or after the last take that
  // one, so the search below runs strictly inside the range.
  if (key <= vt::time_key(samples.front().time)) return usable(samples.front().value);
  if (key >= vt::time_key(samples.back().time)) return usable(samples.back().value);
  const size_t base = floor_index(
      samples.size(), [&](size_t i) { return vt::time_key(samples[i].time); }, key);
  if (vt::time_key(samples[base].time) == key) return usable(samples[base].value);
  const size_t upper = base + 1;
  ROVU_CHECK(upper < samples.size(), "a time between two samples has an upper sample");
  const vt::TimeSample& lo = samples[upper - 1];
  const vt::TimeSample& hi = samples[upper];
  if (no_value(lo.value) || no_value(hi.value)) return std::nullopt;
  if (!linear) return lo.value;
  // For samples at 10 and 20 and t = 12.5 the weight is 0.25. The keys of lo and hi differ here,
  // so the divisor is not zero.
  const double w = (t - lo.time) / (hi.time - lo.time);
  return blend_or_hold(blend_values(lo.value, hi.value, w), lo.value);
}

// For times 1, 5 and 9, a time of 0 gives (1, 1), 5 gives (5, 5) and 6 gives (5, 9): equal ends
// mean there is nothing to blend.
std::optional<std::pair<double, double>> bracket_samples(std::span<const double> times, double t) {
  if (times.empty()) return std::nullopt;
  const int64_t key = vt::time_key(t);
  if (vt::time_key(times.front()) >= key) return std::pair{times.front(), times.front()};
  if (key >= vt::time_key(times.back())) return std::pair{times.back(), times.back()};
  const size_t i = floor_index(
      times.size(), [&](size_t k) { return vt::time_key(times[k]); }, key);
  if (vt::time_key(times[i]) == key) return std::pair{times[i], times[i]};
  // The key is below the last one here, so i + 1 is still in range.
  return std::pair{times[i], times[i + 1]};
}

void sort_sample_times(std::span<double> times) {
  // Insertion sort in place: cheap for times already nearly in order, quadratic otherwise. The
  // strict comparison keeps times with equal keys in their given order.
  for (size_t i = 1; i < times.size(); ++i) {
    const double t = times[i];
    const int64_t key = vt::time_key(t);
    size_t j = i;
    for (; j > 0 && vt::time_key(times[j - 1]) > key; --j) times[j] = times[j - 1];
    times[j] = t;
  }
}

}  // namespace rovuvirod::usd::usd::interp
