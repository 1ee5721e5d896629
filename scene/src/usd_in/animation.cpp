// The animation pass: every prim whose transform moves becomes translation,
// rotation and scale channels sampled at the union of its ops' sample
// times; the channels make the scene's one default animation.
#include <cmath>
#include <ranges>

#include <fmt/format.h>

#include "rovuvirod/scene/allocation.h"
#include "rovuvirod/scene/animation.h"
#include "rovuvirod/usd/gf/half.h"
#include "rovuvirod/usd/gf/math.h"
#include "rovuvirod/usd/vt/convert.h"
#include "rovuvirod/usd_schemas/geom/xform_op.h"
#include "usd_in/driver.h"
#include "usd_in/reads.h"
#include "usd_in/skel.h"

namespace rovuvirod::scene::usd_in {
namespace {

namespace gf = ::rovuvirod::usd::gf;
namespace sdf = ::rovuvirod::usd::sdf;
namespace geom = ::rovuvirod::usd_schemas::geom;
using VT = vt::ValueType;
using Kind = geom::XformOpType;

// Turns time-varying prim transforms into keyed channels and gathers them, with the skeletal and
// blend-shape channels, into one Animation on the scene. For each recorded prim the ops are read
// along with their sample times, the times become a key list, and at each key the ops are
// evaluated, multiplied into a matrix and decomposed. Every sampler appends to one shared channel
// list, and the scene is touched only after all of them have succeeded. A failed read, path parse
// or reservation ends the pass with an error, while an op value that cannot be evaluated is just
// left out of the matrix.
constexpr std::string_view kLabel = "USD animation";

// One op of the order. Its samples decide the value whenever there are any; held is used only when
// the list is empty. The default is an empty TimeSamples value, so the unchecked get in value_at
// always finds a list.
struct AnimatedOp {
  Kind kind = Kind::None;
  bool inverse = false;
  vt::Value samples = vt::Value::make<VT::TimeSamples>();  // shared with the layer
  std::optional<vt::Value> held{};
};

// The direct reads cover the usual scalar types; anything else goes through the general
// conversion, and a value that fails it gives nullopt, which makes blend hold the earlier sample.
std::optional<double> as_double(const vt::Value& v) {
  if (const auto* d = v.get<VT::Double>()) return *d;
  if (const auto* f = v.get<VT::Float>()) return *f;
  if (const auto* h = v.get<VT::Half>()) return gf::half_to_float(*h);
  auto any = vt::as_f64(v);
  if (any) return *any;
  return std::nullopt;
}

// Half has to be converted explicitly, so the branch is chosen at compile time; float and double
// components widen without loss.
template <class T>
std::array<double, 3> widen3(const gf::Vec<T, 3>& v) {
  std::array<double, 3> out{};
  for (std::size_t i = 0; i < 3; ++i) {
    if constexpr (std::is_same_v<T, gf::Half>)
      out[i] = gf::half_to_float(v.c[i]);
    else
      out[i] = v.c[i];
  }
  return out;
}

std::optional<std::array<double, 3>> stored_vec3(const vt::Value& v) {
  if (const auto* p = v.get<VT::Vec3d>()) return widen3(*p);
  if (const auto* p = v.get<VT::Vec3f>()) return widen3(*p);
  if (const auto* p = v.get<VT::Vec3h>()) return widen3(*p);
  return std::nullopt;
}

// A quaternion (or 4-vector) in stored order: real, i, j, k.
std::optional<Vec4> stored_vec4(const vt::Value& v) {
  // Generic over the component type and over quaternions and 4-vectors, since both keep their four
  // components in c; the order is left as stored.
  const auto quat = [](const auto& q) {
    Vec4 out{};
    for (std::size_t i = 0; i < 4; ++i) {
      if constexpr (std::is_same_v<std::decay_t<decltype(q.c[0])>, gf::Half>)
        out[i] = gf::half_to_float(q.c[i]);
      else
        out[i] = q.c[i];
    }
    return out;
  };
  if (const auto* p = v.get<VT::Quatd>()) return quat(*p);
  if (const auto* p = v.get<VT::Quatf>()) return quat(*p);
  if (const auto* p = v.get<VT::Quath>()) return quat(*p);
  if (const auto* p = v.get<VT::Vec4d>()) return quat(*p);
  if (const auto* p = v.get<VT::Vec4f>()) return quat(*p);
  return std::nullopt;
}

// The op's value blended between samples a and b by kind; a unchanged when
// either side does not read as the kind requires.
vt::Value blend(Kind kind, const vt::Value& a, const vt::Value& b, double s) {
  switch (kind) {
    case Kind::TranslateX:
    case Kind::TranslateY:
    case Kind::TranslateZ:
    case Kind::ScaleX:
    case Kind::ScaleY:
    case Kind::ScaleZ:
    case Kind::RotateX:
    case Kind::RotateY:
    case Kind::RotateZ: {
      const auto x = as_double(a), y = as_double(b);
      if (!x || !y) return a;
      // At s = 0.25, 10 and 20 give 12.5. Angles are blended as plain numbers, so halfway from 350
      // to 10 is 180, not 0.
      return vt::Value::make<VT::Double>(*x + (*y - *x) * s);
    }
    case Kind::Translate:
    case Kind::Scale:
    case Kind::RotateXYZ:
    case Kind::RotateXZY:
    case Kind::RotateYXZ:
    case Kind::RotateYZX:
    case Kind::RotateZXY:
    case Kind::RotateZYX: {
      // The two sides may differ in precision, since both are widened first; the result is a Vec3d
      // whatever the inputs were. Euler angles are blended one component at a time.
      const auto x = stored_vec3(a), y = stored_vec3(b);
      if (!x || !y) return a;
      gf::Vec3d out;
      for (std::size_t i = 0; i < 3; ++i) out.c[i] = (*x)[i] + ((*y)[i] - (*x)[i]) * s;
      return vt::Value::make<VT::Vec3d>(out);
    }
    case Kind::Orient: {
      const auto x = stored_vec4(a), y = stored_vec4(b);
      if (!x || !y) return a;
      // The sampler is given the real part last, while the stored order has it first. The result
      // is turned back the same way below; skipping either step would mix the real part with an
      // axis.
      const auto reorder = [](const Vec4& q) {
        return Vec4{static_cast<float>(q[1]), static_cast<float>(q[2]), static_cast<float>(q[3]),
                    static_cast<float>(q[0])};
      };
      // The two samples sit at times 0 and 1, so s can be passed directly as the time to sample.
      const VectorSample samples[] = {{0.0, {reorder(*x)}}, {1.0, {reorder(*y)}}};
      const auto q = sample_vec4_at(samples, s, 0, true);
      if (!q) return a;
      return vt::Value::make<VT::Quatd>(gf::Quatd{{(*q)[3], (*q)[0], (*q)[1], (*q)[2]}});
    }
    case Kind::Transform: {
      const auto* x = a.get<VT::Matrix4d>();
      const auto* y = b.get<VT::Matrix4d>();
      if (x == nullptr || y == nullptr) return a;
      gf::Matrix4d out;
      out.m = lerp_matrix4d(x->m, y->m, s);
      return vt::Value::make<VT::Matrix4d>(out);
    }
    case Kind::None:
      break;
  }
  return a;
}

std::optional<vt::Value> value_at(const AnimatedOp& op, double t) {
  const vt::TimeSamples& samples = *op.samples.get<VT::TimeSamples>();
  if (samples.empty()) return op.held;
  const std::size_t m = samples.size();
  // Counts the samples at or before t, which needs the list sorted by time. For times 1, 5, 9 and
  // t = 6 it is 2, so lo is 1 and s is (6 - 5) / (9 - 5) = 0.25.
  const std::size_t p = static_cast<std::size_t>(
      std::upper_bound(samples.begin(), samples.end(), t,
                       [](double x, const vt::TimeSample& s) { return x < s.time; }) -
      samples.begin());
  const std::size_t lo = p > 0 ? p - 1 : 0;
  // Holds the first value before the first sample and the last value from the last one on, and
  // returns an exact hit unblended. Testing for the last index first keeps lo + 1 in range, and
  // the final test keeps the divisor below positive.
  if (lo == m - 1 || samples[lo].time >= t || samples[lo].time >= samples[lo + 1].time)
    return samples[lo].value;
  const double s = std::clamp((t - samples[lo].time) / (samples[lo + 1].time - samples[lo].time), 0.0, 1.0);
  return blend(op.kind, samples[lo].value, samples[lo + 1].value, s);
}

// The ops of a prim's order as this pass rebuilds them.
DecodeResult<std::vector<AnimatedOp>> animated_ops(const usdo::Prim& prim, double time,
                                                   std::vector<double>& times) {
  std::vector<AnimatedOp> ops;
  auto order = read_attribute_value(attribute_handle(prim, "xformOpOrder"), ReadMode::default_value, 0,
                                    OpinionFilter::token_vec);
  if (!order) return std::unexpected(library_failure(order.error()));
  // A prim without an order, or with one of another type, has no ops, which is not an error.
  if (!*order || !(*order)->is<VT::TokenVec>()) return ops;
  for (const auto& token : *(*order)->get<VT::TokenVec>()) {
    std::string_view name = token.str();
    if (name == "!resetXformStack!") {
      // A reset discards the ops listed before it; only those that follow go into the matrix.
      ops.clear();
      continue;
    }
    AnimatedOp op;
    if (name.size() >= 8 && name.starts_with("!invert!")) {
      // Both the attribute lookup and the op kind need the bare name, so the eight-character
      // prefix is removed and remembered as a flag.
      name.remove_prefix(8);
      op.inverse = true;
    }
    const usdo::Attribute attribute = named_attribute_handle(prim, name);
    if (attribute.path.is_empty()) continue;
    auto held = read_attribute_value(attribute, ReadMode::at_time, time, OpinionFilter::any);
    if (!held) return std::unexpected(library_failure(held.error()));
    auto samples = usdo::sample_list(attribute);
    if (!samples) return std::unexpected(library_failure(samples.error()));
    // An op with neither a value nor samples has nothing to evaluate. With only one of them it is
    // kept: samples alone leave held empty, and a value alone leaves the sample list empty.
    if (!*held && !*samples) continue;
    op.kind = geom::from_op_name(name);
    op.held = std::move(*held);
    if (*samples) op.samples = std::move(**samples);
    const auto list = *op.samples.get<VT::TimeSamples>() | std::views::transform(&vt::TimeSample::time);
    // Times from all ops are appended as they come, so the combined list may be unsorted and hold
    // repeats.
    times.insert(times.end(), list.begin(), list.end());
    ops.push_back(std::move(op));
  }
  return ops;
}

DecodeStatus transform_channels(StageImport& import, const AnimatedTransform& record,
                                std::vector<Channel>& channels) {
  auto parsed = sdf::Path::parse(record.prim_path);
  if (!parsed) return std::unexpected(path_error_to_string(parsed.error()));
  const usdo::Prim prim{import.stage, *parsed};
  std::vector<double> times;
  const std::vector<AnimatedOp> ops = ROVU_TRY(animated_ops(prim, import.time_code, times));
  const double t0 = import.animation_time_code;
  const std::vector<double> keys = animation_sample_times(t0, times, *import.state.context, record.prim_path);
  // One key cannot describe motion, so the prim gets no channels and the call still succeeds.
  if (keys.size() < 2) return {};
  const std::size_t n = keys.size();
  std::vector<float> translations, rotations, scales;
  // Space for every key is reserved up front, so running out of it is reported as an error under
  // kLabel before any sampling.
  ROVU_TRY(try_reserve(translations, 3 * n, kLabel));
  ROVU_TRY(try_reserve(rotations, 4 * n, kLabel));
  ROVU_TRY(try_reserve(scales, 3 * n, kLabel));

  std::optional<Quatd> previous;
  for (const double t : keys) {
    gf::Matrix4d m = gf::Matrix4d::identity();
    // Walks the order backwards because the last listed op acts first on a point: translate,
    // rotate, scale is multiplied as scale, then rotate, then translate.
    for (std::size_t i = ops.size(); i-- > 0;) {
      const AnimatedOp& op = ops[i];
      if (op.kind == Kind::None) continue;
      const auto v = value_at(op, t);
      if (!v) continue;
      const auto o = geom::op_matrix(op.kind, *v, op.inverse);
      if (o) m = gf::mul(m, *o);
    }
    // Multiplied in last, after every op, so it acts on the finished local matrix; moving it
    // before the loop would change the result.
    if (record.reset_inverse) {
      gf::Matrix4d r;
      r.m = *record.reset_inverse;
      m = gf::mul(m, r);
    }
    const NodeTransform trs = decompose_affine(m.m);
    Quatd q = trs.rotation;
    // q and -q are the same rotation, but linear interpolation between opposite signs would take
    // the long way round. After (0, 0, 0, 1), a key of (0, 0, 0, -1) has dot product -1 and is
    // negated.
    if (previous &&
        (*previous)[0] * q[0] + (*previous)[1] * q[1] + (*previous)[2] * q[2] + (*previous)[3] * q[3] < 0)
      for (double& c : q) c = -c;
    // Stores the key after any flip, so each sign is matched to what was actually written and
    // stays consistent along the channel.
    previous = q;
    for (double c : trs.translation) translations.push_back(static_cast<float>(c));
    for (double c : q) rotations.push_back(static_cast<float>(c));
    for (double c : trs.scale) scales.push_back(static_cast<float>(c));
  }
  // The three channels share these key times, so each must hold exactly one value group per key,
  // in the same order.
  const std::vector<float> seconds = key_times_in_seconds(keys, t0, import.time_codes_per_second);
  channels.push_back(
      {record.node, ChannelPath::translation, Interpolation::linear, seconds, std::move(translations)});
  channels.push_back(
      {record.node, ChannelPath::rotation, Interpolation::linear, seconds, std::move(rotations)});
  channels.push_back({record.node, ChannelPath::scale, Interpolation::linear, seconds, std::move(scales)});
  return {};
}

}  // namespace

DecodeStatus sample_animation(StageImport& import) {
  // Takes the records out and leaves the state's list empty, so they are consumed even if sampling
  // fails later.
  std::vector<AnimatedTransform> records = std::exchange(import.state.animated_transforms, {});
  std::vector<Channel> channels;
  for (const AnimatedTransform& record : records) ROVU_TRY(transform_channels(import, record, channels));
  const AnimationClock clock{import.animation_time_code, import.time_codes_per_second};
  ROVU_TRY(sample_skeletal_channels(import.state, clock, channels));
  ROVU_TRY(sample_blend_shape_channels(import.state, clock, channels));
  // With nothing moving, the scene gets no animation and default_animation keeps its value.
  if (channels.empty()) return {};
  Animation animation;
  // A failed lookup and a missing default prim are treated alike: the name falls back to a fixed
  // one instead of ending the import.
  if (auto name = usdo::default_prim_name(import.stage); name && *name)
    animation.name = job::cap_text((*name)->str());
  else
    animation.name = "timeline";
  animation.channels = std::move(channels);
  // The rate is recorded only when the stage stated its timing; otherwise authored_fps stays at
  // its default, although the same rate was used to compute the key times.
  if (import.timing_authored) animation.authored_fps = import.time_codes_per_second;
  Scene& scene = import.state.scene;
  // Index 0 below refers to this animation only if the scene's list was empty before this push.
  scene.animations.push_back(std::move(animation));
  scene.default_animation = 0;
  return {};
}

}  // namespace rovuvirod::scene::usd_in
