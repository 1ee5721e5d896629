// Values between time samples: held, or blended per value type (half,
// float and double scalars, vectors and matrices component by component,
// quaternions along the shorter arc, arrays element by element). Every
// other type holds the earlier sample. Pure functions; no state survives a
// call.
#pragma once

#include <optional>
#include <span>
#include <utility>

#include "rovuvirod/usd/vt/value.h"

namespace rovuvirod::usd::usd::interp {

// The list's value at time t: the ends are held, a sample's own time gives
// its value, between two samples the blend (linear) or the earlier value
// (held). No value for an empty list, or when the chosen sample or either
// neighbour is None or a block. Times compare in IEEE total order, -0 as +0.
std::optional<vt::Value> sample_value_at(const vt::TimeSamples& samples, double t, bool linear);

// The samples around t in a list in sample-time order: (t0, t0) at or
// before the first, (tn, tn) at or after the last, (ti, ti) on a sample,
// else the neighbours; none for an empty list. Stored values come back
// (a stored -0 stays -0).
std::optional<std::pair<double, double>> bracket_samples(std::span<const double> times, double t);
// Sorts times in sample-time order, keeping equal keys in their order.
void sort_sample_times(std::span<double> times);

// The blend of two samples of the same type (arrays of the same length) at
// weight w; no value when the type does not blend or the operands differ.
std::optional<vt::Value> blend_values(const vt::Value& lower, const vt::Value& upper, double w);

// The blend, else the lower value (no value when that is None or a block).
std::optional<vt::Value> blend_or_hold(std::optional<vt::Value> blended, const vt::Value& lower);

// (b - a) * w + a in single precision, rounded to the nearest half.
gf::Half lerp_half(gf::Half a, gf::Half b, float w);

// Spherical blends along the shorter arc: a linear blend renormalised when
// the two are nearly parallel, else the sine weights, not renormalised.
// Single and half precision widen exactly, blend in double precision and
// round back (a half through single precision).
gf::Quatd slerp(const gf::Quatd& a, const gf::Quatd& b, double w);
gf::Quatf slerp(const gf::Quatf& a, const gf::Quatf& b, double w);
gf::Quath slerp(const gf::Quath& a, const gf::Quath& b, double w);

// The sampler a value read hands to value resolution. It refers to the
// read's own copy of the stage's interpolation flag (non-zero: linear) and
// must not outlive that read.
class SampleInterpolator {
 public:
  explicit SampleInterpolator(const uint8_t& linear) : linear_(&linear) {}
  std::optional<vt::Value> operator()(const vt::TimeSamples& samples, double t) const {
    return sample_value_at(samples, t, *linear_ != 0);
  }

 private:
  const uint8_t* linear_;
};

}  // namespace rovuvirod::usd::usd::interp
