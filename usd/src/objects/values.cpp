/*
 * Resolves attribute values, at a time or at the default, and the metadata held at the stage's
 * root path. A read turns the attribute path into a site, in the prim or in the prototype behind
 * an instance; an OpinionWalk then hands out positions from strongest to weakest, and
 * resolve_value_at folds their samples, defaults and clip sets into one held value. The prim must
 * be indexed before a walk opens, because the walk points into the cached index. What the layers
 * leave open passes through settled_value and, if still undecided, complete_with_fallback, which
 * lays the schema's default beneath it.
 */
#include <algorithm>

#include "access.h"
#include "opinions.h"
#include "rovuvirod/common/expected.h"
#include "rovuvirod/usd/objects/attribute.h"
#include "rovuvirod/usd/pcp/asset_values.h"
#include "rovuvirod/usd/pcp/instancing.h"
#include "rovuvirod/usd/pcp/value_resolution.h"
#include "rovuvirod/usd/vt/convert.h"

namespace rovuvirod::usd::usd {

using objects::access;
using objects::no_value;
using objects::OpinionWalk;
using objects::Position;
using objects::Step;
using VT = vt::ValueType;

namespace objects {

// Asked of values that were found. A missing field is a different case: it lets the search go on,
// while one of these usually ends it.
bool no_value(const vt::Value& v) {
  return v.is<VT::None>() || v.is<VT::ValueBlock>();
}

common::Expected<std::optional<sdf::FieldValue>, sdf::FieldReadError> Position::field(
    std::string_view name) const {
  // The spec's field table, when the walk already found one, answers without building a path.
  // Otherwise the layer is asked by the full spec path.
  if (fields != nullptr) {
    const vt::Value* v = fields->find(name);
    if (v == nullptr) return std::nullopt;
    return sdf::FieldValue(v);
  }
  return layer->data().get_field(spec_path(), name);
}

// An absent field, an empty list or a value of another type leaves the initial kind, neither
// Blocked nor Samples, so the caller goes on to the position's other opinions.
common::Expected<SamplesOpinion, StageError> SamplesOpinion::read(const Position& at) {
  SamplesOpinion out;
  auto field = at.field("timeSamples");
  if (!field) return std::unexpected(StageError(std::move(field.error())));
  if (!*field) return out;
  const vt::Value& v = (*field)->get();
  if (no_value(v)) {
    out.kind_ = Blocked;
  } else if (const vt::TimeSamples* list = v.get<VT::TimeSamples>(); list != nullptr && !list->empty()) {
    out.kind_ = Samples;
    // Moved last, because `v` and `list` were read through the field.
    out.field_ = std::move(**field);
  }
  return out;
}

// Finds the prim whose index holds the opinions. The empty answer means that the prim is not
// populated or is a prototype's root, which callers treat as nothing to read.
common::Expected<std::optional<PrimSite>, StageError> prim_site(Step& s, Path prim) {
  auto in = populated(s, prim);
  if (!in) return std::unexpected(std::move(in.error()));
  if (!*in || is_prototype_root(s, prim)) return std::nullopt;
  // An indexed prim with no instance at or above it maps to itself and
  // needs no composing: its one look-up serves the whole query.
  const pcp::IndexCacheEntry* entry = prim.is_absolute_root() ? nullptr : s.cache.find_entry(prim);
  if (entry != nullptr && entry->in_instance == 0) return PrimSite{std::move(prim), entry, false};
  // A prim path maps as map_object maps it, without splitting it again.
  auto mapped = prim.is_absolute_root() ? common::Expected<Path, StageError>(prim)
                                        : pcp::instancing::map_to_prototype(s.cache, s.graph, prim);
  if (!mapped) return std::unexpected(std::move(mapped.error()));
  // The entry is looked up only after this call, which may compose the index and move the cache's
  // entries.
  if (auto r = s.cache.ensure_prim_index(s.graph, *mapped); !r) return std::unexpected(std::move(r.error()));
  entry = s.cache.find_entry(*mapped);
  // Compared before `mapped` is moved into the result.
  const bool rerooted = *mapped != prim;
  return PrimSite{std::move(*mapped), entry, rerooted};
}

common::Expected<std::optional<AttributeSite>, StageError> attribute_site(Step& s, const Path& attribute) {
  Split split = split_object(attribute);
  // Both halves are required: a bare prim path names no attribute and gives the empty answer.
  if (split.prim.is_empty() || split.property.empty()) return std::nullopt;
  auto site = prim_site(s, std::move(split.prim));
  if (!site) return std::unexpected(std::move(site.error()));
  if (!*site) return std::nullopt;
  // Most reads are not re-rooted: the attribute's own path serves as is.
  Path at = (*site)->rerooted ? Path::from_texts_unchecked((*site)->prim.str(), split.property) : attribute;
  // The name is the tail of `at`'s own text, not of the local split. For /A/B.size the text has 9
  // characters and ".size" has 5, so the view starts at 4, dot included.
  const std::string_view property = at.str().substr(at.size() - split.property.size());
  return AttributeSite{std::move((*site)->prim), property, std::move(at), (*site)->rerooted, (*site)->entry, {}};
}

// A guard passed by the caller is shared and must outlive the walk; without one the walk opens its
// own.
OpinionWalk::OpinionWalk(Step& s, const AttributeSite& site, const pcp::CompositionReadGuard* read)
    : s_(&s), site_(&site), shared_read_(read) {
  if (read == nullptr) own_read_.emplace(s.graph);
}

// Does all the composing a walk needs before it takes a pointer to the index. The site's prim has
// to be indexed already, as prim_site leaves it.
common::Expected<OpinionWalk, StageError> OpinionWalk::open(Step& s, const AttributeSite& site,
                                                            const pcp::CompositionReadGuard* read) {
  const pcp::IndexCacheEntry* entry = site.entry != nullptr ? site.entry : s.cache.find_entry(site.prim);
  const bool clips = entry != nullptr && entry->clips_in_scope != 0;
  // The clip sets of the ancestors come from their own indexes.
  if (clips)
    for (std::optional<Path> p = site.prim.parent(); p && !p->is_absolute_root(); p = p->parent()) {
      // clip_sets_at later finds these entries by look-up and composes nothing itself, so each
      // ancestor up to the end of the clip scope must be indexed here.
      if (auto r = s.cache.ensure_prim_index(s.graph, *p); !r) return std::unexpected(std::move(r.error()));
      const pcp::IndexCacheEntry* e = s.cache.find_entry(*p);
      if (e == nullptr || e->clips_in_scope == 0) break;
    }
  OpinionWalk walk(s, site, read);
  // Without clips nothing was composed since the look-up above.
  walk.index_ = entry != nullptr && !clips ? &entry->prim_index : &s.cache.entry(site.prim);
  walk.clip_mode_ = clips;
  return walk;
}

// Keeps one built path, keyed by the address of the site path and not by its text. The returned
// reference holds until another site is asked for, and the index must stay where it is during the
// walk.
const Path& OpinionWalk::spec_path_at(const Path& site) {
  // A site read by a prim and a name has no attribute path until asked.
  if (site == site_->prim && !site_->attribute.is_empty()) return site_->attribute;
  if (spec_site_ != &site) {
    spec_ = Path::from_texts_unchecked(site.str(), site_->property);
    spec_site_ = &site;
  }
  return spec_;
}

// Gives the next position, strongest first, or nothing at the end. Without clips it goes through
// the prim stack; with clips it goes through each layer of each active node, so a position may
// come without a spec.
std::optional<Position> OpinionWalk::next() {
  const pcp::PrimGraph& g = index_->graph;
  if (!clip_mode_) {
    // Without clips only the layers holding the prim can hold opinions.
    while (at_ < index_->prim_stack.size()) {
      // The cursor advances before the checks, so a skipped entry cannot be met again. The current
      // entry is therefore at `at_ - 1`.
      const pcp::PrimStackEntry& e = index_->prim_stack[at_++];
      const pcp::SiteEntry& site = g.sites[e.node];
      if (!site.active()) continue;
      auto layer = read().held_layer(e.layer_id);
      if (!layer) continue;
      // Specs found before for the same index serve as they are.
      const sdf::SpecLookup found = site_->specs.size() == index_->prim_stack.size()
                                        ? site_->specs[at_ - 1]
                                        : layer->data().lookup_spec(spec_path_at(site.path));
      return Position{e.node,    e.layer_id, g.node(e.node).layer_stack, e.offset,     e.scale,
                      site.path, this,       std::move(layer),           found.exists, found.fields};
    }
    return std::nullopt;
  }
  // Clip sets count at the layer that authored them, which need not hold
  // the prim itself: every layer of every node is a position.
  const std::vector<uint32_t>& order = g.order();
  while (at_ < order.size()) {
    const uint32_t n = order[at_];
    const pcp::SiteEntry& site = g.sites[n];
    // An inactive node gets an empty span, so the test below moves past it like a node whose
    // layers are used up.
    const std::span<const pcp::StackLayer> layers =
        site.active() ? s_->graph.stack_layers(g.node(n).layer_stack) : std::span<const pcp::StackLayer>();
    if (layer_at_ >= layers.size()) {
      ++at_;
      layer_at_ = 0;
      continue;
    }
    // Layers before first_layer are passed over. If that runs past the end of the stack, the next
    // turn of the loop goes on to the next node.
    if (layer_at_ < site.first_layer) layer_at_ = site.first_layer;
    if (layer_at_ >= layers.size()) continue;
    const pcp::StackLayer& l = layers[layer_at_++];
    auto layer = read().held_layer(l.layer_id);
    if (!layer) continue;
    // The layer's offset in its stack is nested in the node's. With a layer offset of 10 and scale
    // 2, and a node offset of 5 and scale 3, the position gets offset 10 * 3 + 5 = 35 and scale 6:
    // layer time 1 becomes 12 in the stack and 41 on the stage.
    const pcp::MapFunction& to_root = g.node(n).map_to_root;
    const sdf::SpecLookup found = layer->data().lookup_spec(spec_path_at(site.path));
    return Position{n,
                    l.layer_id,
                    g.node(n).layer_stack,
                    l.offset * to_root.scale() + to_root.offset(),
                    l.scale * to_root.scale(),
                    site.path,
                    this,
                    std::move(layer),
                    found.exists,
                    found.fields};
  }
  return std::nullopt;
}

namespace {

// Whether a clip set authored at `prefix` reaches the site `path`.
bool at_or_under(std::string_view path, std::string_view prefix) {
  // A shared beginning is not enough: "/AB" starts with "/A" but the next character is B, so it is
  // refused, while "/A/B", "/A.x" and "/A{v=a}" pass. After a prefix that ends in a brace a child
  // name follows directly, so there no separator is asked for.
  if (!path.starts_with(prefix)) return false;
  if (path.size() == prefix.size() || prefix == "/" || prefix.ends_with('}')) return true;
  const char next = path[prefix.size()];
  return next == '/' || next == '.' || next == '{';
}

}  // namespace

// Returns the clip sets authored at this layer and stack that reach the position's site. Each set
// is handed out once per walk, at the first position that matches it.
common::Expected<std::vector<ClipSetAt>, StageError> OpinionWalk::clip_sets_at(const Position& at) {
  std::vector<ClipSetAt> out;
  if (!clip_mode_) return out;
  // Composed on the first call and reused for the rest of the walk. If composing fails, groups_
  // stays unset.
  if (!groups_) {
    std::vector<Group> groups;
    // Goes from the prim upwards, so sets of a nearer prim come before those of its ancestors, and
    // the caller tries them in that order.
    for (std::optional<Path> p = site_->prim; p && !p->is_absolute_root(); p = p->parent()) {
      const pcp::IndexCacheEntry* entry = s_->cache.find_entry(*p);
      if (entry == nullptr) break;
      const pcp::PrimIndex& index = entry->prim_index;
      std::vector<pcp::OpinionSite> sites;
      for (const pcp::PrimStackEntry& e : index.prim_stack) {
        if (!index.graph.sites[e.node].active()) continue;
        sites.push_back({e.layer_id, index.graph.node(e.node).layer_stack, index.graph.sites[e.node].path,
                         sdf::LayerOffset{e.offset, e.scale}});
      }
      auto sets = pcp::clip::compose_clip_sets(sites, read(), errors_);
      if (!sets) return std::unexpected(StageError(std::move(sets.error())));
      if (!sets->empty()) groups.push_back({*p, std::move(*sets)});
      // Tested after the prim's own sets were added; above this point open has not made sure that
      // the ancestors are indexed.
      if (entry->clips_in_scope == 0) break;
    }
    groups_ = std::move(groups);
  }
  for (size_t g = 0; g < groups_->size(); ++g) {
    const Group& group = (*groups_)[g];
    for (size_t i = 0; i < group.sets.size(); ++i) {
      const pcp::ClipSet& set = group.sets[i];
      // The insertion into taken_ comes last, so a set that fails one of the other tests is not
      // marked and can still match a later position.
      if (set.source_layer != at.layer_id || set.source_layer_stack != at.layer_stack ||
          !at_or_under(at.site.str(), set.source_site_path.str()) || !taken_.emplace(g, i).second)
        continue;
      // Points into groups_, which is not changed once it is filled.
      out.push_back({group.owner, &set});
    }
  }
  return out;
}

void OpinionWalk::flush_errors() {
  if (errors_.empty()) return;
  // The exchange leaves an empty set behind, so a second flush reports nothing twice.
  s_->cache.add_pass_errors(std::exchange(errors_, {}));
}

vt::Value OpinionWalk::to_stage(const Position& at, const vt::Value& v) {
  // A value that needs neither a time shift nor asset resolution is returned as a plain copy; the
  // rest goes to the overload that may change its argument.
  if (at.identity() && !v.is<VT::AssetPath>() && !v.is<VT::AssetPathVec>()) return v;
  return to_stage(at, vt::Value(v));
}

vt::Value OpinionWalk::to_stage(const Position& at, vt::Value&& v) {
  // If the offset does not apply to this kind of value, the mapping comes back empty and the value
  // stays as it was.
  if (!at.identity())
    if (auto mapped = vt::apply_layer_offset(v, at.layer_offset())) v = std::move(*mapped);
  if (!v.is<VT::AssetPath>() && !v.is<VT::AssetPathVec>()) return std::move(v);
  // The path is resolved from the layer and spec that authored it. Failures gather in errors_
  // until flush_errors.
  return pcp::layer_value_to_stage(s_->graph, std::move(v),
                                   s_->graph.layer_site(at.layer_stack, at.layer_id, at.spec_path()),
                                   pcp::AnchoringMode::TopLevel, &errors_);
}

// A path that leads to no attribute site, for instance on an unpopulated prim, answers NotAuthored
// rather than an error.
common::Expected<ResolvedValue, StageError> resolve_value(Step& s, const Path& attribute,
                                                          std::optional<double> time,
                                                          const ValueTypeFilter* filter,
                                                          const interp::SampleInterpolator& sample) {
  auto site = attribute_site(s, attribute);
  if (!site) return std::unexpected(std::move(site.error()));
  if (!*site) return ResolvedValue{ResolvedValue::NotAuthored{}};
  return resolve_value_at(s, **site, time, filter, sample);
}

// At one position samples outrank the default, and the default outranks clip sets; any of them
// outranks what weaker positions hold. Without a time only defaults are read. The walk ends at the
// first value that takes nothing from weaker opinions.
common::Expected<ResolvedValue, StageError> resolve_value_at(Step& s, const AttributeSite& site,
                                                             std::optional<double> time,
                                                             const ValueTypeFilter* filter,
                                                             const interp::SampleInterpolator& sample,
                                                             const pcp::CompositionReadGuard* read) {
  auto opened = OpinionWalk::open(s, site, read);
  if (!opened) return std::unexpected(std::move(opened.error()));
  OpinionWalk& walk = *opened;
  // What has been composed so far from values that still accept weaker opinions, such as
  // dictionaries.
  std::optional<vt::Value> held;
  bool blocked = false;
  bool samples_blocked = false;
  // A held value wins over a block met later, so a block below a partial dictionary ends the
  // search without discarding it. The collected errors are handed to the cache here.
  auto done = [&]() -> ResolvedValue {
    walk.flush_errors();
    if (held) return ResolvedValue{std::move(*held)};
    if (blocked) return ResolvedValue{ResolvedValue::Blocked{}};
    return ResolvedValue{ResolvedValue::NotAuthored{}};
  };
  // The value of a position that decides at a time: composes it, true when
  // the walk ends.
  auto take_timed = [&](const Position& at, std::optional<vt::Value> v) {
    // Samples or clips that give no value at this time count as a block, just like an authored
    // one.
    if (!v || no_value(*v)) {
      if (!held) blocked = true;
      return true;
    }
    // A first value that composes with nothing weaker is the answer as it is.
    if (!held && pcp::stands_alone(*v)) {
      held = std::move(*v);
      return true;
    }
    // An odd result ends the walk; an even one lets weaker positions add to `held`.
    return pcp::compose_value_over(held, std::move(*v), walk.mapper(at)) % 2 == 1;
  };
  // Made when a clip set is first asked: most walks meet none.
  std::optional<pcp::clip::Interpolator> interpolator;
  while (std::optional<Position> at = walk.next()) {
    bool has_default = false;
    if (at->has_spec) {
      if (time && !samples_blocked) {
        auto samples = SamplesOpinion::read(*at);
        if (!samples) return std::unexpected(std::move(samples.error()));
        // A block hides the samples of every weaker layer; their defaults still count.
        samples_blocked = samples->kind() == SamplesOpinion::Blocked;
        if (samples->kind() == SamplesOpinion::Samples) {
          // Sampling happens in the layer's own time, so the stage time is taken back through the
          // layer offset first. The sampled value then goes the other way through to_stage.
          std::optional<vt::Value> sampled =
              sample(samples->samples(), pcp::layer_time(*time, at->layer_offset()));
          if (sampled) sampled = walk.to_stage(*at, std::move(*sampled));
          if (take_timed(*at, std::move(sampled))) return done();
          // The samples have decided for this position, so its default and clip sets are not
          // looked at.
          continue;
        }
      }
      auto value = at->field("default");
      if (!value) return std::unexpected(StageError(std::move(value.error())));
      if (*value) {
        has_default = true;
        const vt::Value& v = (*value)->get();
        if (no_value(v)) return done();
        // The filter is applied only to a default read without a time, and only while nothing is
        // held. A value of an unwanted type is skipped so that a weaker layer may supply a fitting
        // one; dictionaries and values that want weaker opinions are exempt.
        const bool unwanted = !held && !time && filter != nullptr && *filter && !(*filter)(v.type()) &&
                              !v.is<VT::Dictionary>() && !pcp::wants_weaker(v);
        if (!unwanted) {
          vt::Value staged = walk.to_stage(*at, v);
          if (!held && pcp::stands_alone(staged)) {
            walk.flush_errors();
            // Built in the result: the value moves once.
            return common::Expected<ResolvedValue, StageError>(std::in_place, std::move(staged));
          }
          if (pcp::compose_value_over(held, std::move(staged), walk.mapper(*at)) % 2 == 1) return done();
        }
      }
    }
    // An authored default at this position hides the clip sets found at the same position,
    // whatever its type.
    if (!time || has_default || !walk.clips_armed()) continue;
    auto sets = walk.clip_sets_at(*at);
    if (!sets) return std::unexpected(std::move(sets.error()));
    if (!sets->empty() && !interpolator)
      interpolator.emplace([&](const vt::TimeSamples& list, double t) { return sample(list, t); });
    // The first set with an answer decides for the position. A set with nothing to say leaves the
    // turn to the next one, and if all are silent the walk goes on to weaker layers.
    for (const ClipSetAt& c : *sets) {
      pcp::clip::Evaluation e{s.cache.clip_state(), walk.read(), walk.errors(), *interpolator, false};
      // Names both the prim that owns the clip set and the prim being read, which differ when the
      // clips come from an ancestor.
      pcp::clip::EvaluationContext context{c.owner, walk.site().prim, std::string(walk.site().property)};
      pcp::clip::ClipValue v = pcp::clip::value_at_time(e, *c.set, context, *time);
      if (auto* error = std::get_if<StageError>(&v)) return std::unexpected(std::move(*error));
      if (std::holds_alternative<pcp::clip::ClipNothing>(v)) continue;
      // Stays empty when the clip's answer is neither an error, nor nothing, nor a value;
      // take_timed then treats it as a block.
      std::optional<vt::Value> value;
      if (auto* x = std::get_if<vt::Value>(&v)) value = std::move(*x);
      if (take_timed(*at, std::move(value))) return done();
      break;
    }
  }
  return done();
}

}  // namespace objects

namespace composition {

common::Expected<ResolvedValue, Error> read_attribute_value(Stage& stage, const Path& attribute,
                                                            std::optional<double> time,
                                                            const ValueTypeFilter* filter) {
  // The stage's interpolation setting is read once, so the whole resolution samples in one way.
  const uint8_t linear = stage.state().linear_interpolation ? 1 : 0;
  const interp::SampleInterpolator sample(linear);
  return access<ResolvedValue>(
      stage, attribute, [&](Step& s) { return objects::resolve_value(s, attribute, time, filter, sample); });
}

}  // namespace composition

common::Expected<std::shared_ptr<const PrimTypeInfo>, Error> prim_type_info(const Prim& prim) {
  Stage stage = prim.stage;
  return access<std::shared_ptr<const PrimTypeInfo>>(
      stage, prim.path, [&](Step& s) { return objects::prim_type_info(s, prim.path); });
}

namespace objects {

namespace {

// A schema's asset-path fallback anchored at the schema's source and
// resolved through the stage's resolver; failed evaluations are not errors.
vt::Value anchor_schema_asset_paths(Step& s, const std::string& anchor, const vt::Value& value) {
  // With no resolver on the stage, the asset paths are returned exactly as the schema wrote them.
  if (!s.graph.resolver()) return value;
  // A resolver that already is a handle is reused; any other is wrapped in a new one for this
  // call.
  auto handle = std::dynamic_pointer_cast<ar::ResolverHandle>(s.graph.resolver());
  if (!handle) handle = std::make_shared<ar::ResolverHandle>(s.graph.resolver());
  std::vector<sdf::ExpressionErrorRecord> ignored;
  const vt::AssetPathMapping mapping{std::move(handle), anchor, nullptr, ignored};
  return vt::map_asset_paths(mapping, value);
}

// settled_value's answer of a value resolve_weaker_references would give
// as it is: the value itself, moved straight into the answer rather than
// copied, unless it holds path expressions.
std::optional<std::optional<vt::Value>> weaker_references_resolved(vt::Value&& value) {
  // The outer optional is filled on both paths, meaning settled; the inner one is the value.
  if (value.is<VT::PathExpression>() || value.is<VT::PathExpressionVec>())
    return std::optional<vt::Value>(vt::resolve_weaker_references(value));
  return std::optional<std::optional<vt::Value>>(std::in_place, std::in_place, std::move(value));
}

}  // namespace

// The outer optional tells whether the answer is final and the inner one holds it, so a filled
// outer with an empty inner means there is no value. An empty outer sends the caller to the schema
// fallback, with any partial opinion left in `held`.
std::optional<std::optional<vt::Value>> settled_value(ResolvedValue&& resolved, bool prim_property,
                                                      std::optional<vt::Value>& held) {
  // A block is final: the schema fallback is not used to fill it.
  if (std::holds_alternative<ResolvedValue::Blocked>(resolved.v)) return std::optional<vt::Value>{};
  if (vt::Value* v = std::get_if<vt::Value>(&resolved.v)) {
    // Only what still composes with a weaker opinion meets the fallback.
    if (!v->is<VT::Dictionary>() && !pcp::wants_weaker(*v)) return weaker_references_resolved(std::move(*v));
    held = std::move(*v);
  }
  // A path that names no prim property has no definition to ask, so whatever is held becomes the
  // answer.
  if (!prim_property) {
    if (!held) return std::optional<vt::Value>{};
    return weaker_references_resolved(std::move(*held));
  }
  return std::nullopt;
}

// `property` comes without its leading dot. A held opinion stays stronger, and the schema's
// default only fills in beneath it.
std::optional<vt::Value> complete_with_fallback(Step& s, const PrimDefinition& def, std::string_view property,
                                                std::optional<vt::Value> held) {
  // Without a held opinion the answer is the definition's alone.
  const bool plain = !held;
  // A kept answer may itself be an empty optional, which records that the definition has no
  // fallback. Only a null pointer means that it was not worked out yet.
  if (plain)
    if (const std::optional<vt::Value>* kept = s.state.definition_answers.fallback(def, property))
      return *kept;
  bool asset = false;
  const PropertyEntry* entry = def.has_property(property);
  // The entry's spec is looked up once, for its type and its "default".
  const sdf::Data* table = entry != nullptr ? def.spec_table(*entry) : nullptr;
  const sdf::SpecData* spec = table != nullptr ? table->spec(entry->spec_path) : nullptr;
  if (spec != nullptr && spec->spec_type() == sdf::SpecType::Attribute)
    if (const vt::Value* fallback = spec->find("default"); fallback != nullptr && !no_value(*fallback)) {
      // An asset path needs the identifier of its schema's source as an anchor; when there is
      // none, the fallback is composed as written.
      const std::optional<std::string>* anchor = entry->source ? &entry->source->identifier : nullptr;
      asset = fallback->is<VT::AssetPath>() || fallback->is<VT::AssetPathVec>();
      if (asset && anchor != nullptr && *anchor)
        pcp::compose_value_over(held, anchor_schema_asset_paths(s, **anchor, *fallback));
      else
        pcp::compose_value_over(held, *fallback);
    }
  std::optional<vt::Value> out;
  if (held) out = vt::resolve_weaker_references(*held);
  // Only answers that depend on the definition alone are kept. One with a held opinion belongs to
  // a single attribute, and one with asset paths depends on the stage's resolver.
  if (plain && !asset) s.state.definition_answers.keep_fallback(def, property, out);
  return out;
}

}  // namespace objects

common::Expected<std::optional<vt::Value>, Error> value_or_fallback(const Attribute& attribute,
                                                                    ResolvedValue resolved) {
  std::optional<vt::Value> held;
  const objects::Split split = objects::split_object(attribute.path);
  const bool prim_property = !split.property.empty() && !split.prim.is_empty();
  // Most plain values are settled here, before the stage is accessed or the prim's type is looked
  // up.
  if (auto settled = objects::settled_value(std::move(resolved), prim_property, held))
    return std::move(*settled);
  Stage stage = attribute.stage;
  return access<std::optional<vt::Value>>(
      stage, split.prim, [&](Step& s) -> common::Expected<std::optional<vt::Value>, StageError> {
        auto info = objects::prim_type_info(s, split.prim);
        if (!info) return std::unexpected(std::move(info.error()));
        // The property text begins with its dot, so ".size" is looked up as "size".
        return objects::complete_with_fallback(s, (*info)->definition(), split.property.substr(1), held);
      });
}

// Asks the definition registered for the prim's typeName, not the one prim_type_info gives. It
// does not look at authored values of the attribute.
common::Expected<bool, Error> has_schema_fallback(const Attribute& attribute) {
  objects::Split split = objects::split_object(attribute.path);
  if (split.prim.is_empty() || split.property.empty()) return false;
  Stage stage = attribute.stage;
  auto type = composition::read_metadata_by_name(stage, split.prim, "typeName");
  if (!type) return std::unexpected(std::move(type.error()));
  // A missing typeName, one that is not a token and an empty one all mean that there is no typed
  // definition to ask.
  const tf::Token* name = *type ? (*type)->get<VT::Token>() : nullptr;
  if (name == nullptr || name->str().empty()) return false;
  std::shared_ptr<const PrimDefinition> def = stage.state().schema_registry->typed_definition(name->str());
  if (!def) return false;
  const PropertyEntry* entry = def->has_property(split.property.substr(1));
  if (entry == nullptr) return false;
  const vt::Value* fallback = def->spec_field(*entry, "default");
  return fallback != nullptr && !no_value(*fallback);
}

namespace objects {

// Returns the whole list of the strongest position that has samples, not a merge over layers.
// Defaults and clip sets play no part.
common::Expected<std::optional<vt::Value>, StageError> sample_list_at(Step& s, const AttributeSite& site,
                                                                      const pcp::CompositionReadGuard* read) {
  auto walk = OpinionWalk::open(s, site, read);
  if (!walk) return std::unexpected(std::move(walk.error()));
  while (std::optional<Position> at = walk->next()) {
    if (!at->has_spec) continue;
    auto samples = SamplesOpinion::read(*at);
    if (!samples) return std::unexpected(std::move(samples.error()));
    if (samples->kind() != SamplesOpinion::Samples) continue;
    const vt::TimeSamples& list = samples->samples();
    // A list made up only of blocks has no value to offer, and the search ends there without
    // trying weaker layers.
    if (std::all_of(list.begin(), list.end(), [](const vt::TimeSample& t) { return no_value(t.value); }))
      return std::nullopt;
    if (at->identity()) return samples->value();
    // The layer's list must stay as it is, so the times are shifted in a copy. Without an offset
    // the field's value can be returned unchanged.
    vt::TimeSamples out = list;
    vt::apply_to_time_samples(at->layer_offset(), out);
    return vt::Value::make<VT::TimeSamples>(std::move(out));
  }
  return std::nullopt;
}

}  // namespace objects

common::Expected<std::optional<vt::Value>, Error> sample_list(const Attribute& attribute) {
  using R = std::optional<vt::Value>;
  Stage stage = attribute.stage;
  return access<R>(stage, attribute.path, [&](Step& s) -> common::Expected<R, StageError> {
    auto site = objects::attribute_site(s, attribute.path);
    if (!site) return std::unexpected(std::move(site.error()));
    if (!*site) return std::nullopt;
    return objects::sample_list_at(s, **site);
  });
}

common::Expected<std::optional<vt::TimeSamples>, Error> sample_times(const Attribute& attribute) {
  auto list = sample_list(attribute);
  if (!list) return std::unexpected(std::move(list.error()));
  if (!*list) return std::nullopt;
  // Taking the list by type is sound because sample_list_at returns no value of another type.
  return std::move(**list).take<VT::TimeSamples>();
}

common::Expected<bool, Error> has_authored_value(const Attribute& attribute) {
  auto summary = summarize_opinions(attribute);
  if (!summary) return std::unexpected(std::move(summary.error()));
  return summary->kind != OpinionSummary::None;
}

// ---- stage metadata -------------------------------------------------------------------------

namespace {

// The session layer, then the root layer, those not muted.
std::vector<uint32_t> stage_layers(const pcp::LayerGraph& graph) {
  // The session layer comes first because it is the stronger one. A missing or muted layer is left
  // out, so the list may be empty.
  std::vector<uint32_t> out;
  for (std::optional<uint32_t> id : {graph.session_layer_id(), graph.root_layer()})
    if (id && !graph.is_muted(*id)) out.push_back(*id);
  return out;
}

}  // namespace

// Folds the field from the session layer and the root layer at the pseudo-root. Sublayers are not
// read, and schema fallbacks are left to the caller.
common::Expected<std::optional<vt::Value>, StageError> objects::stage_metadata(Step& s,
                                                                               std::string_view field) {
  const Path root = Path::absolute_root();
  pcp::CompositionReadGuard read(s.graph);
  std::optional<vt::Value> held;
  for (uint32_t id : stage_layers(s.graph)) {
    auto layer = read.held_layer(id);
    if (!layer) continue;
    auto value = layer->data().get_field(root, field);
    if (!value) return std::unexpected(StageError(std::move(value.error())));
    if (!*value) continue;
    // A copy, because an asset path is rewritten below while the layer's own value must not
    // change.
    vt::Value v = (*value)->get();
    if (v.is<VT::AssetPath>() || v.is<VT::AssetPathVec>()) {
      pcp::CompositionErrorSet errors;
      v = pcp::layer_value_to_stage(s.graph, std::move(v), s.graph.layer_site(0, id, root),
                                    pcp::AnchoringMode::TopLevel, &errors);
      s.cache.add_pass_errors(std::move(errors));
    }
    // An odd result ends the search, as in resolve_value_at. A dictionary in the session layer can
    // thus still take keys from the root layer.
    if (pcp::compose_value_over(held, v) % 2 == 1) break;
  }
  return held;
}

common::Expected<std::optional<vt::Value>, Error> read_stage_metadata(Stage& stage, std::string_view field) {
  using R = std::optional<vt::Value>;
  return access<R>(stage, Path::absolute_root(), [&](Step& s) { return stage_metadata(s, field); });
}

// Reads the root layer alone; a defaultPrim in the session layer has no effect. A field that
// cannot be read, or that holds something other than a token, counts as no default prim.
common::Expected<std::optional<tf::Token>, Error> default_prim_name(Stage& stage) {
  using R = std::optional<tf::Token>;
  const Path root = Path::absolute_root();
  return access<R>(stage, root, [&](Step& s) -> common::Expected<R, StageError> {
    std::optional<uint32_t> id = s.graph.root_layer();
    if (!id) return std::nullopt;
    pcp::CompositionReadGuard read(s.graph);
    auto layer = read.held_layer(*id);
    if (!layer || layer->data().spec_type(root) != sdf::SpecType::PseudoRoot) return std::nullopt;
    auto value = layer->data().get_field(root, "defaultPrim");
    if (!value || !*value) return std::nullopt;
    if (const tf::Token* t = (*value)->get().get<VT::Token>()) return *t;
    return std::nullopt;
  });
}

// A failed read also gives the empty answer, so callers cannot tell it from a field without a
// value.
std::optional<double> metadata_as_f64(Stage& stage, std::string_view field) {
  auto v = read_stage_metadata(stage, field);
  if (!v) return std::nullopt;
  const FieldDefinition* def = stage.state().schema_registry->find_field_definition(field);
  const vt::Value* fallback = def != nullptr && def->fallback ? &*def->fallback : nullptr;
  std::optional<vt::Value> value = std::move(*v);
  // The schema's fallback stands in only when nothing is authored.
  if (!value) {
    if (fallback == nullptr) return std::nullopt;
    value = *fallback;
  } else if (fallback != nullptr && value->is<VT::Dictionary>()) {
    pcp::compose_value_over(value, *fallback);
  }
  // No conversion is made: an authored value of another type, such as an integer, gives the empty
  // answer, and the fallback is not tried in its place.
  if (const double* d = value->get<VT::Double>()) return *d;
  return std::nullopt;
}

// Tests only that the field is present in an unmuted session or root layer, without reading its
// value, so a schema fallback does not count.
common::Expected<bool, Error> has_authored_metadata(Stage& stage, std::string_view field) {
  const Path root = Path::absolute_root();
  return access<bool>(stage, root, [&](Step& s) -> common::Expected<bool, StageError> {
    pcp::CompositionReadGuard read(s.graph);
    for (uint32_t id : stage_layers(s.graph))
      if (auto layer = read.held_layer(id); layer && layer->data().has_field(root, field)) return true;
    return false;
  });
}

}  // namespace rovuvirod::usd::usd
