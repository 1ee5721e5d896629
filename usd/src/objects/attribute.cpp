/*
 * Resolves an attribute's opinions three ways: a value at a time with a remembered source, the
 * list of its sample times, and a summary of which opinions contribute. Each runs inside access
 * and steps an OpinionWalk from stronger to weaker positions, trying time samples first, then the
 * default, then value clips where the position has no default. AttributeQuery::get splits the
 * work: resolve_source finds where the value comes from, and read_resolved evaluates that source
 * at a time. The source is kept in record_ and reused while the index-cache revision it was keyed
 * to still holds, so repeated reads can skip the walk.
 */
#include "rovuvirod/usd/objects/attribute.h"

#include <algorithm>

#include "opinions.h"
#include "rovuvirod/common/expected.h"
#include "rovuvirod/usd/pcp/value_resolution.h"
#include "rovuvirod/usd/vt/convert.h"

namespace rovuvirod::usd::usd {

using objects::access;
using objects::ClipSetAt;
using objects::no_value;
using objects::OpinionWalk;
using objects::Position;
using objects::SamplesOpinion;
using objects::Step;
using VT = vt::ValueType;

namespace {

// Composes a default opinion into what the walk accumulated: 1 final,
// 3 blocked, 0 still open to weaker opinions, 2 not applied.
uint8_t take_default_opinion(std::optional<vt::Value>& accumulated, const vt::Value& value,
                             const pcp::PathExpressionMapper& mapper) {
  // With nothing accumulated, a value that stands alone is final at once and needs no composing.
  // Callers test the code with % 2 == 1, which catches both ways to stop, final (1) and blocked
  // (3).
  if (!accumulated && pcp::stands_alone(value)) {
    accumulated = value;
    return 1;
  }
  return pcp::compose_value_over(accumulated, value, mapper);
}

// These types combine with weaker opinions instead of simply replacing them, so a sample list
// holding one cannot be kept as a plain SampleSource and is resolved again on each read.
bool composes_per_read(const vt::Value& v) {
  return v.is<VT::Dictionary>() || v.is<VT::PathExpression>() || v.is<VT::PathExpressionVec>();
}

// Whether a clip set yields a clip layer (loaded, or being loaded for the
// access to run again); an unresolvable asset is the error it records.
common::Expected<bool, StageError> yields_clip_layer(Step& s, const OpinionWalk& walk,
                                                     const pcp::ClipSet& set) {
  // The first asset that resolves settles the answer, so an error on a later asset goes unnoticed
  // here. An empty asset list yields false.
  for (const vt::AssetPath& asset : set.asset_paths) {
    pcp::clip::IdentifierOutcome outcome = pcp::clip::resolve_layer_identifier(
        s.cache.clip_state(), walk.read(), pcp::effective_asset_text(asset), set.source_layer);
    if (auto* error = std::get_if<StageError>(&outcome)) return std::unexpected(std::move(*error));
    if (!std::holds_alternative<pcp::clip::IdentifierUnresolved>(outcome)) return true;
  }
  return false;
}

// What resolve_source hands to get. When found is false the key had no computed cache entry, so
// the source serves the current read but is not remembered. change_counter stays 0 unless mapped
// is set.
struct Resolved {
  ValueSource source;
  Path key;
  bool found = false;
  bool mapped = false;
  uint64_t change_counter = 0;
  uint64_t revision = 0;
};

// A record keyed to the prim whose index-cache entry the source came
// from; `mapped` when that is not the attribute's own prim.
Resolved make_record(Step& s, ValueSource source, Path key, bool mapped) {
  Resolved r{std::move(source), std::move(key)};
  r.mapped = mapped;
  // The revision below covers only the keyed prim. When that is another prim than the attribute's
  // own, the edit epoch is kept too, and get then drops the record after any change of the epoch.
  if (r.mapped) r.change_counter = s.cache.edit_epoch();
  if (std::optional<uint64_t> revision = objects::entry_revision(s.cache, r.key)) {
    r.found = true;
    r.revision = *revision;
  }
  return r;
}

// Finds the strongest source without evaluating it at a time. Samples win as SampleSource, or as
// Uncached when they must compose per read; clips always become Uncached; a default becomes a
// Constant in stage form; anything else ends as Unauthored.
common::Expected<Resolved, StageError> resolve_source(Step& s, const Path& attribute,
                                                      const interp::SampleInterpolator& sample) {
  auto site = objects::attribute_site(s, attribute);
  if (!site) return std::unexpected(std::move(site.error()));
  if (!*site) {
    const bool mapped = !objects::split_object(attribute).prim.is_empty();
    return make_record(s, ValueSource{ValueSource::Unauthored{}}, Path(), mapped);
  }
  const Path key = (*site)->prim;
  const bool mapped = (*site)->rerooted;
  auto opened = OpinionWalk::open(s, **site);
  if (!opened) return std::unexpected(std::move(opened.error()));
  OpinionWalk& walk = *opened;
  std::optional<ValueSource> taken;
  std::optional<vt::Value> accumulated;
  // A final default met first, already in stage form: the composed default.
  std::optional<vt::Value> direct;
  bool default_seen = false;
  // Blocked samples hide weaker samples only. The walk goes on, and defaults and clips are still
  // considered.
  bool samples_blocked = false;
  while (!taken) {
    std::optional<Position> at = walk.next();
    if (!at) break;
    bool has_default = false;
    bool ended = false;
    if (at->has_spec) {
      // Samples are tried before the default of the same spec, so a spec that has both gives its
      // samples.
      if (!samples_blocked) {
        auto samples = SamplesOpinion::read(*at);
        if (!samples) return std::unexpected(std::move(samples.error()));
        samples_blocked = samples->kind() == SamplesOpinion::Blocked;
        if (samples->kind() == SamplesOpinion::Samples) {
          const vt::TimeSamples& list = samples->samples();
          // A default accumulated from a stronger position, still open, must compose over these
          // samples, which a lone sample list cannot express. Such reads go through
          // objects::resolve_value each time.
          const bool per_read =
              accumulated || std::any_of(list.begin(), list.end(),
                                         [](const vt::TimeSample& t) { return composes_per_read(t.value); });
          if (per_read)
            taken = ValueSource{ValueSource::Uncached{}};
          else
            taken = ValueSource{
                SampleSource{list, at->layer_id, at->layer_stack, at->spec_path(), at->offset, at->scale}};
          break;
        }
      }
      auto value = at->field("default");
      if (!value) return std::unexpected(StageError(std::move(value.error())));
      if (*value) {
        has_default = true;
        default_seen = true;
        const vt::Value& v = (*value)->get();
        // Must be taken before take_default_opinion runs, since that call fills accumulated.
        const bool first = !accumulated;
        // A no-value default ends the walk without being accumulated, so nothing weaker shows
        // through it.
        ended = no_value(v) || take_default_opinion(accumulated, v, walk.mapper(*at)) % 2 == 1;
        // The shortcut holds only if the value needs no further work: nothing stronger was
        // accumulated, the position has no offset to apply, and it is not an asset path, which
        // would have to be anchored to its layer. Otherwise the default is composed again below.
        if (ended && first && !no_value(v) && pcp::stands_alone(v) && at->identity() &&
            !v.is<VT::AssetPath>() && !v.is<VT::AssetPathVec>())
          direct = std::move(accumulated);
      }
    }
    if (ended) break;
    // A default at this position outranks the clips, so they are consulted only where there is
    // none.
    if (has_default || !walk.clips_armed()) continue;
    auto sets = walk.clip_sets_at(*at);
    if (!sets) return std::unexpected(std::move(sets.error()));
    for (const ClipSetAt& c : *sets) {
      auto yields = yields_clip_layer(s, walk, *c.set);
      if (!yields) return std::unexpected(std::move(yields.error()));
      if (*yields) {
        // Leaves only the inner loop; the outer one then ends because taken is set.
        taken = ValueSource{ValueSource::Uncached{}};
        break;
      }
    }
  }
  walk.flush_errors();
  if (taken) return make_record(s, std::move(*taken), key, mapped);
  // Stays Unauthored when no default was seen, and also when the composed default turns out to
  // hold no value.
  ValueSource source{ValueSource::Unauthored{}};
  if (direct) {
    source = ValueSource{ValueSource::Constant{std::move(*direct)}};
  } else if (default_seen) {
    // The default composed over the whole index, in stage form.
    auto composed = objects::resolve_value(s, attribute, std::nullopt, nullptr, sample);
    if (!composed) return std::unexpected(std::move(composed.error()));
    if (vt::Value* v = std::get_if<vt::Value>(&composed->v); v != nullptr && !no_value(*v))
      source = ValueSource{ValueSource::Constant{std::move(*v)}};
  }
  return make_record(s, std::move(source), key, mapped);
}

// Evaluates a source found earlier at stage time t. Constant and Unauthored ignore the time,
// Uncached runs the full resolution, and samples are interpolated in layer time and then brought
// into stage form.
common::Expected<ResolvedValue, StageError> read_resolved(Step& s, const ValueSource& source,
                                                          const Path& attribute, double t,
                                                          const interp::SampleInterpolator& sample) {
  if (const auto* c = std::get_if<ValueSource::Constant>(&source.v)) return ResolvedValue{c->value};
  if (std::holds_alternative<ValueSource::Unauthored>(source.v))
    return ResolvedValue{ResolvedValue::NotAuthored{}};
  if (std::holds_alternative<ValueSource::Uncached>(source.v))
    return objects::resolve_value(s, attribute, t, nullptr, sample);
  const SampleSource& samples = std::get<SampleSource>(source.v);
  const double o = samples.offset;
  const double sc = samples.scale;
  // Inverts stage = layer * scale + offset. With offset 10 and scale 2, t = 30 gives 30 * 0.5 - 5
  // = 10. A zero scale cannot be inverted, so t is used as it is.
  const double layer_time = sc == 0 ? t : t * (1 / sc) + (-o / sc);
  std::optional<vt::Value> v = sample(samples.samples, layer_time);
  if (!v) return ResolvedValue{ResolvedValue::Blocked{}};
  // The sampled value may itself hold times, which need the same offset and scale as the sample
  // times. If the mapping gives nothing, the value stays as it was.
  if (o != 0 || !(sc == 1))
    if (auto mapped = vt::apply_layer_offset(*v, sdf::LayerOffset{o, sc})) v = std::move(*mapped);
  // The stored samples are still in layer form, so asset paths are anchored on each read, against
  // the layer and spec they came from.
  if (v->is<VT::AssetPath>() || v->is<VT::AssetPathVec>()) {
    pcp::CompositionErrorSet errors;
    v = pcp::layer_value_to_stage(
        s.graph, std::move(*v), s.graph.layer_site(samples.layer_stack, samples.layer_id, samples.spec_path),
        pcp::AnchoringMode::TopLevel, &errors);
    s.cache.add_pass_errors(std::move(errors));
  }
  return ResolvedValue{std::move(*v)};
}

}  // namespace

// ---- the query ------------------------------------------------------------------------------

AttributeQuery::AttributeQuery(Stage stage, Path attribute)
    : stage_(std::move(stage)), attribute_(std::move(attribute)) {}

// Serves the value from record_ if it is still valid; otherwise resolves afresh and remembers the
// new source. The readability check returns before borrowed_ is set, so that early exit leaves the
// query usable.
ReadResult AttributeQuery::get(double time) {
  ROVU_CHECK(!borrowed_, "already borrowed");
  if (auto ready = composition::check_readable(stage_); !ready)
    return std::unexpected(std::move(ready.error()));
  // Read anew on each call and not stored in the record, so a change of the stage's interpolation
  // takes effect on samples already remembered.
  const uint8_t linear = stage_.state().linear_interpolation ? 1 : 0;
  const interp::SampleInterpolator sample(linear);
  struct Out {
    ResolvedValue value;
    std::optional<Resolved> fresh;
  };
  borrowed_ = true;
  // The step may be run again, for instance after a clip layer was loaded, so it does not touch
  // record_ but hands the new source back in fresh.
  auto out = access<Out>(stage_, attribute_, [&](Step& s) -> common::Expected<Out, StageError> {
    if (record_) {
      // entry_revision gives none when the entry is gone, which never equals the stored revision,
      // so the record then counts as stale.
      const bool valid = objects::entry_revision(s.cache, record_->key) == record_->revision &&
                         (!record_->mapped || s.cache.edit_epoch() == record_->change_counter);
      if (valid) {
        auto v = read_resolved(s, record_->source, attribute_, time, sample);
        if (!v) return std::unexpected(std::move(v.error()));
        return Out{std::move(*v), std::nullopt};
      }
    }
    auto resolved = resolve_source(s, attribute_, sample);
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    auto v = read_resolved(s, resolved->source, attribute_, time, sample);
    if (!v) return std::unexpected(std::move(v.error()));
    return Out{std::move(*v), std::move(*resolved)};
  });
  // Cleared before the result is examined, so a failed read does not leave the query borrowed.
  borrowed_ = false;
  if (!out) return std::unexpected(std::move(out.error()));
  // Only a source keyed to a composed entry can be checked later.
  if (out->fresh && out->fresh->found)
    record_ = Record{out->fresh->mapped, out->fresh->change_counter, std::move(out->fresh->source),
                     std::move(out->fresh->key), out->fresh->revision};
  return std::move(out->value);
}

// ---- sample times ---------------------------------------------------------------------------

namespace {

std::vector<double> sorted_unique(std::vector<double> times) {
  // Order and equality both go by time_key, which puts equal times side by side as std::unique
  // needs. The stable sort makes the first of several equal times the one that stays: 3, 1, 3
  // becomes 1, 3.
  std::stable_sort(times.begin(), times.end(),
                   [](double a, double b) { return vt::time_key(a) < vt::time_key(b); });
  times.erase(std::unique(times.begin(), times.end(),
                          [](double a, double b) { return vt::time_key(a) == vt::time_key(b); }),
              times.end());
  return times;
}

}  // namespace

// Follows the same precedence as resolve_source but returns only times, sorted, without duplicates
// and in stage time. An attribute without a site gives an empty list, not an error.
common::Expected<std::vector<double>, Error> time_samples(const Attribute& attribute) {
  using R = std::vector<double>;
  // access takes a non-const Stage, while the attribute is const here.
  Stage stage = attribute.stage;
  return access<R>(stage, attribute.path, [&](Step& s) -> common::Expected<R, StageError> {
    auto site = objects::attribute_site(s, attribute.path);
    if (!site) return std::unexpected(std::move(site.error()));
    if (!*site) return R{};
    auto opened = OpinionWalk::open(s, **site);
    if (!opened) return std::unexpected(std::move(opened.error()));
    OpinionWalk& walk = *opened;
    std::optional<vt::Value> accumulated;
    bool samples_blocked = false;
    while (std::optional<Position> at = walk.next()) {
      bool has_default = false;
      if (at->has_spec) {
        if (!samples_blocked) {
          auto samples = SamplesOpinion::read(*at);
          if (!samples) return std::unexpected(std::move(samples.error()));
          samples_blocked = samples->kind() == SamplesOpinion::Blocked;
          if (samples->kind() == SamplesOpinion::Samples) {
            R out;
            out.reserve(samples->samples().size());
            // The reverse of the mapping in read_resolved: layer time 10 with scale 2 and offset
            // 10 becomes 30. A negative scale reverses the order and a zero scale makes all times
            // equal, hence sorted_unique afterwards.
            for (const vt::TimeSample& sample : samples->samples())
              out.push_back(sample.time * at->scale + at->offset);
            return sorted_unique(std::move(out));
          }
        }
        auto value = at->field("default");
        if (!value) return std::unexpected(StageError(std::move(value.error())));
        if (*value) {
          has_default = true;
          const vt::Value& v = (*value)->get();
          // A final or blocking default hides weaker samples, so the value does not vary. A
          // default still open to weaker opinions lets the walk continue.
          if (no_value(v) || take_default_opinion(accumulated, v, walk.mapper(*at)) % 2 == 1) return R{};
        }
      }
      if (has_default || !walk.clips_armed()) continue;
      auto sets = walk.clip_sets_at(*at);
      if (!sets) return std::unexpected(std::move(sets.error()));
      if (sets->empty()) continue;
      // The clips' timeline over the node's layer stack, in the node's time.
      pcp::SampleTimeline timeline =
          pcp::resolve_sample_timeline(s.cache.clip_state(), walk.read(), at->layer_stack, at->spec_path(),
                                       pcp::TimelineMode::Timeline, walk.errors());
      // Done before the error check, so what the timeline recorded is kept even when it fails.
      walk.flush_errors();
      if (timeline.error) return std::unexpected(std::move(*timeline.error));
      // The timeline spans the node's whole layer stack, so its times are mapped with the node's
      // own map to the root, not with the offset and scale of this one layer position.
      const pcp::MapFunction& to_root = walk.index().graph.node(at->node).map_to_root;
      R out = timeline.times();
      for (double& t : out) t = t * to_root.scale() + to_root.offset();
      return sorted_unique(std::move(out));
    }
    return R{};
  });
}

// Counts distinct times and does not compare values: a single sample gives false, two samples with
// equal values give true.
common::Expected<bool, Error> is_time_varying(const Attribute& attribute) {
  auto times = time_samples(attribute);
  if (!times) return std::unexpected(std::move(times.error()));
  return times->size() > 1;
}

// ---- opinion summary ------------------------------------------------------------------------

namespace {

// Records one opinion: 1 to go on, 2 to stop.
uint8_t add_opinion(OpinionSummary& summary, uint8_t kind, OpinionSummary::Node node, const vt::Value* value,
                    const pcp::PathExpressionMapper& mapper = {}) {
  // The first opinion fixes kind and strongest. A null value means samples or clips, which end the
  // walk because nothing weaker composes under them.
  if (!summary.strongest) {
    summary.kind = kind;
    summary.strongest = std::move(node);
    summary.blocked = 0;
    if (value == nullptr) return 2;
    return take_default_opinion(summary.accumulated, *value, mapper) % 2 == 1 ? 2 : 1;
  }
  // Samples or clips met below a still open default make the result vary, although kind remains
  // Default. They end the walk and are not listed as contributors.
  if (kind == OpinionSummary::TimeSamples || kind == OpinionSummary::ValueClips) summary.weaker_varies = true;
  if (value == nullptr) return 2;
  const uint8_t code = take_default_opinion(summary.accumulated, *value, mapper);
  // Only opinions that were really composed in count: 0 (still open) and 1 (final). A weaker
  // default that blocks (3) or was not applied (2) is left out.
  if (code == 0 || code == 1) summary.contributors.push_back(std::move(node));
  return code % 2 == 1 ? 2 : 1;
}

// A block below an already recorded opinion ends the walk but does not make the attribute blocked,
// since the stronger opinion still supplies a value.
void note_block(OpinionSummary& summary) {
  summary.opinion_seen = true;
  if (summary.kind == OpinionSummary::None) summary.blocked = 1;
}

}  // namespace

common::Expected<OpinionSummary, Error> summarize_opinions(const Attribute& attribute) {
  Stage stage = attribute.stage;
  return access<OpinionSummary>(
      stage, attribute.path, [&](Step& s) -> common::Expected<OpinionSummary, StageError> {
        OpinionSummary summary;
        auto site = objects::attribute_site(s, attribute.path);
        if (!site) return std::unexpected(std::move(site.error()));
        if (!*site) return summary;
        auto opened = OpinionWalk::open(s, **site);
        if (!opened) return std::unexpected(std::move(opened.error()));
        OpinionWalk& walk = *opened;
        const pcp::clip::Interpolator held = pcp::stage_interpolator(false);
        bool samples_blocked = false;
        while (std::optional<Position> at = walk.next()) {
          // Captures the current position by reference, so it must be called within the same
          // iteration. The clip set name stays empty for samples and defaults.
          auto node = [&](std::string clip_set = {}) {
            return OpinionSummary::Node{
                at->site, at->layer_id, at->layer_stack, std::move(clip_set),
                s.graph.read_context(at->layer_id, at->spec_path(), at->layer_offset())};
          };
          bool has_default = false;
          if (at->has_spec) {
            if (!samples_blocked) {
              auto samples = SamplesOpinion::read(*at);
              if (!samples) return std::unexpected(std::move(samples.error()));
              // Counts as an opinion seen but sets neither kind nor blocked, because a default or
              // clips may still supply the value.
              if (samples->kind() == SamplesOpinion::Blocked) {
                summary.opinion_seen = true;
                samples_blocked = true;
              } else if (samples->kind() == SamplesOpinion::Samples) {
                summary.opinion_seen = true;
                const vt::TimeSamples& list = samples->samples();
                // A list with nothing but no-value samples acts as a block. std::all_of is true
                // for an empty list, so that one is treated the same way.
                if (std::all_of(list.begin(), list.end(),
                                [](const vt::TimeSample& t) { return no_value(t.value); })) {
                  if (summary.kind == OpinionSummary::None) summary.blocked = 1;
                } else {
                  add_opinion(summary, OpinionSummary::TimeSamples, node(), nullptr);
                }
                // Samples end the walk whether they supply values or block.
                break;
              }
            }
            auto value = at->field("default");
            if (!value) return std::unexpected(StageError(std::move(value.error())));
            if (*value) {
              has_default = true;
              const vt::Value& v = (*value)->get();
              if (no_value(v)) {
                note_block(summary);
                break;
              }
              summary.opinion_seen = true;
              if (add_opinion(summary, OpinionSummary::Default, node(), &v, walk.mapper(*at)) == 2) break;
            }
          }
          if (has_default || !walk.clips_armed()) continue;
          auto sets = walk.clip_sets_at(*at);
          if (!sets) return std::unexpected(std::move(sets.error()));
          bool stop = false;
          for (const ClipSetAt& c : *sets) {
            pcp::clip::Evaluation e{s.cache.clip_state(), walk.read(), walk.errors(), held, false};
            auto source = pcp::clip::build_clip_sample_source(
                e, *c.set,
                pcp::clip::EvaluationContext{c.owner, walk.site().prim, std::string(walk.site().property)});
            if (!source) return std::unexpected(std::move(source.error()));
            if (!*source) continue;
            summary.opinion_seen = true;
            // The set blocks only if none of its clips has samples and its fallback is a block;
            // with samples in at least one clip it counts as a ValueClips opinion.
            const bool sampled = std::any_of((*source)->samples.begin(), (*source)->samples.end(),
                                             [](const auto& clip) { return !clip.empty(); });
            if (!sampled && std::holds_alternative<pcp::TimelineBlocked>((*source)->fallback)) {
              note_block(summary);
              stop = true;
              break;
            }
            // With a null value add_opinion returns 2, so the first set that gets here ends the
            // search.
            if (add_opinion(summary, OpinionSummary::ValueClips, node(c.set->name), nullptr) == 2) {
              stop = true;
              break;
            }
          }
          // The breaks above leave only the loop over the clip sets; stop carries the decision to
          // the walk.
          if (stop) break;
        }
        walk.flush_errors();
        return summary;
      });
}

}  // namespace rovuvirod::usd::usd
