/*
 * Turns the state of a conversion into its report: a converted one, or a refusal when the job
 * failed. build_converted_report fills the fields from the context, lays a carried report over
 * them if there is one, and calls fit_report at the end to shorten lists until the written text
 * fits. Lists are thus cut twice, first by item count in capped and then by bytes in cut, and both
 * add to the same omitted counts. The refusal builders share the text cap and the timings with it.
 */
#include "report/report_build.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

#include "alloc/ceiling_allocator.h"
#include "rovuvirod/common/json_writer.h"

namespace rovuvirod::scene::job {
namespace {

double non_negative(double v) {
  return v >= 0 ? v : 0;
}  // NaN fails the test too

// Only features counted above zero: a note recorded with count 0 keeps its
// tally but lists nothing.
std::vector<FeatureCount> feature_counts(const ConversionContext& ctx, FeatureCategory category) {
  std::vector<FeatureCount> out;
  for (const auto& [feature, count] : ctx.feature_tallies(category))
    if (count != 0) out.push_back({feature, count});
  return out;
}

// Without stats the counts keep their defaults. The values are given by position, so their order
// must match the members of WireCounts.
WireCounts wire_counts(const std::optional<SceneStats>& stats) {
  if (!stats) return {};
  return WireCounts{stats->draw_calls, stats->nodes,     stats->placed_points,
                    stats->sh_degree,  stats->splats,    stats->texture_max_px,
                    stats->textures,   stats->triangles, stats->vertices};
}

// Text that names no known axis counts as positive Y.
UpAxis axis_of(std::string_view text) {
  return kUpAxisNames.parse(text).value_or(UpAxis::pos_y);
}

// The first `kListCap` items and the count of the rest, if any.
template <class T, class F>
std::optional<uint64_t> capped(const std::vector<T>& in, F&& add) {
  // A list of kListCap + 3 items adds the first kListCap and returns 3; a list of exactly kListCap
  // returns nothing, so no omitted count appears.
  for (std::size_t i = 0; i < in.size() && i < kListCap; ++i) add(in[i]);
  if (in.size() > kListCap) return in.size() - kListCap;
  return std::nullopt;
}

// Measures the text as JSON, since escaping can make it longer than the raw string.
std::size_t text_size(std::string_view text) {
  std::string out;
  common::append_json_string(out, text);
  return out.size();
}

// Takes entries off the end of `list` until their text (each with its
// comma and the member names around its texts) covers `excess` bytes.
template <class T, class Size>
void cut(std::vector<T>& list, std::optional<uint64_t>& omitted, std::size_t& excess, Size&& size) {
  // excess is shared by the three calls in fit_report, so a later list loses entries only when the
  // earlier ones could not cover it.
  while (excess > 0 && !list.empty()) {
    const std::size_t freed = size(list.back());
    list.pop_back();
    // Adds to what capped may already have left out, so the count covers both cuts.
    omitted = omitted.value_or(0) + 1;
    // excess is unsigned, so a plain subtraction would wrap when the last entry frees more than is
    // needed: 60 freed against 40 must give 0.
    excess = freed >= excess ? 0 : excess - freed;
  }
}

}  // namespace

// Writes the report, cuts by the estimated excess and writes it again to check. Each pass returns
// or removes at least one entry, so the loop ends. False means the three lists are empty and the
// text is still too long.
bool fit_report(ConvertedReport& r, std::size_t limit) {
  // Room for the three omitted members the cuts may add.
  constexpr std::size_t kOmittedMembers = 3 * 32;
  for (;;) {
    std::string text;
    write_converted_report(r, text);
    if (text.size() <= limit) return true;
    if (r.animation.clips.empty() && r.selection.variants.empty() && r.textures.missing.empty()) return false;
    // With a limit of 1000 and a text of 1040 bytes, the cuts aim to free 40 + 96 = 136.
    std::size_t excess = text.size() - limit + kOmittedMembers;
    // {"name":…,"seconds":…}, {"choice":…,"set":…}, {"blocked":false,"reference":…}
    cut(r.animation.clips, r.animation.clips_omitted, excess,
        [](const Clip& c) { return text_size(c.name) + 21 + common::format_json_f64(c.seconds).size(); });
    // Fixed text is 10 + 7 + 1, plus the comma: 19.
    cut(r.selection.variants, r.selection.variants_omitted, excess,
        [](const Variant& v) { return text_size(v.choice) + text_size(v.set) + 19; });
    // Missing textures go last. The fixed text is 29 + 1, plus the comma: 31. The outcome was set
    // before this, so emptying the list does not change it.
    cut(r.textures.missing, r.textures.missing_omitted, excess,
        [](const MissingTexture& m) { return text_size(m.reference) + 31; });
  }
}

Timings report_timings(const ConversionContext& ctx) {
  Timings t;
  t.peak_bytes = CeilingAllocator::peak();
  for (std::size_t i = 0; i < ctx.phases.size() && i < kPhaseCap; ++i) t.phases.push_back(ctx.phases[i]);
  return t;
}

// Counts of a feature found in both lists are added: 3 carried and 2 own give 5. The map leaves
// the result ordered by Feature, not by the order of either input.
void merge_feature_counts(std::vector<FeatureCount>& own, const std::vector<FeatureCount>& carried) {
  std::map<Feature, uint64_t> merged;
  for (const auto& f : carried) merged[f.feature] = f.count;
  for (const auto& f : own) merged[f.feature] += f.count;
  own.clear();
  for (const auto& [feature, count] : merged) own.push_back({feature, count});
}

ConvertedReport build_converted_report(const ConversionContext& ctx) {
  ConvertedReport r;
  r.excluded = feature_counts(ctx, FeatureCategory::excluded);
  r.approximated = feature_counts(ctx, FeatureCategory::approximated);
  r.unsupported = feature_counts(ctx, FeatureCategory::unsupported);
  r.synthesized = feature_counts(ctx, FeatureCategory::synthesized);

  // Filtered first, so that capped counts only missing textures as omitted and not every outcome.
  std::vector<const TextureOutcome*> missing;
  for (const auto& t : ctx.texture_outcomes)
    if (t.status == "missing") missing.push_back(&t);
  r.textures.missing_omitted = capped(missing, [&](const TextureOutcome* t) {
    r.textures.missing.push_back({false, cap_text(t->reference)});
  });

  // Synthesized features alone leave the outcome ok, as they are not part of this test.
  bool partial = ctx.budget_unmet || !r.excluded.empty() || !r.approximated.empty() ||
                 !r.unsupported.empty() || !r.textures.missing.empty();
  r.outcome = partial ? Outcome::partial : Outcome::ok;
  r.family = ctx.family;
  r.kind = ctx.kind.value_or(SceneKind::mesh);

  Vec3 size{};
  if (ctx.bounds) {
    r.bounds.center = ctx.bounds->center;
    r.bounds.radius = ctx.bounds->radius;
    for (int i = 0; i < 3; ++i) size[i] = non_negative(ctx.bounds->size[i]);
    if (ctx.bounds->robust) r.bounds.robust = true;
  } else {
    SceneBox box = ctx.scene_box.value_or(SceneBox{});
    double squares = 0;
    for (int i = 0; i < 3; ++i) {
      r.bounds.center[i] = (box.min[i] + box.max[i]) / 2;
      size[i] = non_negative(box.max[i] - box.min[i]);
      squares += size[i] * size[i];
    }
    // Half the box diagonal: a size of 2, 3, 6 has a diagonal of 7 and a radius of 3.5.
    r.bounds.radius = std::sqrt(squares) * 0.5;
  }
  constexpr double kSmallestNormal = std::numeric_limits<double>::min();
  // The negated test also catches NaN, so the radius is always above zero, even for an empty or
  // single-point scene.
  if (!(r.bounds.radius >= kSmallestNormal)) r.bounds.radius = kSmallestNormal;
  r.dimensions.size = size;

  bool robust = ctx.bounds && ctx.bounds->robust;
  // The yaw radius is reported only for meshes, and not when the bounds are robust ones.
  if (ctx.yaw_radius && *ctx.yaw_radius > 0 && std::isfinite(*ctx.yaw_radius) && !robust &&
      r.kind == SceneKind::mesh)
    r.bounds.yaw_radius = *ctx.yaw_radius;

  r.presentation.presentation_class = ctx.presentation_class;
  r.presentation.basis = ctx.presentation_basis;
  r.presentation.start = ctx.presentation_frame.start;
  r.presentation.eye = ctx.presentation_frame.eye;
  r.presentation.collision_grid = ctx.presentation_frame.collision_grid;

  if (ctx.scene_header) {
    const SceneHeader& h = *ctx.scene_header;
    r.dimensions.meters_per_unit = h.meters_per_unit;
    r.origin_offset = h.origin_offset.value_or(Vec3{});
    UpAxis named = axis_of(h.up_axis);
    // An override becomes the axis in use, with the axis named by the header kept beside it;
    // without one the third member stays empty.
    if (h.up_axis_override) {
      r.up_axis = {UpAxisSource::override_, *h.up_axis_override, named};
    } else {
      UpAxisSource source = h.up_axis_source == "authored"        ? UpAxisSource::authored
                            : h.up_axis_source == "producer_hint" ? UpAxisSource::hinted
                                                                  : UpAxisSource::assumed;
      r.up_axis = {source, named, std::nullopt};
    }
  } else {
    r.up_axis = {UpAxisSource::assumed, UpAxis::pos_y, std::nullopt};
  }

  r.animation.clips_omitted = capped(ctx.clips, [&](const Clip& c) {
    r.animation.clips.push_back({cap_text(c.name), non_negative(c.seconds)});
  });
  if (ctx.fps && *ctx.fps > 0) r.animation.fps = *ctx.fps;
  r.animation.fps_source = ctx.fps_source == "authored"   ? FpsSource::authored
                           : ctx.fps_source == "inferred" ? FpsSource::inferred
                                                          : FpsSource::none;

  r.counts.before = wire_counts(ctx.stats_before);
  r.counts.after = wire_counts(ctx.stats_after);
  // The pair is stored the other way round from merged_parts, so its second value goes first.
  // Without a pair both members take the draw calls after conversion.
  if (ctx.merged_parts)
    r.merged_parts = {ctx.merged_parts->second, ctx.merged_parts->first};
  else
    r.merged_parts = {r.counts.after.draw_calls, r.counts.after.draw_calls};

  if (ctx.selected_scene) r.selection.scene = cap_text(*ctx.selected_scene);
  r.selection.variants_omitted = capped(ctx.variants, [&](const VariantChoice& v) {
    r.selection.variants.push_back({cap_text(v.choice), cap_text(v.set)});
  });

  r.anti_aliased = ctx.anti_aliased;
  r.timings = report_timings(ctx);

  // Feature counts of both runs are added up, while family, dimensions, up axis, the before
  // counts, textures, selection and origin offset come from the carried report. Bounds,
  // presentation, clips, the after counts and timings stay those of this run.
  if (const ConvertedReport* carried = ctx.carried_report.get()) {
    merge_feature_counts(r.excluded, carried->excluded);
    merge_feature_counts(r.approximated, carried->approximated);
    merge_feature_counts(r.unsupported, carried->unsupported);
    merge_feature_counts(r.synthesized, carried->synthesized);
    r.family = carried->family;
    r.dimensions = carried->dimensions;
    r.up_axis = carried->up_axis;
    r.counts.before = carried->counts.before;
    r.textures = carried->textures;
    r.selection = carried->selection;
    r.origin_offset = carried->origin_offset;
    r.animation.fps_source = carried->animation.fps_source;
    if (!r.anti_aliased) r.anti_aliased = carried->anti_aliased;
    // The outcome is tested again because the first test ran before the merge. It can only move to
    // partial here, never back to ok.
    if (!r.excluded.empty() || !r.approximated.empty() || !r.unsupported.empty() ||
        !carried->textures.missing.empty() || carried->outcome == Outcome::partial)
      r.outcome = Outcome::partial;
  }
  // Has to come after the merge, which can lengthen the feature lists and swaps in the carried
  // textures and variants.
  fit_report(r);
  return r;
}

std::optional<RefusalReport> refusal_from_failure(const ConversionContext& ctx, const JobFailure& failure) {
  // A usage failure gets no report at all. Of the rest, declined keeps its reason and every other
  // kind is reported as corrupt.
  if (failure.kind == JobFailure::Kind::usage) return std::nullopt;
  RefusalReport r;
  r.outcome = failure.kind == JobFailure::Kind::declined ? Outcome::declined : Outcome::corrupt;
  if (failure.kind == JobFailure::Kind::declined) r.reason = failure.reason;
  r.family = ctx.family;
  r.detail = cap_text(failure.text);
  r.timings = report_timings(ctx);
  return r;
}

// Takes a bare message in place of a JobFailure, so no reason is set and the outcome is always
// panic.
RefusalReport refusal_from_fault(const ConversionContext& ctx, std::string_view message) {
  RefusalReport r;
  r.outcome = Outcome::panic;
  r.family = ctx.family;
  r.detail = cap_text(message);
  r.timings = report_timings(ctx);
  return r;
}

}  // namespace rovuvirod::scene::job
