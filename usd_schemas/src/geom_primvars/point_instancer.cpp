/*
 * Turns the array attributes of an instancer prim into matrices and a visibility mask, one entry
 * per instance. Attribute reads go through one typed reader, which passes over opinions of other
 * types, and a sampled layer above it that picks the authored sample around a base time.
 * `instance_transforms` gathers those arrays, drops optional ones whose length does not fit, and
 * feeds `InstanceMatrixIter`, which builds one matrix per call. `compute_mask` works separately
 * from id lists, and `transforms_of_prototype` joins both results by instance index. Read errors
 * are handed up as `SchemaError`, while an absent value is an empty optional, so callers must test
 * both levels.
 */
#include "rovuvirod/usd_schemas/geom/point_instancer.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_set>
#include <utility>

#include "rovuvirod/common/expected.h"
#include "rovuvirod/usd/vt/list_op.h"
#include "rovuvirod/usd_schemas/metadata.h"

namespace rovuvirod::usd_schemas::geom {
namespace {

using usd::gf::Matrix4d;
using usd::gf::Quatd;
using usd::gf::Vec3f;
using usd::sdf::Path;
using VT = usd::vt::ValueType;
using lib::SchemaError;
using point_instancer::SampledArray;
using point_instancer::SampleKind;
using point_instancer::TimeSelector;

template <class T>
using Result = common::Expected<T, SchemaError>;

// A base time on a sample is nudged forward by this much to find the
// bracket it moves into.
constexpr double kFollowingNudge = 4.440892098500626e-9;
// Bracket ends closer than this count as one sample. `bracket_samples` returns the same double
// twice for a single sample, so the difference is then exactly zero.
constexpr double kSampleEpsilon = 2.220446049250313e-16;

// A name that cannot be appended gives the empty path instead of an error, so callers carry on
// with an attribute that names nothing.
Path property_path(const Path& prim, std::string_view name) {
  auto appended = prim.append_property(name);
  return appended ? std::move(*appended) : Path::empty();
}

usd::usd::Attribute attribute_of(const usd::usd::Prim& prim, std::string_view name) {
  return usd::usd::Attribute{prim.stage, property_path(prim.path, name)};
}

// The attribute's value of type K at the time, opinions of other types
// passed over, then the definition's fallback; any other type is none.
template <VT K>
Result<std::optional<usd::vt::PayloadOf<K>>> read_typed_array(const usd::usd::Attribute& attribute,
                                                              TimeSelector time) {
  // The reads take this filter by address, so it has to stay alive until the second read below is
  // done.
  const usd::usd::ValueTypeFilter wanted = [](VT type) { return type == K; };
  usd::usd::Stage stage = attribute.stage;
  auto resolved = usd::usd::composition::read_attribute_value(stage, attribute.path, time, &wanted);
  if (!resolved) return std::unexpected(SchemaError(std::move(resolved.error())));
  // The stage's read passes over unwanted types only among default
  // opinions read at the default time. Without time samples a read at a
  // time code resolves the same defaults, so an unwanted answer there is
  // asked again at the default time, where weaker opinions of the wanted
  // type can answer.
  if (time) {
    if (const auto* found = std::get_if<usd::vt::Value>(&resolved->v); found && !found->is<K>()) {
      auto samples = usd::usd::sample_times(attribute);
      if (!samples) return std::unexpected(SchemaError(std::move(samples.error())));
      // With time samples present the unwanted answer stands, and the type check at the end turns
      // it into none.
      if (!*samples) {
        resolved = usd::usd::composition::read_attribute_value(stage, attribute.path, std::nullopt, &wanted);
        if (!resolved) return std::unexpected(SchemaError(std::move(resolved.error())));
      }
    }
  }
  auto value = usd::usd::value_or_fallback(attribute, std::move(*resolved));
  if (!value) return std::unexpected(SchemaError(std::move(value.error())));
  // The type is checked before `take`, because a fallback can also hold another type. Callers
  // therefore see three outcomes: an error, none, or an array that may be empty.
  if (!*value || !(*value)->is<K>()) return std::nullopt;
  return std::move(**value).template take<K>();
}

// The authored times of the attribute. No samples gives an empty vector, which `bracket_samples`
// answers with none and `read_sampled` then takes as a cue to read the default.
Result<std::vector<double>> sample_times_of(const usd::usd::Attribute& attribute) {
  auto samples = usd::usd::sample_times(attribute);
  if (!samples) return std::unexpected(SchemaError(std::move(samples.error())));
  std::vector<double> times;
  if (*samples) {
    times.reserve((*samples)->size());
    for (const usd::vt::TimeSample& s : **samples) times.push_back(s.time);
  }
  return times;
}

// The sampled read, with the array read (and widening) left to `read`.
template <class T, class Read>
Result<SampledArray<T>> read_sampled(const usd::usd::Attribute& attribute, double base_time, Read read) {
  auto times = sample_times_of(attribute);
  if (!times) return std::unexpected(std::move(times.error()));
  const auto bracket = point_instancer::bracket_samples(*times, base_time);
  // The read is made at the lower bracket time, not at `base_time`, so the elements belong to the
  // `sample_time` stored below. Motion deltas are measured from that same time.
  auto elements = read(bracket ? TimeSelector(bracket->first) : TimeSelector());
  if (!elements) return std::unexpected(std::move(elements.error()));
  SampledArray<T> out;
  if (!*elements) return out;
  out.elements = std::move(**elements);
  out.kind = bracket ? SampleKind::Sampled : SampleKind::Default;
  if (bracket) {
    out.sample_time = bracket->first;
    // `following` is the interval after the base time. With samples at 1 and 5 and a base of 3 the
    // bracket {1, 5} is already that interval. A base on a sample gives equal ends, so the search
    // is repeated slightly later. Past the last sample the ends stay {5, 5}. Since the times are
    // not empty here, `following` gets a value whenever the kind is Sampled.
    out.following = std::fabs(bracket->first - bracket->second) < kSampleEpsilon
                        ? point_instancer::bracket_samples(*times, base_time + kFollowingNudge)
                        : bracket;
  }
  return out;
}

template <class Q>
std::vector<Quatd> widen(const std::vector<Q>& quats) {
  std::vector<Quatd> out;
  out.reserve(quats.size());
  for (const Q& q : quats) {
    Quatd d;
    for (size_t k = 0; k < 4; ++k) {
      // Half components have to go through the conversion function; float components widen
      // implicitly. Component order is unchanged.
      if constexpr (std::is_same_v<Q, usd::gf::Quath>) {
        d[k] = usd::gf::half_to_double(q[k]);
      } else {
        d[k] = q[k];
      }
    }
    out.push_back(d);
  }
  return out;
}

// The orientations at a time, widened; none for no value.
Result<std::optional<std::vector<Quatd>>> read_quats(const usd::usd::Attribute& attribute, TimeSelector time,
                                                     bool quatf) {
  // The two attribute types are read by separate typed readers and meet as `Quatd`, so the code
  // that builds matrices handles one type.
  if (quatf) {
    auto q = point_instancer::read_quatf_array_at(attribute, time);
    if (!q) return std::unexpected(std::move(q.error()));
    if (!*q) return std::nullopt;
    return widen(**q);
  }
  auto q = point_instancer::read_quath_array_at(attribute, time);
  if (!q) return std::unexpected(std::move(q.error()));
  if (!*q) return std::nullopt;
  return widen(**q);
}

// R(q) of a quaternion as stored, not normalised.
Matrix4d quat_matrix(const Quatd& q) {
  // The real part comes first. The matrix is for row vectors: (0.7071, 0, 0, 0.7071), a quarter
  // turn about z, gives row 0 = (0, 1, 0), so x goes to y. An all-zero quaternion gives the
  // identity.
  const double r = q[0], a = q[1], b = q[2], c = q[3];
  Matrix4d m = Matrix4d::identity();
  m.at(0, 0) = 1 - 2 * (b * b + c * c);
  m.at(0, 1) = 2 * (a * b + r * c);
  m.at(0, 2) = 2 * (a * c - r * b);
  m.at(1, 0) = 2 * (a * b - r * c);
  m.at(1, 1) = 1 - 2 * (a * a + c * c);
  m.at(1, 2) = 2 * (b * c + r * a);
  m.at(2, 0) = 2 * (a * c + r * b);
  m.at(2, 1) = 2 * (b * c - r * a);
  m.at(2, 2) = 1 - 2 * (a * a + b * b);
  return m;
}

// The rotation an angular velocity makes over dt seconds.
Quatd angular_rotation(const Vec3f& w, double dt) {
  // The speed is computed in float, the axis length below in double, so the two can differ in
  // their last digits.
  const float speed = std::sqrt(w[0] * w[0] + w[1] * w[1] + w[2] * w[2]);
  const double angle = static_cast<double>(speed) * dt;
  double axis[3] = {w[0], w[1], w[2]};
  const double v = axis[0] * axis[0] + axis[1] * axis[1] + axis[2] * axis[2];
  // An axis that is already of unit length is left untouched, which spares it a rounding step.
  if (std::fabs(v - 1) >= 1e-10) {
    // The lower bound keeps a zero velocity from dividing by zero. The axis then stays zero and
    // the angle is zero, so the result is the identity rotation.
    const double inv = 1 / std::max(std::sqrt(v), 1e-10);
    for (double& x : axis) x *= inv;
  }
  // The angle is in degrees and is turned into half an angle in radians. For w = (0, 0, 90) and dt
  // = 1, h is about 0.785 and q is about (0.707, 0, 0, 0.707), a quarter turn about z.
  const double h = angle * 0.017453292519943295 * 0.5;
  const double s = std::sin(h);
  Quatd q{{std::cos(h), s * axis[0], s * axis[1], s * axis[2]}};
  const double m = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
  if (m < 1e-10) return Quatd{{1, 0, 0, 0}};
  q[0] /= m;
  const double inv = 1 / m;
  for (size_t k = 1; k < 4; ++k) q[k] *= inv;
  return q;
}

// The stage's time codes per second (authored or registered fallback),
// else its frames per second, else 24; a read that fails counts as absent.
double time_codes_per_second(const usd::usd::Stage& stage) {
  usd::usd::Stage s = stage;
  if (auto tcps = usd::usd::metadata_as_f64(s, "timeCodesPerSecond")) return *tcps;
  if (auto fps = usd::usd::metadata_as_f64(s, "framesPerSecond")) return *fps;
  return 24;
}

// Items that occur among a list, by hash beyond a few and by scan below.
class Membership {
 public:
  explicit Membership(const std::vector<int64_t>& items) : items_(items) {
    // The limit must stay equal to the one in `contains`: a list of ten or fewer leaves the set
    // empty, so looking there would find nothing.
    if (items.size() > 10) set_.insert(items.begin(), items.end());
  }
  bool contains(int64_t v) const {
    if (items_.size() > 10) return set_.contains(v);
    return std::find(items_.begin(), items_.end(), v) != items_.end();
  }

 private:
  // Held by reference, so the list must outlive this object and keep its contents while lookups
  // are made.
  const std::vector<int64_t>& items_;
  std::unordered_set<int64_t> set_;
};

// Moves the runs that start at ordered items into the order's sequence:
// items before the first ordered one stay in front, leftover runs follow in
// the order they were formed.
std::vector<int64_t> apply_order(const std::vector<int64_t>& items, const std::vector<int64_t>& order) {
  // Worked example: items {1, 2, 3, 4, 5} with order {4, 2} keep 1 in front, form the runs {2, 3}
  // and {4, 5}, and come out as 1, 4, 5, 2, 3.
  const Membership ordered(order);
  std::vector<int64_t> out;
  out.reserve(items.size());
  size_t i = 0;
  while (i < items.size() && !ordered.contains(items[i])) out.push_back(items[i++]);
  std::vector<std::vector<int64_t>> runs;
  while (i < items.size()) {
    // The item at `i` is an ordered one here, since the loops before stop only at such an item or
    // at the end. So a run has an ordered item at its front and unordered ones behind it.
    std::vector<int64_t> run{items[i++]};
    while (i < items.size() && !ordered.contains(items[i])) run.push_back(items[i++]);
    runs.push_back(std::move(run));
  }
  std::vector<bool> moved(runs.size(), false);
  // A key takes at most one run, the first unmoved one that starts with it. A key that is not
  // among the items moves nothing.
  for (int64_t key : order) {
    for (size_t r = 0; r < runs.size(); ++r) {
      if (moved[r] || runs[r].front() != key) continue;
      out.insert(out.end(), runs[r].begin(), runs[r].end());
      moved[r] = true;
      break;
    }
  }
  // Runs are left over only when an ordered item occurs more often in the items than in the order:
  // {2, 7, 2, 8} with order {2} moves {2, 7} and leaves {2, 8} for this loop.
  for (size_t r = 0; r < runs.size(); ++r)
    if (!moved[r]) out.insert(out.end(), runs[r].begin(), runs[r].end());
  return out;
}

}  // namespace

namespace point_instancer {

// The five array readers here differ only in the value type they accept. None of them converts: an
// attribute holding only int[] values reads as none through the int64 reader.
Result<std::optional<std::vector<Vec3f>>> read_vec3f_array_at(const usd::usd::Attribute& attribute,
                                                              TimeSelector time) {
  return read_typed_array<VT::Vec3fVec>(attribute, time);
}
Result<std::optional<std::vector<usd::gf::Quath>>> read_quath_array_at(const usd::usd::Attribute& attribute,
                                                                       TimeSelector time) {
  return read_typed_array<VT::QuathVec>(attribute, time);
}
Result<std::optional<std::vector<usd::gf::Quatf>>> read_quatf_array_at(const usd::usd::Attribute& attribute,
                                                                       TimeSelector time) {
  return read_typed_array<VT::QuatfVec>(attribute, time);
}
Result<std::optional<std::vector<int32_t>>> read_int_array_at(const usd::usd::Attribute& attribute,
                                                              TimeSelector time) {
  return read_typed_array<VT::IntVec>(attribute, time);
}
Result<std::optional<std::vector<int64_t>>> read_int64_array_at(const usd::usd::Attribute& attribute,
                                                                TimeSelector time) {
  return read_typed_array<VT::Int64Vec>(attribute, time);
}

// The times must be sorted ascending, as the binary search relies on it. With samples {1, 5}, a
// time of 3 gives {1, 5}, a time of 0 gives {1, 1} and a time of 9 gives {5, 5}.
std::optional<std::pair<double, double>> bracket_samples(std::span<const double> times, double t) {
  if (times.empty()) return std::nullopt;
  // Times are compared by key rather than as raw doubles, so a time and a sample that share a key
  // count as the same moment.
  const int64_t key = usd::vt::time_key(t);
  const auto less = [](double a, int64_t k) { return usd::vt::time_key(a) < k; };
  auto it = std::lower_bound(times.begin(), times.end(), key, less);
  if (it == times.begin()) return std::pair{times.front(), times.front()};
  if (it == times.end()) return std::pair{times.back(), times.back()};
  // An exact hit returns the authored time, not `t`, so later reads and comparisons use the
  // sample's own value.
  if (usd::vt::time_key(*it) == key) return std::pair{*it, *it};
  return std::pair{*(it - 1), *it};
}

Result<SampledArray<Vec3f>> read_sampled_vec3f(const usd::usd::Attribute& attribute, double base_time) {
  return read_sampled<Vec3f>(attribute, base_time,
                             [&](TimeSelector time) { return read_vec3f_array_at(attribute, time); });
}

Result<SampledArray<Quatd>> read_sampled_quat(const usd::usd::Attribute& attribute, double base_time,
                                              bool quatf) {
  return read_sampled<Quatd>(attribute, base_time,
                             [&](TimeSelector time) { return read_quats(attribute, time, quatf); });
}

}  // namespace point_instancer

// Builds the matrix for the next instance and advances. `positions` must hold at least `count`
// elements, because it is indexed without a length check. The other arrays may be shorter or
// empty, in which case their part is left out for that instance.
std::optional<Matrix4d> InstanceMatrixIter::next() {
  if (i_ >= in_.count) return std::nullopt;
  const size_t i = i_++;
  Matrix4d m = Matrix4d::identity();
  if (i < in_.scales.size()) {
    for (size_t k = 0; k < 3; ++k) m.at(k, k) = in_.scales[i][k];
  }
  if (i < in_.orientations.size()) {
    // Points are row vectors, so the factor on the left acts first: scale, then orientation, then
    // the spin from angular velocity. Swapping the operands would skew rotated instances that have
    // uneven scales.
    m = usd::gf::mul(m, quat_matrix(in_.orientations[i]));
    // Nested under the orientation check, so an angular velocity has no effect on an instance
    // without an orientation.
    if (i < in_.angular_velocities.size())
      m = usd::gf::mul(m,
                       quat_matrix(angular_rotation(in_.angular_velocities[i], in_.angular_velocity_delta)));
  }
  Vec3f p = in_.positions[i];
  if (i < in_.velocities.size()) {
    const double dv = in_.velocity_delta;
    Vec3f v = in_.velocities[i];
    // Half of the velocity change is added first, so that multiplying by `dv` below yields v·dv +
    // a·dv²/2. With v = 2, a = 4 and dv = 0.5, v becomes 3 and the position moves by 1.5. An
    // acceleration without a velocity is ignored.
    if (i < in_.accelerations.size()) {
      for (size_t k = 0; k < 3; ++k)
        v[k] = v[k] + static_cast<float>(static_cast<double>(in_.accelerations[i][k]) * dv) * 0.5f;
    }
    for (size_t k = 0; k < 3; ++k) p[k] = p[k] + static_cast<float>(static_cast<double>(v[k]) * dv);
  }
  // The translation goes into the last row, written after the products so that neither scale nor
  // rotation changes it.
  for (size_t k = 0; k < 3; ++k) m.at(3, k) = p[k];
  m.at(3, 3) = 1;
  return m;
}

// Returns one list per requested time, holding one matrix per entry of `proto_indices` in the same
// order. Only the length of `proto_indices` is used. `base_time` selects the samples that motion
// starts from, and `times` says where the instances are wanted.
Result<std::vector<std::vector<Matrix4d>>> PointInstancer::instance_transforms(
    const usd::usd::Prim& prim, std::span<const TimeSelector> times, double base_time,
    std::span<const int32_t> proto_indices) {
  namespace pi = point_instancer;
  const usd::usd::Attribute positions_attr = attribute_of(prim, "positions");
  auto positions = pi::read_sampled_vec3f(positions_attr, base_time);
  if (!positions) return std::unexpected(std::move(positions.error()));
  // Checked before the instance count, so missing positions are an error even when there are no
  // instances.
  if (positions->kind == SampleKind::Missing)
    return std::unexpected(SchemaError::make(SchemaError::Code::NoValueToComputeFrom, {positions_attr.path}));

  SampledArray<Vec3f> velocities, accelerations;
  // Velocities are considered only for time-sampled positions, as a default value has no sample
  // time to measure motion from.
  if (positions->kind == SampleKind::Sampled && positions->following) {
    auto v = pi::read_sampled_vec3f(attribute_of(prim, "velocities"), base_time);
    if (!v) return std::unexpected(std::move(v.error()));
    if (pi::arrays_match(*positions, *v) && v->elements.size() == positions->elements.size()) {
      velocities = std::move(*v);
      auto a = pi::read_sampled_vec3f(attribute_of(prim, "accelerations"), base_time);
      if (!a) return std::unexpected(std::move(a.error()));
      // `*v` has been moved from by now, so the match is made against `velocities`.
      if (pi::arrays_match(velocities, *a) && a->elements.size() == positions->elements.size())
        accelerations = std::move(*a);
    }
  }
  const bool velocities_used = velocities.kind == SampleKind::Sampled;
  const double velocity_time = velocities_used ? velocities.sample_time : 0;

  const size_t n = proto_indices.size();
  std::vector<std::vector<Matrix4d>> out(times.size());
  // No instances still gives one empty list per requested time, not an empty result.
  if (n == 0) return out;
  if (positions->elements.size() != n)
    return std::unexpected(
        SchemaError::make(SchemaError::Code::ElementsForInstances,
                          {positions_attr.path, uint64_t{positions->elements.size()}, uint64_t{n}}));

  const usd::usd::Attribute scales_attr = attribute_of(prim, "scales");
  auto scales = pi::read_sampled_vec3f(scales_attr, base_time);
  if (!scales) return std::unexpected(std::move(scales.error()));
  std::vector<Vec3f> scale_list;
  // Unlike positions, scales of the wrong length are dropped without an error. The list stays
  // empty and the iterator leaves the diagonal at 1.
  if (scales->kind != SampleKind::Missing && scales->elements.size() == n)
    scale_list = std::move(scales->elements);

  // "orientationsf" wins when it holds any value at all.
  auto probe =
      pi::read_quatf_array_at(attribute_of(prim, "orientationsf"), std::numeric_limits<double>::lowest());
  if (!probe) return std::unexpected(std::move(probe.error()));
  // An authored but empty "orientationsf" gives way to "orientations". The choice is made once, so
  // the same attribute serves all requested times.
  const bool quatf = *probe && !(*probe)->empty();
  const usd::usd::Attribute orientations_attr = attribute_of(prim, quatf ? "orientationsf" : "orientations");
  auto orientations = pi::read_sampled_quat(orientations_attr, base_time, quatf);
  if (!orientations) return std::unexpected(std::move(orientations.error()));
  const bool orientations_used =
      orientations->kind != SampleKind::Missing && orientations->elements.size() == n;
  std::vector<Quatd> orientation_list;
  if (orientations_used) orientation_list = std::move(orientations->elements);

  std::vector<Vec3f> angular;
  double angular_time = 0;
  if (orientations_used && orientations->kind == SampleKind::Sampled && orientations->following) {
    auto w = pi::read_sampled_vec3f(attribute_of(prim, "angularVelocities"), base_time);
    if (!w) return std::unexpected(std::move(w.error()));
    // The length is compared with `n`, because the orientation elements were moved into
    // `orientation_list` above. `n` is the length they were accepted with.
    if (pi::arrays_match(*orientations, *w) && w->elements.size() == n) {
      angular_time = w->sample_time;
      angular = std::move(w->elements);
    }
  }

  const double per_second = time_codes_per_second(prim.stage);
  // There are two ways to reach a requested time. With velocities or angular velocities, the
  // arrays stay at their base samples and motion carries them on. With neither, positions, scales
  // and orientations are read anew at that time.
  const bool reread = !velocities_used && angular.empty();
  std::vector<Vec3f> position_list = std::move(positions->elements);
  for (size_t t = 0; t < times.size(); ++t) {
    const TimeSelector time = times[t];
    if (reread) {
      auto p = pi::read_vec3f_array_at(positions_attr, time);
      if (!p) return std::unexpected(std::move(p.error()));
      // A missing or wrongly sized array keeps the list of the previous requested time, or of the
      // base sample for the first. The result can therefore depend on the order of `times`. The
      // same holds for scales and orientations below.
      if (*p && (*p)->size() == n) position_list = std::move(**p);
      auto s = pi::read_vec3f_array_at(scales_attr, time);
      if (!s) return std::unexpected(std::move(s.error()));
      if (*s && (*s)->size() == n) scale_list = std::move(**s);
      auto q = read_quats(orientations_attr, time, quatf);
      if (!q) return std::unexpected(std::move(q.error()));
      if (*q && (*q)->size() == n) orientation_list = std::move(**q);
    }
    InstanceMatrixIter::Inputs inputs;
    inputs.count = n;
    inputs.positions = position_list;
    inputs.velocities = velocities.elements;
    inputs.accelerations = accelerations.elements;
    inputs.scales = scale_list;
    inputs.orientations = orientation_list;
    inputs.angular_velocities = angular;
    if (time) {
      // Time codes become seconds: from a sample at 24 to a time of 36 at 24 codes per second is
      // 0.5. Linear and angular motion have separate deltas, as each is measured from its own
      // sample time.
      inputs.velocity_delta = (*time - velocity_time) / per_second;
      inputs.angular_velocity_delta = (*time - angular_time) / per_second;
    }
    std::vector<Matrix4d>& list = out[t];
    list.reserve(std::max<size_t>(4, n));
    InstanceMatrixIter iter(inputs);
    while (std::optional<Matrix4d> m = iter.next()) list.push_back(*m);
  }
  return out;
}

// Flattens the op as if applied to an empty list: an explicit list as it stands, otherwise
// prepended, added and appended items in that order. Prepended {1, 2}, added {2, 3, 3} and
// appended {2, 4} give 1, 3, 2, 4. Ordering applies to both forms.
std::vector<int64_t> list_op_items(const usd::sdf::ListOp<int64_t>& op) {
  std::vector<int64_t> items;
  if (op.is_explicit) {
    items = op.explicit_items;
  } else {
    const Membership prepended(op.prepended_items);
    const Membership appended(op.appended_items);
    for (int64_t v : op.prepended_items)
      if (!appended.contains(v)) items.push_back(v);
    std::vector<int64_t> added;
    std::unordered_set<int64_t> seen;
    for (int64_t v : op.added_items) {
      if (prepended.contains(v) || appended.contains(v)) continue;
      // Repeats among the added items are dropped, keeping the first. `seen` is filled only for
      // lists longer than ten; shorter ones are checked by scanning `added`.
      const bool first = op.added_items.size() > 10 ? seen.insert(v).second
                                                    : std::find(added.begin(), added.end(), v) == added.end();
      if (first) added.push_back(v);
    }
    items.insert(items.end(), added.begin(), added.end());
    items.insert(items.end(), op.appended_items.begin(), op.appended_items.end());
  }
  if (op.ordered_items.empty() || items.empty()) return items;
  return apply_order(items, op.ordered_items);
}

// An empty mask means that no instance is hidden; otherwise true marks a visible one. Hidden ids
// are the union of the "inactiveIds" metadata, which is read without a time, and "invisibleIds" at
// `time`.
Result<InstanceMask> PointInstancer::compute_mask(const usd::usd::Prim& prim, double time) {
  usd::usd::Stage stage = prim.stage;
  auto inactive = lib::read_metadata_value(stage, prim.path, "inactiveIds");
  if (!inactive) return std::unexpected(std::move(inactive.error()));
  std::unordered_set<int64_t> hidden;
  if (*inactive) {
    // Metadata of any other type is ignored rather than reported.
    if (const auto* op = (*inactive)->get<VT::Int64ListOp>()) {
      for (int64_t id : list_op_items(*op)) hidden.insert(id);
    }
  }
  auto invisible = point_instancer::read_int64_array_at(attribute_of(prim, "invisibleIds"), time);
  if (!invisible) return std::unexpected(std::move(invisible.error()));
  if (*invisible) hidden.insert((*invisible)->begin(), (*invisible)->end());
  if (hidden.empty()) return InstanceMask{};

  auto ids = point_instancer::read_int64_array_at(attribute_of(prim, "ids"), time);
  if (!ids) return std::unexpected(std::move(ids.error()));
  InstanceMask mask;
  bool hides = false;
  if (*ids) {
    mask.reserve((*ids)->size());
    // Here an id is looked up by value, and its position in the array is the instance index: ids
    // {10, 20, 30} with 20 hidden give {true, false, true}. Instances that share a hidden id are
    // all hidden.
    for (int64_t id : **ids) {
      const bool visible = !hidden.contains(id);
      hides |= !visible;
      mask.push_back(visible);
    }
  } else {
    // Without ids, an instance is identified by its index, so the length of "protoIndices" gives
    // the number of instances.
    auto proto = point_instancer::read_int_array_at(attribute_of(prim, "protoIndices"), time);
    if (!proto) return std::unexpected(std::move(proto.error()));
    const size_t n = *proto ? (*proto)->size() : 0;
    mask.assign(n, true);
    for (int64_t id : hidden) {
      // The sign is tested before the cast, which would turn a negative id into a huge number.
      // With three instances, a hidden id of 7 matches nothing and is skipped.
      if (id < 0 || static_cast<uint64_t>(id) >= n) continue;
      mask[static_cast<size_t>(id)] = false;
      hides = true;
    }
  }
  // Hidden ids that match no instance collapse to the empty mask, so callers see the same answer
  // as when nothing is hidden.
  if (!hides) return InstanceMask{};
  return mask;
}

// Picks the matrices of one prototype's visible instances, in instance order. The three arrays
// share the instance index: indices {0, 1, 0}, prototype 0 and mask {true, true, false} return
// only the first matrix.
std::vector<Matrix4d> PointInstancer::transforms_of_prototype(std::span<const int32_t> proto_indices,
                                                              int32_t prototype, const InstanceMask& mask,
                                                              std::span<const Matrix4d> matrices) {
  std::vector<Matrix4d> out;
  for (size_t i = 0; i < proto_indices.size(); ++i) {
    // A negative index belongs to no prototype, even when `prototype` is the same negative number.
    if (proto_indices[i] < 0 || proto_indices[i] != prototype) continue;
    // Instances beyond the end of the mask count as visible, which is what lets the empty mask of
    // `compute_mask` hide nothing.
    if (i < mask.size() && !mask[i]) continue;
    if (i >= matrices.size()) continue;
    if (out.empty()) out.reserve(4);
    out.push_back(matrices[i]);
  }
  return out;
}

}  // namespace rovuvirod::usd_schemas::geom
