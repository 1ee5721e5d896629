// Attribute values across a layer stack: the strongest authored value of an
// attribute at a stage time or at the default time. Layers are visited
// strong to weak through their composed offsets (stage time = layer time *
// scale + offset); in each layer "timeSamples" comes before "default";
// value clips authored on the prim or an ancestor count at the strength of
// the layer that authored them; dictionaries merge with weaker opinions.
//
// The prim index will hand its prim stack (many nodes, each a layer stack
// at a site) to the same walk; until then the walk runs over one stack with
// the prim's own path as the site.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <variant>

#include "rovuvirod/usd/pcp/clip.h"
#include "rovuvirod/usd/pcp/prim_graph.h"

namespace rovuvirod::usd::pcp {

struct ResolvedValue {
  struct Blocked {};      // a block hides every weaker opinion at this time
  struct NotAuthored {};  // the prim definition's fallback applies
  std::variant<vt::Value, Blocked, NotAuthored, StageError> v;
};

// The stage's sampling of a time-sample list: before the first sample the
// first value, after the last the last, at a sample its value; between two
// samples nothing when either is None or a block, else the linear blend
// (numbers, vectors and arrays of equal length; other types hold) or,
// without interpolation, the earlier value.
std::optional<vt::Value> sample_time_samples(const vt::TimeSamples& samples, double t, bool linear);
// The interpolator of a stage that samples as above.
clip::Interpolator stage_interpolator(bool linear);

// Layer time of a stage time through a composed offset; a scale of exactly
// 0 leaves the time as it is.
double layer_time(double stage_time, const sdf::LayerOffset& offset);
// Samples a layer's list at a stage time through its composed offset and
// carries time values in the result back to stage time.
std::optional<vt::Value> sample_layer_time_samples(const sdf::LayerOffset& offset,
                                                   const vt::TimeSamples& samples, double stage_time,
                                                   const clip::Interpolator& interpolator);

// Carries the path expressions of one opinion into stage namespace: made
// absolute at the prim of the spec that holds the opinion and mapped
// through its node's map function (map_path_expression_to_root). Without a
// map function it is the identity, for values already in stage namespace
// such as those of prim definitions. Both paths must outlive the mapper.
struct PathExpressionMapper {
  const Path* spec_path = nullptr;
  const MapFunction* map = nullptr;
  sdf::PathExpression operator()(sdf::PathExpression expression) const;
};

// What one step of value composition did (the numbers are what callers test).
enum ComposeStep : uint8_t {
  kContinue = 0,       // the accumulated value may still take from weaker opinions
  kDone = 1,           // the accumulated value is final
  kSkippedWeaker = 2,  // the weaker opinion cannot contribute; nothing changed
  kBlocked = 3,        // the weaker opinion is None or a block; nothing changed
};

// Composes a weaker opinion under an accumulated one: odd steps end the
// walk. The first opinion is taken (its path expressions through the
// mapper); dictionaries merge key by key with weaker dictionaries,
// stronger keys kept, and pass over other weaker values. A path expression
// that holds "%_" takes the next weaker path expression in its place, or a
// weaker String or Token whose text parses as one, mapped through that
// opinion's own mapper, and wants weaker opinions while a reference remains.
uint8_t compose_value_over(std::optional<vt::Value>& accumulated, const vt::Value& weaker,
                           const PathExpressionMapper& mapper = {});
// The same, taking the value over instead of copying it when it is the first.
uint8_t compose_value_over(std::optional<vt::Value>& accumulated, vt::Value&& weaker,
                           const PathExpressionMapper& mapper = {});
// Whether a value still composes with weaker opinions: a dictionary, or a
// path expression that references the weaker one.
bool wants_weaker(const vt::Value& value);
// Whether a strongest opinion is the answer as it was authored: it neither
// composes with weaker opinions nor holds path expressions to map.
bool stands_alone(const vt::Value& value);

struct AttributeQuery {
  Path attribute;              // prim path and property part
  std::optional<double> time;  // none: the default time
  clip::Interpolator interpolator = stage_interpolator(true);
  // Default-time queries only: value types the caller can use.
  std::function<bool(vt::ValueType)> type_filter;
  bool deep_assets = false;  // anchor asset paths nested anywhere in a value
};

// The attribute's value in the layer stack. Composition errors met while
// anchoring asset paths go to `errors`; layer read failures and clip
// failures end the resolution as its error.
ResolvedValue resolve_attribute_value(ClipState& clips, const CompositionReadGuard& read, uint32_t stack_id,
                                      const AttributeQuery& query, CompositionErrorSet& errors);

// ---- sample timelines ------------------------------------------------------------------------

enum class TimelineMode : uint8_t {
  Timeline,          // the attribute's sample times, weaker sources merged while values compose
  StrongestSamples,  // also the raw samples of the strongest layer with plain samples
};

// A value at a time of a contribution: complete (only its presence
// matters), blocked, or a value that still composes with weaker opinions.
struct TimelineComplete {};
struct TimelineBlocked {};
using TimelineValue = std::variant<TimelineComplete, TimelineBlocked, vt::Value>;

// A contribution to merge under a timeline: samples (stage time, value)
// sorted by time, and one value for times without samples.
struct SampleSource {
  std::vector<std::pair<double, TimelineValue>> samples;
  std::optional<TimelineValue> fallback;
};

// What still composes at one sample time once a weaker contribution is
// taken under the pending stronger value: none when nothing was pending,
// the weaker blocks, or the composition completed; an unusable weaker
// contribution leaves the stronger pending.
std::optional<vt::Value> compose_sample_value(const std::optional<vt::Value>& stronger,
                                              const TimelineValue& weaker);

struct SampleTimeline {
  std::optional<StageError> error;  // the resolution failed
  // Sample times with what still composes there (none: nothing pending).
  std::vector<std::pair<double, std::optional<vt::Value>>> samples;
  // None: no default taken (or spread over the samples); then the pending
  // value, none when complete.
  std::optional<std::optional<vt::Value>> pending_default;
  std::optional<vt::TimeSamples> strongest_samples;  // in stage time
  struct Site {
    Path attribute;
    uint32_t layer = 0;
    uint32_t layer_stack = 0;
  };
  std::optional<Site> strongest_site;
  bool samples_seen = false;
  bool timeline_mode = false;
  TimelineMode mode = TimelineMode::Timeline;

  std::vector<double> times() const;
};

namespace clip {
// Keeps, at every time of both lists, what still wants weaker opinions;
// 2 ends the walk, 1 asks for weaker opinions.
uint8_t merge_weaker_sample_source(SampleTimeline& accumulated, const SampleSource& weaker);

// What a clip set holds for an attribute: per clip its samples in clip
// time, and the manifest's default for clips without samples.
struct ClipSampleSource {
  std::string manifest;
  Path clip_path;
  std::vector<std::vector<std::pair<double, TimelineValue>>> samples;  // per asset path
  TimelineValue fallback = TimelineBlocked{};
};
std::expected<std::optional<ClipSampleSource>, StageError> build_clip_sample_source(
    const Evaluation& e, const ClipSet& set, const EvaluationContext& context);
}  // namespace clip

// The stage times at which the attribute's strongest opinions are samples,
// over the stack's layers and the value clips that apply.
SampleTimeline resolve_sample_timeline(ClipState& clips, const CompositionReadGuard& read, uint32_t stack_id,
                                       const Path& attribute, TimelineMode mode, CompositionErrorSet& errors);

}  // namespace rovuvirod::usd::pcp
