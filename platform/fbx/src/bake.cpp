// Animation curves, layer blending and baking (see bake.h for the key
// placement).
#include "rovuvirod/platform/fbx/bake.h"

#include <algorithm>
#include <cmath>

#include "build_internal.h"
#include "rovuvirod/common/expected.h"

namespace rovuvirod::platform::fbx {
namespace {

// Samples one animation stack at a shared list of times and returns keys for node transforms and
// for animated properties of other elements. Baker first gathers the layered values per property,
// then picks the times from the stack range and the gathered curves, then evaluates nodes and
// elements at those times, so the three steps depend on their order. Node poses run through
// stack_local, which asks anim_prop for each property and so gets blended values in place of
// static ones. evaluate_baked_vec3 reads finished keys back by linear interpolation.
constexpr std::string_view kTransformProps[] = {"Lcl Translation", "Lcl Rotation",  "Lcl Scaling",
                                                "PreRotation",     "PostRotation",  "RotationOffset",
                                                "RotationPivot",   "ScalingOffset", "ScalingPivot"};
// Must match the list above. The order matters too: collect() reads slot 2 as "Lcl Scaling" by its
// number.
constexpr int kNumTransformProps = 9;

int transform_prop_index(std::string_view name) {
  for (int i = 0; i < kNumTransformProps; ++i) {
    if (kTransformProps[i] == name) return i;
  }
  return -1;
}

double bezier_value(const Keyframe& a, const Keyframe& b, double t) {
  double dt = b.time - a.time;
  double u = (t - a.time) / dt;
  double wr = a.weight_right, wl = b.weight_left;
  double p1 = a.value + a.slope_right * wr * dt;
  double p2 = b.value - b.slope_left * wl * dt;
  // With both weights at 1/3 the time polynomial reduces to x = s, so u already is the curve
  // parameter and the search can be skipped.
  if (std::abs(wr - 1.0 / 3) > 1e-9 || std::abs(wl - 1.0 / 3) > 1e-9) {
    // Weighted tangents: find the curve parameter whose time is t.
    double x1 = wr, x2 = 1.0 - wl;
    // Bisection works because x grows with s while the weights stay within 0..1. Forty halvings
    // leave an interval of about 1e-12.
    double lo = 0, hi = 1;
    for (int i = 0; i < 40; ++i) {
      double s = (lo + hi) / 2, r = 1 - s;
      double x = 3 * r * r * s * x1 + 3 * r * s * s * x2 + s * s * s;
      if (x < u)
        lo = s;
      else
        hi = s;
    }
    u = (lo + hi) / 2;
  }
  double r = 1 - u;
  return r * r * r * a.value + 3 * r * r * u * p1 + 3 * r * u * u * p2 + u * u * u * b.value;
}

double evaluate_curve(const AnimCurve& c, double t, double fallback) {
  const auto& k = c.keyframes;
  if (k.empty()) return fallback;
  if (t <= k.front().time) return k.front().value;
  if (t >= k.back().time) return k.back().value;
  // The two range tests above put t strictly between the first and last key, so hi has a key on
  // both sides. Keyframes must be sorted by time.
  size_t hi =
      std::upper_bound(k.begin(), k.end(), t, [](double x, const Keyframe& f) { return x < f.time; }) -
      k.begin();
  const Keyframe& a = k[hi - 1];
  const Keyframe& b = k[hi];
  double dt = b.time - a.time;
  if (!(dt > 0)) return b.value;
  // The left key decides the shape of the segment. A t equal to a key's time makes that key the
  // left one, so a constant_prev step already shows its new value at the step time.
  switch (a.interpolation) {
    case Interpolation::constant_prev:
      return a.value;
    case Interpolation::constant_next:
      return b.value;
    case Interpolation::linear:
      return a.value + (b.value - a.value) * ((t - a.time) / dt);
    default:
      return bezier_value(a, b, t);
  }
}

// One layer's contribution to one property. The pointer refers into the scene's anim_values, so
// that list must not change during a bake.
struct Layered {
  const AnimValue* value;
  double weight;
  bool additive;
};

struct Ctx {
  const Scene* scene;
  double time;
  const List<Layered>* props;  // per transform prop of the node evaluated: kNumTransformProps lists
};

// Starts from the default value and replaces the components that have a curve. An index outside
// the curve list counts as no curve.
Vec3 evaluate_value(const Scene& s, const AnimValue& v, double t) {
  Vec3 r = v.default_value;
  double* comps[3] = {&r.x, &r.y, &r.z};
  for (int i = 0; i < 3; ++i) {
    if (v.curves[i] != kNone && v.curves[i] < s.anim_curves.size()) {
      *comps[i] = evaluate_curve(s.anim_curves[v.curves[i]], t, *comps[i]);
    }
  }
  return r;
}

Vec3 blend(const Scene& s, Vec3 base, const List<Layered>& layers, double t) {
  Vec3 r = base;
  bool first = true;
  for (const Layered& l : layers) {
    Vec3 v = evaluate_value(s, *l.value, t);
    if (l.additive && !first) {
      r = {r.x + v.x * l.weight, r.y + v.y * l.weight, r.z + v.z * l.weight};
    } else {
      double w = first ? 1.0 : l.weight;
      r = {r.x + (v.x - r.x) * w, r.y + (v.y - r.y) * w, r.z + (v.z - r.z) * w};
    }
    first = false;
  }
  return r;
}

// Callback for stack_local; ctx must point to a Ctx. Names outside the nine transform properties,
// and properties without layers, yield the node's static value.
Vec3 anim_prop(const void* ctx, const Node& node, std::string_view name, Vec3 fallback) {
  const Ctx& c = *static_cast<const Ctx*>(ctx);
  Vec3 base = prop_vec3(node.props, name, fallback);
  int i = transform_prop_index(name);
  if (i < 0 || c.props == nullptr || c.props[i].empty()) return base;
  return blend(*c.scene, base, c.props[i], c.time);
}

// Baked values carry the float noise of the file's keys.
bool same(double a, double b) {
  // The tolerance is relative for large values and 1e-7 below 1: 1000 and 1000.00005 count as
  // equal. The exact test comes first because two equal infinities differ by NaN.
  return a == b || std::abs(a - b) <= 1e-7 * std::max(1.0, std::abs(a));
}

// Serves a single run(), since the steps append to the member lists. It holds references, so
// scene, stack and options must outlive it.
class Baker {
 public:
  Baker(const Scene& s, const AnimStack& st, const BakeOptions& o) : s_(s), stack_(st), opts_(o) {}

  BakedAnim run() {
    collect();
    times();
    BakedAnim out;
    // Trimming moves the written key times, not the evaluation times: with begin_ at 2.0, the pose
    // sampled at 2.5 is stored at 0.5.
    double shift = opts_.trim_start_time ? begin_ : 0.0;
    out.time_begin = times_.empty() ? 0 : times_.front() - shift;
    out.time_end = times_.empty() ? 0 : times_.back() - shift;
    for (uint32_t ni : bake_nodes_) out.nodes.push_back(bake_node(ni, shift));
    bake_elements(out, shift);
    return out;
  }

 private:
  const Scene& s_;
  const AnimStack& stack_;
  const BakeOptions& opts_;
  Map<uint32_t, uint32_t> node_by_element_;
  // Node i, property p sits at i * kNumTransformProps + p; "Lcl Rotation" of node 2 is list 19.
  List<List<Layered>> node_props_;  // kNumTransformProps per node, flattened
  List<uint8_t> node_animated_;
  List<uint32_t> bake_nodes_;
  struct ElemProp {
    uint32_t element_id;
    String name;
    List<Layered> layers;
    Vec3 base;
  };
  // elem_prop_index_ stores positions in this list, so it may be sorted only after collect() is
  // done.
  List<ElemProp> elem_props_;
  List<double> times_;
  double begin_ = 0, end_ = 0;

  void collect() {
    size_t n = s_.nodes.size();
    for (uint32_t i = 0; i < n; ++i) node_by_element_.emplace(s_.nodes[i].element_id, i);
    node_props_.resize(n * kNumTransformProps);
    node_animated_.assign(n, 0);
    // Layers are visited in stack order, which becomes the blending order of each property.
    for (uint32_t li : stack_.layers) {
      if (li >= s_.anim_layers.size()) continue;
      const AnimLayer& layer = s_.anim_layers[li];
      for (const AnimProp& ap : layer.anim_props) {
        if (ap.anim_value >= s_.anim_values.size()) continue;
        Layered l{&s_.anim_values[ap.anim_value], layer.weight, layer.additive};
        auto it = node_by_element_.find(ap.element_id);
        int pi = transform_prop_index(ap.prop_name);
        if (it != node_by_element_.end() && pi >= 0) {
          node_props_[it->second * kNumTransformProps + pi].push_back(l);
          node_animated_[it->second] = 1;
          continue;
        }
        if (it != node_by_element_.end()) continue;  // other node props (visibility...) are not baked
        auto [slot, added] = elem_prop_index_.emplace(ElemKey{ap.element_id, ap.prop_name},
                                                      static_cast<uint32_t>(elem_props_.size()));
        if (added)
          elem_props_.push_back({ap.element_id, ap.prop_name, {}, base_value(ap.element_id, ap.prop_name)});
        elem_props_[slot->second].layers.push_back(l);
      }
    }
    for (uint32_t i = 0; i < n; ++i) {
      const Node& node = s_.nodes[i];
      // A node that ignores its parent's scale changes when that scale is animated, even without
      // curves of its own, so it needs baking as well.
      bool parent_scale = node.inherit_type == InheritType::ignore_parent_scale && node.parent != kNone &&
                          !node_props_[node.parent * kNumTransformProps + 2].empty();
      if (node_animated_[i] || parent_scale) bake_nodes_.push_back(i);
    }
  }

  // Indexes the properties of the listed element kinds on first use. An unknown element yields a
  // zero vector.
  Vec3 base_value(uint32_t element_id, std::string_view name) {
    if (props_by_element_.empty()) {
      auto add = [&](const auto& list) {
        for (const auto& e : list) props_by_element_.emplace(e.element_id, &e.props);
      };
      add(s_.blend_channels);
      add(s_.materials);
      add(s_.cameras);
      add(s_.lights);
      add(s_.textures);
      add(s_.meshes);
    }
    auto it = props_by_element_.find(element_id);
    return it != props_by_element_.end() ? prop_vec3(*it->second, name, {}) : Vec3{};
  }
  struct ElemKey {
    uint32_t element_id;
    std::string_view name;
    bool operator==(const ElemKey&) const = default;
  };
  struct ElemKeyHash {
    size_t operator()(const ElemKey& k) const {
      return std::hash<std::string_view>()(k.name) * 31 + k.element_id;
    }
  };
  Map<ElemKey, uint32_t, ElemKeyHash> elem_prop_index_;
  Map<uint32_t, const Props*> props_by_element_;

  // A curve shared by several values is passed to f once per use, so callers must tolerate
  // repeats.
  void each_curve(auto&& f) {
    for (const auto& l : node_props_) {
      for (const Layered& x : l) {
        for (uint32_t c : x.value->curves) {
          if (c != kNone && c < s_.anim_curves.size()) f(s_.anim_curves[c]);
        }
      }
    }
    for (const ElemProp& e : elem_props_) {
      for (const Layered& x : e.layers) {
        for (uint32_t c : x.value->curves) {
          if (c != kNone && c < s_.anim_curves.size()) f(s_.anim_curves[c]);
        }
      }
    }
  }

  void times() {
    double rate = opts_.resample_rate;
    if (!(rate > 0) || !std::isfinite(rate)) fail(ErrorType::unknown, "bake rate must be positive");
    begin_ = stack_.time_begin;
    end_ = stack_.time_end;
    // Without a usable range in the stack, the span from the earliest to the latest key is baked.
    // If there are no keys either, lo stays above hi and a single moment remains.
    if (!(end_ > begin_)) {
      double lo = INFINITY, hi = -INFINITY;
      each_curve([&](const AnimCurve& c) {
        if (c.keyframes.empty()) return;
        lo = std::min(lo, c.keyframes.front().time);
        hi = std::max(hi, c.keyframes.back().time);
      });
      if (lo <= hi) {
        begin_ = lo;
        end_ = hi;
      } else {
        begin_ = end_ = std::isfinite(stack_.time_begin) ? stack_.time_begin : 0;
      }
    }
    if (bake_nodes_.empty() && elem_props_.empty()) return;
    // Checked before the cast and the reserve, so a huge or non-finite range fails here instead of
    // allocating. The 2 leaves room for the first key and an end key off the frame grid.
    double frames = (end_ - begin_) * rate;
    if (!std::isfinite(frames) || frames + 2 > opts_.max_keys) {
      fail(ErrorType::allocation_limit, "baking %.0f frames exceeds %u keys", frames, opts_.max_keys);
    }
    // The small addend keeps a last frame that rounding put just below a whole number:
    // 2.9999999999 still counts as 3.
    auto count = static_cast<uint64_t>(std::floor(frames + 1e-9));
    times_.reserve(count + 2);
    for (uint64_t k = 0; k <= count; ++k) times_.push_back(begin_ + static_cast<double>(k) / rate);
    // A range of 1.05 s at 10 frames per second gives samples up to 1.0, then this adds 1.05.
    if (times_.back() < end_ - 1e-9) times_.push_back(end_);
    // A step keeps its shape: one more key just before it.
    double eps = 1.0 / rate / 1000.0;
    uint64_t extra = 0;
    each_curve([&](const AnimCurve& c) {
      for (size_t k = 0; k + 1 < c.keyframes.size(); ++k) {
        Interpolation in = c.keyframes[k].interpolation;
        if (in != Interpolation::constant_prev && in != Interpolation::constant_next) continue;
        if (c.keyframes[k].value == c.keyframes[k + 1].value) continue;  // no step
        // constant_prev holds its value until the next key and jumps there; constant_next jumps
        // right at its own key.
        double step = in == Interpolation::constant_prev ? c.keyframes[k + 1].time : c.keyframes[k].time;
        double before = step - eps;
        if (before > begin_ && before < end_ && ++extra + times_.size() <= opts_.max_keys) {
          times_.push_back(before);
          times_.push_back(std::min(step, end_));
        }
      }
    });
    if (times_.size() > opts_.max_keys)
      fail(ErrorType::allocation_limit, "baking needs more than %u keys", opts_.max_keys);
    // Step keys were appended out of order, and several curves can step at the same moment, so the
    // list is sorted and near-equal times are merged.
    std::sort(times_.begin(), times_.end());
    times_.erase(
        std::unique(times_.begin(), times_.end(), [](double a, double b) { return std::abs(a - b) < 1e-12; }),
        times_.end());
  }

  RawLocal raw_at(uint32_t ni, double t) {
    const Node& node = s_.nodes[ni];
    if (node.is_geometry_transform_helper) {
      return RawLocal{node.helper_transform.translation, quat_to_matrix(node.helper_transform.rotation),
                      node.helper_transform.scale};
    }
    Ctx c{&s_, t, &node_props_[ni * kNumTransformProps]};
    return stack_local(node, anim_prop, &c);
  }

  BakedNode bake_node(uint32_t ni, double shift) {
    const Node& node = s_.nodes[ni];
    BakedNode b;
    b.typed_id = ni;
    b.element_id = node.element_id;
    size_t n = times_.size();
    b.translation_keys.reserve(n);
    b.rotation_keys.reserve(n);
    b.scale_keys.reserve(n);
    bool rrs = node.inherit_type == InheritType::ignore_parent_scale && node.parent != kNone &&
               !s_.nodes[node.parent].is_root;
    for (double t : times_) {
      RawLocal raw = raw_at(ni, t);
      Vec3 ps{1, 1, 1};
      // The parent's scale is sampled at the same time as the node, so both stay in step when the
      // parent is animated.
      if (rrs) ps = raw_at(node.parent, t).scale;
      Transform tr = convert_local(node, raw, ps);
      double kt = t - shift;
      if (!b.rotation_keys.empty()) {
        const Quat& p = b.rotation_keys.back().value;
        Quat& q = tr.rotation;
        // q and -q are the same rotation. Choosing the sign nearer to the previous stored key
        // keeps interpolation between the two on the short way round.
        if (p.x * q.x + p.y * q.y + p.z * q.z + p.w * q.w < 0) q = {-q.x, -q.y, -q.z, -q.w};
      }
      b.translation_keys.push_back({kt, tr.translation});
      b.rotation_keys.push_back({kt, tr.rotation});
      b.scale_keys.push_back({kt, tr.scale});
    }
    auto constant3 = [](const List<BakedVec3>& k) {
      for (const BakedVec3& x : k) {
        if (!same(x.value.x, k[0].value.x) || !same(x.value.y, k[0].value.y) ||
            !same(x.value.z, k[0].value.z))
          return false;
      }
      return true;
    };
    b.constant_translation = constant3(b.translation_keys);
    b.constant_scale = constant3(b.scale_keys);
    b.constant_rotation = true;
    for (const BakedQuat& x : b.rotation_keys) {
      const Quat& f = b.rotation_keys[0].value;
      if (!same(x.value.x, f.x) || !same(x.value.y, f.y) || !same(x.value.z, f.z) || !same(x.value.w, f.w)) {
        b.constant_rotation = false;
        break;
      }
    }
    return b;
  }

  void bake_elements(BakedAnim& out, double shift) {
    // Brings the properties of one element together, which the test against elements.back() relies
    // on. A stable sort keeps them in the order they were collected.
    std::stable_sort(elem_props_.begin(), elem_props_.end(),
                     [](const ElemProp& a, const ElemProp& b) { return a.element_id < b.element_id; });
    for (const ElemProp& e : elem_props_) {
      if (out.elements.empty() || out.elements.back().element_id != e.element_id) {
        out.elements.emplace_back();
        out.elements.back().element_id = e.element_id;
      }
      BakedProp p;
      p.name = e.name;
      p.keys.reserve(times_.size());
      for (double t : times_) p.keys.push_back({t - shift, blend(s_, e.base, e.layers, t)});
      p.constant = true;
      for (const BakedVec3& k : p.keys) {
        if (!same(k.value.x, p.keys[0].value.x) || !same(k.value.y, p.keys[0].value.y) ||
            !same(k.value.z, p.keys[0].value.z)) {
          p.constant = false;
          break;
        }
      }
      out.elements.back().props.push_back(std::move(p));
    }
  }
};

}  // namespace

common::Expected<BakedAnim, LoadError> bake_anim(const Scene& scene, uint32_t stack,
                                                 const BakeOptions& options) {
  BudgetScope budget(options.memory_limit);
  return guarded([&]() -> common::Expected<BakedAnim, LoadError> {
    if (stack >= scene.anim_stacks.size()) fail(ErrorType::bad_index, "no animation stack %u", stack);
    Baker b(scene, scene.anim_stacks[stack], options);
    return b.run();
  });
}

Vec3 evaluate_baked_vec3(std::span<const BakedVec3> keys, double time) {
  if (keys.empty()) return {};
  // Written as a negated comparison so that a NaN time also returns the first key.
  if (!(time > keys.front().time)) return keys.front().value;
  if (time >= keys.back().time) return keys.back().value;
  size_t hi = std::upper_bound(keys.begin(), keys.end(), time,
                               [](double t, const BakedVec3& k) { return t < k.time; }) -
              keys.begin();
  const BakedVec3& a = keys[hi - 1];
  const BakedVec3& b = keys[hi];
  double dt = b.time - a.time;
  if (!(dt > 0)) return b.value;
  double u = (time - a.time) / dt;
  return {a.value.x + (b.value.x - a.value.x) * u, a.value.y + (b.value.y - a.value.y) * u,
          a.value.z + (b.value.z - a.value.z) * u};
}

}  // namespace rovuvirod::platform::fbx
