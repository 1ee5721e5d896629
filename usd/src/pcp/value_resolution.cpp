/*
 * Finds an attribute's value at a time, or its default, by walking one layer stack from strongest
 * to weakest, and builds the attribute's merged list of sample times by a similar walk. Resolution
 * and Timeline each serve one call: at a layer they try timeSamples, then the default, then the
 * clip sets anchored there. Resolution folds opinions together with compose_value_over, Timeline
 * with clip::merge_weaker_sample_source. Most kinds of value end the walk at once; dictionaries
 * and path expressions that refer to weaker opinions keep it going. Blocks end it or hide weaker
 * samples, depending on where they are authored.
 */
#include "rovuvirod/usd/pcp/value_resolution.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <utility>

#include "pcp/layer_graph_state.h"
#include "rovuvirod/common/expected.h"
#include "rovuvirod/usd/path/path_expression.h"
#include "rovuvirod/usd/pcp/asset_values.h"
#include "rovuvirod/usd/pcp/index_cache.h"
#include "rovuvirod/usd/vt/convert.h"

namespace rovuvirod::usd::pcp {
namespace {

using VT = vt::ValueType;

// Computes in double and casts once at the end, so a float result is rounded to float only there:
// a=2, b=6, w=0.25 gives 2 + 4*0.25 = 3.
template <class T>
T lerp_scalar(T a, T b, double w) {
  return static_cast<T>(static_cast<double>(a) + (static_cast<double>(b) - static_cast<double>(a)) * w);
}

template <class T, size_t N>
gf::Vec<T, N> lerp_vec(const gf::Vec<T, N>& a, const gf::Vec<T, N>& b, double w) {
  gf::Vec<T, N> out;
  for (size_t i = 0; i < N; ++i) out[i] = lerp_scalar(a[i], b[i], w);
  return out;
}

template <class T, class F>
std::optional<std::vector<T>> lerp_array(const std::vector<T>& a, const std::vector<T>& b, F&& f) {
  // Arrays of different length cannot be paired element by element; the empty result makes
  // sample_time_samples hold the earlier sample.
  if (a.size() != b.size()) return std::nullopt;
  std::vector<T> out(a.size());
  for (size_t i = 0; i < a.size(); ++i) out[i] = f(a[i], b[i]);
  return out;
}

// The blend of two values of one type; none when the type does not blend.
std::optional<vt::Value> blend(const vt::Value& a, const vt::Value& b, double w) {
  // The lambdas below dereference get<K>() on both values unchecked, which relies on b having the
  // type the switch found in a.
  if (a.type() != b.type()) return std::nullopt;
  auto scalar = [&](auto tag) -> std::optional<vt::Value> {
    constexpr VT K = decltype(tag)::value;
    return vt::Value::make<K>(lerp_scalar(*a.get<K>(), *b.get<K>(), w));
  };
  auto vec = [&](auto tag) -> std::optional<vt::Value> {
    constexpr VT K = decltype(tag)::value;
    return vt::Value::make<K>(lerp_vec(*a.get<K>(), *b.get<K>(), w));
  };
  auto array = [&](auto tag, auto f) -> std::optional<vt::Value> {
    constexpr VT K = decltype(tag)::value;
    auto out = lerp_array(*a.get<K>(), *b.get<K>(), f);
    if (!out) return std::nullopt;
    return vt::Value::make<K>(std::move(*out));
  };
  auto num = [w](auto x, auto y) { return lerp_scalar(x, y, w); };
  auto vecs = [w](const auto& x, const auto& y) { return lerp_vec(x, y, w); };
  switch (a.type()) {
    case VT::Double:
      return scalar(std::integral_constant<VT, VT::Double>{});
    case VT::Float:
      return scalar(std::integral_constant<VT, VT::Float>{});
    case VT::TimeCode:
      return vt::Value::make<VT::TimeCode>(
          vt::TimeCode{lerp_scalar(a.get<VT::TimeCode>()->time, b.get<VT::TimeCode>()->time, w)});
    case VT::Vec2d:
      return vec(std::integral_constant<VT, VT::Vec2d>{});
    case VT::Vec3d:
      return vec(std::integral_constant<VT, VT::Vec3d>{});
    case VT::Vec3f:
      return vec(std::integral_constant<VT, VT::Vec3f>{});
    case VT::DoubleVec:
      return array(std::integral_constant<VT, VT::DoubleVec>{}, num);
    case VT::FloatVec:
      return array(std::integral_constant<VT, VT::FloatVec>{}, num);
    case VT::Vec3fVec:
      return array(std::integral_constant<VT, VT::Vec3fVec>{}, vecs);
    case VT::Vec3dVec:
      return array(std::integral_constant<VT, VT::Vec3dVec>{}, vecs);
    default:
      return std::nullopt;
  }
}

// Both forms are an authored absence of a value, which callers treat as a block and not as a
// missing opinion.
bool no_value(const vt::Value& v) {
  return v.is<VT::None>() || v.is<VT::ValueBlock>();
}

bool at_or_under(std::string_view path, std::string_view prefix) {
  if (!path.starts_with(prefix)) return false;
  // A text prefix alone is not enough: "/a/b" begins "/a/bc" but is not its ancestor, so a
  // separator must follow. A prefix ending in '}' needs none, because a child name follows a
  // variant selection directly, as in "/a{v=x}b".
  if (prefix == "/" || path.size() == prefix.size() || prefix.ends_with('}')) return true;
  const char next = path[prefix.size()];
  return next == '.' || next == '/' || next == '{';
}

// Clip sets kept with the prim they were composed at, since evaluation needs that prim as well as
// the queried one.
struct ClipGroup {
  Path prim;
  std::vector<ClipSet> sets;
};

// One query's walk over the stack. It refers to the caller's objects and gathers state as it goes,
// so an instance serves a single run().
class Resolution {
 public:
  Resolution(ClipState& clips, const CompositionReadGuard& read, uint32_t stack, const AttributeQuery& query,
             CompositionErrorSet& errors)
      : clips_(clips), read_(read), graph_(read.graph()), stack_(stack), query_(query), errors_(errors) {}

  ResolvedValue run() {
    auto [prim, property] = query_.attribute.split_prim_part();
    prim_ = prim;
    property_ = std::string(property);
    const LayerStack& stack = graph_.state().stacks.at(stack_);

    // Clips apply when some layer authors clip metadata on the prim or above it.
    const bool clip_mode = query_.time && any_clip_metadata();
    if (clip_mode) {
      // Clips can supply values but do not define an attribute: with no spec for it in the stack
      // the answer is NotAuthored before any clip is opened.
      bool has_spec = false;
      for (const StackLayer& l : stack.layers)
        if (auto layer = read_.held_layer(l.layer_id); layer && layer->data().has_spec(query_.attribute))
          has_spec = true;
      if (!has_spec) return {ResolvedValue::NotAuthored{}};
    }

    // Set by a blocked timeSamples field. Samples of weaker layers are then ignored, while
    // defaults (this layer's included) and clips still count.
    bool skip_samples = false;
    for (const StackLayer& l : stack.layers) {
      auto layer = read_.held_layer(l.layer_id);
      if (!layer) continue;
      const sdf::LayerOffset offset{l.offset, l.scale};
      const bool opinions = layer->data().has_spec(prim_);
      // A layer with no spec for the prim may still anchor clip sets authored on an ancestor, so
      // clip mode does not skip it.
      if (!opinions && !clip_mode) continue;
      bool has_default = false;
      if (opinions) {
        if (query_.time && !skip_samples) {
          auto field = layer->data().get_field(query_.attribute, "timeSamples");
          if (!field) return {StageError(std::move(field.error()))};
          if (*field) {
            const vt::Value& v = (*field)->get();
            const auto* samples = v.get<VT::TimeSamples>();
            if (no_value(v)) {
              skip_samples = true;
            } else if (samples != nullptr && !samples->empty()) {
              auto sampled = sample_layer_time_samples(offset, *samples, *query_.time, query_.interpolator);
              // A query that samples to no value ends the walk. Whatever stronger layers gathered
              // still wins in finish(); otherwise the answer is Blocked.
              if (!sampled || no_value(*sampled)) {
                blocked_ = true;
                return finish();
              }
              // Samples outrank the default of their own layer, so a value that still wants weaker
              // opinions moves on to the next layer without reading this default.
              if (accept(*sampled, l.layer_id)) return finish();
              skip_samples = false;
              continue;
            } else {
              skip_samples = false;
            }
          }
        }
        auto field = layer->data().get_field(query_.attribute, "default");
        if (!field) return {StageError(std::move(field.error()))};
        if (*field) {
          has_default = true;
          vt::Value v = (*field)->get();
          // A blocked default ends the walk too but leaves blocked_ unset, so with nothing
          // gathered the answer is NotAuthored.
          if (no_value(v)) return finish();
          // The filter applies to default queries only, and only until a first opinion is held. A
          // rejected default is passed over in favour of the next weaker layer; dictionaries are
          // exempt.
          const bool filtered = !query_.time && !accumulated_ && query_.type_filter &&
                                !query_.type_filter(v.type()) && !v.is<VT::Dictionary>();
          if (!filtered) {
            if (!offset.is_identity())
              if (auto shifted = vt::apply_layer_offset(v, offset)) v = std::move(*shifted);
            if (accept(v, l.layer_id)) return finish();
            continue;
          }
        }
      }
      // Clips rank below the samples and default of the layer that anchors them and above the next
      // layer, so a default here hides them.
      if (clip_mode && !has_default) {
        if (auto done = consult_clips(l.layer_id)) return std::move(*done);
      }
    }
    return finish();
  }

 private:
  // Whether a layer of the stack has "clips" or "clipSets" on the prim or an ancestor.
  bool any_clip_metadata() {
    for (std::optional<Path> p = prim_; p && !p->is_absolute_root(); p = p->parent())
      for (const StackLayer& l : graph_.state().stacks.at(stack_).layers)
        if (auto layer = read_.held_layer(l.layer_id))
          if (layer->data().has_field(*p, "clips") || layer->data().has_field(*p, "clipSets")) return true;
    return false;
  }

  // Runs on first need and keeps its result for the remaining layers. Groups go from the prim
  // upward, so clips of a nearer prim are asked first. On failure groups_ stays unset.
  std::optional<StageError> collect_clip_sets() {
    if (groups_) return std::nullopt;
    std::vector<ClipGroup> groups;
    for (std::optional<Path> p = prim_; p && !p->is_absolute_root(); p = p->parent()) {
      auto sets = clip::compose_clip_sets(layer_stack_sites(graph_, read_, stack_, *p), read_, errors_);
      if (!sets) return StageError(std::move(sets.error()));
      if (!sets->empty()) groups.push_back({*p, std::move(*sets)});
    }
    groups_ = std::move(groups);
    return std::nullopt;
  }

  // Clip sets anchored at this layer; an answer when the resolution ends.
  std::optional<ResolvedValue> consult_clips(uint32_t layer_id) {
    if (auto error = collect_clip_sets()) return ResolvedValue{std::move(*error)};
    for (size_t g = 0; g < groups_->size(); ++g) {
      const ClipGroup& group = (*groups_)[g];
      for (size_t s = 0; s < group.sets.size(); ++s) {
        const ClipSet& set = group.sets[s];
        // The emplace stands last so that a set is marked as taken only when it matches this
        // layer. A layer id that occurs twice in the stack then consults its sets once.
        if (set.source_layer != layer_id || set.source_layer_stack != stack_ ||
            !at_or_under(prim_.str(), set.source_site_path.str()) || !taken_.emplace(g, s).second)
          continue;
        clip::Evaluation e{clips_, read_, errors_, query_.interpolator, query_.deep_assets};
        clip::EvaluationContext context{group.prim, prim_, property_};
        clip::ClipValue v = clip::value_at_time(e, set, context, *query_.time);
        if (auto* err = std::get_if<StageError>(&v)) return ResolvedValue{std::move(*err)};
        // A set with nothing to say lets the next one try. The first that yields a value or a
        // block decides for this layer, and its later sets are not asked.
        if (std::holds_alternative<clip::ClipNothing>(v)) continue;
        if (std::holds_alternative<clip::ClipBlocked>(v) || no_value(std::get<vt::Value>(v))) {
          blocked_ = true;
          return finish();
        }
        if (compose_value_over(accumulated_, std::get<vt::Value>(v), mapper()) % 2 == 1) return finish();
        return std::nullopt;
      }
    }
    return std::nullopt;
  }

  // Anchors asset paths at the authoring layer, then composes; true when complete.
  bool accept(vt::Value v, uint32_t layer_id) {
    // Anchoring must come before composing: once merged into accumulated_, an asset path no longer
    // tells which layer wrote it.
    if (holds_asset_paths(v, query_.deep_assets))
      v = layer_value_to_stage(graph_, std::move(v), graph_.layer_site(stack_, layer_id, query_.attribute),
                               query_.deep_assets ? AnchoringMode::Nested : AnchoringMode::TopLevel,
                               &errors_);
    return compose_value_over(accumulated_, std::move(v), mapper()) % 2 == 1;
  }

  // The walk stays in the stack's own namespace, at the attribute's prim.
  PathExpressionMapper mapper() const { return {&query_.attribute, &identity_}; }

  // A gathered value beats a block met later, so a partly filled dictionary above a blocked layer
  // is still the answer.
  ResolvedValue finish() {
    // A "%_" no weaker opinion filled means nothing.
    if (accumulated_) return {vt::resolve_weaker_references(*accumulated_)};
    if (blocked_) return {ResolvedValue::Blocked{}};
    return {ResolvedValue::NotAuthored{}};
  }

  ClipState& clips_;
  const CompositionReadGuard& read_;
  const LayerGraph& graph_;
  uint32_t stack_;
  const AttributeQuery& query_;
  CompositionErrorSet& errors_;
  Path prim_;
  std::string property_;
  std::optional<vt::Value> accumulated_;
  // mapper() hands out a pointer to this member, so a mapper must not outlive the walk.
  MapFunction identity_ = MapFunction::identity();
  bool blocked_ = false;
  // Unset until first needed; an empty list means the search ran and found no clip sets.
  std::optional<std::vector<ClipGroup>> groups_;
  // Pairs of group index and set index into groups_, which hold because that list does not change
  // once filled.
  std::set<std::pair<size_t, size_t>> taken_;
};

}  // namespace

// The samples must be sorted by time. Outside their range the nearest end holds: with samples at 1
// and 5, a query at 0 takes the one at 1 and a query at 9 the one at 5.
std::optional<vt::Value> sample_time_samples(const vt::TimeSamples& samples, double t, bool linear) {
  if (samples.empty()) return std::nullopt;
  auto usable = [](const vt::Value& v) -> std::optional<vt::Value> {
    if (no_value(v)) return std::nullopt;
    return v;
  };
  const double time = t == 0 ? 0.0 : t;  // -0 equals +0
  if (time <= samples.front().time) return usable(samples.front().value);
  if (time >= samples.back().time) return usable(samples.back().value);
  // The early returns leave a finite time strictly between the first and last samples, so both
  // upper and the element before it exist.
  auto upper = std::upper_bound(samples.begin(), samples.end(), time,
                                [](double x, const vt::TimeSample& s) { return x < s.time; });
  const vt::TimeSample& lo = *(upper - 1);
  if (lo.time == time) return usable(lo.value);
  const vt::TimeSample& hi = *upper;
  if (no_value(lo.value) || no_value(hi.value)) return std::nullopt;
  if (!linear) return lo.value;
  // With samples 10 at time 0 and 20 at time 10, time 2.5 has weight 0.25 and gives 12.5. Types
  // that do not blend, such as strings, fall through to the earlier value.
  if (auto blended = blend(lo.value, hi.value, (time - lo.time) / (hi.time - lo.time))) return blended;
  return lo.value;
}

clip::Interpolator stage_interpolator(bool linear) {
  return
      [linear](const vt::TimeSamples& samples, double t) { return sample_time_samples(samples, t, linear); };
}

// Inverse of layer time * scale + offset: with offset 10 and scale 2, stage time 30 is layer time
// 10. A zero scale has no inverse, so the time passes unchanged.
double layer_time(double stage_time, const sdf::LayerOffset& offset) {
  if (offset.scale == 0) return stage_time;
  return (stage_time - offset.offset) / offset.scale;
}

std::optional<vt::Value> sample_layer_time_samples(const sdf::LayerOffset& offset,
                                                   const vt::TimeSamples& samples, double stage_time,
                                                   const clip::Interpolator& interpolator) {
  auto v = interpolator(samples, layer_time(stage_time, offset));
  // The offset was applied to the query time above; here it is applied to the result, which may
  // itself hold times. If the shift yields nothing, the sampled value stands as it is.
  if (v && !(offset.offset == 0 && offset.scale == 1))
    if (auto shifted = vt::apply_layer_offset(*v, offset)) return shifted;
  return v;
}

// A dictionary can gain keys from any weaker one, so it qualifies even when it is empty.
bool wants_weaker(const vt::Value& value) {
  if (value.is<VT::Dictionary>()) return true;
  const auto* e = value.get<VT::PathExpression>();
  return e != nullptr && e->references_weaker();
}

// Expression lists are excluded although they take nothing from weaker opinions, because
// compose_value_over still has to map their paths.
bool stands_alone(const vt::Value& value) {
  return !value.is<VT::Dictionary>() && !value.is<VT::PathExpression>() && !value.is<VT::PathExpressionVec>();
}

sdf::PathExpression PathExpressionMapper::operator()(sdf::PathExpression expression) const {
  // A mapper lacking either pointer is an identity; the expression comes back unmapped.
  if (map == nullptr || spec_path == nullptr) return expression;
  return map_path_expression_to_root(*spec_path, *map, expression);
}

uint8_t compose_value_over(std::optional<vt::Value>& accumulated, vt::Value&& weaker,
                           const PathExpressionMapper& mapper) {
  // This overload handles only the first real opinion, which it can move. The const overload comes
  // back here with a copy in just that case, so the two cannot call each other endlessly.
  if (accumulated || no_value(weaker)) return compose_value_over(accumulated, std::as_const(weaker), mapper);
  // The strongest opinion that counts: its paths reach stage namespace
  // through its own node.
  if (sdf::PathExpression* e = weaker.get_mut<VT::PathExpression>()) {
    *e = mapper(std::move(*e));
    // Read before the move below, because e points into weaker.
    const bool more = e->references_weaker();
    accumulated = std::move(weaker);
    return more ? kContinue : kDone;
  }
  if (auto* list = weaker.get_mut<VT::PathExpressionVec>()) {
    for (sdf::PathExpression& e : *list) e = mapper(std::move(e));
    accumulated = std::move(weaker);
    return kDone;
  }
  const uint8_t step = weaker.is<VT::Dictionary>() ? kContinue : kDone;
  accumulated = std::move(weaker);
  return step;
}

uint8_t compose_value_over(std::optional<vt::Value>& accumulated, const vt::Value& weaker,
                           const PathExpressionMapper& mapper) {
  // A block leaves accumulated untouched; only the returned code tells the caller about it.
  if (no_value(weaker)) return kBlocked;
  if (!accumulated) return compose_value_over(accumulated, vt::Value(weaker), mapper);
  if (const auto* e = accumulated->get<VT::PathExpression>()) {
    if (!e->references_weaker()) return kDone;
    // A weaker text counts when it parses; one that does not is passed over.
    std::optional<sdf::PathExpression> w = vt::into_path_expression(weaker);
    // Text that parses to an invalid expression is skipped, but a weaker value that is already a
    // path expression is merged even when invalid.
    if (!w || (!weaker.is<VT::PathExpression>() && w->is_invalid())) return kSkippedWeaker;
    // The weaker side is mapped first so that both sides share one namespace. The result is built
    // apart because e points into accumulated, which is overwritten afterwards.
    sdf::PathExpression merged = e->substitute_weaker(mapper(std::move(*w)));
    const bool more = merged.references_weaker();
    accumulated = vt::Value::make<VT::PathExpression>(std::move(merged));
    return more ? kContinue : kDone;
  }
  vt::Dictionary* dict = accumulated->get_mut<VT::Dictionary>();
  if (dict == nullptr) return kDone;
  const vt::Dictionary* w = weaker.get<VT::Dictionary>();
  if (w == nullptr) return kSkippedWeaker;
  // Stronger keys win, missing keys are added and nested dictionaries merge: {a:1, d:{x:1}} over
  // {a:2, b:3, d:{x:5, y:6}} gives {a:1, b:3, d:{x:1, y:6}}.
  for (const auto& [key, value] : *w) {
    vt::Value* stronger = dict->find_mut(key);
    if (stronger == nullptr) {
      dict->insert(key, value);
    } else if (stronger->is<VT::Dictionary>() && value.is<VT::Dictionary>()) {
      // The recursive call works on an optional, so the nested dictionary is copied out, merged
      // and moved back.
      std::optional<vt::Value> nested = *stronger;
      compose_value_over(nested, value);
      *stronger = std::move(*nested);
    }
  }
  return kContinue;
}

// An empty result means this time needs no weaker opinion; a value means it is still being
// composed. A complete weaker entry carries no value to merge, so the stronger one stays pending,
// while a blocked one ends the composing.
std::optional<vt::Value> compose_sample_value(const std::optional<vt::Value>& stronger,
                                              const TimelineValue& weaker) {
  if (!stronger) return std::nullopt;
  if (std::holds_alternative<TimelineComplete>(weaker)) return stronger;
  const auto* value = std::get_if<vt::Value>(&weaker);
  if (value == nullptr) return std::nullopt;
  std::optional<vt::Value> out = stronger;
  const uint8_t code = compose_value_over(out, *value);
  if (!out || code == 1 || code == 3) return std::nullopt;
  return out;
}

ResolvedValue resolve_attribute_value(ClipState& clips, const CompositionReadGuard& read, uint32_t stack_id,
                                      const AttributeQuery& query, CompositionErrorSet& errors) {
  // Each call starts a fresh walk, so clip sets gathered for one query are not reused by the next.
  return Resolution(clips, read, stack_id, query, errors).run();
}

// ---- sample timelines ------------------------------------------------------------------------

namespace {

// Reduces an entry to what later merges need: the value if it can still take weaker opinions,
// otherwise nothing, for complete and blocked entries alike.
std::optional<vt::Value> still_composing(const TimelineValue& v) {
  const auto* value = std::get_if<vt::Value>(&v);
  if (value != nullptr && wants_weaker(*value)) return *value;
  return std::nullopt;
}

// A timeline needs times and unfinished values, so a finished value is replaced by a marker and
// its content dropped.
TimelineValue classify(const vt::Value& v) {
  if (no_value(v)) return TimelineBlocked{};
  if (wants_weaker(v)) return v;
  return TimelineComplete{};
}

// The value of a sorted sample list at a time: the sample at or before it,
// the first one before them all.
template <class V>
const V& held_at(const std::vector<std::pair<double, V>>& samples, double t) {
  // The list must not be empty. With entries at 1 and 5, time 3 finds the one at 1, and time 0
  // falls back to that same entry.
  auto upper = std::upper_bound(samples.begin(), samples.end(), t,
                                [](double x, const auto& s) { return x < s.first; });
  return upper == samples.begin() ? samples.front().second : (upper - 1)->second;
}

// Returns 2 to end the walk and 1 to go on. Outside timeline mode the first merge ends it; in
// timeline mode it continues while the default or some sample still wants weaker opinions.
uint8_t answer(const SampleTimeline& acc) {
  if (!acc.timeline_mode) return 2;
  const bool pending =
      (acc.pending_default && acc.pending_default->has_value()) ||
      std::any_of(acc.samples.begin(), acc.samples.end(), [](const auto& s) { return s.second.has_value(); });
  return pending ? 1 : 2;
}

// The counterpart of Resolution without a query time: it collects the times at which the value may
// change. run() moves out_ away, so an instance is good for one call.
class Timeline {
 public:
  Timeline(ClipState& clips, const CompositionReadGuard& read, uint32_t stack, const Path& attribute,
           TimelineMode mode, CompositionErrorSet& errors)
      : clips_(clips),
        read_(read),
        graph_(read.graph()),
        stack_(stack),
        attribute_(attribute),
        errors_(errors) {
    out_.mode = mode;
    out_.timeline_mode = mode == TimelineMode::Timeline;
  }

  SampleTimeline run() {
    auto [prim, property] = attribute_.split_prim_part();
    prim_ = prim;
    property_ = std::string(property);
    const LayerStack& stack = graph_.state().stacks.at(stack_);
    bool has_spec = false;
    for (const StackLayer& l : stack.layers)
      if (auto layer = read_.held_layer(l.layer_id); layer && layer->data().has_spec(attribute_)) has_spec = true;
    if (!has_spec) return std::move(out_);
    const bool clip_mode = any_clip_metadata();

    bool skip_samples = false;
    for (const StackLayer& l : stack.layers) {
      auto layer = read_.held_layer(l.layer_id);
      if (!layer) continue;
      const sdf::LayerOffset offset{l.offset, l.scale};
      const bool opinions = layer->data().has_spec(prim_);
      if (!opinions && !clip_mode) continue;
      bool has_default = false;
      if (opinions) {
        if (!skip_samples) {
          auto field = layer->data().get_field(attribute_, "timeSamples");
          if (!field) return fail(StageError(std::move(field.error())));
          const vt::Value* v = *field ? &(*field)->get() : nullptr;
          const auto* samples = v ? v->get<VT::TimeSamples>() : nullptr;
          if (v != nullptr && no_value(*v)) {
            skip_samples = true;
          } else if (samples != nullptr && !samples->empty()) {
            if (add_layer_samples(*samples, offset, l.layer_id) == 2) return std::move(out_);
            skip_samples = false;
            continue;
          } else {
            skip_samples = false;
          }
        }
        auto field = layer->data().get_field(attribute_, "default");
        if (!field) return fail(StageError(std::move(field.error())));
        if (*field) {
          has_default = true;
          const vt::Value& v = (*field)->get();
          if (no_value(v)) return std::move(out_);
          // A default joins as a source with only a fallback, which counts at every time. A
          // finished one ends the walk and so hides the samples of weaker layers.
          if (clip::merge_weaker_sample_source(out_, SampleSource{{}, classify(v)}) == 2)
            return std::move(out_);
          continue;
        }
      }
      if (clip_mode && !has_default) {
        auto done = consult_clips(l.layer_id);
        if (!done) return fail(std::move(done.error()));
        if (*done) return std::move(out_);
      }
    }
    return std::move(out_);
  }

 private:
  // Drops what was gathered so far; the caller gets only the mode and the error.
  SampleTimeline fail(StageError error) {
    SampleTimeline failed;
    failed.mode = out_.mode;
    failed.error = std::move(error);
    return failed;
  }

  bool any_clip_metadata() {
    for (std::optional<Path> p = prim_; p && !p->is_absolute_root(); p = p->parent())
      for (const StackLayer& l : graph_.state().stacks.at(stack_).layers)
        if (auto layer = read_.held_layer(l.layer_id))
          if (layer->data().has_field(*p, "clips") || layer->data().has_field(*p, "clipSets")) return true;
    return false;
  }

  uint8_t add_layer_samples(const vt::TimeSamples& samples, const sdf::LayerOffset& offset,
                            uint32_t layer_id) {
    // Leading blocked samples are left out: with a block at 1 and values at 2 and 3, the source
    // starts at 2. Blocks after the first value stay as blocked entries.
    auto first = std::find_if(samples.begin(), samples.end(),
                              [](const vt::TimeSample& s) { return !no_value(s.value); });
    out_.samples_seen = true;
    // With nothing but blocks, the samples count as seen yet add no times, and the walk ends.
    if (first == samples.end()) return 2;
    const bool composing =
        std::any_of(first, samples.end(), [](const vt::TimeSample& s) { return wants_weaker(s.value); });
    // The raw list is handed on only when it is the whole answer: nothing stronger is pending and
    // no value needs a weaker one. Unlike the merged source, this copy keeps the leading blocks.
    if (!composing && out_.samples.empty() && !out_.pending_default &&
        out_.mode == TimelineMode::StrongestSamples) {
      vt::TimeSamples copy(samples.begin(), samples.end());
      vt::apply_to_time_samples(offset, copy);
      out_.strongest_samples = std::move(copy);
      out_.strongest_site = SampleTimeline::Site{attribute_, layer_id, stack_};
    }
    SampleSource source;
    for (auto it = first; it != samples.end(); ++it)
      source.samples.emplace_back(it->time * offset.scale + offset.offset, classify(it->value));
    // A negative scale reverses the order, for example times 1 and 2 become -1 and -2, and merging
    // needs ascending times. A stable sort keeps the authored order where times coincide.
    std::stable_sort(source.samples.begin(), source.samples.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    return clip::merge_weaker_sample_source(out_, source);
  }

  common::Expected<bool, StageError> consult_clips(uint32_t layer_id) {
    if (!groups_) {
      std::vector<std::pair<Path, std::vector<ClipSet>>> groups;
      for (std::optional<Path> p = prim_; p && !p->is_absolute_root(); p = p->parent()) {
        auto sets = clip::compose_clip_sets(layer_stack_sites(graph_, read_, stack_, *p), read_, errors_);
        if (!sets) return std::unexpected(StageError(std::move(sets.error())));
        if (!sets->empty()) groups.emplace_back(*p, std::move(*sets));
      }
      groups_ = std::move(groups);
    }
    // Held sampling is used here, so clip values are not blended while the sources are built.
    const clip::Interpolator held = stage_interpolator(false);
    for (size_t g = 0; g < groups_->size(); ++g) {
      const auto& [owner, sets] = (*groups_)[g];
      for (size_t i = 0; i < sets.size(); ++i) {
        const ClipSet& set = sets[i];
        if (set.source_layer != layer_id || set.source_layer_stack != stack_ ||
            !at_or_under(prim_.str(), set.source_site_path.str()) || !taken_.emplace(g, i).second)
          continue;
        clip::Evaluation e{clips_, read_, errors_, held, false};
        auto source =
            clip::build_clip_sample_source(e, set, clip::EvaluationContext{owner, prim_, property_});
        if (!source) return std::unexpected(std::move(source.error()));
        if (!*source) continue;
        SampleSource merged = clip_timeline(set, **source);
        out_.samples_seen = true;
        // The first set that provides a source settles this layer; true tells run() to stop, false
        // to try weaker layers.
        return clip::merge_weaker_sample_source(out_, merged) == 2;
      }
    }
    return false;
  }

  // Entry i of active rules from its own time up to the next entry's; the first also reaches back
  // and the last forward without limit. With entries at 0 and 10, a sample of the first clip that
  // maps to stage time 12 is dropped, as the second clip rules there.
  static SampleSource clip_timeline(const ClipSet& set, const clip::ClipSampleSource& source) {
    const double inf = std::numeric_limits<double>::infinity();
    std::vector<double> times;
    for (size_t i = 0; i < set.active.size(); ++i) {
      const double lo = i == 0 ? -inf : set.active[i].first;
      const double hi = i + 1 < set.active.size() ? set.active[i + 1].first : inf;
      times.push_back(set.active[i].first);
      for (const auto& [s, c] : set.times)
        if (lo <= s && s < hi) times.push_back(s);
      const uint64_t index = set.active[i].second;
      // The index comes from the clip metadata and may exceed the samples read, so it is checked
      // here and again below.
      if (index < source.samples.size())
        for (const auto& [t, v] : source.samples[index])
          for (double s : clip::clip_times_to_stage_times(set.times, t))
            if (lo <= s && s < hi) times.push_back(s);
    }
    // Infinite and NaN times go before the sort, since a NaN would break the ordering std::sort
    // relies on.
    std::erase_if(times, [](double t) { return !std::isfinite(t); });
    std::sort(times.begin(), times.end());
    times.erase(std::unique(times.begin(), times.end()), times.end());
    SampleSource out;
    for (double t : times) {
      auto upper = std::upper_bound(set.active.begin(), set.active.end(), t,
                                    [](double x, const auto& a) { return x < a.first; });
      // active cannot be empty here, because times is filled only from its entries.
      const auto& entry = upper == set.active.begin() ? set.active.front() : *(upper - 1);
      const uint64_t index = entry.second;
      // A clip without samples of its own answers with the source's fallback at this time.
      if (index >= source.samples.size() || source.samples[index].empty()) {
        out.samples.emplace_back(t, source.fallback);
        continue;
      }
      out.samples.emplace_back(t, held_at(source.samples[index], clip::stage_to_clip_time(set.times, t)));
    }
    return out;
  }

  ClipState& clips_;
  const CompositionReadGuard& read_;
  const LayerGraph& graph_;
  uint32_t stack_;
  const Path& attribute_;
  CompositionErrorSet& errors_;
  Path prim_;
  std::string property_;
  SampleTimeline out_;
  std::optional<std::vector<std::pair<Path, std::vector<ClipSet>>>> groups_;
  std::set<std::pair<size_t, size_t>> taken_;
};

}  // namespace

std::vector<double> SampleTimeline::times() const {
  std::vector<double> out;
  out.reserve(samples.size());
  for (const auto& s : samples) out.push_back(s.first);
  return out;
}

namespace clip {

// Folds a weaker source into what is gathered. An empty source changes nothing, and the first real
// one is taken over with just its unfinished values kept. Both lists must be sorted by time.
uint8_t merge_weaker_sample_source(SampleTimeline& acc, const SampleSource& weaker) {
  if (weaker.samples.empty() && !weaker.fallback) return answer(acc);
  if (acc.samples.empty() && !acc.pending_default) {
    if (weaker.fallback) acc.pending_default = still_composing(*weaker.fallback);
    for (const auto& [t, v] : weaker.samples) acc.samples.emplace_back(t, still_composing(v));
    return answer(acc);
  }
  if (acc.samples.empty() && weaker.samples.empty()) {
    // Neither side has samples, and the checks above ensure that both have a default, so the
    // dereferences hold.
    acc.pending_default = compose_sample_value(*acc.pending_default, *weaker.fallback);
    return answer(acc);
  }
  // The result has the times of both sides, each side holding its value between its own. Stronger
  // samples at 1 and 5 with a weaker one at 3 give 1, 3 and 5; at 3 the stronger value from 1 is
  // used.
  std::vector<double> times;
  for (const auto& s : acc.samples) times.push_back(s.first);
  for (const auto& s : weaker.samples) times.push_back(s.first);
  std::sort(times.begin(), times.end());
  times.erase(std::unique(times.begin(), times.end()), times.end());
  std::vector<std::pair<double, std::optional<vt::Value>>> merged;
  merged.reserve(times.size());
  for (double t : times) {
    std::optional<vt::Value> stronger = acc.samples.empty()
                                            ? (acc.pending_default ? *acc.pending_default : std::nullopt)
                                            : held_at(acc.samples, t);
    // A source with samples is read through them alone; its fallback counts only when it has none.
    const TimelineValue* w = weaker.samples.empty() ? (weaker.fallback ? &*weaker.fallback : nullptr)
                                                    : &held_at(weaker.samples, t);
    merged.emplace_back(t, w == nullptr ? stronger : compose_sample_value(stronger, *w));
  }
  acc.samples = std::move(merged);
  // The pending default is now spread over the merged times, so keeping it would leave a stale
  // copy for answer() to find.
  acc.pending_default.reset();
  return answer(acc);
}

}  // namespace clip

SampleTimeline resolve_sample_timeline(ClipState& clips, const CompositionReadGuard& read, uint32_t stack_id,
                                       const Path& attribute, TimelineMode mode,
                                       CompositionErrorSet& errors) {
  return Timeline(clips, read, stack_id, attribute, mode, errors).run();
}

}  // namespace rovuvirod::usd::pcp
