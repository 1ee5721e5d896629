/*
 * Composes value clip sets from layer opinions and answers attribute values from them.
 * compose_clip_sets merges the "clips" dictionaries key by key, evaluates path expressions and
 * turns the selected sets into ClipSet records with sorted lists. A time query then finds the
 * manifest, picks the active clip, samples it and, in value_at_time, blends between neighbouring
 * key times. Layers are looked up but not loaded here: resolve_layer_identifier queues missing
 * ones in ClipState::pending_loads, and a query made meanwhile may come back empty or blocked.
 * ClipState also keeps generated manifests between queries.
 */
#include "rovuvirod/usd/pcp/clip.h"

#include "rovuvirod/usd/pcp/value_resolution.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdio>
#include <limits>

#include "pcp/layer_graph_state.h"
#include "rovuvirod/common/error.h"
#include "rovuvirod/usd/pcp/asset_values.h"
#include "rovuvirod/usd/pcp/index_cache.h"
#include "rovuvirod/usd/sdf/list_op.h"
#include "rovuvirod/usd/tf/text.h"

namespace rovuvirod::usd::pcp {
namespace {

using VT = vt::ValueType;

// IEEE totalOrder as a signed integer key (-0 before +0, NaNs at the ends).
int64_t total_order_key(double d) {
  int64_t k = std::bit_cast<int64_t>(d);
  // For negative numbers the shift gives all ones, so the 63 lower bits are flipped and larger
  // magnitudes sort lower; positive keys stay as they are. -1.0 becomes 0xC00FFFFFFFFFFFFF and
  // -2.0 becomes 0xBFFFFFFFFFFFFFFF, which is smaller as a signed number.
  return k ^ ((k >> 63) & std::numeric_limits<int64_t>::max());
}

// The sort must be stable: two "times" entries at one stage time describe a jump, and their
// authored order says which value comes before it and which after. The total order key keeps the
// comparison consistent even when a NaN is present.
template <class T>
void sort_by_stage_time(std::vector<std::pair<double, T>>& v) {
  std::stable_sort(v.begin(), v.end(), [](const auto& a, const auto& b) {
    return total_order_key(a.first) < total_order_key(b.first);
  });
}

bool is_expression(std::string_view text) {
  // At least one character is needed between the backquotes, so a bare pair of them is ordinary
  // text.
  return text.size() >= 3 && text.front() == '`' && text.back() == '`';
}

// authored_only takes the raw text of an asset path, as primPath needs; otherwise an evaluated
// text that is not empty wins. Other value types give nothing.
std::optional<std::string> text_of(const vt::Value& v, bool authored_only) {
  if (const auto* s = v.get<VT::String>()) return *s;
  if (const auto* t = v.get<VT::Token>()) return std::string(t->str());
  if (const auto* a = v.get<VT::AssetPath>())
    return std::string(authored_only ? std::string_view(a->authored_path) : effective_asset_text(*a));
  return std::nullopt;
}

// The digits of one generated time; none when the widths are unusable.
std::optional<std::string> template_number(double t, size_t int_digits, std::optional<size_t> frac_digits) {
  if (int_digits > 65535 || (frac_digits && *frac_digits > 65535)) return std::nullopt;
  const int width = static_cast<int>(int_digits);
  // Without a fraction part the time is cut towards zero: 12.7 with three digits gives "012".
  if (!frac_digits) {
    int64_t v = 0;
    if (std::isnan(t)) {
      v = 0;
    } else if (t >= 9223372036854775807.0) {
      // The literal above rounds up to 2^63, the first double that does not fit in int64_t.
      // Casting such a value would be undefined, so both ends are clamped and NaN becomes 0.
      v = std::numeric_limits<int64_t>::max();
    } else if (t <= -9223372036854775808.0) {
      v = std::numeric_limits<int64_t>::min();
    } else {
      v = static_cast<int64_t>(t);
    }
    // The first call only measures, the second writes, with one extra byte for the terminator that
    // std::string already owns. The width includes a minus sign here, so -5 with width 3 gives
    // "-05".
    int n = std::snprintf(nullptr, 0, "%0*lld", width, static_cast<long long>(v));
    std::string out(static_cast<size_t>(n), '\0');
    std::snprintf(out.data(), out.size() + 1, "%0*lld", width, static_cast<long long>(v));
    return out;
  }
  const int prec = static_cast<int>(*frac_digits);
  int n = std::snprintf(nullptr, 0, "%.*f", prec, t);
  std::string text(static_cast<size_t>(n), '\0');
  std::snprintf(text.data(), text.size() + 1, "%.*f", prec, t);
  size_t dot = text.find('.');
  std::string int_text = text.substr(0, dot);
  std::string frac_text = dot == std::string::npos ? std::string() : text.substr(dot + 1);
  bool negative = int_text.starts_with('-');
  // The sign is taken off before padding, so here it does not count as a digit: -5.25 with widths
  // 3 and 2 gives "-005.25", unlike the whole-number branch.
  int_text.erase(0, int_text.find_first_not_of('-'));
  if (int_text.size() < int_digits) int_text.insert(0, int_digits - int_text.size(), '0');
  return (negative ? "-" : "") + int_text + "." + frac_text;
}

// The generated lists of a template set; false rejects the set.
bool expand_template(const vt::Dictionary& set, ClipSet& out) {
  auto tmpl = clip::get_asset_path_text(set, "templateAssetPath");
  auto start = clip::get_double(set, "templateStartTime");
  auto end = clip::get_double(set, "templateEndTime");
  auto stride = clip::get_double(set, "templateStride");
  auto active_offset = clip::get_double(set, "templateActiveOffset");
  // templateActiveOffset is the one optional key. get_double accepts nothing but a Double, so a
  // time stored as another number type counts as missing.
  if (!tmpl || !start || !end || !stride) return false;
  // Written as a negation so that a NaN stride is refused together with zero and negative ones.
  if (*start > *end || !(*stride > 0)) return false;
  if (active_offset && std::fabs(*active_offset) > *stride) return false;

  // Splits the template at its digit groups: "clip.###.##.usd" gives the prefix "clip.", 3 whole
  // digits, 2 fraction digits and the suffix ".usd". The dot joins the number only when a '#'
  // follows it directly.
  const size_t hash = tmpl->find('#');
  if (hash == std::string::npos) return false;
  const std::string prefix = tmpl->substr(0, hash);
  size_t at = hash;
  while (at < tmpl->size() && (*tmpl)[at] == '#') ++at;
  const size_t int_digits = at - hash;
  std::optional<size_t> frac_digits;
  if (at + 1 < tmpl->size() && (*tmpl)[at] == '.' && (*tmpl)[at + 1] == '#') {
    size_t f = at + 1;
    while (f < tmpl->size() && (*tmpl)[f] == '#') ++f;
    frac_digits = f - at - 1;
    at = f;
  }
  const std::string suffix = tmpl->substr(at);
  // A further '#' group is refused, so "a.#.b.#.usd" rejects the set.
  if (suffix.find('#') != std::string::npos) return false;

  // Stepping is done in units of 1/10000 to keep rounding drift small, and the extra 0.5 lets the
  // end time in despite rounding. Start 1, end 2 and stride 0.5 step through 10000, 15000 and
  // 20000 against a limit of 20000.5, giving 1, 1.5 and 2.
  double x = *start * 10000, limit = *end * 10000 + 0.5, s = *stride * 10000;
  uint64_t count = 0;
  // Refuse an oversized expansion before building any of it.
  if (x <= limit && (limit - x) / s >= static_cast<double>(clip::kMaxTemplateClips)) return false;
  // With an active offset, clips switch on before or after their own time, so the identity mapping
  // is widened by the offset's size at both ends. Start 10 with offset -1 adds (9, 9) here;
  // without it, times before 10 would be clamped to 10.
  if (active_offset) {
    double lead = *start - std::fabs(*active_offset);
    out.times.emplace_back(lead, lead);
  }
  while (x <= limit) {
    if (count >= clip::kMaxTemplateClips) return false;
    const double t = x / 10000;
    auto number = template_number(t, int_digits, frac_digits);
    if (!number) return false;
    out.asset_paths.push_back(vt::AssetPath::from_authored(prefix + *number + suffix));
    out.times.emplace_back(t, t);
    // The activation is shifted by the offset while the file name and the times entry keep t: t =
    // 10 with offset -1 activates at 9. count is the index of the path just pushed.
    out.active.emplace_back(active_offset ? (*active_offset * 10000 + x) / 10000 : t, count);
    ++count;
    const double next = x + s;
    if (next == x) return false;  // a stride below the count's precision never ends
    x = next;
  }
  if (active_offset) {
    double trail = *end + std::fabs(*active_offset);
    out.times.emplace_back(trail, trail);
  }
  // Also catches NaN start or end times: the comparisons above let them pass, but the loop then
  // does not run.
  if (out.asset_paths.empty()) return false;
  sort_by_stage_time(out.active);
  sort_by_stage_time(out.times);
  return true;
}

// Needs has_asset_path_array to have held for the set, since "assetPaths" is dereferenced without
// a test.
bool read_explicit(const vt::Dictionary& set, ClipSet& out) {
  out.asset_paths = *set.find("assetPaths")->get<VT::AssetPathVec>();
  // Pairs are authored as doubles: the stage time, then the index of a clip. A missing "active"
  // leaves the list empty, which resolve_clip_manifest later treats as no answer.
  for (const auto& [time, index] :
       clip::get_vec2d_array(set, "active").value_or(std::vector<std::pair<double, double>>{})) {
    if (!std::isfinite(time) || !std::isfinite(index) || index != std::trunc(index) || index < 0)
      return false;
    // Casting a double of 2^64 or more would be undefined, so it becomes the largest index, which
    // check_lists then rejects as out of range.
    const uint64_t i =
        index >= 18446744073709551616.0 ? std::numeric_limits<uint64_t>::max() : static_cast<uint64_t>(index);
    out.active.emplace_back(time, i);
  }
  sort_by_stage_time(out.active);
  // A missing "times" stays empty, and stage_to_clip_time reads an empty list as the identity
  // mapping.
  out.times = clip::get_vec2d_array(set, "times").value_or(std::vector<std::pair<double, double>>{});
  for (const auto& [a, b] : out.times)
    if (!std::isfinite(a) || !std::isfinite(b)) return false;
  sort_by_stage_time(out.times);
  return true;
}

bool same_time(double a, double b) {
  return a == b;
}  // numeric: -0 equals +0, NaN never

// Whether the set is usable after its lists are read.
bool check_lists(const ClipSet& set) {
  // Works on sorted lists, because the checks below compare neighbours only.
  for (const auto& [time, index] : set.active)
    if (index >= set.asset_paths.size()) return false;
  // Two activations at one time would leave the active clip ambiguous, so the set is refused.
  for (size_t i = 1; i < set.active.size(); ++i)
    if (same_time(set.active[i - 1].first, set.active[i].first)) return false;
  // Two entries at one stage time form a jump; a third has no meaning, so it rejects the set.
  for (size_t i = 2; i < set.times.size(); ++i)
    if (same_time(set.times[i - 2].first, set.times[i - 1].first) &&
        same_time(set.times[i - 1].first, set.times[i].first))
      return false;
  return true;
}

const sdf::LayerOffset kIdentity{};

bool same_offset(const sdf::LayerOffset& a, const sdf::LayerOffset& b) {
  return a.offset == b.offset && a.scale == b.scale;
}

// Both an absent field and a failed read return nullopt; only error tells them apart, so callers
// must test it before the value.
std::optional<vt::Value> read_field(const sdf::LayerData& data, const Path& path, std::string_view field,
                                    std::optional<sdf::FieldReadError>& error) {
  auto value = data.get_field(path, field);
  if (!value) {
    error = std::move(value.error());
    return std::nullopt;
  }
  if (!*value) return std::nullopt;
  return (*value)->get();
}

// Absent, unreadable, None and blocks all count as no value.
std::optional<vt::Value> plain_field(const sdf::Layer* layer, const Path& path, std::string_view field) {
  if (layer == nullptr) return std::nullopt;
  auto value = layer->data().get_field(path, field);
  if (!value || !*value) return std::nullopt;
  const vt::Value& v = (*value)->get();
  if (v.is<VT::None>() || v.is<VT::ValueBlock>()) return std::nullopt;
  return v;
}

// The attribute's samples in the clip layer of an asset; none when the
// layer is not at hand or holds none.
common::Expected<std::optional<vt::TimeSamples>, StageError> clip_samples(const clip::Evaluation& e,
                                                                          const ClipSet& set,
                                                                          const vt::AssetPath& asset,
                                                                          const Path& clip_path) {
  auto outcome =
      clip::resolve_layer_identifier(e.state, e.read, effective_asset_text(asset), set.source_layer);
  if (auto* err = std::get_if<StageError>(&outcome)) return std::unexpected(std::move(*err));
  auto* found = std::get_if<clip::IdentifierFound>(&outcome);
  // A layer waiting to be loaded and one that did not resolve look the same to the caller: no
  // samples. The first has been queued in pending_loads by the call above.
  if (found == nullptr) return std::optional<vt::TimeSamples>{};
  auto samples = clip::clip_layer_time_samples(e, found->identifier, clip_path);
  if (!samples) return std::unexpected(std::move(samples.error()));
  if (!*samples) return std::optional<vt::TimeSamples>{};
  return std::optional<vt::TimeSamples>(std::move((*samples)->second));
}

// The value of a clip at a clip time, not yet in stage form.
common::Expected<std::optional<clip::ClipSampleResult>, StageError> sample_clip(const clip::Evaluation& e,
                                                                                const ClipSet& set,
                                                                                const vt::AssetPath& asset,
                                                                                const Path& clip_path,
                                                                                double c) {
  auto outcome =
      clip::resolve_layer_identifier(e.state, e.read, effective_asset_text(asset), set.source_layer);
  if (auto* err = std::get_if<StageError>(&outcome)) return std::unexpected(std::move(*err));
  auto* found = std::get_if<clip::IdentifierFound>(&outcome);
  if (found == nullptr) return std::optional<clip::ClipSampleResult>{};
  return clip::evaluate_layer_samples(e, found->identifier, clip_path, c);
}

// A clip value in stage form, anchored at the layer that produced it.
vt::Value anchor_clip_value(const clip::Evaluation& e, const ClipSet& set, std::string_view identifier,
                            const Path& clip_path, vt::Value value) {
  return clip::layer_value_to_stage(e, identifier, set.source_layer_stack, clip_path, std::move(value),
                                    e.deep_assets);
}

bool zero_equal(double a, double b) {
  return (a == 0 ? 0.0 : a) == (b == 0 ? 0.0 : b);
}

// Whether the manifest blocks the clip activated at the time.
bool manifest_blocks(const clip::Evaluation& e, const ClipSet& set, const std::string& manifest,
                     const Path& clip_path, double activation) {
  // Blocks in the manifest matter only when missing values are to be interpolated; otherwise the
  // clip is sampled as usual.
  if (!set.interpolate_missing_clip_values) return false;
  auto layer = e.state.find_layer_by_identifier(e.read, manifest);
  auto value = plain_field(layer.get(), clip_path, "timeSamples");
  if (!value) return false;
  const auto* ts = value->get<VT::TimeSamples>();
  if (ts == nullptr) return false;
  // Sample times in the manifest are layer times, while activations are stage times, so the set's
  // layer offset is applied before comparing.
  for (const auto& s : *ts)
    if (s.value.is<VT::ValueBlock>() && zero_equal(set.layer_offset.apply(s.time), activation)) return true;
  return false;
}

// Swaps the owner prim for the set's primPath. With owner /World/Model, primPath /Model and the
// attribute /World/Model/Geo.points, the clip path is /Model/Geo.points. Without a primPath the
// owner maps to itself.
common::Expected<Path, StageError> clip_namespace_path(const ClipSet& set,
                                                       const clip::EvaluationContext& context) {
  // The texts are joined without a separator, so context.property must bring its own leading dot.
  auto parsed = Path::parse(std::string(context.prim.str()) + context.property);
  if (!parsed) return std::unexpected(StageError::from_path_error(parsed.error()));
  const Path& target = set.prim_path ? *set.prim_path : context.owner_prim;
  if (auto replaced = parsed->replace_prefix(context.owner_prim, target)) return *replaced;
  return *parsed;
}

// Shared by the whole process and atomic, so manifests generated on different threads get
// different identifiers.
std::atomic<uint64_t> g_manifest_counter{0};

// Prefix test on path boundaries: "/A" covers "/A/B", "/A.x" and "/A{v=x}" but not "/AB". After a
// closing brace the next element starts at once, so any continuation counts.
bool under_text(std::string_view path, std::string_view prefix) {
  if (!path.starts_with(prefix)) return false;
  if (prefix == "/" || path.size() == prefix.size() || prefix.ends_with('}')) return true;
  char next = path[prefix.size()];
  return next == '.' || next == '/' || next == '{';
}

}  // namespace

// ---- records ------------------------------------------------------------------------------

bool holds_asset_paths(const vt::Value& v, bool deep) {
  // The shallow test sees only a path or an array of paths; deep also searches dictionaries, time
  // samples and value vectors to any depth. Callers pass the same flag to the anchoring step, so
  // test and rewrite cover the same values.
  if (v.is<VT::AssetPath>() || v.is<VT::AssetPathVec>()) return true;
  if (!deep) return false;
  if (const auto* d = v.get<VT::Dictionary>()) {
    for (const auto& [k, inner] : *d)
      if (holds_asset_paths(inner, true)) return true;
  } else if (const auto* ts = v.get<VT::TimeSamples>()) {
    for (const auto& s : *ts)
      if (holds_asset_paths(s.value, true)) return true;
  } else if (const auto* vv = v.get<VT::ValueVec>()) {
    for (const auto& inner : *vv)
      if (holds_asset_paths(inner, true)) return true;
  }
  return false;
}

// The view points into path, which must stay alive while it is used. An empty evaluated text falls
// back to the authored one.
std::string_view effective_asset_text(const vt::AssetPath& path) {
  if (path.evaluated_path && !path.evaluated_path->empty()) return *path.evaluated_path;
  return path.authored_path;
}

// Decides whether a cached generated manifest still fits its set. Any difference in paths, lists,
// source or offset forces a new one; resolved_path is not compared. Doubles use ==, so -0 matches
// +0 and a NaN makes the sets differ.
bool ClipSet::eq(const ClipSet& a, const ClipSet& b) {
  if (a.interpolate_missing_clip_values != b.interpolate_missing_clip_values || a.name != b.name ||
      a.prim_path != b.prim_path || a.manifest_asset_path != b.manifest_asset_path ||
      a.asset_paths.size() != b.asset_paths.size() || a.active.size() != b.active.size() ||
      a.times.size() != b.times.size())
    return false;
  for (size_t i = 0; i < a.asset_paths.size(); ++i)
    if (a.asset_paths[i].authored_path != b.asset_paths[i].authored_path ||
        effective_asset_text(a.asset_paths[i]) != effective_asset_text(b.asset_paths[i]))
      return false;
  for (size_t i = 0; i < a.active.size(); ++i)
    if (!(a.active[i].first == b.active[i].first) || a.active[i].second != b.active[i].second) return false;
  for (size_t i = 0; i < a.times.size(); ++i)
    if (!(a.times[i].first == b.times[i].first) || !(a.times[i].second == b.times[i].second)) return false;
  return a.source_layer == b.source_layer && a.source_site_path == b.source_site_path &&
         a.source_layer_stack == b.source_layer_stack && a.manifest_layer == b.manifest_layer &&
         same_offset(a.layer_offset, b.layer_offset);
}

size_t ClipState::ManifestKeyHash::operator()(const std::pair<std::string, Path>& k) const noexcept {
  return std::hash<std::string>{}(k.first) ^ std::hash<Path>{}(k.second);
}

// Layers of the graph win over generated manifests of the same identifier. Null means that neither
// holds it.
std::shared_ptr<sdf::Layer> ClipState::find_layer_by_identifier(const CompositionReadGuard& read,
                                                                std::string_view identifier) const {
  if (auto id = read.graph().find_layer_id(identifier)) return read.layer(*id);
  auto it = generated_layers.find(std::string(identifier));
  return it == generated_layers.end() ? nullptr : it->second;
}

// Keeps the layer order of the stack, and leaves out layers the read does not hold or that have no
// spec for the prim. The sites carry each layer's offset, which compose_clip_sets later applies to
// clip times.
std::vector<OpinionSite> layer_stack_sites(const LayerGraph& graph, const CompositionReadGuard& read,
                                           uint32_t stack_id, const Path& prim) {
  std::vector<OpinionSite> out;
  for (const StackLayer& l : graph.state().stacks.at(stack_id).layers) {
    auto layer = read.held_layer(l.layer_id);
    if (layer && layer->data().has_spec(prim))
      out.push_back({l.layer_id, stack_id, prim, {l.offset, l.scale}});
  }
  return out;
}

namespace clip {

bool has_asset_path_array(const vt::Dictionary& set) {
  const vt::Value* v = set.find("assetPaths");
  return v != nullptr && v->is<VT::AssetPathVec>();
}

std::optional<std::string> get_asset_path_text(const vt::Dictionary& set, std::string_view key) {
  const vt::Value* v = set.find(key);
  return v == nullptr ? std::nullopt : text_of(*v, false);
}

std::optional<std::vector<std::pair<double, double>>> get_vec2d_array(const vt::Dictionary& set,
                                                                      std::string_view key) {
  const vt::Value* v = set.find(key);
  const auto* arr = v == nullptr ? nullptr : v->get<VT::Vec2dVec>();
  if (arr == nullptr) return std::nullopt;
  std::vector<std::pair<double, double>> out;
  out.reserve(arr->size());
  // The first component is the stage time, the second a clip index for "active" or a clip time for
  // "times".
  for (const auto& e : *arr) out.emplace_back(e[0], e[1]);
  return out;
}

std::optional<double> get_double(const vt::Dictionary& set, std::string_view key) {
  const vt::Value* v = set.find(key);
  const double* d = v == nullptr ? nullptr : v->get<VT::Double>();
  return d == nullptr ? std::nullopt : std::optional<double>(*d);
}

// Expects one entry of the composed "clips" dictionary, with offsets already applied to an
// explicit set. Any unusable list drops the whole set, so later code can rely on sorted
// activations with indices in range.
std::optional<ClipSet> read_clip_set_definition(std::string_view name, const vt::Dictionary& clips) {
  const vt::Value* entry = clips.find(name);
  const vt::Dictionary* set = entry == nullptr ? nullptr : entry->get<VT::Dictionary>();
  if (set == nullptr) return std::nullopt;
  ClipSet out;
  out.name = std::string(name);
  // A primPath that does not parse is ignored, and the owner prim is used in its place.
  if (const vt::Value* p = set->find("primPath"))
    if (auto text = text_of(*p, true))
      if (auto parsed = Path::parse(*text)) out.prim_path = *parsed;
  out.manifest_asset_path = get_asset_path_text(*set, "manifestAssetPath");
  // An explicit assetPaths array beats a template; the template keys are then not even read.
  if (!(has_asset_path_array(*set) ? read_explicit(*set, out) : expand_template(*set, out)))
    return std::nullopt;
  if (!check_lists(out)) return std::nullopt;
  if (const vt::Value* flag = set->find("interpolateMissingClipValues"))
    if (const bool* b = flag->get<VT::Bool>()) out.interpolate_missing_clip_values = *b;
  return out;
}

std::optional<ClipSet> complete_clip_set(ClipSet set, const ClipSideTables& tables) {
  auto source = tables.asset_path_sources.find(set.name);
  // Without a recorded source there is no layer to anchor the clip paths at, so the set is
  // dropped.
  if (source == tables.asset_path_sources.end()) return std::nullopt;
  set.source_site_path = source->second.site;
  set.source_layer = source->second.layer;
  set.source_layer_stack = source->second.layer_stack;
  if (auto m = tables.manifest_layers.find(set.name); m != tables.manifest_layers.end())
    set.manifest_layer = m->second;
  const bool authored = tables.authored_asset_paths.contains(set.name);
  auto tmpl = tables.template_offsets.find(set.name);
  // Template times are generated from unscaled numbers, so the layer offset is applied here: scale
  // 2 and offset 10 turn 5 into 20. For explicit sets compose_clip_sets already did this, and a
  // second pass would shift them twice.
  if (!authored && tmpl != tables.template_offsets.end() && !tmpl->second.is_identity()) {
    const sdf::LayerOffset& o = tmpl->second;
    for (auto& a : set.active) a.first = a.first * o.scale + o.offset;
    for (auto& t : set.times) t.first = t.first * o.scale + o.offset;
    // A negative scale reverses the order, and the lookups need ascending stage times.
    if (o.scale < 0) {
      sort_by_stage_time(set.active);
      sort_by_stage_time(set.times);
    }
  }
  // The offset is kept for manifest_blocks, which maps manifest sample times with it. It comes
  // from the layer that gave "active" for explicit sets, or "templateAssetPath" for template sets.
  const auto& table = authored ? tables.active_offsets : tables.template_offsets;
  auto chosen = table.find(set.name);
  set.layer_offset = chosen == table.end() ? kIdentity : chosen->second;
  return set;
}

// Sites must come strongest first, since the first opinion on a key wins. The side tables remember
// which site supplied the paths, offsets and manifest of a set, because the merged dictionary no
// longer shows it.
common::Expected<std::vector<ClipSet>, sdf::FieldReadError> compose_clip_sets(
    const std::vector<OpinionSite>& sites, const CompositionReadGuard& read, CompositionErrorSet& errors) {
  const LayerGraph& graph = read.graph();
  std::map<std::string, vt::Dictionary> sets;  // ordered by name bytes
  std::set<std::string> blocked;
  ClipSideTables tables;
  // Per set, the site of each key written as an expression.
  std::map<std::string, std::map<std::string, LayerSite>> contexts;

  // 1. "clips", key by key from the strongest opinion.
  for (const OpinionSite& site : sites) {
    auto layer = read.held_layer(site.layer_id);
    if (!layer) continue;
    std::optional<sdf::FieldReadError> error;
    auto value = read_field(layer->data(), site.site, "clips", error);
    if (error) return std::unexpected(std::move(*error));
    if (!value) continue;
    // A block hides all weaker "clips" opinions but keeps what stronger sites have already given.
    if (value->is<VT::ValueBlock>()) break;
    const vt::Dictionary* clips = value->get<VT::Dictionary>();
    if (clips == nullptr) continue;
    for (const auto& [name, entry] : *clips) {
      if (blocked.contains(name)) continue;
      const vt::Dictionary* keys = entry.get<VT::Dictionary>();
      if (keys == nullptr) {
        // An entry that is not a dictionary hides the weaker opinions on this name, but only if no
        // stronger site has defined the set; otherwise it is ignored.
        if (!sets.contains(name)) blocked.insert(name);
        continue;
      }
      vt::Dictionary& composed = sets[name];
      for (const auto& [key, raw] : *keys) {
        // Keys are merged one by one, so "active" may come from a strong layer and "assetPaths"
        // from a weaker one.
        if (composed.find(key) != nullptr) continue;
        vt::Value v = raw;
        const sdf::LayerOffset& o = site.offset;
        if (key == "active" || key == "times") {
          // Only the stage time is mapped. With scale 1 and offset 10, (5, 0) becomes (15, 0); the
          // second number is an index or a clip time and stays.
          if (!o.is_identity())
            if (auto* arr = v.get_mut<VT::Vec2dVec>())
              for (auto& e : *arr) e[0] = e[0] * o.scale + o.offset;
          if (key == "active") tables.active_offsets[name] = o;
        } else if (key == "assetPaths") {
          tables.asset_path_sources[name] = {site.site, site.layer_id, site.layer_stack};
          tables.authored_asset_paths.insert(name);
        } else if (key == "templateAssetPath" || key == "manifestAssetPath") {
          // Strings and tokens become asset paths here, so the expression step below sees one
          // scalar type.
          if (const auto* s = v.get<VT::String>()) {
            v = vt::Value::make<VT::AssetPath>(vt::AssetPath::from_authored(*s));
          } else if (const auto* t = v.get<VT::Token>()) {
            v = vt::Value::make<VT::AssetPath>(vt::AssetPath::from_authored(t->str()));
          }
          if (key == "templateAssetPath") {
            // assetPaths owns the source whichever key is met first: met later it overwrites this
            // entry, met earlier it keeps the template from replacing it.
            if (!tables.authored_asset_paths.contains(name))
              tables.asset_path_sources[name] = {site.site, site.layer_id, site.layer_stack};
            tables.template_offsets[name] = o;
          } else {
            tables.manifest_layers[name] = site.layer_id;
          }
        }
        if (key == "assetPaths" || key == "templateAssetPath" || key == "manifestAssetPath") {
          bool expr = false;
          if (const auto* a = v.get<VT::AssetPath>()) expr = is_expression(a->authored_path);
          if (const auto* arr = v.get<VT::AssetPathVec>())
            expr = std::any_of(arr->begin(), arr->end(),
                               [](const vt::AssetPath& a) { return is_expression(a.authored_path); });
          // Remembers the authoring site per key, since keys of one set may come from layer stacks
          // with different variables.
          if (expr)
            contexts[name].insert_or_assign(key,
                                            graph.layer_site(site.layer_stack, site.layer_id, site.site));
        }
        composed.insert(key, std::move(v));
      }
    }
  }

  // 2. "clipSets".
  std::vector<sdf::ListOp<std::string>> ops;
  // Collects the list edits strongest first for apply_list_ops; a block cuts off the weaker ones.
  for (const OpinionSite& site : sites) {
    auto layer = read.held_layer(site.layer_id);
    if (!layer) continue;
    std::optional<sdf::FieldReadError> error;
    auto value = read_field(layer->data(), site.site, "clipSets", error);
    if (error) return std::unexpected(std::move(*error));
    if (!value) continue;
    if (value->is<VT::ValueBlock>()) break;
    sdf::ListOp<std::string> op;
    if (const auto* sv = value->get<VT::StringVec>()) {
      // A plain array counts as an explicit list; of repeated names the first is kept.
      op.is_explicit = true;
      op.explicit_items = *sv;
      sdf::make_unique_items(op.explicit_items, sdf::UniqueMode::KeepFirst);
    } else if (const auto* tv = value->get<VT::TokenVec>()) {
      op.is_explicit = true;
      for (const auto& t : *tv) op.explicit_items.emplace_back(t.str());
      sdf::make_unique_items(op.explicit_items, sdf::UniqueMode::KeepFirst);
    } else if (const auto* tl = value->get<VT::TokenListOp>()) {
      op.is_explicit = tl->is_explicit;
      sdf::ListOp<tf::Token> tokens = *tl;
      for (auto kind : {sdf::ListOpKind::Explicit, sdf::ListOpKind::Added, sdf::ListOpKind::Prepended,
                        sdf::ListOpKind::Appended, sdf::ListOpKind::Deleted, sdf::ListOpKind::Ordered}) {
        auto& items = op.items(kind);
        for (const auto& t : tokens.items(kind)) items.emplace_back(t.str());
        sdf::make_unique_items(items, sdf::unique_mode_of(kind));
      }
    } else if (const auto* sl = value->get<VT::StringListOp>()) {
      op = *sl;
    } else {
      // Other types are no opinion, so no list edit is added for this site.
      continue;
    }
    ops.push_back(std::move(op));
  }
  std::optional<std::vector<std::string>> clip_sets;
  // Left unset when no site has an opinion. That differs from an empty result: unset selects every
  // set by name, an empty list selects none.
  if (!ops.empty()) clip_sets = sdf::apply_list_ops(ops);

  // Run again after the expression step, since sets may have been erased. Names in "clipSets" that
  // no dictionary defines are passed over.
  auto order = [&] {
    std::vector<std::string> names;
    if (clip_sets) {
      for (const auto& n : *clip_sets)
        if (sets.contains(n)) names.push_back(n);
    } else {
      for (const auto& [n, d] : sets) names.push_back(n);
    }
    return names;
  };

  // 4. Expressions, with the variables of the authoring layer stack.
  if (!contexts.empty()) {
    // order returns its own list, so erasing from sets inside the loop does not disturb it. Sets
    // that "clipSets" leaves out are not evaluated and report no errors.
    for (const std::string& name : order()) {
      auto ctx = contexts.find(name);
      if (ctx == contexts.end()) continue;
      vt::Dictionary& set = sets.at(name);
      bool drop = false;
      for (const char* key : {"assetPaths", "templateAssetPath", "manifestAssetPath"}) {
        auto site = ctx->second.find(key);
        if (site == ctx->second.end() || drop) continue;
        vt::Value* v = set.find_mut(key);
        if (v == nullptr) continue;
        const std::string_view k(key);
        const bool text_like = v->is<VT::String>() || v->is<VT::Token>() || v->is<VT::AssetPath>();
        if (k == "assetPaths" && !v->is<VT::AssetPathVec>()) continue;
        // The template is ignored when assetPaths is an array, so an error in its expression must
        // not drop the set.
        if (k == "templateAssetPath" && (has_asset_path_array(set) || !text_like)) continue;
        if (k == "manifestAssetPath" && !text_like) continue;
        const vt::Dictionary& variables =
            graph.state().stacks.at(site->second.layer_stack).expression_variables;
        std::vector<sdf::ExpressionErrorRecord> records;
        sdf::AssetPathState status = sdf::AssetPathState::Usable;
        // Evaluated on a copy; the set takes it over only when the state is Usable.
        vt::Value evaluated = *v;
        if (auto* arr = evaluated.get_mut<VT::AssetPathVec>()) {
          for (auto& a : *arr) {
            auto [out, st] = sdf::evaluate_asset_path_expression(std::move(a), &variables, records);
            a = std::move(out);
            // std::min keeps the lowest state of the elements. This relies on AssetPathState
            // ranking Usable above the others, so that one bad path spoils the array.
            status = std::min(status, st);
          }
        } else if (const auto* a = evaluated.get<VT::AssetPath>()) {
          auto [out, st] = sdf::evaluate_asset_path_expression(*a, &variables, records);
          evaluated = vt::Value::make<VT::AssetPath>(std::move(out));
          status = st;
        }
        sdf::report_expression_errors(sdf::ExpressionErrorSite{site->second.identifier, site->second.path},
                                      std::move(records), errors);
        if (status == sdf::AssetPathState::Usable) {
          *v = std::move(evaluated);
        } else if (status == sdf::AssetPathState::Unevaluated && k == "manifestAssetPath") {
          // Without the key, resolve_clip_manifest generates a manifest from the clips, so the set
          // can live on. A failed manifest expression, or clip paths that are not usable, drop the
          // set below.
          set.erase(key);
        } else {
          drop = true;
        }
      }
      if (drop) sets.erase(name);
    }
  }

  // 5. Records.
  vt::Dictionary clips;
  for (auto& [name, set] : sets) clips.insert(name, vt::Value::make<VT::Dictionary>(set));
  std::vector<ClipSet> out;
  // Sets that cannot be read or completed are left out without an error; the order follows
  // "clipSets", or the names when there is none.
  for (const std::string& name : order())
    if (auto def = read_clip_set_definition(name, clips))
      if (auto done = complete_clip_set(std::move(*def), tables)) out.push_back(std::move(*done));
  return out;
}

// ---- time mapping ---------------------------------------------------------------------------

double stage_to_clip_time(const std::vector<std::pair<double, double>>& times, double t) {
  // Piecewise linear and clamped at both ends. With the times (0, 0) and (10, 20), stage time 5
  // gives 10, and 12 gives 20. An empty list returns t itself.
  const size_t n = times.size();
  if (n == 0) return t;
  if (t < times[0].first) return times[0].second;
  if (t >= times[n - 1].first) return times[n - 1].second;
  // Searching from the end finds the last entry at or before t, so at a jump the later entry wins:
  // (0, 0), (10, 10), (10, 0), (20, 10) gives 0 at stage time 10. The early returns above
  // guarantee that a next entry exists.
  size_t i = n - 1;
  while (i > 0 && !(times[i].first <= t)) --i;
  const size_t j = i + 1;
  if (times[i].first == times[j].first) return times[j].second;
  if (t == times[i].first) return times[i].second;
  return times[i].second +
         (times[j].second - times[i].second) * ((t - times[i].first) / (times[j].first - times[i].first));
}

bool has_jump_between(const std::vector<std::pair<double, double>>& times, double lo, double hi) {
  for (size_t i = 1; i < times.size(); ++i) {
    // The range is open at lo and closed at hi: a jump at lo has already happened for the values
    // compared, one at hi has not.
    const double d = times[i].first;
    if (times[i - 1].first == d && lo < d && d <= hi) return true;
  }
  return false;
}

// The reverse of stage_to_clip_time, which can have several answers when clips loop. For (0, 0),
// (10, 10), (10, 0), (20, 10), clip time 5 gives 5, 10 and 15, the 10 coming from the jump itself.
// Results may repeat where segments meet.
std::vector<double> clip_times_to_stage_times(const std::vector<std::pair<double, double>>& times,
                                              double clip_time) {
  if (times.empty()) return {clip_time};
  std::vector<double> out;
  for (size_t i = 1; i < times.size(); ++i) {
    const auto& [s0, c0] = times[i - 1];
    const auto& [s1, c1] = times[i];
    // A flat segment has no single stage time for its value, and dividing by c1 - c0 would divide
    // by zero.
    if (c0 == c1) continue;
    if (clip_time < std::min(c0, c1) || clip_time > std::max(c0, c1)) continue;
    out.push_back(s0 + (s1 - s0) * ((clip_time - c0) / (c1 - c0)));
  }
  return out;
}

// ---- a clip layer's answer -----------------------------------------------------------------

namespace {

// The attribute's "timeSamples" field in the clip layer, when it holds a
// list; borrowed from the layer, which the read keeps loaded.
common::Expected<std::optional<sdf::FieldValue>, StageError> clip_samples_field(const Evaluation& e,
                                                                                std::string_view identifier,
                                                                                const Path& clip_path) {
  auto layer = e.state.find_layer_by_identifier(e.read, identifier);
  if (!layer) return std::nullopt;
  auto value = layer->data().get_field(clip_path, "timeSamples");
  if (!value) return std::unexpected(StageError(std::move(value.error())));
  if (!*value || !(*value)->get().is<VT::TimeSamples>()) return std::nullopt;
  return std::move(*value);
}

}  // namespace

common::Expected<std::optional<std::pair<std::string, vt::TimeSamples>>, StageError> clip_layer_time_samples(
    const Evaluation& e, std::string_view identifier, const Path& clip_path) {
  using Out = std::optional<std::pair<std::string, vt::TimeSamples>>;
  auto field = clip_samples_field(e, identifier, clip_path);
  if (!field) return std::unexpected(std::move(field.error()));
  if (!*field) return Out{};
  // The samples are copied out, so the result does not depend on the layer; evaluate_layer_samples
  // below interpolates on the borrowed list and avoids this copy.
  return Out(std::pair{std::string(identifier), *(**field)->get<VT::TimeSamples>()});
}

common::Expected<std::optional<ClipSampleResult>, StageError> evaluate_layer_samples(
    const Evaluation& e, std::string_view identifier, const Path& clip_path, double time) {
  using Out = std::optional<ClipSampleResult>;
  auto field = clip_samples_field(e, identifier, clip_path);
  if (!field) return std::unexpected(std::move(field.error()));
  if (!*field) return Out{};
  std::optional<vt::Value> value = e.interpolator(*(**field)->get<VT::TimeSamples>(), time);
  // When the interpolator has no answer, the clip counts as having no value, just like a missing
  // layer or field.
  if (!value) return Out{};
  return Out(ClipSampleResult{std::string(identifier), std::move(*value)});
}

vt::Value layer_value_to_stage(const Evaluation& e, std::string_view identifier, uint32_t layer_stack,
                               const Path& clip_path, vt::Value value, bool deep) {
  // Values without asset paths need no anchoring, which spares the layer lookup.
  if (!holds_asset_paths(value, deep)) return value;
  const LayerGraph& graph = e.read.graph();
  const std::optional<uint32_t> id = graph.find_layer_id(identifier);
  // Generated manifests live in ClipState and not in the graph, so their values come back
  // unchanged.
  if (!id) return value;
  const LayerNode& node = graph.node(*id);
  AnchoringContext context{node.identifier(), std::nullopt, layer_stack, clip_path};
  // An anonymous layer has no place on disk to anchor relative paths at, so its anchor stays
  // empty. Other layers use their location, or the identifier when they have none.
  if (!context.identifier.starts_with("anon:"))
    context.anchor = node.lease->location() ? node.lease->location()->path : context.identifier;
  return value_to_stage(graph, std::move(value), &context,
                        deep ? AnchoringMode::Nested : AnchoringMode::TopLevel, &e.errors);
}

// ---- layers and manifests ------------------------------------------------------------------

IdentifierOutcome resolve_layer_identifier(ClipState& state, const CompositionReadGuard& read,
                                           std::string_view asset, uint32_t anchor_layer) {
  // The order of lookups matters: a layer in the graph, then a generated manifest, then a known
  // failure, and only then the load queue. A failed identifier is therefore not queued again.
  const LayerGraph& graph = read.graph();
  std::string identifier = graph.anchor_at_layer(anchor_layer, asset);
  if (graph.find_layer_id(identifier)) return IdentifierFound{std::move(identifier)};
  if (state.generated_layers.contains(identifier)) return IdentifierFound{std::move(identifier)};
  if (auto failed = graph.state().failed_identifiers.find(identifier);
      failed != graph.state().failed_identifiers.end()) {
    // A recorded failure with a cause is reported as an error; one without a cause merely did not
    // resolve.
    if (failed->second) return StageError(StageError::ClipLayer{identifier, failed->second});
    return IdentifierUnresolved{};
  }
  // Several attributes and times ask for the same clip, so the queue takes each identifier once.
  if (std::find(state.pending_loads.begin(), state.pending_loads.end(), identifier) ==
      state.pending_loads.end())
    state.pending_loads.push_back(std::move(identifier));
  return IdentifierPending{};
}

// Acts as the gate for all clip queries: a result means that the manifest declares the attribute
// and that it may vary. Without an authored manifest, one is generated from the active clips and
// cached per set name and owner prim.
common::Expected<std::optional<ManifestResult>, StageError> resolve_clip_manifest(
    const Evaluation& e, const ClipSet& set, const EvaluationContext& context) {
  using Out = std::optional<ManifestResult>;
  if (set.active.empty()) return Out{};
  auto clip_path = clip_namespace_path(set, context);
  if (!clip_path) return std::unexpected(std::move(clip_path.error()));

  std::string identifier;
  if (set.manifest_asset_path) {
    // The manifest path is anchored at the layer that authored it, which may differ from the one
    // that gave the clip paths.
    auto outcome = resolve_layer_identifier(e.state, e.read, *set.manifest_asset_path,
                                            set.manifest_layer.value_or(set.source_layer));
    if (auto* err = std::get_if<StageError>(&outcome)) return std::unexpected(std::move(*err));
    auto* found = std::get_if<IdentifierFound>(&outcome);
    // An authored manifest that is pending or did not resolve means no answer; no generated one
    // takes its place.
    if (found == nullptr) return Out{};
    identifier = std::move(found->identifier);
  } else {
    const std::pair<std::string, Path> key{set.name, context.owner_prim};
    auto cached = e.state.manifest_cache.find(key);
    // An entry built while some clip was unreadable is marked incomplete and is generated anew on
    // the next call, so a clip that becomes readable later is picked up.
    if (cached != e.state.manifest_cache.end() && cached->second.complete &&
        ClipSet::eq(cached->second.set, set)) {
      identifier = cached->second.identifier;
    } else {
      std::vector<std::string> found;
      bool pending = false;
      // Errors are held back until no clip is pending; otherwise the early return would report
      // them for a manifest that was not built.
      CompositionErrorSet local;
      for (const auto& [time, index] : set.active) {
        if (index >= set.asset_paths.size()) continue;
        const std::string_view text = effective_asset_text(set.asset_paths[index]);
        auto outcome = resolve_layer_identifier(e.state, e.read, text, set.source_layer);
        if (auto* f = std::get_if<IdentifierFound>(&outcome)) {
          found.push_back(std::move(f->identifier));
        } else if (std::holds_alternative<IdentifierPending>(outcome)) {
          pending = true;
        } else {
          std::string reason = std::holds_alternative<IdentifierUnresolved>(outcome)
                                   ? std::string("asset path did not resolve")
                                   : std::get<StageError>(outcome).display();
          push_unique_composition_error(local, CompositionError{CompositionError::UnreadableClip{
                                                   std::string(text), set.name, context.owner_prim, reason}});
        }
      }
      // Checked after the loop and not inside it, so one pass queues all missing clips at once.
      if (pending) return Out{};
      std::vector<std::shared_ptr<sdf::Layer>> layers;
      for (const std::string& id : found)
        if (auto layer = e.state.find_layer_by_identifier(e.read, id)) layers.push_back(std::move(layer));
      auto generated =
          clip_manifest::generate_clip_manifest(layers, set.prim_path ? *set.prim_path : context.owner_prim);
      if (!generated) return std::unexpected(std::move(generated.error()));
      // Must be read before the layer is moved into generated_layers on the next line.
      identifier = (*generated)->identifier();
      e.state.generated_layers.insert_or_assign(identifier, std::move(*generated));
      e.state.manifest_cache.insert_or_assign(
          key, ClipState::ManifestEntry{set, identifier, local.errors.empty()});
      for (CompositionError& err : local.errors) push_unique_composition_error(e.errors, std::move(err));
    }
  }

  auto manifest = e.state.find_layer_by_identifier(e.read, identifier);
  if (!manifest) return Out{};
  // Attributes the manifest does not declare get no clip value, even if a clip layer holds samples
  // for them.
  if (manifest->data().spec_type(*clip_path) != sdf::SpecType::Attribute) return Out{};
  if (auto variability = plain_field(manifest.get(), *clip_path, "variability"))
    if (const auto* v = variability->get<VT::Variability>(); v != nullptr && *v == vt::Variability::Uniform)
      return Out{};
  return Out(ManifestResult{*clip_path, std::move(identifier)});
}

common::Expected<std::optional<ActiveClip>, StageError> active_clip(const Evaluation& e, const ClipSet& set,
                                                                    const EvaluationContext& context,
                                                                    double t) {
  auto manifest = resolve_clip_manifest(e, set, context);
  if (!manifest) return std::unexpected(std::move(manifest.error()));
  if (!*manifest) return std::optional<ActiveClip>{};
  // Finds the first activation after t; the one before it is active. With activations 0, 10 and
  // 20, t = 15 gives position 2 and entry 1. Before the first activation entry 0 is used, so the
  // first clip also covers earlier times.
  auto upper = std::upper_bound(set.active.begin(), set.active.end(), t,
                                [](double time, const auto& entry) { return time < entry.first; });
  const size_t p = static_cast<size_t>(upper - set.active.begin());
  const size_t entry = p == 0 ? 0 : p - 1;
  const auto& [activation, index] = set.active[entry];
  if (index >= set.asset_paths.size()) return std::optional<ActiveClip>{};
  return std::optional<ActiveClip>(
      ActiveClip{(*manifest)->manifest, (*manifest)->clip_path, set.asset_paths[index], activation, entry});
}

// Tries the clip's own samples, then the manifest's default, then the neighbouring clips, and
// otherwise answers with a block. The result is a value, ClipNothing or an error but not
// ClipBlocked, which value_at_time relies on when it unpacks it.
ClipValue clip_value_at(const Evaluation& e, const ClipSet& set, const ActiveClip& clip, double t) {
  const double c = stage_to_clip_time(set.times, t);
  const bool blocked = manifest_blocks(e, set, clip.manifest, clip.clip_path, clip.activation_time);
  if (!blocked) {
    auto sampled = sample_clip(e, set, clip.asset, clip.clip_path, c);
    if (!sampled) return std::move(sampled.error());
    if (*sampled)
      return anchor_clip_value(e, set, (*sampled)->identifier, clip.clip_path, std::move((*sampled)->value));
  }
  auto manifest = e.state.find_layer_by_identifier(e.read, clip.manifest);
  if (auto fallback = plain_field(manifest.get(), clip.clip_path, "default"))
    return anchor_clip_value(e, set, clip.manifest, clip.clip_path, std::move(*fallback));
  // With loads pending, the missing value may still arrive, so neighbours are not consulted yet.
  // This also means that a filled queue inside the search below was filled by that search.
  if (!set.interpolate_missing_clip_values || !e.state.pending_loads.empty())
    return vt::Value::make<VT::ValueBlock>();

  // Neighbouring clips that carry samples, after and before the active one;
  // a clip layer queued for loading on the way stops the search.
  using Sample = std::tuple<double, vt::Value, std::string>;
  struct Found {
    std::optional<Sample> sample;
    bool stopped = false;
  };
  // Takes the nearest clip that has a value, sampled at its own activation time. Clips blocked by
  // the manifest are passed over.
  auto search = [&](auto first, auto last) -> common::Expected<Found, StageError> {
    for (auto it = first; it != last; ++it) {
      const auto& [activation, index] = *it;
      if (index >= set.asset_paths.size() ||
          manifest_blocks(e, set, clip.manifest, clip.clip_path, activation))
        continue;
      auto sampled = sample_clip(e, set, set.asset_paths[index], clip.clip_path,
                                 stage_to_clip_time(set.times, activation));
      if (!sampled) return std::unexpected(std::move(sampled.error()));
      if (*sampled)
        return Found{Sample{activation, std::move((*sampled)->value), std::move((*sampled)->identifier)},
                     false};
      // Going on to a farther clip would give a value that changes once this nearer one is loaded.
      if (!e.state.pending_loads.empty()) return Found{std::nullopt, true};
    }
    return Found{};
  };
  const auto selected = set.active.begin() + static_cast<ptrdiff_t>(clip.entry);
  auto above = search(selected + 1, set.active.end());
  if (!above) return std::move(above.error());
  if (above->stopped) return vt::Value::make<VT::ValueBlock>();
  // A reverse iterator made from selected starts at the entry just before it, so the active clip
  // itself is not searched again.
  auto below = search(std::make_reverse_iterator(selected), set.active.rend());
  if (!below) return std::move(below.error());
  if (below->stopped) return vt::Value::make<VT::ValueBlock>();
  std::optional<Sample>& upper = above->sample;
  std::optional<Sample>& lower = below->sample;
  if (!upper && !lower) return vt::Value::make<VT::ValueBlock>();
  // With samples on one side only, that value is held without blending.
  if (!upper || !lower) {
    auto& [time, value, layer] = upper ? *upper : *lower;
    return anchor_clip_value(e, set, layer, clip.clip_path, std::move(value));
  }
  auto& [lt, lv, ll] = *lower;
  auto& [ut, uv, ul] = *upper;
  // Asset paths are not blended: the earlier clip's value is held, and it is anchored at its own
  // layer because a relative path depends on it.
  if (holds_asset_paths(lv, e.deep_assets) || holds_asset_paths(uv, e.deep_assets))
    return anchor_clip_value(e, set, ll, clip.clip_path, std::move(lv));
  vt::TimeSamples pair{{lt, std::move(lv)}, {ut, std::move(uv)}};
  if (auto v = e.interpolator(pair, t)) return std::move(*v);
  return ClipNothing{};
}

// The value at t with no blending between key times; value_at_time uses it for both ends of a
// bracket.
ClipValue sample_clip_set_at(const Evaluation& e, const ClipSet& set, const EvaluationContext& context,
                             double t) {
  auto clip = active_clip(e, set, context, t);
  if (!clip) return std::move(clip.error());
  if (!*clip) return ClipNothing{};
  return clip_value_at(e, set, **clip, t);
}

// Looks for the key times around t within the active clip and blends the values there. This lets
// the last sample of one clip run smoothly into the start of the next, where clip_value_at alone
// would hold it.
ClipValue value_at_time(const Evaluation& e, const ClipSet& set, const EvaluationContext& context, double t) {
  // Applied to final values only; inside, a block stays an ordinary value so that the bracket ends
  // can be tested for it.
  auto finish = [](ClipValue v) -> ClipValue {
    if (auto* value = std::get_if<vt::Value>(&v);
        value && (value->is<VT::None>() || value->is<VT::ValueBlock>()))
      return ClipBlocked{};
    return v;
  };
  auto clip = active_clip(e, set, context, t);
  if (!clip) return std::move(clip.error());
  if (!*clip) return ClipNothing{};
  ClipValue v = clip_value_at(e, set, **clip, t);
  if (std::holds_alternative<StageError>(v) || std::holds_alternative<ClipNothing>(v)) return v;
  const vt::Value& value = std::get<vt::Value>(v);
  // With a single activation there is no neighbour to blend into, and asset paths cannot be
  // blended, so the sampled value stands.
  if (set.active.size() < 2 || holds_asset_paths(value, e.deep_assets)) return finish(std::move(v));

  const size_t k = (*clip)->entry;
  const double activation = set.active[k].first;
  size_t at_or_before = 0;
  for (const auto& a : set.active)
    if (a.first <= t) ++at_or_before;
  // The window of the active clip. With activations 0, 10 and 20 and t = 15, two lie at or before
  // t, so it runs from 10 up to but not including 20. Before the second activation it is open to
  // the left, since the first clip also covers earlier times.
  const double lo = at_or_before < 2 ? -std::numeric_limits<double>::infinity() : activation;
  const double hi =
      k + 1 < set.active.size() ? set.active[k + 1].first : std::numeric_limits<double>::infinity();
  std::vector<double> candidates{activation};
  for (const auto& [s, c] : set.times)
    if (lo <= s && s < hi) candidates.push_back(s);
  // A clip blocked by the manifest adds no sample times; its activation and the "times" entries
  // still count.
  if (!(set.interpolate_missing_clip_values &&
        manifest_blocks(e, set, (*clip)->manifest, (*clip)->clip_path, activation))) {
    auto samples = clip_samples(e, set, (*clip)->asset, (*clip)->clip_path);
    if (!samples) return std::move(samples.error());
    if (*samples)
      for (const auto& sample : **samples)
        for (double s : clip_times_to_stage_times(set.times, sample.time))
          if (lo <= s && s < hi) candidates.push_back(s);
  }
  std::erase_if(candidates, [](double d) { return !std::isfinite(d); });
  // Added separately because the window excludes hi. It is the bracket end that reaches into the
  // next clip.
  if (k + 1 < set.active.size()) candidates.push_back(set.active[k + 1].first);
  std::sort(candidates.begin(), candidates.end());
  candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
  // Needs the sorted, unique list: c counts the key times at or before t. With 10, 14 and 20 and t
  // = 15, c is 2 and the bracket is 14 to 20.
  const size_t c =
      static_cast<size_t>(std::upper_bound(candidates.begin(), candidates.end(), t) - candidates.begin());
  // Outside the key times, or exactly on one, the sampled value is already the answer.
  if (c == 0 || c == candidates.size() || t == candidates[c - 1]) return finish(std::move(v));
  const double h = candidates[c - 1], u = candidates[c];
  // Blending across a jump would mix clip times that do not belong together.
  if (has_jump_between(set.times, h, u)) return finish(std::move(v));
  // Each end picks its active clip anew, so when u is the next activation its value comes from the
  // next clip.
  ClipValue at_h = sample_clip_set_at(e, set, context, h);
  if (std::holds_alternative<StageError>(at_h)) return at_h;
  ClipValue at_u = sample_clip_set_at(e, set, context, u);
  if (std::holds_alternative<StageError>(at_u)) return at_u;
  if (std::holds_alternative<ClipNothing>(at_h) || std::holds_alternative<ClipNothing>(at_u))
    return finish(std::move(v));
  vt::Value& hv = std::get<vt::Value>(at_h);
  vt::Value& uv = std::get<vt::Value>(at_u);
  // A block at either end stops blending. The value at h is held, which becomes ClipBlocked if h
  // is the blocked end.
  if (hv.is<VT::ValueBlock>() || uv.is<VT::ValueBlock>()) return finish(std::move(at_h));
  vt::TimeSamples pair{{h, std::move(hv)}, {u, std::move(uv)}};
  if (auto blended = e.interpolator(pair, t)) return finish(std::move(*blended));
  return ClipBlocked{};
}

// Gathers the sample times of the whole set for one attribute, grouped by clip. Times stay in clip
// time; the caller gets no stage mapping applied.
common::Expected<std::optional<ClipSampleSource>, StageError> build_clip_sample_source(
    const Evaluation& e, const ClipSet& set, const EvaluationContext& context) {
  using Out = std::optional<ClipSampleSource>;
  auto manifest = resolve_clip_manifest(e, set, context);
  if (!manifest) return std::unexpected(std::move(manifest.error()));
  if (!*manifest) return Out{};
  // Reduces samples to what a timeline needs: blocks are marked, dictionaries are kept whole, and
  // other values become just a mark that they are complete.
  auto classify = [](const vt::Value& v) -> TimelineValue {
    if (v.is<VT::None>() || v.is<VT::ValueBlock>()) return TimelineBlocked{};
    if (v.is<VT::Dictionary>()) return v;
    return TimelineComplete{};
  };
  ClipSampleSource out{(*manifest)->manifest, (*manifest)->clip_path, {}, TimelineBlocked{}};
  // Indexed like set.asset_paths, so clips that are not activated keep an empty list.
  out.samples.resize(set.asset_paths.size());
  std::vector<uint64_t> used;
  for (const auto& [time, index] : set.active)
    if (index < set.asset_paths.size()) used.push_back(index);
  // A clip that is activated several times is read once.
  std::sort(used.begin(), used.end());
  used.erase(std::unique(used.begin(), used.end()), used.end());
  bool default_read = false;
  for (uint64_t index : used) {
    auto samples = clip_samples(e, set, set.asset_paths[index], out.clip_path);
    if (!samples) return std::unexpected(std::move(samples.error()));
    if (*samples)
      for (const auto& sample : **samples)
        out.samples[index].emplace_back(sample.time, classify(sample.value));
    // The manifest's default is needed only when some used clip has no samples, and it is read at
    // most once. Without it the fallback stays blocked.
    if (out.samples[index].empty() && !default_read) {
      default_read = true;
      auto layer = e.state.find_layer_by_identifier(e.read, out.manifest);
      if (layer) {
        auto value = layer->data().get_field(out.clip_path, "default");
        if (!value) return std::unexpected(StageError(std::move(value.error())));
        if (*value) out.fallback = classify((*value)->get());
      }
    }
  }
  return Out(std::move(out));
}

}  // namespace clip

// ---- generated manifests ---------------------------------------------------------------------

namespace clip_manifest {

// Builds an in-memory layer that declares the sampled attributes of the clips under clip_prim,
// with type and variability but no values. Null layers are skipped, and an empty input gives a
// layer with just the root spec.
common::Expected<std::shared_ptr<sdf::Layer>, StageError> generate_clip_manifest(
    const std::vector<std::shared_ptr<sdf::Layer>>& clip_layers, const Path& clip_prim) {
  const uint64_t n = g_manifest_counter.fetch_add(1) + 1;
  auto data = std::make_unique<sdf::Data>();
  data->create_spec(Path::absolute_root(), sdf::SpecType::PseudoRoot);
  // The first manifest of the process is "anon:1:generated_manifest.usda".
  auto layer = std::make_shared<sdf::Layer>("anon:" + std::to_string(n) + ":generated_manifest.usda",
                                            std::nullopt, std::move(data), nullptr, std::nullopt);
  sdf::LayerData& out = layer->data();
  std::vector<const sdf::Layer*> seen;
  for (const auto& clip : clip_layers) {
    // Two clip entries may lead to the same layer; comparing pointers avoids scanning it twice.
    if (!clip || std::find(seen.begin(), seen.end(), clip.get()) != seen.end()) continue;
    seen.push_back(clip.get());
    struct Declared {
      tf::Token type;
      Path path;
      vt::Variability variability;
    };
    std::vector<Declared> declared;
    const sdf::LayerData& in = clip->data();
    for (const Path& path : in.spec_paths()) {
      const std::string_view text = path.str();
      // Looks at the text after the last dot, which drops target paths: in /A.rel[/B.x] that text
      // is "x]", and the bracket is no identifier character.
      const size_t dot = text.rfind('.');
      if (dot == std::string_view::npos || !tf::is_identifier_chars(text.substr(dot + 1))) continue;
      if (!under_text(text, clip_prim.str())) continue;
      if (in.spec_type(path) != sdf::SpecType::Attribute) continue;
      auto type = plain_field(clip.get(), path, "typeName");
      if (!type) continue;
      std::optional<tf::Token> type_name;
      if (const auto* t = type->get<VT::Token>()) type_name = *t;
      if (const auto* s = type->get<VT::String>()) type_name = tf::Token::from_str(*s);
      if (!type_name) continue;
      auto samples = plain_field(clip.get(), path, "timeSamples");
      const auto* ts = samples ? samples->get<VT::TimeSamples>() : nullptr;
      // Attributes without samples are left out, so resolve_clip_manifest later gives no clip
      // answer for them.
      if (ts == nullptr || ts->empty()) continue;
      vt::Variability variability = vt::Variability::Varying;
      if (auto v = plain_field(clip.get(), path, "variability"))
        if (const auto* var = v->get<VT::Variability>()) variability = *var;
      declared.push_back({*type_name, path, variability});
    }
    for (const Declared& d : declared) {
      // The first clip to declare an attribute settles its type and variability. The caller passes
      // clips in activation order, so that is the earliest one.
      if (out.has_spec(d.path)) continue;
      auto made = sdf::Layer::create_property_spec(out, d.path, sdf::SpecType::Attribute, d.type,
                                                   d.variability, false);
      if (!made) continue;
      ROVU_CHECK(out.spec_type(d.path) == sdf::SpecType::Attribute, "a created attribute spec exists");
    }
  }
  return layer;
}

}  // namespace clip_manifest

}  // namespace rovuvirod::usd::pcp
