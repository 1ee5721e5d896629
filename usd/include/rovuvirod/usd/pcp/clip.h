// Value clips: a prim takes its attribute values over time from a sequence
// of other layers, the clips. A clip set says which clip layers exist, from
// which stage time each is active, how stage time maps to the clip's own
// time, which prim inside the clips supplies the values, and optionally a
// manifest layer declaring the attributes the clips carry.
//
// This header holds the composed record (ClipSet), its composition from a
// prim's "clips" and "clipSets" opinions, the evaluation of a set at a stage
// time, and manifests (named, cached or generated). The state that outlives
// one evaluation (pending clip-layer loads, generated manifests, the
// manifest cache) is a ClipState owned by the caller (the index cache).
//
// Composition is handed the prim's opinion sites strongest first (for a
// prim index, its prim stack); layers are read under a CompositionReadGuard.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "rovuvirod/usd/pcp/composition_error.h"
#include "rovuvirod/usd/pcp/layer_graph.h"
#include "rovuvirod/usd/pcp/stage_error.h"
#include "rovuvirod/usd/vt/reference.h"
#include "rovuvirod/usd/vt/value.h"

namespace rovuvirod::usd::pcp {

struct ClipSet {
  std::string name;
  std::vector<vt::AssetPath> asset_paths;           // position = clip index
  std::vector<std::pair<double, uint64_t>> active;  // (stage time, clip index), by time
  std::vector<std::pair<double, double>> times;     // (stage time, clip time), by stage time
  std::optional<std::string> manifest_asset_path;
  std::optional<Path> prim_path;  // the prim inside the clip layers
  bool interpolate_missing_clip_values = false;
  std::optional<uint32_t> manifest_layer;  // the layer that authored the manifest path
  Path source_site_path;                   // where the clip asset paths were authored
  uint32_t source_layer = 0;
  uint32_t source_layer_stack = 0;
  sdf::LayerOffset layer_offset;

  // Numeric equality of times (NaN never equal), text equality elsewhere.
  static bool eq(const ClipSet& a, const ClipSet& b);
};

// The text an asset path stands for: its evaluated path when present and
// not empty, else its authored path.
std::string_view effective_asset_text(const vt::AssetPath& path);

// Whether a value is an AssetPath or AssetPathVec, or with `deep` holds one
// inside a dictionary, time samples or a value list.
bool holds_asset_paths(const vt::Value& value, bool deep);

// Where composition sees one opinion: a layer of a layer stack at a site,
// with the layer's composed offset to the stage.
struct OpinionSite {
  uint32_t layer_id = 0;
  uint32_t layer_stack = 0;
  Path site;
  sdf::LayerOffset offset;
};

// The opinion sites of a prim in a layer stack: every layer of the stack
// that holds a spec at the path, strongest first.
std::vector<OpinionSite> layer_stack_sites(const LayerGraph& graph, const CompositionReadGuard& read,
                                           uint32_t stack_id, const Path& prim);

// Clip state that outlives one evaluation.
struct ClipState {
  struct ManifestEntry {
    ClipSet set;
    std::string identifier;
    bool complete = false;
  };
  struct ManifestKeyHash {
    size_t operator()(const std::pair<std::string, Path>& k) const noexcept;
  };
  // Clip layers wanted and not loaded yet; each listed once.
  std::vector<std::string> pending_loads;
  std::unordered_map<std::string, std::shared_ptr<sdf::Layer>> generated_layers;
  std::unordered_map<std::pair<std::string, Path>, ManifestEntry, ManifestKeyHash> manifest_cache;

  // Through the graph's identifier and resolved-path maps, then the
  // generated layers; null when neither has it.
  std::shared_ptr<sdf::Layer> find_layer_by_identifier(const CompositionReadGuard& read,
                                                       std::string_view identifier) const;
};

namespace clip {

// What composition recorded about the opinions that supplied each set.
struct ClipSideTables {
  struct Source {
    Path site;
    uint32_t layer = 0;
    uint32_t layer_stack = 0;
  };
  std::unordered_map<std::string, Source> asset_path_sources;
  std::unordered_map<std::string, uint32_t> manifest_layers;
  std::unordered_map<std::string, sdf::LayerOffset> template_offsets;
  std::set<std::string> authored_asset_paths;
  std::unordered_map<std::string, sdf::LayerOffset> active_offsets;
};

// Templates generate at most this many clips; more rejects the set (a
// stride too small to advance the count would never end).
inline constexpr size_t kMaxTemplateClips = 1'000'000;

bool has_asset_path_array(const vt::Dictionary& set);
std::optional<std::string> get_asset_path_text(const vt::Dictionary& set, std::string_view key);
std::optional<std::vector<std::pair<double, double>>> get_vec2d_array(const vt::Dictionary& set,
                                                                      std::string_view key);
std::optional<double> get_double(const vt::Dictionary& set, std::string_view key);

// The first seven fields of a set from the prim's composed "clips"
// dictionary; none when the set is missing or unusable.
std::optional<ClipSet> read_clip_set_definition(std::string_view name, const vt::Dictionary& clips);
std::optional<ClipSet> complete_clip_set(ClipSet definition, const ClipSideTables& tables);

// The prim's clip sets in order (templates expanded), or a layer's read
// error. Expression errors are appended to the list.
std::expected<std::vector<ClipSet>, sdf::FieldReadError> compose_clip_sets(
    const std::vector<OpinionSite>& sites, const CompositionReadGuard& read, CompositionErrorSet& errors);

// ---- evaluation ---------------------------------------------------------------------------

// Where an attribute meets a clip set.
struct EvaluationContext {
  Path owner_prim;       // the prim whose metadata authored the set
  Path prim;             // the attribute's prim
  std::string property;  // from the property separator on (".size")
};

// The attribute's path in the clip namespace and the manifest's identifier.
struct ManifestResult {
  Path clip_path;
  std::string manifest;
};

struct IdentifierFound {
  std::string identifier;
};
struct IdentifierPending {};
struct IdentifierUnresolved {};
using IdentifierOutcome = std::variant<IdentifierFound, IdentifierPending, IdentifierUnresolved, StageError>;

struct ActiveClip {
  std::string manifest;
  Path clip_path;
  vt::AssetPath asset;
  double activation_time = 0;
  size_t entry = 0;  // the selected activation entry
};

// A set's answer at one stage time.
struct ClipNothing {};
struct ClipBlocked {};
using ClipValue = std::variant<vt::Value, ClipNothing, ClipBlocked, StageError>;

// Samples a time-sample list at a time; none when nothing stands there.
using Interpolator = std::function<std::optional<vt::Value>(const vt::TimeSamples&, double)>;

// Everything one evaluation reads and the state it may grow.
struct Evaluation {
  ClipState& state;
  const CompositionReadGuard& read;
  CompositionErrorSet& errors;
  const Interpolator& interpolator;
  bool deep_assets = false;  // anchor asset paths nested anywhere in a value
};

// ---- a clip layer's answer -----------------------------------------------------------------

// What a clip layer's samples give at a time: the identifier of the layer
// that held them and the value there.
struct ClipSampleResult {
  std::string identifier;
  vt::Value value;
};

// The attribute's authored time samples in the clip layer of the
// identifier (its resolved path when it has one), with the identifier of
// the layer that held them; none when the layer is not at hand or holds no
// list there.
std::expected<std::optional<std::pair<std::string, vt::TimeSamples>>, StageError> clip_layer_time_samples(
    const Evaluation& e, std::string_view identifier, const Path& clip_path);
// Those samples evaluated at a clip time with the evaluation's interpolator;
// none when there are none or nothing stands at the time.
std::expected<std::optional<ClipSampleResult>, StageError> evaluate_layer_samples(const Evaluation& e,
                                                                                  std::string_view identifier,
                                                                                  const Path& clip_path,
                                                                                  double time);
// A clip layer's value in stage form: asset paths (every nested one with
// `deep`) anchored at the layer's resolved path, else its identifier, and
// evaluated with the expression variables of the stack that authored the
// clip set. Anonymous layers anchor nothing; a value of a layer that is not
// loaded, or without asset paths, comes back unchanged.
vt::Value layer_value_to_stage(const Evaluation& e, std::string_view identifier, uint32_t layer_stack,
                               const Path& clip_path, vt::Value value, bool deep);

double stage_to_clip_time(const std::vector<std::pair<double, double>>& times, double t);
// The stage times at which the mapping reaches a clip time, in segment
// order: the time itself without a mapping, nothing with a single pair.
std::vector<double> clip_times_to_stage_times(const std::vector<std::pair<double, double>>& times,
                                              double clip_time);
// Whether two neighbouring times entries share a stage time d with lo < d <= hi.
bool has_jump_between(const std::vector<std::pair<double, double>>& times, double lo, double hi);

IdentifierOutcome resolve_layer_identifier(ClipState& state, const CompositionReadGuard& read,
                                           std::string_view asset, uint32_t anchor_layer);
std::expected<std::optional<ManifestResult>, StageError> resolve_clip_manifest(
    const Evaluation& e, const ClipSet& set, const EvaluationContext& context);
std::expected<std::optional<ActiveClip>, StageError> active_clip(const Evaluation& e, const ClipSet& set,
                                                                 const EvaluationContext& context, double t);
ClipValue clip_value_at(const Evaluation& e, const ClipSet& set, const ActiveClip& clip, double t);
ClipValue sample_clip_set_at(const Evaluation& e, const ClipSet& set, const EvaluationContext& context,
                             double t);
// One set's opinion at a stage time, bracketed by the sample times around it.
ClipValue value_at_time(const Evaluation& e, const ClipSet& set, const EvaluationContext& context, double t);

}  // namespace clip

namespace clip_manifest {
// An anonymous layer declaring every attribute with time samples in the
// clip layers under the clip prim path, with its type name and variability.
std::expected<std::shared_ptr<sdf::Layer>, StageError> generate_clip_manifest(
    const std::vector<std::shared_ptr<sdf::Layer>>& clip_layers, const Path& clip_prim);
}  // namespace clip_manifest

}  // namespace rovuvirod::usd::pcp
