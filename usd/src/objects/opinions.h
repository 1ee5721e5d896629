// The strong-to-weak walk over an attribute's opinions that value reads,
// value sources, opinion summaries and sample times share: every position
// (node, layer) of the attribute's prim index with its composed offset, and
// the value-clip sets that count at a position. Private to the objects
// module.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "access.h"
#include "rovuvirod/common/expected.h"
#include "rovuvirod/usd/objects/interp.h"
#include "rovuvirod/usd/pcp/clip.h"
#include "rovuvirod/usd/pcp/index_cache.h"
#include "rovuvirod/usd/pcp/prim_index.h"
#include "rovuvirod/usd/pcp/value_resolution.h"

namespace rovuvirod::usd::usd::objects {

// Where an attribute's specs are: its prim's index (an instance proxy's in
// the prototype) and the property part.
struct AttributeSite {
  Path prim;
  std::string_view property;  // '.' and the name: a view into `attribute`
  Path attribute;             // prim and property: the spec path of every node sited at `prim`
  bool rerooted = false;      // `prim` is not the attribute's own prim (an instance proxy's)
  // The prim's filled index-cache entry, found once for the query's reads;
  // none while its index waits for a layer.
  const pcp::IndexCacheEntry* entry = nullptr;
  // The attribute's spec at each entry of the prim stack when a reader
  // found them before (pcp::find_stack_specs); empty otherwise.
  std::span<const sdf::SpecLookup> specs;
};
// None when the prim is not on the stage (outside the population mask,
// under an inactive parent) or is a prototype root.
common::Expected<std::optional<AttributeSite>, StageError> attribute_site(Step& s, const Path& attribute);

// Where the attributes of a prim are read, as attribute_site finds it for
// each of them: the prim, or the prototype prim an instance proxy maps to.
struct PrimSite {
  Path prim;
  const pcp::IndexCacheEntry* entry = nullptr;  // as AttributeSite's
  bool rerooted = false;
};
common::Expected<std::optional<PrimSite>, StageError> prim_site(Step& s, Path prim);

class OpinionWalk;

// One place an opinion may stand, strongest first. Its paths are the
// walk's (no copies): a position lives until the walk's next step.
struct Position {
  uint32_t node = 0;
  uint32_t layer_id = 0;
  uint32_t layer_stack = 0;
  double offset = 0;  // stage time = layer time * scale + offset
  double scale = 1;
  const Path& site;                   // the node's site path
  OpinionWalk* walk = nullptr;        // the walk that made it
  const sdf::Layer* layer = nullptr;  // held by the walk's read
  bool has_spec = false;              // the layer holds a spec at spec_path()
  // The spec's fields when the layer's store had them at hand: reads of
  // several fields then share the one look-up that found the spec.
  const sdf::SpecData* fields = nullptr;

  // The attribute at the node's site. Made by the walk when first asked:
  // most reads take the fields above and need no path.
  const Path& spec_path() const;
  sdf::LayerOffset layer_offset() const { return {offset, scale}; }
  // A field of the spec at spec_path().
  common::Expected<std::optional<sdf::FieldValue>, sdf::FieldReadError> field(std::string_view name) const;
  bool identity() const { return offset == 0 && scale == 1; }
};

// A clip set with the prim that authored it.
struct ClipSetAt {
  Path owner;
  const pcp::ClipSet* set = nullptr;
};

class OpinionWalk {
 public:
  // Prepares the walk; with clips in scope the indexes of the site's
  // ancestors are composed and every layer of every node is visited. The
  // walk refers to the site (no copy of its paths): it must outlive the walk.
  // `read`: a layer-store read the caller holds for the walk's life, taken
  // after anything the opening composes; else the walk takes its own.
  static common::Expected<OpinionWalk, StageError> open(Step& s, const AttributeSite& site,
                                                        const pcp::CompositionReadGuard* read = nullptr);

  std::optional<Position> next();
  bool clips_armed() const { return clip_mode_; }
  // The clip sets authored in the position's layer at its site or above,
  // each (group, set) once per walk.
  common::Expected<std::vector<ClipSetAt>, StageError> clip_sets_at(const Position& at);

  const AttributeSite& site() const { return *site_; }
  const pcp::PrimIndex& index() const { return *index_; }
  const pcp::CompositionReadGuard& read() const {
    return shared_read_ != nullptr ? *shared_read_ : *own_read_;
  }
  pcp::CompositionErrorSet& errors() { return errors_; }
  // Hands the errors met so far to the stage's list.
  void flush_errors();

  // What carries the path expressions of the position's opinions into stage
  // namespace (it refers to the position's paths).
  pcp::PathExpressionMapper mapper(const Position& at) const {
    return {&at.spec_path(), &index_->graph.node(at.node).map_to_root};
  }
  // A layer's value in stage form: times through the position's offset,
  // asset paths anchored at the layer (their errors collected).
  vt::Value to_stage(const Position& at, vt::Value&& v);
  // The same for a value the layer holds: copied once when it needs no change.
  vt::Value to_stage(const Position& at, const vt::Value& v);

 private:
  friend struct Position;
  OpinionWalk(Step& s, const AttributeSite& site, const pcp::CompositionReadGuard* read);
  // The attribute's spec path at a node's site: the site's own, else one
  // built in spec_ (valid until it is asked at another site).
  const Path& spec_path_at(const Path& site);

  Step* s_;
  const AttributeSite* site_;
  Path spec_;                        // a spec path spec_path_at built
  const Path* spec_site_ = nullptr;  // the site it was built at
  const pcp::PrimIndex* index_ = nullptr;
  std::optional<pcp::CompositionReadGuard> own_read_;       // held in place: no allocation per walk
  const pcp::CompositionReadGuard* shared_read_ = nullptr;  // the caller's, when given
  bool clip_mode_ = false;
  size_t at_ = 0;        // prim-stack entry, or node in order
  size_t layer_at_ = 0;  // layer within the node's stack (clip mode)
  pcp::CompositionErrorSet errors_;
  struct Group {
    Path owner;
    std::vector<pcp::ClipSet> sets;
  };
  std::optional<std::vector<Group>> groups_;
  std::set<std::pair<size_t, size_t>> taken_;
};

inline const Path& Position::spec_path() const {
  return walk->spec_path_at(site);
}

bool no_value(const vt::Value& v);

// A spec's "timeSamples" opinion: absent (no field, an empty list or a
// value of another kind), blocked (None or a block: weaker samples are
// hidden, weaker defaults still count), or a non-empty list.
class SamplesOpinion {
 public:
  enum Kind : uint8_t { Absent, Blocked, Samples };

  Kind kind() const { return kind_; }
  // The samples in layer time; only for Samples. Lives as long as this
  // opinion (it owns or borrows the field's value) and the layer unedited.
  const vt::TimeSamples& samples() const { return *field_->get().get<vt::ValueType::TimeSamples>(); }
  // The field's value itself: a copy shares the list.
  const vt::Value& value() const { return field_->get(); }

  static common::Expected<SamplesOpinion, StageError> read(const Position& at);

 private:
  Kind kind_ = Absent;
  std::optional<sdf::FieldValue> field_;
};

// The attribute's value at the default time or at a time code: the walk
// with time samples, value clips and defaults, the filter passing over
// default opinions of unwanted types.
common::Expected<ResolvedValue, StageError> resolve_value(Step& s, const Path& attribute,
                                                          std::optional<double> time,
                                                          const ValueTypeFilter* filter,
                                                          const interp::SampleInterpolator& sample);
// The same at a site already found.
// `read` as OpinionWalk::open takes it.
common::Expected<ResolvedValue, StageError> resolve_value_at(Step& s, const AttributeSite& site,
                                                             std::optional<double> time,
                                                             const ValueTypeFilter* filter,
                                                             const interp::SampleInterpolator& sample,
                                                             const pcp::CompositionReadGuard* read = nullptr);

// sample_list at a site already found; `read` as OpinionWalk::open takes it.
common::Expected<std::optional<vt::Value>, StageError> sample_list_at(
    Step& s, const AttributeSite& site, const pcp::CompositionReadGuard* read = nullptr);

// The first step of value_or_fallback: the answer when the layers settle
// it alone (a block, a value that composes with nothing weaker, a path
// without a prim and a property part); otherwise none, `held` keeping
// their value.
std::optional<std::optional<vt::Value>> settled_value(ResolvedValue&& resolved, bool prim_property,
                                                      std::optional<vt::Value>& held);
// The rest of value_or_fallback once the prim's definition is at hand: the
// declared "default" of the property (its name without the '.') composed
// under what the layers hold, weaker references settled.
std::optional<vt::Value> complete_with_fallback(Step& s, const PrimDefinition& def, std::string_view property,
                                                std::optional<vt::Value> held);

}  // namespace rovuvirod::usd::usd::objects
